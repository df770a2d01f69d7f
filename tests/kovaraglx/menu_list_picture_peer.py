#!/usr/bin/env python3
"""Rebuilds the menu list's picture from what the helper dumped and
compares it with the picture the engine painted.

The model, from the menu list's drawing rules alone: the target starts
opaque black; each item i, with top t_i = (sum of the heights before it)
- scroll y, gets
  * its background: the state colour filled over x in [-scroll x,
    -scroll x + width + scroll x) (the list width, widened by a positive
    horizontal scroll) and y in [t_i, t_i + height), the state chosen as
    disabled -> 6 when selected else 5; pressed -> 4; focused -> 3 when
    selected else 1; otherwise 2 when selected else 0;
  * its prepared image at (-scroll x + margin left + box x + dx,
    t_i + margin top + box y + dy), where (dx, dy) moves the text for the
    text area of today's width, (max(width - margin right - margin left,
    font size), max(item height - margin bottom - margin top, font size)),
    against the area of the preparation (box width, box height): dx is the
    difference for right alignment (1) and half of it, truncated toward
    zero, when centred (2); dy likewise by the box alignment's vertical
    part (0x10 bottom, 0x20 centred);
  * at transparency 128 when disabled, else 0.
Blending as the paint path does it: with transparency t a pixel s goes
over d as Over(d, Scale(s, 256 - t)) when t > 0, else as s itself when its
alpha is at least 0xFE, else Over(d, s); Scale multiplies every channel by
m >> 8, Over gives channels s + (d (256 - As) >> 8) saturated and alpha
255 - ((255 - Ad)(256 - As) >> 8); fills use the same rule with t = 0.
usage: menu_list_picture_peer.py DUMP
"""
import sys


def scale(p, m):
    return sum(((((p >> s) & 0xFF) * m) >> 8) << s for s in (0, 8, 16, 24))


def over(d, s):
    k = 256 - (s >> 24)
    out = 0
    for shift in (0, 8, 16):
        c = ((s >> shift) & 0xFF) + ((((d >> shift) & 0xFF) * k) >> 8)
        out |= min(c, 255) << shift
    a = 255 - (((255 - (d >> 24)) * k) >> 8)
    return out | (a << 24)


def blend(d, s, t):
    if s == 0:
        return d
    if t > 0:
        return over(d, scale(s, 256 - t))
    if s >= 0xFE000000:
        return s | 0xFF000000
    return over(d, s)


def half(v):
    return int(v / 2)


def read(path):
    with open(path, encoding='ascii') as dump:
        lines = [line.split() for line in dump if line.strip()]
    pos = 0

    def take(tag):
        nonlocal pos
        words = lines[pos]
        pos += 1
        if words[0] != tag:
            raise ValueError('expected %s, found %s' % (tag, words[0]))
        return words[1:]

    def pixels(w, h):
        nonlocal pos
        rows = [[int(v, 16) for v in lines[pos + y]] for y in range(h)]
        pos += h
        if any(len(r) != w for r in rows):
            raise ValueError('a row of the wrong length')
        return rows

    width, height, xs, ys = (int(v) for v in take('list'))
    ml, mt, mr, mb, item_h, font, align, box_align = (int(v) for v in take('style'))
    colors = [int(v, 16) for v in take('colors')]
    items = []
    for _ in range(3):
        h, foc, sel, prs, dis, bx, by, bw, bh, iw, ih = (int(v) for v in take('item'))
        items.append(dict(h=h, focused=foc, selected=sel, pressed=prs, disabled=dis, box=(bx, by, bw, bh),
                          image=pixels(iw, ih), size=(iw, ih)))
    pw, ph = (int(v) for v in take('picture'))
    picture = pixels(pw, ph)
    return dict(width=width, height=height, xs=xs, ys=ys, margins=(ml, mt, mr, mb), item_h=item_h, font=font,
                align=align, box_align=box_align, colors=colors, items=items, picture=picture, size=(pw, ph))


def state(item):
    if item['disabled']:
        return 6 if item['selected'] else 5
    if item['pressed']:
        return 4
    if item['focused']:
        return 3 if item['selected'] else 1
    return 2 if item['selected'] else 0


def model(d):
    pw, ph = d['size']
    target = [[0xFF000000] * pw for _ in range(ph)]

    def put(x, y, s, t):
        if 0 <= x < pw and 0 <= y < ph:
            target[y][x] = blend(target[y][x], s, t)

    ml, mt, mr, mb = d['margins']
    area_w = max(d['width'] - mr - ml, d['font'])
    area_h = max(d['item_h'] - mb - mt, d['font'])
    x0 = -d['xs']
    row_w = d['width'] + d['xs'] if x0 <= 0 else d['width']
    top = 0
    for item in d['items']:
        t_i = top - d['ys']
        color = d['colors'][state(item)]
        if color != 0:
            for y in range(t_i, t_i + item['h']):
                for x in range(x0, x0 + row_w):
                    put(x, y, color, 0)
        bx, by, bw, bh = item['box']
        dx = area_w - bw
        dx = dx if d['align'] == 1 else half(dx) if d['align'] == 2 else 0
        dy = area_h - bh
        vertical = d['box_align'] & 0xF0
        dy = dy if vertical == 0x10 else half(dy) if vertical == 0x20 else 0
        px, py = x0 + ml + bx + dx, t_i + mt + by + dy
        t = 128 if item['disabled'] else 0
        iw, ih = item['size']
        for v in range(ih):
            for u in range(iw):
                put(px + u, py + v, item['image'][v][u], t)
        top += item['h']
    return target


def main():
    d = read(sys.argv[1])
    want = model(d)
    got = d['picture']
    bad = 0
    inked = 0
    for y, (row_w, row_g) in enumerate(zip(want, got)):
        for x, (w, g) in enumerate(zip(row_w, row_g)):
            if w != 0xFF000000:
                inked += 1
            if w != g:
                if bad < 8:
                    print('pixel %d, %d: %08x instead of %08x' % (x, y, g, w))
                bad += 1
    # The texts moved for the wider list, and there is text to compare.
    if d['items'][0]['box'][2] == max(d['width'] - d['margins'][2] - d['margins'][0], d['font']):
        print('FAILED: the list was not widened after the preparation')
        return 1
    if inked < 1000 or any(len(i['image']) == 0 for i in d['items']):
        print('FAILED: too little was drawn to compare')
        return 1
    if bad:
        print('FAILED: %d pixels differ' % bad)
        return 1
    print('menu list picture: %d pixels agree' % (d['size'][0] * d['size'][1]))
    return 0


if __name__ == '__main__':
    sys.exit(main())
