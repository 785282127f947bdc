#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite: once on the
# normal build (build/), once on a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (build/asan/), then every fuzz target for a short
# fixed time (scripts/fuzz.sh, build/libfuzzer/). Set NORV_SKIP_SANITIZED=1 to run
# the normal pass only, NORV_SKIP_FUZZ=1 to leave out the fuzz runs and
# NORV_FUZZ_SECONDS to change their time per target (default 15). NORV_JOBS
# sets the compile jobs (default: one per processor), NORV_TEST_JOBS the tests
# run side by side (default: four per processor, at most 16: most tests wait
# for line time or for a program, not for a processor). Prints the time of
# each phase at the end.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${NORV_JOBS:-$(nproc)}
test_jobs=${NORV_TEST_JOBS:-$(( $(nproc) * 4 > 16 ? 16 : $(nproc) * 4 ))}
export NORV_JOBS=$jobs
export NORV_BUILD_JOBS=${NORV_BUILD_JOBS:-$jobs}

times=()
phase() {  # name command...: runs the command and notes its time
  local name=$1 start=$SECONDS
  shift
  "$@"
  times+=("$name $((SECONDS - start)) s")
}
report() {
  local out="" t
  for t in ${times[@]+"${times[@]}"}; do out+="${out:+, }$t"; done
  [ -z "$out" ] || echo "test.sh: times: $out"
}
trap report EXIT

phase setup "$top/scripts/setup.sh"
phase build "$top/scripts/build.sh"
phase ctest bash -c 'cd "$1/build" && ctest --output-on-failure -j"$2"' _ "$top" "$test_jobs"
if [ "${NORV_SKIP_SANITIZED:-0}" != 1 ]; then
  phase asan-build bash -c '
    cmake -S "$1" -B "$1/build/asan" -DCMAKE_BUILD_TYPE=Debug -DNORV_SANITIZE=ON \
          -DNORV_BUILD_BENCH=OFF >/dev/null
    cmake --build "$1/build/asan" -j"$2"' _ "$top" "$jobs"
  phase asan-ctest bash -c 'cd "$1/build/asan" &&
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --output-on-failure -j"$2"' _ "$top" "$test_jobs"
fi
if [ "${NORV_SKIP_FUZZ:-0}" != 1 ]; then
  phase fuzz "$top/scripts/fuzz.sh" "${NORV_FUZZ_SECONDS:-15}"
fi
