#!/usr/bin/env python3
"""Recomputes the physics helper's scenes in double precision from the
rules of the physics scene and the cloth, and compares every step.

   physics_peer.py DUMP
   physics_peer.py --rotations DUMP

The floor is the analytic plane y = 0 facing -y; the ball is one sphere of
radius 0.5 at the actor's centre.  Exit 0 when every value agrees within
1e-4 relative (absolute below 1; 1e-5 for the cloth, exact for the vertex
colour blends), else 1.  With --rotations only the cloth's quaternions of
rotation matrices are checked, against scipy (needs scipy)."""
import math
import struct
import sys

import numpy


def f32(x):
    return struct.unpack('f', struct.pack('f', x))[0]


DT = f32(1.0 / 60)
GRAVITY = (0.0, f32(9.8), 0.0)
MARGIN = f32(0.0001)
RADIUS = 0.5


def add(a, b):
    return tuple(x + y for x, y in zip(a, b))


def sub(a, b):
    return tuple(x - y for x, y in zip(a, b))


def mul(a, s):
    return tuple(x * s for x in a)


def dot(a, b):
    return sum(x * y for x, y in zip(a, b))


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def length(a):
    return math.sqrt(dot(a, a))


def unit(a):
    n = length(a)
    return mul(a, 1 / n) if n > 0 else a


def rotate(axis, angle, v):
    """v turned by angle about the unit axis (right-handed)."""
    k = unit(axis)
    c, s = math.cos(angle), math.sin(angle)
    return add(add(mul(v, c), mul(cross(k, v), s)), mul(k, dot(k, v) * (1 - c)))


def qmul(a, b):
    aw, ax, ay, az = a
    bw, bx, by, bz = b
    return (aw * bw - ax * bx - ay * by - az * bz, aw * bx + ax * bw + ay * bz - az * by,
            aw * by - ax * bz + ay * bw + az * bx, aw * bz + ax * by - ay * bx + az * bw)


class Ball:
    def __init__(self, no_rotation=False):
        self.no_rotation = no_rotation
        self.weight, self.rot_weight, self.volume = 1.0, 1.0, 1.0
        self.resistance, self.elasticity = f32(0.3), 0.5
        self.pos = (0.0, 0.0, 0.0)
        self.prev = self.pos
        self.vel = (0.0, 0.0, 0.0)
        self.q = (1.0, 0.0, 0.0, 0.0)
        self.axis = (1.0, 0.0, 0.0)
        self.spin = 0.0

    def integrate(self, wind, density, dt):
        self.prev = self.pos
        v = add(self.vel, mul(GRAVITY, dt))
        denominator = density * self.volume + self.weight
        base = max(0.0, self.weight / denominator) if denominator > 0 else 1.0
        g = base ** dt
        self.vel = add(mul(sub(v, wind), g), wind)
        self.spin *= g
        self.pos = add(self.pos, mul(self.vel, dt))
        if self.no_rotation:
            return
        angle = self.spin * dt
        a = unit(self.axis)
        step = (math.cos(angle / 2),) + mul(a, math.sin(angle / 2))
        q = qmul(step, self.q)
        n = math.sqrt(sum(x * x for x in q))
        self.q = tuple(x / n for x in q) if n >= 1e-10 else q

    def add_angular_velocity(self, rate, axis):
        s = add(mul(self.axis, self.spin), mul(unit(axis), rate))
        speed = length(s)
        if speed > 1e-5:
            self.spin, self.axis = speed, mul(s, 1 / speed)
        else:
            self.spin, self.axis = 0.0, (1.0, 0.0, 0.0)

    def respond(self, point, n, u, w):
        rest, m, mu = w * self.elasticity, self.weight, self.resistance
        vr = sub(self.vel, u)
        if self.no_rotation:
            d = dot(vr, n)
            if d > 0:
                return
            k = 0.9 * rest ** (-d * m * mu * mu) + 0.1
            self.vel = sub(add(u, mul(sub(vr, mul(n, d)), k)), mul(n, d * rest))
            return
        r = sub(point, self.pos)
        L = length(r)
        s = 1.0 if L < 1e-5 else 1 / L
        rn = mul(r, s)
        k = min(self.rot_weight * s, 1.0)
        one_degree = 0.017453292519943295
        t = mul(sub(rotate(self.axis, one_degree, r), r), self.spin * 180 / math.pi)
        vc = add(vr, t)
        dn = dot(vc, n)
        if dn >= 0:
            return
        vt = sub(vc, mul(n, dn))
        fmax = -dot(add(mul(vr, m), mul(t, m * k)), n) * mu / m if m > 0 else 0.0
        c1 = abs(dot(rn, unit(vr)))
        dv = dot(vr, n)
        vrt = sub(vr, mul(n, dv))
        j = (dv - ((1 - c1) * k + c1) * 2 * dn) * rest
        self.vel = add(add(mul(vrt, rest), mul(n, j)), u)
        cos_n = abs(dot(n, rn))
        sin_n = math.sqrt(max(1 - cos_n * cos_n, 0.0))
        ts = sub(vt, vrt)
        lvt = length(vt)
        f = min(fmax, 0.9 * lvt) / lvt if lvt > 0 else 0.5
        F = mul(vt, f)
        q = dn - dv - dn * rest
        g = length(ts) * sin_n * rest
        # A lever (nearly) along the normal has no direction in the plane.
        lever = sub(rn, mul(n, dot(n, rn)))
        tdir = unit(lever) if length(lever) > 1e-5 else (0.0, 0.0, 0.0)
        if q * sin_n - g + j < 0:
            q = g - j
        omega = sub(add(add(mul(tdir, cos_n * q), mul(n, sin_n * q)), mul(ts, 0.9)), F)
        self.vel = sub(self.vel, F)
        self.spin = abs(dot(rn, self.axis)) * rest * self.spin
        tau = cross(r, omega)
        lt = length(tau)
        if lt > 1e-5:
            self.add_angular_velocity(length(omega) / L, mul(tau, 1 / lt))
        else:
            self.add_angular_velocity(0.0, (1.0, 0.0, 0.0))

    def collide_with_floor(self):
        """The collision pass of the one sphere against the plane y = 0."""
        n = (0.0, -1.0, 0.0)
        d = sub(self.pos, self.prev)
        L = length(d)
        if L < 1e-8:
            return
        u = mul(d, 1 / L)
        contact = None
        # Swept: the centre's crossing of the plane, met while moving down.
        if dot(n, u) < -1e-8 and abs(u[1]) >= 1e-6:
            t = -self.prev[1] / u[1]
            if 0 <= t <= L:
                contact = ('swept', add(self.prev, mul(u, t)))
        if contact is None:
            dist = -self.pos[1]
            if abs(dist) <= RADIUS + MARGIN and dot(n, self.vel) < 0:
                contact = ('overlap', (self.pos[0], 0.0, self.pos[2]))
        if contact is None:
            return
        kind, p = contact
        if kind == 'swept':
            pen = min(dot(sub(self.pos, p), n), 0.0)
            point = sub(self.pos, mul(n, pen))
            self.pos = add(self.pos, mul(n, RADIUS - pen))
        else:
            depth = RADIUS - dot(n, sub(self.pos, p))
            if depth > 0:
                self.pos = add(self.pos, mul(n, depth))
            point = p
        self.respond(point, n, (0.0, 0.0, 0.0), 1.0)


def scene(number):
    ball = Ball(no_rotation=(number == 1))
    wind, density, floor = (0.0, 0.0, 0.0), f32(0.01), True
    if number == 0:
        wind, floor = (1.0, 0.0, 0.5), False
        ball.axis, ball.spin, ball.vel = (f32(0.6), 0.0, f32(0.8)), 2.0, (0.0, -3.0, 0.0)
    elif number == 1:
        ball.pos, ball.vel = (0.0, -5.0, 0.0), (1.0, 0.0, 0.0)
    else:
        ball.pos, ball.vel = (0.0, -5.0, 0.0), (1.0, 0.0, 0.5)
        ball.axis, ball.spin = (0.0, 0.0, 1.0), 3.0
    for _ in range(300):
        ball.integrate(wind, density, DT)
        if floor:
            ball.collide_with_floor()
        yield ball.pos + ball.vel + ball.q + ball.axis + (ball.spin,)


def pair(values):
    ma, mb, ea, eb, nx, ny, nz = values[:7]
    va, vb = tuple(values[7:10]), tuple(values[10:13])
    a, b = Ball(True), Ball(True)
    a.weight, b.weight, a.elasticity, b.elasticity = ma, mb, ea, eb
    a.resistance, b.resistance = values[19], values[20]
    a.vel, b.vel = va, vb
    n = (nx, ny, nz)
    c = ma / (ma + mb) if ma + mb > 0 else 0.5
    vcm = add(mul(va, c), mul(vb, 1 - c))
    a.respond((0.0, 0.0, 0.0), n, vcm, eb)
    b.respond((0.0, 0.0, 0.0), mul(n, -1), vcm, ea)
    return a.vel + b.vel


def qmatrix(q):
    w, x, y, z = q
    return ((w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y)),
            (2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x)),
            (2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z))


def apply(m, v):
    return tuple(dot(row, v) for row in m)


def axis_matrix(axis, angle):
    return tuple(zip(*(rotate(axis, angle, e) for e in ((1, 0, 0), (0, 1, 0), (0, 0, 1)))))


def quaternion_of(m):
    """The cloth's quaternion from a rotation, as its rules give it."""
    w = math.sqrt(max((m[0][0] + m[1][1] + m[2][2] + 1) / 4, 0))
    x = math.sqrt(max((m[0][0] - m[1][1] - m[2][2] + 1) / 4, 0))
    y = math.sqrt(max((m[1][1] - m[0][0] - m[2][2] + 1) / 4, 0))
    z = math.sqrt(max((m[2][2] - m[0][0] - m[1][1] + 1) / 4, 0))
    if w >= 1e-10:
        x = -x if m[2][1] - m[1][2] < 0 else x
        y = -y if m[0][2] - m[2][0] < 0 else y
        z = -z if m[1][0] - m[0][1] < 0 else z
    elif x >= 1e-10:
        w = 0
        y = -y if m[0][1] + m[1][0] < 0 else y
        z = -z if m[0][2] + m[2][0] < 0 else z
    else:
        w = x = 0
        z = -z if m[1][2] + m[2][1] < 0 else z
    n = math.sqrt(w * w + x * x + y * y + z * z)
    return (w / n, x / n, y / n, z / n) if n >= 1e-10 else (w, x, y, z)


def inverse3(m):
    (a, b, c), (d, e, f), (g, h, i) = m
    det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g)
    return (((e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det),
            ((f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det),
            ((d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det))


def level_order(level):
    """The particles by ascending level, sorted as the cloth sorts them: a
    quicksort over ranges, ranges of more than four partitioned around their
    last entry, smaller ones finished by moving the largest to the end, and
    ranges already in order left alone."""
    a = list(range(len(level)))
    ranges = [(0, len(a) - 1)] if len(a) > 1 else []
    while ranges:
        lo, hi = ranges.pop()
        if all(level[a[i]] <= level[a[i + 1]] for i in range(lo, hi)):
            continue
        if hi - lo + 1 <= 4:
            for end in range(hi, lo, -1):
                largest = lo
                for i in range(lo + 1, end + 1):
                    if level[a[i]] > level[a[largest]]:
                        largest = i
                a[largest], a[end] = a[end], a[largest]
            continue
        pivot, s = level[a[hi]], lo
        for j in range(lo, hi):
            if level[a[j]] < pivot:
                a[s], a[j] = a[j], a[s]
                s += 1
        a[s], a[hi] = a[hi], a[s]
        if s - 1 > lo:
            ranges.append((lo, s - 1))
        if hi > s + 1:
            ranges.append((s + 1, hi))
    return a


def frame_and_anchor():
    """The helper's moving frame (0.05 about y, 0.02 along x) and its anchor
    turn (0.1 about z)."""
    return axis_matrix((0, 1, 0), 0.05), (f32(0.02), 0.0, 0.0), axis_matrix((0, 0, 1), 0.1)


def cloth_step(initial, vel, cooldown, edges, anchor, floor_radius=None):
    """One step of a cloth net from its first shape, in the helper's moving
    frame and medium, with particle 0 pinned at anchor; with floor_radius
    the plane y = 0 is the collider.  Returns per particle position,
    velocity, orientation, level, cooldown and whether it touched."""
    attenuation, shrinkable, elasticity = f32(0.9), f32(0.1), f32(0.3)
    min_stretch, max_stretch, hardness, effect = 0.5, f32(1.2), 0.5, 0.5
    friction, fps = f32(0.9), 60.0
    dt = 1.0 / 60
    count = len(initial)
    pos, vel, cooldown = list(initial), list(vel), list(cooldown)
    orient = [(1.0, 0.0, 0.0, 0.0)] * count
    frame_term = [(0.0, 0.0, 0.0)] * count
    neighbours = [[] for _ in range(count)]
    for a, b in edges:
        d = sub(initial[b], initial[a])
        L = length(d)
        u = mul(d, 1 / L) if L > 1e-8 else d
        neighbours[a].append((b, u, L))
        neighbours[b].append((a, mul(u, -1), L))
    inv_dt, frames = 1 / dt, dt * fps
    damp, fric = attenuation ** frames, friction ** frames
    m2, t2, turn = frame_and_anchor()
    level = [0x7FFFFFFF] * count
    orient[0] = quaternion_of(turn)
    vel[0] = mul(sub(anchor, pos[0]), inv_dt)
    pos[0] = anchor
    level[0] = 0
    queue = [0]
    for p in queue:
        for n, _, _ in neighbours[p]:
            if level[n] > level[p] + 2:
                level[n] = level[p] + 2
                queue.append(n)
    minv = inverse3(((1, 0, 0), (0, 1, 0), (0, 0, 1)))
    gravity, medium = GRAVITY, (f32(0.5), 0.0, 0.0)
    contacts = []
    for p in level_order(level):
        if level[p] <= 1:
            continue
        x = add(pos[p], mul(vel[p], dt))
        v = add(mul(sub(add(vel[p], mul(gravity, dt)), medium), damp), medium)
        q = orient[p]
        for n, u, L in neighbours[p]:
            if level[n] > level[p]:
                continue
            D = sub(x, pos[n])
            dist = length(D)
            if L * min_stretch > dist:
                F = L * min_stretch
                direction = mul(D, 1 / dist) if dist > 1e-8 else D
                x = add(pos[n], mul(direction, F))
            elif dist > L * max_stretch:
                F = L * max_stretch
                direction = mul(D, 1 / dist)
                x = add(pos[n], mul(direction, F))
            else:
                F = dist
                direction = mul(D, 1 / dist) if dist > 1e-8 else (0.0, 0.0, 0.0)
            k = frames * shrinkable if F < L else frames * elasticity
            # The edge's impulse restores its length.
            J = mul(direction, k * (F - L))
            vel[n] = add(vel[n], mul(J, fric) if cooldown[n] else J)
            shape = sub(add(mul(apply(qmatrix(orient[n]), mul(u, -1)), L), pos[n]), x)
            v = sub(add(v, mul(shape, inv_dt * frames * hardness * damp)), J)
            o = orient[n]
            if sum(a * b for a, b in zip(q, o)) < 0:
                o = tuple(-a for a in o)
            q = tuple(a + b for a, b in zip(q, o))
        nq = math.sqrt(sum(a * a for a in q))
        q = tuple(a / nq for a in q) if nq >= 1e-10 else q
        moved = sub(add(apply(m2, x), t2), x)
        f = apply(minv, mul(moved, inv_dt))
        d = sub(f, frame_term[p])
        frame_term[p] = d
        v = add(v, mul(d, effect))
        if cooldown[p]:
            v = mul(v, fric)
            cooldown[p] -= 1
        pos[p], vel[p], orient[p] = x, v, q
        level[p] += 1
        if floor_radius is not None:
            # The contact test of a small sphere against the plane y = 0:
            # touched within the radius, at the foot of the centre.
            if abs(abs(x[1]) - floor_radius) < 1e-4 * floor_radius or x[1] > 0:
                raise ValueError('particle %d ends the move too near the edge of a contact' % p)
            if -x[1] <= floor_radius:
                contacts.append((p, (x[0], 0.0, x[2]), (0.0, -1.0, 0.0)))
                cooldown[p] = 4
    for p, point, n in contacts:
        w = sub(vel[p], mul(n, dot(vel[p], n)))
        pos[p] = add(point, mul(w, dt))
        vel[p] = mul(w, fric)
    touched = {c[0]: c for c in contacts}
    for _ in range(3):
        for p, _, nP in contacts:
            for q, _, L in neighbours[p]:
                if q not in touched:
                    continue
                D = sub(pos[q], pos[p])
                dist = length(D)
                if dist <= L:
                    continue
                direction = mul(D, 1 / dist)
                l = L * max_stretch
                if not dist > l:
                    continue
                nQ = touched[q][2]
                t1 = unit(cross(cross(nP, direction), nP))
                t2 = unit(cross(cross(nQ, mul(direction, -1)), nQ))
                S, U = dot(direction, t1), -dot(direction, t2)
                m = (dist - l) * 1.1
                if U + S == 0:
                    continue
                if S != 0:
                    pos[p] = add(pos[p], mul(t1, m * S / (U + S) / S))
                if U != 0:
                    pos[q] = add(pos[q], mul(t2, m * U / (U + S) / U))
    return [pos[i] + vel[i] + orient[i] + (level[i], cooldown[i], 1 if i in touched else 0) for i in range(count)]


def chain_step():
    """One step of the helper's three-particle chain, no collider."""
    initial = [(0.0, 0.0, 0.0), (f32(0.1), 0.0, 0.0), (f32(0.2), f32(0.05), 0.0)]
    vel = [(0.0, 0.0, 0.0), (f32(0.3), f32(-0.2), f32(0.1)), (f32(-0.1), f32(0.4), f32(0.2))]
    rows = cloth_step(initial, vel, [0, 0, 0], [(0, 1), (1, 2)], (f32(0.01), 0.0, 0.0))
    return [r[:11] for r in rows]


def net_step(start):
    """One step of the helper's 4 x 4 net over the floor, from the first
    shape, velocities and cooldowns of its netin lines."""
    side = 4
    edges = []
    for j in range(side):
        for i in range(side):
            k = j * side + i
            if i > 0:
                edges.append((k - 1, k))
            if j > 0:
                edges.append((k - side, k))
    initial = [tuple(r[0:3]) for r in start]
    vel = [tuple(r[3:6]) for r in start]
    cooldown = [int(r[6]) for r in start]
    return cloth_step(initial, vel, cooldown, edges, (f32(0.01), f32(-0.0005), 0.0), f32(0.001))


def blend(values):
    """The vertex colour blend of a colour line: weights limited below by 0
    (the first) and quantised to 128ths, each channel times its weight
    shifted right by 7, the three added and limited to a byte."""
    np = numpy
    u, v = np.float32(values[0]), np.float32(values[1])
    w = np.array([max(np.float32(0), np.float32(1) - u - v), u, v], dtype=np.float32)
    q = np.clip(np.rint(w * np.float32(128)).astype(np.int64), -128, 128)
    words = np.array(values[2:8], dtype=np.uint64).reshape(2, 3)
    shifts = np.arange(4, dtype=np.uint64) * np.uint64(8)
    channels = ((words[:, :, None] >> shifts) & np.uint64(255)).astype(np.int64)
    sums = np.clip(((channels * q[None, :, None]) >> 7).sum(axis=1), 0, 255)
    return [int((sums[k].astype(np.uint64) << shifts).sum()) for k in range(2)]


def check_rotations(rotations):
    """The cloth's quaternions against scipy's conversion of the same
    matrices, up to sign."""
    from scipy.spatial.transform import Rotation
    np = numpy
    m = np.array([r[:9] for r in rotations], dtype=np.float64).reshape(-1, 3, 3)
    ours = np.array([r[9:13] for r in rotations], dtype=np.float64)
    xyzw = Rotation.from_matrix(m).as_quat()
    theirs = np.concatenate([xyzw[:, 3:], xyzw[:, :3]], axis=1)
    sign = np.where((ours * theirs).sum(axis=1) < 0, -1.0, 1.0)
    error = np.abs(ours * sign[:, None] - theirs).max(axis=1)
    worst = int(error.argmax())
    print('rotations: %d, largest difference %.3g' % (len(rotations), error[worst]))
    if error[worst] > 1e-3:
        print('rotation %d: engine %s, scipy %s' % (worst, ours[worst], theirs[worst]))
        return 1
    return 0


def close(a, b):
    return abs(a - b) <= 1e-4 * max(1.0, abs(b))


def main():
    if sys.argv[1] == '--rotations':
        rotations = []
        with open(sys.argv[2]) as dump:
            for line in dump:
                words = line.split()
                if words[0] == 'rotation':
                    rotations.append([float(w) for w in words[1:]])
        if len(rotations) != 10021:
            print('%d rotations in the dump' % len(rotations))
            return 1
        return check_rotations(rotations)
    steps, pairs, cloth, other = {}, [], [], {}
    with open(sys.argv[1]) as dump:
        for line in dump:
            words = line.split()
            if words[0] == 'step':
                steps.setdefault(int(words[1]), []).append([float(w) for w in words[3:]])
            elif words[0] == 'pair':
                pairs.append([float(w) for w in words[1:]])
            elif words[0] == 'cloth':
                cloth.append([float(w) for w in words[2:]])
            elif words[0] in ('netin', 'net', 'colour', 'rotation'):
                other.setdefault(words[0], []).append([float(w) for w in words[1:]])
    failures = 0
    for number in range(3):
        got = steps.get(number, [])
        if len(got) != 300:
            print('scene %d: %d steps in the dump' % (number, len(got)))
            failures += 1
            continue
        for i, expected in enumerate(scene(number)):
            # Orientations only where the ball turns freely.
            count = 10 if number == 0 else 6
            if number == 2:
                count = 14
            if not all(close(g, e) for g, e in zip(got[i][:count], expected[:count])):
                print('scene %d step %d: engine %s, peer %s' % (number, i, got[i][:count], expected[:count]))
                failures += 1
                break
    if len(pairs) != 1000:
        print('%d pairs in the dump' % len(pairs))
        failures += 1
    for i, values in enumerate(pairs):
        expected = pair(values)
        engine = values[13:19]
        if not all(close(g, e) for g, e in zip(engine, expected)):
            print('pair %d: engine %s, peer %s' % (i, engine, expected))
            failures += 1
            break
    expected = chain_step()
    if len(cloth) != 3:
        print('%d chain particles in the dump' % len(cloth))
        failures += 1
    for i, got in enumerate(cloth):
        if not all(abs(g - e) <= 1e-5 * max(1.0, abs(e)) for g, e in zip(got, expected[i])):
            print('chain particle %d: engine %s, peer %s' % (i, got, expected[i]))
            failures += 1
    start, net = [r[1:] for r in other.get('netin', [])], [r[1:] for r in other.get('net', [])]
    if len(start) != 16 or len(net) != 16:
        print('%d and %d net particles in the dump' % (len(start), len(net)))
        failures += 1
    else:
        expected = net_step(start)
        for i, got in enumerate(net):
            if not all(abs(g - e) <= 1e-5 * max(1.0, abs(e)) for g, e in zip(got, expected[i])):
                print('net particle %d: engine %s, peer %s' % (i, got, expected[i]))
                failures += 1
        print('net: %d of 16 particles touched the floor' % sum(r[-1] for r in expected))
    colours = other.get('colour', [])
    if len(colours) != 1000:
        print('%d colour blends in the dump' % len(colours))
        failures += 1
    for i, values in enumerate(colours):
        if [int(values[8]), int(values[9])] != blend(values):
            print('colour blend %d: engine %s, peer %s' % (i, values[8:10], blend(values)))
            failures += 1
            break
    print('physics peer: %s' % ('agrees' if failures == 0 else 'differs'))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
