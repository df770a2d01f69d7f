#!/usr/bin/env python3
"""Writes tests/threed_items/particle_matrix_reference.h: the instance
matrices a multi-model item makes of particle sprites, computed with numpy
independently of the engine, for the item's particle test.

A sprite (direction dx, dy, dz, roll angle a, size s, x-scale k) becomes
R = Ry(yaw) Rx(pitch) Rz(a) with its columns scaled by (s k, s, s): the
turn about y takes the z axis onto the direction's horizontal part
(skipped when that is shorter than 1e-10), the tilt onto the direction
(skipped when it is shorter than 1e-10), the roll turns about it.
"""
import math
import os

import numpy as np

# dx, dy, dz, angle, size, x-scale
SPRITES = [
    (0, 0, 1, 0, 1, 1),
    (1, 0, 0, 0, 2, 1),
    (0.3, 0.4, -0.5, 0.7, 1.5, 3),
    (0, 2, 0, 0.2, 1, 0.5),
    (0, -1, 0, 0, 1, 1),
    (-2, -1, 2, -1.1, 0.25, 2),
    (0, 0, 0, 0.5, 3, 1),
    (1e-12, 1, 0, 1.0, 1, 1),
]


def frame(dx, dy, dz, a):
    g = math.hypot(dx, dz)
    f = math.sqrt(dx * dx + dy * dy + dz * dz)
    yaw = math.atan2(dx, dz) if g > 1e-10 else 0.0
    pitch = -math.asin(dy / f) if f > 1e-10 else 0.0
    ry = np.array([[math.cos(yaw), 0, math.sin(yaw)], [0, 1, 0], [-math.sin(yaw), 0, math.cos(yaw)]])
    rx = np.array([[1, 0, 0], [0, math.cos(pitch), -math.sin(pitch)], [0, math.sin(pitch), math.cos(pitch)]])
    rz = np.array([[math.cos(a), -math.sin(a), 0], [math.sin(a), math.cos(a), 0], [0, 0, 1]])
    return ry @ rx @ rz


def main():
    lines = ['// Written by tools/gen_particle_matrix_reference.py; do not edit.', '#pragma once', '',
             '// clang-format off', 'namespace particle_matrix_reference {', '',
             'constexpr int kCount = %d;' % len(SPRITES), '',
             '// Per sprite: direction x, y, z, roll angle, size, x-scale.',
             'constexpr float kSprites[kCount][6] = {']
    for sprite in SPRITES:
        lines.append('    {' + ', '.join('%.9ef' % v for v in sprite) + '},')
    lines += ['};', '', '// Per sprite: the instance matrix\'s 3 x 3 part row by row.',
              'constexpr double kMatrices[kCount][9] = {']
    for dx, dy, dz, a, s, k in SPRITES:
        m = frame(float(np.float32(dx)), float(np.float32(dy)), float(np.float32(dz)), float(np.float32(a)))
        m = m @ np.diag([float(np.float32(s)) * float(np.float32(k)), float(np.float32(s)), float(np.float32(s))])
        lines.append('    {' + ', '.join('%.17g' % v for v in m.flatten()) + '},')
    lines += ['};', '', '} // namespace particle_matrix_reference', '// clang-format on', '']
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'threed_items',
                       'particle_matrix_reference.h')
    with open(out, 'w') as f:
        f.write('\n'.join(lines))


if __name__ == '__main__':
    main()
