#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite: once on the
# normal build (build/), once on a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (build/asan/). Set NORV_SKIP_SANITIZED=1 to run
# the normal pass only.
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
