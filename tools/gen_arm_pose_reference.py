#!/usr/bin/env python3
"""Writes tests/threed_items/arm_pose_reference.h: the model-space bone
transforms of the three-bone arm of tests/support/threed_items/arm_model.h
after one, two and three posings, computed with numpy independently of the
engine, for the dynamic model item's posing test.

The arm: "upper" at the origin, "fore" and "hand" one unit along the
parent's x axis; the poses "bend" (fore a quarter turn about z) and "wave"
(hand a quarter turn).  A pose applied with weight w turns each of its
joints from the bone's current rotation towards the pose's by the
quaternion slerp at w (weight 1 takes the pose's); bones keep their
rotation from one posing to the next.  Model space: R_i = R_parent L_i,
p_i = p_parent + R_parent t_i.

Cases (the posing order of the item: its pose value, A with weight 1 then
B with the mix, then its pose tracks):
- "value": pose value A "wave", B "bend" with mix 0.5;
- "track": pose value A "bend" and a pose track of "wave" at weight 0.5.
"""
import math
import os

import numpy as np

BONES = ['upper', 'fore', 'hand']
PLACES = [np.zeros(3), np.array([1.0, 0, 0]), np.array([1.0, 0, 0])]
POSES = {'bend': {'fore': math.pi / 2}, 'wave': {'hand': math.pi / 2}}
CASES = [('value', [('wave', 1.0), ('bend', 0.5)]), ('track', [('bend', 1.0), ('wave', 0.5)])]
POSINGS = 3


def turn_z(a):
    return np.array([math.cos(a / 2), 0.0, 0.0, math.sin(a / 2)])


def slerp(q0, q1, t):
    """The engine's slerp: q0 when the squared dot product is at least
    0.9999999999, otherwise along the shorter arc, normalised."""
    d = float(np.dot(q0, q1))
    if d * d >= 0.9999999999:
        return q0.copy()
    th = math.acos(min(1.0, abs(d)))
    a = math.sin((1 - t) * th) / math.sin(th)
    b = math.sin(t * th) / math.sin(th)
    q = (-a if d < 0 else a) * q0 + b * q1
    n = np.linalg.norm(q)
    return q / n if n >= 1e-10 else q


def matrix(q):
    w, x, y, z = q
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                     [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])


def posings(steps):
    local = {b: np.array([1.0, 0, 0, 0]) for b in BONES}
    frames = []
    for _ in range(POSINGS):
        for pose, weight in steps:
            for bone, angle in POSES[pose].items():
                target = turn_z(angle)
                local[bone] = target if weight >= 0.99999999 else slerp(local[bone], target, weight)
        R, p = np.eye(3), np.zeros(3)
        frame = []
        for bone, place in zip(BONES, PLACES):
            p = p + R @ place
            R = R @ matrix(local[bone])
            frame.append((R.copy(), p.copy()))
        frames.append(frame)
    return frames


def main():
    lines = ['// Written by tools/gen_arm_pose_reference.py; do not edit.', '#pragma once', '',
             '// clang-format off', 'namespace arm_pose_reference {', '',
             'constexpr int kCases = %d;' % len(CASES), 'constexpr int kPosings = %d;' % POSINGS,
             'constexpr int kBones = %d;' % len(BONES), '',
             '// Per case, posing and bone (upper, fore, hand): the rotation row by row, then the place.',
             'constexpr double kTransforms[kCases][kPosings][kBones][12] = {']
    for name, steps in CASES:
        lines.append('    { // %s' % name)
        for frame in posings(steps):
            lines.append('        {')
            for R, p in frame:
                lines.append('            {' + ', '.join('%.17g' % v for v in list(R.flatten()) + list(p)) + '},')
            lines.append('        },')
        lines.append('    },')
    lines += ['};', '', '} // namespace arm_pose_reference', '// clang-format on', '']
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'threed_items',
                       'arm_pose_reference.h')
    with open(out, 'w') as f:
        f.write('\n'.join(lines))


if __name__ == '__main__':
    main()
