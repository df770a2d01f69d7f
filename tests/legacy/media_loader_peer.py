"""Fixtures and comparison of the media loader peer: pictures made by
ImageMagick (BMP of 1, 4, 8, 24 and 32 bits, and a 16-bit one written here; PNG, TIFF, JPEG and an
animated GIF) and AVI video made by ffmpeg, against ImageMagick's and
ffmpeg's own decoding of the same files.
  media_loader_peer.py generate DIR    writes the fixtures, prints their names
  media_loader_peer.py compare DIR     compares DIR/NAME.out with the peers
"""
import os
import struct
import subprocess
import sys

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
    names = [f for f, _, _ in PICTURES.values()] + ["anim.gif", "video.avi"]
    print(" ".join(names))


def magick_frames(path, w, h):
    raw = subprocess.run(["convert", path, "-coalesce", "-depth", "8", "rgb:-"], check=True,
                         capture_output=True).stdout
    size = w * h * 3
    return [raw[i:i + size] for i in range(0, len(raw), size)]


def ffmpeg_frames(path, w, h):
    raw = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         check=True, capture_output=True).stdout
    size = w * h * 3
    return [raw[i:i + size] for i in range(0, len(raw), size)]


def read_out(path):
    with open(path, "rb") as f:
        data = f.read()
    count, total, sequence = struct.unpack_from("<3I", data, 0)
    at, frames = 12, []
    for _ in range(count):
        w, h, depth, fmt = struct.unpack_from("<4I", data, at)
        at += 16
        frames.append((w, h, depth, fmt, data[at:at + w * h * 3]))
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


def compare(work):
    ok = True
    for name, (file, _, tolerance) in PICTURES.items():
        path = os.path.join(work, file)
        total, sequence, frames = read_out(path + ".out")
        w, h, depth, fmt, pixels = frames[0]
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
    avi = os.path.join(work, "video.avi")
    total, sequence, frames = read_out(avi + ".out")
    want = ffmpeg_frames(avi, 32, 24)
    if len(frames) != 100 or total != 10000:
        print("FAILED: avi: %d frames, total %d" % (len(frames), total))
        ok = False
    for i, frame in enumerate(frames[:len(want)]):
        ok &= agree("avi frame %d" % i, frame[4], want[i], 0)
    # SaveBMP of the loaded PNG and 8-bit BMP, read back by ImageMagick.
    for file in ("pic.png", "bmp8.bmp"):
        saved = os.path.join(work, file + ".saved.bmp")
        _, _, frames = read_out(os.path.join(work, file + ".out"))
        ok &= agree("SaveBMP of " + file, magick_frames(saved, frames[0][0], frames[0][1])[0], frames[0][4], 0)
    print("agreed" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    if sys.argv[1] == "generate":
        generate(sys.argv[2])
    else:
        sys.exit(compare(sys.argv[2]))
