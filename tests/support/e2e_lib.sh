# Shell helpers for the e2e_*.sh tests of smd-host and norv-record.
# Source it after setting BIN (the programs' folder); it makes a temporary
# folder $T, removes it at exit and stops a simulator started with start_sim.

E2E_SUPPORT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export PYTHONPATH="$E2E_SUPPORT${PYTHONPATH:+:$PYTHONPATH}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
T=$(mktemp -d "${TMPDIR:-/tmp}/e2e_host.XXXXXX")
SIM_PIDS=()

e2e_cleanup() {
  local p
  for p in "${SIM_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${SIM_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$T"
}
trap e2e_cleanup EXIT

die() {
  echo "FAIL: $*" >&2
  exit 1
}

# start_sim NAME ARGS...: runs norv-sim ARGS --json in the background and
# waits for the line naming its endpoint; sets SIM_ENDPOINT to the value for
# smd-host --port (a pty path or tcp:HOST:PORT) and SIM_PID.
start_sim() {
  local name=$1
  shift
  "$BIN/norv-sim" --json "$@" >"$T/$name.out" 2>"$T/$name.err" &
  SIM_PID=$!
  SIM_PIDS+=("$SIM_PID")
  local i
  for i in $(seq 1 100); do
    if [ -s "$T/$name.out" ]; then break; fi
    if ! kill -0 "$SIM_PID" 2>/dev/null; then die "norv-sim $* exited: $(cat "$T/$name.err")"; fi
    sleep 0.05
  done
  SIM_ENDPOINT=$(python3 -c '
import json, sys
v = json.loads(open(sys.argv[1]).readline())
print(v["pty"] if "pty" in v else "tcp:" + v["tcp"])' "$T/$name.out") ||
    die "norv-sim $* printed no endpoint: $(cat "$T/$name.out" "$T/$name.err")"
}

# host ARGS...: runs smd-host with a time limit; standard output to
# $T/host.out, standard error to $T/host.err; returns its exit status.
host() {
  timeout 60 "$BIN/smd-host" "$@" >"$T/host.out" 2>"$T/host.err"
}

# host_ok ARGS...: host, and fail unless it exits 0.
host_ok() {
  local rc=0
  host "$@" || rc=$?
  [ "$rc" -eq 0 ] || die "smd-host $* exited $rc: $(tail -5 "$T/host.err")"
}
