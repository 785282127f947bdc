#!/usr/bin/env bash
# line_floor's command line and its runs against simulated units: --help and
# --version, bad command lines (exit 2, one line), a line that cannot be
# connected (exit 1, one line), two lines of two units each driven in turn
# with quiet rounds the units accept, a line lost under way (exit 1) and
# Ctrl-C before the window ends (exit 4).
#
#   line_floor_check.sh BIN_DIR SOURCE_DIR
set -euo pipefail
BIN=$1
source "$2/tests/support/e2e_lib.sh"
FLOOR=$BIN/line_floor

rc=0
"$FLOOR" --help >"$T/help" || rc=$?
[ "$rc" -eq 0 ] || die "--help exited $rc"
grep -q "^usage: line_floor --line HOST:PORT" "$T/help" || die "--help: $(head -2 "$T/help")"
"$FLOOR" --version >"$T/version" || die "--version failed"
grep -Eq "^line_floor [0-9]" "$T/version" || die "--version: $(cat "$T/version")"

# Bad command lines: exit 2, nothing on standard output, one line on
# standard error that names what is wrong.
while IFS='|' read -r args want; do
  rc=0
  # shellcheck disable=SC2086
  "$FLOOR" $args >"$T/out" 2>"$T/err" || rc=$?
  [ "$rc" -eq 2 ] || die "line_floor $args: exit $rc, want 2"
  [ ! -s "$T/out" ] || die "line_floor $args wrote to standard output: $(head -2 "$T/out")"
  [ "$(wc -l <"$T/err")" -eq 1 ] || die "line_floor $args: not one line: $(cat "$T/err")"
  grep -q -- "$want" "$T/err" || die "line_floor $args: $(cat "$T/err"), want \"$want\""
done <<'EOF'
|no --line given
--bogus|unknown option "--bogus"
--line|--line needs a value
--line nohost|expected HOST:PORT
--line 127.0.0.1:0|expected HOST:PORT with PORT 1 to 65535
--line 127.0.0.1:x|expected HOST:PORT
--line 127.0.0.1:1 --units 0|--units "0"
--line 127.0.0.1:1 --units 2.5|--units "2.5"
--line 127.0.0.1:1 --units 255|--units "255"
--line 127.0.0.1:1 --seconds soon|--seconds "soon"
--line 127.0.0.1:1 --warmup -1|--warmup "-1"
--line 127.0.0.1:1 --baud 0|--baud "0"
EOF

# A port nobody listens on (taken from the kernel, then let go).
CLOSED=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
rc=0
"$FLOOR" --line "127.0.0.1:$CLOSED" --seconds 1 >"$T/out" 2>"$T/err" || rc=$?
[ "$rc" -eq 1 ] || die "closed port: exit $rc, want 1"
[ "$(wc -l <"$T/err")" -eq 1 ] || die "closed port: not one line: $(cat "$T/err")"
grep -q "^line_floor: cannot connect to 127.0.0.1:$CLOSED: " "$T/err" || die "closed port: $(cat "$T/err")"

# Two lines, two units each: every unit has its rounds in turn, every
# answer comes (no time-out) and is an acceptance (return code 00), and a
# round's characters are those of the three quiet-round commands and their
# answers (about 350 at 10 bits, 0.365 s at 9600 baud).
start_sim a --tcp 127.0.0.1:0 --baud 9600 --unit 1:default --unit 2:default --log "$T/a.log"
A=${SIM_ENDPOINT#tcp:}
A_SIM=$SIM_PID
start_sim b --tcp 127.0.0.1:0 --baud 9600 --unit 1:default --unit 2:default --log "$T/b.log"
B=${SIM_ENDPOINT#tcp:}
B_SIM=$SIM_PID
rc=0
timeout 90 "$FLOOR" --line "$A" --line "$B" --units 2 --warmup 0 --seconds 8 --json \
  >"$T/run.out" 2>"$T/run.err" || rc=$?
[ "$rc" -eq 0 ] || die "two lines: exit $rc: $(cat "$T/run.err")"
kill "$A_SIM" "$B_SIM"
wait "$A_SIM" "$B_SIM" || true  # their logs complete
python3 - "$T/run.out" "$T/a.log" "$T/b.log" <<'PY'
import json, re, sys
from collections import Counter
from e2e_lib import check
# Each unit was sent the three commands of a quiet round with its own
# address, in rounds (the last one may have been cut short), and nothing else.
for log in sys.argv[2:]:
    sent = Counter()
    for l in open(log):
        e = json.loads(l)
        if e.get("kind") == "command":
            sent[(e["adr"], e["cid1"], e["cid2"], e["info"])] += 1
    for unit in (1, 2):
        ac, rc, dc = (sent.pop((unit, c, 0x41, i), 0) for c, i in ((0x40, "01"), (0x41, ""), (0x42, "")))
        check(ac >= 2 and ac - 1 <= dc <= rc <= ac, "%s unit %d: commands %d %d %d" % (log, unit, ac, rc, dc))
    check(not sent, "%s: other commands %r" % (log, dict(sent)))
lines = open(sys.argv[1]).read().splitlines()
check(lines, "no output")
r = json.loads(lines[-1])
check(r["devices"] == 4 and r["lines"] == 2 and r["units_per_line"] == 2, "layout %r" % r)
check(r["rounds"] >= 2, "rounds in the window %r" % r)
check(r["timeouts"] == 0 and r["refused"] == 0, "time-outs or refusals %r" % r)
check(0.33 <= r["line_s_per_round"] <= 0.40, "line time a round %r" % r)
check(r["cpu_per_round_us"] > 0 and r["line_time_per_cpu"] > 0, "CPU %r" % r)
check(r["wakeups_per_round"] > 0, "wake-ups %r" % r)
check(0 < r["line_busy"] <= 1.05, "line busy %r" % r)
status = lines[:-1]
seen = {}
for s in status:
    m = re.fullmatch(r"(l[01]u[12]) address ([12]): round (\d+) done", s)
    check(m is not None, "status line %r" % s)
    check(m.group(1).endswith("u" + m.group(2)), "unit and address differ: %r" % s)
    seen.setdefault(m.group(1), []).append(int(m.group(3)))
check(sorted(seen) == ["l0u1", "l0u2", "l1u1", "l1u2"], "units with rounds %r" % sorted(seen))
for unit, rounds in seen.items():
    check(rounds == list(range(1, len(rounds) + 1)), "%s: rounds %r" % (unit, rounds))
check(len(status) >= r["rounds"], "%d status lines, %d rounds in the window" % (len(status), r["rounds"]))
PY

# Waits (up to a minute) until line_floor has said a round was done in FILE.
wait_for_round() {
  for _ in $(seq 1 600); do
    grep -q " done$" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 0
}

# The line lost under way: exit 1 with one line.
start_sim c --tcp 127.0.0.1:0 --baud 9600 --unit 1:default
C=${SIM_ENDPOINT#tcp:}
LOST_SIM=$SIM_PID
"$FLOOR" --line "$C" --warmup 0 --seconds 60 >"$T/lost.out" 2>"$T/lost.err" &
FLOOR_PID=$!
wait_for_round "$T/lost.out"
grep -q " done$" "$T/lost.out" || die "line lost: no round before the unit went"
kill "$LOST_SIM"
rc=0
wait "$FLOOR_PID" || rc=$?
[ "$rc" -eq 1 ] || die "line lost: exit $rc, want 1: $(cat "$T/lost.err")"
[ "$(wc -l <"$T/lost.err")" -eq 1 ] || die "line lost: not one line: $(cat "$T/lost.err")"
grep -q "^line_floor: $C: " "$T/lost.err" || die "line lost: $(cat "$T/lost.err")"

# Ctrl-C before the window ends: exit 4, no result line.
start_sim d --tcp 127.0.0.1:0 --baud 9600 --unit 1:default
D=${SIM_ENDPOINT#tcp:}
"$FLOOR" --line "$D" --warmup 0 --seconds 60 >"$T/int.out" 2>"$T/int.err" &
FLOOR_PID=$!
wait_for_round "$T/int.out"
kill -INT "$FLOOR_PID"
rc=0
wait "$FLOOR_PID" || rc=$?
[ "$rc" -eq 4 ] || die "interrupted: exit $rc, want 4: $(cat "$T/int.err")"
grep -q "^line_floor: interrupted" "$T/int.err" || die "interrupted: $(cat "$T/int.err")"
! grep -q "CPU per device-round" "$T/int.out" || die "interrupted: a result line was printed"
echo "line_floor: all checks passed"
