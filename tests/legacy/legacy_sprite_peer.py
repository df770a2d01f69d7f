#!/usr/bin/env python3
"""Host side of the legacy sprite peer.

    legacy_sprite_peer.py transforms FILE   checks the image sprite's
                                            transforms listed in FILE
    legacy_sprite_peer.py stereo FILE       checks the stereo shifts listed
                                            in FILE
    legacy_sprite_peer.py regions FILE      checks the window's picture
                                            regions listed in FILE

Each line holds a parameter block and what the sprite made of it.  The
matrix is checked against numpy's single-precision sine and cosine (within
two units in the last place); every integer result is evaluated here from
the sprite's own matrix with the same single-precision steps, rounding to
nearest even, and must match exactly.
"""
import sys

import numpy as np

f32 = np.float32
DEG = f32(0.017453292)


def from_bits(text):
    return np.frombuffer(int(text, 16).to_bytes(4, "little"), dtype=np.float32)[0]


def rint(v):
    return int(np.rint(np.float64(v)))


def wrap32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def check(fields):
    flags, x, y, xo, yo = (int(v) for v in fields[:5])
    sx, sy, angle, axis = (from_bits(v) for v in fields[5:9])
    m = [from_bits(v) for v in fields[9:13]]
    dx, dy, has_matrix = (int(v) for v in fields[13:16])
    bound = [int(v) for v in fields[16:20]]
    opaque = [int(v) for v in fields[20:24]]
    locals_ = [int(v) for v in fields[24:32]]
    errors = []
    theta = f32(angle * DEG)
    phi = f32(axis * DEG)
    ref = [f32(np.cos(theta) * sx), f32(np.sin(theta) * sx), f32(np.cos(f32(theta + phi)) * sy),
           f32(np.sin(f32(theta + phi)) * sy)]
    for i in range(4):
        if abs(float(ref[i]) - float(m[i])) > 2.5e-7 * max(1.0, abs(float(ref[i]))):
            errors.append("m%d %r vs numpy %r" % (i, m[i], ref[i]))
    fixed = flags & 0x40
    ox = f32(f32(m[0] * f32(xo)) + f32(m[2] * f32(yo)))
    oy = f32(f32(m[1] * f32(xo)) + f32(m[3] * f32(yo)))
    xd = rint(np.float64(x) - np.float64(ox))
    yd = rint(np.float64(y) - np.float64(oy))
    if not fixed:
        xd = wrap32(max(-32767, min(32767, xd)) << 16)
        yd = wrap32(max(-32767, min(32767, yd)) << 16)
    w, h = 20, 10
    plain = (abs(f32(m[0] - m[3])) < f32(1e-5) and abs(f32(m[1] - m[2])) < f32(1e-5)
             and abs(f32(m[0] - f32(1))) < f32(1e-5) and abs(m[1]) < f32(1e-5))
    if plain:
        if not flags & 0x10:
            xd &= ~0xFFFF
            yd &= ~0xFFFF
        X, Y, Xc, Yc = xd >> 16, yd >> 16, (xd + 0xFFFF) >> 16, (yd + 0xFFFF) >> 16
        exp_bound = [X, Y, Xc + w, Yc + h]
        exp_opaque = [Xc, Yc, X + w - 1, Y + h - 1]
    else:
        X, Y = xd >> 16, yd >> 16

        def point(px, py):
            return (rint(f32(f32(m[0] * f32(px)) + f32(m[2] * f32(py)))) + X,
                    rint(f32(f32(m[1] * f32(px)) + f32(m[3] * f32(py)))) + Y)

        corners = [point(-1, -1), point(w + 1, -1), point(-1, h + 1), point(w + 1, h + 1)]
        xs = [c[0] for c in corners]
        ys = [c[1] for c in corners]
        exp_bound = [min(xs) - 1, min(ys) - 1, max(xs) + 2, max(ys) + 2]
        exp_opaque = None
    if (dx, dy) != (xd, yd):
        errors.append("draw position %d,%d vs %d,%d" % (dx, dy, xd, yd))
    if has_matrix != (0 if plain else 1):
        errors.append("matrix use %d" % has_matrix)
    if bound != exp_bound:
        errors.append("bound %s vs %s" % (bound, exp_bound))
    if exp_opaque is not None and opaque != exp_opaque:
        errors.append("opaque %s vs %s" % (opaque, exp_opaque))
    det = f32(f32(m[0] * m[3]) - f32(m[1] * m[2]))
    inv = f32(f32(1) / det) if abs(det) > f32(1e-5) else f32(0)
    if fixed:
        px, py = f32(f32(x) / f32(65536)), f32(f32(y) / f32(65536))
        lxo, lyo = xo >> 16, yo >> 16
    else:
        px, py, lxo, lyo = f32(x), f32(y), xo, yo
    qs = [(bound[0], bound[1]), (bound[2], bound[1]), (bound[0], bound[3]), (bound[2], bound[3])]
    for i, (qx, qy) in enumerate(qs):
        ddx = f32(f32(qx) - px)
        ddy = f32(f32(qy) - py)
        lx = lxo + rint(f32(f32(f32(ddx * m[3]) * inv) - f32(f32(ddy * m[2]) * inv)))
        ly = lyo + rint(f32(f32(f32(f32(-ddx) * m[1]) * inv) + f32(f32(ddy * m[0]) * inv)))
        if (lx, ly) != (locals_[2 * i], locals_[2 * i + 1]):
            errors.append("ParentToLocal %d,%d: %d,%d vs %d,%d" % (qx, qy, locals_[2 * i], locals_[2 * i + 1],
                                                                    lx, ly))
    return errors


def transforms(path):
    failed = 0
    cases = 0
    with open(path) as f:
        for line in f:
            fields = line.split()
            if not fields:
                continue
            cases += 1
            errors = check(fields)
            if errors:
                failed += 1
                if failed <= 10:
                    print("FAILED: case %s: %s" % (" ".join(fields[:9]), "; ".join(errors)))
    print("%d transform cases, %d differ" % (cases, failed))
    return 1 if failed or cases == 0 else 0


def stereo(path):
    failed = 0
    cases = 0
    e = 1024.0
    with open(path) as f:
        for line in f:
            fields = line.split()
            if not fields:
                continue
            cases += 1
            flags, d = int(fields[0]), float(fields[1])
            depth, base, shift = float(from_bits(fields[2])), float(fields[3]), int(fields[4])
            far = max(depth + base, 2 * abs(d))
            expected = rint(((far - e) / (e * far)) * (d * e) * 65536.0)
            if not flags & 0x40:
                expected &= ~0xFFFF
            if shift != expected:
                failed += 1
                print("FAILED: stereo %s: %d vs %d" % (line.strip(), shift, expected))
    print("%d stereo cases, %d differ" % (cases, failed))
    return 1 if failed or cases == 0 else 0


def kept_mask(fmt, bits, width, height, threshold, key, rows):
    """The pixels a region keeps, by the picture's kind."""
    raw = np.array([np.frombuffer(bytes.fromhex(r), dtype=np.uint8) for r in rows])
    pixels = raw.reshape(height, width, bits // 8)
    alpha = bool(fmt & 0x04000000)
    clipping = bool(fmt & 0x02000000)
    code = fmt & 0xFFFFFF
    if not alpha and not clipping and code != 2:
        return np.ones((height, width), dtype=bool)
    if bits == 32 and alpha:
        return pixels[:, :, 3] >= threshold
    if bits == 8 and code == 2:
        return pixels[:, :, 0] >= threshold
    weights = (256 ** np.arange(bits // 8)).astype(np.uint64)
    values = (pixels.astype(np.uint64) * weights).sum(axis=2)
    return values != (key & ((1 << bits) - 1))


def banded_rects(mask):
    """A region's canonical rectangles: the runs of each row, rows with the
    same runs one after another joined into one band."""
    rects = []
    previous = None
    for y, row in enumerate(mask):
        edges = np.flatnonzero(np.diff(np.concatenate(([0], row.astype(np.int8), [0]))))
        runs = [(int(edges[i]), int(edges[i + 1])) for i in range(0, len(edges), 2)]
        if previous is not None and runs == previous[0] and runs:
            for index in previous[1]:
                rects[index][3] = y + 1
            continue
        indexes = []
        for left, right in runs:
            indexes.append(len(rects))
            rects.append([left, y, right, y + 1])
        previous = (runs, indexes)
    return [tuple(r) for r in rects]


def regions(path):
    failed = 0
    cases = 0
    with open(path) as f:
        lines = [line.split() for line in f if line.strip()]
    i = 0
    while i < len(lines):
        head = lines[i]
        fmt, bits = int(head[1], 16), int(head[2])
        width, height, threshold, key = int(head[3]), int(head[4]), int(head[5]), int(head[6], 16)
        rows = [lines[i + 1 + y][0] for y in range(height)]
        i += 1 + height
        count = int(lines[i][1])
        got = [tuple(int(v) for v in lines[i + 1 + k]) for k in range(count)]
        i += 1 + count
        cases += 1
        want = banded_rects(kept_mask(fmt, bits, width, height, threshold, key, rows))
        if got != want:
            failed += 1
            print("FAILED: region of %s %d-bit: %d rectangles vs numpy's %d; first differing %s vs %s" %
                  (head[1], bits, len(got), len(want),
                   next((g for g, w in zip(got, want) if g != w), None),
                   next((w for g, w in zip(got, want) if g != w), None)))
    print("%d region cases, %d differ" % (cases, failed))
    return 1 if failed or cases == 0 else 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "regions":
        sys.exit(regions(sys.argv[2]))
    if len(sys.argv) == 3 and sys.argv[1] == "transforms":
        sys.exit(transforms(sys.argv[2]))
    if len(sys.argv) == 3 and sys.argv[1] == "stereo":
        sys.exit(stereo(sys.argv[2]))
    print(__doc__)
    sys.exit(2)
