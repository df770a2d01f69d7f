#!/usr/bin/env python3
"""Peer of csv_peer_test.sh: Python's csv module writes and reads CSV files.

  csv_peer.py generate DIR COUNT   writes DIR/N.csv (UTF-8) and DIR/N.ref
  csv_peer.py compare DIR COUNT    compares DIR/N.out with DIR/N.ref

A .ref holds one line per record as csv.reader gives it, in the form
csv_peer_read writes: result 0, the field count, then each field as the
upper-case hexadecimal of its UTF-16 little-endian units ('-' when empty).
"""
import csv
import io
import random
import sys

PIECES = ['a', 'b', 'xyz', ' ', ',', '"', '""', '\r\n', '\n', '\r', '\\', "'",
          '日本語', 'カタカナ', 'é', '\t', '1.5', '-', '  lead', 'trail  ']


def field(rnd):
    if rnd.random() < 0.15:
        return ''
    return ''.join(rnd.choice(PIECES) for _ in range(rnd.randint(1, 4)))


def dump(rows):
    lines = []
    for row in rows:
        parts = ['0', str(len(row))]
        for f in row:
            parts.append(f.encode('utf-16-le').hex().upper() or '-')
        lines.append(' '.join(parts) + '\n')
    return ''.join(lines)


def generate(folder, count):
    for n in range(count):
        rnd = random.Random(n)
        buf = io.StringIO(newline='')
        quoting = csv.QUOTE_ALL if n % 5 == 4 else csv.QUOTE_MINIMAL
        writer = csv.writer(buf, quoting=quoting,
                            lineterminator='\n' if n % 3 == 1 else '\r\n')
        rows = [[field(rnd) for _ in range(rnd.randint(1, 6))]
                for _ in range(rnd.randint(1, 30))]
        writer.writerows(rows)
        text = buf.getvalue()
        with open('%s/%d.csv' % (folder, n), 'w', encoding='utf-8', newline='') as f:
            f.write(text)
        # The reference is what csv.reader makes of the written file.
        read = list(csv.reader(io.StringIO(text, newline='')))
        with open('%s/%d.ref' % (folder, n), 'w', newline='') as f:
            f.write(dump(read))


def compare(folder, count):
    failed = 0
    for n in range(count):
        try:
            with open('%s/%d.out' % (folder, n), newline='') as f:
                got = f.read()
        except OSError:
            print('FAILED: no output for %d.csv' % n)
            failed = 1
            continue
        with open('%s/%d.ref' % (folder, n), newline='') as f:
            want = f.read()
        if got != want:
            print('FAILED: %d.csv read differently (csv module first):' % n)
            for a, b in zip(want.splitlines(), got.splitlines()):
                if a != b:
                    print('  ' + a + '\n  ' + b)
                    break
            failed = 1
    if not failed:
        print('agree: %d files' % count)
    return failed


if __name__ == '__main__':
    if sys.argv[1] == 'generate':
        generate(sys.argv[2], int(sys.argv[3]))
        sys.exit(0)
    sys.exit(compare(sys.argv[2], int(sys.argv[3])))
