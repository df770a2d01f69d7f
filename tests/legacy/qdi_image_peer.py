#!/usr/bin/env python3
"""Host side of qdi_image_peer_test.

    qdi_image_peer.py structure DIR   the records of the writer's sample
                                      files, listed by tools/qdi_dump.py,
                                      against the expected lists
    qdi_image_peer.py generate DIR    PNG pictures made by Pillow and their
                                      raw form for the helper
    qdi_image_peer.py compare DIR     the pictures the helper loaded back
                                      against Pillow's pixels, exactly
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'tools'))
import qdi_dump  # noqa: E402

# file: (records in order, {record: {field: value}})
EXPECTED = {
    'single.qdi': (['Header  ', 'Header  /FileHdr ', 'Header  /ImageInf', 'Stream  ', 'Stream  /ImageFrm'],
                   {'Header  /FileHdr ': {'length': '20', 'version': '0x00020100', 'flags': '0x1',
                                          'interval': '1', 'frames': '1', 'time': '0'},
                    'Header  /ImageInf': {'length': '68', 'transform': '0x03020000', 'bits': '24'}}),
    'palette.qdi': (['Header  ', 'Header  /FileHdr ', 'Header  /ImageInf', 'Stream  ', 'Stream  /Palette ',
                     'Stream  /ImageFrm'],
                    {'Header  /FileHdr ': {'flags': '0x11', 'frames': '1', 'time': '0'},
                     'Stream  /Palette ': {'length': '1024'}}),
    'sound.qdi': (['Header  ', 'Header  /FileHdr ', 'Header  /SoundInf', 'Stream  ', 'Stream  /SoundStm',
                   'Stream  /SoundStm', 'Stream  /SoundStm'],
                  {'Header  /SoundInf': {'length': '40', 'total': '3000'},
                   'Header  /FileHdr ': {'flags': '0x100'}}),
    'sequence.qdi': (None, {'Header  /Sequence': {'length': '24'}, 'Header  /FileHdr ': {'frames': '3'}}),
}


def parse(lines):
    records = []
    for line in lines[1:]:
        name = line[:line.index(' length=')] if ' length=' in line else line
        values = dict(item.split('=', 1) for item in line[len(name):].split() if '=' in item)
        records.append((name, values))
    return lines[0], records


def structure(folder):
    failures = 0

    def check(ok, what):
        nonlocal failures
        if not ok:
            failures += 1
            print('MISMATCH: ' + what)

    listings = {}
    for name in ['single.qdi', 'palette.qdi', 'sound.qdi', 'lossy5.qdi', 'sequence.qdi', 'soundpictures.qdi']:
        with open(os.path.join(folder, name), 'rb') as f:
            container, records = parse(qdi_dump.dump(f.read()))
        listings[name] = records
        check(container == 'container version=0x03000100 description="Qorda Dense Image"', name + ': ' + container)
        order, want = EXPECTED.get(name, (None, {}))
        names = [r[0] for r in records]
        if order is not None:
            check(names == order, '%s: records %s' % (name, names))
        for record, fields in want.items():
            found = [v for n, v in records if n == record]
            check(bool(found), '%s: no %r' % (name, record))
            for key, value in fields.items():
                check(bool(found) and found[0].get(key) == value,
                      '%s %r %s=%s, expected %s' % (name, record, key, found[0].get(key) if found else None, value))

    # Sound blocks: the first is the only key block.
    keys = [v['key'] for n, v in listings['sound.qdi'] if n == 'Stream  /SoundStm']
    check(keys == ['1', '0', '0'], 'sound.qdi: key bytes %s' % keys)
    # Lossy, five frames, interval 0.
    frames = [n[9:] for n, v in listings['lossy5.qdi'] if n[9:] in ('ImageFrm', 'DiffeFrm')]
    check(len(frames) == 5 and frames[0] == 'ImageFrm' and frames[1:3] == ['DiffeFrm', 'DiffeFrm']
          and frames[4] == 'ImageFrm', 'lossy5.qdi: frames %s' % frames)
    header = dict(listings['lossy5.qdi'])['Header  /FileHdr ']
    check(header['frames'] == '5', 'lossy5.qdi: frame count %s' % header['frames'])
    # Sound with pictures: each frame's block before its record, key after a
    # key frame, the total of the samples handed in.
    stream = [(n[9:], v) for n, v in listings['soundpictures.qdi'] if n.startswith('Stream  /')]
    check([n for n, v in stream][0::2] == ['SoundStm'] * 4, 'soundpictures.qdi: order %s' % [n for n, v in stream])
    key_since = True
    for n, v in stream:
        if n == 'SoundStm':
            check(v['key'] == ('1' if key_since else '0'), 'soundpictures.qdi: key byte')
            key_since = False
        elif n == 'ImageFrm':
            key_since = True
    info = dict(listings['soundpictures.qdi'])['Header  /SoundInf']
    check(info['total'] == str(4 * 441), 'soundpictures.qdi: total %s' % info['total'])
    print('%d structure mismatches' % failures)
    return failures


PICTURES = [('rgb', 'RGB'), ('rgba', 'RGBA'), ('grey', 'L'), ('palette', 'P')]


def make_picture(mode):
    from PIL import Image
    width, height = 37, 23
    image = Image.new('RGBA', (width, height))
    for y in range(height):
        for x in range(width):
            image.putpixel((x, y), ((x * 7 + y) & 255, (y * 11) & 255, (x * y) & 255, (x * 13 + y * 5) & 255))
    if mode == 'RGBA':
        return image
    if mode == 'P':
        return image.convert('RGB').quantize(colors=200)
    return image.convert(mode)


def generate(folder):
    from PIL import Image
    for name, mode in PICTURES:
        make_picture(mode).save(os.path.join(folder, name + '.png'))
        image = Image.open(os.path.join(folder, name + '.png'))
        width, height = image.size
        if image.mode == 'RGB':
            bits, fmt = 24, 1
        elif image.mode == 'RGBA':
            bits, fmt = 32, 0x04000001
        elif image.mode == 'L':
            bits, fmt = 8, 2
        else:
            bits, fmt = 8, 0x01000001
        out = bytearray(struct.pack('<4I', width, height, bits, fmt))
        for y in range(height):
            for x in range(width):
                p = image.getpixel((x, y))
                if image.mode == 'RGB':
                    out += bytes((p[2], p[1], p[0]))
                elif image.mode == 'RGBA':
                    out += bytes((p[2], p[1], p[0], p[3]))
                else:
                    out.append(p)
        if image.mode == 'P':
            palette = image.getpalette()[:768]
            palette += [0] * (768 - len(palette))
            for i in range(256):
                out += bytes((palette[3 * i + 2], palette[3 * i + 1], palette[3 * i], 255))
        with open(os.path.join(folder, name + '.raw'), 'wb') as f:
            f.write(out)
    return 0


def compare(folder):
    from PIL import Image
    failures = 0
    for name, mode in PICTURES:
        image = Image.open(os.path.join(folder, name + '.png'))
        with open(os.path.join(folder, name + '.out'), 'rb') as f:
            data = f.read()
        width, height, bits, fmt = struct.unpack_from('<4I', data)
        step = bits // 8
        if (width, height) != image.size:
            print('MISMATCH %s: size %dx%d' % (name, width, height))
            failures += 1
            continue
        palette = image.getpalette() if image.mode == 'P' else None
        bad = 0
        for y in range(height):
            for x in range(width):
                at = 16 + (y * width + x) * step
                p = image.getpixel((x, y))
                if image.mode == 'RGB':
                    want, got = (p[2], p[1], p[0]), tuple(data[at:at + 3])
                elif image.mode == 'RGBA':
                    want, got = (p[2], p[1], p[0], p[3]), tuple(data[at:at + 4])
                else:
                    want, got = p, data[at]
                if want != got:
                    bad += 1
        if palette is not None:
            at = 16 + width * height * step
            for i in range(len(palette) // 3):
                want = (palette[3 * i + 2], palette[3 * i + 1], palette[3 * i])
                if tuple(data[at + 4 * i:at + 4 * i + 3]) != want:
                    bad += 1
        if bad:
            print('MISMATCH %s: %d values differ from Pillow' % (name, bad))
            failures += 1
        else:
            print('%s: %dx%d, %d bits, format 0x%08X: same as Pillow' % (name, width, height, bits, fmt))
    return failures


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip())
        return 2
    command, folder = argv[1], argv[2]
    result = {'structure': structure, 'generate': generate, 'compare': compare}[command](folder)
    return 1 if result else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
