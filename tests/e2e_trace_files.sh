#!/usr/bin/env bash
# Trace files on their own: a host killed while recording leaves a trace
# that still reads; the size limit rotates to FILE.1 with each file standing
# on its own; an existing trace is continued and another file refused; a
# trace of another format version, or a replay at another speed, is refused
# with a clear message; the programs' command lines.
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"

# Killed while recording: what reached the file reads.
"$BIN/smd-host" --trace "$T/killed.trc" --plain >"$T/k.out" 2>"$T/k.err" &
HPID=$!
for i in $(seq 1 100); do
  [ "$(stat -c %s "$T/killed.trc" 2>/dev/null || echo 0)" -gt 2000 ] && break
  sleep 0.1
done
kill -KILL "$HPID"
wait "$HPID" 2>/dev/null || true
"$BIN/norv-trace" --json "$T/killed.trc" >"$T/killed.jsonl" 2>"$T/killed.err" ||
  die "norv-trace on a killed host's trace: $(cat "$T/killed.err")"
python3 - "$T/killed.jsonl" <<'PY'
import json, sys
from e2e_lib import *
items = [json.loads(l) for l in open(sys.argv[1])]
check(any(i["type"] == "frame" and i.get("dir") == "from_unit" and i["checksum"] == "ok" for i in items),
      "no answer read from a killed host's trace")
PY

# Continued: a second run appends after the first, in time order.
host_ok --rounds 1 --trace "$T/cont.trc" --plain
size1=$(stat -c %s "$T/cont.trc")
host_ok --rounds 1 --trace "$T/cont.trc" --plain
[ "$(stat -c %s "$T/cont.trc")" -gt "$size1" ] || die "second run did not add to the trace"
"$BIN/norv-trace" --json "$T/cont.trc" >"$T/cont.jsonl"
python3 - "$T/cont.jsonl" <<'PY'
import json, sys
from e2e_lib import *
items = [json.loads(l) for l in open(sys.argv[1])]
opened = [i for i in items if i["type"] == "opened"]
check(len(opened) == 2, "two runs, %d openings" % len(opened))
ts = [i["t"] for i in items]
check(ts == sorted(ts), "time stamps go back in a continued trace")
PY

# Not a trace: refused, left alone.
printf 'my notes\n' >"$T/notes.txt"
rc=0
host --rounds 1 --trace "$T/notes.txt" || rc=$?
[ "$rc" -eq 1 ] || die "smd-host --trace on a text file exited $rc"
grep -q "is not a line trace" "$T/host.err" || die "no reason given: $(cat "$T/host.err")"
[ "$(cat "$T/notes.txt")" = "my notes" ] || die "the text file was changed"

# Rotation: both files within the limit, each beginning with its settings.
host_ok --rounds 3 --scenario forty-modules --trace "$T/rot.trc" --trace-max-bytes 4096 --plain
[ -s "$T/rot.trc.1" ] || die "no rotated trace"
for f in "$T/rot.trc" "$T/rot.trc.1"; do
  [ "$(stat -c %s "$f")" -le 4096 ] || die "$f grew past the limit: $(stat -c %s "$f")"
  "$BIN/norv-trace" --json "$f" >"$T/rot.jsonl" || die "norv-trace $f failed"
  python3 - "$T/rot.jsonl" <<'PY'
import json, sys
from e2e_lib import *
items = [json.loads(l) for l in open(sys.argv[1])]
check(items[0]["type"] == "trace", "no trace header: %r" % items[:1])
check("settings" in (items[1]["type"], items[2]["type"]),
      "a rotated file does not begin with the settings: %r" % items[:3])
PY
done

# Another format version: refused by the reader and by the replay.
python3 - "$T/cont.trc" "$T/v2.trc" <<'PY'
import sys
d = bytearray(open(sys.argv[1], "rb").read())
d[4] = 2
open(sys.argv[2], "wb").write(d)
PY
rc=0
"$BIN/norv-trace" "$T/v2.trc" >/dev/null 2>"$T/v2.err" || rc=$?
[ "$rc" -eq 1 ] || die "norv-trace on version 2 exited $rc"
grep -q "trace format version 2 is not supported (this build reads version 1)" "$T/v2.err" ||
  die "norv-trace: $(cat "$T/v2.err")"
rc=0
timeout 20 "$BIN/norv-sim" --replay "$T/v2.trc" >/dev/null 2>"$T/v2s.err" || rc=$?
[ "$rc" -eq 1 ] || die "norv-sim --replay on version 2 exited $rc"
grep -q "trace format version 2 is not supported" "$T/v2s.err" || die "norv-sim: $(cat "$T/v2s.err")"

# Another speed: refused; the trace's own speed is accepted.
rc=0
timeout 20 "$BIN/norv-sim" --replay "$T/cont.trc" --baud 19200 >/dev/null 2>"$T/baud.err" || rc=$?
[ "$rc" -eq 2 ] || die "norv-sim --replay --baud 19200 exited $rc"
grep -q -- "--baud 19200 differs from the speed of trace .* (9600 baud)" "$T/baud.err" ||
  die "norv-sim: $(cat "$T/baud.err")"
start_sim same --replay "$T/cont.trc" --baud 9600
host_ok --port "$SIM_ENDPOINT" --rounds 1 --plain

# Cut inside its last record: read up to it, the cut reported.
python3 - "$T/cont.trc" "$T/cut.trc" <<'PY'
import sys
d = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write(d[:-3])
PY
"$BIN/norv-trace" "$T/cut.trc" >"$T/cut.txt" 2>"$T/cut.err" || die "norv-trace on a cut trace failed"
grep -q "last record cut short at byte" "$T/cut.err" || die "cut not reported: $(cat "$T/cut.err")"
[ "$(wc -l <"$T/cut.txt")" -gt 10 ] || die "a cut trace showed nothing"

# Command lines.
"$BIN/norv-trace" --help | grep -q "Usage: norv-trace" || die "norv-trace --help"
"$BIN/norv-trace" --version | grep -q "^norv-trace " || die "norv-trace --version"
for args in "" "--bogus x.trc" "a.trc b.trc" "--json=1 a.trc"; do
  rc=0
  # shellcheck disable=SC2086
  "$BIN/norv-trace" $args >/dev/null 2>"$T/cl.err" || rc=$?
  [ "$rc" -eq 2 ] || die "norv-trace $args exited $rc"
  [ "$(wc -l <"$T/cl.err")" -eq 1 ] || die "norv-trace $args: not one line: $(cat "$T/cl.err")"
done
rc=0
"$BIN/norv-trace" "$T/missing.trc" 2>"$T/cl.err" || rc=$?
[ "$rc" -eq 1 ] || die "norv-trace on a missing file exited $rc"
for args in "--trace-max-bytes 100000" "--trace x --trace-max-bytes 100" "--trace x --trace-max-bytes abc" "--trace="; do
  rc=0
  # shellcheck disable=SC2086
  host $args || rc=$?
  [ "$rc" -eq 2 ] || die "smd-host $args exited $rc"
done
for args in "--replay-speed 2" "--replay $T/cont.trc --replay-speed 0" "--replay $T/cont.trc --scenario default" \
            "--replay $T/cont.trc --address 3"; do
  rc=0
  # shellcheck disable=SC2086
  timeout 20 "$BIN/norv-sim" $args >/dev/null 2>"$T/cl.err" || rc=$?
  [ "$rc" -eq 2 ] || die "norv-sim $args exited $rc: $(cat "$T/cl.err")"
done
