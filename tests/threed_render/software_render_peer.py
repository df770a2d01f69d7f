#!/usr/bin/env python3
"""Peer of software_render_peer_test.sh: numpy recomputes the rendering
shader's vertex colours and the software renderer's pixels.

  software_render_peer.py FILE

FILE holds one case a line as software_render_peer_dump writes it (32-bit
words in hexadecimal, floats as their bits).

shade: BuildLights sorts the lights (1 ambient sum, 2 directional with
channels round(c * brightness) capped at 256, 4 and 6 point and spot, 8 fog
with 1 / brightness, the rest ignored); ShadeVertices makes the base pairs
M = lit mul - shade mul, A = lit add - shade add (per channel, not below 0)
and modulates input pairs by M; LightVertices sums diffuse and specular
light per vertex in float32 with its rounding points, interpolates each word
between the shade colour and the lit colour, applies the edge opacity and
the vertex fog.  Every channel agrees within 1 (x87 and float32 may round a
product that lands on a half apart) and nearly all agree exactly.

picture: from each triangle's eye-space vertices and texture coordinates
the plane (n, k) and the texture axes (B, A, -B.O, -A.O) are recomputed in
float64 and compared with the slot's; then every row the edge builder
stored (dumped with the picture) is shaded from the slot's values: pixels
ceil(left) .. ceil(right) - 1 (half open) limited to the view, z = f k / D, the nearest
clamped, nearest wrapped and bilinear samplers at (s, t) = q (V + j dV) +
offset with q = 1 / D, the 9.7 colour interpolation, modulation, the
untextured colour, transparency and the span writers with the folded float
compare.  The picture must agree byte for byte except at pixels whose sample
position (s and t for the nearest samplers, 256 s and 256 t for the
bilinear one) lies within 1e-4 of a rounding boundary or whose depth test
is within 1e-5 (relative) of a tie; at least 98% of the pixels are
compared.
"""
import math
import sys

import numpy as np

F = np.float32


class Reader:
    def __init__(self, words):
        self.w = words
        self.i = 0

    def u(self):
        v = int(self.w[self.i], 16)
        self.i += 1
        return v

    def i32(self):
        v = self.u()
        return v - (1 << 32) if v & 0x80000000 else v

    def f(self):
        return np.array([self.u()], dtype=np.uint32).view(np.float32)[0]


def rnd(v):
    v = float(v)
    if not (v > -1e9):
        return -1000000000 if v < 0 else 0
    if v > 1e9:
        return 1000000000
    r = math.floor(abs(v) + 0.5)
    return int(r if v >= 0 else -r)


def ch(c, shift):
    return (c >> shift) & 0xFF


def normalize(v):
    length = F(np.sqrt(F(v[0] * v[0] + v[1] * v[1] + v[2] * v[2])))
    if length > 0:
        return [F(v[0] / length), F(v[1] / length), F(v[2] / length)]
    return [F(x) for x in v]


def dot(a, b):
    return F(F(a[0] * b[0]) + F(a[1] * b[1]) + F(a[2] * b[2]))


# ---------------------------------------------------------------- shader


def shade_case(r):
    lights = []
    for _ in range(r.u()):
        lights.append(dict(type=r.u(), rgb=r.u(), bright=r.f(), att=r.f(), pos=[r.f(), r.f(), r.f()],
                           dir=[r.f(), r.f(), r.f()], angle=r.f(), grad=r.f()))
    flags, base_mul, base_add, shade_mul, shade_add = r.u(), r.u(), r.u(), r.u(), r.u()
    ambient, diffusion, specular, transparency, deepness = r.i32(), r.i32(), r.i32(), r.i32(), r.i32()
    fog, rgb_fog, fog_start, fog_end = r.u(), r.u(), r.f(), r.f()
    n, has_input = r.u(), r.u()
    verts = []
    for _ in range(n):
        v = dict(normal=[r.f(), r.f(), r.f()], pos=[r.f(), r.f(), r.f()])
        if has_input:
            v['input'] = (r.u(), r.u())
        v['out'] = (r.u(), r.u())
        verts.append(v)

    amb = [0, 0, 0]
    directional, point = [], []
    for L in lights:
        t = L['type'] & 0xFF
        rgb = [ch(L['rgb'], 16), ch(L['rgb'], 8), ch(L['rgb'], 0)]
        if t == 1:
            amb = [a + c for a, c in zip(amb, rgb)]
            continue
        if t not in (2, 4, 6, 8):
            continue
        rec = dict(type=t, pos=L['pos'], dir=normalize(L['dir']))
        if t == 2:
            rec['ch'] = [min(256, rnd(F(F(c) * L['bright']))) for c in rgb]
            directional.append(rec)
            continue
        rec['ch'] = rgb
        if t == 8:
            rec.update(bright=F(F(1.0) / L['bright']), att=F(0), angle=F(0), grad=F(0))
        else:
            rec.update(bright=L['bright'], att=L['att'], angle=L['angle'], grad=L['grad'])
        point.append(rec)

    range_ = float(fog_end) - float(fog_start)
    scale = F(1.0 / range_) if range_ != 0 else F(0)
    if not np.isfinite(scale):
        scale = F(0)

    def sub(a, b):
        return sum(max(0, ch(a, s) - ch(b, s)) << s for s in (0, 8, 16))

    def modulate(c, m):
        return sum(((ch(c, s) * (ch(m, s) + 1)) >> 8) << s for s in (0, 8, 16))

    def addsat(a, b):
        return sum(min(255, ch(a, s) + ch(b, s)) << s for s in (0, 8, 16, 24))

    M, A = sub(base_mul, shade_mul), sub(base_add, shade_add)
    method = flags & 0xFF
    results = []
    for v in verts:
        if has_input:
            if method == 0:
                results.append(v['input'])
                continue
            w0, w1 = modulate(v['input'][0], M), addsat(modulate(v['input'][1], M), A)
        else:
            w0, w1 = M, A
        if method == 0:
            results.append((w0, w1))
            continue
        two = (flags & 0x10000) == 0
        kd, ks = F(F(diffusion) / F(256)), F(F(specular) / F(256))
        o = min(256, max(0, 256 - transparency))
        N = normalize(v['normal'])
        P = v['pos']
        V = normalize(P)
        nv = dot(N, V)
        level = [ambient] * 3
        spec = [0, 0, 0]

        def add_light(Ld, chans):
            d = dot(Ld, N)
            if not (d < 0 or (two and nv >= 0)):
                return
            factor = F(F(abs(d)) * kd)
            for c in range(3):
                level[c] += rnd(F(F(chans[c]) * factor))
            if ks == 0:
                return
            nl = dot(N, Ld)
            rr = [F(Ld[k] - F(F(F(2) * nl) * N[k])) for k in range(3)]
            s = dot(rr, V)
            if s < 0:
                for c in range(3):
                    spec[c] += rnd(F(F(F(F(chans[c]) * s) * s) * ks))

        for L in directional:
            add_light(L['dir'], L['ch'])
        for L in point:
            D = [F(P[k] - L['pos'][k]) for k in range(3)]
            dist = F(np.sqrt(dot(D, D)))
            if not (dist >= F(1e-5)):
                continue
            D = [F(x / dist) for x in D]
            W = F(F(np.power(F(F(1) / dist), L['att'])) * L['bright'])
            if L['type'] == 6:
                cos = dot(D, L['dir'])
                if L['angle'] >= cos:
                    continue
                if W > 1:
                    W = F(1)
                if L['grad'] >= F(cos - L['angle']):
                    W = F(W * F(F(cos - L['angle']) / L['grad']))
            elif W > 1:
                W = F(min(2.0, float(F(np.sqrt(W)))))
            add_light(D, [rnd(F(F(c) * W)) for c in L['ch']])
        out0, out1 = w0 & 0xFF000000, w1 & 0xFF000000
        for c in range(3):
            s = 16 - 8 * c
            lv = max(0, level[c] + amb[c])
            a = ((ch(w0, s) * lv) >> 8) + ch(shade_mul, s)
            b = max(0, ((ch(w1, s) * lv) >> 8) + ch(shade_add, s) + spec[c])
            out0 |= min(255, a) << s
            out1 |= min(255, b) << s
        w0, w1 = out0, out1
        if deepness != 0 or ((flags & 0x1000) == 0 and transparency != 0):
            vv = o
            if deepness != 0:
                t = o - rnd(F(F(abs(nv)) * F(deepness)))
                vv = 256 if t >= 256 else min(255, max(0, t)) + 1
            w1 = sum(((ch(w1, s) * vv) >> 8) << s for s in (0, 8, 16, 24))
            w0 = sum((255 - (((255 - ch(w0, s)) * vv) >> 8)) << s for s in (0, 8, 16, 24))
        if fog:
            f = F(F(P[2] - fog_start) * scale)
            if f >= 1:
                w0, w1 = 0, rgb_fog
            elif f > 0:
                w = rnd(F(f * F(256)))
                a = sum(((ch(w0, s) * (256 - w)) >> 8) << s for s in (0, 8, 16, 24))
                b = sum(((ch(w1, s) * (256 - w)) >> 8) << s for s in (0, 8, 16, 24))
                fogw = sum(((w * ch(rgb_fog, s)) >> 8) << s for s in (0, 8, 16, 24))
                w0, w1 = a, addsat(b, fogw)
        results.append((w0, w1))

    exact, near, bad = 0, 0, []
    for v, (e0, e1) in zip(verts, results):
        for got, want in zip(v['out'], (e0, e1)):
            for s in (0, 8, 16, 24):
                diff = abs(ch(got, s) - ch(want, s))
                if diff == 0:
                    exact += 1
                elif diff == 1:
                    near += 1
                else:
                    bad.append((hex(got), hex(want)))
    return exact, near, bad


# ---------------------------------------------------------------- pictures


def fold(bits):
    bits = int(bits) & 0xFFFFFFFF
    signed = bits - (1 << 32) if bits & 0x80000000 else bits
    folded = bits ^ (0x7FFFFFFF if signed < 0 else 0)
    return folded - (1 << 32) if folded & 0x80000000 else folded


def f32bits(x):
    return int(np.array([x], dtype=np.float32).view(np.uint32)[0])


def texel(tex, tw, c, r):
    return int(tex[r * tw + c])


def wrap(v, size):
    return v % size


def sample(kind, tex, tw, th, s, t):
    """The texel and whether (s, t) lies near a rounding boundary."""
    if not (math.isfinite(s) and math.isfinite(t)):
        return texel(tex, tw, 0, 0), False
    if kind in (1, 2):
        near = abs((s - math.floor(s)) - 0.5) < 1e-4 or abs((t - math.floor(t)) - 0.5) < 1e-4
        cs, ct = math.floor(s + 0.5), math.floor(t + 0.5)
        if kind == 1:
            cs = 0 if cs < 0 else (tw - 1 if cs >= tw else cs)
            ct = 0 if ct < 0 else (th - 1 if ct >= th else ct)
        else:
            cs, ct = wrap(cs, tw), wrap(ct, th)
        return texel(tex, tw, int(cs), int(ct)), near
    S, T = 256.0 * s, 256.0 * t
    near = abs((S - math.floor(S)) - 0.5) < 1e-4 or abs((T - math.floor(T)) - 0.5) < 1e-4
    S, T = math.floor(S + 0.5), math.floor(T + 0.5)
    c0, r0 = wrap(int(S) >> 8, tw), wrap(int(T) >> 8, th)
    c1, r1 = wrap(c0 + 1, tw), wrap(r0 + 1, th)
    fx, fy = int(S) & 255, int(T) & 255

    def lerp(a, b, f):
        return sum(((((ch(a, s) * (256 - f)) >> 8) + ((ch(b, s) * f) >> 8)) << s) for s in (0, 8, 16, 24))

    upper = lerp(texel(tex, tw, c0, r0), texel(tex, tw, c1, r0), fx)
    lower = lerp(texel(tex, tw, c0, r1), texel(tex, tw, c1, r1), fx)
    return lerp(upper, lower, fy), near


def blend(d, c):
    a = c >> 24
    if a >= 254:
        return c | 0xFF000000
    g = 256 - a
    out = 0
    for s in (0, 8, 16):
        out |= min(255, ch(c, s) + ((ch(d, s) * g) >> 8)) << s
    return out | ((255 - (((255 - (d >> 24)) * g) >> 8)) << 24)


def interpolate(left, right, n):
    unit = 16384 // n
    out = np.zeros(n, dtype=np.int64)
    j = np.arange(n, dtype=np.int64)
    for c in range(3):
        l, r = ch(left, 8 * c), ch(right, 8 * c)
        step = ((r - l) * unit) >> 7
        out |= (((l * 128 + j * step) >> 7) & 0xFF) << (8 * c)
    return [int(x) for x in out]


def cross(a, b):
    return np.array([a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]])


def check_setup(tri, tr, textured, problems):
    P = [np.array(v[:3], dtype=np.float64) for v in tri['p']]
    e1, e2 = P[1] - P[0], P[2] - P[0]
    normal = cross(e1, e2)
    if not textured:
        n = normal / np.linalg.norm(normal) if np.linalg.norm(normal) > 0 else normal
        k = n.dot(P[0])
        want = dict(n=n, k=k)
    else:
        uv = [np.array(v, dtype=np.float64) for v in tri['uv']]
        ds1, dt1 = uv[1] - uv[0]
        ds2, dt2 = uv[2] - uv[0]
        det = dt2 * ds1 - ds2 * dt1
        if abs(det) <= 1e-6:
            return  # too close to the float32 threshold to compare
        Ps, Pt = (e1 * dt2 - e2 * dt1) / det, (e2 * ds1 - e1 * ds2) / det
        O = P[0] - uv[0][0] * Ps - uv[0][1] * Pt
        c = cross(Ps, Pt)
        if c.dot(c) <= 1e-6:
            return
        n = c / c.dot(c)
        B, A = cross(Pt, n), cross(n, Ps)
        want = dict(n=n, k=n.dot(O), B=B, A=A, oB=-B.dot(O), oA=-A.dot(O))
    got = dict(n=np.array(tr['n'], dtype=np.float64), k=float(tr['k']))
    if textured:
        got.update(B=np.array(tr['B'], dtype=np.float64), A=np.array(tr['A'], dtype=np.float64), oB=float(tr['oB']),
                   oA=float(tr['oA']))
    for key in want:
        w, g = np.atleast_1d(want[key]), np.atleast_1d(got[key])
        scale = max(1.0, float(np.max(np.abs(w))))
        if np.max(np.abs(w - g)) > 2e-3 * scale:
            problems.append('set-up %s: %s against %s' % (key, g, w))


def picture_case(r):
    kind, tw, th = r.u(), r.u(), r.u()
    tex = [r.u() for _ in range(tw * th)]
    count = r.u()
    tris = []
    for _ in range(count):
        tri = dict(transparency=r.u(), p=[], uv=[], colors=[])
        for _ in range(3):
            tri['p'].append([r.f(), r.f(), r.f()])
            tri['uv'].append([r.f(), r.f()])
            tri['colors'].append((r.u(), r.u()))
        tri['traced'] = r.u()
        if tri['traced']:
            t = dict(sampler=r.u(), format=r.u(), modulate=r.u(), transparency=r.u(), pairs=r.u(), writer=r.u(),
                     opacity=r.u())
            t.update(top=r.i32(), bottom=r.i32(), cx=r.f(), cy=r.f(), f=r.f(), n=[r.f(), r.f(), r.f()], k=r.f(),
                     base=r.f(), B=[r.f(), r.f(), r.f()], A=[r.f(), r.f(), r.f()], oB=r.f(), oA=r.f(),
                     constant=r.u(), cpair=(r.u(), r.u()))
            t['rows'] = [(r.i32(), r.i32(), r.u(), r.u(), r.u(), r.u()) for _ in range(t['top'], t['bottom'] + 1)]
            tri['trace'] = t
        tris.append(tri)
    got = [r.u() for _ in range(64 * 64)]
    got_z = [r.u() for _ in range(64 * 64)]

    problems = []
    image = [0] * (64 * 64)
    zbits = [0x7F000000] * (64 * 64)
    unsure = [False] * (64 * 64)
    for tri in tris:
        if not tri['traced']:
            continue
        t = tri['trace']
        sampler = t['sampler']
        check_setup(tri, t, sampler != 0, problems)
        nx, ny = t['n'][0], t['n'][1]
        for row_index, row in enumerate(t['rows']):
            y = t['top'] + row_index
            xl, xr = row[0], row[1]
            xs, xe = (xl + 0xFFFF) >> 16, ((xr + 0xFFFF) >> 16) - 1
            xe, xs = min(xe, 63), max(xs, 0)
            if xs > xe:
                continue
            n = xe - xs + 1
            rx = F(F(F(xs) - t['cx']) * t['k'])
            ry = F(F(F(y) - t['cy']) * t['k'])
            rz = F(t['f'] * t['k'])
            D0 = F(F(F(F(y - t['top']) * ny) + F(F(xs) * nx)) + t['base'])
            if sampler != 0:
                Vs0 = float(rx) * t['B'][0] + float(ry) * t['B'][1] + float(rz) * t['B'][2]
                Vt0 = float(rx) * t['A'][0] + float(ry) * t['A'][1] + float(rz) * t['A'][2]
                dVs, dVt = float(t['k']) * t['B'][0], float(t['k']) * t['A'][0]
            if t['pairs'] and (sampler == 0 or t['modulate']):
                if t['constant']:
                    p1 = [t['cpair'][0] & 0xFFFFFF] * n
                    p2 = [t['cpair'][1] & 0xFFFFFF] * n
                else:
                    p1 = interpolate(row[2], row[4], n)
                    p2 = interpolate(row[3], row[5], n)
            elif sampler == 0:
                continue  # colour 0 everywhere: nothing is written
            for j in range(n):
                x = xs + j
                D = F(D0 + F(F(j) * nx))
                z = F(rz / D) if D != 0 else F(np.inf if rz >= 0 else -np.inf)
                near = False
                if sampler != 0:
                    Dd = float(D)
                    s = (Vs0 + j * dVs) / Dd + float(t['oB']) if Dd != 0 else math.inf
                    tt = (Vt0 + j * dVt) / Dd + float(t['oA']) if Dd != 0 else math.inf
                    c, near = sample(sampler, tex, tw, th, s, tt)
                    if t['modulate']:
                        ta = c >> 24
                        out = c & 0xFF000000
                        for sh in (0, 8, 16):
                            out |= min(255, ((ch(p1[j], sh) * (ch(c, sh) + 1)) >> 8) +
                                       ((ch(p2[j], sh) * (ta + 1)) >> 8)) << sh
                        c = out
                else:
                    P1 = p1[j]
                    c = (p2[j] & 0xFFFFFF) | ((255 - ((ch(P1, 0) + 2 * ch(P1, 8) + ch(P1, 16)) >> 2)) << 24)
                if t['transparency']:
                    c = sum(((ch(c, sh) * t['opacity']) >> 8) << sh for sh in (0, 8, 16, 24))
                i = y * 64 + x
                if c == 0:
                    continue
                if t['writer'] != 0:
                    stored = zbits[i]
                    zb = f32bits(z)
                    sf = np.array([stored], dtype=np.uint32).view(np.float32)[0]
                    if abs(float(sf) - float(z)) <= 1e-5 * abs(float(z)):
                        near = True
                    if fold(stored) < fold(zb):
                        if near:
                            unsure[i] = True
                        continue
                    if t['writer'] == 2:
                        zbits[i] = zb
                image[i] = blend(image[i], c)
                if near:
                    unsure[i] = True

    compared = sum(1 for u in unsure if not u)
    wrong = [(i % 64, i // 64, hex(got[i]), hex(image[i])) for i in range(64 * 64)
             if not unsure[i] and got[i] != image[i]]
    if wrong:
        problems.append('%d pixels differ, e.g. %s' % (len(wrong), wrong[:4]))
    drawn = sum(1 for i in range(64 * 64) if image[i] != 0)
    return kind, compared, drawn, problems


def main():
    exact = near = 0
    failures = 0
    pictures = [0, 0, 0, 0]
    drawn_total = 0
    with open(sys.argv[1]) as f:
        for number, line in enumerate(f, 1):
            words = line.split()
            if not words:
                continue
            r = Reader(words[1:])
            if words[0] == 'shade':
                e, n, bad = shade_case(r)
                exact += e
                near += n
                if bad:
                    failures += 1
                    print('line %d (shade): %s' % (number, bad[:4]))
            elif words[0] == 'picture':
                kind, compared, drawn, problems = picture_case(r)
                pictures[kind] += 1
                drawn_total += drawn
                if compared < 0.98 * 64 * 64:
                    problems.append('only %d pixels could be compared' % compared)
                if problems:
                    failures += 1
                    print('line %d (picture kind %d): %s' % (number, kind, '; '.join(problems[:3])))
            if r.i != len(r.w):
                failures += 1
                print('line %d: %d words read of %d' % (number, r.i, len(r.w)))
    total = exact + near
    print('shader channels: %d exact, %d within 1; pictures by kind %s, %d pixels drawn' %
          (exact, near, pictures, drawn_total))
    if total == 0 or exact < 0.97 * total or min(pictures) == 0 or drawn_total == 0:
        failures += 1
        print('too few exact channels or no pictures')
    print('FAILED' if failures else 'PASSED')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
