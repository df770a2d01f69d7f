#!/usr/bin/env python3
"""The instance-list block against struct and base64 alone.

    instancing_peer.py write CASES     the cases for instancing_peer_dump
    instancing_peer.py check CASES OUT compares what the helper read

Blocks: 20 bytes of count 0 and 91 bytes refused, 92 bytes of count 1
taken, count 2 in 92 bytes refused, tag 255 refused, a count whose 32-bit
product with 72 wraps refused; line breaks and spaces between groups read
as if absent; a foreign character keeps the bytes before it and the block
is judged by their length; 1,000 random instances decode to the same
floats and words, and the helper's stored text decodes (b64decode) to the
same bytes.  Under an instance rotation of 90 degrees about z and a zoom of
(2, 3, 4) the stored text still carries the base orientations, and after a
bake it carries base x P (numpy, float32).
"""
import base64
import random
import struct
import sys

import numpy as np


def block(count, entries, tag=256):
    out = struct.pack("<5I", tag, 0, 4 + 72 * len(entries), 0, count)
    for matrix, mul, add in entries:
        out += struct.pack("<16f2I", *matrix, mul, add)
    return out


def entry(rng):
    m = [rng.uniform(-10, 10) for _ in range(12)] + [0.0, 0.0, 0.0, 1.0]
    m = list(np.array(m, dtype=np.float32))
    return (m, rng.getrandbits(32), rng.getrandbits(24))


def cases():
    rng = random.Random(220)
    one = [entry(rng)]
    two = [entry(rng), entry(rng)]
    many = [entry(rng) for _ in range(1000)]
    text2 = base64.b64encode(block(2, two)).decode()
    broken = "^".join(text2[i:i + 76] for i in range(0, len(text2), 76))
    broken = "~~" + broken.replace("^", "^~")
    cut = 92 // 3 * 4 + 4
    c = {
        "empty20": (block(0, []), 0),
        "short91": (block(1, one)[:91], 0),
        "one92": (block(1, one), 1),
        "two_in_92": (block(2, one), 0),
        "tag255": (block(1, one, 255), 0),
        "wrapping": (block(0x38E38E39, one), 0),
        "many": (block(1000, many), 1000),
        "turned": (block(2, two), 2),
        "baked": (block(2, two), 2),
    }
    lines = [(name, base64.b64encode(b).decode(), n, b) for name, (b, n) in c.items()]
    lines.append(("broken", broken, 2, block(2, two)))
    # Cut inside the second entry: count 2 no longer fits.
    lines.append(("cut_two", text2[:cut] + "*" + text2[cut:], 0, None))
    # Count 1 with a second entry cut off: still fits.
    text1 = base64.b64encode(block(1, two)).decode()
    lines.append(("cut_one", text1[:128] + "!" + text1[128:], 1, None))
    return lines


def rotation_zoom():
    h = np.pi / 4
    w, z = np.cos(h), np.sin(h)
    r = np.array([[w * w - z * z, -2 * w * z, 0], [2 * w * z, w * w - z * z, 0], [0, 0, w * w + z * z]])
    return r @ np.diag([2.0, 3.0, 4.0])


def main():
    if sys.argv[1] == "write":
        with open(sys.argv[2], "w") as f:
            for name, text, _, _ in cases():
                f.write(f"{name} {text}\n")
        return 0
    expected = {name: (n, b) for name, _, n, b in cases()}
    failures = 0
    seen = 0
    with open(sys.argv[3]) as f:
        for line in f:
            fields = line.split()
            name, count = fields[0], int(fields[1])
            n, original = expected[name]
            seen += 1
            if count != n:
                print(f"{name}: {count} instances, expected {n}")
                failures += 1
                continue
            if n == 0:
                continue
            words = [int(x, 16) for x in fields[2:2 + 18 * n]]
            stored = base64.b64decode(fields[2 + 18 * n])
            decoded = struct.unpack(f"<{18 * n}I", struct.pack(f"<{18 * n}I", *words))
            floats = np.frombuffer(struct.pack(f"<{18 * n}I", *decoded), dtype=np.float32).reshape(n, 18)
            if original is None:
                continue
            entries = np.frombuffer(original[20:20 + 72 * n], dtype=np.float32).reshape(n, 18)
            raw = np.frombuffer(original[20:20 + 72 * n], dtype=np.uint32).reshape(n, 18)
            got_words = np.array(words, dtype=np.uint32).reshape(n, 18)
            if name in ("turned", "baked"):
                p = rotation_zoom()
                for e in range(n):
                    want = entries[e, :16].reshape(4, 4).astype(np.float64)
                    want[:3, :3] = want[:3, :3] @ p
                    if not np.allclose(floats[e, :16].reshape(4, 4), want, atol=1e-4):
                        print(f"{name}: instance {e} is not base x P")
                        failures += 1
                if name == "turned" and stored != original:
                    print(f"{name}: the stored text does not carry the base orientations")
                    failures += 1
                if name == "baked":
                    baked = np.frombuffer(stored[20:], dtype=np.float32).reshape(n, 18)
                    if not np.allclose(baked[:, :16], floats[:, :16], atol=1e-5):
                        print(f"{name}: the baked text does not carry base x P")
                        failures += 1
                continue
            if not np.array_equal(got_words, raw):
                print(f"{name}: decoded instances differ from the block")
                failures += 1
            if stored != original:
                print(f"{name}: the stored text decodes to other bytes")
                failures += 1
    if seen != len(expected):
        print(f"{seen} cases answered of {len(expected)}")
        failures += 1
    print(f"{len(expected) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
