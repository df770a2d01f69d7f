#!/usr/bin/env python3
"""Writes tests/kovaraglx/sprite/sprite_multi_view_reference.h: the eye
transforms that the multi-view sprite's SetViewTransformsForPoint gives, and
SecondaryBuffer bodies built from their layout alone.

Eye transforms, per eye, in single precision (every product, sum and
quotient rounded to float32):
  A = the sprite's placement (m0..m5 computed in double from the parameter
      block and stored as float32, as the sprite layer places sprites);
  N = R^-1 as the adjugate times 1/det (a non-finite reciprocal counts as
      0), u = N (p - T), each row summed left to right;
  u.z <= 1e-6 for either eye: no transforms (the call answers 1);
  X = u.x s / u.z + cx - a.x k.x, Y = u.y s / u.z + cy - a.y k.y;
  the inverse of A's linear part, with det = a22 a11 - a21 a12 inverted only
  when |det| > 1e-8 (ia = a22 k, ib = -a21 k, ic = -a12 k, id = a11 k);
  V = (ia kx, ib kx, ic ky, id ky, ia (X - A.e) + ic (Y - A.f),
       ib (X - A.e) + id (Y - A.f)).

SecondaryBuffer body (little-endian): u32 options (0x10 wide flags, 0x1
second image, 0x2 depth image, 0x4 fill back), u32 kind, u32 fill colour,
u64 buffer flags (u32 without 0x10), u32 format, bits, width, height, u32
state (0x1 enabled, 0x2 created), u32 second width and height, 12 float32
transforms (a, b, c, d, e, f for each eye).
"""
import math
import os
import struct

RADIANS = 0.017453292519943295
FORMAT_ARGB = 0x4000001


def f32(v):
    return struct.unpack('<f', struct.pack('<f', v))[0]


def bits(v):
    return struct.unpack('<I', struct.pack('<f', v))[0]


def placement(sprite):
    x, y, cx, cy, zx, zy, angle = sprite
    a = angle * RADIANS
    m0, m1 = math.cos(a) * zx, math.sin(a) * zx
    # The sprites here keep the default cross angle of 90 degrees.
    b = a + 90 * RADIANS
    m2, m3 = math.cos(b) * zy, math.sin(b) * zy
    return [f32(m) for m in (m0, m1, m2, m3, x - m0 * cx - m2 * cy, y - m1 * cx - m3 * cy)]


def mul(a, b):
    return f32(f32(a) * f32(b))


def add(a, b):
    return f32(f32(a) + f32(b))


def sub(a, b):
    return f32(f32(a) - f32(b))


def div(a, b):
    return f32(f32(a) / f32(b))


def eye_transform(a, eye, point, anchor, scale):
    r, t, centre, s = eye
    r = [[f32(v) for v in row] for row in r]
    adj = [
        [sub(mul(r[1][1], r[2][2]), mul(r[1][2], r[2][1])), sub(mul(r[0][2], r[2][1]), mul(r[0][1], r[2][2])),
         sub(mul(r[0][1], r[1][2]), mul(r[0][2], r[1][1]))],
        [sub(mul(r[1][2], r[2][0]), mul(r[1][0], r[2][2])), sub(mul(r[0][0], r[2][2]), mul(r[0][2], r[2][0])),
         sub(mul(r[0][2], r[1][0]), mul(r[0][0], r[1][2]))],
        [sub(mul(r[1][0], r[2][1]), mul(r[1][1], r[2][0])), sub(mul(r[0][1], r[2][0]), mul(r[0][0], r[2][1])),
         sub(mul(r[0][0], r[1][1]), mul(r[0][1], r[1][0]))],
    ]
    det = add(add(mul(r[0][0], adj[0][0]), mul(r[0][1], adj[1][0])), mul(r[0][2], adj[2][0]))
    inv = div(1.0, det) if det != 0 else 0.0
    if math.isinf(inv) or math.isnan(inv):
        inv = 0.0
    d = [sub(point[i], t[i]) for i in range(3)]
    u = []
    for i in range(3):
        n = [mul(adj[i][j], inv) for j in range(3)]
        u.append(add(add(mul(n[0], d[0]), mul(n[1], d[1])), mul(n[2], d[2])))
    if not u[2] > 1e-6:
        return None
    x = sub(add(div(mul(u[0], s), u[2]), centre[0]), mul(anchor[0], scale[0]))
    y = sub(add(div(mul(u[1], s), u[2]), centre[1]), mul(anchor[1], scale[1]))
    a11, a21, a12, a22, a13, a23 = a
    ldet = sub(mul(a22, a11), mul(a21, a12))
    k = div(1.0, ldet) if abs(ldet) > 1e-8 else ldet
    ia, ib, ic, idd = mul(a22, k), mul(-a21, k), mul(-a12, k), mul(a11, k)
    ex, ey = sub(x, a13), sub(y, a23)
    v = [mul(ia, scale[0]), mul(ib, scale[0]), mul(ic, scale[1]), mul(idd, scale[1]),
         add(mul(ia, ex), mul(ic, ey)), add(mul(ib, ex), mul(idd, ey))]
    return x, y, v


def rotation_y(degrees):
    c, s = math.cos(degrees * RADIANS), math.sin(degrees * RADIANS)
    return [[c, 0, s], [0, 1, 0], [-s, 0, c]]


IDENTITY = [[1, 0, 0], [0, 1, 0], [0, 0, 1]]
SKEWED = [[0.9, 0.1, 0.0], [-0.2, 1.1, 0.3], [0.05, -0.1, 0.95]]

# sprite (x, y, centre x, y, zoom x, y, angle), two eyes (rotation,
# position, projection centre, distance), point, anchor, scale.
CASES = [
    ((0, 0, 0, 0, 1, 1, 0),
     ((IDENTITY, (0.032, 0, 0), (320, 240), 500), (IDENTITY, (-0.032, 0, 0), (320, 240), 500)),
     (0, 0, 2), (64, 32), (0.5, 0.5)),
    ((40, 30, 8, 4, 2, 1.5, 30),
     ((rotation_y(5), (0.03, 0.1, -0.2), (640, 360), 700), (rotation_y(-5), (-0.03, 0.1, -0.2), (632, 360), 700)),
     (0.25, -0.5, 3), (100, 50), (0.75, 1.25)),
    ((-12.5, 7.25, 3, 5, 0.5, 0.5, -60),
     ((SKEWED, (1, 2, -3), (100, 80), 250.5), (rotation_y(12), (1.1, 2, -3), (96, 80), 250.5)),
     (1.5, 2.5, 1.75), (16, 16), (2, 3)),
    # The point lies behind the second eye's plane.
    ((0, 0, 0, 0, 1, 1, 0),
     ((IDENTITY, (0, 0, 0), (0, 0), 100), (rotation_y(180), (0, 0, 0), (0, 0), 100)),
     (0, 0, 5), (0, 0), (1, 1)),
    # The point lies in the first eye's plane.
    ((5, 5, 0, 0, 1, 1, 0),
     ((IDENTITY, (0, 0, 5), (0, 0), 100), (IDENTITY, (0, 0, 0), (0, 0), 100)),
     (1, 1, 5), (0, 0), (1, 1)),
    # The point lies 1e-7 in front of the first eye's plane, nearer than
    # any projection is taken from.
    ((5, 5, 0, 0, 1, 1, 0),
     ((IDENTITY, (0, 0, 0), (0, 0), 100), (IDENTITY, (0, 0, -1), (0, 0), 100)),
     (1, 1, 1e-7), (0, 0), (1, 1)),
]


def secondary_body(wide, options, kind, fill, flags, fmt, depth, w, h, state, w2, h2, transforms):
    body = struct.pack('<III', options | (0x10 if wide else 0), kind, fill)
    body += struct.pack('<Q', flags) if wide else struct.pack('<I', flags)
    body += struct.pack('<7I', fmt, depth, w, h, state, w2, h2)
    for t in transforms:
        body += struct.pack('<6f', *t)
    return body


BODY_TRANSFORMS = [(1.5, 0.25, -0.5, 2.0, 10.0, -20.0), (0.75, 0.0, 0.0, 0.75, -3.5, 4.25)]

BODIES = [
    ('g_secondaryBody', secondary_body(True, 0x1 | 0x2 | 0x4, 2, 0xFF102030, 0x10008, FORMAT_ARGB, 32, 24, 12, 0x3,
                                       24, 12, BODY_TRANSFORMS),
     'created and enabled, stereo with a depth image and fill back'),
    ('g_secondaryBodySeparate', secondary_body(True, 0x1 | 0x2, 1, 0, 0x8, FORMAT_ARGB, 32, 20, 10, 0x2, 28, 6,
                                               BODY_TRANSFORMS),
     'created and disabled, the second eye 28 x 6'),
    ('g_secondaryBodyNarrow', secondary_body(False, 0x4, 1, 0x80FFFFFF, 0x8, FORMAT_ARGB, 32, 8, 8, 0x1, 0, 0,
                                             BODY_TRANSFORMS),
     'narrow flags, never created'),
]


def hexbytes(data, indent='    '):
    lines = []
    for i in range(0, len(data), 16):
        lines.append(indent + ', '.join('0x%02X' % b for b in data[i:i + 16]) + ',')
    return lines


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = os.path.join(root, 'tests', 'kovaraglx', 'sprite', 'sprite_multi_view_reference.h')
    out = [
        '// Generated by tools/gen_sprite_multi_view_reference.py: the eye transforms',
        '// of SetViewTransformsForPoint in single precision, and SecondaryBuffer',
        '// bodies built from their layout alone.',
        '#pragma once',
        '',
        '// clang-format off',
        '#include <cstdint>',
        '',
        'namespace kglx_test {',
        '',
        'struct MultiViewEye',
        '{',
        '    float rotation[3][3];',
        '    float position[3];',
        '    float center[2];',
        '    float distance;',
        '};',
        '',
        'struct MultiViewPointCase',
        '{',
        '    double sprite[7];',
        '    MultiViewEye eyes[2];',
        '    float point[3];',
        '    float anchor[2];',
        '    float scale[2];',
        '    // 0 when the transforms are set, 1 when the call fails.',
        '    int result;',
        '    // Per eye: the float32 bits of X, Y and the six fields of V.',
        '    uint32_t expected[2][8];',
        '};',
        '',
        'const MultiViewPointCase g_multiViewPointCases[] = {',
    ]

    def flt(v):
        return repr(float(f32(v))) + 'f'

    for sprite, eyes, point, anchor, scale in CASES:
        a = placement(sprite)
        results = [eye_transform(a, eye, point, anchor, scale) for eye in eyes]
        failed = any(r is None for r in results)
        out.append('    {{%s},' % ', '.join(repr(float(v)) for v in sprite))
        eye_texts = []
        for rot, pos, centre, dist in eyes:
            eye_texts.append('{{%s}, {%s}, {%s}, %s}' % (
                ', '.join('{%s}' % ', '.join(flt(v) for v in row) for row in rot),
                ', '.join(flt(v) for v in pos), ', '.join(flt(v) for v in centre), flt(dist)))
        out.append('     {%s},' % ', '.join(eye_texts))
        out.append('     {%s}, {%s}, {%s}, %d,' % (', '.join(flt(v) for v in point), ', '.join(flt(v) for v in anchor),
                                                  ', '.join(flt(v) for v in scale), 1 if failed else 0))
        rows = []
        for r in results:
            if failed or r is None:
                rows.append('{%s}' % ', '.join(['0x00000000'] * 8))
            else:
                x, y, v = r
                rows.append('{%s}' % ', '.join('0x%08X' % bits(c) for c in [x, y] + v))
        out.append('     {%s}},' % ', '.join(rows))
    out.append('};')
    out.append('')
    for name, body, note in BODIES:
        out.append('// %s' % note)
        out.append('const uint8_t %s[%d] = {' % (name, len(body)))
        out.extend(hexbytes(body))
        out.append('};')
        out.append('')
    out.append('} // namespace kglx_test')
    with open(path, 'w', encoding='utf-8') as header:
        header.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main()
