"""Fixtures and comparison of the media loader peer.

Pictures made by ImageMagick (BMP of 1, 4, 8, 24 and 32 bits, and a 16-bit
one written here; PNG, TIFF, JPEG and an animated GIF) and BMP files made by
Pillow (1, 8 bits grey and indexed, 24 and 32 bits, and patched copies for
the header rules) load to both peers' own decoding.  AVI video made by
ffmpeg and by the writer of tools/avi_fixtures.py (sound before the video,
a second video stream, 32-bit frames, key frames every third frame, no
index, top-down frames, two RIFF segments, 100 frames at 33,333 microseconds) loads frame by
frame to ffmpeg's decoding, also with a frame limit and a byte budget.
SaveBMP files are read back by ImageMagick and Pillow, SaveAVI files by
ffmpeg.
  media_loader_peer.py generate DIR    writes the fixtures and prints the
                                       helper runs, one a line
  media_loader_peer.py compare DIR     compares the helper's outputs with
                                       the peers
"""
import os
import struct
import subprocess
import sys

from PIL import Image, ImageSequence

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools"))
import avi_fixtures  # noqa: E402

# name: (file, ImageMagick options of the writer, tolerance)
PICTURES = {
    "bmp1": ("bmp1.bmp", ["-type", "Bilevel", "BMP3:"], 0),
    "bmp4": ("bmp4.bmp", ["-colors", "16", "-type", "Palette", "-compress", "None", "BMP3:"], 0),
    "bmp8": ("bmp8.bmp", ["-colors", "200", "-type", "Palette", "-compress", "None", "BMP3:"], 0),
    "bmp16": ("bmp16.bmp", None, 0),
    "bmp24": ("bmp24.bmp", ["-type", "TrueColor", "BMP3:"], 0),
    "bmp32": ("bmp32.bmp", ["-alpha", "set", "-channel", "A", "-evaluate", "set", "50%", "+channel",
                            "-define", "bmp3:alpha=true", "-compress", "None", "BMP3:"], 0),
    "png": ("pic.png", ["PNG24:"], 0),
    "tiff": ("pic.tiff", ["-compress", "None", "TIFF:"], 0),
    "jpeg": ("pic.jpg", ["-quality", "90", "JPEG:"], 2),
}
GIF_FRAMES = 10
# Pillow's BMP files: name -> (file, mode of the picture saved).
PILLOW_BMPS = {
    "pil1": ("pil1.bmp", "1"),
    "pilgrey": ("pilgrey.bmp", "L"),
    "pil8": ("pil8.bmp", "P"),
    "pil24": ("pil24.bmp", "RGB"),
    "pil32": ("pil32.bmp", "RGBA"),
}
# Patched copies of Pillow's files: the grey ramp with entry 7 changed,
# biClrUsed 300 at 8 bits, and compression 1.  LoadBMP keeps the first as
# indexed and refuses the others.
PATCHED_BMPS = ("pilgreyoff.bmp", "pil300.bmp", "pilrle.bmp")
# The AVI files of the fixture writer: name -> (keyword arguments of
# write_avi, frame count, width, bits).
WRITER_AVIS = {
    "behind.avi": ({"sound": [avi_fixtures.sample(i, 0) for i in range(1200)], "rate": avi_fixtures.GEN_RATE,
                    "video_stream": 1}, 6, 16, 24),
    "second.avi": ({"extra_video": [avi_fixtures.frame_bytes(16, 16, f, 24, salt=50) for f in range(6)]}, 6, 16, 24),
    "bgra.avi": ({}, 6, 16, 32),
    "keys.avi": ({"key_every": 3}, 6, 16, 24),
    "noindex.avi": ({"index": False}, 6, 16, 24),
    "topdown.avi": ({"bottom_up": False}, 6, 16, 24),
    "segments.avi": ({"segments": 2}, 6, 16, 24),
    "ntsc.avi": ({"usec_per_frame": 33333}, 100, 8, 24),
}
# ffmpeg's 100 frames of 32 x 24 at 24 bits: 2304 bytes a frame, so a
# budget of two frames and 1000 bytes stops after the third.
VIDEO_FRAME_BYTES = 96 * 24
LIMITS = (
    ("video.avi", "video.avi.l10", 10, 0),
    ("video.avi", "video.avi.budget", 0, 2 * VIDEO_FRAME_BYTES + 1000),
    # Only the first RIFF segment is read by the system's AVI library.
    ("segments.avi", "segments.avi.l3", 3, 0),
    ("ntsc.avi", "ntsc.avi.l10", 10, 0),
)
SAVED_BMPS = ("pic.png", "bmp8.bmp", "pilgrey.bmp", "pil24.bmp")


def source(work):
    """A 37 x 21 gradient with a few sharp edges."""
    path = os.path.join(work, "source.ppm")
    w, h = 37, 21
    pixels = bytearray()
    for y in range(h):
        for x in range(w):
            pixels += bytes(((x * 7) & 0xFF, (y * 12) & 0xFF, 255 if (x // 5 + y // 4) % 2 else 30))
    with open(path, "wb") as f:
        f.write(b"P6 %d %d 255\n" % (w, h) + bytes(pixels))
    return path


def write_bmp16(path):
    """A plain (uncompressed 5-5-5) 16-bit BMP, which ImageMagick writes
    only with bit-field masks."""
    w, h = 37, 21
    p = (16 * w + 31) // 32 * 4
    lines = bytearray()
    for y in reversed(range(h)):
        line = bytearray()
        for x in range(w):
            r, g, b = (x * 7) >> 3 & 31, (y * 12) >> 3 & 31, (x + y) & 31
            line += struct.pack("<H", r << 10 | g << 5 | b)
        lines += line + bytes(p - len(line))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(lines), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 16, 0, len(lines), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + bytes(lines))


def write_pillow_bmps(work, src):
    picture = Image.open(src).convert("RGB")
    for file, mode in PILLOW_BMPS.values():
        if mode == "P":
            image = picture.quantize(200)
        elif mode == "RGBA":
            image = picture.copy()
            image.putalpha(Image.linear_gradient("L").resize(picture.size))
        else:
            image = picture.convert(mode)
        image.save(os.path.join(work, file), "BMP")
    with open(os.path.join(work, "pilgrey.bmp"), "rb") as f:
        grey = bytearray(f.read())
    with open(os.path.join(work, "pil8.bmp"), "rb") as f:
        indexed = bytearray(f.read())
    off = bytearray(grey)
    off[54 + 7 * 4] = 8  # entry 7 becomes (8, 7, 7)
    many = bytearray(indexed)
    struct.pack_into("<I", many, 46, 300)
    rle = bytearray(indexed)
    struct.pack_into("<I", rle, 30, 1)
    for file, data in zip(PATCHED_BMPS, (off, many, rle)):
        with open(os.path.join(work, file), "wb") as f:
            f.write(bytes(data))


def write_transparent_gif(work):
    """A 12 x 9 indexed GIF of 16 colours whose entry 3 is transparent."""
    image = Image.new("P", (12, 9))
    image.putpalette([v for i in range(16) for v in (i * 16, 255 - i * 16, (i * 40) & 255)])
    image.putdata([(x + y) % 16 for y in range(9) for x in range(12)])
    image.save(os.path.join(work, "trans.gif"), transparency=3, optimize=False)


def write_writer_avis(work):
    for file, (options, count, width, bits) in WRITER_AVIS.items():
        frames = [avi_fixtures.frame_bytes(width, width, f % 7, bits) for f in range(count)]
        avi_fixtures.write_avi(os.path.join(work, file), width=width, height=width, frames=frames, bits=bits,
                               **options)


def generate(work):
    src = source(work)
    for name, (file, options, _) in PICTURES.items():
        if options is None:
            write_bmp16(os.path.join(work, file))
            continue
        out = options[-1] + os.path.join(work, file)
        subprocess.run(["convert", src] + options[:-1] + [out], check=True)
    frames = []
    for i in range(GIF_FRAMES):
        frame = os.path.join(work, "gif%d.ppm" % i)
        subprocess.run(["convert", src, "-roll", "+%d+0" % (i * 3), frame], check=True)
        frames.append(frame)
    subprocess.run(["convert", "-delay", "7", "-loop", "0"] + frames + [os.path.join(work, "anim.gif")], check=True)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=32x24:rate=10",
                    "-frames:v", "100", "-c:v", "rawvideo", "-pix_fmt", "bgr24",
                    os.path.join(work, "video.avi")], check=True)
    write_pillow_bmps(work, src)
    write_transparent_gif(work)
    write_writer_avis(work)
    # The helper runs: a mode, then its arguments (names of files in DIR
    # and numbers).
    loaded = picture_files() + ["anim.gif", "trans.gif", "video.avi"] + [f for f in WRITER_AVIS if f != "segments.avi"]
    bmps = [f for f in picture_files() if f.endswith(".bmp")] + list(PATCHED_BMPS)
    print(" ".join(["load"] + ["%s %s.out" % (f, f) for f in loaded]))
    print(" ".join(["bmp"] + ["%s %s.bmpout" % (f, f) for f in bmps]))
    print(" ".join(["limit"] + ["%s %s %d %d" % limit for limit in LIMITS]))
    print(" ".join(["savebmp"] + ["%s %s.saved.bmp" % (f, f) for f in SAVED_BMPS]))
    print("saveavi video.avi video.avi.saved.avi")


def picture_files():
    return [f for f, _, _ in PICTURES.values()] + [f for f, _ in PILLOW_BMPS.values()]


def magick_frames(path, w, h):
    raw = subprocess.run(["convert", path, "-coalesce", "-depth", "8", "rgb:-"], check=True,
                         capture_output=True).stdout
    size = w * h * 3
    return [raw[i:i + size] for i in range(0, len(raw), size)]


def ffmpeg_frames(path, w, h):
    raw = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", path, "-map", "0:v:0", "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout
    size = w * h * 3
    return [raw[i:i + size] for i in range(0, len(raw), size)]


def pillow_frames(path):
    """Every frame of a picture as Pillow decodes it, RGB top line first."""
    with Image.open(path) as image:
        return [frame.convert("RGB").tobytes() for frame in ImageSequence.Iterator(image)]


def read_out(path):
    """The helper's output: (total time, sequence length, frames), or None
    for an empty file (a refused load)."""
    with open(path, "rb") as f:
        data = f.read()
    if not data:
        return None
    count, total, sequence = struct.unpack_from("<3I", data, 0)
    at, frames = 12, []
    for _ in range(count):
        w, h, depth, fmt, clip = struct.unpack_from("<5I", data, at)
        at += 20
        frames.append((w, h, depth, fmt, data[at:at + w * h * 3], clip))
        at += w * h * 3
    return total, sequence, frames


def bmp_depth(path):
    with open(path, "rb") as f:
        return struct.unpack_from("<H", f.read(30), 28)[0]


def agree(name, got, want, tolerance):
    if len(got) != len(want):
        print("FAILED: %s: %d bytes against %d" % (name, len(got), len(want)))
        return False
    worst = max((abs(a - b) for a, b in zip(got, want)), default=0)
    if worst > tolerance:
        print("FAILED: %s: a difference of %d (tolerance %d)" % (name, worst, tolerance))
        return False
    return True


def compare_magick(work):
    ok = True
    for name, (file, _, tolerance) in PICTURES.items():
        path = os.path.join(work, file)
        total, sequence, frames = read_out(path + ".out")
        w, h, depth, fmt, pixels, _ = frames[0]
        if name.startswith("bmp"):
            print("%s: %d bits in the file, loaded as %d bits, format %#x" % (name, bmp_depth(path), depth, fmt))
            if bmp_depth(path) != depth:
                print("FAILED: %s was not read by the BMP way" % name)
                ok = False
        ok &= len(frames) == 1 and sequence == 1
        ok &= agree(name, pixels, magick_frames(path, w, h)[0], tolerance)
    gif = os.path.join(work, "anim.gif")
    total, sequence, frames = read_out(gif + ".out")
    if len(frames) != GIF_FRAMES or sequence != GIF_FRAMES or total != 66 * GIF_FRAMES:
        print("FAILED: gif: %d frames, sequence %d, total %d" % (len(frames), sequence, total))
        ok = False
    want = magick_frames(gif, frames[0][0], frames[0][1])
    for i, frame in enumerate(frames[:len(want)]):
        ok &= agree("gif frame %d" % i, frame[4], want[i], 0)
    # SaveBMP of the loaded PNG and 8-bit BMP, read back by ImageMagick.
    for file in ("pic.png", "bmp8.bmp"):
        saved = os.path.join(work, file + ".saved.bmp")
        _, _, frames = read_out(os.path.join(work, file + ".out"))
        ok &= agree("SaveBMP of " + file, magick_frames(saved, frames[0][0], frames[0][1])[0], frames[0][4], 0)
    return ok


def compare_pillow(work):
    """Every picture against Pillow's decoding, the BMP files also read by
    LoadBMP alone, and the header rules."""
    ok = True
    tolerances = {file: tolerance for file, _, tolerance in PICTURES.values()}
    # Pillow widens 5-bit levels by 255/31, the helper by repeating the
    # top bits: they differ by 1 at most.
    tolerances["bmp16.bmp"] = 1
    for file in picture_files() + ["anim.gif", "trans.gif"]:
        path = os.path.join(work, file)
        _, _, frames = read_out(path + ".out")
        want = pillow_frames(path)
        if len(frames) != len(want):
            print("FAILED: %s: %d frames, Pillow %d" % (file, len(frames), len(want)))
            ok = False
        for i, (frame, pixels) in enumerate(zip(frames, want)):
            ok &= agree("%s frame %d against Pillow" % (file, i), frame[4], pixels, tolerances.get(file, 0))
        if file.endswith(".bmp"):
            alone = read_out(path + ".bmpout")
            if alone is None or alone[2][0][4] != frames[0][4] or alone[2][0][2] != bmp_depth(path):
                print("FAILED: %s: LoadBMP alone did not read it as the load did" % file)
                ok = False
    # The grey-ramp rule: Pillow's grey BMP loads as grey (format type 2),
    # one changed entry keeps it indexed (and Pillow reads it indexed too).
    kinds = {"pilgrey.bmp": 2, "pilgreyoff.bmp": 0x01000001, "pil8.bmp": 0x01000001}
    for file, kind in kinds.items():
        loaded = read_out(os.path.join(work, file + ".bmpout"))
        got = loaded[2][0][3] & 0xFFFFFF if loaded else None
        if got != kind & 0xFFFFFF or (kind != 2 and loaded[2][0][3] != kind):
            print("FAILED: %s: format %s, expected %#x" % (file, "refused" if loaded is None else
                                                          "%#x" % loaded[2][0][3], kind))
            ok = False
    off = os.path.join(work, "pilgreyoff.bmp")
    with Image.open(off) as image:
        if image.mode != "P":
            print("FAILED: Pillow reads the changed grey ramp as %s" % image.mode)
            ok = False
    ok &= agree("pilgreyoff.bmp against Pillow", read_out(off + ".bmpout")[2][0][4], pillow_frames(off)[0], 0)
    for file in PATCHED_BMPS[1:]:
        if read_out(os.path.join(work, file + ".bmpout")) is not None:
            print("FAILED: LoadBMP accepted %s" % file)
            ok = False
    # An indexed picture whose palette has alpha: the entry without alpha
    # becomes the clip colour (GDI+'s way).
    _, _, frames = read_out(os.path.join(work, "trans.gif.out"))
    if frames[0][2:4] != (8, 0x03000001) or frames[0][5] != 3:
        print("FAILED: trans.gif: %d bits, format %#x, clip colour %d" % (frames[0][2], frames[0][3], frames[0][5]))
        ok = False
    ok &= compare_saved_bmps(work)
    return ok


def compare_saved_bmps(work):
    """SaveBMP files open in Pillow with the loaded pixels and the header
    fields of the image: no colour table above 8 bits, the grey ramp of 256
    entries for grey, the palette's entries otherwise (as stored)."""
    ok = True
    for file in SAVED_BMPS:
        saved = os.path.join(work, file + ".saved.bmp")
        _, _, frames = read_out(os.path.join(work, file + ".out"))
        w, h, depth, fmt, pixels, _ = frames[0]
        with open(saved, "rb") as f:
            data = f.read()
        size, offset = struct.unpack_from("<I4xI", data, 2)
        header = struct.unpack_from("<IiiHHIIiiII", data, 14)
        colours = header[9]
        line = (depth * w + 31) // 32 * 4
        grey = fmt & 0xFFFFFF == 2
        want_colours = 256 if grey else (colours if depth <= 8 else 0)
        expected = (40, w, h, 1, depth, 0, line * h)
        if (size != len(data) or offset != 54 + 4 * colours or header[:7] != expected or colours != want_colours or
                (depth <= 8 and colours == 0) or offset + line * h != len(data)):
            print("FAILED: SaveBMP of %s: header %r, size %d, offset %d" % (file, header, size, offset))
            ok = False
        # The palette as stored: Pillow's own ramp has the fourth byte i.
        if grey and any(data[54 + 4 * i:57 + 4 * i] != bytes((i, i, i)) for i in range(256)):
            print("FAILED: SaveBMP of %s: the grey ramp was not written" % file)
            ok = False
        with Image.open(saved) as image:
            if image.size != (w, h) or image.info.get("compression") != 0 or (grey and image.mode != "L"):
                print("FAILED: Pillow reads SaveBMP of %s as %s %r" % (file, image.mode, image.size))
                ok = False
        ok &= agree("SaveBMP of %s against Pillow" % file, pillow_frames(saved)[0], pixels, 0)
    return ok


def compare_video(work):
    """The AVI files against ffmpeg's decoding: whole, with a frame limit
    (the total time stays the whole stream's) and with a byte budget; the
    SaveAVI file of the sequence [0, 0, 1] read by ffmpeg."""
    ok = True
    runs = [("video.avi", "video.avi.out", 100, 10000)]
    for file, (options, count, _, _) in WRITER_AVIS.items():
        if file != "segments.avi":
            runs.append((file, file + ".out", count, count * options.get("usec_per_frame", 100000) // 1000))
    runs += [("video.avi", "video.avi.l10", 10, 10000), ("video.avi", "video.avi.budget", 3, 10000),
             ("segments.avi", "segments.avi.l3", 3, 600), ("ntsc.avi", "ntsc.avi.l10", 10, 3333)]
    for file, out, count, time in runs:
        total, sequence, frames = read_out(os.path.join(work, out))
        if len(frames) != count or sequence != count or total != time:
            print("FAILED: %s: %d frames, sequence %d, total %d; expected %d frames over %d ms" %
                  (out, len(frames), sequence, total, count, time))
            ok = False
        if not frames:
            continue
        want = ffmpeg_frames(os.path.join(work, file), frames[0][0], frames[0][1])
        for i, frame in enumerate(frames[:len(want)]):
            ok &= agree("%s frame %d" % (out, i), frame[4], want[i], 0)
    saved = os.path.join(work, "video.avi.saved.avi")
    source = ffmpeg_frames(os.path.join(work, "video.avi"), 32, 24)
    got = ffmpeg_frames(saved, 32, 24)
    if got != [source[0], source[0], source[1]]:
        print("FAILED: SaveAVI: ffmpeg reads %d frames, not frames 0, 0, 1" % len(got))
        ok = False
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=codec_name,width,height,nb_frames,r_frame_rate", "-of", "csv=p=0", saved],
                           check=True, capture_output=True, text=True).stdout.strip()
    if probe != "rawvideo,32,24,10/1,3":
        print("FAILED: SaveAVI: ffprobe gives %s" % probe)
        ok = False
    return ok


def compare(work):
    ok = compare_magick(work)
    ok &= compare_pillow(work)
    ok &= compare_video(work)
    print("agreed" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    if sys.argv[1] == "generate":
        generate(sys.argv[2])
    else:
        sys.exit(compare(sys.argv[2]))
