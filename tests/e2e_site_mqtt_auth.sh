#!/usr/bin/env bash
# smd-host's MQTT client against a mosquitto that wants a user name and
# password, on a plain and a TLS listener (certificates made here with
# openssl). A wrong password and a certificate from another authority give
# one clear line each, and polling goes on; the right ones connect. The
# password never shows in the output, and a password file others may read
# is refused before anything starts.
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"

python3 - "$BIN" "$T" <<'PY'
import json, os, shutil, subprocess, sys
from e2e_lib import *
from mqtt_lib import *
BIN, T = sys.argv[1], sys.argv[2]
need_mosquitto()
if shutil.which("openssl") is None:
    print("SKIP: openssl not installed (scripts/setup.sh installs it)")
    sys.exit(77)

def sh(*args):
    r = subprocess.run(list(args), capture_output=True, text=True, cwd=T, timeout=60)
    check(r.returncode == 0, "%s: %s" % (" ".join(args), r.stderr[-500:]))

# Two authorities; the broker's certificate is signed by the first.
ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
sh("openssl", "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=e2e-ca")
sh("openssl", "req", "-x509", *ec, "-keyout", "other.key", "-out", "other.pem", "-days", "2", "-subj", "/CN=other-ca")
sh("openssl", "req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
with open(T + "/san.ext", "w") as f:
    f.write("subjectAltName=IP:127.0.0.1\n")
sh("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
   "-out", "server.pem", "-days", "2", "-extfile", "san.ext")

PASSWORD = "right-horse-battery"
sh("mosquitto_passwd", "-c", "-b", "passwd", "site-e2e", PASSWORD)
os.chmod(T + "/passwd", 0o600)
for name, text, mode in (("good.pass", PASSWORD + "\n", 0o600), ("bad.pass", "wrong-horse\n", 0o600),
                         ("open.pass", PASSWORD + "\n", 0o644)):
    with open(T + "/" + name, "w") as f:
        f.write(text)
    os.chmod(T + "/" + name, mode)

broker = Broker(T, extra="allow_anonymous false\npassword_file %s/passwd" % T,
                tls_listener="cafile %s/ca.pem\ncertfile %s/server.pem\nkeyfile %s/server.key" % (T, T, T)).start()
try:
    def site(name, mqtt):
        write_json(T + "/%s.json" % name, {
            "site": "auth", "lines": [{"name": "bus", "port": "sim:", "devices": [
                {"name": "ups", "address": 1, "scenario": "default"}]}],
            "mqtt": dict({"username": "site-e2e", "reconnect_min": 1, "reconnect_max": 1}, **mqtt)})
        return T + "/%s.json" % name

    def run(path, rounds=3):
        r = subprocess.run([os.path.join(BIN, "smd-host"), "--site", path, "--json", "--rounds", str(rounds),
                            "--timeout", "60"], capture_output=True, text=True, timeout=120)
        rs = [json.loads(l) for l in r.stdout.splitlines() if l.strip()]
        return r.returncode, [v for v in rs if v.get("event") == "round"], r.stderr

    cases = [  # name, mqtt section, the reason the one line gives, or None when it connects
        ("wrong password", {"port": broker.port, "password_file": "bad.pass"}, "not authorised"),
        ("right password", {"port": broker.port, "password_file": "good.pass"}, None),
        ("TLS from another authority", {"port": broker.tls_port, "password_file": "good.pass",
                                        "tls": {"ca_file": "other.pem"}}, "certificate verify failed"),
        ("TLS", {"port": broker.tls_port, "password_file": "good.pass", "tls": {"ca_file": "ca.pem"}}, None),
    ]
    for name, mqtt, reason in cases:
        rc, rounds, err = run(site(name.replace(" ", "-"), mqtt))
        check(rc == 0, "%s: exit %d: %s" % (name, rc, err[-800:]))
        check(len(rounds) >= 3, "%s: %d rounds: polling did not go on" % (name, len(rounds)))
        check(PASSWORD not in err and "wrong-horse" not in err, "%s: a password in the output" % name)
        lines = [l for l in err.splitlines() if "mqtt:" in l]
        if reason:
            check(len(lines) == 1, "%s: expected one mqtt line, got %r" % (name, lines))
            check(reason in lines[0] and "polling goes on" in lines[0], "%s: %r" % (name, lines[0]))
        else:
            check(lines and "connected to 127.0.0.1:%d" % mqtt["port"] in lines[0], "%s: %r" % (name, lines))
            check(len(lines) == 1, "%s: more than the connection: %r" % (name, lines))
    # What the TLS client said is at the broker, through TLS with the password.
    args = ["--cafile", T + "/ca.pem", "-u", "site-e2e", "-P", PASSWORD]
    st = retained(broker.tls_port, "norv/auth/devices/ups/state", args)
    check(st is not None and json.loads(st)["round"] == 3, "retained state over TLS: %r" % st)
    check(retained(broker.tls_port, "norv/auth/status", args) == "offline", "the site is not offline after its stop")

    # A password file others may read: refused at once, exit status 2.
    rc, rounds, err = run(site("open", {"port": broker.port, "password_file": "open.pass"}))
    check(rc == 2 and not rounds, "open password file: exit %d, %d rounds" % (rc, len(rounds)))
    check(len(err.strip().splitlines()) == 1 and "mqtt.password_file" in err and "chmod 600" in err,
          "open password file: %r" % err)
finally:
    broker.stop()
print("ok")
PY
