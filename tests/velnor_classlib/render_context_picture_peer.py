#!/usr/bin/python3
"""Checks the pictures of picture/render_context_cube.vn against the ones
numpy computes from the same cube, camera and screen.

  render_context_picture_peer.py WORK_FOLDER

The program's cube has corners at +-0.5 with six coloured faces; the camera
matrix C is a turn of 30 degrees about x after one of 45 degrees about y,
and its position (0, 0, -4), so that eye = C p + (0, 0, 4); the screen
projects eye points onto (64 + 200 x / z, 64 + 200 y / z).  A face is seen
when its eye-space normal points towards the eye.  cube.png (and
cube_gl.png, drawn by the OpenGL device where the program could have
OpenGL): pixels farther than 1.5 pixels from every seen face's edge equal
the face colour within 2 per channel, transparent black outside.
stereo_0.png and stereo_1.png: the same with the parallax of 0.2 taken off
and put on the eye's x (views 0 and 1), so that the pair differs by that
shift; the small turn towards the focus (0.2 over 200) moves no point by
more than a fifth of a pixel and stays inside the margin.
cube_lit_gl.png against cube_lit.png (Gouraud shading under a directional
light and linear fog, drawn by the OpenGL device and by the standard
software renderer): the colour channels of pixels farther than 1.5 pixels
from every seen face's edge equal within 3.  Alpha is left out: the
software renderer's lighting of untextured vertices leaves the fourth byte
of the lit colour 0 where the OpenGL one writes an opaque pixel.  The
faces must be lit: no seen face keeps its plain colour, and the three
differ in brightness.
Exit code 0 when everything agrees.
"""
import math
import os
import sys

import numpy
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import render_buffer_picture_peer as peer  # noqa: E402

SIZE = 128
FOCAL = 200.0
MARGIN = peer.MARGIN
# The software renderer lights in 8-bit fixed point, the OpenGL one in
# floats.
LIT_TOLERANCE = 3
COLOURS = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0), (0, 255, 255), (255, 0, 255)]
# The faces' corners as signs, in the program's order -x, +x, -y, +y, -z, +z.
FACES = [
    [(-1, -1, -1), (-1, -1, 1), (-1, 1, 1), (-1, 1, -1)],
    [(1, -1, -1), (1, 1, -1), (1, 1, 1), (1, -1, 1)],
    [(-1, -1, -1), (1, -1, -1), (1, -1, 1), (-1, -1, 1)],
    [(-1, 1, -1), (-1, 1, 1), (1, 1, 1), (1, 1, -1)],
    [(-1, -1, -1), (-1, 1, -1), (1, 1, -1), (1, -1, -1)],
    [(-1, -1, 1), (1, -1, 1), (1, 1, 1), (-1, 1, 1)],
]
NORMALS = [(-1, 0, 0), (1, 0, 0), (0, -1, 0), (0, 1, 0), (0, 0, -1), (0, 0, 1)]


def camera():
    a, b = math.pi / 4, math.pi / 6
    ry = numpy.array([[math.cos(a), 0, math.sin(a)], [0, 1, 0], [-math.sin(a), 0, math.cos(a)]])
    rx = numpy.array([[1, 0, 0], [0, math.cos(b), -math.sin(b)], [0, math.sin(b), math.cos(b)]])
    return rx @ ry


def reference(x_shift):
    """The expected picture and the mask of judged pixels, the eye moved by
    x_shift along its x."""
    c = camera()
    offset = numpy.array([-x_shift, 0.0, 4.0])
    py, px = numpy.mgrid[0:SIZE, 0:SIZE] + 0.5
    expected = numpy.zeros((SIZE, SIZE, 4), dtype=numpy.int64)
    judged = numpy.ones((SIZE, SIZE), dtype=bool)
    for corners, normal, colour in zip(FACES, NORMALS, COLOURS):
        eye = [c @ (0.5 * numpy.array(p, dtype=float)) + offset for p in corners]
        centre = sum(eye) / 4
        if numpy.dot(c @ numpy.array(normal, dtype=float), centre) >= 0:
            continue
        polygon = [(SIZE / 2 + FOCAL * p[0] / p[2], SIZE / 2 + FOCAL * p[1] / p[2]) for p in eye]
        d = peer.inside_distance(polygon, px, py)
        judged &= numpy.abs(d) > MARGIN
        expected[d > MARGIN] = colour + (255,)
    return expected, judged


def load(work, name):
    return numpy.asarray(Image.open(os.path.join(work, name)).convert('RGBA')).astype(numpy.int64)


def compare(got, expected, judged, label, tolerance):
    diff = numpy.abs(got - expected).max(axis=-1)
    wrong = numpy.argwhere(judged & (diff > tolerance))
    peer.check(label, len(wrong) == 0,
               '%d pixels differ, first (row, column) %s: got %s expected %s' %
               (len(wrong), wrong[:1].tolist(), got[tuple(wrong[0])].tolist() if len(wrong) else '',
                expected[tuple(wrong[0])].tolist() if len(wrong) else ''))


def check_lit(lit, expected, judged):
    """Every seen face of the lit picture is darker than its plain colour,
    and the three seen faces differ in brightness."""
    brightness = []
    for colour in COLOURS:
        face = judged & numpy.all(expected[..., :3] == colour, axis=-1)
        if not face.any():
            continue
        got = lit[face][:, :3]
        peer.check('lit face %s differs from its plain colour' % (colour,), numpy.all(got != colour))
        brightness.append(int(numpy.median(got.sum(axis=-1))))
    peer.check('three lit faces of different brightness', len(set(brightness)) == 3, 'brightness %s' % brightness)


def main():
    work = sys.argv[1]
    expected, judged = reference(0.0)
    peer.check('three faces seen', len(numpy.unique(expected[..., :3].reshape(-1, 3), axis=0)) == 4)
    compare(load(work, 'cube.png'), expected, judged, 'cube', peer.TOLERANCE)
    left, judged_left = reference(0.2)
    right, judged_right = reference(-0.2)
    compare(load(work, 'stereo_0.png'), left, judged_left, 'stereo view 0', peer.TOLERANCE)
    compare(load(work, 'stereo_1.png'), right, judged_right, 'stereo view 1', peer.TOLERANCE)
    # The pair differs where the shift moves the faces' edges.
    peer.check('stereo views differ', numpy.any(judged_left & judged_right & (numpy.abs(left - right).max(-1) > 0)))
    lit = load(work, 'cube_lit.png')
    check_lit(lit, expected, judged)
    if os.path.exists(os.path.join(work, 'cube_gl.png')):
        compare(load(work, 'cube_gl.png'), expected, judged, 'cube by OpenGL', peer.TOLERANCE)
        lit_gl = load(work, 'cube_lit_gl.png')
        compare(lit_gl[..., :3], lit[..., :3], judged, 'lit cube by OpenGL against software', LIT_TOLERANCE)
    else:
        print('skip opengl: no picture (no OpenGL context)')
    return 1 if peer.failures else 0


if __name__ == '__main__':
    sys.exit(main())
