#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets other than decoders_fuzz
(make_decoders_corpus.py) and frame_parser_fuzz (committed by hand): valid
inputs of each, laid out as the target's comment describes.

Usage: make_corpora.py [CORPUS_DIR]   (default: fuzz/corpus beside this file)
"""
import glob
import json
import os
import shutil
import sqlite3
import struct
import sys

here = os.path.dirname(os.path.abspath(__file__))
top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus")
RECORD = 1712


def f(x):
    return struct.pack("<f", x)


def write(target, name, data):
    d = os.path.join(top, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as fh:
        fh.write(data)


# --- answers as the unit sends them (INFO bytes, data flag first) ---

def ac_analog(flag, n=2):
    b = bytes([flag, n])
    for k in range(n):
        b += f(230.0 + k) + f(231.0) + f(229.0) + f(50.0) + b"\x00"
    return b + f(1.0) + f(2.0) + f(3.0)


def ac_status(flag):
    return bytes([flag, 2, 1, 0, 3, 0, 0, 0])


def ac_alarm(flag, outage=False):
    user = bytes([5 if outage else 0, 0, 0, 0xE1 if outage else 0, 0, 0, 0, 0])
    block = bytes([0, 0, 0, 0, 2, 9, 9, 8]) + user
    return bytes([flag, 2]) + block * 2 + b"\x00\x00\x00"


def rc_analog(flag, n=3):
    b = bytes([flag]) + f(53.5) + bytes([n])
    for j in range(n):
        b += f(20.0 + j) + bytes([4]) + f(1.0) * 4
    return b


def rc_status(flag, n=3):
    return bytes([flag, n]) + bytes([0, 0, 0, 1, 0]) * n


def rc_alarm(flag, n=3):
    return bytes([flag, n]) + bytes([0, 4, 1, 0, 0, 0]) * n


def dc_analog(flag, count_byte=False):
    unit = f(53.5) + f(12.5) + bytes([3]) + f(1.0) * 3 + bytes([6]) + f(2.0) * 6 + bytes([5]) + f(0.5) * 5
    return bytes([flag]) + (b"\x01" if count_byte else b"") + unit


def dc_alarm(flag, count_byte=False):
    unit = bytes([0, 64]) + bytes(64) + bytes([13]) + bytes(13)
    return bytes([flag]) + (b"\x01" if count_byte else b"") + unit


# --- poll_fuzz ---

def step_round():
    return b"\x00"


def step_answer(info, cid1=0x40, kind=0, piece=0):
    return bytes([1, kind, cid1, len(info) & 0xFF, len(info) >> 8]) + info + bytes([piece])


def step_payload(state, info):
    states = [0, 1, 2, 4, 5, 6, 7, 8, 10, 300, 310]
    return bytes([6, states.index(state), len(info) & 0xFF, len(info) >> 8]) + info


def first_round(dc_count_byte=False, piece=0):
    """A first round with every group present: all status and alarm commands."""
    return (step_round() + step_answer(ac_analog(0x00), 0x40, 0, piece)
            + step_answer(ac_status(0x00), 0x40) + step_answer(ac_alarm(0x00), 0x40)
            + step_answer(rc_analog(0x00), 0x41) + step_answer(rc_status(0x00), 0x41)
            + step_answer(rc_alarm(0x00), 0x41)
            + step_answer(dc_analog(0x00, dc_count_byte), 0x42)
            + step_answer(dc_alarm(0x00, dc_count_byte), 0x42))


SETUP_AC_DC = 0x01 | 0x02          # has_ac, has_dc, no_dc_number -1 (detect), b_mode 1
SETUP_AC_DC_L1_MODE2 = 0x01 | 0x02 | (1 << 2) | (1 << 5)
SETUP_AC_DC_L2_MODE3 = 0x01 | 0x02 | (2 << 2) | (2 << 5) | 0x10

write("poll_fuzz", "first_round", bytes([SETUP_AC_DC]) + first_round())
write("poll_fuzz", "first_round_pieces", bytes([SETUP_AC_DC_L1_MODE2]) + first_round(piece=7))
write("poll_fuzz", "two_rounds_flags",
      bytes([SETUP_AC_DC_L2_MODE3]) + first_round(True)
      + step_round() + step_answer(ac_analog(0x11), 0x40) + step_answer(ac_status(0x01), 0x40)
      + step_answer(ac_alarm(0x00, True), 0x40) + step_answer(rc_analog(0x00), 0x41)
      + step_answer(dc_analog(0x11, True), 0x42) + step_answer(dc_alarm(0x00, True), 0x42))
write("poll_fuzz", "lost_answers",
      bytes([SETUP_AC_DC]) + step_round() + b"\x03" + step_round()
      + step_answer(ac_analog(0x00), 0x40, 200) + step_round()
      + step_answer(ac_analog(0x00), 0x40, 0xC0) + b"\x02\x05~2001\r"
      + step_answer(ac_analog(0x00), 0x40))
write("poll_fuzz", "controls_and_cache",
      bytes([0x00]) + bytes([4, 0]) + bytes([7, 1, 2, 3, 4, 5, 6, 7]) + bytes([4])
      + bytes([4, 1]) + bytes([len(b'{"signal_id":"006201","SetValue":"53.5"}')])
      + b'{"signal_id":"006201","SetValue":"53.5"}' + bytes([4])
      + bytes([4, 2, 12]) + b"419500201001" + bytes([0])
      + step_answer(b"", 0x41) + bytes([4, 3, 0, 4])
      + bytes([5]) + bytes(RECORD) + bytes([7, 0]) + bytes([7, 1]))
write("poll_fuzz", "direct_payloads",
      bytes([SETUP_AC_DC]) + step_payload(0, ac_analog(0x11)) + step_payload(1, ac_status(0x01))
      + step_payload(2, ac_alarm(0x00)) + step_payload(4, rc_analog(0x11))
      + step_payload(5, rc_status(0x01)) + step_payload(6, rc_alarm(0x00))
      + step_payload(7, dc_analog(0x11)) + step_payload(8, dc_alarm(0x00))
      + step_payload(300, b""))

# --- config_fuzz ([data id][JSON]) ---

configs = {
    "defaults": {},
    "all_settings": {"appSetting": {"has_ac": "1", "has_dc": "1", "no_dc_number": "-1", "has_a": "1",
                                    "has_b": "1", "has_c": "1", "dc_i_adjust": "1", "b_mode": "2",
                                    "address": "1", "timeout_ms": "1000"}},
    "mode3_thresholds": {"appSetting": {"b_mode": "3"},
                         "thresholdSetting": {
                             "220600120010": {"AlarmLevel": "2", "Threshold": "280", "SignalName": "ac over",
                                              "NMAlarmID": "1", "ID": "2", "SignalNumber": "3"},
                             "210600320010": {"AlarmLevel": "1", "Threshold": "45.5", "ID": "7"},
                             "p40_44_0": {"AlarmLevel": "1"}}},
    "wrong_kinds": {"appSetting": {"has_ac": 1, "b_mode": [3], "address": {"x": 1}, "timeout_ms": 1e30},
                    "thresholdSetting": [1, 2]},
    "layout_no_count": {"appSetting": {"has_ac": "0", "no_dc_number": "1", "dc_i_adjust": "-2",
                                       "address": "255"}},
}
for name, cfg in configs.items():
    write("config_fuzz", name, bytes([1]) + json.dumps(cfg).encode())

# --- control_fuzz ([selector][code 4][cap][flags][input]) ---

def control(sel, code, cap, flags, data):
    return bytes([sel]) + struct.pack("<i", code) + bytes([cap, flags]) + data

write("control_fuzz", "code300", control(0, 0, 4, 0, bytes([1, 2, 3, 4, 5, 6, 7])))
write("control_fuzz", "code310_float", control(1, 0, 4, 1, b'{"signal_id":"006201","SetValue":"53.5"}'))
write("control_fuzz", "code310_equalise", control(1, 0, 0, 0, b'{"signal_id":"006202","SetValue":56.4}'))
write("control_fuzz", "code320", control(2, 0, 4, 0, b"419500600001"))
write("control_fuzz", "result_query", control(3, 0, 4, 0, b""))
write("control_fuzz", "other_code", control(4, 12345, 2, 2, b"abc"))

# --- cache_fuzz ([setup][image]) and query_fuzz ([which][key]) ---

def image(outage=False):
    rec = bytearray(RECORD)
    rec[0:4] = struct.pack("<I", 1)
    # acDist at 8: channel_count at 8 + 12.
    rec[8 + 12] = 2
    # acChannel[2] at 8 + 29 + 7 = 44, 30 bytes each: a, b, c, f.
    for k in range(2):
        base = 44 + 30 * k
        v = 10.0 if outage else 230.0
        rec[base:base + 16] = f(v) + f(v) + f(v) + f(50.0)
        rec[base + 21] = 8
        if outage:
            rec[base + 22 + 3] = 0xE1
    # rc_common at 104, rc_channel_count at 108, modules from 109 (32 bytes each).
    rec[104:108] = f(53.5)
    rec[108] = 3
    for j in range(3):
        m = 109 + 32 * j
        rec[m:m + 4] = f(20.0)
        rec[m + 27] = 4
        rec[m + 28] = 1 if j == 1 else 0
    return bytes(rec)

write("cache_fuzz", "mode1", bytes([0]) + image())
write("cache_fuzz", "mode2_outage", bytes([1]) + image(True))
write("cache_fuzz", "mode3", bytes([2]) + image())
write("cache_fuzz", "short_image", bytes([0x40]) + image()[:100])
write("query_fuzz", "no_data_out_v", b"\x00out_v")
write("query_fuzz", "out_v", b"\x01out_v")
write("query_fuzz", "ac_old", b"\x03ac")
write("query_fuzz", "unknown", b"\x01voltage")

# --- sim_unit_fuzz ([scenario] steps: [op][cid1 sel][cid2][n][data]) ---

def cmd(cid1_sel, cid2, data=b"", other=False):
    return bytes([0x40 if other else 0, cid1_sel, cid2, len(data)]) + data

round_cmds = (cmd(0, 0x41, b"\x01") + cmd(0, 0x43, b"\x01") + cmd(0, 0x44, b"\x01") + cmd(1, 0x41)
              + cmd(1, 0x43) + cmd(1, 0x44) + cmd(2, 0x41) + cmd(2, 0x44))
for i, name in enumerate(["default", "ac-outage", "module-faults", "two-dc", "forty-modules", "faulty-line"]):
    write("sim_unit_fuzz", "rounds_" + name, bytes([i]) + round_cmds * 3)
write("sim_unit_fuzz", "controls",
      bytes([0]) + cmd(1, 0x4E, bytes(7)) + cmd(2, 0x48, b"\xdc" + f(53.5)) + cmd(1, 0x45, b"\xe5\x01")
      + cmd(0, 0x41, b"\x01", True) + bytes([0x80, 6]) + b"~20014")

# --- scenario_fuzz: the shipped scenarios ---

for path in sorted(glob.glob(os.path.join(here, "..", "sim", "scenarios", "*.json"))):
    d = os.path.join(top, "scenario_fuzz")
    os.makedirs(d, exist_ok=True)
    shutil.copyfile(path, os.path.join(d, os.path.basename(path)))

# --- options_fuzz ([program][arguments separated by zero bytes]) ---

def argv(prog, *args):
    return bytes([prog]) + b"\x00".join(a.encode() for a in args)

write("options_fuzz", "host_full", argv(0, "--port", "sim", "--scenario", "ac-outage", "--rounds", "3",
                                        "--id=7", "--query", "out_v", "--control", "300:abcdefg",
                                        "--control-hex", "310:7b7d", "--json", "--history", "h.db",
                                        "--cache", "c.bin", "--events", "e.jsonl", "--baud", "9600"))
write("options_fuzz", "host_help", argv(0, "--help"))
write("options_fuzz", "record_db_row", argv(1, "--db", "h.db", "--row", "2", "--json"))
write("options_fuzz", "record_file", argv(1, "--all", "image.bin"))
write("options_fuzz", "record_list", argv(1, "--db=h.db", "--list"))
write("options_fuzz", "sim_tcp", argv(2, "--tcp", "127.0.0.1:0", "--scenario", "two-dc", "--address", "3",
                                      "--baud", "9600", "--log", "-", "--json"))
write("options_fuzz", "sim_missing_value", argv(2, "--scenario"))

# --- history_fuzz ([mode][file]) ---

SCHEMA = ("CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, time TEXT NOT NULL, "
          "unix_time INTEGER NOT NULL, data_id INTEGER NOT NULL, record BLOB NOT NULL)")


def database(rows, schema=SCHEMA):
    path = os.path.join(top, "history_fuzz", ".tmp.db")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        os.unlink(path)
    db = sqlite3.connect(path)
    db.execute("PRAGMA page_size=512")
    db.execute(schema)
    for r in rows:
        db.execute("INSERT INTO history(time, unix_time, data_id, record) VALUES(?,?,?,?)", r)
    db.commit()
    db.close()
    with open(path, "rb") as fh:
        data = fh.read()
    os.unlink(path)
    return data

two = database([("2026-01-01 00:00:00", 1767225600, 1, image()),
                ("2026-01-01 00:00:02", 1767225602, 1, image(True))])
write("history_fuzz", "list", bytes([0]) + two)
write("history_fuzz", "last_json", bytes([1 | 4]) + two)
write("history_fuzz", "row2_all", bytes([2 | 8 | (1 << 4)]) + two)
write("history_fuzz", "short_record", bytes([1]) + database([("2026-01-01 00:00:00", 0, 1, b"abc")]))
write("history_fuzz", "foreign_table", bytes([0]) + database([], "CREATE TABLE history (a, b)"))
write("history_fuzz", "image_file", bytes([3]) + image())
# request_scan_fuzz: a byte that seeds the cuts, then what a client sends.
post = b"POST /api/devices/u1/control HTTP/1.1\r\n"
write("request_scan_fuzz", "get", b"\x01GET / HTTP/1.1\r\nHost: x\r\nRange: bytes=0-,0-\r\n\r\n")
write("request_scan_fuzz", "length", b"\x07" + post + b"Content-Length: 5\r\n\r\nhello")
write("request_scan_fuzz", "chunked", b"\x03" + post + b"Expect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n"
      b"3;x=y\r\nabc\r\n2\r\nde\r\n0\r\n\r\n")
write("request_scan_fuzz", "pipelined", b"\x05GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n")
write("request_scan_fuzz", "many_fields", b"\x02GET / HTTP/1.1\r\n" + b"".join(b"F%d: v\r\n" % i for i in range(6)) + b"\r\n")
write("request_scan_fuzz", "long_field_at_the_head_bound",
      b"\x09GET /" + b"p" * 50 + b" HTTP/1.1\r\nA: " + b"1" * 58 + b"\r\nB: " + b"2" * 58 + b"\r\nC: " + b"3" * 90 + b"\r\n\r\n")
write("request_scan_fuzz", "chunk_too_large", b"\x04" + post + b"Transfer-Encoding: chunked\r\n\r\n21\r\n")
write("request_scan_fuzz", "both_lengths", b"\x06" + post + b"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n")
print("wrote seeds to %s" % top)
