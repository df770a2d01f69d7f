#!/usr/bin/env python3
"""Peer of bone_space_peer_test.sh: numpy recomputes the helper's records.

  bone_space_peer.py FILE

FILE holds one record a line as bone_space_peer_dump writes it:
- "tree N" and N "bone" records: each bone's model transform (its local
  frame composed up the parents: M := P.local M, p := P.local p +
  P.position + P.offset), the accumulated positions with and without the
  ancestors' offsets, the transform relative to a chosen ancestor put in a
  base frame, and the parent frame the dynamics restart left (the parent's
  model transform, identity and zero for the top bone), within 1e-12
  relative; "box": the joints and tips of the whole tree from the given
  parent frame, exactly the minimum and maximum;
- "ik": the chain after the solve, through forward kinematics: a reachable
  target is met within 1e-6; out of reach every joint points at the target
  (angle below 1e-9); a top joint alone points its tip (joint + matrix x
  handle) at the target;
- "twist": a transcription of the twist toward a target about an axis,
  within 1e-12.
"""
import math
import sys

import numpy as np

from peer_words import Reader

TOL = 1e-12


def close(a, b, tol):
    a = np.asarray(a, dtype=float)
    b = np.asarray(b, dtype=float)
    scale = np.maximum(1.0, np.maximum(np.abs(a), np.abs(b)))
    return bool(np.all(np.abs(a - b) <= tol * scale))


def read_bone(r):
    return {'parent': int(r.scalar()), 'local': r.matrix(), 'pos': r.vector(),
            'off': r.vector(), 'handle': r.vector()}


def model(bones, i, stop=-1):
    """The transform of bone i composed up to (not including) bone stop."""
    b = bones[i]
    m = b['local'].copy()
    p = b['pos'] + b['off']
    j = b['parent']
    while j >= 0 and j != stop:
        pb = bones[j]
        m = pb['local'] @ m
        p = pb['local'] @ p + pb['pos'] + pb['off']
        j = pb['parent']
    return m, p


def ancestors(bones, i):
    j = bones[i]['parent']
    while j >= 0:
        yield j
        j = bones[j]['parent']


def check_tree(lines, failures):
    records = []
    for words in lines:
        r = Reader(words[1:])
        bone = read_bone(r)
        bone.update(model_m=r.matrix(), model_p=r.vector(), acc=r.vector(), rest=r.vector(),
                    ancestor=int(r.scalar()), base=r.matrix(), base_p=r.vector(), rel_m=r.matrix(),
                    rel_p=r.vector(), dyn_m=r.matrix(), dyn_p=r.vector())
        records.append(bone)
    for i, b in enumerate(records):
        m, p = model(records, i)
        if not (close(m, b['model_m'], TOL) and close(p, b['model_p'], TOL)):
            failures.append('model transform of bone %d' % i)
        acc = b['pos'] + sum((records[j]['pos'] + records[j]['off'] for j in ancestors(records, i)),
                             np.zeros(3))
        rest = b['pos'] + sum((records[j]['pos'] for j in ancestors(records, i)), np.zeros(3))
        if not close(acc, b['acc'], TOL) or not close(rest, b['rest'], TOL):
            failures.append('accumulated positions of bone %d' % i)
        if b['ancestor'] >= 0:
            rm, rp = model(records, i, b['ancestor'])
            if not (close(b['base'] @ rm, b['rel_m'], TOL) and
                    close(b['base'] @ rp + b['base_p'], b['rel_p'], TOL)):
                failures.append('relative transform of bone %d' % i)
        pm, pp = (np.eye(3), np.zeros(3)) if b['parent'] < 0 else model(records, b['parent'])
        if not (close(pm, b['dyn_m'], TOL) and close(pp, b['dyn_p'], TOL)):
            failures.append('dynamics parent frame of bone %d' % i)
    return records


def check_box(words, records, failures):
    r = Reader(words[1:])
    parent, parent_p, lo, hi = r.matrix(), r.vector(), r.vector(), r.vector()
    points = []
    frames = {}
    for i, b in enumerate(records):
        fm, fp = (parent, parent_p) if b['parent'] < 0 else frames[b['parent']]
        j = fm @ (b['pos'] + b['off']) + fp
        m = fm @ b['local']
        frames[i] = (m, j)
        points += [j, j + m @ b['handle']]
    points = np.array(points)
    if not (close(points.min(axis=0), lo, TOL) and close(points.max(axis=0), hi, TOL)):
        failures.append('bounding box')


def angle(a, b):
    return math.atan2(np.linalg.norm(np.cross(a, b)), float(np.dot(a, b)))


def check_ik(words, failures):
    r = Reader(words[1:])
    kind, n = int(r.scalar()), int(r.scalar())
    target, offset = r.vector(), r.vector()
    bones = [read_bone(r) for _ in range(n)]
    frames = [model(bones, i) for i in range(n)]
    em, ep = frames[-1]
    effector = em @ offset + ep
    if kind == 0:
        if np.linalg.norm(effector - target) > 1e-6:
            failures.append('ik: reachable target missed by %g' % np.linalg.norm(effector - target))
    elif kind == 1:
        for i in range(n - 1):
            a = angle(frames[i + 1][1] - frames[i][1], target - frames[i][1])
            if a > 1e-9:
                failures.append('ik: joint %d of a stretched chain off by %g' % (i, a))
    else:
        tm, tp = frames[0]
        a = angle(tm @ bones[0]['handle'], target - tp)
        if a > 1e-9:
            failures.append('ik: top joint tip off by %g' % a)


def rotate_to_direction(v):
    """The identity turned so that v lies on +Z: an X turn, then a Y turn."""
    x, y, z = v
    h = math.sqrt(x * x + z * z)
    g = math.sqrt(x * x + y * y + z * z)
    m = np.eye(3)
    if g > 1e-10:
        s, c = -y / g, h / g
        m = m @ np.array([[1, 0, 0], [0, c, s], [0, -s, c]])
    if h > 1e-10:
        s, c = -x / h, z / h
        m = m @ np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])
    return m


def twist_toward(target, m, axis, weight):
    if weight <= 0.01:
        return m
    d = rotate_to_direction(axis)
    a = d @ m
    g = d @ target
    p1 = np.array([a[0, 0] + a[1, 1], a[1, 0] - a[0, 1]])
    p2 = np.array([g[0, 0] + g[1, 1], g[1, 0] - g[0, 1]])
    if np.linalg.norm(p1) < 0.25 or np.linalg.norm(p2) < 0.25:
        return m
    p1 /= np.linalg.norm(p1)
    p2 /= np.linalg.norm(p2)
    c = p1[0] * p2[0] + p1[1] * p2[1]
    s = p1[0] * p2[1] - p1[1] * p2[0]
    if weight < 1:
        c = 1 - (1 - c) * weight
        root = math.sqrt(max(0.0, 1 - c * c))
        s = -root if s < 0 else root
    rz = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
    return np.linalg.inv(d) @ rz @ d @ m


def check_twist(words, failures):
    r = Reader(words[1:])
    target, m, axis, weight, result = r.matrix(), r.matrix(), r.vector(), r.scalar(), r.matrix()
    if not close(twist_toward(target, m, axis, weight), result, TOL):
        failures.append('twist (weight %g)' % weight)


def main():
    with open(sys.argv[1]) as f:
        lines = [line.split() for line in f if line.strip()]
    failures = []
    counts = {'tree': 0, 'ik': 0, 'twist': 0}
    i = 0
    while i < len(lines):
        words = lines[i]
        if words[0] == 'tree':
            n = int(words[1])
            records = check_tree(lines[i + 1:i + 1 + n], failures)
            check_box(lines[i + 1 + n], records, failures)
            counts['tree'] += 1
            i += n + 2
            continue
        if words[0] == 'ik':
            check_ik(words, failures)
        elif words[0] == 'twist':
            check_twist(words, failures)
        counts[words[0]] += 1
        i += 1
    for failure in failures[:20]:
        print('FAILED:', failure)
    passed = sum(counts.values())
    print('bone space peer: %d trees, %d chains, %d twists' % (counts['tree'], counts['ik'], counts['twist']))
    print('%d passed, %d failed' % (passed - min(passed, len(failures)), len(failures)))
    return 1 if failures or counts['tree'] == 0 else 0


if __name__ == '__main__':
    sys.exit(main())
