#!/usr/bin/env python3
"""Peer of render_buffer_peer_test.sh: numpy recomputes the render buffer's
deformation at replay and over vertex ranges.

  render_buffer_peer.py FILE

FILE holds one case a line as render_buffer_peer_dump writes it (float32
bits in hexadecimal):
- morph: plain morph targets, the applications as stored; the base pair's
  weight is 1 - (sum of the targets' weights), weights below 1e-8 add
  nothing; all four components of positions and normals;
- morphw: per-vertex weights V: S = sum w V_t, base (1 - S), each target
  w V_t; negative targets take no part;
- skin: dense bone weights (form 0) and the same weights as two joint rows
  (form 1): p' = sum_b W_b (M_b p + t_b), n' = sum_b W_b M_b n (x, y, z);
- range: one target at weight s, then the dense skin, compared on the
  range [first, first + count) read back through the mesh face.
Each within 2e-5 relative plus 2e-5 absolute.
"""
import sys

import numpy as np

def decode(words):
    # Eight hexadecimal digits a float32, most significant first.
    return np.frombuffer(bytes.fromhex(''.join(words)), '>u4').astype(np.uint32).view(np.float32)


class Reader:
    def __init__(self, values):
        self.v = values
        self.i = 0

    def take(self, n):
        out = self.v[self.i:self.i + n].astype(np.float64)
        self.i += n
        return out

    def one(self):
        return self.take(1)[0]


def close(got, want):
    return bool(np.all(np.abs(got - want) <= 2e-5 * np.abs(want) + 2e-5))


def morph_plain(base, targets, apps):
    s = sum(w for t, w in apps if t >= 0)
    out = np.zeros_like(base)
    for t, w in apps:
        weight = 1 - s if t < 0 else w
        if abs(weight) < 1e-8:
            continue
        out += weight * (base if t < 0 else targets[int(t)])
    return out


def morph(v, weighted):
    r = Reader(v)
    n, T, A, flag = (int(r.one()) for _ in range(4))
    base = r.take(4 * n).reshape(n, 4)
    normals = r.take(4 * n).reshape(n, 4)
    tp = r.take(4 * n * T).reshape(T, n, 4)
    tn = r.take(4 * n * T).reshape(T, n, 4)
    tv = r.take(n * T).reshape(T, n)
    apps = list(zip(r.take(A), r.take(A)))
    got_p = r.take(4 * n).reshape(n, 4)
    got_n = r.take(4 * n).reshape(n, 4)
    if bool(flag) != weighted:
        return False
    if not weighted:
        return close(got_p, morph_plain(base, tp, apps)) and close(got_n, morph_plain(normals, tn, apps))
    S = np.zeros(n)
    for t, w in apps:
        if t >= 0:
            S += w * tv[int(t)]
    want_p = (1 - S)[:, None] * base
    want_n = (1 - S)[:, None] * normals
    for t, w in apps:
        if t >= 0:
            want_p += (w * tv[int(t)])[:, None] * tp[int(t)]
            want_n += (w * tv[int(t)])[:, None] * tn[int(t)]
    return close(got_p, want_p) and close(got_n, want_n)


def skin(p, n, m, t, weights):
    out_p = np.zeros((len(p), 3))
    out_n = np.zeros((len(p), 3))
    for b in range(len(m)):
        out_p += weights[b][:, None] * (p[:, :3] @ m[b].T + t[b])
        out_n += weights[b][:, None] * (n[:, :3] @ m[b].T)
    return out_p, out_n


def skin_case(v):
    r = Reader(v)
    n, B = int(r.one()), int(r.one())
    r.one()
    base = r.take(4 * n).reshape(n, 4)
    normals = r.take(4 * n).reshape(n, 4)
    m = r.take(9 * B).reshape(B, 3, 3)
    t = r.take(3 * B).reshape(B, 3)
    weights = r.take(n * B).reshape(B, n)
    got_p = r.take(4 * n).reshape(n, 4)[:, :3]
    got_n = r.take(4 * n).reshape(n, 4)[:, :3]
    want_p, want_n = skin(base, normals, m, t, weights)
    return close(got_p, want_p) and close(got_n, want_n)


def range_case(v):
    r = Reader(v)
    n, B, first, count = (int(r.one()) for _ in range(4))
    s = r.one()
    base = r.take(4 * n).reshape(n, 4)
    normals = r.take(4 * n).reshape(n, 4)
    target = r.take(4 * n).reshape(n, 4)
    target_n = r.take(4 * n).reshape(n, 4)
    m = r.take(9 * B).reshape(B, 3, 3)
    t = r.take(3 * B).reshape(B, 3)
    weights = r.take(n * B).reshape(B, n)
    got_p = r.take(4 * count).reshape(count, 4)[:, :3]
    got_n = r.take(4 * count).reshape(count, 4)[:, :3]
    apps = [(0, s), (-1, 1 - s)]
    mp = morph_plain(base, target[None], apps)
    mn = morph_plain(normals, target_n[None], apps)
    want_p, want_n = skin(mp, mn, m, t, weights)
    sl = slice(first, first + count)
    return close(got_p, want_p[sl]) and close(got_n, want_n[sl])


CHECKS = {'morph': lambda v: morph(v, False), 'morphw': lambda v: morph(v, True), 'skin': skin_case,
          'range': range_case}


def main():
    failures = 0
    counts = {}
    with open(sys.argv[1]) as cases:
        for number, line in enumerate(cases, 1):
            words = line.split()
            if not words:
                continue
            name = words[0]
            values = decode(words[1:])
            counts[name] = counts.get(name, 0) + 1
            if not CHECKS[name](values):
                failures += 1
                if failures <= 10:
                    print('line %d: %s disagrees' % (number, name))
    print('cases: %s; failures: %d' % (counts, failures))
    return 1 if failures or len(counts) != len(CHECKS) else 0


if __name__ == '__main__':
    sys.exit(main())
