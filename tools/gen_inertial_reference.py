#!/usr/bin/env python3
"""Writes tests/threed_items/inertial_reference.h: the inertial poser's tip
and the hand's local rotation after each of 60 steps, computed with numpy
from the poser's bone step independently of the engine, for the dynamic
model item's inertial test.

The scene: the arm of tests/support/threed_items/arm_model.h at rest (the
hand at (2, 0, 0) in model space, its handle (1, 0, 0)), the poser on the
hand; the item is turned about z by TURN radians before the first step and
stays so; every step advances STEP_MS milliseconds.  Only the rotations
enter the step: R, R' the item's current and previous rotation; G, g the
hand's model-space rotation and place (G its last result, the bones above
at rest); the tip t in the hand's own axes.
"""
import math
import os

import numpy as np

FREE_ANGLE = 10.0
ATTENUATION = 0.2
HARDNESS = 0.05
EFFECT = 0.3
TURN = 0.8
STEP_MS = 16
STEPS = 60


def rot_z(a):
    return np.array([[math.cos(a), -math.sin(a), 0], [math.sin(a), math.cos(a), 0], [0, 0, 1.0]])


def rotation_between(a, b):
    """The shortest rotation turning direction a onto direction b."""
    a = a / np.linalg.norm(a)
    b = b / np.linalg.norm(b)
    axis = np.cross(a, b)
    s = np.linalg.norm(axis)
    c = float(np.dot(a, b))
    if s < 1e-15:
        return np.eye(3)
    k = axis / s
    K = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    return np.eye(3) + s * K + (1 - c) * (K @ K)


def steps():
    h = np.array([1.0, 0, 0])
    g = np.array([2.0, 0, 0])
    local = np.eye(3)
    tip, vel, smooth = h.copy(), np.zeros(3), np.zeros(3)
    prev_G, prev_g = local.copy(), g.copy()
    R = np.eye(3)
    dt = STEP_MS / 1000.0
    free = math.radians(FREE_ANGLE)
    out = []
    for _ in range(STEPS):
        Rp, R = R, rot_z(TURN)
        G = local
        W, Wp = R @ G, Rp @ prev_G
        o = R @ g
        p = W @ tip + o
        pp = Wp @ tip + Rp @ prev_g
        r = W @ h + o
        a = np.zeros(3)
        if dt > 1e-5:
            v = (p - pp) / dt
            q = min(dt / 0.05, 0.5)
            smooth = (1 - q) * smooth + q * v
            a = smooth - v
        u0 = vel
        vel = (u0 + (r - p) * (HARDNESS * 60) + a * EFFECT) * (1 - ATTENUATION) ** (dt * 60)
        d = np.linalg.inv(W) @ (p + u0 * dt - o)
        L = np.linalg.norm(d)
        if L != 0:
            e = h / np.linalg.norm(h)
            c = float(np.dot(d / L, e))
            if math.cos(free) > c:
                w = d / L - e * c
                w = w / np.linalg.norm(w)
                d = L * (w * math.sin(free) + e * math.cos(free))
                k = W @ d + o - r
                k = k / np.linalg.norm(k)
                vel = vel - np.dot(vel, k) * k
            tip = d / np.linalg.norm(d) * np.linalg.norm(h)
        prev_G, prev_g = G.copy(), g.copy()
        local = local @ rotation_between(h, tip)
        out.append((tip.copy(), local.copy()))
    return out


def main():
    lines = ['// Written by tools/gen_inertial_reference.py; do not edit.', '#pragma once', '',
             '// clang-format off', 'namespace inertial_reference {', '',
             'constexpr double kFreeAngle = %r;' % FREE_ANGLE, 'constexpr double kAttenuation = %r;' % ATTENUATION,
             'constexpr double kHardness = %r;' % HARDNESS, 'constexpr double kEffect = %r;' % EFFECT,
             'constexpr double kTurn = %r;' % TURN, 'constexpr int kStepMs = %d;' % STEP_MS,
             'constexpr int kSteps = %d;' % STEPS, '',
             '// Per step: the tip, then the hand\'s local rotation row by row.',
             'constexpr double kResults[kSteps][12] = {']
    for tip, local in steps():
        lines.append('    {' + ', '.join('%.17g' % v for v in list(tip) + list(local.flatten())) + '},')
    lines += ['};', '', '} // namespace inertial_reference', '// clang-format on', '']
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'threed_items',
                       'inertial_reference.h')
    with open(out, 'w') as f:
        f.write('\n'.join(lines))


if __name__ == '__main__':
    main()
