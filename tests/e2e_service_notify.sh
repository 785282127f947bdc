#!/usr/bin/env bash
# smd-host as a systemd service sees it: notifications on a NOTIFY_SOCKET
# (READY=1, STATUS=, WATCHDOG=1 while polling and no faster than half the
# watchdog interval, STOPPING=1 at SIGTERM, exit status 0), no watchdog
# pings when the watchdog is meant for another process, and standard error
# and output lines free of terminal control bytes.
set -euo pipefail
bin=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

python3 - "$bin/smd-host" "$tmp" <<'PY'
import os, signal, socket, subprocess, sys, time

host, tmp = sys.argv[1], sys.argv[2]
failures = []

def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)

def listener(name):
    path = os.path.join(tmp, name)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(path)
    s.settimeout(0.2)
    return s, path

def take(sock, msgs):
    try:
        data = sock.recv(4096)
    except socket.timeout:
        return
    for line in data.decode(errors="replace").split("\n"):
        if line:
            msgs.append((time.monotonic(), line))

def wait_for(sock, msgs, pred, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return True
        take(sock, msgs)
    return pred()

# --- a service with a watchdog of 1 s: pings at most every 0.5 s
sock, path = listener("notify.sock")
env = dict(os.environ, NOTIFY_SOCKET=path, WATCHDOG_USEC="1000000")
env.pop("WATCHDOG_PID", None)
out = open(os.path.join(tmp, "out"), "wb")
err = open(os.path.join(tmp, "err"), "wb")
p = subprocess.Popen([host], env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
msgs = []
texts = lambda: [m for _, m in msgs]
check(wait_for(sock, msgs, lambda: "READY=1" in texts(), 60), "READY=1 arrives")
ready_at = next((t for t, m in msgs if m == "READY=1"), time.monotonic())
check(any(m.startswith("STATUS=") and "norv_538" in m for m in texts()),
      "a STATUS= line names the device: %r" % texts())
pings = lambda: [t for t, m in msgs if m == "WATCHDOG=1"]
check(wait_for(sock, msgs, lambda: len(pings()) >= 4, 60), "WATCHDOG=1 keeps arriving")
# Rounds have been written meanwhile (one line each, not a screen).
wait_for(sock, msgs, lambda: os.path.getsize(os.path.join(tmp, "out")) > 0, 30)
window_start = time.monotonic()
wait_for(sock, msgs, lambda: False, 2.0)
window = time.monotonic() - window_start
in_window = [t for t in pings() if t >= window_start]
# Not a timing assertion: an upper bound that a slow machine only makes
# easier to meet; a loop pinging on every pass would send about 40 here.
check(len(in_window) <= window / 0.5 + 2,
      "watchdog pings are spaced: %d in %.1f s" % (len(in_window), window))
check(p.poll() is None, "the host still runs")
p.send_signal(signal.SIGTERM)
check(wait_for(sock, msgs, lambda: "STOPPING=1" in texts(), 60), "STOPPING=1 at SIGTERM")
try:
    rc = p.wait(60)
except subprocess.TimeoutExpired:
    p.kill()
    rc = "hung"
check(rc == 0, "exit status 0 after SIGTERM, got %s" % rc)
order = [m for m in texts() if m in ("READY=1", "STOPPING=1")]
check(order == ["READY=1", "STOPPING=1"], "READY=1 once, then STOPPING=1 once: %r" % order)
sock.close()
out.close()
err.close()

# Journal-friendly output: every byte printable or a line end, no carriage
# return, no escape sequence, on both streams.
for name in ("out", "err"):
    data = open(os.path.join(tmp, name), "rb").read()
    bad = sorted(set(b for b in data if (b < 0x20 and b != 0x0a) or b == 0x7f))
    check(not bad, "%s has no control bytes: %r" % (name, bad))
    check(data.endswith(b"\n"), "%s ends with a line end" % name)
err_text = open(os.path.join(tmp, "err"), "rb").read().decode()
check("smd-host: polling" in err_text, "stderr says what it polls: %r" % err_text)
out_lines = open(os.path.join(tmp, "out"), "rb").read().decode().splitlines()
check(any(l.startswith("round ") for l in out_lines),
      "stdout has a line per round: %r" % out_lines[:3])

# --- the watchdog meant for another process: no pings, READY still sent
sock, path = listener("other.sock")
env = dict(os.environ, NOTIFY_SOCKET=path, WATCHDOG_USEC="200000", WATCHDOG_PID="1")
p = subprocess.Popen([host, "--rounds", "2"], env=env, stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
msgs = []
check(wait_for(sock, msgs, lambda: "STOPPING=1" in texts(), 60), "STOPPING=1 after --rounds 2")
rc = p.wait(60)
check(rc == 0, "exit status 0 after the rounds, got %s" % rc)
check("READY=1" in texts(), "READY=1 with another process's watchdog")
check("WATCHDOG=1" not in texts(), "no WATCHDOG=1 for another process's watchdog")
sock.close()

# --- a message with control bytes in it (a file name) reaches stderr escaped
r = subprocess.run([host, "--config", os.path.join(tmp, "bad\x1b[31mname\r.json"), "--rounds", "1"],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
check(r.returncode == 2, "a missing configuration file is exit status 2, got %d" % r.returncode)
check(b"\x1b" not in r.stderr and b"\r" not in r.stderr, "no raw escape or CR: %r" % r.stderr)
check(b"bad\\x1B[31mname\\x0D.json" in r.stderr, "the name is shown escaped: %r" % r.stderr)
check(r.stderr.count(b"\n") == 1, "one line: %r" % r.stderr)

if failures:
    sys.exit("%d check(s) failed" % len(failures))
print("service notifications and journal lines: all checks passed")
PY
