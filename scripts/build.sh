#!/usr/bin/env bash
# Configures and builds the tree in build/ at the repository root (or in
# $NORV_BUILD_DIR): everything, or only the targets named with --target.
# Options starting with -D go to the configure step; NORV_JOBS sets the
# number of parallel jobs (default: one per processor).
#
#   scripts/build.sh                          everything: programs, plug-in, tests, benchmarks
#   scripts/build.sh --target smd-host ...    only those targets (and what they need)
#
# A configure cut short (Ctrl-C) leaves no stamp, so the next run configures
# again, from a clean cache if the interrupted one left a broken cache; make
# removes the file it was writing when interrupted, so a build cut short just
# goes on the next time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${NORV_BUILD_DIR:-$top/build}
stamp="$build/.norv-configured"

defines=()
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    -D*) defines+=("$1") ;;
    --target)
      [ $# -ge 2 ] || { echo "build.sh: --target needs a name" >&2; exit 2; }
      targets+=(--target "$2")
      shift
      ;;
    *) echo "build.sh: unknown argument \"$1\"" >&2; exit 2 ;;
  esac
  shift
done

configure() {
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${defines[@]}" >"$build/configure.log" 2>&1
}

if [ ! -f "$stamp" ] || [ ! -f "$build/CMakeCache.txt" ] || [ ${#defines[@]} -gt 0 ]; then
  rm -f "$stamp"
  mkdir -p "$build"
  echo "build.sh: configuring $build"
  if ! configure; then
    # A cache from an interrupted configure can make every later one fail:
    # start it afresh once before giving up.
    rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
    if ! configure; then
      cat "$build/configure.log" >&2
      echo "build.sh: configuring failed (log: $build/configure.log)" >&2
      exit 1
    fi
  fi
  touch "$stamp"
fi
cmake --build "$build" -j"${NORV_JOBS:-$(nproc)}" "${targets[@]}"
