#!/usr/bin/env bash
# smd-host --site with an "mqtt" section against a real mosquitto on a free
# loopback port. The ac-outage scenario's retained state and alarm changes
# reach a subscriber with their values; the broker killed mid-run and
# started again: polling goes on, the alarm changes of the outage wait in
# the queue and all arrive, the retained state is the latest (not a backlog
# of states); the host killed with SIGKILL: the broker tells the site is
# offline by its last will; a clean stop says every device and the site are
# offline itself.
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"

python3 - "$BIN" "$T" <<'PY'
import json, os, signal, sys, time
from e2e_lib import *
from site_lib import Host
from mqtt_lib import *
BIN, T = sys.argv[1], sys.argv[2]
need_mosquitto()

procs = []
def cleanup():
    for p in procs:
        try:
            p.kill()
        except Exception:
            pass
import atexit
atexit.register(cleanup)

broker = Broker(T).start()
procs.append(broker)
# The host reaches the broker through a gate the test opens and shuts, so a
# subscriber is in place before the host is back.
gate = Gate(broker.port)

# AC input 1 goes at round 4 and comes back at round 10.
sc = scenario("ac-outage")
lose, back = sc["events"]
lose["round"], back["round"] = 4, 10
write_json(T + "/ups.json", sc)
write_json(T + "/site.json", {
    "site": "e2e", "events": "ev.jsonl",
    "lines": [{"name": "bus", "port": "sim:", "devices": [
                  {"name": "ups", "address": 1, "data_id": 11, "scenario": "ups.json"}]},
              {"name": "solo", "port": "sim:", "devices": [
                  {"name": "dc", "address": 2, "data_id": 12, "scenario": "default"}]}],
    "mqtt": {"port": gate.port, "queue_size": 200, "reconnect_min": 1, "reconnect_max": 1,
             "keepalive": 5}})
P = "norv/e2e"
UPS = P + "/devices/ups/"

def payloads(msgs, topic):
    return [json.loads(m[2]) for m in msgs if m[1] == topic and m[2]]

s1 = Subscriber(T, "s1", broker.port, P + "/#", probe=P + "/probe")
procs.append(s1)
h = Host(BIN, T, T + "/site.json")
procs.append(h.p)
h.read_until(lambda h: h.count("ups") >= 2 and h.count("dc") >= 1, what="the first rounds")
s1.wait_for(lambda m: m[1] == UPS + "state" and json.loads(m[2])["round"] >= 2, what="ups's state of round 2")
check(retained(broker.port, P + "/status") == "online", "the site is not online")
check(retained(broker.port, UPS + "availability") == "online", "ups is not online")
first = payloads(s1.messages(), UPS + "state")[-1]
check(first["name"] == "ups" and first["data_id"] == 11 and first["health"]["state"] == "answering" and
      not first["stale"] and not first["from_cache"], "ups state %r" % {k: first[k] for k in first if k != "record"})
rec = first["record"]
check(rec["data_id"] == 11 and rec["acChannel"][0]["a"] == 230.1 and rec["dcDist"]["dc_v"] == 53.5 and
      rec["rc_channel_count"] == 6, "ups record %r" % rec["acChannel"][0])

# The broker dies with no warning before the outage.
gate.shut()
broker.kill(signal.SIGKILL)
s1.stop()  # it would connect again by itself: it keeps what came before
down_at = h.count("ups")
h.read_until(lambda h: h.count("ups") >= max(down_at + 3, 7), limit=90, what="rounds while the broker is down")
check(h.count("dc") >= 3, "dc: %d rounds" % h.count("dc"))
rounds_down = h.count("ups") - down_at
broker.restart()
s2 = Subscriber(T, "s2", broker.port, P + "/#", probe=P + "/probe")
procs.append(s2)
open_at = h.count("ups")
gate.open()
# The queue drains: the host's counters say so once it is back.
def drained(m):
    if m[1] != P + "/host":
        return False
    v = json.loads(m[2])
    return v["connects"] >= 2 and v["queue"]["queued"] == 0
s2.wait_for(drained, limit=60, what="the host's counters with an empty queue")
h.read_until(lambda h: h.count("ups") >= 12, limit=90, what="ups's rounds after the outage")

# Every alarm change the rules made is delivered, in order; the ones of the
# outage went while the broker was away.
ev = load_events(T + "/ev.jsonl")
active, expected = {}, []
for e in ev:
    if e.get("device") == "ups" and e["event"] == "alarm":
        k = (e["key"], e["signal_id"], e["number"])
        if e["active"] != active.get(k, False):
            expected.append(("alarm_rose" if e["active"] else "alarm_cleared",) + k)
            active[k] = e["active"]
OUTAGE = ("p40_44_3", "419415001", 3)
check(("alarm_rose",) + OUTAGE in expected and ("alarm_cleared",) + OUTAGE in expected,
      "the outage's rise and clear are not among the changes %r" % expected)

def changes():
    seen, out = set(), []
    for s in (s1, s2):
        for v in payloads(s.messages(), UPS + "alarm"):
            if v["seq"] not in seen:  # a change may come twice (at least once)
                seen.add(v["seq"])
                out.append(v)
    return sorted(out, key=lambda v: v["seq"])
end = time.monotonic() + 30
while len(changes()) < len(expected) and time.monotonic() < end:
    time.sleep(0.2)
got = changes()
check([(v["event"], v["alarm"]["key"], v["alarm"]["signal_id"], v["alarm"]["number"]) for v in got] == expected,
      "alarm changes received %r, expected %r" % ([(v["event"], v["alarm"]["key"]) for v in got], expected))
rose = next(v for v in got if v["event"] == "alarm_rose" and v["alarm"]["key"] == OUTAGE[0])
check(rose["device"] == "ups" and rose["alarm"]["name"] == "第1路交流输入-交流输入1停电" and rose["alarm"]["level"] == 1,
      "outage rose %r" % rose)
check(not any(v["alarm"]["key"] == OUTAGE[0] for v in payloads(s1.messages(), UPS + "alarm")),
      "the outage rose while the broker was down, yet the first subscriber saw it")
check(all(not m[0] for m in s2.messages() if m[1] == UPS + "alarm"), "alarm changes are retained")

# After the reconnection: one or two states from before it (the queue's
# latest and the refresh), not one per round the broker missed.
s2_states = payloads(s2.messages(), UPS + "state")
old = [v for v in s2_states if v["round"] <= open_at]
check(len(old) <= 2, "%d states of rounds up to %d after the reconnection (%d rounds while down): a backlog"
      % (len(old), open_at, rounds_down))
rounds = [v["round"] for v in s2_states]
check(rounds == sorted(rounds), "states out of order: %r" % rounds)
during = [v for v in s2_states if 4 <= v["round"] < 10]
check(during and all(v["record"]["acChannel"][0]["a"] == 0 for v in during),
      "the states of the outage's rounds: %r" % [(v["round"], v["record"]["acChannel"][0]["a"]) for v in during])
check(any(OUTAGE[0] in [a["key"] for a in v] for v in payloads(s2.messages(), UPS + "alarms")),
      "no alarm list with the outage")
last = json.loads(wait_retained(broker.port, UPS + "state", lambda t: json.loads(t)["round"] >= 11))
check(last["record"]["acChannel"][0]["a"] == 230.1 and last["active_alarms"] == 0 and last["health"]["state"] == "answering",
      "the retained state after the outage: %r" % {k: last[k] for k in last if k != "record"})
check(retained(broker.port, UPS + "alarms") == "[]", "the retained alarm list is not empty")
counters = json.loads(retained(broker.port, P + "/host"))
check(counters["queue"]["dropped"] == 0, "messages dropped: %r" % counters)

log = h.stderr()
mq = [l for l in log.splitlines() if "mqtt:" in l]
check(any("lost the broker" in l for l in mq), "no line about the lost broker: %r" % mq)
check(any("connected to" in l and "again" in l and "0 message(s) were dropped" in l for l in mq),
      "no line about the broker back: %r" % mq)
check(len(mq) <= 5, "too many mqtt lines: %r" % mq)

# SIGKILL: the broker tells the site is offline by its last will.
h.p.send_signal(signal.SIGKILL)
h.p.wait(10)
wait_retained(broker.port, P + "/status", lambda t: t == "offline", limit=30)

# A clean stop says it itself: every device and the site offline.
r = subprocess.run([os.path.join(BIN, "smd-host"), "--site", T + "/site.json", "--rounds", "2"],
                   capture_output=True, text=True, timeout=120)
check(r.returncode == 0, "smd-host --rounds 2: %d %s" % (r.returncode, r.stderr[-800:]))
check(retained(broker.port, P + "/status") == "offline", "the site is not offline after a clean stop")
for d in ("ups", "dc"):
    check(retained(broker.port, P + "/devices/%s/availability" % d) == "offline", "%s is not offline" % d)
# --rounds 2 ends once every device has 2 rounds: one may have done a third
# while the other finished; the old run's state was of round 11 or later.
new_round = json.loads(retained(broker.port, UPS + "state"))["round"]
check(2 <= new_round < last["round"], "the retained state is not the new run's: round %d" % new_round)
print("ok")
PY
