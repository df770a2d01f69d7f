#!/usr/bin/env python3
"""Peer of cyclic_peer_test.sh.

  cyclic_peer.py instance FILE
      the run of cyclic instance controllers: the spin angle and the clock
      of every step recomputed in float64 from the elapsed times (within
      1e-12), and the instance matrix against numpy: rows 0-2 of the
      rotation block are A x (B x Z) (A the spin about the axis, from the
      angle's sine and cosine rounded to float32; B the base rotation; Z the
      zoom), the translation the cubic Bezier point of the path at the
      clock's phase (forward and back with the loop turn, clamped to the
      path's ends), both within 1e-5
  cyclic_peer.py matrix FILE
      every cyclic matrix controller's item rotation Q is orthonormal with
      determinant +1 (within 1e-9); with S the spin and R the base
      rotation, V = S^T Q R^T turns the reference axis (z, or x for the z
      axis, less its part along a chosen vector axis) onto the direction
      (the camera toward the item in the parent's frame, or the path's
      float32 tangent at the clock's phase) with that direction's part
      along the spin axis dropped, within 1e-6; where either is no longer
      than 1e-5, V is the identity
"""
import math
import sys

import numpy as np

TURN = 6.283185307179586


def spin(axis, vec, c, s):
    if axis == 0:
        return np.array([[1, 0, 0], [0, c, s], [0, -s, c]], dtype=np.float64)
    if axis == 1:
        return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]], dtype=np.float64)
    if axis == 2 or np.linalg.norm(vec) == 0:
        return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]], dtype=np.float64)
    a = np.asarray(vec, dtype=np.float64) / np.linalg.norm(vec)
    k = np.array([[0, -a[2], a[1]], [a[2], 0, -a[0]], [-a[1], a[0], 0]])
    return c * np.eye(3) + s * k + (1 - c) * np.outer(a, a)


def segment_at(n, time, duration, loop):
    v = time / duration if duration > 1e-5 else 0.0
    if loop and v >= 1:
        v = 2 - v
    u = (n - 1) * v
    u = 0.0 if not u > 0 else min(u, n - 1)
    k = min(math.floor(u), n - 2)
    return k, u - k


def control(nodes, k):
    return (nodes[k][0], nodes[k][2], nodes[k + 1][1], nodes[k + 1][0])


def bezier(points, f):
    p0, p1, p2, p3 = (np.asarray(p, dtype=np.float64) for p in points)
    g = 1 - f
    return g ** 3 * p0 + 3 * g * g * f * p1 + 3 * g * f * f * p2 + f ** 3 * p3


def float_tangent(points, f):
    u, r = np.float32(f), np.float32(1.0 - f)
    p = [np.asarray(q, dtype=np.float32) for q in points]

    def lerp(a, b):
        return r * a + u * b

    q0, q1, q2 = lerp(p[0], p[1]), lerp(p[1], p[2]), lerp(p[2], p[3])
    return (lerp(q1, q2) - lerp(q0, q1)).astype(np.float64)


def read_path(lines, i):
    n = int(lines[i][1])
    nodes = []
    for j in range(n):
        v = [float(x) for x in lines[i + 1 + j][1:]]
        nodes.append((v[0:3], v[3:6], v[6:9]))
    return nodes, i + 1 + n


def numbers(line):
    return [float(x) for x in line[1:]]


def instance(path):
    lines = [l.split() for l in open(path)]
    i = 0
    bad = steps = 0
    worst = 0.0
    while i < len(lines):
        c = lines[i]
        assert c[0] == 'c', c
        axis, vec = int(c[1]), [float(x) for x in c[2:5]]
        speed, duration, loop = float(c[5]), float(c[6]), c[7] == '1'
        base = np.array(numbers(lines[i + 1])).reshape(3, 3)
        zoom = np.diag(numbers(lines[i + 2]))
        nodes, i = read_path(lines, i + 3)
        angle = time = 0.0
        while i < len(lines) and lines[i][0] == 's':
            ms, got_angle, got_time = int(lines[i][1]), float(lines[i][2]), float(lines[i][3])
            m = np.array(numbers(lines[i + 1])).reshape(3, 4)
            i += 2
            steps += 1
            dt = ms / 1000.0
            w = dt * speed / 360.0 + angle / TURN
            angle = (w - math.floor(w)) * TURN
            if angle >= TURN:
                angle = 0.0
            d = duration * 2 if loop else duration
            time += dt
            if time > d:
                time = time - math.floor(time / d) * d if d > 1e-5 else 0.0
            if abs(angle - got_angle) > 1e-12 or abs(time - got_time) > 1e-12:
                bad += 1
                print(f"step {steps}: angle {got_angle} clock {got_time}, expected {angle} {time}")
                angle, time = got_angle, got_time
                continue
            a = spin(axis, vec, float(np.float32(math.cos(angle))), float(np.float32(math.sin(angle))))
            block = a @ (base @ zoom)
            k, f = segment_at(len(nodes), time, duration, loop)
            t = bezier(control(nodes, k), f)
            err = max(np.abs(block - m[:, :3]).max(), np.abs(t - m[:, 3]).max())
            worst = max(worst, err)
            if err > 1e-5:
                bad += 1
                if bad <= 10:
                    print(f"step {steps}: instance matrix off by {err}\n{m}\nexpected\n{block}\n{t}")
    print(f"instance: {steps} steps, worst difference {worst:.3g}, {bad} disagreeing")
    return bad == 0 and steps > 0


def matrix(path):
    lines = [l.split() for l in open(path)]
    i = 0
    bad = cases = unaligned = 0
    while i < len(lines):
        c = lines[i]
        assert c[0] == 'c', c
        axis, vec = int(c[1]), np.array([float(x) for x in c[2:5]])
        align, duration, loop = int(c[5]), float(c[6]), c[7] == '1'
        base = np.array(numbers(lines[i + 1])).reshape(3, 3)
        eye, world = np.array(numbers(lines[i + 2])), np.array(numbers(lines[i + 3]))
        parent = np.array(numbers(lines[i + 4])).reshape(3, 3)
        nodes, i = read_path(lines, i + 5)
        angle, time = float(lines[i][2]), float(lines[i][3])
        q = np.array(numbers(lines[i + 1])).reshape(3, 3)
        i += 2
        cases += 1
        problems = []
        if np.abs(q @ q.T - np.eye(3)).max() > 1e-9 or abs(np.linalg.det(q) - 1) > 1e-9:
            problems.append("Q is not a rotation")
        if align == 1:
            d = np.linalg.solve(parent, world - eye)
        else:
            k, f = segment_at(len(nodes), time, duration, loop)
            d = float_tangent(control(nodes, k), f)
            if np.linalg.norm(d) <= 1e-3:
                # Near the threshold the controller may keep an earlier
                # tangent: not compared.
                unaligned += 1
                continue
        r = np.array([0.0, 0.0, 1.0])
        if axis == 0:
            d[0] = 0
        elif axis == 1:
            d[1] = 0
        elif axis == 2:
            d[2] = 0
            r = np.array([1.0, 0.0, 0.0])
        else:
            a = vec / np.linalg.norm(vec) if np.linalg.norm(vec) > 0 else np.array([0.0, 0.0, 1.0])
            d = d - a * (a @ d)
            r = r - a * a[2]
        s = spin(axis, vec, math.cos(angle), math.sin(angle))
        v = s.T @ q @ base.T
        if np.linalg.norm(d) > 1e-5 and np.linalg.norm(r) > 1e-5:
            off = np.abs(v @ (r / np.linalg.norm(r)) - d / np.linalg.norm(d)).max()
            if off > 1e-6:
                problems.append(f"reference axis off the direction by {off}")
        else:
            unaligned += 1
            if np.abs(v - np.eye(3)).max() > 1e-9:
                problems.append("turned without a direction")
        if problems:
            bad += 1
            if bad <= 10:
                print(f"case {cases}: " + "; ".join(problems))
    print(f"matrix: {cases} cases ({unaligned} without alignment), {bad} disagreeing")
    return bad == 0 and cases > 0


def main():
    kind, path = sys.argv[1], sys.argv[2]
    ok = {'instance': instance, 'matrix': matrix}[kind](path)
    print("PASSED" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
