#!/usr/bin/env python3
"""Reads what calvoria_message_peer wrote into the folder given, with the
standard library alone: the "save" element of a message's log entry
(log_save.xml, UTF-8 XML), whose message element holds the message on
display and whose thread is waiting in the msg tag; and the read marks
(read_marks.txt), each key's Base64 text decoded into bytes whose bits,
most significant first, are exactly the indexes marked."""
import base64
import sys
import xml.etree.ElementTree as ET


def check_log_save(folder, failures):
    with open(folder + '/log_save.xml', 'rb') as f:
        root = ET.fromstring(f.read().decode('utf-8'))
    if root.tag != 'save':
        failures.append(f'log save root {root.tag!r}')
        return
    tags = [child.tag for child in root]
    if tags != ['threads', 'core', 'variables', 'message']:
        failures.append(f'log save children {tags!r}')
        return
    message = root.find('message')
    expected = {'face': 'face/ann.qdi', 'name': 'アン', 'message': 'こんにちは & <世界>', 'selector': '0'}
    for name, value in expected.items():
        if message.get(name) != value:
            failures.append(f'message {name}={message.get(name)!r}, expected {value!r}')
    threads = root.find('threads')
    if [t.get('name') for t in threads] != ['main']:
        failures.append('log save threads differ')
        return
    storage = threads[0].find('local_storage')
    waits = [] if storage is None else [c for c in storage if c.tag == 'msg']
    if len(waits) != 1 or waits[0].get('tick_start') is None:
        failures.append('the saved thread does not wait in msg')


def marked_bits(data):
    return [8 * i + bit for i, byte in enumerate(data) for bit in range(8) if byte & (0x80 >> bit)]


def check_read_marks(folder, failures):
    with open(folder + '/read_marks.txt', encoding='utf-8') as f:
        lines = [line.rstrip('\n') for line in f if line.strip()]
    if len(lines) != 3:
        failures.append(f'{len(lines)} read-mark lines')
    for line in lines:
        key, text, indexes = line.split('\t')
        wanted = sorted(int(i) for i in indexes.split(','))
        data = base64.b64decode(text, validate=True)
        if len(data) != wanted[-1] // 8 + 1:
            failures.append(f'{key}: {len(data)} bytes for index {wanted[-1]}')
        if marked_bits(data) != wanted:
            failures.append(f'{key}: bits {marked_bits(data)!r}, expected {wanted!r}')
        if base64.b64encode(data).decode('ascii') != text:
            failures.append(f'{key}: {text!r} is not the standard encoding of its bytes')


def main(folder):
    failures = []
    check_log_save(folder, failures)
    check_read_marks(folder, failures)
    for failure in failures:
        print('FAILED: ' + failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
