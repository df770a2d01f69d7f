#!/usr/bin/env python3
"""Peer of vertex_kernels_peer_test.sh: numpy recomputes the float vertex
kernels in float32, in the order of evaluation the kernels document.

  vertex_kernels_peer.py FILE

FILE holds one case a line as vertex_kernels_peer_dump writes it (both
processor paths, 0 to 37 elements).  Each result must agree within 1e-6
relative (plus 1e-6 absolute for sums near 0); skipped elements (weight 0,
or 1 for the complement forms) must keep their bits; only x, y and z of the
transform kernels' results count.  np.where, not np.minimum, selects values
(float32 np.minimum crashes in the emulated guest).
"""
import struct
import sys

import numpy as np

f32 = np.float32


def floats(words):
    return np.array([struct.unpack('<f', struct.pack('<I', int(w, 16)))[0] for w in words], np.float32)


def transform(m, src, t):
    """M src + t per row, products in the documented order."""
    rows = m.reshape(3, 4)
    out = np.zeros((len(src), 3), np.float32)
    for r in range(3):
        out[:, r] = src[:, 0] * rows[r, 0] + src[:, 1] * rows[r, 1] + src[:, 2] * rows[r, 2] + t[r]
    return out


def check(words):
    name, path, n = words[0], int(words[1]), int(words[2])
    width = 1 if name == 'scaled1' else 2 if name in ('scaled2', 'complement2') else 4
    pos = 3
    values = words[pos:]
    s = floats(values[0:1])[0]
    k = 1
    dst = floats(values[k:k + width * n]); k += width * n
    src = floats(values[k:k + width * n]); k += width * n
    w = floats(values[k:k + n]); k += n
    m = floats(values[k:k + 36]); k += 36
    t = floats(values[k:k + 9]); k += 9
    bones = np.array([int(x) for x in values[k:k + n]], np.int64); k += n
    got = floats(values[k:k + width * n])
    d = dst.reshape(n, width) if n else dst.reshape(0, width)
    sv = src.reshape(n, width) if n else src.reshape(0, width)
    skip = np.zeros(n, bool)
    xyz = False
    if name in ('scaled1', 'scaled2', 'scaled4'):
        want = d + s * sv
    elif name == 'weighted4':
        skip = w == 0
        want = d + (w * s)[:, None] * sv
    elif name in ('complement2', 'complement4'):
        skip = w == 1
        want = d + (f32(1) - w)[:, None] * sv
    elif name == 'transform':
        xyz = True
        want = d.copy()
        want[:, 0:3] = transform(m[0:12], sv, t[0:3])
    elif name == 'addtransform':
        xyz = True
        skip = w == 0
        want = d.copy()
        want[:, 0:3] = d[:, 0:3] + w[:, None] * transform(m[0:12], sv, t[0:3])
    else:
        xyz = True
        skip = w == 0
        want = d.copy()
        for i in range(n):
            b = bones[i]
            want[i, 0:3] = d[i, 0:3] + w[i] * transform(m[12 * b:12 * b + 12], sv[i:i + 1], t[3 * b:3 * b + 3])[0]
    want = np.where(skip[:, None], d, want).astype(np.float32)
    g = got.reshape(n, width) if n else got.reshape(0, width)
    cols = slice(0, 3) if xyz else slice(0, width)
    diff = np.abs(g[:, cols].astype(np.float64) - want[:, cols].astype(np.float64))
    ok = bool(np.all(diff <= 1e-6 * np.abs(want[:, cols].astype(np.float64)) + 1e-6))
    # Skipped elements keep their bits, every component.
    if np.any(skip):
        ok = ok and bool(np.all(g[skip].view(np.uint32) == d[skip].view(np.uint32)))
    return name, path, n, ok


def main():
    failures = 0
    cases = 0
    with open(sys.argv[1]) as lines:
        for line in lines:
            words = line.split()
            if not words:
                continue
            cases += 1
            name, path, n, ok = check(words)
            if not ok:
                failures += 1
                if failures <= 10:
                    print('%s path %d n %d disagrees' % (name, path, n))
    print('cases: %d; failures: %d' % (cases, failures))
    return 1 if failures or cases != 9 * 2 * 38 else 0


if __name__ == '__main__':
    sys.exit(main())
