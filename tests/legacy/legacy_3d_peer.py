#!/usr/bin/env python3
"""Host side of the legacy 3D peers.

    legacy_3d_peer.py matrices DIR      writes DIR/matrices.bin
    legacy_3d_peer.py quaternions DIR   checks DIR/quaternions.bin
    legacy_3d_peer.py model DIR         lists DIR/sample.nmd with
                                        tools/legacy_model_dump.py and
                                        compares with DIR/sample.txt
    legacy_3d_peer.py joints DIR        chains DIR/joints.bin's local
                                        transforms and compares the moved
                                        vertexes
    legacy_3d_peer.py quads DIR         rasterises DIR/quads.bin's quads and
                                        compares with its pixels
    legacy_3d_peer.py images DIR        places DIR/images.bin's image with
                                        Pillow and compares with the image
                                        model and point sprite pictures
    legacy_3d_peer.py cloth DIR         rebuilds DIR/cloth.bin's cloth
                                        records and steps them, comparing
                                        the records and every step's tables

The quaternion reference evaluates the pose code's steps in numpy's single
precision (the same operations in the same order, the length in double);
QuaternionToMatrix of the result must give the matrix back.
"""
import os
import struct
import subprocess
import sys

import numpy as np

f32 = np.float32


def rotation(q):
    w, x, y, z = q / np.linalg.norm(q)
    return np.array([[w*w + x*x - y*y - z*z, 2*(x*y - w*z), 2*(x*z + w*y)],
                     [2*(x*y + w*z), w*w - x*x + y*y - z*z, 2*(y*z - w*x)],
                     [2*(x*z - w*y), 2*(y*z + w*x), w*w - x*x - y*y + z*z]])


def axis_turn(axis, degrees):
    a = np.radians(degrees) / 2
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    return rotation(np.concatenate([[np.cos(a)], np.sin(a) * axis]))


def matrices():
    rng = np.random.default_rng(251)
    out = [np.eye(3), np.diag([1., -1, -1]), np.diag([-1., 1, -1]), np.diag([-1., -1, 1])]
    for axis in ([1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 2, 3], [-2, 1, 0.5], [0.3, -0.1, -1]):
        out += [axis_turn(axis, 179.9), axis_turn(axis, -179.9)]
    for _ in range(1000):
        out.append(rotation(rng.normal(size=4)))
    return np.array(out, dtype=f32)


def reference(m):
    """The steps of QuaternionFromMatrix in single precision."""
    m00, m01, m02 = m[0]
    m10, m11, m12 = m[1]
    m20, m21, m22 = m[2]
    one, four = f32(1), f32(4)

    def root(v):
        return f32(0) if v < 0 else np.sqrt(v)
    w = root((((m00 + m11) + m22) + one) / four)
    x = root((((m00 - m11) - m22) + one) / four)
    y = root((((m11 - m00) - m22) + one) / four)
    z = root((((-m00 - m11) + m22) + one) / four)
    tiny = f32(1e-10)
    if w >= tiny:
        if m21 - m12 < 0:
            x = -x
        if m02 - m20 < 0:
            y = -y
        if m10 - m01 < 0:
            z = -z
    else:
        w = f32(0)
        if x < tiny:
            x = f32(0)
            if m21 + m12 < 0:
                z = -z
        else:
            if m02 + m10 < 0:
                y = -y
            if m02 + m20 < 0:
                z = -z
    q = np.array([w, x, y, z], dtype=f32)
    length = np.sqrt(np.sum(q.astype(np.float64) ** 2))
    if length >= 1e-32:
        q = q * f32(1.0 / length)
    return q


def check_quaternions(work):
    ms = matrices()
    got = np.fromfile(os.path.join(work, 'quaternions.bin'), dtype='<f4').reshape(-1, 13)
    if len(got) != len(ms):
        print('FAILED: %d results for %d matrices' % (len(got), len(ms)))
        return 1
    failed = 0
    for i, (m, row) in enumerate(zip(ms, got)):
        q, back = row[:4], row[4:].reshape(3, 3)
        want = reference(m)
        if np.max(np.abs(q - want)) > 1e-6:
            failed += 1
            if failed <= 5:
                print('FAILED: matrix %d quaternion %s, numpy %s' % (i, q, want))
        # Each component is the square root of a single-precision sum, off
        # by up to about 1e-7; a small component c is then off by about
        # 6e-8 / c, and the matrix by a few times that.  So the round trip
        # holds to 1e-5 plus that bound (both sides agree on the quaternion
        # itself above, within 1e-6).  A sum just below 0 gives a component
        # of 0 in place of one of up to about 3e-4.
        small = max(np.min(np.abs(q)), 3e-4)
        limit = 1e-5 + 3e-7 / small
        if np.max(np.abs(back - m)) > limit:
            failed += 1
            if failed <= 5:
                print('FAILED: matrix %d round trip off by %g' % (i, np.max(np.abs(back - m))))
    print('quaternions: %d matrices, %d disagreements' % (len(ms), failed))
    return 1 if failed else 0


def check_model(src, work):
    dumper = os.path.join(src, 'tools', 'legacy_model_dump.py')
    listing = subprocess.run([sys.executable, dumper, os.path.join(work, 'sample.nmd')], check=True,
                             capture_output=True, text=True).stdout.splitlines()
    with open(os.path.join(work, 'sample.txt')) as f:
        model = f.read().splitlines()
    kept = [line for line in listing if line.split(' ')[0] in ('vertexes', 'normals', 'texture', 'surface', 'primitive')]
    records = [line[len('record '):line.rindex(' length=')] for line in listing if line.startswith('record ')]
    failed = 0
    for want in ('texture', 'texture/txt_name', 'texture/txtimage', 'surface', 'surface/surfname',
                 'surface/surfattr', 'model', 'model/vertexes', 'model/normals', 'model/primitiv'):
        if not any(r.replace(' ', '') == want for r in records):
            print('FAILED: no record %s' % want)
            failed = 1
    if kept != model:
        for a, b in zip(kept, model):
            if a != b:
                print('FAILED: dumper  %s\n        model   %s' % (a[:200], b[:200]))
                break
        print('FAILED: %d listed lines, %d model lines' % (len(kept), len(model)))
        failed = 1
    print('model file: %d lines agree' % len(kept) if not failed else 'model file: listings differ')
    return failed


def check_joints(work):
    data = open(os.path.join(work, 'joints.bin'), 'rb').read()
    level_bytes = 96 + 6 * 24
    if len(data) != 3 * level_bytes:
        print('FAILED: joints.bin holds %d bytes' % len(data))
        return 1
    M, t, worst = np.eye(3), np.zeros(3), 0.0
    for level in range(3):
        at = level * level_bytes
        local = np.frombuffer(data, dtype='<f8', count=12, offset=at)
        # Global of a child: the parent's M times the local M, translation
        # M_parent t_local + t_parent.
        t = M @ local[9:12] + t
        M = M @ local[:9].reshape(3, 3)
        pts = np.frombuffer(data, dtype='<f4', count=36, offset=at + 96).reshape(6, 6).astype(np.float64)
        want = pts[:, :3] @ M.T + t
        worst = max(worst, np.max(np.abs(pts[:, 3:] - want)))
    print('joints: three levels, largest difference %.2e' % worst)
    if worst > 1e-5:
        print('FAILED: the joint tree disagrees with the chained products')
        return 1
    return 0


def inside(p, tri):
    """Signed areas: p strictly inside, and its distance to the edges."""
    a, b, c = tri
    def edge(u, v):
        return (v[0] - u[0]) * (p[1] - u[1]) - (v[1] - u[1]) * (p[0] - u[0])
    e = [edge(a, b), edge(b, c), edge(c, a)]
    lengths = [np.hypot(*(b - a)), np.hypot(*(c - b)), np.hypot(*(a - c))]
    d = [abs(e[i]) / lengths[i] for i in range(3)]
    return (all(x > 0 for x in e) or all(x < 0 for x in e)), min(d)


def check_quads(work):
    data = open(os.path.join(work, 'quads.bin'), 'rb').read()
    head = np.frombuffer(data, dtype='<f4', count=5 + 2 * 13)
    width, height, cx, cy, dist = int(head[0]), int(head[1]), head[2], head[3], head[4]
    pixels = np.frombuffer(data, dtype='<u4', offset=4 * len(head)).reshape(height, width)
    quads = []
    for q in range(2):
        rec = head[5 + 13 * q:5 + 13 * (q + 1)]
        colour = int(rec[0])
        v = rec[1:].reshape(4, 3).astype(np.float64)
        screen = np.array([[p[0] * dist / p[2] + cx, p[1] * dist / p[2] + cy] for p in v])
        # The plane of the quad for the depth along each pixel's ray.
        normal = np.cross(v[1] - v[0], v[2] - v[0])
        quads.append((colour, screen, normal, np.dot(normal, v[0])))
    background = 0x102030
    interior = interior_bad = edge = edge_bad = 0
    for y in range(height):
        for x in range(width):
            # The drawing context samples a pixel at its integer position.
            p = np.array([float(x), float(y)])
            best, near, depth = background, 1e9, 1e30
            for colour, s, n, k in quads:
                for tri in ((s[0], s[1], s[2]), (s[0], s[2], s[3])):
                    hit, d = inside(p, tri)
                    near = min(near, d)
                    if hit:
                        ray = np.array([(p[0] - cx) / dist, (p[1] - cy) / dist, 1.0])
                        z = k / np.dot(n, ray)
                        if z < depth:
                            depth, best = z, colour
            if near >= 1.0:
                interior += 1
                interior_bad += int(pixels[y, x]) != best
            else:
                edge += 1
                edge_bad += int(pixels[y, x]) != best
    covered = int(np.sum(pixels != background))
    print('quads: %d pixels drawn; interior %d, %d differ; edges %d, %d differ' % (
        covered, interior, interior_bad, edge, edge_bad))
    if covered < 2000 or interior_bad or edge_bad > 0.02 * edge:
        print('FAILED: the rasterisation disagrees')
        return 1
    return 0


FULL_BITS = 0x3F7FF000


def skin(table, weights, M, origin, t):
    """One joint's deformation of a range in float32: runs split at +0.0,
    weights from the full-weight pattern up replace, others blend."""
    bits = weights.view('<i4')
    full = bool(np.all(bits >= FULL_BITS))
    for i in range(len(weights)):
        if not full and bits[i] == 0:
            continue
        d = table[i].copy()
        if origin is not None:
            d = d - origin
        work = (M @ d).astype(np.float32)
        if t is not None:
            work = (work + t).astype(np.float32)
        if full or bits[i] >= FULL_BITS:
            table[i] = work
        else:
            table[i] = (table[i] + (work - table[i]) * weights[i]).astype(np.float32)


def check_bones(work):
    data = open(os.path.join(work, 'bones.bin'), 'rb').read()
    at, skeletons, worst = 0, 0, 0.0
    f32 = np.float32
    while at < len(data):
        V, roots, nbytes = np.frombuffer(data, '<u4', 3, at)
        at += 12
        tables = [np.frombuffer(data, '<f4', 4 * V, at + 16 * V * k).reshape(V, 4)[:, :3].copy() for k in range(2)]
        at += 32 * V
        end = at + nbytes
        joints, children = [], {}
        while at < end:
            parent, first, count, nfirst, ncount = np.frombuffer(data, '<i4', 5, at)
            at += 20
            vw = np.frombuffer(data, '<f4', count, at).copy()
            at += 4 * count
            nw = np.frombuffer(data, '<f4', ncount, at).copy()
            at += 4 * ncount
            origin = np.frombuffer(data, '<f4', 3, at).copy()
            m = np.frombuffer(data, '<f4', 12, at + 12)
            at += 12 + 48 + 4
            index = len(joints)
            joints.append((first, count, nfirst, ncount, vw, nw, origin, m[:9].reshape(3, 3).copy(), m[9:].copy()))
            children.setdefault(int(parent), []).append(index)

        def apply(j):
            for c in children.get(j, []):
                apply(c)
            first, count, nfirst, ncount, vw, nw, origin, M, t = joints[j]
            if count:
                rng = tables[0][first:first + count]
                skin(rng, vw, M, origin, (t + origin).astype(f32))
                tables[0][first:first + count] = rng
            if ncount:
                rng = tables[1][nfirst:nfirst + ncount]
                skin(rng, nw, M, None, None)
                tables[1][nfirst:nfirst + ncount] = rng

        for root in children.get(-1, []):
            apply(root)
        for k in range(2):
            got = np.frombuffer(data, '<f4', 4 * V, at + 16 * V * k).reshape(V, 4)[:, :3]
            # Blends cancel: an ulp is taken of the largest magnitude the
            # table reaches (the operands of its subtractions); four levels
            # of nested bones may each add a rounding of the transform kernel.
            scale = f32(max(np.max(np.abs(got)), np.max(np.abs(tables[k])), 1.0))
            ulps = np.abs(got.astype(np.float64) - tables[k]) / np.spacing(scale)
            worst = max(worst, float(np.max(ulps)))
        at += 32 * V
        skeletons += 1
    print('bones: %d skeletons, largest difference %.1f ulp of the table\'s largest magnitude' % (skeletons, worst))
    if skeletons != 200 or worst > 4:
        print('FAILED: the skinning disagrees with numpy')
        return 1
    return 0


THIRD = f32(0.33333334)


def spline_start(p0, p1, v):
    d = ((p1 - p0) * f32(v)).astype(f32)
    return [p0, p0, (p1 - d * THIRD).astype(f32), p1]


def spline_three(p0, p1, p2, a, b, c, d):
    e = (p2 - p0).astype(f32)
    return [p0,
            (p0 + ((p1 - e * f32(b / 4)) - p0) * f32(2 * a / 3)).astype(f32),
            (p1 - e * f32(b / 6)).astype(f32), p1,
            (p1 + e * f32(c / 6)).astype(f32),
            (p2 + ((p1 + e * f32(c / 4)) - p2) * f32(2 * d / 3)).astype(f32), p2]


def spline_append(points, t, r, v):
    L, C = points[-1], points[-2]
    D = (L - C).astype(f32)
    A = (L + f32(1.5) * D).astype(f32)
    return points + [(L + f32(r) * D).astype(f32), (t + (A - t) * f32(2 * v / 3)).astype(f32), t]


def evaluate(points, u):
    k = (len(points) - 1) // 3
    i = 0
    while i + 1 < k and not u <= (i + 1) / k:
        i += 1
    t = (u - i / k) * k
    s = 1 - t
    w = [f32(s * s * s), f32(3 * t * s * s), f32(3 * t * t * s), f32(t * t * t)]
    q = points[3 * i:3 * i + 4]
    return (w[0] * q[0] + w[1] * q[1] + w[2] * q[2] + w[3] * q[3]).astype(f32)


def check_poses(work):
    data = open(os.path.join(work, 'poses.bin'), 'rb').read()
    at, anims, worst = 0, 0, 0.0

    def take(dtype, n):
        nonlocal at
        v = np.frombuffer(data, dtype, n, at).copy()
        at += np.dtype(dtype).itemsize * n
        return v

    while at < len(data):
        nbones = int(take('<u4', 1)[0])
        rest = []
        for _ in range(nbones):
            rest.append((take('<f4', 4), take('<f4', 3)))
        poses = []
        for _ in range(int(take('<u4', 1)[0])):
            entries = {}
            for _ in range(int(take('<u4', 1)[0])):
                b, flags = take('<u4', 2)
                entries[int(b)] = (int(flags), take('<f4', 4), take('<f4', 3))
            poses.append(entries)
        anim = {}
        acc = 0
        for _ in range(int(take('<u4', 1)[0])):
            pose = int(take('<u4', 1)[0])
            v = float(take('<f8', 1)[0])
            duration = int(take('<u4', 1)[0])
            if pose >= len(poses):
                continue
            acc += duration
            for b in sorted(poses[pose]):
                flags, q1, p1 = poses[pose][b]
                if flags & 1:
                    continue
                if b not in anim:
                    anim[b] = {'d': [acc], 'q': spline_start(rest[b][0], q1, v),
                               'p': spline_start(rest[b][1], p1, v), 'v': v}
                    continue
                a = anim[b]
                k = len(a['d'])
                d = acc - sum(a['d'])
                r = a['v'] * d / a['d'][-1] if a['d'][-1] != 0 else a['v']
                a['d'].append(d)
                for key, t in (('q', q1), ('p', p1)):
                    pts = a[key]
                    a[key] = spline_three(pts[0], pts[3], t, 0, a['v'], r, v) if k == 1 else \
                        spline_append(pts, t, r, v)
                a['v'] = v
        total = int(take('<u4', 1)[0])
        if total != acc:
            print('FAILED: total time %d, expected %d' % (total, acc))
            return 1
        for _ in range(50):
            time = int(take('<u4', 1)[0])
            for b in range(nbones):
                m = take('<f8', 9).reshape(3, 3)
                p = take('<f8', 3)
                if b not in anim:
                    continue
                a = anim[b]
                s, remaining = 0.0, time
                for dj in a['d']:
                    if remaining > dj:
                        remaining -= dj
                        s += 1
                    else:
                        s += remaining / dj if dj else 1.0
                        break
                u = s / len(a['d'])
                q = evaluate(a['q'], u).astype(np.float64)
                want_p = evaluate(a['p'], u)
                worst = max(worst, float(np.max(np.abs(p - want_p))))
                if np.linalg.norm(q) >= 1e-32:
                    worst = max(worst, float(np.max(np.abs(m - rotation(q)))))
        anims += 1
    print('poses: %d animations, largest difference %.2e' % (anims, worst))
    if anims != 100 or worst > 1e-5:
        print('FAILED: the pose animations disagree with the re-implementation')
        return 1
    return 0


def grid_topology(c, r, flags):
    V, Q, P, R, T = (c + 1) * (r + 1), c, 2 * c, r, 2 * c * r
    if flags & 0x1:
        Q, P = c + 1, 2 * c + 2
        T = P * R
    if flags & 0x2:
        R = r + 1
        T = R * P
    for pole in (0x10, 0x20):
        if flags & pole:
            V -= c
            T -= P // 2
    return V, T, P, Q, R


def check_topology(work):
    bad, rows = 0, 0
    for line in open(os.path.join(work, 'topology.txt')):
        c, r, flags, *got = [int(v) for v in line.split()]
        rows += 1
        want = grid_topology(c, r, flags)
        if tuple(got) != want:
            bad += 1
            if bad <= 5:
                print('topology c=%d r=%d flags=%#x: %s, expected %s' % (c, r, flags, got, want))
    if rows != 16 * 36:
        print('topology: %d rows' % rows)
        return 1
    print('topology: %d rows, %d differ' % (rows, bad))
    return 1 if bad else 0


def check_normals(work):
    data = open(os.path.join(work, 'normals.bin'), 'rb').read()
    f32 = np.float32
    tiny = np.finfo(np.float32).tiny
    at, meshes, worst, degenerate, cancelled = 0, 0, 0.0, 0, 0
    while at < len(data):
        V, F = np.frombuffer(data, '<u4', 2, at)
        at += 8
        faces = np.frombuffer(data, '<u4', 3 * F, at).reshape(F, 3)
        at += 12 * F
        pos = np.frombuffer(data, '<f4', 3 * V, at).reshape(V, 3)
        at += 12 * V
        got = np.frombuffer(data, '<f4', 3 * V, at).reshape(V, 3)
        at += 12 * V
        want = np.zeros((V, 3), f32)
        for a, b, c in faces:
            n = np.cross(pos[b] - pos[a], pos[c] - pos[a]).astype(f32)
            l2 = f32(np.dot(n, n))
            if l2 > tiny:
                n = (n / np.sqrt(l2)).astype(f32)
            else:
                degenerate += 1
            for k in (a, b, c):
                want[k] += n
        # Where face normals partly cancel, rounding in the sum is magnified
        # by 1 / |sum| (two faces over the same corners turned opposite ways
        # leave only rounding noise): vertices whose sum is shorter than 0.5
        # are held to unit length (or zero) only.
        for k in range(V):
            l2 = f32(np.dot(want[k], want[k]))
            if l2 > tiny:
                want[k] = want[k] / np.sqrt(l2)
            if l2 < 0.25:
                length = float(np.linalg.norm(got[k]))
                worst = max(worst, min(abs(length - 1.0), length))
                cancelled += 1
                continue
            worst = max(worst, float(np.max(np.abs(got[k] - want[k]))))
        meshes += 1
    print('normals: %d meshes, %d degenerate faces, %d cancelled sums, worst difference %.3g' %
          (meshes, degenerate, cancelled, worst))
    return 0 if meshes == 60 and degenerate > 0 and worst <= 1e-6 else 1


def placed(image, width, height, left, top):
    """The picture Pillow makes of the image pasted at (left, top) over the
    background the helper clears its target to."""
    from PIL import Image
    picture = Image.new('RGB', (width, height), (0x10, 0x20, 0x30))
    picture.paste(image, (left, top))
    return np.asarray(picture, dtype=np.int32)


def rgb(words, height, width):
    """32-bit words (0xRRGGBB) as an array of rows of (r, g, b)."""
    w = words.reshape(height, width).astype(np.int64)
    return np.stack([(w >> 16) & 0xFF, (w >> 8) & 0xFF, w & 0xFF], axis=-1).astype(np.int32)


def check_images(work):
    try:
        from PIL import Image
    except ImportError:
        print('SKIPPED: images (Pillow is not installed)')
        return 0
    data = np.fromfile(os.path.join(work, 'images.bin'), dtype='<u4')
    width, height, iw, ih = (int(v) for v in data[:4])
    screens = data[4:10].view('<f4').reshape(2, 3)
    at = 10
    source = rgb(data[at:at + iw * ih], ih, iw)
    at += iw * ih
    image = Image.fromarray(source.astype(np.uint8), 'RGB')
    failed = 0
    # Where the image lands at unit scale: the quad's corners lie at
    # (+-(iw - 1) / 2, +-(ih - 1) / 2) around the centre with texture
    # coordinates 0 to iw - 1, so texel u falls on column cx - (iw - 1) / 2
    # + u; the point sprite's hot spot (iw / 2, ih / 2) lands on the centre.
    for name, (left, top) in (
            ('image model', (screens[0][0] - (iw - 1) / 2, screens[0][1] - (ih - 1) / 2)),
            ('point sprite', (screens[1][0] - iw / 2, screens[1][1] - ih / 2))):
        got = rgb(data[at:at + width * height], height, width)
        at += width * height
        left, top = int(round(left)), int(round(top))
        want = placed(image, width, height, left, top)
        # Interior: a pixel of the image whose neighbours all belong to it;
        # the outermost ring of the image and the background are edges.
        interior = np.zeros((height, width), bool)
        interior[top + 1:top + ih - 1, left + 1:left + iw - 1] = True
        diff = np.abs(got - want).max(axis=-1)
        bad = int(np.sum(diff[interior] > 1))
        outside = np.ones((height, width), bool)
        outside[max(top - 1, 0):top + ih + 1, max(left - 1, 0):left + iw + 1] = False
        stray = int(np.sum(diff[outside] != 0))
        print('images: %s at (%d, %d), %d interior pixels, %d differ by more than 1; %d drawn outside' % (
            name, left, top, int(np.sum(interior)), bad, stray))
        if bad or stray:
            ys, xs = np.nonzero(interior & (diff > 1))
            for y, x in list(zip(ys, xs))[:3]:
                print('  pixel (%d, %d): %s, Pillow %s' % (x, y, got[y, x], want[y, x]))
            failed = 1
    if failed:
        print('FAILED: the rendered image models differ from the placed image')
    return failed


CLOTH_FULL_BITS = 0x3F7FF000


def cloth_full(w):
    """Full weight: the weight's bits, read as a signed 32-bit integer, at
    least the pattern of 0.999755859375."""
    return int(np.array([w], dtype=f32).view('<i4')[0]) >= CLOTH_FULL_BITS


def length3(v):
    s = v[0] * v[0]
    s = s + v[1] * v[1]
    s = s + v[2] * v[2]
    return np.sqrt(f32(s))


def cross3(a, b):
    return np.array([a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]], dtype=f32)


def dot3(a, b):
    s = a[0] * b[0]
    s = s + a[1] * b[1]
    return f32(s + a[2] * b[2])


def normalize3(v):
    """Unit length when the squared length is above the smallest normal
    float, else unchanged (the division taken in double)."""
    square = dot3(v, v)
    if int(np.array([square], dtype=f32).view('<u4')[0]) <= 0x800000:
        return v
    return (v.astype(np.float64) / np.sqrt(np.sum(v.astype(np.float64) ** 2))).astype(f32)


class Cloth:
    """The cloth simulation's records over one mesh: anchors, growth,
    links, pairs and springs as built, then the steps without wind or
    colliders."""

    def __init__(self, verts, normals, faces, weights, first, swing, stretch, damping):
        self.verts, self.normals, self.faces = verts, normals, faces
        V = len(verts)
        self.swing = f32(min(max(swing, 0), 1))
        self.stretch = f32(min(max(stretch, 0), 1))
        self.damping = f32(damping)
        self.faces_of = [[] for _ in range(V)]
        for k, face in enumerate(faces):
            for c in face:
                if not self.faces_of[c] or self.faces_of[c][-1] != k:
                    self.faces_of[c].append(k)
        self.records, self.record_of = [], [None] * V
        weight = [f32(0)] * V
        given = [False] * V
        for k, w in enumerate(weights):
            if first + k < V:
                weight[first + k], given[first + k] = f32(w), True
        for i in range(V):
            if given[i] and cloth_full(weight[i]):
                self.add(i, f32(0), None)
        start, end = 0, len(self.records)
        while len(self.records) < V and end > start:
            candidates, slot = [], {}
            for r in range(start, end):
                v = self.records[r]['v']
                touched = []
                for f in self.faces_of[v]:
                    for c in faces[f]:
                        if self.record_of[c] is None and c not in touched:
                            touched.append(c)
                for c in touched:
                    if c not in slot:
                        slot[c] = len(candidates)
                        candidates.append([c, 1, r])
                        continue
                    k = slot[c]
                    candidates[k][1] += 1
                    while k > 0 and candidates[k - 1][1] < candidates[k][1]:
                        candidates[k - 1], candidates[k] = candidates[k], candidates[k - 1]
                        slot[candidates[k][0]], slot[candidates[k - 1][0]] = k, k - 1
                        k -= 1
            before = len(self.records)
            for i, _, finder in candidates:
                if self.record_of[i] is not None or (given[i] and cloth_full(weight[i])):
                    continue
                blend = f32(f32(1) - weight[i]) if given[i] else f32(1)
                link, best = None, f32(0.001)
                for k, rec in enumerate(self.records):
                    d = length3(rec['pos'] - verts[i])
                    if d <= best:
                        best, link = d, k
                if link is None:
                    nearest = np.inf
                    for f in self.faces_of[i]:
                        for c in faces[f]:
                            k = self.record_of[c]
                            if k is None or k >= before:
                                continue
                            d = length3(verts[c] - verts[i])
                            if d < nearest:
                                nearest, link = d, k
                if link is None:
                    link = finder
                self.add(i, blend, link)
            start, end = before, len(self.records)

    @staticmethod
    def around(face, i):
        n = len(face)
        k = face.index(i)
        return face[(k + n - 1) % n], face[(k + 1) % n]

    def add(self, i, blend, link):
        V = len(self.verts)
        if len(self.records) >= V or self.record_of[i] is not None:
            return
        pos = self.verts[i].copy()
        rec = {'v': i, 'link': link, 'blend': blend, 'pos': pos, 'normal': self.normals[i].copy(),
               'vel': np.zeros(3, f32), 'pairs': [], 'springs': [],
               'rest': (pos - self.records[link]['pos']).astype(f32) if link is not None else np.zeros(3, f32)}
        self.record_of[i] = len(self.records)
        self.records.append(rec)
        if blend == 0:
            return
        for f in self.faces_of[i]:
            face = self.faces[f]
            if any(c != i and self.record_of[c] is None for c in face):
                continue
            a, b = self.around(face, i)
            n = cross3(self.verts[a] - self.verts[i], self.verts[b] - self.verts[i])
            if dot3(n, rec['normal']) < 0:
                a, b = b, a
            rec['pairs'].append((a, b))
        link_vertex = self.records[link]['v'] if link is not None else None
        for f in self.faces_of[i]:
            for j in self.around(self.faces[f], i):
                if j == i or j == link_vertex or any(j == s for s, _ in rec['springs']):
                    continue
                rec['springs'].append((j, length3(self.verts[j] - self.verts[i])))

    def step(self, dt, acceleration, displacement, turn):
        one = f32(1)
        swing, stretch = self.swing, self.stretch
        damping = min(f32(np.power(np.float64(self.damping), np.float64(dt))), f32(0.999))
        for rec in self.records:
            v = rec['v']
            if rec['link'] is None:
                rec['pos'] = self.verts[v].copy()
                rec['normal'] = self.normals[v].copy()
                continue
            link = self.records[rec['link']]
            D = link['pos']
            A = (rec['pos'] + rec['vel'] * f32(dt * damping)) + displacement
            R = np.array([dot3(turn[k], rec['rest']) for k in range(3)], dtype=f32)
            H = (A - D) * swing + R * (one - swing)
            L, M = length3(rec['rest']), length3(H)
            if L < f32(0.001):
                rec['pos'], rec['normal'] = D.copy(), link['normal'].copy()
                self.verts[v], self.normals[v] = rec['pos'], rec['normal']
                continue
            A = D + H * f32((L - (L - M) * stretch) / M) if M > 0 else D.copy()
            rec['vel'] = (A - rec['pos']) / dt + acceleration * dt
            rec['pos'] = A
            if not cloth_full(rec['blend']):
                S = R + D
                self.verts[v] = S + (A - S) * rec['blend']
            else:
                self.verts[v] = A.copy()
            if rec['pairs']:
                total = np.zeros(3, f32)
                for a, b in rec['pairs']:
                    total = total + normalize3(cross3(self.verts[a] - A, self.verts[b] - A))
                rec['normal'] = normalize3(total)
                self.normals[v] = rec['normal']
            else:
                rec['normal'] = self.normals[v].copy()
        for rec in self.records:
            for j, rest in rec['springs']:
                g = self.verts[j] - rec['pos']
                t = length3(g)
                if t > 0:
                    rec['vel'] = rec['vel'] + g * f32(f32(f32((t - rest) * (one - swing)) / t) / dt)


def check_cloth(work):
    data = open(os.path.join(work, 'cloth.bin'), 'rb').read()
    at = 0

    def take(dtype, n):
        nonlocal at
        v = np.frombuffer(data, dtype, n, at).copy()
        at += np.dtype(dtype).itemsize * n
        return v

    V, F, first, count, steps = (int(v) for v in take('<u4', 5))
    swing, stretch, damping, _ = take('<f4', 4)
    dt = take('<f4', 1)[0]
    acceleration, displacement = take('<f4', 3), take('<f4', 3)
    turn = take('<f4', 9).reshape(3, 3)
    faces = [list(int(c) for c in face) for face in take('<u4', 3 * F).reshape(F, 3)]
    weights = take('<f4', count)
    verts, normals = take('<f4', 3 * V).reshape(V, 3), take('<f4', 3 * V).reshape(V, 3)
    start = verts.copy()
    cloth = Cloth(verts, normals, faces, weights, first, swing, stretch, damping)
    failed = 0
    nrecords = int(take('<u4', 1)[0])
    built = []
    for _ in range(nrecords):
        v, link = (int(x) for x in take('<u4', 2))
        blend = take('<f4', 1)[0]
        rest = take('<f4', 3)
        pairs = [tuple(int(x) for x in p) for p in take('<u4', 2 * int(take('<u4', 1)[0])).reshape(-1, 2)]
        springs = take('<u4', 2 * int(take('<u4', 1)[0])).reshape(-1, 2)
        built.append((v, link, blend, rest, pairs, [(int(j), w.view('<f4')) for j, w in springs]))
    if nrecords != len(cloth.records):
        print('FAILED: cloth: %d records, the re-implementation builds %d' % (nrecords, len(cloth.records)))
        return 1
    for k, (v, link, blend, rest, pairs, springs) in enumerate(built):
        rec = cloth.records[k]
        want_link = cloth.records[rec['link']]['v'] if rec['link'] is not None else 0xFFFFFFFF
        same = (v == rec['v'] and link == want_link and blend == rec['blend'] and np.all(rest == rec['rest']) and
                pairs == rec['pairs'] and [j for j, _ in springs] == [j for j, _ in rec['springs']] and
                all(abs(float(w) - float(r)) <= 1e-7 for (_, w), (_, r) in zip(springs, rec['springs'])))
        if not same:
            failed += 1
            if failed <= 3:
                print('cloth record %d: vertex %d link %d blend %g pairs %s springs %s' % (
                    k, v, link, blend, pairs, [j for j, _ in springs]))
                print('     expected: vertex %d link %d blend %g pairs %s springs %s' % (
                    rec['v'], want_link, rec['blend'], rec['pairs'], [j for j, _ in rec['springs']]))
    worst, worst_normal, first_bad = 0.0, 0.0, None
    for s in range(steps):
        cloth.step(dt, acceleration, displacement, turn)
        got_v, got_n = take('<f4', 3 * V).reshape(V, 3), take('<f4', 3 * V).reshape(V, 3)
        diff = float(np.max(np.abs(got_v.astype(np.float64) - cloth.verts)))
        worst = max(worst, diff)
        worst_normal = max(worst_normal, float(np.max(np.abs(got_n.astype(np.float64) - cloth.normals))))
        if diff > 1e-4 and first_bad is None:
            first_bad = s
    drop = float(start[:, 1].min() - cloth.verts[:, 1].min())
    print('cloth: %d records, %d differ; %d steps, largest position difference %.2e, normal %.2e; '
          'the lowest vertex fell by %.3f' % (nrecords, failed, steps, worst, worst_normal, drop))
    if first_bad is not None:
        print('FAILED: cloth positions differ by more than 1e-4 from step %d' % first_bad)
        failed += 1
    if worst_normal > 1e-4 or steps != 200 or drop < 0.05 or not np.all(np.isfinite(cloth.verts)):
        print('FAILED: cloth normals or the hanging disagree')
        failed += 1
    return 1 if failed else 0


def main(argv):
    command, work = argv[1], argv[2]
    if command == 'matrices':
        matrices().astype('<f4').tofile(os.path.join(work, 'matrices.bin'))
        return 0
    if command == 'quaternions':
        return check_quaternions(work)
    if command == 'model':
        return check_model(argv[3], work)
    if command == 'joints':
        return check_joints(work)
    if command == 'quads':
        return check_quads(work)
    if command == 'bones':
        return check_bones(work)
    if command == 'poses':
        return check_poses(work)
    if command == 'topology':
        return check_topology(work)
    if command == 'normals':
        return check_normals(work)
    if command == 'images':
        return check_images(work)
    if command == 'cloth':
        return check_cloth(work)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
