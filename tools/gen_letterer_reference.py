#!/usr/bin/env python3
"""Writes tests/kovaraglx/sprite/letterer_reference.h: the letterer's
decoration of one coverage image (body colour or gradient, inner and outer
border, shadow) computed by an independent model of the rules: coverage
becomes premultiplied white, borders grow by repeated 4-neighbour dilation
with saturating adds, colours multiply channel by channel as
((d + 1) * s) >> 8, and layers are joined by premultiplied source-over."""

import os
import sys

W, H = 6, 9
COVERAGE = [((x * 53 + y * 29 + x * y * 7) * 3) & 0xFF if (x + y) % 4 else 0 for y in range(H) for x in range(W)]
GRADIENT = [0xFFFF0000, 0xFF00FF00, 0x80000080]


def ch(p, i):
    return (p >> (8 * i)) & 0xFF


def word(c):
    return c[0] | (c[1] << 8) | (c[2] << 16) | (c[3] << 24)


def mul(d, s):
    if s == 0xFFFFFFFF:
        return d
    return word([((ch(d, i) + 1) * ch(s, i)) >> 8 for i in range(4)])


def add_sat(a, b):
    return word([min(255, ch(a, i) + ch(b, i)) for i in range(4)])


def over(d, s):
    # s over d, premultiplied
    k = 256 - ch(s, 3)
    c = [min(255, ch(s, i) + ((ch(d, i) * k) >> 8)) for i in range(3)]
    a = 255 - (((255 - ch(d, 3)) * k) >> 8)
    return word(c + [a])


def blend(d, s):
    if s == 0:
        return d
    if ch(s, 3) == 255:
        return s
    return over(d, s)


def blend_back(d, s):
    if d == 0:
        return s
    if ch(d, 3) != 255:
        return over(s, d)
    return d


class Img:
    def __init__(self, w, h, fill=0):
        self.w, self.h = w, h
        self.p = [fill] * (w * h)

    def get(self, x, y):
        return self.p[y * self.w + x]

    def put(self, x, y, v):
        self.p[y * self.w + x] = v

    def copy(self):
        n = Img(self.w, self.h)
        n.p = list(self.p)
        return n


def combine(dst, src, ox, oy, fn):
    for y in range(src.h):
        for x in range(src.w):
            dx, dy = x + ox, y + oy
            if 0 <= dx < dst.w and 0 <= dy < dst.h:
                dst.put(dx, dy, fn(dst.get(dx, dy), src.get(x, y)))


def fill_body(d, img):
    if d['flags'] & 8 and d['count'] >= 2:
        n = d['count']
        length = d['length'] if d['length'] else img.h
        for y in range(img.h):
            q = (n * 256 - 256) * y // length
            f = q % 256
            i = q // 256
            if d['length']:
                i %= n - 1
            a, b = GRADIENT[i], GRADIENT[i + 1]
            c = add_sat(word([ch(a, k) * (256 - f) >> 8 for k in range(4)]), word([ch(b, k) * f >> 8 for k in range(4)]))
            for x in range(img.w):
                img.put(x, y, c)
    elif d['flags'] & 8 and d['count'] == 1:
        img.p = [GRADIENT[0]] * len(img.p)
    else:
        img.p = [d['body']] * len(img.p)


def dilate(a, b):
    for ox, oy in ((-1, 0), (1, 0), (0, -1), (0, 1)):
        combine(a, b, ox, oy, add_sat)
    b.p = list(a.p)


def decorate(d, glyph=None):
    if glyph is None:
        glyph = Img(W, H)
        glyph.p = [v * 0x01010101 for v in COVERAGE]
    return decorate_image(d, glyph)


def decorate_image(d, glyph):
    W, H = glyph.w, glyph.h
    body = Img(W, H)
    fill_body(d, body)
    if d['flags'] == 0:
        combine(glyph, body, 0, 0, mul)
        return glyph
    combine(body, glyph, 0, 0, mul)
    shadow = d['flags'] & 1
    border = d['flags'] & 2
    border2 = border and d['flags'] & 4
    wb, wb2 = d['wb'], d['wb2']
    left, top, right, bottom = 0, 0, W, H

    def include(x, y, w, h):
        nonlocal left, top, right, bottom
        left, top = min(left, x), min(top, y)
        right, bottom = max(right, x + w), max(bottom, y + h)

    if shadow:
        include(d['sx'], d['sy'], W, H)
    if border:
        include(-wb, -wb, W + 2 * wb, H + 2 * wb)
    if border2:
        o = wb + wb2
        include(-o, -o, W + 2 * o, H + 2 * o)
    out = Img(right - left, bottom - top)
    x0, y0 = -left, -top
    if border:
        a = Img(out.w, out.h)
        b = Img(out.w, out.h)
        combine(b, glyph, x0, y0, add_sat)
        for _ in range(wb):
            dilate(a, b)
        a.p = [d['border']] * len(a.p)
        combine(a, b, 0, 0, mul)
        combine(out, a, 0, 0, blend_back)
        if border2:
            a = Img(out.w, out.h)
            for _ in range(wb2):
                dilate(a, b)
            a.p = [d['border2']] * len(a.p)
            combine(a, b, 0, 0, mul)
            combine(out, a, 0, 0, blend_back)

    def cast_shadow():
        s = Img(out.w, out.h, d['shadow'])
        combine(s, out, 0, 0, mul)
        combine(out, s, d['sx'], d['sy'], blend_back)

    if shadow and border:
        cast_shadow()
    combine(out, body, x0, y0, blend)
    if shadow and not border:
        cast_shadow()
    return out


def case(name, flags=0, body=0, wb=0, border=0, shadow=0, sx=0, sy=0, wb2=0, border2=0, count=0, length=0):
    return dict(name=name, flags=flags, body=body, wb=wb, border=border, shadow=shadow, sx=sx, sy=sy, wb2=wb2,
                border2=border2, count=count, length=length)


CASES = [
    case('body colour', body=0xFF336699),
    case('border 1', flags=2, body=0xFFFFFFFF, wb=1, border=0xFF0000FF),
    case('border 2', flags=2, body=0xFFFFFFFF, wb=2, border=0xC0C00000),
    case('outer border', flags=6, body=0xFF808080, wb=1, border=0xFF0000FF, wb2=2, border2=0x80008000),
    case('outer border alone', flags=4, body=0xFF808080, wb=1, border=0xFF0000FF, wb2=2, border2=0x80008000),
    case('shadow with border', flags=3, body=0xFFFFFFFF, wb=1, border=0xFF000080, shadow=0x80000000, sx=2, sy=2),
    case('shadow without border', flags=1, body=0xFFFFFF00, shadow=0xFF202020, sx=-1, sy=2),
    case('gradient over the height', flags=8, count=3),
    case('gradient of 7 rows', flags=8, count=3, length=7),
    case('gradient of one entry', flags=8, count=1),
    case('gradient with border and shadow', flags=11, count=3, length=7, wb=2, border=0xFF000000,
         shadow=0x40000000, sx=2, sy=2),
]


def fake_coverage(code, x, y):
    # The test font's coverage (tests/kovaraglx/sprite/letterer_fake_font.h).
    return (x * 37 + y * 23 + code * 11) & 0xFF


# The picture: over opaque black, an opaque rectangle sprite of 80 x 30 at
# (4, 6), and in front of it a text sprite at (10, 8) showing "aあb" in the
# test font (narrow cells 10, wide 20, image boxes at (1, 3), 8 or 18 by 14)
# with a gradient body, a border of 2 and a shadow at (2, 2).
PICTURE_W, PICTURE_H = 96, 48
PICTURE_BACK = 0xFF000000
PICTURE_RECT = (4, 6, 80, 30, 0xFF204060)
PICTURE_TEXT = 'a\u3042b'
PICTURE_POS = (10, 8)
PICTURE_DECORATION = case('picture', flags=11, count=3, wb=2, border=0xFF000080, shadow=0x80000000, sx=2, sy=2)


def paint_blend(d, s):
    # The paint path's draw of an untransformed image.
    if s == 0:
        return d
    if s >= 0xFE000000:
        return s | 0xFF000000
    return over(d, s)


def picture():
    cells, x = [], 0
    for c in PICTURE_TEXT:
        wide = ord(c) >= 0x100
        cells.append((ord(c), x, 18 if wide else 8))
        x += 20 if wide else 10
    left = 1
    right = max(cx + 1 + w for _, cx, w in cells)
    union = Img(right - left, 14)
    for code, cx, w in cells:
        for y in range(14):
            for gx in range(w):
                union.put(cx + 1 + gx - left, y, fake_coverage(code, gx, y) * 0x01010101)
    text = decorate(PICTURE_DECORATION, union)
    target = Img(PICTURE_W, PICTURE_H, PICTURE_BACK)
    rx, ry, rw, rh, rc = PICTURE_RECT
    for y in range(ry, ry + rh):
        for x in range(rx, rx + rw):
            target.put(x, y, rc)
    # The sprite's centre is minus the image origin (1, 3): the image's
    # top-left lands there; the image has a clear extra column and row.
    combine(target, text, PICTURE_POS[0] + 1, PICTURE_POS[1] + 3, paint_blend)
    return target


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
    out = ['// Generated by tools/gen_letterer_reference.py; do not edit.',
           '// The decorations of one coverage image by the Python model of the rules.',
           '#pragma once', '', '#include <cstdint>', '', '// clang-format off',
           'namespace letterer_reference {', '',
           'const int32_t kCoverageWidth = %d;' % W, 'const int32_t kCoverageHeight = %d;' % H,
           'const uint8_t kCoverage[%d] = {' % (W * H)]
    for y in range(H):
        out.append('    ' + ', '.join('%d' % v for v in COVERAGE[y * W:(y + 1) * W]) + ',')
    out.append('};')
    out.append('const uint32_t kGradient[%d] = {%s};' % (len(GRADIENT), ', '.join('0x%08X' % v for v in GRADIENT)))
    out.append('')
    names = []
    for n, c in enumerate(CASES):
        img = decorate(c)
        names.append((c, img, 'kPixels%d' % n))
        out.append('const uint32_t kPixels%d[%d] = {' % (n, img.w * img.h))
        for y in range(img.h):
            out.append('    ' + ', '.join('0x%08X' % v for v in img.p[y * img.w:(y + 1) * img.w]) + ',')
        out.append('};')
    out += ['', 'struct DecorationCase', '{', '    const char *name;', '    uint32_t nFlags;', '    uint32_t rgbaBody;',
            '    int32_t widthBorder;', '    uint32_t rgbaBorder;', '    uint32_t rgbaShadow;', '    int32_t xShadow;',
            '    int32_t yShadow;', '    int32_t widthBorder2;', '    uint32_t rgbaBorder2;', '    uint32_t countGradient;',
            '    uint32_t lengthGradient;', '    int32_t width;', '    int32_t height;', '    const uint32_t *pixels;',
            '};', '', 'const DecorationCase kDecorationCases[] = {']
    for c, img, name in names:
        out.append('    {"%s", %d, 0x%08X, %d, 0x%08X, 0x%08X, %d, %d, %d, 0x%08X, %d, %d, %d, %d, %s},' % (
            c['name'], c['flags'], c['body'], c['wb'], c['border'], c['shadow'], c['sx'], c['sy'], c['wb2'],
            c['border2'], c['count'], c['length'], img.w, img.h, name))
    out += ['};', '']
    pic = picture()
    runs = []
    for v in pic.p:
        if runs and runs[-1][1] == v:
            runs[-1][0] += 1
        else:
            runs.append([1, v])
    out.append('// The picture of a text sprite over a rectangle sprite, %d x %d, as' % (PICTURE_W, PICTURE_H))
    out.append('// (count, pixel) runs row after row.')
    out.append('const int32_t kPictureWidth = %d;' % PICTURE_W)
    out.append('const int32_t kPictureHeight = %d;' % PICTURE_H)
    out.append('const uint32_t kPictureRuns[][2] = {')
    for i in range(0, len(runs), 4):
        out.append('    ' + ' '.join('{%d, 0x%08X},' % (n, v) for n, v in runs[i:i + 4]))
    out += ['};', '', '} // namespace letterer_reference', '// clang-format on', '']
    path = os.path.join(root, 'tests', 'kovaraglx', 'sprite', 'letterer_reference.h')
    with open(path, 'w') as f:
        f.write('\n'.join(out))


if __name__ == '__main__':
    main()
