#!/usr/bin/env bash
# The include check finds what it is there to find: a tree with a wrong-way
# include, two side-by-side layers that include each other and an include
# loop gets one fault line for each, and the same tree without them none.
set -euo pipefail
check=$1
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mkdir -p "$t"/host "$t"/site/state "$t"/site/storage "$t"/common
echo '#include "site/site_host.h"' >"$t"/host/line.h
mkdir -p "$t"/site && : >"$t"/site/site_host.h
echo '#include "site/storage/event_log.h"' >"$t"/site/state/alarms.h
: >"$t"/site/storage/event_log.h
echo '#include "common/b.h"' >"$t"/common/a.h
echo '#include "common/a.h"' >"$t"/common/b.h
if out=$(python3 "$check" "$t"); then
  echo "FAIL: faults not found: $out" >&2; exit 1
fi
for want in "host/line.h includes site/site_host.h: site is above host" \
            "site/state/alarms.h includes site/storage/event_log.h: site/state and site/storage sit side by side" \
            "include loop: common/a.h -> common/b.h -> common/a.h"; do
  grep -qxF "$want" <<<"$out" || { echo "FAIL: missing \"$want\" in: $out" >&2; exit 1; }
done
: >"$t"/host/line.h; : >"$t"/site/state/alarms.h; : >"$t"/common/b.h
python3 "$check" "$t" >/dev/null || { echo "FAIL: a clean tree refused" >&2; exit 1; }
echo ok
