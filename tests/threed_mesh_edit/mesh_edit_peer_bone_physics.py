"""Peer of the bone space's spring step (mesh_edit_peer_test.sh).

  mesh_edit_peer.py bone_physics FILE   recomputes every dumped single step
                                        in float64 with numpy from its
                                        inputs and compares tip, velocity,
                                        inertia and rotation within 1e-9
                                        (relative above 1)

The step as the bone space runs it without a scene and without a parent
bone: inertia from the tip point under the previous and the current base
transform, the velocity in the bone's axes W = B1 * local matrix while the
stretch and bending springs act, back with W and damped by (1 - a)^dt, the
motion T += W^-1 (V dt), the length limits, the angle limit (a tip outside
the cone of half angle 180 - theta about the handle turned back onto it)
and the shortest rotation from the handle to the tip.
"""
import math

import numpy as np


def read_cases(path):
    cases, case = [], None
    with open(path) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            if parts[0] == 'case':
                case = {}
                cases.append(case)
            else:
                case[parts[0]] = np.array([float(x) for x in parts[1:]])
    return cases


def normalized(v):
    n = np.linalg.norm(v)
    return v / n if n > 0 else v


def rotation_between(a, b):
    la, lb = np.linalg.norm(a), np.linalg.norm(b)
    if not (la > 0) or not (lb > 0):
        return np.array([1.0, 0, 0, 0])
    u, v = a / la, b / lb
    c = float(u @ v)
    if c < -1 + 1e-12:
        other = np.array([1.0, 0, 0]) if abs(u[0]) < 0.9 else np.array([0, 1.0, 0])
        axis = normalized(np.cross(u, other))
        return np.array([0.0, axis[0], axis[1], axis[2]])
    axis = np.cross(u, v)
    q = np.array([1 + c, axis[0], axis[1], axis[2]])
    return q / np.linalg.norm(q)


def step(case):
    H = case['h']
    a, s, e, lo, hi, hd, f, theta, r, mu = case['p']
    B0, P0 = case['b0'][:9].reshape(3, 3), case['b0'][9:]
    B1, P1 = case['b1'][:9].reshape(3, 3), case['b1'][9:]
    lp, lm = case['lp'], case['lm'][:9].reshape(3, 3)
    T, V, dt = case['t'].copy(), case['v'].copy(), case['dt'][0]
    k = 60 * dt
    l0 = np.linalg.norm(H)
    point = lp + T
    inertia = ((B0 @ point + P0) - (B1 @ point + P1)) / dt
    V = V + inertia * f
    W = B1 @ lm
    Winv = np.linalg.inv(W)
    V = Winv @ V
    l = np.linalg.norm(T)
    if l > 0:
        u = T / l
    elif l0 > 0:
        u = H / l0
    else:
        u = np.zeros(3)
    if l < l0:
        d, stiffness = l0 * lo, k * s
    else:
        d, stiffness = l0 * hi, k * e
    if (l < l0 and l <= d) or (l >= l0 and l >= d):
        T = u * d
        push = (l0 - d) * stiffness
    else:
        push = (l0 - l) * stiffness
    V = V + u * push
    damping = (1 - a) ** dt
    c = damping * min(0.99, max(0.0, hd)) * k
    V = V - (T - H) * (c / dt)
    V = (W @ V) * damping
    T = T + Winv @ (V * dt)
    l = np.linalg.norm(T)
    if l < l0 * lo and l > 0:
        T = T * (l0 * lo / l)
    elif l > l0 * hi:
        T = T * (l0 * hi / l)
    lt = np.linalg.norm(T)
    if theta > 0 and lt > 0:
        phi = (180.0 - theta) * math.pi / 180.0
        h = H / l0 if l0 > 0 else H
        t = T / lt
        ht = float(h @ t)
        if ht < math.cos(phi):
            p = t - h * ht
            if not (np.linalg.norm(p) > 0):
                other = np.array([1.0, 0, 0]) if abs(h[0]) < 0.9 else np.array([0, 1.0, 0])
                p = np.cross(h, other)
            p = normalized(p)
            T = (p * math.sin(phi) + h * math.cos(phi)) * lt
    return T, V, inertia, rotation_between(H, T)


def close(a, b):
    return np.all(np.abs(a - b) <= 1e-9 * np.maximum(1.0, np.abs(b)))


def check_bone_physics(path):
    cases = read_cases(path)
    if not cases:
        print('bone_physics: no cases')
        return False
    ok = True
    for i, case in enumerate(cases):
        T, V, inertia, q = step(case)
        for name, mine in (('rt', T), ('rv', V), ('ri', inertia), ('rq', q)):
            if not close(case[name], mine):
                print('bone_physics case %d %s: engine %s peer %s' % (i, name, case[name], mine))
                ok = False
    if ok:
        print('bone_physics: %d steps agree' % len(cases))
    return ok
