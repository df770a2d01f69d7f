#!/usr/bin/env python3
"""Peer of app_profile_peer_test.sh: checks the profiles app_profile_peer
wrote with Python's struct and xml.etree.

  app_profile_peer.py DIR COUNT

For each N: N.profile's first two little-endian words are the byte length
of N.text and the multiplier 0x2468ACE1 (the empty password masks nothing);
N.decoded, what the engine deciphered and decoded, equals N.text and
parses with the root `profile` and the values the helper set.
"""
import struct
import sys
import xml.etree.ElementTree as ET


def check(folder, n):
    with open(f'{folder}/{n}.profile', 'rb') as f:
        data = f.read()
    with open(f'{folder}/{n}.text', 'rb') as f:
        text = f.read()
    with open(f'{folder}/{n}.decoded', 'rb') as f:
        decoded = f.read()
    length, masked = struct.unpack('<II', data[:8])
    errors = []
    if length != len(text):
        errors.append(f'length word {length}, text has {len(text)} bytes')
    if masked != 0x2468ACE1:
        errors.append(f'multiplier word {masked:#x}')
    if decoded != text:
        errors.append('the decoded text differs from the written one')
    root = ET.fromstring(decoded)
    if root.tag != 'profile':
        errors.append(f'root {root.tag}')
    if root.find('game/options').get('volume') != str(80 + n):
        errors.append('volume')
    if root.find('game/progress').get('name') != 'セーブ <1> & "2"':
        errors.append('name')
    if abs(float(root.find('window').get('scale')) - 0.1 * n) > 1e-12:
        errors.append('scale')
    items = root.find('items')
    count = 0 if items is None else len(items)
    if count != n * 40:
        errors.append(f'{count} items')
    for i in range(count):
        if int(items[i].get('v'), 16) != i * 7919:
            errors.append(f'item {i}')
            break
    return errors


def main():
    folder, count = sys.argv[1], int(sys.argv[2])
    failed = 0
    for n in range(count):
        for error in check(folder, n):
            print(f'{n}: {error}')
            failed = 1
    print(f'{count} profiles checked, {"faults" if failed else "no faults"}')
    return failed


if __name__ == '__main__':
    sys.exit(main())
