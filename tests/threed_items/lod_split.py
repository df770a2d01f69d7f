"""The level-of-detail split written by lod_split_dump against numpy.

For every setting: the instances farther than the distance from the eye
(and, with billboards, seen more than the dip angle away from the top axis
(0, -1, 0)) in their order; each far matrix with its columns scaled, or
turned about the top axis by the shortest rotation from the front
(0, 0, -1) to the view vector in the plane normal to it and scaled by its
column lengths; the fourth row's first three elements scaled alike; the
translation kept; and with the rotation alpha the top byte of the adding
colour round((-a / pi x 0.5 + 0.5) x 255) of the upright-turned matrix.
    lod_split.py SPLIT_TXT
"""
import sys

import numpy as np

TOP = np.array([0.0, -1.0, 0.0])
FRONT = np.array([0.0, 0.0, -1.0])


def shortest_rotation(a, b):
    """The rotation turning unit a onto unit b about a x b."""
    k = np.cross(a, b)
    s = np.linalg.norm(k)
    c = float(np.dot(a, b))
    if s < 1e-12:
        return np.eye(3)
    k = k / s
    K = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    return np.eye(3) + s * K + (1 - c) * (K @ K)


def read(path):
    cases = []
    for line in open(path):
        words = line.split()
        if not words:
            continue
        if words[0] == 'case':
            cases.append({'billboard': words[1] == '1', 'alpha': words[2] == '1', 'distance': float(words[3]),
                          'dip': float(words[4]), 'in': [], 'far': []})
        elif words[0] in ('eye', 'scale'):
            cases[-1][words[0]] = np.array([float(w) for w in words[1:4]])
        else:
            m = np.array([float(w) for w in words[1:17]], dtype=np.float32).reshape(4, 4)
            cases[-1][words[0]].append((m, int(words[17])))
    return cases


def expected(case):
    eye = case['eye'].astype(np.float32)
    d2 = np.float32(case['distance']) * np.float32(case['distance'])
    cos_dip = np.float32(np.cos(case['dip'] * np.pi / 180))
    out = []
    for m, add in case['in']:
        v = (m[:3, 3] - eye).astype(np.float32)
        d = np.float32(np.dot(v, v))
        far = d > d2
        if far and case['billboard']:
            far = cos_dip > abs(np.float32(np.dot(v, TOP.astype(np.float32)))) / np.sqrt(d)
        if not far:
            continue
        M = m[:3, :3].astype(np.float64)
        k = case['scale'].copy()
        r = m.astype(np.float64)
        if case['billboard']:
            if case['alpha']:
                top = M @ np.array([0.0, -1.0, 0.0])
                T = shortest_rotation(top / np.linalg.norm(top), TOP) @ M
                a = np.arctan2(T[0] @ FRONT, T[2] @ FRONT)
                add = (add & 0xFFFFFF) | (int(min(max(np.round((-a / np.pi * 0.5 + 0.5) * 255), 0), 255)) << 24)
            view = eye.astype(np.float64) - m[:3, 3].astype(np.float64)
            view = view - np.dot(view, TOP) * TOP
            front = FRONT - np.dot(FRONT, TOP) * TOP
            k = k * np.linalg.norm(M, axis=0)
            M = shortest_rotation(front / np.linalg.norm(front), view / np.linalg.norm(view))
        r[:3, :3] = M * k
        r[3, :3] = r[3, :3] * k
        out.append((r, add))
    return out


def main():
    cases = read(sys.argv[1])
    failures = 0
    if len(cases) != 3:
        print('FAILED: %d settings written, 3 expected' % len(cases))
        return 1
    for n, case in enumerate(cases):
        want = expected(case)
        got = case['far']
        if len(want) != len(got) or not 5 <= len(got) <= 35:
            print('FAILED: setting %d: %d far instances, numpy finds %d' % (n, len(got), len(want)))
            failures += 1
            continue
        for i, ((wm, wa), (gm, ga)) in enumerate(zip(want, got)):
            error = np.max(np.abs(wm - gm.astype(np.float64)))
            if error > 1e-5 * max(1.0, np.max(np.abs(wm))):
                print('FAILED: setting %d, far instance %d: matrix off by %g' % (n, i, error))
                failures += 1
            if wa != ga:
                print('FAILED: setting %d, far instance %d: adding colour %08x, numpy %08x' % (n, i, ga, wa))
                failures += 1
        print('setting %d: %d far instances agree' % (n, len(got)) if failures == 0 else '')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
