#!/usr/bin/env python3
"""Makes the AVI fixtures of the media tests, into
    tests/kovaragl/media/avi_fixture_data.h

Two kinds of files:
- written by ffmpeg (Debian's ffmpeg) from one generated clip: raw video
  (bgr24, bgra) and cinepak, each with PCM, IMA ADPCM and tag-2 ADPCM sound,
  with ffmpeg's own decoding of each (frames as `-f rawvideo`, top line
  first; sound as `-f s16le`);
- written by the small AVI writer below (write_avi), for the layouts ffmpeg
  does not make: two RIFF segments ("AVI " then "AVIX"), the video as
  stream 1 behind the sound, a second video stream, key frames in "idx1",
  sound alone, and a clip of 100 frames at 33,333 microseconds a frame.
  Their pixels and samples follow pixel() and sample() below, which the
  tests compute again; ffmpeg must decode each to them.

The writer can be imported (python3 -c 'import avi_fixtures' from tools/)
to make further files of the same kinds.  Run by hand when the fixtures
change; the header is committed.
"""
import math
import os
import struct
import subprocess
import sys
import tempfile

import ima_adpcm_reference

FFMPEG = '/usr/bin/ffmpeg'
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, 'tests', 'kovaragl', 'media', 'avi_fixture_data.h')

# The clip given to ffmpeg.
WIDTH, HEIGHT, FRAMES, FPS, RATE = 16, 16, 4, 10, 8000
# The rate of the writer's sound: 200 samples a frame of 100 ms.
GEN_RATE = 2000


def pixel(x, y, f, salt=0):
    """Blue, green, red and alpha of the generated pictures."""
    return ((x * 8 + f * 16 + salt) & 255, (y * 16 + f * 8) & 255, ((x + y) * 5 + f * 30 + salt * 3) & 255,
            (x * y * 3 + f * 20 + 7) & 255)


def sample(i, c):
    """The generated sound of the writer's files: frame i, channel c."""
    return ((i * 37 + c * 1000) % 4000 - 2000) * 8


def clip_sound(i, c):
    """The sound given to ffmpeg."""
    return int(9000 * math.sin(0.07 * i * (c + 1)) + 2500 * math.sin(0.9 * i + c))


def frame_bytes(width, height, f, bits, salt=0):
    """One picture, top line first, pixels blue, green, red (and alpha)."""
    out = bytearray()
    for y in range(height):
        for x in range(width):
            p = pixel(x, y, f, salt)
            out += bytes(p[:bits // 8])
    return bytes(out)


def dib(top_first, width, height, bits, bottom_up=True):
    """The picture as a DIB: lines padded to 32 bits, bottom line first
    unless top-down."""
    line = width * bits // 8
    pitch = (width * bits + 31) // 32 * 4
    lines = [top_first[y * line:(y + 1) * line] + bytes(pitch - line) for y in range(height)]
    if bottom_up:
        lines.reverse()
    return b''.join(lines)


def chunk(fourcc, body):
    data = fourcc.encode('ascii') + struct.pack('<I', len(body)) + body
    return data + (b'\0' if len(body) & 1 else b'')


def list_chunk(kind, fourcc, body):
    return chunk(kind, fourcc.encode('ascii') + body)


def write_avi(path, width=WIDTH, height=HEIGHT, frames=None, bits=24, usec_per_frame=100000, sound=None,
              channels=1, rate=RATE, video_stream=0, extra_video=None, segments=1, key_every=1, index=True,
              bottom_up=True):
    """Writes an AVI file.

    frames: the pictures (top line first, bits/8 bytes a pixel) or None for
    sound alone; sound: 16-bit samples interleaved, or None; video_stream:
    the video's stream number (0, or 1 behind the sound); extra_video: the
    pictures of a second video stream of the same size, written after the
    first; segments: 1, or 2 to put the second half of the chunks into an
    "AVIX" segment; key_every: the key-frame flag of "idx1" on every n-th
    frame; bottom_up: positive heights, lines from the bottom.
    """
    streams = []  # (type, header body, format body, chunk id)
    count = len(frames) if frames else 0
    per_frame = rate * usec_per_frame // 1000000
    total_sound = len(sound) // channels if sound else 0

    def video_stream_record(number):
        strh = struct.pack('<4s4sIHHIIIIIIIIhhhh', b'vids', b'DIB ', 0, 0, 0, 0, usec_per_frame, 1000000, 0, count,
                           width * height * 4, 0xFFFFFFFF, 0, 0, 0, width, height)
        strf = struct.pack('<IiiHHIIiiII', 40, width, height if bottom_up else -height, 1, bits, 0,
                           (width * bits + 31) // 32 * 4 * height, 0, 0, 0, 0)
        return ('vids', strh, strf, '%02ddb' % number)

    def sound_stream_record(number):
        block = channels * 2
        strh = struct.pack('<4s4sIHHIIIIIIIIhhhh', b'auds', b'\0\0\0\0', 0, 0, 0, 0, block, rate * block, 0,
                           total_sound, rate * block, 0xFFFFFFFF, block, 0, 0, 0, 0)
        strf = struct.pack('<HHIIHHH', 1, channels, rate, rate * block, block, 16, 0)
        return ('auds', strh, strf, '%02dwb' % number)

    order = []
    if frames and video_stream == 0:
        order.append('video')
        if extra_video:
            order.append('extra')
    if sound:
        order.append('sound')
    if frames and video_stream != 0:
        order.append('video')
        if extra_video:
            order.append('extra')
    numbers = {}
    for number, kind in enumerate(order):
        numbers[kind] = number
        streams.append(sound_stream_record(number) if kind == 'sound' else video_stream_record(number))

    # The movi chunks in file order: for each frame its picture (and the
    # second stream's), then its sound; sound alone in pieces of per_frame.
    items = []  # (id, body, is_key)
    steps = count if frames else (total_sound + per_frame - 1) // per_frame
    for f in range(steps):
        if frames:
            if extra_video:
                items.append(('%02ddb' % numbers['extra'], dib(extra_video[f], width, height, bits, bottom_up), True))
            items.append(('%02ddb' % numbers['video'], dib(frames[f], width, height, bits, bottom_up),
                          f % key_every == 0))
        if sound:
            part = sound[f * per_frame * channels:(f + 1) * per_frame * channels]
            if f == steps - 1:
                part = sound[f * per_frame * channels:]
            if part:
                items.append(('%02dwb' % numbers['sound'], struct.pack('<%dh' % len(part), *part), True))

    split = len(items) if segments == 1 else len(items) // 2
    # As in OpenDML files, the main header counts the first segment's frames.
    video_id = '%02ddb' % numbers['video'] if frames else None
    first_frames = sum(1 for item in items[:split] if item[0] == video_id)
    avih = struct.pack('<14I', usec_per_frame, 0, 0, 0x10 if index else 0, first_frames, 0, len(streams), 0,
                       width if frames else 0, height if frames else 0, 0, 0, 0, 0)
    hdrl = chunk('avih', avih)
    for kind, strh, strf, _ in streams:
        hdrl += list_chunk('LIST', 'strl', chunk('strh', strh) + chunk('strf', strf))
    head = list_chunk('LIST', 'hdrl', hdrl)

    def movi(part):
        body, entries, offset = b'', [], 4
        for cid, data, key in part:
            entries.append(struct.pack('<4sIII', cid.encode('ascii'), 0x10 if key else 0, offset, len(data)))
            piece = chunk(cid, data)
            body += piece
            offset += len(piece)
        return list_chunk('LIST', 'movi', body), b''.join(entries)

    first, entries = movi(items[:split])
    riff = b'AVI ' + head + first + (chunk('idx1', entries) if index else b'')
    data = chunk('RIFF', riff)
    if segments == 2:
        second, _ = movi(items[split:])
        data += chunk('RIFF', b'AVIX' + second)
    with open(path, 'wb') as out:
        out.write(data)


def sound_chunks(path):
    """The sound format record and the bytes of the sound chunks, in file
    order, of an AVI file with one sound stream."""
    data = open(path, 'rb').read()
    found = {'format': None, 'sound': b''}

    def walk(at, end):
        while at + 8 <= end:
            cid, size = data[at:at + 4], struct.unpack('<I', data[at + 4:at + 8])[0]
            if cid in (b'RIFF', b'LIST'):
                walk(at + 12, at + 8 + size)
            elif cid == b'strh' and data[at + 8:at + 12] == b'auds':
                found['next_is_sound'] = True
            elif cid == b'strf' and found.pop('next_is_sound', False):
                found['format'] = data[at + 8:at + 8 + size]
            elif cid[2:] == b'wb':
                found['sound'] += data[at + 8:at + 8 + size]
            at += 8 + size + (size & 1)
    walk(0, len(data))
    return found['format'], found['sound']


def ffmpeg(*args):
    subprocess.run([FFMPEG, '-v', 'error', '-y'] + list(args), check=True)


def decoded(path, pix_fmt):
    with tempfile.NamedTemporaryFile(suffix='.raw') as out:
        ffmpeg('-i', path, '-f', 'rawvideo', '-pix_fmt', pix_fmt, out.name)
        return open(out.name, 'rb').read()


def decoded_sound(path):
    with tempfile.NamedTemporaryFile(suffix='.pcm') as out:
        ffmpeg('-i', path, '-f', 's16le', out.name)
        data = open(out.name, 'rb').read()
        return list(struct.unpack('<%dh' % (len(data) // 2), data))


def c_bytes(name, data):
    lines = ['static const uint8_t %s[] = {' % name]
    for at in range(0, len(data), 24):
        lines.append(', '.join(str(b) for b in data[at:at + 24]) + ',')
    lines.append('};')
    return '\n'.join(lines)


def c_samples(name, values):
    lines = ['static const int16_t %s[] = {' % name]
    for at in range(0, len(values), 16):
        lines.append(', '.join(str(v) for v in values[at:at + 16]) + ',')
    lines.append('};')
    return '\n'.join(lines)


def main():
    if not os.access(FFMPEG, os.X_OK):
        sys.exit('avi_fixtures: ffmpeg is missing (apt-get install ffmpeg)')
    work = tempfile.mkdtemp()
    parts = []

    def add_file(name, path):
        parts.append(c_bytes(name, open(path, 'rb').read()))

    # The clip given to ffmpeg: pictures in bgra, sound mono and stereo.
    clip = os.path.join(work, 'clip.bgra')
    with open(clip, 'wb') as out:
        for f in range(FRAMES):
            out.write(frame_bytes(WIDTH, HEIGHT, f, 32))
    sound_samples = RATE * FRAMES // FPS
    for channels in (1, 2):
        values = [clip_sound(i, c) for i in range(sound_samples) for c in range(channels)]
        with open(os.path.join(work, 's%d.raw' % channels), 'wb') as out:
            out.write(struct.pack('<%dh' % len(values), *values))
    videos = [('Raw24', ['-c:v', 'rawvideo', '-pix_fmt', 'bgr24'], 'bgr24'),
              ('Raw32', ['-c:v', 'rawvideo', '-pix_fmt', 'bgra'], 'bgra'),
              ('Cinepak', ['-c:v', 'cinepak'], 'bgr24')]
    sounds = [('Pcm', 'pcm_s16le', 1), ('ImaAdpcm', 'adpcm_ima_wav', 2), ('MsAdpcm', 'adpcm_ms', 1)]
    frames_of, sound_of = {}, {}
    for vname, vargs, pix_fmt in videos:
        for sname, codec, channels in sounds:
            path = os.path.join(work, vname + sname + '.avi')
            ffmpeg('-f', 'rawvideo', '-pix_fmt', 'bgra', '-s', '%dx%d' % (WIDTH, HEIGHT), '-r', str(FPS), '-i', clip,
                   '-f', 's16le', '-ar', str(RATE), '-ac', str(channels), '-i', os.path.join(work, 's%d.raw' % channels),
                   *vargs, '-c:a', codec, '-reserve_index_space', '40', '-flipped_raw_rgb', '1', '-map_metadata', '-1', '-fflags', '+bitexact', '-flags', '+bitexact', path)
            add_file('k%s%s' % (vname, sname), path)
            frames = decoded(path, pix_fmt)
            if frames_of.setdefault(vname, frames) != frames:
                sys.exit('avi_fixtures: ffmpeg decodes the %s pictures of two files apart' % vname)
            pcm = decoded_sound(path)
            if sound_of.setdefault(sname, pcm) != pcm:
                sys.exit('avi_fixtures: ffmpeg decodes the %s sound of two files apart' % sname)
    for vname, _, _ in videos:
        parts.append(c_bytes('k%sFrames' % vname, frames_of[vname]))
    for sname, _, _ in sounds:
        parts.append(c_samples('k%sSound' % sname, sound_of[sname]))
    # ffmpeg's IMA ADPCM replaces the format's sums of shifted steps by a
    # rounded product; the format's own algorithm is the reference too.
    reference = None
    for vname, _, _ in videos:
        fmt, data = sound_chunks(os.path.join(work, vname + 'ImaAdpcm.avi'))
        channels, block = struct.unpack('<H', fmt[2:4])[0], struct.unpack('<H', fmt[12:14])[0]
        decoded_here = ima_adpcm_reference.decode(data, channels, block)
        if reference not in (None, decoded_here):
            sys.exit('avi_fixtures: the IMA ADPCM sound of two files differs')
        reference = decoded_here
    parts.append(c_samples('kImaAdpcmSoundReference', reference))

    # The writer's files, each checked against ffmpeg's decoding.
    def pictures(width, height, count, bits, salt=0):
        return [frame_bytes(width, height, f, bits, salt) for f in range(count)]

    def generated_sound(count, channels):
        return [sample(i, c) for i in range(count) for c in range(channels)]

    made = [
        ('kTwoSegments', dict(width=30, height=4, frames=pictures(30, 4, 8, 24), sound=generated_sound(1600, 1),
                              segments=2)),
        ('kVideoStream1', dict(width=8, height=4, frames=pictures(8, 4, 6, 24), sound=generated_sound(1200, 2),
                               channels=2, video_stream=1)),
        ('kTwoVideoStreams', dict(width=8, height=4, frames=pictures(8, 4, 6, 24),
                                  extra_video=pictures(8, 4, 6, 24, salt=77), sound=generated_sound(1200, 1))),
        ('kKeyFrames', dict(width=8, height=4, frames=pictures(8, 4, 12, 24), sound=generated_sound(2400, 1),
                            key_every=4)),
        ('kSoundOnly', dict(frames=None, sound=generated_sound(1000, 1))),
        ('kHundredFrames', dict(width=4, height=4, frames=pictures(4, 4, 100, 24), usec_per_frame=33333)),
        ('kTopDown32', dict(width=6, height=4, bits=32, frames=pictures(6, 4, 3, 32), bottom_up=False)),
    ]
    for name, options in made:
        path = os.path.join(work, name + '.avi')
        write_avi(path, rate=GEN_RATE, **options)
        if options.get('frames'):
            bits = options.get('bits', 24)
            want = b''.join(options['frames'])
            got = decoded(path, 'bgr24' if bits == 24 else 'bgra')
            if got != want:
                sys.exit('avi_fixtures: ffmpeg reads the pictures of %s otherwise' % name)
        if options.get('sound'):
            if decoded_sound(path) != options['sound']:
                sys.exit('avi_fixtures: ffmpeg reads the sound of %s otherwise' % name)
        add_file(name, path)

    with open(OUT, 'w') as out:
        out.write('// Made by tools/avi_fixtures.py with ffmpeg and its own AVI writer; do not edit.\n')
        out.write('#pragma once\n#include <cstdint>\nnamespace avi_fixture {\n')
        out.write('// The clip given to ffmpeg.\n')
        out.write('constexpr int kWidth = %d, kHeight = %d, kFrames = %d, kRate = %d;\n' % (WIDTH, HEIGHT, FRAMES, RATE))
        out.write('// The rate of the sound of the files the fixture script writes itself.\n')
        out.write('constexpr int kGeneratedRate = %d;\n' % GEN_RATE)
        out.write('\n'.join(parts))
        out.write('\n} // namespace avi_fixture\n')
    print('wrote', OUT)


if __name__ == '__main__':
    main()
