#!/usr/bin/env python3
"""Model of the tree generator, run against the engine.

  tree_model.py FILE
      FILE is tree_peer_dump's output: per tree its 28 parameters, its tube
      primitives and its leaf primitives.  The model grows the same tree
      depth first (a segment, its stem, then its branches in index order)
      with the same draws and must give the same number of tubes, leaves
      and vertices, every position and normal within 1e-5; and every tube's
      rings lie at its radius around their centre (numpy).

Frames (columns X, Y, Z) are float32 values as the engine stores them, its
single-precision matrix operations modelled step by step; radii, lengths
and texture heights follow its single precision (numpy.float32) exactly, so
that every decision of the growth (a segment or leaves, a branch or a twig)
is the engine's.
"""
import math
import sys

import numpy as np

from thunder_model import Word

F = np.float32
PI = 3.14159265358979323846
sys.setrecursionlimit(20000)

(SEED, NO_BRANCH, ROOT, LEAF, SEG, LEAF_W, LEAF_H, LEAF_RAND, BASE, VSCALE, TSHRINK, BSHRINK, ROOT_LEN, DIV,
 BCOUNT, BRANDOM, TANGLE, BANGLE, BANGLE_RAND, LEAF_SHAPE, TOP_SHAPE, SWELL, TOP_ANGLE, TIP_COUNT, TOP_COUNT,
 HANG, LEAF_ANGLE_RAND, FACE) = range(28)
INTEGERS = {SEED, NO_BRANCH, BASE, ROOT_LEN, DIV, BCOUNT, BRANDOM, LEAF_SHAPE, TOP_SHAPE, TIP_COUNT, TOP_COUNT}


def turn(m, a, b, t):
    m = m.copy()
    c, s = math.cos(t), math.sin(t)
    A, B = m[:, a].copy(), m[:, b].copy()
    # Stored as floats, as the engine's frames are.
    m[:, a] = (c * A - s * B).astype(F).astype(float)
    m[:, b] = (c * B + s * A).astype(F).astype(float)
    return m


# The engine's single-precision matrix operations, step by step (numpy
# float32 scalars round every product and sum; roots and quotients are taken
# in double and rounded once).  Matrices are 3x3 arrays of float32 values.

def f32(m):
    return np.array(m, dtype=F)


def turn_pair(m, a, b, s, c):
    for r in range(3):
        p, q = m[r][a], m[r][b]
        m[r][a] = p * c - q * s
        m[r][b] = p * s + q * c


def rotate_for_direction(m, v):
    m = f32(m)
    x, y, z = F(v[0]), F(v[1]), F(v[2])
    h = math.sqrt(float(x * x + z * z))
    g = math.sqrt(float(x * x + y * y + z * z))
    if h > 1e-10:
        turn_pair(m, 0, 2, F(float(x) / h), F(float(z) / h))
    if g > 1e-10:
        turn_pair(m, 1, 2, F(float(y) / g), F(h / g))
    return m


def rotate_to_direction(m, v):
    x, y, z = v
    h = math.sqrt(float(x * x + z * z))
    g = math.sqrt(float(x * x + y * y + z * z))
    if g > 1e-10:
        turn_pair(m, 1, 2, F(-float(y) / g), F(h / g))
    if h > 1e-10:
        turn_pair(m, 0, 2, F(-float(x) / h), F(float(z) / h))


def normalized(v):
    x, y, z = v
    r = F(1.0 / math.sqrt(float(x * x + y * y + z * z)))
    return [x * r, y * r, z * r]


def inverse(m):
    (a00, a01, a02), (a10, a11, a12), (a20, a21, a22) = m
    c00 = a11 * a22 - a21 * a12
    det = (a12 * a20 - a10 * a22) * a01 + c00 * a00 + (a21 * a10 - a11 * a20) * a02
    r = F(1.0 / float(det)) if det != 0 else F(0)
    if math.isinf(r):
        r = F(0)
    return f32([[c00 * r, (a21 * a02 - a22 * a01) * r, (a01 * a12 - a11 * a02) * r],
                [(a12 * a20 - a22 * a10) * r, (a22 * a00 - a02 * a20) * r, (a02 * a10 - a12 * a00) * r],
                [(a21 * a10 - a11 * a20) * r, (a01 * a20 - a21 * a00) * r, (a11 * a00 - a01 * a10) * r]])


def product(a, b):
    return f32([[a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j] for j in range(3)] for i in range(3)])


def transform(m, v):
    return [m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2] for i in range(3)]


def vector_rotation(d, w):
    d = [F(v) for v in d]
    w = [F(v) for v in w]
    n = [d[1] * w[2] - d[2] * w[1], d[2] * w[0] - d[0] * w[2], d[0] * w[1] - d[1] * w[0]]
    if math.sqrt(float(n[0] * n[0] + n[1] * n[1] + n[2] * n[2])) > 1e-8:
        n, f, t = normalized(n), normalized(d), normalized(w)
        a = f32(np.eye(3))
        rotate_to_direction(a, n)
        m = inverse(a)
        p, q = transform(a, f), transform(a, t)
        c = p[0] * q[0] + p[1] * q[1]
        s = p[0] * q[1] - p[1] * q[0]
        turn_pair(m, 1, 0, s, c)
        return product(m, a)
    if d[0] * w[0] + d[1] * w[1] + d[2] * w[2] < 0:
        a = f32(np.eye(3))
        rotate_to_direction(a, d)
        m = inverse(a)
        for r in range(3):
            m[r][0] *= F(-1)
            m[r][2] *= F(-1)
        return product(m, a)
    return f32(np.eye(3))


def leaf_template(shape, w, h, swell):
    corners = [[-w / 2, 0.0, 0.0], [w / 2, 0.0, 0.0], [-w / 2, 0.0, h], [w / 2, 0.0, h]]
    if shape == 0:
        return np.array(corners, dtype=float), np.array([[0.0, -1.0, 0.0]] * 4)
    tris = [(0, 1, 4), (1, 3, 4), (3, 2, 4), (2, 0, 4)]
    pos = corners + [[0.0, -w * swell / 4, h / 2]]
    if shape == 2:
        pos = pos + corners + [[0.0, w * swell / 4, h / 2]]
        tris += [(6, 5, 9), (8, 6, 9), (7, 8, 9), (5, 7, 9)]
    # The engine keeps the template in floats.
    pos = np.array([[float(F(v)) for v in p] for p in pos])
    sums = np.zeros_like(pos)
    for a, b, c in tris:
        n = np.cross(pos[b] - pos[a], pos[c] - pos[a])
        l = np.linalg.norm(n)
        if l > 0:
            n = n / l
        for v in (a, b, c):
            sums[v] += n
    norms = np.linalg.norm(sums, axis=1)
    normals = np.where(norms[:, None] > 0, sums / np.where(norms[:, None] > 0, norms[:, None], 1), 0.0)
    return pos, normals


class Tree:
    def __init__(self, p):
        self.p = p
        self.tubes, self.leaves, self.rings = [], [], []

    def generate(self):
        p = self.p
        if p[DIV] < 2 or not p[LEAF] > 0 or not p[SEG] > 0 or not abs(p[TSHRINK]) < 1 or not abs(p[BSHRINK]) < 1:
            return
        if p[BCOUNT] < 0 or p[BRANDOM] < 0:
            return
        seed = p[SEED] & 0xFFFFFFFF
        w = Word(seed)
        for _ in range(3):
            w.step()
        self.word = Word(w.state ^ seed)
        self.count = 0
        root = np.array([[1.0, 0.0, 0.0], [0.0, 0.0, -1.0], [0.0, 1.0, 0.0]])
        self.grow(root, root, np.zeros(3), F(0), F(p[ROOT]), F(p[SEG]), 0, 1)

    def grow(self, Fp, Fr, B, v, r, L, d, s):
        p, w = self.p, self.word
        if float(r) <= p[LEAF]:
            self.add_leaves(Fr, B, max(p[TIP_COUNT] - 1, 0))
            return
        self.count += 1
        if self.count >= 100000:
            self.add_leaves(Fr, B, max(p[TIP_COUNT] - 1, 0))
            return
        n = p[DIV]
        T = (B + float(L) * Fr[:, 2]).astype(F).astype(float)
        vt = F(v + F(F(p[VSCALE]) * L))
        rt = F(r * F(min(max(p[TSHRINK], 0.0), 0.9)))
        if not p[NO_BRANCH]:
            pos, nrm = [], []
            for j in range(n + 1):
                a = 0.0 if j == n else 2.0 * PI * j / n
                e = (math.cos(a) * Fp[:, 0] + math.sin(a) * Fp[:, 1]).astype(F).astype(float)
                f = (math.cos(a) * Fr[:, 0] + math.sin(a) * Fr[:, 1]).astype(F).astype(float)
                pos += [B + float(r) * e, T + float(rt) * f]
                nrm += [e, f]
            self.tubes.append((np.array(pos), np.array(nrm)))
            self.rings.append((float(r), float(rt)))
        a = PI * w.signed()
        b = F(w.unit() * F(p[TANGLE] * PI / 180.0))
        sb = math.sin(float(b))
        stem = rotate_for_direction(Fr, [-math.sin(a) * sb, math.cos(a) * sb, math.cos(float(b))]).astype(float)
        self.grow(Fr, stem, T, vt, rt, F(float(L) * p[TSHRINK]), d, s + 1)
        if d == 0 and s < p[ROOT_LEN]:
            return
        st = w.step()
        if p[BRANDOM] > 0:
            extra = (st if p[BRANDOM] >= (1 << 24) else st >> 8) % p[BRANDOM]
        else:
            extra = st
        total = (p[BCOUNT] + extra) & 0xFFFFFFFF
        m = total if total <= 9 else (0 if total & 0x80000000 else 10)
        rb = F(r * F(min(max(p[BSHRINK], 0.0), 0.9)))
        start = p[TANGLE] * PI / 360.0 + a
        step = (360.0 - p[TANGLE]) * PI / ((m + 1) * 180.0)
        jitter = step / 4.0
        for i in range(m):
            t = i * step + start + w.signed() * jitter
            pa = (float(F(w.unit() * F(p[BANGLE_RAND]))) + p[BANGLE]) * PI / 180.0
            Fb = turn(turn(Fr, 0, 1, -t), 1, 2, pa)
            D = Fb[:, 2]
            Dy = F(D[1])
            Fb = product(vector_rotation(D, [D[0], F(0.5) * Dy - F(0.5), D[2]]), f32(Fb)).astype(float)
            ri = F(F(F(1.0) - F(F(0.5) * w.unit())) * rb)
            if float(ri) <= p[LEAF]:
                self.add_leaves(Fb, T, 0)
            else:
                self.grow(Fb, Fb, T, vt, ri, F(float(L) * p[TSHRINK]), d + 1, s + 1)

    def add_leaves(self, Fr, P, k):
        p, w = self.p, self.word
        d = Fr[:, 2].copy()
        l = math.sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2])
        if l > 0:
            d = (d / l).astype(F).astype(float)
        c = math.cos(p[TOP_ANGLE] * PI / 180.0)
        top = -d[1] > c
        if top:
            a = PI * w.signed()
            ry = f32([[math.cos(a), 0, math.sin(a)], [0, 1, 0], [-math.sin(a), 0, math.cos(a)]])
            L = product(ry, f32(Fr)).astype(float)
            shape, count = p[TOP_SHAPE], max(p[TOP_COUNT], 1)
        else:
            L = rotate_for_direction(np.eye(3), d).astype(float)
            t = p[HANG] * PI / 180.0
            if d[1] < 0:
                t = t * (1.0 + d[1] / c)
            L = turn(L, 1, 2, t)
            shape, count = p[LEAF_SHAPE], k + 1
        pos, nrm = leaf_template(shape, p[LEAF_W], p[LEAF_H], p[SWELL])
        spread = p[LEAF_ANGLE_RAND] * PI / 180.0
        for i in range(count):
            if top:
                t = 2.0 * PI * i / count + w.signed() * spread
                Li = turn(L, 0, 1, -t)
            else:
                g1, g2, g3 = w.signed(), w.signed(), w.signed()
                Li = turn(turn(turn(L, 1, 2, g1 * spread), 0, 2, g2 * spread), 0, 1, -(g3 * p[FACE] * PI / 180.0))
            E = F(1.0 + w.signed() * p[LEAF_RAND])
            E = float(E) if E > 0 else 0.0
            Lf = f32(Li)
            vs = [transform(Lf, [F(c) for c in v]) for v in pos]
            ns = [transform(Lf, [F(c) for c in v]) for v in nrm]
            Pf, Ef = [F(c) for c in P], F(E)
            self.leaves.append((np.array([[float(Pf[k] + Ef * v[k]) for k in range(3)] for v in vs]),
                                np.array([[float(c) for c in v] for v in ns])))


def parse(path):
    trees = []
    with open(path) as f:
        lines = [l.split() for l in f if l.strip()]
    i = 0
    while i < len(lines):
        assert lines[i][0] == "t"
        params = [int(v) if k in INTEGERS else float.fromhex(v) for k, v in enumerate(lines[i][1:])]
        i += 1
        prims = {}
        for tag in ("a", "l"):
            assert lines[i][0] == tag
            n = int(lines[i][1])
            i += 1
            out = []
            for _ in range(n):
                nv = int(lines[i][1])
                rows = np.array([[float.fromhex(v) for v in r[1:]] for r in lines[i + 1:i + 1 + nv]])
                out.append((rows[:, 0:3], rows[:, 3:6]))
                i += 1 + nv
            prims[tag] = out
        trees.append((params, prims["a"], prims["l"]))
    return trees


def compare(name, got, want):
    if len(got) != len(want):
        return "%d %s, model %d" % (len(got), name, len(want))
    for k, ((gp, gn), (wp, wn)) in enumerate(zip(got, want)):
        if gp.shape != wp.shape:
            return "%s %d: %d vertices, model %d" % (name, k, len(gp), len(wp))
        e = max(float(np.max(np.abs(gp - wp))), float(np.max(np.abs(gn - wn))))
        if e > 1e-5:
            return "%s %d: off by %g" % (name, k, e)
    return None


def main():
    trees = parse(sys.argv[1])
    bad = 0
    totals = [0, 0]
    for k, (params, tubes, leaves) in enumerate(trees):
        model = Tree(params)
        model.generate()
        faults = [f for f in (compare("tubes", tubes, model.tubes), compare("leaves", leaves, model.leaves)) if f]
        # The rings at their radii around their centres, from the engine's
        # vertices alone.
        for (pos, _), (r, rt) in zip(tubes, model.rings):
            for ring, radius in ((pos[0::2][:-1], r), (pos[1::2][:-1], rt)):
                centre = ring.mean(axis=0) if len(ring) > 2 else (ring[0] + ring[1]) / 2
                if np.max(np.abs(np.linalg.norm(ring - centre, axis=1) - radius)) > 1e-5:
                    faults.append("a ring off its radius")
                    break
        totals[0] += len(tubes)
        totals[1] += len(leaves)
        if faults:
            bad += 1
            print("FAILED: tree %d: %s" % (k, "; ".join(faults)))
    print("trees: %d grown, %d tube segments and %d leaves agree" % (len(trees), totals[0], totals[1]))
    print("%d passed, %d failed" % (len(trees) - bad, bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
