"""The ear-clipping triangulation of a ring of 3D points, in numpy float32.

Written from the triangulation's rules: float32 products and sums left to
right, square roots in float64 rounded once to float32.  triangulate(points)
gives the index list the engine must produce for the same points.  The
polygon's normal sense is its area vector (the sum of the fan cross products
from point 0, turned to point the way convex corners' normals do), a point
is inside an ear when it lies inside the ear's triangle as that triangle
turns, and only convex corners are clipped around a cut.
"""
import numpy as np

f32 = np.float32
REMOVED = 0xFFFFFFFF


def sub(a, b):
    return (f32(a[0] - b[0]), f32(a[1] - b[1]), f32(a[2] - b[2]))


def cross(a, b):
    return (f32(a[1] * b[2] - a[2] * b[1]), f32(a[2] * b[0] - a[0] * b[2]), f32(a[0] * b[1] - a[1] * b[0]))


def dot(a, b):
    return f32(f32(f32(a[0] * b[0]) + f32(a[1] * b[1])) + f32(a[2] * b[2]))


def length(v):
    return f32(np.sqrt(np.float64(dot(v, v))))


def unit(v):
    n = length(v)
    if n == 0:
        return v
    return (f32(v[0] / n), f32(v[1] / n), f32(v[2] / n))


class Ring:
    def __init__(self, points):
        self.p = [(f32(x), f32(y), f32(z)) for x, y, z in points]
        self.array = np.array(self.p, dtype=np.float32).reshape(-1, 3)
        n = len(points)
        self.prev = [(i - 1) % n for i in range(n)]
        self.next = [(i + 1) % n for i in range(n)]

    def corner(self, i):
        p = self.p[i]
        return unit(cross(sub(self.p[self.prev[i]], p), sub(self.p[self.next[i]], p)))

    def convex(self, i, normal):
        return dot(self.corner(i), normal) >= 0

    def unlink(self, i):
        a, b = self.prev[i], self.next[i]
        self.next[a] = b
        self.prev[b] = a
        self.prev[i] = REMOVED

    def ear_clear(self, c, m, eps):
        b, d = self.prev[c], self.next[c]
        pb, pc, pd = self.p[b], self.p[c], self.p[d]
        others = []
        e = self.next[d]
        while e != b:
            others.append(e)
            e = self.next[e]
        if not others:
            return True
        # Every remaining point at once: the same float32 operations,
        # element by element.
        q = self.array[others]
        ex, ey, ez = q[:, 0], q[:, 1], q[:, 2]

        def to(p):
            return (f32(p[0]) - ex, f32(p[1]) - ey, f32(p[2]) - ez)

        def vcross(a, b):
            return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])

        def vdot(a, b):
            return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]

        tb, tc, td = to(pb), to(pc), to(pd)
        inside = (vdot(vcross(tb, td), m) > 0) & (vdot(vcross(td, tc), m) > 0) & (vdot(vcross(tc, tb), m) > 0)
        if inside.any():
            return False
        eps2 = f32(eps * eps)
        for s, u, l in ((pc, unit(sub(pb, pc)), length(sub(pb, pc))), (pb, unit(sub(pd, pb)), length(sub(pd, pb))),
                        (pd, unit(sub(pc, pd)), length(sub(pc, pd)))):
            w = (ex - s[0], ey - s[1], ez - s[2])
            t = vdot(w, u)
            near = (eps < t) & (t < f32(l - eps)) & (vdot(w, w) - t * t < eps2)
            if near.any():
                return False
        return True

    def find_ear(self, f, s, a, normal, eps):
        c = self.next[a]
        while c != s:
            if self.convex(c, normal) and self.ear_clear(c, self.corner(c), eps):
                return c
            c = self.next[c]
        return f


def triangulate(points):
    n = len(points)
    if n < 3:
        return []
    ring = Ring(points)
    normal = (f32(0), f32(0), f32(0))
    for i in range(n):
        m = cross(sub(ring.p[(i + 1) % n], ring.p[0]), sub(ring.p[i], ring.p[0]))
        normal = (f32(normal[0] + m[0]), f32(normal[1] + m[1]), f32(normal[2] + m[2]))
    lo = [min(p[k] for p in ring.p) for k in range(3)]
    hi = [max(p[k] for p in ring.p) for k in range(3)]
    eps = f32(f32(0.001) * length(sub(hi, lo)))
    r = n
    for i in range(n):
        if length(sub(ring.p[i], ring.p[ring.prev[i]])) < eps:
            ring.unlink(i)
            r -= 1
    if r < 3:
        return []
    out = []
    while r > 2:
        alive = np.array([ring.prev[i] != REMOVED for i in range(n)])
        kept = ring.array[alive]
        # Sequential float32 sums in index order.
        total = np.add.accumulate(kept, axis=0, dtype=np.float32)[-1]
        fr = f32(r)
        centroid = (f32(total[0] / fr), f32(total[1] / fr), f32(total[2] / fr))
        wx, wy, wz = kept[:, 0] - centroid[0], kept[:, 1] - centroid[1], kept[:, 2] - centroid[2]
        d2 = wx * wx + wy * wy + wz * wz
        o = int(np.flatnonzero(alive)[int(np.argmax(d2))])
        o_next, o_prev = ring.next[o], ring.prev[o]
        if ring.convex(o, normal):
            m = ring.corner(o)
            if ring.ear_clear(o, m, eps):
                ear = o
            elif ring.convex(o_next, normal) and ring.ear_clear(o_next, m, eps):
                ear = o_next
            elif ring.convex(o_prev, normal) and ring.ear_clear(o_prev, m, eps):
                ear = o_prev
            else:
                ear = ring.find_ear(o, o_prev, o_next, normal, eps)
        else:
            ear = ring.find_ear(o, o_prev, o_next, normal, eps)
        p, q = ring.prev[ear], ring.next[ear]
        out += [ear, q, p]
        ring.unlink(ear)
        r -= 1
        if r <= 2:
            break
        c, other = q, p
        while c != REMOVED:
            if ring.prev[c] == REMOVED:
                break
            if not ring.convex(c, normal) or not ring.ear_clear(c, ring.corner(c), eps):
                c, other = other, REMOVED
                continue
            c_prev, c_next = ring.prev[c], ring.next[c]
            out += [c, c_next, c_prev]
            ring.unlink(c)
            r -= 1
            if r <= 2:
                return out
            c, other = other, c_next
    return out
