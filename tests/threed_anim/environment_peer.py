"""Peer of the texture atlas and the panorama sampling, with numpy.

environment_peer.py ATLASES SAMPLES

ATLASES (from environment_peer_dump): for each seeded merge, the materials'
textures and colours and their meshes' texture coordinates before and after
the merge, and the diffusion atlas the engine drew.  The peer works out
each material's region from the coordinates and texture sizes (single
precision, the half texel 0.49999 and rounding to the nearest even
integer, then a one-texel border), takes its placement from how far the
coordinates moved, and draws the atlas itself: every texture tiled over
its region from the texture's own origin, a flat cell of the added colour
with alpha 255 less the multiplier's mean for a material without one,
zero elsewhere.  Every pixel must agree.

SAMPLES: seeded panoramas with directions and the engine's samples.  The
peer transcribes the sampling: longitude atan2(-z, x) (0 near the poles),
latitude acos(-y), 8-bit fixed point, the seam wrapping, the last row
holding the pole, every byte mixed and saturated.  Every sample must agree.
"""
import math
import struct
import sys

import numpy as np

HALF_TEXEL = np.float32(0.49999)


def floats(words):
    return [struct.unpack('<f', struct.pack('<I', int(w, 16)))[0] for w in words]


def double(word):
    return struct.unpack('<d', struct.pack('<Q', int(word, 16)))[0]


def read_atlases(path):
    cases = []
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            tag = words[0]
            if tag == 'case':
                case = {'seed': int(words[1]), 'materials': []}
                cases.append(case)
            elif tag == 'material':
                case['materials'].append({'w': int(words[2]), 'h': int(words[3]),
                                          'mul': int(words[4], 16), 'add': int(words[5], 16)})
            elif tag == 'texels':
                m = case['materials'][-1]
                m['texels'] = np.array([int(w, 16) for w in words[1:]], dtype=np.uint32).reshape(m['h'], m['w'])
            elif tag in ('before', 'after'):
                values = np.array(floats(words[2:]), dtype=np.float32).reshape(-1, 2)
                case['materials'][int(words[1])][tag] = values
            elif tag == 'atlas':
                case['size'] = (int(words[1]), int(words[2]))
            elif tag == 'pixels':
                w, h = case['size']
                case['pixels'] = np.array([int(x, 16) for x in words[1:]], dtype=np.uint32).reshape(h, w)
    return cases


def region_of(m):
    # The texture's size, then the coordinates, in single precision.
    x0, y0 = np.float32(0), np.float32(0)
    x1, y1 = np.float32(m['w']), np.float32(m['h'])
    uv = m['before']
    u0 = min(x0, uv[:, 0].min())
    v0 = min(y0, uv[:, 1].min())
    u1 = max(x1, uv[:, 0].max())
    v1 = max(y1, uv[:, 1].max())
    rx0 = int(np.rint(np.float32(u0 - HALF_TEXEL)))
    ry0 = int(np.rint(np.float32(v0 - HALF_TEXEL)))
    rx1 = int(np.rint(np.float32(u1 + HALF_TEXEL)))
    ry1 = int(np.rint(np.float32(v1 + HALF_TEXEL)))
    return rx0 - 1, ry0 - 1, rx1 - rx0 + 2, ry1 - ry0 + 2


def check_atlas(case):
    w, h = case['size']
    expected = np.zeros((h, w), dtype=np.uint32)
    problems = []
    for j, m in enumerate(case['materials']):
        rx, ry, rw, rh = region_of(m)
        # The coordinates moved by a whole number of texels (the float sums
        # round, so the move is read to the nearest texel and each entry is
        # checked to be the float sum).
        shift = np.rint(m['after'].astype(np.float64) - m['before'].astype(np.float64))
        if not np.all(shift == shift[0]) or not np.all(
                m['after'] == (m['before'] + shift[0].astype(np.float32)).astype(np.float32)):
            problems.append('material %d: its coordinates did not move as one' % j)
            continue
        px, py = int(rx + shift[0][0]), int(ry + shift[0][1])
        if px < 0 or py < 0 or px + rw > w or py + rh > h:
            problems.append('material %d: placed outside the atlas' % j)
            continue
        if m['w'] == 0:
            mul = m['mul']
            mean = (((mul >> 16) & 255) + ((mul >> 8) & 255) + (mul & 255)) // 3
            expected[py:py + rh, px:px + rw] = (m['add'] & 0xFFFFFF) | ((255 - mean) << 24)
            continue
        # Texel (x, y) of the region is the texture's (x mod w, y mod h).
        xs = np.mod(np.arange(rx, rx + rw), m['w'])
        ys = np.mod(np.arange(ry, ry + rh), m['h'])
        expected[py:py + rh, px:px + rw] = m['texels'][np.ix_(ys, xs)]
    wrong = np.argwhere(expected != case['pixels'])
    if len(wrong):
        y, x = wrong[0]
        problems.append('%d atlas pixels differ, first at (%d, %d): engine %08x, peer %08x'
                        % (len(wrong), x, y, case['pixels'][y, x], expected[y, x]))
    return problems


def mix(c, f):
    out = 0
    for shift in (0, 8, 16, 24):
        out |= ((((c >> shift) & 255) * f) >> 8) << shift
    return out


def add_saturated(a, b):
    out = 0
    for shift in (0, 8, 16, 24):
        out |= min(255, ((a >> shift) & 255) + ((b >> shift) & 255)) << shift
    return out


def sample(pixels, x, y, z):
    h, w = pixels.shape
    longitude = math.atan2(-z, x) if math.sqrt(x * x + z * z) > 1e-8 else 0.0
    latitude = math.acos(max(-1.0, min(1.0, -y)))

    def nearest(value):
        return int(math.floor(value + 0.5)) if value >= 0 else -int(math.floor(-value + 0.5))

    u = nearest(longitude * w / (2 * math.pi) * 256.0)
    v = nearest(latitude * h / math.pi * 256.0)
    x0 = (w + (u >> 8)) % w
    x1 = (x0 + 1) % w
    y0 = min(h - 1, v >> 8)
    y1 = min(h - 1, y0 + 1)
    fu, fv = u & 255, v & 255

    def p(px, py):
        return int(pixels[py, px])

    top = add_saturated(mix(p(x0, y0), 256 - fu), mix(p(x1, y0), fu))
    bottom = add_saturated(mix(p(x0, y1), 256 - fu), mix(p(x1, y1), fu))
    return add_saturated(mix(top, 256 - fv), mix(bottom, fv))


def check_samples(path):
    problems = []
    count = 0
    with open(path) as f:
        pixels = None
        size = None
        for line in f:
            words = line.split()
            if not words:
                continue
            if words[0] == 'panorama':
                size = (int(words[1]), int(words[2]))
            elif words[0] == 'pixels':
                pixels = np.array([int(x, 16) for x in words[1:]], dtype=np.uint32).reshape(size[1], size[0])
            elif words[0] == 'sample':
                x, y, z = (double(w) for w in words[1:4])
                engine = int(words[4], 16)
                peer = sample(pixels, x, y, z)
                count += 1
                if engine != peer and len(problems) < 5:
                    problems.append('sample toward (%r, %r, %r) of a %dx%d panorama: engine %08x, peer %08x'
                                    % (x, y, z, size[0], size[1], engine, peer))
    return problems, count


def main():
    cases = read_atlases(sys.argv[1])
    problems = []
    for case in cases:
        problems += ['case %d: %s' % (case['seed'], p) for p in check_atlas(case)]
    sample_problems, count = check_samples(sys.argv[2])
    problems += sample_problems
    if not cases or count == 0:
        problems.append('the dump holds no cases')
    for p in problems:
        print(p)
    print('%d atlases and %d panorama samples checked' % (len(cases), count))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
