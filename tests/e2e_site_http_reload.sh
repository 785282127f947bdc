#!/usr/bin/env bash
# The HTTP server across SIGHUP: a site file whose "http" section changes
# (another port, controls switched on) restarts the server with the new
# settings; the old port stops answering and its live stream ends with its
# "end" event; controls refused with 403 while off (nothing sent) run once
# they are on. A reload that leaves the section alone keeps the server (its
# stream goes on).
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"

python3 - "$BIN" "$T" <<'PY'
import os, signal, sys, time
from e2e_lib import *
from site_lib import *
from http_lib import *
BIN, T = sys.argv[1], sys.argv[2]

TOKEN = "reload-token-0123456789abcdef"
with open(T + "/token", "w") as f:
    f.write(TOKEN)
os.chmod(T + "/token", 0o600)
first, second = free_port(), free_port()
while second == first:
    second = free_port()
lines = [{"name": "bus", "port": "sim:", "devices": [{"name": "u1", "address": 1, "scenario": "default"}]}]
def site(http, max_age=15):
    write_json(T + "/site.json", {"site": "reload", "max_age": max_age, "http": http, "lines": lines})

site({"port": first})
h = Host(BIN, T, T + "/site.json", "--timeout", "60", "--sim-log", T + "/sim.jsonl")
wait_for_port(first)
h.read_until(lambda h: h.count("u1") >= 1, 60, "a round")

def control(port, auth=True):
    hd = {"Authorization": "Bearer " + TOKEN} if auth else {}
    return request(port, "POST", "/api/devices/u1/control", {"code": 320, "input": "419500201002"}, hd)

st, _, text = control(first)
check(st == 403 and "remote controls are off" in text, "control while off: %d %s" % (st, text))

# A reload that changes something else keeps the server and its streams.
keep = SseReader(first, "/api/events")
keep.wait(lambda e: e["event"] == "hello", 30, "hello")
site({"port": first}, max_age=20)
h.signal(signal.SIGHUP)
keep.wait(lambda e: e["event"] == "site" and e["data"].get("text") == "reloaded", 30, "the reload's site news")
keep.wait(lambda e: e["event"] == "round", 30, "a round after the reload")
check(not keep.ended, "a reload without a change to \"http\" ended the stream")

# Another port and controls on: the server starts again there.
site({"port": second, "controls": {"enabled": True, "token_file": "token"}})
h.signal(signal.SIGHUP)
wait_for_port(second)
check(keep.join(15), "the old server's stream did not end")
check(keep.events[-1]["event"] == "end", "the old stream's last event: %r" % keep.events[-1])
try:
    request(first, "GET", "/api/site", timeout=5)
    fail("the old port still answers after the reload")
except OSError:
    pass
check(get_json(second, "/api/site")["site"] == "reload", "new port")
st, _, text = control(second, auth=False)
check(st == 401, "control without the token: %d %s" % (st, text))
sent = lambda: [e for e in sim_log(T + "/sim.jsonl") if e["kind"] == "command" and e.get("cid2") == 0x45]
check(sent() == [], "a refused control reached the line: %r" % sent())
st, _, text = control(second)
check(st == 200 and json.loads(text)["acknowledged"] is True, "control after the reload: %d %s" % (st, text))
check(len(sent()) == 1, "controls on the line: %r" % sent())
check("http: listening on http://127.0.0.1:%d/ (remote controls on)" % second in h.stderr(), h.stderr()[-600:])
rc = h.stop(30)
check(rc == 0, "smd-host exited %d: %s" % (rc, h.stderr()[-600:]))
print("e2e_site_http_reload: ok")
PY
