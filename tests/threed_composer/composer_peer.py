#!/usr/bin/env python3
"""Recomputes the cases composer_peer_dump wrote: the colour packing with
numpy's float32, rint and clip (bit-exact), the keyframe easing by its
formula (1e-12), the natural spline against scipy's CubicSpline with
natural ends (1e-9 relative) and the windowed spline by a transcription of
its six-knot windows and their overwrite order.

    composer_peer.py CASES
"""
import struct
import sys

import numpy as np

try:
    from scipy.interpolate import CubicSpline
except ImportError:  # the spline cases are then checked by the transcription only
    CubicSpline = None


def double(h):
    return struct.unpack(">d", bytes.fromhex(h))[0]


def single(h):
    return struct.unpack(">f", bytes.fromhex(h))[0]


def natural(x, y):
    """The segments (a, b, c, d, x0) of the natural spline, by a dense solve."""
    n = len(x)
    if n == 1:
        return [(0.0, 0.0, 0.0, y[0], x[0])]
    if n == 2:
        return [(0.0, 0.0, (y[1] - y[0]) / (x[1] - x[0]), y[0], x[0])]
    m = n - 2
    a = np.zeros((m, m))
    r = np.zeros(m)
    for row in range(m):
        i = row + 1
        if row > 0:
            a[row, row - 1] = x[i] - x[i - 1]
        a[row, row] = 2 * (x[i + 1] - x[i - 1])
        if row + 1 < m:
            a[row, row + 1] = x[i + 1] - x[i]
        r[row] = 6 * ((y[i + 1] - y[i]) / (x[i + 1] - x[i]) - (y[i] - y[i - 1]) / (x[i] - x[i - 1]))
    moments = np.concatenate(([0.0], np.linalg.solve(a, r), [0.0]))
    segments = []
    for i in range(n - 1):
        h = x[i + 1] - x[i]
        m0, m1 = moments[i], moments[i + 1]
        segments.append(((m1 - m0) / (6 * h), m0 * 0.5, (y[i + 1] - y[i]) / h - (2 * m0 + m1) * h / 6, y[i], x[i]))
    segments.append((0.0, 0.0, 0.0, y[n - 1], x[n - 1]))
    return segments


def windowed(x, y):
    n = len(x)
    if n <= 5:
        return natural(x, y)
    segments = [None] * n
    for w in range(n - 5):
        window = natural(x[w:w + 6], y[w:w + 6])
        for j in range(0 if w == 0 else 2, 6):
            segments[w + j] = window[j]
    return segments


def units(text):
    # A word written as four hex digits per UTF-16 code unit, as the list of
    # those units; Python's own sorted() of these lists is the reference.
    return [int(text[i:i + 4], 16) for i in range(0, len(text), 4)]


def close(a, b, rel):
    return abs(a - b) <= rel * max(1.0, abs(a), abs(b))


def main():
    failures = 0
    counts = {}
    with open(sys.argv[1]) as cases:
        for line in cases:
            fields = line.split()
            name, values = fields[0], fields[1:]
            counts[name] = counts.get(name, 0) + 1
            if name == "rgb":
                c = np.array([double(v) for v in values[:3]]).astype(np.float32)
                packed = np.clip(np.rint(c), 0, 255).astype(np.uint32)
                want = int(packed[0]) << 16 | int(packed[1]) << 8 | int(packed[2])
                if want != int(values[3], 16):
                    failures += 1
                    print("rgb", c, hex(want), values[3])
            elif name == "words":
                # Unsigned UTF-16 code-unit order, a prefix first.
                words = [units(v) for v in values[1:]]
                if words != sorted(words) or not words:
                    failures += 1
                    print("words", values[0], "not in code-unit order")
            elif name == "order":
                a, b = units(values[0]), units(values[1])
                want = (a > b) - (a < b) + 1
                if want != int(values[2]):
                    failures += 1
                    print("order", values[0], values[1], want, values[2])
            elif name == "ease":
                x, out, inn, got = double(values[0]), single(values[1]), single(values[2]), double(values[3])
                want = 3 * x * (1 - x) ** 2 * (out / 3) + 3 * x * x * (1 - x) * (1 - inn / 3) + x ** 3
                if abs(want - got) > 1e-12:
                    failures += 1
                    print("ease", x, out, inn, want, got)
            else:
                n = int(values[0], 16)
                x = [double(v) for v in values[1:1 + n]]
                y = [double(v) for v in values[1 + n:1 + 2 * n]]
                flat = [double(v) for v in values[1 + 2 * n:]]
                got = [flat[i:i + 5] for i in range(0, len(flat), 5)]
                want = natural(x, y) if name == "natural" else windowed(x, y)
                if len(got) != len(want):
                    failures += 1
                    print(name, n, "segment count", len(got), len(want))
                    continue
                for i, (g, w) in enumerate(zip(got, want)):
                    if not all(close(a, b, 1e-9) for a, b in zip(g, w)):
                        failures += 1
                        print(name, n, "segment", i, g, w)
                        break
                if name == "natural" and CubicSpline is not None and n >= 3:
                    reference = CubicSpline(x, y, bc_type="natural")
                    for i in range(n - 1):
                        # scipy's c rows: cubic, quadratic, linear, constant.
                        want = [reference.c[k][i] for k in range(4)]
                        if not all(close(a, b, 1e-9) for a, b in zip(got[i][:4], want)):
                            failures += 1
                            print("scipy", n, "segment", i, got[i], want)
                            break
                    t = np.linspace(x[0], x[-1], 7 * n)
                    segs = np.searchsorted(x, t, side="right") - 1
                    mine = []
                    for tt, s in zip(t, segs):
                        a, b, c, d, x0 = got[min(s, n - 1)]
                        u = tt - x0
                        mine.append(((a * u + b) * u + c) * u + d)
                    ref = reference(t)
                    if not all(close(a, b, 1e-9) for a, b in zip(mine, ref)):
                        failures += 1
                        print("scipy values", n)
    for name, count in sorted(counts.items()):
        print(f"{name}: {count} cases")
    if CubicSpline is None:
        print("scipy is not installed: the natural splines were checked against the dense solve only")
    if failures:
        print(f"FAILED: {failures} cases differ")
        return 1
    print("all cases agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
