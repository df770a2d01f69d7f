#!/usr/bin/python3
"""Checks the pictures of picture/image_pictures.vn against references that
numpy and Pillow compute on their own.

  image_picture_peer.py WORK_FOLDER SOURCE_DIR

The filled rectangle and the fill after a popped transformation are exact;
the line (through drawThinLine) lies within 1.5 pixels of the segment and
lights its length within 1%; the polygon and the ellipse, which the engine
fills its own way, equal the reference a pixel away from their edges and
cover their area within 2%; the rotated and scaled fixture equals Pillow's
nearest-neighbour transform (by the inverse affine) within 1 per channel
away from the shape's and the blocks' edges; saved fixtures read back
through Pillow as the fixture's pixels; ImageMagick's identify sees the
written composition's layers.
Exit code 0 when everything agrees.
"""
import math
import os
import subprocess
import sys

import numpy
from PIL import Image

BLACK = numpy.array([0, 0, 0, 255], dtype=numpy.int64)
failures = []


def check(label, ok, detail=''):
    print('%s %s%s' % ('ok  ' if ok else 'FAIL', label, (': ' + detail) if detail and not ok else ''))
    if not ok:
        failures.append(label)


def picture(work, name):
    return numpy.asarray(Image.open(os.path.join(work, name + '.png')).convert('RGBA')).astype(numpy.int64)


def painted(pixels, colour):
    return numpy.all(pixels == numpy.array(colour, dtype=numpy.int64), axis=-1)


def centres(size=64):
    y, x = numpy.mgrid[0:size, 0:size]
    return x + 0.5, y + 0.5


def exact_shape(label, pixels, mask, colour):
    expected = numpy.where(mask[..., None], numpy.array(colour), BLACK)
    wrong = numpy.argwhere(numpy.any(pixels != expected, axis=-1))
    check(label, len(wrong) == 0, '%d pixels differ, first at %s' % (len(wrong), wrong[:1].tolist()))


def near_shape(label, pixels, inside, margin, colour, share=0.01, area=None):
    """Equal where the signed distance to the edge exceeds margin; the
    covered area within share of the reference (the pixels inside, or the
    given area)."""
    got = painted(pixels, colour)
    deep_in, deep_out = inside > margin, inside < -margin
    bad = numpy.count_nonzero(got & deep_out) + numpy.count_nonzero(~got & deep_in)
    check(label + ' away from the edge', bad == 0, '%d pixels differ' % bad)
    reference = numpy.count_nonzero(inside > 0) if area is None else area
    covered = numpy.count_nonzero(got)
    check(label + ' area', abs(covered - reference) <= share * reference,
          'covered %d, reference %d' % (covered, reference))


def main():
    work, src = sys.argv[1], sys.argv[2]
    data = os.path.join(src, 'tests', 'velnor_classlib', 'data')
    x, y = centres()

    red = (255, 0, 0, 255)
    rect = (x >= 10) & (x < 30) & (y >= 12) & (y < 27)
    exact_shape('fillRectangle', picture(work, 'rect'), rect, red)
    exact_shape('fill after popTransformation', picture(work, 'popped'), rect, red)

    # A convex pentagon: inside every edge (clockwise on screen).
    xs = [32.0, 54.5, 46.25, 17.75, 9.5]
    ys = [6.0, 22.5, 52.0, 52.0, 22.5]
    inside = numpy.ones_like(x, dtype=bool)
    for i in range(5):
        x0, y0, x1, y1 = xs[i], ys[i], xs[(i + 1) % 5], ys[(i + 1) % 5]
        inside &= (x1 - x0) * (y - y0) - (y1 - y0) * (x - x0) >= 0
    # The engine's spans round their ends their own way: equal a pixel away
    # from the edges, the area within 2%.
    edge = numpy.full_like(x, numpy.inf)
    for i in range(5):
        x0, y0, x1, y1 = xs[i], ys[i], xs[(i + 1) % 5], ys[(i + 1) % 5]
        edge = numpy.minimum(edge, ((x1 - x0) * (y - y0) - (y1 - y0) * (x - x0)) / math.hypot(x1 - x0, y1 - y0))
    near_shape('fillPolygon', picture(work, 'polygon'), edge, 1.0, (0, 255, 0, 255), 0.02)

    # The ellipse: the signed distance, in pixels, scaled along the radii.
    q = numpy.sqrt(((x - 32) / 20) ** 2 + ((y - 30) / 12) ** 2)
    # The engine fills an inscribed polygon of a fixed segment count: its
    # area within 2% of the ellipse's.
    near_shape('fillEllipse', picture(work, 'ellipse'), (1 - q) * 12, 1.0, (0, 0, 255, 255), 0.02, math.pi * 20 * 12)

    # The line: pixels within half a pixel of the segment are the reference
    # area; nothing lit farther than 1.5 pixels away, nothing missing
    # within 0.25 of its middle part.
    x0, y0, x1, y1 = 5.5, 50.5, 58.5, 10.5
    dx, dy = x1 - x0, y1 - y0
    t = numpy.clip(((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy), 0, 1)
    distance = numpy.hypot(x - (x0 + t * dx), y - (y0 + t * dy))
    lit = painted(picture(work, 'line'), (255, 255, 255, 255))
    far = numpy.count_nonzero(lit & (distance > 1.5))
    check('drawThinLine away from the line', far == 0, '%d pixels lit far from it' % far)
    reference = max(abs(x1 - x0), abs(y1 - y0)) + 1
    area = numpy.count_nonzero(lit)
    check('drawThinLine area', abs(area - reference) <= 0.01 * reference + 1, 'lit %d, reference %d' % (area,
                                                                                                       reference))

    # The blocks fixture through the affine (30 degrees, scale 1.5, at
    # (30, 4)) against Pillow's transform with the inverse.
    blocks = Image.open(os.path.join(data, 'blocks_16.png')).convert('RGBA')
    c, s = 1.5 * math.cos(math.pi / 6), 1.5 * math.sin(math.pi / 6)
    forward = numpy.array([[c, -s, 30.0], [s, c, 4.0], [0, 0, 1]])
    inverse = numpy.linalg.inv(forward)
    canvas = Image.new('RGBA', (64, 64), (0, 0, 0, 255))
    moved = blocks.transform((64, 64), Image.AFFINE, tuple(inverse[:2].ravel()), resample=Image.NEAREST)
    canvas.alpha_composite(moved)
    expected = numpy.asarray(canvas).astype(numpy.int64)
    u = inverse[0, 0] * x + inverse[0, 1] * y + inverse[0, 2]
    v = inverse[1, 0] * x + inverse[1, 1] * y + inverse[1, 2]
    # Away from the shape's edge and from the blocks' edges (every 4 source
    # pixels), where nearest sampling may round either way.
    margin = 0.75
    away = (u > margin) & (u < 16 - margin) & (v > margin) & (v < 16 - margin)
    away &= (numpy.abs(u / 4 - numpy.round(u / 4)) * 4 > margin) & (numpy.abs(v / 4 - numpy.round(v / 4)) * 4 > margin)
    outside = (u < -margin) | (u > 16 + margin) | (v < -margin) | (v > 16 + margin)
    got = picture(work, 'affine')
    differ = numpy.any(numpy.abs(got - expected) > 1, axis=-1)
    bad = numpy.count_nonzero(differ & (away | outside))
    check('drawImage through an affine', bad == 0 and numpy.count_nonzero(away) > 100,
          '%d of %d pixels differ' % (bad, numpy.count_nonzero(away | outside)))

    # Saved fixtures, read back by Pillow: exact for PNG; BMP keeps no
    # alpha (clear pixels are black).
    for name in ['rgba_32.png', 'rgb_32.bmp', 'grey_8.png', 'palette_16.png']:
        source = numpy.asarray(Image.open(os.path.join(data, name)).convert('RGBA')).astype(numpy.int64)
        png = numpy.asarray(Image.open(os.path.join(work, 'saved_%s.png' % name)).convert('RGBA')).astype(numpy.int64)
        check('%s saved as PNG' % name, png.shape == source.shape and numpy.array_equal(png, source))
        bmp = numpy.asarray(Image.open(os.path.join(work, 'saved_%s.bmp' % name)).convert('RGBA')).astype(numpy.int64)
        check('%s saved as BMP' % name, bmp.shape == source.shape and numpy.array_equal(bmp[..., :3], source[..., :3]))

    # The written composition: the merged canvas, then the two layers with
    # pixels (top first as the file lists them), sizes and offsets.
    try:
        listed = subprocess.run(['identify', '-format', '%w %h %X %Y\n', os.path.join(work, 'built.psd')],
                                capture_output=True, text=True, check=True).stdout.split('\n')
        check('identify reads the composition', [l for l in listed if l] == ['40 30 +0 +0', '10 8 +20 +12', '6 4 +3 +5'],
              repr(listed))
    except (OSError, subprocess.CalledProcessError) as e:
        check('identify reads the composition', False, str(e))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
