#!/usr/bin/env python3
"""Recomputes the cases particle_peer_dump wrote, in numpy float32: the
emitter's generator (state * 251 + 9685387 modulo 2^32, read as
(state >> 8) * 2^-24 or as the signed state * 2^-31), the sphere and disc
draws and formulas of an emission with the emission frame (the identity
turned toward the direction: about y, then about x) written out, within
2 ulp; and the motion of one particle over 60 updates (gravity, drag and a
stream), within 1e-5 relative.  The "repeat" line (a fixed-seed document's
hash) is only checked for its size here; the test compares two runs' lines.

    particle_peer.py CASES
"""
import math
import struct
import sys

import numpy as np

f32 = np.float32
PI = f32(3.14159265358979)
DEGREE = f32(0.017453292)


def single(h):
    return f32(struct.unpack(">f", bytes.fromhex(h))[0])


def word(h):
    return int(h, 16)


class Generator:
    def __init__(self, state):
        self.state = state

    def step(self):
        self.state = (self.state * 251 + 9685387) & 0xFFFFFFFF
        return self.state

    def unsigned(self):
        return f32((self.step() >> 8) * 2.0**-24)

    def signed(self):
        s = self.step()
        if s >= 0x80000000:
            s -= 1 << 32
        return f32(f32(s) * f32(2.0**-31))


def frame_toward(v):
    """The identity turned onto v: about y by (x, z), then about x."""
    m = np.eye(3, dtype=np.float32)
    h = math.sqrt(float(v[0] * v[0] + v[2] * v[2]))
    g = math.sqrt(float(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]))

    def turn(i, j, s, c):
        for row in range(3):
            p, q = m[row, i], m[row, j]
            m[row, i] = p * c - q * s
            m[row, j] = p * s + q * c

    if h > 1e-10:
        turn(0, 2, f32(float(v[0]) / h), f32(float(v[2]) / h))
    if g > 1e-10:
        turn(1, 2, f32(float(v[1]) / g), f32(h / g))
    return m


def apply(m, x, y, z):
    return [m[r, 0] * x + m[r, 1] * y + m[r, 2] * z for r in range(3)]


def emission(values):
    seed, shape = word(values[0]), word(values[1])
    d = [single(h) for h in values[2:5]]
    min_angle, angle, radius, speed, jitter, zoom, zoom_jitter, rot_speed = [single(h) for h in values[5:13]]
    r = frame_toward(d)
    rnd = Generator(seed)
    lo, span = min_angle * DEGREE, angle * DEGREE
    base = f32(1) * speed + f32(0)
    out = []
    for _ in range(10):
        if shape == 1:
            rad = rnd.signed()
            theta = PI * rnd.signed()
            o = [rad * np.cos(theta), rad * np.sin(theta), f32(0)]
            phi = lo + span * rnd.signed()
            theta2 = PI * rnd.signed()
            m = [np.cos(theta2) * np.sin(phi), np.sin(theta2) * np.sin(phi), np.cos(phi)]
        else:
            phi = lo + span * rnd.signed()
            theta = PI * rnd.signed()
            o = [np.cos(theta) * np.sin(phi), np.sin(theta) * np.sin(phi), np.cos(phi)]
            m = o
        scaled = radius * f32(1)
        position = apply(r, o[0] * scaled, o[1] * scaled, o[2] * scaled)
        s = (f32(1) - rnd.unsigned() * jitter) * base
        rnd.unsigned()  # the base velocity's share (base velocity 0 here)
        velocity = apply(r, m[0] * s, m[1] * s, m[2] * s)
        size = (f32(1) - rnd.unsigned() * zoom_jitter) * zoom * f32(1)
        angles = [PI * rnd.signed() for _ in range(3)]
        speeds = [rnd.signed() * rot_speed * DEGREE for _ in range(3)]
        out.append(position + velocity + [size] + angles + speeds)
    return out


def ulps(a, b, scale):
    """|a - b| in units of the last place of scale (the size of the terms
    that made the value)."""
    return abs(float(a) - float(b)) / float(np.spacing(f32(max(abs(float(scale)), 1e-30))))


def check_emission(values):
    expected = emission(values)
    got = [single(h) for h in values[13:]]
    radius, speed = single(values[7]), single(values[8])
    scales = [radius] * 3 + [speed] * 3 + [f32(4)] + [PI] * 3 + [f32(4)] * 3
    failures = 0
    for i, row in enumerate(expected):
        for k, want in enumerate(row):
            have = got[i * 13 + k]
            if ulps(have, want, scales[k]) > 2:
                print("emit seed %s particle %d field %d: %r, numpy %r" % (values[0], i, k, have, want))
                failures += 1
    return failures


def check_motion(values):
    x = [single(h) for h in values[0:3]]
    v = [single(h) for h in values[3:6]]
    dt = f32(16) / f32(1000)
    a = [f32(0) * dt, f32(9.8) * dt, f32(0) * dt]
    s = [f32(0), f32(0), f32(2)]
    k = f32(math.pow(float(f32(1) - f32(0.99)), float(dt)))
    failures = 0
    for step in range(60):
        for c in range(3):
            n = (v[c] + a[c] - s[c]) * k + s[c]
            x[c] = x[c] + n * dt
            v[c] = n
        for c in range(3):
            have = single(values[6 + step * 3 + c])
            if abs(float(have) - float(x[c])) > 1e-5 * max(1.0, abs(float(x[c]))):
                print("motion step %d axis %d: %r, numpy %r" % (step, c, have, x[c]))
                failures += 1
    return failures


def main():
    failures = 0
    cases = 0
    with open(sys.argv[1]) as lines:
        for line in lines:
            parts = line.split()
            if not parts:
                continue
            cases += 1
            if parts[0] == "emit":
                failures += check_emission(parts[1:])
            elif parts[0] == "motion":
                failures += check_motion(parts[1:])
            elif parts[0] == "repeat":
                # Compared between two runs by particle_peer_test.sh.
                if len(parts) != 4 or word(parts[1]) < 200:
                    print("the repeated document handed over too little:", line.strip())
                    failures += 1
            else:
                print("unknown case", parts[0])
                failures += 1
    print("%d cases, %d differences" % (cases, failures))
    return 1 if failures or cases == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
