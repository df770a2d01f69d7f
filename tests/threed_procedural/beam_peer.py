#!/usr/bin/env python3
"""Recomputes the beam renderer's profile and the particle controller's
direction choice from the dumps of procedural_peer_dump.

  beam_peer.py profiles FILE
  beam_peer.py directions FILE
  beam_peer.py bolts FILE
  beam_peer.py particles FILE

The profile: the indices used in order (each clamped to the one after it,
negative ones as 0), three segments tested in order, a segment of no length
taking its end values, alphas rounded to nearest; positions past the end
have width 0 and the full alpha.  Alphas must agree exactly, widths within
1e-6.  The directions within 1e-6.  The bolts a beam renderer grew over
120 updates, fed from the bullet's track by its rule, equal the mesh
shaper's float32 model of a bolt (tests/threed/mesh_shaper_peer.py) point
for point.  The particles the particle controller emitted into an emitter
whose random state was set equal a float32 model of the controller and the
emitter driven by the same draws (bullet_particle_model.py) bit for bit, in
count, position, velocity and the state left behind."""
import math
import os
import sys

import numpy as np


def profile(head, tail, end, w, top_alpha, tail_alpha, scale, x):
    e3 = max(end, 0)
    e2 = min(max(tail, 0), e3)
    e1 = min(max(head, 0), e2)

    def seg(s, e, ws, we):
        u = (x - s) / (e - s) if e > s else 1.0
        return ws + (we - ws) * u, u

    if x <= e1:
        width, u = seg(0, e1, w[0], w[1])
        alpha = math.floor(((1 - top_alpha) * u + top_alpha) * scale + 0.5)
    elif x <= e2:
        width, u = seg(e1, e2, w[1], w[2])
        alpha = scale
    elif x <= e3:
        width, u = seg(e2, e3, w[2], w[3])
        alpha = math.floor((1 - (1 - tail_alpha) * u) * scale + 0.5)
    else:
        width, alpha = 0.0, scale
    return np.float32(width), max(int(alpha), 0)


def check_profiles(path):
    n = bad = 0
    with open(path) as f:
        for line in f:
            p = line.split()
            if not p or p[0] != "profile":
                continue
            head, tail, end = int(p[1]), int(p[2]), int(p[3])
            w = [float(v) for v in p[4:8]]
            top_alpha = min(max(float(p[8]), 0.0), 1.0)
            tail_alpha = min(max(float(p[9]), 0.0), 1.0)
            scale, x = int(p[10]), float(p[11])
            width, alpha = float(p[12]), int(p[13])
            ew, ea = profile(head, tail, end, w, top_alpha, tail_alpha, scale, x)
            n += 1
            if ea != alpha or abs(float(ew) - width) > 1e-6:
                bad += 1
                if bad <= 5:
                    print("profile mismatch:", line.strip(), "expected", float(ew), ea)
    print("profiles: %d checked, %d wrong" % (n, bad))
    return n > 0 and bad == 0


def choose(t, option, own, movement, normal):
    if t == 1:
        return movement
    if t == 2:
        return -movement
    if t == 3:
        return normal if normal is not None else own
    if t == 4:
        if normal is None:
            return own
        length = np.linalg.norm(normal)
        nn = normal / length if length > 0 else normal
        return movement - 2 * np.dot(movement, nn) * nn
    if t == 5:
        return option
    return own


def check_directions(path):
    n = bad = 0
    with open(path) as f:
        for line in f:
            p = line.split()
            if not p or p[0] != "direction":
                continue
            t, has_normal = int(p[1]), p[2] == "1"
            v = np.array([float(s) for s in p[3:]], dtype=np.float64).reshape(5, 3)
            expected = choose(t, v[0], v[1], v[2], v[3] if has_normal else None)
            n += 1
            if np.max(np.abs(expected - v[4])) > 1e-6:
                bad += 1
                if bad <= 5:
                    print("direction mismatch:", line.strip(), "expected", expected)
    print("directions: %d checked, %d wrong" % (n, bad))
    return n > 0 and bad == 0


def check_bolts(path):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "threed"))
    import mesh_shaper_peer as shaper

    checker = shaper.Checker()
    n = 0
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words or words[0] != "bolt":
                continue
            shaper.check_bolt(shaper.Reader(words[1:]), checker)
            n += 1
    print("bolts: %d checked, %d failures" % (n, checker.failures))
    return n > 0 and checker.failures == 0


def check_particles(path):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import bullet_particle_model as model

    bits = lambda v: np.float32(v).view(np.uint32)
    cases = []
    with open(path) as f:
        for line in f:
            words = line.split()
            if words and words[0] == "case":
                cases.append((model.Case(words[1:]), []))
            elif words and words[0] == "p":
                cases[-1][1].append([np.float32(v) for v in words[1:]])
    bad = particles = 0
    for n, (case, made) in enumerate(cases):
        expected, state = model.run(case)
        particles += len(made)
        wrong = len(made) != case.count or len(expected) != len(made) or state != case.state_after
        for got, want in zip(made, expected):
            if any(bits(a) != bits(b) for a, b in zip(got, want)):
                wrong = True
        if wrong:
            bad += 1
            if bad <= 10:
                print("particles case %d (timing %d): %d made, model %d; state %d, model %d" %
                      (n, case.timing, len(made), len(expected), case.state_after, state))
                for got, want in list(zip(made, expected))[:3]:
                    print("  engine", [float(v) for v in got], "model", [float(v) for v in want])
    print("particles: %d cases, %d particles, %d cases differ" % (len(cases), particles, bad))
    return len(cases) > 0 and particles > 0 and bad == 0


if __name__ == "__main__":
    checks = {"profiles": check_profiles, "directions": check_directions, "bolts": check_bolts,
              "particles": check_particles}
    sys.exit(0 if checks[sys.argv[1]](sys.argv[2]) else 1)
