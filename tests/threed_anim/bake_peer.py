#!/usr/bin/env python3
"""Peer of bake_peer_test.sh: numpy holds the illumination bake's draws and
hit counts against the analytic distribution.

  bake_peer.py DIRECTIONS PLANES

DIRECTIONS: the directions SampleDirection gave from a seed.  numpy replays
the generator (state * 251 + 9685387 modulo 2^32, theta from the upper 24
bits of the first step, phi from the second read as signed) and the
directions must agree within float rounding; theta must follow the CDF
1 - (1 - 2 theta / pi)^2 and phi the uniform law on [-pi, pi)
(Kolmogorov-Smirnov, p > 0.001).
PLANES: for each plane at height h the fraction of rays of length L and
sweep radius r that reached it must lie within 3 sigma of the analytic
P(cos theta >= (h - 2r) / L).
"""
import math
import sys

import numpy as np


def ks_pvalue(samples, cdf):
    x = np.sort(samples)
    n = len(x)
    f = cdf(x)
    d = max(np.max(np.arange(1, n + 1) / n - f), np.max(f - np.arange(0, n) / n))
    lam = (math.sqrt(n) + 0.12 + 0.11 / math.sqrt(n)) * d
    p = 0.0
    for k in range(1, 101):
        p += 2 * (-1) ** (k - 1) * math.exp(-2 * k * k * lam * lam)
    return min(max(p, 0.0), 1.0), d


def theta_cdf(t):
    return 1 - (1 - 2 * np.clip(t, 0, math.pi / 2) / math.pi) ** 2


def main():
    failures = []
    with open(sys.argv[1]) as f:
        head = f.readline().split()
        seed, count = int(head[1]), int(head[3])
        bits = np.array([[int(w, 16) for w in line.split()] for line in f], dtype=np.uint32)
    if bits.shape != (count, 3):
        print('direction file of the wrong shape', bits.shape)
        return 1
    d = bits.view(np.float32).astype(np.float64)

    # The generator replayed.
    states = np.empty(2 * count, dtype=np.uint64)
    s = seed
    for i in range(2 * count):
        s = (s * 251 + 9685387) & 0xFFFFFFFF
        states[i] = s
    first, second = states[0::2], states[1::2]
    v = (first >> np.uint64(8)).astype(np.float64) * 2.0 ** -24
    theta = (2 - 2 * np.sqrt(1 - v)) * math.pi / 4
    signed = second.astype(np.int64)
    signed[signed >= 2 ** 31] -= 2 ** 32
    phi = signed.astype(np.float64) * math.pi * 2.0 ** -31
    expected = np.stack([np.cos(phi) * np.sin(theta), np.sin(phi) * np.sin(theta), np.cos(theta)], axis=1)
    err = np.max(np.abs(expected - d))
    if err > 2e-6:
        failures.append('directions differ from the replayed generator by %g' % err)

    # The laws of the drawn directions.
    t = np.arccos(np.clip(d[:, 2], -1, 1))
    p_theta, d_theta = ks_pvalue(t, theta_cdf)
    p_phi, d_phi = ks_pvalue(np.arctan2(d[:, 1], d[:, 0]), lambda x: (x + math.pi) / (2 * math.pi))
    print('theta KS D=%.5f p=%.4f; phi KS D=%.5f p=%.4f' % (d_theta, p_theta, d_phi, p_phi))
    if p_theta <= 0.001:
        failures.append('theta does not follow its law (p=%g)' % p_theta)
    if p_phi <= 0.001:
        failures.append('phi is not uniform (p=%g)' % p_phi)

    with open(sys.argv[2]) as f:
        planes = [line.split() for line in f if line.startswith('plane')]
    if len(planes) == 0:
        failures.append('no plane cases')
    for row in planes:
        h, length, r = float(row[1]), float(row[2]), float(row[3])
        n, hits = int(row[4]), int(row[5])
        c = (h - 2 * r) / length
        p = float(theta_cdf(np.array([math.acos(min(max(c, -1), 1))]))[0])
        sigma = math.sqrt(max(p * (1 - p), 1e-12) / n)
        got = hits / n
        print('plane h=%g: hit fraction %.5f, analytic %.5f (sigma %.5f)' % (h, got, p, sigma))
        if abs(got - p) > 3 * sigma:
            failures.append('plane h=%g: %.5f against %.5f' % (h, got, p))

    for line in failures:
        print('FAIL', line)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
