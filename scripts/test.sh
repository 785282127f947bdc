#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite: once on the
# normal build (build/), once on a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (build/asan/), then every fuzz target for a short
# fixed time (scripts/fuzz.sh, build/libfuzzer/). Set NORV_SKIP_SANITIZED=1 to run
# the normal pass only, NORV_SKIP_FUZZ=1 to leave out the fuzz runs and
# NORV_FUZZ_SECONDS to change their time per target (default 15).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
jobs=$(nproc)
(cd "$top/build" && ctest --output-on-failure -j"$jobs")
if [ "${NORV_SKIP_SANITIZED:-0}" != 1 ]; then
  cmake -S "$top" -B "$top/build/asan" -DCMAKE_BUILD_TYPE=Debug -DNORV_SANITIZE=ON \
        -DNORV_BUILD_BENCH=OFF >/dev/null
  cmake --build "$top/build/asan" -j"$jobs"
  (cd "$top/build/asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j"$jobs")
fi
if [ "${NORV_SKIP_FUZZ:-0}" != 1 ]; then
  "$top/scripts/fuzz.sh" "${NORV_FUZZ_SECONDS:-15}"
fi
