#!/usr/bin/env python3
"""Lists a model file of the previous generation's 3D layer.

    legacy_model_dump.py FILE...

Reads the chunk container (a 64-byte file header whose last 16 bytes hold
the root chunk's header, then 16-byte record headers: 8 id bytes and a
64-bit body length) and prints:

    container version=0x03001200 description="NGL-3D model object file"
    record texture  length=...
    record texture /txt_name length=...
    ...
    vertexes 3F800000 ...            every word of the vertex table
    normals ...                      every word of the normal table
    texture NAME FORMAT WxH          from the QDI image's "ImageInf"
    surface NAME W0 W1 ...           22 words, texture words as names
    primitive I size N surface NAME W0 W2 W3 ...

Primitive lines give every word of the primitive block except the surface
word; a point sprite's texture word is its texture's name.  Names that a
word holds no offset for are "-".  Only the standard library's struct is
used.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

# The chunk container is that of the QDI files: its reader is shared.
from qdi_dump import read_chunks  # noqa: E402  (this folder is on the path)


def find(chunks, cid):
    return [c for c in chunks if c[0] == cid]


def name_at(block, offset):
    """The terminated UTF-16 text at an offset of a block ('-' for 0)."""
    if offset == 0 or offset >= len(block):
        return '-'
    units = []
    for at in range(offset, len(block) - 1, 2):
        (u,) = struct.unpack_from('<H', block, at)
        if u == 0:
            break
        units.append(u)
    return bytes(b for u in units for b in struct.pack('<H', u)).decode('utf-16-le')


def name_list(data, body, length):
    (count,) = struct.unpack_from('<I', data, body)
    names, at = [], body + 4
    for _ in range(count):
        (n,) = struct.unpack_from('<I', data, at)
        names.append(data[at + 4:at + 4 + 2 * n].decode('utf-16-le'))
        at += 4 + 2 * n
    return names


def selected_words(flags):
    if flags & 0x2000:
        return (4, 5)
    if flags & 0x1000:
        return (4, 5, 8, 9)
    return ()


def primitive_size(block):
    kind, _, count, extra = struct.unpack_from('<4I', block)
    if extra:
        return extra + 16
    if kind <= 7:
        return 16 + 16 * count
    if kind & 0x10:
        (faces,) = struct.unpack_from('<I', block, 24 + 8 * count)
        return 24 + 8 * count + faces
    return {10: 36, 256: 44}.get(kind, 0)


def image_line(data, body, length):
    """FORMAT WxH of the QDI image file inside a record body."""
    root = body + 64
    for cid, b, n in read_chunks(data, root, body + length):
        if cid == 'Header  ':
            for sub, sb, sn in read_chunks(data, b, b + n):
                if sub == 'ImageInf':
                    fmt, width, height = struct.unpack_from('<Iii', data, sb + 12)
                    return '%X %dx%d' % (fmt, width, height)
    return '? ?'


def hexwords(block, count):
    return ''.join(' %08X' % w for w in struct.unpack_from('<%dI' % count, block))


def dump(data):
    out = []
    version, = struct.unpack_from('<I', data, 8)
    description = data[16:48].split(b'\0')[0].decode('latin-1')
    out.append('container version=0x%08X description="%s"' % (version, description))
    top = read_chunks(data, 64, len(data))
    lines = {'vertexes': 'vertexes', 'normals': 'normals', 'texture': [], 'surface': [], 'primitive': []}
    for cid, body, length in top:
        out.append('record %s length=%d' % (cid, length))
        inner = read_chunks(data, body, body + length) if cid in ('texture ', 'surface ', 'model   ') else []
        for sub, b, n in inner:
            out.append('record %s/%s length=%d' % (cid, sub, n))
        if cid == 'texture ':
            names = name_list(data, *find(inner, 'txt_name')[0][1:])
            for name, (_, b, n) in zip(names, find(inner, 'txtimage')):
                lines['texture'].append('texture %s %s' % (name, image_line(data, b, n)))
        elif cid == 'surface ':
            names = name_list(data, *find(inner, 'surfname')[0][1:])
            for name, (_, b, n) in zip(names, find(inner, 'surfattr')):
                block = data[b:b + n] + b'\0\0'
                words = list(struct.unpack_from('<22I', block.ljust(88, b'\0')))
                texts = selected_words(words[0])
                line = 'surface ' + name
                for k, w in enumerate(words):
                    line += ' ' + name_at(block, w) if k in texts else ' %08X' % w
                lines['surface'].append(line)
        elif cid == 'model   ':
            for sub, b, n in inner:
                if sub == 'vertexes':
                    lines['vertexes'] = 'vertexes' + hexwords(data[b:b + n], n // 4)
                elif sub == 'normals ':
                    lines['normals'] = 'normals' + hexwords(data[b:b + n], n // 4)
                elif sub == 'primitiv':
                    (count,) = struct.unpack_from('<I', data, b)
                    at = b + 4
                    for i in range(count):
                        (s,) = struct.unpack_from('<I', data, at)
                        record = data[at + 4:at + 4 + s] + b'\0\0'
                        at += 4 + s
                        size = primitive_size(record)
                        words = struct.unpack_from('<%dI' % (size // 4), record)
                        line = 'primitive %d size %d surface %s' % (i, size, name_at(record, words[1]))
                        for k, w in enumerate(words):
                            if k == 1:
                                continue
                            if k == 10 and words[0] == 256:
                                line += ' ' + name_at(record, w)
                            else:
                                line += ' %08X' % w
                        lines['primitive'].append(line)
    out.append(lines['vertexes'])
    out.append(lines['normals'])
    out += lines['texture'] + lines['surface'] + lines['primitive']
    return out


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    for path in argv[1:]:
        with open(path, 'rb') as f:
            data = f.read()
        for line in dump(data):
            print(line)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
