#!/usr/bin/env python3
"""Host side of color_reduction_peer_test: numpy's computation of the
previous generation's colour reduction against what
color_reduction_peer_dump wrote.

    color_reduction_peer.py DIR

For every case of DIR/cases.txt: the histogram's cell counts (13-bit
cells), the palette of the weighted selection (weights kept in single
precision; a winner within 1e-5 relative of the runner-up is reported and
the case skipped) and every index of the written palette image equal
numpy's exactly; for the merging method the indices equal numpy's mapping
of the written palette.  The mean squared error of each reduced picture,
and its ratio to ImageMagick's `convert -colors N` (+dither and
-dither FloydSteinberg) on the same source when convert is installed, are
printed; each error is also held under the bound measured once (BOUNDS).
"""
import math
import os
import struct
import subprocess
import sys

import numpy as np

CELLS = 8192
# The largest mean squared error (over blue, green, red) of each picture
# over all its cases, measured once (2924.5, 0.0 and 837.2: 16 colours with
# diffusion; the sprite against its premultiplied colours), with room.
BOUNDS = {'gradient': 3500.0, 'logo': 1.0, 'sprite': 1000.0}


def read_raw(path):
    with open(path, 'rb') as f:
        data = f.read()
    width, height, bits, fmt = struct.unpack_from('<4I', data)
    pixels = np.frombuffer(data, dtype='<u4', offset=16, count=width * height).reshape(height, width)
    return pixels.astype(np.int64), fmt


def channels(v):
    return v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, (v >> 24) & 0xFF


def histogram(src, alpha_source, flags):
    b, g, r, a = channels(src)
    if not alpha_source:
        a = np.full_like(b, 255)
    if flags & 2 and alpha_source:
        keep = a > 15
        safe = np.where(keep, a, 1)
        b = np.where(keep, np.minimum(255, b * 256 // safe), 0)
        g = np.where(keep, np.minimum(255, g * 256 // safe), 0)
        r = np.where(keep, np.minimum(255, r * 256 // safe), 0)
    cell = (b >> 4) | ((g & 0xF8) << 1) | ((r & 0xF0) << 5)
    cell = cell.ravel()
    counts = np.bincount(cell, minlength=CELLS).astype(np.int64)
    sums = [np.bincount(cell, weights=ch.ravel().astype(np.float64), minlength=CELLS).astype(np.int64)
            for ch in (b, g, r, a)]
    return counts, sums


def average(total, count):
    value = (total + count // 2) // count
    return np.minimum(value, 255)


def corners(n):
    out = []
    for i in range(min(n, 8)):
        out.append(0xFF000000 | (0xFF if i & 1 else 0) | (0xFF0000 if i & 2 else 0) | (0xFF00 if i & 4 else 0))
    return out


def distances(avg, entry):
    eb, eg, er, ea = entry & 0xFF, (entry >> 8) & 0xFF, (entry >> 16) & 0xFF, entry >> 24
    db, dg, dr, da = avg[0] - eb, avg[1] - eg, avg[2] - er, avg[3] - ea
    return np.sqrt((db * db + da * da + 4 * dr * dr + 9 * dg * dg).astype(np.float64))


def selection(counts, sums, n, exponent):
    """The palette of the weighted selection, or None on a near tie."""
    palette = corners(n)
    if n <= 8:
        return palette
    live = np.nonzero(counts)[0]
    if len(live) == 0:
        return palette
    most = int(np.argmax(counts))
    factor = 128.0 / math.pow(float(counts[most]), exponent / 2)
    weight = np.array([np.float32(math.pow(float(counts[i]), exponent / 2) * factor) for i in live],
                      dtype=np.float32).astype(np.float64)
    cnt = counts[live].copy()
    avg = [average(s[live], cnt) for s in sums]
    packed = avg[0] | (avg[1] << 8) | (avg[2] << 16) | (avg[3] << 24)
    total = np.zeros(len(live))
    for entry in palette:
        total += distances(avg, entry)
    alive = np.ones(len(live), dtype=bool)
    for v in range(8, n):
        scores = np.where(alive, total / v * weight, 0.0)
        best = int(np.argmax(scores))
        if scores[best] <= 0:
            break
        rest = np.sort(scores)[::-1]
        if len(rest) > 1 and rest[1] > 0 and (rest[0] - rest[1]) <= 1e-5 * rest[0] and rest[0] != rest[1]:
            return None
        palette.append(int(packed[best]))
        alive[best] = False
        weight[best] = 0
        total += distances(avg, int(packed[best]))
    return palette


def trunc_div(x, d):
    """x / d truncated toward zero, as the engine's integers divide."""
    q = abs(x) // d
    return q if x >= 0 else -q


def div3b(x):
    return trunc_div(x + 1 if x < 0 else x, 3)


def halfb(x):
    return trunc_div(x + 1 if x < 0 else x, 2)


def half(x):
    return trunc_div(x, 2)


def mapping(src, alpha_source, flags, palette, clip, dest_alpha, seed, threshold=128):
    height, width = src.shape
    entries = np.array(palette, dtype=np.int64)
    pb, pg, pr, pa = entries & 0xFF, (entries >> 8) & 0xFF, (entries >> 16) & 0xFF, entries >> 24
    allowed = np.arange(len(palette)) != clip
    rnd = seed
    above = np.zeros((width, 4), dtype=np.int64)
    out_idx = np.zeros((height, width), dtype=np.int64)
    diffuse = flags & 1

    def zero_at(x, y):
        return x < 0 or y < 0 or x >= width or y >= height or src[y, x] == 0

    for y in range(height):
        below = np.zeros((width, 4), dtype=np.int64)
        left = [0, 0, 0, 0]
        for x in range(width):
            v = int(src[y, x])
            inp = [v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, (v >> 24) if alpha_source else 255]
            e = above[x]
            transparent = False
            if flags & 2:
                a = inp[3]
                if a < 16:
                    transparent, inp[3] = True, 0
                else:
                    if a < 192 and (zero_at(x - 1, y) or zero_at(x + 1, y) or zero_at(x, y - 1) or zero_at(x, y + 1)):
                        opaque = False
                    elif flags & 4:
                        opaque = a >= threshold
                    else:
                        k = 64 if (x + y) & 1 else 0
                        rnd = (rnd * 9 + 0x4B1976A1) & 0xFFFFFFFF
                        ea = half(int(e[3]) + left[3])
                        if a < 128:
                            opaque = a - 4 * k - ea >= ((rnd >> 16) & 0xFF)
                        else:
                            opaque = not (a - ((rnd >> 16) & 31) - ea < k + 144)
                    if opaque:
                        for ch in range(3):
                            inp[ch] = inp[ch] * 256 // a
                        inp[3] = 255
                    elif a <= 16:
                        transparent, inp[3] = True, 0
                    else:
                        inp[3] = ((a - 16) * 256) // 240
                        transparent = True
                if transparent:
                    inp[0] = inp[1] = inp[2] = 0
            index, out = -1, 0
            if dest_alpha:
                if inp[3] < 16:
                    inp = [0, 0, 0, 0]
                    if clip >= 0:
                        index = clip
                if index < 0:
                    t = [inp[ch] - (half(int(e[ch]) + left[ch]) if diffuse else 0) for ch in range(4)]
                    db, dg, dr, da = pb - t[0], pg - t[1], pr - t[2], pa - t[3]
                    cost = (da - db) ** 2 + (dr - db) ** 2 + (dg - db) ** 2 + 4 * dr * dr + 16 * dg * dg + db * db
                    ok = allowed & (cost <= 0x0FFFFFFF)
                    if ok.any():
                        cands = np.nonzero(ok)[0]
                        m = cost[cands].min()
                        index = int(cands[cost[cands] == m][-1])
                        out = palette[index]
                    else:
                        index = clip if clip >= 0 else 0
            elif transparent:
                index = clip
            else:
                t = [inp[ch] - (half(int(e[ch]) + left[ch]) if diffuse else 0) for ch in range(3)]
                db, dg, dr = pb - t[0], pg - t[1], pr - t[2]
                cost = (dr - db) ** 2 + (dg - db) ** 2 + 4 * dr * dr + 16 * dg * dg + db * db
                ok = allowed & (cost <= 0xFFFFF)
                index = 0
                if ok.any():
                    cands = np.nonzero(ok)[0]
                    m = cost[cands].min()
                    index = int(cands[cost[cands] == m][-1])
                out = (palette[index] & 0xFFFFFF if palette else 0) | 0xFF000000
            if index == clip:
                out = 0
            if index < 0:
                index = 0
            outs = [out & 0xFF, (out >> 8) & 0xFF, (out >> 16) & 0xFF, out >> 24]
            for ch in range(4):
                err = div3b(2 * (int(e[ch]) + left[ch])) + outs[ch] - inp[ch]
                left[ch] = div3b(err)
                below[x, ch] += left[ch]
                share = halfb(left[ch])
                if x > 0:
                    below[x - 1, ch] += share
                if x + 1 < width:
                    below[x + 1, ch] += share
            out_idx[y, x] = index
        above = below
    return out_idx


def magick_mse(folder, picture, src, colours, dither):
    png = os.path.join(folder, picture + '.png')
    out = os.path.join(folder, '%s_%d_%s.png' % (picture, colours, 'fs' if dither else 'plain'))
    try:
        from PIL import Image
        if not os.path.exists(png):
            rgb = np.stack([(src >> 16) & 0xFF, (src >> 8) & 0xFF, src & 0xFF], axis=-1).astype(np.uint8)
            Image.fromarray(rgb, 'RGB').save(png)
        args = ['convert', png] + (['-dither', 'FloydSteinberg'] if dither else ['+dither']) + [
            '-colors', str(colours), out]
        subprocess.run(args, check=True, capture_output=True, timeout=60)
        reduced = np.asarray(Image.open(out).convert('RGB')).astype(np.int64)
    except Exception:
        return None
    want = np.stack([(src >> 16) & 0xFF, (src >> 8) & 0xFF, src & 0xFF], axis=-1)
    return float(((reduced - want) ** 2).mean())


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip())
        return 2
    folder = argv[1]
    sources = {}
    failures = skipped = 0
    with open(os.path.join(folder, 'cases.txt')) as f:
        cases = [line.split() for line in f if line.strip()]
    for index, picture, flags, colours, exponent, seed in cases:
        flags, colours, exponent, seed = int(flags), int(colours), float(exponent), int(seed)
        if picture not in sources:
            sources[picture] = read_raw(os.path.join(folder, picture + '.raw'))
        src, fmt = sources[picture]
        alpha_source = bool(fmt & 0x04000000)
        with open(os.path.join(folder, index + '.out'), 'rb') as f:
            data = f.read()
        got_counts = np.frombuffer(data, dtype='<u4', count=CELLS).astype(np.int64)
        count, key, dformat = struct.unpack_from('<3I', data, CELLS * 4)
        got_palette = list(struct.unpack_from('<%dI' % count, data, CELLS * 4 + 12))
        got_idx = np.frombuffer(data, dtype=np.uint8, offset=CELLS * 4 + 12 + 4 * count).reshape(src.shape)
        what = 'case %s (%s flags 0x%X colours %d exponent %g)' % (index, picture, flags, colours, exponent)

        f_eff = flags if alpha_source else flags & ~2
        n = colours if 8 <= colours < 256 else 256
        clip, dest_alpha = -1, False
        if f_eff & 2:
            n -= 1
        elif alpha_source:
            f_eff |= 8
            dest_alpha = True
        counts, sums = histogram(src, alpha_source, f_eff)
        if not np.array_equal(counts, got_counts):
            print('MISMATCH %s: histogram' % what)
            failures += 1
            continue
        palette = got_palette
        if (f_eff & 0xF0000) == 0x10000:
            chosen = selection(counts, sums, n, exponent)
            if chosen is None:
                print('SKIPPED %s: a near tie in the selection' % what)
                skipped += 1
                continue
            expected = list(chosen)
            if f_eff & 2 and len(expected) < 256:
                expected.append(got_palette[len(expected)] if len(got_palette) > len(expected) else 0)
            if expected[:len(chosen)] != got_palette[:len(chosen)] or len(expected) != count:
                print('MISMATCH %s: selection palette (%d entries, engine %d)' % (what, len(expected), count))
                failures += 1
                continue
        if f_eff & 2:
            clip = key
        idx = mapping(src, alpha_source, f_eff, palette, clip, dest_alpha, seed)
        if not np.array_equal(idx, got_idx.astype(np.int64)):
            print('MISMATCH %s: %d indices differ' % (what, int((idx != got_idx).sum())))
            failures += 1
            continue
        entries = np.array(palette, dtype=np.int64)[got_idx.astype(np.int64)]
        diff = [((entries >> s) & 0xFF) - ((src >> s) & 0xFF) for s in (0, 8, 16)]
        mask = ((src >> 24) >= 16) if alpha_source else np.ones(src.shape, dtype=bool)
        mse = float(np.mean([(d[mask] ** 2).mean() for d in diff]))
        line = '%s: %d entries, mse %.1f' % (what, count, mse)
        if not alpha_source:
            for dither in (False, True):
                reference = magick_mse(folder, picture, src, colours, dither)
                if reference:
                    line += ', %.2f x convert %s' % (mse / reference, '-dither FloydSteinberg' if dither else '+dither')
        print(line)
        if mse > BOUNDS[picture]:
            print('MISMATCH %s: mse %.1f above the bound %.1f' % (what, mse, BOUNDS[picture]))
            failures += 1
    print('%d cases, %d mismatches, %d skipped' % (len(cases), failures, skipped))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
