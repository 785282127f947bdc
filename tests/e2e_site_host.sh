#!/usr/bin/env bash
# smd-host --site: four devices on two simulated lines, three units at
# addresses 1, 2 and 3 with scenarios of their own on one line. Every device
# publishes its own record (its values at their offsets, in its cache file,
# its history rows and its events), every unit is asked at its own address
# only, and each line has one command in flight at any time.
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"

python3 - "$BIN" "$T" <<'PY'
import os, sys
from e2e_lib import *
from site_lib import *
BIN, T = sys.argv[1], sys.argv[2]

units = {  # device: (address, data id, scenario file, DC V, DC A, modules)
    "u1": (1, 11, "default", 48.5, 10.25, 3),
    "u2": (2, 12, "module-faults", 49.5, 20.5, 6),
    "u3": (3, 13, "two-dc", 50.5, 30.75, 4),
}
devices = []
for name, (adr, did, base, v, i, mods) in units.items():
    unit_scenario(base, "%s/%s.json" % (T, name), dc_v=v, dc_i=i, modules=mods)
    d = {"name": name, "address": adr, "data_id": did, "scenario": "%s.json" % name}
    if name == "u3":
        d["config"] = {"appSetting": {"has_ac": "0"}}
    devices.append(d)
os.mkdir(T + "/cache")
write_json(T + "/site.json", {
    "site": "e2e", "history": "h.db", "cache_dir": "cache", "events": "ev.jsonl",
    "lines": [{"name": "bus", "port": "sim:", "devices": devices},
              {"name": "solo", "port": "sim:", "devices": [
                  {"name": "u4", "address": 7, "data_id": 14, "scenario": "forty-modules"}]}]})

h = Host(BIN, T, T + "/site.json", "--rounds", "2", "--timeout", "60", "--sim-log", T + "/sim.jsonl")
rc = h.finish(90)
check(rc == 0, "smd-host --site exited %d: %s" % (rc, h.stderr()[-800:]))

names = ["u1", "u2", "u3", "u4"]
for n in names:
    rs = h.rounds.get(n, [])
    check(len(rs) >= 2, "%s: %d rounds, expected 2 or more" % (n, len(rs)))
    check([r["round"] for r in rs] == list(range(1, len(rs) + 1)), "%s: rounds %r" % (n, [r["round"] for r in rs]))
    last = rs[-1]["health"]
    check(last["name"] == n and last["state"] == "answering", "%s health %r" % (n, last))
    check(last["rounds"] == len(rs) and last["commands"] >= 2 * 3 and last["answers"] == last["commands"],
          "%s health counts %r" % (n, last))
    check(last["timeouts"] == 0 and last["bad_frames"] == 0 and last["line_losses"] == 0, "%s health %r" % (n, last))
    check(last["line"] == ("solo" if n == "u4" else "bus"), "%s line %r" % (n, last["line"]))

def check_record(name, rec, where):
    adr, did, base, v, i, mods = units.get(name, (7, 14, "forty-modules", 53.5, 45.6, 40))
    check(len(rec) == RECORD_SIZE, "%s %s: %d bytes" % (name, where, len(rec)))
    check(rec_u32(rec, OFF_DATA_ID) == did, "%s %s: data id %d" % (name, where, rec_u32(rec, OFF_DATA_ID)))
    check(rec_f32(rec, OFF_DC) == f32(v), "%s %s: DC voltage %r, expected %r" % (name, where, rec_f32(rec, OFF_DC), v))
    check(rec_f32(rec, OFF_DC + 4) == f32(i), "%s %s: DC current %r" % (name, where, rec_f32(rec, OFF_DC + 4)))
    check(rec[OFF_RC_COUNT] == mods, "%s %s: %d modules, expected %d" % (name, where, rec[OFF_RC_COUNT], mods))
    # The unit without AC distribution in its configuration asks for none.
    check(rec[OFF_AC_COUNT] == (0 if name == "u3" else 2), "%s %s: %d AC inputs" % (name, where, rec[OFF_AC_COUNT]))
    if name == "u3":
        two = scenario("two-dc")["dc"]["units"][1]
        check(rec_f32(rec, OFF_DC2) == f32(two["voltage"]), "u3 %s: second DC unit %r" % (where, rec_f32(rec, OFF_DC2)))

# Cache files, one per device, each with the device's own record.
for n in names:
    c = read_cache("%s/cache/%s.cache" % (T, n))
    check(c["form"] == "checked" and c["data_id"] == units.get(n, (0, 14))[1], "%s cache %r" % (n, c.get("data_id")))
    check_record(n, c["image"], "cache")

# Events: every event names its device; each device's publishes are its own.
ev = load_events(T + "/ev.jsonl")
for e in ev:
    if e["event"] != "site":
        check(e.get("device") in names, "event without a device of the site: %r" % e)
for n in names:
    pubs = [bytes.fromhex(e["record"]) for e in ev if e["event"] == "publish" and e["device"] == n]
    check(len(pubs) == len(h.rounds[n]), "%s: %d publish events for %d rounds" % (n, len(pubs), len(h.rounds[n])))
    for k, rec in enumerate(pubs):
        check_record(n, rec, "publish %d" % (k + 1))
    hist = [e for e in ev if e["event"] == "history" and e["device"] == n]
    check(hist and all(e["row"] > 0 for e in hist), "%s: history events %r" % (n, hist[:2]))

# History: one shared database, rows under each device's data id.
rows = history_rows(T + "/h.db")
for n in names:
    did = units.get(n, (0, 14))[1]
    mine = [r for r in rows if r[3] == did]
    check(len(mine) >= 2, "%s: %d history rows" % (n, len(mine)))
    check_record(n, bytes(mine[-1][4]), "history")

# The units: each was asked at its own address only, and got whole rounds.
log = sim_log(T + "/sim.jsonl")
for line, want in (("bus", {1, 2, 3}), ("solo", {7})):
    cmds = [e for e in log if e["line"] == line and e["kind"] == "command"]
    check({e["unit"] for e in cmds} == want, "%s: commands reached units %r" % (line, {e["unit"] for e in cmds}))
    for e in cmds:
        check(e["adr"] == e["unit"], "%s: unit %r took a command for address %r" % (line, e["unit"], e["adr"]))
    check(not [e for e in log if e["line"] == line and e["kind"] == "silent"],
          "%s: a command no unit took" % line)
    check_one_in_flight(log, line)
print("ok")
PY
