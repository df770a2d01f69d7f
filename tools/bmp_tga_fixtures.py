#!/usr/bin/python3
# Makes the bitmap and TGA fixtures of the graphics tests with Pillow
# (Debian's python3-pil): one 5 x 3 picture of varied colours and
# alphas saved as 24-, 32-bit, palette and grey bitmaps and as raw and
# run-length true-colour and colour-mapped TGA files, written with Pillow's
# own decoding of each (RGBA bytes, rows from the top) into
#   tests/kovaragl/bmp_tga_fixture_data.h
# Run by hand when the fixtures change; the header is committed.
import io
import os
import sys

from PIL import Image

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
out = os.path.join(root, "tests", "kovaragl", "bmp_tga_fixture_data.h")

source = Image.new("RGBA", (5, 3))
for y in range(3):
    for x in range(5):
        source.putpixel((x, y), (x * 50 + 5, y * 80 + 3, (x * 7 + y * 31) % 256, 255 - x * 40 - y * 10))
rgb = source.convert("RGB")
palette = rgb.convert("P", palette=Image.ADAPTIVE, colors=16)

# (name, image, format, save options)
fixtures = [
    ("kBitmap24", rgb, "BMP", {}),
    ("kBitmap32", source, "BMP", {}),
    ("kBitmapPalette", palette, "BMP", {}),
    ("kBitmapGrey", source.convert("L"), "BMP", {}),
    ("kTga24", rgb, "TGA", {}),
    ("kTga32", source, "TGA", {}),
    ("kTgaRunLength24", rgb, "TGA", {"compression": "tga_rle"}),
    ("kTgaPalette", palette, "TGA", {}),
    ("kTgaRunLengthPalette", palette, "TGA", {"compression": "tga_rle"}),
]


def array(name, data):
    lines = ["static const uint8_t %s[] = {" % name]
    for i in range(0, len(data), 16):
        lines.append(" ".join("%d," % b for b in data[i:i + 16]))
    lines.append("};")
    return "\n".join(lines)


parts = [
    "// Made by tools/bmp_tga_fixtures.py with Pillow; do not edit.",
    "#pragma once",
    "#include <cstddef>",
    "#include <cstdint>",
    "namespace bmp_tga_fixture {",
]
table = []
for name, image, kind, options in fixtures:
    buffer = io.BytesIO()
    image.save(buffer, kind, **options)
    data = buffer.getvalue()
    decoded = Image.open(io.BytesIO(data))
    decoded.load()
    alpha = "A" in decoded.mode
    parts.append(array(name, data))
    parts.append(array(name + "Rgba", decoded.convert("RGBA").tobytes()))
    table.append('    {"%s", %s, sizeof %s, %s, %d, %d, %s},' %
                 (name[1:], name, name, name + "Rgba", decoded.width, decoded.height, "true" if alpha else "false"))
parts.append("// Each file with Pillow's decoding; alpha is compared where Pillow reads it.")
parts.append("struct Fixture { const char *name; const uint8_t *file; size_t size; const uint8_t *rgba; int w, h; "
             "bool alpha; };")
parts.append("static const Fixture kFixtures[] = {")
parts.extend(table)
parts.append("};")
parts.append("} // namespace bmp_tga_fixture")
with open(out, "w") as f:
    f.write("\n".join(parts) + "\n")
print("wrote " + out)
