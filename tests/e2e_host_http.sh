#!/usr/bin/env bash
# smd-host --http for a single-device run: the one device (named "device")
# is served over HTTP on loopback with its record, the metrics page answers,
# and --http stands in for a site file's address and port; a taken port
# stops the host with exit status 1.
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"

python3 - "$BIN" "$T" <<'PY'
import os, signal, subprocess, sys, time
from e2e_lib import *
from http_lib import *
BIN, T = sys.argv[1], sys.argv[2]

port = free_port()
host = subprocess.Popen([BIN + "/smd-host", "--plain", "--scenario", "two-dc",
                         "--http", "127.0.0.1:%d" % port],
                        stdout=subprocess.DEVNULL, stderr=open(T + "/err.txt", "w"))
try:
    wait_for_port(port)
    rec = None
    for _ in range(120):
        rec = get_json(port, "/api/devices/device/record")
        if rec["record"] is not None:
            break
        time.sleep(0.5)
    check(rec["record"] is not None, "no record served")
    sc = scenario("two-dc")
    check(abs(rec["record"]["dcDist"]["dc_v"] - sc["dc"]["units"][0]["voltage"]) < 1e-3,
          "dc voltage %r against the scenario's %r" % (rec["record"]["dcDist"]["dc_v"],
                                                       sc["dc"]["units"][0]["voltage"]))
    site = get_json(port, "/api/site")
    check([d["name"] for d in site["devices"]] == ["device"], "devices %r" % site["devices"])
    status, headers, body = request(port, "GET", "/metrics")
    check(status == 200 and "norv_up{" in body, "metrics page: %d" % status)
    # Only loopback.
    for addr, p in listening_sockets(host.pid):
        check(addr == "127.0.0.1", "listening on %s:%d" % (addr, p))
    # A second host on the same port stops at start.
    second = subprocess.run([BIN + "/smd-host", "--plain", "--http", str(port), "--rounds", "1"],
                            capture_output=True, text=True, timeout=60)
    check(second.returncode == 1, "second host: exit %d" % second.returncode)
    lines = [l for l in second.stderr.splitlines() if "http" in l]
    check(len(lines) == 1 and "cannot listen" in lines[0], "second host said %r" % second.stderr)
finally:
    host.send_signal(signal.SIGTERM)
    host.wait(timeout=60)
err = open(T + "/err.txt").read()
check("http: listening on http://127.0.0.1:%d/" % port in err, "no address printed: %r" % err)
print("ok")
PY
