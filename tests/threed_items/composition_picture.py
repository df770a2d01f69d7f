#!/usr/bin/env python3
"""Checks the pictures of composition_picture_dump against numpy's
projection of the fixture's quads: every pixel farther than 1.5 px from a
projected edge is the colour of the quad that covers its centre (when that
quad is shown at the frame) or the background, within 2 per channel; the
two renderers agree within the same tolerance there.  Each picture is also
written as a PNG file into the folder.  A reference with a "skinned" part
gets its quads from numpy's linear blend skinning of the strip it
describes (`skinned_quads`), drawn as the general quadrilaterals they
become.

usage: composition_picture.py QUADS_JSON PICTURES_TXT FOLDER
"""
import json
import os
import struct
import sys
import zlib

import numpy as np

TOLERANCE = 2
MARGIN = 1.5


def channels(words):
    return np.stack([(words >> 16) & 0xFF, (words >> 8) & 0xFF, words & 0xFF], axis=-1).astype(np.int32)


def write_png(path, rgb):
    height, width, _ = rgb.shape
    raw = b''.join(b'\0' + rgb[y].astype(np.uint8).tobytes() for y in range(height))

    def block(kind, body):
        return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(path, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + block(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)) +
                block(b'IDAT', zlib.compress(raw)) + block(b'IEND', b''))


def turn(q):
    w, x, y, z = q
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                     [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])


def slerp(q0, q1, t):
    """Along the shorter arc, q0 itself when the two are (nearly) equal."""
    d = float(np.dot(q0, q1))
    if d * d >= 0.9999999999:
        return q0.copy()
    th = np.arccos(min(1.0, abs(d)))
    q = (-1 if d < 0 else 1) * np.sin((1 - t) * th) / np.sin(th) * q0 + np.sin(t * th) / np.sin(th) * q1
    return q / np.linalg.norm(q)


def skinned_quads(skinned):
    """Each model's strip posed and skinned: the bones' local turns from
    its posing steps (a weight of 1 takes the pose, a smaller one slerps
    towards it), their model transforms down the chain, each bone's skin
    matrix [R | p] times its inverse rest matrix (rest turns are the
    identity), every vertex the weighted sum of its bones' matrices, the
    model moved to its item's place; one quad of four vertices per colour."""
    names = [b[0] for b in skinned['bones']]
    rest = np.array([b[2] for b in skinned['bones']], dtype=float)
    vertices = np.array(skinned['vertices'], dtype=float)
    weights = np.array(skinned['weights'], dtype=float)
    poses = {k: np.array(v, dtype=float) for k, v in skinned['poses'].items()}
    quads = []
    for model in skinned['models']:
        local = np.tile([1.0, 0, 0, 0], (len(names), 1))
        for pose, weight in model['steps']:
            for b in range(len(names)):
                local[b] = poses[pose][b] if weight >= 0.99999999 else slerp(local[b], poses[pose][b], weight)
        skins, globals_ = [], {}
        for b, (name, parent, _) in enumerate(skinned['bones']):
            R, p, rest_p = globals_.get(parent, (np.eye(3), np.zeros(3), np.zeros(3)))
            place, rest_place = p + R @ rest[b], rest_p + rest[b]
            R = R @ turn(local[b])
            globals_[name] = (R, place, rest_place)
            m = np.eye(4)
            m[:3, :3], m[:3, 3] = R, place
            inverse = np.eye(4)
            inverse[:3, 3] = -rest_place
            skins.append(m @ inverse)
        h = np.hstack([vertices, np.ones((len(vertices), 1))])
        posed = sum(weights[:, b:b + 1] * (h @ skins[b].T)[:, :3] for b in range(len(names)))
        posed += np.array(model['place'])
        for q, rgb in enumerate(skinned['colours']):
            quads.append({'corners': posed[4 * q:4 * q + 4].tolist(), 'rgb': rgb, 'polygon': True})
    return quads


def inside_triangle(gx, gy, a, b, c):
    def side(p, q):
        return (q[0] - p[0]) * (gy - p[1]) - (q[1] - p[1]) * (gx - p[0])
    s0, s1, s2 = side(a, b), side(b, c), side(c, a)
    return ((s0 >= 0) & (s1 >= 0) & (s2 >= 0)) | ((s0 <= 0) & (s1 <= 0) & (s2 <= 0))


def near_segment(gx, gy, a, b):
    ax, ay = a
    dx, dy = b[0] - ax, b[1] - ay
    t = np.clip(((gx - ax) * dx + (gy - ay) * dy) / max(dx * dx + dy * dy, 1e-12), 0, 1)
    return np.hypot(gx - ax - t * dx, gy - ay - t * dy) < MARGIN


def expected(reference, shown, quads=None):
    """The expected colour words and the mask of pixels far from every edge."""
    width, height = reference['width'], reference['height']
    cx, cy = reference['center']
    zs = reference['screen_z']
    px = np.arange(width) + 0.5
    py = np.arange(height) + 0.5
    gx, gy = np.meshgrid(px, py)
    picture = np.full((height, width), reference['background'], dtype=np.int64)
    far = np.ones((height, width), dtype=bool)
    for quad, on in zip(quads if quads is not None else reference['quads'], shown):
        xs = [cx + zs * x / z for x, _, z in quad['corners']]
        ys = [cy + zs * y / z for _, y, z in quad['corners']]
        if quad.get('polygon'):
            # The quad's two triangles (0, 1, 2) and (0, 2, 3); only its
            # outline is an edge between colours.
            s = list(zip(xs, ys))
            inside = inside_triangle(gx, gy, s[0], s[1], s[2]) | inside_triangle(gx, gy, s[0], s[2], s[3])
            for k in range(4):
                far &= ~near_segment(gx, gy, s[k], s[(k + 1) % 4])
            if on:
                picture[inside] = quad['rgb']
            continue
        x0, x1, y0, y1 = min(xs), max(xs), min(ys), max(ys)
        inside = (gx >= x0) & (gx < x1) & (gy >= y0) & (gy < y1)
        near_edge = (gx > x0 - MARGIN) & (gx < x1 + MARGIN) & (gy > y0 - MARGIN) & (gy < y1 + MARGIN) & \
            ~((gx > x0 + MARGIN) & (gx < x1 - MARGIN) & (gy > y0 + MARGIN) & (gy < y1 - MARGIN))
        far &= ~near_edge
        if on:
            picture[inside] = quad['rgb']
    return picture, far


def read_pictures(path, width, height):
    """The pictures of a dump as {(frame, kind): colour words}; None, after
    printing why, when one has the wrong size."""
    pictures = {}
    for line in open(path):
        parts = line.split()
        if len(parts) < 3 or parts[0] != 'picture':
            continue
        words = np.array([int(w, 16) for w in parts[3:]], dtype=np.int64)
        if words.size != width * height:
            print('FAIL: picture %s %s has %d pixels' % (parts[1], parts[2], words.size))
            return None
        pictures[(int(parts[1]), int(parts[2]))] = words.reshape(height, width) & 0xFFFFFF
    return pictures


def check_pictures(label, got, want, far, folder, agreement=TOLERANCE):
    """Both renderers' pictures ({kind: channels}) against the expected
    channels where far is set, and against each other; each written as
    FOLDER/LABEL_kindK.png.  The number of failed checks."""
    failures = 0
    for kind in (2, 3):
        if kind not in got:
            print('FAIL: %s: no picture by kind %d' % (label, kind))
            failures += 1
            continue
        write_png(os.path.join(folder, '%s_kind%d.png' % (label, kind)), got[kind])
        bad = int(((np.abs(got[kind] - want).max(axis=-1) > TOLERANCE) & far).sum())
        print('%s kind %d: %d of %d pixels off the expected picture' % (label, kind, bad, int(far.sum())))
        failures += bad != 0
    if 2 in got and 3 in got:
        bad = int(((np.abs(got[2] - got[3]).max(axis=-1) > agreement) & far).sum())
        print('%s: renderers differ at %d pixels' % (label, bad))
        failures += bad != 0
    return failures


def main(argv):
    reference = json.load(open(argv[1]))
    pictures = read_pictures(argv[2], reference['width'], reference['height'])
    if pictures is None:
        return 1
    failures = 0
    if 'skinned' in reference:
        reference['quads'] = skinned_quads(reference['skinned'])
    # A frame may carry quads of its own (frame, shown, quads).
    for entry in reference['frames']:
        frame, shown = entry[0], entry[1]
        want, far = expected(reference, shown, entry[2] if len(entry) > 2 else None)
        got = {kind: channels(pictures[(frame, kind)]) for kind in (2, 3) if (frame, kind) in pictures}
        failures += check_pictures('frame%02d' % frame, got, channels(want), far, argv[3])
    print('PASS' if failures == 0 else 'FAIL')
    return 0 if failures == 0 else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv))
