#!/usr/bin/env python3
"""Writes tests/velnor/checksum_fixture.inc: peers for the checksum and
random generator script classes.

- 300 byte strings of 0 to 5,000 bytes, each drawn by xorshift32 from its
  seed (the test makes the same bytes), with zlib.crc32 and the upper-case
  hashlib.md5 digest of each.
- 20 generator seeds, each with 10,000 draws whose kind and range come from
  xorshift32 of the seed: quickInt with range 0, 1, below and above 2^24 or
  negative, or quickFloat with a real range.  The results (32-bit words, and
  the floats as IEEE doubles, little-endian) are folded into an MD5 digest;
  the first eight results of each seed stand beside it as text.
"""
import hashlib
import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'velnor', 'checksum_fixture.inc')


def xorshift32(state):
    state ^= (state << 13) & 0xFFFFFFFF
    state ^= state >> 17
    state ^= (state << 5) & 0xFFFFFFFF
    return state


def seeded_bytes(seed, length):
    out = bytearray()
    state = seed
    for _ in range(length):
        state = xorshift32(state)
        out.append(state >> 24)
    return bytes(out)


class Randomizer:
    def __init__(self, seed):
        seed &= 0xFFFFFFFF
        self.state = ((seed * 15813251 - 1550539417) ^ seed) & 0xFFFFFFFF

    def step(self):
        self.state = (self.state * 251 + 9685387) & 0xFFFFFFFF
        return self.state

    def quick_int(self, limit):
        state = self.step()
        limit &= 0xFFFFFFFF
        if limit == 0:
            return state
        if limit >= 0x1000000:
            return state % limit
        return (state >> 8) % limit

    def quick_float(self, limit):
        return (self.step() & 0xFFFFFF) * limit * 2.0 ** -24


def draw(kind_state):
    """The draw for one xorshift32 word: ('int', range as int32) or
    ('float', range)."""
    kind = kind_state % 6
    if kind == 0:
        return 'int', 0
    if kind == 1:
        return 'int', 1
    if kind == 2:
        return 'int', 1 + (kind_state >> 8) % 0xFFFFFF
    if kind == 3:
        return 'int', 0x1000000 + (kind_state >> 3) % 0x7EFFFFFF
    if kind == 4:
        return 'int', -1 - (kind_state >> 1) % 0x7FFFFFFF
    return 'float', ((kind_state >> 8) % 2001 - 1000) / 8.0


def main():
    lines = ['// Written by tools/velnor_fixtures/make_checksum_fixture.py; do not edit.', '',
             'struct ChecksumFixtureRow', '{', '    uint32_t m_nSeed;', '    uint32_t m_nLength;',
             '    uint32_t m_nCRC32;', '    const wchar_t *m_pwszMD5;', '};', '',
             'const ChecksumFixtureRow s_aChecksumRows[] = {']
    for i in range(300):
        seed = 0x9E3779B9 ^ (i * 2654435761) & 0xFFFFFFFF or 1
        length = (i * 7919) % 5001 if i > 2 else (0, 1, 5000)[i]
        data = seeded_bytes(seed, length)
        lines.append('    {0x%08XU, %d, 0x%08XU, L"%s"},' % (seed, length, zlib.crc32(data),
                                                               hashlib.md5(data).hexdigest().upper()))
    lines += ['};', '', 'struct RandomizerFixtureRow', '{', '    uint32_t m_nSeed;',
              '    const wchar_t *m_pwszFirst;', '    const wchar_t *m_pwszDigest;', '};', '',
              'const uint32_t s_nRandomizerDraws = 10000;', '', 'const RandomizerFixtureRow s_aRandomizerRows[] = {']
    for i in range(20):
        seed = (0x12345 + i * 0x3C6EF372) & 0xFFFFFFFF
        r = Randomizer(seed)
        kind_state = seed | 1
        md5 = hashlib.md5()
        first = []
        for n in range(10000):
            kind_state = xorshift32(kind_state)
            form, limit = draw(kind_state)
            if form == 'int':
                value = r.quick_int(limit)
                md5.update(struct.pack('<I', value))
                text = str(value)
            else:
                value = r.quick_float(limit)
                md5.update(struct.pack('<d', value))
                text = repr(value)
            if n < 8:
                first.append(text)
        lines.append('    {0x%08XU, L"%s", L"%s"},' % (seed, ' '.join(first), md5.hexdigest().upper()))
    lines.append('};')
    with open(OUT, 'w') as f:
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
