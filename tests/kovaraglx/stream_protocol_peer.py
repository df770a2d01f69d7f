#!/usr/bin/env python3
"""Peer of stream_protocol_peer_test.sh: the media-streaming wire built and
read with Python's standard library alone.

  stream_protocol_peer.py generate DIR   writes the peer's datagrams and
                                         DIR/peer_index.txt, DIR/expected.txt
  stream_protocol_peer.py compare DIR    checks the engine's files (ours_*)
                                         and its results.txt
"""
import base64
import hashlib
import re
import struct
import sys
import xml.etree.ElementTree as ET
import zlib


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def server(kind, seq, payload):
    return struct.pack('<IIIIQ', kind, len(payload), 0 if kind == 0 else crc(payload), 0, seq) + payload


def sound_payload(n, rate, ch, coded):
    # QMA packet header (version 1, lead, reserved, n), then the sound
    # information: version, transformation, architecture -2, channels,
    # rate, block sets, subband degree, total, lapping 1, bits 16.
    info = struct.pack('<IIiIIIIIII', 0x00020300, 5, -2, ch, rate, 0, 9, 0, 1, 16)
    return struct.pack('<BBHI', 1, 1, 0, n) + info + coded


def video_payload(w, h, first, count, diff, q, bits):
    return struct.pack('<IIIIIB3x', w, h, first, count, diff, q) + bits


def cursor_payload(x, y, flags, handle, w, h, hx, hy, shape):
    return struct.pack('<iiIIiiii', x, y, flags, handle, w, h, hx, hy) + shape


def command(body):
    return struct.pack('<II', len(body), crc(body)) + body


def document(tag, name, value):
    root = ET.Element('commands')
    ET.SubElement(root, tag, {name: value})
    return ET.tostring(root, encoding='utf-8', xml_declaration=True)


def peer_cases():
    """(kind, name, bytes, expected result line)."""
    cases = []
    snd = sound_payload(2048, 44100, 1, b'\x01\x02\x03')
    cases.append(('server', 'sound', server(1, 77, snd), '1 77 2048 44100 1 3'))
    cases.append(('server', 'sound_short', server(1, 78, snd[:47]), 'refused'))
    cases.append(('server', 'sound_samples', server(1, 79, sound_payload(65537, 22050, 2, b'')), 'refused'))
    off = server(1, 77, snd)
    cases.append(('server', 'length_minus', off[:-1], 'refused'))
    cases.append(('server', 'length_plus', off + b'\0', 'refused'))
    vid = video_payload(33, 40, 4, 100, 0, 1, b'\xAA' * 12)
    cases.append(('server', 'video', server(2, 12, vid), '2 12 33 40 4 5 1 12'))
    cases.append(('server', 'video_q3', server(2, 12, video_payload(33, 40, 0, 1, 0, 3, b'')), 'refused'))
    shape = bytes(range(3 * 2 * 4))
    cur = cursor_payload(-8, 9, 3, 0x1234, 3, 2, 0, 1, shape)
    cases.append(('server', 'cursor', server(3, 4, cur), '3 4 -8 9 3 3 2 0'))
    cases.append(('server', 'cursor_short', server(3, 5, cur[:-1]), 'refused'))
    cases.append(('server', 'cursor_wide', server(3, 6, cursor_payload(0, 0, 1, 0, 257, 1, 0, 0, b'')), 'refused'))
    cases.append(('server', 'login', server(0, 0, b''), '0 0'))
    body = document('login', 'token', 'AQIDBAUGBwgJCgsM')
    cases.append(('command', 'cmd_login', command(body), 'commands login=AQIDBAUGBwgJCgsM'))
    ack = document('sent_sound', 'id', format(0x1F00A, 'X'))
    cases.append(('command', 'cmd_ack', command(ack), 'commands sent_sound=1F00A'))
    bad = bytearray(command(body))
    bad[4] ^= 0x01
    cases.append(('command', 'cmd_crc', bytes(bad), 'refused'))
    cases.append(('command', 'cmd_minus', command(body)[:-1], 'refused'))
    cases.append(('command', 'cmd_plus', command(body) + b' ', 'refused'))
    return cases


def generate(folder):
    index, expected = [], []
    for kind, name, data, result in peer_cases():
        with open(f'{folder}/{name}.bin', 'wb') as f:
            f.write(data)
        index.append(f'{kind} {name}.bin\n')
        expected.append(f'{name}.bin {result}\n')
    with open(f'{folder}/peer_index.txt', 'w') as f:
        f.writelines(index)
    with open(f'{folder}/expected.txt', 'w') as f:
        f.writelines(expected)


def read(folder, name):
    with open(f'{folder}/{name}', 'rb') as f:
        return f.read()


def check_command(data, tag, name, value):
    length, stored = struct.unpack_from('<II', data)
    if len(data) != length + 8 or crc(data[8:]) != stored:
        return 'length or CRC'
    text = data[8:]
    if not text.startswith(b'<?xml') or b'encoding="utf-8"' not in text.split(b'?>')[0]:
        return 'declaration'
    root = ET.fromstring(text)
    if root.tag != 'commands' or len(root) != 1 or root[0].tag != tag or root[0].get(name) != value:
        return 'document ' + text.decode('utf-8', 'replace')
    return None


def compare(folder):
    failed = 0

    def expect(ok, what):
        nonlocal failed
        if not ok:
            print('FAILED:', what)
            failed = 1

    snd = sound_payload(1024, 22050, 2, b'\xDE\xAD\xBE\xEF\x01')
    expect(read(folder, 'ours_sound.bin') == server(1, 5, snd), 'sound datagram')
    expect(snd[:4] == b'\x01\x01\x00\x00', 'sound payload start')
    vid = video_payload(321, 17, 3, 40, 1, 2, bytes.fromhex('123456789ABCDEF0'))
    expect(read(folder, 'ours_video.bin') == server(2, 9, vid), 'video datagram')
    cur = cursor_payload(-3, 40, 3, 0x10011, 2, 2, 1, 0, bytes(i * 16 + 1 for i in range(16)))
    expect(read(folder, 'ours_cursor.bin') == server(3, 2, cur), 'cursor datagram')
    expect(read(folder, 'ours_login.bin') == bytes(24), 'login acknowledgement')
    problem = check_command(read(folder, 'ours_cmd_login.bin'), 'login', 'token', '8PHy8/T19vf4+fr7')
    expect(problem is None, f'login datagram: {problem}')
    problem = check_command(read(folder, 'ours_cmd_ack.bin'), 'sent_sound', 'id', 'ABC0123')
    expect(problem is None, f'sent_sound datagram: {problem}')
    challenge = bytes(0xF0 + i for i in range(12))
    greeting = read(folder, 'ours_greeting.txt')
    expect(re.fullmatch(rb'100 hello [A-Za-z0-9+/]{16}\n', greeting) is not None, f'greeting {greeting!r}')
    expect(greeting == b'100 hello ' + base64.b64encode(challenge) + b'\n', 'greeting challenge')
    digest = hashlib.md5('パスword'.encode('utf-8') + challenge).hexdigest().upper()
    expect(read(folder, 'ours_response.txt') == digest.encode() + b'\n', 'login response')

    with open(f'{folder}/expected.txt') as f:
        want = f.read().splitlines()
    with open(f'{folder}/results.txt') as f:
        got = f.read().splitlines()
    expect(len(want) == len(got), f'{len(got)} results for {len(want)} datagrams')
    for w, g in zip(want, got):
        expect(w == g, f'expected "{w}", the engine read "{g}"')
    return failed


if __name__ == '__main__':
    if sys.argv[1] == 'generate':
        generate(sys.argv[2])
        sys.exit(0)
    sys.exit(compare(sys.argv[2]))
