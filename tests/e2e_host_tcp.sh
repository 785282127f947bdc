#!/usr/bin/env bash
# smd-host against norv-sim over TCP, carrying out controls: each control's
# command bytes reach the unit, its result and the result query come back,
# controls wait for the unit's answer and never overlap with the poll.
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"

start_sim sim --tcp 127.0.0.1:0 --log "$T/sim.log"
host_ok --port "$SIM_ENDPOINT" --rounds 2 --events "$T/ev.jsonl" \
  --control 0: \
  --control-hex 300:01020304050607 --control 0: \
  --control '310:{"signal_id":"006201","SetValue":"53.5"}' --control 0: \
  --control '310:{"signal_id":"006202","SetValue":"54.2"}' \
  --control 320:419500201002 --control 0: \
  --control 320:419500600001 \
  --control-hex 300:010203 --control 0: \
  --control '310:not json' \
  --control 320:4195002010020

# The unit logs what reached it; stop it so the log is complete.
kill "$SIM_PID"
wait "$SIM_PID" 2>/dev/null || true

python3 - "$T" <<'PY'
import sys
from e2e_lib import *
T = sys.argv[1]
ev = load_events(T + "/ev.jsonl")
segs = segments(ev)
check(len(publishes(ev)) == 2, "two rounds expected")

# Controls run after the first round and before the second one's commands.
check(not of(segs[0], "control"), "a control before the first round completed")
ctl = of(segs[1], "control")
expect = [  # code, input (hex), result, output
    (0, "", 0, -1),                       # nothing sent yet: -1
    (300, "01020304050607", 0, 1),
    (0, "", 0, 1),                        # the unit answered
    (310, "7b227369676e616c5f6964223a22303036323031222c2253657456616c7565223a2235332e35227d", 0, None),
    (0, "", 0, 1),
    (310, None, 0, None),
    (320, "343139353030323031303032", 0, None),
    (0, "", 0, 1),
    (320, None, 0, None),
    (300, "010203", -1, None),            # not seven bytes: refused, nothing sent
    (0, "", 0, -1),
    (310, None, -1, None),                # not JSON
    (320, None, 0, None),                 # the ID with a zero byte after it matches nothing
]
check(len(ctl) == len(expect), "%d control events, expected %d" % (len(ctl), len(expect)))
for e, (code, inp, result, output) in zip(ctl, expect):
    check(e["code"] == code, "control order: %r" % e)
    if inp is not None:
        check(e["input"] == inp, "control %d input %r" % (code, e["input"]))
    check(e["result"] == result, "control %d (%s) result %r, expected %r" % (code, e["input"], e["result"], result))
    check(e["output"] == output, "control %d (%s) output %r, expected %r" % (code, e["input"], e["output"], output))

# The commands the controls sent, in order, and nothing else between the rounds.
sent = commands(segs[1])
control_cmds = [(0x41, 0x4E, "01020304050607"), (0x42, 0x48, "dc00005642"),
                (0x42, 0x48, "dbcdcc5842"), (0x41, 0x45, "e502"), (0x41, 0x45, "1f02")]
check(sent[:5] == control_cmds, "control commands %r" % sent[:5])
check(pairs(segs[1])[5:] == [(0x40, 0x41), (0x41, 0x41), (0x42, 0x41)],
      "after the controls the second round: %r" % pairs(segs[1])[5:])
# Each control command was answered before anything else went out.
seq = [e for e in segs[1] if e["event"] in ("command", "answer", "error", "control")]
for a, b in zip(seq, seq[1:]):
    if a["event"] == "command":
        check(b["event"] in ("answer", "error"), "command %r followed by %r" % (a, b))
check(not of(ev, "error"), "line errors: %r" % of(ev, "error"))

# And the unit saw exactly these bytes.
unit = [json.loads(l) for l in open(T + "/sim.log", encoding="utf-8")]
got = [(u["cid1"], u["cid2"], u["info"].lower()) for u in unit
       if u.get("kind") == "command" and (u["cid1"], u["cid2"]) in ((0x41, 0x4E), (0x42, 0x48), (0x41, 0x45))]
check(got == control_cmds, "the unit received %r" % got)
PY
echo "e2e_host_tcp: ok"
