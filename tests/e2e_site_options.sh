#!/usr/bin/env bash
# smd-host --site with the run options that go with a site: --query asks
# every device after each of its rounds, --trace records the line of a site
# of one line (and refuses a site of more), the options that name a device
# are refused with one line and exit 2.
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"

python3 - "$BIN" "$T" <<'PY'
import json, subprocess, sys
from e2e_lib import *
BIN, T = sys.argv[1], sys.argv[2]

write_json(T + "/two.json", {
    "site": "two",
    "lines": [{"name": "bus", "port": "sim:", "devices": [
        {"name": "a", "address": 1, "data_id": 1},
        {"name": "b", "address": 2, "data_id": 2, "scenario": "two-dc"}]}]})
write_json(T + "/lines.json", {
    "site": "lines",
    "lines": [{"name": "l1", "port": "sim:", "devices": [{"name": "a", "address": 1, "data_id": 1}]},
              {"name": "l2", "port": "sim:", "devices": [{"name": "b", "address": 1, "data_id": 2}]}]})

def host(*args):
    return subprocess.run([BIN + "/smd-host"] + list(args), capture_output=True, text=True, timeout=90)

# --query: every device's rounds carry the answers, each device's own.
p = host("--site", T + "/two.json", "--rounds", "2", "--json", "--query", "out_v", "--query", "nope",
         "--trace", T + "/bus.trc", "--events", T + "/ev.jsonl")
check(p.returncode == 0, "queries and trace: exit %d: %s" % (p.returncode, p.stderr[-400:]))
rounds = [json.loads(l) for l in p.stdout.splitlines() if '"round"' in l]
for dev in ("a", "b"):
    mine = [r for r in rounds if r["device"] == dev]
    check(len(mine) >= 2, "%s: %d rounds" % (dev, len(mine)))
    for r in mine:
        q = {x["key"]: x for x in r["queries"]}
        check(sorted(q) == ["nope", "out_v"], "%s: queries %r" % (dev, r["queries"]))
        check(isinstance(q["out_v"].get("value"), (int, float)), "%s: out_v %r" % (dev, q["out_v"]))
        check("error" in q["nope"], "%s: an unknown key answered %r" % (dev, q["nope"]))
ev = load_events(T + "/ev.jsonl")
asked = [e for e in ev if e["event"] == "query"]
check({e["device"] for e in asked} == {"a", "b"}, "query events %r" % asked[:4])

# --trace: the line's frames, both units' commands, all answered.
t = subprocess.run([BIN + "/norv-trace", "--json", T + "/bus.trc"], capture_output=True, text=True, timeout=60)
check(t.returncode == 0, "norv-trace: %s" % t.stderr)
recs = [json.loads(l) for l in t.stdout.splitlines()]
check(any(r.get("type") == "settings" for r in recs), "no line settings in the trace")
frames = [r for r in recs if r.get("type") == "frame"]
adrs = {r["adr"] for r in frames if r["dir"] == "to_unit"}
check(adrs == {1, 2}, "addresses written on the line: %r (records %r)" % (adrs, recs[:6]))
check(all(r["checksum"] == "ok" for r in frames), "a bad frame on the simulated line")
answers = [r for r in frames if r["dir"] == "from_unit"]
check(len(answers) >= len(frames) // 2, "%d answers to %d frames" % (len(answers), len(frames)))
published = sum(1 for e in ev if e["event"] == "publish")
check(published >= 4, "%d records published" % published)

# A trace holds one line: a site of two is refused before anything runs.
p = host("--site", T + "/lines.json", "--rounds", "1", "--trace", T + "/x.trc")
check(p.returncode == 2, "--trace on two lines: exit %d" % p.returncode)
check(p.stderr == "smd-host: --trace records one line, and site lines has 2 lines\n", "message %r" % p.stderr)
check(not p.stdout, "printed %r" % p.stdout)

# What names a device is the site file's: one line, exit 2.
for args, text in ((["--port", "/dev/ttyS0"], "--port belongs to a single-device run"),
                   (["--control", "300:x"], "--control belongs to a single-device run"),
                   (["--cache", T + "/c.bin"], "--cache belongs to a single-device run")):
    p = host("--site", T + "/two.json", "--rounds", "1", *args)
    check(p.returncode == 2 and p.stderr.startswith("smd-host: " + text) and p.stderr.count("\n") == 1,
          "%r: exit %d: %r" % (args, p.returncode, p.stderr))
PY
echo "e2e_site_options: ok"
