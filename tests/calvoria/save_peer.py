#!/usr/bin/env python3
"""Reads a saved scenario thread (thread.sav in the folder given) with the
standard library alone: a 32-bit little-endian byte count, then that many
bytes of UTF-8 XML holding one element; compares its children with the
frames the helper set up."""
import struct
import sys
import xml.etree.ElementTree as ET


def main(folder):
    with open(folder + '/thread.sav', 'rb') as f:
        data = f.read()
    (count,) = struct.unpack('<I', data[:4])
    if count != len(data) - 4:
        print(f'FAILED: count {count} for {len(data) - 4} bytes')
        return 1
    root = ET.fromstring(data[4:].decode('utf-8'))
    expected = [
        ('stack', {'ip': '0', 'ctrl': 'no_interrupt', 'module': 'nest.xmlcgl', 'code_nest': '0,0,0,0'}),
        ('microcodes', {'queue_count': '0'}),
        ('stack', {'ip': '1', 'ctrl': 'called', 'module': 'nest.xmlcgl', 'code_nest': '0,0,0'}),
        ('stack', {'ip': '1', 'ctrl': 'loop', 'module': 'nest.xmlcgl', 'code_nest': '0,0'}),
        ('stack', {'ip': '1', 'ctrl': 'thread', 'module': 'nest.xmlcgl', 'code_nest': '0'}),
        ('local_storage', {}),
    ]
    got = [(child.tag, dict(child.attrib)) for child in root]
    failures = []
    if root.tag != 'thread':
        failures.append(f'root tag {root.tag!r}')
    for name, value in (('name', 'peer'), ('status', 'execute'), ('frame_timeout', '100'), ('thread_id', '0')):
        if root.get(name) != value:
            failures.append(f'attribute {name}={root.get(name)!r}, expected {value!r}')
    if got != expected:
        failures.append(f'children {got!r}, expected {expected!r}')
    microcodes = root.find('microcodes')
    if microcodes is None or [(c.tag, dict(c.attrib)) for c in microcodes] != [('wait', {'time': '30'})]:
        failures.append('microcodes differ')
    for failure in failures:
        print('FAILED: ' + failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
