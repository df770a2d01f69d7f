#!/usr/bin/env python3
"""Peer of material_peer_test.sh.

  material_peer.py sampling FILE
      numpy recomputes every sample of FILE by the texel-sampling rule:
      nearest (round half to even) or bilinear (floor, weights
      round((t - floor t) * 256) clamped to 0..256, per-channel products
      shifted right by 8 and halves added with saturation), coordinates
      wrapped with the next power of two less one and clamped to the image
      with "texture_tiling", else clamped; bit-exact.
  material_peer.py attributes XML WORDS
      xml.etree reads the written surface attributes and finds every
      attribute of the record with its value in its form.
  material_peer.py library XML LISTING
      xml.etree reads the written material library and finds the root
      "materials", one "material" per entry with its "id", and under "face"
      (and "back" where enabled) one "attribute" and the listed "texture"
      elements with their "id" and "flags".
"""
import struct
import sys
import xml.etree.ElementTree as ET

import numpy as np

SMOOTHING = 0x400
TILING = 0x100


def place(c, size, tiling):
    if tiling:
        power = 1
        while power < size:
            power <<= 1
        c &= power - 1
    return min(max(c, 0), size - 1)


def scale(color, weight):
    channels = (np.array([color], dtype=np.uint32).view(np.uint8).astype(np.int64) * weight) >> 8
    return channels


def blend(a, b, weight):
    return np.minimum(scale(a, 256 - weight) + scale(b, weight), 255)


def pack(channels):
    return int(np.asarray(channels, dtype=np.uint8).view(np.uint32)[0])


def weight(t):
    return int(min(max(np.rint(np.float64(t) * 256.0), 0), 256))


def expected_sample(pixels, flags, u, v):
    height, width = pixels.shape
    tiling = bool(flags & TILING)
    if not (np.isfinite(u) and np.isfinite(v)) or abs(u) > 2 ** 30 or abs(v) > 2 ** 30:
        return None
    if flags & SMOOTHING:
        fx, fy = np.floor(u), np.floor(v)
        wx, wy = weight(u - fx), weight(v - fy)
        x, y = int(fx), int(fy)
        x0, x1 = place(x, width, tiling), place(x + 1, width, tiling)
        y0, y1 = place(y, height, tiling), place(y + 1, height, tiling)
        top = pack(blend(int(pixels[y0, x0]), int(pixels[y0, x1]), wx))
        bottom = pack(blend(int(pixels[y1, x0]), int(pixels[y1, x1]), wx))
        return pack(blend(top, bottom, wy))
    x = place(int(np.rint(u)), width, tiling)
    y = place(int(np.rint(v)), height, tiling)
    return int(pixels[y, x])


def as_double(word):
    return struct.unpack('<d', struct.pack('<Q', int(word, 16)))[0]


def check_sampling(path):
    failures = checked = 0
    pixels = None
    width = height = 0
    with open(path) as lines:
        for line in lines:
            parts = line.split()
            if parts[0] == 'image':
                width, height = int(parts[1]), int(parts[2])
            elif parts[0] == 'pixels':
                pixels = np.array([int(w, 16) for w in parts[1:]], dtype=np.uint32).reshape(height, width)
            elif parts[0] == 'sample':
                flags, u, v = int(parts[1], 16), as_double(parts[2]), as_double(parts[3])
                got = None if parts[4] == '-' else int(parts[4], 16)
                want = expected_sample(pixels, flags, u, v)
                checked += 1
                if got != want:
                    failures += 1
                    if failures <= 10:
                        print('FAILED: %dx%d flags %x u %r v %r: engine %s, numpy %s' %
                              (width, height, flags, u, v, got if got is None else '%08x' % got,
                               want if want is None else '%08x' % want))
    # The last column's centre-right with tiling blends column 0.
    print('%d samples, %d disagree' % (checked, failures))
    return 1 if failures or checked == 0 else 0


SHADING = [
    ('no_shading', 0), ('gouraud_shading', 0x2), ('phong_shading', 0x4), ('toon_shading', 0x8),
    ('ray_shadowing', 0x10), ('ray_reflecting', 0x20), ('ray_refracting', 0x40), ('texture_tiling', 0x100),
    ('texture_triming', 0x200), ('texture_smoothing', 0x400), ('texture_dithering', 0x800),
    ('texture_mapping', 0x1000), ('environment_mapping', 0x2000), ('global_environment_mapping', 0x4000),
    ('normal_texture', 0x8000), ('luminous_texture', 0x400000), ('alpha_texture', 0x800000),
    ('height_texture', 0x40000000), ('refract_env_mapping', 0x40 << 32), ('specular_mapping', 0x80 << 32),
    ('global_ao_lightmap', 0x1000 << 32), ('normalized_uv', 0x100 << 32), ('single_side', 0x10000),
    ('no_zbuffer', 0x20000), ('no_write_zbuffer', 0x40000), ('offset_border', 0x80000),
    ('surface_offset', 0x4 << 32), ('hint_of_unknown', 0), ('hint_of_full_alpha', 0x100000),
    ('hint_of_alpha', 0x200000), ('hint_of_half_alpha', 0x300000), ('hint_no_z_soft', 0x2 << 32),
    ('no_shadow_object', 0x1000000), ('no_drop_shadow', 0x2000000), ('no_reflect_object', 0x4000000),
    ('global_reflect_object', 0x8000000), ('no_fog_effect', 0x10000000), ('vertex_alpha', 0x20000000),
    ('blend_add', 0x8 << 32), ('emisive_target', 0x10 << 32), ('no_offset_border', 0x20 << 32),
    ('no_color_effect', 0x200 << 32), ('app_extension1', 0x10000 << 32), ('app_extension2', 0x20000 << 32),
    ('app_extension3', 0x40000 << 32), ('app_extension4', 0x80000 << 32),
]
EX = [('variety_shade', 1), ('back_diffusion', 2), ('specular_color', 4), ('border_param', 8),
      ('back_light', 16), ('rim_light', 32)]

# (attribute, word, form) in the writer's order.
FIELDS = [
    ('flags', 0, 'flags'), ('ex_flags', 16, 'ex'), ('color_mul', 2, 'hex'), ('color_add', 3, 'hex'),
    ('shade_mul', 4, 'hex'), ('shade_add', 5, 'hex'), ('ambient', 6, 'int'), ('diffusion', 7, 'int'),
    ('specular', 8, 'int'), ('specular_size', 9, 'int'), ('transparency', 10, 'int'), ('deepness', 11, 'int'),
    ('deepness_pow', 12, 'int'), ('reflection', 13, 'uint'), ('refraction', 14, 'real'),
    ('emission', 15, 'uint'), ('shade_threshold', 17, 'real'), ('toon_shade_threshold', 18, 'real'),
    ('toon_shade_brightness', 19, 'real'), ('back_diffusion', 30, 'int'), ('specular_color', 20, 'hex'),
    ('border_color', 21, 'hex'), ('border_thickness_a', 22, 'real'), ('border_thickness_b', 23, 'real'),
    ('back_light', 24, 'real'), ('back_light_mul', 25, 'hex'), ('back_light_add', 26, 'hex'),
    ('rim_light', 27, 'real'), ('rim_light_deepness', 28, 'real'), ('rim_color', 29, 'hex'),
]


def flag_names(value, table):
    """The writer's walk: first rows whose bits are all still set."""
    if value == 0:
        zero = [name for name, bits in table if bits == 0]
        return zero[0] if zero else ''
    names = []
    for name, bits in table:
        if bits and value & bits == bits:
            names.append(name)
            value &= ~bits
            if value == 0:
                break
    return ' '.join(names)


def check_attributes(xml_path, words_path):
    records = [[int(w, 16) for w in line.split()] for line in open(words_path)]
    elements = ET.parse(xml_path).getroot().findall('attribute')
    if len(elements) != len(records) or not records:
        print('FAILED: %d elements for %d records' % (len(elements), len(records)))
        return 1
    named = 0
    for _, bits in SHADING:
        named |= bits
    failures = 0
    for n, (element, words) in enumerate(zip(elements, records)):
        # The document keeps its attributes sorted by name; the writer set
        # every one of the record's.
        if list(element.attrib) != sorted(name for name, _, _ in FIELDS):
            print('FAILED: record %d has the attributes %s' % (n, list(element.attrib)))
            failures += 1
            continue
        for name, word, form in FIELDS:
            text = element.attrib[name]
            if form == 'flags':
                want = flag_names((words[0] | words[1] << 32) & named, SHADING)
                ok = text == want
                bits = 0
                for token in text.split():
                    bits |= dict(SHADING)[token]
                ok = ok and bits == (words[0] | words[1] << 32) & named
            elif form == 'ex':
                ok = text == flag_names(words[16] & 63, EX)
            elif form == 'hex':
                ok = text == '%X' % words[word]
            elif form == 'uint':
                ok = text == str(words[word])
            elif form == 'int':
                ok = text == str(struct.unpack('<i', struct.pack('<I', words[word]))[0])
            else:
                want = struct.unpack('<f', struct.pack('<I', words[word]))[0]
                ok = np.float32(float(text)) == np.float32(want)
            if not ok:
                failures += 1
                if failures <= 10:
                    print('FAILED: record %d %s="%s" for word %08x' % (n, name, text, words[word]))
    print('%d records, %d values disagree' % (len(records), failures))
    return 1 if failures else 0


def check_library(xml_path, listing_path):
    expected = []
    for line in open(listing_path, encoding='utf-8'):
        parts = line.rstrip('\n').split(' ')
        if parts[0] == 'material':
            expected.append((parts[1], parts[2] == '1', {'face': [], 'back': []}))
        else:
            expected[-1][2][parts[1]].append((parts[2], None if parts[3] == '-' else parts[3]))
    root = ET.parse(xml_path).getroot()
    failures = []
    if root.tag != 'materials' or root.attrib:
        failures.append('root <%s %s>' % (root.tag, root.attrib))
    elements = list(root)
    if [e.tag for e in elements] != ['material'] * len(expected) or not expected:
        failures.append('%d children for %d materials' % (len(elements), len(expected)))
    for element, (mid, back, sides) in zip(elements, expected):
        if element.get('id') != mid:
            failures.append('id %r for %r' % (element.get('id'), mid))
        names = [child.tag for child in element]
        if names != (['face', 'back'] if back else ['face']):
            failures.append('%s: children %s' % (mid, names))
        for side in ('face', 'back') if back else ('face',):
            node = element.find(side)
            if node is None:
                continue
            tags = [child.tag for child in node]
            if tags[:1] != ['attribute'] or tags[1:] != ['texture'] * len(sides[side]):
                failures.append('%s %s: children %s' % (mid, side, tags))
            got = [(t.get('id'), t.get('flags')) for t in node.findall('texture')]
            if got != sides[side]:
                failures.append('%s %s: textures %s, listed %s' % (mid, side, got, sides[side]))
    for failure in failures[:10]:
        print('FAILED: ' + failure)
    print('%d materials, %d disagree' % (len(expected), len(failures)))
    return 1 if failures else 0


if __name__ == '__main__':
    if sys.argv[1] == 'sampling':
        sys.exit(check_sampling(sys.argv[2]))
    if sys.argv[1] == 'library':
        sys.exit(check_library(sys.argv[2], sys.argv[3]))
    sys.exit(check_attributes(sys.argv[2], sys.argv[3]))
