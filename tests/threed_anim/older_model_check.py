#!/usr/bin/env python3
"""The engine's reading of older binary model files against numpy.

usage: older_model_check.py DIR COUNT

For each older_N.mdf, older_N.mdf.expect.json (tools/model_files.py
write-older) says what each primitive holds and older_N.mdf.json is the
engine's dump of the model it read.  numpy expands every fan of n indices
into (f0, f(k-1), f(k)), turns each triangle whose face normal points
against the sum of its vertex normals, and the result must equal the
engine's index lists; positions, normals and texture coordinates must be
the file's bit patterns, the mesh group the file's.
"""
import json
import sys

import numpy as np


def as_float(bits):
    return np.array(bits, dtype=np.uint32).view(np.float32).astype(np.float64)


def expected_indices(mesh, positions, normals):
    first = mesh['first']
    p = as_float(positions).reshape(-1, 4)[first:first + mesh['vertices'], :3]
    n = as_float(normals).reshape(-1, 4)[first:first + mesh['vertices'], :3]
    out = []
    for fan in mesh['fans']:
        for k in range(2, len(fan)):
            a, b, c = fan[0], fan[k - 1], fan[k]
            face = np.cross(p[b] - p[a], p[c] - p[a])
            if np.dot(face, n[a] + n[b] + n[c]) < 0:
                b, c = c, b
            out += [a, b, c]
    return out


def check(expect, dump):
    problems = []
    meshes = dump['meshes']
    if len(meshes) != len(expect['meshes']):
        return ['%d meshes, %d expected' % (len(meshes), len(expect['meshes']))]
    for i, (m, e) in enumerate(zip(meshes, expect['meshes'])):
        first, n = e['first'], e['vertices']
        if m['material'] != e['material']:
            problems.append('mesh %d: material %r' % (i, m['material']))
        if [int(x) for x in m['indices']] != expected_indices(e, expect['positions'], expect['normals']):
            problems.append('mesh %d: indices %r' % (i, m['indices']))
        want_p = [expect['positions'][4 * v:4 * v + 4] for v in range(first, first + n)]
        want_n = [expect['normals'][4 * v:4 * v + 4] for v in range(first, first + n)]
        if [[int(x) for x in v] for v in m['vertices']] != want_p:
            problems.append('mesh %d: positions' % i)
        if [[int(x) for x in v] for v in m['normals']] != want_n:
            problems.append('mesh %d: normals' % i)
        want_uv = [e['uv'][2 * v:2 * v + 2] for v in range(n)] if e['uv'] else []
        if [[int(x) for x in v] for v in m['uv']] != want_uv:
            problems.append('mesh %d: texture coordinates' % i)
    groups = [{'name': g['name'], 'first': int(g['first']), 'count': int(g['count'])} for g in dump['groups']]
    if groups != expect['groups']:
        problems.append('groups %r' % groups)
    return problems


def main(argv):
    folder, count = argv[1], int(argv[2])
    failed = 0
    for k in range(1, count + 1):
        stem = '%s/older_%d.mdf' % (folder, k)
        with open(stem + '.expect.json', encoding='utf-8') as f:
            expect = json.load(f)
        with open(stem + '.json', encoding='utf-8') as f:
            dump = json.load(f)
        problems = ['not read'] if dump is None else check(expect, dump)
        for p in problems:
            print('%s: %s' % (stem, p))
        failed |= bool(problems)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
