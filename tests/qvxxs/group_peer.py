#!/usr/bin/env python3
"""An independent model of the packed and single-precision groups.

For every sub-operation of the groups 0xE2 (packed integers), 0xE3 (packed
with an immediate), 0xE4 (singles and four-lane vectors) and 0xE5 (vector
select) the script draws 200 operand pairs and computes the result from the
machine's rules alone: explicit lane and saturation rules for the integers,
and for the singles IEEE arithmetic computed in double precision and
rounded to single (nearest, ties to even), which is exact for these
operations.  NaN rules: a NaN operand comes back quiet; an invalid
operation gives the default NaN 0xFFC00000; max and min give s unless the
relation holds; conversions to 32-bit integers give 0x80000000 for NaN and
values out of range.  No lane has two NaN operands (which of two NaNs wins
is the processor's own choice).  Output, next to this script:

    python3 tests/qvxxs/group_peer.py
"""
import ctypes
import math
import os
import random
import struct

ROWS = 200
M64 = (1 << 64) - 1

# ---- lanes ------------------------------------------------------------------


def lanes(v, bits):
    n = 64 // bits
    m = (1 << bits) - 1
    return [(v >> (bits * k)) & m for k in range(n)]


def join(values, bits):
    m = (1 << bits) - 1
    r = 0
    for k, x in enumerate(values):
        r |= (x & m) << (bits * k)
    return r


def signed(x, bits):
    return x - (1 << bits) if x >> (bits - 1) else x


def clamp(x, low, high):
    return max(low, min(high, x))


def lanewise(d, s, bits, op, sign=False):
    a, b = lanes(d, bits), lanes(s, bits)
    if sign:
        a = [signed(x, bits) for x in a]
        b = [signed(x, bits) for x in b]
    return join([op(x, y) for x, y in zip(a, b)], bits)


def truth(c):
    return -1 if c else 0


def packed_ops():
    ops = {}
    sat = {1: ((0, 255), (-128, 127)), 2: ((0, 65535), (-32768, 32767))}
    for base, sub in ((0, False), (16, True)):
        f = (lambda x, y: x - y) if sub else (lambda x, y: x + y)
        ops[base + 0] = lambda d, s, f=f: lanewise(d, s, 8, lambda x, y: clamp(f(x, y), 0, 255))
        ops[base + 1] = lambda d, s, f=f: lanewise(d, s, 8, lambda x, y: clamp(f(x, y), -128, 127), True)
        ops[base + 2] = lambda d, s, f=f: lanewise(d, s, 8, f)
        ops[base + 3] = lambda d, s, f=f: lanewise(d, s, 16, lambda x, y: clamp(f(x, y), 0, 65535))
        ops[base + 4] = lambda d, s, f=f: lanewise(d, s, 16, lambda x, y: clamp(f(x, y), -32768, 32767), True)
        ops[base + 5] = lambda d, s, f=f: lanewise(d, s, 16, f)
        ops[base + 6] = lambda d, s, f=f: lanewise(d, s, 32, f)
    ops[32] = lambda d, s: join([x >> (s & 15) for x in lanes(d, 16)], 16)
    ops[33] = lambda d, s: join([x >> (s & 31) for x in lanes(d, 32)], 32)
    ops[40] = lambda d, s: join([signed(x, 16) >> (s & 15) for x in lanes(d, 16)], 16)
    ops[41] = lambda d, s: join([signed(x, 32) >> (s & 31) for x in lanes(d, 32)], 32)
    ops[48] = lambda d, s: join([x << (s & 15) for x in lanes(d, 16)], 16)
    ops[49] = lambda d, s: join([x << (s & 31) for x in lanes(d, 32)], 32)
    rel = [lambda x, y: x != y, lambda x, y: x == y, lambda x, y: x < y,
           lambda x, y: x <= y, lambda x, y: x > y, lambda x, y: x >= y]
    for i, r in enumerate(rel):
        for k, bits in enumerate((8, 16, 32)):
            ops[64 + 8 * i + k] = lambda d, s, r=r, bits=bits: lanewise(d, s, bits, lambda x, y: truth(r(x, y)), True)
    ops[128] = lambda d, s: lanewise(d, s, 16, lambda x, y: x * y, True)
    ops[129] = lambda d, s: lanewise(d, s, 16, lambda x, y: (x * y) >> 16, True)
    ops[130] = lambda d, s: lanewise(d, s, 16, lambda x, y: (x * y) >> 16)

    def madd(d, s):
        a = [signed(x, 16) for x in lanes(d, 16)]
        b = [signed(x, 16) for x in lanes(s, 16)]
        return join([a[0] * b[0] + a[1] * b[1], a[2] * b[2] + a[3] * b[3]], 32)
    ops[131] = madd
    ops[144] = lambda d, s: join([v for k in range(4) for v in (lanes(d, 8)[k], lanes(s, 8)[k])], 8)
    ops[145] = lambda d, s: join([v for k in range(2) for v in (lanes(d, 16)[k], lanes(s, 16)[k])], 16)
    ops[146] = lambda d, s: join([lanes(d, 32)[0], lanes(s, 32)[0]], 32)

    def pack(d, s, bits, low, high):
        values = [signed(x, bits) for x in lanes(d, bits) + lanes(s, bits)]
        return join([clamp(x, low, high) for x in values], bits // 2)
    ops[160] = lambda d, s: pack(d, s, 16, -128, 127)
    ops[161] = lambda d, s: pack(d, s, 16, 0, 255)
    ops[162] = lambda d, s: pack(d, s, 32, -32768, 32767)
    return ops


def immediate_ops():
    return {
        0: lambda s, i: join([x >> (i & 15) for x in lanes(s, 16)], 16),
        1: lambda s, i: join([x >> (i & 31) for x in lanes(s, 32)], 32),
        8: lambda s, i: join([signed(x, 16) >> (i & 15) for x in lanes(s, 16)], 16),
        9: lambda s, i: join([signed(x, 32) >> (i & 31) for x in lanes(s, 32)], 32),
        16: lambda s, i: join([x << (i & 15) for x in lanes(s, 16)], 16),
        17: lambda s, i: join([x << (i & 31) for x in lanes(s, 32)], 32),
        32: lambda s, i: join([lanes(s, 16)[(i >> (2 * k)) & 3] for k in range(4)], 16),
    }

# ---- singles -------------------------------------------------------------------

DEFAULT_NAN = 0xFFC00000


def f32(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def is_nan(bits):
    return (bits & 0x7F800000) == 0x7F800000 and (bits & 0x7FFFFF) != 0


def quiet(bits):
    return bits | 0x00400000


def bits32(x):
    """The single nearest to the double x (ties to even), as bits."""
    if math.isnan(x):
        return DEFAULT_NAN
    return struct.unpack("<I", struct.pack("<f", ctypes.c_float(x).value))[0]


def arithmetic(op):
    def run(a, b):
        if is_nan(a):
            return quiet(a)
        if is_nan(b):
            return quiet(b)
        x, y = f32(a), f32(b)
        try:
            r = op(x, y)
        except ZeroDivisionError:
            if x == 0 or math.isnan(x):
                return DEFAULT_NAN
            sign = math.copysign(1, x) * math.copysign(1, y)
            return bits32(math.copysign(math.inf, sign))
        return bits32(r)
    return run


def sqrt32(b):
    if is_nan(b):
        return quiet(b)
    x = f32(b)
    if x < 0:
        return DEFAULT_NAN
    return bits32(math.sqrt(x))


add32 = arithmetic(lambda x, y: x + y)
sub32 = arithmetic(lambda x, y: x - y)
mul32 = arithmetic(lambda x, y: x * y)
div32 = arithmetic(lambda x, y: x / y)
ONE = 0x3F800000


def rcp32(b):
    return div32(ONE, b)


def rsqrt32(b):
    return div32(ONE, sqrt32(b))


def max32(a, b):
    return a if not is_nan(a) and not is_nan(b) and f32(a) > f32(b) else b


def min32(a, b):
    return a if not is_nan(a) and not is_nan(b) and f32(a) < f32(b) else b


SCALAR = [lambda a, b: add32(a, b), lambda a, b: sub32(a, b), lambda a, b: mul32(a, b), lambda a, b: div32(a, b),
          lambda a, b: sqrt32(b), lambda a, b: rcp32(b), lambda a, b: rsqrt32(b), lambda a, b: b & 0x7FFFFFFF,
          max32, min32]


def compare(rel):
    def run(a, b):
        if is_nan(a) or is_nan(b):
            return 0xFFFFFFFF if rel == "ne" else 0
        x, y = f32(a), f32(b)
        r = {"ne": x != y, "eq": x == y, "lt": x < y, "le": x <= y, "gt": x > y, "ge": x >= y}[rel]
        return 0xFFFFFFFF if r else 0
    return run


def to_int32(b):
    if is_nan(b) or math.isinf(f32(b)):
        return 0x80000000
    r = round(f32(b))  # ties to even
    if r < -2 ** 31 or r > 2 ** 31 - 1:
        return 0x80000000
    return r & 0xFFFFFFFF


def from_int32(v):
    return bits32(float(signed(v, 32)))


def double_to_single(v):
    if (v >> 52) & 0x7FF == 0x7FF and v & ((1 << 52) - 1):
        return ((v >> 32) & 0x80000000) | 0x7FC00000 | ((v >> 29) & 0x7FFFFF)
    return bits32(struct.unpack("<d", struct.pack("<Q", v))[0])


def single_to_double(b):
    if is_nan(b):
        return ((b & 0x80000000) << 32) | 0x7FF8000000000000 | ((b & 0x7FFFFF) << 29)
    return struct.unpack("<Q", struct.pack("<d", f32(b)))[0]


def vector_op(f, d0, d1, s0, s1):
    """The result pair of sub-operation f of 0xE4, or None when undefined."""
    dl = lanes(d0, 32) + lanes(d1, 32)
    sl = lanes(s0, 32) + lanes(s1, 32)
    if f < 10:
        return ((d0 & 0xFFFFFFFF00000000) | SCALAR[f](dl[0], sl[0]), d1)
    if 16 <= f < 26:
        r = [SCALAR[f - 16](a, b) for a, b in zip(dl, sl)]
    elif 32 <= f < 38:
        rel = compare(["ne", "eq", "lt", "le", "gt", "ge"][f - 32])
        r = [rel(a, b) for a, b in zip(dl, sl)]
    elif f == 40:
        return (s0, s1)
    elif f == 41:
        return (d0 & s0, d1 & s1)
    elif f == 42:
        return (d0 | s0, d1 | s1)
    elif f == 43:
        return (d0 ^ s0, d1 ^ s1)
    elif f == 48:
        return (join([to_int32(x) for x in sl[:2]], 32), 0)
    elif f == 49:
        return (join([from_int32(x) for x in sl[:2]], 32), 0)
    elif f == 50:
        return (join([double_to_single(s0), double_to_single(s1)], 32), 0)
    elif f == 51:
        return (single_to_double(sl[0]), single_to_double(sl[1]))
    elif f == 52:
        return (join([clamp(signed(to_int32(x), 32), -32768, 32767) for x in sl], 16), 0)
    elif f == 53:
        return tuple(join(p, 32) for p in ((bits32(float(signed(w, 16))) for w in lanes(s0, 16)[:2]),
                                           (bits32(float(signed(w, 16))) for w in lanes(s0, 16)[2:])))
    elif f == 54:
        r = [to_int32(x) for x in sl]
    elif f == 55:
        r = [from_int32(x) for x in sl]
    else:
        return None
    return (join(r[:2], 32), join(r[2:], 32))

# ---- operands ----------------------------------------------------------------------

INT_EDGES = {8: [0, 1, 0x7F, 0x80, 0xFF, 0xFE, 0x81],
             16: [0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x8001],
             32: [0, 1, 0x7FFF, 0x8000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x80000001]}
FLOAT_SPECIALS = [0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC00000, 0x7FC12345, 0xFFC00001,
                  0x7F800001, 0x7FA00000, 0x00000001, 0x80000001, 0x007FFFFF, 0x00800000, 0x7F7FFFFF,
                  0xFF7FFFFF, 0x3F800000, 0xBF800000, 0x3F000000, 0x4F000000, 0xCF000000, 0x4EFFFFFF,
                  0x46FFFE00, 0xC7000100, 0x3FC00000, 0x40200000, 0xBFC00000]


def int_operand(rng):
    kind = rng.random()
    if kind < 0.4:
        bits = rng.choice((8, 16, 32))
        return join([rng.choice(INT_EDGES[bits]) for _ in range(64 // bits)], bits)
    if kind < 0.5:
        return rng.choice((0, M64, 0x8000000000000000, 0x7FFFFFFFFFFFFFFF))
    return rng.getrandbits(64)


def float_lane(rng):
    kind = rng.random()
    if kind < 0.3:
        return rng.choice(FLOAT_SPECIALS)
    if kind < 0.6:
        # Numbers of moderate size, halves and quarters (rounding ties).
        x = rng.randint(-1 << 20, 1 << 20) / rng.choice((1, 2, 4, 8, 1024))
        return bits32(x)
    if kind < 0.7:
        return rng.getrandbits(23) | rng.choice((0, 0x80000000))  # denormals
    return rng.getrandbits(32)


def float_pair(rng):
    """Two operand pairs (d0, d1, s0, s1) without a lane of two NaNs."""
    dl = [float_lane(rng) for _ in range(4)]
    sl = [float_lane(rng) for _ in range(4)]
    for k in range(4):
        if is_nan(dl[k]) and is_nan(sl[k]):
            sl[k] = 0x3F800000
    return join(dl[:2], 32), join(dl[2:], 32), join(sl[:2], 32), join(sl[2:], 32)


def double_operand(rng):
    kind = rng.random()
    if kind < 0.3:
        return rng.choice((0, 0x8000000000000000, 0x7FF0000000000000, 0x7FF8000000000001, 0x0000000000000001,
                           0x47EFFFFFE0000000, 0x47EFFFFFF0000000, 0x3FD5555555555555, 0x36A0000000000000))
    if kind < 0.6:
        return struct.unpack("<Q", struct.pack("<d", rng.uniform(-1e6, 1e6)))[0]
    return rng.getrandbits(64)

# ---- the table -------------------------------------------------------------------------


def main():
    rng = random.Random(0x4B32)
    rows = []
    for f, op in sorted(packed_ops().items()):
        for _ in range(ROWS):
            d = int_operand(rng)
            s = int_operand(rng) if f not in (32, 33, 40, 41, 48, 49) or rng.random() < 0.3 else rng.randint(0, 40)
            rows.append((0xE2, f, d, 0, s, 0, 0, op(d, s) & M64, 0))
    for f, op in sorted(immediate_ops().items()):
        for _ in range(ROWS):
            s = int_operand(rng)
            i = rng.randint(0, 255)
            rows.append((0xE3, f, 0, 0, s, 0, i, op(s, i) & M64, 0))
    for f in list(range(10)) + list(range(16, 26)) + list(range(32, 38)) + list(range(40, 44)) + list(range(48, 56)):
        for _ in range(ROWS):
            d0, d1, s0, s1 = float_pair(rng)
            if f == 50:
                s0, s1 = double_operand(rng), double_operand(rng)
            if f in (49, 53, 55) and rng.random() < 0.5:
                s0, s1 = int_operand(rng), int_operand(rng)
            r0, r1 = vector_op(f, d0, d1, s0, s1)
            rows.append((0xE4, f, d0, d1, s0, s1, 0, r0 & M64, r1 & M64))
    for _ in range(ROWS):
        d0, d1, s0, s1 = int_operand(rng), int_operand(rng), int_operand(rng), int_operand(rng)
        m0, m1 = int_operand(rng), int_operand(rng)
        rows.append((0xE5, 0, d0, d1, s0, s1, (m0, m1), (s0 & m0) | (d0 & ~m0 & M64), (s1 & m1) | (d1 & ~m1 & M64)))
    for _ in range(ROWS):
        d0, d1, s0, s1 = int_operand(rng), int_operand(rng), int_operand(rng), int_operand(rng)
        b = rng.randint(0, 255)
        sl = lanes(s0, 32) + lanes(s1, 32)
        r = [sl[(b >> (2 * k)) & 3] for k in range(4)]
        rows.append((0xE5, 1, d0, d1, s0, s1, b, join(r[:2], 32), join(r[2:], 32)))

    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "group_peer_fixtures.h")
    with open(out, "w") as f:
        f.write("// Written by group_peer.py: operands and results of the packed and\n"
                "// single-precision groups (group, f, d, d+1, s, s+1, immediate or mask\n"
                "// pair, result d, result d+1).  Do not edit; run the script.\n"
                "#pragma once\n\n#include <cstdint>\n\nnamespace qvxxs_test {\n\n"
                "struct GroupPeerRow\n{\n    uint8_t nGroup, nFunction;\n"
                "    uint64_t d0, d1, s0, s1, m0, m1, r0, r1;\n};\n\n"
                "// clang-format off\n"
                "const GroupPeerRow kGroupPeerRows[] = {\n")
        for g, fn, d0, d1, s0, s1, extra, r0, r1 in rows:
            m0, m1 = extra if isinstance(extra, tuple) else (extra, 0)
            f.write("    {0x%X,%d,0x%X,0x%X,0x%X,0x%X,0x%X,0x%X,0x%X,0x%X},\n" % (g, fn, d0, d1, s0, s1, m0, m1, r0, r1))
        f.write("};\n// clang-format on\n\n} // namespace qvxxs_test\n")


if __name__ == "__main__":
    main()
