#!/usr/bin/env python3
"""Recomputes the scene items' values that scene_items_peer_dump writes,
with numpy and scipy, from the steps of each operation.

   scene_items_peer.py DUMP

cascade: steps 1-4 of the shadow-map cascade set-up (centre, scale,
distance, density, near, far within 1e-6 relative) and the far end of the
z clip range the builder leaves on the context; curve: the Bernstein sum in double, exactly;
fcurve: the same with each term rounded to float32 and summed in float32,
exactly; rotation: scipy's Rotation.from_quat within 1e-12; sound: the
spatialisation's steps within 1e-6.  Exit 0 when all agree, else 1."""
import sys

import numpy as np
from scipy.spatial.transform import Rotation

f32 = np.float32
failures = []


def close(a, b, rel):
    return abs(a - b) <= rel * max(1.0, abs(a), abs(b))


def cascade(v):
    kind, flags, j, width = int(v[0]), int(v[1]), int(v[2]), v[3]
    target, eye = np.array(v[4:7]), np.array(v[7:10])
    s = v[10:27]
    pixel, divisor, dist_setting, std, near, far = s[3], s[4], s[5], s[6], s[7], s[8]
    ratio, length, offset, depth, cdist = s[12], s[13], s[14], s[15], s[16]
    got = v[27:]
    scale = width / divisor
    distance = pixel * scale
    density = pixel
    t = 1.0
    d = target - eye
    dl = np.linalg.norm(d)
    if kind & 255 == 2:
        if flags & 1:
            distance = dist_setting
        if flags & 2:
            t = np.sqrt(dl / std) if std > 0 else 1.0
            scale, distance, density, near, far = (x * t for x in (scale, distance, density, near, far))
    centre = target
    if j > 0:
        l = ratio ** j
        density *= l
        vv = depth ** j * l
        near *= vv
        far *= vv
        n = d / dl if dl > 0 else d
        centre = target + d * (j * length) + n * (offset * t * j)
        distance = j * cdist + vv * distance
    expected = list(centre) + [scale, distance, density, near, far]
    for name, a, b in zip(('cx', 'cy', 'cz', 'scale', 'distance', 'density', 'near', 'far'), got, expected):
        if not close(a, b, 1e-6):
            return f'{name} {a} != {b}'
    # The builder keeps the far limit and may move the near one toward the
    # light; the far end of the context's z range is the cascade's.
    if not close(got[9], far, 1e-6):
        return f'z clip far {got[9]} != {far}'
    return None


def segment(n, t):
    for i in range(n - 1):
        if (i + 1) / n >= t:
            return i, (t - i / n) * n
    i = n - 1
    return i, (t - i / n) * n


def weights(u):
    w = 1.0 - u
    return [w * w * w, 3.0 * u * w * w, 3.0 * u * u * w, u * u * u]


def curve(v):
    n, t = int(v[0]), v[1]
    points = v[2:2 + 3 * n + 1]
    got = v[2 + 3 * n + 1]
    i, u = segment(n, t)
    w = weights(u)
    p = points[3 * i:3 * i + 4]
    expected = w[0] * p[0] + w[1] * p[1] + w[2] * p[2] + w[3] * p[3]
    return None if got == expected else f'{got!r} != {expected!r}'


def fcurve(v):
    n, t = int(v[0]), v[1]
    count = 3 * n + 1
    points = np.array(v[2:2 + 3 * count]).reshape(count, 3)
    got = v[2 + 3 * count:]
    i, u = segment(n, t)
    w = weights(u)
    for c in range(3):
        terms = [f32(w[k] * float(f32(points[3 * i + k][c]))) for k in range(4)]
        expected = f32(f32(f32(terms[0] + terms[1]) + terms[2]) + terms[3])
        if f32(got[c]) != expected:
            return f'component {c}: {got[c]!r} != {float(expected)!r}'
    return None


def rotation(v):
    w, x, y, z = v[0:4]
    got = np.array(v[4:13]).reshape(3, 3)
    expected = Rotation.from_quat([x, y, z, w]).as_matrix()
    err = np.abs(got - expected).max()
    return None if err <= 1e-12 else f'max error {err}'


def sound(v):
    R = np.array(v[0:9]).reshape(3, 3)
    e = np.array(v[9:12])
    Ri = np.array(v[12:21]).reshape(3, 3)
    p = np.array(v[21:24])
    flags = int(v[24])
    volume, fade_start, fade_length, exponent, reference = v[25:30]
    direction = np.array(v[30:33])
    threshold, cone_fade, outside = v[33:36]
    left_ear, right_ear, T = np.array(v[36:39]), np.array(v[39:42]), v[42]
    got = v[43:45]
    Mr = R @ Ri
    d = R @ p - e
    dist = np.linalg.norm(d)
    dirv = d / dist if dist > 0 else d
    x = 1.0 * volume
    if flags & 2:
        left = right = x
    else:
        if flags & 1:
            D = Mr @ direction
            dl = np.linalg.norm(D)
            if dl > 0:
                D = D / dl
            k = -np.dot(dirv, D)
            if k < threshold:
                if k < threshold + cone_fade:
                    x = outside
                else:
                    x = x - (k - threshold) / cone_fade * ((1 - outside) * x)
        if exponent > 0 and dist > 1e-8:
            x = x * (reference / dist) ** exponent
        if T >= 1:
            left = right = 0.0
        else:
            x = x / (1 - T)

            def ear(a):
                n = np.linalg.norm(a)
                return np.dot(dirv, a) / n if n > 0 else 0.0
            left = (max(ear(left_ear), T) - T) * x
            right = (max(ear(right_ear), T) - T) * x
    levels = [min(f32(left), f32(1)), min(f32(right), f32(1))]
    if flags & 4 and dist > fade_start:
        if fade_length > dist - fade_start:
            f = f32(1 - (dist - fade_start) / fade_length)
            levels = [f32(levels[0] * f), f32(levels[1] * f)]
        else:
            levels = [f32(0), f32(0)]
    for c in range(2):
        if abs(float(levels[c]) - got[c]) > 1e-6:
            return f'channel {c}: {got[c]} != {float(levels[c])}'
    return None


CHECKS = {'cascade': cascade, 'curve': curve, 'fcurve': fcurve, 'rotation': rotation, 'sound': sound}


def main():
    counts = {}
    with open(sys.argv[1]) as dump:
        for number, line in enumerate(dump, 1):
            words = line.split()
            if not words:
                continue
            kind = words[0]
            values = [float(w) for w in words[1:] if w != '->']
            problem = CHECKS[kind](values)
            counts[kind] = counts.get(kind, 0) + 1
            if problem:
                failures.append(f'line {number} ({kind}): {problem}')
    for kind in CHECKS:
        print(f'scene items peer: {counts.get(kind, 0)} {kind} lines')
    if len(counts) != len(CHECKS):
        print('FAILED: a kind of line is missing')
        return 1
    for f in failures[:20]:
        print('FAILED:', f)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
