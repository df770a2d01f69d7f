#!/usr/bin/env python3
"""The legacy UI sprites restated for legacy_ui_peer_test.sh.

The box font of the UI tests: advance 8 for codes below 0x80, 16 for any
other; each glyph a box one pixel in from the left, advance - 2 wide and 12
rows high, three rows below the pen's line top at a line height of 16
(line height - 13 in general), with the coverage pattern
1 + (code * 7 + row * 13 + column) % 254.

  legacy_ui_peer.py list-fit FILE       the list view's cut of cell texts
  legacy_ui_peer.py list-sort FILE      the list view's sort by a column
  legacy_ui_peer.py list-pictures DIR   the list view's pictures
  legacy_ui_peer.py styled-pictures DIR the static text and button state
                                        pictures
"""
import sys


def advance(code):
    return 8 if code < 0x80 else 16


def pattern(code, r, c):
    return 1 + (code * 7 + r * 13 + c) % 254


def codes_of(field):
    return [int(x, 16) for x in field.split(',')] if field else []


def fit(codes, room):
    """DrawCell's cut: before the first line feed, then the bisection over
    the character count as the list view states it."""
    if 10 in codes:
        codes = codes[:codes.index(10)]
    n = len(codes)

    def width(k):
        return sum(advance(c) for c in codes[:k])

    if width(n) <= room:
        return n
    lo, hi = 0, n - 1
    while True:
        mid = (lo + hi) // 2
        if width(mid) > room:
            if lo >= mid:
                return lo
            hi = mid
        else:
            if mid + 1 >= hi:
                return mid
            lo = mid


def list_fit(path):
    failures = 0
    cases = 0
    cut = 0
    with open(path, encoding='ascii') as f:
        for number, line in enumerate(f, 1):
            codes, room, kept = line.rstrip('\n').split('|')
            codes = codes_of(codes)
            room, kept = int(room), int(kept)
            want = fit(codes, room)
            cases += 1
            if want < len(codes):
                cut += 1
            if want != kept:
                failures += 1
                if failures <= 10:
                    print('fit case %d: room %d, kept %d, expected %d' % (number, room, kept, want))
    print('list view cut: %d cases (%d cut), %d differ' % (cases, cut, failures))
    return failures == 0 and cases >= 500 and cut > 100


def compare_cells(a, b):
    """Compare of two lines by one column: no cell is the least, cells by
    UTF-16 code units."""
    if a is None or b is None:
        return 1 if a is not None else (-1 if b is not None else 0)
    return (a > b) - (a < b)


def exchange_sort(keys, direction):
    order = list(range(len(keys)))
    n = len(order)
    for i in range(n - 1):
        for j in range(i + 1, n):
            c = compare_cells(keys[order[i]], keys[order[j]])
            if direction < 0:
                c = -c
            if c < 0:
                order[i], order[j] = order[j], order[i]
    return order


def list_sort(path):
    failures = 0
    cases = 0
    with open(path, encoding='ascii') as f:
        for number, line in enumerate(f, 1):
            direction, keys, order = line.rstrip('\n').split('|')
            direction = int(direction)
            keys = [None if k == '-' else codes_of(k[1:]) for k in keys.split(';')] if keys else []
            order = [int(x) for x in order.split(',')] if order else []
            cases += 1
            # Python's own order of the same cells: missing least, then by
            # code units; greatest first for a non-negative direction.
            wanted = sorted(keys, key=lambda k: (0, []) if k is None else (1, k), reverse=direction >= 0)
            got = [keys[i] for i in order] if sorted(order) == list(range(len(keys))) else None
            if got != wanted:
                failures += 1
                if failures <= 10:
                    print('sort case %d: keys out of order' % number)
                continue
            if order != exchange_sort(keys, direction):
                failures += 1
                if failures <= 10:
                    print('sort case %d: equal keys not in the exchange order' % number)
    print('list view sort: %d lists, %d differ' % (cases, failures))
    return failures == 0 and cases >= 100


def read_scene(directory):
    scene = {'styles': [], 'icons': [], 'lines': []}
    with open(directory + '/scene.txt', encoding='ascii') as f:
        for line in f:
            words = line.split()
            kind, values = words[0], words[1:]
            if kind == 'size':
                scene['width'], scene['height'], scene['default'] = map(int, values)
            elif kind == 'columns':
                scene['columns'] = [int(v) for v in values]
            elif kind == 'style':
                v = [int(x) for x in values]
                scene['styles'].append(dict(back=v[0], text=v[1], text_t=v[2], shadow=v[3], shadow_t=v[4],
                                            dx=v[5], dy=v[6], flags=v[7], border=v[8], border_t=v[9],
                                            line_height=v[10]))
            elif kind == 'icon':
                w, h = int(values[0]), int(values[1])
                scene['icons'].append((w, h, [int(x) for x in values[2:]]))
            elif kind == 'line':
                scene['lines'].append(dict(height=int(values[0]), image=int(values[1]), state=int(values[2]),
                                           cells=[codes_of(c) for c in values[3:]]))
    return scene


def rgb(value):
    return [(value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF]


# The processor words of the coverage kernels' forms: MMX truncates the
# colour table's products, SSE blends all four bytes of a target with alpha
# alike (min(255, (p * (255 - a) >> 8) + entry byte)).
MMX = 0x02
SSE = 0x08


def coverage_entry(v, colour, transparency, form):
    """The colour table's entry of coverage v: alpha v * (256 - t) >> 8,
    each channel c * v * (256 - t) / 65536, rounded (truncated by MMX)."""
    a = v * (256 - transparency)
    bias = 0 if form & MMX else 32768
    return [(c * a + bias) >> 16 for c in colour], a >> 8


def coverage_pass(picture, covered, clip, glyphs, dx, dy, color, transparency, form=0, alpha=False):
    """One pass of the styled text: glyphs are (x, y, coverage rows); each
    covered pixel blended as the drawing kernels do into a 32-bit target
    (with its alpha byte as a fourth channel when alpha is set): the plain
    integer and MMX forms scale the colour by (256 - a) / 256 rounded and
    keep alpha 255 - ((255 - alpha) * (256 - a) >> 8), the SSE form treats
    the four bytes alike.  A transparency of 256 or more draws nothing."""
    if transparency >= 256:
        return
    left, top, right, bottom = clip
    colour = rgb(color)
    sse = alpha and (form & SSE) != 0
    for x0, y0, rows in glyphs:
        for r, row in enumerate(rows):
            y = y0 + dy + r
            if y < top or y > bottom:
                continue
            for c, v in enumerate(row):
                x = x0 + dx + c
                if x < left or x > right or v == 0:
                    continue
                entry, a = coverage_entry(v, colour, transparency, form)
                if sse:
                    for ch, e in enumerate(entry + [a]):
                        picture[y, x, ch] = min(255, ((int(picture[y, x, ch]) * (255 - a)) >> 8) + e)
                else:
                    for ch in range(3):
                        picture[y, x, ch] = min(255, ((int(picture[y, x, ch]) * (256 - a) + 128) >> 8) + entry[ch])
                    if alpha:
                        picture[y, x, 3] = 255 - (((255 - int(picture[y, x, 3])) * (256 - a)) >> 8)
                covered[y, x] = True


def box_glyphs(glyphs):
    """(x, y, code) glyphs of the box font as (x, y, coverage rows)."""
    return [(x0, y0, [[pattern(code, r, c) for c in range(advance(code) - 2)] for r in range(12)])
            for x0, y0, code in glyphs]


def styled_passes(picture, covered, clip, glyphs, style, form=0, alpha=False):
    """The three passes of the styled text drawing: shadow at its offset,
    the border at the pen and its four neighbours when the style has one,
    then the text."""
    coverage_pass(picture, covered, clip, glyphs, style['dx'], style['dy'], style['shadow'], style['shadow_t'],
                  form, alpha)
    if style['flags'] & 1:
        for dx, dy in ((0, 0), (1, 0), (-1, 0), (0, 1), (0, -1)):
            coverage_pass(picture, covered, clip, glyphs, dx, dy, style['border'], style['border_t'], form, alpha)
    coverage_pass(picture, covered, clip, glyphs, 0, 0, style['text'], style['text_t'], form, alpha)


def compose(np, scene, scroll, form=None):
    """The list's picture and each pixel's kind.  With a processor form the
    picture is composed with its alpha (the background colours' alpha
    bytes) as a fourth channel under that form's text passes."""
    width, height = scene['width'], scene['height']
    picture = np.zeros((height, width, 3 if form is None else 4), dtype=np.int64)
    kind = np.zeros((height, width), dtype=np.int8)  # 0 none, 1 background, 2 icon, 3 glyph
    columns = scene['columns']
    y = 0
    for line in scene['lines']:
        if y >= height:
            break
        h = line['height'] if line['height'] >= 1 else max(1, scene['default'])
        style = scene['styles'][line['state'] & 3]
        clip = (0, y, width - 1, min(height - 1, y + h - 1))
        picture[clip[1]:clip[3] + 1, :, :] = rgb(style['back']) + ([] if form is None else [style['back'] >> 24])
        kind[clip[1]:clip[3] + 1, :] = 1
        glyphs = []
        for i, cell in enumerate(line['cells']):
            offset = 8 if i == 0 else 0
            if i == 0 and 0 <= line['image'] < len(scene['icons']):
                iw, ih, pixels = scene['icons'][line['image']]
                ix, iy = 8 - scroll, y + (h - ih) // 2
                for r in range(ih):
                    for c in range(iw):
                        px, py = ix + c, iy + r
                        if clip[0] <= px <= clip[2] and clip[1] <= py <= clip[3]:
                            picture[py, px, :3] = rgb(pixels[r * iw + c])
                            kind[py, px] = 2
                offset = iw + 16
            room = columns[i] - offset if i < len(columns) else 0
            if room <= 0 or not cell:
                continue
            kept = cell[:fit(cell, room)]
            x = offset + sum(columns[:i]) - scroll
            for code in kept:
                glyphs.append((x + 1, y + style['line_height'] - 13, code))
                x += advance(code)
        covered = np.zeros((height, width), dtype=bool)
        # The processor kernels differ from the plain integer form by at
        # most one step here.
        styled_passes(picture, covered, clip, box_glyphs(glyphs), style, form or 0, form is not None)
        kind[covered] = 3
        y += h
    return picture, kind


def list_pictures(directory):
    import numpy as np
    scene = read_scene(directory)
    ok = True
    for scroll in (0, 37):
        raw = np.fromfile('%s/scroll_%d.raw' % (directory, scroll), dtype=np.uint8)
        raw = raw.reshape(scene['height'], scene['width'], 4).astype(np.int64)
        got = raw[:, :, [2, 1, 0]]
        want, kind = compose(np, scene, scroll)
        exact = kind != 3
        exact_bad = int(np.count_nonzero(np.any(got[exact] != want[exact], axis=1)))
        glyph_diff = np.abs(got[kind == 3] - want[kind == 3])
        glyph_bad = int(np.count_nonzero(np.any(glyph_diff > 1, axis=1)))
        glyphs = int(np.count_nonzero(kind == 3))
        icons = int(np.count_nonzero(kind == 2))
        print('list view picture at scroll %d: %d glyph pixels (%d beyond 1), %d icon pixels, '
              '%d exact pixels differ' % (scroll, glyphs, glyph_bad, icons, exact_bad))
        if exact_bad:
            ys, xs = np.nonzero(np.any(got != want, axis=2) & exact)
            for py, px in list(zip(ys, xs))[:5]:
                print('  (%d, %d): got %s, expected %s' % (px, py, list(got[py, px]), list(want[py, px])))
        if glyph_bad:
            ys, xs = np.nonzero(np.any(np.abs(got - want) > 1, axis=2) & (kind == 3))
            for py, px in list(zip(ys, xs))[:5]:
                print('  glyph (%d, %d): got %s, expected %s' % (px, py, list(got[py, px]), list(want[py, px])))
        # At scroll 37 both icons (8 - 37 to 8 - 37 + 12) lie left of the
        # picture.
        if exact_bad or glyph_bad or glyphs < 1000 or (icons < 200) == (scroll == 0) or np.count_nonzero(kind == 0):
            ok = False
    return ok


def read_styled(directory):
    """The records of legacy_ui_peer_dump styled, in order."""
    pictures = []
    with open(directory + '/styled.txt', encoding='ascii') as f:
        for line in f:
            words = line.split()
            kind, values = words[0], words[1:]
            if kind == 'picture':
                current = dict(name=values[0], width=int(values[1]), height=int(values[2]), form=int(values[3]),
                               piece=None, glyphs=[])
            elif kind == 'clip':
                current['clip'] = tuple(int(v) for v in values)
            elif kind == 'style':
                v = [int(x) for x in values]
                current['style'] = dict(shadow=v[0], shadow_t=v[1], dx=v[2], dy=v[3], flags=v[4], border=v[5],
                                        border_t=v[6], text=v[7], text_t=v[8])
            elif kind == 'piece':
                w, h = int(values[0]), int(values[1])
                current['piece'] = (w, h, [int(x) for x in values[2:]])
            elif kind == 'glyph':
                x, y, w, h = (int(v) for v in values[:4])
                cover = [int(v) for v in values[4:]]
                current['glyphs'].append((x, y, [cover[r * w:(r + 1) * w] for r in range(h)]))
            elif kind == 'end':
                pictures.append(current)
    return pictures


def styled_pictures(directory):
    """Static text and button state pictures: an empty picture with alpha,
    the button's piece copied in at the origin, then the text passes within
    the clip; every channel, alpha included, within 1 of the drawing."""
    import numpy as np
    pictures = read_styled(directory)
    failures = 0
    glyph_pixels = 0
    forms = set()
    for p in pictures:
        width, height = p['width'], p['height']
        want = np.zeros((height, width, 4), dtype=np.int64)
        if p['piece'] is not None:
            w, h, pixels = p['piece']
            for r in range(min(h, height)):
                for c in range(min(w, width)):
                    v = pixels[r * w + c]
                    want[r, c] = [(v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF, v >> 24]
        covered = np.zeros((height, width), dtype=bool)
        styled_passes(want, covered, p['clip'], p['glyphs'], p['style'], p['form'], alpha=True)
        raw = np.fromfile('%s/%s.raw' % (directory, p['name']), dtype=np.uint8).astype(np.int64)
        if raw.size != width * height * 4:
            print('%s: %d bytes for %d x %d' % (p['name'], raw.size, width, height))
            failures += 1
            continue
        got = raw.reshape(height, width, 4)[:, :, [2, 1, 0, 3]]
        diff = np.abs(got - want).max(axis=2)
        bad = int(np.count_nonzero(diff > 1))
        glyph_pixels += int(np.count_nonzero(covered))
        forms.add(p['form'])
        if bad:
            failures += 1
            ys, xs = np.nonzero(diff > 1)
            print('%s: %d pixels beyond 1' % (p['name'], bad))
            for py, px in list(zip(ys, xs))[:5]:
                print('  (%d, %d): got %s, expected %s' % (px, py, list(got[py, px]), list(want[py, px])))
    texts = sum(1 for p in pictures if p['name'].startswith('text_'))
    buttons = len(pictures) - texts
    print('styled pictures: %d static texts, %d button states, %d glyph pixels, processor forms %s, %d differ' %
          (texts, buttons, glyph_pixels, sorted(forms), failures))
    return failures == 0 and texts == 60 and buttons == 21 and glyph_pixels > 10000


def main(argv):
    if len(argv) == 3 and argv[1] == 'list-fit':
        return 0 if list_fit(argv[2]) else 1
    if len(argv) == 3 and argv[1] == 'list-sort':
        return 0 if list_sort(argv[2]) else 1
    if len(argv) == 3 and argv[1] == 'list-pictures':
        return 0 if list_pictures(argv[2]) else 1
    if len(argv) == 3 and argv[1] == 'styled-pictures':
        return 0 if styled_pictures(argv[2]) else 1
    print(__doc__)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
