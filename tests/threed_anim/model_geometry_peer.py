#!/usr/bin/env python3
"""Peer of model_geometry_peer_test.sh: numpy checks the model's geometry.

  model_geometry_peer.py FILE

FILE holds the cases model_geometry_peer_dump writes (a state of the model
before and after one operation):
- compact: every index valid and inside the pool, every triangle the same
  three positions as before, the pool as large as the entries in use, uv,
  colour and morph entries moved with their vertices (looked up by their
  position, which is unique in these models);
- smooth: a transcription of the running-sum rule over the pool (search
  in pool order, the running sum decides, uv matching within the mesh)
  gives the same normals within 1e-6 and the same count;
- flip: the second and third index of every triangle swapped, the face
  normals (signed areas) negated, the normals negated when asked;
- winding: a triangle is swapped exactly when (N0 + N1 + N2) . (e1 x e2)
  < 0, and the count is that of the meshes that changed;
- every state's bounding boxes against numpy's minimum and maximum.
"""
import sys

import numpy as np

TOL = 1e-6


class State:
    def __init__(self, npool):
        self.npool = npool
        self.P = None
        self.N = None
        self.records = []


def parse(path):
    cases = []
    state = None
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            tag, rest = words[0], words[1:]
            if tag == 'case':
                cases.append({'name': rest[0], 'states': {}, 'op': None})
            elif tag == 'op':
                cases[-1]['op'] = rest
            elif tag == 'state':
                state = State(int(rest[1]))
                cases[-1]['states'][rest[0]] = state
            elif tag == 'P':
                state.P = np.array([float(w) for w in rest], dtype=np.float32).reshape(-1, 3)
            elif tag == 'N':
                state.N = np.array([float(w) for w in rest], dtype=np.float32).reshape(-1, 3)
            elif tag == 'rec':
                kind, prims, first, first_normal, nv = (int(w) for w in rest)
                state.records.append({'kind': kind, 'prims': prims, 'first': first, 'first_normal': first_normal,
                                      'nv': nv, 'morphs': []})
            elif tag == 'idx':
                state.records[-1]['idx'] = [int(w) for w in rest]
            elif tag == 'uv':
                state.records[-1]['uv'] = [tuple(float(w) for w in rest[i:i + 2]) for i in range(0, len(rest), 2)]
            elif tag == 'col':
                state.records[-1]['col'] = [tuple(int(w) for w in rest[i:i + 2]) for i in range(0, len(rest), 2)]
            elif tag == 'morph':
                values = [float(w) for w in rest[1:]]
                state.records[-1]['morphs'].append({'nv': int(rest[0]), 'v': np.array(values).reshape(-1, 3)})
            elif tag == 'weights':
                state.records[-1]['morphs'][-1]['w'] = [float(w) for w in rest]
            elif tag == 'box':
                state.records[-1]['box'] = (int(rest[0]), [float(w) for w in rest[1:]])
    return cases


def triangles(state, record):
    idx, first = record['idx'], record['first']
    return [tuple(tuple(state.P[first + idx[k + j]]) for j in range(3)) for k in range(0, len(idx) - 2, 3)]


def face(state, record, k, idx=None):
    idx = record['idx'] if idx is None else idx
    p = [state.P[record['first'] + idx[k + j]].astype(np.float64) for j in range(3)]
    return np.cross(p[1] - p[0], p[2] - p[0])


def used_entries(state):
    used = set()
    for r in state.records:
        if r['first'] < 0:
            continue
        if r['kind'] == 5:
            verts = set(range(min(r['prims'] + 2, r['nv'])))
        else:
            verts = set(r['idx'])
        used |= {r['first'] + v for v in verts if v < r['nv'] and r['first'] + v < state.npool}
    return used


def check_boxes(name, state, faults):
    for i, r in enumerate(state.records):
        ok, values = r['box']
        inside = r['nv'] > 0 and 0 <= r['first'] < state.npool
        if ok != (1 if inside else 0):
            faults.append('%s: box %d answered %d' % (name, i, ok))
            continue
        if not inside:
            if any(v != 0 for v in values):
                faults.append('%s: box %d not zero' % (name, i))
            continue
        run = state.P[r['first']:min(r['first'] + r['nv'], state.npool)]
        expected = list(run.min(axis=0)) + list(run.max(axis=0))
        if not np.array_equal(np.array(values, dtype=np.float32), np.array(expected, dtype=np.float32)):
            faults.append('%s: box %d %s, numpy %s' % (name, i, values, expected))


def check_compact(name, before, after, faults):
    if after.npool != len(used_entries(before)):
        faults.append('%s: %d entries kept, %d in use' % (name, after.npool, len(used_entries(before))))
    uv_of, col_of, index_of = {}, {}, {}
    for r in before.records:
        for k in range(r['nv']):
            pos = tuple(before.P[r['first'] + k]) if r['first'] >= 0 else None
            if pos is None:
                continue
            if k < len(r['uv']):
                uv_of[pos] = r['uv'][k]
            if k < len(r['col']):
                col_of[pos] = r['col'][k]
    first_run = before.records[0]
    for k in range(first_run['nv']):
        index_of[tuple(before.P[first_run['first'] + k])] = k
    for i, (rb, ra) in enumerate(zip(before.records, after.records)):
        if ra['first'] >= 0 and ra['first'] + ra['nv'] > after.npool:
            faults.append('%s: record %d runs past the pool' % (name, i))
            continue
        if any(v >= ra['nv'] for v in ra['idx']):
            faults.append('%s: record %d has an index beyond its vertices' % (name, i))
            continue
        if rb['kind'] != 5 and sorted(triangles(before, rb)) != sorted(triangles(after, ra)):
            faults.append('%s: record %d triangles changed' % (name, i))
        if rb['kind'] != 5 and triangles(before, rb) != triangles(after, ra):
            faults.append('%s: record %d triangles reordered' % (name, i))
        for k in range(ra['nv']):
            pos = tuple(after.P[ra['first'] + k])
            if k < len(ra['uv']) and pos in uv_of and ra['uv'][k] != uv_of[pos]:
                faults.append('%s: record %d uv %d did not follow its vertex' % (name, i, k))
                break
            if k < len(ra['col']) and pos in col_of and ra['col'][k] != col_of[pos]:
                faults.append('%s: record %d colour %d did not follow its vertex' % (name, i, k))
                break
        for m in ra['morphs']:
            if m['nv'] != ra['nv'] or len(m['v']) != ra['nv']:
                faults.append('%s: record %d morph has %d vertices, the record %d' % (name, i, m['nv'], ra['nv']))
                continue
            for k in range(ra['nv']):
                pos = after.P[ra['first'] + k]
                if not np.array_equal(m['v'][k].astype(np.float32), pos + np.float32([10, 0, 0])):
                    faults.append('%s: record %d morph vertex %d did not follow' % (name, i, k))
                    break
                if tuple(pos) in index_of and m['w'][k] != index_of[tuple(pos)]:
                    faults.append('%s: record %d morph weight %d did not follow' % (name, i, k))
                    break


def smooth(before, first_mesh, count, distance, cosine, limit, match):
    P = before.P.astype(np.float64)
    N = before.N.astype(np.float64).copy()
    n = min(len(P), len(N))
    runs = before.records[first_mesh:first_mesh + count]
    end = n
    if limit:
        last = runs[-1]
        end = min(n, last['first'] + last['nv']) if last['first'] >= 0 else 0
    marks = np.zeros(n, dtype=bool)
    shared = 0
    for r in runs:
        if r['first'] < 0:
            continue
        first, stop = r['first'], min(r['first'] + r['nv'], n)
        for v in range(first, stop):
            if marks[v]:
                continue
            marks[v] = True
            S = N[v].copy()
            length = np.sqrt(S @ S)
            if length != 0:
                S = S / length
            taken = []
            for f in range(v + 1, end):
                if marks[f]:
                    continue
                d = P[f] - P[v]
                if not d @ d <= distance * distance:
                    continue
                nf = np.sqrt(N[f] @ N[f])
                c = (S @ N[f]) / nf if nf != 0 else 0.0
                if not c >= cosine:
                    continue
                if match:
                    if f >= stop:
                        continue
                    uv = r['uv']
                    a = uv[v - first] if v - first < len(uv) else None
                    b = uv[f - first] if f - first < len(uv) else None
                    if a != b:
                        continue
                marks[f] = True
                taken.append(f)
                S = S + N[f]
            if not taken:
                continue
            length = np.sqrt(S @ S)
            if length != 0:
                S = S / length
            for f in taken + [v]:
                N[f] = S
            shared += len(taken) + 1
    return N, shared


def check_smooth(name, before, after, op, faults):
    first_mesh, count = int(op[1]), int(op[2])
    distance, cosine = float(op[3]), float(op[4])
    limit, match, shared = op[5] == '1', op[6] == '1', int(op[7])
    N, expected = smooth(before, first_mesh, count, np.float32(distance), np.float32(cosine), limit, match)
    if shared != expected:
        faults.append('%s: %d vertices shared, numpy %d' % (name, shared, expected))
    worst = float(np.max(np.abs(after.N.astype(np.float64) - N))) if len(N) else 0.0
    if worst > TOL:
        faults.append('%s: normals off by %g' % (name, worst))


def check_flip(name, before, after, op, faults):
    mesh, negate = int(op[1]), op[2] == '1'
    rb, ra = before.records[mesh], after.records[mesh]
    idx = rb['idx']
    swapped = []
    for k in range(0, len(idx) - 2, 3):
        swapped += [idx[k], idx[k + 2], idx[k + 1]]
    if ra['idx'] != swapped:
        faults.append('%s: indices not swapped' % name)
        return
    for k in range(0, len(idx) - 2, 3):
        if not np.allclose(face(after, ra, k), -face(before, rb, k), atol=1e-5):
            faults.append('%s: face %d not turned' % (name, k // 3))
            break
    run = slice(rb['first_normal'], rb['first_normal'] + rb['nv'])
    expected = -before.N[run] if negate else before.N[run]
    if not np.array_equal(after.N[run], expected):
        faults.append('%s: normals %s' % (name, 'not negated' if negate else 'changed'))


def check_winding(name, before, after, op, faults):
    changed = 0
    for i, (rb, ra) in enumerate(zip(before.records, after.records)):
        if rb['kind'] != 4:
            continue
        idx, expected = rb['idx'], []
        for k in range(0, len(idx) - 2, 3):
            tri = idx[k:k + 3]
            sum_n = sum(before.N[rb['first_normal'] + v].astype(np.float64) for v in tri)
            if sum_n @ face(before, rb, k) < 0:
                tri = [tri[0], tri[2], tri[1]]
            expected += tri
        if ra['idx'] != expected:
            faults.append('%s: record %d winding differs from the sign test' % (name, i))
        changed += expected != idx
    if int(op[1]) != changed:
        faults.append('%s: %s meshes changed, numpy %d' % (name, op[1], changed))


def main():
    cases = parse(sys.argv[1])
    faults = []
    kinds = {}
    for case in cases:
        name, op = case['name'], case['op']
        before, after = case['states']['before'], case['states']['after']
        for tag, state in case['states'].items():
            check_boxes(name + '/' + tag, state, faults)
        kinds[op[0]] = kinds.get(op[0], 0) + 1
        if op[0] == 'compact':
            check_compact(name, before, after, faults)
        elif op[0] == 'smooth':
            check_smooth(name, before, after, op, faults)
        elif op[0] == 'flip':
            check_flip(name, before, after, op, faults)
        elif op[0] == 'winding':
            check_winding(name, before, after, op, faults)
    for fault in faults[:40]:
        print('FAILED: ' + fault)
    print('model geometry peer: %d cases (%s), %d faults' %
          (len(cases), ', '.join('%s %d' % kv for kv in sorted(kinds.items())), len(faults)))
    return 1 if faults or not cases else 0


if __name__ == '__main__':
    sys.exit(main())
