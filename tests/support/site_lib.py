"""Helpers for the end-to-end tests of smd-host --site: site and scenario
files, the host as a running process whose JSON lines are read as they come,
and the simulated units' log."""
import json
import os
import select
import signal
import subprocess
import time

from e2e_lib import check, fail, scenario, write_json


def unit_scenario(base, path, dc_v=None, dc_i=None, modules=None, faults=None):
    """A scenario file at path: a built-in scenario with its first DC unit's
    voltage and current, its number of modules or its faults changed, so each
    unit of a site has values of its own."""
    sc = scenario(base)
    if dc_v is not None:
        sc["dc"]["units"][0]["voltage"] = dc_v
    if dc_i is not None:
        sc["dc"]["units"][0]["current"] = dc_i
    if modules is not None:
        sc["rectifier"]["modules"] = sc["rectifier"]["modules"][:modules]
    if faults is not None:
        sc["faults"] = faults
    write_json(path, sc)
    return sc


class Host:
    """smd-host --site FILE --json ... running; its standard output read line
    by line as JSON, standard error kept in a file."""

    def __init__(self, bin_dir, tmp, site, *args):
        self.err_path = os.path.join(tmp, "host.err")
        self.err = open(self.err_path, "w")
        self.p = subprocess.Popen([os.path.join(bin_dir, "smd-host"), "--site", site, "--json"] + list(args),
                                  stdout=subprocess.PIPE, stderr=self.err)
        self.buf = b""
        self.lines = []
        self.rounds = {}  # device -> round objects, in order

    def _take(self, line):
        try:
            v = json.loads(line)
        except ValueError:
            fail("smd-host printed a line that is not JSON: %r" % line[:200])
        self.lines.append(v)
        if v.get("event") == "round":
            check("device" in v, "a round without its device: %r" % line[:200])
            self.rounds.setdefault(v["device"], []).append(v)

    def read_until(self, done, limit=60, what="the condition"):
        """Reads output until done(self) holds; fails after limit seconds."""
        end = time.monotonic() + limit
        while not done(self):
            left = end - time.monotonic()
            if left <= 0:
                fail("smd-host: no %s within %d s; rounds %r; stderr: %s" %
                     (what, limit, {k: len(v) for k, v in self.rounds.items()}, self.stderr()[-800:]))
            r, _, _ = select.select([self.p.stdout], [], [], min(left, 0.5))
            if not r:
                if self.p.poll() is not None:
                    fail("smd-host exited %d before %s: %s" % (self.p.returncode, what, self.stderr()[-800:]))
                continue
            chunk = os.read(self.p.stdout.fileno(), 65536)
            if not chunk:
                if self.p.poll() is None:
                    self.p.wait(10)
                fail("smd-host ended (%r) before %s: %s" % (self.p.returncode, what, self.stderr()[-800:]))
            self.buf += chunk
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                self._take(line.decode())

    def count(self, device):
        return len(self.rounds.get(device, []))

    def signal(self, sig):
        self.p.send_signal(sig)

    def stop(self, limit=30):
        """SIGTERM, then the rest of the output; returns the exit status."""
        self.p.send_signal(signal.SIGTERM)
        return self.finish(limit)

    def finish(self, limit=60):
        try:
            out, _ = self.p.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            self.p.kill()
            fail("smd-host did not end within %d s: %s" % (limit, self.stderr()[-800:]))
        self.buf += out
        for line in self.buf.split(b"\n"):
            if line:
                self._take(line.decode())
        self.buf = b""
        return self.p.returncode

    def stderr(self):
        self.err.flush()
        return open(self.err_path, encoding="utf-8", errors="replace").read()


def sim_log(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(l) for l in f if l.strip()]


def check_one_in_flight(entries, line):
    """On one simulated line, every command is answered (or left unanswered)
    before the next one arrives: never two commands in a row."""
    waiting = None
    for e in entries:
        if e.get("line") != line:
            continue
        if e["kind"] == "command":
            check(waiting is None, "line %s: a command for address %r arrived while the one for "
                  "address %r was in flight (t=%r)" % (line, e.get("adr"), waiting, e.get("t")))
            waiting = e.get("adr")
        elif e["kind"] in ("answer", "silent", "fault"):
            waiting = None
