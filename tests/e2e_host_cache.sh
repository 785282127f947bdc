#!/usr/bin/env bash
# Restarting smd-host with --cache: the cached record is published first,
# before the unit is asked anything, and the cache follows every round; a
# cache that is not a record image is refused and replaced; history keeps
# every round across restarts.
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
c1 = open(T + "/c1.bin", "rb").read()
check(c1 == publishes(ev1)[-1], "the cache after run 1 is not its last published record")

ev2 = load_events(T + "/ev2.jsonl")
kinds = [e["event"] for e in ev2]
check(kinds[0] == "publish", "run 2 began with %r, not the cached record" % kinds[0])
check("command" not in kinds[:kinds.index("cache")], "a command went out before the cache was loaded")
cache = of(ev2, "cache")
check(len(cache) == 1 and cache[0]["loaded"] is True and cache[0]["size"] == 1712, "cache event %r" % cache)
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

c2 = open(T + "/c.bin", "rb").read()
check(c2 == recs[-1], "the cache after run 2 is not its last published record")

rows = history_rows(T + "/h.db")
check(len(rows) == 3, "history has %d rows (run 1, the cached record, run 2)" % len(rows))
for n, volts in ((1, 53.5), (2, 53.5), (3, 48.25)):
    r = record_json(BIN, "--db", T + "/h.db", "--row", str(n))
    check(r["record"]["dcDist"]["dc_v"] == f32(volts), "row %d dc_v %r" % (n, r["record"]["dcDist"]["dc_v"]))
out = open(T + "/host2.out", encoding="utf-8").read().splitlines()
check(out[0].startswith("cached ") and "DC 53.50 V" in out[0], "status of the cached record %r" % out[0])
check(out[1].startswith("round 1 ") and "DC 48.25 V" in out[1], "status of round 1 %r" % out[1])
PY

# A cache that is not a record image: refused, polling starts as without one,
# and the file is replaced by a good image.
head -c 100 /dev/zero >"$T/bad.bin"
host_ok --rounds 1 --cache "$T/bad.bin" --events "$T/ev3.jsonl"
grep -q "refused" "$T/host.err" || die "no word of the refused cache: $(cat "$T/host.err")"
python3 - "$T" <<'PY'
import sys
from e2e_lib import *
T = sys.argv[1]
ev = load_events(T + "/ev3.jsonl")
check(ev[0]["event"] == "cache" and ev[0]["loaded"] is False and ev[0]["size"] == 100, "first event %r" % ev[0])
check(ev[1]["event"] == "command", "nothing should be published before polling: %r" % ev[1])
check(open(T + "/bad.bin", "rb").read() == publishes(ev)[-1], "the bad cache was not replaced")
PY

# A cache path that cannot be a file: a warning, error events, the host runs on.
mkdir "$T/dir.bin"
host_ok --rounds 1 --cache "$T/dir.bin" --events "$T/ev4.jsonl"
grep -q "not a regular file" "$T/host.err" || die "no word of the unusable cache: $(cat "$T/host.err")"
python3 - "$T" <<'PY'
import sys
from e2e_lib import *
ev = load_events(sys.argv[1] + "/ev4.jsonl")
check(len(publishes(ev)) == 1, "the host did not poll")
check(any(e["event"] == "error" and e["kind"] == "cache" for e in ev), "no cache error event")
PY
echo "e2e_host_cache: ok"
