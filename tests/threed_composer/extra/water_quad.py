#!/usr/bin/env python3
"""The simple water shader on the screen: a water of zero amplitude is a
flat quad.

  water_quad.py generate DIR   writes the flat-coloured quads of
                               tools/composer_fixtures.py visible-quads
                               (DIR/quads.xml; their model assets have no
                               normals) and DIR/water.xml, the same document
                               with a wave8_shader controller on quad "a" in
                               its detailed mode, every wave's amplitude 0
  water_quad.py check DIR      reads DIR/quads.txt and DIR/water.txt, the
                               pictures composer_picture_dump --sprite-only
                               wrote after frame 0, and checks that the water
                               picture equals the plain one (2 per channel)
                               and that quad "a" is there in one flat colour
                               (2 per channel over its pixels)
  The same for a glTF model item: DIR/gltf/turning.xml (the quad of
  tools/composer_fixtures.py turning-quad, whose model gets normals when
  read) and DIR/gltf/wave.xml, that document with a wave8_shader of large
  amplitude on the quad; the check wants the wave to move a good part of
  the quad's pixels (a controller's shader drawn on glTF model items as on
  the others).
Pictures that fail are written beside as PNG files.
"""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'tools'))
import canvas_picture  # noqa: E402
import composer_fixtures  # noqa: E402

QUAD = '<model id="a"><model value="quad_a"/></model>'


GLTF_QUAD = '<model id="quad"><model value="quad"/></model>'


def with_controller(text, model, controller):
    if model not in text:
        raise SystemExit('the document has no model element "%s"' % model)
    return text.replace(model, model[:-len('</model>')] + controller + '</model>')


def water_controller(amplitude=0):
    rows = ''.join('<amplitube%d value="%g"/>' % (w, amplitude) for w in range(8))
    return ('<controllers><wave8_shader id="water"><simple_param value="false"/>%s'
            '<time_method value="by_parameter"/><time value="0.75"/></wave8_shader></controllers>' % rows)


def generate(folder):
    composer_fixtures.visible_quads(folder)
    with open(os.path.join(folder, 'quads.xml'), encoding='utf-8') as f:
        text = f.read()
    if QUAD not in text:
        raise SystemExit('the quads have no model element "%s"' % QUAD)
    with open(os.path.join(folder, 'water.xml'), 'w', encoding='utf-8') as f:
        f.write(with_controller(text, QUAD, water_controller()))
    gltf = os.path.join(folder, 'gltf')
    composer_fixtures.turning_quad(gltf)
    with open(os.path.join(gltf, 'turning.xml'), encoding='utf-8') as f:
        text = f.read()
    with open(os.path.join(gltf, 'wave.xml'), 'w', encoding='utf-8') as f:
        f.write(with_controller(text, GLTF_QUAD, water_controller(40)))


def read_picture(path, size=None):
    if size is None:
        return canvas_picture.read_pictures(path)[0]
    return canvas_picture.read_pictures(path, size, size)[0]


def save(picture, path):
    from PIL import Image
    Image.fromarray(picture.astype(np.uint8), 'RGB').save(path)


def check(folder):
    plain = read_picture(os.path.join(folder, 'quads.txt'))
    water = read_picture(os.path.join(folder, 'water.txt'))
    with open(os.path.join(folder, 'quads.json')) as f:
        rgb = json.load(f)['quads'][0]['rgb']
    colour = np.array([(rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF])
    quad = np.abs(plain - colour).max(axis=-1) <= 2
    difference = int(np.abs(plain - water).max())
    ok = quad.sum() > 100 and difference <= 2
    colours = water[quad]
    spread = int((colours.max(axis=0) - colours.min(axis=0)).max()) if colours.size else -1
    ok = ok and 0 <= spread <= 2
    print('water quad: %d quad pixels, largest difference from the plain quad %d, colour spread %d' %
          (int(quad.sum()), difference, spread))
    if not ok:
        save(plain, os.path.join(folder, 'quads.png'))
        save(water, os.path.join(folder, 'water.png'))
    gltf = os.path.join(folder, 'gltf')
    size = composer_fixtures.TURNING_SIZE
    plain = read_picture(os.path.join(gltf, 'turning.txt'), size)
    wave = read_picture(os.path.join(gltf, 'wave.txt'), size)
    covered = int((plain.max(axis=-1) > 0).sum())
    moved = int((np.abs(plain - wave).max(axis=-1) > 2).sum())
    print('glTF quad: %d quad pixels, %d changed by the wave' % (covered, moved))
    if covered < 1000 or moved * 20 < covered:
        save(plain, os.path.join(gltf, 'turning.png'))
        save(wave, os.path.join(gltf, 'wave.png'))
        ok = False
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(canvas_picture.run(__doc__, generate, check))
