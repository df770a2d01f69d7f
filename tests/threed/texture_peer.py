#!/usr/bin/env python3
"""Peer of texture_peer_test.sh.

  texture_peer.py FOLDER [PNG_FOLDER]
      numpy recomputes every case that texture_peer_dump wrote into FOLDER
      (cases.txt) from its formula, single precision where the engine works
      in float and double trigonometry, roots, asin and atan2 rounded once
      to float, and compares byte for byte.  With PNG_FOLDER, and when
      ImageMagick's convert is found, the engine's and numpy's results are
      also written there as PNG files for a person to look at.
"""
import os
import shutil
import struct
import subprocess
import sys

import numpy as np

F = np.float32


def hex_float(text):
    return struct.unpack('<f', struct.pack('<I', int(text, 16)))[0]


def hex_double(text):
    return struct.unpack('<d', struct.pack('<Q', int(text, 16)))[0]


def read(folder, name, dtype, shape):
    data = np.fromfile(os.path.join(folder, name), dtype=dtype)
    return data.reshape(shape)


def rint_clamp(values):
    return np.clip(np.rint(values), 0, 255).astype(np.int64)


def normal_map(gray, scale):
    g = gray.astype(np.int64)
    left = np.roll(g, 1, axis=1)
    up = np.roll(g, 1, axis=0)
    dx = (g - left).astype(F) * F(scale)
    dy = (g - up).astype(F) * F(scale)
    nx = F(-256.0) * dx
    ny = F(-256.0) * dy
    nz = np.full(g.shape, F(65536.0), dtype=F)
    total = nx * nx + ny * ny + nz * nz
    r = (1.0 / np.sqrt(total.astype(np.float64))).astype(F)
    nx, ny, nz = nx * r, ny * r, nz * r
    red = np.clip(128 + np.rint(F(127.0) * nx).astype(np.int64), 0, 255)
    green = np.clip(128 + np.rint(F(-127.0) * ny).astype(np.int64), 0, 255)
    blue = np.clip(128 + np.rint(F(127.0) * nz).astype(np.int64), 0, 255)
    return (0xFF000000 | red << 16 | green << 8 | blue).astype(np.uint32)


def slopes(pixels):
    nx = pixels[..., 2].astype(F) - F(128)
    ny = F(128) - pixels[..., 1].astype(F)
    nz = pixels[..., 0].astype(F) - F(128)
    total = nx * nx + ny * ny + nz * nz
    length = np.sqrt(total.astype(np.float64))
    with np.errstate(divide='ignore', invalid='ignore'):
        r = np.where(length > 0, (1.0 / length), 1.0).astype(F)
    nx = np.where(length > 0, nx * r, nx)
    ny = np.where(length > 0, ny * r, ny)
    nz = np.where(length > 0, nz * r, nz)
    with np.errstate(divide='ignore', invalid='ignore'):
        k = np.where(nz != 0, F(-1.0) / nz, F(0)).astype(F)
    sx = np.where(nz != 0, nx * k, F(0)).astype(F)
    sy = np.where(nz != 0, ny * k, F(0)).astype(F)
    return sx, sy


def height_map(pixels):
    h, w = pixels.shape[:2]
    sx, sy = slopes(pixels)
    row_mean = np.zeros(h, dtype=F)
    column_sum = np.zeros(w, dtype=F)
    for y in range(h):
        total = F(0)
        for x in range(w):
            total = F(total + sx[y, x])
            column_sum[x] = F(column_sum[x] + sy[y, x])
        row_mean[y] = F(total / F(w))
    column_mean = (column_sum * F(F(1.0) / F(h))).astype(F)
    p = np.zeros((h, w), dtype=F)
    q = np.zeros((h, w), dtype=F)
    for y in range(h):
        height = q[y, 0]
        base = p[0] if y == 0 else q[y]
        for x in range(w):
            height = F(height + F(sx[y, x] - row_mean[y]))
            p[y, (x + 1) % w] = height
            q[(y + 1) % h, x] = F(base[x] + F(sy[y, x] - column_mean[x]))
    r = ((p + q) * F(0.5)).astype(F)
    low, high = r.min(), r.max()
    stretch = F(F(255.0) / F(high - low)) if high > low else F(0)
    return rint_clamp((r - low) * stretch).astype(np.uint8)


def scale_color(words, weight):
    channels = words.view(np.uint8).reshape(words.shape + (4,)).astype(np.int64)
    return (channels * weight[..., None]) >> 8


def sample(image, u, v):
    """Bilinear samples of a (H, W) word image at float32 arrays u, v."""
    h, w = image.shape
    def split(t, last):
        fixed = np.rint(t * F(256.0)).astype(np.int64)
        t0 = fixed >> 8
        f = fixed & 0xFF
        return np.clip(t0, 0, last), np.clip(t0 + 1, 0, last), f
    x0, x1, fx = split(u, w - 1)
    y0, y1, fy = split(v, h - 1)
    def blend(a, b, f):
        total = np.minimum(scale_color(a, 256 - f) + scale_color(b, f), 255)
        return total.astype(np.uint8).view(np.uint32).reshape(a.shape)
    bottom = blend(image[y1, x0], image[y1, x1], fx)
    top = blend(image[y0, x0], image[y0, x1], fx)
    return blend(top, bottom, fy)


def panorama(faces, w, h):
    c = F(1.0 / np.sqrt(2.0))
    out = np.zeros((h, w), dtype=np.uint32)
    j = np.arange(h, dtype=np.float64)
    k = np.arange(w, dtype=np.float64)
    theta = np.pi * (j + 0.5) / h
    phi = 2.0 * np.pi * (k + 0.5) / w
    y = -np.cos(theta).astype(F)
    s = np.sin(theta).astype(F)
    e = -np.cos(phi).astype(F)
    t = np.sin(phi).astype(F)
    for row in range(h):
        X = (e * s[row]).astype(F)
        Z = (t * s[row]).astype(F)
        yy = np.full(w, y[row], dtype=F)
        face = np.where(e < -c, 0, np.where(e > c, 3, np.where(t < 0, 2, 5)))
        m = np.select([face == 0, face == 3, face == 2], [-X, X, -Z], Z).astype(F)
        a = np.select([face == 0, face == 3, face == 2], [Z, -Z, -X], X).astype(F)
        b = yy.copy()
        q = (F(0.5) / m).astype(F)
        bottom = yy * q < F(-0.5)
        top = ~bottom & (yy * q > F(0.5))
        face = np.where(bottom, 4, np.where(top, 1, face))
        with np.errstate(divide='ignore'):
            q = np.where(bottom, F(0.5) / -yy, np.where(top, F(0.5) / yy, q)).astype(F)
        a = np.where(bottom | top, X, a).astype(F)
        b = np.where(bottom, Z, np.where(top, -Z, b)).astype(F)
        for index in range(6):
            chosen = face == index
            if not chosen.any():
                continue
            fh, fw = faces[index].shape
            u = (F(fw) * (q[chosen] * a[chosen] + F(0.5))).astype(F)
            v = (F(fh) * (q[chosen] * b[chosen] + F(0.5))).astype(F)
            out[row, chosen] = sample(faces[index], u, v)
    return out


def hemisphere(image, n, degrees):
    hs, ws = image.shape
    rotation = degrees * np.pi / 180.0
    cr, sr = F(np.cos(rotation)), F(np.sin(rotation))
    cu = F(F(ws - 1) * F(0.5))
    cv = F(F(hs - 1) * F(0.5))
    c = F(F(n - 1) * F(0.5))
    pi = F(np.pi)
    out = np.zeros((2 * n, n), dtype=np.uint32)
    tx = ((np.arange(n).astype(F) - c) / c).astype(F)
    for i in range(2 * n):
        sigma = F(-1.0) if i < n else F(1.0)
        r = i if i < n else i - n
        ty = F(F(F(r) - c) / c)
        rho = np.sqrt((tx * tx + ty * ty).astype(F).astype(np.float64)).astype(F)
        # (np.minimum over float32 crashes the emulated PC's numpy)
        m = np.where(rho < F(1.0), rho, F(1.0)).astype(F)
        z = np.sqrt((F(1.0) - m * m).astype(F).astype(np.float64)).astype(F)
        elevation = np.arcsin((sigma * z).astype(F).astype(np.float64)).astype(F)
        v = ((F(1.0) + elevation * F(2.0) / pi) * cv).astype(F)
        first = (ty * cr + tx * sr).astype(F).astype(np.float64)
        second = (tx * cr - ty * sr).astype(F).astype(np.float64)
        angle = np.arctan2(first, second).astype(F)
        u = np.where(rho != 0, (angle / pi + F(1.0)) * cu, F(0)).astype(F)
        out[i] = sample(image, u, v)
    return out


def to_rgb(words):
    channels = words.view(np.uint8).reshape(words.shape + (4,))
    return channels[..., [2, 1, 0]]


def write_png(folder, name, pixels):
    convert = shutil.which('convert')
    if folder is None or convert is None:
        return
    os.makedirs(folder, exist_ok=True)
    if pixels.ndim == 2 and pixels.dtype == np.uint8:
        header, data = b'P5 %d %d 255\n' % (pixels.shape[1], pixels.shape[0]), pixels.tobytes()
    else:
        rgb = to_rgb(pixels)
        header, data = b'P6 %d %d 255\n' % (rgb.shape[1], rgb.shape[0]), np.ascontiguousarray(rgb).tobytes()
    path = os.path.join(folder, name)
    with open(path + '.pnm', 'wb') as f:
        f.write(header + data)
    subprocess.run([convert, path + '.pnm', path + '.png'], check=False)
    os.remove(path + '.pnm')


def main():
    folder = sys.argv[1]
    png = sys.argv[2] if len(sys.argv) > 2 else None
    failures = 0
    cases = 0
    with open(os.path.join(folder, 'cases.txt')) as f:
        lines = [line.split() for line in f if line.strip()]
    for fields in lines:
        kind, name = fields[0], fields[1]
        if kind == 'normal':
            w, h, scale = int(fields[2]), int(fields[3]), hex_float(fields[4])
            source = read(folder, name + '.in', np.uint8, (h, w))
            expected = normal_map(source, scale)
            got = read(folder, name + '.out', np.uint32, (h, w))
        elif kind == 'height':
            w, h, depth = int(fields[2]), int(fields[3]), int(fields[4])
            source = read(folder, name + '.in', np.uint8, (h, w, depth // 8))
            expected = height_map(source)
            got = read(folder, name + '.out', np.uint8, (h, w))
        elif kind == 'panorama':
            w, h, fw, fh = (int(v) for v in fields[2:6])
            faces = [read(folder, '%s.f%d' % (name, i), np.uint32, (fh, fw)) for i in range(6)]
            expected = panorama(faces, w, h)
            got = read(folder, name + '.out', np.uint32, (h, w))
        elif kind == 'hemisphere':
            n, degrees = int(fields[2]), hex_double(fields[3])
            ws, hs = int(fields[4]), int(fields[5])
            source = read(folder, name + '.in', np.uint32, (hs, ws))
            expected = hemisphere(source, n, degrees)
            got = read(folder, name + '.out', np.uint32, (2 * n, n))
        else:
            print('unknown case', kind)
            failures += 1
            continue
        cases += 1
        write_png(png, name + '-engine', got)
        write_png(png, name + '-numpy', expected)
        wrong = np.argwhere(got != expected)
        if len(wrong):
            failures += 1
            first = tuple(wrong[0])
            print('%s: %d of %d values differ, first at %s: engine %s numpy %s'
                  % (name, len(wrong), got.size, first, hex(int(got[first])), hex(int(expected[first]))))
    print('texture_peer: %d cases, %d failed' % (cases, failures))
    return 1 if failures or cases == 0 else 0


if __name__ == '__main__':
    sys.exit(main())
