#!/usr/bin/env bash
# A real Prometheus server scrapes smd-host --site on loopback: the host's
# /metrics page passes promtool, Prometheus takes the target as up, and the
# values read back through Prometheus's own query API are the scenarios'.
# Skips (77) only when the prometheus binary is missing.
set -euo pipefail
BIN=$1
if ! command -v prometheus >/dev/null 2>&1; then
  echo "SKIP: prometheus is not installed (Debian package prometheus)"
  exit 77
fi
source "$(dirname "$0")/support/e2e_lib.sh"
# The servers the check below starts write their ids to $T/pids; whatever
# ends this script stops them.
stop_servers() {
  local p
  if [ -f "$T/pids" ]; then
    while read -r p; do kill "$p" 2>/dev/null || true; done <"$T/pids"
  fi
  e2e_cleanup
}
trap stop_servers EXIT

python3 - "$BIN" "$T" <<'PY'
import json, os, re, signal, socket, subprocess, sys, time, urllib.error, urllib.parse, urllib.request
from e2e_lib import check, fail, scenario, write_json
from site_lib import unit_scenario

BIN, T = sys.argv[1], sys.argv[2]
procs = []


def started(p):
    procs.append(p)
    with open(T + "/pids", "a") as f:
        f.write("%d\n" % p.pid)
    return p


def stop_all():
    for p in reversed(procs):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in reversed(procs):
        try:
            p.wait(30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def tail(path, n=1500):
    try:
        return open(path, encoding="utf-8", errors="replace").read()[-n:]
    except OSError:
        return ""


def get(url, limit=10):
    with urllib.request.urlopen(url, timeout=limit) as r:
        return r.status, r.headers.get("Content-Type", ""), r.read().decode("utf-8")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


try:
    # Three devices on one simulated line: the first with a DC voltage of its
    # own, the third losing AC input 1 at round 4 for good.
    unit_scenario("default", T + "/u1.json", dc_v=51.25, dc_i=33.5)
    outage = scenario("ac-outage")
    outage["events"] = [e for e in outage["events"] if e["round"] == 4]
    write_json(T + "/u3.json", outage)
    write_json(T + "/site.json", {
        "site": "e2e-prom",
        "lines": [{"name": "bus", "port": "sim:", "devices": [
            {"name": "unit1", "address": 1, "data_id": 1, "scenario": "u1.json"},
            {"name": "unit2", "address": 2, "data_id": 2, "scenario": "two-dc"},
            {"name": "unit3", "address": 3, "data_id": 3, "scenario": "u3.json"}]}],
        "http": {"port": 0}})
    host_err = T + "/host.err"
    host = subprocess.Popen([os.path.join(BIN, "smd-host"), "--site", T + "/site.json", "--json"],
                            stdout=open(T + "/host.out", "w"), stderr=open(host_err, "w"))
    started(host)
    url = None
    end = time.monotonic() + 60
    while url is None:
        m = re.search(r"http: listening on (http://127\.0\.0\.1:\d+)", tail(host_err, 100000))
        if m:
            url = m.group(1)
            break
        check(host.poll() is None, "smd-host exited %r: %s" % (host.returncode, tail(host_err)))
        check(time.monotonic() < end, "smd-host printed no listening address: %s" % tail(host_err))
        time.sleep(0.1)

    # The page as the host serves it, once both devices have a record.
    end = time.monotonic() + 60
    while True:
        status, ctype, page = get(url + "/metrics")
        if all('norv_dc_voltage_volts{device="%s",dc_unit="1"}' % d in page for d in ("unit1", "unit2")):
            break
        check(time.monotonic() < end, "no DC voltage of both devices on /metrics within 60 s:\n" + page[-1500:])
        time.sleep(0.5)
    check(status == 200, "/metrics answered %d" % status)
    check(ctype.startswith("text/plain; version=0.0.4"), "/metrics content type %r" % ctype)
    try:
        urllib.request.urlopen(urllib.request.Request(url + "/metrics", data=b"", method="POST"), timeout=10)
        fail("POST /metrics was answered as a scrape")
    except urllib.error.HTTPError as e:
        check(e.code == 405, "POST /metrics answered %d, expected 405" % e.code)
    with open(T + "/page.txt", "w") as f:
        f.write(page)
    if subprocess.run(["sh", "-c", "command -v promtool"], stdout=subprocess.DEVNULL).returncode == 0:
        r = subprocess.run(["promtool", "check", "metrics"], input=page.encode(), capture_output=True)
        check(r.returncode == 0 and not r.stdout and not r.stderr,
              "promtool check metrics: %s%s" % (r.stdout.decode(), r.stderr.decode()))

    # Prometheus scraping the host every second.
    target = url[len("http://"):]
    with open(T + "/prometheus.yml", "w") as f:
        f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                "scrape_configs:\n  - job_name: norv\n    metrics_path: /metrics\n"
                "    static_configs:\n      - targets: ['%s']\n" % target)
    prom_err = T + "/prometheus.err"
    prom = None
    for attempt in range(3):  # another program may take the free port first
        pport = free_port()
        prom = subprocess.Popen(["prometheus", "--config.file=" + T + "/prometheus.yml",
                                 "--storage.tsdb.path=" + T + "/tsdb",
                                 "--web.listen-address=127.0.0.1:%d" % pport],
                                stdout=subprocess.DEVNULL, stderr=open(prom_err, "w"))
        started(prom)
        papi = "http://127.0.0.1:%d" % pport
        end = time.monotonic() + 60
        while prom.poll() is None and time.monotonic() < end:
            try:
                if get(papi + "/-/ready", 5)[0] == 200:
                    break
            except (urllib.error.URLError, OSError):
                pass
            time.sleep(0.2)
        if prom.poll() is None:
            break
    check(prom.poll() is None, "prometheus did not start: %s" % tail(prom_err))
    check(get(papi + "/-/ready", 5)[0] == 200, "prometheus not ready within 60 s: %s" % tail(prom_err))

    def query(q, limit=90):
        """The instant vector of q once Prometheus has it (scraped); fails
        after limit seconds."""
        end = time.monotonic() + limit
        while True:
            status, _, body = get(papi + "/api/v1/query?" + urllib.parse.urlencode({"query": q}))
            v = json.loads(body)
            check(v.get("status") == "success", "query %s: %r" % (q, v))
            if v["data"]["result"]:
                return v["data"]["result"]
            check(time.monotonic() < end, "query %s: no result within %d s; prometheus: %s; host: %s" %
                  (q, limit, tail(prom_err, 800), tail(host_err, 800)))
            time.sleep(0.5)

    def value(q):
        r = query(q)
        check(len(r) == 1, "query %s: %d series: %r" % (q, len(r), r))
        return float(r[0]["value"][1])

    # Prometheus's own view of the target: scraped and healthy.
    check(value('up{job="norv"}') == 1, "Prometheus does not see the host as up")
    wants = [
        ('norv_dc_voltage_volts{device="unit1",dc_unit="1"}', 51.25),
        ('norv_dc_current_amperes{device="unit1",dc_unit="1"}', 33.5),
        ('norv_dc_voltage_volts{device="unit2",dc_unit="2"}', 53.4),
        ('norv_ac_phase_voltage_volts{device="unit1",channel="2",phase="a"}', 231.0),
        ('norv_ac_frequency_hertz{device="unit2",channel="1"}', 50.0),
        ('norv_rectifier_module_current_amperes{device="unit1",module="6"}', 8.3),
        ('norv_up{device="unit1"}', 1),
        ('norv_stale{device="unit2"}', 0),
        ('norv_active_alarms{device="unit1"}', 0),
    ]
    for q, want in wants:
        got = value(q)
        check(abs(got - want) < 1e-4, "query %s: %r, expected %r" % (q, got, want))
    # The rounds counter goes up while Prometheus scrapes.
    first = value('norv_rounds_total{device="unit1"}')
    end = time.monotonic() + 90
    while value('norv_rounds_total{device="unit1"}') <= first:
        check(time.monotonic() < end, "norv_rounds_total stayed at %r for 90 s" % first)
        time.sleep(1)
    check(value('sum(norv_rectifier_modules{job="norv"})') == 18, "not 6 + 6 + 6 modules")
    # The outage: its alarm with the rule's labels, and the phases at 0 V
    # (a reading, not a missing value).
    alarm = 'norv_alarm_active{device="unit3",key="p40_44_3",signal_id="419415001",number="3",level="1"}'
    check(value(alarm) == 1, "no outage alarm")
    check(value('norv_ac_phase_voltage_volts{device="unit3",channel="1",phase="b"} == 0') == 0, "phase B")
    check(value('norv_active_alarms{device="unit3"}') >= 1, "no active alarm counted")
    print("ok: Prometheus scraped %s and read back %d values" % (target, len(wants) + 6))
finally:
    stop_all()
rc = procs[0].returncode if procs else 0
check(rc == 0, "smd-host exited %r after SIGTERM: %s" % (rc, tail(T + "/host.err")))
PY
