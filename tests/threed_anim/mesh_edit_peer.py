#!/usr/bin/env python3
"""Peer of model_edit_peer_test.sh: numpy checks the model's mesh edits.

  mesh_edit_peer.py FILE

FILE holds the cases model_edit_peer_dump writes (the model before and after
one edit; positions are distinct, so a position names a source vertex):
- every state: indices inside their records, runs inside the pool, groups
  and mesh-matrix entries naming meshes, morph targets as long as their
  mesh;
- every edit: each vertex keeps its weight per bone (looked up by its
  position);
- merge: the same triangles as position triples and the same total area,
  the pose's selectors exactly the groups left;
- delete: the other meshes' triangles, groups and entries above the mesh
  lowered by one, its group and entries gone, the pool smaller by its run;
- clusters, bones, extract: the pieces' triangles together are the
  source's (as sets of position triples);
- reduce: output triangles over the input's vertices, none degenerate,
  never more than the input.
"""
import sys

import numpy as np


class State:
    def __init__(self):
        self.P = None
        self.records = []
        self.groups = {}
        self.bones = {}
        self.entries = {}
        self.selectors = set()


def parse(path):
    cases = []
    state = None
    with open(path) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            tag, rest = w[0], w[1:]
            if tag == 'case':
                cases.append({'name': rest[0], 'states': {}, 'op': None})
            elif tag == 'op':
                cases[-1]['op'] = rest
            elif tag == 'state':
                state = State()
                cases[-1]['states'][rest[0]] = state
            elif tag == 'P':
                state.P = np.array([float(x) for x in rest], dtype=np.float32).reshape(-1, 3)
            elif tag == 'rec':
                first, nv, prims = int(rest[0]), int(rest[1]), int(rest[2])
                state.records.append({'first': first, 'nv': nv, 'prims': prims, 'morphs': []})
            elif tag == 'idx':
                state.records[-1]['idx'] = [int(x) for x in rest]
            elif tag == 'morph':
                state.records[-1]['morphs'].append((rest[0], int(rest[1])))
            elif tag == 'group':
                state.groups[rest[0]] = (int(rest[1]), int(rest[2]))
            elif tag == 'bone':
                first, count = int(rest[1]), int(rest[2])
                state.bones[rest[0]] = (first, np.array([float(x) for x in rest[3:3 + count]]))
                state.entries.setdefault(rest[0], [])
            elif tag == 'entry':
                state.entries.setdefault(rest[0], []).append(int(rest[1]))
            elif tag == 'selector':
                state.selectors.add(rest[0])
            elif tag == 'reduce':
                cases[-1]['reduce'] = rest
    return cases


def triangles(state, r):
    idx = r['idx']
    return [tuple(sorted(tuple(state.P[r['first'] + idx[k + j]].tolist()) for j in range(3)))
            for k in range(0, 3 * r['prims'], 3)]


def all_triangles(state):
    out = []
    for r in state.records:
        out.extend(triangles(state, r))
    return out


def area(state):
    total = 0.0
    for r in state.records:
        idx = np.array(r['idx'][:3 * r['prims']], dtype=np.int64).reshape(-1, 3) + r['first']
        if len(idx) == 0:
            continue
        a, b, c = state.P[idx[:, 0]], state.P[idx[:, 1]], state.P[idx[:, 2]]
        total += 0.5 * np.linalg.norm(np.cross(b - a, c - a), axis=1).sum()
    return total


def weight(state, bone, v):
    first, w = state.bones[bone]
    return float(w[v - first]) if first <= v < first + len(w) else 0.0


def check_state(name, s, faults):
    n = len(s.records)
    for i, r in enumerate(s.records):
        if r['nv'] and (r['first'] < 0 or r['first'] + r['nv'] > len(s.P)):
            faults.append('%s: record %d run outside the pool' % (name, i))
        if any(k >= r['nv'] for k in r['idx']) or len(r['idx']) < 3 * r['prims']:
            faults.append('%s: record %d index outside its run' % (name, i))
        for target, nv in r['morphs']:
            if nv != r['nv']:
                faults.append('%s: record %d morph %s has %d vertices of %d' % (name, i, target, nv, r['nv']))
    for g, (first, count) in s.groups.items():
        if first + count > n:
            faults.append('%s: group %s dangles' % (name, g))
    for b, meshes in s.entries.items():
        if any(m < 0 or m >= n for m in meshes):
            faults.append('%s: bone %s entry dangles' % (name, b))


def check_weights(name, before, after, faults):
    where = {}
    for r in before.records:
        for v in range(r['nv']):
            where[tuple(before.P[r['first'] + v].tolist())] = r['first'] + v
    for r in after.records:
        for v in range(r['nv']):
            p = r['first'] + v
            old = where.get(tuple(after.P[p].tolist()))
            if old is None:
                faults.append('%s: a vertex at a new position' % name)
                return
            for b in after.bones:
                if abs(weight(after, b, p) - weight(before, b, old)) > 1e-7:
                    faults.append('%s: bone %s lost the weight of a vertex' % (name, b))
                    return


def check_merge(name, before, after, faults):
    if sorted(all_triangles(before)) != sorted(all_triangles(after)):
        faults.append('%s: the triangles changed' % name)
    if abs(area(before) - area(after)) > 1e-4 * max(1.0, area(before)):
        faults.append('%s: the area changed' % name)
    if after.selectors != set(after.groups):
        faults.append('%s: selectors %s for groups %s' % (name, sorted(after.selectors), sorted(after.groups)))


def check_delete(name, m, before, after, faults):
    if len(after.records) != len(before.records) - 1:
        faults.append('%s: %d records left' % (name, len(after.records)))
        return
    expected = [t for i, r in enumerate(before.records) if i != m for t in triangles(before, r)]
    if sorted(expected) != sorted(all_triangles(after)):
        faults.append('%s: the other meshes changed' % name)
    if len(after.P) != len(before.P) - before.records[m]['nv']:
        faults.append('%s: pool %d after %d' % (name, len(after.P), len(before.P)))
    groups = {g: (f - (f > m), c) for g, (f, c) in before.groups.items() if not (f == m and c == 1)}
    if groups != after.groups:
        faults.append('%s: groups %s, expected %s' % (name, after.groups, groups))
    for b, meshes in before.entries.items():
        lowered = [x - (x > m) for x in meshes if x != m]
        if lowered != after.entries.get(b, []):
            faults.append('%s: bone %s entries %s, expected %s' % (name, b, after.entries.get(b), lowered))


def check_pieces(name, before, after, faults):
    if set(all_triangles(before)) != set(all_triangles(after)):
        faults.append('%s: the pieces do not make up the source' % name)


def check_reduce(name, words, faults):
    nv, nt = int(words[0]), int(words[1])
    i_at, o_at = words.index('I'), words.index('O')
    out = np.array([int(x) for x in words[o_at + 1:]], dtype=np.int64).reshape(-1, 3)
    if len(out) > nt:
        faults.append('%s: %d triangles from %d' % (name, len(out), nt))
    if len(out) and (out.max() >= nv or out.min() < 0):
        faults.append('%s: an index outside the vertices' % name)
    if len(out) and ((out[:, 0] == out[:, 1]) | (out[:, 1] == out[:, 2]) | (out[:, 0] == out[:, 2])).any():
        faults.append('%s: a degenerate triangle' % name)
    if i_at != 2 + 3 * nv + 1:
        faults.append('%s: malformed positions' % name)


def main():
    cases = parse(sys.argv[1])
    faults = []
    kinds = {}
    for case in cases:
        name, op = case['name'], case['op']
        kinds[op[0]] = kinds.get(op[0], 0) + 1
        if op[0] == 'reduce':
            check_reduce(name, case['reduce'], faults)
            continue
        before, after = case['states']['before'], case['states']['after']
        result = int(op[-1])
        for tag, s in case['states'].items():
            check_state(name + '/' + tag, s, faults)
        check_weights(name, before, after, faults)
        if result != 0:
            faults.append('%s: result %d' % (name, result))
        elif op[0] == 'merge':
            check_merge(name, before, after, faults)
        elif op[0] == 'delete':
            check_delete(name, int(op[1]), before, after, faults)
        else:
            check_pieces(name, before, after, faults)
    for fault in faults[:40]:
        print('FAILED: ' + fault)
    print('mesh edit peer: %d cases (%s), %d faults' %
          (len(cases), ', '.join('%s %d' % kv for kv in sorted(kinds.items())), len(faults)))
    return 1 if faults or not cases else 0


if __name__ == '__main__':
    sys.exit(main())
