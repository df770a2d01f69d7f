#!/usr/bin/env python3
"""Walks the chunks of a QVD movie and checks the order its writer promises.

    qvd_chunk_walk.py MOVIE --key K --cadence P --frames N --duration T
                      [--sound-per-frame S] [--lossless]

Checked, from the movie format alone: the file and header records (the
description, the record version, the key-frame interval, and the frame
count, duration and total sample count rewritten at close); key frames at
every multiple of K; between key frames, frames P, 2P, ... after the last
key frame are forward references and the others bidirectional (a lossless
movie has none; the last frame may close as a key frame); one sound packet
immediately before each reference frame holding the sound of the frames
since the previous reference; and the lead flag exactly on the first packet
and on each packet before a key frame.  Prints what fails and exits 1, or
exits 0.
"""
import argparse
import struct
import sys

SIGNATURE = b"Nolvi\x1a\x00\x00"


def chunks(data, start, end):
    """The (id, body start, body end) of each chunk in [start, end)."""
    at = start
    while at < end:
        if at + 16 > end:
            raise ValueError("chunk header past its parent at %d" % at)
        ident = data[at:at + 8].decode("latin-1")
        (length,) = struct.unpack_from("<Q", data, at + 8)
        body = at + 16
        if body + length > end:
            raise ValueError("chunk %r past its parent at %d" % (ident, at))
        yield ident, body, body + length
        at = body + length


def walk(data, args):
    failures = []

    def expect(condition, text):
        if not condition:
            failures.append(text)

    expect(data[:8] == SIGNATURE, "no chunk-file signature")
    (version,) = struct.unpack_from("<I", data, 8)
    expect(version == 0x03000100, "file version %#x" % version)
    description = data[16:64].rstrip(b"\x00")
    expect(description == b"Qorda Video Data", "description %r" % description)

    top = {ident: (body, end) for ident, body, end in chunks(data, 64, len(data))}
    expect("Header  " in top and "Stream  " in top, "no header or stream chunk")
    records = {ident: data[body:end] for ident, body, end in chunks(data, *top["Header  "])}
    file_header = records.get("FileHdr ", b"")
    expect(len(file_header) == 20, "file header of %d bytes" % len(file_header))
    rversion, flags, interval, count, duration = struct.unpack_from("<5I", file_header)
    expect(rversion == 0x00020100, "record version %#x" % rversion)
    expect(interval == args.key, "key-frame interval %d" % interval)
    expect(count == args.frames, "frame count %d rewritten, %d written" % (count, args.frames))
    expect(duration == args.duration, "duration %d rewritten" % duration)
    expect(len(records.get("ImageInf", b"")) == 68, "no image information")
    sound = args.sound_per_frame > 0
    expect(("SoundInf" in records) == sound, "sound information present: %s" % ("SoundInf" in records))
    expect(bool(flags & 0x100) == sound and bool(flags & 0x1), "stream flags %#x" % flags)

    # Frame kinds in stream order, and the packets before them.
    kinds = []
    packets = []  # (sample count, lead, index of the frame that follows)
    stream = list(chunks(data, *top["Stream  "]))
    for ident, body, end in stream:
        if ident == "ImageFrm":
            kinds.append("key")
        elif ident == "DiffeFrm":
            flagged = end - body >= 2 and data[body + 1] & 0x02
            kinds.append("bi" if flagged and not args.lossless else "forward")
        elif ident == "SoundStm":
            packet_flags = data[body + 1]
            (samples,) = struct.unpack_from("<I", data, body + 4)
            packets.append((samples, bool(packet_flags & 1), len(kinds)))
    expect(len(kinds) == args.frames, "%d frame chunks" % len(kinds))

    last_key = 0
    for frame, kind in enumerate(kinds):
        if frame == 0 or (args.key != 0 and frame % args.key == 0):
            expect(kind == "key", "frame %d is %s, not a key frame" % (frame, kind))
        if kind == "key":
            last_key = frame
            continue
        reference = args.lossless or (frame - last_key) % args.cadence == 0
        if reference:
            expect(kind == "forward", "frame %d is %s, not a forward reference" % (frame, kind))
        else:
            expect(kind == "bi", "frame %d is %s, not bidirectional" % (frame, kind))
    if args.lossless:
        expect("bi" not in kinds, "a lossless movie with bidirectional frames")

    if sound:
        total = struct.unpack_from("<I", records["SoundInf"], 28)[0]
        expect(total == sum(p[0] for p in packets), "total samples %d rewritten" % total)
        expect(total == args.sound_per_frame * args.frames, "total samples %d written" % total)
        by_frame = {p[2]: p for p in packets}
        expect(len(by_frame) == len(packets), "two packets before one frame")
        previous = -1
        for frame, kind in enumerate(kinds):
            if kind == "bi":
                expect(frame not in by_frame, "a packet before bidirectional frame %d" % frame)
                continue
            packet = by_frame.get(frame)
            expect(packet is not None, "no packet before reference frame %d" % frame)
            if packet is None:
                continue
            samples, lead, _ = packet
            expect(samples == (frame - previous) * args.sound_per_frame,
                   "packet before frame %d holds %d samples" % (frame, samples))
            expect(lead == (kind == "key" or previous < 0), "lead flag %s before frame %d" % (lead, frame))
            previous = frame
        expect(packets and packets[0][1], "the first packet is no lead packet")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("movie")
    parser.add_argument("--key", type=int, required=True)
    parser.add_argument("--cadence", type=int, default=3)
    parser.add_argument("--frames", type=int, required=True)
    parser.add_argument("--duration", type=int, default=0)
    parser.add_argument("--sound-per-frame", type=int, default=0)
    parser.add_argument("--lossless", action="store_true")
    args = parser.parse_args()
    with open(args.movie, "rb") as f:
        data = f.read()
    try:
        failures = walk(data, args)
    except (ValueError, KeyError, struct.error) as error:
        failures = ["unreadable: %s" % error]
    for failure in failures:
        print("%s: %s" % (args.movie, failure))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
