"""Helpers for the end-to-end tests of smd-host and norv-record.

The e2e_*.sh scripts run the programs and hand their outputs to small Python
checks built from these helpers. Every check failure ends the process with a
message and exit status 1.
"""
import json
import os
import sqlite3
import struct
import subprocess
import sys

RECORD_SIZE = 1712
# Record offsets of the fields the tests look at.
OFF_DATA_ID = 0
OFF_AC_CHANNEL = 44        # + 30 * i; a, b, c, f at +0, +4, +8, +12
OFF_AC_COUNT = 20
OFF_RC_COMMON = 104
OFF_RC_COUNT = 108
OFF_RC_CHANNEL = 109       # + 32 * j; value at +0, status at +21, alarm at +26, p41_44 at +28
OFF_DC = 1393              # dc_v at +0, dc_i at +4
OFF_ROUND_TIME = 1547
OFF_DC2 = 1558

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


def f32(x):
    """x rounded to single precision, as the unit sends it."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def rec_f32(rec, off):
    return struct.unpack_from("<f", rec, off)[0]


def rec_u32(rec, off):
    return struct.unpack_from("<I", rec, off)[0]


def load_events(path):
    events = []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            try:
                events.append(json.loads(line))
            except ValueError as e:
                fail("%s line %d is not JSON (%s): %r" % (path, n, e, line[:200]))
    return events


def publishes(events):
    out = []
    for e in events:
        if e["event"] == "publish":
            check(e["size"] == RECORD_SIZE, "publish of %r bytes" % e["size"])
            rec = bytes.fromhex(e["record"])
            check(len(rec) == RECORD_SIZE, "publish record of %d bytes" % len(rec))
            out.append(rec)
    return out


def segments(events):
    """Events split at each publish: segment i holds the events after publish
    i-1 up to and including publish i; a last segment holds what follows the
    last publish."""
    segs, cur = [], []
    for e in events:
        cur.append(e)
        if e["event"] == "publish":
            segs.append(cur)
            cur = []
    segs.append(cur)
    return segs


def commands(events):
    return [(e["cid1"], e["cid2"], e["data"]) for e in events if e["event"] == "command"]


def pairs(events):
    return [(c1, c2) for c1, c2, _ in commands(events)]


def of(events, kind):
    return [e for e in events if e["event"] == kind]


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def record_json(bin_dir, *args):
    r = run([os.path.join(bin_dir, "norv-record"), "--json"] + list(args))
    check(r.returncode == 0, "norv-record %s failed (%d): %s" % (" ".join(args), r.returncode, r.stderr))
    return json.loads(r.stdout)


def history_rows(db):
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    try:
        return con.execute("SELECT id, time, unix_time, data_id, record FROM history ORDER BY id").fetchall()
    finally:
        con.close()


def scenario(name):
    with open(os.path.join(SOURCE_DIR, "sim", "scenarios", name + ".json"), encoding="utf-8") as f:
        return json.load(f)


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False, indent=1)


CACHE_HEADER = 64


def read_cache(path):
    """The cache file of smd-host --cache: a dict with form "checked" (and
    data_id, device_type, written, the image) or "bare" (the image alone)."""
    raw = open(path, "rb").read()
    if raw[:8] != b"NORVCACH":
        check(len(raw) == RECORD_SIZE, "cache %s: %d bytes and no header" % (path, len(raw)))
        return {"form": "bare", "image": raw}
    check(len(raw) == CACHE_HEADER + RECORD_SIZE, "cache %s: %d bytes" % (path, len(raw)))
    version, header, size, data_id = struct.unpack_from("<HHII", raw, 8)
    written, = struct.unpack_from("<q", raw, 24)
    dtype = raw[32:60].rstrip(b"\0").decode()
    return {"form": "checked", "version": version, "header": header, "size": size,
            "data_id": data_id, "written": written, "device_type": dtype,
            "image": raw[CACHE_HEADER:]}
