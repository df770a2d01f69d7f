#!/usr/bin/env python3
"""Rebuilds with numpy the frames of a MessageSprite whose letters fade,
move and shrink into place (picture/message_picture.vn) and compares every
pixel with them, allowing 1 per channel for the blend's rounding.

The model, from the letter appearance rules, the fixed-metric glyph source
and the software paint rules alone:
  * letter i (code c) starts appearing 40 i ms after the first (the
    message's msecPerChar); at clock P its age is t = P - 40 i; a letter
    with t < 0 is not drawn;
  * its image is the glyph source's 8 x 14 coverage
    g = (37 u + 23 v + 11 c) & 0xFF, drawn in the white body as the
    premultiplied colour (g, g, g, g); at rest the box of letter i sits at
    (bx + 10 i, by), (bx, by) the left top of the message's circumscribed
    box, moved by the sprite's position;
  * while t < F (msecFade) the letter has the weight w = (1 - t / F)^2: its
    centre moves by the move offset times w, its size scales by
    (zoom - 1) w + 1 on each axis (no turn: rotation 0), and its
    transparency is n = 256 - t 256 / F (integers); with n = 256 it is not
    drawn;
  * a scaled letter covers the target pixels (x, y), sampled at their
    top-left corner, with X0 <= x < X1 and ceil(Y0) <= y < Y1, each taking
    the texel at the integer part of the inverse mapping in 16.16
    (nearest sampling, coordinates clamped to the image);
  * a source pixel s with transparency n goes over d: nothing for s = 0;
    with n > 0 every channel of s becomes c (256 - n) >> 8 first; then
    channels s + (d (256 - As) >> 8) saturated and alpha
    255 - ((255 - Ad)(256 - As) >> 8), an opaque (As >= 0xFE) source with
    n = 0 replacing d.
usage: message_picture_peer.py FOLDER   (FOLDER/dump.txt, FOLDER/frame_P.raw)
"""
import sys

import numpy


def channels(argb):
    return [(argb >> s) & 0xFF for s in (24, 16, 8, 0)]


def over(dst, src, n):
    """src with transparency n over dst, arrays of 0xAARRGGBB (int64)."""
    if n > 0:
        scaled = numpy.zeros_like(src)
        for shift in (0, 8, 16, 24):
            scaled |= ((((src >> shift) & 0xFF) * (256 - n)) >> 8) << shift
    else:
        scaled = src
    sa, sr, sg, sb = channels(scaled)
    da, dr, dg, db = channels(dst)
    k = 256 - sa
    out = (255 - (((255 - da) * k) >> 8)) << 24
    for shift, s, d in ((16, sr, dr), (8, sg, dg), (0, sb, db)):
        out |= numpy.minimum(s + ((d * k) >> 8), 255) << shift
    if n == 0:
        out = numpy.where(sa >= 0xFE, src | 0xFF000000, out)
    return numpy.where(src == 0, dst, out)


def glyph(code):
    v, u = numpy.mgrid[0:14, 0:8]
    g = ((37 * u + 23 * v + 11 * code) & 0xFF).astype(numpy.int64)
    return g * 0x01010101


def fixed(value):
    """value * 65536 truncated toward zero, as a 16.16 integer."""
    return int(value * 65536.0)


def draw_scaled(frame, image, x0, y0, sx, sy, n):
    """image scaled by (sx, sy) with its left top at (x0, y0)."""
    height, width = frame.shape
    ih, iw = image.shape
    f32 = numpy.float32
    a11, a22, a13, a23 = f32(sx), f32(sy), f32(x0), f32(y0)
    x1, y1 = float(a13 + a11 * f32(iw)), float(a23 + a22 * f32(ih))
    left, right = fixed(f32(float(a13))), fixed(f32(x1))
    first_row = max((int(round(float(a23) * 65536)) + 0xFFFF) >> 16, 0)
    r = 1.0 / (float(a11) * float(a22))
    dudx, dvdy = fixed(float(a22) * r), fixed(float(a11) * r)
    ou, ov = fixed(-(float(a22) * r * float(a13))), fixed(-(float(a11) * r * float(a23)))
    for y in range(first_row, height):
        if y >= y1:
            break
        xs = [x for x in range(max((left + 0xFFFF) >> 16, 0), width) if left <= x * 65536 < right]
        if not xs:
            continue
        xs = numpy.array(xs)
        u = numpy.clip((xs * dudx + ou) >> 16, 0, iw - 1)
        v = min(max((y * dvdy + ov) >> 16, 0), ih - 1)
        frame[y, xs] = over(frame[y, xs], image[v, u], n)


def model(words, clock, height, width):
    sprite_x, sprite_y = (int(v) for v in words['sprite'][:2])
    box_x, box_y = (int(v) for v in words['box'][:2])
    per_char, fade, move_x, move_y, zoom_x, zoom_y = (float(v) for v in words['view'][:6])
    frame = numpy.full((height, width), 0xFF000000, dtype=numpy.int64)
    for i, code in enumerate(int(v) for v in words['codes']):
        t = clock - int(per_char) * i
        if t < 0:
            continue
        image = glyph(code)
        ih, iw = image.shape
        x, y = sprite_x + box_x + 10 * i, sprite_y + box_y
        if t >= fade:
            region = frame[y:y + ih, x:x + iw]
            frame[y:y + ih, x:x + iw] = over(region, image[:region.shape[0], :region.shape[1]], 0)
            continue
        n = 256 - (t * 256) // int(fade)
        if n >= 256:
            continue
        w = (1.0 - t / fade) ** 2
        sx, sy = (zoom_x - 1) * w + 1, (zoom_y - 1) * w + 1
        cx, cy = x + iw / 2 + move_x * w, y + ih / 2 + move_y * w
        draw_scaled(frame, image, cx - sx * iw / 2, cy - sy * ih / 2, sx, sy, n)
    return frame


def main(folder):
    with open(folder + '/dump.txt', encoding='utf-8') as f:
        lines = [line.split() for line in f.read().splitlines() if line.strip()]
    words = {line[0]: line[1:] for line in lines}
    clocks = [int(line[1]) for line in lines if line[0] == 'frame']
    failed = 0
    inked = 0
    for clock in clocks:
        raw = numpy.fromfile('%s/frame_%d.raw' % (folder, clock), dtype='<u4').astype(numpy.int64)
        width, height = int(raw[0]), int(raw[1])
        got = raw[2:].reshape(height, width)
        want = model(words, clock, height, width)
        inked += int(numpy.count_nonzero(want != 0xFF000000))
        diff = numpy.zeros(got.shape, dtype=numpy.int64)
        for shift in (0, 8, 16, 24):
            diff = numpy.maximum(diff, numpy.abs(((got >> shift) & 0xFF) - ((want >> shift) & 0xFF)))
        bad = numpy.argwhere(diff > 1)
        for y, x in bad[:8]:
            print('%d ms, pixel %d, %d: %08x instead of %08x' % (clock, x, y, got[y, x], want[y, x]))
        if len(bad):
            print('FAILED: %d ms: %d pixels differ' % (clock, len(bad)))
            failed = 1
    if len(clocks) != 5 or inked < 1200:
        print('FAILED: too little was drawn to compare (%d frames, %d pixels)' % (len(clocks), inked))
        return 1
    if not failed:
        print('message picture: %d frames agree' % len(clocks))
    return failed


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
