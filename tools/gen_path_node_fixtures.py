#!/usr/bin/env python3
"""Writes tests/threed/geometry/path_node_fixtures.h: path node blocks built
with Python's struct and base64 modules, independently of the engine, for the
node block's reading and writing tests.

Block: u32 tag 0x300, 0, count * 60 + 16, 0; u32 count, 0, 0, 0; then per
node nine little-endian floats (three vectors) and six u32 words.  The text
is standard Base64 with '=' padding.
"""
import base64
import os
import struct

NODES = [
    ((1.5, -2.25, 3.0), (0.125, 1e-3, -7.5), (100.0, 200.5, -300.25), (1, 2, 0xFFFFFFFF, 0x80000000, 42, 0xA1B2C3D4)),
    ((-0.0, 65504.0, 1.0 / 3.0), (3.4e38, -1.17549435e-38, 2.5), (0.0, 0.0, 1.0), (0, 7, 9, 11, 13, 0xFF00FF00)),
    ((9.0, 8.0, 7.0), (6.0, 5.0, 4.0), (3.0, 2.0, 1.0), (6, 5, 4, 3, 2, 1)),
]


def node_bytes(node):
    v0, v1, v2, words = node
    return struct.pack('<9f6I', *(v0 + v1 + v2 + words))


def block(nodes):
    head = struct.pack('<4I', 0x300, 0, len(nodes) * 60 + 16, 0) + struct.pack('<4I', len(nodes), 0, 0, 0)
    return head + b''.join(node_bytes(n) for n in nodes)


def float_bits(v):
    return '0x%08X' % struct.unpack('<I', struct.pack('<f', v))[0]


def main():
    data = block(NODES)
    text = base64.b64encode(data).decode('ascii')
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = os.path.join(root, 'tests', 'threed', 'geometry', 'path_node_fixtures.h')
    with open(path, 'w', encoding='utf-8', newline='\n') as out:
        out.write('// Written by tools/gen_path_node_fixtures.py; do not edit.\n')
        out.write('#pragma once\n\n#include <cstdint>\n\n// clang-format off\nnamespace path_node_fixtures {\n\n')
        out.write('constexpr uint32_t kNodeCount = %d;\n\n' % len(NODES))
        out.write('// Per node: nine float bit patterns, then the six words.\n')
        out.write('constexpr uint32_t kNodes[%d][15] = {\n' % len(NODES))
        for v0, v1, v2, words in NODES:
            fields = [float_bits(v) for v in v0 + v1 + v2] + ['0x%08X' % w for w in words]
            out.write('    {%s},\n' % ', '.join(fields))
        out.write('};\n\n')
        out.write('constexpr uint8_t kBlock[%d] = {\n' % len(data))
        for j in range(0, len(data), 16):
            out.write('    ' + ', '.join('0x%02X' % b for b in data[j:j + 16]) + ',\n')
        out.write('};\n\n')
        out.write('constexpr const wchar_t *kText =\n')
        for j in range(0, len(text), 76):
            out.write('    L"%s"\n' % text[j:j + 76])
        out.write('    ;\n\n} // namespace path_node_fixtures\n// clang-format on\n')


if __name__ == '__main__':
    main()
