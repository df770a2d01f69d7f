#!/usr/bin/env python3
"""Checks the pictures of composer_picture_dump against numpy's own
projection of the fixture's turning quad (tools/composer_fixtures.py
turning-quad): the quad's corners turned about z by the frame's angle,
projected with the document's projection settings and filled by
point-in-polygon at pixel centres.  For the scene sprite's and the software
renderer's pictures: every pixel farther than 1.5 px from a projected edge
equals the reference within 2 per channel, and the covered area is within
1% of the reference's; the two renderers agree within the same tolerance
there.  The software pictures of a second run are byte-identical to the
first's.  Each picture is written as a PNG file into the folder.

usage: composer_picture.py TURNING_JSON PICTURES_TXT SECOND_RUN_TXT FOLDER
"""
import json
import math
import os
import sys

import numpy as np

TOLERANCE = 2
MARGIN = 1.5
AREA_TOLERANCE = 0.01
KINDS = ('sprite', 'software')


def channels(words):
    return np.stack([(words >> 16) & 0xFF, (words >> 8) & 0xFF, words & 0xFF], axis=-1).astype(np.int32)


def projected_corners(reference, degrees):
    """The quad's corners on the screen: turned about z in the space (the
    rotation's matrix applied to the column of the corner), then divided
    by their depth."""
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    turn = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
    cx, cy = reference['center']
    zs = reference['screen_z']
    points = []
    for corner in reference['corners']:
        x, y, z = turn @ np.array(corner, dtype=float)
        points.append((cx + zs * x / z, cy + zs * y / z))
    return points


def polygon_coverage(corners, gx, gy):
    """For the pixel centres (gx, gy): which lie inside the polygon of the
    screen corners, their distance to its nearest edge, and its area."""
    inside = np.zeros(gx.shape, dtype=bool)
    nearest = np.full(gx.shape, np.inf)
    area = 0.0
    for i, (x0, y0) in enumerate(corners):
        x1, y1 = corners[(i + 1) % len(corners)]
        # Even-odd crossing of the ray towards +x.
        crosses = ((y0 > gy) != (y1 > gy)) & (gx < x0 + (gy - y0) * (x1 - x0) / (y1 - y0 + 1e-300))
        inside ^= crosses
        # Distance to the edge as a segment.
        dx, dy = x1 - x0, y1 - y0
        t = np.clip(((gx - x0) * dx + (gy - y0) * dy) / (dx * dx + dy * dy), 0, 1)
        nearest = np.minimum(nearest, np.hypot(gx - (x0 + t * dx), gy - (y0 + t * dy)))
        area += x0 * y1 - x1 * y0
    return inside, nearest, abs(area) / 2


def reference_picture(reference, degrees):
    """The expected colour words, the mask of pixels farther than MARGIN
    from every edge, and the polygon's area in pixels."""
    width, height = reference['width'], reference['height']
    gx, gy = np.meshgrid(np.arange(width) + 0.5, np.arange(height) + 0.5)
    inside, nearest, area = polygon_coverage(projected_corners(reference, degrees), gx, gy)
    picture = np.where(inside, reference['rgb'], reference['background']).astype(np.int64)
    return picture, nearest > MARGIN, area


def off_reference(words, want, far, background):
    """The pixels of the picture's colour words that lie away from every
    edge (far) and differ from the reference by more than TOLERANCE, and
    the pixels not of the background colour."""
    bad = int(((np.abs(channels(words) - channels(want)).max(axis=-1) > TOLERANCE) & far).sum())
    return bad, int((words != background).sum())


def read_pictures(path, width, height):
    pictures, lines = {}, {}
    for line in open(path):
        parts = line.split()
        if len(parts) < 3 or parts[0] != 'picture':
            continue
        words = np.array([int(w, 16) for w in parts[3:]], dtype=np.int64)
        if words.size != width * height:
            raise ValueError('picture %s %s has %d pixels' % (parts[1], parts[2], words.size))
        key = (int(parts[1]), parts[2])
        pictures[key] = words.reshape(height, width) & 0xFFFFFF
        lines[key] = line
    return pictures, lines


def write_png(path, rgb):
    from PIL import Image
    Image.fromarray(rgb.astype(np.uint8), 'RGB').save(path)


def main(argv):
    reference = json.load(open(argv[1]))
    width, height = reference['width'], reference['height']
    try:
        pictures, lines = read_pictures(argv[2], width, height)
        _, second = read_pictures(argv[3], width, height)
    except (OSError, ValueError) as e:
        print('FAIL: %s' % e)
        return 1
    failures = 0
    for frame, degrees in reference['frames']:
        want, far, area = reference_picture(reference, degrees)
        got = {}
        for kind in KINDS:
            if (frame, kind) not in pictures:
                print('FAIL: no %s picture of frame %d' % (kind, frame))
                failures += 1
                continue
            got[kind] = channels(pictures[(frame, kind)])
            write_png(os.path.join(argv[4], 'frame%02d_%s.png' % (frame, kind)), got[kind])
            bad, covered = off_reference(pictures[(frame, kind)], want, far, reference['background'])
            print('frame %d (%g degrees) %s: %d of %d pixels off the projection; covered %d, reference %.1f' %
                  (frame, degrees, kind, bad, int(far.sum()), covered, area))
            failures += bad != 0
            failures += abs(covered - area) > AREA_TOLERANCE * area
        if len(got) == len(KINDS):
            bad = int(((np.abs(got['sprite'] - got['software']).max(axis=-1) > TOLERANCE) & far).sum())
            print('frame %d: renderers differ at %d pixels' % (frame, bad))
            failures += bad != 0
        if lines.get((frame, 'software')) != second.get((frame, 'software')):
            print('FAIL: the second run\'s software picture of frame %d differs' % frame)
            failures += 1
    print('PASS' if failures == 0 else 'FAIL')
    return 0 if failures == 0 else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv))
