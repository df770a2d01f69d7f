#!/usr/bin/env python3
"""Host side of the stereo display peer.

    stereo_display_peer.py DIR     checks every case*.bin in DIR

Each case holds sixteen 32-bit header words, the generated views and what
the display made of them.  Every output is recomputed here from the views
with numpy (integer halvings of the anaglyph, nearest-neighbour 16.16
sampling of the interleaving) and must match exactly.
"""
import glob
import sys

import numpy as np


def read(path):
    data = np.fromfile(path, dtype="<u4")
    return [int(v) for v in data[:16].astype(np.int32)], data[16:]


def take(data, pos, w, h):
    return data[pos:pos + w * h].reshape(h, w).copy(), pos + w * h


def combine(kind, first, second):
    fb, fg, fr = (first & 0xFF), ((first >> 8) & 0xFF), ((first >> 16) & 0xFF)
    sb, sg, sr = (second & 0xFF), ((second >> 8) & 0xFF), ((second >> 16) & 0xFF)
    red = (sr + ((sb + sg) >> 1)) >> 1
    blue, green = fb, fg
    if kind == 1:
        blue = (fb + fg) >> 1
    if kind == 2:
        blue = green = (fg + ((fb + fr) >> 1)) >> 1
        red = (sg + ((sb + sr) >> 1)) >> 1
    # The fourth byte of the target is what the target held: the checks
    # compare the colour bytes only.
    return (red << 16) | (green << 8) | blue


def check_anaglyph(name, header, data):
    _, kind, w, h, sx, sy, sw, sh, px, py = header[:10]
    pos = 0
    v0, pos = take(data, pos, w, h)
    v1, pos = take(data, pos, w, h)
    direct, pos = take(data, pos, w, h)
    composed, pos = take(data, pos, w, h)
    partial, pos = take(data, pos, w, h)
    errors = []
    whole = combine(kind, v0, v1)
    for label, got, want in (("direct", direct, whole), ("composed", composed, whole)):
        if not np.array_equal(got & 0xFFFFFF, want & 0xFFFFFF):
            errors.append(label)
    a, b = v0.copy(), v1.copy()
    a[py:py + sh, px:px + sw] = v0[sy:sy + sh, sx:sx + sw]
    b[py:py + sh, px:px + sw] = v1[sy:sy + sh, sx:sx + sw]
    want = whole.copy()
    want[py:py + sh, px:px + sw] = combine(kind, a, b)[py:py + sh, px:px + sw]
    if not np.array_equal(partial & 0xFFFFFF, want & 0xFFFFFF):
        errors.append("partial")
    return errors


def scale(to, frm):
    return (to * 65536) // frm if to > 0 and frm > 0 else 65536


def map_to_target(rect, ww, wh, tw, th, sx, sy):
    left, top, right, bottom = rect
    if left <= 0 and top <= 0 and right >= ww - 1 and bottom >= wh - 1:
        return (0, 0, tw - 1, th - 1)
    return ((left * sx) >> 16, (top * sy) >> 16, ((right + 1) * sx + 65535) // 65536 - 1,
            ((bottom + 1) * sy + 65535) // 65536 - 1)


def interleave(target, rect, source, u0, v0, ix, iy, lines, bit):
    th, tw = target.shape
    sh, sw = source.shape
    left, top, right, bottom = rect
    if left < 0:
        u0 += -left * ix
        left = 0
    if top < 0:
        v0 += -top * iy
        top = 0
    right = min(right, tw - 1)
    bottom = min(bottom, th - 1)
    if right < left or bottom < top:
        return
    ys = np.arange(top, bottom + 1, dtype=np.int64)
    xs = np.arange(left, right + 1, dtype=np.int64)
    if lines:
        ys = ys[(ys + bit) % 2 == 0]
    else:
        xs = xs[(xs + bit) % 2 == 0]
    rows = np.clip((v0 + (ys - top) * iy) >> 16, 0, sh - 1)
    cols = np.clip((u0 + (xs - left) * ix) >> 16, 0, sw - 1)
    target[np.ix_(ys, xs)] = source[np.ix_(rows, cols)]


def check_interleaved(name, header, data):
    _, lines, swap, ox, oy, ww, wh, tw, th, parity, ax, ay, pw, ph = header[:14]
    errors = []
    want_parity = ((oy if lines else ox) & 1) ^ (0 if swap else 1)
    if parity != want_parity:
        errors.append("parity %d, expected %d" % (parity, want_parity))
    pos = 0
    v0, pos = take(data, pos, ww, wh)
    v1, pos = take(data, pos, ww, wh)
    s0, pos = take(data, pos, pw, ph)
    s1, pos = take(data, pos, pw, ph)
    full, pos = take(data, pos, tw, th)
    partial, pos = take(data, pos, tw, th)
    straight, pos = take(data, pos, tw, th)
    sx, sy = scale(tw, ww), scale(th, wh)
    ix, iy = scale(ww, tw), scale(wh, th)
    bits = [(i ^ want_parity ^ 1) & 1 for i in (0, 1)]

    want = np.zeros((th, tw), dtype=np.uint32)
    for view, bit in zip((v0, v1), bits):
        interleave(want, (0, 0, tw - 1, th - 1), view, 0, 0, ix, iy, lines, bit)
    if not np.array_equal(full & 0xFFFFFF, want & 0xFFFFFF):
        errors.append("full compose")

    works = [v0.copy(), v1.copy()]
    works[0][ay:ay + ph, ax:ax + pw] = s0
    works[1][ay:ay + ph, ax:ax + pw] = s1
    dirty = (ax, ay, ax + pw - 1, ay + ph - 1)
    rect = map_to_target(dirty, ww, wh, tw, th, sx, sy)
    for view, bit in zip(works, bits):
        interleave(want, rect, view, ax << 16, ay << 16, ix, iy, lines, bit)
    if not np.array_equal(partial & 0xFFFFFF, want & 0xFFFFFF):
        errors.append("partial compose over %r" % (rect,))

    want = np.zeros((th, tw), dtype=np.uint32)
    for view, bit in zip((s0, s1), bits):
        interleave(want, rect, view, 0, 0, ix, iy, lines, bit)
    if not np.array_equal(straight & 0xFFFFFF, want & 0xFFFFFF):
        errors.append("straight")
    return errors


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    files = sorted(glob.glob(sys.argv[1] + "/case*.bin"))
    failed = 0
    for path in files:
        header, data = read(path)
        check = check_anaglyph if header[0] == 0 else check_interleaved
        errors = check(path, header, data)
        if errors:
            failed += 1
            print("FAIL %s %r: %s" % (path, header[:14], "; ".join(errors)))
    print("%d cases, %d failed" % (len(files), failed))
    return 1 if failed or not files else 0


if __name__ == "__main__":
    sys.exit(main())
