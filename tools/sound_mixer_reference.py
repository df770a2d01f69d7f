#!/usr/bin/env python3
"""Writes tests/kovaragl/media/sound_mixer_reference_data.h: slices of the software
sound mixer and line gains computed here from the mixer's integer rules
(widening, channel conversion, linear resampling, saturated sums and the
line's gain scaling), for the mixer tests to compare with byte for byte.

usage: sound_mixer_reference.py [OUTPUT]
"""
import struct
import sys


def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]


def clamp(v, lo, hi):
    return max(lo, min(hi, v))


def to16(data, pos, bits):
    if bits == 8:
        return (data[pos] - 128) * 256
    if bits == 16:
        return struct.unpack_from('<h', data, pos)[0]
    if bits == 24:
        return struct.unpack_from('<h', data, pos + 1)[0]
    if bits == 32:
        x = struct.unpack_from('<f', data, pos)[0]
        return clamp(round(f32(x * 32768.0)), -32768, 32767)
    return 0


def from16(v, bits):
    u = v & 0xFFFF
    if bits == 8:
        return bytes([(u >> 8) ^ 0x80])
    if bits == 16:
        return struct.pack('<h', v)
    if bits == 24:
        return bytes([0, u & 0xFF, u >> 8])
    if bits == 32:
        return struct.pack('<f', v / 32768.0)
    return b''


def channels(frames, s, d):
    out = []
    for fr in frames:
        if d >= s:
            extra = (sum(fr) * (65536 // s)) >> 16
            out.append(list(fr) + [extra] * (d - s))
        else:
            last = (sum(fr[d - 1:]) * (65536 // (s - d + 1))) >> 16
            out.append(list(fr[:d - 1]) + [last])
    return out


def resample(frames, o):
    k = len(frames)
    if o == k:
        return frames
    if o == 1:
        return [frames[0]]
    step = ((k - 1) * 65536) // (o - 1)
    out, p = [], 0
    for _ in range(o):
        i, r = p >> 16, p & 0xFFFF
        if r == 0:
            out.append(list(frames[i]))
        else:
            out.append([a + ((r * (b - a)) >> 16) for a, b in zip(frames[i], frames[i + 1])])
        p += step
    return out


def mix(out_fmt, in_fmt, data, ms):
    """One slice of one input that holds the given bytes."""
    ofreq, och, obits = out_fmt
    ifreq, ich, ibits = in_fmt
    f = ms * ofreq // 1000
    nbytes = f * obits * och // 8
    silence = 0x80 if obits == 8 else 0
    out = bytearray([silence] * nbytes)
    n = max(1, ifreq * f // ofreq)
    need = n * ibits * ich // 8
    got = min(len(data), need)
    k = got * 8 // (ibits * ich)
    if k == 0:
        return bytes(out)
    o = f if got >= need else min(f, ofreq * k // ifreq)
    w = ibits // 8
    frames = [[to16(data, (fr * ich + c) * w, ibits) for c in range(ich)] for fr in range(k)]
    frames = resample(channels(frames, ich, och), o)
    ow = obits // 8
    for fr in range(o):
        for c in range(och):
            pos = (fr * och + c) * ow
            v = clamp(to16(out, pos, obits) + frames[fr][c], -32768, 32767)
            out[pos:pos + ow] = from16(v, obits)
    return bytes(out)


def volume(data, ch, bits, g0, g1):
    out = bytearray(data)
    scale, limit = (65536.0, 0x100000) if bits == 16 else (256.0, 256)
    for c in range(ch):
        if c < 2:
            g = f32([g0, g1][c]) * scale
        else:
            g = f32(f32(g0) + f32(g1)) * (scale / 2)
        g = min(round(f32(g)), limit)
        frames = len(data) // (ch * bits // 8)
        for fr in range(frames):
            if bits == 16:
                pos = (fr * ch + c) * 2
                v = struct.unpack_from('<h', out, pos)[0]
                out[pos:pos + 2] = struct.pack('<h', clamp((v * g) >> 16, -32767, 32767))
            else:
                pos = fr * ch + c
                out[pos] = (((g * (out[pos] - 128)) >> 8) + 128) & 0xFF
    return bytes(out)


def pcm16(values):
    return struct.pack('<%dh' % len(values), *values)


def pcm24(values):
    return b''.join(struct.pack('<i', v)[:3] for v in values)


def pcm32(values):
    return struct.pack('<%df' % len(values), *values)


def mix_cases():
    ramp8 = bytes((i * 37 + 11) & 0xFF for i in range(220))
    edge24 = [0x7FFFFF, -0x800000, 0x0000FF, -1, 0x123456, -0x123456, 0x00FF00, 0]
    floats = [1.0, -1.0, 0.5, 2.0, -3.0, 1.5 / 32768, 2.5 / 32768, -0.25, 1e-9, -0.999]
    bytes8 = [0, 255, 128, 127, 1, 200, 64, 129]
    tri = [1000, -2000, 3000, -32768, -32768, -32768, 32767, 32767, 32767, 5, 6, -7]
    stereo = [32767, 32767, -32768, -32768, 100, -300, 1, 2, -1, -2]
    # Distinct channels (a rising and a falling saw of other periods), so a
    # swapped channel or a resampler position off by one frame changes bytes.
    saw = []
    for i in range(89):
        saw += [((i * 1499) % 60000) - 30000, 29000 - ((i * 2713) % 58000)]
    saw8 = bytes(v for i in range(89) for v in (((i * 23) + 7) & 0xFF, (250 - i * 41) & 0xFF))
    return [
        ('stereo_44100_to_48000', (48000, 2, 16), (44100, 2, 16), pcm16(saw), 2),
        ('eight_bit_stereo', (48000, 2, 16), (44100, 2, 8), saw8, 2),
        ('eight_bit_mono_half_rate', (44100, 2, 16), (22050, 1, 8), ramp8, 10),
        ('twenty_four_bit', (1000, 1, 16), (1000, 1, 24), pcm24(edge24), 8),
        ('float', (1000, 1, 16), (1000, 1, 32), pcm32(floats), 10),
        ('eight_bit', (1000, 1, 16), (1000, 1, 8), bytes(bytes8), 8),
        ('three_to_two', (1000, 2, 16), (1000, 3, 16), pcm16(tri), 4),
        ('one_to_two', (1000, 2, 16), (1000, 1, 16), pcm16([-32768, 32767, 12345, -1]), 4),
        ('two_to_one', (1000, 1, 16), (1000, 2, 16), pcm16(stereo), 5),
        ('two_to_three', (1000, 3, 16), (1000, 2, 16), pcm16(stereo), 5),
        ('into_eight_bit', (1000, 1, 8), (1000, 1, 16), pcm16([-32768, 32767, 0, 255, 256, -257]), 6),
        ('into_twenty_four_bit', (1000, 1, 24), (1000, 1, 16), pcm16([-32768, 32767, 0, 258]), 4),
        ('into_float', (1000, 1, 32), (1000, 1, 16), pcm16([-32768, 32767, 0, 1]), 4),
        ('short_delivery', (8000, 1, 16), (4000, 1, 16), pcm16([0, 8000, 16000, -16000, 100]), 4),
        ('downsample', (3000, 1, 16), (7000, 1, 16), pcm16([i * 300 - 9000 for i in range(28)]), 4),
    ]


def volume_cases():
    return [
        ('unity_stereo', 2, 16, 1.0, 1.0, pcm16([-32768, 32767, 100, -100])),
        ('half_and_limit', 2, 16, 0.5, 20.0, pcm16([-32768, 1000, 333, -3, 32767, 1])),
        ('three_channels', 3, 16, 0.25, 0.75, pcm16([4000, 4000, 4000, -32768, 32767, -32768])),
        ('eight_bit_limit', 2, 8, 2.0, 0.5, bytes([0, 0, 255, 255, 128, 128, 1, 200])),
        ('eight_bit_mono', 1, 8, 0.3, 1.0, bytes([0, 255, 128, 64])),
    ]


def c_bytes(data):
    return ', '.join('0x%02X' % b for b in data) if data else '0'


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else 'tests/kovaragl/media/sound_mixer_reference_data.h'
    lines = ['// Written by tools/sound_mixer_reference.py: mixer slices and line gains',
             '// computed from the mixer\'s integer rules.  Do not edit.',
             '#pragma once', '', '#include <cstdint>', '', 'namespace sound_mixer_reference {', '']
    rows = []
    for name, out_fmt, in_fmt, data, ms in mix_cases():
        expected = mix(out_fmt, in_fmt, data, ms)
        lines.append('const uint8_t %s_input[] = {%s};' % (name, c_bytes(data)))
        lines.append('const uint8_t %s_expected[] = {%s};' % (name, c_bytes(expected)))
        rows.append('    {"%s", {0, %d, %d, %d}, {0, %d, %d, %d}, %d, %s_input, %d, %s_expected, %d},' % (
            name, out_fmt[0], out_fmt[1], out_fmt[2], in_fmt[0], in_fmt[1], in_fmt[2], ms, name, len(data),
            name, len(expected)))
    lines += ['', 'struct MixCase', '{', '    const char *name;', '    uint32_t output[4];', '    uint32_t input[4];',
              '    uint32_t milliseconds;', '    const uint8_t *data;', '    uint32_t dataBytes;',
              '    const uint8_t *expected;', '    uint32_t expectedBytes;', '};', '',
              'const MixCase kMixCases[] = {'] + rows + ['};', '']
    rows = []
    for name, ch, bits, g0, g1, data in volume_cases():
        expected = volume(data, ch, bits, g0, g1)
        lines.append('const uint8_t volume_%s_input[] = {%s};' % (name, c_bytes(data)))
        lines.append('const uint8_t volume_%s_expected[] = {%s};' % (name, c_bytes(expected)))
        rows.append('    {"%s", %d, %d, %rf, %rf, volume_%s_input, volume_%s_expected, %d},' % (
            name, ch, bits, g0, g1, name, name, len(data)))
    lines += ['', 'struct VolumeCase', '{', '    const char *name;', '    uint32_t channels;', '    uint32_t bits;',
              '    float gain0;', '    float gain1;', '    const uint8_t *data;', '    const uint8_t *expected;',
              '    uint32_t bytes;', '};', '', 'const VolumeCase kVolumeCases[] = {'] + rows + ['};', '',
              '} // namespace sound_mixer_reference', '']
    with open(path, 'w', encoding='utf-8') as out:
        out.write('\n'.join(lines))


if __name__ == '__main__':
    main()
