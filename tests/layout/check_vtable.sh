#!/usr/bin/env bash
# Compiles the device with GCC's class layout dump and compares the table of
# virtual operations of class norv_538, slot by slot, with the platform's
# table in the expected file. A plug-in whose table differs calls the wrong
# operations when the host calls through its own headers.
# Usage: check_vtable.sh COMPILER SOURCE EXPECTED [COMPILER FLAGS...]
set -euo pipefail
CXX=$1
SRC=$2
EXPECTED=$3
shift 3
CLASS=norv_538

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! "$CXX" -std=c++17 -fsyntax-only -fdump-lang-class -dumpdir "$work/" "$@" "$SRC" \
    2>"$work/cc.err"; then
  echo "FAIL: $SRC does not compile with the layout dump:" >&2
  cat "$work/cc.err" >&2
  exit 1
fi
dump=$(ls "$work"/*.class 2>/dev/null | head -n 1 || true)
if [ -z "$dump" ]; then
  echo "FAIL: $CXX wrote no class layout dump" >&2
  exit 1
fi

# The block "Vtable for norv_538": a line with the entry count, then one line
# an entry; the first two entries are the offset to top and the type info.
# Each slot becomes "operation level", with every host framework class as
# "host" and template arguments dropped.
awk -v cls="$CLASS" '
  $0 == "Vtable for " cls { inside = 1; n = 0; next }
  inside && /^$/ { exit }
  inside && /entries$/ { next }
  inside {
    n++
    if (n <= 2) next
    e = $0
    sub(/^[0-9]+[ \t]+/, "", e)
    sub(/^\(int \(\*\)\(\.\.\.\)\)/, "", e)
    sub(/^& /, "", e)
    while (e ~ /<[^<>]*>/) gsub(/<[^<>]*>/, "", e)
    k = match(e, /::[^:]*$/)
    if (k == 0) { print e " ?"; next }
    level = substr(e, 1, k - 1)
    op = substr(e, k + 2)
    if (level == "VDeviceInterface" || level == "SMDVDevice" || level == "SMDSPDevice" ||
        level == "PMBusProtocol")
      level = "host"
    print op " " level
  }
' "$dump" >"$work/actual"

grep -v '^#' "$EXPECTED" | sed '/^$/d' >"$work/expected"
if [ ! -s "$work/actual" ]; then
  echo "FAIL: no table of virtual operations for $CLASS in the layout dump" >&2
  exit 1
fi
if ! diff -u "$work/expected" "$work/actual" >"$work/diff"; then
  echo "FAIL: the table of virtual operations of $CLASS is not the platform's" >&2
  echo "(expected: $EXPECTED; left the platform's, right this build's)" >&2
  cat "$work/diff" >&2
  exit 1
fi
echo "ok: $CLASS has the platform's $(wc -l <"$work/actual") slots in order"
