#!/usr/bin/env python3
"""The noise images of the "perlin_image" procedure against a numpy
transcription of its generator in float32: the seed table, the gradient
set, the fade curve, six octaves on the lattice wrapped at the image size,
the cut-off and saturation levels, the colour segments and the saturated
sum of colours scaled by truncated weights out of 256.  Each image must
agree within 1 per channel; the images are written as PNG files beside.

usage: resource_procedures.py CASES_JSON DUMP_TXT OUT_DIR
"""
import json
import os
import sys

import numpy as np

f32 = np.float32


def table(seed):
    s = seed & 0xFFFFFFFF
    e = ((s * 0xF14A83 - 0x5C6B5A99) & 0xFFFFFFFF) ^ s
    p = np.zeros(512, dtype=np.int64)
    for n in range(256):
        e = (e * 251 + 9685387) & 0xFFFFFFFF
        p[n] = p[n + 256] = (e >> 8) & 0xFF
    return p


def fade(t):
    return t * t * t * (t * (t * f32(6) - f32(15)) + f32(10))


def grad(h, x, y, z):
    h = h & 15
    table = [(x + y), (-x + y), (x - y), (-x - y), (x + z), (-x + z), (x - z), (-x - z),
             (y + z), (-y + z), (y - z), (-y - z), (x + y), (-y + z), (-x + y), (-y - z)]
    out = np.zeros_like(x)
    for k in range(16):
        out = np.where(h == k, table[k], out)
    return out


def lerp(t, a, b):
    return a + t * (b - a)


def fractal(p, w, h, d, z):
    ys, xs = np.mgrid[0:h, 0:w]
    px = xs.astype(f32) + f32(0.5)
    py = ys.astype(f32) + f32(0.5)
    pz = np.full_like(px, f32(z) + f32(0.5))
    freq = f32(1) / f32(64)
    cell = 64
    amp = f32(0.5)
    total = np.zeros_like(px)
    weight = f32(0)
    for _ in range(6):
        qx, qy, qz = px * freq, py * freq, pz * freq
        X, Y, Z = qx.astype(np.int64), qy.astype(np.int64), qz.astype(np.int64)
        fx, fy, fz = qx - X.astype(f32), qy - Y.astype(f32), qz - Z.astype(f32)
        wx, wy, wz = max(1, w // cell), max(1, h // cell), max(1, d // cell)
        X0, Y0, Z0 = X & 255, Y & 255, Z & 255
        X1, Y1, Z1 = ((X0 + 1) % wx) & 255, ((Y0 + 1) % wy) & 255, ((Z0 + 1) % wz) & 255
        A, B = p[p[X0] + Y0], p[p[X1] + Y0]
        C, E = p[p[X0] + Y1], p[p[X1] + Y1]
        u, v, ww = fade(fx), fade(fy), fade(fz)
        one = f32(1)
        n0 = lerp(v, lerp(u, grad(p[A + Z0], fx, fy, fz), grad(p[B + Z0], fx - one, fy, fz)),
                  lerp(u, grad(p[C + Z0], fx, fy - one, fz), grad(p[E + Z0], fx - one, fy - one, fz)))
        n1 = lerp(v, lerp(u, grad(p[A + Z1], fx, fy, fz - one), grad(p[B + Z1], fx - one, fy, fz - one)),
                  lerp(u, grad(p[C + Z1], fx, fy - one, fz - one), grad(p[E + Z1], fx - one, fy - one, fz - one)))
        n = lerp(ww, n0, n1)
        total = total + amp * (n * f32(0.5) + f32(0.5))
        weight = weight + amp
        amp, freq, cell = amp * f32(0.5), freq * f32(2), cell >> 1
    return total / weight


def saturate(r):
    return 0 if not r > 0 else (255 if r >= 255 else int(np.floor(r + 0.5)))


def colour_map(case, t):
    low, high = case['levels']
    pos1, pos2 = float(f32(case['positions'][0])), float(f32(case['positions'][1]))
    a0, a3 = case['alphas'][0] * 255.0, case['alphas'][1] * 255.0
    f = (a3 - a0) / 3.0
    alphas = [saturate(a) for a in (a0, a0 + f, a3 - f, a3)]
    colours = np.array([[alphas[i]] + [saturate(c) for c in case['colors'][i]] for i in range(4)], dtype=np.int64)
    scale = f32(1.0 / (high - low))
    v = ((fade(t) - low).astype(f32) * scale).astype(np.float64)
    seg = np.where(v < pos1, 0, np.where(v < pos2, 1, 2))
    with np.errstate(divide='ignore', invalid='ignore'):
        u = np.where(seg == 0, v / pos1, np.where(seg == 1, (v - pos1) / (pos2 - pos1), (v - pos2) / (1.0 - pos2)))
    u = np.clip(np.nan_to_num(u, nan=0.0), 0.0, 1.0)
    k2 = (u * 256.0).astype(np.int64)
    k1 = ((1.0 - u) * 256.0).astype(np.int64)
    first = colours[seg]
    second = colours[seg + 1]
    return np.minimum((first * k1[..., None] >> 8) + (second * k2[..., None] >> 8), 255)


def main(argv):
    cases = {c['id']: c for c in json.load(open(argv[1]))}
    frames = {}
    for line in open(argv[2]):
        parts = line.split()
        if not parts or parts[0] != 'image':
            continue
        w, h = int(parts[3]), int(parts[4])
        words = np.array([int(x, 16) for x in parts[5:]], dtype=np.int64).reshape(h, w)
        frames[(parts[1], int(parts[2]))] = np.stack([(words >> s) & 0xFF for s in (24, 16, 8, 0)], axis=-1)
    failed = 0
    for cid, case in cases.items():
        w, h, d = case['size']
        p = table(case['seed'])
        for z in range(d):
            got = frames.get((cid, z))
            if got is None:
                print('FAILED: %s frame %d missing' % (cid, z))
                failed = 1
                continue
            want = colour_map(case, fractal(p, w, h, d, z))
            worst = int(np.abs(got - want).max())
            print('%s frame %d: %d x %d, largest difference %d' % (cid, z, w, h, worst))
            if worst > 1:
                failed = 1
                print('FAILED: %s frame %d differs by %d' % (cid, z, worst))
            try:
                from PIL import Image
                rgba = np.stack([got[..., 1], got[..., 2], got[..., 3], got[..., 0]], axis=-1).astype(np.uint8)
                Image.fromarray(rgba, 'RGBA').save(os.path.join(argv[3], '%s_%d.png' % (cid, z)))
            except ImportError:
                pass
    # The defaults tile: the seams differ no more than neighbours inside.
    grey = frames[('noise_defaults', 0)][..., 3]
    inside = max(np.abs(np.diff(grey, axis=0)).max(), np.abs(np.diff(grey, axis=1)).max())
    seam = max(np.abs(grey[0] - grey[-1]).max(), np.abs(grey[:, 0] - grey[:, -1]).max())
    print('seams %d, inside %d' % (seam, inside))
    if seam > inside:
        failed = 1
        print('FAILED: the defaults do not tile')
    return failed


if __name__ == '__main__':
    sys.exit(main(sys.argv))
