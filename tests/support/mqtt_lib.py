"""Helpers for the end-to-end tests of smd-host's MQTT client: a real
mosquitto broker on a free loopback port (started and stopped by the test),
subscribers that keep every message they get, and a look at what the broker
retains."""
import atexit
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

from e2e_lib import check, fail


def need_mosquitto():
    """Skips the test (exit status 77) when the broker or its clients are
    not installed; scripts/setup.sh installs them, so in CI it never skips."""
    missing = [p for p in ("mosquitto", "mosquitto_sub", "mosquitto_passwd") if shutil.which(p) is None]
    if missing:
        print("SKIP: %s not installed (scripts/setup.sh installs mosquitto and mosquitto-clients)"
              % ", ".join(missing))
        sys.exit(77)


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_listening(port, proc, limit=15, what="mosquitto"):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    fail("%s did not listen on port %d within %d s" % (what, port, limit))


class Broker:
    """mosquitto -c CONF with the given listener lines; extra is more
    configuration. Ports are picked free; start() after a kill() takes the
    same ports again."""

    def __init__(self, tmp, name="broker", listeners=1, extra="", tls_listener=None):
        self.tmp = tmp
        self.name = name
        self.extra = extra
        self.tls_listener = tls_listener  # text of the TLS options, or None
        self.proc = None
        # Gone with the test, however it ends.
        atexit.register(self.kill)
        self.ports = []
        self.listeners = listeners
        self.log = os.path.join(tmp, name + ".log")
        self.conf = os.path.join(tmp, name + ".conf")

    @property
    def port(self):
        return self.ports[0]

    @property
    def tls_port(self):
        return self.ports[-1]

    def _write_conf(self):
        lines = []
        for i, p in enumerate(self.ports):
            lines.append("listener %d 127.0.0.1" % p)
            if self.tls_listener is not None and i == len(self.ports) - 1:
                lines.append(self.tls_listener)
        lines.append("persistence false")
        if os.geteuid() == 0:
            # Started as root, mosquitto would become user "mosquitto", who
            # cannot read the test's files.
            lines.append("user root")
        lines.append("log_dest stderr")
        lines.append(self.extra or "allow_anonymous true")
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")

    def _spawn(self):
        self._write_conf()
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=open(self.log, "a"))
        return all(wait_listening(p, self.proc) for p in self.ports)

    def start(self):
        n = self.listeners + (1 if self.tls_listener is not None else 0)
        for _ in range(5):
            # A port found free may be taken before mosquitto binds it: then
            # mosquitto ends at once and other ports are tried.
            self.ports = [free_port() for _ in range(n)]
            if self._spawn():
                return self
            self.proc.wait(5)
        fail("mosquitto would not start: %s" % open(self.log).read()[-800:])

    def restart(self):
        """Starts again on the same ports (the host has them in its site file)."""
        check(self._spawn(), "mosquitto did not start again on ports %r: %s"
              % (self.ports, open(self.log).read()[-800:]))
        return self

    def kill(self, sig=signal.SIGKILL):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(10)

    def stop(self):
        self.kill(signal.SIGTERM)


class Subscriber:
    """mosquitto_sub on a topic filter, every message kept as
    (retained, topic, payload) in the order it came."""

    def __init__(self, tmp, name, port, topic, probe, args=(), probe_via=None):
        self.path = os.path.join(tmp, name + ".sub")
        self.err = os.path.join(tmp, name + ".sub.err")
        self.proc = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", topic,
                                      "-F", "%r %t %p", "-q", "1"] + list(args),
                                     stdout=open(self.path, "w"), stderr=open(self.err, "w"))
        # Gone with the test, however it ends (a test need not stop it).
        atexit.register(self.stop)
        # Subscribed once a probe message published to a topic its filter
        # matches comes back through the broker (published on another broker
        # and port, with other credentials, when probe_via says so).
        probe_port, probe_args = probe_via or (port, args)
        end = time.monotonic() + 30
        while not any(m[1] == probe for m in self.messages()):
            if time.monotonic() > end or self.proc.poll() is not None:
                fail("mosquitto_sub on port %d never got the probe: %s" % (port, open(self.err).read()))
            subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(probe_port), "-t", probe, "-m", "probe"]
                           + list(probe_args), capture_output=True, timeout=10)
            time.sleep(0.2)

    def messages(self):
        out = []
        with open(self.path, encoding="utf-8", errors="replace") as f:
            for line in f:
                line = line.rstrip("\n")
                if not line:
                    continue
                r, topic, payload = (line.split(" ", 2) + ["", ""])[:3]
                out.append((r == "1", topic, payload))
        return out

    def wait_for(self, cond, limit=30, what="a message"):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            got = [m for m in self.messages() if cond(m)]
            if got:
                return got
            if self.proc.poll() is not None:
                fail("mosquitto_sub ended: %s" % open(self.err).read())
            time.sleep(0.1)
        fail("no %s within %d s; got %d message(s): %r" %
             (what, limit, len(self.messages()), [m[1] for m in self.messages()][-20:]))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


def retained(port, topic, args=(), limit=5):
    """What the broker retains for topic (one topic, no wildcards), or None."""
    r = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", topic, "-C", "1",
                        "-W", str(limit), "--retained-only"] + list(args),
                       capture_output=True, text=True, timeout=limit + 10)
    if r.returncode != 0 or not r.stdout:
        return None
    return r.stdout.rstrip("\n")


def wait_retained(port, topic, want, limit=20, args=()):
    """Waits until the broker retains want for topic; returns it."""
    end = time.monotonic() + limit
    got = None
    while time.monotonic() < end:
        got = retained(port, topic, args, limit=2)
        if got is not None and (want is None or want(got)):
            return got
        time.sleep(0.2)
    fail("topic %s: retained %r, not what was waited for, within %d s" % (topic, got, limit))


class Gate:
    """A TCP forwarder from a free loopback port to the broker's port, so a
    test decides when the host can reach the broker again: while shut, it
    takes each connection and closes it at once."""

    def __init__(self, target_port):
        import threading
        self.threading = threading
        self.target = target_port
        self.is_open = True
        self.lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(16)
        self.port = self.lsock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def shut(self):
        self.is_open = False

    def open(self):
        self.is_open = True

    def _accept(self):
        while True:
            try:
                c, _ = self.lsock.accept()
            except OSError:
                return
            if not self.is_open:
                c.close()
                continue
            try:
                u = socket.create_connection(("127.0.0.1", self.target), timeout=2)
            except OSError:
                c.close()
                continue
            u.settimeout(None)
            for a, b in ((c, u), (u, c)):
                self.threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(a, b):
        try:
            while True:
                d = a.recv(65536)
                if not d:
                    break
                b.sendall(d)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
