#!/usr/bin/env python3
"""Peer of threed_math_peer_test.sh: numpy recomputes the 3D math results.

  threed_math_peer.py FILE

FILE holds one case a line as threed_math_peer_dump writes it.  The
operations' own formulas, rewritten here step by step (float32 products and
sums, float64 square roots and reciprocals rounded once to float32), must
agree bit for bit for the 3x3 cofactor inverse, normalisation, ToMatrix,
FromMatrix and Lerp; numpy.linalg.inv and numpy.linalg.det must agree within
1e-12 (double) and 1e-5 relative (single) on well-conditioned matrices; slerp
and the Rodrigues forms are held against their closed forms.  The
conversions between the precisions must give numpy's float32 of each double
and float64 of each float, bit for bit (halfway values, values beyond the
float range, subnormals and NaN among them).
"""
import struct
import sys

import numpy as np

f32 = np.float32
f64 = np.float64
ONE, TWO, FOUR = f32(1), f32(2), f32(4)


def decode(word):
    if len(word) == 8:
        return f32(struct.unpack('<f', struct.pack('<I', int(word, 16)))[0])
    return f64(struct.unpack('<d', struct.pack('<Q', int(word, 16)))[0])


def same(a, b):
    """Bit-for-bit equality of two values of one width."""
    if isinstance(a, np.float32):
        return np.asarray(a, np.float32).view(np.uint32) == np.asarray(b, np.float32).view(np.uint32)
    return np.asarray(a, np.float64).view(np.uint64) == np.asarray(b, np.float64).view(np.uint64)


def root(s):
    return np.sqrt(f64(s))


def rnd(v, kind):
    return kind(v)


def inverse3(m, kind):
    a00, a01, a02, a10, a11, a12, a20, a21, a22 = m
    c00 = a11 * a22 - a21 * a12
    det = (a12 * a20 - a10 * a22) * a01 + c00 * a00 + (a21 * a10 - a11 * a20) * a02
    r = kind(f64(1.0) / f64(det))
    if np.isinf(r):
        r = kind(0)
    return [c00 * r, (a21 * a02 - a22 * a01) * r, (a01 * a12 - a11 * a02) * r,
            (a12 * a20 - a22 * a10) * r, (a22 * a00 - a02 * a20) * r, (a02 * a10 - a12 * a00) * r,
            (a21 * a10 - a11 * a20) * r, (a01 * a20 - a21 * a00) * r, (a11 * a00 - a01 * a10) * r]


def normalize3(v, kind):
    x, y, z = v
    s = x * x + y * y + z * z
    if s < np.finfo(kind).tiny:
        largest = max(abs(x), abs(y), abs(z))
        if not largest > 0:
            return [x, y, z]
        e = int(np.frexp(largest)[1])
        x, y, z = (kind(np.ldexp(c, -e)) for c in (x, y, z))
        s = x * x + y * y + z * z
    length = root(s)
    if not length > 0:
        return [x, y, z]
    r = kind(f64(1.0) / length)
    return [x * r, y * r, z * r]


def normalize4(q, kind):
    w, x, y, z = q
    norm = kind(root(w * w + x * x + y * y + z * z))
    if not f64(norm) >= 1e-10:
        return [w, x, y, z]
    r = kind(f64(1.0) / f64(norm))
    return [w * r, x * r, y * r, z * r]


def to_matrix(q, kind):
    w, x, y, z = q
    two = kind(2)
    return [w * w + x * x - y * y - z * z, two * (x * y - w * z), two * (x * z + w * y),
            two * (x * y + w * z), w * w - x * x + y * y - z * z, two * (y * z - w * x),
            two * (x * z - w * y), two * (y * z + w * x), w * w - x * x - y * y + z * z]


def from_matrix(m, kind):
    m00, m01, m02, m10, m11, m12, m20, m21, m22 = m
    one, four, zero = kind(1), kind(4), kind(0)
    sq = [(m00 + m11 + m22 + one) / four, (m00 - m11 - m22 + one) / four,
          (m11 - m00 - m22 + one) / four, (m22 - m00 - m11 + one) / four]
    w, x, y, z = (kind(root(zero if s < zero else s)) for s in sq)
    if f64(w) < 1e-10:
        w = zero
        if f64(x) < 1e-10:
            x = zero
            if m21 + m12 < zero:
                z = -z
        else:
            if m01 + m10 < zero:
                y = -y
            if m02 + m20 < zero:
                z = -z
    elif w >= x and w >= y and w >= z:
        if m21 - m12 < zero:
            x = -x
        if m02 - m20 < zero:
            y = -y
        if m10 - m01 < zero:
            z = -z
    elif x >= y and x >= z:
        # The largest axis component's sign from its difference, the others
        # following it through the sums.
        if m21 - m12 < zero:
            x = -x
        if (m01 + m10 < zero) != (x < zero):
            y = -y
        if (m02 + m20 < zero) != (x < zero):
            z = -z
    elif y >= z:
        if m02 - m20 < zero:
            y = -y
        if (m01 + m10 < zero) != (y < zero):
            x = -x
        if (m12 + m21 < zero) != (y < zero):
            z = -z
    else:
        if m10 - m01 < zero:
            z = -z
        if (m02 + m20 < zero) != (z < zero):
            x = -x
        if (m12 + m21 < zero) != (z < zero):
            y = -y
    return normalize4([w, x, y, z], kind)


def lerp(q0, q1, t):
    d = q0[0] * q1[0] + q0[1] * q1[1] + q0[2] * q1[2] + q0[3] * q1[3]
    k = f32(-1) if d < f32(0) else ONE
    a = (ONE - t) * k
    return normalize4([a * p + t * q for p, q in zip(q0, q1)], f32)


def slerp_closed(q0, q1, t):
    """The textbook slerp along the shorter arc, in float64."""
    q0 = np.array(q0, np.float64)
    q1 = np.array(q1, np.float64)
    d = float(np.dot(q0, q1))
    if d * d >= 0.9999999999:
        return q0
    if d < 0:
        q0, d = -q0, -d
    theta = np.arccos(d)
    q = (np.sin((1 - t) * theta) * q0 + np.sin(t * theta) * q1) / np.sin(theta)
    return q / np.linalg.norm(q)


def relative(a, b):
    a = np.asarray(a, np.float64)
    b = np.asarray(b, np.float64)
    return float(np.max(np.abs(a - b) / np.maximum(1.0, np.abs(b))))


class Checker:
    def __init__(self):
        self.failures = 0
        self.cases = {}

    def exact(self, name, got, want, values):
        self.cases[name] = self.cases.get(name, 0) + 1
        if len(got) != len(want) or not all(same(g, w) for g, w in zip(got, want)):
            self.fail(name, values, got, want)

    def near(self, name, error, limit, values):
        self.cases[name] = self.cases.get(name, 0) + 1
        if not error <= limit:
            self.fail(name, values, 'error %g' % error, 'at most %g' % limit)

    def fail(self, name, values, got, want):
        self.failures += 1
        if self.failures <= 20:
            print('MISMATCH %s: inputs %s: engine %s, peer %s' % (name, values, got, want))


def check(line, c):
    words = line.split()
    name, v = words[0], [decode(w) for w in words[1:]]
    if name in ('inverse3d', 'inverse3f'):
        kind = f64 if name == 'inverse3d' else f32
        c.exact(name, v[9:18], inverse3(v[0:9], kind), v[0:9])
    elif name in ('normalize3d', 'normalize3f'):
        kind = f64 if name == 'normalize3d' else f32
        c.exact(name, v[3:6], normalize3(v[0:3], kind), v[0:3])
    elif name in ('tomatrixd', 'tomatrixf'):
        kind = f64 if name == 'tomatrixd' else f32
        c.exact(name, v[4:13], to_matrix(v[0:4], kind), v[0:4])
    elif name in ('frommatrixd', 'frommatrixf'):
        kind = f64 if name == 'frommatrixd' else f32
        c.exact(name, v[9:13], from_matrix(v[0:9], kind), v[0:9])
    elif name == 'lerpf':
        c.exact(name, v[9:13], lerp(v[0:4], v[4:8], v[8]), v[0:9])
    elif name in ('linalg3d', 'linalg3f', 'linalg4f'):
        n = 4 if name == 'linalg4f' else 3
        k = n * n
        a = np.array(v[0:k], np.float64).reshape(n, n)
        limit = 1e-12 if name == 'linalg3d' else 1e-5
        c.near(name + ' inverse', relative(v[k:2 * k], np.linalg.inv(a).ravel()), limit, v[0:k])
        c.near(name + ' determinant', relative([v[2 * k]], [np.linalg.det(a)]), limit, v[0:k])
    elif name in ('slerpd', 'slerpf'):
        limit = 1e-12 if name == 'slerpd' else 1e-6
        c.near(name, relative(v[9:13], slerp_closed(v[0:4], v[4:8], float(v[8]))), limit, v[0:9])
    elif name == 'rodriguesf':
        axis = np.array(v[0:3], np.float64)
        angle = float(v[3])
        u = axis / np.linalg.norm(axis)
        want = np.concatenate([[np.cos(angle / 2)], u * np.sin(angle / 2)])
        c.near('rodriguesf set', relative(v[4:8], want), 1e-6, v[0:4])
        # The sine of the half angle comes from 1 - w² in float: its
        # rounding (about 6e-8) weighs 1/sin² (about 4/angle²) in the axis.
        limit = 2e-6 + 5e-7 / angle ** 2
        c.near('rodriguesf get axis', relative(v[8:11], u), limit, v[0:4])
        c.near('rodriguesf get angle', abs(float(v[11]) - angle), limit, v[0:4])
    elif name == 'tofloatv':
        c.exact(name, v[3:7], [f32(x) for x in v[0:3]] + [f32(1)], v[0:3])
    elif name == 'widenv':
        c.exact(name, v[3:7], [f64(x) for x in v[0:3]] + [f64(1)], v[0:3])
    elif name == 'tofloatm':
        c.exact(name, v[16:32], [f32(x) for x in v[0:16]], v[0:16])
    elif name == 'widenm':
        c.exact(name, v[16:32], [f64(x) for x in v[0:16]], v[0:16])
    else:
        c.fail(name, [], 'an unknown operation', 'none')


def main():
    c = Checker()
    with np.errstate(all='ignore'):
        with open(sys.argv[1]) as f:
            for line in f:
                if line.strip():
                    check(line, c)
    for name in sorted(c.cases):
        print('%-26s %d cases' % (name, c.cases[name]))
    if not c.cases:
        print('FAILED: no cases')
        return 1
    if c.failures:
        print('FAILED: %d mismatches' % c.failures)
        return 1
    print('all cases agree')
    return 0


if __name__ == '__main__':
    sys.exit(main())
