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
multiplied on the left of the bone's matrix.  Exit 0 when every matrix
agrees to 1e-5.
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
        else:
            # run at full weight, then at half weight, composed on the left.
            want_arm = applied(about_z(30), 0.5) @ applied(about_z(30), 1.0)
            want_leg = np.eye(3)
        for name, got, want in (('arm', arm, want_arm), ('leg', leg, want_leg)):
            if not np.allclose(got, want, atol=1e-5, rtol=0):
                failures += 1
                print('%s: %s got %s want %s' % (line.split(' arm ')[0], name, got.tolist(), want.tolist()))
    print('%d cases, %d failures' % (len(lines), failures))
    return 0 if failures == 0 and len(lines) == 7 else 1


if __name__ == '__main__':
    sys.exit(main())
