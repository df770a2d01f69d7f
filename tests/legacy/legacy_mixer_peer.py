"""The legacy mixer's conversion and mixing re-implemented in numpy.

  legacy_mixer_peer.py generate DIR   writes DIR/cases.txt and DIR/N.in
  legacy_mixer_peer.py compare DIR    checks DIR/N.exact.out bit for bit and
                                      DIR/N.mmx.out within 4 of the rule

A sound is converted one output buffer at a time (the mixer pre-converts
one buffer when it starts and then one per rendered buffer), each piece
from ceil(n * rate / outRate) source frames after the last; the piece at the
end of the data takes floor(left * outRate / rate) output frames from what
is left.  Conversion widens to 16-bit stereo (8-bit samples centred at 128
and shifted up 8 bits, mono doubled), changes the rate (averaging 2^k
frames, ramping 2^k frames toward the next one, or 16.16 interpolation with
a 12-bit fraction) and narrows to the output layout; mixing onto silence
adds ((s * (f >> 1)) >> 15) with the gain's 16.16 factor f (four
significant bits, at most 1.0), or s itself for stereo at unit gains, and
8-bit output adds (((s - 128) * f) >> 16) around 128.
"""
import struct
import sys

import numpy

RATES = (11025, 22050, 44100, 48000)
OUTPUTS = ((44100, 2, 16), (22050, 1, 8))
GAINS = (1.0, 0.7, 0.3, -0.5)
BUFFER_MS = 100


def cases():
    index = 0
    for bits in (8, 16):
        for channels in (1, 2):
            for rate in RATES:
                for out_rate, out_channels, out_bits in OUTPUTS:
                    for gain in GAINS:
                        yield index, bits, channels, rate, out_rate, out_channels, out_bits, gain
                        index += 1


def frames_of(rate):
    return rate * 3 // 10 + 37


def generate(work):
    rng = numpy.random.default_rng(2561)
    with open(work + "/cases.txt", "w") as listing:
        for case in cases():
            index, bits, channels, rate = case[:4]
            n = frames_of(rate) * channels
            t = numpy.arange(n)
            tone = 0.6 * numpy.sin(t * 0.031) + 0.3 * rng.uniform(-1, 1, n)
            if bits == 8:
                data = numpy.clip(numpy.rint(128 + 127 * tone), 0, 255).astype(numpy.uint8)
            else:
                data = numpy.clip(numpy.rint(32767 * tone), -32768, 32767).astype("<i2")
            data.tofile(work + "/%d.in" % index)
            listing.write("%d %d %d %d %d %d %d %r\n" % case)


def rounded_bits(value):
    bits = struct.unpack("<I", struct.pack("<f", value))[0]
    sign = bits & 0x80000000
    magnitude = bits & 0x7FFFFFFF
    if magnitude >> 23 == 0xFF:
        return bits
    magnitude = (magnitude + 0x80000) & ~0xFFFFF
    return sign | min(magnitude, 0x7F800000)


def factor(value):
    bits = rounded_bits(value)
    exponent = bits >> 23 & 0xFF
    if exponent == 0:
        return 0
    mantissa = (bits & 0x7FFFFF) | 0x800000
    shift = exponent - 134
    if shift >= 0:
        magnitude = 0x10000
    elif shift <= -24:
        magnitude = 0
    else:
        magnitude = min(mantissa >> -shift, 0x10000)
    return -magnitude if bits & 0x80000000 else magnitude


def frame_count(count, src_rate, dst_rate, direction):
    if direction == 0:
        frames = (count * src_rate + dst_rate - 1) // dst_rate
    else:
        frames = count * dst_rate // src_rate
    return max(frames, 1) if count else frames


def power_of_two(high, low):
    if low == 0 or high <= low or high % low:
        return None
    ratio = high // low
    if ratio & (ratio - 1):
        return None
    return ratio.bit_length() - 1


def widen(src, bits, channels):
    s = src.astype(numpy.int64)
    if bits == 8:
        s = (s - 128) * 256
    s = s.reshape(-1, channels)
    if channels == 1:
        s = numpy.repeat(s, 2, axis=1)
    return numpy.vstack([s, s[-1:]]) if len(s) else numpy.zeros((1, 2), numpy.int64)


def ramp(wide, count, shift):
    n = 1 << shift
    out = numpy.zeros((count, 2), numpy.int64)
    d = [0, 0]
    i = o = 0
    while count - o >= n:
        last = count - o == n
        for c in range(2):
            if last:
                continue
            diff = int(wide[i + 1, c]) - int(wide[i, c])
            d[c] = diff >> shift
            if d[c] < 0:
                d[c] += (diff >> (shift - 1)) & 1
        for c in range(2):
            v = int(wide[i, c])
            for k in range(n):
                out[o + k, c] = v
                v = max(-32768, min(32767, v + d[c]))
        o += n
        i += 1
    while o < count:
        out[o] = wide[i]
        o += 1
    return out


def convert(src, bits, channels, rate, out_rate, out_channels, out_bits, count):
    need = frame_count(count, rate, out_rate, 0)
    wide = widen(src[:need * channels], bits, channels)
    if rate == out_rate:
        frames = wide[:count]
    elif power_of_two(rate, out_rate) is not None:
        shift = power_of_two(rate, out_rate)
        frames = wide[:count << shift].reshape(count, 1 << shift, 2).sum(axis=1) >> shift
    elif power_of_two(out_rate, rate) is not None:
        frames = ramp(wide, count, power_of_two(out_rate, rate))
    else:
        step = need * 65536 // count
        p = numpy.arange(count, dtype=numpy.int64) * step
        i = p >> 16
        f = p & 0xFFFF
        s = wide[i]
        nxt = wide[numpy.minimum(i + 1, len(wide) - 1)]
        frames = numpy.where(f[:, None] == 0, s, s + (((nxt - s) * (f[:, None] >> 4)) >> 12))
    if out_channels == 2:
        if out_bits == 8:
            return (frames >> 8) + 128
        return frames
    if out_bits == 8:
        return ((frames[:, 0] + frames[:, 1]) >> 9) + 128
    return (frames[:, 0] + frames[:, 1]) >> 1


def expected(case, src, out_frames):
    index, bits, channels, rate, out_rate, out_channels, out_bits, gain = case
    buffer = (BUFFER_MS * out_rate // 1000 + 4095) // 4096 * 4096
    total = len(src) // channels
    pieces = []
    at = 0
    while at < total:
        need = frame_count(buffer, rate, out_rate, 0)
        if need <= total - at:
            count, used = buffer, need
        else:
            count = frame_count(total - at, rate, out_rate, 1)
            used = total - at
        if count:
            start = at * channels
            pieces.append(convert(src[start:], bits, channels, rate, out_rate, out_channels, out_bits, count))
        at += used
    conv = numpy.concatenate(pieces).reshape(-1) if pieces else numpy.zeros(0, numpy.int64)
    lanes = out_channels
    factors = [factor(gain)] * lanes
    silence = 128 if out_bits == 8 else 0
    out = numpy.full(out_frames * lanes, silence, numpy.int64)
    n = min(len(conv), len(out))
    f = numpy.array(factors * (n // lanes + 1))[:n]
    if out_bits == 8:
        out[:n] = numpy.clip(silence + (((conv[:n] - 128) * f) >> 16), 0, 255)
    elif lanes == 2 and min(factors) >= 0xFFF0:
        out[:n] = numpy.clip(conv[:n], -32768, 32767)
    else:
        out[:n] = numpy.clip((conv[:n] * (f >> 1)) >> 15, -32768, 32767)
    return out


def compare(work):
    failed = 0
    worst_mmx = 0
    checked = 0
    for case in cases():
        index, bits = case[0], case[1]
        out_bits, out_channels = case[6], case[5]
        src = numpy.fromfile(work + "/%d.in" % index, dtype=numpy.uint8 if bits == 8 else "<i2")
        for mode in ("exact", "mmx"):
            got = numpy.fromfile(work + "/%d.%s.out" % (index, mode),
                                 dtype=numpy.uint8 if out_bits == 8 else "<i2").astype(numpy.int64)
            want = expected(case, src, len(got) // out_channels)
            if len(got) == 0 or len(want) != len(got):
                print("FAILED: case %s (%s): %d samples, expected %d" % (case, mode, len(got), len(want)))
                failed += 1
                continue
            difference = int(numpy.max(numpy.abs(got - want)))
            if mode == "exact" and difference != 0:
                first = int(numpy.argmax(got != want))
                print("FAILED: case %s differs at sample %d: %d, numpy %d" % (case, first, got[first], want[first]))
                failed += 1
            elif mode == "mmx":
                worst_mmx = max(worst_mmx, difference)
                if difference > 4:
                    print("FAILED: case %s with MMX differs by %d" % (case, difference))
                    failed += 1
            checked += 1
    print("%d renders compared; with MMX at most %d apart" % (checked, worst_mmx))
    return 1 if failed else 0


if __name__ == "__main__":
    if sys.argv[1] == "generate":
        generate(sys.argv[2])
        sys.exit(0)
    sys.exit(compare(sys.argv[2]))
