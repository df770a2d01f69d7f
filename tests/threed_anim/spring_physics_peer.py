#!/usr/bin/env python3
"""Peer of the spring-bone physics: steps the chains that
spring_physics_peer_dump wrote with a numpy transcription of the step
(IntegrateSpring, AimHandle and the walk down the chain, no collision) and
compares every state of every step with the engine's, to 1e-9 relative.

    spring_physics_peer.py CASES
"""
import math
import sys

import numpy as np

from peer_words import Reader, decode

TOL = 1e-9


def close(a, b):
    a = np.asarray(a, dtype=float)
    b = np.asarray(b, dtype=float)
    scale = np.maximum(1.0, np.maximum(np.abs(a), np.abs(b)))
    return bool(np.all(np.abs(a - b) <= TOL * scale))


def norm(v):
    return float(np.sqrt(v @ v))


def vector_rotation(f, t):
    """The rotation turning the direction of f onto that of t."""
    lf, lt = norm(f), norm(t)
    if lf == 0 or lt == 0:
        return np.eye(3)
    a, b = f / lf, t / lt
    axis = np.cross(a, b)
    s = norm(axis)
    c = float(a @ b)
    if s <= 1e-8:
        if c > 0:
            return np.eye(3)
        # A half turn about any axis normal to a.
        p = np.cross(a, [1.0, 0, 0])
        if norm(p) < 1e-6:
            p = np.cross(a, [0, 1.0, 0])
        p = p / norm(p)
        return 2 * np.outer(p, p) - np.eye(3)
    k = axis / s
    kx = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    return np.eye(3) + s * kx + (1 - c) * (kx @ kx)


def scale_along(v, s):
    """The scaling by s along the direction of v (the identity for a v not
    longer than 1e-8)."""
    lv = norm(v)
    if lv <= 1e-8:
        return np.eye(3)
    d = v / lv
    return np.eye(3) + (s - 1) * np.outer(d, d)


def aim_handle(h, t):
    """The local matrix of a full weight: the handle turned onto the tip and
    stretched to its length."""
    if norm(h) < 1e-10:
        return None
    r = vector_rotation(h, t)
    x = scale_along(t, norm(t) / norm(h))
    return r @ x


class Bone:
    def __init__(self, r):
        self.local = r.matrix()
        self.rest = r.vector()
        self.handle = r.vector()
        (self.attenuation, self.shrinkable, self.elasticity, self.min_stretch, self.max_stretch, self.hardness,
         self.effect, self.limited_angle, self.collision_radius, self.friction) = r.take(10)
        self.current = self.handle.copy()
        self.velocity = np.zeros(3)
        self.inertia = np.zeros(3)
        self.prev_inertia = np.zeros(3)
        self.parent_matrix = np.eye(3)
        self.parent_position = np.zeros(3)


def integrate(b, ctx, P, p, dt):
    world, world_pos, prev_world, prev_world_pos, acceleration, ambient = ctx
    n = 60.0 * dt
    att = min(1.0, max(0.0, b.attenuation))
    keep = (1.0 - att) ** dt
    W = P @ b.local
    J = P @ b.rest + p
    Wi = np.linalg.inv(W)
    v = ((prev_world @ b.parent_position + prev_world_pos) - (world @ p + world_pos)) / dt
    b.inertia = 0.125 * v + 0.875 * b.inertia
    d = b.inertia - b.prev_inertia
    b.prev_inertia = b.inertia.copy()
    b.parent_matrix = P.copy()
    b.parent_position = p.copy()
    b.velocity = b.velocity + (acceleration * dt + d) * b.effect
    T = b.handle
    lt = norm(T)
    lc = norm(b.current)
    if lc > 0:
        u = b.current / lc
    elif lt > 0:
        u = T / lt
    else:
        u = T
    vb = Wi @ b.velocity
    if lt > lc:
        lmin = lt * b.min_stretch
        k = n * b.shrinkable
        if lc > lmin:
            m = (lt - lc) * k
        else:
            b.current = u * lmin
            m = (lt - lmin) * k
    else:
        k = n * b.elasticity
        lmax = lt * b.max_stretch
        if lmax > lc:
            m = (lt - lc) * k
        else:
            b.current = u * lmax
            m = (lt - lmax) * k
    f = u * m
    h = min(0.99, max(0.0, b.hardness))
    c = keep * h * n
    vb = vb + f - (b.current - T) / dt * c
    b.velocity = W @ vb
    b.velocity = (b.velocity - ambient) * keep + ambient
    b.current = b.current + Wi @ (b.velocity * dt)
    l = norm(b.current)
    if l < b.min_stretch * lt:
        if l > 0:
            b.current = b.current / l * (b.min_stretch * lt)
    if l > b.max_stretch * lt:
        b.current = b.current * ((b.max_stretch * lt) / l)
    la = norm(b.current)
    if b.limited_angle > 0 and la > 0:
        t = T / lt if lt > 0 else T
        uu = b.current / la
        w = 1.0
        A = math.radians(180.0 - b.limited_angle * w * w)
        tu = float(t @ uu)
        if math.cos(A) > tu:
            s = uu - t * tu
            ls = norm(s)
            if ls > 0:
                s = s / ls
            b.current = s * (math.sin(A) * la) + t * (math.cos(A) * la)


def reset(bones):
    """The restart: each bone holds its parent's model frame of the pose."""
    P, p = np.eye(3), np.zeros(3)
    for b in bones:
        b.parent_matrix = P.copy()
        b.parent_position = p.copy()
        P, p = P @ b.local, P @ b.rest + p


def step(bones, ctx, dt):
    P, p = np.eye(3), np.zeros(3)
    for b in bones:
        integrate(b, ctx, P, p, dt)
        aimed = aim_handle(b.handle, b.current)
        if aimed is not None:
            b.local = aimed
        b.parent_matrix = P.copy()
        b.parent_position = p.copy()
        P, p = P @ b.local, P @ b.rest + p


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    lines = open(sys.argv[1]).read().splitlines()
    at = 0
    chains = steps_checked = 0
    failures = []
    while at < len(lines):
        head = lines[at].split()
        at += 1
        if head[0] != 'chain':
            failures.append('line %d: expected a chain' % at)
            break
        n, dt, nsteps = int(head[1]), decode(head[2]), int(head[3])
        bones = [Bone(Reader(lines[at + i].split()[1:])) for i in range(n)]
        at += n
        reset(bones)
        chains += 1
        failed = False
        for s in range(nsteps):
            r = Reader(lines[at].split()[1:])
            at += 1
            ctx = (r.matrix(), r.vector(), r.matrix(), r.vector(), r.vector(), r.vector())
            step(bones, ctx, dt)
            steps_checked += 1
            for i, b in enumerate(bones):
                engine = (r.vector(), r.vector(), r.vector(), r.vector(), r.matrix(), r.vector(), r.matrix())
                ours = (b.current, b.velocity, b.inertia, b.prev_inertia, b.parent_matrix, b.parent_position,
                        b.local)
                names = ('current handle', 'velocity', 'inertia', 'previous inertia', 'parent matrix',
                         'parent position', 'local matrix')
                for name, e, o in zip(names, engine, ours):
                    if not failed and not close(e, o):
                        failures.append('chain %d (n %d, dt %g) step %d bone %d: %s %s != %s' %
                                        (chains, n, dt, s, i, name, e.ravel(), o.ravel()))
                        failed = True
                # Carry on from the engine's state so one divergence is
                # reported once, not amplified.
                b.current, b.velocity, b.inertia, b.prev_inertia = engine[0], engine[1], engine[2], engine[3]
                b.parent_matrix, b.parent_position, b.local = engine[4], engine[5], engine[6]
    for f in failures[:20]:
        print(f)
    print('spring physics peer: %d chains, %d steps, %d failures' % (chains, steps_checked, len(failures)))
    return 1 if failures or chains == 0 else 0


if __name__ == '__main__':
    sys.exit(main())
