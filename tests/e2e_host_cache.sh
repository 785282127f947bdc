#!/usr/bin/env bash
# Restarting smd-host with --cache: the cached record is published first,
# before the unit is asked anything, and the cache follows every round; a
# cache of another device, damaged or too old is not loaded; a cache path
# that holds anything but a cache is not used, a file there moved aside;
# history keeps every polled round across restarts, the cached one not again.
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"

python3 - "$T/low.json" <<'PY'
import sys
from e2e_lib import *
s = scenario("default")
s["name"] = "e2e-low-voltage"
s["dc"]["units"][0]["voltage"] = 48.25
write_json(sys.argv[1], s)
PY

# First run: the default system (53.5 V).
host_ok --rounds 1 --cache "$T/c.bin" --events "$T/ev1.jsonl" --history "$T/h.db"
cp "$T/c.bin" "$T/c1.bin"
# Restart against a unit that now reports 48.25 V.
host_ok --scenario "$T/low.json" --rounds 1 --cache "$T/c.bin" --events "$T/ev2.jsonl" \
  --history "$T/h.db" --query out_v
cp "$T/host.out" "$T/host2.out"

python3 - "$T" "$BIN" <<'PY'
import sys
from e2e_lib import *
T, BIN = sys.argv[1], sys.argv[2]
ev1 = load_events(T + "/ev1.jsonl")
cf = read_cache(T + "/c1.bin")
check(cf["form"] == "checked" and cf["data_id"] == 1 and cf["device_type"] == "norv_538",
      "cache header %r" % {k: v for k, v in cf.items() if k != "image"})
import time
check(abs(cf["written"] - time.time()) < 120, "cache written at %r" % cf["written"])
c1 = cf["image"]
check(c1 == publishes(ev1)[-1], "the cache after run 1 is not its last published record")

ev2 = load_events(T + "/ev2.jsonl")
kinds = [e["event"] for e in ev2]
check(kinds[0] == "publish", "run 2 began with %r, not the cached record" % kinds[0])
check("command" not in kinds[:kinds.index("cache")], "a command went out before the cache was loaded")
cache = of(ev2, "cache")
check(len(cache) == 1 and cache[0]["loaded"] is True and cache[0]["size"] == 64 + 1712 and
      "reason" not in cache[0], "cache event %r" % cache)
recs = publishes(ev2)
check(len(recs) == 2, "run 2 published %d records" % len(recs))
cached = recs[0]
# The same record, with a fresh time stamp.
check(cached[:OFF_ROUND_TIME] == c1[:OFF_ROUND_TIME] and cached[OFF_ROUND_TIME + 7:] == c1[OFF_ROUND_TIME + 7:],
      "the cached publish differs from the cache file outside the time stamp")
check(rec_f32(cached, OFF_DC) == f32(53.5), "cached dc_v %r" % rec_f32(cached, OFF_DC))
check(rec_f32(recs[1], OFF_DC) == f32(48.25), "polled dc_v %r" % rec_f32(recs[1], OFF_DC))
# Queries come with polled rounds only.
segs = segments(ev2)
q = of(ev2, "query")
check(len(q) == 1 and q[0]["value"] == f32(48.25), "queries %r" % q)
check(kinds.index("query") > [i for i, k in enumerate(kinds) if k == "publish"][1], "query before the polled round")
# The cached record makes the data valid, yet a unit seen for the first time
# flags its status and alarms as unread, so the first polled round still
# reads all of them.
check(len(pairs(segs[1])) == 8, "first polled round after the cache sent %r" % pairs(segs[1]))

c2 = read_cache(T + "/c.bin")["image"]
check(c2 == recs[-1], "the cache after run 2 is not its last published record")

# The cached record was history when it was polled: loading it is no row.
rows = history_rows(T + "/h.db")
check(len(rows) == 2, "history has %d rows (run 1, run 2)" % len(rows))
for n, volts in ((1, 53.5), (2, 48.25)):
    r = record_json(BIN, "--db", T + "/h.db", "--row", str(n))
    check(r["record"]["dcDist"]["dc_v"] == f32(volts), "row %d dc_v %r" % (n, r["record"]["dcDist"]["dc_v"]))
out = open(T + "/host2.out", encoding="utf-8").read().splitlines()
check(out[0].startswith("cached ") and "DC 53.50 V" in out[0], "status of the cached record %r" % out[0])
check(out[1].startswith("round 1 ") and "DC 48.25 V" in out[1], "status of round 1 %r" % out[1])
PY

# A cache path that holds something else than a record image (a file of the
# wrong size, a history database given by mistake, a folder, a FIFO): one
# line says so, the run goes on without it; a regular file is moved aside
# (kept whole as PATH.bad), anything else is left as it was.
head -c 100 /dev/zero >"$T/bad.bin"
cp "$T/h.db" "$T/hcopy.db"
mkdir "$T/dir.bin"
mkfifo "$T/fifo.bin"
for target in bad.bin hcopy.db dir.bin fifo.bin; do
  before=$( [ -f "$T/$target" ] && sha256sum <"$T/$target" || echo other)
  host_ok --rounds 1 --cache "$T/$target"
  grep -q "$T/$target is neither a cache file" "$T/host.err" || die "--cache $target: $(cat "$T/host.err")"
  [ "$(grep -c "$T/$target" "$T/host.err")" -eq 1 ] || die "--cache $target: more than one line: $(cat "$T/host.err")"
  if [ "$before" = other ]; then
    after=other
    grep -q "running without a cache" "$T/host.err" || die "--cache $target: $(cat "$T/host.err")"
  else
    after=$(sha256sum <"$T/$target.bad")
  fi
  [ "$before" = "$after" ] || die "--cache $target changed the file"
done
[ -p "$T/fifo.bin" ] || die "the FIFO was replaced"
[ -d "$T/dir.bin" ] || die "the folder was replaced"
python3 -c 'import sqlite3,sys; sqlite3.connect(sys.argv[1]).execute("select count(*) from sqlite_master")' "$T/hcopy.db.bad" ||
  die "the history copy is no database any more"

# A cache the host cannot trust is not handed to the device: one line says
# why, the host starts without it (the first record is a polled round) and
# the next round replaces it with a checked cache of this device.
python3 - "$T" <<'PY'
import os, struct, sys, zlib
from e2e_lib import *
T = sys.argv[1]
good = open(T + "/c.bin", "rb").read()
img = bytearray(good[CACHE_HEADER:])
def checked(image, data_id=1, written=None, dtype=b"norv_538"):
    import time
    h = bytearray(CACHE_HEADER)
    h[0:8] = b"NORVCACH"
    struct.pack_into("<HHIIIq", h, 8, 1, CACHE_HEADER, RECORD_SIZE, data_id, 0,
                     int(time.time()) if written is None else written)
    h[32:32 + len(dtype)] = dtype
    struct.pack_into("<I", h, 60, zlib.crc32(bytes(h[:60]) + bytes(image)))
    return bytes(h) + bytes(image)
def put(name, data):
    open(T + "/" + name, "wb").write(data)
other = bytearray(img); other[0:4] = struct.pack("<I", 7)
put("id7.bin", checked(other, data_id=7))
put("old.bin", checked(img, written=1000000000))
damaged = bytearray(good); damaged[500] ^= 0x40
put("damaged.bin", bytes(damaged))
put("short.bin", good[:1000])
put("random.bin", b"\x07\0\0\0" + os.urandom(RECORD_SIZE - 4))
put("bareold.bin", bytes(img))
os.utime(T + "/bareold.bin", (1000000000, 1000000000))
PY
for c in "id7.bin:written for data id 7, not 1" "old.bin:too old" \
         "damaged.bin:checksum does not match" "short.bin:cut short" \
         "random.bin:written for data id 7, not 1" "bareold.bin:too old"; do
  f=${c%%:*}
  why=${c#*:}
  host_ok --rounds 1 --cache "$T/$f" --events "$T/ev-$f.jsonl"
  grep -q "cache $T/$f: $why.*; starting without it" "$T/host.err" || die "--cache $f: $(cat "$T/host.err")"
  python3 - "$T" "$f" "$why" <<'PY'
import sys
from e2e_lib import *
T, f, why = sys.argv[1:]
ev = load_events(T + "/ev-" + f + ".jsonl")
cache = of(ev, "cache")
check(len(cache) == 1 and cache[0]["loaded"] is False and why in cache[0]["reason"], "cache event %r" % cache)
check(ev.index(cache[0]) < [e["event"] for e in ev].index("command"), "the cache was looked at after polling began")
check(len(publishes(ev)) == 1, "%s: %d publishes (the refused cache was published?)" % (f, len(publishes(ev))))
c = read_cache(T + "/" + f)
check(c["form"] == "checked" and c["data_id"] == 1 and c["image"] == publishes(ev)[0],
      "%s was not replaced by this run's record" % f)
PY
done
# An image in the bare form of older hosts, of this data id and fresh, is
# still loaded.
python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); open(sys.argv[2],"wb").write(d[64:])' "$T/c.bin" "$T/bare.bin"
host_ok --rounds 1 --cache "$T/bare.bin" --events "$T/ev-bare.jsonl"
python3 - "$T" <<'PY'
import sys
from e2e_lib import *
ev = load_events(sys.argv[1] + "/ev-bare.jsonl")
cache = of(ev, "cache")
check(len(cache) == 1 and cache[0]["loaded"] is True and cache[0]["size"] == 1712, "bare cache event %r" % cache)
check(len(publishes(ev)) == 2, "the bare cache was not published")
PY

# A cache in a folder that does not exist: told, and the run goes on
# without a cache.
host_ok --rounds 1 --cache "$T/none/c.bin"
grep -q "cannot create cache.*running without a cache" "$T/host.err" || die "no word of the unusable cache: $(cat "$T/host.err")"
[ "$(grep -c "$T/none/c.bin" "$T/host.err")" -eq 1 ] || die "--cache in a missing folder: $(cat "$T/host.err")"
echo "e2e_host_cache: ok"
