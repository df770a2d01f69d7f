#!/usr/bin/env python3
"""Peer of render_context_peer_test.sh: numpy recomputes the render
parameter context's derived transforms.

  render_context_peer.py FILE

FILE holds one case a line as render_context_peer_dump writes it:
- persp: the computed perspective matrix, evaluated in float32 from the
  viewport, screen centre, screen distance and clip range, within 1e-6
  relative (plus 1e-6 absolute);
- addmat: AddMatrixTransformation onto a top (P + M v, then M m) in float64
  within 1e-12 relative;
- view: the stereo model-to-view transform of views 0 and 1 against its
  closed form: E with rows (F/d, 0, s/d), (0, 1, 0), (-s/d, 0, F/d),
  s = xParallax for view 0 and -xParallax rounded to float32 for view 1,
  R = E C M, t = E (C P - c) - (s, 0, 0), within 1e-9 relative.
"""
import struct
import sys

import numpy as np

f32 = np.float32


def decode(word):
    if len(word) == 8:
        return f32(struct.unpack('<f', struct.pack('<I', int(word, 16)))[0])
    return np.float64(struct.unpack('<d', struct.pack('<Q', int(word, 16)))[0])


def close(got, want, rel, absolute=0.0):
    got = np.asarray(got, np.float64)
    want = np.asarray(want, np.float64)
    return bool(np.all(np.abs(got - want) <= rel * np.abs(want) + absolute))


def perspective(v):
    vx, vy, w, h = (f32(x) for x in v[0:4])
    cx, cy, z = v[4], v[5], v[6]
    zmin, zmax = f32(v[7]), f32(v[8])
    hw, hh = w * f32(0.5), h * f32(0.5)
    m = np.zeros((4, 4), np.float32)
    m[0, 0] = z / hw
    m[0, 2] = (vx + cx - hw) / hw
    m[1, 1] = -z / hh
    m[1, 2] = -(vy + cy - hh) / hh
    m[2, 2] = (zmax + zmin) / (zmax - zmin)
    m[2, 3] = f32(-2) * zmax * zmin / (zmax - zmin)
    m[3, 2] = f32(1)
    got = np.array(v[9:25], np.float32).reshape(4, 4)
    return close(got, m, 1e-6, 1e-6)


def addmat(v):
    top = np.array(v[0:9]).reshape(3, 3)
    p = np.array(v[9:12])
    m = np.array(v[12:21]).reshape(3, 3)
    t = np.array(v[21:24])
    rm = np.array(v[24:33]).reshape(3, 3)
    rv = np.array(v[33:36])
    return close(rm, top @ m, 1e-12, 1e-12) and close(rv, p + top @ t, 1e-12, 1e-12)


def view(v):
    which, xp, focus, screen = int(v[0]), v[1], v[2], np.float64(v[3])
    cam = np.array(v[4:13]).reshape(3, 3)
    c = np.array(v[13:16])
    top = np.array(v[16:25]).reshape(3, 3)
    p = np.array(v[25:28])
    r = np.array(v[28:37]).reshape(3, 3)
    t = np.array(v[37:40])
    s = xp if which == 0 else -np.float64(f32(xp))
    f = screen * focus
    d = np.sqrt(s * s + f * f)
    e = np.array([[f / d, 0, s / d], [0, 1, 0], [-s / d, 0, f / d]])
    want_r = e @ cam @ top
    want_t = e @ (cam @ p - c) - np.array([s, 0, 0])
    return close(r, want_r, 1e-9, 1e-9) and close(t, want_t, 1e-9, 1e-9)


CHECKS = {'persp': perspective, 'addmat': addmat, 'view': view}


def main():
    failures = 0
    counts = {}
    with open(sys.argv[1]) as cases:
        for number, line in enumerate(cases, 1):
            words = line.split()
            if not words:
                continue
            name = words[0]
            values = [decode(word) for word in words[1:]]
            counts[name] = counts.get(name, 0) + 1
            if not CHECKS[name](values):
                failures += 1
                if failures <= 10:
                    print('line %d: %s disagrees' % (number, name))
    print('cases: %s; failures: %d' % (counts, failures))
    return 1 if failures or len(counts) != len(CHECKS) else 0


if __name__ == '__main__':
    sys.exit(main())
