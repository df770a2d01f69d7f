#!/usr/bin/env python3
"""Writes tests/kovaraglx/sprite/basic_form_picture_reference.h: the 128 x 128
ARGB picture that a basic form paints over opaque black when its draw list
is turned by 30 degrees, computed from the item placement rules, the items'
drawing rules and the paint path's blend alone, run-length coded as
(count, pixel) pairs row after row; 0 stands for a pixel the reference does
not decide.

The form (its items listed front first; they are drawn back to front):
  image     solid red 30 x 20 at (10, 10), transparency 96
  selector  frames "blue" and "cyan" (16 x 16), frame 1 selected, at (30, 14)
  button A  "normal" green, "pushing" yellow (20 x 12), normal, at (10, 40)
  button B  the same set, pressed (shows "pushing"), at (36, 40)
  gauge     solid magenta 40 x 10, inverse, value 64 of 256, zoom 1.5, at
            (8, 60): the right 10 pixels of the image at their own place
  frame     stretch frame of 4 x 4 pieces (corners grey, the stretched
            columns and rows orange, the centre ones white), back frame
            dark blue 2 x 2 with back margins 2, size 40 x 24, at (62, 44)
The draw list's transformation turns by 30 degrees about the origin and
moves by (40, 0).

Placement: an item maps its point (x, y) to position + R(r) Z ((x, y) -
centre); a piece or part is placed inside its item as the drawing rules
say.  The images sample without smoothing; a pixel whose centre lies
within 1.5 pixels of a draw's edge is left undecided (the rasteriser's
edge rule is not modelled), and so is a translucent draw over an undecided
pixel.  Blend, as the paint path does it: with the draw's transparency t,
a pixel s goes over d as Over(d, Scale(s, 256 - t)) when t > 0, else as s
itself when its alpha is at least 0xFE, else Over(d, s).
"""
import math
import os

# The paint path's blend, as the sprite picture's reference models it.
from gen_sprite_picture_reference import blend

SIZE = 128
MARGIN = 1.5

RED, BLUE, CYAN = 0xFFFF0000, 0xFF0000FF, 0xFF00FFFF
GREEN, YELLOW, MAGENTA = 0xFF00FF00, 0xFFFFFF00, 0xFFFF00FF
GREY, ORANGE, WHITE, NAVY = 0xFF808080, 0xFFFF8000, 0xFFFFFFFF, 0xFF000040


def mul(a, b):
    """a after b: affines as (a11, a21, a12, a22, a13, a23)."""
    return (a[0] * b[0] + a[2] * b[1], a[1] * b[0] + a[3] * b[1],
            a[0] * b[2] + a[2] * b[3], a[1] * b[2] + a[3] * b[3],
            a[0] * b[4] + a[2] * b[5] + a[4], a[1] * b[4] + a[3] * b[5] + a[5])


def item(px, py, zx=1.0, zy=1.0, rot=0.0, cx=0.0, cy=0.0):
    r = rot * 3.141592653589793 / 180.0
    c, s = math.cos(r), math.sin(r)
    return (zx * c, zx * s, -zy * s, zy * c, px - zx * c * cx + zy * s * cy, py - zx * s * cx - zy * c * cy)


def place(tx, ty, sx=1.0, sy=1.0):
    return (sx, 0.0, 0.0, sy, tx, ty)


class Target:
    def __init__(self):
        self.px = [[0xFF000000] * SIZE for _ in range(SIZE)]

    def draw(self, m, w, h, argb, t=0):
        corners = [(m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5])
                   for x, y in ((0, 0), (w, 0), (w, h), (0, h))]
        area = sum(corners[i][0] * corners[(i + 1) % 4][1] - corners[(i + 1) % 4][0] * corners[i][1]
                   for i in range(4))
        sign = 1 if area > 0 else -1
        for y in range(SIZE):
            for x in range(SIZE):
                cx, cy = x + 0.5, y + 0.5
                # Signed distances to the four edges, positive inside.
                dist = []
                for i in range(4):
                    (x0, y0), (x1, y1) = corners[i], corners[(i + 1) % 4]
                    ex, ey = x1 - x0, y1 - y0
                    dist.append(sign * (ex * (cy - y0) - ey * (cx - x0)) / math.hypot(ex, ey))
                inside = min(dist)
                if inside <= -MARGIN:
                    continue
                old = self.px[y][x]
                if inside < MARGIN:
                    self.px[y][x] = None
                elif old is None:
                    self.px[y][x] = argb | 0xFF000000 if t == 0 and argb >= 0xFE000000 else None
                else:
                    self.px[y][x] = blend(old, argb, t)


def main():
    deg = 30.0 * math.pi / 180.0
    lst = (math.cos(deg), math.sin(deg), -math.sin(deg), math.cos(deg), 40.0, 0.0)
    target = Target()

    def draw(m_item, m_local, w, h, argb, t=0):
        target.draw(mul(lst, mul(m_item, m_local)), w, h, argb, t)

    ident = place(0, 0)
    # Back to front: the frame, the gauge, button B, button A, the selector,
    # the image.
    frame = item(62, 44)
    draw(frame, place(2, 2, (40 - 4) / 2, (24 - 4) / 2), 2, 2, NAVY)
    cols = [4, 4, 4, 4, 4]
    sx = (32 - 4) / 8
    sy = (16 - 4) / 8
    colf = [1, sx, 1, sx, 1]
    rowf = [1, sy, 1, sy, 1]
    colour = {0: GREY, 1: ORANGE, 2: WHITE, 3: ORANGE, 4: GREY}
    y = 0.0
    for r in range(5):
        x = 0.0
        for c in range(5):
            if r in (0, 4) or c in (0, 4):
                if (r in (0, 4)) and (c in (0, 4)):
                    argb = GREY
                elif r in (0, 4):
                    argb = colour[c]
                else:
                    argb = colour[r]
                draw(frame, place(x, y, colf[c], rowf[r]), 4, 4, argb)
            x += cols[c] * colf[c]
        y += 4 * rowf[r]
    part = 40 * 64 // 256
    draw(item(8, 60, 1.5, 1.5), place(40 - part, 0), part, 10, MAGENTA)
    draw(item(36, 40), ident, 20, 12, YELLOW)
    draw(item(10, 40), ident, 20, 12, GREEN)
    draw(item(30, 14), ident, 16, 16, CYAN)
    draw(item(10, 10), ident, 30, 20, RED, 96)

    flat = [p if p is not None else 0 for row in target.px for p in row]
    decided = sum(1 for p in flat if p != 0)
    assert decided > SIZE * SIZE // 2, decided
    runs = []
    i = 0
    while i < len(flat):
        j = i
        while j < len(flat) and flat[j] == flat[i]:
            j += 1
        runs.append((j - i, flat[i]))
        i = j

    base = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = os.path.join(base, 'tests', 'kovaraglx', 'sprite', 'basic_form_picture_reference.h')
    lines = ['// Generated by tools/gen_basic_form_picture_reference.py: the picture of a',
             '// basic form turned by 30 degrees, as (count, pixel) runs row after row;',
             '// pixel 0 is not decided by the reference.', '#pragma once', '', '// clang-format off',
             '#include <cstdint>', '', 'namespace kglx_test {', '', 'const uint32_t g_formPictureRuns[][2] = {']
    for k in range(0, len(runs), 6):
        lines.append('    ' + ' '.join('{%d, 0x%08X},' % r for r in runs[k:k + 6]))
    lines += ['};', '', '} // namespace kglx_test', '// clang-format on', '']
    with open(path, 'w') as out:
        out.write('\n'.join(lines))
    print('decided pixels', decided)


if __name__ == '__main__':
    main()
