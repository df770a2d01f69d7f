#!/usr/bin/env python3
"""The bone matrices of the pose values program against numpy.

  pose_values_peer.py DIR    reads DIR/bones.txt, what pose_values.vn printed

The fixture (classlib_threed_test_natives.cpp): "walk" lasts 1000 ms; its
joint "arm" has a rotation track of two frames, 0 and 90 degrees about z,
and "leg" a static rotation of 30 degrees about z; "run" turns "arm" 30
degrees about z.  A pose at time t samples its two-frame track at frame
position x = t * 1000 / duration, the neighbouring quaternions interpolated
component by component and normalised; applied with weight w below 1 it is
blended from the bone's current (here identity) transform by quaternion
slerp at w; composed (productPoseTo) it is slerped from identity by w and
multiplied on the left of the bone's matrix.

"walk" also drives mesh 0's morph targets "smile" (0.2 to 0.8) and "frown"
(0.6 to 0) over its two frames; the model's targets are numbered in name
order (frown 0, smile 1) and -1 is the base.  Each case starts from a fresh
model (the base fully on), the sampled weights are blended cur + (pose -
cur) * w, entries of weight 1e-8 or less are dropped below full weight, and
the base takes what the targets leave of 1.  Exit 0 when every matrix and
morph weight agrees to 1e-5.
"""
import os
import sys

import numpy as np


def about_z(degrees):
    h = np.radians(degrees) / 2
    return np.array([np.cos(h), 0.0, 0.0, np.sin(h)])


def slerp(a, b, t):
    d = float(np.dot(a, b))
    if d < 0:
        b, d = -b, -d
    if d > 0.9999999:
        q = a + (b - a) * t
        return q / np.linalg.norm(q)
    theta = np.arccos(d)
    return (np.sin((1 - t) * theta) * a + np.sin(t * theta) * b) / np.sin(theta)


def matrix(q):
    w, x, y, z = q
    return np.array([[w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (w * y + x * z)],
                     [2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (w * x + y * z), w * w - x * x - y * y + z * z]])


IDENTITY = np.array([1.0, 0.0, 0.0, 0.0])


def sample_arm(t):
    x = min(max(t * 1000.0 / 1000.0, 0.0), 1.0)
    q = about_z(0) + (about_z(90) - about_z(0)) * x
    n = np.linalg.norm(q)
    return q / n if n >= 1e-10 else q


def applied(q, w):
    if w < 1e-8:
        return np.eye(3)
    return matrix(q if w >= 0.99999999 else slerp(IDENTITY, q, w))


def morph_weights(w, t):
    """Target -> weight the pose leaves on mesh 0 of a fresh model."""
    if w < 1e-8:
        return {-1: 1.0}
    x = min(max(t * 1000.0 / 1000.0, 0.0), 1.0)
    pose = {-1: 0.0, 0: 0.6 + (0.0 - 0.6) * x, 1: 0.2 + (0.8 - 0.2) * x}
    if w >= 0.99999:
        got = {0: pose[0], 1: pose[1]}
    else:
        cur = {-1: 1.0, 0: 0.0, 1: 0.0}
        got = {k: cur[k] + (pose[k] - cur[k]) * w for k in cur if k != -1}
        got = {k: v for k, v in got.items() if v > 1e-8}
    got[-1] = 1.0 - sum(got.values())
    return got


def morph_failures(label, words, want):
    at = words.index('morph')
    values = words[at + 1:]
    got = {int(values[i]): float(values[i + 1]) for i in range(0, len(values), 2)}
    keys = set(got) | set(want)
    if all(abs(got.get(k, 0.0) - want.get(k, 0.0)) <= 1e-5 for k in keys):
        return 0
    print('%s: morph got %s want %s' % (label, got, want))
    return 1


def main():
    folder = sys.argv[1]
    failures = 0
    lines = open(os.path.join(folder, 'bones.txt'), encoding='utf-8').read().splitlines()
    for line in lines:
        words = line.split()
        arm_at = words.index('arm')
        leg_at = words.index('leg')
        arm = np.array([float(v) for v in words[arm_at + 1:arm_at + 10]]).reshape(3, 3)
        leg = np.array([float(v) for v in words[leg_at + 1:leg_at + 10]]).reshape(3, 3)
        if words[0] == 'apply':
            w, t = float(words[1]), float(words[2])
            want_arm = applied(sample_arm(t), w)
            want_leg = applied(about_z(30), w)
            want_morph = morph_weights(w, t)
        else:
            # run at full weight, then at half weight, composed on the left.
            want_arm = applied(about_z(30), 0.5) @ applied(about_z(30), 1.0)
            want_leg = np.eye(3)
            # "run" drives no morph target.
            want_morph = {-1: 1.0}
        label = line.split(' arm ')[0]
        failures += morph_failures(label, words, want_morph)
        for name, got, want in (('arm', arm, want_arm), ('leg', leg, want_leg)):
            if not np.allclose(got, want, atol=1e-5, rtol=0):
                failures += 1
                print('%s: %s got %s want %s' % (label, name, got.tolist(), want.tolist()))
    print('%d cases, %d failures' % (len(lines), failures))
    return 0 if failures == 0 and len(lines) == 7 else 1


if __name__ == '__main__':
    sys.exit(main())
