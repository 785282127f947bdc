#!/usr/bin/env bash
# smd-host on a terminal: a site of several devices is a screen with one line
# per device and its health, redrawn while a unit is silent, fitted to the
# terminal's width; a site of one device, and a single-device run, show the
# device's screen with its health line. Without a terminal there is no
# screen: one line per device and round.
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"

python3 - "$BIN" "$T" <<'PY'
import fcntl, os, pty, re, select, signal, struct, subprocess, sys, termios, time
from e2e_lib import *
from site_lib import *
BIN, T = sys.argv[1], sys.argv[2]

unit_scenario("default", T + "/quiet.json", faults=[{"kind": "no_answer", "rate": 1.0, "from_round": 2}])
write_json(T + "/site.json", {
    "site": "screen-test",
    "lines": [
        {"name": "bus", "port": "sim:", "devices": [
            {"name": "u1", "address": 1, "data_id": 1},
            {"name": "u2", "address": 2, "data_id": 2, "scenario": "quiet.json",
             "config": {"appSetting": {"timeout_ms": "100"}}},
            {"name": "u3", "address": 3, "data_id": 3}]}]})
write_json(T + "/one.json", {
    "site": "one",
    "lines": [{"name": "bus", "port": "sim:", "devices": [{"name": "solo", "address": 1}]}]})

def on_terminal(args, seconds, cols=200, rows=50):
    """Runs smd-host ARGS with standard output and error on one terminal of
    cols x rows for seconds, then Ctrl-C; returns (exit status, frames)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(BIN + "/smd-host", [BIN + "/smd-host"] + args)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
    out = b""
    end = time.time() + seconds
    while time.time() < end:
        r, _, _ = select.select([fd], [], [], 0.1)
        if r:
            try:
                out += os.read(fd, 65536)
            except OSError:
                break
    os.kill(pid, signal.SIGINT)
    _, status = os.waitpid(pid, 0)
    try:
        while True:
            r, _, _ = select.select([fd], [], [], 0.2)
            if not r:
                break
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            out += chunk
    except OSError:
        pass
    os.close(fd)
    text = out.decode("utf-8", "replace")
    # The host's last words, after the screen, on a line of their own.
    check("\r\nsmd-host: stopped" in text, "%r: no stop line after the screen" % args)
    text = text[:text.rfind("\r\nsmd-host: stopped")]
    frames = [f.replace("\x1b[K", "").replace("\x1b[J", "") for f in text.split("\x1b[H")[1:]]
    check(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, "%r: status %r" % (args, status))
    return frames, text

# A site of three devices: one line each, the silent one told as stalled.
frames, text = on_terminal(["--site", T + "/site.json"], 8)
check(len(frames) >= 4, "%d redraws in 8 s" % len(frames))
last = frames[-1].split("\r\n")
check(last[0] == "smd-host  site screen-test  3 device(s), 2 answering", "title %r" % last[0])
header = [l for l in last if l.startswith("DEVICE")]
check(header and "STATE" in header[0] and "TIMEOUTS" in header[0], "column titles %r" % last[:4])
rows = {l.split()[0]: l for l in last if re.match(r"^u[123] ", l)}
check(sorted(rows) == ["u1", "u2", "u3"], "device lines %r" % last)
check(" answering " in rows["u1"] and " answering " in rows["u3"], "answering units %r" % rows)
check(" stalled " in rows["u2"], "the silent unit %r" % rows["u2"])
check(any("no answer from the unit" in f for f in frames), "the stall is not told on the screen")
check("smd-host: " not in text, "standard error text drawn over the screen: %r" % text[-300:])

# A narrow terminal: no line wider than it.
frames, _ = on_terminal(["--site", T + "/site.json"], 3, cols=40, rows=20)
check(frames, "no screen on a narrow terminal")
for f in frames:
    for l in f.split("\r\n"):
        check(len(l) <= 40, "a line wider than 40 columns: %r" % l)
check(any(re.match(r"^u1 +(starting|answering)", l) for l in frames[-1].split("\r\n")),
      "the device and its state on a narrow terminal: %r" % frames[-1])

# A site of one device, and a single-device run: the device's screen with
# its health.
for args in (["--site", T + "/one.json"], []):
    frames, _ = on_terminal(args, 4)
    check(frames, "%r: no screen" % args)
    last = frames[-1]
    check(last.startswith("smd-host  norv_538  data id 1  address 1\r\nline "), "%r: header %r" % (args, last[:120]))
    check(re.search(r"\r\nhealth answering, last good [0-9:]+", last), "%r: health line %r" % (args, last[-600:]))
    check("Ctrl-C ends the host." in last, "%r: %r" % (args, last[-200:]))

# Not on a terminal: lines a journal keeps, no screen.
proc = subprocess.run([BIN + "/smd-host", "--site", T + "/site.json", "--rounds", "1"],
                      capture_output=True, text=True, timeout=60)
check(proc.returncode == 0, "--rounds 1 through a pipe: exit %d: %s" % (proc.returncode, proc.stderr[-400:]))
check("\x1b" not in proc.stdout + proc.stderr, "terminal codes in a pipe: %r" % proc.stdout[:200])
lines = proc.stdout.splitlines()
check(sorted(l.split(" ", 2)[0] for l in lines if " round 1 " in l) == ["u1", "u2", "u3"],
      "one line per device and round: %r" % lines)
PY
echo "e2e_site_screen: ok"
