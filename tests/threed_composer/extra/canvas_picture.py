#!/usr/bin/env python3
"""Canvas pictures through a scene sprite, against Pillow's images and
numpy's projection.

  canvas_picture.py generate DIR   writes DIR/pic.png (seeded colours per
                                   pixel), DIR/blocks.png (seeded colours
                                   per 4 x 4 block) and three documents:
                                   flat_off.xml and flat_on.xml (a view_2d
                                   canvas at scale 1 showing pic.png with
                                   smoothing off, frame buffer off and on)
                                   and plane_off.xml and plane_on.xml (a
                                   frame_3d canvas showing blocks.png before
                                   a known camera, frame buffer off and on)
                                   text.xml (a view_2d canvas showing "ABC"
                                   at 32 pixels in the default face) and
                                   billboards.xml with billboards.txt (five
                                   billboard particles showing 16 x 16
                                   images at 3D positions, on a view_2d
                                   canvas)
  canvas_picture.py check DIR      reads DIR/NAME.txt, the pictures
                                   composer_picture_dump --sprite-only
                                   wrote for each document

The view_2d canvas must reproduce pic.png pixel for pixel (1 per channel)
over the background, the same with the frame buffer on; the frame_3d
canvases must match nearest sampling of blocks.png at numpy's projection
of each pixel centre (2 per channel) wherever the pixel lies more than one
pixel from a block edge, and show the background elsewhere off the quad.
With the frame buffer on the buffer's image is one polygon spanning the
canvas pixels 0 to 63, so its 64 texels cover 63 canvas pixels.
The text's ink (channels above half) must have the bounding box size of
Pillow's FreeType rendering of Debian's IPA P Gothic (the default face
under Wine) within 2 pixels, and, the two boxes' corners laid together,
cover the same pixels: at least 90% of either's ink within a pixel of the
other's (the two rasterisers hint stems a pixel apart).  The font size is
the face's cell height (the platform's ascent plus descent, as its fonts
take a positive height), so Pillow draws at the em size of a 32-pixel
cell.
Each billboard image must lie centred on numpy's projection of its
particle's position within half a pixel, its size the image's 16 pixels
times the projection's per-axis scale within one pixel (centre and size
measured from each pixel's share of the image's colour).
Pictures that fail are written beside as PNG files.
"""
import math
import os
import struct
import sys

import numpy as np
from PIL import Image

WIDTH, HEIGHT = 128, 96
CX, CY = 64, 48
# The half-angle of 60 degrees covers the screen's half-width.
SCREEN_Z = CX / math.tan(math.pi / 6)
BACK = (0x20, 0x30, 0x40)
IMAGE_AT = (32, 16)
PLANE_Z = 200.0
PLANE_SCALE = 0.5
BLOCK = 4
FONT = '/usr/share/fonts/opentype/ipafont-gothic/ipagp.ttf'
TEXT_AT = (20, 30)
BILLBOARDS = [((-60, -40, 150), (255, 40, 40)), ((60, -40, 200), (40, 255, 40)), ((0, 0, 120), (255, 255, 60)),
              ((-50, 50, 250), (60, 200, 255)), ((70, 45, 300), (255, 80, 255))]


def document(canvas):
    images = ''.join('<image id="b%d" src="b%d.png"/>' % (i, i) for i in range(len(BILLBOARDS)))
    return ('<?xml version="1.0" encoding="utf-8"?>\n<scene><assets>'
            '<image id="pic" src="pic.png"/><image id="blocks" src="blocks.png"/>%s</assets>'
            '<compositions><composition id="main" frames_per_sec="60" frame_scale="1" '
            'screen_width="%d" screen_height="%d" pars_center_x="%d" pars_center_y="%d" '
            'screen_z="%r" fill_back_color="true" back_color="%02X%02X%02X" default_camera="cam">'
            '<space id=""><children><camera id="cam"><camera_target value="0 0 100"/>'
            '<camera_top value="0 -1 0"/></camera>%s</children></space></composition>'
            '</compositions></scene>\n' % ((images, WIDTH, HEIGHT, CX, CY, SCREEN_Z) + BACK + (canvas,)))


def flat_canvas(buffer):
    return ('<canvas id="c"><canvas_width value="%d"/><canvas_height value="%d"/>'
            '<canvas_framebuffer value="%s"/><coords_mode value="view_2d"/><view2d_angle value="60"/>'
            '<controllers><canvas_image id="i"><image value="pic"/><position value="%d %d 0"/>'
            '<smoothing value="false"/></canvas_image></controllers></canvas>'
            % (WIDTH, HEIGHT, buffer, IMAGE_AT[0], IMAGE_AT[1]))


def plane_canvas(buffer):
    return ('<canvas id="p"><position value="0 0 %r"/><canvas_width value="64"/><canvas_height value="64"/>'
            '<canvas_framebuffer value="%s"/><view3d_scale value="%r"/><controllers>'
            '<canvas_image id="i"><image value="blocks"/><smoothing value="false"/></canvas_image>'
            '</controllers></canvas>' % (PLANE_Z, buffer, PLANE_SCALE))


def text_canvas():
    return ('<canvas id="t"><canvas_width value="%d"/><canvas_height value="%d"/>'
            '<canvas_framebuffer value="false"/><coords_mode value="view_2d"/><view2d_angle value="60"/>'
            '<controllers><canvas_text id="x"><text value="ABC"/><font_size value="32"/>'
            '<position value="%d %d 0"/></canvas_text></controllers></canvas>'
            % (WIDTH, HEIGHT, TEXT_AT[0], TEXT_AT[1]))


def billboard_canvas():
    return ('<canvas id="c"><canvas_width value="%d"/><canvas_height value="%d"/>'
            '<canvas_framebuffer value="false"/><coords_mode value="view_2d"/><view2d_angle value="60"/>'
            '<controllers><canvas_billboard id="b"/></controllers></canvas>' % (WIDTH, HEIGHT))


def images():
    rng = np.random.default_rng(218)
    pic = rng.integers(0, 256, (64, 64, 3), dtype=np.uint8)
    blocks = np.repeat(np.repeat(rng.integers(0, 256, (64 // BLOCK, 64 // BLOCK, 3), dtype=np.uint8), BLOCK, 0),
                       BLOCK, 1)
    return pic, blocks


def generate(folder):
    pic, blocks = images()
    Image.fromarray(pic, 'RGB').save(os.path.join(folder, 'pic.png'))
    Image.fromarray(blocks, 'RGB').save(os.path.join(folder, 'blocks.png'))
    with open(os.path.join(folder, 'billboards.txt'), 'w') as out:
        for i, (position, colour) in enumerate(BILLBOARDS):
            Image.new('RGB', (16, 16), colour).save(os.path.join(folder, 'b%d.png' % i))
            out.write('c b b%d %r %r %r\n' % ((i,) + position))
    for name, canvas in (('flat_off', flat_canvas('false')), ('flat_on', flat_canvas('true')),
                         ('plane_off', plane_canvas('false')), ('plane_on', plane_canvas('true')),
                         ('text', text_canvas()), ('billboards', billboard_canvas())):
        with open(os.path.join(folder, name + '.xml'), 'w', encoding='utf-8') as out:
            out.write(document(canvas))


def read_pictures(path, width=WIDTH, height=HEIGHT):
    """The pictures of a file of composer_picture_dump, as (R, G, B) arrays."""
    pictures = []
    with open(path) as lines:
        for line in lines:
            fields = line.split()
            words = np.array([int(w, 16) for w in fields[3:]], dtype=np.uint32)
            if words.size != width * height:
                raise SystemExit('%s: picture of %d pixels' % (path, words.size))
            words = words.reshape(height, width)
            pictures.append(np.stack([(words >> 16) & 0xFF, (words >> 8) & 0xFF, words & 0xFF],
                                     axis=-1).astype(np.int32))
    if not pictures:
        raise SystemExit('%s: no picture' % path)
    return pictures


def flat_reference(pic):
    reference = np.empty((HEIGHT, WIDTH, 3), dtype=np.int32)
    reference[:] = BACK
    x, y = IMAGE_AT
    reference[y:y + 64, x:x + 64] = pic
    return reference, np.ones((HEIGHT, WIDTH), dtype=bool)


def plane_reference(blocks, stretch):
    """Each pixel centre taken back onto the canvas plane: the canvas pixel
    (u, v) lies at (u - 32, v - 32) / scale + (0, 0, PLANE_Z), seen by the
    camera at the origin looking along +z with y down; the texel is that
    pixel times the stretch."""
    k = SCREEN_Z / PLANE_Z / PLANE_SCALE / stretch
    gx, gy = np.meshgrid(np.arange(WIDTH) + 0.5, np.arange(HEIGHT) + 0.5)
    u = (gx - CX) / k + 32 * stretch
    v = (gy - CY) / k + 32 * stretch
    inside = (u >= 0) & (u < 64) & (v >= 0) & (v < 64)
    reference = np.empty((HEIGHT, WIDTH, 3), dtype=np.int32)
    reference[:] = BACK
    reference[inside] = blocks[np.floor(v[inside]).astype(int), np.floor(u[inside]).astype(int)]
    # Away from block edges (and so from the quad's outline) by one pixel.
    margin = 1.0 / k
    du = np.abs(u / BLOCK - np.round(u / BLOCK)) * BLOCK
    dv = np.abs(v / BLOCK - np.round(v / BLOCK)) * BLOCK
    outside = (u < -margin) | (u > 64 + margin) | (v < -margin) | (v > 64 + margin)
    checked = (inside & (du > margin) & (dv > margin)) | outside
    return reference, checked


def compare(name, picture, reference, checked, tolerance, folder):
    difference = np.abs(picture - reference).max(axis=-1)
    bad = checked & (difference > tolerance)
    print('%s: %d pixels checked, %d beyond %d, largest difference %d' %
          (name, int(checked.sum()), int(bad.sum()), tolerance, int(difference[checked].max())))
    if bad.any():
        Image.fromarray(picture.astype(np.uint8), 'RGB').save(os.path.join(folder, name + '.png'))
        Image.fromarray(reference.astype(np.uint8), 'RGB').save(os.path.join(folder, name + '.reference.png'))
        return False
    return True


def ink_box(mask):
    rows, columns = np.nonzero(mask)
    if rows.size == 0:
        return None
    return columns.min(), rows.min(), columns.max() + 1, rows.max() + 1


def cell_scale(path):
    """The em size over the cell height of the font file: the units per em
    (head) over the platform's ascent plus descent (OS/2 usWinAscent and
    usWinDescent)."""
    with open(path, 'rb') as f:
        data = f.read()
    count = struct.unpack('>H', data[4:6])[0]
    tables = {}
    for i in range(count):
        entry = data[12 + 16 * i:28 + 16 * i]
        tables[entry[:4]] = struct.unpack('>I', entry[8:12])[0]
    units = struct.unpack('>H', data[tables[b'head'] + 18:tables[b'head'] + 20])[0]
    ascent, descent = struct.unpack('>HH', data[tables[b'OS/2'] + 74:tables[b'OS/2'] + 78])
    return units / (ascent + descent)


def near(a, b):
    """The pixels of a within one pixel (8-neighbourhood) of b."""
    grown = b.copy()
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            grown |= np.roll(np.roll(b, dy, 0), dx, 1)
    return a & grown


def check_text(picture, folder):
    from PIL import ImageDraw, ImageFont
    ink = (picture - np.array(BACK)).max(axis=-1) >= 128
    peer = Image.new('L', (WIDTH * 2, HEIGHT * 2), 0)
    font = ImageFont.truetype(FONT, round(32 * cell_scale(FONT)))
    ImageDraw.Draw(peer).text((10, 10), 'ABC', fill=255, font=font)
    peer_ink = np.asarray(peer) >= 128
    box, peer_box = ink_box(ink), ink_box(peer_ink)
    if box is None or peer_box is None:
        print('text: no ink (engine %s, Pillow %s)' % (box, peer_box))
        Image.fromarray(picture.astype(np.uint8), 'RGB').save(os.path.join(folder, 'text.png'))
        return False
    size = (box[2] - box[0], box[3] - box[1])
    peer_size = (peer_box[2] - peer_box[0], peer_box[3] - peer_box[1])
    w, h = max(size[0], peer_size[0]), max(size[1], peer_size[1])
    a = np.zeros((h, w), dtype=bool)
    b = np.zeros((h, w), dtype=bool)
    a[:size[1], :size[0]] = ink[box[1]:box[3], box[0]:box[2]]
    b[:peer_size[1], :peer_size[0]] = peer_ink[peer_box[1]:peer_box[3], peer_box[0]:peer_box[2]]
    overlap = min(near(a, b).sum() / a.sum(), near(b, a).sum() / b.sum())
    ok = abs(size[0] - peer_size[0]) <= 2 and abs(size[1] - peer_size[1]) <= 2 and overlap >= 0.9
    print('text: ink %d x %d at (%d, %d), Pillow %d x %d, ink within a pixel of the other %.1f%%' %
          (size[0], size[1], box[0], box[1], peer_size[0], peer_size[1], 100 * overlap))
    if not ok:
        Image.fromarray(picture.astype(np.uint8), 'RGB').save(os.path.join(folder, 'text.png'))
        peer.save(os.path.join(folder, 'text.reference.png'))
    return ok


def check_billboards(picture, folder):
    """Each image's centre and size from the pixels' shares of its colour
    over the background."""
    ok = True
    back = np.array(BACK, dtype=float)
    gx, gy = np.meshgrid(np.arange(WIDTH) + 0.5, np.arange(HEIGHT) + 0.5)
    for i, ((x, y, z), colour) in enumerate(BILLBOARDS):
        direction = np.array(colour, dtype=float) - back
        share = np.clip(((picture - back) @ direction) / (direction @ direction), 0, 1)
        # Only the pixels of this colour: others' shares are far from 1 there.
        share[np.abs(picture - (back + share[..., None] * direction)).max(axis=-1) > 24] = 0
        area = share.sum()
        scale = SCREEN_Z / z
        expected = (CX + scale * x, CY + scale * y, 16 * scale)
        if area == 0:
            print('billboard %d: not drawn' % i)
            ok = False
            continue
        centre = ((share * gx).sum() / area, (share * gy).sum() / area)
        width, height = share.max(axis=0).sum(), share.max(axis=1).sum()
        good = (abs(centre[0] - expected[0]) <= 0.5 and abs(centre[1] - expected[1]) <= 0.5 and
                abs(width - expected[2]) <= 1 and abs(height - expected[2]) <= 1)
        print('billboard %d: centre (%.2f, %.2f), size %.2f x %.2f; numpy (%.2f, %.2f), %.2f' %
              (i, centre[0], centre[1], width, height, expected[0], expected[1], expected[2]))
        ok = ok and good
    if not ok:
        Image.fromarray(picture.astype(np.uint8), 'RGB').save(os.path.join(folder, 'billboards.png'))
    return ok


def check(folder):
    pic, blocks = images()
    ok = True
    flat = {}
    for name in ('flat_off', 'flat_on'):
        flat[name] = read_pictures(os.path.join(folder, name + '.txt'))
        reference, checked = flat_reference(pic)
        for i, picture in enumerate(flat[name]):
            ok = compare('%s.%d' % (name, i), picture, reference, checked, 1, folder) and ok
    for i, (off, on) in enumerate(zip(flat['flat_off'], flat['flat_on'])):
        ok = compare('buffer_on_off.%d' % i, on, off, np.ones((HEIGHT, WIDTH), dtype=bool), 1, folder) and ok
    for name, stretch in (('plane_off', 1.0), ('plane_on', 64.0 / 63.0)):
        reference, checked = plane_reference(blocks, stretch)
        for i, picture in enumerate(read_pictures(os.path.join(folder, name + '.txt'))):
            ok = compare('%s.%d' % (name, i), picture, reference, checked, 2, folder) and ok
    ok = check_text(read_pictures(os.path.join(folder, 'text.txt'))[-1], folder) and ok
    for picture in read_pictures(os.path.join(folder, 'billboards.txt.pictures')):
        ok = check_billboards(picture, folder) and ok
    return 0 if ok else 1


def run(usage, generate_to, check_in):
    """The command line of the picture scripts: generate DIR or check DIR."""
    if len(sys.argv) != 3 or sys.argv[1] not in ('generate', 'check'):
        print(usage)
        return 2
    if sys.argv[1] == 'generate':
        generate_to(sys.argv[2])
        return 0
    return check_in(sys.argv[2])


if __name__ == '__main__':
    sys.exit(run(__doc__, generate, check))
