"""Peer of mesh_shaper_peer_test.sh: numpy recomputes the mesh shaper.

  mesh_shaper_peer.py FILE

FILE holds one case a line as mesh_shaper_peer_dump writes it (the case's
name, then hexadecimal floats).  Rotations are checked against Rodrigues'
formula and as rotations, the float Bezier bit for bit against a float32
model (weights in double, each product rounded to float) and within 1e-6
of the double evaluator, bands, capped tubes, billboards and sprite quads
within 1e-5 of their formulas in float64, and lightning bolts bit for bit
against a float32 model of the random step and the three algorithms.
Exit code 0 when everything agrees, else 1.
"""
import math
import sys

import numpy as np

F = np.float32


class Reader:
    def __init__(self, words):
        self.w = words
        self.i = 0

    def f(self):
        v = float.fromhex(self.w[self.i])
        self.i += 1
        return v

    def n(self):
        return int(self.f())

    def vec(self, k):
        return np.array([self.f() for _ in range(k)])


def norm(v):
    l = np.linalg.norm(v)
    return v / l if l > 0 else v


def rodrigues(axis, s, c):
    a = np.array(axis, dtype=float)
    if np.linalg.norm(a) == 0:
        a = np.array([0.0, 0.0, 1.0])
    a = norm(a)
    k = np.array([[0, -a[2], a[1]], [a[2], 0, -a[0]], [-a[1], a[0], 0]])
    return np.eye(3) * c + s * k + (1 - c) * np.outer(a, a)


def rot(axis, theta):
    return rodrigues(axis, math.sin(theta), math.cos(theta))


def turn(d, s):
    """The rotation carrying direction d onto s about d x s."""
    g = np.cross(d, s)
    if np.linalg.norm(g) <= 1e-8:
        return np.eye(3)
    d, s = norm(d), norm(s)
    return rot(g, math.atan2(np.linalg.norm(np.cross(d, s)), np.dot(d, s)))


def frame(a):
    """Columns: a right-handed frame whose third column is a's direction
    (the engine's turn of the identity toward a)."""
    x, y, z = a
    h = math.hypot(x, z)
    g = math.sqrt(x * x + y * y + z * z)
    m = np.eye(3)
    if h > 1e-10:
        s, c = x / h, z / h
        m = m @ np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])
    if g > 1e-10:
        s, c = y / g, h / g
        m = m @ np.array([[1, 0, 0], [0, c, s], [0, -s, c]])
    return m


class Checker:
    def __init__(self):
        self.failures = 0
        self.counts = {}

    def near(self, name, got, want, tol):
        got = np.asarray(got, dtype=float)
        want = np.asarray(want, dtype=float)
        err = np.abs(got - want) / np.maximum(1.0, np.abs(want))
        if not np.all(err <= tol):
            self.fail(name, "max error %g" % np.max(err))

    def exact(self, name, got, want):
        if not np.array_equal(np.asarray(got, dtype=float), np.asarray(want, dtype=float)):
            self.fail(name, "got %r want %r" % (got, want))

    def fail(self, name, text):
        self.failures += 1
        if self.failures <= 20:
            print("FAILED %s: %s" % (name, text))


def check_rot(r, c):
    a = r.vec(3)
    s, co = r.f(), r.f()
    m = r.vec(9).reshape(3, 3)
    u, w = r.vec(3), r.vec(3)
    v = r.vec(9).reshape(3, 3)
    t = r.vec(3)
    m4 = r.vec(16).reshape(4, 4)
    if np.linalg.norm(a) > 0.1:
        c.near("RotateOnVectorOf", m, rodrigues(a, s, co), 1e-6)
    if np.linalg.norm(np.cross(u, w)) > 1e-3:
        c.near("VectorRotationOf orthonormal", v @ v.T, np.eye(3), 1e-5)
        c.near("VectorRotationOf determinant", np.linalg.det(v), 1.0, 1e-5)
        c.near("VectorRotationOf image", v @ norm(u), norm(w), 1e-5)
    want = np.zeros((4, 4))
    want[:3, :3] = m
    want[:3, 3] = t
    want[3, 3] = 1
    c.exact("FromRotationAndOffset", m4, want)


def check_bez(r, c):
    n = r.n()
    t = r.f()
    p = [r.vec(3) for _ in range(n)]
    out, wide, tangent = r.vec(3), r.vec(3), r.vec(3)
    segs = (n - 1) // 3
    i = 0
    while i + 1 < segs and not ((i + 1) / segs >= t):
        i += 1
    u = (t - i / segs) * segs
    v = 1.0 - u
    weights = [v * v * v, 3.0 * u * v * v, 3.0 * u * u * v, u * u * u]
    model = []
    for k in range(3):
        terms = [F(weights[j] * F(p[3 * i + j][k])) for j in range(4)]
        model.append(F(F(F(terms[0] + terms[1]) + terms[2]) + terms[3]))
    c.exact("kglEvaluateFloatBezier", out, model)
    c.near("float and double Bezier", out, wide, 1e-6)
    tt = F(t)
    rr = F(1.0 - t)

    def lerp(a, b):
        return [F(F(rr * F(a[k])) + F(tt * F(b[k]))) for k in range(3)]

    q0, q1, q2 = lerp(p[0], p[1]), lerp(p[1], p[2]), lerp(p[2], p[3])
    r0, r1 = lerp(q0, q1), lerp(q1, q2)
    c.exact("kglFloatBezierTangent", tangent, [F(r1[k] - r0[k]) for k in range(3)])


def read_mesh(r):
    nv = r.n()
    pos, nrm, uv = [], [], []
    for _ in range(nv):
        pos.append(r.vec(4))
        nrm.append(r.vec(4))
        uv.append(r.vec(2))
    return np.array(pos), np.array(nrm), np.array(uv)


def check_band(r, c):
    flags = r.n()
    us, vs, voff, zb = r.f(), r.f(), r.f(), r.f()
    m = r.n()
    levels_on = r.n()
    view = r.vec(3)
    n = r.n()
    pts, widths = [], []
    for _ in range(n):
        pts.append(r.vec(4))
        widths.append(r.f())
    levels = [r.f() for _ in range(m)]
    pos, nrm, uv = read_mesh(r)
    u = norm(view)
    p = [q[:3] for q in pts]
    d = norm(p[1] - p[0])
    if flags & 1:
        e = norm(p[0] - p[n - 1])
        d = (d + e) * 0.5
    v = voff
    want_pos, want_uv = [], []
    conditioned = True
    for i in range(n):
        if i + 1 < n:
            s = p[i + 1] - p[i]
            L = np.linalg.norm(s)
            if L > 1e-8:
                s = s / L
            if np.linalg.norm(d + s) < 0.2:
                conditioned = False
            d = norm(d + s)
        else:
            s, L = d, 0.0
        side = norm(np.cross(u, d))
        centre = p[i] + zb * u
        for row in range(2 * m - 1):
            j = abs(row - (m - 1))
            t = 0.0 if j == 0 else (levels[j] if levels_on else j / m) * widths[i]
            q = centre + (t if row > m - 1 else -t) * side
            want_pos.append([q[0], q[1], q[2], pts[i][3] if j == 0 else 0.0])
            want_uv.append([row * us / (2 * m - 2), v])
        v += vs * L
        d = s
    if not conditioned:
        return
    c.near("band positions", pos, want_pos, 1e-5)
    c.near("band normals", nrm, [[-u[0], -u[1], -u[2], 0]] * len(pos), 1e-6)
    c.near("band uv", uv, want_uv, 1e-5)


def check_tube(r, c):
    flags = r.n()
    radius = r.f()
    D, K = r.n(), r.n()
    us, vs, uoff, voff, capv = r.f(), r.f(), r.f(), r.f(), r.f()
    scales_on, inside = r.n(), r.n()
    ref = r.vec(3)
    n = r.n()
    pts, scales = [], []
    for _ in range(n):
        pts.append(r.vec(4))
        scales.append(r.f())
    pos, nrm, uv = read_mesh(r)
    sign = -1.0 if inside else 1.0
    p = [q[:3] for q in pts]
    A = 2 * math.pi / D
    du = us / D
    want_pos, want_nrm, want_uv = [], [], []
    state = {"v": voff}

    def ring(i, r0, rho, axis):
        R = rot(axis, A)
        rj = r0
        for j in range(D):
            q = p[i] + rho * rj
            want_pos.append([q[0], q[1], q[2], pts[i][3]])
            want_nrm.append([sign * rj[0], sign * rj[1], sign * rj[2], 0])
            want_uv.append([uoff + j * du, state["v"]])
            rj = R @ rj

    def rad(i):
        return radius * scales[i] if scales_on else radius

    d = norm(p[1] - p[0])
    nn = norm(ref)
    if flags & 1:
        cc = np.cross(d, nn)
        for k in range(K):
            phi = (1 - k / K) * math.pi / 2
            ring(0, rot(cc, phi) @ nn, rad(0), d)
            state["v"] += capv / K
    for i in range(n):
        if i + 1 < n:
            s = norm(p[i + 1] - p[i])
            n2 = norm(turn(d, s) @ nn)
        else:
            s, n2 = d, nn
        ring(i, norm((nn + n2) / 2), rad(i), norm((d + s) / 2))
        if i + 1 < n:
            state["v"] += vs * np.linalg.norm(p[i + 1] - p[i])
        d, nn = s, n2
    if flags & 2:
        cc = np.cross(d, nn)
        for k in range(1, K + 1):
            phi = -(k / K) * math.pi / 2
            ring(n - 1, rot(cc, phi) @ nn, rad(n - 1), d)
            state["v"] += capv / K
    c.near("tube positions", pos, want_pos, 1e-5)
    c.near("tube normals", nrm, want_nrm, 1e-5)
    c.near("tube uv", uv, want_uv, 1e-5)


# The lightning bolt in float32, step for step as the engine stores values.

def f32_frame(x, y, z):
    x, y, z = F(x), F(y), F(z)
    h = math.sqrt(float(F(F(x * x) + F(z * z))))
    g = math.sqrt(float(F(F(F(x * x) + F(y * y)) + F(z * z))))
    m = [[F(1), F(0), F(0)], [F(0), F(1), F(0)], [F(0), F(0), F(1)]]

    def pair(row, a, b, s, c):
        p, q = m[row][a], m[row][b]
        m[row][a] = F(F(p * c) - F(q * s))
        m[row][b] = F(F(p * s) + F(q * c))

    if h > 1e-10:
        s, c = F(float(x) / h), F(float(z) / h)
        for row in range(3):
            pair(row, 0, 2, s, c)
    if g > 1e-10:
        s, c = F(float(y) / g), F(h / g)
        for row in range(3):
            pair(row, 1, 2, s, c)
    return m


class Bolt:
    def __init__(self, seed, ja, jl, wa, wl):
        self.seed = seed
        self.ja, self.jl, self.wa, self.wl = ja, jl, wa, wl
        self.points, self.params = [], []
        self.count = 0

    def draw(self, amp):
        self.seed = (self.seed * 251 + 9685387) & 0xFFFFFFFF
        s = self.seed - (1 << 32) if self.seed & 0x80000000 else self.seed
        return float(s) * (1.0 / 2147483648.0) * amp

    def begin(self, p):
        self.points, self.params = [], []
        self.wave = [self.draw(self.wa), self.draw(self.wa)]
        self.prev = [self.draw(self.wa), self.draw(self.wa)]
        self.phase = 0.0
        self.last = [F(v) for v in p]
        self.points.append(list(self.last))
        self.params.append(0.0)
        self.count = 1

    def cuts(self, h):
        if not (self.jl > 1e-6) or not math.isfinite(self.jl):
            return 16
        n = round(h / self.jl)
        return 16 if n > 16 else max(n, 1)

    def add(self, q):
        q = [F(v) for v in q]
        D = [F(q[k] - self.last[k]) for k in range(3)]
        h = math.sqrt(float(F(F(F(D[0] * D[0]) + F(D[1] * D[1])) + F(D[2] * D[2]))))
        if h < 1e-7:
            return
        c = self.cuts(h)
        m = f32_frame(*D)
        X = [m[0][0], m[1][0], m[2][0]]
        Y = [m[0][1], m[1][1], m[2][1]]
        wave_on = self.wl > 1e-6
        tp = 0.0
        for g in range(1, c + 1):
            t = g / c
            self.phase += (t - tp) * h
            tp = t
            if not wave_on or self.phase > self.wl:
                self.prev = list(self.wave)
                self.wave = [self.draw(self.wa), self.draw(self.wa)]
                self.phase = self.phase - math.floor(self.phase / self.wl) * self.wl if wave_on else 0.0
            k = self.phase / self.wl if wave_on else 0.0
            ju, jv = self.draw(self.ja), self.draw(self.ja)
            U = self.prev[0] + (self.wave[0] - self.prev[0]) * k + ju
            V = self.prev[1] + (self.wave[1] - self.prev[1]) * k + jv
            tf, Uf, Vf = F(t), F(U), F(V)
            pt = []
            for a in range(3):
                v = F(self.last[a] + F(D[a] * tf))
                v = F(v + F(X[a] * Uf))
                v = F(v + F(Y[a] * Vf))
                pt.append(v)
            self.points.append(pt)
            self.params.append(self.count + t)
        self.count += 1
        self.last = q

    def consume(self):
        e = 1 if self.count > 0 else 0
        f = 0
        while f < len(self.params) and not (self.params[f] >= e):
            f += 1
        self.points = self.points[f:]
        self.params = [p - e for p in self.params[f:]]
        self.count -= e


def check_bolt(r, c):
    seed = r.n()
    ja, jl, wa, wl = r.f(), r.f(), r.f(), r.f()
    start = r.vec(3)
    bolt = Bolt(seed, ja, jl, wa, wl)
    bolt.begin(start)
    for _ in range(r.n()):
        op = r.n()
        q = r.vec(3)
        if op:
            bolt.add(q)
        else:
            bolt.consume()
    count, npts = r.n(), r.n()
    got_pts, got_params = [], []
    for _ in range(npts):
        got_pts.append(r.vec(4)[:3])
        got_params.append(r.f())
    c.exact("bolt input count", count, bolt.count)
    if npts != len(bolt.points):
        c.fail("bolt points", "%d points, model %d" % (npts, len(bolt.points)))
        return
    c.exact("bolt points", got_pts, [[float(v) for v in p] for p in bolt.points])
    c.exact("bolt input positions", got_params, bolt.params)


def corners(cx, cy, zx, zy, angle, W, H):
    a = angle * math.pi / 180
    out = []
    for px, py in ((0, 0), (W, 0), (0, H), (W, H)):
        dx, dy = px - cx, py - cy
        out.append((zx * math.cos(a) * dx - zy * math.sin(a) * dy, zx * math.sin(a) * dx + zy * math.cos(a) * dy))
    return out


def check_billboard(r, c):
    view = r.vec(9).reshape(3, 3)
    cam = r.vec(3)
    cx, cy, zx, zy, angle, zb = [r.f() for _ in range(6)]
    W, H = r.f(), r.f()
    p = r.vec(4)[:3]
    o = r.vec(4)
    frame_index = r.n()
    scale, stretch = r.f(), r.f()
    options = r.n()
    given = [r.n(), r.n()]
    got = [(r.vec(4), r.vec(4), r.vec(2), [r.n(), r.n()]) for _ in range(4)]
    rects = [(0, 0, 16, 8), (16, 0, 16, 8), (0, 8, 16, 8), (16, 8, 16, 8)]
    if zb != 0:
        rr = p - cam
        l = np.linalg.norm(rr)
        if l != 0:
            p = cam + rr * (l + zb) / l
    s = scale if options & 2 else 1.0
    a0, a1 = view[:, 0], view[:, 1]
    if options & 4:
        fr = frame(o[:3])
        b = o[3]
        a0 = math.cos(b) * fr[:, 0] + math.sin(b) * fr[:, 1]
        a1 = math.cos(b) * fr[:, 1] - math.sin(b) * fr[:, 0]
        if options & 8:
            a0 = a0 * stretch
    x0, y0, w, h = rects[frame_index if frame_index < 4 else 0]
    uvs = [(x0, y0), (x0 + w, y0), (x0, y0 + h), (x0 + w, y0 + h)]
    for k, (x, y) in enumerate(corners(cx, cy, zx, zy, angle, W, H)):
        want = p + x * s * a0 + y * s * a1
        c.near("billboard corner", got[k][0][:3], want, 1e-5)
        c.near("billboard normal", got[k][1][:3], -view[:, 2], 1e-6)
        c.exact("billboard uv", got[k][2], uvs[k])
        c.exact("billboard colour", got[k][3], given if options & 1 else [0xFFFFFFFF, 0])


def check_sprite(r, c):
    view = r.vec(9).reshape(3, 3)
    cam = r.vec(3)
    roll, zb = r.f(), r.f()
    flags = r.n()
    ox, oy, w, h = r.n(), r.n(), r.n(), r.n()
    hx, hy = r.f(), r.f()
    pos = r.vec(3)
    zx, zy = r.f(), r.f()
    direction = r.vec(3)
    beta = r.f()
    rx, ry = r.n(), r.n()
    gpos, gnrm, guv = read_mesh(r)
    g = roll * math.pi / 180
    c0 = math.cos(g) * view[:, 0] + math.sin(g) * view[:, 1]
    c1 = math.cos(g) * view[:, 1] - math.sin(g) * view[:, 0]
    M = view.copy()
    M[:, 0], M[:, 1] = c0, c1
    rr = pos - cam
    e = np.linalg.norm(rr)
    if e > zb and e > 0:
        rr = rr * (zb + e) / e
    p = cam + rr
    if flags & 1:
        M = M @ frame(direction)
        m0 = math.cos(beta) * M[:, 0] + math.sin(beta) * M[:, 1]
        m1 = math.cos(beta) * M[:, 1] - math.sin(beta) * M[:, 0]
    else:
        m0, m1 = M[:, 0], M[:, 1]
    local = [(-hx * zx, -hy * zy), ((w - hx) * zx, -hy * zy), (-hx * zx, (h - hy) * zy), ((w - hx) * zx, (h - hy) * zy)]
    ua, va = rx + ox, ry + oy
    uvs = [(ua, va), (ua + w, va), (ua, va + h), (ua + w, va + h)]
    for k, (x, y) in enumerate(local):
        c.near("sprite corner", gpos[k][:3], p + x * m0 + y * m1, 1e-5)
        c.near("sprite normal", gnrm[k][:3], -M[:, 2], 1e-5)
        c.exact("sprite uv", guv[k], uvs[k])


CHECKS = {"rot": check_rot, "bez": check_bez, "band": check_band, "tube": check_tube, "bolt": check_bolt,
          "billboard": check_billboard, "sprite": check_sprite}


def main():
    c = Checker()
    with open(sys.argv[1]) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            CHECKS[words[0]](Reader(words[1:]), c)
            c.counts[words[0]] = c.counts.get(words[0], 0) + 1
    for name in CHECKS:
        if c.counts.get(name, 0) == 0:
            c.fail(name, "no cases")
    print("%s; %d failures" % (", ".join("%s %d" % kv for kv in sorted(c.counts.items())), c.failures))
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
