#!/usr/bin/python3
"""Checks the picture of picture/render_buffer_picture.vn against the one
numpy computes from the same geometry.

  render_buffer_picture_peer.py WORK_FOLDER SOURCE_DIR

The program's RenderBuffer holds a quad textured with the blocks fixture
(16 x 16 texels over eye x, y in -50..-10 at depth 100), a triangle fan in
0xFF8000 at depth 200 and a 30 x 30 quad in 0x20C040 turned by 30 degrees
about z and moved to (20, 30, 100) through the transformation stack; the
software renderer projects eye points onto (64 + 100 x / z, 64 + 100 y / z).
Pixels farther than 1.5 pixels from every shape's edge (and, in the
textured quad, from the fixture's block edges) equal the reference within
2 per channel: the fixture's texel (nearest) in the textured quad, the
colour in the others, transparent black outside.  The same buffer replayed
by the OpenGL renderer (render_buffer_gl.png, where the program could have
OpenGL) is held to the same reference and tolerance.
Exit code 0 when everything agrees.
"""
import math
import os
import sys

import numpy
from PIL import Image

SIZE = 128
FOCAL = 100.0
MARGIN = 1.5
TOLERANCE = 2
failures = []


def check(label, ok, detail=''):
    print('%s %s%s' % ('ok  ' if ok else 'FAIL', label, (': ' + detail) if detail and not ok else ''))
    if not ok:
        failures.append(label)


def project(points):
    return [(SIZE / 2 + FOCAL * x / z, SIZE / 2 + FOCAL * y / z) for x, y, z in points]


def inside_distance(polygon, px, py):
    """The signed distance of each pixel centre to a convex polygon's edges
    (positive inside), whatever the polygon's winding."""
    n = len(polygon)
    area = sum(polygon[i][0] * polygon[(i + 1) % n][1] - polygon[(i + 1) % n][0] * polygon[i][1] for i in range(n))
    sign = 1.0 if area > 0 else -1.0
    distance = numpy.full(px.shape, numpy.inf)
    for i in range(n):
        (x0, y0), (x1, y1) = polygon[i], polygon[(i + 1) % n]
        length = math.hypot(x1 - x0, y1 - y0)
        d = sign * ((x1 - x0) * (py - y0) - (y1 - y0) * (px - x0)) / length
        distance = numpy.minimum(distance, d)
    return distance


def compare(path, source, name):
    """Checks one picture against the reference; the labels carry its name."""
    got = numpy.asarray(Image.open(path).convert('RGBA')).astype(numpy.int64)
    check(name + ' size', got.shape == (SIZE, SIZE, 4), str(got.shape))
    if got.shape != (SIZE, SIZE, 4):
        return
    blocks = numpy.asarray(Image.open(os.path.join(source, 'tests/velnor_classlib/data/blocks_16.png'))
                           .convert('RGBA')).astype(numpy.int64)
    py, px = numpy.mgrid[0:SIZE, 0:SIZE] + 0.5

    textured = project([(-50, -50, 100), (-10, -50, 100), (-10, -10, 100), (-50, -10, 100)])
    fan = project([(100, -60, 200), (80, -20, 200), (40, -10, 200), (20, -40, 200), (30, -90, 200)])
    c, s = math.cos(math.pi / 6), math.sin(math.pi / 6)
    turned = project([(c * x - s * y + 20, s * x + c * y + 30, 100) for x, y in
                      [(-15, -15), (15, -15), (15, 15), (-15, 15)]])

    expected = numpy.zeros((SIZE, SIZE, 4), dtype=numpy.int64)
    judged = numpy.ones((SIZE, SIZE), dtype=bool)
    for polygon, colour in ((fan, (255, 128, 0, 255)), (turned, (32, 192, 64, 255)), (textured, None)):
        d = inside_distance(polygon, px, py)
        judged &= numpy.abs(d) > MARGIN
        inside = d > MARGIN
        if colour is not None:
            expected[inside] = colour
            continue
        # The texel under each pixel centre: the quad is parallel to the
        # screen, so texel coordinates follow the pixel linearly.
        (x0, y0), (x1, y1) = polygon[0], polygon[2]
        u = (px - x0) / (x1 - x0) * 16
        v = (py - y0) / (y1 - y0) * 16
        ui = numpy.clip(numpy.floor(u).astype(int), 0, 15)
        vi = numpy.clip(numpy.floor(v).astype(int), 0, 15)
        expected[inside] = blocks[vi[inside], ui[inside]]
        # The fixture's blocks are four texels wide: their edges are edges
        # of the picture.
        block_edge = numpy.minimum(numpy.abs(u / 4 - numpy.round(u / 4)), numpy.abs(v / 4 - numpy.round(v / 4)))
        judged &= ~(inside & (block_edge * 4 * (x1 - x0) / 16 <= MARGIN))
    diff = numpy.abs(got - expected).max(axis=-1)
    wrong = numpy.argwhere(judged & (diff > TOLERANCE))
    check(name + ' pixels away from the edges', len(wrong) == 0,
          '%d pixels differ, first (row, column) %s: got %s expected %s' %
          (len(wrong), wrong[:1].tolist(), got[tuple(wrong[0])].tolist() if len(wrong) else '',
           expected[tuple(wrong[0])].tolist() if len(wrong) else ''))
    check(name + ' every shape drawn', all(numpy.any(judged & (expected[..., 3] > 0) & (diff <= TOLERANCE) &
                                             (inside_distance(p, px, py) > MARGIN))
                                   for p in (textured, fan, turned)))
    check(name + ' judged pixels', numpy.count_nonzero(judged) > SIZE * SIZE // 2, str(numpy.count_nonzero(judged)))


def main():
    work, source = sys.argv[1], sys.argv[2]
    compare(os.path.join(work, 'render_buffer.png'), source, 'software')
    # The OpenGL replay is written only where OpenGL could be had.
    opengl = os.path.join(work, 'render_buffer_gl.png')
    if os.path.exists(opengl):
        compare(opengl, source, 'opengl')
    else:
        print('skip opengl: no picture (no OpenGL context)')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
