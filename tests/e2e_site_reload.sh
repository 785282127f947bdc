#!/usr/bin/env bash
# smd-host --site: SIGHUP reads the site file again (a good file replaces the
# devices, a bad one or one whose devices cannot be made is refused with its
# reason and the running site goes on), and the exit statuses of a site run
# (a bad file or option 2, giving up 3, interrupted before --rounds 4).
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"

python3 - "$BIN" "$T" <<'PY'
import json, os, signal, socket, subprocess, sys, time
from e2e_lib import *
from site_lib import *
BIN, T = sys.argv[1], sys.argv[2]
SITE = T + "/site.json"

def site(devices, **extra):
    v = {"site": "reload", "events": "ev.jsonl", "lines": [{"name": "a", "port": "sim:", "devices": devices}]}
    v.update(extra)
    write_json(SITE, v)

site([{"name": "alpha", "address": 1, "data_id": 1}])
h = Host(BIN, T, SITE)
try:
    h.read_until(lambda h: h.count("alpha") >= 1, what="a round of alpha")

    # A file with an error: refused, with the key path; alpha goes on.
    with open(SITE, "w") as f:
        f.write('{"site": "reload", "lines": [{"name": "a", "port": "sim:", "devices": [{"name": "x", "adress": 1}]}]}')
    h.signal(signal.SIGHUP)
    h.read_until(lambda h: "SIGHUP:" in h.stderr(), what="the refusal of the bad file")
    err = h.stderr()
    check("lines[0].devices[0].adress: unknown key" in err and "the running site goes on" in err,
          "refusal message: %s" % err[-400:])
    n = h.count("alpha")
    h.read_until(lambda h: h.count("alpha") >= n + 1, what="alpha going on after the bad file")

    # A file whose device cannot be made (no such plug-in): refused too.
    site([{"name": "beta", "address": 2, "data_id": 2, "plugin": "no-such-plugin.so"}])
    h.signal(signal.SIGHUP)
    h.read_until(lambda h: h.stderr().count("the running site goes on") >= 2, what="the refusal of the plug-in")
    n = h.count("alpha")
    h.read_until(lambda h: h.count("alpha") >= n + 1, what="alpha going on after the missing plug-in")

    # A good file: its devices replace alpha.
    site([{"name": "beta", "address": 2, "data_id": 2, "scenario": "two-dc"},
          {"name": "gamma", "address": 3, "data_id": 3}])
    h.signal(signal.SIGHUP)
    h.read_until(lambda h: h.count("beta") >= 1 and h.count("gamma") >= 1, what="rounds of the new devices")
    alpha_done = h.count("alpha")
    h.read_until(lambda h: h.count("beta") >= 2 and h.count("gamma") >= 2, what="second rounds of the new devices")
    check(h.count("alpha") == alpha_done, "alpha polled after it left the site")
    check(h.rounds["beta"][-1]["dc"][1]["v"] > 0, "beta's record: %r" % h.rounds["beta"][-1]["dc"])
    rc = h.stop()
finally:
    if h.p.poll() is None:
        h.p.kill()
check(rc == 0, "SIGTERM without --rounds: exit %d" % rc)
sites = [e for e in load_events(T + "/ev.jsonl") if e["event"] == "site"]
check([e["loaded"] for e in sites] == [True, False, False, True], "site events %r" % sites)
check("adress" in sites[1]["error"] and "no-such-plugin" in sites[2]["error"], "site events %r" % sites)
check(sites[3]["devices"] == 2, "site events %r" % sites)

# Exit statuses.
def host_rc(*args, limit=60):
    r = subprocess.run([os.path.join(BIN, "smd-host")] + list(args), capture_output=True, text=True, timeout=limit)
    return r.returncode, r.stderr

rc, err = host_rc("--site", T + "/missing.json")
check(rc == 2 and "missing.json" in err, "missing site file: %d %s" % (rc, err))
with open(T + "/bad.json", "w") as f:
    f.write('{"site": "x", "lines": [{"name": "a", "port": "sim:", "devices": [{"name": "x", "address": 300}]}]}')
rc, err = host_rc("--site", T + "/bad.json")
check(rc == 2 and "lines[0].devices[0].address" in err and len(err.strip().splitlines()) == 1,
      "bad site file: %d %s" % (rc, err))
rc, err = host_rc("--site", SITE, "--port", "/dev/ttyS0")
check(rc == 2 and "--port" in err, "--site with --port: %d %s" % (rc, err))

# A TCP line nobody listens on: --timeout gives up, naming the device.
s = socket.socket()
s.bind(("127.0.0.1", 0))
free = s.getsockname()[1]
s.close()
write_json(T + "/down.json", {"site": "down", "lines": [
    {"name": "gone", "port": "tcp:127.0.0.1:%d" % free, "reopen_interval": 1,
     "devices": [{"name": "far", "address": 1, "data_id": 1}]}]})
rc, err = host_rc("--site", T + "/down.json", "--rounds", "1", "--timeout", "2")
check(rc == 3 and "gave up" in err and "far" in err and "line gone not open" in err, "--timeout: %d %s" % (rc, err))

# Interrupted before --rounds: 4.
site([{"name": "alpha", "address": 1, "data_id": 1}])
h = Host(BIN, T, SITE, "--rounds", "100")
h.read_until(lambda h: h.count("alpha") >= 1, what="a round before the interrupt")
h.signal(signal.SIGINT)
rc = h.finish(30)
check(rc == 4, "interrupted before --rounds: exit %d" % rc)
print("ok")
PY
