#!/usr/bin/env python3
"""Lists the records of a QDI image or animation file.

    qdi_dump.py FILE...

Reads the chunk container (a 64-byte file header: signature, version, a
zero word, a 48-byte description whose last 16 bytes hold the root chunk's
header) and prints one line per record, nested records after their parent
with the parent's name and a slash before their own:

    container version=0x03000100 description="Qorda Dense Image"
    Header   length=...
    Header  /FileHdr  length=20 version=0x00020100 flags=0x1 interval=1 frames=1 time=0
    ...

Header fields are printed for "FileHdr ", "ImageInf" and "PrevwInf"
(version, transformation, format, width, height, bits), "SoundInf"
(channels, rate, total samples, bits) and "SoundStm" (key byte, samples).
Only the standard library's struct is used.
"""
import struct
import sys

CHUNK_HEADER = 16  # 8 id bytes, then the 64-bit body length


def read_chunks(data, start, end):
    """(id, body offset, body length) of each chunk in data[start:end]."""
    chunks = []
    at = start
    while at + CHUNK_HEADER <= end:
        cid = data[at:at + 8].decode('latin-1')
        (length,) = struct.unpack_from('<Q', data, at + 8)
        body = at + CHUNK_HEADER
        if length == 0xFFFFFFFFFFFFFFFF:
            length = end - body
        if body + length > end:
            raise ValueError('chunk %r at %d runs past its parent' % (cid, at))
        chunks.append((cid, body, length))
        at = body + length
    return chunks


def fields(cid, body):
    if cid == 'FileHdr ' and len(body) >= 20:
        v, flags, interval, frames, time = struct.unpack_from('<5I', body)
        return 'version=0x%08X flags=0x%X interval=%d frames=%d time=%d' % (v, flags, interval, frames, time)
    if cid in ('ImageInf', 'PrevwInf') and len(body) >= 28:
        v, transform, arch, fmt, width, height, bits = struct.unpack_from('<IIiIiiI', body)
        return 'version=0x%08X transform=0x%08X format=0x%08X width=%d height=%d bits=%d' % (
            v, transform, fmt, width, height, bits)
    if cid == 'SoundInf' and len(body) >= 40:
        channels, rate = struct.unpack_from('<II', body, 12)
        (total,) = struct.unpack_from('<I', body, 28)
        (bits,) = struct.unpack_from('<I', body, 36)
        return 'channels=%d rate=%d total=%d bits=%d' % (channels, rate, total, bits)
    if cid == 'SoundStm' and len(body) >= 8:
        (samples,) = struct.unpack_from('<I', body, 4)
        return 'key=%d samples=%d' % (body[1], samples)
    return ''


def dump(data):
    if len(data) < 64:
        raise ValueError('short file header')
    (version,) = struct.unpack_from('<I', data, 8)
    description = data[16:48].split(b'\0')[0].decode('latin-1')
    lines = ['container version=0x%08X description="%s"' % (version, description)]
    # The root chunk's header sits in the last 16 bytes of the file header.
    (root_length,) = struct.unpack_from('<Q', data, 56)
    end = min(len(data), 64 + root_length) if root_length != 0xFFFFFFFFFFFFFFFF else len(data)
    for cid, body, length in read_chunks(data, 64, end):
        lines.append(('%s length=%d %s' % (cid, length, fields(cid, data[body:body + length]))).rstrip())
        if cid in ('Header  ', 'Stream  '):
            for sub, sbody, slength in read_chunks(data, body, body + length):
                text = fields(sub, data[sbody:sbody + slength])
                lines.append(('%s/%s length=%d %s' % (cid, sub, slength, text)).rstrip())
    return lines


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip())
        return 2
    for path in argv[1:]:
        with open(path, 'rb') as f:
            data = f.read()
        try:
            for line in dump(data):
                print(line)
        except ValueError as error:
            print('%s: %s' % (path, error), file=sys.stderr)
            return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
