#!/usr/bin/env python3
"""The depth function's pictures against numpy's coverage of the two quads.

usage: depth_func_peer.py DUMP

DUMP is what depth_func_peer_dump wrote: the screen size and distance,
the wall's and the row's rectangles (view-plane corners and depth) with
their colours, and the pictures drawn with the translucent instances' modes
"no_test" and "compare".  Each rectangle is projected onto the screen and
sampled at the pixel centres; pixels within two pixels of an edge are left
out.  Where only the wall covers, the wall's colour; where only the row
covers, one blended colour that is neither the background nor the row's
own (the instances are translucent); where neither, the background; where
both cover, the wall's colour with "compare" and the blend over the wall
(not the wall's colour) with "no_test".  Exit 0 when every pixel agrees.
"""
import sys

import numpy as np

MARGIN = 2.0
TOLERANCE = 2


def read(path):
    quads, pictures, rows, name = {}, {}, None, None
    with open(path) as f:
        for line in f:
            fields = line.split()
            if not fields:
                continue
            if fields[0] == 'size':
                width, height, screen = int(fields[1]), int(fields[2]), float(fields[3])
            elif fields[0] in ('wall', 'row'):
                quads[fields[0]] = ([float(v) for v in fields[1:6]], int(fields[6], 16))
            elif fields[0] == 'picture':
                name, rows = fields[1], []
                pictures[name] = rows
            else:
                rows.append([int(v, 16) for v in fields])
    return width, height, screen, quads, {k: np.array(v, dtype=np.int64) for k, v in pictures.items()}


def coverage(rect, width, height, screen):
    """Inside (by the margin) and outside (by the margin) masks of a
    projected rectangle, sampled at the pixel centres."""
    x0, y0, x1, y1, z = rect
    sx0, sx1 = width / 2 + x0 * screen / z, width / 2 + x1 * screen / z
    sy0, sy1 = height / 2 + y0 * screen / z, height / 2 + y1 * screen / z
    px = np.arange(width) + 0.5
    py = (np.arange(height) + 0.5)[:, None]
    inside = (px > sx0 + MARGIN) & (px < sx1 - MARGIN) & (py > sy0 + MARGIN) & (py < sy1 - MARGIN)
    outside = (px < sx0 - MARGIN) | (px > sx1 + MARGIN) | (py < sy0 - MARGIN) | (py > sy1 + MARGIN)
    return inside, outside


def channels(words):
    return np.stack([(words >> s) & 0xFF for s in (16, 8, 0)], axis=-1)


def near(words, rgb):
    return np.all(np.abs(channels(words) - channels(np.int64(rgb))) <= TOLERANCE, axis=-1)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    width, height, screen, quads, pictures = read(argv[1])
    wall_in, wall_out = coverage(quads['wall'][0], width, height, screen)
    row_in, row_out = coverage(quads['row'][0], width, height, screen)
    wall_rgb = quads['wall'][1]
    regions = {'wall only': wall_in & row_out, 'row only': wall_out & row_in, 'both': wall_in & row_in,
               'neither': wall_out & row_out}
    failures = 0
    for mode in ('no_test', 'compare'):
        picture = pictures.get(mode)
        if picture is None or picture.shape != (height, width):
            print('FAILED: picture %s missing or of the wrong size' % mode)
            failures += 1
            continue
        for name, mask in regions.items():
            if mask.sum() < 100:
                print('FAILED: %s: region %s has only %d pixels' % (mode, name, mask.sum()))
                failures += 1
        blend = picture[regions['row only']]
        checks = {
            'wall only': near(picture, wall_rgb)[regions['wall only']],
            'neither': near(picture, 0)[regions['neither']],
            'row only': near(blend, blend[0]) & ~near(blend, 0) & ~near(blend, quads['row'][1]),
            'both': (~near(picture, wall_rgb) if mode == 'no_test' else near(picture, wall_rgb))[regions['both']],
        }
        for name, good in checks.items():
            bad = int((~good).sum())
            if bad:
                print('FAILED: %s: %d pixels of region %s differ' % (mode, bad, name))
                failures += 1
    if failures == 0:
        print('depth function pictures: %d pixels of each picture checked' %
              sum(int(m.sum()) for m in regions.values()))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
