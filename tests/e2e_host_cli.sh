#!/usr/bin/env bash
# smd-host and norv-record command lines: bad options, configurations,
# plug-ins, ports and output files end with one line and a non-zero status;
# a configuration changes the poll; the driver's diagnostics go to --log or
# --verbose and never into the status; Ctrl-C and SIGTERM end cleanly with
# the history intact; a closed status pipe ends the host.
set -euo pipefail
BIN=$1
LIB=$2
source "$(dirname "$0")/support/e2e_lib.sh"

printf '{"appSetting": {' >"$T/broken.json"
printf '[1, 2]' >"$T/array.json"
printf '{"appSetting": "has_ac=0"}' >"$T/appstr.json"
printf '{"name": "x", "ac": 5}' >"$T/bad-scenario.json"
printf 'somebody else'"'"'s notes\n' >"$T/notes.txt"
printf 'not a plug-in\n' >"$T/fake.so"

# expect_fail STATUS TEXT ARGS...: smd-host ARGS exits STATUS with one line
# on standard error that contains TEXT, and prints nothing on standard output.
expect_fail() {
  local want=$1 text=$2 rc=0
  shift 2
  host "$@" || rc=$?
  [ "$rc" -eq "$want" ] || die "smd-host $* exited $rc, expected $want: $(cat "$T/host.err")"
  [ "$(wc -l <"$T/host.err")" -eq 1 ] || die "smd-host $*: not one line on stderr: $(cat "$T/host.err")"
  grep -q "^smd-host: .*$text" "$T/host.err" || die "smd-host $*: stderr lacks \"$text\": $(cat "$T/host.err")"
  [ ! -s "$T/host.out" ] || die "smd-host $*: printed a status: $(cat "$T/host.out")"
}

expect_fail 2 'unknown option "--bogus"' --bogus
expect_fail 2 "unexpected argument" sim
expect_fail 2 "--rounds \"0\"" --rounds 0
expect_fail 2 "--control \"300\": expected CODE:TEXT" --control 300
expect_fail 2 "cannot read $T/missing.json: No such file" --config "$T/missing.json"
expect_fail 2 "$T/broken.json:[0-9]*:[0-9]*: invalid JSON" --config "$T/broken.json"
expect_fail 2 "must be a JSON object" --config "$T/array.json"
expect_fail 2 "\"appSetting\" must be an object" --config "$T/appstr.json"
echo '{"appSetting":{"address":"300"}}' >"$T/bad-address.json"
echo '{"appSetting":{"timeout_ms":"0"}}' >"$T/bad-timeout.json"
expect_fail 2 "refused its configuration in $T/bad-address.json: \"address\" must be" --config "$T/bad-address.json"
expect_fail 2 "refused its configuration in $T/bad-timeout.json: \"timeout_ms\" must be" --config "$T/bad-timeout.json"
expect_fail 2 "cannot start the simulated unit" --scenario "$T/missing-scenario.json"
expect_fail 2 "cannot start the simulated unit" --scenario "$T/bad-scenario.json"
# JSON nested 100,000 deep: one line, not an uncaught exception.
head -c 100000 /dev/zero | tr '\0' '[' >"$T/deep.json"
expect_fail 2 "$T/deep.json:1: invalid JSON: nested deeper than 64 levels" --config "$T/deep.json"
expect_fail 2 "$T/deep.json:1: invalid JSON: nested deeper than 64 levels" --scenario "$T/deep.json"
for sim_args in "--check" "--pty"; do
  rc=0
  "$BIN/norv-sim" --scenario "$T/deep.json" $sim_args >"$T/sim.out" 2>"$T/sim.err" || rc=$?
  [ "$rc" -eq 2 ] || die "norv-sim on deep JSON ($sim_args): exit $rc: $(cat "$T/sim.err")"
  [ "$(cat "$T/sim.err")" = "norv-sim: $T/deep.json:1: invalid JSON: nested deeper than 64 levels" ] ||
    die "norv-sim on deep JSON: $(cat "$T/sim.err")"
done
expect_fail 2 "bad port tcp:nohost" --port tcp:nohost
expect_fail 2 '--baud "1234": unsupported speed (use 1200, ' --port "$T/notes.txt" --baud 1234
expect_fail 1 "cannot open port $T/notes.txt" --port "$T/notes.txt"
expect_fail 1 "cannot open port /dev/null: /dev/null is not a serial line" --port /dev/null
# A line that is down at start-up may come up: the host waits for it (here
# until --timeout gives up) instead of ending.
for port in "$T/no-such-tty" tcp:127.0.0.1:1; do
  rc=0
  host --port "$port" --timeout 1 || rc=$?
  [ "$rc" -eq 3 ] || die "port $port down at start: exit $rc: $(cat "$T/host.err")"
  grep -q "^smd-host: cannot open port $port (.*); retrying every 2 s$" "$T/host.err" ||
    die "port $port down at start: no retry message: $(cat "$T/host.err")"
  grep -q "^smd-host: gave up: no round completed within 1 s (0 round(s); port $port not open" \
    "$T/host.err" || die "port $port down at start: no reason: $(cat "$T/host.err")"
done
expect_fail 1 "cannot load plug-in $T/missing.so" --plugin "$T/missing.so"
expect_fail 1 "cannot load plug-in $T/fake.so" --plugin "$T/fake.so"
expect_fail 1 "is not a device plug-in" --plugin "$LIB/libsmdhost.so"
expect_fail 1 "no device type \"norv_539\" (it offers: norv_538)" --type norv_539
expect_fail 1 "cannot open events file" --events "$T/no/dir/ev.jsonl"
expect_fail 1 "cannot open log" --log "$T/no/dir/driver.log"
expect_fail 1 "history $T/notes.txt: not an SQLite database" --history "$T/notes.txt"
[ "$(cat "$T/notes.txt")" = "somebody else's notes" ] || die "the foreign history file was changed"

# The three programs alike: the same exit status and the same quoting of
# option values for the same kind of fault (0 ok, 1 a resource, 2 a bad
# command line or configuration). Columns: status|program|arguments|text.
while IFS='|' read -r want prog args text; do
  [ -n "$want" ] || continue
  rc=0
  # shellcheck disable=SC2086 # the arguments are split on purpose
  "$BIN/$prog" $args >"$T/any.out" 2>"$T/any.err" </dev/null || rc=$?
  [ "$rc" -eq "$want" ] || die "$prog $args exited $rc, expected $want: $(cat "$T/any.err")"
  [ "$(wc -l <"$T/any.err")" -eq 1 ] || die "$prog $args: not one line on stderr: $(cat "$T/any.err")"
  line=$(cat "$T/any.err")
  [[ "$line" == "$prog: "*"$text"* ]] || die "$prog $args: stderr lacks \"$text\": $line"
done <<CASES
2|smd-host|--bogus|unknown option "--bogus" (see --help)
2|norv-sim|--bogus|unknown option "--bogus" (see --help)
2|norv-record|--bogus|unknown option "--bogus" (see --help)
2|smd-host|--json=1|--json takes no value
2|norv-sim|--json=1|--json takes no value
2|norv-record|--json=1 x.bin|--json takes no value
2|smd-host|--rounds|--rounds needs a value
2|norv-sim|--log|--log needs a value
2|norv-record|--db|--db needs a value
2|smd-host|--rounds=x|--rounds "x": expected
2|norv-sim|--baud=x|--baud "x": expected
2|norv-record|--db=h.db --row=x|--row "x": expected
2|smd-host|stray|unexpected argument "stray"
2|norv-sim|stray|unexpected argument "stray"
2|smd-host|--scenario nope|cannot start the simulated unit
2|norv-sim|--scenario nope|no built-in scenario
2|smd-host|--scenario $T/missing-scenario.json|cannot start the simulated unit
2|norv-sim|--scenario $T/missing-scenario.json|$T/missing-scenario.json
2|norv-sim|--scenario $T/bad-scenario.json|$T/bad-scenario.json
2|norv-sim|--pty --tcp 127.0.0.1:0|--pty and --tcp exclude each other
1|smd-host|--port /dev/null|cannot open port /dev/null
1|norv-sim|--log $T/no/dir/sim.log|cannot open log file $T/no/dir/sim.log
1|norv-record|$T/no-such-image|cannot read $T/no-such-image
CASES

# --version on every program: the project's version from the build.
want_version=$(sed -n 's/^project(norv_538 VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../CMakeLists.txt")
[ -n "$want_version" ] || die "no project version in CMakeLists.txt"
for prog in smd-host norv-sim norv-record; do
  out=$("$BIN/$prog" --version) || die "$prog --version failed"
  [ "$out" = "$prog (norv_538) $want_version" ] || die "$prog --version printed \"$out\""
done

# --help documents every option and exits 0.
host_ok --help
for opt in --plugin --type --config --id --port --baud --scenario --rounds --query --control \
  --control-hex --events --history --cache --log --verbose --json --plain --help --version; do
  grep -q -- "$opt" "$T/host.out" || die "--help does not mention $opt"
done

# A configuration without AC distribution, and another data id; the driver's
# diagnostics land in the log, not in the status.
printf '// bench unit without AC distribution\n{"appSetting": {"has_ac": "0"}}' >"$T/no-ac.json"
host_ok --config "$T/no-ac.json" --id 9 --rounds 2 --events "$T/ev.jsonl" --log "$T/driver.log"
python3 - "$T" <<'PY'
import sys
from e2e_lib import *
T = sys.argv[1]
ev = load_events(T + "/ev.jsonl")
segs = segments(ev)
check(pairs(segs[0]) == [(0x41, 0x41), (0x41, 0x43), (0x41, 0x44), (0x42, 0x41), (0x42, 0x44)],
      "first round without AC sent %r" % pairs(segs[0]))
check(pairs(segs[1]) == [(0x41, 0x41), (0x42, 0x41)], "quiet round without AC sent %r" % pairs(segs[1]))
check(all(rec_u32(r, 0) == 9 for r in publishes(ev)), "data id 9 not in the record")
check(not [a for a in of(ev, "alarm") if a["key"].startswith("p40_44")], "AC rules ran without AC")
log = open(T + "/driver.log", encoding="utf-8").read()
check("rvSize is 0" in log, "the driver's lines are not in the log:\n" + log[:500])
out = open(T + "/host.out", encoding="utf-8").read()
check("rvSize" not in out and len(out.splitlines()) == 2, "status lines:\n" + out)
PY

host_ok --rounds 1 --verbose
grep -q "rvSize is 0" "$T/host.err" || die "--verbose: no driver lines on stderr"
grep -q "rvSize" "$T/host.out" && die "--verbose: driver lines in the status"

# A unit that never answers (another address): one line says so, and stops
# saying it; Ctrl-C still ends the host cleanly.
echo '{"appSetting":{"address":"5","timeout_ms":"100"}}' >"$T/silent.json"
"$BIN/smd-host" --config "$T/silent.json" --plain >"$T/silent.out" 2>"$T/silent.err" &
pid=$!
for i in $(seq 1 100); do
  grep -q "no answer from the unit" "$T/silent.err" && break
  sleep 0.05
done
sleep 0.5
kill -INT "$pid"
rc=0
wait "$pid" || rc=$?
[ "$rc" -eq 0 ] || die "silent unit: exit $rc: $(cat "$T/silent.err")"
[ "$(grep -c "no answer from the unit: 3 time-outs in a row" "$T/silent.err")" -eq 1 ] ||
  die "silent unit: $(cat "$T/silent.err")"

# Ctrl-C and SIGTERM: exit 0, every round in the history, nothing left open.
for sig in INT TERM; do
  rm -f "$T/run.db" "$T/run.jsonl"
  "$BIN/smd-host" --history "$T/run.db" --events "$T/run.jsonl" >"$T/run.out" 2>"$T/run.err" &
  pid=$!
  for i in $(seq 1 200); do
    [ -f "$T/run.jsonl" ] && [ "$(grep -c '"publish"' "$T/run.jsonl")" -ge 2 ] && break
    sleep 0.05
  done
  kill -"$sig" "$pid"
  rc=0
  wait "$pid" || rc=$?
  [ "$rc" -eq 0 ] || die "SIG$sig: exit $rc: $(cat "$T/run.err")"
  grep -q "stopped after" "$T/run.err" || die "SIG$sig: no stop message: $(cat "$T/run.err")"
  [ ! -e "$T/run.db-wal" ] || die "SIG$sig: the history was not closed"
  python3 - "$T" <<'PY'
import sqlite3, sys
from e2e_lib import *
T = sys.argv[1]
ev = load_events(T + "/run.jsonl")
rows = history_rows(T + "/run.db")
check(len(rows) == len(publishes(ev)) >= 2, "%d rows for %d rounds" % (len(rows), len(publishes(ev))))
con = sqlite3.connect(T + "/run.db")
check(con.execute("PRAGMA integrity_check").fetchone()[0] == "ok", "history damaged")
PY
done

# Nobody reads the status any more: the host ends by itself.
set +o pipefail
timeout 30 "$BIN/smd-host" 2>"$T/pipe.err" | head -n 1 >"$T/pipe.out"
status=("${PIPESTATUS[@]}")
set -o pipefail
[ "${status[0]}" -eq 0 ] || die "smd-host with a closed status pipe: exit ${status[0]}: $(cat "$T/pipe.err")"
grep -q "^round 1 " "$T/pipe.out" || die "no status line through the pipe: $(cat "$T/pipe.out")"

# norv-record: bad command lines and images.
rec_rc() {
  local rc=0
  "$BIN/norv-record" "$@" >"$T/rec.out" 2>"$T/rec.err" || rc=$?
  echo "$rc"
}
[ "$(rec_rc)" -eq 2 ] || die "norv-record without arguments"
[ "$(rec_rc --bogus)" -eq 2 ] || die "norv-record --bogus"
[ "$(rec_rc --db "$T/run.db")" -eq 2 ] || die "norv-record --db without a row"
[ "$(rec_rc "$T/notes.txt")" -eq 1 ] || die "norv-record on a text file"
grep -q "bytes, but a record image is 1712" "$T/rec.err" || die "norv-record size message: $(cat "$T/rec.err")"
# A wrong size is told as it is, from a file or through a pipe; a history
# database given as the image is named as one, with the option that reads it.
head -c 100000 /dev/zero >"$T/big.bin"
[ "$(rec_rc "$T/big.bin")" -eq 1 ] || die "norv-record on a big file"
grep -qF "$T/big.bin: 100000 bytes, but a record image is 1712 bytes" "$T/rec.err" ||
  die "norv-record big file: $(cat "$T/rec.err")"
[ "$(rec_rc - <"$T/big.bin")" -eq 1 ] || die "norv-record on a big pipe"
grep -qF "standard input: 100000 bytes, but" "$T/rec.err" || die "norv-record big pipe: $(cat "$T/rec.err")"
[ "$(rec_rc "$T/run.db")" -eq 1 ] || die "norv-record on a history database"
grep -qF "$T/run.db: $(stat -c %s "$T/run.db") bytes, but a record image is 1712 bytes; $T/run.db is an SQLite database: read its history with --db $T/run.db --last" "$T/rec.err" ||
  die "norv-record on a history database: $(cat "$T/rec.err")"
[ "$(rec_rc --db "$T/notes.txt" --last)" -eq 1 ] || die "norv-record on a foreign database"
[ "$(rec_rc --db "$T/run.db" --row 999)" -eq 1 ] || die "norv-record on a missing row"
grep -q "has no row 999" "$T/rec.err" || die "norv-record row message: $(cat "$T/rec.err")"
[ "$(rec_rc --help)" -eq 0 ] || die "norv-record --help"
grep -q -- "--last" "$T/rec.out" || die "norv-record --help does not mention --last"
# And a good row, from standard input as well.
python3 -c '
import sqlite3, sys
con = sqlite3.connect(sys.argv[1])
sys.stdout.buffer.write(con.execute("SELECT record FROM history ORDER BY id LIMIT 1").fetchone()[0])' \
  "$T/run.db" >"$T/row1.bin"
[ "$(rec_rc - <"$T/row1.bin")" -eq 0 ] || die "norv-record - failed: $(cat "$T/rec.err")"
grep -q "dcDist.dc_v                  53.5" "$T/rec.out" || die "norv-record - output: $(head "$T/rec.out")"
echo "e2e_host_cli: ok"
