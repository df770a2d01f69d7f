#!/usr/bin/env python3
"""Rebuilds with numpy the frame of a RenderableSprite whose onRender
filled rectangles in its own coordinates (picture/renderable_picture.vn)
and compares every pixel with it.

The model, from the sprite's transformation alone: the target starts
opaque black; the sprite at (X, Y) with zoom Z maps its point (u, v) to
(X + Z u, Y + Z v), so a rectangle (x, y, w, h) filled with an opaque
colour covers the target's pixels [X + Z x, X + Z (x + w)) by
[Y + Z y, Y + Z (y + h)), later rectangles over earlier ones.
usage: renderable_picture_peer.py FOLDER   (FOLDER/dump.txt, FOLDER/frame.raw)
"""
import sys

import numpy


def main(folder):
    with open(folder + '/dump.txt', encoding='utf-8') as f:
        lines = [line.split() for line in f.read().splitlines()]
    raw = numpy.fromfile(folder + '/frame.raw', dtype='<u4')
    width, height = int(raw[0]), int(raw[1])
    frame = raw[2:].reshape(height, width)
    sprite = next(words for words in lines if words and words[0] == 'sprite')
    x0, y0, zoom = (int(v) for v in sprite[1:4])
    expected = numpy.full((height, width), 0xFF000000, dtype=numpy.uint32)
    for words in lines:
        if not words or words[0] != 'rect':
            continue
        x, y, w, h, argb = (int(v) for v in words[1:6])
        expected[y0 + zoom * y:y0 + zoom * (y + h), x0 + zoom * x:x0 + zoom * (x + w)] = argb & 0xFFFFFFFF
    wrong = numpy.argwhere(frame != expected)
    if len(wrong) != 0:
        for yy, xx in wrong[:10]:
            print('pixel (%d, %d): %08X, expected %08X' % (xx, yy, frame[yy, xx], expected[yy, xx]))
        print('%d pixels differ' % len(wrong))
        return 1
    print('renderable picture: %d x %d pixels agree' % (width, height))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
