#!/usr/bin/env python3
"""Peer of procedural_peer_test.sh.

  procedural_peer.py rotation FILE
      the item's rotation matrix of each quaternion against scipy's
      Rotation.from_quat, and the quaternion of each written matrix against
      Rotation.from_matrix (up to its sign), within 1e-12
  procedural_peer.py picture FILE
      the software renderer's picture of the instanced cube against numpy:
      the cube's vertices through each instance matrix, projected with the
      screen centre (64, 64) at distance 128, rasterised by edge functions
      at the pixels' top left corners (where the software renderer samples) with the nearest surface (1/z interpolated over
      the screen) winning; a pixel more than 1.5 pixels from every projected
      edge must match within 2 per channel, and the pixels that differ (all
      of them on edges) are at most 1% of the covered pixels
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


def segment_distance(px, py, a, b):
    d = b - a
    l2 = float(d @ d)
    t = np.clip(((px - a[0]) * d[0] + (py - a[1]) * d[1]) / l2, 0, 1) if l2 > 0 else 0 * px
    return np.hypot(px - (a[0] + t * d[0]), py - (a[1] + t * d[1]))


def picture(path):
    size = 128
    vertices, instances, pixels = [], [], None
    for l in open(path):
        f = l.split()
        if f[0] == "v":
            vertices.append(([float(v) for v in f[1:4]], int(f[4])))
        elif f[0] == "i":
            instances.append(np.array([float(v) for v in f[1:]]).reshape(3, 4))
        elif f[0] == "picture":
            pixels = np.array([int(v) for v in f[1:]], dtype=np.int64).reshape(size, size)
    # The software renderer samples coverage at the pixel's corner.
    py, px = np.mgrid[0:size, 0:size].astype(np.float64)
    depth = np.zeros((size, size))
    colour = np.zeros((size, size), dtype=np.int64)
    edge = np.full((size, size), np.inf)
    for m in instances:
        view = [m[:, :3] @ np.array(p) + m[:, 3] for p, _ in vertices]
        screen = [np.array([64 + 128 * v[0] / v[2], 64 + 128 * v[1] / v[2]]) for v in view]
        for face in range(6):
            for tri in ((0, 1, 2), (0, 2, 3)):
                k = [4 * face + t for t in tri]
                a, b, c = (screen[i] for i in k)
                area = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])
                if area == 0:
                    continue
                w0 = ((b[0] - px) * (c[1] - py) - (b[1] - py) * (c[0] - px)) / area
                w1 = ((c[0] - px) * (a[1] - py) - (c[1] - py) * (a[0] - px)) / area
                w2 = 1 - w0 - w1
                inside = (w0 >= 0) & (w1 >= 0) & (w2 >= 0)
                inv_z = w0 / view[k[0]][2] + w1 / view[k[1]][2] + w2 / view[k[2]][2]
                nearer = inside & (inv_z > depth)
                depth[nearer] = inv_z[nearer]
                colour[nearer] = vertices[k[0]][1]
                for e0, e1 in ((a, b), (b, c), (c, a)):
                    edge = np.minimum(edge, segment_distance(px, py, e0, e1))
    got = pixels & 0xFFFFFF
    diff = np.zeros((size, size), dtype=np.int64)
    for shift in (0, 8, 16):
        diff = np.maximum(diff, np.abs(((got >> shift) & 255) - ((colour >> shift) & 255)))
    differ = diff > 2
    interior = edge > 1.5
    covered = int(np.count_nonzero(colour | got))
    bad_interior = int(np.count_nonzero(differ & interior))
    print("picture: %d covered, %d differ (%d inside the edges)" % (covered, int(np.count_nonzero(differ)),
                                                                 bad_interior))
    return covered > 0 and bad_interior == 0 and np.count_nonzero(differ) <= 0.01 * covered


if __name__ == "__main__":
    checks = {"rotation": rotation, "sprites": sprites, "picture": picture}
    sys.exit(0 if checks[sys.argv[1]](sys.argv[2]) else 1)
