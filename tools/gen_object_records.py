#!/usr/bin/env python3
"""Writes tests/kovaragl/object_record_fixtures.h: object records of the
object save stream, built from the record layout alone.

A record is u32 n (UTF-16 code units of the class name; 0 for a null
object, and nothing follows), the name's units without terminator, u32 body
size (0x80000000 when the writer could not patch it), then the body.  All
numbers little-endian.

The test classes' bodies:
  ObjectTest::Node     u32 value, then one record (its child, or null)
  ObjectTest::Skimmer  reads 2 bytes of its body
  ObjectTest::Greedy   reads 8 bytes, whatever its body holds
  ObjectTest::Failing  reads 1 byte, then fails
  ObjectTest::Unknown  is registered nowhere
"""
import os
import struct

UNPATCHED = 0x80000000


def u32(v):
    return struct.pack('<I', v)


def record(name, body, patched=True):
    units = name.encode('utf-16-le')
    return u32(len(name)) + units + u32(len(body) if patched else UNPATCHED) + body


NULL = u32(0)


def node(value, child, patched=True):
    return record('ObjectTest::Node', u32(value) + child, patched)


FIXTURES = [
    ('kRecordNull', NULL, 'a null object'),
    ('kRecordEmptyBody', record('KovaraGL::KGLObject', b''), 'an object whose SaveObject writes nothing'),
    ('kRecordNested', node(1, node(2, node(3, NULL))), 'three nested nodes, their sizes patched'),
    ('kRecordNestedUnpatched', node(1, node(2, node(3, NULL, False), False), False),
     'the same written to a stream that cannot seek'),
    ('kRecordEmptyName', u32(0) + b'AB', 'a class name of length 0, then two bytes that are not read'),
    ('kRecordSkimmerThenNode', record('ObjectTest::Skimmer', b'abcdef') + node(7, NULL),
     'a body longer than its reader reads, then a node'),
    ('kRecordGreedyThenNode', record('ObjectTest::Greedy', b'ab') + node(9, NULL),
     'a body shorter than its reader reads, then a node'),
    ('kRecordUnknownInMiddle', node(1, NULL) + record('ObjectTest::Unknown', b'xyzzy') + node(3, NULL),
     'an unknown class between two nodes'),
    ('kRecordFailingInMiddle', node(1, NULL) + record('ObjectTest::Failing', b'qrs') + node(3, NULL),
     'a failing LoadObject between two nodes'),
]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, '..', 'tests', 'kovaragl', 'object_record_fixtures.h')
    lines = ['// Written by tools/gen_object_records.py; do not edit.',
             '// Object records built from the record layout alone.',
             '#pragma once', '', '#include <cstdint>', '', 'namespace ObjectRecordFixtures {', '',
             '// clang-format off', '']
    for name, data, what in FIXTURES:
        lines.append('// %s (%d bytes)' % (what, len(data)))
        lines.append('const uint8_t %s[] = {' % name)
        for i in range(0, len(data), 12):
            lines.append('    ' + ', '.join('0x%02X' % b for b in data[i:i + 12]) + ',')
        lines.append('};')
        lines.append('')
    lines.append('// clang-format on')
    lines.append('')
    lines.append('} // namespace ObjectRecordFixtures')
    with open(out, 'w', encoding='utf-8', newline='\n') as f:
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
