#!/usr/bin/env python3
"""Model of the thunder generator, run against the engine.

  thunder_model.py FILE
      FILE is thunder_peer_dump's output: per shape the settings, then per
      16 ms step the random word, every bolt (fresh flag, remaining and
      elapsed milliseconds, control points) and what a generation builds of
      each bolt (points, input positions, widths, alphas).  The model runs
      the same steps from the word 1 and must agree bit for bit; and every
      bolt lies on its shape (numpy, 1e-5): circle points at r s_i from the
      centre, ring points in the rotated ring plane, horizontal arcs above
      the centre, radial spikes on one line with their length, curve
      samples on the Bezier path.

The model follows the engine's arithmetic operation by operation: doubles
for the shapes, the matrices (products and transforms in their stated order
of sums), the curve samples and the profiles, single precision
(numpy.float32) where the controller stores floats, the random step state =
state * 251 + 9685387 (mod 2^32) read as a signed number times 2^-31 or as
(state >> 8) * 2^-24 in single precision.  The zigzag is the lightning bolt
model of tests/threed/mesh_shaper_peer.py; sine and cosine follow one of
the processor rules of bullet_model.py throughout.
"""
import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "threed"))

import bullet_model  # noqa: E402
import mesh_shaper_peer  # noqa: E402

F = np.float32
PI = 3.14159265358979323846
SHAPES = ["sphere", "sphere_v", "sphere_h", "ring", "radial", "curve"]


class Word:
    def __init__(self, state):
        self.state = state

    def step(self):
        self.state = (self.state * 251 + 9685387) & 0xFFFFFFFF
        return self.state

    def signed(self):
        s = self.step()
        return float(s - (1 << 32) if s & 0x80000000 else s) * (1.0 / 2147483648.0)

    def unit(self):
        return F(F(self.step() >> 8) * F(1.0 / 16777216.0))


def lround(x):
    f = math.floor(x)
    return int(f) + (1 if x - f >= 0.5 else 0)


def mat(a):
    return [list(map(float, a[0:3])), list(map(float, a[3:6])), list(map(float, a[6:9]))]


def product(a, b):
    return [[a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j] for j in range(3)] for i in range(3)]


def transform(m, p):
    return [m[i][0] * p[0] + m[i][1] * p[1] + m[i][2] * p[2] for i in range(3)]


class Model:
    def __init__(self, shape, settings, rotation, curve, sin, cos):
        self.shape = shape
        (self.rate, mn, mx, self.radius, self.shrink, self.life, self.fadeout, self.length, ja, jl, wa, wl,
         self.thickness, self.thick_random, self.tip_length, self.tip_thickness, self.tip_alpha) = settings
        self.min, self.max = int(mn), int(mx)
        self.zig = (ja, jl, wa, wl)
        self.g = rotation
        self.curve = curve
        self.sin, self.cos = sin, cos
        self.word = Word(1)
        self.bolts = []

    def rx(self, a):
        s, c = self.sin(a), self.cos(a)
        return [[1.0, 0.0, 0.0], [0.0, c, -s], [0.0, s, c]]

    def ry(self, a):
        s, c = self.sin(a), self.cos(a)
        return [[c, 0.0, s], [0.0, 1.0, 0.0], [-s, 0.0, c]]

    def rz(self, a):
        s, c = self.sin(a), self.cos(a)
        return [[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]]

    def life_ms(self):
        ms = self.life * 1000.0
        if not ms > 0.0:
            ms = 0.0
        return min(lround(min(ms, 2147483647.0)), 2147483647)

    def add(self, points):
        self.bolts.append({"fresh": 1, "remaining": self.life_ms(), "elapsed": 0, "points": points})

    def circle(self, m, ring):
        r, k, span = self.radius, self.shrink, 2.0 * PI * self.length
        pts = []
        for i in range(16):
            t = i / 15.0
            w = 2.0 * t - 1.0
            rs = r * (1.0 - (1.0 - k) * w * w)
            f = span * t
            p = [rs * self.sin(f), 0.0, rs * self.cos(f)] if ring else [rs * self.sin(f), -rs * self.cos(f), 0.0]
            pts.append(transform(m, p))
        self.add(pts)

    def spawn(self, n):
        w = self.word
        for _ in range(n):
            if self.shape == 0:
                a = PI * w.signed()
                b = PI * w.signed()
                c = PI * w.signed()
                self.circle(product(product(product(self.g, self.ry(a)), self.rx(-b)), self.rz(c)), False)
            elif self.shape == 1:
                a = PI * w.signed()
                u2 = w.unit()
                b = -F(F(u2 * F(1.0 - self.length)) * F(PI))
                self.circle(product(product(self.g, self.ry(a)), self.rz(float(b))), False)
            elif self.shape == 2:
                e = F(F(0.1) + F(w.unit() * F(2.9415927)))
                f0 = PI * w.signed()
                ce, se = self.cos(float(e)), self.sin(float(e))
                r, k, span = self.radius, self.shrink, 2.0 * PI * self.length
                pts = []
                for i in range(16):
                    t = i / 15.0
                    ww = 2.0 * t - 1.0
                    rs = r * (1.0 - (1.0 - k) * ww * ww)
                    f = span * t + f0
                    pts.append(transform(self.g, [rs * ce * self.cos(f), rs * se, rs * ce * self.sin(f)]))
                self.add(pts)
            elif self.shape == 3:
                a = PI * w.signed()
                self.circle(product(self.g, self.ry(a)), True)
            elif self.shape == 4:
                d = [w.signed(), w.signed(), w.signed()]
                ln = math.sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2])
                if ln > 0.0:
                    d = [d[0] / ln, d[1] / ln, d[2] / ln]
                l = self.radius * (1.0 + (1.0 - self.length) * w.signed())
                self.add([[0.0, 0.0, 0.0], [v * l / 2 for v in d], [v * l for v in d]])
            else:
                self.spawn_curve()

    def spawn_curve(self):
        N = len(self.curve)
        if N < 2:
            return
        L = self.length
        x = ((N - 1) * L + 1.0) * 8.0
        rs = math.floor(x) + (1 if x - math.floor(x) >= 0.5 else 0)
        m = 8 if not rs >= 8.0 else min(int(rs), 65536)
        u = F(self.word.unit() * F(1.0 - L))
        u0 = float(u) if u > 0 else 0.0
        pts = []
        for j in range(m):
            t = j * L / (m - 1) + u0
            if not t > 0.0:
                t = 0.0
            x = t * (N - 1)
            c = math.floor(x)
            k, f = N - 2, 1.0
            if c < N - 1:
                k, f = int(c), x - c
            B0, B1 = self.curve[k][0:3], self.curve[k][6:9]
            B2, B3 = self.curve[k + 1][3:6], self.curve[k + 1][0:3]
            g = 1.0 - f
            w0, w1, w2, w3 = g * g * g, 3.0 * f * g * g, 3.0 * f * f * g, f * f * f
            pts.append([w0 * B0[a] + w1 * B1[a] + w2 * B2[a] + w3 * B3[a] for a in range(3)])
        self.add(pts)

    def advance(self, ms):
        kept = []
        for b in self.bolts:
            if b["remaining"] > ms:
                b["remaining"] -= ms
                b["elapsed"] += ms
                b["fresh"] = 0
            else:
                b["remaining"] = 0
                if not b["fresh"]:
                    continue
                b["elapsed"] += ms
                b["fresh"] = 0
            kept.append(b)
        self.bolts = kept
        x = ms * self.rate / 1000.0
        if not (x >= 0.0 and math.isfinite(x)):
            x = 0.0
        x = min(x, 4096.0)
        n = math.floor(x)
        u = self.word.unit()
        if x - n > float(u):
            n += 1
        live = len(kept)
        if live > self.max:
            spawn = 0
        else:
            spawn = int(n)
            if spawn + live < self.min:
                spawn = self.min - live
            spawn = min(spawn, 4096)
        self.spawn(spawn)

    def build(self, bolt):
        pts = bolt["points"]
        z = mesh_shaper_peer.Bolt(self.word.state, *self.zig)
        z.begin(pts[0])
        for p in pts[1:]:
            z.add(p)
        self.word.state = z.seed
        n = len(pts) - 1
        seg = []
        for i in range(n):
            a, b = pts[i], pts[i + 1]
            x, y, zz = b[0] - a[0], b[1] - a[1], b[2] - a[2]
            seg.append(math.sqrt(x * x + y * y + zz * zz))
        start = [0.0]
        for i in range(1, n + 1):
            start.append(start[i - 1] + seg[i - 1])
        end = [0.0] * (n + 1)
        for i in range(n - 1, -1, -1):
            end[i] = end[i + 1] + seg[i]
        widths = [F((1.0 + self.word.signed() * self.thick_random) * self.thickness) for _ in range(n + 1)]
        f0 = F((self.life - self.fadeout) * 1000.0)
        fade = 1.0
        if float(bolt["elapsed"]) > float(f0):
            fade = 1.0 - (float(bolt["elapsed"]) - float(f0)) / (self.fadeout * 1000.0)
            if not fade > 0.0:
                fade = 0.0
        built = []
        for p, r_in in zip(z.points, z.params):
            q = r_in - 1.0 if r_in > 1.0 else 0.0
            qc = min(q, float(n)) if q > 0.0 else 0.0
            c = int(math.floor(qc))
            f = 1.0
            if c < n:
                f = q - c
            else:
                c = n - 1
            h = 0.0
            if self.tip_length > 1e-5:
                ds = (1.0 - f) * start[c] + f * start[c + 1]
                de = (1.0 - f) * end[c] + f * end[c + 1]
                h = min(min(ds, de) / self.tip_length, 1.0)
            w = (1.0 - f) * float(widths[c]) + f * float(widths[c + 1])
            width = F(w * ((1.0 - h) * self.tip_thickness + h))
            a = (h * self.tip_alpha + (1.0 - h)) * fade * 256.0
            a = (a if a < 256.0 else 256.0) if a > 0.0 else 0.0
            built.append(([float(v) for v in p], r_in, float(width), lround(a)))
        return built


def parse(path):
    cases = []
    with open(path) as f:
        lines = [l.split() for l in f if l.strip()]
    i = 0
    while i < len(lines):
        assert lines[i][0] == "c"
        shape = int(lines[i][1])
        settings = [float.fromhex(v) for v in lines[i + 1][1:]]
        rotation = mat([float.fromhex(v) for v in lines[i + 2][1:]])
        curve = [[float.fromhex(v) for v in lines[i + 3 + k][1:]] for k in range(4)]
        i += 7
        steps = []
        while i < len(lines) and lines[i][0] == "s":
            word, count = int(lines[i][1]), int(lines[i][2])
            i += 1
            bolts = []
            for _ in range(count):
                fresh, remaining, elapsed, npts = (int(v) for v in lines[i][1:5])
                pts = [[float.fromhex(v) for v in lines[i + 1 + k][1:]] for k in range(npts)]
                i += 1 + npts
                bolts.append((fresh, remaining, elapsed, pts))
            builds = []
            while lines[i][0] == "u":
                nb = int(lines[i][1])
                rows = lines[i + 1:i + 1 + nb]
                builds.append([([float.fromhex(v) for v in r[1:4]], float.fromhex(r[4]), float.fromhex(r[5]),
                                int(r[6])) for r in rows])
                i += 1 + nb
            assert lines[i][0] == "w"
            steps.append((word, bolts, builds, int(lines[i][1])))
            i += 1
        cases.append((shape, settings, rotation, curve, steps))
    return cases


def run(case, rule):
    shape, settings, rotation, curve, steps = case
    sin, cos = bullet_model.SINE_RULES[rule]
    m = Model(shape, settings, rotation, curve, sin, cos)
    for k, (word, bolts, builds, word_after) in enumerate(steps):
        where = "%s step %d" % (SHAPES[shape], k)
        m.advance(16)
        if m.word.state != word:
            return "%s: word %d, model %d" % (where, word, m.word.state)
        if len(bolts) != len(m.bolts):
            return "%s: %d bolts, model %d" % (where, len(bolts), len(m.bolts))
        for j, (b, mb) in enumerate(zip(bolts, m.bolts)):
            if (b[0], b[1], b[2]) != (mb["fresh"], mb["remaining"], mb["elapsed"]):
                return "%s bolt %d: clock %s, model %s" % (where, j, b[:3], (mb["fresh"], mb["remaining"],
                                                                             mb["elapsed"]))
            if b[3] != mb["points"]:
                return "%s bolt %d: control points differ" % (where, j)
        got = iter(builds)
        for j, mb in enumerate(m.bolts):
            if len(mb["points"]) < 2:
                continue
            want = m.build(mb)
            have = next(got, None)
            if have is None or len(have) != len(want):
                return "%s bolt %d: built point count" % (where, j)
            for t, (h, w) in enumerate(zip(have, want)):
                if h[0] != w[0] or h[1] != w[1]:
                    return "%s bolt %d point %d: zigzag %s, model %s" % (where, j, t, h[:2], w[:2])
                if h[2] != w[2] or h[3] != w[3]:
                    return "%s bolt %d point %d: width/alpha %s, model %s" % (where, j, t, h[2:], w[2:])
        if m.word.state != word_after:
            return "%s: word after building %d, model %d" % (where, word_after, m.word.state)
    return None


def bezier_distance(curve, p):
    """The distance from p to the path of cubic segments (numpy, float64)."""
    best = math.inf
    for k in range(len(curve) - 1):
        B = np.array([curve[k][0:3], curve[k][6:9], curve[k + 1][3:6], curve[k + 1][0:3]])

        def at(f):
            return ((1 - f) ** 3) * B[0] + 3 * f * (1 - f) ** 2 * B[1] + 3 * f * f * (1 - f) * B[2] + f ** 3 * B[3]

        fs = np.linspace(0.0, 1.0, 201)
        d = np.linalg.norm(np.array([at(f) for f in fs]) - p, axis=1)
        i = int(np.argmin(d))
        lo, hi = fs[max(i - 1, 0)], fs[min(i + 1, 200)]
        for _ in range(60):
            m1, m2 = lo + (hi - lo) / 3, hi - (hi - lo) / 3
            if np.linalg.norm(at(m1) - p) < np.linalg.norm(at(m2) - p):
                hi = m2
            else:
                lo = m1
        best = min(best, float(np.linalg.norm(at((lo + hi) / 2) - p)))
    return best


def check_geometry(case):
    """The shapes' points against their geometry, each bolt once."""
    shape, settings, rotation, curve, steps = case
    r, k, L = settings[3], settings[4], settings[7]
    G = np.array(rotation)
    seen = set()
    faults = []
    for _, bolts, _, _ in steps:
        for b in bolts:
            key = tuple(b[3][-1])
            if key in seen:
                continue
            seen.add(key)
            P = np.array(b[3])
            if shape <= 3:
                t = np.arange(16) / 15.0
                want = r * (1 - (1 - k) * (2 * t - 1) ** 2)
                if np.max(np.abs(np.linalg.norm(P, axis=1) - want)) > 1e-5:
                    faults.append("points off the sphere")
                local = P @ G  # G^T p for each point
                if shape == 3 and np.max(np.abs(local[:, 1])) > 1e-5:
                    faults.append("ring points off the rotated ring plane")
                if shape == 2 and np.min(local[:, 1] - want * math.sin(0.1)) < -1e-5:
                    faults.append("sphere_h arc below the positive-Y side")
            elif shape == 4:
                l = np.linalg.norm(P[2])
                if np.linalg.norm(P[0]) != 0 or np.linalg.norm(P[1] - P[2] / 2) > 1e-12:
                    faults.append("radial points not on one line from the centre")
                if not (r * L - 1e-9 <= l <= r * (2 - L) + 1e-9):
                    faults.append("radial length %g outside r (1 +- (1 - L))" % l)
            else:
                for p in P:
                    if bezier_distance(curve, p) > 1e-5:
                        faults.append("curve sample off the Bezier path")
                        break
    return faults, len(seen)


def main():
    cases = parse(sys.argv[1])
    failed = 0
    bad = 0
    for case in cases:
        results = {}
        for rule in ("x87", "library"):
            results[rule] = run(case, rule)
            if results[rule] is None:
                break
        agreed = [rule for rule, fault in results.items() if fault is None]
        faults, nchecked = check_geometry(case)
        if faults:
            agreed = []
            results["geometry"] = "; ".join(sorted(set(faults)))
        else:
            print("thunder %s: %d bolts on their shape" % (SHAPES[case[0]], nchecked))
        nbolts = sum(len(s[1]) for s in case[4])
        if agreed:
            print("thunder %s: %d steps, %d bolt states agree (%s sine)" % (SHAPES[case[0]], len(case[4]), nbolts,
                                                                         agreed[0]))
        else:
            failed = 1
            bad += 1
            for rule, fault in results.items():
                print("FAILED: thunder %s (%s sine): %s" % (SHAPES[case[0]], rule, fault))
    print("%d passed, %d failed" % (len(cases) - bad, bad))
    return failed


if __name__ == "__main__":
    sys.exit(main())
