#!/usr/bin/env python3
"""The canvas blur effector's pictures through a scene sprite, against
numpy.

  canvas_blur_picture.py generate DIR   writes DIR/checker.png (a Pillow
                                        checkerboard of 8-pixel squares),
                                        DIR/disc.png (a centred disc) and
                                        one document per case: a view_2d
                                        canvas of the screen's size with
                                        its frame buffer on, showing the
                                        image unsmoothed, and a
                                        canvas_blur_effector
  canvas_blur_picture.py check DIR      reads DIR/NAME.txt, the pictures
                                        composer_picture_dump --sprite-only
                                        wrote for each document

The cases:
- offset: type "no", offset (3, 0): the checkerboard moved three pixels
  right, its first three columns cleared to the background (exact);
- color: type "no", multiplier 0x808080 and addend 0x202020: each channel
  ((m + 1) c >> 8) + a (1 per channel);
- biaxial: the defaults (Gaussian 4, step 1): numpy's separable
  convolution with the weights of the blur shader's interface,
  exp(-0.5 (2i + 1)^2 / d^2) normalised over the 17 taps, vertical first,
  each pass rounded to 8 bits (3 per channel, 9 pixels and more from the
  borders);
- vector: direction (3, 4), unit 2: 17 samples along (1.2, 1.6) with
  bilinear filtering and the same weights (3 per channel away from the
  borders);
- radial: the disc blurred about the picture's centre (given in canvas
  pixels), power 0.5: the picture equals
  itself turned by 90, 180 and 270 degrees (2 per channel), and the blur
  changed it.
Pictures that fail are written beside as PNG files.
"""
import math
import os
import sys

import numpy as np
from PIL import Image

import canvas_picture

SIZE = 128
BACK = (0x20, 0x30, 0x40)
SQUARE = 8
LIGHT = (230, 60, 40)
DARK = (20, 120, 200)
GAUSS = 4.0
MARGIN = 9

CASES = {
    'offset': ('checker', '<blur_type value="no"/><blur_offset value="3 0"/>'),
    'color': ('checker', '<blur_type value="no"/><color_mul value="128 128 128"/><color_add value="32 32 32"/>'),
    'biaxial': ('checker', ''),
    'vector': ('checker', '<blur_type value="vector"/><blur_direction value="3 4"/><blur_unit value="2"/>'),
    # The radial centre is in canvas pixels.
    'radial': ('disc', '<blur_type value="radial"/><center_pos value="%d %d 0"/><blur_gauss value="6"/>'
               '<blur_power value="0.5"/>' % (SIZE // 2, SIZE // 2)),
}


def document(image, effector):
    return ('<?xml version="1.0" encoding="utf-8"?>\n<scene><assets><image id="pic" src="%s.png"/></assets>'
            '<compositions><composition id="main" frames_per_sec="60" frame_scale="1" '
            'screen_width="%d" screen_height="%d" pars_center_x="%d" pars_center_y="%d" '
            'screen_z="%r" fill_back_color="true" back_color="%02X%02X%02X" default_camera="cam">'
            '<space id=""><children><camera id="cam"><camera_target value="0 0 100"/>'
            '<camera_top value="0 -1 0"/></camera>'
            '<canvas id="c"><canvas_width value="%d"/><canvas_height value="%d"/>'
            '<canvas_framebuffer value="true"/><coords_mode value="view_2d"/><view2d_angle value="60"/>'
            '<controllers><canvas_image id="i"><image value="pic"/><smoothing value="false"/></canvas_image>'
            '<canvas_blur_effector id="b">%s</canvas_blur_effector></controllers></canvas>'
            '</children></space></composition></compositions></scene>\n' %
            ((image, SIZE, SIZE, SIZE // 2, SIZE // 2, SIZE / 2 / math.tan(math.pi / 6)) + BACK +
             (SIZE, SIZE, effector)))


def images():
    y, x = np.mgrid[0:SIZE, 0:SIZE]
    light = ((x // SQUARE + y // SQUARE) % 2 == 0)[..., None]
    checker = np.where(light, np.array(LIGHT, np.uint8), np.array(DARK, np.uint8)).astype(np.uint8)
    r = np.hypot(x + 0.5 - SIZE / 2, y + 0.5 - SIZE / 2)
    disc = np.where((r < SIZE / 4)[..., None], np.array(LIGHT, np.uint8), np.array(DARK, np.uint8)).astype(np.uint8)
    return {'checker': checker, 'disc': disc}


def generate(folder):
    for name, picture in images().items():
        Image.fromarray(picture, 'RGB').save(os.path.join(folder, name + '.png'))
    for name, (image, effector) in CASES.items():
        with open(os.path.join(folder, name + '.xml'), 'w', encoding='utf-8') as out:
            out.write(document(image, effector))


def weights(deviation, gain=1.0):
    w = np.array([math.exp(-0.5 * (2 * i + 1) ** 2 / deviation ** 2) for i in range(9)], dtype=np.float64)
    total = w[0] + 2 * w[1:].sum()
    if total <= 0:
        w = np.zeros(9)
        w[0] = 1
        return w
    return (w * gain / total).astype(np.float32).astype(np.float64)


def sample(picture, x, y):
    """Bilinear samples at pixel-space points (texel centres at +0.5),
    clamped to the edge."""
    x = np.clip(x - 0.5, 0, SIZE - 1)
    y = np.clip(y - 0.5, 0, SIZE - 1)
    x0, y0 = np.floor(x).astype(int), np.floor(y).astype(int)
    x1, y1 = np.minimum(x0 + 1, SIZE - 1), np.minimum(y0 + 1, SIZE - 1)
    fx, fy = (x - x0)[..., None], (y - y0)[..., None]
    top = picture[y0, x0] * (1 - fx) + picture[y0, x1] * fx
    bottom = picture[y1, x0] * (1 - fx) + picture[y1, x1] * fx
    return top * (1 - fy) + bottom * fy


def directional(picture, dx, dy, w):
    gy, gx = np.mgrid[0:SIZE, 0:SIZE] + 0.5
    total = sample(picture, gx, gy) * w[0]
    for k in range(1, 9):
        total += (sample(picture, gx - k * dx, gy - k * dy) + sample(picture, gx + k * dx, gy + k * dy)) * w[k]
    return np.clip(np.round(total), 0, 255)


def read_picture(path):
    return canvas_picture.read_pictures(path, SIZE, SIZE)[0]


def check(folder):
    pictures = images()
    checker = pictures['checker'].astype(np.float64)
    everywhere = np.ones((SIZE, SIZE), dtype=bool)
    inner = np.zeros((SIZE, SIZE), dtype=bool)
    inner[MARGIN:SIZE - MARGIN, MARGIN:SIZE - MARGIN] = True
    ok = True

    moved = np.roll(pictures['checker'], 3, axis=1).astype(np.int32)
    moved[:, :3] = BACK
    ok = canvas_picture.compare('offset', read_picture(os.path.join(folder, 'offset.txt')), moved, everywhere, 0, folder) and ok

    c = pictures['checker'].astype(np.int32)
    tinted = ((0x80 + 1) * c >> 8) + 0x20
    ok = canvas_picture.compare('color', read_picture(os.path.join(folder, 'color.txt')), tinted, everywhere, 1, folder) and ok

    w = weights(GAUSS)
    vertical = directional(checker, 0.0, 1.0, w)
    both = directional(vertical, 1.0, 0.0, w)
    ok = canvas_picture.compare('biaxial', read_picture(os.path.join(folder, 'biaxial.txt')), both, inner, 3, folder) and ok

    along = directional(checker, 1.2, 1.6, w)
    deep = np.zeros((SIZE, SIZE), dtype=bool)
    reach = 8 * 2 + MARGIN
    deep[reach:SIZE - reach, reach:SIZE - reach] = True
    ok = canvas_picture.compare('vector', read_picture(os.path.join(folder, 'vector.txt')), along, deep, 3, folder) and ok

    radial = read_picture(os.path.join(folder, 'radial.txt'))
    changed = int(np.abs(radial - pictures['disc'].astype(np.int32)).max())
    print('radial: largest change by the blur %d' % changed)
    ok = ok and changed > 16
    for turns in (1, 2, 3):
        ok = canvas_picture.compare('radial_turned_%d' % (90 * turns), radial, np.rot90(radial, turns), everywhere, 2, folder) and ok
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(canvas_picture.run(__doc__, generate, check))
