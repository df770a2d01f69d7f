#!/usr/bin/env python3
"""Checks the pictures of composition_picture_dump against numpy's
projection of the fixture's quads: every pixel farther than 1.5 px from a
projected edge is the colour of the quad that covers its centre (when that
quad is shown at the frame) or the background, within 2 per channel; the
two renderers agree within the same tolerance there.  Each picture is also
written as a PNG file into the folder.

usage: composition_picture.py QUADS_JSON PICTURES_TXT FOLDER
"""
import json
import os
import struct
import sys
import zlib

import numpy as np

TOLERANCE = 2
MARGIN = 1.5


def channels(words):
    return np.stack([(words >> 16) & 0xFF, (words >> 8) & 0xFF, words & 0xFF], axis=-1).astype(np.int32)


def write_png(path, rgb):
    height, width, _ = rgb.shape
    raw = b''.join(b'\0' + rgb[y].astype(np.uint8).tobytes() for y in range(height))

    def block(kind, body):
        return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(path, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + block(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)) +
                block(b'IDAT', zlib.compress(raw)) + block(b'IEND', b''))


def expected(reference, shown, quads=None):
    """The expected colour words and the mask of pixels far from every edge."""
    width, height = reference['width'], reference['height']
    cx, cy = reference['center']
    zs = reference['screen_z']
    px = np.arange(width) + 0.5
    py = np.arange(height) + 0.5
    gx, gy = np.meshgrid(px, py)
    picture = np.full((height, width), reference['background'], dtype=np.int64)
    far = np.ones((height, width), dtype=bool)
    for quad, on in zip(quads if quads is not None else reference['quads'], shown):
        xs = [cx + zs * x / z for x, _, z in quad['corners']]
        ys = [cy + zs * y / z for _, y, z in quad['corners']]
        x0, x1, y0, y1 = min(xs), max(xs), min(ys), max(ys)
        inside = (gx >= x0) & (gx < x1) & (gy >= y0) & (gy < y1)
        near_edge = (gx > x0 - MARGIN) & (gx < x1 + MARGIN) & (gy > y0 - MARGIN) & (gy < y1 + MARGIN) & \
            ~((gx > x0 + MARGIN) & (gx < x1 - MARGIN) & (gy > y0 + MARGIN) & (gy < y1 - MARGIN))
        far &= ~near_edge
        if on:
            picture[inside] = quad['rgb']
    return picture, far


def read_pictures(path, width, height):
    """The pictures of a dump as {(frame, kind): colour words}; None, after
    printing why, when one has the wrong size."""
    pictures = {}
    for line in open(path):
        parts = line.split()
        if len(parts) < 3 or parts[0] != 'picture':
            continue
        words = np.array([int(w, 16) for w in parts[3:]], dtype=np.int64)
        if words.size != width * height:
            print('FAIL: picture %s %s has %d pixels' % (parts[1], parts[2], words.size))
            return None
        pictures[(int(parts[1]), int(parts[2]))] = words.reshape(height, width) & 0xFFFFFF
    return pictures


def check_pictures(label, got, want, far, folder, agreement=TOLERANCE):
    """Both renderers' pictures ({kind: channels}) against the expected
    channels where far is set, and against each other; each written as
    FOLDER/LABEL_kindK.png.  The number of failed checks."""
    failures = 0
    for kind in (2, 3):
        if kind not in got:
            print('FAIL: %s: no picture by kind %d' % (label, kind))
            failures += 1
            continue
        write_png(os.path.join(folder, '%s_kind%d.png' % (label, kind)), got[kind])
        bad = int(((np.abs(got[kind] - want).max(axis=-1) > TOLERANCE) & far).sum())
        print('%s kind %d: %d of %d pixels off the expected picture' % (label, kind, bad, int(far.sum())))
        failures += bad != 0
    if 2 in got and 3 in got:
        bad = int(((np.abs(got[2] - got[3]).max(axis=-1) > agreement) & far).sum())
        print('%s: renderers differ at %d pixels' % (label, bad))
        failures += bad != 0
    return failures


def main(argv):
    reference = json.load(open(argv[1]))
    pictures = read_pictures(argv[2], reference['width'], reference['height'])
    if pictures is None:
        return 1
    failures = 0
    # A frame may carry quads of its own (frame, shown, quads).
    for entry in reference['frames']:
        frame, shown = entry[0], entry[1]
        want, far = expected(reference, shown, entry[2] if len(entry) > 2 else None)
        got = {kind: channels(pictures[(frame, kind)]) for kind in (2, 3) if (frame, kind) in pictures}
        failures += check_pictures('frame%02d' % frame, got, channels(want), far, argv[3])
    print('PASS' if failures == 0 else 'FAIL')
    return 0 if failures == 0 else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv))
