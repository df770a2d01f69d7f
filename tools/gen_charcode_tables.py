#!/usr/bin/env python3
"""Writes base/nsl_charcode_tables.cpp: the JIS <-> UTF-16 conversion tables.

The tables come from Python's standard codecs, so the build needs no data
files:
  - page 0 (single bytes) is fixed by the engine's rules;
  - rows 0x21-0x74 are code page 932 ("cp932"): JIS X 0208 with the code
    page's choices for the disputed cells, and the NEC special characters of
    row 0x2D without the nine cells that repeat symbols of row 0x22;
  - cells of rows 0x22, 0x26, 0x27, 0x29, 0x2A, 0x2B and 0x4F that are still
    empty take the JIS X 0212 character of the same cell ("euc_jp", three-byte
    form 0x8F row cell);
  - row 0x7F is the first row of the user-defined area, U+E000-U+E05D.
The reverse table maps every character back to its cell, the duplicate U+2116
to the NEC cell, and seven characters to their nearest cell.

Usage: gen_charcode_tables.py [output-file]   (standard output without one)
The output depends only on the codecs, so it is the same on every run.
"""

import sys
from collections import Counter

# NEC row cells that repeat mathematical symbols of row 0x22: left empty.
NEC_REPEATS = [0x2D70, 0x2D71, 0x2D72, 0x2D75, 0x2D76, 0x2D77, 0x2D7A, 0x2D7B, 0x2D7C]

# Rows where JIS X 0212 characters fill cells that the tables above leave empty.
FILL_ROWS = [0x22, 0x26, 0x27, 0x29, 0x2A, 0x2B, 0x4F]

# The JIS X 0212 tilde: the standard mappings disagree on it (U+007E or
# U+FF5E) and the table holds both characters already, so the cell stays empty.
FILL_SKIPPED = [0x2237]

# Characters without a cell of their own that map to the nearest one.
REVERSE_EXTRA = [
    (0x00A2, 0x2171), (0x00A3, 0x2172), (0x00A5, 0x005C), (0x00AC, 0x224C),
    (0x2016, 0x2142), (0x203E, 0x007E), (0x301C, 0x2141),
]

# A character the forward table holds twice: its reverse entry.
REVERSE_DUPLICATE = {0x2116: 0x2D62}


def shift_jis_bytes(code):
    row, cell = code >> 8, code & 0xFF
    trail = cell + (0x1F if row & 1 else 0x7D)
    if trail >= 0x7F:
        trail += 1
    lead = (row - 0x21) // 2 + 0x81
    if lead > 0x9F:
        lead += 0x40
    return bytes([lead, trail])


def decode_one(data, codec):
    try:
        text = data.decode(codec)
    except UnicodeDecodeError:
        return None
    assert len(text) == 1, (data, text)
    return ord(text)


def build_forward():
    forward = {}
    # Page 0.
    for byte in range(0x01, 0x80):
        forward[byte] = byte
    forward[0x80] = 0x0080
    forward[0xA0] = 0xF8F0
    for byte in range(0xA1, 0xE0):
        forward[byte] = 0xFF61 + byte - 0xA1
    forward[0xFD], forward[0xFE], forward[0xFF] = 0xF8F1, 0xF8F2, 0xF8F3

    # JIS X 0208 and the NEC row, as code page 932 has them.
    for row in range(0x21, 0x75):
        for cell in range(0x21, 0x7F):
            code = row << 8 | cell
            if code in NEC_REPEATS:
                continue
            unit = decode_one(shift_jis_bytes(code), "cp932")
            if unit is not None:
                forward[code] = unit
    base_cells = sum(1 for code in forward if code >= 0x100)

    # JIS X 0212 fill-ins.
    fills = 0
    for row in FILL_ROWS:
        for cell in range(0x21, 0x7F):
            code = row << 8 | cell
            if code in forward or code in FILL_SKIPPED:
                continue
            unit = decode_one(bytes([0x8F, row | 0x80, cell | 0x80]), "euc_jp")
            if unit is not None:
                forward[code] = unit
                fills += 1

    # First row of the user-defined area.
    for cell in range(0x21, 0x7F):
        forward[0x7F00 | cell] = 0xE000 + cell - 0x21
    return forward, base_cells, fills


def build_reverse(forward):
    reverse = {}
    for code in sorted(forward):
        reverse.setdefault(forward[code], code)
    for unit, code in REVERSE_DUPLICATE.items():
        reverse[unit] = code
    for unit, code in REVERSE_EXTRA:
        assert unit not in reverse, hex(unit)
        reverse[unit] = code
    return reverse


def check(forward, reverse, base_cells, fills):
    assert base_cells == 6953, base_cells
    assert fills == 308, fills
    counts = Counter(forward.values())
    duplicates = sorted(unit for unit, n in counts.items() if n > 1)
    assert duplicates == [0x2116], [hex(u) for u in duplicates]
    disputed = {0x2140: 0xFF3C, 0x2141: 0xFF5E, 0x2142: 0x2225, 0x215D: 0xFF0D,
                0x2171: 0xFFE0, 0x2172: 0xFFE1, 0x224C: 0xFFE2}
    for code, unit in disputed.items():
        assert forward[code] == unit, hex(code)
    for code, unit in ((0x222F, 0x02D8), (0x2271, 0x2116), (0x2A21, 0x00C1),
                       (0x2422, 0x3042)):
        assert forward[code] == unit, hex(code)
    assert 0 not in forward.values()
    assert all(not 0xD800 <= unit < 0xE000 for unit in reverse)


def pages(mapping):
    result = {}
    for key, value in mapping.items():
        result.setdefault(key >> 8, [0] * 256)[key & 0xFF] = value
    return result


def emit_pages(out, prefix, table):
    for page in sorted(table):
        values = table[page]
        out.append("const uint16_t %s%02X[256] = {" % (prefix, page))
        for start in range(0, 256, 16):
            out.append("    " + ", ".join("0x%04X" % v for v in values[start:start + 16]) + ",")
        out.append("};")
        out.append("")


def emit_index(out, name, prefix, table):
    out.append("NSL_EXTERN_C NSL_EXPORT const uint16_t *const %s[256] = {" % name)
    for start in range(0, 256, 8):
        entries = []
        for page in range(start, start + 8):
            entries.append("%s%02X" % (prefix, page) if page in table else "nullptr")
        out.append("    " + ", ".join(entries) + ",")
    out.append("};")


def main():
    forward, base_cells, fills = build_forward()
    reverse = build_reverse(forward)
    check(forward, reverse, base_cells, fills)
    forward_pages = pages(forward)
    reverse_pages = pages(reverse)

    out = [
        "// JIS code <-> UTF-16 conversion tables, written by tools/gen_charcode_tables.py",
        "// from the standard cp932 and euc_jp mappings.  Regenerate instead of editing:",
        "//   python3 tools/gen_charcode_tables.py base/nsl_charcode_tables.cpp",
        "// %d forward cells (%d JIS X 0208 and NEC, %d JIS X 0212 fill-ins), %d reverse entries."
        % (len(forward), base_cells, fills, len(reverse)),
        '#include "base/nsl_charcode.h"',
        "",
        "namespace {",
        "",
        "// Forward pages: JIS code high byte; index: low byte; value: UTF-16 unit.",
    ]
    emit_pages(out, "kJisPage", forward_pages)
    out.append("// Reverse pages: UTF-16 high byte; index: low byte; value: JIS code.")
    emit_pages(out, "kUnicodePage", reverse_pages)
    out.append("} // namespace")
    out.append("")
    emit_index(out, "nslJisToUnicodeTable", "kJisPage", forward_pages)
    out.append("")
    emit_index(out, "nslUnicodeToJisTable", "kUnicodePage", reverse_pages)
    text = "\n".join(out) + "\n"

    if len(sys.argv) > 1:
        with open(sys.argv[1], "w", encoding="ascii", newline="\n") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
