#!/usr/bin/env bash
# smd-host --site with an "http" section, read over HTTP on loopback: the
# site, every device's record, alarms and history with the scenarios'
# values; the live stream getting rounds and an AC outage rising and
# clearing; remote controls refused without the token (nothing reaches the
# line) and carried out with it (logged with their origin); every
# endpoint's errors; nothing listening beyond loopback; the stream ending
# when the host stops; a port already taken stopping a second host with
# exit status 1.
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"

python3 - "$BIN" "$T" <<'PY'
import os, signal, sys, time
from e2e_lib import *
from site_lib import *
from http_lib import *
BIN, T = sys.argv[1], sys.argv[2]

TOKEN = "e2e-token-0123456789abcdef"
unit_scenario("default", T + "/u1.json", dc_v=48.75, dc_i=12.5, modules=4)
out = scenario("ac-outage")
lose, back = out["events"]
lose["round"], back["round"] = 3, 5
out["events"] = [lose, back]
write_json(T + "/u2.json", out)
with open(T + "/token", "w") as f:
    f.write(TOKEN + "\n")
os.chmod(T + "/token", 0o600)
port = free_port()
site = {
    "site": "e2e-http", "history": "h.db", "events": "ev.jsonl",
    "http": {"port": port, "max_history_rows": 50,
             "controls": {"enabled": True, "token_file": "token"}},
    "lines": [{"name": "bus", "port": "sim:", "devices": [
        {"name": "u1", "address": 1, "data_id": 21, "scenario": "u1.json"},
        {"name": "u2", "address": 2, "data_id": 22, "scenario": "u2.json"}]}]}
write_json(T + "/site.json", site)

h = Host(BIN, T, T + "/site.json", "--timeout", "60", "--sim-log", T + "/sim.jsonl")
wait_for_port(port)
# The server listens before the host says so: wait for the line.
listening = "http: listening on http://127.0.0.1:%d/ (remote controls on)" % port
for _ in range(300):
    if listening in h.stderr():
        break
    time.sleep(0.1)
check(listening in h.stderr(), "no listening line: %s" % h.stderr()[-400:])

# Nothing listens beyond loopback: the server is the process's only
# listening socket, on 127.0.0.1.
socks = listening_sockets(h.p.pid)
check(socks == [("127.0.0.1", port)], "smd-host listens on %r" % socks)

stream = SseReader(port, "/api/events")
u2_stream = SseReader(port, "/api/events?device=u2")
h.read_until(lambda h: h.count("u1") >= 2 and h.count("u2") >= 2, 60, "two rounds of each device")

# The site and its devices with their health.
s = get_json(port, "/api/site")
check(s["site"] == "e2e-http" and [d["name"] for d in s["devices"]] == ["u1", "u2"], "site %r" % s)
for d in s["devices"]:
    check(d["health"]["state"] == "answering" and d["has_record"] and not d["stale"],
          "device %s: %r" % (d["name"], d))
    check(d["line"] == "bus" and d["device_type"] == "norv_538", "device %r" % d)
one = get_json(port, "/api/devices/u1")
check(one["data_id"] == 21 and one["address"] == 1 and one["round"] >= 2, "u1 %r" % one)
check(get_json(port, "/api/devices")[1]["name"] == "u2", "device list")

# The record as norv-record --json names it, with the scenario's values.
r = get_json(port, "/api/devices/u1/record")
rec = r["record"]
check(rec["dcDist"]["dc_v"] == f32(48.75) and rec["dcDist"]["dc_i"] == f32(12.5),
      "u1 DC %r %r" % (rec["dcDist"]["dc_v"], rec["dcDist"]["dc_i"]))
check(rec["rc_channel_count"] == 4 and rec["data_id"] == 21, "u1 record %r" % {k: rec[k] for k in ("rc_channel_count", "data_id")})
default = scenario("default")
# Floats are written in their shortest form that reads back as the same float.
def same_f32(x, v):
    return x is not None and f32(x) == f32(v)
check(same_f32(rec["acChannel"][0]["a"], default["ac"]["channels"][0]["a"]), "u1 phase A %r" % rec["acChannel"][0]["a"])
check(0 <= r["age"] < 15 and r["stale"] is False and r["from_cache"] is False, "u1 age %r" % r)
hist = history_rows(T + "/h.db")
check(len(hist) >= 2, "history rows %d" % len(hist))
# The same names, nesting and values as norv-record --json prints for u1's
# saved record (its values do not change between rounds, its time does).
saved = T + "/rec.bin"
with open(saved, "wb") as f:
    f.write([x for x in hist if x[3] == 21][-1][4])
cli = record_json(BIN, saved)["record"]
check({k: v for k, v in cli.items() if k != "round_time"} == {k: v for k, v in rec.items() if k != "round_time"},
      "the API's record differs from norv-record --json's")

# The AC outage of u2 rises: alarms with key, signal ID, number, level and names.
OUT = ("p40_44_3", "419415001", 3)
rose = u2_stream.wait(lambda e: e["event"] == "alarm_rose" and
                      (e["data"]["alarm"]["key"], e["data"]["alarm"]["signal_id"], e["data"]["alarm"]["number"]) == OUT,
                      60, "AC outage alarm_rose")
check(rose["data"]["device"] == "u2" and int(rose["id"]) == rose["data"]["seq"], "alarm event %r" % rose)
al = get_json(port, "/api/devices/u2/alarms")
act = [a for a in al["alarms"] if (a["key"], a["signal_id"], a["number"]) == OUT]
check(act, "u2 alarms lack the outage: %r" % al)
a = act[0]
check(a["level"] == 1 and a["name"] == "第1路交流输入-交流输入1停电" and isinstance(a["english"], str) and a["since"],
      "outage alarm %r" % a)
check(get_json(port, "/api/devices/u1/alarms")["alarms"] == [], "u1 has alarms")
u2_stream.wait(lambda e: e["event"] == "alarm_cleared" and e["data"]["alarm"]["key"] == OUT[0], 60,
               "AC outage alarm_cleared")
check(all(e["data"].get("device") in ("u2", None) for e in u2_stream.events if e["event"] != "hello"),
      "the u2 stream carried another device's news")

# The stream got rounds of both devices, numbered in order.
stream.wait(lambda e: e["event"] == "round" and e["data"]["device"] == "u1", 30, "a round of u1")
stream.wait(lambda e: e["event"] == "round" and e["data"]["device"] == "u2", 30, "a round of u2")
check(stream.status == 200 and stream.content_type.startswith("text/event-stream"), "stream %r %r" % (stream.status, stream.content_type))
ids = [int(e["id"]) for e in stream.events if "id" in e]
check(ids == sorted(ids) and len(set(ids)) == len(ids), "stream ids %r" % ids)

# The history of chosen fields between two times, bounded and paged.
now = int(time.time())
hs = get_json(port, "/api/devices/u1/history?from=%d&to=%d&fields=dcDist.dc_v,rcChannel[0].value,acChannel[0].a" % (now - 600, now + 5))
check(hs["fields"] == ["dcDist.dc_v", "rcChannel[0].value", "acChannel[0].a"] and hs["count"] >= 2, "history %r" % hs)
u1_rows = [x for x in hist if x[3] == 21]
for row in hs["rows"]:
    check(row["values"][0] == f32(48.75), "history DC voltage %r" % row)
    check(same_f32(row["values"][2], default["ac"]["channels"][0]["a"]), "history phase A %r" % row)
check(hs["rows"][0]["id"] == u1_rows[0][0], "history starts at row %r, the file at %r" % (hs["rows"][0]["id"], u1_rows[0][0]))
page = get_json(port, "/api/devices/u1/history?from=%d&to=%d&limit=1" % (now - 600, now + 5))
check(page["count"] == 1 and page["more"] is True and page["next_after"] == page["rows"][0]["id"], "page %r" % page)
nxt = get_json(port, "/api/devices/u1/history?from=%d&to=%d&limit=1&after=%d" % (now - 600, now + 5, page["next_after"]))
check(nxt["rows"][0]["id"] > page["rows"][0]["id"], "next page %r" % nxt)
u2h = get_json(port, "/api/devices/u2/history?fields=data_id")
check(u2h["rows"] and all(x["values"] == [22] for x in u2h["rows"]), "u2 history %r" % u2h)

# Every endpoint's errors, as JSON with a message.
errors = [
    ("GET", "/api/devices/nobody", 404, "no device \"nobody\""),
    ("GET", "/api/devices/nobody/record", 404, "no device"),
    ("GET", "/api/devices/nobody/alarms", 404, "no device"),
    ("GET", "/api/devices/nobody/history", 404, "no device"),
    ("GET", "/api/events?device=nobody", 404, "no device"),
    ("GET", "/api/devices/u1/history?from=%d&to=%d" % (now, now - 60), 400, "bad time range"),
    ("GET", "/api/devices/u1/history?from=soon", 400, "bad time range"),
    ("GET", "/api/devices/u1/history?limit=51", 400, "too many rows"),
    ("GET", "/api/devices/u1/history?fields=dcDist.volts", 400, "unknown field"),
    ("GET", "/api/nothing", 404, "no such path"),
    ("POST", "/api/site", 405, "not allowed"),
    ("DELETE", "/api/devices/u1", 405, "not allowed"),
    ("GET", "/api/devices/u1/control", 405, "not allowed"),
]
for method, path, want, says in errors:
    st, hd, text = request(port, method, path)
    check(st == want, "%s %s: %d, expected %d: %s" % (method, path, st, want, text))
    check(says in json.loads(text)["error"], "%s %s: %s" % (method, path, text))

# Controls: without the token 401 and nothing sent; with it, run on the
# line, acknowledged, logged with the origin.
def sent_320():
    return [e for e in sim_log(T + "/sim.jsonl") if e["kind"] == "command" and e.get("cid2") == 0x45]
body = {"code": 320, "input": "419500201002"}
for auth in (None, "Bearer wrong-token-0123456789", "Bearer " + TOKEN[:-1]):
    st, hd, text = request(port, "POST", "/api/devices/u1/control", body,
                           {"Authorization": auth} if auth else {})
    check(st == 401 and "bearer token" in json.loads(text)["error"], "control with %r: %d %s" % (auth, st, text))
    check(hd.get("www-authenticate", "").startswith("Bearer"), "no WWW-Authenticate: %r" % hd)
st, hd, text = request(port, "POST", "/api/devices/u1/control", "{", {"Authorization": "Bearer " + TOKEN})
check(st == 400 and "not JSON" in json.loads(text)["error"], "bad body: %d %s" % (st, text))
time.sleep(3)  # a round or more: a control sent by mistake would show
check(sent_320() == [], "a refused control reached the line: %r" % sent_320())
ev = load_events(T + "/ev.jsonl")
check([e for e in ev if e["event"] == "control"] == [], "a refused control was logged as run")

st, hd, text = request(port, "POST", "/api/devices/u1/control", body, {"Authorization": "Bearer " + TOKEN})
check(st == 200, "control: %d %s" % (st, text))
res = json.loads(text)
check(res["status"] == "done" and res["result"] == 0 and res["acknowledged"] is True and res["code"] == 320,
      "control result %r" % res)
check(res["origin"].startswith("http 127.0.0.1:"), "origin %r" % res["origin"])
cmds = sent_320()
check(len(cmds) == 1 and cmds[0]["adr"] == 1 and cmds[0]["info"].upper() == "E502", "control on the line: %r" % cmds)
st, hd, text = request(port, "POST", "/api/devices/nobody/control", body, {"Authorization": "Bearer " + TOKEN})
check(st == 404, "control of an unknown device: %d %s" % (st, text))
ctl = [e for e in load_events(T + "/ev.jsonl") if e["event"] == "control"]
check(len(ctl) == 1 and ctl[0]["device"] == "u1" and ctl[0]["origin"] == res["origin"] and ctl[0]["code"] == 320,
      "control events %r" % ctl)
check("u1: control 320 from %s: result 0, acknowledged by the unit" % res["origin"] in h.stderr(),
      "control not logged: %s" % h.stderr()[-600:])
check(TOKEN not in h.stderr() and TOKEN not in open(T + "/ev.jsonl").read(), "the token was logged")

# A second host on the same port: one line, exit status 1.
write_json(T + "/second.json", {"site": "second", "http": {"port": port},
                                "lines": [{"name": "l", "port": "sim:", "devices": [{"name": "x", "address": 1}]}]})
r2 = run([os.path.join(BIN, "smd-host"), "--site", T + "/second.json", "--rounds", "1"], timeout=60)
check(r2.returncode == 1, "second host on a taken port exited %d: %s" % (r2.returncode, r2.stderr))
check("http: cannot listen on 127.0.0.1:%d: Address already in use" % port in r2.stderr, "second host: %r" % r2.stderr)

# Stopping the host ends the live stream cleanly.
rc = h.stop(30)
check(rc == 0, "smd-host exited %d: %s" % (rc, h.stderr()[-600:]))
check(stream.join(10), "the live stream did not end with the host")
check(stream.events[-1]["event"] == "end", "the stream's last event %r" % stream.events[-1])
check(stream.error is None, "the stream ended with %s" % stream.error)
print("e2e_site_http: ok")
PY
