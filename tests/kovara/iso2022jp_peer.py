#!/usr/bin/env python3
"""ISO-2022-JP texts and their decoding by Python's iso2022_jp codec.

    iso2022jp_peer.py generate DIR COUNT   writes DIR/<n>.jis and DIR/<n>.expected
    iso2022jp_peer.py compare DIR COUNT    compares DIR/<n>.out and
                                           DIR/<n>.out.detected with DIR/<n>.expected

Text 0 holds every JIS X 0208 character that iso2022_jp decodes, in code
order, in lines of 40 between ESC $ B and ESC ( B.  The others are random
runs of two-byte characters after ESC $ B or ESC $ @, of ASCII after
ESC ( B (with line breaks and tabs), of JIS-Roman after ESC ( J, escapes
directly after one another, and texts that end in two-byte mode.  Every
text holds ESC $ B, so that detection must choose ISO-2022-JP as well.

The expected texts are Python's decoding, written as UTF-16 little-endian,
with two choices of the engine's own put in, each computed here:
- the engine's JIS X 0208 table is the system code page's (cp932): for the
  few codes where cp932 and iso2022_jp name different characters, cp932's
  is expected;
- ESC ( J switches back to single bytes read as they are: the JIS-Roman runs
  avoid 0x5C and 0x7E, which iso2022_jp reads as the yen sign and the
  overline.
"""
import random
import sys

ESC = b"\x1b"
TWO_BYTE = ESC + b"$B"
TWO_BYTE_1978 = ESC + b"$@"
ASCII = ESC + b"(B"
ROMAN = ESC + b"(J"


def jis_to_cp932(high, low):
    s1 = ((high + 1) >> 1) + (0x70 if high < 0x5F else 0xB0)
    s2 = low + (0x1F if high & 1 else 0x7E)
    if high & 1 and s2 >= 0x7F:
        s2 += 1
    return bytes([s1, s2])


def table():
    """The decodable JIS X 0208 codes and iso2022_jp -> cp932 substitutions."""
    codes = []
    substitutions = {}
    for high in range(0x21, 0x7F):
        for low in range(0x21, 0x7F):
            try:
                peer = (TWO_BYTE + bytes([high, low])).decode("iso2022_jp")
            except UnicodeDecodeError:
                continue
            codes.append(bytes([high, low]))
            try:
                ours = jis_to_cp932(high, low).decode("cp932")
            except UnicodeDecodeError:
                ours = peer
            if ours != peer:
                substitutions[ord(peer)] = ord(ours)
    return codes, substitutions


def random_text(rng, codes):
    parts = []
    if rng.random() < 0.3:
        parts.append(bytes(rng.choice(b"abc xyz\n") for _ in range(rng.randint(1, 8))))
    segments = rng.randint(1, 12)
    kinds = ["two", "two1978", "ascii", "roman", "double"]
    chosen = [rng.choice(kinds) for _ in range(segments)]
    if "two" not in chosen and "double" not in chosen:
        chosen[rng.randrange(segments)] = "two"
    for kind in chosen:
        n = rng.randint(1, 30)
        if kind in ("two", "two1978", "double"):
            if kind == "double":
                parts.append(ASCII)
            parts.append(TWO_BYTE if kind != "two1978" else TWO_BYTE_1978)
            parts.append(b"".join(rng.choice(codes) for _ in range(n)))
        elif kind == "ascii":
            printable = bytes(range(0x20, 0x7F)) + b"\n\t\r"
            parts.append(ASCII + bytes(rng.choice(printable) for _ in range(n)))
        else:
            roman = bytes(b for b in range(0x20, 0x7F) if b not in (0x5C, 0x7E))
            parts.append(ROMAN + bytes(rng.choice(roman) for _ in range(n)))
    if rng.random() < 0.7:
        parts.append(ASCII)
    return b"".join(parts)


def generate(folder, count):
    codes, substitutions = table()
    rng = random.Random(2022)
    texts = []
    lines = [TWO_BYTE + b"".join(codes[i:i + 40]) + ASCII + b"\n" for i in range(0, len(codes), 40)]
    texts.append(b"".join(lines))
    while len(texts) < count:
        texts.append(random_text(rng, codes))
    for n, data in enumerate(texts):
        expected = data.decode("iso2022_jp").translate(substitutions)
        with open("%s/%d.jis" % (folder, n), "wb") as f:
            f.write(data)
        with open("%s/%d.expected" % (folder, n), "wb") as f:
            f.write(expected.encode("utf-16-le"))
    print("%d texts, %d JIS X 0208 characters in text 0; cp932 characters expected for %s"
          % (count, len(codes), ", ".join("0x%04X" % c for c in sorted(substitutions))))


def compare(folder, count):
    failed = 0
    for n in range(count):
        with open("%s/%d.expected" % (folder, n), "rb") as f:
            expected = f.read().decode("utf-16-le")
        for suffix in ("out", "out.detected"):
            path = "%s/%d.%s" % (folder, n, suffix)
            try:
                with open(path, "rb") as f:
                    got = f.read().decode("utf-16-le", "surrogatepass")
            except OSError:
                print("FAILED: %s was not written" % path)
                failed = 1
                continue
            if got != expected:
                at = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b),
                          min(len(got), len(expected)))
                print("FAILED: %s differs at unit %d: %r, iso2022_jp %r"
                      % (path, at, got[at:at + 8], expected[at:at + 8]))
                failed = 1
    if not failed:
        print("agree: %d texts, named and detected" % count)
    return failed


def main():
    mode, folder, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == "generate":
        generate(folder, count)
        return 0
    return compare(folder, count)


if __name__ == "__main__":
    sys.exit(main())
