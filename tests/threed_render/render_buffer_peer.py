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
  range [first, first + count) read back through the mesh face;
- normals: normals and tangent frames completed for a list recorded without
  them: smooth normals of an indexed triangle list (unit face normals summed
  per vertex, then normalised), flat normals of a list without indices, and
  smooth normals over a strip's triangles i, i + 1 + (i AND 1),
  i + 2 - (i AND 1); tangent and bitangent per triangle from the texture
  coordinates (zero when |det| <= 1e-8), averaged over each vertex's
  triangles; a list without indices gets none (zero arrays);
- pool: two pooled fans recorded under frames (M0, t0) and (M1, t1) make one
  entry; the second fan's positions become M0^-1 (M1 p + t1 - t0) and its
  normals M0^-1 M1 n, its indices move up by the first fan's vertex count.
Each within 2e-5 relative plus 2e-5 absolute; the normals and tangents also
allow for the float32 rounding of ill-conditioned triangles (an error bound
carried through the sums).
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


def strip_triangles(n):
    return [(i, i + 1 + (i & 1), i + 2 - (i & 1)) for i in range(n - 2)]


def normals_case(v):
    r = Reader(v)
    form, n, ni = (int(r.one()) for _ in range(3))
    p = r.take(4 * n).reshape(n, 4)[:, :3]
    uv = r.take(2 * n).reshape(n, 2)
    idx = r.take(ni).astype(int)
    got_n = r.take(4 * n).reshape(n, 4)
    got_t = r.take(4 * n).reshape(n, 4)
    got_b = r.take(4 * n).reshape(n, 4)
    if form == 0:
        tris = [tuple(idx[3 * k:3 * k + 3]) for k in range(ni // 3)]
    elif form == 1:
        tris = [(3 * k, 3 * k + 1, 3 * k + 2) for k in range(n // 3)]
    else:
        tris = strip_triangles(n)
    eps = 1e-6
    acc = np.zeros((n, 3))
    err = np.zeros(n)
    tan = np.zeros((n, 3))
    bit = np.zeros((n, 3))
    terr = np.zeros(n)
    count = np.zeros(n)
    want_n = np.zeros((n, 3))
    for a, b, c in tris:
        e1, e2 = p[b] - p[a], p[c] - p[a]
        cross = np.cross(e1, e2)
        length = np.linalg.norm(cross)
        bound = eps * np.linalg.norm(e1) * np.linalg.norm(e2) / length if length > 0 else 0.0
        face = cross / length if length > 0 else np.zeros(3)
        for k in (a, b, c):
            if form == 1:
                want_n[k] = face
                err[k] = bound
            else:
                acc[k] += face
                err[k] += bound
        du1, dv1 = uv[b] - uv[a]
        du2, dv2 = uv[c] - uv[a]
        det = du1 * dv2 - du2 * dv1
        t = (e1 * dv2 - e2 * dv1) / det if abs(det) > 1e-8 else np.zeros(3)
        q = (e2 * du1 - e1 * du2) / det if abs(det) > 1e-8 else np.zeros(3)
        cond = eps * (abs(du1 * dv2) + abs(du2 * dv1)) / abs(det) if abs(det) > 1e-8 else 0.0
        for k in (a, b, c):
            tan[k] += t
            bit[k] += q
            terr[k] += cond * (np.linalg.norm(t) + np.linalg.norm(q)) + eps * np.linalg.norm(t + q)
            count[k] += 1
    # A sum of face normals that cancels to within its rounding (a face and
    # its reverse, both used) has no direction: any unit vector, or zero, is
    # the float32 answer.
    free = np.zeros(n, bool)
    if form != 1:
        length = np.linalg.norm(acc, axis=1)
        free = length <= 4 * err
        safe = np.where(free, 1, length)
        want_n = np.where(free[:, None], 0, acc / safe[:, None])
        err = np.where(free, 0, err / safe)
    slack = 2e-5 + 4 * np.minimum(err, 1e30)
    near = np.abs(got_n[:, :3] - want_n) <= slack[:, None] + 2e-5 * np.abs(want_n)
    got_length = np.linalg.norm(got_n[:, :3], axis=1)
    loose = (got_length == 0) | (np.abs(got_length - 1) <= 1e-5)
    if not np.all(np.where(free[:, None], loose[:, None], near)):
        return False
    if form == 1:
        return bool(np.all(got_t == 0) and np.all(got_b == 0))
    div = np.maximum(count, 1)[:, None]
    tslack = (2e-5 + 4 * terr / np.maximum(count, 1))[:, None]
    return bool(np.all(np.abs(got_t[:, :3] - tan / div) <= tslack + 2e-5 * np.abs(tan / div)) and
                np.all(np.abs(got_b[:, :3] - bit / div) <= tslack + 2e-5 * np.abs(bit / div)))


def pool_case(v):
    r = Reader(v)
    meshes, na, nb = (int(r.one()) for _ in range(3))
    frames = []
    for count in (na, nb):
        m = r.take(9).reshape(3, 3)
        t = r.take(3)
        pos = r.take(4 * count).reshape(count, 4)
        nrm = r.take(4 * count).reshape(count, 4)
        frames.append((m, t, pos, nrm))
    nv, ni = int(r.one()), int(r.one())
    if meshes != 1 or nv != na + nb or ni != 3 * (na - 2) + 3 * (nb - 2):
        return False
    got_p = r.take(4 * nv).reshape(nv, 4)
    got_n = r.take(4 * nv).reshape(nv, 4)
    got_i = r.take(ni).astype(int)
    (m0, t0, pa, na_), (m1, t1, pb, nb_) = frames
    inv = np.linalg.inv(m0)
    want_p = np.vstack([pa[:, :3], (pb[:, :3] @ m1.T + (t1 - t0)) @ inv.T])
    want_n = np.vstack([na_[:, :3], nb_[:, :3] @ m1.T @ inv.T])
    fan = lambda count, base: [base + (0 if i % 3 == 0 else i // 3 + i % 3) for i in range(3 * (count - 2))]
    want_i = fan(na, 0) + fan(nb, na)
    return (close(got_p[:, :3], want_p) and close(got_n[:, :3], want_n) and list(got_i) == want_i and
            bool(np.all(got_p[:, 3] == np.concatenate([pa[:, 3], pb[:, 3]]))))


CHECKS = {'morph': lambda v: morph(v, False), 'morphw': lambda v: morph(v, True), 'skin': skin_case,
          'range': range_case, 'normals': normals_case, 'pool': pool_case}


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
