#!/usr/bin/env bash
# smd-host against norv-sim on a pseudo-terminal (the real serial code):
# the scenario's values reach the published record at their offsets, the
# first round sends all eight commands and quiet rounds three, queries after
# every round, history rows equal to the published records and readable by
# norv-record, and the status lines.
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"

# The default system with values no other field holds by chance.
python3 - "$T/scenario.json" <<'PY'
import sys
from e2e_lib import *
s = scenario("default")
s["name"] = "e2e-values"
s["events"] = []
ch = s["ac"]["channels"]
ch[0].update(a=231.25, b=229.5, c=230.75, f=49.9)
ch[1].update(a=228.5, b=232.0, c=227.25, f=50.1)
for j, m in enumerate(s["rectifier"]["modules"]):
    m["value"] = 5.5 + j
s["rectifier"]["group_value"] = 53.25
s["dc"]["units"][0].update(voltage=52.75, current=61.5)
write_json(sys.argv[1], s)
PY

start_sim sim --pty --scenario "$T/scenario.json"
host_ok --port "$SIM_ENDPOINT" --id 7 --rounds 3 --events "$T/ev.jsonl" --history "$T/h.db" \
  --query out_v --query ac --query OUT_V

python3 - "$T" "$BIN" <<'PY'
import sys
from e2e_lib import *
T, BIN = sys.argv[1], sys.argv[2]
s = json.load(open(T + "/scenario.json"))
ev = load_events(T + "/ev.jsonl")
recs = publishes(ev)
check(len(recs) == 3, "3 rounds give 3 publishes, got %d" % len(recs))
for e in of(ev, "publish"):
    check(e["data_id"] == 5535, "published under data id %r" % e["data_id"])

# Values at their offsets, in every round.
ch = s["ac"]["channels"]
for n, rec in enumerate(recs, 1):
    check(rec_u32(rec, OFF_DATA_ID) == 7, "round %d: data_id %d" % (n, rec_u32(rec, 0)))
    check(rec[OFF_AC_COUNT] == 2, "round %d: AC channel count %d" % (n, rec[OFF_AC_COUNT]))
    for i in range(2):
        for k, field in enumerate("abcf"):
            off = OFF_AC_CHANNEL + 30 * i + 4 * k
            check(rec_f32(rec, off) == f32(ch[i][field]),
                  "round %d: acChannel[%d].%s at %d is %r, scenario %r" % (n, i, field, off, rec_f32(rec, off), ch[i][field]))
    check(rec_f32(rec, OFF_RC_COMMON) == f32(53.25), "round %d: rc_common %r" % (n, rec_f32(rec, OFF_RC_COMMON)))
    mods = s["rectifier"]["modules"]
    check(rec[OFF_RC_COUNT] == len(mods), "round %d: module count %d" % (n, rec[OFF_RC_COUNT]))
    for j, m in enumerate(mods):
        off = OFF_RC_CHANNEL + 32 * j
        check(rec_f32(rec, off) == f32(m["value"]), "round %d: module %d value %r" % (n, j, rec_f32(rec, off)))
    check(rec_f32(rec, OFF_DC) == f32(52.75), "round %d: dc_v %r" % (n, rec_f32(rec, OFF_DC)))
    check(rec_f32(rec, OFF_DC + 4) == f32(61.5), "round %d: dc_i %r" % (n, rec_f32(rec, OFF_DC + 4)))
    check(rec[OFF_DC2:OFF_DC2 + 147] == bytes(147), "round %d: dcDist2 written with one DC unit" % n)
    check(rec[OFF_ROUND_TIME:OFF_ROUND_TIME + 7] != bytes(7), "round %d: no time stamp" % n)

# Commands: all eight in the first round, three in each quiet one.
segs = segments(ev)
first = [(0x40, 0x41), (0x40, 0x43), (0x40, 0x44), (0x41, 0x41), (0x41, 0x43), (0x41, 0x44),
         (0x42, 0x41), (0x42, 0x44)]
quiet = [(0x40, 0x41), (0x41, 0x41), (0x42, 0x41)]
check(pairs(segs[0]) == first, "first round sent %r" % pairs(segs[0]))
for n in (1, 2):
    check(pairs(segs[n]) == quiet, "quiet round %d sent %r" % (n + 1, pairs(segs[n])))
# AC commands carry the data byte 1; the others nothing (version 0x20).
for c1, c2, data in commands(ev):
    check(data == ("01" if c1 == 0x40 else ""), "command %02x %02x with data %r" % (c1, c2, data))
# Every command was answered before the next one went out.
kinds = [e["event"] for e in ev if e["event"] in ("command", "answer", "error")]
for a, b in zip(kinds, kinds[1:]):
    check(not (a == "command" and b == "command"), "two commands without an answer between them")
check(not of(ev, "error"), "line errors: %r" % of(ev, "error"))

# The host calls of each round completion, in order: the publish, the
# device's Reset, one alarm outcome per rule, the batch check, then the poll
# cycle's own Reset. The history row is saved off the polling path: its
# event comes once the row is committed, after its round's batch check.
for n in range(3):
    seg = segs[n + 1]
    calls = [e["event"] for e in seg if e["event"] in ("reset", "alarm", "batch", "command")]
    calls = calls[:calls.index("command")] if "command" in calls else calls
    alarms = calls.count("alarm")
    check(alarms > 0 and calls == ["reset"] + ["alarm"] * alarms + ["batch", "reset"],
          "round %d host calls after the publish: %r" % (n + 1, calls))
kinds = [e["event"] for e in ev]
batch_at = [i for i, k in enumerate(kinds) if k == "batch"]
hist_at = [i for i, k in enumerate(kinds) if k == "history"]
check(len(hist_at) == 3, "%d history events" % len(hist_at))
for n in range(3):
    hist = ev[hist_at[n]]
    check(hist_at[n] > batch_at[n], "history event %d before its round's batch check" % (n + 1))
    check(hist["row"] == n + 1 and hist["data_id"] == 7 and hist["size"] == 1712, "history event %r" % hist)

# Queries after every round, in the order given.
for n in range(3):
    q = of(segs[n + 1], "query")
    check([e["key"] for e in q] == ["out_v", "ac", "OUT_V"], "round %d queries %r" % (n + 1, q))
    check(q[0].get("value") == f32(52.75), "out_v answered %r" % q[0])
    check(q[1].get("value") == 0, "ac answered %r (both inputs are up)" % q[1])
    check(q[2].get("error") == "不支持变量", "OUT_V refused with %r" % q[2])

# History: one row per round, equal to what was published.
rows = history_rows(T + "/h.db")
check(len(rows) == 3, "history has %d rows" % len(rows))
for (rid, _, _, data_id, blob), rec in zip(rows, recs):
    check(data_id == 7, "row %d data id %d" % (rid, data_id))
    check(bytes(blob) == rec, "row %d differs from the published record" % rid)
j = record_json(BIN, "--db", T + "/h.db", "--row", "2")
check(j["row"] == 2 and j["data_id"] == 7, "norv-record row header %r" % {k: j[k] for k in ("row", "data_id")})
r = j["record"]
check(r["data_id"] == 7, "norv-record data_id %r" % r["data_id"])
check(r["acChannel"][1]["a"] == f32(228.5), "norv-record acChannel[1].a %r" % r["acChannel"][1]["a"])
check(r["rcChannel"][5]["value"] == f32(10.5), "norv-record module 6 %r" % r["rcChannel"][5]["value"])
check(r["dcDist"]["dc_v"] == f32(52.75), "norv-record dc_v %r" % r["dcDist"]["dc_v"])
import time
stamp = time.mktime(time.strptime(r["round_time"], "%Y-%m-%d %H:%M:%S"))
check(abs(stamp - rows[1][2]) <= 1, "norv-record round_time %r, saved at %r" % (r["round_time"], rows[1][1]))
last = record_json(BIN, "--db", T + "/h.db", "--last")
check(last["row"] == 3, "--last gave row %r" % last["row"])
table = run([BIN + "/norv-record", "--db", T + "/h.db", "--row", "1"]).stdout
check("  1393    4  dcDist.dc_v                  52.75\n" in table, "table lacks the DC voltage:\n" + table)

# Status: one line per round, nothing of the driver's diagnostics.
out = open(T + "/host.out", encoding="utf-8").read().splitlines()
check(len(out) == 3 and all(l.startswith("round %d " % (n + 1)) for n, l in enumerate(out)),
      "status lines %r" % out)
check("DC 52.75 V 61.50 A" in out[0] and "out_v=52.75" in out[0], "status line %r" % out[0])
PY
echo "e2e_host_pty: ok"
