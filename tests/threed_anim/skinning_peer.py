#!/usr/bin/env python3
"""Peer of skinning_peer_test.sh: numpy recomputes the helper's records.

  skinning_peer.py FILE

FILE holds one record a line as skinning_peer_dump writes it: "model B V",
then B "bone" records (global matrix and position, relative and inverse
mesh matrices) and V "vertex" records (position, the B weights, the
position skinned with what the model sent).  Each bone's matrix is
T := relative @ [R | p] @ inverse, divided by T[3, 3]; the skinned vertex
is the weighted sum over the bones of T[:3, :3] v + T[:3, 3].  They must
agree within float rounding (1e-4, relative to the coordinates' size).
"""
import struct
import sys

import numpy as np

TOL = 1e-4


def decode(word):
    return struct.unpack('<d', struct.pack('<Q', int(word, 16)))[0]


def main(path):
    with open(path) as f:
        lines = [line.split() for line in f if line.strip()]
    at = 0
    models = 0
    failures = 0
    worst = 0.0
    while at < len(lines):
        head = lines[at]
        at += 1
        if head[0] != 'model':
            print('unexpected record', head[0])
            return 1
        n_bones, n_vertices = (int(decode(w)) for w in head[1:3])
        matrices = []
        for _ in range(n_bones):
            values = [decode(w) for w in lines[at][1:]]
            at += 1
            r = np.array(values[0:9]).reshape(3, 3)
            p = np.array(values[9:12])
            m = np.identity(4)
            m[:3, :3] = r
            m[:3, 3] = p
            rel = np.array(values[12:28]).reshape(4, 4)
            inv = np.array(values[28:44]).reshape(4, 4)
            t = rel @ m @ inv
            matrices.append(t / t[3, 3])
        for _ in range(n_vertices):
            values = [decode(w) for w in lines[at][1:]]
            at += 1
            v = np.array(values[0:3])
            weights = values[3:3 + n_bones]
            got = np.array(values[3 + n_bones:6 + n_bones])
            want = np.zeros(3)
            for b, w in enumerate(weights):
                want += w * (matrices[b][:3, :3] @ v + matrices[b][:3, 3])
            scale = max(1.0, float(np.max(np.abs(want))))
            err = float(np.max(np.abs(got - want))) / scale
            worst = max(worst, err)
            if err > TOL:
                failures += 1
                if failures <= 5:
                    print('model', models, 'vertex differs:', got, 'numpy', want)
        models += 1
    print('skinning peer: %d models, worst relative error %.3g' % (models, worst))
    if models == 0:
        print('no models')
        return 1
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
