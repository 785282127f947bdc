#!/usr/bin/env bash
# Two simulated units on one pseudo-terminal (norv-sim --unit), as units
# share an RS-485 line: smd-host at address 2 reads unit 2's scenario
# (ac-outage, whose AC input 1 goes out at its round 4), smd-host at address
# 1 then reads unit 1's (default, no outage), each unit answers only its own
# address and its log names it, and an address no unit has gets no answer.
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"

echo '{"appSetting": {"address": "1"}}' >"$T/adr1.json"
echo '{"appSetting": {"address": "2"}}' >"$T/adr2.json"
echo '{"appSetting": {"address": "3", "timeout_ms": "300"}}' >"$T/adr3.json"

start_sim sim --pty --unit 1:default --unit 2:ac-outage --log "$T/sim.log"
host_ok --port "$SIM_ENDPOINT" --config "$T/adr2.json" --rounds 5 --events "$T/ev2.jsonl"
host_ok --port "$SIM_ENDPOINT" --config "$T/adr1.json" --rounds 5 --events "$T/ev1.jsonl"
# No round completes at address 3: the host is interrupted after 4 s (exit
# 4, interrupted before its rounds, or 0 from a host that does not tell the
# two apart).
rc=0
timeout --preserve-status -s INT 4 "$BIN/smd-host" --port "$SIM_ENDPOINT" --config "$T/adr3.json" --rounds 1 \
  --events "$T/ev3.jsonl" >"$T/host3.out" 2>"$T/host3.err" || rc=$?
[ "$rc" -eq 4 ] || [ "$rc" -eq 0 ] || die "smd-host at address 3 (no unit there) exited $rc, expected 4 or 0: $(tail -3 "$T/host3.err")"

# The unit logs what reached it; stop it so the log is complete.
kill "$SIM_PID"
wait "$SIM_PID" 2>/dev/null || true

python3 - "$T" <<'PY'
import sys
from e2e_lib import *
T = sys.argv[1]

first = json.loads(open(T + "/sim.out").readline())
check(first["units"] == [{"address": 1, "scenario": "default"}, {"address": 2, "scenario": "ac-outage"}],
      "endpoint line units %r" % first.get("units"))

# Unit 2: AC input 1 at its scenario's values, lost from round 4 on.
recs2 = publishes(load_events(T + "/ev2.jsonl"))
check(len(recs2) == 5, "address 2: %d publishes" % len(recs2))
for n, rec in enumerate(recs2, 1):
    want = (0.0, 0.0) if n >= 4 else (f32(230.1), f32(50.0))
    got = (rec_f32(rec, OFF_AC_CHANNEL), rec_f32(rec, OFF_AC_CHANNEL + 12))
    check(got == want, "address 2, round %d: AC input 1 a, f = %r, expected %r" % (n, got, want))
    check(rec_f32(rec, OFF_AC_CHANNEL + 30) == f32(231.0), "address 2, round %d: AC input 2 a" % n)
    check(rec_f32(rec, OFF_DC + 4) == f32(45.6), "address 2, round %d: dc_i %r" % (n, rec_f32(rec, OFF_DC + 4)))

# Unit 1: the default system, no outage in any round.
recs1 = publishes(load_events(T + "/ev1.jsonl"))
check(len(recs1) == 5, "address 1: %d publishes" % len(recs1))
for n, rec in enumerate(recs1, 1):
    check(rec_f32(rec, OFF_AC_CHANNEL) == f32(230.1), "address 1, round %d: AC input 1 a %r" % (n, rec_f32(rec, OFF_AC_CHANNEL)))

# Address 3: commands went out, nothing came back.
ev3 = load_events(T + "/ev3.jsonl")
check(of(ev3, "command") and not of(ev3, "answer") and not publishes(ev3),
      "address 3: %d commands, %d answers" % (len(of(ev3, "command")), len(of(ev3, "answer"))))

# The simulator's log: every command and answer named by the unit at its
# address, as many answers from each unit as its host received, the outage
# event from unit 2 alone, and the commands for address 3 reported by the
# line (no unit) as left unanswered.
log = [json.loads(l) for l in open(T + "/sim.log") if l.strip()]
for e in log:
    if e["kind"] in ("command", "answer"):
        check(e.get("unit") == e["adr"], "log entry of unit %r for address %r" % (e.get("unit"), e["adr"]))
for adr, path in ((1, "/ev1.jsonl"), (2, "/ev2.jsonl")):
    got = len([e for e in log if e["kind"] == "answer" and e["unit"] == adr])
    want = len(of(load_events(T + path), "answer"))
    check(got == want and want > 0, "unit %d logged %d answers, its host received %d" % (adr, got, want))
events = [e for e in log if e["kind"] == "event"]
check([e.get("unit") for e in events] == [2], "scenario events from units %r" % [e.get("unit") for e in events])
silent = [e for e in log if e["kind"] == "silent"]
check(silent and all(e.get("adr") == 3 and "unit" not in e for e in silent),
      "unanswered commands %r" % silent[:3])
PY
echo "e2e_host_multisim: ok"
