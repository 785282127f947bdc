#!/usr/bin/env bash
# Two hosts on one serial line: the second is refused with one line naming
# the line (exit status 1) and the first keeps polling; once the first has
# ended, the line can be taken again.
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"

start_sim sim --pty
"$BIN/smd-host" --port "$SIM_ENDPOINT" --json --events "$T/first.jsonl" >"$T/first.out" 2>"$T/first.err" &
FIRST=$!
SIM_PIDS+=("$FIRST")
for i in $(seq 1 200); do
  grep -q '"event": *"publish"' "$T/first.jsonl" 2>/dev/null && break
  kill -0 "$FIRST" 2>/dev/null || die "the first host exited: $(cat "$T/first.err")"
  sleep 0.05
done
grep -q '"event": *"publish"' "$T/first.jsonl" || die "the first host published nothing: $(cat "$T/first.err")"

rc=0
host --port "$SIM_ENDPOINT" --rounds 1 || rc=$?
[ "$rc" -eq 1 ] || die "the second host exited $rc, expected 1: $(cat "$T/host.err")"
[ "$(wc -l <"$T/host.err")" -eq 1 ] || die "the second host: not one line on stderr: $(cat "$T/host.err")"
grep -q "^smd-host: .*$SIM_ENDPOINT is in use by another program" "$T/host.err" ||
  die "the second host does not name the busy line: $(cat "$T/host.err")"

# The first host was not disturbed: it goes on publishing.
before=$(grep -c '"event": *"publish"' "$T/first.jsonl")
for i in $(seq 1 200); do
  [ "$(grep -c '"event": *"publish"' "$T/first.jsonl")" -gt "$before" ] && break
  sleep 0.05
done
[ "$(grep -c '"event": *"publish"' "$T/first.jsonl")" -gt "$before" ] ||
  die "the first host stopped publishing after the second one tried the line"
if grep -q '"event": *"error"' "$T/first.jsonl"; then
  die "the first host saw line errors: $(grep '"event": *"error"' "$T/first.jsonl" | head -3)"
fi

kill -INT "$FIRST"
wait "$FIRST" || true
host_ok --port "$SIM_ENDPOINT" --rounds 1
echo "ok"
