#!/usr/bin/env python3
"""Peer of gl_picture_peer_test.sh: numpy renders each scene that
gl_picture_peer_dump drew through renderer kinds 3 (OpenGL) and 2 (software)
and compares the three pictures.

  gl_picture_peer.py FOLDER
  gl_picture_peer.py --beams FILE...   (tests/threed_items/beam_picture_test.sh:
      a software picture against numpy's rendering of its triangles alone)

FOLDER holds unlit.txt, lit.txt and paint.txt, shapes.txt (the mesh
shaper's triangles as its capture recorded them, check_shapes), shaded.txt (the default
shader's Gouraud and Phong programs on OpenGL alone, check_shaded), and
direct_fixed.txt and
direct_shader.txt (the direct renderer's fan, turned image and 3 x 2 mesh on
the fixed-function and shader paths, check_direct) (one item a line, 32-bit
words in hexadecimal, floats as their bits): "tex ID W H texels", "tri TEX"
with three view-space vertices (x, y, z, s, t, colour multiplier, colour
addend) and SINGLE (1 for a single-sided material, culled when it faces
away), "rect ID X Y SCALE TRANSPARENCY MODE PARAM BATCH" (an
axis-aligned 2D placement; ID 0 a fill of colour PARAM; BATCH 1 for an
item of a DrawImages batch), "shade ..." (the rendering shader's vertex
pairs, in the form software_render_peer.py reads) and "picture KIND
pixels".

The reference: edge functions over the projection (centre 64, 64, screen
distance 128), perspective-correct interpolation (weights over view z), the
z test (nearer wins, ties keep the first), colour addends interpolated for
untextured triangles (the lit mesh's addends are the rendering shader's
pairs, which the software peer's numpy model of the shader recomputes
first), nearest clamped texels for textured ones, and premultiplied
source-over for texels and transparent images; colour modes multiply
(channel x (param + 1) >> 8) or add (saturated).

Tolerances: a pixel whose centre lies more than 1.5 pixels (one pixel past
its own half) from every projected edge is interior; an interior pixel may
differ by at most 2 per channel between the two renderers and between a
renderer and the reference; a pixel differing by more, coverage included,
must lie on an edge.  The software renderer carries vertex colours
linearly over the screen and truncates, so its reference does the same;
its span step ((right - left) x (16384 / n)) >> 7, with integer division,
takes it up to 2 further below, so between the two renderers its
interpolated 3D colours are allowed 3.  The edges are the projected triangle and rectangle
sides and, where nearest sampling magnifies, the texel boundaries: in 2D
paint only the pixels whose centre lies within 1 of a boundary (so a
4-pixel texel keeps interior pixels), in 3D the pixels on either side of
a texel change.

Texel positions: the software renderer's 3D path takes texel round(s) at
the pixel's corner (its texture coordinates are texel positions, rounded
to the nearest), OpenGL texel floor(s) at the pixel's centre, so the two
are compared each with a reference of its own convention, and with each
other only where the two references agree.  The DrawImages batches are
such 3D drawing with the image's vertex-alpha material, which smooths:
OpenGL filters it bilinearly (clamped to the edge), the software
renderer's clamping sampler stays nearest (so the two are compared on the
one-colour image only).  A batch item's transparency is the alpha of its
vertex colours, by which both scale the texels; the diagonal its two
triangles share is interior (both renderers draw a shared edge once, so a
transparent item shows no line there).  2D paint images take the texel
under the pixel's centre on both.
"""
import os
import sys

import numpy as np

N = 128
CX, CY, D = 64.0, 64.0, 128.0
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'threed_render'))


def f32(word):
    return float(np.array([word], dtype=np.uint32).view(np.float32)[0])


def read(path):
    scene = dict(tex={}, tris=[], rects=[], shade=None, pictures={})
    with open(path) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            u = [int(x, 16) for x in w[1:]]
            if w[0] == 'tex':
                tid, tw, th = u[0], u[1], u[2]
                scene['tex'][tid] = np.array(u[3:3 + tw * th], dtype=np.int64).reshape(th, tw)
            elif w[0] == 'tri':
                verts = []
                for k in range(3):
                    v = u[1 + 7 * k:8 + 7 * k]
                    verts.append(dict(p=[f32(v[0]), f32(v[1]), f32(v[2])], st=[f32(v[3]), f32(v[4])],
                                      mul=v[5], add=v[6]))
                scene['tris'].append((u[0], verts, len(u) > 22 and u[22] == 1))
            elif w[0] == 'rect':
                scene['rects'].append(dict(id=u[0], x=f32(u[1]), y=f32(u[2]), s=f32(u[3]), t=u[4], mode=u[5],
                                           param=u[6], batch=u[7]))
            elif w[0] == 'shade':
                scene['shade'] = w[1:]
            elif w[0] == 'picture':
                scene['pictures'][u[0]] = np.array(u[1:], dtype=np.int64).reshape(N, N)
    return scene


def channels(img):
    return np.stack([(img >> s) & 0xFF for s in (0, 8, 16, 24)], axis=-1)


def pack(c):
    c = np.clip(c, 0, 255).astype(np.int64)
    return c[..., 0] | (c[..., 1] << 8) | (c[..., 2] << 16) | (c[..., 3] << 24)


def over(dst, src, mask):
    """Premultiplied source-over of src onto dst where mask."""
    d, s = channels(dst), channels(src)
    a = s[..., 3:4]
    out = s + (d * (255 - a) + 127) // 255
    out[..., 3] = 255
    return np.where(mask, pack(out), dst)


class Edges:
    def __init__(self):
        self.mask = np.zeros((N, N), dtype=bool)
        yy, xx = np.mgrid[0:N, 0:N]
        self.px, self.py = xx + 0.5, yy + 0.5

    def segment(self, a, b, reach=1.5):
        ax, ay = a
        bx, by = b
        dx, dy = bx - ax, by - ay
        ll = dx * dx + dy * dy
        t = np.zeros_like(self.px) if ll == 0 else np.clip(((self.px - ax) * dx + (self.py - ay) * dy) / ll, 0, 1)
        dist = np.hypot(self.px - (ax + t * dx), self.py - (ay + t * dy))
        self.mask |= dist <= reach


def project(p):
    return (CX + D * p[0] / p[2], CY + D * p[1] / p[2])


def facing_away(verts):
    """A single-sided triangle is not drawn when ((V1 - V0) x (V2 - V0)) . V0
    > 0 in view space."""
    v0, v1, v2 = (np.array(v['p'], dtype=float) for v in verts)
    return float(np.dot(np.cross(v1 - v0, v2 - v0), v0)) > 0


def render3d(scene, convention, edges):
    """The reference picture of the triangles under one sampling
    convention: 'gl' (centre, floor) or 'sw' (corner, round)."""
    off = 0.5 if convention == 'gl' else 0.0
    yy, xx = np.mgrid[0:N, 0:N]
    X, Y = xx + off, yy + off
    color = np.full((N, N), 0xFF000000, dtype=np.int64)
    depth = np.full((N, N), np.inf)
    for tex_id, verts, single in scene['tris']:
        S = [project(v['p']) for v in verts]
        if edges is not None:
            for k in range(3):
                edges.segment(S[k], S[(k + 1) % 3])
        if single and facing_away(verts):
            continue
        (x0, y0), (x1, y1), (x2, y2) = S
        area = (x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0)
        if area == 0:
            continue
        l0 = ((x1 - X) * (y2 - Y) - (x2 - X) * (y1 - Y)) / area
        l1 = ((x2 - X) * (y0 - Y) - (x0 - X) * (y2 - Y)) / area
        l2 = 1 - l0 - l1
        inside = (l0 >= 0) & (l1 >= 0) & (l2 >= 0)
        w = [l0 / verts[0]['p'][2], l1 / verts[1]['p'][2], l2 / verts[2]['p'][2]]
        W = w[0] + w[1] + w[2]
        with np.errstate(divide='ignore', invalid='ignore'):
            z = 1.0 / W
        mask = inside & (z < depth) & (z > 1)

        def attr(values):
            with np.errstate(divide='ignore', invalid='ignore'):
                return (w[0] * values[0] + w[1] * values[1] + w[2] * values[2]) / W

        if tex_id == 0:
            out = np.zeros((N, N, 4))
            for c, shift in enumerate((0, 8, 16)):
                values = [(v['add'] >> shift) & 0xFF for v in verts]
                if convention == 'gl':
                    out[..., c] = np.floor(attr(values) + 0.5)
                else:
                    # The software renderer carries vertex colours linearly
                    # over the screen (along the edges, then the spans) and
                    # truncates.
                    out[..., c] = np.floor(l0 * values[0] + l1 * values[1] + l2 * values[2])
            out[..., 3] = 255
            src = pack(out)
            if any(v['mul'] & 0xFFFFFF for v in verts):
                # Colour pairs: the addend over the destination scaled by
                # the multiplier's luminance (a white multiplier adds).
                lum = np.zeros((N, N))
                for shift, weight in ((0, 1), (8, 2), (16, 1)):
                    values = [(v['mul'] >> shift) & 0xFF for v in verts]
                    lum += weight * np.floor(l0 * values[0] + l1 * values[1] + l2 * values[2])
                d, s = channels(color), channels(src)
                keep = (256 - (255 - np.floor(lum / 4)))[..., None]
                blended = np.minimum(255, s + (d * keep).astype(np.int64) // 256)
                blended[..., 3] = 255
                src = pack(blended)
                color = np.where(mask, src, color)
                depth = np.where(mask, z, depth)
                continue
        else:
            tex = scene['tex'][tex_id]
            th, tw = tex.shape
            s = attr([v['st'][0] for v in verts])
            t = attr([v['st'][1] for v in verts])
            if convention == 'gl':
                cs, ct = np.floor(s), np.floor(t)
            else:
                cs, ct = np.floor(s + 0.5), np.floor(t + 0.5)
            cs = np.clip(np.nan_to_num(cs), 0, tw - 1).astype(np.int64)
            ct = np.clip(np.nan_to_num(ct), 0, th - 1).astype(np.int64)
            src = tex[ct, cs]
            if edges is not None:
                # Texel boundaries: where s or t crosses an integer (GL)
                # or a half (software) between neighbouring pixels.
                for a in (s, t):
                    for shift in (0.0, 0.5):
                        k = np.floor(np.nan_to_num(a) + shift)
                        cross = np.zeros((N, N), dtype=bool)
                        cross[:, 1:] |= k[:, 1:] != k[:, :-1]
                        cross[1:, :] |= k[1:, :] != k[:-1, :]
                        grown = cross.copy()
                        grown[:, 1:] |= cross[:, :-1]
                        grown[:, :-1] |= cross[:, 1:]
                        grown[1:, :] |= cross[:-1, :]
                        grown[:-1, :] |= cross[1:, :]
                        edges.mask |= grown & inside
        color = over(color, src, mask)
        depth = np.where(mask, z, depth)
    return color


def render2d(scene, convention, edges):
    """The reference picture of the 2D paint under one renderer's
    convention ('gl' or 'sw'); the edges of both conventions go to edges."""
    color = np.full((N, N), 0xFF000000, dtype=np.int64)
    yy, xx = np.mgrid[0:N, 0:N]
    X, Y = xx + 0.5, yy + 0.5
    for r in scene['rects']:
        x0, y0 = r['x'], r['y']
        covered = (X >= x0) & (Y >= y0)
        if r['id'] == 0:
            w = h = r['s']
            src = np.full((N, N), r['param'] | 0xFF000000, dtype=np.int64)
            covered &= (X < x0 + w) & (Y < y0 + h)
        else:
            tex = scene['tex'][r['id']]
            th, tw = tex.shape
            h, w = th * r['s'], tw * r['s']
            covered &= (X < x0 + w) & (Y < y0 + h)
            if not r['batch']:
                # Paint: the texel under the pixel's centre.
                cs = np.clip(np.floor((X - x0) / r['s']), 0, tw - 1).astype(np.int64)
                ct = np.clip(np.floor((Y - y0) / r['s']), 0, th - 1).astype(np.int64)
                c = channels(tex[ct, cs]).astype(np.int64)
                bounds = [0.0]
            elif convention == 'gl':
                # The batch on OpenGL: bilinear, clamped to the edge texels.
                u, v = (X - x0) / r['s'] - 0.5, (Y - y0) / r['s'] - 0.5
                u0, v0 = np.floor(u), np.floor(v)
                fx, fy = (u - u0)[..., None], (v - v0)[..., None]

                def texel(a, b):
                    return channels(tex[np.clip(b, 0, th - 1).astype(np.int64),
                                        np.clip(a, 0, tw - 1).astype(np.int64)]).astype(float)

                c = ((texel(u0, v0) * (1 - fx) + texel(u0 + 1, v0) * fx) * (1 - fy) +
                     (texel(u0, v0 + 1) * (1 - fx) + texel(u0 + 1, v0 + 1) * fx) * fy)
                c = np.floor(c + 0.5).astype(np.int64)
                bounds = []
            else:
                # The batch on the software renderer: its 3D path, pixel
                # centres at integer coordinates, texel round(s), the
                # right and bottom sides left out.
                covered = (xx >= x0) & (xx < x0 + w) & (yy >= y0) & (yy < y0 + h)
                cs = np.clip(np.floor((xx - x0) / r['s'] + 0.5), 0, tw - 1).astype(np.int64)
                ct = np.clip(np.floor((yy - y0) / r['s'] + 0.5), 0, th - 1).astype(np.int64)
                c = channels(tex[ct, cs]).astype(np.int64)
                bounds = []
            if r['batch']:
                # Where the software renderer's nearest texel changes, in
                # the pixel-centre frame of the edges.
                bounds = [0.5 - r['s'] / 2]
            p = [(r['param'] >> s) & 0xFF for s in (0, 8, 16)]
            if r['mode'] == 0x82:
                for k in range(3):
                    c[..., k] = (c[..., k] * (p[k] + 1)) >> 8
            elif r['mode'] == 0x80:
                for k in range(3):
                    c[..., k] = np.minimum(255, c[..., k] + p[k])
            if r['t']:
                c = (c * (256 - r['t'])) >> 8
            src = pack(c)
            # Texel boundaries inside the image: only the pixels on either
            # side may take the neighbouring texel.
            for shift in bounds:
                for k in range(1, tw):
                    bx = x0 + k * r['s'] + shift
                    edges.segment((bx, y0), (bx, y0 + h), 1.0)
                for k in range(1, th):
                    by = y0 + k * r['s'] + shift
                    edges.segment((x0, by), (x0 + w, by), 1.0)
        for a, b in (((x0, y0), (x0 + w, y0)), ((x0 + w, y0), (x0 + w, y0 + h)), ((x0 + w, y0 + h), (x0, y0 + h)),
                     ((x0, y0 + h), (x0, y0))):
            edges.segment(a, b)
        color = over(color, src, covered)
    return color


def difference(a, b):
    return np.abs(channels(a)[..., :3] - channels(b)[..., :3]).max(axis=-1)


def compare(name, what, a, b, edges, compared=None, tolerance=2):
    """Problems of a against b: interior pixels beyond the tolerance per
    channel."""
    diff = difference(a, b)
    region = np.ones((N, N), dtype=bool) if compared is None else compared
    bad = (diff > tolerance) & ~edges & region
    interior = ~edges & region
    print('%s, %s: %d interior pixels compared, %d edge pixels, largest interior difference %d' %
          (name, what, int(interior.sum()), int((edges & region).sum()), int(diff[interior].max(initial=0))))
    if bad.any():
        ys, xs = np.nonzero(bad)
        return ['%s %s: %d interior pixels differ, first at (%d, %d): %08x against %08x' %
                (name, what, len(xs), xs[0], ys[0], a[ys[0], xs[0]], b[ys[0], xs[0]])]
    return []


def check_shade(scene):
    import software_render_peer as peer
    r = peer.Reader(scene['shade'])
    exact, near, bad = peer.shade_case(r)
    print('lit: rendering shader pairs, %d channels exact, %d within 1' % (exact, near))
    if bad or r.i != len(r.w) or exact + near == 0:
        return ['lit: the rendering shader pairs disagree with numpy: %s' % bad[:4]]
    return []


def covered(points, X, Y, reach=0.01):
    """Pixel centres (X, Y) inside the convex polygon by the top-left rule
    (image rows down: a centre on a top or a left side is inside, one on a
    bottom or a right side is not), and the centres within reach of a side
    but not on it, which vertex snapping may put either way."""
    n = len(points) // 2
    P = [(points[2 * i], points[2 * i + 1]) for i in range(n)]
    area = sum(P[i][0] * P[(i + 1) % n][1] - P[(i + 1) % n][0] * P[i][1] for i in range(n))
    o = 1.0 if area > 0 else -1.0
    inside = np.ones(X.shape, dtype=bool)
    near = np.zeros(X.shape, dtype=bool)
    for i in range(n):
        (x0, y0), (x1, y1) = P[i], P[(i + 1) % n]
        ex, ey = x1 - x0, y1 - y0
        # The inward normal and the signed distance of each centre.
        nx, ny = -ey * o, ex * o
        e = nx * (X - x0) + ny * (Y - y0)
        d = e / np.hypot(ex, ey)
        top_or_left = (ny > 0 and nx == 0) or nx > 0
        inside &= (e > 0) | ((e == 0) & top_or_left)
        near |= (np.abs(d) < reach) & (e != 0)
    return inside, near


def check_direct(path, name):
    """The direct renderer's fan, turned image and 3 x 2 mesh against numpy:
    coverage by the top-left rule at pixel centres, texels under the centre;
    every pixel within 1 per channel, except centres within 0.01 pixel of a
    side or 0.001 texel of a texel boundary that a rounding may put either
    way."""
    side = 32
    yy, xx = np.mgrid[0:side, 0:side]
    X, Y = xx + 0.5, yy + 0.5
    tex, items, problems = {}, [], []
    with open(path) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            u = [int(x, 16) for x in w[1:]]
            if w[0] == 'tex':
                tex[u[0]] = np.array(u[3:3 + u[1] * u[2]], dtype=np.int64).reshape(u[2], u[1])
            elif w[0] == 'image':
                items[-1]['image'] = np.array(u, dtype=np.int64).reshape(side, side)
            else:
                items.append(dict(kind=w[0], words=u))
    for item in items:
        u, kind = item['words'], item['kind']
        skip = np.zeros((side, side), dtype=bool)
        if kind == 'fan':
            points = [f32(v) for v in u[2:2 + 2 * u[1]]]
            inside, skip = covered(points, X, Y)
            ref = np.where(inside, u[0], 0xFF000000)
        elif kind == 'turn':
            t = tex[u[0]]
            a11, a12, a21, a22, a13, a23 = (f32(v) for v in u[1:7])
            th, tw = t.shape
            corners = []
            for cu, cv in ((0, 0), (tw, 0), (tw, th), (0, th)):
                corners += [a11 * cu + a12 * cv + a13, a21 * cu + a22 * cv + a23]
            inside, skip = covered(corners, X, Y)
            det = a11 * a22 - a12 * a21
            dx, dy = X - a13, Y - a23
            U, V = (a22 * dx - a12 * dy) / det, (-a21 * dx + a11 * dy) / det
            for c in (U, V):
                skip |= inside & (np.abs(c - np.round(c)) < 1e-3)
            cs = np.clip(np.floor(U), 0, tw - 1).astype(np.int64)
            ct = np.clip(np.floor(V), 0, th - 1).astype(np.int64)
            ref = np.where(inside, t[ct, cs], 0xFF000000)
        elif kind == 'mesh':
            t = tex[u[0]]
            th, tw = t.shape
            columns, rows = u[1], u[2]
            g = [f32(v) for v in u[3:]]
            width, height = g[2 * columns], g[2 * (rows + 1) * (columns + 1) - 1]
            inside, skip = covered([0, 0, width, 0, width, height, 0, height], X, Y)
            U, V = X / width * tw, Y / height * th
            ref = np.where(inside, t[np.clip(np.floor(V), 0, th - 1).astype(np.int64),
                                     np.clip(np.floor(U), 0, tw - 1).astype(np.int64)], 0xFF000000)
        else:
            problems.append('%s: unknown item %s' % (name, kind))
            continue
        got = item.get('image')
        if got is None:
            problems.append('%s %s: no picture' % (name, kind))
            continue
        diff = difference(got, ref)
        bad = (diff > 1) & ~skip
        print('%s, %s: %d pixels compared, %d near a side, largest difference %d' %
              (name, kind, int((~skip).sum()), int(skip.sum()), int(diff[~skip].max(initial=0))))
        if bad.any():
            ys, xs = np.nonzero(bad)
            problems.append('%s %s: %d pixels differ, first at (%d, %d): %08x against %08x' %
                            (name, kind, len(xs), xs[0], ys[0], got[ys[0], xs[0]], ref[ys[0], xs[0]]))
        if (~skip).sum() < side * side * 9 // 10 or (inside & ~skip).sum() < 80:
            problems.append('%s %s: too few pixels compared' % (name, kind))
    if len(items) != 3:
        problems.append('%s: %d drawings, 3 expected' % (name, len(items)))
    return problems


def default_shader_light(P, N, lights, material):
    """The default shader's light on untextured surface points P with
    normals N (arrays of (..., 3), view space): the ambient and every
    light's diffuse part multiply the material's addend colour, the specular
    parts add (the material is double-sided: a light counts on the side the
    eye sees).  Returns RGB in 0..1 before the output clamp."""
    e = P / np.linalg.norm(P, axis=-1, keepdims=True)
    n = N / np.linalg.norm(N, axis=-1, keepdims=True)
    f = np.sum(e * n, axis=-1)
    add, ambient, diffusion, specular, size = material
    Lm = np.full(P.shape, ambient / 256.0)
    La = np.zeros(P.shape)
    power = 256.0 / max(size, 1)
    for kind, rgb, bright, attenuation, position, direction in lights:
        color = np.array([(rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF]) / 255.0
        if kind == 4:
            d = P - np.array(position)
            dist = np.maximum(np.linalg.norm(d, axis=-1, keepdims=True), 1e-5)
            d = d / dist
            r = (1.0 / dist) ** attenuation * bright
            r = np.where(r > 1.0, np.minimum(np.sqrt(r), 2.0), r)
            L = color * r
        else:
            v = np.array(direction, dtype=float)
            d = np.broadcast_to(v / np.linalg.norm(v), P.shape)
            L = np.broadcast_to(color * bright, P.shape)
        t = np.sum(n * d, axis=-1)
        lit = (f * t >= 0)[..., None]
        Lm = Lm + np.where(lit, L * (np.abs(t) * diffusion / 256.0)[..., None], 0.0)
        m = d - n * (2.0 * np.sum(d * n, axis=-1, keepdims=True))
        k = -np.sum(m * e, axis=-1)
        glow = np.where(k > 0, np.maximum(k, 0) ** power, 0.0) * (specular / 256.0)
        La = La + np.where(lit, L * glow[..., None], 0.0)
    rgb = np.array([(add >> 16) & 0xFF, (add >> 8) & 0xFF, add & 0xFF]) / 255.0
    return rgb * Lm + La


def check_shaded(path):
    """The bumped grid through the default shader's Gouraud program (light
    per vertex, interpolated) and its Phong program (light per pixel from
    the interpolated position and normal) against numpy: interior pixels
    within 2 per channel; the two references must differ, so a program
    that stands in for the other fails."""
    verts, index, lights, material, pictures, problems = [], [], [], None, {}, []
    with open(path) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            u = [int(x, 16) for x in w[1:]]
            if w[0] == 'vertex':
                verts.append([f32(x) for x in u])
            elif w[0] == 'index':
                index = u
            elif w[0] == 'light':
                lights.append((u[0], u[1], f32(u[2]), f32(u[3]), [f32(x) for x in u[4:7]],
                               [f32(x) for x in u[7:10]]))
            elif w[0] == 'material':
                material = tuple(u[:5])
            elif w[0] == 'picture':
                pictures[u[0]] = np.array(u[1:], dtype=np.int64).reshape(N, N)
    if set(pictures) != {0, 1} or material is None or not index:
        return ['shaded: the scene is incomplete']
    V = np.array(verts)
    P, Nn = V[:, :3], V[:, 3:6]
    vertex_light = default_shader_light(P, Nn, lights, material)
    yy, xx = np.mgrid[0:N, 0:N]
    X, Y = xx + 0.5, yy + 0.5
    refs = {0: np.zeros((N, N, 3)), 1: np.zeros((N, N, 3))}
    drawn = np.zeros((N, N), dtype=bool)
    depth = np.full((N, N), np.inf)
    edges = Edges()
    count = {}
    tris = [index[i:i + 3] for i in range(0, len(index) - 2, 3)]
    for t in tris:
        for a, b in ((t[0], t[1]), (t[1], t[2]), (t[2], t[0])):
            key = (min(a, b), max(a, b))
            count[key] = count.get(key, 0) + 1
    for t in tris:
        S = [project(P[k]) for k in t]
        for a, b in ((0, 1), (1, 2), (2, 0)):
            if count[(min(t[a], t[b]), max(t[a], t[b]))] == 1:
                edges.segment(S[a], S[b])
        (x0, y0), (x1, y1), (x2, y2) = S
        area = (x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0)
        if area == 0:
            continue
        l0 = ((x1 - X) * (y2 - Y) - (x2 - X) * (y1 - Y)) / area
        l1 = ((x2 - X) * (y0 - Y) - (x0 - X) * (y2 - Y)) / area
        l2 = 1 - l0 - l1
        inside = (l0 >= 0) & (l1 >= 0) & (l2 >= 0)
        w = np.stack([l0 / P[t[0]][2], l1 / P[t[1]][2], l2 / P[t[2]][2]], axis=-1)
        w = w / w.sum(axis=-1, keepdims=True)
        z = 1.0 / (l0 / P[t[0]][2] + l1 / P[t[1]][2] + l2 / P[t[2]][2])
        mask = inside & (z < depth)
        if not mask.any():
            continue
        gouraud = w @ vertex_light[t]
        phong = default_shader_light(w @ P[t], w @ Nn[t], lights, material)
        refs[0] = np.where(mask[..., None], gouraud, refs[0])
        refs[1] = np.where(mask[..., None], phong, refs[1])
        depth = np.where(mask, z, depth)
        drawn |= mask
    for name, k in (('Gouraud', 0), ('Phong', 1)):
        c = np.floor(np.clip(refs[k], 0.0, 1.0) * 255.0 + 0.5)
        ref = np.where(drawn, pack(np.stack([c[..., 2], c[..., 1], c[..., 0], np.full((N, N), 255.0)], axis=-1)),
                       0xFF000000)
        refs[k] = ref
        problems += compare('shaded', 'OpenGL %s against numpy' % name, pictures[k], ref, edges.mask)
    apart = (difference(refs[0], refs[1]) > 6) & ~edges.mask
    print('shaded: the Gouraud and Phong references differ by more than 6 at %d pixels' % int(apart.sum()))
    if apart.sum() < 100:
        problems.append('shaded: the Gouraud and Phong references hardly differ')
    if drawn.sum() < N * N // 4:
        problems.append('shaded: only %d pixels drawn' % int(drawn.sum()))
    return problems


def check_shapes(path):
    """The mesh shaper's shapes: many small triangles, so nearly every pixel
    lies near some triangle edge.  A pixel differing by more than the
    tolerance (3 between the renderers, 2 against numpy) must lie within
    1.5 pixels of a triangle edge, as in the other scenes; and at most 1% of
    the covered pixels may differ at all between OpenGL and numpy, and
    between the two renderers where the two references agree (the
    software renderer samples pixel corners, OpenGL pixel centres: half a
    pixel apart, their silhouettes of so many small triangles differ by far
    more than 1%, and the software renderer's colour steps along the thin
    band triangles' shared edges differ from its linear model on edges
    only)."""
    scene = read(path)
    pictures = scene['pictures']
    if set(pictures) != {2, 3}:
        return ['shapes: pictures missing']
    edges = Edges()
    refs = {3: render3d(scene, 'gl', edges), 2: render3d(scene, 'sw', None)}
    black = np.full((N, N), 0xFF000000)
    covered = difference(refs[3], black) > 0
    everywhere = np.ones((N, N), dtype=bool)
    same = difference(refs[2], refs[3]) <= 2
    problems = []
    for what, a, b, tolerance, capped in (('OpenGL against software', pictures[3], pictures[2], 3, same),
                                          ('OpenGL against numpy', pictures[3], refs[3], 2, everywhere),
                                          ('software against numpy', pictures[2], refs[2], 2, None)):
        bad = difference(a, b) > tolerance
        print('shapes, %s: %d covered pixels, %d differ, %d of them off every edge' %
              (what, int(covered.sum()), int(bad.sum()), int((bad & ~edges.mask).sum())))
        if (bad & ~edges.mask).any():
            ys, xs = np.nonzero(bad & ~edges.mask)
            problems.append('shapes %s: pixel (%d, %d) off every edge differs' % (what, xs[0], ys[0]))
        if capped is not None and (bad & capped).sum() > 0.01 * (covered & capped).sum():
            problems.append('shapes %s: %d pixels differ, more than 1%% of %d' %
                            (what, (bad & capped).sum(), (covered & capped).sum()))
    if covered.sum() < N * N // 8:
        problems.append('shapes: only %d pixels drawn' % covered.sum())
    return problems


def check_beams(path):
    """A picture of the software renderer alone (picture 2) against numpy's
    rendering of the triangles beside it, as the shapes are checked: every
    pixel differing by more than its tolerance lies within 1.5 pixels of a
    triangle edge, at most 1% of the covered pixels differ, and the
    triangles cover some pixels.  The tolerance is 2 plus the reference's
    largest step to a neighbouring pixel: a span starts with the colour of
    its edge at the edge's own position, up to a pixel from the pixel that
    takes it, which across a band's steep gradient is more than rounding."""
    name = os.path.basename(path)
    scene = read(path)
    if set(scene['pictures']) != {2} or not scene['tris']:
        return ['%s: picture or triangles missing' % name]
    edges = Edges()
    render3d(scene, 'gl', edges)
    ref = render3d(scene, 'sw', None)
    covered = difference(ref, np.full((N, N), 0xFF000000)) > 0
    c = channels(ref)[..., :3]
    step = np.zeros((N, N), dtype=np.int64)
    rows, cols = np.abs(np.diff(c, axis=0)).max(axis=-1), np.abs(np.diff(c, axis=1)).max(axis=-1)
    for a, b in ((step[1:], rows), (step[:-1], rows), (step[:, 1:], cols), (step[:, :-1], cols)):
        np.maximum(a, b, out=a)
    bad = difference(scene['pictures'][2], ref) > 2 + step
    print('%s: %d triangles, %d covered pixels, %d differ, %d of them off every edge' %
          (name, len(scene['tris']), int(covered.sum()), int(bad.sum()), int((bad & ~edges.mask).sum())))
    problems = []
    if (bad & ~edges.mask).any():
        ys, xs = np.nonzero(bad & ~edges.mask)
        problems.append('%s: pixel (%d, %d) off every edge differs: %08x against %08x' %
                        (name, xs[0], ys[0], scene['pictures'][2][ys[0], xs[0]], ref[ys[0], xs[0]]))
    if bad.sum() > 0.01 * covered.sum():
        problems.append('%s: %d pixels differ, more than 1%% of %d' % (name, bad.sum(), covered.sum()))
    if covered.sum() < 100:
        problems.append('%s: only %d pixels drawn' % (name, covered.sum()))
    return problems


def main():
    if sys.argv[1] == '--beams':
        problems = []
        for path in sys.argv[2:]:
            problems += check_beams(path)
        for p in problems:
            print(p)
        print('FAILED' if problems else 'PASSED')
        return 1 if problems else 0
    folder = sys.argv[1]
    problems = []
    for name in ('unlit', 'lit', 'paint'):
        scene = read(os.path.join(folder, name + '.txt'))
        pictures = scene['pictures']
        if set(pictures) != {2, 3}:
            problems.append('%s: pictures missing' % name)
            continue
        single = [facing_away(verts) for _, verts, one in scene['tris'] if one]
        if single and sorted(single) != [False, True]:
            problems.append('%s: the single-sided triangles do not come in both windings' % name)
        edges = Edges()
        if name == 'paint':
            refs = {3: render2d(scene, 'gl', edges), 2: render2d(scene, 'sw', Edges())}
        else:
            if scene['shade'] is not None:
                problems += check_shade(scene)
            refs = {3: render3d(scene, 'gl', edges), 2: render3d(scene, 'sw', None)}
        same = difference(refs[2], refs[3]) <= 2
        # The software renderer's interpolated 3D colours lie up to 2 below
        # its truncated linear model, which lies up to 1 below the exact
        # value OpenGL draws: 3 between the two there; its 2D paint has no
        # such step.
        soft = 2 if name == 'paint' else 3
        problems += compare(name, 'OpenGL against software', pictures[3], pictures[2], edges.mask, same, soft)
        problems += compare(name, 'OpenGL against numpy', pictures[3], refs[3], edges.mask)
        problems += compare(name, 'software against numpy', pictures[2], refs[2], edges.mask)
        lit = (difference(pictures[3], np.full((N, N), 0xFF000000)) > 0).sum()
        if lit < N * N // 4:
            problems.append('%s: only %d pixels drawn' % (name, lit))
    problems += check_shapes(os.path.join(folder, 'shapes.txt'))
    problems += check_shaded(os.path.join(folder, 'shaded.txt'))
    for name in ('direct_fixed', 'direct_shader'):
        problems += check_direct(os.path.join(folder, name + '.txt'), name)
    for p in problems:
        print(p)
    print('FAILED' if problems else 'PASSED')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
