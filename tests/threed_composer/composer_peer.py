#!/usr/bin/env python3
"""Recomputes the cases composer_peer_dump wrote: the colour packing with
numpy's float32, rint and clip (bit-exact), the keyframe easing by its
formula (1e-12), the natural spline against scipy's CubicSpline with
natural ends (1e-9 relative) and the windowed spline by a transcription of
its six-knot windows and their overwrite order; the rotation sequencer's
baked samples against scipy's Slerp of Rotation.from_matrix (1e-12), with
the shortcut to the first keyframe when the squared dot of the keyframes'
quaternions is at least 0.9999999999; a keyframe inserted between two of a
kind-4 vector sequencer against de Casteljau's halving with numpy (1e-12
relative).  Its etree mode reads the sequencer elements the helper wrote
with xml.etree.ElementTree, checks their form and writes them again with
ElementTree for the helper to read back.

    composer_peer.py CASES
    composer_peer.py etree SEQUENCERS COPY
"""
import struct
import sys
import xml.etree.ElementTree as ET

import numpy as np

try:
    from scipy.interpolate import CubicSpline
except ImportError:  # the spline cases are then checked by the transcription only
    CubicSpline = None
try:
    from scipy.spatial.transform import Rotation, Slerp
except ImportError:  # the rotation cases are then left out
    Rotation = Slerp = None


def double(h):
    return struct.unpack(">d", bytes.fromhex(h))[0]


def single(h):
    return struct.unpack(">f", bytes.fromhex(h))[0]


def natural(x, y):
    """The segments (a, b, c, d, x0) of the natural spline, by a dense solve."""
    n = len(x)
    if n == 1:
        return [(0.0, 0.0, 0.0, y[0], x[0])]
    if n == 2:
        return [(0.0, 0.0, (y[1] - y[0]) / (x[1] - x[0]), y[0], x[0])]
    m = n - 2
    a = np.zeros((m, m))
    r = np.zeros(m)
    for row in range(m):
        i = row + 1
        if row > 0:
            a[row, row - 1] = x[i] - x[i - 1]
        a[row, row] = 2 * (x[i + 1] - x[i - 1])
        if row + 1 < m:
            a[row, row + 1] = x[i + 1] - x[i]
        r[row] = 6 * ((y[i + 1] - y[i]) / (x[i + 1] - x[i]) - (y[i] - y[i - 1]) / (x[i] - x[i - 1]))
    moments = np.concatenate(([0.0], np.linalg.solve(a, r), [0.0]))
    segments = []
    for i in range(n - 1):
        h = x[i + 1] - x[i]
        m0, m1 = moments[i], moments[i + 1]
        segments.append(((m1 - m0) / (6 * h), m0 * 0.5, (y[i + 1] - y[i]) / h - (2 * m0 + m1) * h / 6, y[i], x[i]))
    segments.append((0.0, 0.0, 0.0, y[n - 1], x[n - 1]))
    return segments


def windowed(x, y):
    n = len(x)
    if n <= 5:
        return natural(x, y)
    segments = [None] * n
    for w in range(n - 5):
        window = natural(x[w:w + 6], y[w:w + 6])
        for j in range(0 if w == 0 else 2, 6):
            segments[w + j] = window[j]
    return segments


def units(text):
    # A word written as four hex digits per UTF-16 code unit, as the list of
    # those units; Python's own sorted() of these lists is the reference.
    return [int(text[i:i + 4], 16) for i in range(0, len(text), 4)]


def close(a, b, rel):
    return abs(a - b) <= rel * max(1.0, abs(a), abs(b))


def check_slerp(values):
    """The baked matrices of two keyframes at 0 and n, at every frame."""
    n = int(values[0], 16)
    m = np.array([double(v) for v in values[1:]]).reshape(-1, 3, 3)
    keys, got = m[:2], m[2:]
    if len(got) != n + 1:
        return f"{len(got)} samples for {n} frames"
    q = Rotation.from_matrix(keys).as_quat()
    if np.dot(q[0], q[1]) ** 2 >= 0.9999999999:
        want = np.repeat(keys[:1], n + 1, axis=0)
    else:
        want = Slerp([0, n], Rotation.from_matrix(keys))(np.arange(n + 1)).as_matrix()
    worst = np.max(np.abs(got - want))
    return None if worst <= 1e-12 else f"n {n}: differs by {worst}"


def halves(p0, p1, p2, p3):
    """De Casteljau's split of a cubic Bezier segment at t = 0.5."""
    a, b, c = (p0 + p1) / 2, (p1 + p2) / 2, (p2 + p3) / 2
    d, e = (a + b) / 2, (b + c) / 2
    mid = (d + e) / 2
    return [a, d, mid], [e, c, p3]


def check_split(values):
    """A kind-4 vector sequencer's values before and after an insertion."""
    keys, p = int(values[0], 16), int(values[1], 16)
    rest = values[2:]
    before_count = int(rest[0], 16)
    before = np.array([double(v) for v in rest[1:1 + 3 * before_count]]).reshape(-1, 3)
    rest = rest[1 + 3 * before_count:]
    after = np.array([double(v) for v in rest[1:]]).reshape(-1, 3)
    if before_count != 3 * keys or int(rest[0], 16) != 3 * keys + 3 or len(after) != 3 * keys + 3:
        return f"value counts {before_count} and {len(after)} for {keys} keys"
    v = list(before)
    if 1 <= p and 3 * p < len(v):
        left, right = halves(v[3 * p - 3], v[3 * p - 2], v[3 * p - 1], v[3 * p])
        want = v[:3 * p - 2] + left + right + v[3 * p + 1:]
    else:
        # Anywhere else three copies of the value at 3p, zero past the end.
        copy = v[3 * p] if 3 * p < len(v) else np.zeros(3)
        want = v[:3 * p] + [copy] * 3 + v[3 * p:]
    want = np.array(want)
    if not np.allclose(after, want, rtol=1e-12, atol=1e-12):
        return f"keys {keys} position {p}: {after.tolist()} against {want.tolist()}"
    # The split keeps the curve: both halves trace the old segment.
    if 1 <= p < keys:
        t = np.linspace(0, 1, 11)[:, None]
        def bezier(q0, q1, q2, q3, u):
            return (1 - u) ** 3 * q0 + 3 * u * (1 - u) ** 2 * q1 + 3 * u * u * (1 - u) * q2 + u ** 3 * q3
        old = bezier(*v[3 * p - 3:3 * p + 1], t)
        new_left = bezier(after[3 * p - 3], after[3 * p - 2], after[3 * p - 1], after[3 * p], t)
        new_right = bezier(after[3 * p], after[3 * p + 1], after[3 * p + 2], after[3 * p + 3], t)
        if not (np.allclose(new_left, bezier(*v[3 * p - 3:3 * p + 1], t / 2), atol=1e-9)
                and np.allclose(new_right, bezier(*v[3 * p - 3:3 * p + 1], (1 + t) / 2), atol=1e-9)):
            return f"keys {keys} position {p}: the halves leave the old curve {old.tolist()}"
    return None


BAKING = {0, 1, 2, 3, 4, 5, 6}
KINDS = {"signal", "selector", "linear", "spline", "bezier"}


def etree_copy(source, copy):
    """Checks the form of every sequencer element and writes the document
    again; the copy parsed once more must hold the same elements,
    attributes and texts."""
    problems = []
    root = ET.parse(source).getroot()
    cases = root.findall("case")
    if root.tag != "sequencers" or not cases:
        problems.append("no sequencer cases")
    for i, case in enumerate(cases):
        kind = int(case.get("type"))
        element = case.find("sequencer")
        keys = element.findall("keyframe") if element is not None else []
        frames = [int(k.get("frame")) for k in keys]
        if len(keys) != 5 or frames != sorted(frames):
            problems.append(f"case {i}: keyframes {frames}")
        if element.get("interpolation") not in KINDS:
            problems.append(f"case {i}: interpolation {element.get('interpolation')}")
        for k in keys:
            if "value" not in k.attrib or not {"in_speed", "out_speed", "flags"} <= set(k.attrib):
                problems.append(f"case {i}: keyframe {k.attrib}")
        # Kind 4 keeps an in-handle (handle0) before every keyframe but the
        # first and an out-handle (handle1) after each; the others none.
        handles = [("handle0" in k.attrib, "handle1" in k.attrib) for k in keys]
        if element.get("interpolation") == "bezier":
            want = [(j > 0, True) for j in range(len(keys))]
        else:
            want = [(False, False)] * len(keys)
        if handles != want:
            problems.append(f"case {i}: handles {handles}")
        sequence = element.find("sequence")
        if kind in BAKING:
            pieces = [p for p in (sequence.text or "").split("/") if p.strip()] if sequence is not None else []
            if sequence is None or int(sequence.get("duration")) != frames[-1] - frames[0] + 1 \
                    or int(sequence.get("first_frame")) != frames[0] or len(pieces) != frames[-1] - frames[0] + 1:
                problems.append(f"case {i}: samples")
    ET.ElementTree(root).write(copy, encoding="utf-8", xml_declaration=True)
    again = ET.parse(copy).getroot()

    def flat(node):
        return [(e.tag, dict(e.attrib), (e.text or "").strip()) for e in node.iter()]

    if flat(again) != flat(root):
        problems.append("the copy does not keep every element, attribute and text")
    for p in problems:
        print("etree", p)
    print(f"etree: {len(cases)} sequencer elements")
    return 1 if problems else 0


def main():
    if sys.argv[1] == "etree":
        return etree_copy(sys.argv[2], sys.argv[3])
    failures = 0
    counts = {}
    with open(sys.argv[1]) as cases:
        for line in cases:
            fields = line.split()
            name, values = fields[0], fields[1:]
            counts[name] = counts.get(name, 0) + 1
            if name == "rgb":
                c = np.array([double(v) for v in values[:3]]).astype(np.float32)
                packed = np.clip(np.rint(c), 0, 255).astype(np.uint32)
                want = int(packed[0]) << 16 | int(packed[1]) << 8 | int(packed[2])
                if want != int(values[3], 16):
                    failures += 1
                    print("rgb", c, hex(want), values[3])
            elif name == "words":
                # Unsigned UTF-16 code-unit order, a prefix first.
                words = [units(v) for v in values[1:]]
                if words != sorted(words) or not words:
                    failures += 1
                    print("words", values[0], "not in code-unit order")
            elif name == "order":
                a, b = units(values[0]), units(values[1])
                want = (a > b) - (a < b) + 1
                if want != int(values[2]):
                    failures += 1
                    print("order", values[0], values[1], want, values[2])
            elif name == "slerp" or name == "split":
                if name == "slerp" and Rotation is None:
                    continue
                problem = check_slerp(values) if name == "slerp" else check_split(values)
                if problem is not None:
                    failures += 1
                    print(name, problem)
            elif name == "ease":
                x, out, inn, got = double(values[0]), single(values[1]), single(values[2]), double(values[3])
                want = 3 * x * (1 - x) ** 2 * (out / 3) + 3 * x * x * (1 - x) * (1 - inn / 3) + x ** 3
                if abs(want - got) > 1e-12:
                    failures += 1
                    print("ease", x, out, inn, want, got)
            else:
                n = int(values[0], 16)
                x = [double(v) for v in values[1:1 + n]]
                y = [double(v) for v in values[1 + n:1 + 2 * n]]
                flat = [double(v) for v in values[1 + 2 * n:]]
                got = [flat[i:i + 5] for i in range(0, len(flat), 5)]
                want = natural(x, y) if name == "natural" else windowed(x, y)
                if len(got) != len(want):
                    failures += 1
                    print(name, n, "segment count", len(got), len(want))
                    continue
                for i, (g, w) in enumerate(zip(got, want)):
                    if not all(close(a, b, 1e-9) for a, b in zip(g, w)):
                        failures += 1
                        print(name, n, "segment", i, g, w)
                        break
                if name == "natural" and CubicSpline is not None and n >= 3:
                    reference = CubicSpline(x, y, bc_type="natural")
                    for i in range(n - 1):
                        # scipy's c rows: cubic, quadratic, linear, constant.
                        want = [reference.c[k][i] for k in range(4)]
                        if not all(close(a, b, 1e-9) for a, b in zip(got[i][:4], want)):
                            failures += 1
                            print("scipy", n, "segment", i, got[i], want)
                            break
                    t = np.linspace(x[0], x[-1], 7 * n)
                    segs = np.searchsorted(x, t, side="right") - 1
                    mine = []
                    for tt, s in zip(t, segs):
                        a, b, c, d, x0 = got[min(s, n - 1)]
                        u = tt - x0
                        mine.append(((a * u + b) * u + c) * u + d)
                    ref = reference(t)
                    if not all(close(a, b, 1e-9) for a, b in zip(mine, ref)):
                        failures += 1
                        print("scipy values", n)
    for name, count in sorted(counts.items()):
        print(f"{name}: {count} cases")
    if CubicSpline is None:
        print("scipy is not installed: the natural splines were checked against the dense solve only")
    if Rotation is None:
        print("scipy is not installed: the rotation sequencer's samples were not checked")
    if failures:
        print(f"FAILED: {failures} cases differ")
        return 1
    print("all cases agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
