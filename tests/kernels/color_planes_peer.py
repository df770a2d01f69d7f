#!/usr/bin/env python3
"""Peer of color_planes_peer_test.sh: numpy recomputes the plane conversion.

  color_planes_peer.py FILE

FILE holds one element a line as color_planes_peer_dump writes it: three
inputs and three results, float32 bits in hexadecimal.  Each row's sum is
evaluated in float64 in the written order and rounded once to float32; the
engine's results must agree bit for bit.
"""
import sys

import numpy as np


def main():
    rows = np.array([[int(w, 16) for w in line.split()] for line in open(sys.argv[1]) if line.strip()],
                    dtype=np.uint32)
    if rows.size == 0:
        print("FAILED: no rows")
        return 1
    values = rows.view(np.float32).astype(np.float64)
    x1, x2, x3 = values[:, 0], values[:, 1], values[:, 2]
    expected = np.stack([
        ((0.2916666666666667 * x3 + 0.5833333333333334 * x2) + 0.125 * x1),
        ((-0.3333333333333333 * x2 - 0.16666666666666666 * x3) + 0.5 * x1),
        ((0.4722222222222222 * x3 - 0.3888888888888889 * x2) - 0.08333333333333333 * x1),
    ], axis=1).astype(np.float32).view(np.uint32)
    bad = np.nonzero(np.any(expected != rows[:, 3:], axis=1))[0]
    for i in bad[:10]:
        print("row %d: engine %s, numpy %s" % (i, rows[i, 3:], expected[i]))
    print("%d rows, %d differ" % (len(rows), len(bad)))
    return 1 if len(bad) else 0


if __name__ == "__main__":
    sys.exit(main())
