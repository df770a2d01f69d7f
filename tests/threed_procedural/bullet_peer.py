#!/usr/bin/env python3
"""Peer of procedural_peer_test.sh for bullets.

  bullet_peer.py volleys FILE
      each "odd_x_way" and "event_x_way" volley of a moved, rotated and
      zoomed battery against numpy: the world direction M d turned about
      the normal of the plane of M d and M s by k times the angle between d
      and s (0, +1, -1, +2, -2, ... for the odd pattern, +1, -1, +3, -3, ...
      for the even one), times the speed, every bullet at the battery's
      position; the world matrix a rotation times the uniform zoom; the
      volley sizes 1 + 2 floor((n - 1) / 2) and 2 floor(n / 2); within 1e-9
  bullet_peer.py sweeps FILE
      each free bullet swept from P to P + V against the world's sphere:
      a hit exactly when numpy's segment-to-centre distance is below R + r,
      except that a bullet starting inside R + r and moving outward meets
      the surface from behind and does not hit (samples within 1e-4 of
      either boundary are not judged), a single
      record naming the sphere, the contact the swept centre at the first
      touch (P where the bullet starts inside) within 1e-4, on the sphere of
      radius R + r, the normal the unit vector from the centre to it within
      1e-4; grazing contacts (the chord's half length below 0.3, where
      single precision moves the first touch along the path) are held to
      the sphere, the path and the normal only; the box is never reported
"""
import sys

import numpy as np


def rotate(v, axis, angle):
    """Rodrigues: v turned about the unit axis by angle."""
    c, s = np.cos(angle), np.sin(angle)
    return v * c + np.cross(axis, v) * s + axis * np.dot(axis, v) * (1 - c)


def volleys(path):
    lines = [l.split() for l in open(path)]
    bad = 0
    cases = 0
    i = 0
    while i < len(lines):
        tag, odd, n, speed = lines[i][0], lines[i][1] == "0", int(lines[i][2]), float(lines[i][3])
        assert tag == "b"
        m = np.array([float(v) for v in lines[i + 1][1:]]).reshape(3, 3)
        o = np.array([float(v) for v in lines[i + 2][1:]])
        d = np.array([float(v) for v in lines[i + 3][1:]])
        s = np.array([float(v) for v in lines[i + 4][1:]])
        i += 5
        shots = []
        while i < len(lines) and lines[i][0] == "v":
            shots.append([float(v) for v in lines[i][1:]])
            i += 1
        shots = np.array(shots).reshape(-1, 6)
        cases += 1
        problems = []
        zoom = np.cbrt(np.linalg.det(m))
        if np.max(np.abs((m / zoom) @ (m / zoom).T - np.eye(3))) > 1e-9:
            problems.append("world matrix not a zoomed rotation")
        wd, ws = m @ d, m @ s
        axis = np.cross(wd, ws)
        axis /= np.linalg.norm(axis)
        alpha = np.arccos(np.clip(np.dot(d, s) / (np.linalg.norm(d) * np.linalg.norm(s)), -1, 1))
        if odd:
            ks = [0] + [k * sign for k in range(1, (n - 1) // 2 + 1) for sign in (1, -1)]
        else:
            ks = [k * sign for k in range(1, 2 * (n // 2), 2) for sign in (1, -1)]
        if len(shots) != len(ks):
            problems.append("%d bullets, %d expected" % (len(shots), len(ks)))
        else:
            v0 = wd / np.linalg.norm(wd) * speed
            for j, k in enumerate(ks):
                expected = rotate(v0, axis, k * alpha)
                if np.max(np.abs(shots[j, :3] - expected)) > 1e-9 * max(1.0, speed):
                    problems.append("bullet %d: %s, numpy %s" % (j, shots[j, :3].tolist(), expected.tolist()))
                if np.max(np.abs(shots[j, 3:] - o)) > 1e-9:
                    problems.append("bullet %d at %s, battery at %s" % (j, shots[j, 3:].tolist(), o.tolist()))
        if problems:
            bad += 1
            print("volley %d (%s, n %d): %s" % (cases - 1, "odd" if odd else "even", n, "; ".join(problems[:3])))
    print("volleys: %d cases, %d differ" % (cases, bad))
    return bad == 0 and cases > 0


def first_touch(p, v, c, rho):
    """Segment-to-centre distance and the swept centre at the first touch."""
    l = np.linalg.norm(v)
    u = v / l
    w = np.dot(c - p, u)
    t = np.clip(w, 0, l)
    dist = np.linalg.norm(p + u * t - c)
    if np.linalg.norm(p - c) <= rho:
        return dist, p, 0.0, l
    k = np.linalg.norm(p + u * w - c)
    kk = np.sqrt(max(0.0, rho * rho - k * k))
    return dist, p + u * (w - kk), kk, l


def sweeps(path):
    lines = [l.split() for l in open(path)]
    w = [float(v) for v in lines[0][1:]]
    c, big_r = np.array(w[0:3]), w[3]
    samples = []
    for l in lines[1:]:
        if l[0] == "s":
            samples.append(([float(v) for v in l[1:]], []))
        elif l[0] == "h":
            samples[-1][1].append([float(v) for v in l[1:]])
    bad = judged = hits = grazing = 0
    for index, (s, records) in enumerate(samples):
        p, v, r = np.array(s[0:3]), np.array(s[3:6]), s[6]
        rho = big_r + r
        dist, touch, kk, _ = first_touch(p, v, c, rho)
        problems = []
        inside = np.linalg.norm(p - c) <= rho
        facing = np.dot(p - c, v) / (np.linalg.norm(p - c) * np.linalg.norm(v))
        if abs(dist - rho) < 1e-4 or (inside and abs(facing) < 1e-4):
            continue
        judged += 1
        # A bullet that starts inside and moves outward meets the surface
        # from behind, which is no contact.
        expect_hit = dist < rho and (not inside or facing < 0)
        if expect_hit != bool(records):
            problems.append("hit %s, numpy distance %.9g against %.9g" % (bool(records), dist, rho))
        elif records:
            hits += 1
            if len(records) != 1 or int(records[0][6]) != 1:
                problems.append("records %s" % records)
            h, nrm = np.array(records[0][0:3]), np.array(records[0][3:6])
            if abs(np.linalg.norm(h - c) - rho) > 1e-4 and not inside:
                problems.append("contact %s off the sphere of radius %.9g" % (h.tolist(), rho))
            u = v / np.linalg.norm(v)
            off = (h - p) - u * np.dot(h - p, u)
            if np.linalg.norm(off) > 1e-4:
                problems.append("contact %s off the path" % h.tolist())
            own = (h - c) / np.linalg.norm(h - c)
            if np.max(np.abs(nrm - own)) > 1e-4:
                problems.append("normal %s, from the contact %s" % (nrm.tolist(), own.tolist()))
            if kk >= 0.3 or inside:
                if np.max(np.abs(h - touch)) > 1e-4:
                    problems.append("contact %s, numpy %s" % (h.tolist(), touch.tolist()))
                ref = (touch - c) / np.linalg.norm(touch - c)
                if np.max(np.abs(nrm - ref)) > 1e-4:
                    problems.append("normal %s, numpy %s" % (nrm.tolist(), ref.tolist()))
            else:
                grazing += 1
        if problems:
            bad += 1
            print("sweep %d: %s" % (index, "; ".join(problems)))
    print("sweeps: %d samples, %d judged, %d hits (%d grazing), %d differ" % (len(samples), judged, hits, grazing, bad))
    return bad == 0 and judged > 0.9 * len(samples) and hits > 0.25 * judged


if __name__ == "__main__":
    checks = {"volleys": volleys, "sweeps": sweeps}
    sys.exit(0 if checks[sys.argv[1]](sys.argv[2]) else 1)
