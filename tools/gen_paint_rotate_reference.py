#!/usr/bin/env python3
"""Writes tests/kovaragl/paint_rotate_reference.h: the pixels that a 64 x 64
checker, scaled by 1.5 and rotated by 30 degrees about its top-left corner,
drawn with bilinear sampling over an opaque black target, leaves in a
32 x 32 window around the image's centre.

The values follow the paint path's formulas: the inverse mapping in 16.16
(truncated), u = x du/dx + y du/dy + ou per destination pixel, texels
clamped to the image, each channel interpolated as
(c0 (256 - w) >> 8) + (c1 w >> 8) along x and then along y, and the default
blend over opaque black, which keeps the colour and sets alpha to 255.
"""
import math
import os
import struct

SIZE, CELL, SCALE, ANGLE = 64, 8, 1.5, 30.0
COLORS = (0xFF2040C0, 0xFFE0C020)
WINDOW_X, WINDOW_Y, WINDOW = 2, 50, 32


def f32(v):
    return struct.unpack('<f', struct.pack('<f', v))[0]


def texel(i, j):
    i = min(max(i, 0), SIZE - 1)
    j = min(max(j, 0), SIZE - 1)
    return COLORS[((i // CELL) + (j // CELL)) & 1]


def lerp(c0, c1, w):
    out = 0
    for ch in range(4):
        a = (c0 >> (8 * ch)) & 0xFF
        b = (c1 >> (8 * ch)) & 0xFF
        out |= (((a * (256 - w)) >> 8) + ((b * w) >> 8)) << (8 * ch)
    return out


def fixed(value_f32, value_exact):
    # Both evaluations must truncate alike, or the reference would depend on
    # how the compiler rounds its intermediates.
    a, b = int(value_f32 * 65536.0), int(value_exact * 65536.0)
    if a != b:
        raise SystemExit('16.16 value %r is too close to a step' % value_exact)
    return a


def main():
    rad = ANGLE * math.pi / 180.0
    a11 = f32(SCALE * math.cos(rad))
    a21 = f32(SCALE * math.sin(rad))
    a12 = f32(-SCALE * math.sin(rad))
    a22 = f32(SCALE * math.cos(rad))
    det_exact = a11 * a22 - a12 * a21
    det = f32(f32(a11 * a22) - f32(a12 * a21))
    r, r_exact = f32(1.0 / det), 1.0 / det_exact
    dudx = fixed(f32(a22 * r), a22 * r_exact)
    dvdx = fixed(f32(-a21 * r), -a21 * r_exact)
    dudy = fixed(f32(-a12 * r), -a12 * r_exact)
    dvdy = fixed(f32(a11 * r), a11 * r_exact)

    pixels = []
    for y in range(WINDOW_Y, WINDOW_Y + WINDOW):
        for x in range(WINDOW_X, WINDOW_X + WINDOW):
            u = x * dudx + y * dudy
            v = x * dvdx + y * dvdy
            iu, iv = u >> 16, v >> 16
            fx, fy = (u >> 8) & 0xFF, (v >> 8) & 0xFF
            top = lerp(texel(iu, iv), texel(iu + 1, iv), fx)
            bottom = lerp(texel(iu, iv + 1), texel(iu + 1, iv + 1), fx)
            pixels.append((lerp(top, bottom, fy) & 0xFFFFFF) | 0xFF000000)

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = os.path.join(root, 'tests', 'kovaragl', 'paint_rotate_reference.h')
    with open(path, 'w') as out:
        out.write('// Written by tools/gen_paint_rotate_reference.py; do not edit.\n')
        out.write('// A %d x %d checker (cells of %d, colours 0x%08X and 0x%08X) scaled by %g and\n'
                  % (SIZE, SIZE, CELL, COLORS[0], COLORS[1], SCALE))
        out.write('// rotated by %g degrees about its top-left corner, drawn bilinearly over\n' % ANGLE)
        out.write('// opaque black: the %d x %d window at (%d, %d), row by row.\n'
                  % (WINDOW, WINDOW, WINDOW_X, WINDOW_Y))
        out.write('#pragma once\n\n#include <cstdint>\n\n')
        out.write('namespace paint_rotate_reference {\n\n')
        out.write('constexpr int kSize = %d, kCell = %d, kWindowX = %d, kWindowY = %d, kWindow = %d;\n'
                  % (SIZE, CELL, WINDOW_X, WINDOW_Y, WINDOW))
        out.write('constexpr double kScale = %r, kAngle = %r;\n' % (SCALE, ANGLE))
        out.write('constexpr uint32_t kColors[2] = {0x%08Xu, 0x%08Xu};\n' % COLORS)
        out.write('constexpr uint32_t kPixels[%d] = {\n' % len(pixels))
        for i in range(0, len(pixels), 6):
            out.write('    ' + ', '.join('0x%08Xu' % p for p in pixels[i:i + 6]) + ',\n')
        out.write('};\n\n} // namespace paint_rotate_reference\n')


if __name__ == '__main__':
    main()
