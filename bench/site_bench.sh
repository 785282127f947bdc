#!/usr/bin/env bash
# The site host under load: smd-host --site with 1 to 64 devices on lines to
# simulated units at 9600 baud, each line a norv-sim process of its own on a
# loopback TCP port (so the units' work is not the host's), and the host's
# own CPU time, resident memory, rounds, line use and turnaround, all in one
# run. For each count the same lines (fresh units, same layout) are then
# driven by line_floor, which does only what the host's transport must do
# (bench/line_floor.cpp): its CPU per device-round is the floor under the
# host's. Then the allocations of a quiet round (site_alloc).
#
#   bench/site_bench.sh BUILD_BIN_DIR [WARMUP_S] [WINDOW_S] [DEVICE_COUNTS...]
#
# BUILD_BIN_DIR holds smd-host, norv-sim, libline_probe.so, line_floor and
# site_alloc (a build with -DNORV_BUILD_BENCH=ON). Defaults: 6 s of
# warm-up, 24 s measured, devices 1 2 4 8 16 32 64 (up to 8 lines, the
# devices spread evenly over them).
set -euo pipefail
BIN=$(cd "${1:?usage: site_bench.sh BUILD_BIN_DIR [WARMUP_S] [WINDOW_S] [N...]}" && pwd)
WARMUP=${2:-6}
WINDOW=${3:-24}
shift $(( $# < 3 ? $# : 3 ))
COUNTS=("$@")
[ ${#COUNTS[@]} -gt 0 ] || COUNTS=(1 2 4 8 16 32 64)
for f in smd-host norv-sim libline_probe.so line_floor; do
  [ -e "$BIN/$f" ] || { echo "site_bench: $BIN/$f missing (build with -DNORV_BUILD_BENCH=ON)" >&2; exit 1; }
done
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT

python3 - "$BIN" "$T" "$WARMUP" "$WINDOW" "${COUNTS[@]}" <<'PY'
import json, os, re, signal, struct, subprocess, sys, threading, time

BIN, T = sys.argv[1], sys.argv[2]
WARMUP, WINDOW = float(sys.argv[3]), float(sys.argv[4])
COUNTS = [int(x) for x in sys.argv[5:]]
BAUD = 9600
MAX_FD, BINS = 256, 20001          # bench/line_probe.h
PROBE_SIZE = MAX_FD * 16 + 2 * BINS * 8

def host_cpu_ns(pid):
    # Time on the CPU of every thread of the host, to the nanosecond.
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            total += int(open("/proc/%d/task/%s/schedstat" % (pid, tid)).read().split()[0])
        except OSError:
            pass
    return total

def status_kb(pid, key):
    for line in open("/proc/%d/status" % pid):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0

def read_probe(path):
    raw = open(path, "rb").read(PROBE_SIZE)
    fds = struct.unpack_from("<%dQ" % (MAX_FD * 2), raw, 0)
    hist = struct.unpack_from("<%dQ" % BINS, raw, MAX_FD * 16)
    starts = struct.unpack_from("<%dQ" % BINS, raw, MAX_FD * 16 + BINS * 8)
    per_fd = {i: (fds[2 * i], fds[2 * i + 1]) for i in range(MAX_FD) if fds[2 * i] or fds[2 * i + 1]}
    return per_fd, hist, starts

def percentile(hist, q):
    n = sum(hist)
    if n == 0:
        return float("nan")
    want, seen = q * n, 0
    for us, c in enumerate(hist):
        seen += c
        if seen >= want:
            return us
    return len(hist) - 1

def layout(n):
    lines = min(8, n)
    return lines, n // lines

def start_sims(n):
    # One norv-sim process a line; their endpoints (HOST:PORT).
    lines, per_line = layout(n)
    sims, ends = [], []
    for l in range(lines):
        args = [BIN + "/norv-sim", "--tcp", "127.0.0.1:0", "--baud", str(BAUD)]
        for a in range(1, per_line + 1):
            args += ["--unit", "%d:default" % a]
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        sims.append(p)
        first = p.stdout.readline()
        m = re.search(r"tcp (\S+)", first)
        if not m:
            raise SystemExit("norv-sim did not start: %r" % first)
        ends.append(m.group(1))
    return sims, ends

def stop_sims(sims):
    for p in sims:
        p.send_signal(signal.SIGTERM)
    for p in sims:
        p.wait(timeout=30)

def run_floor(n):
    # line_floor on fresh units of the same layout, over the same warm-up
    # and window; its own figures (CPU of its process over the window).
    lines, per_line = layout(n)
    sims, ends = start_sims(n)
    args = [BIN + "/line_floor", "--units", str(per_line), "--baud", str(BAUD), "--warmup",
            str(WARMUP), "--seconds", str(WINDOW), "--json"]
    for e in ends:
        args += ["--line", e]
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       timeout=WARMUP + WINDOW + 60)
    stop_sims(sims)
    if p.returncode != 0:
        raise SystemExit("line_floor exited %d: %s" % (p.returncode, p.stderr[-500:]))
    return json.loads(p.stdout.splitlines()[-1])

def run(n):
    lines, per_line = layout(n)
    sims, ends = start_sims(n)
    site_lines = []
    for l, e in enumerate(ends):
        site_lines.append({"name": "line%d" % l, "port": "tcp:" + e,
                           "devices": [{"name": "l%du%d" % (l, a), "address": a,
                                        "data_id": l * 100 + a} for a in range(1, per_line + 1)]})
    site = T + "/site%d.json" % n
    json.dump({"site": "bench", "lines": site_lines}, open(site, "w"))
    probe = T + "/probe%d" % n
    open(probe, "wb").write(b"\0" * PROBE_SIZE)
    env = dict(os.environ, LD_PRELOAD=BIN + "/libline_probe.so", NORV_LINE_PROBE=probe)
    host = subprocess.Popen([BIN + "/smd-host", "--site", site], stdout=subprocess.PIPE,
                            stderr=open(T + "/host%d.err" % n, "w"), env=env, text=True)
    rounds = [0]
    def count():
        for line in host.stdout:
            if " round " in line:
                rounds[0] += 1
    reader = threading.Thread(target=count, daemon=True)
    reader.start()
    def snap():
        fds, hist, starts = read_probe(probe)
        return dict(t=time.monotonic(), cpu=host_cpu_ns(host.pid), rounds=rounds[0], fds=fds,
                    hist=hist, starts=starts, rss=status_kb(host.pid, "VmRSS"),
                    ctx=status_kb(host.pid, "voluntary_ctxt_switches"))
    time.sleep(WARMUP)
    a = snap()
    time.sleep(WINDOW)
    b = snap()
    host.send_signal(signal.SIGTERM)
    host.wait(timeout=30)
    stop_sims(sims)
    if host.returncode != 0:
        raise SystemExit("smd-host exited %d: %s" % (host.returncode, open(T + "/host%d.err" % n).read()[-500:]))
    span = b["t"] - a["t"]
    rounds_n = b["rounds"] - a["rounds"]
    cpu_s = (b["cpu"] - a["cpu"]) / 1e9
    busy = []
    chars = 0
    for fd, (i1, o1) in b["fds"].items():
        i0, o0 = a["fds"].get(fd, (0, 0))
        c = (i1 - i0) + (o1 - o0)
        if c == 0:
            continue
        chars += c
        busy.append(c * 10.0 / BAUD / span)
    hist = [y - x for x, y in zip(a["hist"], b["hist"])]
    starts = [y - x for x, y in zip(a["starts"], b["starts"])]
    within = [h - st for h, st in zip(hist, starts)]
    line_s_per_round = chars * 10.0 / BAUD / rounds_n if rounds_n else float("nan")
    cpu_per_round = cpu_s / rounds_n if rounds_n else float("nan")
    wakes = (b["ctx"] - a["ctx"])
    return dict(devices=n, lines=lines, rounds=rounds_n, span=span, cpu_s=cpu_s,
                cpu_per_round=cpu_per_round, line_s_per_round=line_s_per_round,
                ratio=line_s_per_round / cpu_per_round if cpu_per_round else float("nan"),
                rss_kb=b["rss"], busy_min=min(busy) if busy else 0.0,
                busy_mean=sum(busy) / len(busy) if busy else 0.0,
                p50=percentile(hist, 0.50), p99=percentile(hist, 0.99),
                p999=percentile(hist, 0.999), samples=sum(hist),
                in_p99=percentile(within, 0.99), start_p50=percentile(starts, 0.5),
                start_p99=percentile(starts, 0.99),
                wakes_per_round=wakes / rounds_n if rounds_n else float("nan"))

results = []
for n in COUNTS:
    r = run(n)
    f = run_floor(n)
    r["floor"] = f
    r["floor_ratio"] = f["line_time_per_cpu"]
    r["floor_us"] = f["cpu_per_round_us"]
    r["host_per_floor"] = r["cpu_per_round"] * 1e6 / f["cpu_per_round_us"] if f["cpu_per_round_us"] else float("nan")
    results.append(r)
    print("devices %2d on %d line(s): %4d rounds in %.1f s; host CPU %.3f s; CPU per device-round "
          "1/%.0f of its line time (%.0f us per %.3f s); %.1f wake-ups a round; RSS %d kB; "
          "line busy %.1f %% (least %.1f %%); turnaround p50 %d us p99 %d us p99.9 %d us (%d; "
          "within rounds p99 %d us; at round starts p50 %d us p99 %d us)"
          % (r["devices"], r["lines"], r["rounds"], r["span"], r["cpu_s"], r["ratio"],
             r["cpu_per_round"] * 1e6, r["line_s_per_round"], r["wakes_per_round"], r["rss_kb"],
             100 * r["busy_mean"], 100 * r["busy_min"], r["p50"], r["p99"], r["p999"], r["samples"],
             r["in_p99"], r["start_p50"], r["start_p99"]),
          flush=True)
    print("  floor (line_floor, same lines): %d rounds in %.1f s; CPU per device-round 1/%.0f of its "
          "line time (%.0f us per %.3f s); %.1f wake-ups a round; host/floor %.2f"
          % (f["rounds"], f["window_s"], r["floor_ratio"], r["floor_us"], f["line_s_per_round"],
             f["wakeups_per_round"], r["host_per_floor"]), flush=True)

print()
print("| devices | lines | rounds | CPU per device-round / its line time | floor's | host/floor | RSS kB | RSS per added device kB |")
print("|---|---|---|---|---|---|---|---|")
base = results[0]
for r in results:
    added = r["devices"] - base["devices"]
    per = "%.0f" % ((r["rss_kb"] - base["rss_kb"]) / added) if added > 0 else "-"
    print("| %d | %d | %d | 1/%.0f | 1/%.0f | %.2f | %d | %s |"
          % (r["devices"], r["lines"], r["rounds"], r["ratio"], r["floor_ratio"],
             r["host_per_floor"], r["rss_kb"], per))
last = results[-1]
print()
print("with %d devices: line busy %.1f %% of the time (least busy line %.1f %%); turnaround "
      "(last answer byte in to next command out) p50 %d us, p99 %d us, p99.9 %d us of %d; "
      "within rounds p99 %d us; from a round's end to the next round's first command p50 %d us, "
      "p99 %d us" % (last["devices"], 100 * last["busy_mean"], 100 * last["busy_min"], last["p50"],
                     last["p99"], last["p999"], last["samples"], last["in_p99"], last["start_p50"],
                     last["start_p99"]))
PY

if [ -x "$BIN/site_alloc" ]; then
  echo
  "$BIN/site_alloc" "$BIN"
fi
