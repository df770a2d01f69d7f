#!/usr/bin/env python3
"""Reference for xml_read_bench: Python's xml.etree reads the same document.

    xml_etree_reference.py FILE

The bytes are read first; each round parses them into a tree, and the best
of five rounds counts, as in the engine's benchmark.  Prints the speed and a
line "etree_mb_per_s VALUE" that tools/bench.sh reads.
"""
import sys
import time
import xml.etree.ElementTree as ET

ROUNDS = 5


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    best = None
    for _ in range(ROUNDS):
        start = time.perf_counter()
        root = ET.fromstring(data)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
        del root
    megabytes = len(data) / 1048576.0
    print("  xml.etree.ElementTree.fromstring: %.6f s (%.1f MB/s)" % (best, megabytes / best))
    print("etree_mb_per_s %.3f" % (megabytes / best))


if __name__ == "__main__":
    main()
