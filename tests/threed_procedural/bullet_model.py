#!/usr/bin/env python3
"""Model of the bullet store and the batteries, run against the engine.

  bullet_model.py FILE
      FILE is procedural_peer_dump's "run" output: the batteries of the
      reference run (their settings and world transforms as stored) and,
      per frame, every bullet of both items.  The model runs the same
      frames from the same seed and must agree bit for bit at every frame:
      ids, state bits, track counts, ages, state times and beam lengths
      (single precision), positions, velocities and track points (double).

The model follows the engine's arithmetic operation by operation: doubles
for positions, velocities, tracks, matrices and the fire timer, single
precision (numpy.float32) where the store keeps floats, the generator's
step state = state * 251 + 9685387 (mod 2^32) read as a signed number
times the range times 2^-31, the 3x3 matrix operations in their stated
order of sums, normalisation as x * (1 / length).
"""
import math
import struct
import sys
from decimal import ROUND_HALF_EVEN, Decimal, getcontext

import numpy as np

F32 = np.float32
PI = 3.14159265358979323846

# State bits.
NO_HIT_TEST, ENDING, HIT_FLASH, STOPPED = 0x1, 0x2, 0x4, 0x8
MOVED, REAIMED, TRACK_DROPPED, TRANSIENT, KILL = 0x100, 0x200, 0x400, 0xF00, 0x2000
# Item flags.
COLLIDER, PIERCE, DIRECTION, LASER, MULTI_HIT = 0x1, 0x100, 0x200, 0x400, 0x800


# The processor's sine and cosine.  The engine's sin and cos run the x87
# instructions on the double as an extended number and round the extended
# result to double; the processor reduces the argument by a 66-bit pi and
# rounds to 64 bits.  Emulated processors instead answer the double-rounded
# library value; the model knows both rules and the run must agree with
# one of them throughout.
getcontext().prec = 80
PI_DIGITS = Decimal("3.14159265358979323846264338327950288419716939937510582097494459230781640628620899863")
PI_66 = Decimal(int((PI_DIGITS * (1 << 64)).to_integral_value(rounding=ROUND_HALF_EVEN))) / Decimal(1 << 64)


def taylor(x, first):
    """sin (first 1) or cos (first 0) of a Decimal by its series."""
    term = x if first else Decimal(1)
    total = term
    n = first
    x2 = x * x
    while abs(term) > Decimal(10) ** -70:
        term = -term * x2 / ((n + 1) * (n + 2))
        n += 2
        total += term
    return total


def round_bits(x, bits):
    """A Decimal rounded to a binary number of that many significant bits."""
    if x == 0:
        return Decimal(0)
    e = int(math.floor(math.log2(abs(float(x))))) - (bits - 1)
    scale = Decimal(2) ** e
    q = (x / scale).to_integral_value(rounding=ROUND_HALF_EVEN)
    if abs(q) >= (1 << bits):
        e += 1
        scale = Decimal(2) ** e
        q = (x / scale).to_integral_value(rounding=ROUND_HALF_EVEN)
    return q * scale


def x87(x, cosine):
    k = int((Decimal(x) / (PI_66 / 2)).to_integral_value(rounding=ROUND_HALF_EVEN)) if abs(x) > math.pi / 4 else 0
    r = Decimal(x) - k * (PI_66 / 2)
    quadrant = (k + (1 if cosine else 0)) % 4
    v = taylor(r, 1) if quadrant in (0, 2) else taylor(r, 0)
    if quadrant >= 2:
        v = -v
    return float(round_bits(round_bits(v, 64), 53))


SINE_RULES = {
    "x87": (lambda x: x87(x, False), lambda x: x87(x, True)),
    "library": (math.sin, math.cos),
}
sine, cosine = SINE_RULES["x87"]


def d_bits(h):
    return struct.unpack(">d", bytes.fromhex(h))[0]


def f_bits(h):
    return F32(struct.unpack(">f", bytes.fromhex(h))[0])


def put_d(v):
    return "%016x" % struct.unpack(">Q", struct.pack(">d", v))[0]


def put_f(v):
    return "%08x" % struct.unpack(">I", struct.pack(">f", float(v)))[0]


class Random:
    def __init__(self, state):
        self.state = state

    def quick(self, a):
        self.state = (self.state * 251 + 9685387) & 0xFFFFFFFF
        s = self.state - (1 << 32) if self.state >= (1 << 31) else self.state
        return float(s) * a * (1.0 / 2147483648.0)


# 3x3 matrices as lists of nine doubles, row-major.
IDENTITY = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]


def transform(m, v):
    x, y, z = v
    return (m[0] * x + m[1] * y + m[2] * z, m[3] * x + m[4] * y + m[5] * z, m[6] * x + m[7] * y + m[8] * z)


def product(a, b):
    r = [0.0] * 9
    for i in range(3):
        for j in range(3):
            r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j]
    return r


def inverse(m):
    a00, a01, a02, a10, a11, a12, a20, a21, a22 = m
    c00 = a11 * a22 - a21 * a12
    det = (a12 * a20 - a10 * a22) * a01 + c00 * a00 + (a21 * a10 - a11 * a20) * a02
    r = 0.0 if det == 0 else 1.0 / det
    if math.isinf(r):
        r = 0.0
    return [c00 * r, (a21 * a02 - a22 * a01) * r, (a01 * a12 - a11 * a02) * r,
            (a12 * a20 - a22 * a10) * r, (a22 * a00 - a02 * a20) * r, (a02 * a10 - a12 * a00) * r,
            (a21 * a10 - a11 * a20) * r, (a01 * a20 - a21 * a00) * r, (a11 * a00 - a01 * a10) * r]


def turn(m, i, j, s, c):
    """The pair (m[i], m[j]) becomes (p c - q s, p s + q c)."""
    p, q = m[i], m[j]
    m[i] = p * c - q * s
    m[j] = p * s + q * c


def rotate_x(m, s, c):
    for r in range(3):
        turn(m, 3 * r + 1, 3 * r + 2, s, c)


def rotate_y(m, s, c):
    for r in range(3):
        turn(m, 3 * r, 3 * r + 2, s, c)


def rotate_z(m, s, c):
    for r in range(3):
        turn(m, 3 * r + 1, 3 * r, s, c)


def normalized(v):
    x, y, z = v
    total = x * x + y * y + z * z
    if not total >= sys.float_info.min:
        assert total == 0 or math.isnan(total), "a vector below the normal range"
        return v
    r = 1.0 / math.sqrt(total)
    return (x * r, y * r, z * r)


def scaled(v, s):
    return (v[0] * s, v[1] * s, v[2] * s)


def length(v):
    return math.sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2])


def rotate_to_direction(m, v):
    x, y, z = v
    h = math.sqrt(x * x + z * z)
    g = math.sqrt(x * x + y * y + z * z)
    if g > 1e-10:
        rotate_x(m, -y / g, h / g)
    if h > 1e-10:
        rotate_y(m, -x / h, z / h)


def rotate_for_direction(m, v):
    x, y, z = v
    h = math.sqrt(x * x + z * z)
    g = math.sqrt(x * x + y * y + z * z)
    if h > 1e-10:
        rotate_y(m, x / h, z / h)
    if g > 1e-10:
        rotate_x(m, y / g, h / g)


def vector_rotation(f, t):
    n = (f[1] * t[2] - f[2] * t[1], f[2] * t[0] - f[0] * t[2], f[0] * t[1] - f[1] * t[0])
    assert math.sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) > 1e-8, "the run's directions are not parallel"
    n, f, t = normalized(n), normalized(f), normalized(t)
    a = list(IDENTITY)
    rotate_to_direction(a, n)
    m = inverse(a)
    p, q = transform(a, f), transform(a, t)
    c = p[0] * q[0] + p[1] * q[1]
    s = p[0] * q[1] - p[1] * q[0]
    rotate_z(m, s, c)
    return product(m, a)


def unit_float(x, y, z):
    l = math.sqrt(x * x + y * y + z * z)
    if l > 0:
        return (F32(x / l), F32(y / l), F32(z / l))
    return (F32(x), F32(y), F32(z))


def dot_float(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


class Bullet:
    def __init__(self, ident, position, velocity, size, life, max_track):
        self.id = ident
        self.flags = 0
        self.track_count = 0
        self.age = F32(0)
        self.state_time = F32(0)
        self.beam_length = F32(0)
        self.life = F32(life)
        self.size = size
        self.position = position
        self.velocity = velocity
        self.track = [(0.0, 0.0, 0.0)] * (max_track + 1)
        self.track[0] = position

    def line(self, item):
        parts = ["b %d %d %x %d" % (item, self.id, self.flags, self.track_count),
                 put_f(self.age), put_f(self.state_time), put_f(self.beam_length)]
        parts += [put_d(c) for c in self.position] + [put_d(c) for c in self.velocity]
        for p in self.track[: self.track_count + 1]:
            parts += [put_d(c) for c in p]
        return " ".join(parts)


class Store:
    """The bullet store of one item, as the reference run sets it."""

    def __init__(self, flags, max_track):
        self.flags = flags
        self.max_track = max_track
        self.next_id = 1
        self.bullets = []
        self.collider_track_count = 1
        self.life = 2.0
        self.fadeout = 0.5
        self.hit_interval = 0.033

    def spawn(self, position, velocity, size):
        if self.next_id == 0:
            self.next_id = 1
        b = Bullet(self.next_id, position, velocity, size, self.life, self.max_track)
        self.next_id = (self.next_id + 1) & 0xFFFFFFFF
        self.bullets.append(b)
        return b

    def move(self, b, p):
        n = b.track_count + 1
        b.flags |= MOVED
        if n > self.max_track:
            n = self.max_track
            b.flags |= TRACK_DROPPED
        b.track_count = n
        for k in range(n, 0, -1):
            b.track[k] = b.track[k - 1]
        b.position = p
        b.track[0] = p

    def advance(self, dt, b):
        if b.flags & (MOVED | KILL):
            return 0
        if b.flags & STOPPED:
            if b.track_count <= 3:
                return 2
            b.track_count -= 1
            b.flags |= TRACK_DROPPED
        elif self.flags & LASER:
            raise AssertionError("lasers are not in the run")
        elif self.flags & DIRECTION:
            if self.max_track >= 1:
                s = F32(length(b.velocity))
                if s > 0:
                    b.track_count = 1
                    b.beam_length = F32(b.beam_length + s)
                    b.track[1] = b.position
                    k = (1.0 / float(s)) * float(b.beam_length)
                    b.track[0] = along(b.position, b.velocity, k)
                    b.flags |= REAIMED
        else:
            self.move(b, along(b.position, b.velocity, dt))
        b.flags |= MOVED
        return 1

    def hit_test(self, b):
        """The plane x = 20 of the run's collider; true when a record is made."""
        track = [mapped(p) for p in b.track[: b.track_count + 1]]
        normal = (F32(-1.0), F32(0.0), F32(0.0))
        found = False
        if b.track_count >= 1:
            a, e = track[1], track[0]
            direction = unit_float(e[0] - a[0], e[1] - a[1], e[2] - a[2])
            if e[0] >= 20 and not dot_float(normal, direction) >= 0:
                found = True
        n = min(self.collider_track_count, b.track_count)
        for i in range(n):
            if found and not self.flags & MULTI_HIT:
                break
            p, q = track[i], track[i + 1]
            direction = unit_float(p[0] - q[0], p[1] - q[1], p[2] - q[2])
            if p[0] >= 20 and not dot_float(normal, direction) >= F32(0.1):
                found = True
        return found

    def update(self, dt32):
        dt = float(dt32)
        kept = []
        for b in self.bullets:
            if b.flags & KILL:
                continue
            if b.flags & MOVED:
                if b.flags & STOPPED:
                    if b.track_count <= 3:
                        continue
                    b.track_count -= 1
                    b.flags |= TRACK_DROPPED
            elif not b.flags & STOPPED and not self.flags & (LASER | DIRECTION):
                self.move(b, along(b.position, b.velocity, dt))
            elif self.advance(dt, b) == 2:
                continue
            if not b.flags & (NO_HIT_TEST | ENDING | HIT_FLASH | STOPPED) and self.flags & COLLIDER:
                if self.hit_test(b):
                    if self.flags & PIERCE:
                        raise AssertionError("pierce is not in the run")
                    b.flags |= STOPPED
                    assert not self.flags & (DIRECTION | LASER)
            b.age = F32(b.age + dt32)
            b.state_time = F32(b.state_time + dt32)
            b.flags &= ~TRANSIENT
            if b.flags & HIT_FLASH and float(b.state_time) >= self.hit_interval:
                b.flags &= ~HIT_FLASH
            if not b.flags & ENDING and b.age >= b.life:
                b.flags = (b.flags | ENDING) & ~HIT_FLASH
                b.state_time = F32(0)
            if b.flags & ENDING and float(b.state_time) >= self.fadeout:
                continue
            kept.append(b)
        self.bullets = kept


def along(p, d, s):
    return (p[0] + d[0] * s, p[1] + d[1] * s, p[2] + d[2] * s)


def mapped(v):
    r = transform(IDENTITY, v)
    return (r[0] + 0.0, r[1] + 0.0, r[2] + 0.0)


PATTERNS = ["1way", "1way_beam", "odd_x_way", "event_x_way", "2d_random", "3d_random", "cone_3d_random"]


class Battery:
    def __init__(self, target, pattern, n, interval, values):
        self.target = target
        self.pattern = PATTERNS.index(pattern)
        self.n = n
        self.interval = interval
        self.direction = tuple(values[0:3])
        self.sub_direction = tuple(values[3:6])
        self.speed, self.thickness, self.scatter, self.cone = values[6:10]
        self.matrix = values[10:19]
        self.position = tuple(values[19:22])
        self.timer = 0.0
        self.beams = []

    def frames(self, ms):
        r, s = 60.0, 1.0
        x = ms / 1000.0 * r / s
        k = math.floor(x + 0.5)
        return k if abs(x - k) < r * 0.0015 / s else x

    def volley(self, random):
        m, d, n = self.matrix, self.direction, self.n
        v0 = scaled(normalized(transform(m, d)), self.speed)
        out = []
        if self.pattern in (0, 1):
            out.append(v0)
        elif self.pattern in (2, 3):
            r = vector_rotation(d, self.sub_direction)
            q = inverse(r)
            w = inverse(m)
            a, b = product(product(m, r), w), product(product(m, q), w)
            if self.pattern == 2:
                out.append(v0)
                left = right = v0
                for _ in range(3, n + 1, 2):
                    left, right = transform(a, left), transform(b, right)
                    out += [left, right]
            else:
                left, right = transform(a, v0), transform(b, v0)
                for _ in range(2, n + 1, 2):
                    out += [left, right]
                    left, right = transform(a, transform(a, left)), transform(b, transform(b, right))
        elif self.pattern in (5, 6):
            f = list(IDENTITY)
            rotate_for_direction(f, v0)
            angle = self.scatter * PI / 180.0
            cone = self.cone * PI / 180.0 if self.pattern == 6 else 0.0
            for _ in range(n):
                t = random.quick(angle)
                if self.pattern == 6:
                    t += cone
                phi = random.quick(2 * PI)
                w = (sine(t) * cosine(phi), sine(t) * sine(phi), cosine(t))
                out.append(scaled(transform(f, w), self.speed))
        else:
            raise AssertionError("pattern %d is not in the run" % self.pattern)
        return out

    def update(self, stores, random, relative):
        if self.n == 0:
            self.timer = 0.0
        else:
            self.timer -= self.frames(16)
            if self.timer <= 0:
                self.timer += self.interval
                if self.timer < 0:
                    self.timer = 0.0
                store = stores[self.target]
                for v in self.volley(random):
                    b = store.spawn(self.position, v, F32(self.thickness))
                    if self.pattern == 1:
                        self.beams.append((b, b.id))
        if self.pattern == 1:
            store = stores[self.target]
            if not store.flags & DIRECTION:
                self.beams = []
                return
            m, t = relative
            v = scaled(normalized(transform(m, self.direction)), self.speed)
            kept = []
            for b, ident in self.beams:
                if any(x is b and x.id == ident for x in store.bullets):
                    b.position, b.velocity = t, v
                    kept.append((b, ident))
            self.beams = kept


def run(path):
    lines = [l.rstrip("\n") for l in open(path)]
    seed = int(lines[0].split()[1])
    guns = []
    i = 1
    while lines[i].startswith("g "):
        g = lines[i].split()
        values = [d_bits(h) for h in lines[i + 1].split()[1:]]
        guns.append(Battery({"a": 0, "b": 1}[g[2]], g[3], int(g[4]), int(g[5]), values))
        i += 2
    r = [d_bits(h) for h in lines[i].split()[1:]]
    relative = (r[0:9], tuple(r[9:12]))
    i += 1
    stores = [Store(COLLIDER, 4), Store(DIRECTION, 2)]
    random = Random(seed)
    frames = bad = compared = 0
    while i < len(lines) and lines[i].startswith("f "):
        f = lines[i].split()
        guns[3].direction = tuple(d_bits(h) for h in f[2:5])
        i += 1
        engine = []
        while i < len(lines) and lines[i].startswith("b "):
            engine.append(lines[i])
            i += 1
        for gun in guns:
            gun.update(stores, random, relative)
        for store in stores:
            store.update(F32(0.016))
        model = [b.line(k) for k, store in enumerate(stores) for b in store.bullets]
        frames += 1
        compared += len(engine)
        if model != engine:
            bad += 1
            if bad <= 3:
                print("frame %s: %d bullets, model %d" % (f[1], len(engine), len(model)))
                for e, m in zip(engine, model):
                    if e != m:
                        print("  engine %s\n  model  %s" % (e[:240], m[:240]))
                        break
    state = int(lines[i].split()[1], 16)
    if state != random.state:
        bad += 1
        print("generator state %08x, model %08x" % (state, random.state))
    stopped = sum(1 for l in lines if l.startswith("b ") and int(l.split()[3], 16) & STOPPED)
    print("run: %d frames, %d bullet states, %d stopped, %d differ" % (frames, compared, stopped, bad))
    return bad == 0 and frames > 0 and stopped > 0


def run_either(path):
    global sine, cosine
    for name, rule in SINE_RULES.items():
        sine, cosine = rule
        print("sine and cosine as the %s answers them:" % name)
        if run(path):
            return True
    return False


if __name__ == "__main__":
    sys.exit(0 if run_either(sys.argv[1]) else 1)
