"""Peer of the mesh editor's normals and seam merge (mesh_edit_peer_test.sh).

  mesh_edit_peer.py normals FILE   recomputes face normals, point normals and
                                   the vertex list of every dumped patch
  mesh_edit_peer.py seams FILE     recomputes the seam merge of every dumped
                                   model from its state before the merge
  mesh_edit_peer.py bezier FILE    recomputes every dumped Bezier blend of two
                                   point records (float32 terms of float64
                                   weights, summed in float32)
  mesh_edit_peer.py triangles FILE builds every dumped patch's triangles by
                                   the quad order, the face shifter and the
                                   split (A, C, D), (A, D, B) under the dumped
                                   transform, and compares them with the
                                   emitted batches (oriented corner positions
                                   within 1e-5, area per batch kind, each
                                   batch's box against its vertices), and
                                   the editor's output by material slot with
                                   the area per slot
  mesh_edit_peer.py storage FILE   decodes the Base64 text of every dumped
                                   saved model (base64 and struct only: the
                                   mesh data set's table and mesh blocks,
                                   then every named block of the patches and
                                   the editor), checks every field against
                                   the plain dump, and encodes the whole
                                   byte form again from what it parsed
  mesh_edit_peer.py elements FILE  reads every dumped vertex element document
                                   with xml.etree and checks every attribute
                                   against the plain points (the "%f" fields
                                   within 1e-6)
  mesh_edit_peer.py bones FILE     recomputes the mesh editor item's bone
                                   deformation of every dumped point,
                                   sum of (w_b / S) C_b(L_b^-1(p)) in float64
                                   with C_b the bone in the item's frame
                                   (within 1e-5; points with S = 0 stay)
  mesh_edit_peer.py particles FILE rebuilds every dumped particle's instance
                                   matrix: a yaw about y towards the
                                   direction's (x, z), a pitch towards its y
                                   and the roll about z, columns scaled by
                                   scale x stretch, scale and scale, and the
                                   position as translation; the direction
                                   axis must map onto the unit direction
  mesh_edit_peer.py pick FILE      casts every dumped ray at the dumped raw
                                   triangles (Moller-Trumbore in float64,
                                   brute force over every triangle of the
                                   patches neither hidden nor excluded, the
                                   flags' hole and back-face tests) and
                                   compares hit or miss, patch, face (the
                                   cell mapping), position, and the normal
                                   and texture coordinates interpolated at
                                   the engine's hit position (1e-4);
                                   rays grazing an edge, meeting a face at a
                                   glancing angle, a sliver or two faces at
                                   one distance are counted, not compared
  mesh_edit_peer.py uv FILE        recomputes the nine projections of the
                                   dumped points with and without the
                                   transform (float64 from float32 inputs,
                                   rounded to float32) bit for bit, and
                                   checks that the packed regions of every
                                   dumped model lie apart inside the texture
  mesh_edit_peer.py topology FILE  builds the welded triangle mesh of every
                                   dumped state of the geometry tools and
                                   checks references, manifold edges and the
                                   changes of V - E + F and boundary loops
                                   (mesh_edit_peer_topology.py)
  mesh_edit_peer.py bone_physics FILE  recomputes single steps of the bone
                                   space's spring simulation in float64
                                   within 1e-9 (mesh_edit_peer_bone_physics.py)
  mesh_edit_peer.py bake FILE      places every dumped item's own mesh output
                                   by its placements, spaces and the bake
                                   transform and compares the baked meshes,
                                   weights and joint tracks
                                   (mesh_edit_peer_bake.py)
  mesh_edit_peer.py array FILE     recomputes every copy of the array
                                   modifier's random placements within 1e-5
                                   (mesh_edit_peer_array.py)
  mesh_edit_peer.py morph FILE     recomputes the morph modifier's blend of
                                   random meshes, masked and not, within 1e-6
                                   (mesh_edit_peer_array.py)
  mesh_edit_peer.py boolean FILE   combines every dumped pair of closed meshes
                                   with openscad and compares the boolean
                                   engine's volumes, areas and sides
                                   (mesh_edit_peer_boolean.py)

Vector arithmetic in float32, lengths as float64 square roots of float32
sums; agreement within 1e-6 (the vertex list exactly).  Exit code 0 when all
agree, 1 otherwise.
"""
import base64
import math
import os
import struct
import sys
import xml.etree.ElementTree as ElementTree

import numpy as np

F = np.float32
TOLERANCE = 1e-6


def fbits(text):
    return F(struct.unpack('<f', struct.pack('<I', int(text, 16)))[0])


def vec(parts):
    return np.array([fbits(p) for p in parts], dtype=F)


def sumsq(v):
    return F(F(v[0] * v[0]) + F(v[1] * v[1])) + F(v[2] * v[2])


def length(v):
    return math.sqrt(float(sumsq(v)))


def unit(v):
    s = sumsq(v)
    if not s > 0:
        return v.copy()
    r = F(1.0 / math.sqrt(float(s)))
    return np.array([v[0] * r, v[1] * r, v[2] * r], dtype=F)


def cross(a, b):
    return np.array([a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]], dtype=F)


def dot(a, b):
    return F(F(a[0] * b[0]) + F(a[1] * b[1])) + F(a[2] * b[2])


class Patch:
    def __init__(self, w, h, flags):
        self.w, self.h, self.flags = w, h, flags
        self.p, self.f, self.t, self.d, self.n, self.r = [], [], [], [], [], []


def parse_patch_line(patch, tag, parts):
    if tag == 'p':
        patch.p.append(vec(parts))
    elif tag == 'f':
        patch.f.append(int(parts[0]))
    elif tag == 't':
        patch.t.append([int(x) for x in parts])
    elif tag == 'd':
        patch.d.append((int(parts[0]), [int(x) for x in parts[1:]]))
    elif tag == 'n':
        patch.n.append(vec(parts))
    elif tag == 'r':
        patch.r.append(int(parts[0]))
    else:
        return False
    return True


def corners(patch, c, l):
    c2 = (c + 1) % patch.w
    l2 = (l + 1) % patch.h
    w = patch.w
    return [c + l * w, c2 + l * w, c + l2 * w, c2 + l2 * w]


def face_normals(patch):
    out = []
    for l in range(patch.h):
        for c in range(patch.w):
            q = corners(patch, c, l)
            p00 = patch.p[q[0]]
            a = unit(patch.p[q[1]] - p00)
            b = unit(patch.p[q[2]] - p00)
            cc = unit(patch.p[q[3]] - p00)
            x = cross(cc, a)
            y = cross(b, cc)
            out.append(unit(x + y) if length(x) > 0.0001 or length(y) > 0.0001 else x)
    for t in patch.t:
        p0 = patch.p[t[0]]
        n = cross(unit(patch.p[t[1]] - p0), unit(patch.p[t[2]] - p0))
        out.append(unit(n) if length(n) > 0.0001 else n)
    return out


def vertex_normals(patch, fn):
    w, h = patch.w, patch.h
    normals = [np.zeros(3, dtype=F) for _ in patch.p]
    face_columns = 0 if w == 0 else (w if patch.flags & 2 else w - 1)
    face_lines = 0 if h == 0 else (h if patch.flags & 1 else h - 1)
    for l in range(face_lines):
        for c in range(face_columns):
            for q in corners(patch, c, l):
                normals[q] = normals[q] + fn[c + l * w]
    for k, t in enumerate(patch.t):
        n = fn[w * h + k]
        if patch.f[w * h + k] == 0xFF:
            n = -n
        for q in t:
            normals[q] = normals[q] + n
    for flags, members in patch.d:
        if flags & 1 or not members:
            continue
        s = np.zeros(3, dtype=F)
        for m in members:
            s = s + unit(normals[m])
        for m in members:
            normals[m] = s.copy()
    return [unit(n) for n in normals]


def vertex_list(patch):
    w, h = patch.w, patch.h
    lines_closed, columns_closed = patch.flags & 1, patch.flags & 2
    listed, point_vertex = [], []
    for j in range(h):
        b = j - 1 if j > 0 else (h - 1 if lines_closed else 0)
        c = b if (j == h - 1 and not lines_closed) else j
        for k in range(w):
            p = k - 1 if k > 0 else (w - 1 if columns_closed else 0)
            q = p if (k == w - 1 and not columns_closed) else k
            point_vertex.append(len(listed))
            faces = [patch.f[q + c * w], patch.f[p + c * w], patch.f[q + b * w], patch.f[p + b * w]]
            if any(faces):
                listed.append((k + j * w, sum(faces) % 256))
    return listed, point_vertex


def close(a, b):
    return all(abs(float(x) - float(y)) <= TOLERANCE for x, y in zip(a, b))


def check_normals(path):
    failures = 0
    count = 0
    with open(path) as f:
        lines = [l.split() for l in f if l.strip()]
    i = 0
    while i < len(lines):
        head = lines[i]
        assert head[0] == 'patch', head
        patch = Patch(int(head[1]), int(head[2]), int(head[3]))
        i += 1
        fn, vn, vl, pv = [], [], [], []
        while i < len(lines) and lines[i][0] != 'patch':
            tag, parts = lines[i][0], lines[i][1:]
            if not parse_patch_line(patch, tag, parts):
                if tag == 'fn':
                    fn.append(vec(parts))
                elif tag == 'vn':
                    vn.append(vec(parts))
                elif tag == 'vl':
                    vl.append((int(parts[0]), int(parts[1])))
                elif tag == 'pv':
                    pv.append(int(parts[0]))
            i += 1
        count += 1
        mine = face_normals(patch)
        bad = [k for k, (a, b) in enumerate(zip(mine, fn)) if not close(a, b)]
        mine_vn = vertex_normals(patch, mine)
        bad_vn = [k for k, (a, b) in enumerate(zip(mine_vn, vn)) if not close(a, b)]
        listed, point_vertex = vertex_list(patch)
        if bad or bad_vn or len(mine) != len(fn) or listed != vl or point_vertex != pv:
            failures += 1
            if failures <= 5:
                print('patch %d: faces %s points %s list %s' % (count, bad[:4], bad_vn[:4], listed == vl))
    print('normals: %d patches, %d disagree' % (count, failures))
    return failures == 0 and count > 0


def check_seams(path):
    failures = 0
    count = 0
    with open(path) as f:
        lines = [l.split() for l in f if l.strip()]
    i = 0
    while i < len(lines):
        patches, seams = [], []
        param = None
        while lines[i][0] != 'after':
            tag, parts = lines[i][0], lines[i][1:]
            if tag == 'patch':
                patches.append(Patch(int(parts[0]), int(parts[1]), int(parts[2])))
            elif tag == 'seam':
                seams.append((int(parts[0]), [(int(parts[k]), int(parts[k + 1])) for k in range(1, len(parts), 2)]))
            elif tag == 'param':
                param = (int(parts[0]), fbits(parts[1]))
            else:
                parse_patch_line(patches[-1], tag, parts)
            i += 1
        i += 1
        after_p = [[] for _ in patches]
        after_n = [[] for _ in patches]
        k = -1
        while lines[i][0] != 'end':
            tag, parts = lines[i][0], lines[i][1:]
            if tag == 'p':
                if k < 0 or len(after_p[k]) == len(patches[k].p):
                    k += 1
                after_p[k].append(vec(parts))
            else:
                after_n[k].append(vec(parts))
            i += 1
        i += 1
        count += 1
        merge(patches, seams, param)
        ok = all(close(a, b) for pa, pb in zip(patches, after_p) for a, b in zip(pa.p, pb))
        ok = ok and all(close(a, b) for pa, pb in zip(patches, after_n) for a, b in zip(pa.n, pb))
        if not ok:
            failures += 1
            if failures <= 5:
                print('model %d disagrees' % count)
    print('seams: %d models, %d disagree' % (count, failures))
    return failures == 0 and count > 0


def merge(patches, seams, param):
    flags, angle = param
    threshold = -1.0
    if flags & 0x04:
        threshold = math.cos(float(angle) * 0.008726646259971648)

    def seen(patch, point):
        n = patch.n[point]
        return -n if patch.r[point] else n

    def members_of(patch, point):
        for _, members in patch.d:
            if point in members:
                return members
        return None

    for seam_flags, points in seams:
        if seam_flags & 1 or not points:
            continue
        s = np.zeros(3, dtype=F)
        q = np.zeros(3, dtype=F)
        for pi, point in points:
            s = s + seen(patches[pi], point)
            q = q + patches[pi].p[point]
        m = q * (F(1.0) / F(len(points)))
        normal = unit(s)
        for pi, point in points:
            patch = patches[pi]
            own = unit(seen(patch, point))
            members = members_of(patch, point) or [point]
            for member in members:
                patch.p[member] = m.copy()
            if float(dot(normal, own)) >= threshold:
                for member in members:
                    patch.n[member] = -normal if patch.r[member] else normal.copy()


def expected_triangles(patch, shifts, m, t):
    """The oriented triangles of the grid, then of the extra faces."""
    w, h = patch.w, patch.h
    fc = 0 if w * h == 0 else (w if patch.flags & 2 else w - 1)
    fl = 0 if w * h == 0 else (h if patch.flags & 1 else h - 1)

    def xf(i):
        p = patch.p[i].astype(np.float64)
        return m @ p + t

    grid, extra = [], []
    for l in range(fl):
        for c in range(fc):
            f = patch.f[c + l * w]
            if f == 0:
                continue
            p00, p10, p01, p11 = corners(patch, c, l)
            q = (p00, p10, p01, p11) if f == 1 else (p10, p00, p11, p01)
            s = shifts[c + l * w] & 3
            if s:
                r = (q[0], q[1], q[3], q[2])
                q = (r[s], r[(s + 1) % 4], r[(s + 3) % 4], r[(s + 2) % 4])
            a, b, cc, d = q
            grid += [(xf(a), xf(cc), xf(d)), (xf(a), xf(d), xf(b))]
    g = w * h
    for j, tri in enumerate(patch.t):
        f = patch.f[g + j]
        if f == 1:
            extra.append(tuple(xf(x) for x in tri))
        elif f == 0xFF:
            extra.append((xf(tri[0]), xf(tri[2]), xf(tri[1])))
    return grid, extra


def same_triangle(a, b):
    for r in range(3):
        if all(np.max(np.abs(a[k] - b[(k + r) % 3])) < 1e-5 for k in range(3)):
            return True
    return False


def area(tris):
    return sum(0.5 * np.linalg.norm(np.cross(b - a, c - a)) for a, b, c in tris)


def match(expected, got, what):
    if len(expected) != len(got):
        print('%s: %d triangles, expected %d' % (what, len(got), len(expected)))
        return False
    left = list(got)
    for e in expected:
        for i, g in enumerate(left):
            if same_triangle(e, g):
                del left[i]
                break
        else:
            print('%s: triangle %s missing' % (what, e))
            return False
    ea, ga = area(expected), area(got)
    if abs(ea - ga) > 1e-5 * max(1.0, ea):
        print('%s: area %g, expected %g' % (what, ga, ea))
        return False
    return True


def read_batch(lines, i):
    """A batch's triangles (corner positions) from line i on, checking its
    bounding box against its vertices; (triangles, next line, box ok)."""
    verts, tris, box = [], [], {}
    while i < len(lines) and lines[i][0] in ('v', 'i', 'bmin', 'bmax'):
        tag = lines[i][0]
        if tag == 'v':
            verts.append(vec(lines[i][1:]).astype(np.float64))
        elif tag == 'i':
            tris.append(tuple(verts[int(x)] for x in lines[i][1:]))
        else:
            box[tag] = vec(lines[i][1:]).astype(np.float64)
        i += 1
    ok = True
    if verts and len(box) == 2:
        lo, hi = np.min(verts, axis=0), np.max(verts, axis=0)
        if np.max(np.abs(lo - box['bmin'])) > 1e-5 or np.max(np.abs(hi - box['bmax'])) > 1e-5:
            print('batch box %s %s, vertices span %s %s' % (box['bmin'], box['bmax'], lo, hi))
            ok = False
    elif verts:
        print('batch without its box')
        ok = False
    return tris, i, ok


def check_triangles(path):
    ok = True
    patches = 0
    with open(path) as fh:
        lines = [ln.split() for ln in fh]
    i = 0
    while i < len(lines):
        head = lines[i]
        patch = Patch(int(head[1]), int(head[2]), int(head[3]))
        i += 1
        shifts = []
        while lines[i][0] != 'method':
            if lines[i][0] == 's':
                shifts.append(int(lines[i][1]))
            else:
                parse_patch_line(patch, lines[i][0], lines[i][1:])
            i += 1
        while lines[i][0] == 'method':
            method = int(lines[i][1])
            mv = [fbits(x) for x in lines[i + 1][1:]]
            m = np.array([mv[0:3], mv[4:7], mv[8:11]], dtype=np.float64)
            t = np.array(mv[12:15], dtype=np.float64)
            i += 2
            batches = []
            while lines[i][0] == 'batch':
                tris, i, box_ok = read_batch(lines, i + 1)
                ok = ok and box_ok
                batches.append(tris)
            grid, extra = expected_triangles(patch, shifts, m, t)
            got = [tri for b in batches for tri in b]
            if not match(grid + extra, got, 'patch %d method %d' % (patches, method)):
                ok = False
        # The editor's output by material slot, untransformed: the patch's
        # triangles and area all in its slot, or nowhere when it is hidden
        # or its slot is outside 0 to 3.
        if lines[i][0] == 'slot':
            slot, hidden = int(lines[i][1]), int(lines[i][2])
            i += 1
            slots = [[], [], [], []]
            while lines[i][0] == 'sbatch':
                s = int(lines[i][1])
                tris, i, box_ok = read_batch(lines, i + 1)
                ok = ok and box_ok
                slots[s] += tris
            identity = np.eye(3, dtype=np.float64)
            grid, extra = expected_triangles(patch, shifts, identity, np.zeros(3))
            for s in range(4):
                expected = grid + extra if s == slot and not hidden else []
                if not match(expected, slots[s], 'patch %d slot %d' % (patches, s)):
                    ok = False
        if lines[i][0] != 'end':
            print('unexpected line %s' % lines[i])
            return False
        i += 1
        patches += 1
    print('%d patches' % patches)
    return ok and patches > 0


def bezier(a, na, b, nb, t):
    diff = (b - a).astype(F)
    d = math.sqrt(float(sumsq(diff)))
    if F(d) < F(1e-7):
        return np.array([a[k] + (b[k] - a[k]) * F(t) for k in range(3)], dtype=F)
    dd = np.array([diff[k] / F(d) for k in range(3)], dtype=F)

    def tangent(n):
        r = cross(n, cross(dd, n))
        return unit(r) if length(r) > 0 else r

    t0, t1 = tangent(na), tangent(nb)
    h = F(F(d) * F(0.33333334))
    p1 = np.array([a[k] + t0[k] * h for k in range(3)], dtype=F)
    p2 = np.array([b[k] - t1[k] * h for k in range(3)], dtype=F)
    s = 1 - t
    w = [s * s * s, 3 * t * s * s, 3 * t * t * s, t * t * t]
    out = np.zeros(3, dtype=F)
    for p, wi in zip((a, p1, p2, b), w):
        for k in range(3):
            out[k] = F(out[k] + F(float(p[k]) * wi))
    return out


def check_bezier(path):
    ok = True
    n = 0
    with open(path) as fh:
        for ln in fh:
            parts = ln.split()
            v = [vec(parts[1 + 3 * k:4 + 3 * k]) for k in range(4)]
            t = struct.unpack('<d', struct.pack('<Q', int(parts[13], 16)))[0]
            got = vec(parts[14:17])
            want = bezier(v[0], v[1], v[2], v[3], t)
            if np.max(np.abs(got.astype(np.float64) - want.astype(np.float64))) > TOLERANCE:
                print('pair %d: %s, expected %s' % (n, got, want))
                ok = False
            n += 1
    print('%d pairs' % n)
    return ok and n > 0


# --- Stored models -----------------------------------------------------------

def u32(data, offset):
    return struct.unpack_from('<I', data, offset)[0]


def read_units(data, offset):
    units = []
    while True:
        unit = struct.unpack_from('<H', data, offset + 2 * len(units))[0]
        if unit == 0:
            return units
        units.append(unit)


def name_units(text):
    return [] if text == '-' else [int(text[k:k + 4], 16) for k in range(0, len(text), 4)]


def words(data, offset, count):
    return list(struct.unpack_from('<%dI' % count, data, offset)) if count else []


def parse_mesh(block):
    kind, name_offset, word, v, i, index_offset, n = struct.unpack_from('<7I', block, 0)
    mesh = {'kind': kind, 'name': read_units(block, name_offset), 'word': word, 'v': v, 'i': i,
            'arrays': {}, 'blocks': [], 'indices': words(block, index_offset, i)}
    sizes = {0: 4, 1: 4, 2: 2, 3: 2}
    for a in range(n):
        kind_a, a_name, a_data, a_size = struct.unpack_from('<4I', block, 28 + 16 * a)
        if kind_a in sizes:
            assert a_size == 4 * sizes[kind_a] * v, 'attribute size'
            flat = words(block, a_data, sizes[kind_a] * v)
            mesh['arrays'][kind_a] = [flat[k:k + sizes[kind_a]] for k in range(0, len(flat), sizes[kind_a])]
        elif kind_a == 4:
            mesh['blocks'].append((read_units(block, a_name), bytes(block[a_data:a_data + a_size])))
    return mesh


def parse_set(data):
    tag, word, payload, zero, m = struct.unpack_from('<5I', data, 0)
    assert payload + 16 == len(data) and zero == 0, 'set header'
    meshes = []
    for c in range(m):
        offset, size = struct.unpack_from('<2I', data, 20 + 8 * c)
        meshes.append(parse_mesh(data[16 + offset:16 + offset + size]))
    return tag, word, meshes


def pack_units(units):
    return struct.pack('<%dH' % (len(units) + 1), *(units + [0]))


def encode_mesh(mesh):
    v, i = mesh['v'], mesh['i']
    sizes = {0: 4, 1: 4, 2: 2, 3: 2}
    datas = []
    for kind in (0, 1, 2, 3):
        if kind in mesh['arrays']:
            flat = [w for element in mesh['arrays'][kind] for w in element]
            datas.append((kind, None, struct.pack('<%dI' % len(flat), *flat) if flat else b''))
    for name, data in sorted(mesh['blocks']):
        datas.append((4, name, data))
    n = len(datas)
    header = bytearray(28 + 16 * n)
    names = pack_units(mesh['name'])
    name_offsets = []
    for kind, name, data in datas:
        name_offsets.append(len(header) + len(names) if name is not None else 0)
        if name is not None:
            names += pack_units(name)
    header += names
    while len(header) % 16:
        header.append(0)
    h = len(header)
    body = bytearray()
    for a, (kind, name, data) in enumerate(datas):
        struct.pack_into('<4I', header, 28 + 16 * a, kind, name_offsets[a], h + len(body), len(data))
        body += data
        while kind == 4 and len(body) % 4:
            body.append(0)
    struct.pack_into('<7I', header, 0, mesh['kind'], 28 + 16 * n, mesh['word'], v, i, h + len(body), n)
    out = bytes(header) + bytes(body) + struct.pack('<%dI' % i, *mesh['indices'])
    return out + bytes((-len(out)) % 16)


def encode_set(tag, word, meshes):
    blocks = [encode_mesh(mesh) for mesh in meshes]
    m = len(blocks)
    table = bytearray(16 if m == 0 else (8 * m + 19) & ~15)
    struct.pack_into('<I', table, 0, m)
    cursor = len(table)
    for c, block in enumerate(blocks):
        struct.pack_into('<2I', table, 4 + 8 * c, cursor, len(block))
        cursor += len(block)
    total = 16 + len(table) + sum(len(block) for block in blocks)
    return struct.pack('<4I', tag, word, total - 16, 0) + bytes(table) + b''.join(blocks)


def hex_words(parts):
    return [int(p, 16) for p in parts]


def read_models(path):
    models, model, patch = [], None, None
    with open(path) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            tag = parts[0]
            if tag in ('model', 'xml'):
                model = {'name': parts[1] if tag == 'model' else ' '.join(line.split(' ', 1)[1:]).strip(),
                         'layers': [], 'patches': [], 'seams': [], 'points': []}
                patch = None
            elif tag == 'text':
                model['text'] = parts[1]
            elif tag == 'layer':
                model['layers'].append({'flags': int(parts[1]), 'reserved': [int(x) for x in parts[2:5]],
                                        'matrix': hex_words(parts[5:21]), 'name': name_units(parts[21])})
            elif tag == 'layers':
                model['layer_count'] = int(parts[1])
            elif tag == 'patch':
                W, H, L, T, flags, material, P = (int(x) for x in parts[2:9])
                patch = {'name': name_units(parts[1]), 'W': W, 'H': H, 'L': L, 'T': T, 'flags': flags,
                         'material': material, 'P': P, 'points': [], 'edges': [], 'sets': [], 'triangles': []}
                model['patches'].append(patch)
            elif tag in ('p', 'n', 'uv', 'c'):
                target = patch['points'] if patch is not None else model['points']
                if tag == 'p':
                    target.append({})
                target[-1][tag] = hex_words(parts[1:])
            elif tag == 'w':
                (patch if patch is not None else model)['weights'] = hex_words(parts[1:])
            elif tag in ('f', 's'):
                patch[tag] = b'' if parts[1] == '-' else bytes.fromhex(parts[1])
            elif tag == 'e':
                patch['edges'].append((int(parts[1]), int(parts[2])))
            elif tag == 'dm':
                patch['map'] = [int(x) for x in parts[1:]]
            elif tag == 'ds':
                patch['sets'].append(tuple(int(x) for x in parts[1:4]))
            elif tag == 'dmem':
                patch['members'] = [int(x) for x in parts[1:]]
            elif tag == 't':
                patch['triangles'] += [int(x) for x in parts[1:4]]
            elif tag == 'seam':
                points = [tuple(int(y) for y in x.split(':')) for x in parts[2:]]
                model['seams'].append((int(parts[1]), points))
            elif tag == 'end':
                models.append(model)
    return models


def grid_indices(patch):
    W, H, flags, faces = patch['W'], patch['H'], patch['flags'], patch['f']
    columns = 0 if W == 0 else (W if flags & 2 else W - 1)
    lines = 0 if H == 0 else (H if flags & 1 else H - 1)
    out = []
    for j in range(lines):
        for k in range(columns):
            face = faces[k + j * W]
            if face == 0:
                continue
            p00, p10 = k + j * W, (k + 1) % W + j * W
            p01, p11 = k + ((j + 1) % H) * W, (k + 1) % W + ((j + 1) % H) * W
            out += [p00, p01, p11, p00, p11, p10] if face == 1 else [p00, p11, p01, p00, p10, p11]
    return out


def block_of(mesh, name):
    for units, data in mesh['blocks']:
        if units == [ord(c) for c in name]:
            return data
    return b''


def check_patch(mesh, patch):
    P, T, F = patch['P'], patch['T'], patch['W'] * patch['H'] + patch['T']
    assert mesh['kind'] == 4 and mesh['name'] == patch['name'] and mesh['v'] == P, 'record fields'
    points = patch['points']
    assert [e[:3] for e in mesh['arrays'][0]] == [p['p'] for p in points], 'positions'
    assert all(e[3] == 0 for e in mesh['arrays'][0] + mesh['arrays'][1]), 'fourth floats'
    assert [e[:3] for e in mesh['arrays'][1]] == [p['n'] for p in points], 'normals'
    assert mesh['arrays'][2] == [p['uv'] for p in points], 'texture coordinates'
    assert mesh['arrays'][3] == [p['c'] for p in points], 'colours'
    indices = patch['triangles'] + grid_indices(patch)
    assert mesh['indices'] == indices and mesh['i'] == len(indices) and mesh['word'] == len(indices) // 3, 'indices'
    header = block_of(mesh, 'patch_header')
    assert len(header) == 64 and header[24:] == bytes(40), 'header size'
    assert struct.unpack_from('<5Ii', header, 0) == (patch['flags'], patch['W'], patch['H'], patch['L'], T,
                                                     patch['material']), 'header'
    assert block_of(mesh, 'weight_maps') == struct.pack('<%dI' % len(patch['weights']), *patch['weights']), 'weights'
    assert len(patch['weights']) == patch['L'] * P, 'weight count'
    assert block_of(mesh, 'face_maps') == patch['f'] and len(patch['f']) == F, 'face bytes'
    assert block_of(mesh, 'face_shifter') == patch['s'], 'face shifts'
    edges = block_of(mesh, 'edge_set')
    assert [struct.unpack_from('<2I', edges, 8 * k) for k in range(len(edges) // 8)] == patch['edges'], 'edges'
    assert block_of(mesh, 'degenerate_map') == struct.pack('<%dI' % P, *patch['map']), 'degenerate map'
    sets = block_of(mesh, 'degenerate_set')
    n, m = struct.unpack_from('<2I', sets, 0)
    assert len(sets) == 8 + 12 * n + 4 * m, 'set block size'
    assert [struct.unpack_from('<3I', sets, 8 + 12 * k) for k in range(n)] == patch['sets'], 'sets'
    assert words(sets, 8 + 12 * n, m) == patch['members'], 'members'


def check_editor_blocks(mesh, model):
    info = block_of(mesh, 'mesh_info')
    layers = model['layers']
    n = len(layers)
    assert struct.unpack_from('<4I', info, 0) == (16, 0, n, 16 + 80 * n), 'mesh_info header'
    at = 16 + 80 * n
    for k, layer in enumerate(layers):
        record = words(info, 16 + 80 * k, 20)
        assert record == [layer['flags']] + layer['reserved'] + layer['matrix'], 'layer record %d' % k
        units = read_units(info, at)
        assert units == layer['name'], 'layer name %d' % k
        at += 2 * len(units) + 2
    assert at == len(info), 'mesh_info size'
    seams = block_of(mesh, 'seams_set')
    s, t = struct.unpack_from('<2I', seams, 0)
    assert s == len(model['seams']) and len(seams) == 8 + 12 * s + 8 * t, 'seams_set size'
    first = 0
    for k, (flags, points) in enumerate(model['seams']):
        assert struct.unpack_from('<3I', seams, 8 + 12 * k) == (flags, len(points), first), 'seam %d' % k
        for j, (patch, point) in enumerate(points):
            stored = struct.unpack_from('<2I', seams, 8 + 12 * s + 8 * (first + j))
            assert stored == (patch & 0xFFFFFFFF, point), 'seam %d point %d' % (k, j)
        first += len(points)
    assert first == t, 'seam point count'


def check_storage(path):
    models = read_models(path)
    ok = len(models) > 0
    for model in models:
        try:
            data = base64.b64decode(model['text'], validate=True)
            tag, word, meshes = parse_set(data)
            assert tag == 528 and word == 0, 'set kind'
            assert len(meshes) == max(1, len(model['patches'])), 'record count'
            for mesh in meshes:
                names = [units for units, data_ in mesh['blocks']]
                assert names == sorted(names), 'block order'
            for mesh, patch in zip(meshes, model['patches']):
                check_patch(mesh, patch)
            check_editor_blocks(meshes[0], model)
            assert encode_set(tag, word, meshes) == data, 're-encoded bytes differ'
        except (AssertionError, struct.error, KeyError, IndexError, ValueError) as e:
            print('model %s: %s' % (model['name'], e))
            ok = False
    if ok:
        print('%d stored models agree' % len(models))
    return ok


def float_bits(value):
    return struct.unpack('<I', struct.pack('<f', value))[0]


def bits_float(bits):
    return struct.unpack('<f', struct.pack('<I', bits))[0]


def check_elements(path):
    models = read_models(path)
    ok = len(models) > 0
    for e, model in enumerate(models):
        try:
            root = ElementTree.fromstring(model['name'])
            points, L = model['points'], model['layer_count']
            assert root.tag == 'vertex_elements', 'tag'
            assert int(root.get('count')) == len(points) and int(root.get('weight_layer')) == L, 'counts'
            children = list(root)
            assert len(children) == len(points), 'children'
            for i, (child, point) in enumerate(zip(children, points)):
                assert child.tag == 'vertex' and int(child.get('index')) == i, 'index %d' % i
                xyz = [float(x) for x in child.get('point').split(',')]
                uv = [float(x) for x in child.get('uv').split(',')]
                for got, want in zip(xyz + uv, point['p'] + point['uv']):
                    assert abs(got - bits_float(want)) <= 1e-6 * max(1.0, abs(bits_float(want))), 'point %d' % i
                c0, c1 = point['c']
                assert child.get('color') == '%06X,%06X,%02X' % (c0 & 0xFFFFFF, c1, c0 >> 24), 'colour %d' % i
                if L == 0:
                    assert child.get('weight') is None, 'weight without layers'
                    continue
                weights = child.get('weight').split(',')
                assert len(weights) == L, 'weight count %d' % i
                for k, text in enumerate(weights):
                    assert len(text.split('.')[1]) == 5, 'five digits'
                    want = bits_float(model['weights'][i + k * len(points)])
                    assert abs(float(text) - want) <= 0.5e-5 + 1e-9, 'weight %d %d' % (i, k)
        except (AssertionError, ElementTree.ParseError, KeyError, IndexError, ValueError, TypeError) as err:
            print('document %d: %s' % (e, err))
            ok = False
    if ok:
        print('%d vertex element documents agree' % len(models))
    return ok


def pick_face(w, h, flags, t):
    """The face of raw triangle t: the grid face of its cell, else the extra
    triangle behind the grid faces."""
    if w * h == 0:
        c = l = 0
    else:
        c = w if flags & 2 else w - 1
        l = h if flags & 1 else h - 1
    q = t // 2
    if q < c * l:
        return q + (w - c) * (q // c)
    return w * h + (t - 2 * c * l)


def read_pick(path):
    models = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if parts[0] == 'model':
                model = {'seed': int(parts[1]), 'excluded': int(parts[2]), 'patches': [], 'rays': []}
                models.append(model)
            elif parts[0] == 'patch':
                patch = {'w': int(parts[1]), 'h': int(parts[2]), 'flags': int(parts[3], 16), 'v': [], 't': []}
                model['patches'].append(patch)
            elif parts[0] == 'v':
                patch['v'].append([float(fbits(p)) for p in parts[1:9]])
            elif parts[0] == 't':
                patch['t'].append([int(p) for p in parts[1:4]])
            elif parts[0] == 'f':
                patch['f'] = [int(p, 16) for p in parts[1:]]
            elif parts[0] == 'ray':
                ray = {'flags': int(parts[1]), 'from': np.array([float(p) for p in parts[2:5]]),
                       'to': np.array([float(p) for p in parts[5:8]])}
                if parts[8] == 'hit':
                    ray['hit'] = (int(parts[9]), int(parts[10]), [float(fbits(p)) for p in parts[11:19]])
                model['rays'].append(ray)
    return models


def pick_arrays(model):
    """Every triangle of the pickable patches, float64: corners, corner
    normals and texture coordinates, patch index, face and face byte."""
    rows = []
    for index, patch in enumerate(model['patches']):
        if patch['flags'] & 4 or index == model['excluded']:
            continue
        v = np.array(patch['v'], dtype=np.float64).reshape(-1, 8)
        for k, tri in enumerate(patch['t']):
            face = pick_face(patch['w'], patch['h'], patch['flags'], k)
            byte = patch['f'][face] if face < len(patch['f']) else 0
            rows.append((v[tri[0]], v[tri[1]], v[tri[2]], index, face, byte))
    if not rows:
        return None
    a = np.array([r[0] for r in rows])
    b = np.array([r[1] for r in rows])
    c = np.array([r[2] for r in rows])
    return a, b, c, np.array([r[3] for r in rows]), np.array([r[4] for r in rows]), np.array([r[5] for r in rows])


def segment_distances(p0, p1, q0, q1):
    """Distances between the segment p0-p1 and each segment q0[i]-q1[i]."""
    d1 = p1 - p0
    d2 = q1 - q0
    r = p0 - q0
    a = d1 @ d1
    e = np.einsum('ij,ij->i', d2, d2)
    f = np.einsum('ij,ij->i', d2, r)
    c = r @ d1
    b = d2 @ d1
    denom = a * e - b * b
    with np.errstate(divide='ignore', invalid='ignore'):
        s = np.where(denom > 1e-18, np.clip((b * f - c * e) / denom, 0, 1), 0.0)
        t = np.where(e > 1e-18, (b * s + f) / e, 0.0)
    t = np.clip(t, 0, 1)
    with np.errstate(divide='ignore', invalid='ignore'):
        s = np.clip(np.where(a > 1e-18, (b * t - c) / a, 0.0), 0, 1)
    return np.linalg.norm(p0 + np.outer(s, d1) - (q0 + d2 * t[:, None]), axis=1)


def cast(arrays, origin, end, flags):
    """(status, nearest) for the segment: status 'miss', 'hit' or
    'ambiguous'; nearest (patch, face, position, normal, uv)."""
    if arrays is None:
        return 'miss', None
    a, b, c, patches, faces, bytes_ = arrays
    d = end - origin
    e1 = b[:, :3] - a[:, :3]
    e2 = c[:, :3] - a[:, :3]
    n = np.cross(e1, e2)
    nlen = np.linalg.norm(n, axis=1)
    p = np.cross(np.broadcast_to(d, e2.shape), e2)
    det = np.einsum('ij,ij->i', e1, p)
    with np.errstate(divide='ignore', invalid='ignore'):
        inv = 1.0 / det
        s = origin - a[:, :3]
        u = np.einsum('ij,ij->i', s, p) * inv
        q = np.cross(s, e1)
        v = (q @ d) * inv
        t = np.einsum('ij,ij->i', e2, q) * inv
    keep = np.abs(det) > 1e-12
    if flags & 1:
        keep &= bytes_ != 0
    dlen = np.linalg.norm(d)
    facing = (n @ d) / np.where(nlen > 0, nlen, 1) / (dlen if dlen > 0 else 1)
    grazing = np.zeros(len(keep), dtype=bool)
    if flags & 2:
        grazing = np.abs(facing) < 1e-6
        keep &= facing < 0
    eps = 1e-4
    with np.errstate(invalid='ignore'):
        m = np.minimum(np.minimum(u, v), 1 - u - v)
    # Slivers (the welded poles of a sphere) have no well-defined inside.
    longest = np.maximum(np.maximum(np.einsum('ij,ij->i', e1, e1), np.einsum('ij,ij->i', e2, e2)),
                         np.einsum('ij,ij->i', e2 - e1, e2 - e1))
    sliver = nlen <= 1e-2 * longest
    strict = keep & ~sliver & (m > eps) & (t > eps) & (t < 1 - eps)
    # A segment passing near a sliver may or may not meet it.
    if sliver.any():
        near = segment_distances(origin, end, a[sliver, :3], b[sliver, :3]) < 1e-3
        near |= segment_distances(origin, end, a[sliver, :3], c[sliver, :3]) < 1e-3
        near |= segment_distances(origin, end, b[sliver, :3], c[sliver, :3]) < 1e-3
        if near.any():
            return 'ambiguous', None
    loose = (keep | grazing) & (m > -eps) & (t > -eps) & (t < 1 + eps)
    if not strict.any():
        return ('ambiguous' if loose.any() else 'miss'), None
    k = int(np.argmin(np.where(strict, t, np.inf)))
    tk = t[k]
    close = loose & (t < tk + 1e-5 * max(1.0, 1.0 / max(dlen, 1e-9)))
    close[k] = False
    if np.any(close & ~((patches == patches[k]) & (faces == faces[k]))):
        return 'ambiguous', None
    # A face met at a glancing angle places the hit with the float error of
    # the distance over the cosine: not compared.
    if abs(facing[k]) < 0.05:
        return 'ambiguous', None
    return 'hit', (int(patches[k]), int(faces[k]), origin + d * tk, (a[k], b[k], c[k]))


def surface_at(corners, point):
    """The interpolated unit normal (None when it vanishes) and texture
    coordinates at a point of the triangle, by its barycentric pair."""
    a, b, c = corners
    e1 = b[:3] - a[:3]
    e2 = c[:3] - a[:3]
    w = point - a[:3]
    g = np.array([[e1 @ e1, e1 @ e2], [e1 @ e2, e2 @ e2]])
    u, v = np.linalg.solve(g, np.array([w @ e1, w @ e2]))
    normal = a[3:6] + (b[3:6] - a[3:6]) * u + (c[3:6] - a[3:6]) * v
    nn = np.linalg.norm(normal)
    uv = a[6:8] + (b[6:8] - a[6:8]) * u + (c[6:8] - a[6:8]) * v
    return (normal / nn if nn > 1e-6 else None), uv


def check_pick(path):
    models = read_pick(path)
    bad = hits = compared = ambiguous = 0
    for model in models:
        arrays = pick_arrays(model)
        for ray in model['rays']:
            status, nearest = cast(arrays, ray['from'], ray['to'], ray['flags'])
            if status == 'ambiguous':
                ambiguous += 1
                continue
            compared += 1
            got = ray.get('hit')
            what = None
            if status == 'miss' or got is None:
                if (status == 'miss') != (got is None):
                    what = 'hit or miss: peer %s, engine %s' % (status, 'miss' if got is None else 'hit')
            else:
                hits += 1
                patch, face, position, corners = nearest
                values = got[2]
                # The surface is read where the engine placed the hit, so that
                # the float error of the distance does not count twice.
                normal, uv = surface_at(corners, np.array(values[0:3]))
                if (patch, face) != (got[0], got[1]):
                    what = 'patch, face: peer %d %d, engine %d %d' % (patch, face, got[0], got[1])
                elif np.max(np.abs(position - values[0:3])) > 1e-4:
                    what = 'position: peer %s, engine %s' % (position, values[0:3])
                elif normal is not None and np.max(np.abs(normal - values[3:6])) > 1e-4:
                    what = 'normal: peer %s, engine %s' % (normal, values[3:6])
                elif np.max(np.abs(uv - values[6:8])) > 1e-4:
                    what = 'uv: peer %s, engine %s' % (uv, values[6:8])
            if what is not None:
                bad += 1
                if bad <= 10:
                    print('pick: model %d flags %d: %s' % (model['seed'], ray['flags'], what))
    print('pick: %d rays compared (%d hits), %d grazing or tied, %d disagree' % (compared, hits, ambiguous, bad))
    return bad == 0 and compared > 0 and hits * 10 > compared and ambiguous * 20 < compared + ambiguous


# --- Mesh editor item --------------------------------------------------------

def transform_of(parts):
    values = np.array([float(x) for x in parts], dtype=np.float64)
    return values[:9].reshape(3, 3), values[9:12]


def check_bones(path):
    ok = True
    cases = 0
    points = 0
    with open(path) as fh:
        lines = [ln.split() for ln in fh if ln.strip()]
    i = 0
    while i < len(lines):
        head = lines[i]
        if head[0] != 'case':
            print('unexpected line %s' % head[0])
            return False
        n_bones, n_points = int(head[1]), int(head[2])
        m_item, p_item = transform_of(lines[i + 1][1:13])
        m_inverse = np.linalg.inv(m_item)
        bones = []
        for b in range(n_bones):
            parts = lines[i + 2 + b]
            rot, pos = transform_of(parts[1:13])
            l = np.array([float(x) for x in parts[13:29]], dtype=np.float64).reshape(4, 4)
            c_rot = m_inverse @ rot
            c_pos = m_inverse @ (pos - p_item)
            bones.append((c_rot, c_pos, np.linalg.inv(l[:3, :3]), l[:3, 3]))
        for k in range(n_points):
            parts = lines[i + 2 + n_bones + k]
            values = np.array([float(x) for x in parts[1:]], dtype=np.float64)
            p = values[:3]
            w = values[3:3 + n_bones]
            got = values[3 + n_bones:6 + n_bones]
            s = w.sum()
            if s == 0:
                want = p
            else:
                want = np.zeros(3)
                for b, (c_rot, c_pos, l_inv, l_t) in enumerate(bones):
                    want += (w[b] / s) * (c_rot @ (l_inv @ (p - l_t)) + c_pos)
            if np.max(np.abs(got - want)) > 1e-5 * max(1.0, np.max(np.abs(want))):
                print('case %d point %d: %s, expected %s' % (cases, k, got, want))
                ok = False
            points += 1
        i += 2 + n_bones + n_points
        cases += 1
    print('%d skinned models, %d points' % (cases, points))
    return ok and cases > 0


def rotation_y(c, s):
    return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])


def rotation_x(c, s):
    return np.array([[1, 0, 0], [0, c, -s], [0, s, c]])


def rotation_z(angle):
    return np.array([[np.cos(angle), -np.sin(angle), 0], [np.sin(angle), np.cos(angle), 0], [0, 0, 1]])


def check_particles(path):
    ok = True
    n = 0
    with open(path) as fh:
        for ln in fh:
            v = np.array([float(x) for x in ln.split()[1:]], dtype=np.float64)
            position, direction, roll, scale, stretch = v[0:3], v[3:6], v[6], v[7], v[8]
            got = v[9:25].reshape(4, 4)
            r = np.eye(3)
            h = np.hypot(direction[0], direction[2])
            length = np.linalg.norm(direction)
            if h > 1e-10:
                r = r @ rotation_y(direction[2] / h, direction[0] / h)
            if length > 1e-10:
                r = r @ rotation_x(h / length, -direction[1] / length)
            r = r @ rotation_z(roll)
            want = np.eye(4)
            want[:3, :3] = r * np.array([scale * stretch, scale, scale])
            want[:3, 3] = position
            if np.max(np.abs(got - want)) > 1e-5 * max(1.0, scale * stretch):
                print('particle %d: %s, expected %s' % (n, got, want))
                ok = False
            if length > 1e-10:
                axis = got[:3, 2] / scale
                if np.max(np.abs(axis - direction / length)) > 1e-5:
                    print('particle %d: the direction axis is %s' % (n, axis))
                    ok = False
            n += 1
    print('%d particles' % n)
    return ok and n > 0


def project(function, p, c, acc):
    """One projection function in float64; the coordinates rounded to
    float32 and the distance added to acc[0]."""
    method, axis = divmod(function, 3)
    if method == 0:
        u_axis, v_axis = (2, 0, 0)[axis], (1, 2, 1)[axis]
        return F(p[u_axis]), F(-p[v_axis] if axis == 1 else p[v_axis])
    d = [p[0] - c[0], p[1] - c[1], p[2] - c[2]]
    if axis == 0:
        a, b = d[1], d[2]
    elif axis == 1:
        a, b = d[2], d[0]
    else:
        a, b = -d[1], d[0]
    h = d[axis]
    r = math.sqrt(a * a + b * b)
    u = F(math.atan2(a, b))
    if method == 1:
        acc[0] += r
        return u, F(p[axis])
    acc[0] += math.sqrt(r * r + h * h)
    return u, F(math.atan2(r, -h))


def check_uv(path):
    cases, packs = [], []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            if parts[0] == 'case':
                cases.append({'function': int(parts[1]), 'transform': int(parts[2]), 'points': []})
            elif parts[0] == 'm':
                cases[-1]['m'] = [float(fbits(x)) for x in parts[1:]]
            elif parts[0] == 'p':
                cases[-1]['points'].append([fbits(x) for x in parts[1:]])
            elif parts[0] == 'pack':
                packs.append({'size': (int(parts[1]), int(parts[2])), 'regions': []})
            elif parts[0] == 'r':
                packs[-1]['regions'].append(np.array([float(fbits(x)) for x in parts[1:]]).reshape(-1, 2))
    bad = compared = 0
    for case in cases:
        m, function = case['m'], case['function']
        rot, t, c = m[0:9], m[9:12], m[12:15]
        acc = [0.0]
        expected = []
        for point in case['points']:
            x, y, z = float(point[0]), float(point[1]), float(point[2])
            p = [x, y, z]
            if case['transform']:
                p = [rot[3 * i] * x + rot[3 * i + 1] * y + rot[3 * i + 2] * z + t[i] for i in range(3)]
            expected.append(project(function, p, c, acc))
        if function // 3 == 1:
            scale = F(acc[0] / len(expected))
            expected = [(u * scale + F(0), v * F(1) + F(0)) for u, v in expected]
        for (u, v), point in zip(expected, case['points']):
            compared += 1
            if struct.pack('<ff', u, v) != struct.pack('<ff', point[3], point[4]):
                bad += 1
                if bad <= 10:
                    print('uv: function %d transform %d: (%r, %r) expected (%r, %r)' %
                          (function, case['transform'], point[3], point[4], u, v))
    overlaps = outside = 0
    for pack in packs:
        w, h = pack['size']
        eps = 1e-4 * max(w, h)
        boxes = [(r[:, 0].min(), r[:, 1].min(), r[:, 0].max(), r[:, 1].max()) for r in pack['regions'] if len(r)]
        for b in boxes:
            if b[0] < -eps or b[1] < -eps or b[2] > w + eps or b[3] > h + eps:
                outside += 1
        for i in range(len(boxes)):
            for j in range(i + 1, len(boxes)):
                a, b = boxes[i], boxes[j]
                if a[0] + eps < b[2] and b[0] + eps < a[2] and a[1] + eps < b[3] and b[1] + eps < a[3]:
                    overlaps += 1
    print('uv: %d coordinates compared, %d disagree; %d packed models, %d overlaps, %d outside' %
          (compared, bad, len(packs), overlaps, outside))
    return bad == 0 and compared == 18 * 1000 and overlaps == 0 and outside == 0 and len(packs) == 20


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 1
    if sys.argv[1] == 'normals':
        return 0 if check_normals(sys.argv[2]) else 1
    if sys.argv[1] == 'seams':
        return 0 if check_seams(sys.argv[2]) else 1
    if sys.argv[1] == 'bezier':
        return 0 if check_bezier(sys.argv[2]) else 1
    if sys.argv[1] == 'triangles':
        return 0 if check_triangles(sys.argv[2]) else 1
    if sys.argv[1] == 'storage':
        return 0 if check_storage(sys.argv[2]) else 1
    if sys.argv[1] == 'elements':
        return 0 if check_elements(sys.argv[2]) else 1
    if sys.argv[1] == 'pick':
        return 0 if check_pick(sys.argv[2]) else 1
    if sys.argv[1] == 'bones':
        return 0 if check_bones(sys.argv[2]) else 1
    if sys.argv[1] == 'particles':
        return 0 if check_particles(sys.argv[2]) else 1
    if sys.argv[1] == 'uv':
        return 0 if check_uv(sys.argv[2]) else 1
    if sys.argv[1] == 'bake':
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import mesh_edit_peer_bake
        return 0 if mesh_edit_peer_bake.check_bake(sys.argv[2]) else 1
    if sys.argv[1] == 'bone_physics':
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import mesh_edit_peer_bone_physics
        return 0 if mesh_edit_peer_bone_physics.check_bone_physics(sys.argv[2]) else 1
    if sys.argv[1] == 'topology':
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import mesh_edit_peer_topology
        return 0 if mesh_edit_peer_topology.check_topology(sys.argv[2]) else 1
    if sys.argv[1] == 'morph':
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import mesh_edit_peer_array
        return 0 if mesh_edit_peer_array.check_morph(sys.argv[2]) else 1
    if sys.argv[1] == 'array':
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import mesh_edit_peer_array
        return 0 if mesh_edit_peer_array.check_array(sys.argv[2]) else 1
    if sys.argv[1] == 'boolean':
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import mesh_edit_peer_boolean
        return 0 if mesh_edit_peer_boolean.check_boolean(sys.argv[2]) else 1
    return 1


if __name__ == '__main__':
    sys.exit(main())
