#!/usr/bin/env python3
"""The builder's SmoothNormals against numpy: for every corner, the
normalised sum of its face normal and the face normals of the other
triangles that share its position within the threshold, compared with the
normal of the vertex the corner ends on (to 1e-6), and the corner's
position kept.

usage: std_model_smooth_check.py DIR COUNT
"""
import json
import sys

import numpy as np


def unit(v):
    n = np.linalg.norm(v, axis=-1, keepdims=True)
    return np.where(n > 0, v / np.where(n > 0, n, 1), v)


def check(case):
    pos = np.array(case['positions'], dtype=np.float64)
    tri = np.array(case['triangles'], dtype=np.int64).reshape(-1, 3)
    out_pos = np.array(case['out_positions'], dtype=np.float64)
    out_nrm = np.array(case['out_normals'], dtype=np.float64)
    out_tri = np.array(case['out_triangles'], dtype=np.int64).reshape(-1, 3)
    a, b, c = pos[tri[:, 0]], pos[tri[:, 1]], pos[tri[:, 2]]
    faces = unit(np.cross(b - a, c - a))
    corner_pos = pos[tri]                      # (n, 3, 3)
    problems = []
    for i in range(len(tri)):
        # Triangles with a repeated corner position are left out: the walk
        # adds to the first of the repeated corners only.
        if len({tuple(p) for p in corner_pos[i]}) < 3:
            continue
        for m in range(3):
            p = corner_pos[i, m]
            total = faces[i].copy()
            ambiguous = False
            for j in range(len(tri)):
                if j == i:
                    continue
                shares = np.all(corner_pos[j] == p, axis=1).sum()
                dot = float(np.dot(faces[i], faces[j]))
                # The engine compares a float product: a face this close to
                # the threshold may fall on either side.
                ambiguous = ambiguous or (shares and abs(dot - case['cos']) < 1e-5)
                if shares and dot >= case['cos']:
                    total += shares * faces[j]
            if ambiguous:
                continue
            want = unit(total)
            got = out_nrm[out_tri[i, m]]
            if np.max(np.abs(got - want)) > 1e-6:
                problems.append('corner %d of triangle %d: %s != %s' % (m, i, got, want))
            if np.any(out_pos[out_tri[i, m]] != p):
                problems.append('corner %d of triangle %d moved' % (m, i))
    return problems


def main(argv):
    work, count = argv[1], int(argv[2])
    failed = 0
    for n in range(1, count + 1):
        with open('%s/smooth_%d.json' % (work, n)) as f:
            problems = check(json.load(f))
        for p in problems[:3]:
            print('smooth_%d: %s' % (n, p))
        failed += bool(problems)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
