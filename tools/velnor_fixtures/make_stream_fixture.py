#!/usr/bin/env python3
"""Writes tests/velnor/stream_fixture.inc: values and their little-endian
bytes as Python's struct packs them, for the stream classes' readers and
writers, and texts in the stored UTF-8 form (each UTF-16 unit encoded on its
own, so a surrogate pair becomes two three-byte sequences).

1,000 seeded values per form (<b, <B, <h, <H, <i, <q, <f, <d), reals as bit
patterns; 200 random texts with characters above U+FFFF among them; one
text in real four-byte UTF-8, which must read back as its surrogate pair.
"""
import os
import random
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'velnor', 'stream_fixture.inc')

FORMS = [
    # name, struct form, value generator, C type of the values, C text of a value
    ('Int8', '<b', lambda r: r.randint(-128, 127), 'int64_t', str),
    ('Uint8', '<B', lambda r: r.randint(0, 255), 'int64_t', str),
    ('Int16', '<h', lambda r: r.randint(-32768, 32767), 'int64_t', str),
    ('Uint16', '<H', lambda r: r.randint(0, 65535), 'int64_t', str),
    ('Int32', '<i', lambda r: r.randint(-2**31, 2**31 - 1), 'int64_t', lambda v: '(int64_t)%dLL' % v),
    ('Int64', '<q', lambda r: r.randint(-2**63, 2**63 - 1), 'int64_t',
     lambda v: '(int64_t)0x%016XULL' % (v & 0xFFFFFFFFFFFFFFFF)),
]


def c_bytes(data):
    return ', '.join('0x%02X' % b for b in data)


def stored_utf8(text):
    units = text.encode('utf-16-le')
    out = b''
    for i in range(0, len(units), 2):
        out += units[i:i + 2].decode('utf-16-le', 'surrogatepass').encode('utf-8', 'surrogatepass')
    return out


def main():
    rnd = random.Random(178)
    lines = ['// Written by tools/velnor_fixtures/make_stream_fixture.py; do not edit.', '']
    for name, form, make, ctype, text in FORMS:
        values = [make(rnd) for _ in range(1000)]
        data = b''.join(struct.pack(form, v) for v in values)
        lines.append('const %s s_a%sValues[] = {%s};' % (ctype, name, ', '.join(text(v) for v in values)))
        lines.append('const uint8_t s_ab%sBytes[] = {%s};' % (name, c_bytes(data)))
    # Reals: random bit patterns that are not NaN, so that equality holds.
    floats = []
    while len(floats) < 1000:
        bits = rnd.getrandbits(32)
        value, = struct.unpack('<f', struct.pack('<I', bits))
        if value == value:
            floats.append(bits)
    doubles = []
    while len(doubles) < 1000:
        bits = rnd.getrandbits(64)
        value, = struct.unpack('<d', struct.pack('<Q', bits))
        if value == value:
            doubles.append(bits)
    # The float values as doubles written with writeFloat round back to
    # themselves, so the file bytes are the same patterns.
    lines.append('const uint32_t s_aFloatBits[] = {%s};' % ', '.join('0x%08Xu' % b for b in floats))
    lines.append('const uint8_t s_abFloatBytes[] = {%s};' %
                 c_bytes(b''.join(struct.pack('<f', struct.unpack('<f', struct.pack('<I', b))[0]) for b in floats)))
    lines.append('const uint64_t s_aDoubleBits[] = {%s};' % ', '.join('0x%016XULL' % b for b in doubles))
    lines.append('const uint8_t s_abDoubleBytes[] = {%s};' %
                 c_bytes(b''.join(struct.pack('<d', struct.unpack('<d', struct.pack('<Q', b))[0]) for b in doubles)))
    # Texts: units and the stored record (count, then the bytes).
    lines.append('struct StreamFixtureText')
    lines.append('{')
    lines.append('    const wchar_t *m_pwszText;')
    lines.append('    uint32_t m_nUnits;')
    lines.append('    const uint8_t *m_pbRecord;')
    lines.append('    uint32_t m_nRecord;')
    lines.append('};')
    texts = []
    for i in range(200):
        chars = []
        for _ in range(rnd.randint(0, 12)):
            kind = rnd.randint(0, 3)
            if kind == 0:
                chars.append(chr(rnd.randint(0x20, 0x7E)))
            elif kind == 1:
                chars.append(chr(rnd.randint(0x80, 0x7FF)))
            elif kind == 2:
                c = rnd.randint(0x800, 0xFFFF)
                chars.append(chr(c if not 0xD800 <= c <= 0xDFFF else 0x3042))
            else:
                chars.append(chr(rnd.randint(0x10000, 0x10FFFF)))
        texts.append(''.join(chars))
    for i, text in enumerate(texts):
        units = text.encode('utf-16-le')
        unit_list = [units[k] | (units[k + 1] << 8) for k in range(0, len(units), 2)]
        data = stored_utf8(text)
        record = struct.pack('<I', len(data)) + data
        lines.append('const wchar_t s_awText%d[] = {%s};' % (i, ', '.join('0x%04X' % u for u in unit_list + [0])))
        lines.append('const uint8_t s_abText%d[] = {%s};' % (i, c_bytes(record)))
    lines.append('const StreamFixtureText s_aTexts[] = {')
    for i, text in enumerate(texts):
        lines.append('    {s_awText%d, %d, s_abText%d, sizeof(s_abText%d)},' %
                     (i, len(text.encode('utf-16-le')) // 2, i, i))
    lines.append('};')
    real = '\U0001F600'.encode('utf-8')
    lines.append('// U+1F600 in real four-byte UTF-8 behind its count.')
    lines.append('const uint8_t s_abFourByteRecord[] = {%s};' % c_bytes(struct.pack('<I', len(real)) + real))
    with open(OUT, 'w', newline='\n') as f:
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
