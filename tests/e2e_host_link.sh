#!/usr/bin/env bash
# smd-host and the communication with the unit: a unit whose rectifier
# answers always fail is polled at the retry interval and reported once, and
# again when it recovers; a unit that falls silent shows as stalled, then
# stale, in --json and the events; --timeout gives up with exit 3, Ctrl-C
# before --rounds N exits 4; --address overrides the configuration; the
# screen keeps redrawing while the unit is silent and holds the messages.
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"

python3 - "$T" <<'PY'
import sys
from e2e_lib import *
T = sys.argv[1]
base = scenario("default")
base["events"] = []
# The rectifier analog answer is always refused with RTN 0x06 ...
always = dict(base, name="rc-refused", faults=[{"kind": "rtn", "cid1": 65, "cid2": 65, "rtn": "0x06"}])
write_json(T + "/rc-refused.json", always)
# ... or only four times, then the unit recovers.
four = dict(base, name="rc-refused-4", faults=[{"kind": "rtn", "cid1": 65, "cid2": 65, "rtn": "0x06", "count": 4}])
write_json(T + "/rc-refused-4.json", four)
# Two good rounds, then silence.
silent = dict(base, name="falls-silent", faults=[{"kind": "no_answer", "rate": 1, "from_round": 3}])
write_json(T + "/falls-silent.json", silent)
PY

# 1. A group that always fails: few commands, one report, and --timeout
#    gives up with exit 3 and a one-line reason.
rc=0
host --scenario "$T/rc-refused.json" --json --events "$T/refused.jsonl" --timeout 5 || rc=$?
[ "$rc" -eq 3 ] || die "always refused: exit $rc, expected 3: $(cat "$T/host.err")"
[ "$(grep -c "rounds do not complete" "$T/host.err")" -eq 1 ] ||
  die "always refused: not reported exactly once: $(cat "$T/host.err")"
grep -q "^smd-host: rounds do not complete: 3 failed in a row (last: rtn: unit answered RTN 0x06); next try 1 s after each$" \
  "$T/host.err" || die "always refused: report: $(cat "$T/host.err")"
grep -q "^smd-host: gave up: no round completed within 5 s (0 round(s); unit failing, [0-9]* rounds failed in a row; last: rtn: unit answered RTN 0x06)$" \
  "$T/host.err" || die "always refused: no reason to give up: $(cat "$T/host.err")"
python3 - "$T" <<'PY'
import sys
from e2e_lib import *
T = sys.argv[1]
ev = load_events(T + "/refused.jsonl")
cmds = of(ev, "command")
# One round (four commands: AC analog, status, alarms, rectifier analog) a
# second at most: about 20 in 5 s, where the host used to send thousands.
check(8 <= len(cmds) <= 40, "%d commands in 5 s" % len(cmds))
check(not publishes(ev), "a round completed")
# Every event carries its time.
for e in ev:
    check(isinstance(e.get("time"), str) and e["time"][10] == "T" and e["time"][19] == ".",
          "event without an ISO time: %r" % e)
    check(isinstance(e.get("unix_time"), (int, float)), "event without unix_time: %r" % e)
    check(list(e)[:3] == ["event", "time", "unix_time"], "member order %r" % list(e)[:3])
# Each failed round ended with the refusal; the next began no sooner than
# the retry interval later (a little slack for the clock's milliseconds).
errs = [e for e in ev if e["event"] == "error" and e["kind"] == "rtn"]
check(len(errs) >= 2, "%d refusals" % len(errs))
for e in errs:
    nxt = [c for c in cmds if c["unix_time"] > e["unix_time"]]
    if nxt:
        gap = nxt[0]["unix_time"] - e["unix_time"]
        check(gap >= 0.95, "next round %.3f s after a failed one" % gap)
links = of(ev, "link")
check([l["state"] for l in links] == ["failing"], "link events %r" % [l["state"] for l in links])
check(links[0]["failed_rounds_in_row"] == 3 and links[0]["last_error"] == "rtn: unit answered RTN 0x06",
      "link event %r" % links[0])
out = [json.loads(l) for l in open(T + "/host.out")]
check([o["state"] for o in out if o["event"] == "link"] == ["failing"], "--json link objects %r" % out)
PY

# 2. The same group fails four times, then answers: one report each way,
#    and the rounds go on.
host_ok --scenario "$T/rc-refused-4.json" --rounds 1 --timeout 30 --events "$T/four.jsonl" --plain
[ "$(grep -c "rounds do not complete: 3 failed in a row" "$T/host.err")" -eq 1 ] ||
  die "refused four times: $(cat "$T/host.err")"
[ "$(grep -c "rounds complete again" "$T/host.err")" -eq 1 ] || die "no recovery line: $(cat "$T/host.err")"
# The status lines tell the trouble and its end too.
grep -q "^link failing since [0-9:]*; 0 time-outs in a row; 3 rounds failed in a row; last good round none$" \
  "$T/host.out" || die "refused four times: status lines: $(cat "$T/host.out")"
grep -q "^link answering; 0 time-outs in a row; 0 rounds failed in a row; last good round [0-9:]*$" \
  "$T/host.out" || die "refused four times: status lines: $(cat "$T/host.out")"
python3 - "$T" <<'PY'
import sys
from e2e_lib import *
ev = load_events(sys.argv[1] + "/four.jsonl")
check([l["state"] for l in of(ev, "link")] == ["failing", "answering"],
      "link events %r" % [l["state"] for l in of(ev, "link")])
check(len(publishes(ev)) == 1, "one round published")
PY

# 3. A unit that falls silent after two rounds: --json shows it stalled,
#    then its values stale; the host gives up after --timeout.
echo '{"appSetting":{"timeout_ms":"200"}}' >"$T/fast.json"
rc=0
host --scenario "$T/falls-silent.json" --config "$T/fast.json" --json --max-age 3 --timeout 6 \
  --rounds 5 --events "$T/silent.jsonl" || rc=$?
[ "$rc" -eq 3 ] || die "falls silent: exit $rc, expected 3: $(cat "$T/host.err")"
[ "$(grep -c "no answer from the unit: 3 time-outs in a row" "$T/host.err")" -eq 1 ] ||
  die "falls silent: $(cat "$T/host.err")"
grep -q "gave up: no round completed within 6 s (2 of 5 round(s); unit stalled, [0-9]* time-outs in a row; last: timeout: " \
  "$T/host.err" || die "falls silent: reason: $(cat "$T/host.err")"
python3 - "$T" <<'PY'
import sys
from e2e_lib import *
T = sys.argv[1]
out = [json.loads(l) for l in open(T + "/host.out")]
rounds = [o for o in out if o["event"] == "round"]
check(len(rounds) == 2, "%d rounds" % len(rounds))
for r in rounds:
    check(r["link"]["state"] == "answering" and not r["link"]["stale"], "round link %r" % r["link"])
    check(isinstance(r["errors_total"], int), "round without errors_total")
links = [o for o in out if o["event"] == "link"]
states = [(l["state"], l["stale"]) for l in links]
check(states[0] == ("answering", False), "first link %r" % states)
# Silent and stale, in whichever order the two limits are reached.
check(states[-1] == ("stalled", True), "link objects %r" % states)
check(any(l["stale"] for l in links) and any(l["state"] == "stalled" for l in links), "link objects %r" % states)
st = [l for l in links if l["state"] == "stalled"][-1]
check(st["last_good_round"] == rounds[-1]["link"]["last_good_round"], "last good round %r" % st)
check(st["since"] > st["last_good_round"] and st["timeouts_in_row"] >= 3, "stall %r" % st)
check(st["errors_total"] >= 3, "running total %r" % st)
ev = load_events(T + "/silent.jsonl")
check([(l["state"], l["stale"]) for l in of(ev, "link")] == states, "events and --json differ")
PY

# 4. Ctrl-C before --rounds N: exit 4. --address overrides the
#    configuration's address (here one nobody answers to, and back).
echo '{"appSetting":{"address":"5","timeout_ms":"100"}}' >"$T/addr5.json"
"$BIN/smd-host" --config "$T/addr5.json" --rounds 2 --plain >"$T/int.out" 2>"$T/int.err" &
pid=$!
for i in $(seq 1 200); do
  grep -q "no answer from the unit" "$T/int.err" && break
  sleep 0.05
done
kill -INT "$pid"
rc=0
wait "$pid" || rc=$?
[ "$rc" -eq 4 ] || die "interrupted before --rounds: exit $rc: $(cat "$T/int.err")"
grep -q "^smd-host: stopped after 0 of 2 round(s)$" "$T/int.err" || die "stop line: $(cat "$T/int.err")"
host_ok --config "$T/addr5.json" --address 1 --rounds 1
rc=0
host --address 5 --rounds 1 --timeout 2 || rc=$?
[ "$rc" -eq 3 ] || die "--address 5: exit $rc: $(cat "$T/host.err")"

# 5. The screen (standard output and standard error on one terminal): it is
#    redrawn while the unit stays silent, names the address, line and speed,
#    and the message sits on its message line instead of stderr text.
python3 - "$T" "$BIN" <<'PY'
import os, pty, select, signal, sys, time
from e2e_lib import *
T, BIN = sys.argv[1], sys.argv[2]
pid, fd = pty.fork()
if pid == 0:
    os.execv(BIN + "/smd-host", [BIN + "/smd-host", "--config", T + "/addr5.json"])
out = b""
end = time.time() + 5.5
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
text = out.decode("utf-8", "replace")
check(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, "screen run status %r" % status)
frames = [f.replace("\x1b[K", "").replace("\x1b[J", "") for f in text.split("\x1b[H")[1:]]
check(len(frames) >= 4, "%d redraws in 5.5 s of silence" % len(frames))
check("  address 5\r\nline /dev/pts/" in frames[0] and " at 9600 baud (built-in simulated unit" in frames[0],
      "header: %r" % frames[0][:200])
stalled = [f for f in frames if "unit STALLED since " in f]
check(len(stalled) >= 2, "stall not shown on redraws: %r" % frames[-1][:400])
check("no answer from the unit: 3 time-outs in a row" in stalled[-1], "no message line: %r" % stalled[-1])
check("smd-host: no answer" not in text, "stderr text drawn over the screen")
PY
# 6. A line down at start-up: the host waits, and polls once it comes up.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$BIN/smd-host" --port "tcp:127.0.0.1:$port" --rounds 1 --timeout 30 --plain >"$T/late.out" 2>"$T/late.err" &
late=$!
for i in $(seq 1 100); do
  grep -q "retrying every 2 s" "$T/late.err" && break
  sleep 0.05
done
start_sim latesim --tcp "127.0.0.1:$port"
rc=0
wait "$late" || rc=$?
[ "$rc" -eq 0 ] || die "line up late: exit $rc: $(cat "$T/late.err")"
grep -q "^smd-host: cannot open port tcp:127.0.0.1:$port (.*); retrying every 2 s$" "$T/late.err" ||
  die "line up late: $(cat "$T/late.err")"
grep -q "^smd-host: port tcp:127.0.0.1:$port open$" "$T/late.err" || die "line up late: $(cat "$T/late.err")"
[ "$(grep -c "" "$T/late.out")" -eq 1 ] && grep -q "^round 1 " "$T/late.out" ||
  die "line up late: status lines: $(cat "$T/late.out")"
# 7. A unit behind a device server that accepts the connection and never
#    answers: after each time-out the next command waits for the retry
#    interval too (it used to go out as soon as the time-out ended).
echo '{"appSetting":{"timeout_ms":"300"}}' >"$T/t300.json"
python3 - "$T" "$BIN" <<'PY'
import socket, subprocess, sys, threading, time
from e2e_lib import *
T, BIN = sys.argv[1], sys.argv[2]
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(1)
srv.settimeout(10)
arrived = []
def serve():
    try:
        c, _ = srv.accept()
    except OSError:
        return
    with c:
        while True:
            b = c.recv(4096)
            if not b:
                return
            arrived.append((time.monotonic(), b))
t = threading.Thread(target=serve, daemon=True)
t.start()
p = subprocess.run([BIN + "/smd-host", "--port", "tcp:127.0.0.1:%d" % srv.getsockname()[1],
                    "--config", T + "/t300.json", "--retry-interval", "1", "--timeout", "6", "--plain"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=60)
check(p.returncode == 3, "silent server: exit %d, expected 3: %s" % (p.returncode, p.stderr[-400:]))
t.join(5)
check(len(arrived) >= 3, "%d commands in 6 s: %r" % (len(arrived), arrived))
check(all(b.endswith(b"\r") and b.count(b"~") == 1 for _, b in arrived), "commands %r" % arrived)
# Each command goes out no sooner than its predecessor's time-out (0.3 s)
# and the retry interval (1 s) after it; a little slack for this reader.
for (a, _), (b, _) in zip(arrived, arrived[1:]):
    check(b - a >= 1.25, "a command %.3f s after the one before timed out" % (b - a))
PY
echo "e2e_host_link: ok"
