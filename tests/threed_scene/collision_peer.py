#!/usr/bin/env python3
"""Recomputes the collision queries of collision_peer_dump by brute force.

Every mesh record of a scene (written with its transform, bounds, tree node
and source primitives) is tested primitive by primitive in float64, with no
tree and no clusters, by the collision world's primitive rules:
  - a query point or centre goes into a record's local space through its
    inverse rotation, the radius through its local scale; the record's own
    local bounding sphere and its tree node's sphere must be reached;
  - point test: a triangle mesh is the solid behind all its planes, a
    sphere is reached within radius + bound radius, a box (the unit cube)
    within 1 + radius on every axis, segments and points within radius +
    margin; a nested world is entered with radius + margin;
  - contact test: a triangle is touched when the centre lies within the
    radius of its plane and its foot inside the triangle widened by about
    0.1 x radius (the angle rule), with the foot and the face normal; a
    sphere, a box (axis rule), segments and points as the world reports;
  - swept test: a triangle where the centre's path crosses its plane within
    the motion, inside the triangle widened by the radius; spheres and
    points by the moving sphere's first touch; segments at the path's
    closest approach to the segment, then at their ends; a box where the
    path crosses the plane of a face inside the face widened by the radius.
Cases within 1e-5 of a decision threshold (the answer differs with every
threshold moved by 1e-5 either way) are counted, not failed.

  collision_peer.py DUMP
Exit code 0 when every answer agrees, 1 otherwise.
"""
import sys
from collections import Counter

import numpy as np

DELTA = 1e-5
TOL = 1e-4


class Record:
    pass


def parse(path):
    scenes = {}
    queries = []
    with open(path) as f:
        lines = f.read().split("\n")
    k = 0
    while k < len(lines):
        t = lines[k].split()
        k += 1
        if not t:
            continue
        if t[0] == "scene":
            scenes[int(t[1])] = {0: [], 1: []}
        elif t[0] == "rec":
            r = Record()
            s, w, i, kind = int(t[1]), int(t[2]), int(t[3]), int(t[4])
            x = [float(a) for a in t[5:]]
            r.world, r.index, r.kind = w, i, kind
            r.label = "%d.%d" % (w, i)
            r.margin, r.scale, r.uniform = x[0], x[1], int(x[2])
            r.pos = np.array(x[3:6])
            r.rot = np.array(x[6:15]).reshape(3, 3)
            r.inv = np.array(x[15:24]).reshape(3, 3)
            r.bc = np.array(x[24:27])
            r.br = x[27]
            r.nc = np.array(x[28:31])
            r.nr = x[31]
            r.nested = int(x[32])
            r.count, nv, ni = int(x[33]), int(x[34]), int(x[35])
            v = lines[k].split()[1:]
            ix = lines[k + 1].split()[1:]
            k += 2
            r.v = np.array([float(a) for a in v]).reshape(nv, 3) if nv else np.zeros((0, 3))
            r.idx = np.array([int(a) for a in ix], dtype=np.int64) if ni else None
            prepare(r)
            scenes[s][w].append(r)
        elif t[0] in ("qp", "qc", "qs"):
            queries.append(t)
    return scenes, queries


def prepare(r):
    if r.kind == 0:
        idx = r.idx if r.idx is not None else np.arange(3 * r.count)
        tri = r.v[idx[: 3 * r.count]].reshape(r.count, 3, 3)
        r.t0, r.t1, r.t2 = tri[:, 0], tri[:, 1], tri[:, 2]
        n = np.cross(r.t1 - r.t0, r.t2 - r.t0)
        ln = np.linalg.norm(n, axis=1)
        r.tn = n / np.where(ln > 0, ln, 1)[:, None]
    elif r.kind in (4, 5):
        order = r.idx if r.idx is not None else np.arange(len(r.v))
        step = 2 if r.kind == 4 else 1
        a = np.array([order[step * k] for k in range(r.count)], dtype=np.int64)
        b = np.array([order[step * k + 1] for k in range(r.count)], dtype=np.int64)
        r.sa, r.sb = r.v[a].reshape(-1, 3), r.v[b].reshape(-1, 3)
    elif r.kind == 6:
        order = r.idx if r.idx is not None else np.arange(len(r.v))
        r.pts = r.v[order[: r.count]].reshape(-1, 3)


def unit(v):
    n = np.linalg.norm(v, axis=-1, keepdims=True)
    return v / np.where(n > 0, n, 1)


def cofactor(m):
    return np.linalg.det(m) * np.linalg.inv(m).T


def normal_to_parent(r, n):
    if r.uniform:
        return unit(r.rot @ n)
    return unit(cofactor(r.rot) @ n)


def le(x, thr, e):
    """x <= thr with the threshold moved by e x DELTA (e = 1 accepts more)."""
    return x <= thr + e * DELTA


def inside_triangle(r, f, tol, e):
    """The angle rule at the ends of a longest edge, widened by tol.

    f holds one foot per triangle of r.  The triangle is rotated so that its
    second and third vertex (V1, V2) end a longest edge, chosen as the world
    chooses it; the foot must lie within the angle at V1 and at V2, each
    measured against both of its edges, the edges pushed out by tol."""
    p = np.stack([r.t0, r.t1, r.t2], axis=1)
    e01 = np.linalg.norm(p[:, 0] - p[:, 1], axis=1).astype(np.float32)
    e02 = np.linalg.norm(p[:, 0] - p[:, 2], axis=1).astype(np.float32)
    e12 = np.linalg.norm(p[:, 2] - p[:, 1], axis=1).astype(np.float32)
    rot = np.where(e02 > e12, np.where(e01 > e02, 2, 1), np.where(e01 > e12, 2, 0))
    rows = np.arange(len(p))
    v0, v1, v2 = p[rows, rot], p[rows, (rot + 1) % 3], p[rows, (rot + 2) % 3]
    ok = np.ones(len(p), dtype=bool)
    for a, b in ((v1, v2), (v2, v1)):
        ea, eb = v0 - a, b - a
        la, lb = np.linalg.norm(ea, axis=1), np.linalg.norm(eb, axis=1)
        cosv = np.sum(ea * eb, axis=1) / (la * lb)
        sinv = np.sqrt(np.maximum(0, 1 - cosv * cosv))
        fa = f - a
        x = np.linalg.norm(fa, axis=1) * cosv - tol * sinv
        ok &= le(la * x, np.sum(ea * fa, axis=1), e) & le(lb * x, np.sum(eb * fa, axis=1), e)
    return ok


def triangle_distance(r, p):
    """The distance from p (one point per triangle, or one for all) to
    every triangle of r."""
    p = np.broadcast_to(p, r.t0.shape)
    h = np.sum((p - r.t0) * r.tn, axis=1)
    f = p - r.tn * h[:, None]
    inside = np.ones(len(p), dtype=bool)
    for a, b in ((r.t0, r.t1), (r.t1, r.t2), (r.t2, r.t0)):
        inside &= np.sum(np.cross(b - a, f - a) * r.tn, axis=1) >= 0
    d = np.full(len(p), np.inf)
    for a, b in ((r.t0, r.t1), (r.t1, r.t2), (r.t2, r.t0)):
        ab = b - a
        t = np.clip(np.sum((p - a) * ab, axis=1) / np.sum(ab * ab, axis=1), 0, 1)
        d = np.minimum(d, np.linalg.norm(p - (a + ab * t[:, None]), axis=1))
    return np.where(inside, np.abs(h), d)


def to_local(r, p):
    return r.inv @ (p - r.pos)


def node_reached(r, p, rad, e):
    if r.nr < 0:
        return False
    return le(np.sum((r.nc - p) ** 2), (rad + r.nr) ** 2, e)


def near_segment(a, b, rad, q, e):
    ab, aq = b - a, q - a
    l = np.linalg.norm(ab, axis=1)
    t2 = np.sum(aq * aq, axis=1)
    v = np.sum(aq * ab, axis=1) / np.where(l > 1e-8, l, 1)
    inner = le(t2 - v * v, rad * rad, e) & (v >= -e * DELTA) & (v <= l + e * DELTA)
    beyond = (v > l) & le(v, rad + l, e) & le(np.sum((q - b) ** 2, axis=1), rad * rad, e)
    before = (v < 0) & le(-v, rad, e) & le(np.sqrt(t2), rad, e)
    short = le(t2, rad * rad, e)
    return np.where(l <= 1e-8, short, inner | beyond | before)


def reached(r, p, rad, e):
    """The query in r's local space (point, radius) when r's tree node and
    its own bounding sphere are reached, else None."""
    if not node_reached(r, p, rad, e):
        return None
    q = to_local(r, p)
    rho = rad * r.scale
    if not le(np.sum((q - r.bc) ** 2), (rho + r.br) ** 2, e):
        return None
    return q, rho


def point_test(records, worlds, p, rad, e):
    for r in records:
        local = reached(r, p, rad, e)
        if local is None:
            continue
        q, rho = local
        reach = rho + r.margin
        if r.kind == 0:
            if r.count == 0 or np.all(le(np.sum((q - r.t0) * r.tn, axis=1), rho, -e)):
                return True
        elif r.kind == 1:
            if r.nested >= 0 and point_test(worlds[r.nested], worlds, q, reach, e):
                return True
        elif r.kind == 2:
            if le(np.sum((q - r.bc) ** 2), (rho + r.br) ** 2, e):
                return True
        elif r.kind == 3:
            if np.all(le(np.abs(q), 1 + rho, e)):
                return True
        elif r.kind in (4, 5):
            if r.count and np.any(near_segment(r.sa, r.sb, reach, q, e)):
                return True
        elif r.kind == 6:
            if r.count and np.any(le(np.sum((r.pts - q) ** 2, axis=1), reach * reach, e)):
                return True
    return False


def contact_segment(a, b, rad, q):
    """Contact point and normal of one segment (the world's rule)."""
    d, w = b - a, q - a
    l, wl = np.linalg.norm(d), np.linalg.norm(w)
    if l <= 1e-8:
        n = unit(w) if wl > 0 else np.array([0.0, 0, 1])
        return a + n * rad, n
    v = np.dot(w, d) / l
    if 0 <= v <= l:
        f = a + d * (v / l)
        n = unit(q - f)
        return f + n * rad, n
    end = b if v > l else a
    n = unit(q - end) if np.linalg.norm(q - end) > 0 else np.array([0.0, 0, 1])
    return end + n * rad, n


def contacts(records, worlds, p, rad, e, chain=""):
    """Every touching (label, element) with point and normal in this space,
    and the ambiguous ones (a box axis tie)."""
    out = {}
    for r in records:
        local = reached(r, p, rad, e)
        if local is None:
            continue
        q, rho = local
        label = chain + r.label
        found = {}
        if r.kind == 0 and r.count:
            dist = np.sum((q - r.t0) * r.tn, axis=1)
            foot = q - r.tn * dist[:, None]
            ok = le(np.abs(dist), rho, e) & inside_triangle(r, foot, 0.1 * rho, e)
            # The angle rule's widening reaches beyond the sphere itself at
            # a triangle small against the radius: such a contact is found
            # only where the world's clusters happen to reach it, so it is
            # only counted (left out of the tight set).
            if e < 0:
                ok &= triangle_distance(r, q) <= rho * (1 + 1e-6)
            for i in np.nonzero(ok)[0]:
                found[(label, int(i))] = (foot[i], r.tn[i])
        elif r.kind == 1 and r.nested >= 0:
            inner = contacts(worlds[r.nested], worlds, q, rho, e, label + "/")
            found.update(inner)
        elif r.kind == 2:
            d = q - r.bc
            l = np.linalg.norm(d)
            n = d / l if l > 1e-7 else np.array([0.0, 0, 1])
            found[(label, 0)] = (r.bc + n * r.br, n)
        elif r.kind == 3:
            if np.all(le(np.abs(q), 1 + rho, e)):
                a = np.abs(q)
                axis = 0 if a[0] > a[1] and a[0] > a[2] else (1 if a[1] >= a[0] and a[1] > a[2] else 2)
                sign = 1.0 if q[axis] >= 0 else -1.0
                pt = q.copy()
                pt[axis] = sign
                n = np.zeros(3)
                n[axis] = sign
                srt = np.sort(a)
                found[(label, 0)] = (pt, n, srt[2] - srt[1] < DELTA)
        elif r.kind in (4, 5) and r.count:
            ok = near_segment(r.sa, r.sb, rho + r.margin, q, e)
            for k in np.nonzero(ok)[0]:
                found[(label, int(k))] = contact_segment(r.sa[k], r.sb[k], rho + r.margin, q)
        elif r.kind == 6 and r.count:
            reach = rho + r.margin
            ok = le(np.sum((r.pts - q) ** 2, axis=1), reach * reach, e)
            for k in np.nonzero(ok)[0]:
                n = unit(r.pts[k] - q) if np.linalg.norm(r.pts[k] - q) > 0 else np.array([0.0, 0, 1])
                found[(label, int(k))] = (r.pts[k] + n * reach, n)
        for key, val in found.items():
            pt, n = val[0], val[1]
            tie = val[2] if len(val) > 2 else False
            # The filter is offered element 0 for segments and points.
            kind = val[3] if len(val) > 3 else r.kind
            out[key] = (r.rot @ pt + r.pos, normal_to_parent(r, n), tie, kind)
    return out


def sweep_point(s, u, c, rho, maxlen, e):
    d = c - s
    h = np.linalg.norm(d)
    if h <= 1e-8:
        return 0.0
    w = np.dot(u, d)
    if w < 0:
        return w if le(h, rho, e) else None
    k = np.linalg.norm(s + u * w - c)
    if not le(k, rho, e):
        return None
    t = w - np.sqrt(max(0.0, rho * rho - k * k))
    return t if le(t, maxlen, e) else None


def sweep_segment(s, u, a, b, rho, maxlen, e):
    g = b - a
    c = np.cross(u, g)
    lam = np.linalg.norm(c)
    best = []
    if lam >= 1e-7:
        m = np.dot(u, a - s)
        gg = np.dot(u, b - s)
        c = c / lam
        w = unit(np.cross(u, c))
        v = np.dot(a - s, w)
        if abs(gg - m) > 1e-7:
            k = (np.dot(b - s, w) - v) / (gg - m)
            if abs(k) > 1e-7:
                m = -(v - k * m) / k
        x = s + u * m + c * np.dot(a - s, c)
        along = np.dot(x - a, g)
        if m >= 0 and maxlen >= m and 0 <= along <= np.dot(g, g):
            t = sweep_point(s, u, x, rho, maxlen, e)
            if t is not None:
                return t
    for end in (a, b):
        t = sweep_point(s, u, end, rho, maxlen, e)
        if t is not None:
            best.append(t)
    return best[0] if best else None


def sweep_box(s, rad, e_, e):
    bb = 1 + rad
    if np.all(le(np.abs(s), bb, e)):
        return 0.0
    d = e_ - s
    l = np.linalg.norm(d)
    if l < 1e-8:
        return None
    u = d / l
    best = None
    for a in range(3):
        if abs(u[a]) <= 1e-8:
            continue
        sign = 1.0 if s[a] > 0 else -1.0
        ta = (sign - s[a]) / u[a]
        if not (ta > -e * DELTA and le(ta, l, e)):
            continue
        pa = s + u * ta
        o = [(a + 1) % 3, (a + 2) % 3]
        if np.all(le(np.abs(pa[o]), bb, e)):
            best = ta if best is None else min(best, ta)
    return best


def sweeps(records, worlds, s, end, rad, e, chain=""):
    """Every candidate (distance in this space's units, label, element)."""
    out = []
    D = end - s
    L = np.linalg.norm(D)
    u = D / L
    for r in records:
        if r.nr < 0:
            continue
        dc = r.nc - s
        t = np.dot(dc, u)
        rr = rad + r.nr
        if t < -rr - e * DELTA or not le(np.dot(dc, dc) - t * t, rr * rr, e):
            continue
        ls, le_ = to_local(r, s), to_local(r, end)
        H = np.linalg.norm(le_ - ls)
        if not H > 0:
            continue
        lu = (le_ - ls) / H
        lr = rad * r.scale
        rho = lr + r.br
        tb = np.dot(r.bc - ls, lu)
        if tb < -rho - e * DELTA or not le(np.sum((r.bc - ls) ** 2) - tb * tb, rho * rho, e):
            continue
        label = chain + r.label
        local = []
        if r.kind == 0 and r.count:
            a = r.tn @ lu
            ok = np.abs(a) >= 1e-6
            tt = np.sum((r.t0 - ls) * r.tn, axis=1) / np.where(ok, a, 1)
            ok &= (tt >= -e * DELTA) & le(tt, H, e)
            foot = ls + np.outer(tt, lu)
            ok &= inside_triangle(r, foot, lr, e)
            # As for contacts: a crossing beyond the radius from a small
            # triangle is found only where the clusters reach it.
            if e < 0:
                ok &= triangle_distance(r, foot) <= lr * (1 + 1e-6)
            local += [(tt[i], label, int(i)) for i in np.nonzero(ok)[0]]
        elif r.kind == 1 and r.nested >= 0:
            local += sweeps(worlds[r.nested], worlds, ls, le_, lr, e, label + "/")
        elif r.kind == 2:
            if H > 1e-8:
                t = sweep_point(ls, lu, r.bc, lr + r.br, H, e)
                if t is not None:
                    local.append((t, label, 0))
        elif r.kind == 3:
            t = sweep_box(ls, lr, le_, e)
            if t is not None:
                local.append((t, label, 0))
        elif r.kind in (4, 5) and H > 1e-8:
            for k in range(r.count):
                t = sweep_segment(ls, lu, r.sa[k], r.sb[k], lr + r.margin, H, e)
                if t is not None:
                    local.append((t, label, k))
        elif r.kind == 6 and H > 1e-8:
            for k in range(r.count):
                t = sweep_point(ls, lu, r.pts[k], lr + r.margin, H, e)
                if t is not None:
                    local.append((t, label, k))
        out += [(t * L / H, lab, el) for (t, lab, el) in local]
    return out


def record_kind(worlds, label):
    """The kind of the innermost record a label names ('n' marks nested)."""
    parts = label.split("/")
    w, i = parts[-1].split(".")
    return ("n" if len(parts) > 1 else "") + str(worlds[int(w)][int(i)].kind)


def offered(found):
    """What a refusing filter is offered: one offer per touching element,
    element 0 for every segment and point."""
    return Counter((label, 0 if v[3] in (4, 5, 6) else el) for (label, el), v in found.items())


def main():
    scenes, queries = parse(sys.argv[1])
    fails = 0
    counted = {"qp": 0, "qc": 0, "qs": 0, "start": 0}
    checked = {"qp": 0, "qc": 0, "qs": 0}
    hits = {"qp": 0, "qc": 0, "qs": 0}

    def fail(msg):
        nonlocal fails
        fails += 1
        if fails <= 20:
            print("FAIL:", msg)

    # Each tree node must enclose its record's bounding sphere carried into
    # the world's space: the walks trust it.
    for s, worlds in scenes.items():
        for w, records in worlds.items():
            for r in records:
                if r.nr < 0:
                    continue
                need = np.linalg.norm(r.rot, 2) * r.br
                off = np.linalg.norm(r.nc - (r.rot @ r.bc + r.pos))
                if off + need > r.nr * (1 + 1e-6) + 1e-6:
                    fail("scene %d record %s: node sphere %s %g does not enclose its bounds (%g needed)" %
                         (s, r.label, r.nc, r.nr, off + need))
    kinds_hit = Counter()
    for t in queries:
        kind, s = t[0], int(t[1])
        worlds = scenes[s]
        checked[kind] += 1
        if kind == "qp":
            p = np.array([float(a) for a in t[2:5]])
            rad = float(t[5])
            got = t[6] == "1"
            loose, tight = point_test(worlds[0], worlds, p, rad, 1), point_test(worlds[0], worlds, p, rad, -1)
            hits[kind] += got
            if loose != tight:
                counted[kind] += 1
            elif got != tight:
                fail("point %s r %g: world %d, numpy %d" % (p, rad, got, tight))
        elif kind == "qc":
            p = np.array([float(a) for a in t[2:5]])
            rad = float(t[5])
            got, label, element = t[6] == "1", t[7], int(t[8])
            pt = np.array([float(a) for a in t[9:12]])
            nn = np.array([float(a) for a in t[12:15]])
            n_offers = int(t[15])
            offers = Counter((t[16 + 2 * k], int(t[17 + 2 * k])) for k in range(n_offers))
            loose = contacts(worlds[0], worlds, p, rad, 1)
            tight = contacts(worlds[0], worlds, p, rad, -1)
            exact = contacts(worlds[0], worlds, p, rad, 0)
            hits[kind] += got
            near = set(loose) != set(tight)
            if near:
                counted[kind] += 1
            lo, hi = offered(tight), offered(loose)
            if not (lo <= offers and offers <= hi):
                fail("contact %s r %g: offered beyond numpy %s, numpy's not offered %s" %
                     (p, rad, sorted((offers - hi).elements()), sorted((lo - offers).elements())))
            if got != bool(exact) and not near:
                fail("contact %s r %g: world %d, numpy %d" % (p, rad, got, bool(exact)))
            if got:
                kinds_hit[record_kind(worlds, label)] += 1
                key = (label, element)
                if key not in loose:
                    fail("contact %s r %g: reported %s not touching" % (p, rad, key))
                elif key in exact and not exact[key][2]:
                    ep, en = exact[key][0], exact[key][1]
                    if np.max(np.abs(ep - pt)) > TOL * max(1, np.max(np.abs(ep))) or np.max(np.abs(en - nn)) > TOL:
                        fail("contact %s r %g at %s: point %s normal %s, numpy %s %s" % (p, rad, key, pt, nn, ep, en))
                else:
                    counted[kind] += 0 if near else 1
        else:
            s0 = np.array([float(a) for a in t[2:5]])
            e0 = np.array([float(a) for a in t[5:8]])
            rad = float(t[8])
            dist = float(t[9])
            got, label, element = t[10] == "1", t[11], int(t[12])
            hits[kind] += got
            loose = sweeps(worlds[0], worlds, s0, e0, rad, 1)
            tight = sweeps(worlds[0], worlds, s0, e0, rad, -1)
            exact = sweeps(worlds[0], worlds, s0, e0, rad, 0)
            dl = min((c[0] for c in loose), default=None)
            dt = min((c[0] for c in tight), default=None)
            if dl is not None and dl <= DELTA:
                # The sphere starts in contact: the world reports a distance
                # of zero or less, whichever overlapping shape it met last.
                counted["start"] += 1
                if not got or dist > TOL:
                    fail("swept %s->%s r %g starts in contact: world %d %g" % (s0, e0, rad, got, dist))
                continue
            if dt is None:
                if dl is not None:
                    counted[kind] += 1
                elif got:
                    fail("swept %s->%s r %g: world hit %s at %g, numpy none" % (s0, e0, rad, label, dist))
                continue
            if not got:
                fail("swept %s->%s r %g: world none, numpy %g" % (s0, e0, rad, dt))
                continue
            kinds_hit[record_kind(worlds, label)] += 1
            tol = TOL * max(1, abs(dt))
            if not (dl - tol <= dist <= dt + tol):
                fail("swept %s->%s r %g: world %g (%s %d), numpy %g..%g" % (s0, e0, rad, dist, label, element, dl, dt))
                continue
            if dt - dl > tol:
                counted[kind] += 1
            nearest = {(lab, el) for (d, lab, el) in loose if d <= dist + tol}
            if (label, element) not in nearest:
                fail("swept %s->%s r %g: world element %s %d not among the nearest %s" %
                     (s0, e0, rad, label, element, sorted(nearest)))
            del exact
    for k in ("qp", "qc", "qs"):
        print("%s: %d queries, %d hits, %d counted (within %g of a threshold, or only in the angle rule's widening)"
              % (k, checked[k], hits[k], counted[k], DELTA))
    print("swept starting in contact: %d" % counted["start"])
    print("contacts and sweeps reported by kind of record hit: %s" % dict(sorted(kinds_hit.items())))
    print("%d disagreements" % fails)
    return 1 if fails else 0


if __name__ == "__main__":
    sys.exit(main())
