#!/usr/bin/env python3
"""Writes the seed inputs of decoders_fuzz: one well-formed answer per
decoder, and a few with counts above capacity or cut short.

Input layout: [selector][setup][answer...]; selector % 10 picks the decoder
(order as in decoders_fuzz.cpp), selector // 10 shortens the length.
"""
import os
import struct
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "corpus", "decoders_fuzz")
os.makedirs(out, exist_ok=True)


def f(x):
    return struct.pack("<f", x)


def ac_analog(n, u=0):
    b = bytes([n])
    for k in range(n):
        b += f(230.0 + k) + f(231.0) + b"\x20\x20\x20\x20" + f(50.0) + bytes([u]) + b"\x00" * (4 * u)
    return b + f(1.0) + b"\xff\xff\xff\xff" + f(3.0)


def rc_analog(n, u=4):
    b = b"\x11" + f(53.5) + bytes([n])
    for j in range(n):
        b += f(20.0 + j) + bytes([u]) + b"\x7f\x7f\x7f\x7f" * u
    return b


def dc_analog(m, n, p):
    return (f(53.5) + f(2.5) + bytes([m]) + f(1.0) * m + bytes([n]) + f(2.0) * n + bytes([p])
            + b"\xff\xff\xff\xff" * min(p, 6))


def dc_alarm(a, b):
    return b"\x01" + bytes([a]) + bytes(range(a)) + bytes([b]) + b"\x02" * b


seeds = {
    "ac_analog_2ch": (0, 0, ac_analog(2)),
    "ac_analog_3ch_user": (0, 0, ac_analog(3, 2)),
    "ac_analog_short": (10, 0, ac_analog(2)),
    "ac_status": (1, 0, bytes([2, 1, 2, 3, 7, 8, 9])),
    "ac_status_user5_short": (41, 0, bytes([1, 0, 5, 1, 1, 1, 1, 1])),
    "ac_alarm": (2, 0, bytes([1]) + (bytes([1, 2, 3, 4, 2, 9, 9, 8]) + bytes(range(8))) * 2 + b"\x0a\x0b\x0c"),
    "rc_analog_2": (3, 0, rc_analog(2)),
    "rc_analog_41": (3, 0, rc_analog(41, 2)),
    "rc_status_42": (4, 42, b"\x00\x2a" + b"\x01\x02\x03\x01\x05" * 42),
    "rc_alarm_3": (5, 3, b"\x00\x03" + b"\x0f\x04\x01\x02\x03\x04" * 3),
    "dc_analog": (6, 1, dc_analog(2, 3, 1)),
    "dc_analog_p6": (6, 10, dc_analog(4, 7, 6)),
    "dc2_analog": (7, 1, dc_analog(3, 6, 5)),
    "dc_alarm_70": (8, 0, dc_alarm(70, 2)),
    "dc2_alarm_short": (29, 0, dc_alarm(10, 20)),
}
for name, (selector, setup, answer) in seeds.items():
    with open(os.path.join(out, name), "wb") as fh:
        fh.write(bytes([selector, setup]) + answer)
print("wrote %d seeds to %s" % (len(seeds), out))
