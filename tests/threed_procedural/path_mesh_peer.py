#!/usr/bin/env python3
"""Peer of procedural_peer_test.sh for the path mesh.

  path_mesh_peer.py pathframes FILE
      each random path's frame table against a float32 model of the
      sampling: 64 samples a segment, the shared ends once (64 n - 63
      frames); the position the cubic Bezier point (weights in double,
      each product rounded to float, the sum in float), the scales blended
      in float, the length scale's magnitude with the floor 1e-5, the
      colour channels summed from floor(u 256) / 256 and floor((1 - u) 256)
      / 256 and saturated, the column the start point's but at the end of
      a segment; the chord and the cumulative length from the float
      differences (positions and lengths within 1e-5); the direction the
      unit chord (the unit tangent for the last frame); every orientation a
      unit quaternion whose rotation is orthonormal with determinant +1,
      whose rotation without its twist (the blended degrees times
      0.017453292) turns +Z onto the tangent (the last usable one where it
      vanishes) and equals the first frame's carried sample by sample by
      the rotations that take each tangent onto the next (numpy, in double;
      the twist never enters it), within 3e-3 (a quaternion component near
      0, taken from the matrix's diagonal, carries up to about 2e-3)
"""
import sys

import numpy as np

F = np.float32
# The orientation's components come from the matrix's diagonal (their
# squares), so one near 0 carries the square root of the float rounding of
# the diagonal sums: up to about 2e-3 in the rotation.
FRAME_TOLERANCE = 3e-3


def bezier(p, u):
    """The float Bezier point of four float32 points at u."""
    w = [(1 - u) ** 3, 3 * u * (1 - u) ** 2, 3 * u * u * (1 - u), u ** 3]
    out = np.zeros(3, dtype=F)
    for k in range(4):
        out = (out + (p[k].astype(np.float64) * w[k]).astype(F)).astype(F)
    return out


def tangent(p, u):
    """One third of the derivative as the engine forms it in float: R1 - R0
    of de Casteljau's steps."""
    t, r = F(u), F(1.0 - u)

    def lerp(a, b):
        return (r * a + t * b).astype(F)

    q0, q1, q2 = lerp(p[0], p[1]), lerp(p[1], p[2]), lerp(p[2], p[3])
    return (lerp(q1, q2) - lerp(q0, q1)).astype(F)


def blend(a, b, u):
    return F(F(b) * F(u) + F(a) * F(F(1) - F(u)))


def colour(p, q, u):
    result = 0
    for shift in (0, 8, 16, 24):
        a, b = (p >> shift) & 0xFF, (q >> shift) & 0xFF
        s = b * int(np.floor(u * 256)) // 256 + a * int(np.floor((1 - u) * 256)) // 256
        result |= min(s, 255) << shift
    return result


def float_length(v):
    v = v.astype(F)
    return float(np.sqrt(np.float64(F(F(v[0] * v[0]) + F(v[1] * v[1])) + F(v[2] * v[2]))))


def quat_matrix(q):
    w, x, y, z = q
    return np.array([[w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y)],
                     [2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z]])


def carry(a, b):
    """The rotation carrying the direction of a onto that of b."""
    g = np.cross(a, b)
    sg = np.linalg.norm(g)
    if sg <= 1e-8:
        return np.eye(3) if np.dot(a, b) >= 0 else None
    axis = g / sg
    angle = np.arctan2(sg, np.dot(a, b))
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * k @ k


def rz(t):
    c, s = np.cos(t), np.sin(t)
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])


def check_path(points, total, frames):
    """The number of disagreements of one path's table."""
    bad = 0
    n = len(points)
    if len(frames) != 64 * n - 63:
        print("frame count", len(frames), "for", n, "points")
        return 1
    expected = []
    for k in range(n - 1):
        p, q = points[k], points[k + 1]
        ctrl = np.array([p[0:3], p[6:9], q[3:6], q[0:3]], dtype=F)
        for j in range(0 if k == 0 else 1, 65):
            u = j / 64.0
            ls = abs(blend(p[11], q[11], u))
            if not ls >= F(1e-5):
                ls = F(1e-5)
            twist = F(blend(p[12], q[12], u) * F(0.017453292))
            expected.append(dict(pos=bezier(ctrl, u), sx=blend(p[9], q[9], u), sy=blend(p[10], q[10], u), ls=ls,
                                 colour=colour(int(p[13]), int(q[13]), u),
                                 column=int(p[14]) if j < 64 else int(q[14]), tangent=tangent(ctrl, u),
                                 twist=twist))
    s = 0.0
    last_t = np.array([0.0, 0.0, 1.0])
    model_f = None
    for i, (e, f) in enumerate(zip(expected, frames)):
        pos = np.array(f[2:5])
        where = "frame %d" % i
        if np.max(np.abs(pos - e["pos"])) > 1e-5:
            print(where, "position", pos, e["pos"])
            bad += 1
        if abs(f[0] - s) > 1e-5:
            print(where, "length", f[0], s)
            bad += 1
        if i + 1 < len(expected):
            chord_v = (expected[i + 1]["pos"] - e["pos"]).astype(F)
            chord = float_length(chord_v)
            if abs(f[1] - chord) > 1e-5:
                print(where, "chord", f[1], chord)
                bad += 1
            s += chord
            direction = chord_v / chord if chord > 0 else None
        else:
            direction = None
        t = e["tangent"]
        if not float_length(t) >= 1e-5:
            t = last_t
        if direction is None:
            direction = t / np.linalg.norm(t)
        if np.max(np.abs(np.array(f[10:13]) - direction)) > 1e-5:
            print(where, "direction", f[10:13], direction)
            bad += 1
        if (f[5], f[6], f[7]) != (e["sx"], e["sy"], e["ls"]) or f[8] != e["colour"] or f[9] != e["column"]:
            print(where, "attributes", f[5:10], e["sx"], e["sy"], e["ls"], e["colour"], e["column"])
            bad += 1
        q = np.array(f[13:17])
        r = quat_matrix(q)
        if abs(np.linalg.norm(q) - 1) > 1e-5 or np.max(np.abs(r.T @ r - np.eye(3))) > 1e-5 or \
                abs(np.linalg.det(r) - 1) > 1e-5:
            print(where, "orientation not a rotation", q)
            bad += 1
        frame = r @ rz(-float(e["twist"]))
        t = t.astype(np.float64)
        unit_t = t / np.linalg.norm(t)
        if np.max(np.abs(frame[:, 2] - unit_t)) > FRAME_TOLERANCE:
            print(where, "frame's z", frame[:, 2], "tangent", unit_t)
            bad += 1
        # The model's frame: the first one as sampled, every later one the
        # turn of the tangent applied to the model's last, in double.
        turn = carry(last_t, t) if model_f is not None else None
        model_f = frame if turn is None else turn @ model_f
        if np.max(np.abs(model_f - frame)) > FRAME_TOLERANCE:
            print(where, "not the last frame carried along the tangent", np.max(np.abs(model_f - frame)))
            bad += 1
        last_t = t
    if abs(total - s) > 1e-5:
        print("total", total, s)
        bad += 1
    return bad


def pathframes(path):
    lines = [l.split() for l in open(path)]
    i = 0
    bad = 0
    paths = 0
    while i < len(lines):
        assert lines[i][0] == "path"
        n = int(lines[i][1])
        points = [[float(x) for x in l[1:14]] + [int(l[14]), int(l[15])] for l in lines[i + 1:i + 1 + n]]
        points = [[F(x) for x in p[:13]] + p[13:] for p in points]
        total, count = float(lines[i + 1 + n][1]), int(lines[i + 1 + n][2])
        frames = []
        for l in lines[i + 2 + n:i + 2 + n + count]:
            v = [float(x) for x in l[1:]]
            frames.append(v[:2] + [F(x) for x in v[2:8]] + [int(l[9]), int(l[10])] + [F(x) for x in v[10:]])
        i += 2 + n + count
        paths += 1
        nb = check_path(points, total, frames)
        if nb:
            print("path", paths, "disagrees", nb, "times")
        bad += nb
    print("pathframes: %d paths, %d disagreements" % (paths, bad))
    return bad == 0 and paths > 0


if __name__ == "__main__":
    modes = {"pathframes": pathframes}
    sys.exit(0 if modes[sys.argv[1]](sys.argv[2]) else 1)
