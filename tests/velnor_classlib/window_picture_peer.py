#!/usr/bin/env python3
"""Rebuilds with numpy the frame a Velnor program presented (a window's
filled background, RectangleSprites, a TextSprite and ButtonSprites, see
picture/window_picture.vn) and compares every pixel with it.

The model, from the sprites' drawing rules and the fixed-metric glyph
source alone:
  * the target starts as the window's fill colour;
  * each rectangle (a RectangleSprite, or a rectangle button in the
    status it shows), in the order added, covers x in [x, x + w) and y in
    [y, y + h) with its opaque colour;
  * a text button fills its w x h with the back colour of its status,
    then draws its text like the text below at (x + ox, y + oy), each
    glyph pixel's channels multiplied by the status's text colour as
    ((g + 1) c) >> 8;
  * the text's letters lie side by side, letter i's image 8 x 14 pixels
    at (x + ox + 10 i, y + oy), where (x, y) is the sprite's position and
    (ox, oy) its text origin; a letter's pixel (u, v) has the coverage
    g = (37 u + 23 v + 11 code) & 0xFF of the glyph source, drawn in the
    default white body as the premultiplied colour (g, g, g, g);
  * a source pixel s goes over d as the paint path blends: nothing for
    s = 0, s itself (made opaque) when its alpha is at least 0xFE, else
    channels s + (d (256 - As) >> 8) saturated and alpha
    255 - ((255 - Ad)(256 - As) >> 8).
usage: window_picture_peer.py FOLDER   (FOLDER/dump.txt, FOLDER/frame.bmp)
"""
import struct
import sys

import numpy


def read_bmp(path):
    with open(path, 'rb') as f:
        data = f.read()
    if data[:2] != b'BM':
        raise ValueError('not a bitmap')
    offset = struct.unpack_from('<I', data, 10)[0]
    width, height = struct.unpack_from('<ii', data, 18)
    bits = struct.unpack_from('<H', data, 28)[0]
    if bits != 32 or height <= 0:
        raise ValueError('not a bottom-up 32-bit bitmap')
    pixels = numpy.frombuffer(data, dtype='<u4', offset=offset, count=width * height).reshape(height, width)
    return pixels[::-1].astype(numpy.int64)


def channels(argb):
    return [(argb >> s) & 0xFF for s in (24, 16, 8, 0)]


def over(dst, src):
    """src over dst, numpy arrays of 0xAARRGGBB (int64)."""
    sa, sr, sg, sb = channels(src)
    da, dr, dg, db = channels(dst)
    k = 256 - sa
    out_a = 255 - (((255 - da) * k) >> 8)
    out = out_a << 24
    for shift, s, d in ((16, sr, dr), (8, sg, dg), (0, sb, db)):
        out |= numpy.minimum(s + ((d * k) >> 8), 255) << shift
    blended = numpy.where(sa >= 0xFE, src | 0xFF000000, out)
    return numpy.where(src == 0, dst, blended)


def glyph(code, color=None):
    """The premultiplied image of one letter, coloured by color (ARGB)."""
    v, u = numpy.mgrid[0:14, 0:8]
    g = (37 * u + 23 * v + 11 * code) & 0xFF
    if color is None:
        return g * 0x01010101
    out = numpy.zeros_like(g)
    for shift in (0, 8, 16, 24):
        out |= (((g + 1) * ((color >> shift) & 0xFF)) >> 8) << shift
    return out


def letters(frame, x, y, codes, color=None):
    for i, code in enumerate(codes):
        left, top = x + 10 * i, y
        region = frame[top:top + 14, left:left + 8]
        image = glyph(code, color)
        frame[top:top + 14, left:left + 8] = over(region, image[:region.shape[0], :region.shape[1]])


def fill(frame, x, y, w, h, color):
    height, width = frame.shape
    x0, y0, x1, y1 = max(x, 0), max(y, 0), min(x + w, width), min(y + h, height)
    if x0 < x1 and y0 < y1:
        frame[y0:y1, x0:x1] = color


def model(dump, height, width):
    frame = None
    for words in dump:
        if words[0] == 'back':
            frame = numpy.full((height, width), int(words[1]), dtype=numpy.int64)
        elif words[0] == 'rect':
            x, y, w, h, color = (int(v) for v in words[1:6])
            fill(frame, x, y, w, h, color & 0xFFFFFFFF)
        elif words[0] == 'text':
            x, y, ox, oy = (int(v) for v in words[1:5])
            letters(frame, x + ox, y + oy, [int(v) for v in words[5:]])
        elif words[0] == 'button':
            x, y, w, h, back, text, ox, oy = (int(v) for v in words[1:9])
            if back & 0xFFFFFFFF:
                fill(frame, x, y, w, h, back & 0xFFFFFFFF)
            letters(frame, x + ox, y + oy, [int(v) for v in words[9:]], text & 0xFFFFFFFF)
    return frame


def main():
    folder = sys.argv[1]
    with open(folder + '/dump.txt', encoding='utf-8') as f:
        dump = [line.split() for line in f if line.strip()]
    got = read_bmp(folder + '/frame.bmp')
    want = model(dump, got.shape[0], got.shape[1])
    if want is None:
        print('FAILED: no background in the dump')
        return 1
    # Opaque frames: the window presents no alpha of its own.
    got_rgb, want_rgb = got & 0xFFFFFF, want & 0xFFFFFF
    bad = numpy.argwhere(got_rgb != want_rgb)
    for y, x in bad[:8]:
        print('pixel %d, %d: %06x instead of %06x' % (x, y, got_rgb[y, x], want_rgb[y, x]))
    inked = int(numpy.count_nonzero(want_rgb != (want_rgb[0, 0])))
    if inked < 2000:
        print('FAILED: too little was drawn to compare (%d pixels)' % inked)
        return 1
    if len(bad):
        print('FAILED: %d pixels differ' % len(bad))
        return 1
    print('window picture: %d pixels agree' % got.size)
    return 0


if __name__ == '__main__':
    sys.exit(main())
