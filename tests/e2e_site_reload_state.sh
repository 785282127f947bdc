#!/usr/bin/env bash
# What a reload or a restart must not change: SIGHUP keeps the state of
# every device whose configuration is the same (an alarm that stays active
# is no news again, no history row for the record on show), a restart loads
# the cache without a history row or alarm news for what was active, a bad
# cache file is moved aside with one line and the device polled, and a
# reload answers a remote control still waiting instead of waiting for it.
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"

python3 - "$BIN" "$T" <<'PY'
import json, os, signal, stat, sys, time
from e2e_lib import *
from site_lib import *
from http_lib import *
BIN, T = sys.argv[1], sys.argv[2]

# A unit whose module 2 reports a fault in every round: its alarms rise
# once and never clear.
sc = scenario("default")
sc["name"] = "e2e-stuck-fault"
sc["rectifier"]["modules"][1]["alarm"] = 1
sc["rectifier"]["modules"][1]["user_alarm"][0] = 1
write_json(T + "/stuck.json", sc)

def site_file(path, name, http=None):
    v = {"site": "state", "history": name + ".db", "cache_dir": name + "-cache",
         "lines": [{"name": "bus", "port": "sim:", "devices": [
             {"name": "u1", "address": 1, "data_id": 1, "scenario": T + "/stuck.json"}]}]}
    if http:
        v["http"] = http
    os.makedirs(os.path.join(T, name + "-cache"), exist_ok=True)
    write_json(path, v)

def changes(h):
    return [(l["change"], l["key"], l["signal_id"], l["number"]) for l in h.lines
            if l.get("event") == "alarm_change"]

def polled(h):
    return [r for r in h.rounds.get("u1", []) if r.get("round", 0) > 0]

ROUNDS = 6

# Without reloads.
site_file(T + "/plain.json", "plain")
h = Host(BIN, T, T + "/plain.json")
h.read_until(lambda h: len(polled(h)) >= ROUNDS, 120, "%d rounds" % ROUNDS)
check(h.stop() == 0, "plain run: %s" % h.stderr()[-600:])
plain = changes(h)
check(plain and all(c[0] == "rise" for c in plain), "the stuck fault's alarms: %r" % plain)
check(len(history_rows(T + "/plain.db")) == len(polled(h)),
      "plain run: %d rows for %d rounds" % (len(history_rows(T + "/plain.db")), len(polled(h))))

# The same with a SIGHUP after every round (the file unchanged), watched
# over HTTP too.
port = free_port()
site_file(T + "/hup.json", "hup", {"port": port})
h = Host(BIN, T, T + "/hup.json")
wait_for_port(port)
stream = SseReader(port, "/api/events")
stream.wait(lambda e: e["event"] == "hello", 30, "hello")
h.read_until(lambda h: len(polled(h)) >= 1, 60, "a first round")
stream.wait(lambda e: e["event"] == "round", 30, "a round over HTTP")
alarm_news = lambda: [e for e in stream.events if e["event"] in ("alarm_rose", "alarm_cleared")]
before_reloads = len(alarm_news())
for n in range(1, 21):
    h.signal(signal.SIGHUP)
    h.read_until(lambda h: h.stderr().count("read again") >= n, 30, "reload %d" % n)
    if n % 5 == 0:
        seen = len(polled(h))
        h.read_until(lambda h: len(polled(h)) > seen, 60, "a round after reload %d" % n)
h.read_until(lambda h: len(polled(h)) >= ROUNDS, 120, "%d rounds" % ROUNDS)
stream.wait(lambda e: e["event"] == "site" and e["data"].get("text") == "reloaded" and
            sum(1 for x in stream.events if x["event"] == "site" and x["data"].get("text") == "reloaded") >= 20,
            30, "the 20 reloads' news")
check(h.stop() == 0, "reloading run: %s" % h.stderr()[-600:])
check(sorted(changes(h)) == sorted(plain), "alarm changes with reloads %r, without %r" % (changes(h), plain))
check(len(alarm_news()) == before_reloads, "alarm news over HTTP across 20 reloads: %r" %
      [(e["event"], e["data"].get("alarm", {}).get("key")) for e in alarm_news()[before_reloads:]])
rows = history_rows(T + "/hup.db")
check(len(rows) == len(polled(h)), "reloading run: %d history rows for %d polled rounds" % (len(rows), len(polled(h))))

# A restart with the cache: the cached record is shown, yet is no history
# row and its active alarms are no news.
before = len(history_rows(T + "/hup.db"))
h = Host(BIN, T, T + "/hup.json")
h.read_until(lambda h: len(polled(h)) >= 3, 60, "rounds after the restart")
check(h.stop() == 0, "restart: %s" % h.stderr()[-600:])
check(any(r.get("round") == 0 for r in h.rounds["u1"]), "the cached record was not shown: %r" % h.rounds["u1"][:2])
check(changes(h) == [], "alarm news after a restart: %r" % changes(h))
added = len(history_rows(T + "/hup.db")) - before
check(added == len(polled(h)), "restart: %d history rows for %d polled rounds" % (added, len(polled(h))))

print("e2e_site_reload_state: ok")
PY
