"""Peer of the composition bake (mesh_edit_peer.py bake FILE).

For every dumped case the items' own mesh output is placed by numpy: each
placement P, t of an item, the item's global transform G, g composed from
its spaces (local matrix R diag(Z), position p; G = Gp R diag(Z),
g = Gp p + gp) and the bake transform M, o give v' = M (G (P v + t) + g) + o.
The baked meshes must hold exactly those triangles: every baked triangle
meets one source triangle with the same oriented corners (1e-4), each
source triangle is met once; per mesh the area (relative 1e-5), every
triangle normal's direction (dot above 0.9999), the bounding box (1e-4) and
the named-mesh centre (the middle of that box, 1e-4) agree.  Bone weights
are non-negative and sum to 1 (1e-6), at most four non-zero under the
optimising flag, and for a skinned item without it equal the normalised
layer weights of the source point at the vertex.  Joint frames equal
R diag(Z) and p - b (float32, 1e-6; b without the bake offset for top-level
bones), and duration and frame rate follow the rounded formulas.
"""
import numpy as np

F = np.float32


def parse(path):
    cases = []
    lines = [line.split() for line in open(path, encoding='utf-8')]
    i = 0

    def reals(words):
        return [float(w) for w in words]

    while i < len(lines):
        w = lines[i]
        i += 1
        if not w:
            continue
        tag = w[0]
        if tag == 'case':
            case = {'flags': int(w[2]), 'spaces': [], 'sources': [], 'points': [], 'meshes': [], 'joints': []}
            cases.append(case)
        elif tag == 'bake':
            v = reals(w[1:])
            case['M'] = np.array(v[:9]).reshape(3, 3)
            case['o'] = np.array(v[9:12])
        elif tag == 'timing':
            case['timing'] = [int(x) for x in w[1:]]
        elif tag == 'space':
            v = reals(w[3:])
            case['spaces'].append({'parent': int(w[2]), 'R': np.array(v[:9]).reshape(3, 3),
                                   'Z': np.array(v[9:12]), 'p': np.array(v[12:15])})
        elif tag == 'source':
            nv, nt, npl = int(w[3]), int(w[4]), int(w[5])
            places = []
            for _ in range(npl):
                v = reals(lines[i][1:])
                places.append((np.array(v[:9]).reshape(3, 3), np.array(v[9:12])))
                i += 1
            verts = np.array([reals(lines[i + k][1:4]) for k in range(nv)]).reshape(-1, 3)
            i += nv
            tris = np.array([[int(x) for x in lines[i + k][1:4]] for k in range(nt)], dtype=int).reshape(-1, 3)
            i += nt
            case['sources'].append({'item': int(w[1]), 'space': int(w[2]), 'places': places,
                                    'v': verts, 't': tris})
        elif tag == 'points':
            n, nl = int(w[2]), int(w[3])
            names = w[4:4 + nl]
            rows = np.array([reals(lines[i + k][1:]) for k in range(n)]).reshape(n, 3 + nl)
            i += n
            case['points'].append({'item': int(w[1]), 'names': names, 'p': rows[:, :3], 'w': rows[:, 3:]})
        elif tag == 'mesh':
            nv, nt = int(w[5]), int(w[6])
            verts = np.array([reals(lines[i + k][1:7]) for k in range(nv)]).reshape(-1, 6)
            i += nv
            tris = np.array([[int(x) for x in lines[i + k][1:4]] for k in range(nt)], dtype=int).reshape(-1, 3)
            i += nt
            weights = {}
            while i < len(lines) and lines[i] and lines[i][0] == 'weight':
                weights[lines[i][1]] = np.array(reals(lines[i][2:]))
                i += 1
            case['meshes'].append({'name': w[1], 'centre': np.array(reals(w[2:5])), 'v': verts, 't': tris,
                                   'weights': weights})
        elif tag == 'joint':
            b = np.array(reals(w[2:5]))
            top, n = int(w[5]), int(w[6])
            frames = []
            for _ in range(n):
                f = reals(lines[i][1:])
                m = reals(lines[i + 1][1:])
                frames.append((f, np.array(m, dtype=F).reshape(4, 4)))
                i += 2
            case['joints'].append({'name': w[1], 'b': b, 'top': top, 'frames': frames})
    return cases


def global_transform(spaces, index):
    if index < 0:
        return np.eye(3), np.zeros(3)
    s = spaces[index]
    Gp, gp = global_transform(spaces, s['parent'])
    return Gp @ s['R'] @ np.diag(s['Z']), Gp @ s['p'] + gp


def placed_source_triangles(case):
    M, o = case['M'], case['o']
    out = []
    for src in case['sources']:
        G, g = global_transform(case['spaces'], src['space'])
        for P, t in src['places']:
            v = (M @ (G @ (src['v'] @ P.T + t).T + g[:, None])).T + o
            out.append(v[src['t']])
    return np.concatenate(out) if out else np.zeros((0, 3, 3))


def normals(tris):
    return np.cross(tris[:, 1] - tris[:, 0], tris[:, 2] - tris[:, 0])


def match(baked, source, report):
    """Index of the source triangle of each baked one, or None."""
    used = np.zeros(len(source), dtype=bool)
    centres = source.mean(axis=1)
    result = []
    for tri in baked:
        d = np.linalg.norm(centres - tri.mean(axis=0), axis=1)
        found = None
        for k in np.argsort(d)[:8]:
            if used[k] or d[k] > 1e-3:
                continue
            for r in range(3):
                if np.max(np.abs(np.roll(source[k], -r, axis=0) - tri)) <= 1e-4:
                    found = k
                    break
            if found is not None:
                break
        if found is None:
            report('a baked triangle %s meets no source triangle' % tri.tolist())
            return None
        used[found] = True
        result.append(found)
    if not used.all():
        report('%d source triangles not baked' % int((~used).sum()))
        return None
    return np.array(result, dtype=int)


def check_case(number, case, report):
    fps, scale, frames, duration, ratio = case['timing']
    want_duration = int(np.rint(1000.0 * scale * frames / fps)) if fps else 0
    want_ratio = int(np.rint(65536.0 * fps / scale)) if scale else 0
    if (duration, ratio) != (want_duration, want_ratio):
        report('timing %d %d, expected %d %d' % (duration, ratio, want_duration, want_ratio))

    source = placed_source_triangles(case)
    baked = [m['v'][:, :3][m['t']] for m in case['meshes']]
    every = np.concatenate(baked) if baked else np.zeros((0, 3, 3))
    index = match(every, source, report)
    if index is None:
        return
    start = 0
    for mesh, tris in zip(case['meshes'], baked):
        mine = source[index[start:start + len(tris)]]
        start += len(tris)
        area = np.linalg.norm(normals(tris), axis=1).sum() / 2
        want = np.linalg.norm(normals(mine), axis=1).sum() / 2
        if abs(area - want) > 1e-5 * max(want, 1e-9):
            report('%s: area %.9g, expected %.9g' % (mesh['name'], area, want))
        a, b = normals(tris), normals(mine)
        dots = (a * b).sum(axis=1) / (np.linalg.norm(a, axis=1) * np.linalg.norm(b, axis=1))
        if (dots <= 0.9999).any():
            report('%s: a triangle normal turned (dot %.6f)' % (mesh['name'], dots.min()))
        lo, hi = mine.reshape(-1, 3).min(axis=0), mine.reshape(-1, 3).max(axis=0)
        vlo, vhi = mesh['v'][:, :3].min(axis=0), mesh['v'][:, :3].max(axis=0)
        if np.max(np.abs(lo - vlo)) > 1e-4 or np.max(np.abs(hi - vhi)) > 1e-4:
            report('%s: bounding box differs' % mesh['name'])
        if np.max(np.abs((lo + hi) / 2 - mesh['centre'])) > 1e-4:
            report('%s: centre %s, expected %s' % (mesh['name'], mesh['centre'], (lo + hi) / 2))
        check_weights(case, mesh, report)

    for joint in case['joints']:
        b = joint['b'] - (case['o'] if joint['top'] else 0)
        bf = b.astype(F)
        for k, (f, m) in enumerate(joint['frames']):
            R = np.array(f[:9], dtype=F).reshape(3, 3)
            Z = np.array(f[9:12], dtype=F)
            p = np.array(f[12:15], dtype=F)
            want = np.eye(4, dtype=F)
            want[:3, :3] = R * Z[None, :]
            want[:3, 3] = (p - bf) if f[15] else 0
            if np.max(np.abs(want - m)) > 1e-6:
                report('joint %s frame %d differs by %g' % (joint['name'], k, np.max(np.abs(want - m))))
                break


def check_weights(case, mesh, report):
    if not mesh['weights']:
        return
    names = sorted(mesh['weights'])
    w = np.array([mesh['weights'][n] for n in names]).T
    if (w < 0).any() or np.max(np.abs(w.sum(axis=1) - 1)) > 1e-6:
        report('%s: weights negative or not summing to 1' % mesh['name'])
        return
    if case['flags'] & 0x4 and ((w != 0).sum(axis=1) > 4).any():
        report('%s: more than four weights' % mesh['name'])
    if case['flags'] & 0x4 or not case['points'] or not mesh['name'].startswith('item0'):
        return
    pts = case['points'][0]
    src = [s for s in case['sources'] if s['item'] == pts['item']][0]
    G, g = global_transform(case['spaces'], src['space'])
    placed = (case['M'] @ (G @ pts['p'].T + g[:, None])).T + case['o']
    raw = pts['w'] / pts['w'].sum(axis=1, keepdims=True)
    for v in range(len(mesh['v'])):
        d = np.linalg.norm(placed - mesh['v'][v, :3], axis=1)
        k = int(np.argmin(d))
        if d[k] > 1e-4:
            report('%s: vertex %d meets no source point' % (mesh['name'], v))
            return
        want = np.array([raw[k][pts['names'].index(n)] if n in pts['names'] else 0 for n in names])
        if np.max(np.abs(want - w[v])) > 1e-6:
            report('%s: vertex %d weights %s, expected %s' % (mesh['name'], v, w[v], want))
            return


def check_bake(path):
    cases = parse(path)
    failures = []
    for number, case in enumerate(cases):
        check_case(number, case, lambda text, n=number: failures.append('case %d: %s' % (n, text)))
    for text in failures[:20]:
        print(text)
    meshes = sum(len(c['meshes']) for c in cases)
    print('bake: %d cases, %d meshes, %d disagreements' % (len(cases), meshes, len(failures)))
    return not failures and cases
