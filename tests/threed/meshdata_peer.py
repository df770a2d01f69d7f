#!/usr/bin/env python3
"""Peer of meshdata_peer_test.sh.

  meshdata_peer.py colors FILE            numpy's (x * d) >> 8 per channel
  meshdata_peer.py polygons-make FILE     writes the rings to triangulate
  meshdata_peer.py polygons-check IN OUT  checks the engine's triangles
  meshdata_peer.py sets FILE              parses and re-encodes every set
  meshdata_peer.py texts-make IN EXPECT   writes sets for the engine to load
  meshdata_peer.py texts-check EXPECT OUT compares what the engine loaded

The mesh data set's byte form is read and written here with struct and
base64 alone, from the format's own tables: a 16-byte header {tag, word,
payload size, 0}, the mesh count and table of {offset from byte 16, size},
zero-padded to 16 + T (T = (8m + 19) & ~15), then the blocks; a block's
header part {kind, name offset, word, v, i, index offset, n, n entries of
{type, name offset, data offset, size}, names}, padded to 16, its attribute
data, its indices (i x 4 bytes), padded to 16.
"""
import base64
import math
import random
import struct
import sys

import numpy as np

import polygon_model

# ---------------------------------------------------------------- byte form

ELEMENT = {0: 16, 1: 16, 2: 8, 3: 8}


class Mesh:
    def __init__(self, name='', kind=4, word=0, v=0, i=0):
        self.name, self.kind, self.word, self.v, self.i = name, kind, word, v, i
        # Raw bytes of each array, or None when the array is not stored.
        self.arrays = {0: bytes(16 * v), 1: None, 2: None, 3: None}
        self.indices = None
        self.blocks = []


def utf16(name):
    return name.encode('utf-16-le') + b'\0\0'


def name_at(block, at):
    end = at
    while block[end:end + 2] != b'\0\0':
        end += 2
    return block[at:end].decode('utf-16-le', 'surrogatepass')


def parse(data):
    """The set in the byte form, with every layout rule checked."""
    tag, word, payload, zero, m = struct.unpack_from('<5I', data, 0)
    assert tag in (512, 528), 'tag %d' % tag
    assert payload == len(data) - 16 and zero == 0, 'header words'
    table = 16 if m == 0 else (8 * m + 19) & ~15
    assert data[20 + 8 * m:16 + table] == bytes(16 + table - 20 - 8 * m), 'table padding'
    meshes, cursor = [], table
    for c in range(m):
        offset, size = struct.unpack_from('<2I', data, 20 + 8 * c)
        assert offset == cursor and size % 16 == 0, 'block %d placement' % c
        meshes.append(parse_block(data[16 + offset:16 + offset + size]))
        cursor += size
    assert 16 + cursor == len(data), 'total size'
    return tag, word, meshes


def parse_block(block):
    kind, name_offset, word, v, i, index_offset, n = struct.unpack_from('<7I', block, 0)
    mesh = Mesh(name_at(block, name_offset), kind, word, v, i)
    entries = [struct.unpack_from('<4I', block, 28 + 16 * a) for a in range(n)]
    assert entries and entries[0][0] == 0, 'positions first'
    types = [e[0] for e in entries]
    assert types == sorted(types) and len(set(t for t in types if t < 4)) == len([t for t in types if t < 4])
    at = 28 + 16 * n
    assert name_offset == at, 'mesh name place'
    at += len(utf16(mesh.name))
    names = []
    for t, nm, _, _ in entries:
        if t == 4:
            assert nm == at, 'block name place'
            names.append(name_at(block, nm))
            at += len(utf16(names[-1]))
        else:
            assert nm == 0
    header = (at + 15) & ~15
    assert block[at:header] == bytes(header - at), 'header padding'
    d = 0
    for t, nm, offset, size in entries:
        assert offset == header + d, 'data offset'
        if t < 4:
            assert size == ELEMENT[t] * v
            mesh.arrays[t] = block[offset:offset + size]
            d += size
        else:
            assert size > 0, 'a block without data'
            mesh.blocks.append((name_at(block, nm), block[offset:offset + size]))
            padded = (size + 3) & ~3
            assert block[offset + size:offset + padded] == bytes(padded - size), 'block padding'
            d += padded
    assert [b[0].encode('utf-16-be') for b in mesh.blocks] == sorted(b[0].encode('utf-16-be') for b in mesh.blocks)
    assert index_offset == header + d, 'index offset'
    mesh.indices = block[index_offset:index_offset + 4 * i]
    end = (index_offset + 4 * i + 15) & ~15
    assert end == len(block) and block[index_offset + 4 * i:] == bytes(end - index_offset - 4 * i)
    return mesh


def write(tag, word, meshes):
    blocks = [write_block(mesh) for mesh in meshes]
    m = len(meshes)
    table = 16 if m == 0 else (8 * m + 19) & ~15
    total = 16 + table + sum(len(b) for b in blocks)
    out = bytearray(struct.pack('<5I', tag, word, total - 16, 0, m))
    cursor = table
    for b in blocks:
        out += struct.pack('<2I', cursor, len(b))
        cursor += len(b)
    out += bytes(16 + table - len(out))
    for b in blocks:
        out += b
    return bytes(out)


def write_block(mesh):
    entries = [(t, mesh.arrays[t]) for t in range(4) if mesh.arrays[t] is not None]
    blocks = [b for b in mesh.blocks if len(b[1]) > 0]
    n = len(entries) + len(blocks)
    names = utf16(mesh.name)
    name_words = []
    at = 28 + 16 * n + len(names)
    for name, _ in blocks:
        name_words.append(at)
        names += utf16(name)
        at += len(utf16(name))
    header = (at + 15) & ~15
    table, data = b'', b''
    for t, raw in entries:
        table += struct.pack('<4I', t, 0, header + len(data), len(raw))
        data += raw
    for (name, raw), nm in zip(blocks, name_words):
        table += struct.pack('<4I', 4, nm, header + len(data), len(raw))
        data += raw + bytes(((len(raw) + 3) & ~3) - len(raw))
    indices = mesh.indices if mesh.indices is not None else bytes(4 * mesh.i)
    head = struct.pack('<7I', mesh.kind, 28 + 16 * n, mesh.word, mesh.v, mesh.i, header + len(data), n)
    block = head + table + names
    block += bytes(header - len(block)) + data + indices
    return block + bytes(((len(block) + 15) & ~15) - len(block))


def dump(mesh):
    """A loaded mesh as the engine's dump line gives it."""
    def units(s):
        return 'u' + ''.join('%04x' % u for u in struct.unpack('<%dH' % (len(s.encode('utf-16-le')) // 2),
                                                                s.encode('utf-16-le', 'surrogatepass')))

    def words(raw, size):
        count = len(raw) // size if raw else 0
        return ' '.join([str(count)] + ['%08x' % w for w in struct.unpack('<%dI' % (len(raw or b'') // 4), raw or b'')])

    parts = [units(mesh.name), str(mesh.kind), str(mesh.word), str(mesh.v), str(mesh.i)]
    for t in range(4):
        parts.append(words(mesh.arrays[t], ELEMENT[t]))
    parts.append(words(mesh.indices if mesh.indices is not None else bytes(4 * mesh.i), 4))
    blocks = sorted(((b[0].encode('utf-16-be'), b) for b in mesh.blocks if len(b[1]) > 0))
    unique = {}
    for key, b in blocks:
        unique[key] = b
    parts.append(str(len(unique)))
    for key in sorted(unique):
        name, raw = unique[key]
        parts.append(units(name) + ' b' + raw.hex())
    return ' '.join(parts)


# ---------------------------------------------------------------- commands

def colors(path):
    rows = [line.split() for line in open(path)]
    assert len(rows) == 10000
    mul = np.array([int(r[0], 16) for r in rows], np.uint64)
    add = np.array([int(r[1], 16) for r in rows], np.uint64)
    f = np.array([struct.unpack('<d', struct.pack('<Q', int(r[2], 16)))[0] for r in rows])
    d = np.floor(np.clip(f, 0, 1) * 256).astype(np.uint64)
    failed = 0
    for word, column in ((mul, 3), (add, 4)):
        expected = np.zeros(len(rows), np.uint64)
        for k in range(4):
            expected |= (((word >> np.uint64(8 * k)) & np.uint64(255)) * d >> np.uint64(8)) << np.uint64(8 * k)
        got = np.array([int(r[column], 16) for r in rows], np.uint64)
        failed += int(np.count_nonzero(got != expected))
    print('colour pairs: %d of 10000 differ' % failed)
    return failed == 0


def rotation(rng):
    q = rng.normal(size=4)
    q /= np.linalg.norm(q)
    w, x, y, z = q
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                     [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])


def star(rng, n):
    angles = 2 * math.pi * (np.arange(n) + 0.1 + 0.8 * rng.random(n)) / n
    radii = 1 + 4 * rng.random(n)
    return list(zip(radii * np.cos(angles), radii * np.sin(angles)))


def walk(rng, n):
    # A turtle walk turning once round, closed by taking out the mean step.
    turns = 2 * math.pi / n + rng.normal(scale=0.6, size=n)
    turns *= 2 * math.pi / turns.sum()
    heading = np.cumsum(turns)
    steps = (0.5 + rng.random(n))[:, None] * np.stack([np.cos(heading), np.sin(heading)], 1)
    steps -= steps.mean(0)
    points = np.cumsum(steps, 0)
    return [tuple(p) for p in points]


def polygons_make(path):
    from shapely.geometry import Polygon
    rng = np.random.default_rng(0x7A1)
    with open(path, 'w') as out:
        made = 0
        while made < 2000:
            n = int(rng.integers(3, 201))
            ring = walk(rng, n) if made % 2 and n > 3 else star(rng, n)
            poly = Polygon(ring)
            if not poly.is_valid or poly.area <= 0:
                continue
            diagonal = math.dist(np.min(ring, 0), np.max(ring, 0))
            if min(math.dist(ring[k], ring[k - 1]) for k in range(n)) < 0.01 * diagonal:
                continue
            points = [(x, y, 0.0) for x, y in ring]
            # Repeated points, then a random rotation into space.
            repeated = []
            for p in points:
                repeated.append(p)
                if made % 3 == 0 and rng.random() < 0.2:
                    repeated.append(p)
            if made % 4 != 0:
                r = rotation(rng)
                repeated = [tuple(r @ np.array(p)) for p in repeated]
            out.write('p ' + polygon_line(repeated, ring) + '\n')
            made += 1
        # Non-planar and self-crossing rings.
        for k in range(300):
            n = int(rng.integers(3, 60))
            if k % 2:
                pts = [tuple(p) for p in rng.integers(0, 100, size=(n, 3)).astype(float)]
            else:
                pts = [tuple(p) + (0.0,) for p in rng.random((n, 2))]
            out.write('x ' + polygon_line(pts, None) + '\n')
    return True


def polygon_line(points, ring):
    words = [str(len(points))]
    for p in points:
        for c in p:
            words.append('%08x' % struct.unpack('<I', struct.pack('<f', np.float32(c)))[0])
    if ring is not None:
        words.append('|')
        for x, y in ring:
            words.append(repr(float(x)))
            words.append(repr(float(y)))
    return ' '.join(words)


def read_points(words, n):
    return [tuple(struct.unpack('<f', struct.pack('<I', int(w, 16)))[0] for w in words[1 + 3 * k:4 + 3 * k])
            for k in range(n)]


def polygons_check(path_in, path_out):
    import mapbox_earcut
    from shapely.geometry import Polygon
    from shapely.ops import unary_union
    results = [line.split() for line in open(path_out)]
    failures = 0
    for number, (line, result) in enumerate(zip(open(path_in), results)):
        kind, rest = line.split(' ', 1)
        words = rest.split()
        n = int(words[0])
        points = read_points(words, n)
        got = [int(w) for w in result[1:]]
        problems = []
        if int(result[0]) != len(got):
            problems.append('result is not the index count')
        if got != polygon_model.triangulate(points):
            problems.append('differs from the model')
        if len(got) > 3 * max(n - 2, 0) or any(k >= n for k in got):
            problems.append('more than n - 2 triangles or an index past the ring')
        if kind == 'p':
            flat = [float(w) for w in words[3 * n + 2:]]
            # The ring in the plane, with the repeats the engine merged.
            ring = list(zip(flat[0::2], flat[1::2]))
            plane = project(points, ring)
            poly = Polygon(ring)
            tris = [Polygon([plane[got[k]], plane[got[k + 1]], plane[got[k + 2]]]) for k in range(0, len(got), 3)]
            union = unary_union(tris)
            if union.symmetric_difference(poly).area >= 1e-6 * poly.area:
                problems.append('the triangles do not cover the polygon')
            sense = signed_area(ring)
            if any(signed_area(t.exterior.coords[:3]) * sense < 0 for t in tris):
                problems.append('a triangle turning the other way')
            vertices = np.array(ring, dtype=np.float64)
            ear = mapbox_earcut.triangulate_float64(vertices, np.array([len(ring)], dtype=np.uint32))
            ear_area = sum(abs(signed_area([ring[ear[k]], ring[ear[k + 1]], ring[ear[k + 2]]]))
                           for k in range(0, len(ear), 3))
            if len(ear) != len(got) or abs(ear_area - sum(t.area for t in tris)) > 1e-6 * poly.area:
                problems.append('triangle count or area differs from earcut')
        if problems:
            failures += 1
            if failures <= 5:
                print('polygon %d (%s, %d points): %s' % (number, kind, n, '; '.join(problems)))
    print('polygons: %d of %d fail' % (failures, len(results)))
    return failures == 0 and len(results) == 2300


def project(points, ring):
    """Each ring point's place in the plane: the merged repeats map to the
    unrepeated ring in order."""
    plane, k = [], 0
    for idx, p in enumerate(points):
        if idx > 0 and points[idx] == points[idx - 1]:
            plane.append(plane[-1])
            continue
        plane.append(ring[k])
        k += 1
    return plane


def signed_area(coords):
    a = 0.0
    for k in range(len(coords)):
        (x0, y0), (x1, y1) = coords[k][:2], coords[(k + 1) % len(coords)][:2]
        a += x0 * y1 - x1 * y0
    return a / 2


def sets(path):
    failures, count = 0, 0
    for number, line in enumerate(open(path)):
        count += 1
        text = line.strip()
        data = base64.b64decode(text)
        try:
            tag, word, meshes = parse(data)
            again = write(tag, word, meshes)
            ok = again == data and base64.b64encode(again).decode() == text
            problem = 'the re-encoded bytes differ'
        except AssertionError as e:
            ok, problem = False, 'layout: %s' % e
        if not ok:
            failures += 1
            if failures <= 5:
                print('set %d: %s' % (number, problem))
    print('sets: %d of %d fail' % (failures, count))
    return failures == 0 and count == 500


def texts_make(path, expect):
    rng = random.Random(0x528)
    with open(path, 'w') as out, open(expect, 'w') as exp:
        for number in range(100):
            tag = 528 if number % 3 else 512
            word = rng.getrandbits(32)
            meshes = []
            for _ in range(rng.randint(0, 4)):
                v, i = rng.randint(0, 30), rng.randint(0, 40)
                name = ''.join(rng.choice('abcxyz\u3042\u30a2\u4e00') for _ in range(rng.randint(0, 5)))
                mesh = Mesh(name, rng.choice((3, 4, 5)), rng.getrandbits(32), v, i)
                mesh.arrays[0] = rng.randbytes(16 * v)
                for t in (1, 2, 3):
                    if rng.random() < 0.5:
                        mesh.arrays[t] = rng.randbytes(ELEMENT[t] * v)
                if rng.random() < 0.8:
                    mesh.indices = struct.pack('<%dI' % i, *[rng.randrange(max(v, 1)) for _ in range(i)])
                # Blocks given out of name order (the reader sorts them).
                names = rng.sample(['w', 'wt', 'a', 'ab', 'b', '\u3042'], rng.randint(0, 4))
                mesh.blocks = [(nm, rng.randbytes(rng.randint(1, 13))) for nm in names]
                meshes.append(mesh)
            out.write(base64.b64encode(write(tag, word, meshes)).decode() + '\n')
            exp.write('set %d %d %d\n' % (tag, word, len(meshes)))
            for mesh in meshes:
                loaded = Mesh(mesh.name, mesh.kind, mesh.word, mesh.v, mesh.i)
                loaded.arrays = dict(mesh.arrays)
                loaded.indices = mesh.indices
                loaded.blocks = mesh.blocks
                exp.write(dump(loaded) + '\n')
    return True


def texts_check(expect, got):
    a, b = open(expect).read().splitlines(), open(got).read().splitlines()
    failures = sum(1 for x, y in zip(a, b) if x != y) + abs(len(a) - len(b))
    for x, y in zip(a, b):
        if x != y:
            print('loaded: %s\nexpected: %s' % (y[:200], x[:200]))
            break
    print('texts: %d of %d lines differ' % (failures, len(a)))
    return failures == 0


def main():
    command, args = sys.argv[1], sys.argv[2:]
    table = {'colors': colors, 'polygons-make': polygons_make, 'polygons-check': polygons_check, 'sets': sets,
             'texts-make': texts_make, 'texts-check': texts_check}
    return 0 if table[command](*args) else 1


if __name__ == '__main__':
    sys.exit(main())
