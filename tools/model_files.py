#!/usr/bin/env python3
"""Reader and writer of the standard binary model file, written from its
byte tables with struct alone.

usage: tools/model_files.py dump FILE            the file's model as JSON
       tools/model_files.py check FILE DUMP      FILE against the engine's
                                                 JSON dump of the model and
                                                 the writer's layout rules
       tools/model_files.py bones FILE DUMP      FILE's bone section and XML
                                                 sections against the
                                                 engine's bone dump
       tools/model_files.py write-older SEED FILE  an older binary model
                                                 file (version 0x3001200)
                                                 of a seeded model of
                                                 triangle fans, and beside
                                                 it FILE.expect.json: what
                                                 each primitive holds
       tools/model_files.py write DUMP FILE SEED [IMAGES]
                                                 a file of the dump's model:
                                                 top chunks shuffled, padding
                                                 chunks, reserved words set;
                                                 IMAGES is a file whose
                                                 embedded images are reused

The container: a 64-byte header (signature, u32 version, u32 zero, 48
bytes of description), then chunks of an 8-byte id, a u64 body length and
the body.  Texture images are carried as opaque bytes.  Floats are handled
as their 32-bit patterns, so dumps compare bit for bit.
"""
import json
import math
import random
import struct
import sys

SIGNATURE = b'Nolvi\x1a\0\0'
VERSION = 0x3001201
OLDER_VERSION = 0x3001200
TOP_ORDER = ['texture ', 'material', 'mesh    ', 'mesh_grp', 'morphmsh', 'mesh_div',
             'bones   ', 'markinfo', 'clothinf', 'poses   ', 'metainfo', 'scene   ']
IDENTITY_BITS = [0x3F800000 if i % 5 == 0 else 0 for i in range(16)]
CLOTH_DRIVEN = 0x10000
PER_PRIMITIVE = [1, 1, 2, 2, 3, 3]
MAX_VERTICES = 1 << 24
MAX_INDICES = 1 << 26
MAX_DIVISION_NAMES = 1024
SURFACE_DEFAULTS = [0, 0, 0xFFFFFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 256, 0, 0, 0, 0, 0,
                    0x3F000000, 0x3F000000, 0xFFFFFF, 0, 0x3F800000, 0, 0, 0xFFFFFF, 0,
                    0, 0x3DCCCCCD, 0xFFFFFF, 0, 0]


class Malformed(Exception):
    pass


def chunks(data, begin, end):
    """The chunks between two offsets: (id, body start, body length)."""
    out = []
    at = begin
    while at + 16 <= end:
        cid = data[at:at + 8].decode('latin-1')
        length = struct.unpack_from('<Q', data, at + 8)[0]
        if at + 16 + length > end:
            break
        out.append((cid, at + 16, length))
        at += 16 + length
    return out


def find(children, cid, after=-1):
    """The first child of the id after the given position in the list."""
    for k in range(after + 1, len(children)):
        if children[k][0] == cid:
            return k
    return None


def strings(data, start, length):
    units = struct.unpack_from('<%dH' % (length // 2), data, start)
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


def u32s(data, start, count):
    return list(struct.unpack_from('<%dI' % count, data, start))


def header(data):
    if len(data) < 64 or data[:8] != SIGNATURE:
        raise Malformed('no chunk-file header')
    return struct.unpack_from('<I', data, 8)[0]


# Reading --------------------------------------------------------------------

def read_model(data):
    """The model the standard loader makes of the file, as the dump has it."""
    version = header(data)
    if version == OLDER_VERSION:
        raise Malformed('the older format')
    model = {'textures': [], 'materials': [], 'meshes': [], 'groups': [], 'morphs': [],
             'divisions': []}
    for cid, start, length in chunks(data, 64, len(data)):
        children = chunks(data, start, start + length)
        if cid == 'texture ':
            read_textures(data, children, model)
        elif cid == 'material':
            read_materials(data, children, model)
        elif cid == 'mesh    ':
            read_meshes(data, children, model)
        elif cid == 'mesh_grp':
            read_groups(data, children, model)
        elif cid == 'morphmsh':
            read_morphs(data, children, model)
        elif cid == 'mesh_div':
            read_divisions(data, children, model)
    return model


def unique(name, taken):
    if name not in taken:
        return name
    for n in range(1, 65536):
        if name + str(n) not in taken:
            return name + str(n)
    return None


def entries_with_strings(data, children, cid):
    """For each child of the id that holds a string list: its children, the
    list's position among them and the strings."""
    for child, start, length in children:
        if child != cid:
            continue
        sub = chunks(data, start, start + length)
        k = find(sub, 'strings ')
        if k is not None:
            yield sub, k, strings(data, sub[k][1], sub[k][2])


def read_textures(data, children, model):
    for sub, k, names in entries_with_strings(data, children, 'image   '):
        if not names or find(sub, 'img_data', k) is None:
            continue
        name = unique(names[0], {t['name'] for t in model['textures']})
        if name is not None:
            model['textures'].append({'name': name})
    model['textures'].sort(key=lambda t: [ord(c) for c in t['name']])


def read_slots(data, start, length, names, model):
    record = data[start:start + 496].ljust(496, b'\0')
    count = struct.unpack_from('<I', record, 0)[0]
    slots = [{'texture': None} for _ in range(5)]
    textures = {t['name'] for t in model['textures']}
    for i in range(min(count, 5)):
        index, kind, apply, param = struct.unpack_from('<iIII', record, 16 + 32 * i)
        if 0 <= index < len(names) and names[index] and names[index] in textures:
            slots[i] = {'texture': names[index], 'kind': kind, 'apply': apply, 'param': param}
    return slots


def surface(data, start, length):
    record = bytearray(struct.pack('<32I', *SURFACE_DEFAULTS))
    record[:min(length, 128)] = data[start:start + min(length, 128)]
    return list(struct.unpack_from('<31I', record, 0))


def read_materials(data, children, model):
    for sub, k, names in entries_with_strings(data, children, 'surface '):
        f = find(sub, 'faceattr', k)
        if not names or f is None:
            continue
        material = {'name': names[0], 'face': surface(data, sub[f][1], sub[f][2]),
                    'face_slots': [{'texture': None} for _ in range(5)]}
        for cid2, s2, l2 in sub[f + 1:]:
            if cid2 == 'face_txt':
                material['face_slots'] = read_slots(data, s2, l2, names, model)
            elif cid2 == 'backattr':
                material['back'] = surface(data, s2, l2)
                material.setdefault('back_slots', [{'texture': None} for _ in range(5)])
            elif cid2 == 'back_txt':
                material['back_slots'] = read_slots(data, s2, l2, names, model)
        if 'back' not in material:
            material.pop('back_slots', None)
        name = unique(material['name'], {m['name'] for m in model['materials']})
        if name is None:
            continue
        material['name'] = name
        model['materials'].append(material)
    model['materials'].sort(key=lambda m: [ord(c) for c in m['name']])


def read_meshes(data, children, model):
    materials = {m['name'] for m in model['materials']}
    for cid, start, length in children:
        if cid not in ('itrilist', 'tristrip', 'primitiv'):
            continue
        sub = chunks(data, start, start + length)
        k = find(sub, 'strings ')
        if k is None:
            continue
        names = strings(data, sub[k][1], sub[k][2])
        i = find(sub, 'meshinfo', k)
        if i is None:
            continue
        info = data[sub[i][1]:sub[i][1] + 32].ljust(32, b'\0')
        mat, prims, nverts, flags, density, kind, width = struct.unpack_from('<7I', info, 0)
        if mat >= len(names) or names[mat] not in materials:
            continue
        kind = 4 if cid == 'itrilist' else 5 if cid == 'tristrip' else kind
        if kind > 5:
            continue
        nind = 0 if kind == 5 else PER_PRIMITIVE[kind] * prims
        if nverts > MAX_VERTICES or nind > MAX_INDICES or nind * 4 > length or \
                (kind == 5 and prims + 2 != nverts):
            continue
        v = find(sub, 'vertex  ', i)
        if v is None or sub[v][2] < nverts * 16:
            continue
        mesh = {'material': names[mat], 'kind': kind, 'primitives': prims,
                'vertices': [u32s(data, sub[v][1] + 16 * n, 4) for n in range(nverts)],
                'normals': [[0, 0, 0, 0] for _ in range(nverts)], 'uv': [], 'colors': [],
                'indices': [0] * nind if nind else [], 'density': 0x40800000,
                'ex_width': 0, 'ex_attr': [], 'sub': [[], [], [], []], 'morph_names': []}
        bad, ex = False, None
        for cid2, s2, l2 in sub[v + 1:]:
            if cid2 == 'normal  ':
                bad = bad or l2 < 16 * nverts
                if not bad:
                    mesh['normals'] = [u32s(data, s2 + 16 * n, 4) for n in range(nverts)]
            elif cid2 == 'uv_map  ':
                bad = bad or l2 < 8 * nverts
                if not bad:
                    mesh['uv'] = [u32s(data, s2 + 8 * n, 2) for n in range(nverts)]
            elif cid2 == 'color   ':
                bad = bad or l2 < 8 * nverts
                if not bad:
                    mesh['colors'] = [u32s(data, s2 + 8 * n, 2) for n in range(nverts)]
            elif cid2 == 'index   ':
                held = min(l2 // 4, nind)
                mesh['indices'] = u32s(data, s2, held) + [0] * (nind - held)
            elif cid2 == 'ex_attr ':
                bad = bad or l2 < 4 * width * nverts
                if not bad:
                    ex = u32s(data, s2, width * nverts)
            elif cid2 in ('index1  ', 'index2  ', 'index3  ', 'index4  '):
                mesh['sub'][int(cid2[5]) - 1] = u32s(data, s2, l2 // 4)
        if bad or any(x >= nverts for x in mesh['indices']) or \
                any(x >= nverts for s in mesh['sub'] for x in s):
            continue
        if kind == 5:
            mesh['sub'] = [[], [], [], []]
        else:
            mesh['sub'] = [s[:len(s) // 3 * 3] if len(s) >= 3 else [] for s in mesh['sub']]
            if flags & 1:
                mesh['density'] = density
        if width and ex is not None:
            mesh['ex_width'], mesh['ex_attr'] = width, ex
        model['meshes'].append(mesh)


def read_groups(data, children, model):
    k = find(children, 'strings ')
    if k is None:
        raise Malformed('mesh groups without strings')
    names = strings(data, children[k][1], children[k][2])
    n = 0
    for cid, start, length in children:
        if cid != 'group   ':
            continue
        record = data[start:start + 32].ljust(32, b'\0')
        first, count = struct.unpack_from('<II', record, 0)
        center = list(struct.unpack_from('<3d', record, 8))
        if n < len(names):
            model['groups'].append({'name': names[n], 'first': first, 'count': count,
                                    'center': center})
        n += 1


def section_entries(data, children, head, what):
    """The string list a section needs, and for each "mesh    " child the
    children and the header child (start, length), until one has none."""
    k = find(children, 'strings ')
    if k is None:
        raise Malformed(what + ' without strings')
    names = strings(data, children[k][1], children[k][2])
    entries = []
    for cid, start, length in children:
        if cid != 'mesh    ':
            continue
        sub = chunks(data, start, start + length)
        i = find(sub, head)
        if i is None:
            break
        if sub[i][2] < 32:
            raise Malformed('short %s header' % what)
        entries.append((sub, i, sub[i][1], sub[i][2]))
    return names, entries


def read_morphs(data, children, model):
    names, entries = section_entries(data, children, 'meshinfo', 'morph mesh')
    for sub, i, s, l in entries:
        index, nverts, ntargets = struct.unpack_from('<3I', data, s)
        if index >= len(names):
            raise Malformed('morph name')
        if 32 + 4 * ntargets > l:
            continue
        targets = u32s(data, s + 32, ntargets)
        morph = {'name': names[index], 'vertex_count': nverts, 'vertices': [], 'normals': [],
                 'uv': [], 'colors': [], 'weights': []}
        bad = nverts > MAX_VERTICES
        sizes = {'vertex  ': ('vertices', 16), 'normal  ': ('normals', 16), 'uv_map  ': ('uv', 8),
                 'color   ': ('colors', 8), 'weight  ': ('weights', 4)}
        for cid2, s2, l2 in sub[i + 1:]:
            if bad or cid2 not in sizes:
                continue
            key, size = sizes[cid2]
            if l2 < size * nverts:
                bad = True
                continue
            values = u32s(data, s2, size // 4 * nverts)
            step = size // 4
            morph[key] = values if step == 1 else [values[n:n + step]
                                                   for n in range(0, len(values), step)]
        if bad:
            continue
        model['morphs'].append(morph)
        for t in targets:
            if t < len(model['meshes']):
                mesh = model['meshes'][t]
                if len(mesh['vertices']) == nverts and morph['name'] not in mesh['morph_names']:
                    mesh['morph_names'].append(morph['name'])
    for mesh in model['meshes']:
        mesh['morph_names'].sort()


def read_divisions(data, children, model):
    names, entries = section_entries(data, children, 'div_info', 'division')
    for sub, i, s, l in entries:
        index, m, p = struct.unpack_from('<iII', data, s)
        if not 0 <= index < len(names) or m > MAX_DIVISION_NAMES or 32 + 4 * m > l:
            raise Malformed('division name or list')
        own = [names[x] for x in struct.unpack_from('<%di' % m, data, s + 32) if 0 <= x < len(names)]
        parts, after = [], i
        for _ in range(p):
            d = find(sub, 'div_mesh', after)
            if d is None or sub[d][2] < 4 + 4 * m:
                raise Malformed('division part')
            values = struct.unpack_from('<%di' % (m + 1), data, sub[d][1])
            if any(not 0 <= x < len(names) for x in values):
                raise Malformed('division part name')
            parts.append({'name': names[values[0]], 'names': [names[x] for x in values[1:]]})
            after = d
        model['divisions'].append({'name': names[index], 'names': own, 'parts': parts})


def f32_bits(data, at):
    return struct.unpack_from('<I', data, at)[0]


def f64_as_f32_bits(data, at):
    """A double the writer made of a float, as the float's pattern."""
    return struct.unpack('<I', struct.pack('<f', struct.unpack_from('<d', data, at)[0]))[0]


def phys_record(data, at):
    """Ten doubles as their patterns, then the two flag words."""
    return list(struct.unpack_from('<10Q', data, at)) + list(struct.unpack_from('<II', data, at + 80))


def read_bones(data, start, length, mesh_vertices):
    """The bone section as the engine's bone dump has it: the bones in file
    order (parents by name, "" the bone root) and the palette in table
    order."""
    children = chunks(data, start, start + length)
    k = find(children, 'strings ')
    if k is None:
        raise Malformed('bones without strings')
    names = strings(data, children[k][1], children[k][2])

    def name(index):
        return names[index] if 0 <= index < len(names) else None
    bones, palette = [], []
    for cid, s, l in children:
        if cid == 'physpalt':
            for mid, ms, ml in chunks(data, s, s + l):
                if mid != 'material' or ml != 92:
                    raise Malformed('palette entry')
                palette.append([name(struct.unpack_from('<i', data, ms)[0]), phys_record(data, ms + 4)])
            continue
        if cid != 'bone    ':
            continue
        sub = chunks(data, s, s + l)
        if [c[0] for c in sub[:3]] != ['boneinfo', 'ik_param', 'efphybon'] or sub[0][2] != 192 or \
                sub[1][2] != 28 or sub[2][2] % 24 != 0:
            raise Malformed('bone children %r' % [c[0] for c in sub])
        at = sub[0][1]
        n, parent = struct.unpack_from('<ii', data, at)
        flags, ref = struct.unpack_from('<Ii', data, at + 32)
        if flags & CLOTH_DRIVEN:
            raise Malformed('flag 0x10000 written')
        bone = {'name': name(n), 'parent': '' if parent == -1 else name(parent),
                'position': [f32_bits(data, at + 8 + 4 * i) for i in range(3)],
                'handle': [f32_bits(data, at + 20 + 4 * i) for i in range(3)],
                'flags': flags, 'ref': name(ref) if ref >= 0 else '',
                'phys': phys_record(data, at + 40),
                'original': [f32_bits(data, at + 128 + 4 * i) for i in range(16)] if flags & 0x200
                else IDENTITY_BITS}
        ik = sub[1][1]
        bone['ik'] = [struct.unpack_from('<I', data, ik)[0]] + [f32_bits(data, ik + 4 + 4 * i) for i in range(6)]
        effective = []
        for e in range(sub[2][1], sub[2][1] + sub[2][2], 24):
            size, r1, r2, en = struct.unpack_from('<IIIi', data, e)
            if (size, r1, r2) != (24, 0, 0):
                raise Malformed('effective-bone record')
            effective.append([name(en) or '', struct.unpack_from('<Q', data, e + 16)[0]])
        bone['effective'] = effective
        meshes = []
        for wid, ws, wl in sub[3:]:
            if wid != 'weightmp':
                raise Malformed('bone child %r' % wid)
            mesh, count, wflags, reserved = struct.unpack_from('<IIII', data, ws)
            sparse = wflags & 1
            if reserved != 0 or wl != 272 + count * (8 if sparse else 4) or mesh >= len(mesh_vertices):
                raise Malformed('weight map header')
            values = [struct.unpack_from('<f', data, ws + 272 + 4 * i)[0] for i in range(count)]
            vertices = mesh_vertices[mesh]
            weights = [0.0] * vertices
            if sparse:
                numbers = [struct.unpack_from('<I', data, ws + 272 + 4 * count + 4 * i)[0] for i in range(count)]
                # The writer's rule: fewer than half the vertices held.
                if count >= vertices // 2 or numbers != sorted(set(numbers)) or numbers[-1] >= vertices:
                    raise Malformed('sparse weight map')
                for v, w in zip(numbers, values):
                    weights[v] = w
            else:
                if count != vertices or sum(1 for w in values if abs(w) > 1e-7) < vertices // 2:
                    raise Malformed('dense weight map')
                weights = values
            meshes.append({'mesh': mesh,
                           'inverse': [f64_as_f32_bits(data, ws + 16 + 8 * i) for i in range(16)],
                           'relative': [f64_as_f32_bits(data, ws + 144 + 8 * i) for i in range(16)],
                           'weights': [struct.unpack('<I', struct.pack('<f', w))[0] for w in weights]})
        bone['meshes'] = meshes
        bones.append(bone)
    return {'bones': bones, 'palette': palette}


def same_xml(a, b):
    return a.tag == b.tag and a.attrib == b.attrib and len(a) == len(b) and \
        all(same_xml(x, y) for x, y in zip(a, b))


def check_bones(data, dump):
    """The bone section read to the dump's bones and palette; the markers,
    cloth entries and both documents as XML texts (the two documents after
    their zero word) equal to the dump's."""
    import xml.etree.ElementTree as ET
    problems = []
    top = {c[0]: c for c in chunks(data, 64, len(data))}
    vertices = [len(m['vertices']) for m in read_model(data)['meshes']]
    try:
        got = read_bones(data, top['bones   '][1], top['bones   '][2], vertices)
        # The dump lists the bones sorted (bones of one name may change
        # places in a round).
        def canon(bones):
            return sorted(bones, key=lambda b: json.dumps(b, sort_keys=True))
        if canon(got['bones']) != canon(dump['bones']):
            problems.append('bones differ')
        if got['palette'] != dump['palette']:
            problems.append('palette differs')
    except (Malformed, KeyError, struct.error) as e:
        problems.append('bones: %s' % e)
    for cid, key, skip in (('markinfo', 'markers', 0), ('clothinf', 'cloth', 0),
                           ('metainfo', 'meta', 4), ('scene   ', 'scene', 4)):
        c = top.get(cid)
        body = data[c[1]:c[1] + c[2]] if c else b''
        if skip and body[:4] != b'\0\0\0\0':
            problems.append('%s: reserved word' % cid)
        body = body[skip:]
        if body.startswith(b'<?xml') or body.startswith(b'\xef\xbb\xbf'):
            problems.append('%s: declaration or mark' % cid)
        try:
            if not same_xml(ET.fromstring(body.decode('utf-8')), ET.fromstring(dump[key])):
                problems.append('%s differs' % cid)
        except ET.ParseError as e:
            problems.append('%s: %s' % (cid, e))
    return problems


def canonical(model):
    """The dump's form: tables that may hold a name twice sorted as JSON,
    division parts cut to their division's names."""
    out = dict(model)
    for d in out['divisions']:
        for part in d['parts']:
            part['names'] = part['names'][:len(d['names'])]
    for key in ('groups', 'morphs', 'divisions'):
        out[key] = sorted(out[key], key=lambda e: json.dumps(e, sort_keys=True))
    for m in out['meshes']:
        m['morph_names'] = sorted(m['morph_names'])
    return json.loads(json.dumps(out))


def canonical_dump(dump):
    for key in ('groups', 'morphs', 'divisions'):
        dump[key] = sorted(dump[key], key=lambda e: json.dumps(e, sort_keys=True))
    return dump


# Layout of the engine's files -------------------------------------------------

def written_meshes(dump):
    """The meshes the writer keeps: those whose material the library holds,
    numbered anew in order."""
    return [m for m in dump['meshes'] if m['material'] is not None]


def check_layout(data, dump):
    """The writer's rules: the top chunks in order, the fixed record sizes,
    mesh headers as the dump has them, morph indices through the written
    meshes."""
    problems = []
    if header(data) != VERSION:
        problems.append('version')
    if data[16:16 + 27] != b'Nolvix4 standard model file':
        problems.append('description')
    top = chunks(data, 64, len(data))
    if [c[0] for c in top] != TOP_ORDER:
        problems.append('top chunks %r' % [c[0] for c in top])
    body = {c[0]: chunks(data, c[1], c[1] + c[2]) for c in top}
    for cid, s, l in body.get('material', []):
        sub = chunks(data, s, s + l)
        ids = [c[0] for c in sub]
        if ids[:4] != ['strings ', 'faceattr', 'face_txt'][:3] + ids[3:4]:
            problems.append('surface children %r' % ids)
        for c in sub:
            if c[0] in ('faceattr', 'backattr') and (c[2] != 128 or data[c[1] + 124:c[1] + 128] != b'\0' * 4):
                problems.append('surface record')
            if c[0] in ('face_txt', 'back_txt'):
                count = struct.unpack_from('<I', data, c[1])[0]
                used = [i for i in range(5) if struct.unpack_from('<i', data, c[1] + 16 + 32 * i)[0] >= 0]
                if c[2] != 496 or count != (max(used) + 1 if used else 0) or \
                        any(data[c[1] + 16 + 32 * i:c[1] + 48 + 32 * i] != b'\xff\xff\xff\xff' + b'\0' * 28
                            for i in range(5) if i not in used) or \
                        data[c[1] + 16 + 32 * 5:c[1] + 496] != b'\0' * (496 - 16 - 160):
                    problems.append('slot record')
    meshes = body.get('mesh    ', [])
    written = written_meshes(dump)
    if len(meshes) != len(written):
        problems.append('mesh count')
    for (cid, s, l), mesh in zip(meshes, written):
        sub = chunks(data, s, s + l)
        ids = [c[0] for c in sub]
        want = {4: 'itrilist', 5: 'tristrip'}.get(mesh['kind'], 'primitiv')
        if cid != want or ids[:5] != ['strings ', 'meshinfo', 'vertex  ', 'normal  ', ids[4]]:
            problems.append('mesh chunks %s %r' % (cid, ids))
        info = dict((c[0], c) for c in sub)['meshinfo']
        fields = struct.unpack_from('<8I', data, info[1])
        expect = (0, mesh['primitives'], len(mesh['vertices']), 3, mesh['density'], mesh['kind'],
                  mesh['ex_width'], 0)
        if info[2] != 32 or fields != expect:
            problems.append('meshinfo %r != %r' % (fields, expect))
        if 'ex_attr ' not in ids and mesh['ex_width'] == 0:
            problems.append('no empty ex_attr')
    morphs = body.get('morphmsh', [])
    names = strings(data, morphs[0][1], morphs[0][2]) if morphs else []
    for n, (cid, s, l) in enumerate(m for m in morphs if m[0] == 'mesh    '):
        info = chunks(data, s, s + l)[0]
        index, count, ntargets = struct.unpack_from('<3I', data, info[1])
        targets = u32s(data, info[1] + 32, ntargets)
        expect = [i for i, mesh in enumerate(written) if names[index] in mesh['morph_names']]
        if index != n or targets != expect:
            problems.append('morph targets %r != %r' % (targets, expect))
    return problems


# Writing ----------------------------------------------------------------------

def chunk(cid, body):
    return cid.encode('latin-1').ljust(8, b' ')[:8] + struct.pack('<Q', len(body)) + body


def text_list(texts):
    return b''.join(''.join(t).encode('utf-16-le') + b'\0\0' for t in texts)


def padding(rng):
    return chunk('padding ', bytes(rng.randrange(0, 9))) if rng.random() < 0.5 else b''


def surface_bytes(words, rng):
    return struct.pack('<32I', *(list(words) + [rng.randrange(1, 1 << 32)]))


def slot_bytes(slots, names):
    used = [i for i, s in enumerate(slots) if s['texture'] is not None]
    out = bytearray(496)
    struct.pack_into('<I', out, 0, max(used) + 1 if used else 0)
    for i in range(5):
        s = slots[i]
        if s['texture'] is None:
            struct.pack_into('<i', out, 16 + 32 * i, -1)
        else:
            struct.pack_into('<iIII', out, 16 + 32 * i, names.index(s['texture']), s['kind'],
                             s['apply'], s['param'])
    return bytes(out)


def images_of(data):
    """The embedded images of a file by texture name: (MIME type, flags, bytes)."""
    out = {}
    for cid, start, length in chunks(data, 64, len(data)):
        if cid != 'texture ':
            continue
        for c2, s2, l2 in chunks(data, start, start + length):
            sub = dict((c[0], c) for c in chunks(data, s2, s2 + l2))
            names = strings(data, sub['strings '][1], sub['strings '][2])
            info = sub.get('txt_info')
            img = sub['img_data']
            out[names[0]] = (names[1] if len(names) > 1 else '',
                             data[info[1]:info[1] + 8] if info else b'\0' * 8,
                             data[img[1]:img[1] + img[2]])
    return out


def write_model(model, seed, images):
    rng = random.Random(seed)
    sections = {}
    body = b''
    for t in model['textures']:
        mime, flags, image = images[t['name']]
        body += padding(rng) + chunk('image   ', chunk('strings ', text_list([t['name'], mime])) +
                                     chunk('txt_info', flags) + chunk('img_data', image))
    sections['texture '] = body
    body = b''
    for m in model['materials']:
        names = [m['name']]
        for i in range(5):
            for side in ('face_slots', 'back_slots'):
                s = m.get(side, [{'texture': None}] * 5)[i]
                if s['texture'] is not None and s['texture'] not in names:
                    names.append(s['texture'])
        inner = chunk('strings ', text_list(names)) + chunk('faceattr', surface_bytes(m['face'], rng))
        tail = [chunk('face_txt', slot_bytes(m['face_slots'], names))]
        if 'back' in m:
            tail += [chunk('backattr', surface_bytes(m['back'], rng)),
                     chunk('back_txt', slot_bytes(m['back_slots'], names))]
        rng.shuffle(tail)
        body += chunk('surface ', inner + padding(rng) + b''.join(tail))
    sections['material'] = body
    body = b''
    for mesh in model['meshes']:
        kind, nverts = mesh['kind'], len(mesh['vertices'])
        cid = {4: 'itrilist', 5: 'tristrip'}.get(kind, 'primitiv')
        info = struct.pack('<8I', 0, mesh['primitives'], nverts, 1, mesh['density'], kind,
                           mesh['ex_width'], rng.randrange(1, 1 << 32))
        tail = [chunk('normal  ', struct.pack('<%dI' % (4 * nverts), *sum(mesh['normals'], [])))]
        if mesh['uv']:
            tail.append(chunk('uv_map  ', struct.pack('<%dI' % (2 * nverts), *sum(mesh['uv'], []))))
        if mesh['colors']:
            tail.append(chunk('color   ', struct.pack('<%dI' % (2 * nverts), *sum(mesh['colors'], []))))
        if mesh['indices']:
            tail.append(chunk('index   ', struct.pack('<%dI' % len(mesh['indices']), *mesh['indices'])))
        if mesh['ex_width']:
            tail.append(chunk('ex_attr ', struct.pack('<%dI' % len(mesh['ex_attr']), *mesh['ex_attr'])))
        for k, s in enumerate(mesh['sub']):
            if s:
                tail.append(chunk('index%d  ' % (k + 1), struct.pack('<%dI' % len(s), *s)))
        tail.append(padding(rng))
        rng.shuffle(tail)
        body += chunk(cid, chunk('strings ', text_list([mesh['material']])) + chunk('meshinfo', info) +
                      chunk('vertex  ', struct.pack('<%dI' % (4 * nverts), *sum(mesh['vertices'], []))) +
                      b''.join(tail))
    sections['mesh    '] = body
    groups = model['groups']
    sections['mesh_grp'] = chunk('strings ', text_list([g['name'] for g in groups])) + b''.join(
        padding(rng) + chunk('group   ', struct.pack('<II3d', g['first'], g['count'], *g['center']))
        for g in groups)
    morphs = model['morphs']
    body = chunk('strings ', text_list([m['name'] for m in morphs]))
    for n, m in enumerate(morphs):
        targets = [i for i, mesh in enumerate(model['meshes']) if m['name'] in mesh['morph_names']]
        inner = chunk('meshinfo', struct.pack('<8I', n, m['vertex_count'], len(targets), 0, 0, 0, 0, 0) +
                      struct.pack('<%dI' % len(targets), *targets))
        tail = []
        for cid, key in (('vertex  ', 'vertices'), ('normal  ', 'normals'), ('uv_map  ', 'uv'),
                         ('color   ', 'colors'), ('weight  ', 'weights')):
            if m[key]:
                flat = m[key] if key == 'weights' else sum(m[key], [])
                tail.append(chunk(cid, struct.pack('<%dI' % len(flat), *flat)))
        rng.shuffle(tail)
        body += chunk('mesh    ', inner + b''.join(tail))
    sections['morphmsh'] = body
    names = []
    for d in model['divisions']:
        names += [d['name']] + d['names'] + sum(([p['name']] + p['names'] for p in d['parts']), [])
    body = chunk('strings ', text_list(names))
    for d in model['divisions']:
        m = len(d['names'])
        inner = chunk('div_info', struct.pack('<iII5I', names.index(d['name']), m, len(d['parts']),
                                              0, 0, 0, 0, 0) +
                      struct.pack('<%di' % m, *[names.index(x) for x in d['names']]))
        for p in d['parts']:
            inner += chunk('div_mesh', struct.pack('<%di' % (m + 1), names.index(p['name']),
                                                   *[names.index(x) for x in p['names'][:m]]))
        body += chunk('mesh    ', inner)
    sections['mesh_div'] = body
    # Meshes name their materials, textures and morph targets: those three
    # keep their order; the rest go anywhere.
    order = ['texture ', 'material', 'mesh    ', 'morphmsh']
    for cid in ('mesh_grp', 'mesh_div'):
        order.insert(rng.randrange(0, len(order) + 1), cid)
    out = bytearray(64)
    out[:8] = SIGNATURE
    struct.pack_into('<II', out, 8, VERSION, 0)
    out[16:16 + 12] = b'model_files '
    data = bytes(out)
    for cid in order:
        data += padding(rng) + chunk(cid, sections[cid])
    return data


def older_string(text):
    """A stream string: the unit count (-1 when empty), then UTF-16LE."""
    units = text.encode('utf-16-le')
    return struct.pack('<i', len(units) // 2 if text else -1) + units


def older_surface(rng):
    """An 88-byte surface record without textures (shading flags only)."""
    words = [rng.randrange(0, 0x1000) & ~0x3000, 0, rng.getrandbits(24), rng.getrandbits(24), 0, 0,
             0, 0, 0, 0, 0, 0] + [rng.randrange(0, 257) for _ in range(6)] + \
            [rng.getrandbits(24), rng.getrandbits(24), rng.randrange(0, 257)]
    return struct.pack('<21If', *words, 1.0 + rng.random())


def float_bits(v):
    return struct.unpack('<I', struct.pack('<f', v))[0]


def write_older(seed):
    """The bytes of an older file of a seeded model and what it holds: for
    each primitive that adds a mesh, its material, first position and
    normal, vertex count, fans and texture coordinates (bit patterns).
    Polygons are convex, listed either way round, their normals along +z
    or -z, so every fan triangle faces clearly with or against them."""
    rng = random.Random(seed)
    materials = ['m%d' % k for k in range(rng.randrange(1, 4))]
    positions, normals, records, expected = [], [], [], []
    for _ in range(rng.randrange(1, 6)):
        n = rng.randrange(3, 9)
        first = len(positions) // 4
        cx, cy, cz = (rng.uniform(-5, 5) for _ in range(3))
        for k in range(n):
            angle = 2 * 3.14159265 * k / n
            positions += [float_bits(cx + math.cos(angle)), float_bits(cy + math.sin(angle)), float_bits(cz),
                          float_bits(1.0)]
            normals += [0, 0, float_bits(rng.choice([1.0, -1.0]) * rng.uniform(0.5, 2)), 0]
        fans, order = [], list(range(n))
        if rng.random() < 0.5:
            order.reverse()
        fans.append(order)
        if rng.random() < 0.3:
            fans.append(order[:2])
        uv = [float_bits(rng.uniform(0, 1)) for _ in range(2 * n)] if rng.random() < 0.6 else []
        material = rng.choice(materials)
        kind = 0x10 | (0x2 if uv else 0)
        body = struct.pack('<6I', kind, 0, n, 0, first, first)
        body += struct.pack('<%dI' % (2 * n), *uv) if uv else bytes(8 * n)
        body += struct.pack('<II', 12 * (n - 2), len(fans))
        for fan in fans:
            body += struct.pack('<I%dI' % len(fan), len(fan), *fan)
        name_at = len(body) + rng.choice([0, 1])
        body += bytes(name_at - len(body)) + material.encode('utf-16-le') + b'\0\0'
        body = body[:4] + struct.pack('<I', name_at) + body[8:]
        records.append(struct.pack('<I', len(body)) + body)
        expected.append({'material': material, 'first': first, 'vertices': n, 'fans': fans, 'uv': uv})
        if rng.random() < 0.3:
            skipped = struct.pack('<II', rng.choice([0x100, 0xA]), 8) + 'gone'.encode('utf-16-le')
            records.append(struct.pack('<I', len(skipped)) + skipped)
    surface = chunk('surfname', struct.pack('<I', len(materials)) + b''.join(older_string(m) for m in materials))
    for _ in materials:
        surface += chunk('surfattr', older_surface(rng))
    model = chunk('vertexes', struct.pack('<%dI' % len(positions), *positions)) + \
        chunk('normals ', struct.pack('<%dI' % len(normals), *normals)) + \
        chunk('primitiv', struct.pack('<I', len(records)) + b''.join(records))
    groups = [('all', 0, len(expected))]
    portion = struct.pack('<I', len(groups)) + b''.join(
        older_string(g) + struct.pack('<II', a, b) for g, a, b in groups)
    out = bytearray(64)
    out[:8] = SIGNATURE
    struct.pack_into('<II', out, 8, OLDER_VERSION, 0)
    out[16:16 + 5] = b'older'
    data = bytes(out) + chunk('surface ', surface) + chunk('unknown ', b'\x01\x02') + \
        chunk('model   ', model) + chunk('portion ', portion)
    return data, {'meshes': expected, 'positions': positions, 'normals': normals,
                  'groups': [{'name': g, 'first': a, 'count': b} for g, a, b in groups]}


def main(argv):
    if len(argv) >= 3 and argv[1] == 'dump':
        with open(argv[2], 'rb') as f:
            print(json.dumps(canonical(read_model(f.read()))))
        return 0
    if len(argv) >= 4 and argv[1] == 'check':
        with open(argv[2], 'rb') as f:
            data = f.read()
        with open(argv[3], encoding='utf-8') as f:
            dump = json.load(f)
        problems = check_layout(data, dump)
        dump['meshes'] = written_meshes(dump)
        if canonical(read_model(data)) != canonical_dump(dump):
            problems.append('the model read differs from the dump')
        for p in problems:
            print('%s: %s' % (argv[2], p))
        return 1 if problems else 0
    if len(argv) >= 4 and argv[1] == 'bones':
        with open(argv[2], 'rb') as f:
            data = f.read()
        with open(argv[3], encoding='utf-8') as f:
            dump = json.load(f)
        problems = check_bones(data, dump)
        for p in problems:
            print('%s: %s' % (argv[2], p))
        return 1 if problems else 0
    if len(argv) >= 4 and argv[1] == 'write-older':
        data, expected = write_older(int(argv[2]))
        with open(argv[3], 'wb') as f:
            f.write(data)
        with open(argv[3] + '.expect.json', 'w', encoding='utf-8') as f:
            json.dump(expected, f)
        return 0
    if len(argv) >= 5 and argv[1] == 'write':
        with open(argv[2], encoding='utf-8') as f:
            dump = json.load(f)
        dump['meshes'] = written_meshes(dump)
        images = {}
        if len(argv) >= 6:
            with open(argv[5], 'rb') as f:
                images = images_of(f.read())
        with open(argv[3], 'wb') as f:
            f.write(write_model(dump, int(argv[4]), images))
        return 0
    print(__doc__)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
