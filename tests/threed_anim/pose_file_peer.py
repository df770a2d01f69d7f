#!/usr/bin/env python3
"""An independent reader and writer of the pose file, the pose library file
and the pose XML form, built from their layouts with struct alone.

  pose_file_peer.py write DIR     writes the peer's own files into DIR (with
                                  peer_files.txt listing them and the dump
                                  each must read to, NAME.expected)
  pose_file_peer.py compare DIR COUNT
                                  reads the engine's files eng_1..COUNT
                                  (.pose and .xml) and eng_lib.lib against
                                  the engine's dumps, and the engine's dumps
                                  of the peer's files against the expected

Exit code 0 when everything agrees, else 1.
"""
import json
import math
import os
import random
import struct
import sys
import xml.etree.ElementTree as ET

POSE_VERSION = 0x03001300
LIBRARY_VERSION = 0x03001400
IDENTITY = [1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0]


# Reading ------------------------------------------------------------------

def chunks(data, start, end):
    """(id, body start, body end) of the chunks in [start, end)."""
    out = []
    at = start
    while at + 16 <= end:
        cid = data[at:at + 8].decode('latin-1')
        (length,) = struct.unpack_from('<Q', data, at + 8)
        body = at + 16
        if length > end - body:
            break
        out.append((cid, body, body + length))
        at = body + length
    return out


def read_strings(data, start, end):
    units = struct.unpack_from('<%dH' % ((end - start) // 2), data, start)
    out, current, pending = [], [], False
    for u in units:
        if u == 0:
            out.append(''.join(map(chr, current)))
            current, pending = [], False
        else:
            current.append(u)
            pending = True
    if pending:
        out.append(''.join(map(chr, current)))
    return out


def f32(data, at):
    return struct.unpack_from('<f', data, at)[0]


def section(data, start, end, entry_id):
    """The section's string list and its entry chunks."""
    inner = chunks(data, start, end)
    for k, (cid, s, e) in enumerate(inner):
        if cid == 'strings ':
            return read_strings(data, s, e), [c for c in inner[k + 1:] if c[0] == entry_id]
    raise ValueError('section without strings')


def params(block):
    values = struct.unpack_from('<4d3d3d3d2dI16f', block, 0)
    return {'rotation': list(values[0:4]), 'zoom': list(values[4:7]), 'offset': list(values[7:10]),
            'handle': list(values[10:13]), 'z_rotation': values[13], 'phys_blend': values[14],
            'flags': values[15], 'original': list(values[16:32])}


def default_block():
    return struct.pack('<4d3d3d3d2dI16fI', 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1.0, 0, *IDENTITY, 0)


def read_joint(data, s, e, names):
    name, flags = struct.unpack_from('<II', data, s)
    at = s + 80
    block = bytearray(default_block())
    if flags & 0x8000:
        (size,) = struct.unpack_from('<I', data, at)
        at += 4
        take = min(size, 192)
        block[0:take] = data[at:at + take]
        at += size
    else:
        block[0:112] = data[at:at + 112]
        at += 112
    if name >= len(names):
        return None
    joint = {'name': names[name], 'disabled': flags & 1}
    joint.update(params(bytes(block)))
    tracks = {'animat44': ('matrix_track', 64, lambda p: list(struct.unpack_from('<16f', data, p))),
              'anirotqt': ('rotation_track', 32, lambda p: list(struct.unpack_from('<4d', data, p))),
              'anitvec3': ('offset_track', 24, lambda p: list(struct.unpack_from('<3d', data, p))),
              'anizoom3': ('zoom_track', 24, lambda p: list(struct.unpack_from('<3d', data, p))),
              'aniphybl': ('blend_track', 4, lambda p: f32(data, p))}
    for key, _, _ in tracks.values():
        joint[key] = []
    for cid, ts, te in chunks(data, at, e):
        if cid in tracks:
            key, size, element = tracks[cid]
            (n,) = struct.unpack_from('<I', data, ts + 4)
            joint[key] = [element(ts + 8 + size * i) for i in range(n)]
    return joint


def read_pose_chunks(data, start, end):
    pose = {'reserved': 0, 'duration': 0, 'frame_rate': 0, 'joints': [], 'morphs': [], 'mesh_selectors': [],
            'material_selectors': []}
    for cid, s, e in chunks(data, start, end):
        if cid == 'metainfo':
            pose['reserved'], pose['duration'], pose['frame_rate'] = struct.unpack_from('<3I', data, s)
        elif cid == 'pose    ':
            names, entries = section(data, s, e, 'joint   ')
            pose['joints'] = [j for j in (read_joint(data, a, b, names) for _, a, b in entries) if j]
        elif cid == 'morphing':
            names, entries = section(data, s, e, 'target  ')
            for _, a, b in entries:
                name, target, flags, _ = struct.unpack_from('<4I', data, a)
                if name >= len(names) or target >= len(names):
                    continue
                morph = {'name': names[name], 'disabled': flags & 1, 'target': names[target], 'targets': [],
                         'weights': []}
                for sid, ss, se in chunks(data, a + 16, b):
                    if sid == 'trgtmesh':
                        (n,) = struct.unpack_from('<I', data, ss)
                        for i in struct.unpack_from('<%dI' % n, data, ss + 4):
                            morph['targets'].append(names[i] if i < len(names) else '')
                    elif sid == 'animesh ':
                        (frames,) = struct.unpack_from('<I', data, ss + 4)
                        n = frames * len(morph['targets'])
                        morph['weights'] = list(struct.unpack_from('<%df' % n, data, ss + 8))
                pose['morphs'].append(morph)
        elif cid == 'mesh_sel':
            names, entries = section(data, s, e, 'mesh_swt')
            for _, a, b in entries:
                name, flags, n, _ = struct.unpack_from('<4I', data, a)
                if name < len(names):
                    pose['mesh_selectors'].append({'name': names[name], 'disabled': 1 if flags & 0x80 else 0,
                                                   'visible': flags & 1, 'sequence': list(data[a + 16:a + 16 + n])})
        elif cid == 'material':
            names, entries = section(data, s, e, 'mtrl_swt')
            for _, a, b in entries:
                flags, name, n, m, _ = struct.unpack_from('<5I', data, a)
                if name >= len(names):
                    continue
                indexes = struct.unpack_from('<%dI' % n, data, a + 20)
                pose['material_selectors'].append({
                    'name': names[name], 'disabled': 1 if flags & 0x80 else 0,
                    'materials': [names[i] if i < len(names) else '' for i in indexes],
                    'sequence': list(struct.unpack_from('<%dI' % m, data, a + 20 + 4 * n))})
    return pose


def file_body(data, version):
    if data[0:8] != b'Nolvi\x1a\x00\x00' or struct.unpack_from('<I', data, 8)[0] != version:
        raise ValueError('not a file of version %08x' % version)
    return 64, len(data)


def read_pose_file(data):
    return read_pose_chunks(data, *file_body(data, POSE_VERSION))


def read_library_file(data):
    start, end = file_body(data, LIBRARY_VERSION)
    inner = chunks(data, start, end)
    names = read_strings(data, inner[0][1], inner[0][2])
    poses = [c for c in inner[1:] if c[0] == 'pose    ']
    return [{'name': names[k], 'pose': read_pose_chunks(data, s, e)} for k, (_, s, e) in enumerate(poses)
            if k < len(names)]


# Writing ------------------------------------------------------------------

def chunk(cid, body):
    return cid.ljust(8).encode('latin-1') + struct.pack('<Q', len(body)) + body


def strings_chunk(names):
    return chunk('strings ', b''.join(n.encode('utf-16-le') + b'\0\0' for n in names))


def header(version, text):
    return b'Nolvi\x1a\x00\x00' + struct.pack('<II', version, 0) + text.encode('ascii').ljust(48, b'\0')


def block_of(joint):
    return struct.pack('<4d3d3d3d2dI16fI', *joint['rotation'], *joint['zoom'], *joint['offset'], *joint['handle'],
                       joint['z_rotation'], joint['phys_blend'], joint['flags'], *joint['original'], 0)


def rows_of(q):
    w, x, y, z = q
    return [w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y),
            2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x),
            2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z]


def f32r(v):
    return struct.unpack('<f', struct.pack('<f', v))[0]


def seeded_pose(rng, k):
    """A pose as the peer writes it and the dump it must read to; joints in
    the four block forms, padding chunks and a second string list."""
    value = lambda: rng.randint(-10000, 10000) / 1000.0
    pose = {'reserved': rng.getrandbits(32), 'duration': rng.randrange(100000), 'frame_rate': rng.randrange(60) << 16,
            'joints': [], 'morphs': [], 'mesh_selectors': [], 'material_selectors': []}
    bodies = {}
    names = ['j%d_%d' % (k, i) for i in range(rng.randrange(1, 5))] + ['腕%d' % k]
    joint_chunks = []
    for i, name in enumerate(names):
        joint = {'name': name, 'disabled': rng.randrange(2), 'rotation': [value() for _ in range(4)],
                 'zoom': [value() for _ in range(3)], 'offset': [value() for _ in range(3)],
                 'handle': [value() for _ in range(3)], 'z_rotation': value(), 'phys_blend': value(),
                 'flags': rng.randrange(2), 'original': [f32r(value()) for _ in range(16)]}
        form = i % 4
        block = block_of(joint)
        if form == 0:
            extra = struct.pack('<I', 192) + block
        elif form == 1:
            extra = struct.pack('<I', 200) + block + b'\xa5' * 8
        elif form == 2:
            extra = struct.pack('<I', 100) + block[:100]
            default = default_block()
            joint.update(params(block[:100] + default[100:]))
        else:
            extra = block[:112]
            joint.update(params(block[:112] + default_block()[112:]))
        head = struct.pack('<II', i, (0x8000 if form < 3 else 0) | joint['disabled'])
        head += struct.pack('<9d', *rows_of(joint['rotation']))
        subs = b''
        tracks = [('animat44', 'matrix_track', lambda: [f32r(value()) for _ in range(16)], '<16f'),
                  ('anirotqt', 'rotation_track', lambda: [value() for _ in range(4)], '<4d'),
                  ('anitvec3', 'offset_track', lambda: [value() for _ in range(3)], '<3d'),
                  ('anizoom3', 'zoom_track', lambda: [value() for _ in range(3)], '<3d'),
                  ('aniphybl', 'blend_track', lambda: f32r(value()), '<f')]
        for cid, key, make, fmt in tracks:
            frames = [make() for _ in range(rng.randrange(4))]
            joint[key] = frames
            if frames:
                subs += chunk(cid, struct.pack('<II', 0, len(frames)) +
                              b''.join(struct.pack(fmt, *(f if isinstance(f, list) else [f])) for f in frames))
        joint_chunks.append(chunk('joint   ', head + extra + subs))
        pose['joints'].append(joint)
    padding = chunk('padding ', bytes(rng.randrange(9)))
    joint_body = strings_chunk(names) + strings_chunk(['ignored', 'names']) + padding.join(joint_chunks)

    pool = []

    def index(text):
        if text not in pool:
            pool.append(text)
        return pool.index(text)

    morph_chunks = []
    for i in range(rng.randrange(4)):
        targets = ['t%d' % rng.randrange(5) for _ in range(rng.randrange(4))]
        frames = rng.randrange(4)
        weights = [f32r(value()) for _ in range(frames * len(targets))]
        morph = {'name': 'mesh%d' % i, 'disabled': rng.randrange(2), 'target': 't%d' % rng.randrange(5),
                 'targets': targets, 'weights': weights}
        body = struct.pack('<4I', index(morph['name']), index(morph['target']), morph['disabled'], 0)
        if targets:
            body += chunk('trgtmesh', struct.pack('<I%dI' % len(targets), len(targets), *map(index, targets)))
        if weights:
            body += chunk('animesh ', struct.pack('<II%df' % len(weights), 0, frames, *weights))
        morph_chunks.append(chunk('target  ', body))
        pose['morphs'].append(morph)
    morph_body = padding + strings_chunk(pool) + b''.join(morph_chunks)

    selector_names = ['sel%d' % i for i in range(rng.randrange(4))]
    selector_chunks = []
    for i, name in enumerate(selector_names):
        selector = {'name': name, 'disabled': rng.randrange(2), 'visible': rng.randrange(2),
                    'sequence': [rng.randrange(2) for _ in range(rng.randrange(6))]}
        flags = selector['visible'] | (0x80 if selector['disabled'] else 0)
        selector_chunks.append(chunk('mesh_swt', struct.pack('<4I', i, flags, len(selector['sequence']), 0) +
                                     bytes(selector['sequence'])))
        pose['mesh_selectors'].append(selector)
    mesh_body = strings_chunk(selector_names) + padding.join(selector_chunks)

    pool = []
    material_chunks = []
    for i in range(rng.randrange(4)):
        materials = ['mat%d' % rng.randrange(5) for _ in range(rng.randrange(4))]
        selector = {'name': 'mesh%d' % i, 'disabled': rng.randrange(2), 'materials': materials,
                    'sequence': [rng.randrange(4) for _ in range(rng.randrange(6))]}
        body = struct.pack('<5I', 0x80 if selector['disabled'] else 0, index(selector['name']), len(materials),
                           len(selector['sequence']), 0)
        body += struct.pack('<%dI' % len(materials), *map(index, materials))
        body += struct.pack('<%dI' % len(selector['sequence']), *selector['sequence'])
        material_chunks.append(chunk('mtrl_swt', body))
        pose['material_selectors'].append(selector)
    material_body = strings_chunk(pool) + b''.join(material_chunks)

    body = (chunk('metainfo', struct.pack('<3I', pose['reserved'], pose['duration'], pose['frame_rate'])) +
            chunk('pose    ', joint_body) + padding + chunk('morphing', morph_body) + chunk('mesh_sel', mesh_body) +
            chunk('material', material_body))
    return body, pose


def write(folder):
    rng = random.Random(20260)
    listed = []
    for k in range(20):
        body, pose = seeded_pose(rng, k)
        name = 'peer_%d.pose' % k
        with open(os.path.join(folder, name), 'wb') as out:
            out.write(header(POSE_VERSION, 'peer pose') + body)
        with open(os.path.join(folder, name + '.expected'), 'w') as out:
            json.dump(pose, out)
        listed.append(name)
    entries, expected = [], []
    for k in range(4):
        body, pose = seeded_pose(rng, 100 + k)
        entries.append(('lib%d' % k, body))
        expected.append({'name': 'lib%d' % k, 'pose': pose})
    library = strings_chunk([n for n, _ in entries]) + chunk('padding ', b'\0' * 3).join(
        chunk('pose    ', b) for _, b in entries)
    with open(os.path.join(folder, 'peer_lib.lib'), 'wb') as out:
        out.write(header(LIBRARY_VERSION, 'peer library') + library)
    with open(os.path.join(folder, 'peer_lib.lib.expected'), 'w') as out:
        json.dump(expected, out)
    listed.append('peer_lib.lib')
    with open(os.path.join(folder, 'peer_files.txt'), 'w') as out:
        out.write('\n'.join(listed) + '\n')


# Comparing ------------------------------------------------------------------

def canonical(pose):
    """The pose with each table's entries in name order (the engine keeps them
    sorted, the files in the order written; the peer's names are unique)."""
    out = dict(pose)
    for table in ('joints', 'morphs', 'mesh_selectors', 'material_selectors'):
        out[table] = sorted(pose[table], key=lambda e: e['name'])
    return out


def numbers(text):
    return [float(v) for v in (text or '').split()]


def close(a, b, what, faults, tolerance=1e-6):
    if len(a) != len(b) or any(abs(x - y) > tolerance * max(1.0, abs(y)) for x, y in zip(a, b)):
        faults.append('%s: %r against %r' % (what, a[:20], b[:20]))


def check_xml(path, pose, faults):
    root = ET.parse(path).getroot()
    if root.tag != 'pose':
        faults.append('%s: root %s' % (path, root.tag))
        return
    meta = root.find('meta')
    if int(meta.get('duration')) != pose['duration'] or int(meta.get('frame_ratio')) != pose['frame_rate']:
        faults.append('%s: meta' % path)
    joints = root.findall('joint')
    if [j.get('id') for j in joints] != [j['name'] for j in pose['joints']]:
        faults.append('%s: joint ids' % path)
        return
    for element, joint in zip(joints, pose['joints']):
        where = '%s joint %s' % (path, joint['name'])
        if int(element.get('disabled')) != joint['disabled']:
            faults.append(where + ': disabled')
        close(numbers(element.find('quaternion').text), joint['rotation'], where + ' quaternion', faults)
        close(numbers(element.find('matrix3').text), rows_of(joint['rotation']), where + ' matrix3', faults)
        close(numbers(element.find('offset').text), joint['offset'], where + ' offset', faults)
        close(numbers(element.find('bone_handle').text), joint['handle'], where + ' handle', faults)
        close([float(element.find('z_rotation').get('angle'))], [joint['z_rotation']], where + ' angle', faults)
        close([float(element.find('phys_blend').get('weight'))], [joint['phys_blend']], where + ' blend', faults)
        original = element.find('original_matrix')
        if (original is not None) != bool(joint['flags'] & 1):
            faults.append(where + ': original matrix written against its flag')
        elif original is not None:
            close(numbers(original.text), joint['original'], where + ' original', faults)
        for tag, key in (('matrix44_animation', 'matrix_track'), ('quaternion_animation', 'rotation_track'),
                         ('vector3_animation', 'offset_track'), ('zoom_animation', 'zoom_track'),
                         ('phy_blend_animation', 'blend_track')):
            track = element.find(tag)
            flat = [v for f in joint[key] for v in (f if isinstance(f, list) else [f])]
            if track is None:
                if flat:
                    faults.append(where + ': no ' + tag)
                continue
            if int(track.get('frame_count')) != len(joint[key]):
                faults.append(where + ': frame count of ' + tag)
            close(numbers(track.text), flat, where + ' ' + tag, faults)
    morphs = root.findall('morphing')
    for element, morph in zip(morphs, pose['morphs']):
        where = '%s morph %s' % (path, morph['name'])
        if element.get('id') != morph['name'] or element.get('target') != morph['target']:
            faults.append(where + ': names')
        targets = element.find('target')
        if [e.get('id') for e in (targets if targets is not None else [])] != morph['targets']:
            faults.append(where + ': targets')
        animation = element.find('animation')
        if morph['weights']:
            close(numbers(animation.text), morph['weights'], where + ' weights', faults, 1e-7)
        elif animation is not None:
            faults.append(where + ': weights written')
    if len(morphs) != len(pose['morphs']):
        faults.append(path + ': morph count')
    selectors = root.findall('mesh_selector')
    for element, selector in zip(selectors, pose['mesh_selectors']):
        where = '%s mesh selector %s' % (path, selector['name'])
        if (element.get('visible') != ('true' if selector['visible'] else 'false') or
                [int(v) for v in (element.get('sequence') or '').split()] != selector['sequence']):
            faults.append(where)
    materials = root.findall('material_selector')
    for element, selector in zip(materials, pose['material_selectors']):
        where = '%s material selector %s' % (path, selector['name'])
        ids = [e.get('id') for e in element.find('material_ids')]
        if (ids != selector['materials'] or
                [int(v) for v in (element.get('sequence') or '').split()] != selector['sequence']):
            faults.append(where)
    if len(selectors) != len(pose['mesh_selectors']) or len(materials) != len(pose['material_selectors']):
        faults.append(path + ': selector count')


def compare(folder, count):
    faults = []

    def load(name):
        with open(os.path.join(folder, name), encoding='utf-8') as f:
            return json.load(f)

    for i in range(1, count + 1):
        with open(os.path.join(folder, 'eng_%d.pose' % i), 'rb') as f:
            data = f.read()
        dump = load('eng_%d.json' % i)
        try:
            read = read_pose_file(data)
        except (ValueError, struct.error, IndexError) as error:
            faults.append('eng_%d.pose: %s' % (i, error))
            continue
        if read != dump:
            faults.append('eng_%d.pose reads to another pose than the engine wrote' % i)
        check_xml(os.path.join(folder, 'eng_%d.xml' % i), dump, faults)
    with open(os.path.join(folder, 'eng_lib.lib'), 'rb') as f:
        if read_library_file(f.read()) != load('eng_lib.json'):
            faults.append('eng_lib.lib reads to another library than the engine wrote')
    with open(os.path.join(folder, 'peer_files.txt')) as f:
        listed = [line.strip() for line in f if line.strip()]
    for name in listed:
        expected, got = load(name + '.expected'), load(name + '.json')
        if name.endswith('.lib'):
            same = [(e['name'], canonical(e['pose'])) for e in sorted(expected, key=lambda e: e['name'])] == \
                [(e['name'], canonical(e['pose'])) for e in sorted(got, key=lambda e: e['name'])]
        else:
            same = canonical(expected) == canonical(got)
        if not same:
            faults.append('%s: the engine read another pose than the peer wrote' % name)
    for fault in faults[:40]:
        print('FAILED: ' + fault)
    print('%d engine poses, %d peer files compared, %d faults' % (count, len(listed), len(faults)))
    return 1 if faults else 0


def main(argv):
    if len(argv) >= 3 and argv[1] == 'write':
        write(argv[2])
        return 0
    if len(argv) >= 4 and argv[1] == 'compare':
        return compare(argv[2], int(argv[3]))
    print(__doc__)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
