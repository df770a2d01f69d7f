#!/usr/bin/env python3
"""Checks the scene effects' real pictures that scene_effects_picture_dump
writes (256 x 256, renderer kinds 3 and 2).

   scene_effects_picture.py DUMP

glow, kind 3: the light spreads symmetrically about the white square
(mirror pixels within 2 per channel), reaches beyond it, and matches a
numpy evaluation of the effect within 4 per channel away from the square's
edges: the horizontal pass keeps every second source column and sums the
nine weights of the blur shader (deviation 12, gain 1) over taps 2 source
texels apart, the vertical pass does the same down the columns of that
half-width image, each pass stored in 8 bits; the result is enlarged by 2
(bilinear) and added with transparency 192 (a quarter).
glow, kind 2: the software device offers no blur shader, so the picture
is the pass image alone.
mesh, both kinds: the layered mesh effect without operators reproduces its
pass image within 2 per channel.
dof, kind 3: the square at the focus depth stays as the pass image drew it
(within 2 per channel) while the square far behind it is blurred (its
rim loses light to the black around it) and the black background at the
far plane takes up light beside both squares.
dof, kind 2: without the device's shaders the depth of field leaves the
copied pass image as it is.  Exit 0 when all hold, else 1."""
import sys

import numpy as np

SIZE = 256


def channels(words):
    return np.stack([(words >> 16) & 255, (words >> 8) & 255, words & 255], -1).astype(float)


def blur_weights(deviation=12.0, gain=1.0):
    x = 2 * np.arange(9) + 1.0
    w = np.exp(-0.5 * x * x / (deviation * deviation))
    return (w * gain / (w[0] + 2 * w[1:].sum())).astype(np.float32).astype(float)


def blur(image, axis, step, w):
    n = image.shape[axis]
    index = np.arange(n)
    out = w[0] * image
    for k in range(1, 9):
        a = np.take(image, np.clip(index - step * k, 0, n - 1), axis=axis)
        b = np.take(image, np.clip(index + step * k, 0, n - 1), axis=axis)
        out = out + (a + b) * w[k]
    return out


def enlarge(image):
    """Bilinear enlargement by 2 with pixel centres aligned."""
    n = image.shape[0]
    c = (np.arange(2 * n) + 0.5) / 2 - 0.5
    f = np.where(c < 0, 0.0, c - np.floor(c))
    i0 = np.clip(np.floor(c).astype(int), 0, n - 1)
    i1 = np.clip(i0 + 1, 0, n - 1)
    rows = image[i0] * (1 - f)[:, None, None] + image[i1] * f[:, None, None]
    return rows[:, i0] * (1 - f)[None, :, None] + rows[:, i1] * f[None, :, None]


def glow_model(source):
    w = blur_weights()
    half = np.round(blur(source, 1, 2, w)[:, ::2])
    quarter = np.round(blur(half, 0, 2, w)[::2, :])
    return np.minimum(255, source + np.round(enlarge(quarter) * 0.25))


def depth_of_field(passed, drawn):
    """Kind 3's depth of field: the squares (40..103 and 150..213 across,
    100..163 down) at depths 1000 (the focus) and 8000."""
    failures = []
    if passed[100:164, 40:104].min() != 255 or passed[100:164, 150:214].min() != 255:
        return ['kind 3: the depth-of-field pass did not draw both squares']
    sharp = np.abs(drawn[100:164, 40:104] - passed[100:164, 40:104]).max()
    if sharp > 2:
        failures.append(f'kind 3: the square at the focus depth changed by {sharp}')
    rim = 255 - drawn[120:144, 150:153].mean()
    if rim < 30:
        failures.append(f'kind 3: the far square is not blurred (its rim darkened by {rim:.1f})')
    halo = min(drawn[132, 37].min(), drawn[132, 147].min())
    if halo < 8:
        failures.append(f'kind 3: no blurred light beside the squares ({halo})')
    return failures


def main():
    images = {}
    with open(sys.argv[1]) as dump:
        for line in dump:
            words = line.split()
            values = np.array([int(x, 16) for x in words[3:]], dtype=np.uint32)
            images[(words[1], int(words[2]))] = channels(values.reshape(SIZE, SIZE))
    failures = []
    needed = [('glow', -1), ('glow', 3), ('glow', 2), ('mesh', -1), ('mesh', 3), ('mesh', 2), ('dofpass', 2),
              ('dofpass', 3), ('dof', 3), ('dof', 2)]
    missing = [key for key in needed if key not in images]
    if missing:
        print('FAILED: missing pictures', missing)
        return 1

    source, glow = images[('glow', -1)], images[('glow', 3)]
    mirror = max(np.abs(glow - glow[:, ::-1]).max(), np.abs(glow - glow[::-1, :]).max())
    if mirror > 2:
        failures.append(f'glow not symmetric: {mirror}')
    if glow[128, 90].min() <= 8:
        failures.append(f'glow does not reach 6 pixels beyond the square: {glow[128, 90]}')
    y, x = np.mgrid[0:SIZE, 0:SIZE]
    near_x = (np.minimum(np.abs(x - 95.5), np.abs(x - 159.5)) < 4) & (y > 90) & (y < 166)
    near_y = (np.minimum(np.abs(y - 95.5), np.abs(y - 159.5)) < 4) & (x > 90) & (x < 166)
    error = np.abs(glow_model(source) - glow).max(-1)
    away = error[~(near_x | near_y)].max()
    if away > 4:
        failures.append(f'glow differs from the model by {away} away from the edges')
    plain = np.abs(images[('glow', 2)] - source).max()
    if plain != 0:
        failures.append(f'kind 2 drew a glow without a blur shader: {plain}')
    for kind in (3, 2):
        d = np.abs(images[('mesh', kind)] - images[('mesh', -1)]).max()
        if d > 2:
            failures.append(f'kind {kind}: the layered mesh differs from its pass image by {d}')
    dof = np.abs(images[('dof', 2)] - images[('dofpass', 2)]).max()
    if dof != 0 or images[('dofpass', 2)].max() != 255:
        failures.append(f'kind 2 drew a depth of field without its shaders: {dof}')
    failures += depth_of_field(images[('dofpass', 3)], images[('dof', 3)])
    print(f'scene effects pictures: glow symmetric within {mirror}, model within {away}')
    for f in failures:
        print('FAILED:', f)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
