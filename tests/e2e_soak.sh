#!/usr/bin/env bash
# Soak: smd-host polls the built-in simulated unit on a faulty line for
# NORV_SOAK_ROUNDS completed rounds (default 1000). The unit goes through a
# cycle of changes in every group (AC outage with its alarm and switch
# status, a rectifier module fault and switch-off, a DC alarm, all at once)
# every few rounds, and every kind of line fault strikes a few per cent of the
# answers. Checks:
#   - the host exits 0: no crash, and under AddressSanitizer no leak (LSan)
#     and no sanitizer report;
#   - every completed round is published once and saved as one history row
#     holding the published record;
#   - every published record, time stamp aside, is one that a fault-free run
#     of the same scenario publishes, and the round's alarm outcomes are that
#     run's for the record: a lost answer neither raises nor clears an alarm
#     nor leaves a group's status or alarm bytes behind its analog values;
#   - the answers of all five status and alarm commands were lost at least
#     once, so the soak did meet the case;
#   - the resident memory after the last round is within a generous margin of
#     the memory after the warm-up rounds.
# Time is compressed with libfaketime (NORV_SOAK_SPEED times faster, default
# 50; 1 runs on the real clock): the device's two-second gate between rounds
# and the line's time-outs all run on the faked clock. docs/soak.md has the
# long-run command.
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"
# NORV_SOAK_KEEP=DIR keeps the run's files (scenarios, events, history,
# outputs) in DIR.
HOST_PID=""
soak_cleanup() {
  if [ -n "$HOST_PID" ]; then kill "$HOST_PID" 2>/dev/null || true; fi
  if [ -n "${NORV_SOAK_KEEP:-}" ]; then mkdir -p "$NORV_SOAK_KEEP" && cp -r "$T"/. "$NORV_SOAK_KEEP"/ || true; fi
  e2e_cleanup
}
trap soak_cleanup EXIT

ROUNDS=${NORV_SOAK_ROUNDS:-1000}
SPEED=${NORV_SOAK_SPEED:-50}
# Wall-clock limit of each run of the host, in seconds.
LIMIT=${NORV_SOAK_LIMIT:-240}
case "$ROUNDS$SPEED$LIMIT" in *[!0-9]*) die "NORV_SOAK_ROUNDS, _SPEED and _LIMIT must be whole numbers" ;; esac
[ "$ROUNDS" -ge 1000 ] || die "NORV_SOAK_ROUNDS must be at least 1000"
WARM=$((ROUNDS / 5))

FAKE_ENV=()
if [ "$SPEED" -gt 1 ]; then
  FAKETIME_LIB=$(ls /usr/lib/*/faketime/libfaketimeMT.so.1 2>/dev/null | head -n 1 || true)
  if [ -z "$FAKETIME_LIB" ]; then
    echo "SKIP: libfaketime is not installed (scripts/setup.sh installs the faketime package)"
    exit 77
  fi
  FAKE_ENV=(LD_PRELOAD="$FAKETIME_LIB" FAKETIME="+0 x$SPEED")
fi
# The sanitizer runtime is not first in the library list once libfaketime is
# preloaded; and its symbolizer cannot run under the faked clock, so a report
# carries raw addresses (rerun with NORV_SOAK_SPEED=1 for a symbolized one).
# A small quarantine keeps AddressSanitizer's own memory from growing through
# the run, so the memory check measures the host's.
SAN_ENV=(ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}:verify_asan_link_order=0:symbolize=0:quarantine_size_mb=16"
         UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}:symbolize=0")
SANITIZED=0
if ldd "$BIN/smd-host" 2>/dev/null | grep -q libasan; then SANITIZED=1; fi

# The scenario: the faulty line of the built-in "faulty-line" with a change
# of phase every three rounds of the unit, and the same without faults.
python3 - "$T" "$ROUNDS" <<'PY'
import sys
from e2e_lib import *
T, rounds = sys.argv[1], int(sys.argv[2])
s = scenario("faulty-line")
s["name"] = "e2e-soak"
base = {
    "ac.channels[0].a": 230.1, "ac.channels[0].b": 229.8, "ac.channels[0].c": 230.4,
    "ac.channels[0].f": 50.0, "ac.channels[0].alarm": [0, 0, 0, 0],
    "ac.channels[0].user_alarm[3]": 0, "ac.switches[0]": 0,
    "rectifier.modules[1].value": 8.0, "rectifier.modules[1].alarm": 0,
    "rectifier.modules[1].user_alarm[0]": 0, "rectifier.modules[1].status[0]": 0,
    "dc.units[0].voltage": 53.5, "dc.units[0].alarm": 0, "dc.units[0].alert_m[0]": 0,
}
ac = {"ac.channels[0].a": 0, "ac.channels[0].b": 0, "ac.channels[0].c": 0, "ac.channels[0].f": 0,
      "ac.channels[0].alarm": [1, 1, 1, 1], "ac.channels[0].user_alarm[3]": "0xE1",
      "ac.switches[0]": 1}
rc = {"rectifier.modules[1].value": 0, "rectifier.modules[1].alarm": 1,
      "rectifier.modules[1].user_alarm[0]": 1, "rectifier.modules[1].status[0]": 1}
dc = {"dc.units[0].voltage": 45.0, "dc.units[0].alarm": 1, "dc.units[0].alert_m[0]": 1}
every = dict(ac, **rc, **dc)
cycle = [("normal", {}), ("AC input 1 out", ac), ("normal", {}), ("module 2 fault", rc),
         ("normal", {}), ("DC alarm", dc), ("normal", {}), ("all groups", every)]
# Lost rounds advance the unit's round counter too: plan for twice as many.
events = []
k = 1
while 3 * k + 1 <= 2 * rounds + 100:
    note, change = cycle[k % len(cycle)]
    events.append({"round": 3 * k + 1, "note": note, "set": dict(base, **change)})
    k += 1
s["events"] = events
kinds = sorted(f["kind"] for f in s["faults"])
check(kinds == sorted(["no_answer", "bad_checksum", "truncated", "noise", "split", "rtn"]),
      "the faulty line lacks a kind of fault: %r" % kinds)
write_json(T + "/soak.json", s)
s["faults"] = []
write_json(T + "/clean.json", s)
PY

# The answer time-out runs on the faked clock too, while the simulated unit's
# work takes real time: at 50x a pause of 20 ms in a loaded sanitized build
# would already be a second on the line. A late answer is then taken for the
# next command's, as on a real line whose unit answers after the time-out. A
# longer time-out keeps such pauses from turning into faults the scenario
# does not plan. On the real clock the device's own time-out stays.
if [ "$SPEED" -gt 1 ]; then
  echo '{"appSetting":{"timeout_ms":"5000"}}' >"$T/config.json"
else
  echo '{}' >"$T/config.json"
fi

# run_host NAME SCENARIO ROUNDS: smd-host in the background; sets HOST_PID.
run_host() {
  env "${FAKE_ENV[@]}" "${SAN_ENV[@]}" "$BIN/smd-host" --config "$T/config.json" \
    --scenario "$2" --rounds "$3" --plain \
    --events "$T/$1.jsonl" --history "$T/$1.db" >"$T/$1.out" 2>"$T/$1.err" &
  HOST_PID=$!
}

# rss_kb PID: resident set size in kB.
rss_kb() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$1/status" 2>/dev/null || true; }

# last_round NAME: the number of the last round line on the host's output.
last_round() {
  { tail -n 1 "$T/$1.out" 2>/dev/null || true; } | awk '$1 == "round" && $2 ~ /^[0-9]+$/ { print $2 }'
}

# watch_host NAME ROUNDS: waits for the host, killing it after LIMIT seconds;
# samples its memory after the warm-up and as late as possible.
RSS_WARM="" RSS_WARM_ROUND="" RSS_LATE="" RSS_LATE_ROUND=""
watch_host() {
  local name=$1 want=$2 deadline=$((SECONDS + LIMIT)) n rss
  while kill -0 "$HOST_PID" 2>/dev/null; do
    n=$(last_round "$name")
    if [ -n "$n" ] && [ "$n" -ge "$WARM" ]; then
      rss=$(rss_kb "$HOST_PID")
      if [ -n "$rss" ]; then
        if [ -z "$RSS_WARM" ]; then RSS_WARM=$rss RSS_WARM_ROUND=$n; fi
        RSS_LATE=$rss RSS_LATE_ROUND=$n
      fi
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      kill "$HOST_PID" 2>/dev/null || true
      wait "$HOST_PID" 2>/dev/null || true
      die "smd-host ($name) did not reach $want rounds within $LIMIT s (last round ${n:-none})"
    fi
    sleep 0.2
  done
  local rc=0
  wait "$HOST_PID" || rc=$?
  HOST_PID=""
  [ "$rc" -eq 0 ] || die "smd-host ($name) exited $rc: $(tail -n 20 "$T/$name.err")"
}

started=$SECONDS
run_host clean "$T/clean.json" 50
watch_host clean 50
RSS_WARM="" RSS_LATE=""
run_host soak "$T/soak.json" "$ROUNDS"
watch_host soak "$ROUNDS"
echo "soak: $ROUNDS rounds in $((SECONDS - started)) s (time ${SPEED}x), RSS ${RSS_WARM} kB after round ${RSS_WARM_ROUND}, ${RSS_LATE} kB after round ${RSS_LATE_ROUND}"

python3 - "$T" "$ROUNDS" <<'PY'
import hashlib, json, sqlite3, sys
from e2e_lib import *
T, rounds = sys.argv[1], int(sys.argv[2])
STAMP = (OFF_ROUND_TIME * 2, (OFF_ROUND_TIME + 7) * 2)
STATUS_ALARM = {(0x40, 0x43), (0x40, 0x44), (0x41, 0x43), (0x41, 0x44), (0x42, 0x44)}

def record_key(hex_record):
    return hex_record[:STAMP[0]] + hex_record[STAMP[1]:]

def alarm_of(e):
    return (e["key"], e["signal_id"], e["number"], e["level"], e["value"], e["name"], e["active"])

def rounds_of(path):
    """Yields (record hex, sorted alarm outcomes) per published round, and
    counts the commands whose answer was lost, streaming the events file."""
    lost = {}
    record, alarms, cmd, failed = None, [], None, False
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            try:
                e = json.loads(line)
            except ValueError as err:
                fail("%s line %d is not JSON (%s)" % (path, n, err))
            kind = e["event"]
            if kind == "publish":
                check(e["size"] == RECORD_SIZE, "publish of %r bytes" % e["size"])
                if record is not None:
                    yield record, sorted(alarms)
                record, alarms = e["record"], []
            elif kind == "alarm":
                check(record is not None, "alarm outcome before the first publish")
                alarms.append(alarm_of(e))
            elif kind == "command":
                cmd, failed = (e["cid1"], e["cid2"]), False
            elif kind == "error" and e["kind"] in ("timeout", "frame", "rtn") and cmd and not failed:
                failed = True
                lost[cmd] = lost.get(cmd, 0) + 1
    if record is not None:
        yield record, sorted(alarms)
    rounds_of.lost = lost

# The fault-free run: which alarm outcomes go with which record.
expected = {}
for rec, alarms in rounds_of(T + "/clean.jsonl"):
    key = record_key(rec)
    check(expected.setdefault(key, alarms) == alarms,
          "the fault-free run gives one record two different sets of alarm outcomes")
check(len(expected) == 5, "the fault-free run published %d different records, expected 5 phases" % len(expected))
check(any(any(a[6] for a in v) for v in expected.values()), "the fault-free run raised no alarm")

published = []
for n, (rec, alarms) in enumerate(rounds_of(T + "/soak.jsonl"), 1):
    key = record_key(rec)
    want = expected.get(key)
    check(want is not None, "round %d published a record that no fault-free round publishes" % n)
    if alarms != want:
        diff = sorted(set(alarms) ^ set(want))[:4]
        fail("round %d: alarm outcomes differ from the fault-free run's for the same record: %r" % (n, diff))
    published.append(hashlib.sha1(bytes.fromhex(rec)).digest())
lost = rounds_of.lost
check(len(published) == rounds, "%d publishes for %d rounds" % (len(published), rounds))
missing = sorted(STATUS_ALARM - set(lost))
check(not missing, "no answer of %r was lost; lost: %r" % (missing, lost))

# Every published round saved as history, in order.
con = sqlite3.connect("file:%s?mode=ro" % (T + "/soak.db"), uri=True)
try:
    rows = [hashlib.sha1(r[0]).digest() for r in con.execute("SELECT record FROM history ORDER BY id")]
finally:
    con.close()
check(len(rows) == rounds, "%d history rows for %d published rounds" % (len(rows), rounds))
check(rows == published, "the history rows differ from the published records")
print("soak: %d rounds, lost answers by command: %s" %
      (rounds, ", ".join("%02X/%02X %d" % (k[0], k[1], v) for k, v in sorted(lost.items()))))
PY

[ -n "$RSS_WARM" ] && [ -n "$RSS_LATE" ] || die "no memory sample (warm ${RSS_WARM:-none}, late ${RSS_LATE:-none})"
# Memory flat after the warm-up: a generous margin (a quarter, plus the
# allocator's and, under AddressSanitizer, the quarantine's slack).
if [ "$SANITIZED" -eq 1 ]; then MARGIN_KB=16384; else MARGIN_KB=8192; fi
[ "$RSS_LATE" -le $((RSS_WARM + RSS_WARM / 4 + MARGIN_KB)) ] ||
  die "memory grew from ${RSS_WARM} kB (round ${RSS_WARM_ROUND}) to ${RSS_LATE} kB (round ${RSS_LATE_ROUND})"
echo "soak: passed"
