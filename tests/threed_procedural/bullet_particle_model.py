"""A float32 model of the bullet particle controller's emission into a
particle emitter, for beam_peer.py's "particles" check.

The emitter's generator and its emission frame are particle_peer.py's
(tests/threed_composer/extra).  The controller's draws (the track index, the place on a segment) and the
emitter's own (the rounding of a count, the cone's two angles, the speed
jitter twice, the size jitter, the rotation's angles and speeds) come from
the emitter's one random state in the order the controller and the emitter
make them.  Every value the controller or the emitter stores as a float is
rounded to float32 after each single operation, as the engine's single
precision arithmetic does; track points, the bullet's velocity and the
amounts are doubles.  The emitter's cone has no spread in the dumped cases,
so its angles' sines are zero and no trigonometric value reaches a position
or a velocity except through its sign."""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "threed_composer", "extra"))
import particle_peer  # noqa: E402

F = np.float32
MAX_PER_EMITTER = 65536
MAX_PER_EVENT = 4096

FIRE, HIT, FLIGHT, PRE_MOVE = range(4)
DEFAULT, FRONT, BACK, HIT_NORMAL, HIT_REFLECT, OPTION = range(6)
ROTATION_2D, ROTATION_3D = 0x2, 0x4


class Random(particle_peer.Generator):
    """The emitter's random state, with the controller's integer draws and
    the emitter's rounding of a count."""

    def quick_int(self, n):
        self.step()
        if n == 0:
            return self.state
        return (self.state if n >= 1 << 24 else self.state >> 8) % n

    def round_count(self, x):
        a = abs(x)
        if not math.isfinite(a) or a >= 4294967296.0:
            return 0
        a = min(a, float(MAX_PER_EMITTER))
        whole = math.floor(a)
        u = self.unsigned()
        return int(whole) + (1 if a - whole > float(u) else 0)


def fvec(v):
    return [F(c) for c in v]


def dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def turn(m, x, y, z):
    return particle_peer.apply(m, x, y, z)


def rotate_identity(v):
    """The emitter's rotation (the identity here) applied in float32."""
    one, zero = F(1), F(0)
    return [one * v[0] + zero * v[1] + zero * v[2], zero * v[0] + one * v[1] + zero * v[2],
            zero * v[0] + zero * v[1] + one * v[2]]


def choose(kind, own, movement, normal, option):
    if kind == FRONT:
        return movement
    if kind == BACK:
        return [-c for c in movement]
    if kind == HIT_NORMAL:
        return normal if normal is not None else own
    if kind == HIT_REFLECT:
        if normal is None:
            return own
        n = list(normal)
        length = np.sqrt(dot(n, n))
        if length > 0:
            n = [c / length for c in n]
        d = F(2) * dot(movement, n)
        return [movement[k] - d * n[k] for k in range(3)]
    if kind == OPTION:
        return option
    return own


class Case:
    """One dumped emission: the controller, the bullet, the emitter."""

    def __init__(self, words):
        w = iter(words)
        nxt = lambda: next(w)
        self.timing, self.dt = int(nxt()), F(nxt())
        self.track_count, self.flight_tracks, self.gen_count = int(nxt()), int(nxt()), int(nxt())
        self.dir_type, self.speed_dir_type, self.face_dir_type = int(nxt()), int(nxt()), int(nxt())
        self.option = fvec([nxt(), nxt(), nxt()])
        self.gen_speed, self.gen_speed_scale, self.zoom_scale = float(nxt()), float(nxt()), float(nxt())
        self.size = F(nxt())
        self.velocity = [float(nxt()) for _ in range(3)]
        self.track = [[float(nxt()) for _ in range(3)] for _ in range(self.track_count + 1)]
        self.hit_point = fvec([nxt(), nxt(), nxt()])
        self.hit_normal = fvec([nxt(), nxt(), nxt()])
        self.direction = fvec([nxt(), nxt(), nxt()])
        self.base = fvec([nxt(), nxt(), nxt()])
        self.min_angle, self.angle_range, self.speed, self.jitter, self.radius = [F(nxt()) for _ in range(5)]
        self.shape, self.flags = int(nxt()), int(nxt())
        self.seed, self.state_after, self.count = int(nxt()), int(nxt()), int(nxt())


def emit_local(rnd, case, origin, direction, base, scale, speed_scale, out):
    """One particle of the emitter's cone (no spread): position, velocity."""
    assert case.shape == 0, "the model covers the emitter's sphere shape"
    r = particle_peer.frame_toward(direction)
    min_angle = case.min_angle * particle_peer.DEGREE
    angle_range = case.angle_range * particle_peer.DEGREE
    radius = case.radius * scale
    base_speed = speed_scale * case.speed + F(0)
    phi = min_angle + angle_range * rnd.signed()
    theta = particle_peer.PI * rnd.signed()
    assert phi == 0, "the model covers cones without spread"
    sin_phi = F(math.sin(float(phi)))
    m = [F(math.cos(float(theta))) * sin_phi, F(math.sin(float(theta))) * sin_phi, F(math.cos(float(phi)))]
    d = turn(r, m[0] * radius, m[1] * radius, m[2] * radius)
    position = [origin[k] + d[k] for k in range(3)]
    speed = (F(1) - rnd.unsigned() * case.jitter) * base_speed
    factor = F(1) - rnd.unsigned() * case.jitter
    v = turn(r, m[0] * speed, m[1] * speed, m[2] * speed)
    velocity = [v[k] + base[k] * factor for k in range(3)]
    rnd.unsigned()  # the size's jitter
    if case.flags & ROTATION_3D:
        for _ in range(6):
            rnd.signed()
    elif case.flags & ROTATION_2D:
        for _ in range(2):
            rnd.signed()
    out.append(position + velocity)


def emit(rnd, case, c, dt, hit_point, hit_normal, out):
    if c == 0:
        return
    size = abs(float(case.size))
    amount = c * math.pow(size, 0.0)
    if not math.isfinite(amount) or amount < 0:
        return
    n = min(rnd.round_count(amount), MAX_PER_EVENT)
    if n == 0:
        return
    own_direction = rotate_identity(case.direction)
    own_speed = rotate_identity(case.base)
    movement = fvec(case.velocity)
    s = np.sqrt(dot(movement, movement))
    gen_direction = choose(case.dir_type, own_direction, movement, hit_normal, case.option)
    speed_direction = choose(case.speed_dir_type, own_speed, movement, hit_normal, case.option)
    k = min(case.track_count, case.flight_tracks) + 1
    track = case.track
    speed = F(float(s) * case.gen_speed_scale + case.gen_speed)
    scale = F(math.pow(size, 1.0) * case.zoom_scale)
    speed_scale = F(math.pow(size, 1.0))
    for _ in range(n):
        i = rnd.quick_int(k)
        p = track[i]
        direction = speed_direction
        if hit_point is not None:
            p = [float(c) for c in hit_point]
        elif case.timing == PRE_MOVE:
            if i > 0:
                d = [track[i - 1][j] - track[i][j] for j in range(3)]
            else:
                d = [0.0 + case.velocity[j] * float(dt) for j in range(3)]
            u = rnd.quick_int(1000) / 1000.0
            p = [track[i][j] + d[j] * u for j in range(3)]
            direction = choose(case.speed_dir_type, own_speed, fvec(d), hit_normal, case.option)
        elif i + 1 < k:
            d = [track[i][j] - track[i + 1][j] for j in range(3)]
            u = rnd.quick_int(1000) / 1000.0
            p = [track[i][j] + d[j] * -u for j in range(3)]
            if d[0] * d[0] + d[1] * d[1] + d[2] * d[2] > 1e-7:
                direction = choose(case.speed_dir_type, own_speed, fvec(d), hit_normal, case.option)
        else:
            direction = choose(case.speed_dir_type, own_speed, movement, hit_normal, case.option)
        length = np.sqrt(dot(direction, direction))
        if length > 0:
            velocity = [direction[j] / length * speed for j in range(3)]
        else:
            velocity = [F(0), F(0), F(0)]
        emit_local(rnd, case, fvec(p), gen_direction, velocity, scale, speed_scale, out)


def run(case):
    """The particles (position and velocity, float32) and the final state."""
    rnd = Random(case.seed)
    out = []
    if case.timing == FIRE:
        emit(rnd, case, case.gen_count, F(0), None, fvec(case.velocity), out)
    elif case.timing == HIT:
        emit(rnd, case, case.gen_count, F(0), case.hit_point, case.hit_normal, out)
    else:
        n = rnd.round_count(float(F(case.gen_count) * case.dt))
        if n:
            emit(rnd, case, n, case.dt, None, None, out)
    return out, rnd.state
