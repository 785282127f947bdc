#!/usr/bin/env bash
# A cache file that cannot be used never stops the site: zero length,
# garbage, cut short, a wrong checksum, a folder, a FIFO or a file without
# permission at CACHE_DIR/NAME.cache is told in one line naming it and why;
# the device starts without it and is polled; a regular file is moved aside
# to NAME.cache.bad (one kept), anything else is left as it is.
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"

python3 - "$BIN" "$T" <<'PY'
import os, stat, sys
from e2e_lib import *
from site_lib import *
BIN, T = sys.argv[1], sys.argv[2]

os.makedirs(T + "/cache")
write_json(T + "/site.json", {"site": "bad-cache", "cache_dir": "cache", "lines": [
    {"name": "bus", "port": "sim:", "devices": [{"name": "u1", "address": 1, "data_id": 1}]}]})
def polled(h):
    return [r for r in h.rounds.get("u1", []) if r.get("round", 0) > 0]

h = Host(BIN, T, T + "/site.json", "--rounds", "1")
check(h.finish(60) == 0, "first run: %s" % h.stderr()[-600:])
cache = T + "/cache/u1.cache"
good = open(cache, "rb").read()
damaged = bytearray(good)
damaged[500] ^= 0x40

def make(kind):
    for p in (cache, cache + ".bad"):
        if os.path.isdir(p) and not os.path.islink(p):
            os.rmdir(p)
        elif os.path.lexists(p):
            os.unlink(p)
    if kind == "folder":
        os.mkdir(cache)
    elif kind == "fifo":
        os.mkfifo(cache)
    else:
        # An earlier bad file: replaced, so only one is ever kept.
        open(cache + ".bad", "wb").write(b"an older bad cache")
        data = {"empty": b"", "garbage": b"not a cache at all\n" * 7, "damaged": bytes(damaged),
                "short": good[:1000], "locked": good}[kind]
        open(cache, "wb").write(data)
        if kind == "locked":
            os.chmod(cache, 0)

cases = [("empty", "neither a cache file"), ("garbage", "neither a cache file"),
         ("damaged", "checksum does not match"), ("short", "cut short"),
         ("folder", "neither a cache file"), ("fifo", "neither a cache file")]
# Permissions bind no superuser.
if os.geteuid() != 0:
    cases.append(("locked", "cannot use cache"))
for kind, why in cases:
    make(kind)
    h = Host(BIN, T, T + "/site.json", "--rounds", "1")
    rc = h.finish(60)
    told = [l for l in h.stderr().splitlines() if "u1.cache" in l]
    check(rc == 0, "%s cache: exit %d: %s" % (kind, rc, h.stderr()[-600:]))
    check(len(told) == 1 and cache in told[0] and why in told[0], "%s cache: %r" % (kind, told))
    check(len(polled(h)) == 1 and not [r for r in h.rounds["u1"] if r.get("round") == 0],
          "%s cache: rounds %r" % (kind, h.rounds.get("u1")))
    if kind in ("folder", "fifo"):
        still = os.path.isdir(cache) if kind == "folder" else stat.S_ISFIFO(os.lstat(cache).st_mode)
        check(still, "%s cache was replaced" % kind)
        check("running without a cache" in told[0], "%s cache: %r" % (kind, told))
    else:
        check(open(cache + ".bad", "rb").read() != b"an older bad cache", "%s cache was not moved aside" % kind)
        check(read_cache(cache)["form"] == "checked", "%s cache: no fresh cache written" % kind)
        check([p for p in os.listdir(T + "/cache") if ".bad" in p] == ["u1.cache.bad"],
              "bad files kept: %r" % os.listdir(T + "/cache"))
print("e2e_site_bad_cache: ok")
PY
