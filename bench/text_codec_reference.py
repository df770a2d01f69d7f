#!/usr/bin/env python3
"""Reference for text_codec_bench: Python's csv module and binascii on the
same file.

    text_codec_reference.py FILE

The bytes are read and decoded first; each round reads every record with
csv.reader, hexlifies the bytes and unhexlifies the result; the best of three
rounds counts, as in the engine's benchmark.  Prints the speeds and the
lines "csv_mb_per_s", "hex_encode_mb_per_s" and "hex_decode_mb_per_s" that
tools/bench.sh reads.
"""
import binascii
import csv
import io
import sys
import time

ROUNDS = 3


def best_of(action):
    best = None
    for _ in range(ROUNDS):
        start = time.perf_counter()
        action()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    text = data.decode("utf-8")
    megabytes = len(data) / 1048576.0

    def read_all():
        for _ in csv.reader(io.StringIO(text, newline="")):
            pass

    hexed = binascii.hexlify(data).upper()
    csv_time = best_of(read_all)
    encode_time = best_of(lambda: binascii.hexlify(data).upper())
    decode_time = best_of(lambda: binascii.unhexlify(hexed))
    print("  csv.reader: %.6f s (%.1f MB/s)" % (csv_time, megabytes / csv_time))
    print("  binascii.hexlify: %.6f s (%.1f MB/s)" % (encode_time, megabytes / encode_time))
    print("  binascii.unhexlify: %.6f s (%.1f MB/s)" % (decode_time, megabytes / decode_time))
    print("csv_mb_per_s %.3f" % (megabytes / csv_time))
    print("hex_encode_mb_per_s %.3f" % (megabytes / encode_time))
    print("hex_decode_mb_per_s %.3f" % (megabytes / decode_time))


if __name__ == "__main__":
    main()
