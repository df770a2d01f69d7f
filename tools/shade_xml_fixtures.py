#!/usr/bin/env python3
"""Documents of the outside 3D package's XML export, and their check.

usage: shade_xml_fixtures.py write DIR COUNT
       shade_xml_fixtures.py check DIR COUNT

write: DIR/shade_N.xmlshd for N = 1..COUNT, written from the export's
element lists: a master image (a PNG or BMP made with Pillow, named by a
hex-encoded path, relative or absolute), a master surface with a colour
texture, nested parts with transformations and one polygon mesh of fanned
polygons with one texture coordinate a position, flat normals; beside each
document shade_N.expect.json holds what it was made of.

check: DIR/shade_N.json is the engine's dump of what it read.  numpy
composes the parts' transposed transformations with the coordinate flip,
transforms the points, fans the polygons into (p0, pj, pj-1), scales the
texture coordinates to texels and takes every triangle's face normal; the
engine's corners (through its split vertices) must agree to 1e-6 relative
(1e-5 absolute), its groups' centres likewise.
"""
import json
import random
import sys

from PIL import Image


def hex_path(path):
    return ''.join('%02X' % b for b in path.encode('utf-8'))


def numbers(values):
    return ' '.join(repr(float(v)) if isinstance(v, float) else str(v) for v in values)


def random_matrix(rng):
    # Row-vector form: a rotation about a random axis, a scale, a shift in
    # the last row.
    import math
    a = rng.uniform(-math.pi, math.pi)
    c, s = math.cos(a), math.sin(a)
    k = rng.uniform(0.5, 2.0)
    rows = [[k * c, k * s, 0.0, 0.0], [-k * s, k * c, 0.0, 0.0], [0.0, 0.0, k, 0.0],
            [rng.uniform(-5, 5), rng.uniform(-5, 5), rng.uniform(-5, 5), 1.0]]
    if rng.random() < 0.5:
        rows = [[r[1], r[2], r[0], r[3]] if i < 3 else r for i, r in enumerate(rows)]
    return [v for r in rows for v in r]


def write(folder, count):
    for n in range(1, count + 1):
        rng = random.Random(n * 7919)
        w, h = rng.choice([(256, 128), (64, 32), (16, 16)])
        kind = 'png' if n % 2 == 0 else 'bmp'
        image_name = 'img_%d.%s' % (n, kind)
        img = Image.new('RGB', (w, h), (n % 256, 40, 200))
        if n % 3 == 0:
            # Absolute: only the file name is looked for beside the document.
            path = 'C:\\export\\' + image_name
            img.save('%s/%s' % (folder, image_name))
        else:
            path = 'tex\\' + image_name
            import os
            os.makedirs('%s/tex' % folder, exist_ok=True)
            img.save('%s/tex/%s' % (folder, image_name))
        k = rng.randint(4, 10)
        points = [[round(rng.uniform(-3, 3), 4) for _ in range(3)] for _ in range(k)]
        uv = [[round(rng.random(), 4), round(rng.random(), 4)] for _ in range(k)]
        faces = []
        for _ in range(rng.randint(1, 5)):
            m = rng.randint(3, min(6, k))
            faces.append(rng.sample(range(k), m))
        chain = [random_matrix(rng) for _ in range(rng.randint(1, 3))]
        face_list = [len(faces)] + [v for f in faces for v in [len(f)] + f]
        corner_uv = [c for f in faces for i in f for c in uv[i]]
        mesh = ('<polygon_mesh><string>m%d</string><flags smooth_edges="0"/><vertices><positions>%d %s'
                '</positions></vertices><faces><face_vertices>%d %s</face_vertices><uv_layer>%d %s</uv_layer>'
                '</faces></polygon_mesh>' % (n, k, numbers([c for p in points for c in p]), len(face_list),
                                             numbers(face_list), len(corner_uv), numbers(corner_uv)))
        body = mesh
        for i, t in reversed(list(enumerate(chain))):
            body = '<part><string>p%d</string><transformation>%s</transformation>%s</part>' % (i, numbers(t), body)
        doc = ('<?xml version="1.0" encoding="UTF-8"?>\n<shade><master_image><pixels object_id="img">'
               '<file_alias win_path="%s"/></pixels></master_image><master_surface><string>s</string><surface>'
               '<mapping_layer><pixels object_id="img"/><repetition_x>1</repetition_x><repetition_y>1'
               '</repetition_y></mapping_layer></surface></master_surface><int>0</int>%s</shade>\n'
               % (hex_path(path), body))
        with open('%s/shade_%d.xmlshd' % (folder, n), 'w', encoding='utf-8') as f:
            f.write(doc)
        with open('%s/shade_%d.expect.json' % (folder, n), 'w', encoding='utf-8') as f:
            json.dump({'texture': ['img_%d' % n, w, h], 'points': points, 'uv': uv, 'faces': faces,
                       'chain': chain, 'mesh': 'm%d' % n}, f)


def check(folder, count):
    import numpy as np
    failed = 0
    for n in range(1, count + 1):
        e = json.load(open('%s/shade_%d.expect.json' % (folder, n), encoding='utf-8'))
        d = json.load(open('%s/shade_%d.json' % (folder, n), encoding='utf-8'))
        problems = []
        name, w, h = e['texture']
        if d['result'] != 0:
            problems.append('result %d' % d['result'])
        elif d['textures'].get(name) != [w, h] or len(d['meshes']) != 1:
            problems.append('texture or mesh count')
        else:
            m = np.diag([1.0, -1.0, -1.0, 1.0])
            for t in e['chain']:
                m = m @ np.array(t, dtype=np.float64).reshape(4, 4).T
            p = np.c_[np.array(e['points'], dtype=np.float64), np.ones(len(e['points']))] @ m.T
            p = p[:, :3] / p[:, 3:4]
            tri = [(f[0], f[j], f[j - 1]) for f in e['faces'] for j in range(2, len(f))]
            want = np.array([i for t in tri for i in t], dtype=np.int64)
            mesh = d['meshes'][0]
            got = np.array(mesh['indices'], dtype=np.int64)
            pos = np.array(mesh['positions'], dtype=np.float64)
            uvs = np.array(mesh['uvs'], dtype=np.float64)[:, :2]
            nrm = np.array(mesh['normals'], dtype=np.float64)
            if got.shape != want.shape:
                problems.append('triangle count')
            else:
                if not np.allclose(pos[got], p[want], rtol=1e-6, atol=1e-5):
                    problems.append('corner positions')
                texels = np.array(e['uv'], dtype=np.float64) * [w, h]
                if not np.allclose(uvs[got], texels[want], rtol=1e-6, atol=1e-4):
                    problems.append('texture coordinates')
                corners = p[want].reshape(-1, 3, 3)
                face = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
                face /= np.linalg.norm(face, axis=1, keepdims=True)
                engine = nrm[got].reshape(-1, 3, 3)
                engine /= np.linalg.norm(engine, axis=2, keepdims=True)
                if not np.allclose(np.abs(np.einsum('tk,tck->tc', face, engine)), 1.0, atol=1e-5):
                    problems.append('flat normals')
            center = m @ [0.0, 0.0, 0.0, 1.0]
            group = d['groups'].get(e['mesh'])
            if group is None or group[:2] != [0, 1] or not np.allclose(group[2], center[:3] / center[3], atol=1e-5):
                problems.append('mesh group')
        if problems:
            print('FAILED: shade_%d: %s' % (n, ', '.join(problems)))
            failed = 1
    return failed


if __name__ == '__main__':
    if len(sys.argv) != 4 or sys.argv[1] not in ('write', 'check'):
        sys.exit(__doc__)
    if sys.argv[1] == 'write':
        write(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit(check(sys.argv[2], int(sys.argv[3])))
