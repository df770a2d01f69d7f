#!/usr/bin/env python3
"""Culling, sorting, camera-linked rotation and physics instancing against
numpy, written from the rules of the instance list and the physics
controller alone.

    instancing_view_peer.py write CASES     the cases for the helper
    instancing_view_peer.py check CASES OUT compares what the helper drew

Each case is one line of words: its kind, its name, then numbers.

cull: a scene camera (eye, view rotation, projection), an item transform
(M, q), culling near/far, offset and angle gap, and instances (translation
and opacity).  The helper prepares the render list; numpy finds the view
points v = V (M p + q - eye), keeps those within [near - offset, far +
offset] and, for "by_frustum", inside the four side planes through the eye
and the edges of the view rectangle pushed out by e sin(gap) (e = screen
distance x zoom; with screen distance 0 the rectangle test of the parallel
projection), then orders them as the selection sort does (leftmost largest
depth first) or puts the opaque ones first by the two-cursor partition.

camera: instances with base orientations under an instance rotation and
zoom, drawn with camera-linked rotation: each drawn 3x3 part is C R(q)
with column 0 scaled by |column 0| of base x P and columns 1 and 2 by
|column 1|.

contact: a point cloud reduced to at most 24 contact points, against a
transcription of the selection rule (highest score first, closeness by the
cosine to each chosen direction, the stop at a too-close record standing at
the next place).

actor: instances turned into actors with the item at a transform (M, q):
actor position M t + q, orientation R = M N (N the 3x3 part with unit
columns), scale the column lengths; then the actors are moved and turned
and the instance matrices written back as [M^-1 R(quat) diag(s) P |
M^-1 (x - q)].

rotor: the rotation controller turning by an angle about an axis vector:
Rodrigues' rotation about the normalised axis.

pushed: a multi_instance item at a transform (M, q) pushing its stored
instances into an instancing item: each arrives as [M A | M t + q].
"""
import math
import random
import sys

import numpy as np

f32 = np.float32


def words(values):
    return " ".join(repr(float(v)) for v in values)


def rotation(rng):
    """A random rotation matrix (from a random unit quaternion)."""
    q = np.array([rng.gauss(0, 1) for _ in range(4)])
    return quaternion_matrix(q / np.linalg.norm(q))


def quaternion_matrix(q):
    w, x, y, z = q
    return np.array([
        [w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y)],
        [2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x)],
        [2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z],
    ])


# Culling and sorting ----------------------------------------------------------------

def cull_case(rng, name, culling, sorting, screen, count, ties=False):
    cx, cy = rng.choice([(320.0, 240.0), (400.0, 300.0), (256.5, 192.0)])
    zoom, aspect = rng.choice([1.0, 1.5, 0.75]), rng.choice([1.0, 1.25])
    if screen == 0:
        zoom = rng.choice([0.5, 1.0])
    if ties:
        # Axis-aligned views and whole-number places: depths tie exactly.
        view = np.array([[1.0, 0, 0], [0, 0, -1.0], [0, 1.0, 0]])
        m = np.eye(3)
        eye, q = np.array([0.0, -200.0, 0.0]), np.array([0.0, 0.0, 0.0])
    else:
        view, m = rotation(rng), rotation(rng) * rng.uniform(0.5, 2.0)
        eye = np.array([rng.uniform(-50, 50) for _ in range(3)])
        q = np.array([rng.uniform(-50, 50) for _ in range(3)])
    near, far = 10.0, rng.choice([1500.0, 2500.0])
    offset, gap = rng.choice([0.0, 5.0, 20.0]), 0.1
    # Instances around the view direction: world points V^T w + eye, mapped
    # back through the item's transform.
    places = []
    for _ in range(count):
        if ties:
            w = np.array([rng.randint(-40, 40) * 10.0, rng.randint(-30, 30) * 10.0, rng.randint(0, 12) * 200.0])
        else:
            z = rng.uniform(-100, 3000)
            w = np.array([rng.uniform(-1.2, 1.2) * z * cx / 1000 + rng.uniform(-300, 300),
                          rng.uniform(-1.2, 1.2) * z * cy / 1000 + rng.uniform(-300, 300), z])
        p = np.linalg.solve(m, view.T @ w + eye - q)
        places.append([float(f32(c)) for c in p] + [rng.choice([255, 254, 253, 128, 0])])
    numbers = [culling, sorting, near, far, offset, gap, cx, cy, screen, zoom, aspect]
    numbers += list(eye) + list(view.reshape(9)) + list(m.reshape(9)) + list(q) + [count]
    for p in places:
        numbers += p
    return f"cull {name} " + words(numbers)


def selection_sort(keys):
    keys = list(keys)
    for i in range(len(keys) - 1):
        b = i
        for j in range(i + 1, len(keys)):
            if keys[j][0] > keys[b][0]:
                b = j
        keys[i], keys[b] = keys[b], keys[i]
    return keys


def side_planes(cx, cy, e, aspect, s):
    """Unit normals of the planes through the eye and the pushed-out edges
    of the view rectangle, pointing out of the view."""
    width, height = round(2 * cx), round(2 * cy)
    left, right = (0 - e * s - cx) * aspect / e, (width + e * s - cx) * aspect / e
    top, bottom = (0 - e * s - cy) / e, (height + e * s - cy) / e
    # Rays through the corners of the rectangle on the plane z = 1.
    tl, tr = np.array([left, top, 1.0]), np.array([right, top, 1.0])
    bl, br = np.array([left, bottom, 1.0]), np.array([right, bottom, 1.0])
    normals = [np.cross(tl, tr), np.cross(br, bl), np.cross(bl, tl), np.cross(tr, br)]
    inside = np.array([(left + right) / 2, (top + bottom) / 2, 1.0])
    out = []
    for n in normals:
        n = n / np.linalg.norm(n)
        out.append(-n if n @ inside > 0 else n)
    return out


def expect_cull(numbers):
    culling, sorting, near, far, offset, gap, cx, cy, screen, zoom, aspect = numbers[:11]
    eye = np.array(numbers[11:14])
    view = np.array(numbers[14:23]).reshape(3, 3)
    m = np.array(numbers[23:32]).reshape(3, 3)
    q = np.array(numbers[32:35])
    count = int(numbers[35])
    places = np.array(numbers[36:36 + 4 * count]).reshape(count, 4)
    planes = side_planes(cx, cy, screen * zoom, aspect, math.sin(gap)) if screen != 0 else None
    keys = []
    for i in range(count):
        v = view @ (m @ places[i, :3] + q - eye)
        if v[2] < near - offset or v[2] > far + offset:
            continue
        if culling == 2:
            if screen == 0:
                sx, r = v[0] * zoom / aspect + cx, offset * zoom / aspect
                sy, r2 = v[1] * zoom + cy, offset * zoom
                if 0 > sx + r or sx - r > round(2 * cx) or 0 > sy + r2 or sy - r2 > round(2 * cy):
                    continue
            elif any(n @ v > offset for n in planes):
                continue
        keys.append((f32(v[2]), i))
    opaque = count
    if sorting == 2:
        keys = selection_sort(keys)
    elif sorting == 1 and len(keys) > 1:
        is_opaque = [places[i, 3] >= 254 for _, i in keys]
        f, b = 0, len(keys) - 1
        while True:
            while f < b and is_opaque[f]:
                f += 1
            while f < b and not is_opaque[b]:
                b -= 1
            if f >= b:
                break
            keys[f], keys[b] = keys[b], keys[f]
            is_opaque[f], is_opaque[b] = is_opaque[b], is_opaque[f]
            f, b = f + 1, b - 1
        front = f + 1 if f == b and is_opaque[f] else f
        keys = keys[:front] + selection_sort(keys[front:])
        opaque = front
    return [i for _, i in keys], opaque


# Camera-linked rotation -------------------------------------------------------------

def camera_case(rng, name, count):
    qr = np.array([rng.gauss(0, 1) for _ in range(4)])
    qr /= np.linalg.norm(qr)
    zoom = [rng.uniform(0.5, 3) for _ in range(3)]
    c = rotation(rng)
    numbers = list(qr) + zoom + list(c.reshape(9)) + [count]
    for _ in range(count):
        base = rotation(rng) @ np.diag([rng.uniform(0.2, 5) for _ in range(3)])
        t = [rng.uniform(-50, 50), rng.uniform(-50, 50), rng.uniform(100, 900)]
        numbers += [float(f32(x)) for x in base.reshape(9)] + [float(f32(x)) for x in t]
    return f"camera {name} " + words(numbers)


def expect_camera(numbers):
    qr, zoom = np.array(numbers[0:4]), np.array(numbers[4:7])
    c = np.array(numbers[7:16]).reshape(3, 3)
    count = int(numbers[16])
    p = (quaternion_matrix(qr) @ np.diag(zoom)).astype(f32).astype(np.float64)
    k = (c.astype(f32).astype(np.float64) @ quaternion_matrix(qr).astype(f32).astype(np.float64))
    out = []
    for e in range(count):
        base = np.array(numbers[17 + 12 * e:17 + 12 * e + 9]).reshape(3, 3)
        stored = base @ p
        lengths = np.linalg.norm(stored, axis=0)
        out.append(k @ np.diag([lengths[0], lengths[1], lengths[1]]))
    return out


# Physics ----------------------------------------------------------------------------

def contact_case(rng, name, count):
    numbers = [count]
    for _ in range(count):
        d = np.array([rng.gauss(0, 1) for _ in range(3)])
        d *= rng.uniform(0.5, 3) / np.linalg.norm(d)
        numbers += [float(f32(x)) for x in d * np.array([2.0, 1.0, 0.5])]
    return f"contact {name} " + words(numbers)


def expect_contact(numbers):
    count = int(numbers[0])
    points = np.array(numbers[1:1 + 3 * count]).reshape(count, 3)
    records = []
    for i in range(count):
        length = math.sqrt(float(points[i] @ points[i]))
        records.append([i, length, 0.0 if length < 1e-8 else 1.0 / length, 0.0, length])
    chosen = 0
    k = 0
    while k < count and k <= 23:
        b = k
        for j in range(k + 1, count):
            if records[j][4] > records[b][4]:
                b = j
        if records[k][3] > 0.99999:
            break
        records[k], records[b] = records[b], records[k]
        chosen = k + 1
        d = points[records[k][0]]
        for j in range(k + 1, count):
            r = records[j]
            cosine = float(d @ points[r[0]]) * records[k][2] * r[2]
            if cosine > r[3]:
                r[3] = cosine
                r[4] = r[1] * min(1 - cosine, 1.0)
        k += 1
    if chosen == 0:
        return []
    radius = 0.001 * records[0][1]
    return [list(points[records[i][0]]) + [radius] for i in range(chosen)]


def actor_case(rng, name, count):
    m = rotation(rng)
    q = [rng.uniform(-10, 10) for _ in range(3)]
    numbers = list(m.reshape(9)) + q + [count]
    for _ in range(count):
        base = rotation(rng) @ np.diag([rng.uniform(0.5, 2) for _ in range(3)])
        t = [rng.uniform(-5, 5) for _ in range(3)]
        numbers += [float(f32(x)) for x in base.reshape(9)] + [float(f32(x)) for x in t]
        # Where the step leaves the actor: a position and a unit quaternion.
        turn = np.array([rng.gauss(0, 1) for _ in range(4)])
        numbers += [rng.uniform(-20, 20) for _ in range(3)] + [float(f32(x)) for x in turn / np.linalg.norm(turn)]
    return f"actor {name} " + words(numbers)


def expect_actor(numbers):
    m = np.array(numbers[0:9]).reshape(3, 3)
    q = np.array(numbers[9:12])
    count = int(numbers[12])
    made, written = [], []
    for e in range(count):
        at = 13 + 19 * e
        base = np.array(numbers[at:at + 9]).reshape(3, 3)
        t = np.array(numbers[at + 9:at + 12])
        x = np.array(numbers[at + 12:at + 15])
        turn = np.array(numbers[at + 15:at + 19])
        world = m @ base
        scale = np.linalg.norm(world, axis=0)
        made.append((m @ t + q, world / scale, scale))
        w3 = np.linalg.inv(m) @ quaternion_matrix(turn) @ np.diag(scale)
        written.append((w3, np.linalg.inv(m) @ (x - q)))
    return made, written


# Rotation controller and multi_instance --------------------------------------------

def rotor_case(rng, name):
    axis = [rng.uniform(-3, 3) for _ in range(3)]
    return f"rotor {name} " + words([rng.uniform(-180, 180)] + axis)


def expect_rotor(numbers):
    angle = math.radians(numbers[0])
    k = np.array(numbers[1:4])
    k /= np.linalg.norm(k)
    cross = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    return np.eye(3) * math.cos(angle) + math.sin(angle) * cross + (1 - math.cos(angle)) * np.outer(k, k)


def pushed_case(rng, name, count):
    m = rotation(rng)
    q = [rng.uniform(-10, 10) for _ in range(3)]
    numbers = list(m.reshape(9)) + q + [count]
    for _ in range(count):
        base = rotation(rng) @ np.diag([rng.uniform(0.5, 2) for _ in range(3)])
        numbers += [float(f32(x)) for x in base.reshape(9)] + [float(f32(rng.uniform(-20, 20))) for _ in range(3)]
    return f"pushed {name} " + words(numbers)


def expect_pushed(numbers):
    m = np.array(numbers[0:9]).reshape(3, 3)
    q = np.array(numbers[9:12])
    count = int(numbers[12])
    out = []
    for e in range(count):
        at = 13 + 12 * e
        base = np.array(numbers[at:at + 9]).reshape(3, 3)
        t = np.array(numbers[at + 9:at + 12])
        out.append(np.hstack([m @ base, (m @ t + q).reshape(3, 1)]))
    return out


# Files ------------------------------------------------------------------------------

def cases():
    rng = random.Random(220)
    out = [
        cull_case(rng, "frustum", 2, 0, 1000.0, 400),
        cull_case(rng, "frustum_sorted", 2, 2, 1000.0, 400),
        cull_case(rng, "frustum_wide", 2, 2, 600.0, 300),
        cull_case(rng, "frustum_transparent", 2, 1, 1000.0, 300),
        cull_case(rng, "parallel", 2, 2, 0.0, 300),
        cull_case(rng, "no_culling", 0, 2, 1000.0, 300),
        cull_case(rng, "by_z", 1, 0, 1000.0, 300),
        cull_case(rng, "ties_sorted", 2, 2, 1000.0, 500, ties=True),
        cull_case(rng, "ties_transparent", 0, 1, 1000.0, 500, ties=True),
        camera_case(rng, "camera", 40),
        contact_case(rng, "cloud", 300),
        contact_case(rng, "small_cloud", 10),
        actor_case(rng, "actors", 12),
        rotor_case(rng, "rotor_a"),
        rotor_case(rng, "rotor_b"),
        rotor_case(rng, "rotor_c"),
        pushed_case(rng, "pushed", 20),
    ]
    return out


def parse(line):
    fields = line.split()
    return fields[0], fields[1], [float(x) for x in fields[2:]]


def close(a, b, tolerance):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and np.allclose(a, b, rtol=tolerance, atol=tolerance)


def check_case(kind, name, numbers, answer):
    """Messages for what differs; empty when the helper agrees."""
    if kind == "cull":
        order, opaque = expect_cull(numbers)
        got_opaque, got = int(answer[0]), [int(x) for x in answer[1:]]
        problems = []
        if len(order) < 20:
            problems.append(f"only {len(order)} instances visible: the case shows little")
        if set(got) != set(order):
            problems.append(f"visible {len(got)}, numpy {len(order)}: "
                            f"extra {sorted(set(got) - set(order))[:8]}, missing {sorted(set(order) - set(got))[:8]}")
        elif got != order:
            problems.append("the drawing order differs")
        if got_opaque != opaque:
            problems.append(f"opaque count {got_opaque}, numpy {opaque}")
        return problems
    if kind == "camera":
        want = expect_camera(numbers)
        got = np.array(answer).reshape(-1, 3, 3)
        bad = [e for e in range(len(want)) if e >= len(got) or not close(got[e], want[e], 1e-5)]
        return [f"drawn 3x3 parts differ at {bad[:8]}"] if bad or len(got) != len(want) else []
    if kind == "contact":
        want = expect_contact(numbers)
        got = np.array(answer).reshape(-1, 4)
        if len(got) != len(want):
            return [f"{len(got)} contact points, the transcription {len(want)}"]
        return [] if close(got, want, 1e-6) else ["the contact points differ"]
    if kind == "actor":
        made, written = expect_actor(numbers)
        got = np.array(answer).reshape(-1, 3 + 4 + 3 + 12)
        problems = []
        if len(got) != len(made):
            return [f"{len(got)} actors, numpy {len(made)}"]
        for e, ((x, r, s), (w3, wt)) in enumerate(zip(made, written)):
            row = got[e]
            if not close(row[0:3], x, 1e-5):
                problems.append(f"actor {e}: position {row[0:3]} against {x}")
            if not close(quaternion_matrix(row[3:7]), r, 1e-5):
                problems.append(f"actor {e}: orientation differs")
            if not close(row[7:10], s, 1e-5):
                problems.append(f"actor {e}: scale {row[7:10]} against {s}")
            back = row[10:22].reshape(3, 4)
            if not close(back[:, :3], w3, 1e-4) or not close(back[:, 3], wt, 1e-4):
                problems.append(f"actor {e}: written-back matrix differs")
        return problems
    if kind == "rotor":
        return [] if close(answer, expect_rotor(numbers).reshape(9), 1e-9) else ["the rotation differs"]
    if kind == "pushed":
        want = expect_pushed(numbers)
        got = np.array(answer).reshape(-1, 3, 4)
        if len(got) != len(want):
            return [f"{len(got)} instances pushed, numpy {len(want)}"]
        bad = [e for e in range(len(want)) if not close(got[e], want[e], 1e-5)]
        return [f"pushed instances differ at {bad[:8]}"] if bad else []
    return [f"unknown kind {kind}"]


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "write":
        with open(sys.argv[2], "w") as f:
            for line in cases():
                f.write(line + "\n")
        return 0
    if len(sys.argv) != 4 or sys.argv[1] != "check":
        print(__doc__)
        return 2
    expected = [parse(line) for line in open(sys.argv[2])]
    answers = {}
    for line in open(sys.argv[3]):
        fields = line.split()
        if fields:
            answers[fields[0]] = [float(x) for x in fields[1:]]
    failures = 0
    for kind, name, numbers in expected:
        if name not in answers:
            print(f"{name}: no answer")
            failures += 1
            continue
        problems = check_case(kind, name, numbers, answers[name])
        for p in problems:
            print(f"{name}: {p}")
        failures += 1 if problems else 0
    print(f"{len(expected) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
