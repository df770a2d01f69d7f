#!/usr/bin/env python3
"""Peer of pose_transform_peer_test.sh: numpy recomputes the helper's cases.

  pose_transform_peer.py FILE

FILE holds one case a line as pose_transform_peer_dump writes it:
- "product": the 3x3 double product, each element (a*b + c*d) + e*f with
  float64 scalars, bit for bit;
- "inverse": the single-precision inverse with float32 cofactors, the
  determinant (c00*m00 + c01*m01) + c02*m02, its float64 reciprocal rounded
  once to float32 (0 when that overflows), bit for bit;
- "pose": FromMatrix's column lengths, its rotation (up to sign, compared
  through its matrix), the rigid test, ToMatrix, GetUnscaledMatrix and the
  interpolated transform, within 1e-12 relative.
"""
import struct
import sys

import numpy as np

f32 = np.float32
f64 = np.float64
TOL = 1e-12


def decode(word):
    if len(word) == 8:
        return f32(struct.unpack('<f', struct.pack('<I', int(word, 16)))[0])
    return f64(struct.unpack('<d', struct.pack('<Q', int(word, 16)))[0])


def same_bits(a, b):
    kind = np.uint32 if isinstance(a, np.float32) else np.uint64
    width = np.float32 if isinstance(a, np.float32) else np.float64
    return np.asarray(a, width).view(kind) == np.asarray(b, width).view(kind)


def product(a, b):
    a = [[a[3 * i + j] for j in range(3)] for i in range(3)]
    b = [[b[3 * i + j] for j in range(3)] for i in range(3)]
    return [(a[i][0] * b[0][j] + a[i][1] * b[1][j]) + a[i][2] * b[2][j] for i in range(3) for j in range(3)]


def inverse(m):
    m00, m01, m02, m10, m11, m12, m20, m21, m22 = m
    c00 = m11 * m22 - m21 * m12
    c01 = m12 * m20 - m10 * m22
    c02 = m21 * m10 - m11 * m20
    det = (c00 * m00 + c01 * m01) + c02 * m02
    with np.errstate(over='ignore', divide='ignore'):
        r = f32(f64(1.0) / f64(det))
    if np.isinf(r):
        r = f32(0)
    return [c00 * r, (m21 * m02 - m22 * m01) * r, (m01 * m12 - m11 * m02) * r,
            c01 * r, (m22 * m00 - m02 * m20) * r, (m02 * m10 - m12 * m00) * r,
            (m21 * m10 - m11 * m20) * r, (m01 * m20 - m21 * m00) * r, (m11 * m00 - m01 * m10) * r]


def rotation(q):
    w, x, y, z = q
    return np.array([[w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (w * y + x * z)],
                     [2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (w * x + y * z), w * w - x * x - y * y + z * z]])


def factors(scale):
    return np.array([1.0 if abs(s) < 1e-8 else 1.0 / s for s in scale])


def slerp(a, b, t):
    a, b = np.array(a), np.array(b)
    d = float(np.dot(a, b))
    if d * d >= 0.9999999999:
        return a
    k = 1.0
    if d < 0:
        k, d = -1.0, -d
    theta = np.arccos(d)
    q = a * (np.sin((1 - t) * theta) / np.sin(theta) * k) + b * (np.sin(t * theta) / np.sin(theta))
    n = np.linalg.norm(q)
    return q / n if n >= 1e-10 else q


class Transform:
    def __init__(self, values):
        self.rigid = values[0] != 0
        self.q = np.array(values[1:5], dtype=np.float64)
        self.scale = np.array(values[5:8], dtype=np.float64)
        self.matrix = np.array(values[8:17], dtype=np.float64).reshape(3, 3)


def close(expected, actual, what, failures, line_no):
    expected, actual = np.asarray(expected, np.float64), np.asarray(actual, np.float64)
    bound = TOL * np.maximum(1.0, np.abs(expected))
    if not np.all(np.abs(expected - actual) <= bound):
        failures.append(f'line {line_no}: {what}: {actual.ravel()} for {expected.ravel()}')


def check_split(m, p, failures, line_no):
    scale = np.sqrt((m * m).sum(axis=0))
    close(scale, p.scale, 'column lengths', failures, line_no)
    n = m * factors(p.scale)
    r = rotation(p.q)
    close(1.0, np.linalg.norm(p.q), 'unit rotation', failures, line_no)
    deviation = np.abs(r - n).sum()
    if abs(deviation - 0.01) > 1e-9 and (deviation < 0.01) != p.rigid:
        failures.append(f'line {line_no}: rigid {p.rigid} for a deviation of {deviation}')
    if p.rigid:
        # The rotation of an orthonormal column set is that set itself.
        if np.abs(r - n).max() > 1e-6:
            failures.append(f'line {line_no}: rotation matrix {r.ravel()} for {n.ravel()}')
    close(m, p.matrix, 'stored matrix', failures, line_no)
    return n


def check_pose(v, failures, line_no):
    m = np.array(v[0:9], dtype=np.float64).reshape(3, 3)
    p = Transform(v[9:26])
    back = np.array(v[26:35], dtype=np.float64).reshape(3, 3)
    unscaled = np.array(v[35:44], dtype=np.float64).reshape(3, 3)
    o = np.array(v[44:53], dtype=np.float64).reshape(3, 3)
    q = Transform(v[53:70])
    t = float(v[70])
    out = Transform(v[71:88])
    check_split(m, p, failures, line_no)
    check_split(o, q, failures, line_no)
    close(rotation(p.q) * p.scale if p.rigid else m, back, 'ToMatrix', failures, line_no)
    close(m * factors(p.scale), unscaled, 'GetUnscaledMatrix', failures, line_no)

    s = 1 - t
    rq = slerp(p.q, q.q, t)
    close(rotation(rq), rotation(out.q), 'blended rotation', failures, line_no)
    scale = s * p.scale + t * q.scale
    close(scale, out.scale, 'blended scale', failures, line_no)
    r = rotation(rq)
    if p.rigid and q.rigid:
        expected, rigid = r * scale, True
    else:
        uf = m * factors(p.scale)
        ut = o * factors(q.scale)
        expected = (r + s * (uf - rotation(p.q)) + t * (ut - rotation(q.q))) * scale
        rigid = p.rigid if t < 0.01 else q.rigid if t > 0.99 else False
    close(expected, out.matrix, 'blended matrix', failures, line_no)
    if rigid != out.rigid:
        failures.append(f'line {line_no}: blended rigid {out.rigid} for {rigid} at t = {t}')


def main():
    failures = []
    counts = {}
    with open(sys.argv[1]) as f:
        for line_no, line in enumerate(f, 1):
            words = line.split()
            if not words:
                continue
            kind, v = words[0], [decode(w) for w in words[1:]]
            counts[kind] = counts.get(kind, 0) + 1
            if kind == 'product':
                for i, (e, a) in enumerate(zip(product(v[0:9], v[9:18]), v[18:27])):
                    if not same_bits(e, a):
                        failures.append(f'line {line_no}: product element {i}: {a!r} for {e!r}')
            elif kind == 'inverse':
                for i, (e, a) in enumerate(zip(inverse(v[0:9]), v[9:18])):
                    if not same_bits(f32(e), a):
                        failures.append(f'line {line_no}: inverse element {i}: {a!r} for {e!r}')
            elif kind == 'pose':
                check_pose(v, failures, line_no)
            else:
                failures.append(f'line {line_no}: unknown case {kind}')
    print('cases:', counts)
    for text in failures[:20]:
        print('FAILED', text)
    if failures:
        print(f'{len(failures)} disagreements')
        return 1
    if counts.get('product', 0) == 0 or counts.get('inverse', 0) == 0 or counts.get('pose', 0) == 0:
        print('FAILED: a kind of case is missing')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
