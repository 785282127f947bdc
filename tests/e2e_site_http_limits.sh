#!/usr/bin/env bash
# smd-host --site with an "http" section, attacked on loopback the ways that
# used to stop it: a Range of thousands of ranges, a head of millions of
# fields, a chunked body of hundreds of megabytes, clients that send their
# heads a few bytes at a time, hundreds of connections that never send, and
# more connections than a process of 1024 descriptors holds. Through all of
# it the host lives, its memory stays bounded (VmHWM from /proc), polling's
# rounds go on, /metrics, the API and the dashboard answer, every refusal
# comes as an answer, the descriptors stay within the bound (cache writes go
# on, a TCP line reopens), and a stop with slow clients still connected is
# prompt.
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"
# Under AddressSanitizer freed memory waits in a quarantine before reuse;
# a small one keeps the peaks read below about the host, not the tool.
export ASAN_OPTIONS="$ASAN_OPTIONS:quarantine_size_mb=16"

python3 - "$BIN" "$T" <<'PY'
import json, os, resource, select, signal, socket, subprocess, sys, threading, time
from e2e_lib import *
from site_lib import *
from http_lib import *
BIN, T = sys.argv[1], sys.argv[2]

# Generous bounds: the host's own need is a few megabytes per attack.
MEMORY_GROWTH_KB = 200 * 1024
FLOOD = 1500

def start_sim(port):
    p = subprocess.Popen([os.path.join(BIN, "norv-sim"), "--json", "--tcp", "127.0.0.1:%d" % port],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    first = p.stdout.readline()
    check(first, "norv-sim printed no endpoint")
    return p, int(json.loads(first)["tcp"].rsplit(":", 1)[1])

# The host gets the descriptor limit of a system without the unit's
# LimitNOFILE; the test's own clients need more.
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
check(hard >= FLOOD + 300, "the descriptor limit %d is below the %d connections of the test" % (hard, FLOOD + 300))
resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
sim, sim_port = start_sim(0)
port = free_port()
os.mkdir(T + "/cache")
write_json(T + "/site.json", {
    "site": "e2e-limits", "cache_dir": "cache", "events": "ev.jsonl",
    "http": {"port": port},
    "lines": [
        {"name": "bus", "port": "sim:", "devices": [
            {"name": "u1", "address": 1, "data_id": 1}, {"name": "u2", "address": 2, "data_id": 2}]},
        {"name": "tcp", "port": "tcp:127.0.0.1:%d" % sim_port, "reopen_interval": 1, "devices": [
            {"name": "t1", "address": 1, "data_id": 5}]}]})
h = Host(BIN, T, T + "/site.json")
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
pid = h.p.pid

def rounds_go_on(what, devices=("u1",), n=2):
    base = {d: h.count(d) for d in devices}
    h.read_until(lambda h: all(h.count(d) >= base[d] + n for d in devices), 60,
                 "%d more rounds of %s %s" % (n, ", ".join(devices), what))

def answers(what, limit=30):
    """/metrics, the API and the dashboard each answer 200 within limit."""
    for path in ("/metrics", "/api/site", "/"):
        try:
            st, _, _ = request(port, "GET", path, timeout=limit)
        except OSError as e:
            fail("GET %s %s: no answer within %d s (%r)" % (path, what, limit, e))
        check(st == 200, "GET %s %s: status %d" % (path, what, st))

def run_all(fns):
    """Runs each function on a thread of its own; their results in order."""
    out = [None] * len(fns)
    def one(i, f):
        try:
            out[i] = f()
        except Exception as e:  # reported by the checks on the result
            out[i] = e
    ts = [threading.Thread(target=one, args=(i, f), daemon=True) for i, f in enumerate(fns)]
    for t in ts:
        t.start()
    return ts, out

def join_all(ts, limit):
    end = time.monotonic() + limit
    for t in ts:
        t.join(max(0, end - time.monotonic()))
        check(not t.is_alive(), "an attacking client did not end within %d s" % limit)

def ready(socks, timeout, write=()):
    """The sockets readable (and those of write writable) within timeout
    seconds; poll, as select cannot take descriptors above 1023."""
    p = select.poll()
    by_fd = {}
    for s in socks:
        p.register(s, select.POLLIN)
        by_fd[s.fileno()] = s
    for s in write:
        p.register(s, (select.POLLIN if s in socks else 0) | select.POLLOUT)
        by_fd[s.fileno()] = s
    r, w = [], []
    for fd, ev in p.poll(timeout * 1000):
        if ev & (select.POLLIN | select.POLLHUP | select.POLLERR):
            r.append(by_fd[fd])
        if ev & select.POLLOUT:
            w.append(by_fd[fd])
    return r, w

def status_of(answer):
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else 0

def pour(head, piece, total, limit=60):
    """Sends head, then piece after piece up to total bytes, reading while
    sending: (status of the answer, bytes sent, the answer's bytes)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(head)
    s.setblocking(False)
    sent, got = 0, b""
    end = time.monotonic() + limit
    try:
        while time.monotonic() < end and b"\r\n\r\n" not in got:
            r, w = ready([s], 1, [s] if sent < total else [])
            if r:
                try:
                    data = s.recv(65536)
                except BlockingIOError:
                    continue
                if not data:
                    break
                got += data
            elif w:
                try:
                    sent += s.send(piece)
                except BlockingIOError:
                    pass
    except OSError:
        pass
    finally:
        s.close()
    return status_of(got), sent, got

h.read_until(lambda h: h.count("u1") >= 1 and h.count("t1") >= 1, 60, "the first rounds")
st, _, chart = request(port, "GET", "/assets/chart.min.js")
check(st == 200 and len(chart) > 100000, "the charting library: %d, %d bytes" % (st, len(chart)))
rss0 = proc_kb(pid, "VmRSS")

# --- 1. memory: ranges, header fields, a chunked body --------------------
ranges = "bytes=" + ",".join(["0-"] * 2700)  # 8 KB, under the field bound

def range_get():
    st, hd, body = request(port, "GET", "/assets/chart.min.js", headers={"Range": ranges}, timeout=60)
    return st, len(body), hd.get("accept-ranges")

field = b"X-Flood: " + b"v" * 89 + b"\r\n"  # 100 bytes
fields = field * 655
def header_flood():
    return pour(b"GET /api/site HTTP/1.1\r\nHost: x\r\n", fields, 100 * 1024 * 1024)

chunk = b"10000\r\n" + b"c" * 0x10000 + b"\r\n"
def chunked_flood():
    return pour(b"POST /api/devices/u1/control HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n", chunk, 400 * 1024 * 1024)

ts, out = run_all([range_get] * 8 + [header_flood] * 8 + [chunked_flood] * 2)
rounds_go_on("during the memory attacks")
join_all(ts, 120)
check(h.p.poll() is None, "smd-host died under the memory attacks: %s" % h.stderr()[-800:])
for r in out[:8]:
    check(r == (200, len(chart), "none"), "a Range of 2700 ranges: %r (the whole %d bytes expected)" % (r, len(chart)))
for r in out[8:16]:
    check(not isinstance(r, Exception), "header flood: %r" % (r,))
    check(r[0] == 431 and b"more than 100 header fields" in r[2], "header flood answered %r" % (r[2][:300],))
    check(r[1] < 50 * 1024 * 1024, "the header flood was read on: %d bytes sent" % r[1])
for r in out[16:]:
    check(not isinstance(r, Exception), "chunked flood: %r" % (r,))
    check(r[0] == 413 and b"larger than 65536 bytes" in r[2], "chunked flood answered %r" % (r[2][:300],))
    check(r[1] < 200 * 1024 * 1024, "the chunked body was read on: %d bytes sent" % r[1])
hwm = proc_kb(pid, "VmHWM")
check(hwm - rss0 < MEMORY_GROWTH_KB, "memory grew from %d kB to a peak of %d kB" % (rss0, hwm))
answers("after the memory attacks")

# --- 2. slow heads and silent connections -----------------------------------
def slow_head():
    """16 bytes of a head every 9 s, until the server ends it: its answer."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    head = b"GET /api/site HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"s" * 4000
    got, at, end = b"", 0, time.monotonic() + 60
    try:
        while time.monotonic() < end:
            if at < len(head):
                s.sendall(head[at:at + 16])
                at += 16
            r, _ = ready([s], 9)
            if r:
                data = s.recv(65536)
                if not data:
                    break
                got += data
                if b"\r\n\r\n" in got:
                    break
    except OSError:
        pass
    finally:
        s.close()
    return got

def silent():
    """Connects and never sends: whether the server closes it in time."""
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    try:
        return s.recv(1) == b""
    except OSError:
        return True
    finally:
        s.close()

ts, out = run_all([slow_head] * 24 + [silent] * 200)
time.sleep(1)  # the clients are connected and have begun
answers("beside 24 slow heads and 200 silent connections")
rounds_go_on("beside the slow clients")
join_all(ts, 90)
for a in out[:24]:
    check(isinstance(a, bytes) and status_of(a) == 408 and b"did not arrive whole within" in a,
          "a slow head was not cut with 408: %r" % (a[:300] if isinstance(a, bytes) else a,))
check(all(x is True for x in out[24:]), "silent connections left open: %r" % [x for x in out[24:] if x is not True][:5])

# --- 3. more connections than the host's descriptors --------------------
max_fds = [0]
stop_flood = threading.Event()
def flood():
    """Keeps FLOOD connections open (one closed by the server is opened
    again); never sends a byte."""
    socks = []
    while not stop_flood.is_set():
        while len(socks) < FLOOD and not stop_flood.is_set():
            try:
                socks.append(socket.create_connection(("127.0.0.1", port), timeout=5))
            except OSError:
                break
        r, _ = ready(socks, 0.2)
        for s in r:
            socks.remove(s)
            s.close()
        max_fds[0] = max(max_fds[0], open_fds(pid))
    for s in socks:
        s.close()

cache_files = [os.path.join(T, "cache", f) for f in os.listdir(T + "/cache")]
check(cache_files, "no cache files")
cache_at = {f: os.stat(f).st_mtime_ns for f in cache_files}
flooder = threading.Thread(target=flood, daemon=True)
flooder.start()
time.sleep(2)
answers("under a flood of %d connections" % FLOOD)
rounds_go_on("under the flood", ("u1", "t1"))
# The TCP line's server goes away and comes back: the line reopens.
sim.terminate()
sim.wait(10)
h.read_until(lambda h: "line tcp lost" in h.stderr(), 60, "the TCP line reported lost")
sim, _ = start_sim(sim_port)
t1 = h.count("t1")
h.read_until(lambda h: h.count("t1") >= t1 + 2, 60, "two rounds of t1 after its server came back")
answers("under the flood, after the TCP line came back")
stop_flood.set()
flooder.join(60)
check(max_fds[0] < 1024 - 64, "smd-host held %d descriptors of its 1024 under the flood" % max_fds[0])
check(all(os.stat(f).st_mtime_ns > cache_at[f] for f in cache_files), "a cache file was not written under the flood")
# What running out of descriptors did: cache writes failing, a line that
# cannot be opened. (A round's time-out on a machine busy with other work
# is no sign of it.)
events = load_events(T + "/ev.jsonl")
errors = [e for e in events if e["event"] == "error" and
          (e.get("kind") == "cache" or "open files" in e.get("detail", ""))]
check(errors == [], "descriptors ran out under the flood: %r" % errors[:5])
check("open files" not in h.stderr(), h.stderr()[-800:])

# --- 4. the host stops while slow clients are connected -------------------
ts, out = run_all([slow_head] * 8)
time.sleep(1)
t0 = time.monotonic()
rc = h.stop(30)
check(rc == 0, "smd-host exited %d: %s" % (rc, h.stderr()[-800:]))
check(time.monotonic() - t0 < 20, "smd-host took %.1f s to stop with slow clients" % (time.monotonic() - t0))
join_all(ts, 30)
sim.terminate()
sim.wait(10)
print("e2e_site_http_limits: ok (peak %d kB from %d kB; at most %d descriptors under the flood)" %
      (hwm, rss0, max_fds[0]))
PY
