#!/usr/bin/env bash
# The many-sites picture with the shipped broker configurations
# (packaging/mosquitto/site-bridge.conf and central.conf, their addresses,
# ports and files pointed at this test's): smd-host reports to its site
# broker with a password; the site broker's bridge carries the site's
# topics over TLS, with the site's certificate, to the central broker,
# where a dashboard user with a password sees the site online, its device's
# state and the bridge's own notification; the central broker's ACL keeps a
# site to its own prefix.
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"

python3 - "$BIN" "$T" <<'PY'
import json, os, re, shutil, subprocess, sys, time
from e2e_lib import *
from mqtt_lib import *
BIN, T = sys.argv[1], sys.argv[2]
need_mosquitto()
if shutil.which("openssl") is None:
    print("SKIP: openssl not installed (scripts/setup.sh installs it)")
    sys.exit(77)
PKG = os.path.join(SOURCE_DIR, "packaging", "mosquitto")

def sh(*args):
    r = subprocess.run(list(args), capture_output=True, text=True, cwd=T, timeout=60)
    check(r.returncode == 0, "%s: %s" % (" ".join(args), r.stderr[-500:]))

ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
sh("openssl", "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=operator-ca")
with open(T + "/san.ext", "w") as f:
    f.write("subjectAltName=IP:127.0.0.1\n")
for name in ("central", "exchange-north"):
    sh("openssl", "req", *ec, "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name)
    sh("openssl", "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
       "-out", name + ".pem", "-days", "2", "-extfile", "san.ext")
sh("mosquitto_passwd", "-c", "-b", "site.passwd", "exchange-north", "site-secret")
sh("mosquitto_passwd", "-c", "-b", "centre.passwd", "dashboards", "dash-secret")
for f in ("site.passwd", "centre.passwd"):
    os.chmod(T + "/" + f, 0o600)
with open(T + "/host.pass", "w") as f:
    f.write("site-secret\n")
os.chmod(T + "/host.pass", 0o600)

# The central ACL is the one the shipped file shows in its comments.
central = open(os.path.join(PKG, "central.conf")).read()
acl = [l[5:] if l.startswith("#    ") else l[4:] for l in central.splitlines()
       if l.startswith("#   ") and not l.startswith("#   #")]
with open(T + "/norv.acl", "w") as f:
    f.write("\n".join(acl) + "\n")
check(any("pattern write norv/%u/#" in l for l in acl), "central.conf's ACL: %r" % acl)

tls_port, dash_port, site_port = free_port(), free_port(), free_port()
root = "user root\n" if os.geteuid() == 0 else ""

def point(text, subs):
    """The shipped text with each pattern (at a line's start) replaced."""
    for pat, rep in subs:
        text, n = re.subn(pat, rep, text, flags=re.M)
        check(n > 0, "the shipped configuration has no line %r" % pat)
    return text

central = point(central, [
    (r"^listener 8883$", "listener %d 127.0.0.1" % tls_port),
    (r"^listener 1883 10\.20\.0\.5$", "listener %d 127.0.0.1" % dash_port),
    (r"/etc/mosquitto/certs/operator-ca\.pem", T + "/ca.pem"),
    (r"/etc/mosquitto/certs/regional-7\.pem", T + "/central.pem"),
    (r"/etc/mosquitto/certs/regional-7\.key", T + "/central.key"),
    (r"/etc/mosquitto/norv\.acl", T + "/norv.acl"),
    (r"/etc/mosquitto/centre\.passwd", T + "/centre.passwd"),
    (r"^persistence true$", "persistence false"),
])
site = point(open(os.path.join(PKG, "site-bridge.conf")).read(), [
    (r"^listener 1883 127\.0\.0\.1$", "listener %d 127.0.0.1" % site_port),
    (r"^password_file /etc/mosquitto/norv\.passwd$", "password_file " + T + "/site.passwd"),
    (r"^persistence_location /var/lib/mosquitto/$", "persistence_location " + T + "/"),
    (r"^address regional-7\.broker\.example\.net:8883$", "address 127.0.0.1:%d" % tls_port),
    (r"/etc/mosquitto/certs/operator-ca\.pem", T + "/ca.pem"),
    (r"/etc/mosquitto/certs/exchange-north\.pem", T + "/exchange-north.pem"),
    (r"/etc/mosquitto/certs/exchange-north\.key", T + "/exchange-north.key"),
    (r"^restart_timeout 5 120$", "restart_timeout 1 2"),
])
procs = []
try:
    for name, text, ports in (("central", central, (tls_port, dash_port)), ("site", site, (site_port,))):
        with open(T + "/%s.conf" % name, "w") as f:
            f.write(root + text)
        p = subprocess.Popen(["mosquitto", "-c", T + "/%s.conf" % name], stdout=subprocess.DEVNULL,
                             stderr=open(T + "/%s.log" % name, "w"))
        procs.append(p)
        for port in ports:
            check(wait_listening(port, p), "%s broker on %d: %s" % (name, port, open(T + "/%s.log" % name).read()[-800:]))

    dash = ["-u", "dashboards", "-P", "dash-secret"]
    # The dashboards may only read: the probe goes in at the site, so the
    # subscription is known to work once the bridge carries it across.
    sub = Subscriber(T, "centre", dash_port, "norv/#", probe="norv/exchange-north/probe", args=dash,
                     probe_via=(site_port, ["-u", "exchange-north", "-P", "site-secret"]))
    procs.append(sub.proc)
    write_json(T + "/site.json", {
        "site": "exchange-north",
        "lines": [{"name": "bus", "port": "sim:", "devices": [{"name": "ups", "address": 1, "scenario": "default"}]}],
        "mqtt": {"port": site_port, "username": "exchange-north", "password_file": "host.pass"}})
    r = subprocess.run([os.path.join(BIN, "smd-host"), "--site", T + "/site.json", "--json", "--rounds", "3"],
                       capture_output=True, text=True, timeout=120)
    check(r.returncode == 0, "smd-host: %d %s" % (r.returncode, r.stderr[-800:]))
    P = "norv/exchange-north"
    sub.wait_for(lambda m: m[1] == P + "/devices/ups/state" and json.loads(m[2])["round"] == 3, limit=30,
                 what="ups's state of round 3 at the centre")
    sub.wait_for(lambda m: m[1] == P + "/status" and m[2] == "offline", limit=30, what="the site's clean stop at the centre")
    got = sub.messages()
    check(any(m[1] == P + "/status" and m[2] == "online" for m in got), "the site never came online at the centre")
    check(any(m[1] == P + "/bridge" and m[2] == "1" for m in got), "no bridge notification at the centre")
    check(retained(dash_port, P + "/devices/ups/availability", dash) == "offline", "retained availability at the centre")
finally:
    for p in procs:
        p.terminate()
        try:
            p.wait(10)
        except Exception:
            p.kill()
print("ok")
PY
