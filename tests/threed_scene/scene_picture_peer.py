#!/usr/bin/env python3
"""Checks the scene frame's real pictures that scene_picture_peer_dump
writes (128 x 128, renderer kinds 3 and 2).

   scene_picture_peer.py DUMP

The dump gives world-space triangles ("wtri", in the vertex layout of
gl_picture_peer.py's "tri"), the camera's world eye, target and top, the
projection and both pictures.  The look-at is computed here: the view's
third row is the unit vector from the eye to the target, its second row
the unit part of minus the top across it (the top maps onto -Y), its first
row the second crossed with the third; view vertices are the rows times
(vertex - eye).  The camera-following item's triangles ("ftri") are given
in the camera's frame: their world vertices are the rows' transpose times
the vertex plus the eye.  Those view-space triangles are rendered with
gl_picture_peer.py's rasteriser and compared as it compares its own
scenes: interior pixels within 2 per channel of each renderer's
reference, within 3 between the renderers, edges excluded.

The spheres ("view", then one "sphere" a line) are tested against the
five planes of the view in numpy, every plane and every sphere at once:
the centre in view space, the normals of the eye plane and of the four
planes through the eye and the rectangle's edges on the projection screen,
and for each plane the centre lies outside of, the outward offset carried
back through the inverse of view x sphere matrix; a sphere is out when an
offset is longer than its radius.  Cases within 1e-6 of a plane are
counted, not failed.

The stereo pair ("eye KIND EYE pixels"): the white square on the focus
plane covers the same columns in both eyes' pictures (its first and last
column within 1), while the red triangle behind it shifts between them by
at least 3 columns (the eyes do see apart).  Exit 0 when all hold, else 1."""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'threed_render_device'))
import gl_picture_peer as peer  # noqa: E402


def look_at(eye, target, top):
    z = target - eye
    z = z / np.linalg.norm(z)
    y = -(top - np.dot(top, z) * z)
    y = y / np.linalg.norm(y)
    x = np.cross(y, z)
    return np.array([x, y, z])


def f64(lo, hi):
    return float(np.array([lo | (hi << 32)], dtype=np.uint64).view(np.float64)[0])


def doubles(u, n):
    return [f64(u[2 * i], u[2 * i + 1]) for i in range(n)]


def check_spheres(view, spheres):
    V = np.array(view[0]).reshape(3, 3)
    t = np.array(view[1])
    cx, cy, zs, zoom, aspect = view[2][:5]
    left, top, width, height = [x - (1 << 32) if x >= 1 << 31 else x for x in view[3]]
    d = float(np.float32(zoom) * np.float32(zs))
    normals = np.array([[0, 0, -1], [0, -d, top - cy], [0, d, -(top + height - cy)], [-d, 0, (left - cx) * aspect],
                        [d, 0, -(left + width - cx) * aspect]], dtype=float)
    normals /= np.linalg.norm(normals, axis=1)[:, None]
    M = np.array([s[0] for s in spheres])
    C = np.array([s[1] for s in spheres])
    R = np.array([s[2] for s in spheres])
    answers = np.array([s[3] for s in spheres], dtype=bool)
    cv = C @ V.T - t
    w = cv @ normals.T  # spheres x planes
    inverse = np.linalg.inv(V[None] @ M)
    offsets = np.einsum('sij,spj->spi', inverse, w[..., None] * normals[None])
    length = np.linalg.norm(offsets, axis=-1)
    outside = (w > 0) & (length > R[:, None])
    expected = ~outside.any(axis=1)
    near = ((w > 0) & (np.abs(length - R[:, None]) <= 1e-6)).any(axis=1) | (np.abs(w) <= 1e-6).any(axis=1)
    wrong = (expected != answers) & ~near
    print('spheres: %d tested, %d in view, %d within 1e-6 of a plane' % (len(R), int(expected.sum()), int(near.sum())))
    if wrong.any():
        i = int(np.nonzero(wrong)[0][0])
        return ['spheres: %d answers differ, first sphere %d (scene %s)' % (int(wrong.sum()), i, bool(answers[i]))]
    if expected.sum() < len(R) // 20 or expected.sum() > len(R) * 19 // 20:
        return ['spheres: the cases are one-sided (%d in view)' % int(expected.sum())]
    return []


def columns(picture, test):
    c = peer.channels(picture)
    mask = test(c[..., 0], c[..., 1], c[..., 2])
    cols = np.nonzero(mask.any(axis=0))[0]
    return (int(cols[0]), int(cols[-1])) if len(cols) else None


def check_stereo(eyes):
    problems = []
    # Channels from the low byte up: the colour 0xFF0000 is red.
    white = lambda low, mid, high: (low > 240) & (mid > 240) & (high > 240)  # noqa: E731
    red = lambda low, mid, high: (high > 200) & (mid < 40) & (low < 40)  # noqa: E731
    for kind in (3, 2):
        if (kind, 0) not in eyes or (kind, 1) not in eyes:
            problems.append('stereo: kind %d pictures missing' % kind)
            continue
        s0, s1 = columns(eyes[(kind, 0)], white), columns(eyes[(kind, 1)], white)
        r0, r1 = columns(eyes[(kind, 0)], red), columns(eyes[(kind, 1)], red)
        print('stereo, kind %d: square columns %s and %s, triangle %s and %s' % (kind, s0, s1, r0, r1))
        if s0 is None or s1 is None or abs(s0[0] - s1[0]) > 1 or abs(s0[1] - s1[1]) > 1:
            problems.append('stereo, kind %d: the focus square moves between the eyes: %s %s' % (kind, s0, s1))
        if r0 is None or r1 is None or abs(r0[0] - r1[0]) < 3:
            problems.append('stereo, kind %d: the far triangle does not shift: %s %s' % (kind, r0, r1))
    return problems


def main():
    eyes = {}
    view = None
    spheres = []
    scene = dict(tex={}, tris=[], rects=[], shade=None, pictures={})
    world = []
    camera = projection = None
    with open(sys.argv[1]) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            u = [int(x, 16) for x in w[1:]]
            if w[0] == 'tex':
                tid, tw, th = u[0], u[1], u[2]
                scene['tex'][tid] = np.array(u[3:3 + tw * th], dtype=np.int64).reshape(th, tw)
            elif w[0] in ('wtri', 'ftri'):
                verts = []
                for k in range(3):
                    v = u[1 + 7 * k:8 + 7 * k]
                    verts.append(dict(p=np.array([peer.f32(x) for x in v[:3]]), st=[peer.f32(v[3]), peer.f32(v[4])],
                                      mul=v[5], add=v[6]))
                world.append((u[0], verts, w[0] == 'ftri'))
            elif w[0] == 'camera':
                camera = np.array([peer.f32(x) for x in u]).reshape(3, 3)
            elif w[0] == 'projection':
                projection = [peer.f32(x) for x in u]
            elif w[0] == 'picture':
                scene['pictures'][u[0]] = np.array(u[1:], dtype=np.int64).reshape(peer.N, peer.N)
            elif w[0] == 'eye':
                eyes[(u[0], u[1])] = np.array(u[2:], dtype=np.int64).reshape(peer.N, peer.N)
            elif w[0] == 'view':
                v = doubles(u, 12)
                view = (v[:9], v[9:], [peer.f32(x) for x in u[24:31]], u[31:35])
            elif w[0] == 'sphere':
                v = doubles(u, 13)
                spheres.append((np.array(v[:9]).reshape(3, 3), v[9:12], v[12], u[26]))
    problems = []
    if view is None or len(spheres) != 10000:
        print('FAILED: the spheres are missing')
        return 1
    problems += check_spheres(view, spheres)
    problems += check_stereo(eyes)
    if camera is None or projection is None or set(scene['pictures']) != {2, 3} or not world:
        print('FAILED: the dump is incomplete')
        return 1
    if projection[:5] != [peer.CX, peer.CY, peer.D, 1.0, 1.0]:
        problems.append('the projection is not the peer rasteriser\'s: %s' % projection)
    eye, target, top = camera
    rows = look_at(eye, target, top)
    for tex_id, verts, follows in world:
        view = []
        for v in verts:
            p = rows.T @ v['p'] + eye if follows else v['p']
            p = rows @ (p - eye)
            view.append(dict(p=list(p), st=v['st'], mul=v['mul'], add=v['add']))
        scene['tris'].append((tex_id, view, False))
    edges = peer.Edges()
    refs = {3: peer.render3d(scene, 'gl', edges), 2: peer.render3d(scene, 'sw', None)}
    pictures = scene['pictures']
    same = peer.difference(refs[2], refs[3]) <= 2
    problems += peer.compare('scene', 'OpenGL against software', pictures[3], pictures[2], edges.mask, same, 3)
    problems += peer.compare('scene', 'OpenGL against numpy', pictures[3], refs[3], edges.mask)
    problems += peer.compare('scene', 'software against numpy', pictures[2], refs[2], edges.mask)
    for kind in (3, 2):
        lit = (peer.difference(pictures[kind], np.full((peer.N, peer.N), 0xFF000000)) > 0).sum()
        if lit < peer.N * peer.N // 4:
            problems.append('kind %d: only %d pixels drawn' % (kind, lit))
    for p in problems:
        print(p)
    print('FAILED' if problems else 'PASSED')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
