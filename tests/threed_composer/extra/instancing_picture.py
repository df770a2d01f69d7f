#!/usr/bin/env python3
"""Nine instances of a glTF quad through a scene sprite and the software
renderer, against numpy's projection.

  instancing_picture.py generate DIR   writes DIR/quad.glb (a flat-coloured
                                       quad), DIR/grid.xml (a composition
                                       with a camera, an ambient light and
                                       a test_instancing_model item "grid"
                                       showing the quad under a colour_mul
                                       and colour_add, and a plain model
                                       item "plain" of the quad beside it
                                       with a colour of its own) and
                                       DIR/grid.b64 (the Base64 text of an
                                       instance-list block written with
                                       struct: a 3 x 3 grid of instances,
                                       each turned about z, some tilted and
                                       scaled, with colour pairs that
                                       multiply, add and saturate)
  instancing_picture.py check DIR      reads DIR/grid.txt, the pictures
                                       composer_picture_dump wrote

Each instance's corners are its matrix applied to the quad's corners,
projected with the composition's projection (the eye at the origin looking
along +z) and filled by point-in-polygon at pixel centres; the colour is
the quad's colour through the instance's colour pair composed with the
grid item's (per channel min(255, add + ((mul + 1) c >> 8))); the plain
item's quad sits at its position in its own colour.  In both renderers' pictures every
pixel farther than 1.5 px from a projected edge must equal the reference
within 2 per channel, the covered area must be within 1% of the
reference's, and the two renderers must agree there.  Pictures that fail
are written beside as PNG files.
"""
import base64
import math
import os
import struct
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', '..', 'tools'))
sys.path.insert(0, os.path.join(HERE, '..'))
import composer_fixtures as fx  # noqa: E402
from composer_picture import channels, off_reference, polygon_coverage, read_pictures, write_png  # noqa: E402

SIZE = 256
HALF = SIZE // 2
SCREEN_Z = 256.0
QUAD = [(-12.0, -12.0, 0.0), (12.0, -12.0, 0.0), (12.0, 12.0, 0.0), (-12.0, 12.0, 0.0)]
RGB = 0xD08040
BACK = 0x000000
TOLERANCE = 2
MARGIN = 1.5
AREA_TOLERANCE = 0.01
KINDS = ('sprite', 'software')
FRAMES = (1, 2)
# The instances' colour pairs (multiplier, addend; the multiplier's top
# byte is the opacity, kept at 255): neutral, multiplied only, added only
# and both, per channel and saturating.
PAIRS = ((0xFFFFFFFF, 0), (0xFF7F3FFF, 0), (0xFFFFFFFF, 0x00204060), (0xFF3F7F1F, 0x00102030),
         (0xFF000000, 0x00C0A080), (0xFFFFFFFF, 0x00FFFFFF), (0xFF808080, 0x00404040), (0xFFFF00FF, 0x0000FF00),
         (0xFF1F3F7F, 0x00800000))
# The grid item's own colour_mul and colour_add (per channel R, G, B),
# applied after each instance's pair, and a plain model item of the quad
# beside the grid with a colour of its own.
GRID_MUL, GRID_ADD = (255, 192, 224), (0, 16, 8)
PLAIN_POSITION = (90.0, -90.0, 300.0)
PLAIN_MUL, PLAIN_ADD = (96, 255, 160), (48, 0, 96)


def instances():
    """(4 x 4 matrix, multiplier word, addend word) of the nine instances."""
    out = []
    for i in range(9):
        row, column = divmod(i, 3)
        a = math.radians(10 + 17 * i)
        turn = np.array([[math.cos(a), -math.sin(a), 0], [math.sin(a), math.cos(a), 0], [0, 0, 1]])
        tilt = math.radians(25 if i % 4 == 1 else 0)
        about_x = np.array([[1, 0, 0], [0, math.cos(tilt), -math.sin(tilt)], [0, math.sin(tilt), math.cos(tilt)]])
        part = turn @ about_x @ np.diag([1.0 + 0.15 * (i % 3), 1.0, 1.0])
        m = np.eye(4)
        m[:3, :3] = part
        m[:3, 3] = ((column - 1) * 48.0, (row - 1) * 48.0, 300.0 + 20 * (i % 2))
        m = m.astype(np.float32)
        out.append((m, PAIRS[i][0], PAIRS[i][1]))
    return out


def block(entries):
    data = struct.pack('<5I', 256, 0, 4 + 72 * len(entries), 0, len(entries))
    for m, mul, add in entries:
        data += struct.pack('<16f2I', *m.reshape(16), mul, add)
    return data


def apply(mul, add, c):
    out = 0
    for shift in (0, 8, 16):
        m, v = (mul >> shift) & 0xFF, (c >> shift) & 0xFF
        out |= min(255, ((add >> shift) & 0xFF) + (((m + 1) * v) >> 8)) << shift
    return out


def word(rgb):
    return (rgb[0] << 16) | (rgb[1] << 8) | rgb[2]


def combine(outer, inner):
    """The pair that applies inner first and outer second, as the
    renderers compose the item's pair with an instance's: each multiplier
    byte (m + 1) x inner m >> 8, the addend outer applied to inner's."""
    (om, oa), (im, ia) = outer, inner
    mul = 0
    for shift in (0, 8, 16):
        mul |= ((((om >> shift) & 0xFF) + 1) * ((im >> shift) & 0xFF) >> 8) << shift
    return mul, apply(om, oa, ia)


def generate(folder):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, 'quad.glb'), 'wb') as f:
        f.write(fx.gltf_quad(QUAD, RGB))
    settings = {'total_frames': 1000, 'frames_per_sec': 60, 'frame_scale': 1, 'screen_width': SIZE,
                'screen_height': SIZE, 'pars_center_x': HALF, 'pars_center_y': HALF, 'screen_z': SCREEN_Z,
                'fill_back_color': 'true', 'back_color': '%06X' % BACK, 'default_camera': 'cam'}
    children = fx.camera_item('cam', (0, 0, 100), (0, -1, 0)) + fx.light_item('ambient', 'ambient', 1) + \
        fx.item_element('test_instancing_model', 'grid', model='quad', color_mul=GRID_MUL, color_add=GRID_ADD) + \
        fx.item_element('model', 'plain', model='quad', position=PLAIN_POSITION, color_mul=PLAIN_MUL,
                        color_add=PLAIN_ADD)
    text = fx.document([fx.composition('main', settings, '', children)], [('model', 'quad', 'quad.glb')])
    with open(os.path.join(folder, 'grid.xml'), 'w', encoding='utf-8') as f:
        f.write(text)
    with open(os.path.join(folder, 'grid.b64'), 'w') as f:
        f.write(base64.b64encode(block(instances())).decode('ascii'))


def reference_picture():
    """The expected colour words, the mask of pixels farther than MARGIN
    from every edge, and the covered area in pixels."""
    gx, gy = np.meshgrid(np.arange(SIZE) + 0.5, np.arange(SIZE) + 0.5)
    picture = np.full((SIZE, SIZE), BACK, dtype=np.int64)
    nearest = np.full((SIZE, SIZE), np.inf)
    covered = np.zeros((SIZE, SIZE), dtype=bool)
    plain = np.eye(4)
    plain[:3, 3] = PLAIN_POSITION
    quads = [(m.astype(np.float64), apply(*combine((word(GRID_MUL), word(GRID_ADD)), (mul, add)), RGB))
             for m, mul, add in instances()]
    quads.append((plain, apply(word(PLAIN_MUL), word(PLAIN_ADD), RGB)))
    for m, rgb in quads:
        corners = []
        for corner in QUAD:
            x, y, z = m[:3, :3] @ np.array(corner) + m[:3, 3]
            corners.append((HALF + SCREEN_Z * x / z, HALF + SCREEN_Z * y / z))
        inside, edges, _ = polygon_coverage(corners, gx, gy)
        nearest = np.minimum(nearest, edges)
        picture[inside] = rgb
        covered |= inside
    return picture, nearest > MARGIN, covered


def check(folder):
    try:
        pictures, _ = read_pictures(os.path.join(folder, 'grid.txt'), SIZE, SIZE)
    except (OSError, ValueError) as e:
        print('FAIL: %s' % e)
        return 1
    want, far, covered = reference_picture()
    area = int(covered.sum())
    failures = 0
    for frame in FRAMES:
        got = {}
        for kind in KINDS:
            if (frame, kind) not in pictures:
                print('FAIL: no %s picture of frame %d' % (kind, frame))
                failures += 1
                continue
            got[kind] = channels(pictures[(frame, kind)])
            bad, drawn = off_reference(pictures[(frame, kind)], want, far, BACK)
            print('frame %d %s: %d of %d pixels off the projection; covered %d, reference %d' %
                  (frame, kind, bad, int(far.sum()), drawn, area))
            if bad != 0 or abs(drawn - area) > AREA_TOLERANCE * area:
                failures += 1
                write_png(os.path.join(folder, 'grid%d_%s.png' % (frame, kind)), got[kind])
        if len(got) == len(KINDS):
            bad = int(((np.abs(got['sprite'] - got['software']).max(axis=-1) > TOLERANCE) & far).sum())
            print('frame %d: renderers differ at %d pixels' % (frame, bad))
            failures += bad != 0
    if failures:
        write_png(os.path.join(folder, 'grid_reference.png'), channels(want))
    print('PASS' if failures == 0 else 'FAIL')
    return 0 if failures == 0 else 1


def main(argv):
    if len(argv) == 3 and argv[1] == 'generate':
        generate(argv[2])
        return 0
    if len(argv) == 3 and argv[1] == 'check':
        return check(argv[2])
    print(__doc__)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
