#!/usr/bin/env python3
"""Checks the pictures of composition_picture_dump for the billboard items
against numpy's placement of their textured rectangles: every pixel farther
than 1.5 px from a rectangle's edge is the nearest texel of the rectangle
covering its centre (or the background), within 2 per channel, and the two
renderers agree within 3 there.  In the pictures the reference lists as
additive (the lens flare's) every rectangle's texels are added to what is
below, each channel clamped at 255.  Each picture is also written as a PNG
file into the folder.

usage: billboard_picture.py REFERENCE_JSON NAME PICTURES_TXT FOLDER
"""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from composition_picture import channels, check_pictures, read_pictures  # noqa: E402

AGREEMENT = 3
MARGIN = 1.5


def expected(reference, name):
    width, height = reference['width'], reference['height']
    rects = reference['pictures'][name]
    additive = name in reference.get('additive', [])
    gx, gy = np.meshgrid(np.arange(width) + 0.5, np.arange(height) + 0.5)
    background = reference.get('backgrounds', {}).get(name, reference['background'])
    picture = channels(np.full((height, width), background, dtype=np.int64))
    far = np.ones((height, width), dtype=bool)
    for r in rects:
        x0, y0, x1, y1 = r['rect']
        texels = np.array(r['texels'], dtype=np.int64)
        th, tw = texels.shape
        inside = (gx >= x0) & (gx < x1) & (gy >= y0) & (gy < y1)
        near_edge = (gx > x0 - MARGIN) & (gx < x1 + MARGIN) & (gy > y0 - MARGIN) & (gy < y1 + MARGIN) & \
            ~((gx > x0 + MARGIN) & (gx < x1 - MARGIN) & (gy > y0 + MARGIN) & (gy < y1 - MARGIN))
        # Texel edges inside the rectangle are edges too.
        u = (gx - x0) / (x1 - x0) * tw
        v = (gy - y0) / (y1 - y0) * th
        scale_u, scale_v = (x1 - x0) / tw, (y1 - y0) / th
        near_texel = inside & ((np.abs(u - np.round(u)) * scale_u < MARGIN) |
                               (np.abs(v - np.round(v)) * scale_v < MARGIN))
        # Only where the texel on either side differs.
        iu = np.clip(u.astype(np.int64), 0, tw - 1)
        iv = np.clip(v.astype(np.int64), 0, th - 1)
        colour = texels[iv, iu]
        left = texels[iv, np.clip(np.round(u).astype(np.int64) - 1, 0, tw - 1)]
        right = texels[iv, np.clip(np.round(u).astype(np.int64), 0, tw - 1)]
        up = texels[np.clip(np.round(v).astype(np.int64) - 1, 0, th - 1), iu]
        down = texels[np.clip(np.round(v).astype(np.int64), 0, th - 1), iu]
        near_texel &= (left != right) | (up != down)
        far &= ~near_edge & ~near_texel
        if additive:
            picture[inside] = np.minimum(picture[inside] + channels(colour)[inside], 255)
        else:
            picture[inside] = channels(colour)[inside]
    return picture, far


def main(argv):
    reference = json.load(open(argv[1]))
    name = argv[2]
    want, far = expected(reference, name)
    pictures = read_pictures(argv[3], reference['width'], reference['height'])
    if pictures is None:
        return 1
    got = {kind: channels(words) for (_, kind), words in pictures.items()}
    failures = check_pictures(name, got, want, far, argv[4], AGREEMENT)
    print('PASS' if failures == 0 else 'FAIL')
    return 0 if failures == 0 else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv))
