#!/usr/bin/env bash
# Installs what is missing, builds the programs and the plug-in (not the
# tests or benchmarks), and runs smd-host with the arguments given, e.g.
#   bash scripts/run.sh                      the host against the built-in simulated unit
#   bash scripts/run.sh --port /dev/ttyUSB0  against a real unit
# Everything before the host starts goes to standard error, so the host's
# standard output (--json) stays clean.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${NORV_BUILD_DIR:-$top/build}
"$top/scripts/setup.sh" >&2

on_interrupt() {
  echo "run.sh: build interrupted; run the script again to finish it" >&2
  exit 130
}
trap on_interrupt INT TERM
echo "run.sh: building smd-host, norv-sim, norv-record and the norv_538 plug-in in $build" \
     "(the first time takes a few minutes, later runs only what changed)" >&2
"$top/scripts/build.sh" --target smd-host --target norv-sim --target norv-record --target norv_538 >&2
trap - INT TERM
exec "$build/bin/smd-host" "$@"
