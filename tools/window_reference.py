#!/usr/bin/env python3
"""Writes tests/qvxxs_natives/window_reference_data.h: the client area the
window natives' paint test fills through the window's render context (its
left half one colour, its right half the other) as the exact rectangles it
is made of, and the saved form of a window object opened with a known record
(parameters, caption, stereo mode, frame, interfaces), packed field by
field with struct, for the window tests to compare with exactly.

usage: window_reference.py [OUTPUT]
"""
import struct
import sys

WIDTH, HEIGHT = 160, 96
LEFT, RIGHT = 0xFFFF0000, 0xFF0000FF

# The record the saved-form test opens its window with.
STATE_WINDOW = 2
STYLE = 1  # a layered window
OPTIONAL_FLAGS = 0x109
LAYOUT = (0, 40, 30)
CAPTION = '記録 window'
FRAME_FLAGS, FRAME_COLOUR = 1, 0x123456


def picture():
    return [[LEFT if x < WIDTH // 2 else RIGHT for x in range(WIDTH)] for y in range(HEIGHT)]


def picture_rectangles(rows):
    # Each colour's bounding box, which must hold that colour alone: the
    # picture is exact rectangles.
    boxes = {}
    for y, row in enumerate(rows):
        for x, colour in enumerate(row):
            x0, y0, x1, y1 = boxes.get(colour, (x, y, x, y))
            boxes[colour] = (min(x0, x), min(y0, y), max(x1, x), max(y1, y))
    for colour, (x0, y0, x1, y1) in boxes.items():
        assert all(rows[y][x] == colour for y in range(y0, y1 + 1) for x in range(x0, x1 + 1))
    return [(x0, y0, x1 - x0 + 1, y1 - y0 + 1, colour) for colour, (x0, y0, x1, y1) in boxes.items()]


def text(value):
    units = value.encode('utf-16-le')
    return struct.pack('<I', len(units) // 2) + units


def saved_window():
    # nState, nCooperationLevel, nWidth, nHeight, nThird, nFourth, nStyle,
    # nReserved1, nOptionalFlags, nParent, layout[3], bChangePhysicalMode,
    # bZBuffer, six reserved bytes.
    params = struct.pack('<IiiiiiIIQI3IBB6x', STATE_WINDOW, 0, WIDTH, HEIGHT, 0, 0, STYLE, 0, OPTIONAL_FLAGS, 0,
                         *LAYOUT, 0, 0)
    assert len(params) == 64
    frame = struct.pack('<II5I', FRAME_FLAGS, FRAME_COLOUR, 0, 0, 0, 0, 0)
    assert len(frame) == 28
    interfaces = struct.pack('<16I', *([0] * 16))
    return params + text(CAPTION) + text('') + struct.pack('<q', 0) + frame + interfaces


def byte_rows(data):
    return ',\n'.join('    ' + ', '.join('0x%02X' % b for b in data[i:i + 16]) for i in range(0, len(data), 16))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else 'tests/qvxxs_natives/window_reference_data.h'
    lines = [
        '// Written by tools/window_reference.py: the painted client area of the',
        '// window tests and the saved form of a window object, packed with',
        "// Python's struct.  Do not edit.",
        '#pragma once',
        '',
        '#include <cstdint>',
        '',
        'namespace window_reference {',
        '',
        'const int kWidth = %d, kHeight = %d;' % (WIDTH, HEIGHT),
        '// The picture as rectangles: x, y, width, height, the colour 0xAARRGGBB.',
        'const uint32_t kPictureRectangles[][5] = {',
    ]
    lines += ['    {%d, %d, %d, %d, 0x%08Xu},' % r for r in picture_rectangles(picture())]
    lines += [
        '};',
        '',
        '// The saved window: %dx%d, style %d, optional flags 0x%X, layout %s, the' %
        (WIDTH, HEIGHT, STYLE, OPTIONAL_FLAGS, ' '.join(str(v) for v in LAYOUT)),
        '// caption below, frame flags %d and colour 0x%06X, no images, no interfaces.' % (FRAME_FLAGS, FRAME_COLOUR),
        'const wchar_t kCaption[] = L"%s";' % CAPTION,
        'const uint8_t kSavedWindow[] = {',
        byte_rows(saved_window()),
        '};',
        '',
        '} // namespace window_reference',
        '',
    ]
    with open(out, 'w', encoding='utf-8') as f:
        f.write('\n'.join(lines))


if __name__ == '__main__':
    main()
