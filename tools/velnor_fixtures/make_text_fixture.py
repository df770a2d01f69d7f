#!/usr/bin/env python3
"""Writes tests/velnor/text_fixture.inc: the text peers of the String
encoding members and of StringParser.

- 200 seeded texts over ASCII, JIS X 0208 level-1 kanji, hiragana and
  katakana (half-width katakana in the texts that are not ISO-2022-JP),
  encoded by Python's codecs as cp932, euc_jp, iso2022_jp, utf-8 and
  utf-16-le behind FF FE, each form with the code the candidate scan gives
  it (a transcription of the scan below);
- 500 random byte strings with their Base64 (base64.b64encode) and upper-case
  hexadecimal (binascii.hexlify) texts;
- 1,000 seeded integers formatted by Python's %d, %5d, %X and %o (%X only for
  values that are not negative, where the forms coincide);
- numbers written in radices 2, 8, 10 and 16 with their suffixes and with
  "0x", and their values from int(text, base);
- 100 records written by csv.writer and the fields csv.reader reads back.
"""
import base64
import binascii
import csv
import io
import os
import random

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'velnor', 'text_fixture.inc')

FORMS = ['cp932', 'euc_jp', 'iso2022_jp', 'utf-8', 'utf-16-le']


def kanji_level1():
    chars = []
    for row in range(0x30, 0x50):
        for cell in range(0x21, 0x7F):
            if row == 0x4F and cell > 0x53:
                break
            chars.append(bytes([row | 0x80, cell | 0x80]).decode('euc_jp'))
    return chars


def scan(data):
    """The candidate scan: the code of the character set the bytes leave."""
    if len(data) == 0 or data[:3] == b'\xef\xbb\xbf':
        return 1
    if data[:2] == b'\xff\xfe':
        return 4
    sjis = utf8 = iso = euc = True
    pair = trail = escape = False
    expected = 0
    for i, byte in enumerate(data):
        if sum((sjis, utf8, iso, euc)) <= 1:
            break
        if byte >= 0x80:
            iso = False
            if byte >= 0xA0 or byte in (0x8E, 0x8F):
                pair = not pair
            else:
                euc = False
            if trail:
                if byte >= 0xFD:
                    sjis = False
                trail = False
            else:
                if byte >= 0xF0:
                    sjis = False
                trail = byte <= 0x9F or byte >= 0xE0
            if utf8:
                if expected > 0:
                    expected -= 1
                else:
                    expected = 1
                    bit = 0x20
                    while bit and byte & bit:
                        expected += 1
                        bit >>= 1
        else:
            if trail and byte < 0x40:
                sjis = False
            if pair:
                euc = False
            if expected > 0:
                utf8 = False
            if iso and byte == 0x1B and data[i + 1:i + 3] == b'$B':
                escape = True
            pair = trail = False
    if iso and escape:
        return 2
    if sjis and utf8 and euc:
        return 1
    if euc:
        return 3
    if sjis:
        return 0
    if utf8:
        return 1
    return -1


def c_list(values, fmt, per_line=16):
    rows = []
    for i in range(0, len(values), per_line):
        rows.append('    ' + ', '.join(fmt % v for v in values[i:i + per_line]) + ',')
    return rows or ['    0,']


def texts(rnd, lines):
    kanji = kanji_level1()
    kana = [chr(c) for c in range(0x3041, 0x3094)] + [chr(c) for c in range(0x30A1, 0x30F7)]
    half = [chr(c) for c in range(0xFF61, 0xFFA0)]
    ascii_chars = [chr(c) for c in range(0x20, 0x7F)]
    units, data, rows = [], [], []
    for n in range(200):
        with_half = n % 4 == 3
        pools = [ascii_chars, kanji, kana] + ([half] if with_half else [])
        text = ''.join(rnd.choice(rnd.choice(pools)) for _ in range(rnd.randint(1, 24)))
        unit_start = len(units)
        units.extend(ord(c) for c in text)
        cells = []
        for form in FORMS:
            if form == 'iso2022_jp' and with_half:
                cells.append((0, -1, -1))
                continue
            encoded = text.encode(form)
            if form == 'utf-16-le':
                encoded = b'\xff\xfe' + encoded
            cells.append((len(data), len(encoded), scan(encoded)))
            data.extend(encoded)
        rows.append('    {%d, %d, {%s}, {%s}, {%s}},' %
                    (unit_start, len(text), ', '.join(str(c[0]) for c in cells), ', '.join(str(c[1]) for c in cells),
                     ', '.join(str(c[2]) for c in cells)))
    lines.append('// Each text: its units, then per form (cp932, euc_jp, iso2022_jp, utf-8, utf-16 behind')
    lines.append('// FF FE) the start and length of its bytes (-1: not in that set) and the scan\'s code.')
    lines.append('struct TextPeer')
    lines.append('{')
    lines.append('    uint32_t nUnitStart, nUnits;')
    lines.append('    uint32_t anStart[5];')
    lines.append('    int32_t anLength[5];')
    lines.append('    int32_t anDetected[5];')
    lines.append('};')
    lines.append('const uint16_t s_aTextUnits[] = {')
    lines.extend(c_list(units, '0x%04X'))
    lines.append('};')
    lines.append('const uint8_t s_abTextBytes[] = {')
    lines.extend(c_list(data, '0x%02X'))
    lines.append('};')
    lines.append('const TextPeer s_aTextPeers[] = {')
    lines.extend(rows)
    lines.append('};')


def c_text(text):
    # A hexadecimal escape ends its literal, so that no digit after it joins it.
    return 'L"' + ''.join(c if c.isalnum() or c in ' +/=' else '\\x%04X" L"' % ord(c) for c in text) + '"'


def byte_texts(rnd, lines):
    data, rows = [], []
    for _ in range(500):
        blob = bytes(rnd.getrandbits(8) for _ in range(rnd.randint(0, 40)))
        rows.append('    {%d, %d, L"%s", L"%s"},' %
                    (len(data), len(blob), base64.b64encode(blob).decode('ascii'),
                     binascii.hexlify(blob).decode('ascii').upper()))
        data.extend(blob)
    lines.append('struct BytePeer')
    lines.append('{')
    lines.append('    uint32_t nStart, nLength;')
    lines.append('    const wchar_t *pwszBase64;')
    lines.append('    const wchar_t *pwszHex;')
    lines.append('};')
    lines.append('const uint8_t s_abPeerBytes[] = {')
    lines.extend(c_list(data, '0x%02X'))
    lines.append('};')
    lines.append('const BytePeer s_aBytePeers[] = {')
    lines.extend(rows)
    lines.append('};')


def integers(rnd, lines):
    rows = []
    for _ in range(1000):
        value = rnd.choice([rnd.randint(-99999, 99999), rnd.randint(-2**40, 2**40), rnd.randint(0, 2**62)])
        hex_text = '%X' % value if value >= 0 else ''
        rows.append('    {(int64_t)%dLL, L"%d|%5d|%s|%o"},' % (value, value, value, hex_text, value))
    lines.append('// Each integer with "%d|%5d|%X|%o" as Python formats it (no %X for a negative one).')
    lines.append('struct IntegerPeer')
    lines.append('{')
    lines.append('    int64_t nValue;')
    lines.append('    const wchar_t *pwszText;')
    lines.append('};')
    lines.append('const IntegerPeer s_aIntegerPeers[] = {')
    lines.extend(rows)
    lines.append('};')


def radix_numbers(rnd, lines):
    rows = []
    digits = '0123456789ABCDEF'
    for _ in range(400):
        base, suffix, number_type = rnd.choice([(2, 'b', 2), (8, 'o', 8), (10, 't', 10), (16, 'h', 16),
                                                (16, '0x', 272)])
        value = rnd.randint(0, 2**40)
        text, v = '', value
        while True:
            text = digits[v % base] + text
            v //= base
            if v == 0:
                break
        if base == 16 and rnd.random() < 0.5:
            text = text.lower()
        if suffix == '0x':
            written = '0x' + text
        else:
            # A hexadecimal number that opens with a letter needs a digit first.
            if base == 16 and not text[0].isdigit():
                text = '0' + text
            written = text + rnd.choice([suffix, suffix.upper()])
        assert int(text, base) == value
        rows.append('    {L"%s", %d, (int64_t)%dLL},' % (written, number_type, int(text, base)))
    lines.append('struct RadixPeer')
    lines.append('{')
    lines.append('    const wchar_t *pwszText;')
    lines.append('    int32_t nType;')
    lines.append('    int64_t nValue;')
    lines.append('};')
    lines.append('const RadixPeer s_aRadixPeers[] = {')
    lines.extend(rows)
    lines.append('};')


def csv_records(rnd, lines):
    alphabet = 'ab xyz,"' + '12'
    rows = []
    for _ in range(100):
        fields = [''.join(rnd.choice(alphabet) for _ in range(rnd.randint(0, 6))) for _ in range(rnd.randint(2, 5))]
        out = io.StringIO()
        csv.writer(out).writerow(fields)
        record = out.getvalue()
        read = next(csv.reader(io.StringIO(record)))
        assert read == fields
        rows.append('    {%s, %s},' % (c_text(record), c_text('|'.join(read))))
    lines.append('// Each record as csv.writer writes it and its fields joined by "|" as csv.reader reads them.')
    lines.append('struct CsvPeer')
    lines.append('{')
    lines.append('    const wchar_t *pwszRecord;')
    lines.append('    const wchar_t *pwszFields;')
    lines.append('};')
    lines.append('const CsvPeer s_aCsvPeers[] = {')
    lines.extend(rows)
    lines.append('};')


def main():
    rnd = random.Random(179)
    lines = ['// Written by tools/velnor_fixtures/make_text_fixture.py; do not edit.', '']
    texts(rnd, lines)
    byte_texts(rnd, lines)
    integers(rnd, lines)
    radix_numbers(rnd, lines)
    csv_records(rnd, lines)
    with open(OUT, 'w', encoding='utf-8', newline='\n') as f:
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
