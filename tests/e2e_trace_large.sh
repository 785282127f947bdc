#!/usr/bin/env bash
# A line trace of tens of MB: norv-trace shows it, counts it, and norv-sim
# --replay loads it record by record, each in a peak memory far below the
# trace's size; the counts are those of the whole trace.
set -euo pipefail
BIN=$1
source "$(dirname "$0")/support/e2e_lib.sh"
# A sanitized build's allocator holds freed memory back (its quarantine) and
# keeps shadow memory beside the heap, so its peak says nothing of the
# programs': there the counts are checked and the peaks only shown.
SANITIZED=0
if ldd "$BIN/norv-trace" 2>/dev/null | grep -q libasan; then SANITIZED=1; fi
export SANITIZED

python3 - "$BIN" "$T" <<'PY'
import json, math, os, struct, subprocess, sys, time, zlib
from e2e_lib import *
BIN, T = sys.argv[1], sys.argv[2]
path = T + "/big.trc"

def record(kind, t, payload):
    body = struct.pack("<HBQ", len(payload), kind, t) + payload
    return body + struct.pack("<I", zlib.crc32(body) & 0xffffffff)

command = b"~20014041E00201FD3C\r"
# An answer of 100 data bytes, as the unit's analog values are.
info = "".join("%02X" % (i * 37 % 256) for i in range(100)).encode()
lenid = len(info)
length = "%X%03X" % ((-(lenid & 0xF) - ((lenid >> 4) & 0xF) - ((lenid >> 8) & 0xF)) & 0xF, lenid)
body = b"20014000" + length.encode() + info
answer = b"~" + body + ("%04X" % ((-sum(body)) & 0xFFFF)).encode() + b"\r"
noise = bytes(b for b in range(256) if b != 0x7E) * 4  # no start of a frame
pairs = 140000
times = []
with open(path, "wb") as f:
    f.write(b"NVTR" + struct.pack("<HHQ", 1, 0, 1700000000000000))
    f.write(record(4, 0, b""))
    f.write(record(1, 0, struct.pack("<IBBB", 9600, 0, 1, 0x20)))
    t = 10
    chunk = []
    for i in range(pairs):
        chunk.append(record(2, t, command))
        took = 1000 + (i * 7919) % 3000  # microseconds, all different in a row
        times.append(took)
        if i % 1000 == 999:
            chunk.append(record(3, t + 1, noise))  # noise before the answer
        chunk.append(record(3, t + took, answer))
        t += took + 500
        if len(chunk) > 4096:
            f.write(b"".join(chunk))
            chunk = []
    f.write(b"".join(chunk))
    f.write(record(5, t, b""))
size = os.path.getsize(path)
check(size > 30 << 20, "the trace is only %d bytes" % size)
bound_kb = size // 4 // 1024
judged = os.environ.get("SANITIZED") != "1"

def peak_kb(args):
    """Runs args to its end, output thrown away; its peak memory in kB.
    Through /usr/bin/time: a child of this script would count the memory of
    the script it was forked from."""
    with open(os.devnull, "wb") as null, open(T + "/run.err", "wb") as err:
        rc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", T + "/peak"] + args,
                            stdout=null, stderr=err).returncode
    check(rc == 0, "%s: exit %d: %s" % (args, rc, open(T + "/run.err").read()[-500:]))
    return int(open(T + "/peak").read().split()[-1])

for args in (["--json"], [], ["--stats"]):
    kb = peak_kb([os.path.join(BIN, "norv-trace")] + args + [path])
    print("norv-trace %s: peak %d kB for a %d kB trace" % (" ".join(args), kb, size // 1024))
    check(kb < bound_kb or not judged, "norv-trace %s: peak %d kB, bound %d kB" % (args, kb, bound_kb))

# The counts are of the whole trace.
out = subprocess.run([os.path.join(BIN, "norv-trace"), "--stats", "--json", path],
                     capture_output=True, text=True, check=True).stdout.splitlines()
check(len(out) == 1, "stats lines %r" % out)
s = json.loads(out[0])
check((s["cid1"], s["cid2"], s["commands"], s["answers"], s["timeouts"], s["bad_frames"]) ==
      (0x40, 0x41, pairs, pairs, 0, 0), "stats %r" % s)
ranked = sorted(times)
def nearest_rank(p):
    return ranked[max(1, math.ceil(p / 100 * len(ranked))) - 1] / 1000
check(abs(s["answer_ms_p50"] - nearest_rank(50)) < 1e-9 and abs(s["answer_ms_p95"] - nearest_rank(95)) < 1e-9
      and abs(s["answer_ms_max"] - ranked[-1] / 1000) < 1e-9, "answer times %r" % s)

# norv-sim --replay: the table is made before the endpoint is printed.
sim_out = open(T + "/sim.out", "wb")
sim = subprocess.Popen([os.path.join(BIN, "norv-sim"), "--json", "--replay", path],
                       stdout=sim_out, stderr=open(T + "/sim.err", "wb"))
try:
    end = time.monotonic() + 120
    while os.path.getsize(T + "/sim.out") == 0:
        check(sim.poll() is None, "norv-sim --replay ended: %s" % open(T + "/sim.err").read()[-500:])
        check(time.monotonic() < end, "norv-sim --replay printed no endpoint within 120 s")
        time.sleep(0.1)
    kb = int([l for l in open("/proc/%d/status" % sim.pid).read().splitlines()
              if l.startswith("VmHWM:")][0].split()[1])
    print("norv-sim --replay: peak %d kB for a %d kB trace" % (kb, size // 1024))
    check(kb < bound_kb or not judged, "norv-sim --replay: peak %d kB, bound %d kB" % (kb, bound_kb))
finally:
    sim.terminate()
    sim.wait(30)
print("e2e_trace_large: ok")
PY
