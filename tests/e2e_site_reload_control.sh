#!/usr/bin/env bash
# A reload that restarts the HTTP server while an authorised remote control
# waits (its device's line never opens, so it cannot be sent) answers the
# control at once (503) instead of waiting out its time-out: polling goes on
# within moments, and so does the stop.
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"

python3 - "$BIN" "$T" <<'PY'
import json, os, signal, sys, threading, time
from e2e_lib import *
from site_lib import *
from http_lib import *
BIN, T = sys.argv[1], sys.argv[2]

TOKEN = "reload-control-token-0123456789"
with open(T + "/token", "w") as f:
    f.write(TOKEN)
os.chmod(T + "/token", 0o600)
port, dead = free_port(), free_port()
def site(max_streams):
    write_json(T + "/site.json", {"site": "ctl", "http": {
        "port": port, "max_streams": max_streams,
        "controls": {"enabled": True, "token_file": "token", "timeout": 120}}, "lines": [
        {"name": "bus", "port": "sim:", "devices": [{"name": "u1", "address": 1}]},
        {"name": "gone", "port": "tcp:127.0.0.1:%d" % dead, "reopen_interval": 1,
         "devices": [{"name": "far", "address": 1, "data_id": 2}]}]})

def server_has_read(client_port):
    """The host's end of the client's connection is established with
    nothing left unread: the request is in the host's hands."""
    with open("/proc/net/tcp") as f:
        for l in f.readlines()[1:]:
            p = l.split()
            local, remote, st, queues = p[1], p[2], p[3], p[4]
            if (int(local.split(":")[1], 16) == port and int(remote.split(":")[1], 16) == client_port
                    and st == "01" and int(queues.split(":")[1], 16) == 0):
                return True
    return False

def ask_and_signal(signum, limit):
    answer = {}
    conn = __import__("http.client").client.HTTPConnection("127.0.0.1", port, timeout=180)
    conn.connect()
    client_port = conn.sock.getsockname()[1]
    def go():
        conn.request("POST", "/api/devices/far/control", body=json.dumps({"code": 320, "input": "419500201002"}),
                     headers={"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"})
        try:
            r = conn.getresponse()
            answer["status"], answer["body"] = r.status, r.read().decode()
        except (OSError, __import__("http.client").client.HTTPException) as e:
            answer["cut"] = repr(e)
    t = threading.Thread(target=go)
    t.start()
    end = time.monotonic() + 30
    while not server_has_read(client_port):
        check(time.monotonic() < end and t.is_alive(), "the control was not taken: %r" % answer)
        time.sleep(0.05)
    started = time.monotonic()
    h.signal(signum)
    t.join(limit)
    check(not t.is_alive(), "the waiting control was not answered within %d s of the signal" % limit)
    # Answered "stopped", or its connection cut as the server stops.
    check(answer.get("status") == 503 or "cut" in answer, "the waiting control: %r" % answer)
    return started

site(8)
h = Host(BIN, T, T + "/site.json")
h.read_until(lambda h: "listening" in h.stderr(), 30, "the server")
h.read_until(lambda h: h.count("u1") >= 1, 60, "a round of u1")

# A reload that restarts the server (another max_streams). The control's
# own time-out is 120 s; the reload and polling go on well before.
site(7)
started = ask_and_signal(signal.SIGHUP, 20)
h.read_until(lambda h: "read again" in h.stderr(), 20, "the reload")
n = h.count("u1")
h.read_until(lambda h: h.count("u1") > n, 30, "a round after the reload")
check(time.monotonic() - started < 30, "the reload took %.1f s" % (time.monotonic() - started))
wait_for_port(port)

# The stop does not wait for a waiting control either.
started = ask_and_signal(signal.SIGTERM, 20)
rc = h.finish(30)
check(rc == 0, "smd-host exited %d: %s" % (rc, h.stderr()[-600:]))
check(time.monotonic() - started < 30, "the stop took %.1f s" % (time.monotonic() - started))
print("e2e_site_reload_control: ok")
PY
