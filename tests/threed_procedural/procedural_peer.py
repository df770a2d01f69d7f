#!/usr/bin/env python3
"""Peer of procedural_peer_test.sh.

  procedural_peer.py rotation FILE
      the item's rotation matrix of each quaternion against scipy's
      Rotation.from_quat, and the quaternion of each written matrix against
      Rotation.from_matrix (up to its sign), within 1e-12
  procedural_peer.py sprites FILE
      each sprite's instance matrix against numpy built from the column
      formulas (the local z axis turned onto the direction, the horizontal
      step left out when sqrt(x^2 + z^2) <= 1e-10, the identity when the
      direction's length is <= 1e-10 too; the roll about the frame's z axis;
      column 0 scaled by size x ratio, the others by size), within 1e-6
"""
import sys

import numpy as np


def rotation(path):
    from scipy.spatial.transform import Rotation
    lines = [l.split() for l in open(path)]
    bad = 0
    for i in range(0, len(lines), 4):
        q = np.array([float(v) for v in lines[i][1:]])
        m = np.array([float(v) for v in lines[i + 1][1:]]).reshape(3, 3)
        expected = Rotation.from_quat([q[1], q[2], q[3], q[0]]).as_matrix()
        if np.max(np.abs(m - expected)) > 1e-12:
            bad += 1
            print("rotation %d: matrix %s, scipy %s" % (i // 4, m.tolist(), expected.tolist()))
        w = np.array([float(v) for v in lines[i + 2][1:]]).reshape(3, 3)
        r = np.array([float(v) for v in lines[i + 3][1:]])
        x, y, z, s = Rotation.from_matrix(w).as_quat()
        ref = np.array([s, x, y, z])
        if min(np.max(np.abs(r - ref)), np.max(np.abs(r + ref))) > 1e-12:
            bad += 1
            print("matrix %d: quaternion %s, scipy %s" % (i // 4, r.tolist(), ref.tolist()))
    print("rotation: %d cases, %d differ" % (len(lines) // 4, bad))
    return bad == 0


def sprite_columns(x, y, z, roll, s, k):
    g = np.sqrt(x * x + z * z)
    f = np.sqrt(x * x + y * y + z * z)
    c0, c1, c2 = np.array([1.0, 0, 0]), np.array([0, 1.0, 0]), np.array([0, 0, 1.0])
    if g > 1e-10:
        c2 = np.array([x, y, z]) / f
        c0 = np.array([z, 0, -x]) / g
        c1 = np.array([-x * y / (g * f), g / f, -z * y / (g * f)])
    elif f > 1e-10:
        c1 = np.array([0, g / f, -y / f])
        c2 = np.array([0, y / f, g / f])
    c0, c1 = np.cos(roll) * c0 + np.sin(roll) * c1, np.cos(roll) * c1 - np.sin(roll) * c0
    return np.column_stack([c0 * k, c1 * s, c2 * s])


def sprites(path):
    lines = [l.split() for l in open(path)]
    bad = 0
    for i in range(0, len(lines), 2):
        x, y, z, roll, size, ratio = [np.float64(v) for v in lines[i][1:]]
        m = np.array([float(v) for v in lines[i + 1][1:]]).reshape(3, 4)
        expected = sprite_columns(x, y, z, roll, size, size * ratio)
        if np.max(np.abs(m[:, :3] - expected)) > 1e-6:
            bad += 1
            print("sprite %d: %s against %s" % (i // 2, m[:, :3].tolist(), expected.tolist()))
    print("sprites: %d cases, %d differ" % (len(lines) // 2, bad))
    return bad == 0


if __name__ == "__main__":
    checks = {"rotation": rotation, "sprites": sprites}
    sys.exit(0 if checks[sys.argv[1]](sys.argv[2]) else 1)
