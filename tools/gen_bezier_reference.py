#!/usr/bin/env python3
"""Writes tests/threed/bezier_reference.h: the results of the curve helpers
over 10,000 seeded random curves, computed in IEEE double precision with the
helpers' own term order.

The curves are not stored.  Both this script and the test draw them from the
same splitmix64 sequence (seed SEED), so the header only carries what the
engine must reproduce: a 64-bit FNV-1a digest of every block of BLOCK curves'
results, and the results of the first FULL curves in full, so that a
mismatch can be told apart from a drawing fault and located.

Curve k: draw r; with r % 50 == 0 the curve has r2 % 4 values (no segment);
else n = 1 + r2 % 40 segments and 3n + 1 + (r3 % 3 if r3 % 5 == 0 else 0)
values (surplus values past the last whole segment are ignored).  Each value
is (x, y, z), three draws of unit(r) * 2000 - 1000 with
unit(r) = (r >> 11) * 2^-53.  The parameter: draw r; when r % 4 == 0 it is a
segment boundary j / n (j = next % (n + 1)), else unit(next) * 2 - 0.5.

Per curve the results are: the segment index of the search (as a 32-bit
word, 0xFFFFFFFF without a segment) and the parameter inside it, the scalar
curve of the x values, the 2D curve of (x, y) and the 3D curve of (x, y, z):
8 numbers, hashed as the 4 bytes of the index and then the 8 little-endian
bytes of each double.
"""
import os
import struct

SEED = 0x5EED0B3217C0FFEE
COUNT, BLOCK, FULL = 10000, 100, 24
MASK = (1 << 64) - 1


class SplitMix64:
    def __init__(self, seed):
        self.state = seed

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def unit(self):
        return float(self.next() >> 11) * (1.0 / 9007199254740992.0)


def draw_curve(rng):
    r = rng.next()
    if r % 50 == 0:
        count = rng.next() % 4
        n = 1
    else:
        n = 1 + rng.next() % 40
        r3 = rng.next()
        count = 3 * n + 1 + (r3 % 3 if r3 % 5 == 0 else 0)
    values = [(rng.unit() * 2000.0 - 1000.0, rng.unit() * 2000.0 - 1000.0, rng.unit() * 2000.0 - 1000.0)
              for _ in range(count)]
    if rng.next() % 4 == 0:
        t = float(rng.next() % (n + 1)) / float(n)
    else:
        t = rng.unit() * 2.0 - 0.5
    return values, t


def find_segment(n, t):
    i = 0
    while i + 1 < n and not (float(i + 1) / float(n) >= t):
        i += 1
    return i, (t - float(i) / float(n)) * float(n)


def weights(u):
    v = 1.0 - u
    return (v * v * v, 3.0 * u * v * v, 3.0 * u * u * v, u * u * u)


def evaluate(values, t, dims):
    n = (len(values) - 1) // 3 if len(values) >= 4 else 0
    if n == 0:
        return 0xFFFFFFFF, t, (0.0,) * dims
    i, u = find_segment(n, t)
    w = weights(u)
    p = values[3 * i:3 * i + 4]
    out = []
    for d in range(dims):
        s = p[0][d] * w[0]
        s = s + p[1][d] * w[1]
        s = s + p[2][d] * w[2]
        s = s + p[3][d] * w[3]
        out.append(s)
    return i, u, tuple(out)


def results(values, t):
    index, u, scalar = evaluate(values, t, 1)
    _, _, v2 = evaluate(values, t, 2)
    _, _, v3 = evaluate(values, t, 3)
    return index, (u,) + scalar + v2 + v3


def fnv1a(digest, data):
    for b in data:
        digest = ((digest ^ b) * 0x100000001B3) & MASK
    return digest


def main():
    rng = SplitMix64(SEED)
    digests, full = [], []
    digest = 0xCBF29CE484222325
    for k in range(COUNT):
        values, t = draw_curve(rng)
        index, numbers = results(values, t)
        digest = fnv1a(digest, struct.pack('<I', index) + b''.join(struct.pack('<d', x) for x in numbers))
        if k < FULL:
            full.append((index, numbers))
        if (k + 1) % BLOCK == 0:
            digests.append(digest)
            digest = 0xCBF29CE484222325
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = os.path.join(root, 'tests', 'threed', 'bezier_reference.h')
    with open(path, 'w', encoding='utf-8', newline='\n') as out:
        out.write('// Written by tools/gen_bezier_reference.py; do not edit.\n')
        out.write('// The curve helpers\' results over seeded random curves (see the script).\n')
        out.write('#pragma once\n\n#include <cstdint>\n\n// clang-format off\nnamespace bezier_reference {\n\n')
        out.write('constexpr uint64_t kSeed = 0x%016XULL;\n' % SEED)
        out.write('constexpr uint32_t kCount = %d, kBlock = %d, kFull = %d;\n\n' % (COUNT, BLOCK, FULL))
        out.write('// FNV-1a 64 of each block of kBlock curves\' results.\n')
        out.write('constexpr uint64_t kBlockDigests[%d] = {\n' % len(digests))
        for j in range(0, len(digests), 4):
            out.write('    ' + ', '.join('0x%016XULL' % d for d in digests[j:j + 4]) + ',\n')
        out.write('};\n\n')
        out.write('struct FullResult\n{\n    uint32_t index;\n    // u, scalar, 2D x y, 3D x y z, as bit patterns.\n'
                  '    uint64_t bits[7];\n};\n\n')
        out.write('constexpr FullResult kFullResults[%d] = {\n' % FULL)
        for index, numbers in full:
            bits = ', '.join('0x%016XULL' % struct.unpack('<Q', struct.pack('<d', x))[0] for x in numbers)
            out.write('    {0x%08X, {%s}},\n' % (index, bits))
        out.write('};\n\n} // namespace bezier_reference\n// clang-format on\n')


if __name__ == '__main__':
    main()
