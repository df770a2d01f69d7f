#!/usr/bin/env python3
"""Peer of the sprite actions: evaluates the piecewise cubic Bezier curves
of picture/sprite_motion.vn at the same relative times with the standard
library alone, steps the three sprites' action queues as the engine
describes them, and compares every printed value within 1e-9.

    sprite_action_peer.py WORK_DIR   (WORK_DIR/motion.txt from the helper)
"""
import struct
import sys

TOLERANCE = 1e-9
STEP_MS = 25
STEPS = 40

ONCE, LOOP, TURN = 0, 1, 2


def to_float(value):
    """The value through single precision."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def segment(count, t):
    """Segment index and the parameter inside it for a curve of count values."""
    n = (count - 1) // 3
    i = n - 1
    for k in range(n - 1):
        if (k + 1) / n >= t:
            i = k
            break
    return i, (t - i / n) * n


def evaluate(curve, t):
    """A curve of scalars at t; 0 below four values."""
    if len(curve) < 4:
        return 0.0
    i, u = segment(len(curve), t)
    p0, p1, p2, p3 = curve[3 * i:3 * i + 4]
    v = 1.0 - u
    return v * v * v * p0 + 3 * u * v * v * p1 + 3 * u * u * v * p2 + u * u * u * p3


def one_segment(start, end, a0, a1):
    return [start, start + (end - start) / 3 * a0, end - (end - start) / 3 * a1, end]


def round_even(value):
    return int(round(value))


class Block:
    def __init__(self, x=0.0, y=0.0, z=0.0, zx=1.0, zy=1.0, angle=0.0, transparency=0):
        self.dst = [x, y, z]
        self.zoom = [zx, zy]
        self.angle = angle
        self.transparency = transparency

    def copy(self):
        b = Block()
        b.dst = list(self.dst)
        b.zoom = list(self.zoom)
        b.angle = self.angle
        b.transparency = self.transparency
        return b


class Action:
    """Curves: move and zoom as lists of per-component scalar curves; each
    group is either absolute or offset."""

    def __init__(self, mode=ONCE, duration=0, delay=0):
        self.mode, self.duration, self.delay = mode, duration, delay
        self.elapsed = 0
        self.paused = False
        self.move = None  # (curves x, y, z; offset)
        self.zoom = None  # (curves x, y; offset)
        self.transparency = None  # (curve; offset)

    def apply(self, block, t):
        for group, target in ((self.move, block.dst), (self.zoom, block.zoom)):
            if group is None:
                continue
            curves, offset = group
            for c, curve in enumerate(curves):
                value = to_float(evaluate(curve, t))
                target[c] = target[c] + value if offset else value
        if self.transparency is not None:
            curve, offset = self.transparency
            value = round_even(evaluate(curve, t))
            if offset:
                value += block.transparency
            value %= 1 << 32
            block.transparency = value - (1 << 32) if value >= 1 << 31 else value

    def advance(self, block, ms):
        """True when the action is done."""
        if self.paused:
            if self.delay != 0:
                if self.delay >= ms:
                    self.delay -= ms
                    return False
                ms -= self.delay
                self.delay = 0
            if self.duration == 0:
                self.apply(block, 1.0)
                return True
        self.elapsed += ms
        if self.mode == LOOP:
            self.elapsed %= self.duration
            t = self.elapsed / self.duration
        elif self.mode == TURN:
            self.elapsed %= 2 * self.duration
            if self.elapsed <= self.duration:
                t = self.elapsed / self.duration
            else:
                t = (2 * self.duration - self.elapsed) / self.duration
        else:
            if self.elapsed >= self.duration:
                self.elapsed = self.duration
                self.apply(block, 1.0)
                return True
            t = self.elapsed / self.duration
        self.apply(block, t)
        return False


class Sprite:
    def __init__(self, block):
        self.block = block
        self.start = None
        self.queue = []

    def add(self, action):
        if not self.queue:
            self.start = self.block.copy()
        self.queue.append(action)
        self.run(0)

    def run(self, ms):
        if not self.queue:
            return
        work = self.start.copy()
        self.queue = [a for a in self.queue if not a.advance(work, ms)]
        self.block = work


def scenario():
    s1 = Sprite(Block(10, 20))
    move = Action(ONCE, 1000)
    move.move = ([one_segment(10, 110, 0.5, 2), one_segment(20, 70, 0.5, 2), one_segment(0, 0, 0.5, 2)], False)
    zoom = Action(LOOP, 400)
    zoom.zoom = ([one_segment(1, 3, 1, 1), one_segment(1, 0.5, 1, 1)], False)
    s1.add(move)
    s1.add(zoom)

    s2 = Sprite(Block(zx=2, zy=2))
    turn = Action(TURN, 300)
    turn.transparency = (one_segment(0, 200, 1, 1), False)
    offset = Action(ONCE, 800)
    offset.zoom = ([[0, 0.5, 1.25, -0.75, -1.5, 0.25, 1], [0, -0.25, -1, 0.5, 2, 1.75, -0.5]], True)
    s2.add(turn)
    s2.add(offset)

    s3 = Sprite(Block(-5, 7.5, transparency=10))
    delayed = Action(ONCE, 500, 210)
    delayed.transparency = ([0, 100.5, 60.25, 40], True)
    delayed.move = ([one_segment(-5, 95, 0, 0), one_segment(7.5, -42.5, 0, 0), one_segment(0, 0, 0, 0)], False)
    s3.add(delayed)
    for action in s3.queue:
        action.paused = True
    return [s1, s2, s3]


def expected_lines():
    sprites = scenario()
    lines = []

    def record(step):
        for n, sprite in enumerate(sprites):
            b = sprite.block
            lines.append((step, "s%d" % (n + 1), b.dst + b.zoom + [b.angle], b.transparency))

    record(0)
    for step in range(1, STEPS + 1):
        for sprite in sprites:
            sprite.run(STEP_MS)
        record(step)
    return lines, [bool(s.queue) for s in sprites]


def main():
    with open(sys.argv[1] + "/motion.txt", encoding="utf-8") as f:
        printed = [line.split() for line in f.read().splitlines()]
    lines, queued = expected_lines()
    failures = 0
    if len(printed) != len(lines) + 1:
        print("FAILED: %d lines printed, %d expected" % (len(printed), len(lines) + 1))
        return 1
    for got, (step, name, numbers, transparency) in zip(printed, lines):
        label = "step %d %s" % (step, name)
        if got[0] != str(step) or got[1] != name or len(got) != 9:
            print("FAILED: %s: line %r" % (label, " ".join(got)))
            failures += 1
            continue
        values = [float(v) for v in got[2:8]]
        for k, (a, b) in enumerate(zip(values, numbers)):
            if abs(a - b) > TOLERANCE:
                print("FAILED: %s value %d: engine %.17g, peer %.17g" % (label, k, a, b))
                failures += 1
        if int(got[8]) != transparency:
            print("FAILED: %s transparency: engine %s, peer %d" % (label, got[8], transparency))
            failures += 1
    want = "queued " + " ".join("true" if q else "false" for q in queued)
    if " ".join(printed[-1]) != want:
        print("FAILED: last line %r, peer %r" % (" ".join(printed[-1]), want))
        failures += 1
    print("%d values compared, %d failed" % (len(lines) * 7, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
