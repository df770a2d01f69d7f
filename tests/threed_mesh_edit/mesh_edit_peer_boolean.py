"""The boolean check of mesh_edit_peer.py (subcommand boolean).

Every dumped pair of closed meshes is written as two STL files and combined
by openscad (union, intersection, difference) as an independent boolean.
The engine's kept triangles of "or", "and" and "gouge_out" must give
openscad's volume (divergence theorem) within 1e-4 and surface area within
1e-3, relative to the larger of the result and the input volumes and
areas, and every kept triangle with area must lie on the side the operation
keeps: its centroid inside or outside the other input by numpy ray casting
(the parity of crossings of a ray in a fixed direction).
"""

import concurrent.futures
import os
import subprocess

import numpy as np

SCAD_OPERATIONS = {'or': 'union', 'and': 'intersection', 'gouge_out': 'difference'}
# Whether the kept pieces of the first and of the second mesh lie inside
# the other one.
KEPT_INSIDE = {'or': (False, False), 'and': (True, True), 'gouge_out': (False, True)}


def read_boolean(path):
    pairs = []
    with open(path) as f:
        lines = [line.split() for line in f]
    i = 0

    def triangles(count, start):
        rows = [list(map(float, lines[start + k][1:10])) for k in range(count)]
        return np.array(rows, dtype=np.float64).reshape(-1, 3, 3)

    while i < len(lines):
        words = lines[i]
        if words[0] == 'pair':
            pairs.append({'name': ' '.join(words[1:]), 'ops': {}})
            i += 1
        elif words[0] in ('a', 'b'):
            n = int(words[1])
            pairs[-1][words[0]] = triangles(n, i + 1)
            i += n + 1
        elif words[0] == 'op':
            op = words[1]
            pairs[-1]['ops'][op] = {}
            i += 1
            for tag in ('from_a', 'from_b'):
                assert lines[i][0] == tag
                n = int(lines[i][1])
                pairs[-1]['ops'][op][tag] = triangles(n, i + 1)
                i += n + 1
        else:
            raise ValueError('unexpected line %d: %s' % (i + 1, ' '.join(words)))
    return pairs


def volume(t):
    if len(t) == 0:
        return 0.0
    return float(np.einsum('ij,ij->i', t[:, 0], np.cross(t[:, 1], t[:, 2])).sum() / 6.0)


def area(t):
    if len(t) == 0:
        return 0.0
    return float(0.5 * np.linalg.norm(np.cross(t[:, 1] - t[:, 0], t[:, 2] - t[:, 0]), axis=1).sum())


def write_stl(path, t):
    with open(path, 'w') as f:
        f.write('solid m\n')
        for tri in t:
            f.write(' facet normal 0 0 0\n  outer loop\n')
            for p in tri:
                f.write('   vertex %.9g %.9g %.9g\n' % tuple(p))
            f.write('  endloop\n endfacet\n')
        f.write('endsolid m\n')


def read_stl(path):
    points = []
    with open(path) as f:
        for line in f:
            words = line.split()
            if words and words[0] == 'vertex':
                points.append([float(w) for w in words[1:4]])
    return np.array(points, dtype=np.float64).reshape(-1, 3, 3)


def run_openscad(work, index, op):
    folder = os.path.join(work, 'pair%d' % index)
    scad = os.path.join(folder, '%s.scad' % op)
    out = os.path.join(folder, '%s.stl' % op)
    with open(scad, 'w') as f:
        f.write('%s() { import("a.stl"); import("b.stl"); }\n' % SCAD_OPERATIONS[op])
    if os.path.exists(out):
        os.remove(out)
    result = subprocess.run(['openscad', '-o', out, scad], cwd=folder, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=120)
    # An empty result is reported and writes no file.
    if not os.path.exists(out):
        if b'empty' in result.stdout:
            return np.zeros((0, 3, 3))
        raise RuntimeError('openscad failed on pair %d %s: %s' % (index, op, result.stdout.decode(errors='replace')))
    return read_stl(out)


def inside(points, mesh):
    """Whether each point lies inside the closed mesh: crossings of the ray
    from the point in a fixed direction with the triangles (Moller-Trumbore),
    counted modulo 2."""
    direction = np.array([0.5773, 0.6167, 0.5351])
    v0, v1, v2 = mesh[:, 0], mesh[:, 1], mesh[:, 2]
    e1, e2 = v1 - v0, v2 - v0
    h = np.cross(direction, e2)
    a = np.einsum('ij,ij->i', e1, h)
    ok = np.abs(a) > 1e-14
    f = np.where(ok, 1.0 / np.where(ok, a, 1.0), 0.0)
    result = []
    for p in points:
        s = p - v0
        u = f * np.einsum('ij,ij->i', s, h)
        q = np.cross(s, e1)
        v = f * (q @ direction)
        t = f * np.einsum('ij,ij->i', e2, q)
        hits = ok & (u >= 0) & (v >= 0) & (u + v <= 1) & (t > 0)
        result.append(int(hits.sum()) % 2 == 1)
    return np.array(result, dtype=bool)


def check_boolean(path):
    pairs = read_boolean(path)
    work = os.path.join(os.path.dirname(os.path.abspath(path)), 'boolean')
    os.makedirs(work, exist_ok=True)
    for index, pair in enumerate(pairs):
        folder = os.path.join(work, 'pair%d' % index)
        os.makedirs(folder, exist_ok=True)
        write_stl(os.path.join(folder, 'a.stl'), pair['a'])
        write_stl(os.path.join(folder, 'b.stl'), pair['b'])
    jobs = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for index, pair in enumerate(pairs):
            for op in pair['ops']:
                jobs[(index, op)] = pool.submit(run_openscad, work, index, op)
        peers = {key: job.result() for key, job in jobs.items()}
    failures = 0
    for index, pair in enumerate(pairs):
        a, b = pair['a'], pair['b']
        if volume(a) <= 0 or volume(b) <= 0:
            print('boolean: pair %s: an input is not turned outwards' % pair['name'])
            failures += 1
            continue
        for op, kept in pair['ops'].items():
            engine = np.concatenate([kept['from_a'], kept['from_b']])
            peer = peers[(index, op)]
            v_scale = max(volume(a), volume(b), abs(volume(peer)))
            a_scale = max(area(a), area(b), area(peer))
            dv = abs(volume(engine) - volume(peer)) / v_scale
            da = abs(area(engine) - area(peer)) / a_scale
            if dv > 1e-4 or da > 1e-3:
                print('boolean: pair %s %s: volume %.9g against %.9g, area %.9g against %.9g' %
                      (pair['name'], op, volume(engine), volume(peer), area(engine), area(peer)))
                failures += 1
            for tag, other, want in (('from_a', b, KEPT_INSIDE[op][0]), ('from_b', a, KEPT_INSIDE[op][1])):
                t = kept[tag]
                if len(t) == 0:
                    continue
                sizes = 0.5 * np.linalg.norm(np.cross(t[:, 1] - t[:, 0], t[:, 2] - t[:, 0]), axis=1)
                t = t[sizes > 1e-7 * a_scale]
                if len(t) == 0:
                    continue
                wrong = inside(t.mean(axis=1), other) != want
                if wrong.any():
                    print('boolean: pair %s %s: %d of %d %s pieces on the wrong side' %
                          (pair['name'], op, int(wrong.sum()), len(t), tag))
                    failures += 1
    print('boolean: %d pairs, %d failures' % (len(pairs), failures))
    return failures == 0
