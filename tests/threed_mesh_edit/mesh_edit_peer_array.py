"""The array and morph checks of mesh_edit_peer.py (subcommands array and
morph).

numpy recomputes every copy of the array modifier from the dumped
parameters in float64: the base placement M0 = R diag(zoom), T0 = position;
the step rotation D about the axis (X with rows (1, 0, 0), (0, c, s),
(0, -s, c), turning the other way from Y and Z), each next placement
M' = D M diag(zoom step), T' = D T + C - D C + move; points M P + T and
normals normalise(M N) (a normal of length 0 kept).  Every copied point
and normal must agree within 1e-5 relative to the size of the values.

morph: a blend weight below 1e-5 in size leaves the working copy as it
was; otherwise every point moves by (target - base) g and its texture
coordinates likewise, g the blend weight times the target's first-layer
weight where the target has that layer; within 1e-6.
"""

import numpy as np


def read_array(path):
    cases = []
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            tag = words[0]
            if tag == 'case':
                cases.append({'name': words[1], 'count': int(words[2]), 'axis': int(words[3]), 'copies': []})
            elif tag == 'rot':
                cases[-1]['rot'] = np.array(list(map(float, words[1:10]))).reshape(3, 3)
            elif tag in ('zoom', 'pos', 'center', 'move', 'zoomd'):
                cases[-1][tag] = np.array(list(map(float, words[1:4])))
            elif tag == 'angle':
                cases[-1]['angle'] = float(words[1])
            elif tag == 'src':
                cases[-1]['src'] = []
                cases[-1]['target'] = cases[-1]['src']
            elif tag == 'copy':
                cases[-1]['copies'].append([])
                cases[-1]['target'] = cases[-1]['copies'][-1]
            elif tag == 'p':
                cases[-1]['target'].append(list(map(float, words[1:7])))
    return cases


def step_rotation(axis, degrees):
    a = np.radians(degrees)
    s, c = np.sin(a), np.cos(a)
    if axis == 0:
        return np.array([[1, 0, 0], [0, c, s], [0, -s, c]])
    if axis == 1:
        return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])


def check_array(path):
    cases = read_array(path)
    failures = 0
    for case in cases:
        src = np.array(case['src'])
        points, normals = src[:, :3], src[:, 3:]
        M = case['rot'] * case['zoom'][np.newaxis, :]
        T = case['pos'].copy()
        D = step_rotation(case['axis'], case['angle'])
        e = case['center'] - D @ case['center'] + case['move']
        if len(case['copies']) != case['count']:
            print('array: case %s: %d copies, %d wanted' % (case['name'], len(case['copies']), case['count']))
            failures += 1
            continue
        for n, copy in enumerate(case['copies']):
            copy = np.array(copy)
            want_p = points @ M.T + T
            turned = normals @ M.T
            lengths = np.linalg.norm(turned, axis=1)
            want_n = np.where(lengths[:, np.newaxis] > 0, turned / np.where(lengths > 0, lengths, 1)[:, np.newaxis],
                              turned)
            scale = max(1.0, float(np.abs(want_p).max()))
            dp = float(np.abs(copy[:, :3] - want_p).max()) / scale
            dn = float(np.abs(copy[:, 3:] - want_n).max())
            if dp > 1e-5 or dn > 1e-5:
                print('array: case %s copy %d: points off by %.3g, normals by %.3g' % (case['name'], n + 1, dp, dn))
                failures += 1
            M = D @ M * case['zoomd'][np.newaxis, :]
            T = D @ T + e
    print('array: %d cases, %d failures' % (len(cases), failures))
    return failures == 0


def check_morph(path):
    cases = []
    with open(path) as f:
        for line in f:
            words = line.split()
            if words[0] == 'case':
                cases.append({'name': words[1], 'blend': float(words[2]), 'points': [], 'result': []})
            elif words[0] == 'p':
                cases[-1]['points'].append(list(map(float, words[1:17])))
            elif words[0] == 'r':
                cases[-1]['result'].append(list(map(float, words[1:6])))
    failures = 0
    for case in cases:
        p = np.array(case['points'])
        base, working, target, mask = p[:, 0:5], p[:, 5:10], p[:, 10:15], p[:, 15]
        g = np.full(len(p), case['blend'])
        if abs(case['blend']) < 1e-5:
            g[:] = 0
        g = np.where(mask >= 0, g * np.clip(mask, 0, None), g)
        want = working + (target - base) * g[:, np.newaxis]
        got = np.array(case['result'])
        error = float(np.abs(got - want).max()) / max(1.0, float(np.abs(want).max()))
        if error > 1e-6:
            print('morph: case %s: off by %.3g' % (case['name'], error))
            failures += 1
    print('morph: %d cases, %d failures' % (len(cases), failures))
    return failures == 0
