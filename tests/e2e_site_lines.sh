#!/usr/bin/env bash
# smd-host --site with trouble on the lines: a unit that goes silent on a
# shared simulated line costs its own time-outs only (the other units' rounds
# go on, it is told as stalled), and a TCP line whose server goes away is
# reopened when the server is back, while the other line goes on meanwhile.
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"

python3 - "$BIN" "$T" <<'PY'
import json, os, signal, socket, subprocess, sys, threading, time
from e2e_lib import *
from site_lib import *
BIN, T = sys.argv[1], sys.argv[2]

def start_sim(port):
    p = subprocess.Popen([os.path.join(BIN, "norv-sim"), "--json", "--tcp", "127.0.0.1:%d" % port],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    first = p.stdout.readline()
    check(first, "norv-sim printed no endpoint")
    return p, int(json.loads(first)["tcp"].rsplit(":", 1)[1])

sim, port = start_sim(0)
unit_scenario("default", T + "/quiet.json", faults=[{"kind": "no_answer", "rate": 1.0, "from_round": 2}])
write_json(T + "/site.json", {
    "site": "trouble",
    "lines": [
        {"name": "bus", "port": "sim:", "devices": [
            {"name": "u1", "address": 1, "data_id": 1},
            {"name": "u2", "address": 2, "data_id": 2, "scenario": "quiet.json",
             "config": {"appSetting": {"timeout_ms": "300"}}},
            {"name": "u3", "address": 3, "data_id": 3, "scenario": "two-dc"}]},
        {"name": "tcp", "port": "tcp:127.0.0.1:%d" % port, "reopen_interval": 1, "devices": [
            {"name": "t1", "address": 1, "data_id": 5}]}]})

h = Host(BIN, T, T + "/site.json", "--sim-log", T + "/sim.jsonl")
try:
    h.read_until(lambda h: h.count("u1") >= 2 and h.count("u3") >= 2 and h.count("t1") >= 2,
                 what="two rounds of u1, u3 and t1")
    # The TCP line's server goes away.
    sim.terminate()
    sim.wait(10)
    t1_at_drop = h.count("t1")
    h.read_until(lambda h: "line tcp lost" in h.stderr(), what="the TCP line reported lost")
    u1_at_drop = h.count("u1")
    h.read_until(lambda h: h.count("u1") >= u1_at_drop + 1, what="a round of u1 while the TCP line is down")
    check(h.count("t1") <= t1_at_drop + 1, "t1 went on without its server")
    sim, _ = start_sim(port)
    h.read_until(lambda h: h.count("t1") >= t1_at_drop + 2, what="two rounds of t1 after its server came back")
    h.read_until(lambda h: h.count("u1") >= 4 and h.count("u3") >= 4, what="four rounds of u1 and u3")
    rc = h.stop()
finally:
    if h.p.poll() is None:
        h.p.kill()
    sim.terminate()
    sim.wait(10)
check(rc == 0, "smd-host ended %d on SIGTERM without --rounds: %s" % (rc, h.stderr()[-600:]))
err = h.stderr()
check("line tcp open" in err, "the TCP line's return was not told: %s" % err[-600:])

# The silent unit: one good round, then time-outs; told as stalled; the
# others never were.
check(h.count("u2") == 1, "u2: %d rounds; its unit answers the first round only" % h.count("u2"))
links = [v for v in h.lines if v.get("event") == "link"]
check(any(v["device"] == "u2" and v["state"] == "stalled" for v in links), "u2 was never told as stalled")
for n in ("u1", "u3"):
    check(not any(v["device"] == n and v["state"] == "stalled" for v in links), "%s told as stalled" % n)
    hl = h.rounds[n][-1]["health"]
    check(hl["timeouts"] == 0 and hl["state"] == "answering", "%s health %r" % (n, hl))
# The lost line counts for its device only.
t1 = h.rounds["t1"][-1]["health"]
check(t1["line_losses"] >= 1 and t1["state"] == "answering", "t1 health after the drop %r" % t1)
check(h.rounds["u1"][-1]["health"]["line_losses"] == 0, "u1 counted the other line's loss")
log = sim_log(T + "/sim.jsonl")
check_one_in_flight(log, "bus")
quiet = [e for e in log if e["line"] == "bus" and e["kind"] == "command" and e["unit"] == 2]
check(len(quiet) >= 3, "the silent unit was asked %d times" % len(quiet))
# Once silent, it is asked no sooner than its time-out (0.3 s) and the
# retry interval (1 s) after each failed round, whether or not its
# neighbours took the line meanwhile; a little slack for the unit's clock.
u2 = [e for e in log if e.get("line") == "bus" and e.get("unit") == 2]
silent = [e["t"] for e, nxt in zip(u2, u2[1:]) if e["kind"] == "command" and nxt["kind"] != "answer"]
check(len(silent) >= 3, "the silent unit was left unanswered %d times" % len(silent))
for a, b in zip(silent, silent[1:]):
    check(b - a >= 1.25, "the silent unit asked again %.3f s after a time-out" % (b - a))

# A line that comes and goes: every loss and every reopening is an event,
# the first ten each, then every tenth with its count.
flap = socket.socket()
flap.bind(("127.0.0.1", 0))
flap.listen(16)
flap_port = flap.getsockname()[1]
stop_flap = threading.Event()
def flapping():
    flap.settimeout(0.2)
    while not stop_flap.is_set():
        try:
            c, _ = flap.accept()
        except socket.timeout:
            continue
        c.close()
threading.Thread(target=flapping, daemon=True).start()
write_json(T + "/flap.json", {
    "site": "flap",
    "lines": [{"name": "flap", "port": "tcp:127.0.0.1:%d" % flap_port, "reopen_interval": 1,
               "devices": [{"name": "f1", "address": 1, "data_id": 1}]}]})
events = T + "/flap-events.jsonl"
def line_events():
    if not os.path.exists(events):
        return []
    return [v for v in map(json.loads, open(events).read().splitlines()) if v.get("event") == "line"]
h = Host(BIN, T, T + "/flap.json", "--events", events)
try:
    end = time.monotonic() + 120
    while not any(v["state"] == "lost" and v["count"] == 20 for v in line_events()):
        check(time.monotonic() < end, "no 20th loss of the flapping line: %r; %s" % (line_events(), h.stderr()[-600:]))
        check(h.p.poll() is None, "smd-host ended: %s" % h.stderr()[-600:])
        time.sleep(0.2)
    rc = h.stop()
finally:
    if h.p.poll() is None:
        h.p.kill()
    stop_flap.set()
check(rc == 0, "smd-host ended %d on SIGTERM: %s" % (rc, h.stderr()[-600:]))
evs = line_events()
lost = [v["count"] for v in evs if v["state"] == "lost"]
opened = [v["count"] for v in evs if v["state"] == "open"]
check(lost == list(range(1, 11)) + [20], "loss events %r" % lost)
check(all(v["line"] == "line flap (tcp:127.0.0.1:%d)" % flap_port or "flap" in v["line"] for v in evs), "line names %r" % evs)
check(all(v.get("detail") for v in evs if v["state"] == "lost"), "a loss without its reason: %r" % evs)
# Each reopening follows a loss; the 20th loss may still await its reopening.
check(opened[:10] == list(range(1, 11)) and opened[10:] in ([], [20]), "reopen events %r" % opened)
print("ok")
PY
