#!/usr/bin/env python3
"""Writes tests/velnor/support/math_fixture.bin (or the path given): 1,000
arguments per function of the script class Math and what Python's math
module gives for them, with the C library's results where math raises
instead (domain errors give NaN, poles and
overflows the signed infinity).

Layout, little-endian: 1,000 argument doubles; for each of abs, acos, asin,
atan, cos, sin, tan, log, log10, sqrt, floor, rint the 1,000 result doubles;
round's 1,000 signed 64-bit integers; then for each of atan2, max, min, pow
1,000 first arguments, 1,000 second arguments and 1,000 result doubles.
"""
import math
import random
import struct
import sys

COUNT = 1000
INT64_MIN = -(1 << 63)


def edge_values():
    values = [0.0, -0.0, math.inf, -math.inf, math.nan, 5e-324, -5e-324, 2.2250738585072009e-308,
              -2.2250738585072009e-308, 1e-310, -1e-310, 2.0 ** 53, -(2.0 ** 53), 2.0 ** 53 + 2, -(2.0 ** 53) - 2,
              2.0 ** 63, -(2.0 ** 63), 2.0 ** 63 - 1024, -(2.0 ** 63) + 1024, 1e300, -1e300, 1.0, -1.0, 2.0, -2.0,
              0.1, -0.1, 1e-10, -1e-10, 10.0, 100.0, 1e15, 0.99999999999999989, 1.0000000000000002,
              1.7976931348623157e308, -1.7976931348623157e308]
    values += [k / 2.0 for k in range(-20, 21)]
    values += [k + d for k in range(-5, 6) for d in (-2.0 ** -40, 2.0 ** -40)]
    return values


def arguments(rng):
    values = edge_values()
    while len(values) < COUNT:
        kind = rng.randrange(4)
        if kind == 0:
            values.append(rng.uniform(-10.0, 10.0))
        elif kind == 1:
            values.append(rng.uniform(-1.0, 1.0))
        elif kind == 2:
            values.append(rng.choice((-1.0, 1.0)) * 10.0 ** rng.uniform(-300, 300))
        else:
            values.append(rng.uniform(-1e6, 1e6))
    return values[:COUNT]


def is_odd_integer(b):
    return math.isfinite(b) and b == math.floor(b) and abs(b) < 2.0 ** 53 and int(b) % 2 == 1


def c_pow(a, b):
    try:
        return math.pow(a, b)
    except ValueError:
        if a == 0.0:
            # A pole: the infinity takes the base's sign for an odd integer.
            if is_odd_integer(b):
                return math.copysign(math.inf, a)
            return math.inf
        return math.nan
    except OverflowError:
        if a < 0 and is_odd_integer(b):
            return -math.inf
        return math.inf


def c_log(f, a):
    if a == 0.0:
        return -math.inf
    try:
        return f(a)
    except ValueError:
        return math.nan


def c_unary(f, a):
    try:
        return f(a)
    except (ValueError, OverflowError):
        return math.nan


def round_int64(a):
    if not (-(2.0 ** 63) <= a < 2.0 ** 63):
        return INT64_MIN
    return round(a)  # ties to even, as the processor's default mode


def c_floor(a):
    if not math.isfinite(a):
        return a
    return float(math.floor(a)) if a != 0.0 else a


def c_max(a, b):
    return a if a > b else b


def c_min(a, b):
    return a if a < b else b


UNARY = [
    ('abs', lambda a: math.fabs(a)),
    ('acos', lambda a: c_unary(math.acos, a)),
    ('asin', lambda a: c_unary(math.asin, a)),
    ('atan', lambda a: c_unary(math.atan, a)),
    ('cos', lambda a: c_unary(math.cos, a)),
    ('sin', lambda a: c_unary(math.sin, a)),
    ('tan', lambda a: c_unary(math.tan, a)),
    ('log', lambda a: c_log(math.log, a)),
    ('log10', lambda a: c_log(math.log10, a)),
    ('sqrt', lambda a: c_unary(math.sqrt, a)),
    ('floor', c_floor),
    ('rint', lambda a: float(round_int64(a))),
]

BINARY = [('atan2', math.atan2), ('max', c_max), ('min', c_min), ('pow', c_pow)]


def main(path):
    rng = random.Random(20261218)
    args = arguments(rng)
    out = bytearray()
    out += struct.pack('<%dd' % COUNT, *args)
    for _, f in UNARY:
        out += struct.pack('<%dd' % COUNT, *[f(a) for a in args])
    out += struct.pack('<%dq' % COUNT, *[round_int64(a) for a in args])
    for name, f in BINARY:
        firsts = arguments(rng)
        seconds = list(args)
        rng.shuffle(seconds)
        if name == 'pow':
            # Exponents of a useful size, and a few integral ones.
            seconds = [s if abs(s) <= 64 or not math.isfinite(s) else math.fmod(s, 16.0) for s in seconds]
        out += struct.pack('<%dd' % COUNT, *firsts)
        out += struct.pack('<%dd' % COUNT, *seconds)
        out += struct.pack('<%dd' % COUNT, *[f(a, b) for a, b in zip(firsts, seconds)])
    with open(path, 'wb') as f:
        f.write(out)


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else "tests/velnor/support/math_fixture.bin")
