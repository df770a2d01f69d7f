"""The topology check of mesh_edit_peer.py (subcommand topology).

Every dumped state is turned into the welded triangle mesh: one vertex per
weld class, the visible triangles on them (a triangle with two corners in
one class has no area and is left out).  In every state no triangle corner
or seam entry may name a point outside its patch or a patch outside the
model, and no invariant fault may be reported.  In the sequences on
disk-shaped regions every edge has at most two triangles and each step
changes V - E + F and the number of boundary loops (the connected pieces of
the edges with one triangle) exactly as expected.  After a cut-out sweep and
a move of the swept patch by (0, 0, 1), every wall column joins the swept
point above to the surface point below: equal positions at both welds and
the move between them (numpy).
"""

import numpy as np


def read_topology(path):
    sequences = []
    seq = None
    state = None
    patch = None
    with open(path) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            tag = parts[0]
            if tag == 'seq':
                seq = {'seed': int(parts[1]), 'kind': parts[2], 'states': [], 'walls': []}
                sequences.append(seq)
            elif tag == 'step':
                state = {'name': parts[1], 'chi': parts[2], 'loops': parts[3], 'patches': [], 'seams': [],
                         'faults': [], 'walls': []}
                seq['states'].append(state)
            elif tag == 'patch':
                patch = {'points': int(parts[1]), 'classes': [], 'triangles': []}
                state['patches'].append(patch)
            elif tag == 'c':
                patch['classes'] = [int(v) for v in parts[1:]]
            elif tag == 't':
                patch['triangles'].append(tuple(int(v) for v in parts[1:4]))
            elif tag == 'seam':
                state['seams'].append([tuple(int(v) for v in p.split(':')) for p in parts[1:]])
            elif tag == 'fault':
                state['faults'].append(' '.join(parts[1:]))
            elif tag == 'wall':
                state['walls'].append(parts[1:])
    return sequences


def dangling(state):
    """What names a point or patch outside the model, or None."""
    patches = state['patches']
    for i, patch in enumerate(patches):
        if len(patch['classes']) != patch['points']:
            return 'patch %d: weld classes of %d points for %d' % (i, len(patch['classes']), patch['points'])
        for t in patch['triangles']:
            if max(t) >= patch['points']:
                return 'patch %d: triangle %s past %d points' % (i, t, patch['points'])
    for seam in state['seams']:
        for p, k in seam:
            if p < 0 or p >= len(patches) or k >= patches[p]['points']:
                return 'seam entry %d:%d' % (p, k)
    return None


class Disjoint:
    def __init__(self):
        self.parent = {}

    def find(self, x):
        self.parent.setdefault(x, x)
        while self.parent[x] != x:
            self.parent[x] = self.parent[self.parent[x]]
            x = self.parent[x]
        return x

    def union(self, a, b):
        self.parent[self.find(a)] = self.find(b)

    def count(self, items):
        return len({self.find(x) for x in items})


def measure(state):
    """V - E + F, boundary loops, components and the largest number of
    triangles on one edge of the welded mesh."""
    triangles = []
    for patch in state['patches']:
        classes = patch['classes']
        for t in patch['triangles']:
            c = tuple(classes[k] for k in t)
            if len(set(c)) == 3:
                triangles.append(c)
    edges = {}
    for a, b, c in triangles:
        for e in ((a, b), (b, c), (c, a)):
            key = (min(e), max(e))
            edges[key] = edges.get(key, 0) + 1
    vertices = {v for t in triangles for v in t}
    chi = len(vertices) - len(edges) + len(triangles)
    border = Disjoint()
    border_vertices = set()
    for (a, b), n in edges.items():
        if n == 1:
            border.union(a, b)
            border_vertices.update((a, b))
    pieces = Disjoint()
    for a, b, c in triangles:
        pieces.union(a, b)
        pieces.union(b, c)
    return chi, border.count(border_vertices), pieces.count(vertices), max(edges.values(), default=0)


def check_walls(state):
    bad = 0
    for wall in state['walls']:
        if 'missing' in wall or len(wall) != 12:
            bad += 1
            continue
        v = np.array([int(x, 16) for x in wall], dtype=np.uint32).view(np.float32).astype(np.float64).reshape(4, 3)
        top, swept, bottom, surface = v
        if np.max(np.abs(top - swept)) > 1e-5 or np.max(np.abs(bottom - surface)) > 1e-5 or \
                np.max(np.abs(top - bottom - np.array([0, 0, 1]))) > 1e-5:
            bad += 1
    return bad


def check_topology(path):
    sequences = read_topology(path)
    bad = states = checked = walls = 0
    seen = {}
    for seq in sequences:
        previous = None
        for state in seq['states']:
            states += 1
            what = dangling(state)
            if what is None and state['faults']:
                what = 'fault: ' + state['faults'][0]
            now = measure(state)
            if what is None and seq['kind'] == 'table':
                if now[3] > 2:
                    what = 'an edge with %d triangles' % now[3]
                elif previous is not None:
                    checked += 1
                    seen[state['name']] = seen.get(state['name'], 0) + 1
                    dchi, dloops = now[0] - previous[0], now[1] - previous[1]
                    if (dchi, dloops) != (int(state['chi']), int(state['loops'])):
                        what = 'V-E+F %+d, boundary loops %+d, expected %s %s' % (dchi, dloops, state['chi'],
                                                                                 state['loops'])
            if what is None and check_walls(state):
                what = 'a wall does not join its swept edge to the surface'
            walls += len(state['walls'])
            if what is not None:
                bad += 1
                if bad <= 10:
                    print('topology: %s sequence %d, step %s: %s' % (seq['kind'], seq['seed'], state['name'], what))
            previous = now
    print('topology: %d sequences, %d states, %d table steps %s, %d wall columns, %d faults' %
          (len(sequences), states, checked, sorted(seen.items()), walls, bad))
    needed = ('sweep', 'sweep_back', 'separate', 'extend', 'hatch', 'shrink', 'insert_line')
    return bad == 0 and walls > 0 and all(seen.get(name, 0) > 0 for name in needed)
