#!/usr/bin/env bash
# A slow line with no configuration at all: at 2400 baud the unit's answer
# for forty rectifier modules takes about 7 s on the line, longer than a
# fixed whole-answer time-out of 6 s would allow. smd-host --baud must give
# every command the time its answer needs at that speed, so the first round
# completes without a time-out.
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"

start_sim sim --pty --baud 2400 --scenario forty-modules
timeout 60 "$BIN/smd-host" --port "$SIM_ENDPOINT" --baud 2400 --rounds 1 --plain \
  --events "$T/ev.jsonl" >"$T/host.out" 2>"$T/host.err" ||
  die "smd-host exited $?: $(tail -5 "$T/host.err")"

python3 - "$T/ev.jsonl" <<'PY'
import sys
from e2e_lib import *
ev = load_events(sys.argv[1])
check(not of(ev, "error"), "line errors: %r" % of(ev, "error")[:3])
recs = publishes(ev)
check(len(recs) == 1, "one round gives one publish, got %d" % len(recs))
check(recs[0][OFF_RC_COUNT] == 40, "module count %d" % recs[0][OFF_RC_COUNT])
PY
echo ok
