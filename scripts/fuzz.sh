#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (build/libfuzzer/, every
# library they exercise instrumented) and runs each for a fixed time.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 15); TARGETs by name (default: all, i.e. every
# fuzz/*_fuzz.cpp). NORV_FUZZ_JOBS targets run side by side (default 2);
# NORV_BUILD_JOBS bounds the compile jobs (default: all processors).
# Each target starts from its seed corpus fuzz/corpus/NAME/ plus what earlier
# runs found (build/libfuzzer/corpus/NAME/); a crash, a leak, a sanitizer
# report or an input slower than 10 s fails the run and leaves the input in
# build/libfuzzer/artifacts/NAME/. Logs: build/libfuzzer/logs/NAME.log.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-15}
shift || true
jobs=${NORV_FUZZ_JOBS:-2}
out="$top/build/libfuzzer"

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ not found (scripts/setup.sh installs it)" >&2
  exit 1
fi
built=$SECONDS
CC=clang CXX=clang++ cmake -S "$top" -B "$out" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only" \
  -DNORV_FUZZ=ON -DNORV_BUILD_BENCH=OFF >/dev/null
cmake --build "$out" -j"${NORV_BUILD_JOBS:-$(nproc)}" --target fuzz_targets >/dev/null
echo "fuzz: built in $((SECONDS - built)) s"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in "$top"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

# Inputs some targets need room for: a history database of a few pages, a
# poll sequence holding a whole cached record.
max_len() {
  case "$1" in
    history_fuzz) echo 16384 ;;
    poll_fuzz | cache_fuzz) echo 8192 ;;
    *) echo 4096 ;;
  esac
}

run_one() {
  local name=$1 bin="$out/bin/$1"
  local work="$out/corpus/$name" art="$out/artifacts/$name" log="$out/logs/$name.log"
  mkdir -p "$work" "$art" "$out/logs"
  local seeds=()
  [ -d "$top/fuzz/corpus/$name" ] && seeds=("$top/fuzz/corpus/$name")
  if (cd "$out" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len="$(max_len "$name")" -print_final_stats=1 -artifact_prefix="$art/" \
        "$work" "${seeds[@]}") >"$log" 2>&1; then
    local execs cov
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -E '^#[0-9]+' "$log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+' || true)
    printf 'fuzz: %-18s ok   %10s runs  %s\n' "$name" "$execs" "$cov"
  else
    printf 'fuzz: %-18s FAILED (log %s)\n' "$name" "$log"
    grep -E 'ERROR|SUMMARY|check failed|Test unit written' "$log" | head -5 | sed 's/^/fuzz:   /'
    return 1
  fi
}

failed=0
running=0
for name in "${targets[@]}"; do
  if [ ! -x "$out/bin/$name" ]; then
    echo "fuzz: no target $name" >&2
    exit 2
  fi
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz: a target failed; rerun one input with: $out/bin/NAME FILE" >&2
  exit 1
fi
