#!/usr/bin/python3
"""Writes the bitmap-font test fixture and the expected scaled glyphs.

The font file is a chunk file (64-byte header with the standard signature,
then chunks of an 8-byte space-padded id, a 64-bit length and the body) with
one "fontentr" entry of 24 pixels at 8 bits per pixel and a "fontgrph" glyph
chunk.  Its glyphs are IPA Gothic characters rasterised with Pillow plus
synthetic patterns (ramps, a checkerboard, a one-pixel glyph, offsets on both
sides of the pen).  A model of the reference font's fixed-point scaling
(8.8 factors, 16.16 bilinear resampling, zero outside the source) computes,
for every glyph at every size from 8 to 48 pixels, the scaled metrics and an
FNV-1a digest of the scaled image.

Output: tests/kovaragl/data/bitmap_font_fixture.inc, committed, so that the
tests need neither Pillow nor the font.  Run from the project root:
    /usr/bin/python3 tools/bitmap_font_fixtures.py
(Debian's python3-pil and fonts-ipafont-gothic).
"""
import struct
import sys

FONT = "/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf"
NOMINAL = 24
SIZES = range(8, 49)
OUTPUT = "tests/kovaragl/data/bitmap_font_fixture.inc"


def rasterise(chars):
    from PIL import Image, ImageDraw, ImageFont

    font = ImageFont.truetype(FONT, NOMINAL)
    glyphs = []
    for ch in chars:
        left, top, right, bottom = font.getbbox(ch)
        w, h = max(right - left, 1), max(bottom - top, 1)
        image = Image.new("L", (w, h), 0)
        ImageDraw.Draw(image).text((-left, -top), ch, font=font, fill=255)
        advance = int(round(font.getlength(ch)))
        glyphs.append((ord(ch), advance, left, top, w, h, bytes(image.getdata())))
    return glyphs


def synthetic():
    ramp = bytes((x * 255) // 15 for y in range(8) for x in range(16))
    vramp = bytes((y * 255) // 9 for y in range(10) for x in range(3))
    checker = bytes(255 if (x + y) % 2 else 0 for y in range(5) for x in range(7))
    dot = bytes([255])
    block = bytes([200] * 12)
    return [
        (0xE000, 17, 0, 4, 16, 8, ramp),
        (0xE001, 5, 1, 2, 3, 10, vramp),
        (0xE002, 8, -2, 7, 7, 5, checker),
        (0xE003, 3, 1, 11, 1, 1, dot),
        (0xE004, 6, -3, -2, 4, 3, block),
    ]


def chunk(ident, body):
    return ident.ljust(8).encode("ascii") + struct.pack("<Q", len(body)) + body


def build(glyphs):
    header = b"Nolvi\x1a\0\0" + struct.pack("<II", 1, 0) + b"bitmap font fixture".ljust(48, b"\0")
    grph = bytearray()
    index = []
    for code, advance, x, y, w, h, image in glyphs:
        index.append((code, len(grph)))
        grph += struct.pack("<iiiII", advance, x, y, w, h) + image
    metrics = [0x5, 21, 3, 1, NOMINAL, NOMINAL, 0, 0, 0, 0]
    entry = struct.pack("<II", NOMINAL, 0) + struct.pack("<10i", *metrics)
    entry += struct.pack("<III", 0, 8, len(index))
    entry += b"".join(struct.pack("<II", c, o) for c, o in index)
    other = chunk("comment", b"skipped by the loader")
    return header + other + chunk("fontentr", entry) + chunk("fontgrph", bytes(grph)), metrics


def s32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def resample(src, w, h, dw, dh, x0, y0, dx, dy):
    def sample(i, j):
        if 0 <= i < h and 0 <= j < w:
            return src[i * w + j]
        return 0

    out = bytearray(dw * dh)
    Y = y0
    for r in range(dh):
        i = Y >> 16
        fy = (Y >> 8) & 255
        X = x0
        for c in range(dw):
            j = X >> 16
            fx = (X >> 8) & 255
            top = ((sample(i, j) * (256 - fx) + sample(i, j + 1) * fx) >> 8) & 255
            bottom = ((sample(i + 1, j) * (256 - fx) + sample(i + 1, j + 1) * fx) >> 8) & 255
            out[r * dw + c] = (top * (256 - fy) + bottom * fy) >> 8
            X += dx
        Y += dy
    return bytes(out)


def scale(metrics, glyph, size):
    code, advance, x, y, w, h, image = glyph
    up = (size * 256) // NOMINAL
    down = (NOMINAL * 256) // size
    m = list(metrics)
    m[4] = advance
    words = [m[0]] + [s32(m[k] * up + 128) >> 8 for k in range(1, 6)]
    gx0, gy0 = s32(x * up), s32(y * up)
    ix, iy = gx0 >> 8, gy0 >> 8
    iw = (s32((x + w) * up + 255) >> 8) - ix
    ih = (s32((y + h) * up + 255) >> 8) - iy
    # start = -(x0 & 255) / 256 x step with step = down / 256, exact in
    # single precision for these sizes; in 16.16 it is an integer.
    sx = -(gx0 & 255) * down
    sy = -(gy0 & 255) * down
    step = down * 256
    scaled = resample(image, w, h, iw, ih, sx, sy, step, step) if size != NOMINAL else image
    if size == NOMINAL:
        ix, iy, iw, ih = x, y, w, h
        words = metrics[:4] + [advance, metrics[5]]
    return words + [ix, iy, iw, ih], scaled


def fnv1a(data):
    h = 0xCBF29CE484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def main():
    glyphs = rasterise("Agあ漢字ー。") + synthetic()
    data, metrics = build(glyphs)
    lines = [
        "// Written by tools/bitmap_font_fixtures.py: a bitmap-font file of one",
        "// 24-pixel entry, and each glyph's scaled metrics and image digest at",
        "// sizes 8 to 48 as the fixed-point model computes them.",
        "const unsigned char kBitmapFontFixture[] = {",
    ]
    for i in range(0, len(data), 20):
        lines.append("    " + ", ".join("0x%02X" % b for b in data[i:i + 20]) + ",")
    lines.append("};")
    lines.append("const unsigned kBitmapFontCodes[] = {" + ", ".join("0x%X" % g[0] for g in glyphs) + "};")
    lines.append("struct BitmapFontScaled")
    lines.append("{")
    lines.append("    unsigned code;")
    lines.append("    int size;")
    lines.append("    int metrics[10];")
    lines.append("    unsigned long long digest;")
    lines.append("};")
    lines.append("const BitmapFontScaled kBitmapFontScaled[] = {")
    for g in glyphs:
        for size in SIZES:
            words, image = scale(metrics, g, size)
            lines.append("    {0x%X, %d, {%s}, 0x%016XULL}," % (g[0], size, ", ".join(str(v) for v in words),
                                                              fnv1a(image)))
    lines.append("};")
    with open(OUTPUT, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("wrote", OUTPUT, len(data), "font bytes,", len(glyphs), "glyphs")


if __name__ == "__main__":
    sys.exit(main())
