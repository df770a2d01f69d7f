#!/usr/bin/env python3
"""Recomputes the sub-composition controller's drops and the sound
controller's places from bullet_items_peer_dump's output, bit for bit.

  bullet_items_peer.py FILE

A drop (in doubles, operation by operation as the engine does them):
  the place of the bullet in the drop item's space P = inverse(R) (p - t),
  with R and t the item's global transform and the inverse the adjugate
  times 1 / det; the frame L = inverse(R) M, M the identity or the turn of
  +Z onto the bullet's velocity (option "direction"), its columns scaled by
  the drop size times the bullet's size;
  ten draws of the state word (state x 251 + 9685387 mod 2^32, read as a
  signed number): the offset (r3 x rx, r2 x ry, r1 x rz) / 2^31 carried by
  L and added to P; six angles r x (limit x pi / 180) / 2^31 of the two
  angle vectors, turned as Z, Y, X by the second and then Z, Y, X by the
  first; the zoom 1 + r x zoom / 2^31; the matrix L (rotation x zoom).
  The state word left behind is the tenth draw's.
A sound: the bullet's position in the sound item's space, inverse(R) (p - t).

The sines and cosines are the engine's (bullet_model.py knows the two rules
a processor may follow, and the whole run must agree with one of them).
Exit code 0 when every value agrees bit for bit, 1 otherwise."""
import math
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "threed_procedural"))
import bullet_model as bm  # noqa: E402

SCALE = 1.0 / 2147483648.0
PI = 3.14159265358979323846


def bits(v):
    return struct.unpack(">Q", struct.pack(">d", v))[0]


def same(a, b):
    return all(bits(x) == bits(y) for x, y in zip(a, b))


def signed_draw(state):
    state = (state * 251 + 9685387) & 0xFFFFFFFF
    return state, float(state - (1 << 32) if state >= 1 << 31 else state)


def magnify(m, x, y, z):
    for r in range(3):
        m[3 * r] *= x
        m[3 * r + 1] *= y
        m[3 * r + 2] *= z


def place(item, option, size, bullet_size, velocity, position):
    r, t = item
    inverse = bm.inverse(r)
    m = list(bm.IDENTITY)
    if option == 1:
        bm.rotate_for_direction(m, velocity)
    magnify(m, size[0] * bullet_size, size[1] * bullet_size, size[2] * bullet_size)
    p = bm.transform(inverse, (position[0] - t[0], position[1] - t[1], position[2] - t[2]))
    return bm.product(inverse, m), p


def drop(item, words, sine, cosine):
    option = int(words[0])
    v = [float(w) for w in words[1:]]
    size, rnd_pos, zoom_range = v[0:3], v[3:6], v[6]
    limits = v[7:13]
    bullet_size, velocity, position = v[13], v[14:17], v[17:20]
    state, state_after = int(words[21]), int(words[22])
    got_place, got_matrix = v[22:25], v[25:34]
    l, p = place(item, option, size, bullet_size, velocity, position)
    state, r1 = signed_draw(state)
    state, r2 = signed_draw(state)
    state, r3 = signed_draw(state)
    offset = (r3 * rnd_pos[0] * SCALE, r2 * rnd_pos[1] * SCALE, r1 * rnd_pos[2] * SCALE)
    moved = bm.transform(l, offset)
    where = (moved[0] + p[0], moved[1] + p[1], moved[2] + p[2])
    to_radians = PI / 180.0
    angles = []
    for limit in limits:
        state, r = signed_draw(state)
        angles.append(r * (limit * to_radians) * SCALE)
    rotation = list(bm.IDENTITY)
    for axis, a in ((bm.rotate_z, angles[5]), (bm.rotate_y, angles[4]), (bm.rotate_x, angles[3]),
                    (bm.rotate_z, angles[2]), (bm.rotate_y, angles[1]), (bm.rotate_x, angles[0])):
        axis(rotation, sine(a), cosine(a))
    state, r = signed_draw(state)
    zoom = 1 + r * zoom_range * SCALE
    matrix = bm.product(l, [e * zoom for e in rotation])
    return same(where, got_place) and same(matrix, got_matrix) and state == state_after, any(limits)


def sound(item, words):
    r, t = item
    v = [float(w) for w in words[1:]]
    local = bm.transform(bm.inverse(r), (v[0] - t[0], v[1] - t[1], v[2] - t[2]))
    return same(local, v[3:6])


def check(lines, rule):
    sine, cosine = bm.SINE_RULES[rule]
    items = {}
    counts = {"drop": 0, "turned": 0, "sound": 0}
    wrong = []
    for words in lines:
        if words[0] == "item":
            v = [float(w) for w in words[2:]]
            items[words[1]] = (v[0:9], v[9:12])
        elif words[0] == "drop":
            ok, turned = drop(items["drop"], words[1:], sine, cosine)
            counts["drop"] += 1
            counts["turned"] += turned
            if not ok:
                wrong.append(" ".join(words[:2]) + " ...")
        elif words[0] == "sound":
            counts["sound"] += 1
            if not sound(items["snd"], words[1:]):
                wrong.append(" ".join(words[:5]))
    return counts, wrong


def main():
    with open(sys.argv[1]) as f:
        lines = [l.split() for l in f if l.strip()]
    results = {rule: check(lines, rule) for rule in bm.SINE_RULES}
    rule = min(results, key=lambda k: len(results[k][1]))
    counts, wrong = results[rule]
    for w in wrong[:10]:
        print("differs:", w)
    print("drops: %d (%d with random angles), sounds: %d, sines by the %s rule; %d differ" %
          (counts["drop"], counts["turned"], counts["sound"], rule, len(wrong)))
    return 0 if counts["drop"] > 0 and counts["sound"] > 0 and not wrong else 1


if __name__ == "__main__":
    sys.exit(main())
