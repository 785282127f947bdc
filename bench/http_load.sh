#!/usr/bin/env bash
# The site host's HTTP side under clients that hold on: smd-host --site with
# four devices on two simulated lines and an "http" section, and on loopback
# in turn no clients, a flood of idle connections (more than the server
# keeps), heads sent 16 bytes every 9 s, live streams with clients asking
# as fast as they are answered, and all of these at once. For each: the
# devices' rounds a second against those with no clients, the longest gap
# between two rounds of a device, how long a fresh /metrics took (asked
# every 0.25 s, given 5 s), the requests answered, the host's CPU,
# descriptors and peak memory.
#
#   bench/http_load.sh BUILD_BIN_DIR [WARMUP_S] [WINDOW_S]
#
# Defaults: 6 s of warm-up, 20 s measured for each load (about three
# minutes in all).
set -euo pipefail
BIN=$(cd "${1:?usage: http_load.sh BUILD_BIN_DIR [WARMUP_S] [WINDOW_S]}" && pwd)
WARMUP=${2:-6}
WINDOW=${3:-20}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT

python3 - "$BIN" "$T" "$WARMUP" "$WINDOW" <<'PY'
import http.client, json, os, resource, select, socket, subprocess, sys, threading, time

BIN, T = sys.argv[1], sys.argv[2]
WARMUP, WINDOW = float(sys.argv[3]), float(sys.argv[4])
DEVICES = ["u1", "u2", "u3", "u4"]
FLOOD, SLOW, STREAMS, ASKERS = 1500, 200, 8, 16
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p

def cpu_s(pid):
    f = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")

def kb(pid, key):
    for l in open("/proc/%d/status" % pid):
        if l.startswith(key + ":"):
            return int(l.split()[1])

class Host:
    def __init__(self):
        self.port = free_port()
        site = {"site": "http-load", "http": {"port": self.port},
                "lines": [{"name": "a", "port": "sim:", "devices": [
                              {"name": "u1", "address": 1, "data_id": 1}, {"name": "u2", "address": 2, "data_id": 2}]},
                          {"name": "b", "port": "sim:", "devices": [
                              {"name": "u3", "address": 1, "data_id": 3}, {"name": "u4", "address": 2, "data_id": 4}]}]}
        json.dump(site, open(T + "/site.json", "w"))
        # A process limit of 1024 descriptors, as without the unit's LimitNOFILE.
        self.p = subprocess.Popen([os.path.join(BIN, "smd-host"), "--site", T + "/site.json", "--json"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024)))
        self.rounds = {d: [] for d in DEVICES}
        self.t = threading.Thread(target=self.read, daemon=True)
        self.t.start()
        end = time.monotonic() + 30
        while time.monotonic() < end:
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                return
            except OSError:
                time.sleep(0.1)
        sys.exit("smd-host did not listen")

    def read(self):
        for line in self.p.stdout:
            v = json.loads(line)
            if v.get("event") == "round" and v.get("device") in self.rounds:
                self.rounds[v["device"]].append(time.monotonic())

    def stop(self):
        self.p.terminate()
        self.p.wait(30)

def get(port, path, timeout=30):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request("GET", path)
        r = c.getresponse()
        r.read()
        return r.status
    finally:
        c.close()

def flood(port, stop):
    socks = []
    while not stop.is_set():
        while len(socks) < FLOOD and not stop.is_set():
            try:
                socks.append(socket.create_connection(("127.0.0.1", port), timeout=5))
            except OSError:
                break
        p = select.poll()
        for s in socks:
            p.register(s, select.POLLIN)
        gone = {fd for fd, _ in p.poll(200)}
        for s in [s for s in socks if s.fileno() in gone]:
            socks.remove(s)
            s.close()
    for s in socks:
        s.close()

def slow(port, stop):
    """SLOW heads, 16 bytes each every 9 s; one cut by the server starts again."""
    head = b"GET /api/site HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"s" * 100000
    socks = {}
    next_at = 0
    while not stop.is_set():
        while len(socks) < SLOW:
            try:
                socks[socket.create_connection(("127.0.0.1", port), timeout=5)] = 0
            except OSError:
                break
        if time.monotonic() >= next_at:
            for s in list(socks):
                try:
                    s.send(head[socks[s]:socks[s] + 16])
                    socks[s] += 16
                except OSError:
                    del socks[s]
                    s.close()
            next_at = time.monotonic() + 9
        p = select.poll()
        for s in socks:
            p.register(s, select.POLLIN)
        for fd, _ in p.poll(200):
            for s in [s for s in socks if s.fileno() == fd]:
                del socks[s]
                s.close()
    for s in socks:
        s.close()

def streams(port, stop):
    cs = []
    for _ in range(STREAMS):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        c.request("GET", "/api/events")
        cs.append((c, c.getresponse()))
    socks = {c.sock.fileno(): c.sock for c, _ in cs}
    p = select.poll()
    for fd in socks:
        p.register(fd, select.POLLIN)
    while not stop.is_set():
        for fd, _ in p.poll(200):
            try:
                if not socks[fd].recv(65536):
                    p.unregister(fd)
            except OSError:
                p.unregister(fd)
    for c, _ in cs:
        c.close()

answered = [0]
def ask(port, stop):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    paths = ["/metrics", "/api/site", "/api/devices/u1/record"]
    i = 0
    while not stop.is_set():
        try:
            c.request("GET", paths[i % 3])
            r = c.getresponse()
            r.read()
            answered[0] += 1
        except (OSError, http.client.HTTPException):
            c.close()
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        i += 1
    c.close()

LOADS = [
    ("no clients", []),
    ("%d idle connections kept trying (the server keeps 512)" % FLOOD, [flood]),
    ("%d heads of 16 bytes every 9 s" % SLOW, [slow]),
    ("%d live streams, %d clients asking back to back" % (STREAMS, ASKERS), [streams] + [ask] * ASKERS),
    ("all of these at once", [flood, slow, streams] + [ask] * ASKERS),
]

results = []
for name, load in LOADS:
    h = Host()
    time.sleep(WARMUP)
    stop = threading.Event()
    answered[0] = 0
    ts = [threading.Thread(target=f, args=(h.port, stop), daemon=True) for f in load]
    for t in ts:
        t.start()
    time.sleep(1)
    t0, cpu0 = time.monotonic(), cpu_s(h.p.pid)
    base = {d: len(h.rounds[d]) for d in DEVICES}
    lat, fails, fds = [], 0, 0
    while time.monotonic() < t0 + WINDOW:
        a = time.monotonic()
        try:
            st = get(h.port, "/metrics", timeout=5)
            if st == 200:
                lat.append(time.monotonic() - a)
            else:
                fails += 1
        except OSError:
            fails += 1
        fds = max(fds, len(os.listdir("/proc/%d/fd" % h.p.pid)))
        time.sleep(max(0, 0.25 - (time.monotonic() - a)))
    t1, cpu1 = time.monotonic(), cpu_s(h.p.pid)
    rounds = sum(len(h.rounds[d]) - base[d] for d in DEVICES)
    gap = 0.0
    for d in DEVICES:
        ts_d = [x for x in h.rounds[d] if t0 <= x <= t1]
        gap = max([gap] + [b - a for a, b in zip(ts_d, ts_d[1:])])
    hwm = kb(h.p.pid, "VmHWM")
    asked = answered[0]
    stop.set()
    for t in ts:
        t.join(30)
    h.stop()
    lat.sort()
    pct = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] * 1000 if lat else float("nan")
    asked_probes = len(lat) + fails
    results.append((name, rounds / (t1 - t0), gap, pct(0.5), pct(0.9), lat[-1] * 1000 if lat else float("nan"), fails,
                    asked / (t1 - t0), (cpu1 - cpu0) / (t1 - t0), fds, hwm, asked_probes))
    print("%s: %.2f rounds/s, gap %.2f s, /metrics p50 %.1f ms p90 %.1f ms max %.1f ms, %d failed, "
          "%.0f answers/s, CPU %.0f %%, %d fds, VmHWM %d kB" %
          (name, results[-1][1], gap, pct(0.5), pct(0.9), results[-1][5], fails, results[-1][7],
           100 * results[-1][8], fds, hwm), flush=True)

base_rounds = results[0][1]
print()
print("| load | rounds a second / without clients | longest gap between rounds | /metrics p50 / p90 / max | /metrics not answered in 5 s | answers/s | host CPU | descriptors | peak memory |")
print("|---|---|---|---|---|---|---|---|---|")
for r in results:
    print("| %s | %.2f | %.2f s | %.1f / %.1f / %.1f ms | %d of %d | %.0f | %.0f %% | %d | %d kB |" %
          (r[0], r[1] / base_rounds, r[2], r[3], r[4], r[5], r[6], r[11], r[7], 100 * r[8], r[9], r[10]))
PY
