#!/usr/bin/env python3
"""The simple water controller's waves and shader blocks against a
transcription of its generation: uint32 arithmetic for the generator steps,
Python's doubles for the formulas and float32 for the stored results (the
directions' whole degrees reduced to a quarter turn first, so that waves
along an axis have exact zero components).

  water_peer.py CASES   reads the lines of water_peer_dump and checks every
                        wave of the seeds 0 to 99 and every block bit for bit
"""
import math
import struct
import sys

import numpy as np

MASK = 0xFFFFFFFF


def step(x):
    return (x * 251 + 9685387) & MASK


def f32(value):
    return struct.unpack('<I', struct.pack('<f', np.float32(value)))[0]


def unit(degrees):
    """(sin, cos) of whole degrees with quarter turns exact."""
    d = degrees % 360
    t = float(d % 90) * math.pi / 180.0
    s, c = math.sin(t), math.cos(t)
    return ((s, c), (c, -s), (-s, -c), (-c, s))[d // 90]


def waves(seed):
    x = seed ^ step(step(step(seed)))
    out = []
    for i in range(8):
        a = step(step(x))
        b = step(a)
        c = step(b)
        degrees = ((step(x) >> 8) % 90) + 90 * i
        p = (float((c >> 8) % 100) * 0.01 + 1.0) * math.pi
        if i < 4:
            amplitude = float(((a >> 8) % 70) + 30) * 0.01
            frequency = 300.0 / float(((b >> 8) % 200) + 100)
            speed = p * 0.25
        else:
            amplitude = float(((a >> 8) % 99) + 30) / 200.0
            frequency = 600.0 / float(((b >> 8) % 100) + 50)
            speed = p * 0.5
            degrees += 45
        sine, cosine = unit(degrees)
        out.append((np.float32(amplitude), np.float32(frequency), np.float32(speed), np.float32(sine),
                    np.float32(cosine)))
        x = c
    return out


def block(seed, amplitude, scale, speed, time, m):
    out = []
    for w in waves(seed):
        out += [w[0], float(w[1]) * scale, float(w[2]) * speed * time, w[3], w[4]]
    out += [m[0], m[3], m[6], m[2], m[5], m[8], amplitude, 1.0]
    return [f32(v) for v in out]


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    failures = 0
    counts = {'wave': 0, 'block': 0}
    with open(sys.argv[1]) as lines:
        for line in lines:
            fields = line.split()
            if fields[0] == 'wave':
                seed, i = int(fields[1]), int(fields[2])
                got = [int(v, 16) for v in fields[3:8]]
                want = [f32(v) for v in waves(seed)[i]]
            elif fields[0] == 'block':
                seed = int(fields[1])
                amplitude, scale, speed, time = (float(v) for v in fields[2:6])
                m = [float(v) for v in fields[6:15]]
                got = [int(v, 16) for v in fields[15:]]
                want = block(seed, amplitude, scale, speed, time, m)
            else:
                continue
            counts[fields[0]] += 1
            if got != want:
                failures += 1
                print('differs: %s\n  Python: %s' % (line.strip(), ' '.join('%08x' % v for v in want)))
    print('%d waves, %d blocks, %d differ' % (counts['wave'], counts['block'], failures))
    if counts['wave'] != 800 or counts['block'] == 0:
        print('missing lines')
        return 1
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
