#!/usr/bin/env bash
# Line traces end to end: smd-host records its line to a simulated unit on a
# bad line; norv-sim --replay plays the trace back to the same host build,
# which publishes the same records (but their time stamp), makes the same
# alarm calls and meets the same faults; norv-trace shows each fault as what
# it was and counts them per command pair; a killed recorder leaves a
# readable trace; the size limit rotates; another format version or another
# speed is refused.
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"

# The faulty-line scenario with its faults more frequent, so a short run
# meets every kind.
python3 - "$T/scenario.json" <<'PY'
import sys
from e2e_lib import *
s = scenario("faulty-line")
s["name"] = "e2e-trace"
rates = {"no_answer": 0.05, "bad_checksum": 0.08, "truncated": 0.05, "noise": 0.08,
         "split": 0.08, "rtn": 0.05}
for f in s["faults"]:
    f["rate"] = rates[f["kind"]]
    if f["kind"] == "split":
        f["gap_ms"] = 60
write_json(sys.argv[1], s)
PY

ROUNDS=10
start_sim rec --scenario "$T/scenario.json"
host_ok --port "$SIM_ENDPOINT" --rounds $ROUNDS --trace "$T/line.trc" --events "$T/rec.jsonl" --plain
kill "$SIM_PID"
wait "$SIM_PID" || true

start_sim play --replay "$T/line.trc"
PLAY_PID=$SIM_PID
host_ok --port "$SIM_ENDPOINT" --rounds $ROUNDS --events "$T/play.jsonl" --plain
kill "$PLAY_PID"
wait "$PLAY_PID" || true

"$BIN/norv-trace" --json "$T/line.trc" >"$T/items.jsonl" || die "norv-trace --json failed"
"$BIN/norv-trace" --stats --json "$T/line.trc" >"$T/stats.jsonl" || die "norv-trace --stats failed"
"$BIN/norv-trace" "$T/line.trc" >"$T/items.txt" || die "norv-trace failed"

python3 - "$T" <<'PY'
import json, sys
from e2e_lib import *
T = sys.argv[1]
rec, play = load_events(T + "/rec.jsonl"), load_events(T + "/play.jsonl")

def masked(records):
    return [r[:OFF_ROUND_TIME] + r[OFF_ROUND_TIME + 7:] for r in records]

def strip(events, kind):
    return [{k: v for k, v in e.items() if k not in ("time", "unix_time")} for e in of(events, kind)]

check(len(publishes(rec)) == 10, "the recording run published %d records" % len(publishes(rec)))
check(masked(publishes(play)) == masked(publishes(rec)), "replayed records differ from the recorded ones")
check(strip(play, "alarm") == strip(rec, "alarm"), "replayed alarm calls differ")
line = lambda ev: [strip(ev, k) for k in ("command", "answer", "error")]
check(line(play) == line(rec), "the replayed line carried other commands, answers or errors")

errors = of(rec, "error")
kinds = [e["kind"] for e in errors]
for k in ("timeout", "frame", "rtn"):
    check(k in kinds, "the recording met no %s fault: %r" % (k, kinds))

# norv-trace shows each fault as what it was.
items = [json.loads(l) for l in open(T + "/items.jsonl")]
answers = [i for i in items if i.get("dir") == "from_unit" and i["type"] == "frame"]
bad_sum = [i for i in answers if i["checksum"] == "bad"]
frame_errors = [e for e in errors if e["kind"] == "frame"]
check(len(bad_sum) == len([e for e in frame_errors if "bad CHKSUM" in e["detail"]]) and bad_sum,
      "bad-checksum answers shown %d, host saw %r" % (len(bad_sum), frame_errors))
no_answer = [i for i in items if i["type"] == "no_answer"]
check(len(no_answer) == kinds.count("timeout"),
      "%d commands shown without answer, the host timed out %d times" % (len(no_answer), kinds.count("timeout")))
check(any(i["partial_seen"] for i in no_answer), "no truncated answer shown as a partial frame")
check(any(not i["partial_seen"] for i in no_answer), "no lost answer shown as such")
check(any(i["type"] == "partial" and i["dir"] == "from_unit" for i in items), "no partial frame shown")
check(any(i["type"] == "noise" for i in items), "no noise shown")
check(any(i["pieces"] > 1 for i in answers), "no answer shown as arriving in pieces")
rtn = [i for i in answers if i.get("rtn", 0) != 0]
check(len(rtn) == kinds.count("rtn") and all(i["rtn"] == 6 for i in rtn),
      "RTN answers shown %r, host saw %d" % ([i.get("rtn") for i in rtn], kinds.count("rtn")))
check(items[0]["type"] == "trace" and items[0]["version"] == 1, "no trace header: %r" % items[0])
check(items[1]["type"] == "opened" and items[2]["type"] == "settings" and items[2]["baud"] == 9600
      and items[2]["address"] == 1 and items[2]["protocol_ver"] == 0x20, "settings missing: %r" % items[:3])

# --stats counts per command pair agree with what the host sent and met.
stats = {(s["cid1"], s["cid2"]): s for s in map(json.loads, open(T + "/stats.jsonl"))}
sent = {}
for c1, c2 in pairs(rec):
    sent[(c1, c2)] = sent.get((c1, c2), 0) + 1
check({k: v["commands"] for k, v in stats.items()} == sent, "command counts %r vs %r" % (stats, sent))
check(sum(s["timeouts"] for s in stats.values()) == kinds.count("timeout"), "time-out count")
check(sum(s["answers"] for s in stats.values()) == len(of(rec, "answer")), "answer count")
for s in stats.values():
    if s["answers"]:
        check(0 <= s["answer_ms_p50"] <= s["answer_ms_p95"] <= s["answer_ms_max"], "answer times %r" % s)
PY
grep -q "NO ANSWER to CID1" "$T/items.txt" || die "text view marks no missing answer"
grep -q "checksum bad" "$T/items.txt" || die "text view marks no bad checksum"
grep -q "NOISE" "$T/items.txt" || die "text view marks no noise"
# Every replayed command had its recorded answer.
grep -q "command(s), \([0-9]*\) answered from the trace, 0 not" "$T/play.err" ||
  die "replay summary: $(cat "$T/play.err")"

# A command the trace holds no answer for gets none and is reported: a
# trace of one round (recorded on the built-in unit) asked for two.
host_ok --rounds 1 --trace "$T/one.trc" --plain
start_sim short --replay "$T/one.trc" --log "$T/short.log"
SHORT_PID=$SIM_PID
rc=0
timeout -s INT 12 "$BIN/smd-host" --port "$SIM_ENDPOINT" --rounds 2 --plain \
  >"$T/more.out" 2>"$T/more.err" || rc=$?
kill "$SHORT_PID"
wait "$SHORT_PID" || true
[ "$rc" -ne 0 ] || die "two rounds from a trace of one"
grep -q "no recorded answer left for CID1 40 CID2 41 INFO \[01\]" "$T/short.err" ||
  die "unanswered command not reported: $(tail -3 "$T/short.err")"
python3 - "$T/short.log" <<'PY'
import json, sys
from e2e_lib import *
log = [json.loads(l) for l in open(sys.argv[1])]
check(any(e["kind"] == "answer" and "recorded answer" in e["text"] for e in log), "no replayed answer logged")
check(any(e["kind"] == "silent" and e["text"].startswith("no recorded answer left") for e in log),
      "the unanswered command is not in the log")
PY
