#!/usr/bin/env python3
"""Checks the pictures of two sub-composition items drawn by
composition_picture_dump against numpy's projection of their children's
quads, each turned about z by the angle of the child frame its item shows:
every pixel farther than 1.5 px from a projected edge is the colour of the
quad covering its centre or the background, within 2 per channel, and the
two renderers agree there.  The pictures are written as PNG files beside.

usage: sub_composition_picture.py SUBCOMPS_JSON PICTURES_TXT FOLDER
"""
import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import composition_picture as cp  # noqa: E402


def projected(reference, quad, frame):
    """The quad's screen corners at the child frame: turned about z by the
    frame's angle (p' = R p, R = [[c, -s], [s, c]]), moved by the item's
    place, projected through the screen distance."""
    a = math.radians(reference['degrees_per_frame'] * frame)
    c, s = math.cos(a), math.sin(a)
    cx, cy = reference['center']
    zs = reference['screen_z']
    ox, oy, oz = quad['offset']
    points = []
    for x, y, z in quad['corners']:
        wx, wy, wz = c * x - s * y + ox, s * x + c * y + oy, z + oz
        points.append((cx + zs * wx / wz, cy + zs * wy / wz))
    return points


def expected(reference, child_frames):
    width, height = reference['width'], reference['height']
    gx, gy = np.meshgrid(np.arange(width) + 0.5, np.arange(height) + 0.5)
    picture = np.full((height, width), reference['background'], dtype=np.int64)
    far = np.ones((height, width), dtype=bool)
    for quad, frame in zip(reference['quads'], child_frames):
        points = projected(reference, quad, frame)
        inside = np.ones((height, width), dtype=bool)
        sign = None
        for i in range(len(points)):
            (x0, y0), (x1, y1) = points[i], points[(i + 1) % len(points)]
            ex, ey = x1 - x0, y1 - y0
            length = math.hypot(ex, ey)
            # Signed distance of each pixel centre from the edge's line.
            d = (ex * (gy - y0) - ey * (gx - x0)) / length
            if sign is None:
                cxq = sum(p[0] for p in points) / len(points)
                cyq = sum(p[1] for p in points) / len(points)
                sign = 1.0 if ex * (cyq - y0) - ey * (cxq - x0) > 0 else -1.0
            d = d * sign
            inside &= d > 0
            t = ((gx - x0) * ex + (gy - y0) * ey) / (length * length)
            near = (np.abs(d) < cp.MARGIN) & (t > -cp.MARGIN / length) & (t < 1 + cp.MARGIN / length)
            far &= ~near
        picture[inside] = quad['rgb']
    return picture, far


def main(argv):
    reference = json.load(open(argv[1]))
    pictures = cp.read_pictures(argv[2], reference['width'], reference['height'])
    if pictures is None:
        return 1
    failures = 0
    for frame, child_frames in reference['frames']:
        want, far = expected(reference, child_frames)
        got = {kind: cp.channels(pictures[(frame, kind)]) for kind in (2, 3) if (frame, kind) in pictures}
        failures += cp.check_pictures('subcomp%02d' % frame, got, cp.channels(want), far, argv[3])
    print('PASS' if failures == 0 else 'FAIL')
    return 0 if failures == 0 else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv))
