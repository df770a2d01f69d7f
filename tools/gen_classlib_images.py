#!/usr/bin/python3
"""Writes the image fixtures of the class library's programs and the two
programs that check the engine against them.

  tools/gen_classlib_images.py

Into tests/velnor_classlib/data/: small PNG and BMP images made with Pillow
(RGBA, RGB written bottom-up as BMP does, grey, a palette image with its
256-entry table, 1 to 64 pixels a side), twenty small images for an atlas,
and the layered PSD fixtures of tests/kovaragl/psd_fixture_data.h as files.

Into tests/velnor_classlib/corpus/: image_fixtures.vn (each fixture loaded,
its pixels read through lockBuffer against Pillow's; the buffer operations
on 32 x 32 images against numpy transcriptions of the engine's rules) and
image_tones.vn (makeToneFilter's tables against a transcription of the
table formulas), with their .out files.  Rerun after changing the cases.
"""
import os
import re
import sys

import numpy
from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, 'tests', 'velnor_classlib', 'data')
CORPUS = os.path.join(ROOT, 'tests', 'velnor_classlib', 'corpus')


def rng(seed):
    return numpy.random.RandomState(seed)


# Fixtures ------------------------------------------------------------------

def opaque_or_clear(r, shape):
    """RGBA bytes whose alpha is 0 or 255 (the decoders premultiply, so
    only these two round the same everywhere); clear pixels are all 0."""
    a = r.randint(0, 256, size=shape + (4,)).astype(numpy.uint8)
    clear = r.randint(0, 4, size=shape) == 0
    a[..., 3] = 255
    a[clear] = 0
    return a


def make_fixtures():
    """The fixtures: name -> (Pillow image saved, RGBA array as loaded)."""
    os.makedirs(DATA, exist_ok=True)
    out = {}
    rgba = opaque_or_clear(rng(1), (32, 32))
    out['rgba_32.png'] = Image.fromarray(rgba, 'RGBA')
    rgb = rng(2).randint(0, 256, size=(32, 32, 3)).astype(numpy.uint8)
    out['rgb_32.bmp'] = Image.fromarray(rgb, 'RGB')
    out['rgb_32.png'] = Image.fromarray(rgb, 'RGB')
    wide = rng(3).randint(0, 256, size=(3, 64, 3)).astype(numpy.uint8)
    out['wide_64x3.bmp'] = Image.fromarray(wide, 'RGB')
    out['one_1.png'] = Image.fromarray(opaque_or_clear(rng(4), (1, 1)), 'RGBA')
    grey = rng(5).randint(0, 256, size=(8, 8)).astype(numpy.uint8)
    out['grey_8.png'] = Image.fromarray(grey, 'L')
    pal = Image.fromarray(rng(6).randint(0, 256, size=(16, 16)).astype(numpy.uint8), 'P')
    pal.putpalette(list(rng(7).randint(0, 256, size=768).astype(numpy.uint8)))
    out['palette_16.png'] = pal
    # 4 x 4 blocks of colour: nearest sampling through an affine lands on
    # the same block except near block edges.
    blocks = numpy.kron(rng(8).randint(0, 256, size=(4, 4, 3)), numpy.ones((4, 4, 1))).astype(numpy.uint8)
    out['blocks_16.png'] = Image.fromarray(blocks, 'RGB')
    for i in range(20):
        r = rng(100 + i)
        w, h = int(r.randint(1, 13)), int(r.randint(1, 13))
        a = r.randint(0, 256, size=(h, w, 4)).astype(numpy.uint8)
        a[..., 3] = 255
        out['atlas_%02d.png' % i] = Image.fromarray(a, 'RGBA')
    for name, image in out.items():
        image.save(os.path.join(DATA, name))
    return out


def extract_psd_fixtures():
    """The byte arrays of the kovaragl PSD fixtures as files."""
    text = open(os.path.join(ROOT, 'tests', 'kovaragl', 'psd_fixture_data.h')).read()
    names = {'kRunLengthRGB': 'psd_rle_rgb.psd', 'kRawGrey': 'psd_raw_grey.psd', 'kZip': 'psd_zip.psd'}
    for symbol, file_name in names.items():
        m = re.search(r'static const uint8_t %s\[\] = \{([^}]*)\}' % symbol, text)
        data = bytes(int(v) for v in m.group(1).replace('\n', ' ').split(',') if v.strip())
        open(os.path.join(DATA, file_name), 'wb').write(data)
    return sorted(names.values())


def index_words(image):
    """A palette image as the engine keeps it: one index byte per pixel
    (read back as grey words)."""
    i = numpy.asarray(image).astype(numpy.uint32)
    return ((255 << 24) | (i << 16) | (i << 8) | i).ravel().tolist()


def words_of(image):
    """The 32-bit words 0xAARRGGBB the engine keeps (premultiplied colour;
    grey and palette images as their RGBA form), row by row."""
    a = numpy.asarray(image.convert('RGBA')).astype(numpy.uint32)
    return words_from_rgba(a)


def words_from_rgba(a):
    a = a.astype(numpy.uint32)
    return ((a[..., 3] << 24) | (a[..., 0] << 16) | (a[..., 1] << 8) | a[..., 2]).ravel().tolist()


# Transcriptions of the engine's rules on premultiplied 0xAARRGGBB words -------

def lanes(words):
    w = numpy.asarray(words, dtype=numpy.uint32)
    return numpy.stack([(w >> s) & 0xFF for s in (0, 8, 16, 24)], axis=-1).astype(numpy.int64)


def unlanes(b):
    b = b.astype(numpy.uint32)
    return (b[..., 0] | (b[..., 1] << 8) | (b[..., 2] << 16) | (b[..., 3] << 24)).tolist()


def half_blend(d, s):
    return unlanes((lanes(d) + lanes(s)) >> 1)


def blend(d, s):
    """Source over destination: an opaque source replaces, a clear word
    leaves, others keep (256 - alpha) / 256 of the destination."""
    out = []
    for dw, sw in zip(d, s):
        sa = sw >> 24
        if sw == 0:
            out.append(dw)
            continue
        if sa == 255:
            out.append(sw)
            continue
        k = 256 - sa
        db, sb = lanes([dw])[0], lanes([sw])[0]
        c = [min(int(sb[i] + ((db[i] * k) >> 8)), 255) for i in range(3)]
        a = 255 - (((255 - int(db[3])) * k) >> 8)
        out.append(c[0] | (c[1] << 8) | (c[2] << 16) | (a << 24))
    return out


def multiply_alpha(d):
    b = lanes(d)
    for i in range(3):
        b[..., i] = (b[..., i] * (b[..., 3] + 1)) >> 8
    return unlanes(b)


def average(a, b):
    return (a >> 1 & 0x7F7F7F7F) + (b >> 1 & 0x7F7F7F7F) + (a & b & 0x01010101)


def enlarge_half(words, w, h):
    g = numpy.asarray(words, dtype=numpy.uint64).reshape(h, w)
    out = []
    for i in range(h // 2):
        for j in range(w // 2):
            p00, p01 = int(g[2 * i, 2 * j]), int(g[2 * i, 2 * j + 1])
            p10, p11 = int(g[2 * i + 1, 2 * j]), int(g[2 * i + 1, 2 * j + 1])
            out.append(average(average(p10, p11), average(p00, p01)))
    return out


def rotate(words, w, h, degrees):
    return numpy.rot90(numpy.asarray(words, dtype=numpy.uint64).reshape(h, w), degrees // 90).ravel().tolist()


# Tone tables ------------------------------------------------------------------

def clamp(v):
    return max(0, min(255, v))


def tone_table(value, kind):
    v = value
    if kind == 1:
        v = max(v, 0)
        return [clamp(min(i * v, 65280) >> 8) for i in range(256)]
    if kind == 2:
        return [clamp(i + v) for i in range(256)]
    if kind == 3:
        return [clamp(128 + ((v * (i - 128)) >> 8)) for i in range(256)]
    if kind == 4:
        if v <= 0:
            return list(range(256))
        return [0] + [clamp(int(numpy.floor(255.0 * (i / 255.0) ** (256.0 / v) + 0.5))) for i in range(1, 256)]
    if v <= 0:
        return [clamp((i * (256 + v)) >> 8) if v > -256 else 0 for i in range(256)]
    m = max(256 - v, 0)
    return [clamp(255 - m + ((i * m) >> 8)) for i in range(256)]


# Programs ---------------------------------------------------------------------

def literal(values):
    """A script array literal, wrapped."""
    items = [str(int(v)) for v in values]
    lines, line = [], '    '
    for item in items:
        if len(line) + len(item) + 2 > 118:
            lines.append(line.rstrip())
            line = '    '
        line += item + ', '
    lines.append(line.rstrip().rstrip(','))
    return '[\n' + '\n'.join(lines) + ']'


HEADER = '''// Made by tools/gen_classlib_images.py; do not edit (rerun the generator).
'''

FIXTURE_HELPERS = '''
// The words 0xAARRGGBB of a locked image, row by row (3-byte pixels with
// alpha 255, 1-byte pixels as grey); the image is unlocked again.
function wordsOf(img) {
    var info = new Image.BufferInfo();
    var p = img.lockBuffer(info, Image.lockRead);
    var words = new long[info.width * info.height];
    var n = 0;
    for (var y = 0; y < info.height; y++) {
        for (var x = 0; x < info.width; x++) {
            var at = y * info.pitchLine + x * info.pitchPixel;
            var w = 0;
            if (info.pitchPixel == 4)
                w = p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (p[at + 3] << 24);
            else if (info.pitchPixel == 3)
                w = p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (255 << 24);
            else
                w = p[at] | (p[at] << 8) | (p[at] << 16) | (255 << 24);
            words[n] = w;
            n++;
        }
    }
    img.unlockBuffer(Image.lockRead);
    return words;
}

// "ok", or the first word that differs.
function compare(words, expected) {
    if (words.length() != expected.length())
        return "count " + words.length() + " expected " + expected.length();
    for (var i = 0; i < words.length(); i++) {
        if (words[i] != expected[i])
            return "word " + i + " is " + words[i] + " expected " + expected[i];
    }
    return "ok";
}

function load2(path) {
    var img = new Image();
    return img.loadImage(path) ? img : null;
}

// Whether two files hold the same bytes.
function sameBytes(first, second) {
    var a = new RandomAccessFile(first, "r");
    var b = new RandomAccessFile(second, "r");
    var same = a.length() == b.length() && a.length() > 0;
    for (var i = 0; same && i < a.length(); i++)
        same = a.read() == b.read();
    a.close();
    b.close();
    return same;
}

// The words with alpha 255: what a format without alpha keeps.
function opaque(words) {
    for (var i = 0; i < words.length(); i++)
        words[i] = words[i] | 0xFF000000;
    return words;
}

// Saved as PNG and BMP and loaded again; read through an InputStream and
// a RandomAccessFile; written through a RandomAccessFile (the same bytes as
// saveImage's file).
function roundTrip(name, scratch) {
    var src = load(name);
    var own = wordsOf(src);
    print(name, " as png ", src.saveImage(scratch + "round.png"), " ", compare(wordsOf(load2(scratch + "round.png")), own),
          " as bmp ", src.saveImage(scratch + "round.bmp"), " ",
          compare(wordsOf(load2(scratch + "round.bmp")), opaque(wordsOf(src))));
    var fromStream = new Image();
    var stream = new InputStream(classlibData(name));
    var file = new RandomAccessFile(classlibData(name), "r");
    var fromFile = new Image();
    print(name, " read ", fromStream.readImage(stream), " ", compare(wordsOf(fromStream), own), " ",
          fromFile.readImage(file), " ", compare(wordsOf(fromFile), own));
    stream.close();
    file.close();
    var written = new RandomAccessFile(scratch + "written.png", "rw");
    written.setLength(0);
    var wrote = src.writeImage(written, "image/png");
    written.close();
    print(name, " written ", wrote, " ", src.saveImage(scratch + "saved.png", "image/png"), " same bytes ",
          sameBytes(scratch + "written.png", scratch + "saved.png"));
}

function load(name) {
    var img = new Image();
    if (!img.loadImage(classlibData(name)))
        return null;
    return img;
}
'''


def fixture_program(fixtures):
    vn = [HEADER, '// Every fixture loaded and its pixels read through lockBuffer against',
          '// Pillow\'s; the buffer operations on 32 x 32 images against numpy',
          '// transcriptions of the engine\'s rules; the palette table; an atlas of',
          '// twenty fixtures whose rectangles hold each source pixel for pixel.', FIXTURE_HELPERS]
    out = []
    vn.append('function main() {')
    for name in ['rgba_32.png', 'rgb_32.bmp', 'rgb_32.png', 'wide_64x3.bmp', 'one_1.png', 'grey_8.png',
                 'palette_16.png']:
        image = fixtures[name]
        words = index_words(image) if image.mode == 'P' else words_of(image)
        vn.append('    print("%s ", compare(wordsOf(load("%s")), %s));' % (name, name, literal(words)))
        out.append('%s ok' % name)
    # The palette table as Pillow keeps it, 0x00RRGGBB per entry.
    pal = fixtures['palette_16.png'].getpalette()
    entries = [(pal[3 * i] << 16) | (pal[3 * i + 1] << 8) | pal[3 * i + 2] for i in range(256)]
    vn.append('    var table = load("palette_16.png").getPaletteTable();')
    vn.append('    var entries = new long[table.length()];')
    vn.append('    for (var i = 0; i < table.length(); i++)')
    vn.append('        entries[i] = table[i] & 0xFFFFFF;')
    vn.append('    print("palette ", compare(entries, %s));' % literal(entries))
    out.append('palette ok')

    # Buffer operations on two 32 x 32 fixtures.
    a = words_of(fixtures['rgba_32.png'])
    b = words_of(fixtures['rgb_32.png'])
    vn.append('    var a = load("rgba_32.png");')
    vn.append('    var b = load("rgb_32.png");')
    cases = [
        ('halfBlendImage', 'var d = load("rgb_32.png"); d.halfBlendImage(a)', half_blend(b, a)),
        ('blendImage', 'var d = load("rgb_32.png"); d.blendImage(a)', blend(b, a)),
        ('copyImage', 'var d = load("rgb_32.png"); d.copyImage(a)', a),
        ('fillImage', 'var d = load("rgb_32.png"); d.fillImage(0x80402010)', [0x80402010] * 1024),
        ('multiplyImageRGBAlpha', 'var d = load("rgb_32.png"); d.fillImage(0x80FF8040); d.multiplyImageRGBAlpha()',
         multiply_alpha([0x80FF8040] * 1024)),
    ]
    # Grey from RGB ((75 red + 149 green + 32 blue) >> 8, one byte), and
    # back (the grey in every byte).
    lb = lanes(b)
    grey = ((75 * lb[..., 2] + 149 * lb[..., 1] + 32 * lb[..., 0]) >> 8).astype(numpy.uint32)
    cases.append(('convertImage to grey', 'var d = new Image(); d.createImage(32, 32, Image.formatGray, 8); '
                  'd.convertImage(b)', ((255 << 24) | (grey << 16) | (grey << 8) | grey).tolist()))
    cases.append(('convertImage from grey', 'var g = new Image(); g.createImage(32, 32, Image.formatGray, 8); '
                  'g.convertImage(b); var d = new Image(); d.createImage(32, 32, Image.formatRGB, 32); '
                  'd.convertImage(g)', (grey * 0x01010101).tolist()))
    for degrees in (90, 180, 270):
        cases.append(('orthogonalRotate %d' % degrees,
                      'var d = new Image(); d.createImage(32, 32, Image.formatARGB, 32); d.orthogonalRotate(b, %d)'
                      % degrees, rotate(b, 32, 32, degrees)))
    cases.append(('enlargeHalfImage', 'var d = new Image(); d.createImage(16, 16, Image.formatARGB, 32); '
                  'd.enlargeHalfImage(b)', enlarge_half(b, 32, 32)))
    for n, (label, code, expected) in enumerate(cases):
        for statement in code.split('; '):
            vn.append('    %s;' % re.sub(r'\b([dg])\b', r'\g<1>%d' % n, statement))
        vn.append('    print("%s ", compare(wordsOf(d%d), %s));' % (label, n, literal(expected)))
        out.append('%s ok' % label)

    # Round trips: saved as PNG and BMP and loaded again; read through an
    # InputStream and a RandomAccessFile; written through a RandomAccessFile
    # (the same bytes as saveImage's file); files that do not decode.
    vn.append('    var scratch = scratchFolder();')
    for name in ['rgba_32.png', 'rgb_32.bmp', 'grey_8.png']:
        vn.append('    roundTrip("%s", scratch);' % name)
        out.append('%s as png true ok as bmp true ok' % name)
        out.append('%s read true ok true ok' % name)
        out.append('%s written true true same bytes true' % name)
    vn.append('    print("missing ", new Image().loadImage(scratch + "none.png"), " not an image ", '
              'new Image().loadImage(classlibData("psd_zip.psd"), "image/bmp"), " unknown type ", '
              'load("one_1.png").saveImage(scratch + "x.unknown", "image/x-none"));')
    out.append('missing false not an image false unknown type false')

    # An atlas of twenty fixtures: each rectangle, cropped out of the atlas,
    # holds its source (the margin around it excluded).
    vn.append('    var list = new Image[20];')
    vn.append('    for (var i = 0; i < 20; i++)')
    vn.append('        list[i] = load("atlas_" + (i < 10 ? "0" : "") + i + ".png");')
    vn.append('    var param = new Image.BuildAtlasParam();')
    vn.append('    param.nMargin = 1;')
    vn.append('    param.sizeAtlasMax.w = 256;')
    vn.append('    param.sizeAtlasMax.h = 256;')
    vn.append('    var atlas = Image.buildAtlas(list, param);')
    vn.append('    var atlasWords = wordsOf(atlas);')
    vn.append('    var width = atlas.getImageSize().w;')
    vn.append('    var same = 0;')
    vn.append('    for (var i = 0; i < 20; i++) {')
    vn.append('        var r = new Rect();')
    vn.append('        list[i].getReferenceRectOfAtlas(r);')
    vn.append('        var own = wordsOf(list[i]);')
    vn.append('        var cut = new long[r.w * r.h];')
    vn.append('        for (var y = 0; y < r.h; y++)')
    vn.append('            for (var x = 0; x < r.w; x++)')
    vn.append('                cut[y * r.w + x] = atlasWords[(r.y + y) * width + r.x + x];')
    vn.append('        if (compare(cut, own) == "ok")')
    vn.append('            same++;')
    vn.append('        else')
    vn.append('            print("atlas image ", i, ": ", compare(cut, own));')
    vn.append('    }')
    vn.append('    print("atlas images in place ", same);')
    out.append('atlas images in place 20')
    vn.append('}')
    return '\n'.join(vn) + '\n', '\n'.join(out) + '\n'


def tone_program():
    values = [-300, -1, 0, 1, 128, 255, 256, 1000]
    vn = [HEADER, '// makeToneFilter for the five types and values from -300 to 1000 against',
          '// a transcription of the table formulas (gamma 0 or below is the',
          '// identity); filterToneTable with tables missing or too short.', '''
function compare(p, expected) {
    for (var i = 0; i < 256; i++) {
        if (p[i] != expected[i])
            return "entry " + i + " is " + p[i] + " expected " + expected[i];
    }
    return "ok";
}
''', 'function main() {', '    var p = new Uint8Pointer(new ArrayBuffer(256));']
    out = []
    for kind in range(5):
        for v in values:
            vn.append('    Image.makeToneFilter(p, %d, %d);' % (v, kind))
            vn.append('    print("type %d value %d ", compare(p, %s));' % (kind, v,
                                                                      literal(tone_table(v, kind)).replace('\n', '\n    ')))
            out.append('type %d value %d ok' % (kind, v))
    vn.append('''    // A missing table, and one of 255 bytes, leave their channel.
    var img = testImage(2, 2, 0xFF804020);
    var invert = new Uint8Pointer(new ArrayBuffer(256));
    for (var i = 0; i < 256; i++)
        invert[i] = 255 - i;
    var shortTable = new Uint8Pointer(new ArrayBuffer(255));
    print("filtered ", img.filterToneTable(invert, null, shortTable, null), " ", pixelAt(img, 0, 0));
    print("rectangle ", img.filterToneTable(null, invert, null, null, new Rect(1, 1, 1, 1)), " ", pixelAt(img, 0, 0),
          " ", pixelAt(img, 1, 1));
    var grey = new Image();
    grey.createImage(2, 2, Image.formatGray, 8);
    print("8-bit image ", grey.filterToneTable(invert, invert, invert, invert));''')
    out.append('filtered true %d' % 0xFF7F4020)
    out.append('rectangle true %d %d' % (0xFF7F4020, 0xFF7FBF20))
    out.append('8-bit image false')
    vn.append('}')
    return '\n'.join(vn) + '\n', '\n'.join(out) + '\n'


def main():
    fixtures = make_fixtures()
    extract_psd_fixtures()
    for name, (vn, out) in {'image_fixtures': fixture_program(fixtures), 'image_tones': tone_program()}.items():
        open(os.path.join(CORPUS, name + '.vn'), 'w').write(vn)
        open(os.path.join(CORPUS, name + '.out'), 'w').write(out)
    return 0


if __name__ == '__main__':
    sys.exit(main())
