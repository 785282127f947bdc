"""Helpers for the end-to-end tests of the site host's HTTP server: a free
loopback port, JSON requests, a Server-Sent Events reader on a thread of its
own, and the listening sockets of a process (from /proc)."""
import http.client
import json
import os
import socket
import threading
import time

from e2e_lib import check, fail


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def request(port, method, path, body=None, headers=None, timeout=30):
    """(status, headers dict with lower-case names, body text)."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        h = dict(headers or {})
        data = None
        if body is not None:
            data = body if isinstance(body, (bytes, str)) else json.dumps(body)
            h.setdefault("Content-Type", "application/json")
        c.request(method, path, body=data, headers=h)
        r = c.getresponse()
        text = r.read().decode("utf-8")
        return r.status, {k.lower(): v for k, v in r.getheaders()}, text
    finally:
        c.close()


def get_json(port, path, status=200):
    """GET path; fails unless the answer has the status and is JSON."""
    st, h, text = request(port, "GET", path)
    check(st == status, "GET %s: status %d, expected %d: %s" % (path, st, status, text[:400]))
    check(h.get("content-type", "").startswith("application/json"),
          "GET %s: content type %r" % (path, h.get("content-type")))
    try:
        return json.loads(text)
    except ValueError:
        fail("GET %s: not JSON: %r" % (path, text[:400]))


def wait_for_port(port, limit=30):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    fail("nothing listens on 127.0.0.1:%d within %d s" % (port, limit))


class SseReader:
    """GET path as an event stream on a thread of its own; events as dicts
    {"id":..,"event":..,"data":parsed JSON}, in order."""

    def __init__(self, port, path, headers=None):
        self.events = []
        self.ended = False
        self.status = None
        self.content_type = None
        self.error = None
        self._lock = threading.Lock()
        self._t = threading.Thread(target=self._run, args=(port, path, headers or {}), daemon=True)
        self._t.start()

    def _run(self, port, path, headers):
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
            c.request("GET", path, headers=headers)
            r = c.getresponse()
            self.status = r.status
            self.content_type = r.getheader("Content-Type")
            ev = {}
            while True:
                line = r.fp.readline()
                if not line:
                    break
                line = line.decode("utf-8").rstrip("\n")
                if line == "":
                    if "event" in ev:
                        with self._lock:
                            self.events.append(ev)
                    ev = {}
                elif line.startswith(":"):
                    continue
                else:
                    k, _, v = line.partition(": ")
                    ev[k] = json.loads(v) if k == "data" else v
            c.close()
        except Exception as e:  # reported by the checks that wait
            self.error = repr(e)
        self.ended = True

    def wait(self, cond, limit=60, what="the event"):
        """The first event for which cond(event) holds."""
        end = time.monotonic() + limit
        seen = 0
        while time.monotonic() < end:
            with self._lock:
                evs = list(self.events)
            for e in evs[seen:]:
                if cond(e):
                    return e
            seen = len(evs)
            if self.ended:
                break
            time.sleep(0.05)
        fail("live stream: no %s within %d s (ended %r, error %r, last events %r)" %
             (what, limit, self.ended, self.error, [e.get("event") for e in self.events[-10:]]))

    def join(self, limit):
        self._t.join(limit)
        return self.ended


def listening_sockets(pid):
    """The (address, port) pairs the process listens on over TCP, from
    /proc/PID/fd and /proc/net/tcp, tcp6."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    out = []
    for table, v6 in (("/proc/net/tcp", False), ("/proc/net/tcp6", True)):
        try:
            lines = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for l in lines:
            f = l.split()
            if f[3] != "0A" or f[9] not in inodes:  # 0A: LISTEN
                continue
            addr_hex, port_hex = f[1].split(":")
            raw = bytes.fromhex(addr_hex)
            if v6:
                # Four 32-bit words, each in host (little-endian) order.
                raw = b"".join(raw[i:i + 4][::-1] for i in range(0, 16, 4))
                addr = socket.inet_ntop(socket.AF_INET6, raw)
            else:
                addr = socket.inet_ntop(socket.AF_INET, raw[::-1])
            out.append((addr, int(port_hex, 16)))
    return out


def proc_kb(pid, key):
    """A "VmHWM:"-style line of /proc/PID/status, in kB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    fail("/proc/%d/status has no %s" % (pid, key))


def open_fds(pid):
    """How many descriptors the process has open."""
    return len(os.listdir("/proc/%d/fd" % pid))
