#!/usr/bin/python3
"""Makes the demo game's pictures, its bitmap font and the reference picture.

    make_assets.py OUT_DIR

Writes into OUT_DIR: background.bmp (640 x 480), frame.bmp (the message
window, 600 x 150), button.bmp (a choice, 200 x 50), demo_font.nfn (a
24-pixel bitmap font of printable ASCII in the pattern of
tools/bitmap_font_fixtures.py, IPA Gothic rasterised with Pillow) and
reference.png: the window as the game shows it once the choices are open,
composed with Pillow from the same pictures and glyphs at the layout of
demo/environment.xml (the glyphs white, each at its pen position plus its
offset below the line's top).  Needs Debian's python3-pil and
fonts-ipafont-gothic.
"""
import os
import sys
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import bitmap_font_fixtures  # noqa: E402

from PIL import Image, ImageDraw  # noqa: E402

WIDTH, HEIGHT = 640, 480
FRAME = (600, 150)
BUTTON = (200, 50)
# The scenario's texts (demo/demo.xmlcgl).
NAME = "Ann"
MESSAGE = "Welcome to the demo game!"
CHOICES = ("Ring the bell", "Stay quiet")


def layout():
    root = ElementTree.parse(os.path.join(HERE, "demo", "environment.xml")).getroot()
    demo = root.find("demo")

    def point(tag, *names):
        element = demo.find(tag)
        return tuple(int(element.get(n)) for n in names)

    return {
        "frame": point("message_window", "x", "y"),
        "name": point("name_plate", "x", "y"),
        "text": point("text", "x", "y", "width"),
        "selector": point("selector", "x", "y", "step", "caption_x", "caption_y"),
    }


def background():
    image = Image.new("RGB", (WIDTH, HEIGHT))
    draw = ImageDraw.Draw(image)
    for y in range(HEIGHT):
        draw.line([(0, y), (WIDTH - 1, y)], fill=(20, 40 + y * 100 // HEIGHT, 90 + y * 120 // HEIGHT))
    draw.rectangle([40, 60, 200, 220], fill=(200, 170, 60))
    return image


def frame():
    image = Image.new("RGB", FRAME, (30, 30, 60))
    draw = ImageDraw.Draw(image)
    draw.rectangle([0, 0, FRAME[0] - 1, FRAME[1] - 1], outline=(230, 230, 250), width=4)
    return image


def button():
    image = Image.new("RGB", BUTTON, (60, 120, 70))
    draw = ImageDraw.Draw(image)
    draw.rectangle([0, 0, BUTTON[0] - 1, BUTTON[1] - 1], outline=(240, 240, 200), width=3)
    return image


def glyph_table():
    chars = "".join(chr(c) for c in range(0x21, 0x7F))
    glyphs = bitmap_font_fixtures.rasterise(chars)
    # The space advances without a picture.
    space = bitmap_font_fixtures.rasterise("n")[0][1]
    glyphs.append((0x20, space, 0, 0, 1, 1, bytes([0])))
    return glyphs


def draw_text(image, glyphs, x, y, text):
    table = {g[0]: g for g in glyphs}
    pen = x
    for ch in text:
        code, advance, left, top, w, h, data = table[ord(ch)]
        if code != 0x20:
            mask = Image.frombytes("L", (w, h), data)
            image.paste((255, 255, 255), (pen + left, y + top), mask)
        pen += advance


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_assets.py OUT_DIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    pictures = {"background.bmp": background(), "frame.bmp": frame(), "button.bmp": button()}
    for name, image in pictures.items():
        image.save(os.path.join(out, name))
    glyphs = glyph_table()
    data, _ = bitmap_font_fixtures.build(glyphs)
    with open(os.path.join(out, "demo_font.nfn"), "wb") as f:
        f.write(data)

    places = layout()
    reference = pictures["background.bmp"].copy()
    fx, fy = places["frame"]
    reference.paste(pictures["frame.bmp"], (fx, fy))
    nx, ny = places["name"]
    draw_text(reference, glyphs, fx + nx, fy + ny, NAME)
    tx, ty, _ = places["text"]
    draw_text(reference, glyphs, fx + tx, fy + ty, MESSAGE)
    sx, sy, step, cx, cy = places["selector"]
    for i, caption in enumerate(CHOICES):
        reference.paste(pictures["button.bmp"], (sx, sy + step * i))
        draw_text(reference, glyphs, sx + cx, sy + step * i + cy, caption)
    reference.save(os.path.join(out, "reference.png"))
    # The probe points the test reads: a background corner, the frame's
    # border, inside the first glyph of the message, each button's border.
    first = {g[0]: g for g in glyphs}[ord(MESSAGE[0])]
    probes = [
        ("corner", 2, 2),
        ("frame", fx + 1, fy + FRAME[1] // 2),
        ("glyph", *ink_point(fx + tx, fy + ty, first)),
        ("button0", sx + 1, sy + BUTTON[1] // 2),
        ("button1", sx + 1, sy + step + BUTTON[1] // 2),
    ]
    with open(os.path.join(out, "probes.txt"), "w") as f:
        for name, x, y in probes:
            r, g, b = reference.getpixel((x, y))[:3]
            f.write("%s %d %d %d %d %d\n" % (name, x, y, r, g, b))


def ink_point(x, y, glyph):
    """The first fully inked pixel of the glyph drawn with its pen at (x, y)."""
    _, _, left, top, w, h, data = glyph
    for j in range(h):
        for i in range(w):
            if data[j * w + i] == 255:
                return x + left + i, y + top + j
    return x + left, y + top


if __name__ == "__main__":
    main()
