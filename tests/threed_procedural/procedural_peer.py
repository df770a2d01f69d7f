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
  procedural_peer.py surfaces FILE
      every vertex, normal, texture coordinate and alpha of the simple mesh
      builder's random parameter sets against the shape formulas (within
      1e-5; alphas in single precision, ties away from zero), every
      triangle's (b - a) x (c - a) along its vertex normals, the plane's
      area and the closed sphere's and full torus's volumes (divergence
      theorem) within 0.1% at 512 x 512 divisions (the plane within 1e-6)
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


def surface_point(shape, back, R, z, horz, vert, slat, rlat, slon, rlon, r, c):
    zx, zy, zz = z
    theta = np.radians(slat + rlat * c / horz)
    phi = np.radians(slon + rlon * r / vert)
    if shape == 0:
        p = np.array([R * zx * rlat / (horz * 360.0) * c + (slat - 180.0) * R * zx / 360.0, 0.0,
                      R * zz * rlon / (vert * 180.0) * (vert - r) + (slon - 90.0) * R * zz / 180.0])
        return p, np.array([0.0, 1.0 if back else -1.0, 0.0])
    if shape == 1:
        p = np.array([R * zx * np.cos(theta), (slon - 90.0) * R * zy / 180.0 + R * zy * rlon / (vert * 180.0) * r,
                      R * zz * np.sin(theta)])
        n = np.array([p[0], 0.0, p[2]])
    elif shape == 2:
        p = np.array([R * zx * np.sin(phi) * np.cos(theta), -R * zy * np.cos(phi), R * zz * np.sin(phi) * np.sin(theta)])
        n = p.copy()
    elif shape == 3:
        s_ = R * zx * np.sin(phi)
        y = -R * zy * np.cos(phi)
        p = np.array([np.cos(theta) * (R * zz + s_), y, np.sin(theta) * (R * zz + s_)])
        n = np.array([s_ * np.cos(theta), y, s_ * np.sin(theta)])
    else:
        t = (vert - r) * rlon / (vert * 180.0) + slon / 180.0
        u = R * zy
        p = np.array([R * zx * t * np.cos(theta), -u * t * t, R * zz * t * np.sin(theta)])
        n = np.array([u * t * np.cos(theta), 1.0, u * t * np.sin(theta)])
    length = np.linalg.norm(n)
    if length != 0:
        n = n / length
    return p, (-n if back else n)


def surface_alpha(r, c, horz, vert, am, ac, at, ab, al, ar):
    f = np.float32
    a = f(2.0) * f(r) / f(vert)
    b = f(2.0) * f(c) / f(horz)
    ac, at, ab, al, ar, am = f(ac), f(at), f(ab), f(al), f(ar), f(am)
    row = at + (ac - at) * a if a < f(1) else ac + (ab - ac) * (a - f(1))
    col = al + (ac - al) * b if b < f(1) else ac + (ar - ac) * (b - f(1))
    value = (row + col - ac) * am * f(255.0)
    if not value > 0:
        return 0, False
    if value >= 255:
        return 255, False
    v = float(value)
    return int(np.floor(v + 0.5)), abs(v - np.floor(v) - 0.5) < 1e-3


def read_meshes(path):
    """Blocks of a header line ("p" with "r" and "o", or "case") and its "v" and "t" lines."""
    blocks = []
    for line in open(path):
        f = line.split()
        if f[0] in ("p", "case"):
            blocks.append({"head": f, "v": [], "t": []})
        elif f[0] == "r":
            blocks[-1]["rot"] = np.array([float(x) for x in f[1:]]).reshape(3, 3)
        elif f[0] == "o":
            blocks[-1]["pos"] = np.array([float(x) for x in f[1:]])
        else:
            blocks[-1][f[0]].append([float(x) for x in f[1:]])
    for b in blocks:
        b["v"] = np.array(b["v"])
        b["t"] = np.array(b["t"], dtype=np.int64).reshape(-1, 3)
    return blocks


def surfaces(path):
    ok = True
    sets = 0
    regular = 0
    worst = 0.0
    for b in read_meshes(path):
        head = b["head"]
        v, t = b["v"], b["t"]
        p, n = v[:, 0:3], v[:, 3:6]
        a, bb, c = p[t[:, 0]], p[t[:, 1]], p[t[:, 2]]
        face = np.cross(bb - a, c - a)
        if head[0] == "case":
            name = head[1]
            R, zx, zy, zz, rlat, rlon = (float(x) for x in head[2:8])
            if name == "plane":
                got = float(np.sum(np.linalg.norm(face, axis=1)) / 2)
                want = (R * zx * rlat / 360.0) * (R * zz * rlon / 180.0)
                tol = 1e-6
            else:
                got = abs(float(np.sum(np.einsum("ij,ij->i", a, np.cross(bb, c))) / 6))
                want = (4.0 / 3 * np.pi if name == "sphere" else 2 * np.pi ** 2) * R ** 3 * zx * zy * zz
                tol = 1e-3
            print("surfaces: %s measures %.9g, expected %.9g" % (name, got, want))
            ok = ok and abs(got / want - 1) <= tol
            continue
        sets += 1
        shape, back = int(head[1]), int(head[2]) != 0
        R, zx, zy, zz = (float(x) for x in head[3:7])
        horz, vert = int(head[7]), int(head[8])
        slat, rlat, slon, rlon = (float(x) for x in head[9:13])
        am, ac, at, ab, al, ar = (float(x) for x in head[13:19])
        W = horz + 1
        if len(v) != W * (vert + 1) or len(t) != 2 * horz * vert:
            print("surfaces: set %d has %d vertices and %d triangles" % (sets, len(v), len(t)))
            return False
        for r in range(vert + 1):
            for col in range(W):
                i = r * W + col
                q, m = surface_point(shape, back, R, (zx, zy, zz), horz, vert, slat, rlat, slon, rlon, r, col)
                q = b["rot"] @ q + b["pos"]
                m = b["rot"] @ m
                err = max(np.max(np.abs(q - p[i])), np.max(np.abs(m - n[i])),
                          abs(col / horz - v[i, 6]), abs(r / vert - v[i, 7]))
                worst = max(worst, err)
                alpha, tie = surface_alpha(r, col, horz, vert, am, ac, at, ab, al, ar)
                if err > 1e-5 or (int(v[i, 8]) != alpha and not (tie and abs(int(v[i, 8]) - alpha) == 1)):
                    print("surfaces: set %d vertex %d differs (%g, alpha %d for %d)" % (sets, i, err, v[i, 8], alpha))
                    ok = False
        # Triangles along their vertex normals (collapsed ones and those at
        # zero normals left out), where the rows do not pass a pole or the
        # paraboloid's apex (there the grid turns over by the formulas) and
        # no cell spans more than 60 degrees (a chord across a wider arc
        # faces inward).
        if rlat / horz > 60 or (shape != 0 and rlon / vert > 60):
            continue
        if shape in (2, 3) and not (slon >= 0 and slon + rlon <= 180):
            continue
        if shape == 4 and slon < 0:
            continue
        regular += 1
        mean = n[t[:, 0]] + n[t[:, 1]] + n[t[:, 2]]
        area = np.linalg.norm(face, axis=1)
        use = (area > 1e-9 * max(1.0, float(np.max(area)))) & (np.linalg.norm(mean, axis=1) > 1e-6)
        against = np.einsum("ij,ij->i", face[use], mean[use]) <= 0
        if np.any(against):
            print("surfaces: set %d has %d triangles against their normals" % (sets, int(np.count_nonzero(against))))
            ok = False
    print("surfaces: %d parameter sets, worst difference %.3g, %d with windings checked" % (sets, worst, regular))
    return ok and sets > 0 and regular > 0


if __name__ == "__main__":
    checks = {"rotation": rotation, "sprites": sprites, "picture": picture, "surfaces": surfaces}
    sys.exit(0 if checks[sys.argv[1]](sys.argv[2]) else 1)
