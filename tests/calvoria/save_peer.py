#!/usr/bin/env python3
"""Reads a saved scenario thread (thread.sav in the folder given) with the
standard library alone: a 32-bit little-endian byte count, then that many
bytes of UTF-8 XML holding one element; compares its children with the
frames the helper set up; then the saved kernel (kernel.sav): its threads
first, then one element per processor."""
import struct
import sys
import xml.etree.ElementTree as ET


def read_saved(path, class_tag=None):
    with open(path, 'rb') as f:
        data = f.read()
    (count,) = struct.unpack('<I', data[:4])
    if count != len(data) - 4:
        print(f'FAILED: count {count} for {len(data) - 4} bytes in {path}')
        return None
    text = data[4:].decode('utf-8')
    if class_tag is not None:
        # A class name with "::" is no name a namespace-aware reader takes:
        # the root's tag is checked as text and renamed before parsing.
        if not text.startswith('<' + class_tag) or not text.rstrip().endswith('</' + class_tag + '>'):
            print(f'FAILED: root of {path} is not {class_tag}')
            return None
        text = '<saved' + text[len(class_tag) + 1:].rstrip()[: -len(class_tag) - 3] + '</saved>'
    return ET.fromstring(text)


def check_kernel(folder, failures):
    root = read_saved(folder + '/kernel.sav', 'CalvoriaGL::CGLKernel')
    if root is None:
        failures.append('kernel.sav unreadable')
        return
    tags = [child.tag for child in root]
    if tags != ['threads', 'core']:
        failures.append(f'kernel children {tags!r}')
        return
    threads, core = root[0], root[1]
    if threads.get('next_thread_id') != '2':
        failures.append(f'next_thread_id {threads.get("next_thread_id")!r}')
    if [(t.tag, t.get('name'), t.get('thread_id')) for t in threads] != [('thread', 'main', '1')]:
        failures.append('kernel threads differ')
    if len(core) != 0 or core.attrib:
        failures.append('the core element is not empty')


def main(folder):
    root = read_saved(folder + '/thread.sav')
    if root is None:
        return 1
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
    check_kernel(folder, failures)
    for failure in failures:
        print('FAILED: ' + failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
