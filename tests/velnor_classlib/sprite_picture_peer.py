#!/usr/bin/env python3
"""Rebuilds with numpy the painted sprite tree of picture/sprite_picture.vn
and compares it pixel for pixel with the BMP the engine wrote.

The model, from the sprite transform and the software paint rules alone:
  * the image is 4 x 3, pixel (x, y) opaque with red 40 + 50 x, green
    30 + 70 y and blue 200 - 30 x - 20 y;
  * a child at (px, py) with zoom z and rotation r (degrees) maps its image
    point (u, v) to (px, py) + R(r) (z u, z v), R turning the x axis toward
    +y (y down); a zoomed image is np.kron of the image with a z x z block,
    a turn of 90 degrees np.rot90 by -1, of 180 by 2;
  * a target pixel is covered when its left top corner lies inside the
    mapped image; with half-pixel positions the covered block starts at the
    mapped rectangle's left top plus one half;
  * transparency n scales every channel of the source by (256 - n) >> 8,
    then goes over the destination: channels s + (d (256 - As) >> 8)
    saturated, alpha 255 - ((255 - Ad)(256 - As) >> 8); an opaque source
    with n = 0 replaces the destination;
  * the background is opaque black.
usage: sprite_picture_peer.py FOLDER   (FOLDER/picture.txt, FOLDER/sprite_picture.bmp)
"""
import math
import os
import struct
import sys

import numpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from message_picture_peer import over  # noqa: E402  the same blend rules

WIDTH, HEIGHT = 72, 16


def pattern():
    y, x = numpy.mgrid[0:3, 0:4]
    return (0xFF000000 | (40 + 50 * x) << 16 | (30 + 70 * y) << 8 | (200 - 30 * x - 20 * y)).astype(numpy.int64)


def read_bmp(path):
    with open(path, "rb") as f:
        data = f.read()
    offset, = struct.unpack_from("<I", data, 10)
    width, height = struct.unpack_from("<ii", data, 18)
    bits, = struct.unpack_from("<H", data, 28)
    if bits != 32 or (width, height) != (WIDTH, HEIGHT):
        raise ValueError("unexpected BMP: %d x %d, %d bits" % (width, height, bits))
    pixels = numpy.frombuffer(data, dtype="<u4", count=width * height, offset=offset).astype(numpy.int64)
    return pixels.reshape(height, width)[::-1]


def model(children):
    frame = numpy.full((HEIGHT, WIDTH), 0xFF000000, dtype=numpy.int64)
    image = pattern()
    for px, py, zoom, angle, transparency in children:
        block = numpy.kron(image, numpy.ones((zoom, zoom), dtype=numpy.int64))
        h, w = block.shape
        # The corners of the mapped image: (0, 0) stays at (px, py).
        if angle == 0:
            left, top = px, py
        elif angle == 90:
            block = numpy.rot90(block, -1)
            left, top = px - h, py
        elif angle == 180:
            block = numpy.rot90(block, 2)
            left, top = px - w, py - h
        else:
            raise ValueError("unexpected rotation %r" % angle)
        x0, y0 = math.ceil(left), math.ceil(top)
        bh, bw = block.shape
        region = frame[y0:y0 + bh, x0:x0 + bw]
        frame[y0:y0 + bh, x0:x0 + bw] = over(region, block, transparency)
    return frame


def main(folder):
    children = []
    with open(os.path.join(folder, "picture.txt"), encoding="utf-8") as f:
        for line in f.read().splitlines():
            words = line.split()
            if words and words[0] == "child":
                children.append((float(words[1]), float(words[2]), int(float(words[3])), int(float(words[4])),
                                 int(float(words[5]))))
    if len(children) != 7:
        print("FAILED: %d children printed" % len(children))
        return 1
    got = read_bmp(os.path.join(folder, "sprite_picture.bmp"))
    want = model(children)
    bad = numpy.argwhere(got != want)
    for y, x in bad[:20]:
        print("FAILED: pixel (%d, %d): engine %08X, peer %08X" % (x, y, got[y, x], want[y, x]))
    print("%d pixels compared, %d differ" % (WIDTH * HEIGHT, len(bad)))
    return 1 if len(bad) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
