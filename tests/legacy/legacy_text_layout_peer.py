#!/usr/bin/env python3
"""The legacy font image's layout steps restated, against the engine.

Reads the cases written by legacy_text_layout_peer_dump (mode, rectangle,
pitch, UTF-16 codes, the count returned, every glyph's place and size, the
pen) and lays every text out again with the same advances (8 for ASCII, 16
for any other code; a 12-row box one pixel in, ascent 14, top offset 2):
the fit by natural advances, the no-break carry of at most three codes,
English word wrap with hyphenation, the empty-line rule, line feeds,
the pitch and right-to-left columns.  Exits 1 at the first difference.
"""
import sys

NO_BREAK = {ord(c) for c in ",.!?;:)]，．、。！？；：」】）〕｝〉》』ぁぃぅぇぉっゃゅょァィゥェォッャュョー～"}
LINE = 16
MAX_CARRY = 3
MIN_HYPHEN_WORD = 6


def advance(c):
    return 8 if c < 0x80 else 16


def letter(c):
    return 0x41 <= c <= 0x5A or 0x61 <= c <= 0x7A


def fit(codes, s, p, limit):
    """The break e, whether a line feed ended the line, the hyphen flag."""
    n = len(codes)
    e = s
    while e < n:
        c = codes[e]
        if c == 0x0A:
            return e + 1, True, False
        if c < 0x20:
            e += 1
            continue
        if p + advance(c) > limit + 1:
            break
        p += advance(c)
        e += 1
    if e == n:
        return e, False, False
    first, p_first, moves = e, p, 0
    while e > s and codes[e] >= 0x20 and codes[e] in NO_BREAK:
        moves += 1
        if moves > MAX_CARRY:
            e, p = first, p_first
            break
        e -= 1
        if codes[e] >= 0x20:
            p -= advance(codes[e])
    if e == s:
        e, p = first, p_first
    f = 0
    while e + f < n and letter(codes[e + f]):
        f += 1
    b = 0
    while e - 1 - b >= s and letter(codes[e - 1 - b]):
        b += 1
    if b > 2 and b + f >= MIN_HYPHEN_WORD:
        q = p
        for k in range(1, b):
            q -= advance(codes[e - k])
            if q + advance(0x2D) <= limit:
                return e - k, False, True
    return e - b, False, False


def layout(vertical, right, bottom, pitch, codes):
    x, y = (right, 0) if vertical else (0, 0)
    glyphs = []
    s, n, empty = 0, len(codes), 0
    while s < n:
        if (vertical and x + LINE < 0) or (not vertical and y > bottom):
            break
        e, line_feed, hyphen = fit(codes, s, y if vertical else x, bottom if vertical else right)
        if e == s and not line_feed:
            if empty != 0:
                e = s + 1
            empty += 1
        else:
            empty = 0
        for c in codes[s:e] + ([0x2D] if hyphen else []):
            if c > 0x20 and c != 0x3000:
                w = advance(c) - 2
                if vertical:
                    glyphs.append((x + LINE - 12 - 2, y + 1, 12, w))
                else:
                    glyphs.append((x + 1, y + LINE - 1 - 14 + 2, w, 12))
            if c >= 0x20:
                step = pitch if pitch else advance(c)
                if vertical:
                    y += step
                else:
                    x += step
        if line_feed or e < n:
            if vertical:
                x, y = x - LINE, 0
            else:
                x, y = 0, y + LINE
        s = e
    return s, glyphs, (x, y)


def main(path):
    count = 0
    with open(path, encoding="ascii") as f:
        for number, line in enumerate(f, 1):
            head, codes, returned, glyphs, pen = line.rstrip("\n").split("|")
            vertical, right, bottom, pitch = (int(v) for v in head.split())
            codes = [int(c, 16) for c in codes.split(",")] if codes else []
            engine = (int(returned),
                      [tuple(int(v) for v in g.split(",")) for g in glyphs.split(";")] if glyphs else [],
                      tuple(int(v) for v in pen.split(",")))
            peer = layout(vertical, right, bottom, pitch, codes)
            if engine != (peer[0], peer[1], peer[2]):
                print("case %d differs: %s" % (number, line.strip()))
                print("  engine: %r" % (engine,))
                print("  peer:   %r" % (peer,))
                return 1
            count += 1
    print("%d layouts agree" % count)
    return 0 if count > 0 else 1


def compare_gdi(font_path, path):
    """GDI glyphs (16 pixels, line height 16) against Pillow's FreeType:
    advances in both modes within 1 pixel, grey glyphs' boxes within 1."""
    from PIL import ImageFont
    font = ImageFont.truetype(font_path, 16)
    count = 0
    with open(path, encoding="ascii") as f:
        for line in f:
            antialias, code, advance, x, y, w, h = line.split()
            ch = chr(int(code, 16))
            advance, x, y, w, h = int(advance), int(x), int(y), int(w), int(h)
            # The ink box of Pillow's rendering, relative to the pen and the
            # baseline; the one-bit outlines of GDI are thinner, so only
            # their advances are compared.
            mask, offset = font.getmask2(ch, anchor="ls")
            ink = mask.getbbox() or (0, 0, 0, 0)
            left, top = offset[0] + ink[0], offset[1] + ink[1]
            # y = pen y + line height - 1 - origin y: the origin y is the
            # box top above the baseline.
            origin_y = 16 - 1 - y
            checks = [("advance", advance, round(font.getlength(ch)))]
            if antialias == "1":
                checks += [("left", x, left), ("top", origin_y, -top), ("width", w, ink[2] - ink[0]),
                           ("height", h, ink[3] - ink[1])]
            for name, engine, peer in checks:
                if abs(engine - peer) > 1:
                    print("U+%04X (antialias %s): %s %d, Pillow %d" % (ord(ch), antialias, name, engine, peer))
                    return 1
            count += 1
    print("%d GDI glyphs agree" % count)
    return 0 if count > 0 else 1


if __name__ == "__main__":
    if sys.argv[1] == "--gdi":
        sys.exit(compare_gdi(sys.argv[2], sys.argv[3]))
    sys.exit(main(sys.argv[1]))
