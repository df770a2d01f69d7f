"""Peer of layer_picture_dump: numpy's pictures of the scenario layers the
engine painted.  The crossfade pictures are the background, the blue picture
and then the red one fading out over it (the image layer loaded later lies
below) at the position of the picture layer,
each with the opacity its transparency gives ((256 - t) / 256), blended over
opaque black in premultiplied colour; they must agree within 1 per channel.
Halfway through the fade both sub-layers stand at transparency 128.  The
moved picture must cover exactly the rectangle its position and zoom give,
white within 1 per channel.  A move segment's x follows numpy's cubic of
its speeds within 1e-9.
    layer_picture_peer.py FOLDER
"""
import sys

import numpy


def read_dump(path):
    images, pictures, fades, values = {}, {}, [], {}
    with open(path) as f:
        lines = iter(f.read().splitlines())
        for line in lines:
            words = line.split()
            if words[0] in ("image", "picture"):
                name, w, h = words[1], int(words[2]), int(words[3])
                rows = [[int(v, 16) for v in next(lines).split()] for _ in range(h)]
                argb = numpy.array(rows, dtype=numpy.uint32).reshape(h, w)
                channels = numpy.stack([(argb >> s) & 0xFF for s in (24, 16, 8, 0)], axis=-1).astype(numpy.float64)
                (images if words[0] == "image" else pictures)[name] = channels
            elif words[0] == "cubic":
                values.setdefault("cubic", []).append([float(v) for v in words[1:]])
            elif words[0] == "fade":
                fades.append(tuple(int(v) for v in words[1:]))
            else:
                values[words[0]] = [float(v) for v in words[1:]]
    return images, pictures, fades, values


def over(dst, src, x, y, opacity):
    """src (straight ARGB) blended over dst at (x, y) with the opacity, in
    premultiplied colour."""
    out = dst.copy()
    h, w = src.shape[:2]
    a = src[:, :, :1] / 255.0 * opacity
    region = out[y:y + h, x:x + w]
    region[:, :, 1:] = src[:, :, 1:] * a + region[:, :, 1:] * (1 - a)
    region[:, :, :1] = 255.0 * a + region[:, :, :1] * (1 - a)
    return out


def main(folder):
    images, pictures, fades, values = read_dump(folder + "/dump.txt")
    bad = 0
    black = numpy.zeros((24, 32, 4))
    black[:, :, 0] = 255
    px, py = (int(v) for v in values["position"])
    expected_fades = {0: (256, 0), 500: (128, 128), 1000: (0, 256)}
    for time, blue_t, red_t in fades:
        if expected_fades.get(time) != (blue_t, red_t):
            print("FAILED: at %d ms the transparencies are %d (blue) and %d (red), not %s"
                  % (time, blue_t, red_t, expected_fades.get(time)))
            bad += 1
        expected = over(black, images["back"], 0, 0, 1.0)
        expected = over(expected, images["blue"], px, py, (256 - blue_t) / 256.0)
        expected = over(expected, images["red"], px, py, (256 - red_t) / 256.0)
        got = pictures["fade%d" % time]
        error = numpy.abs(got - expected).max()
        if error > 1:
            y, x = numpy.unravel_index(numpy.abs(got - expected).max(axis=-1).argmax(), got.shape[:2])
            print("FAILED: the crossfade at %d ms differs by %d, first at (%d, %d): %s against %s"
                  % (time, error, x, y, got[y, x], expected[y, x]))
            bad += 1
        else:
            print("numpy agrees: the crossfade at %d ms (within %g)" % (time, error))

    x, y, sx, sy = values["moved"]
    white = images["white"]
    h, w = white.shape[:2]
    expected = numpy.zeros((60, 80), dtype=bool)
    expected[int(y):int(y + h * sy), int(x):int(x + w * sx)] = True
    got = pictures["move"]
    covered = numpy.any(got[:, :, 1:] != 0, axis=-1)
    if (x, y, sx, sy) != (40, 30, 2, 2):
        print("FAILED: the move ended at (%g, %g) with zoom (%g, %g)" % (x, y, sx, sy))
        bad += 1
    # Inside, white within 1 per channel.
    if not numpy.array_equal(covered, expected) or not numpy.all(got[expected][:, 1:] >= 254):
        rows, cols = numpy.nonzero(covered)
        print("FAILED: the moved picture covers x %s, y %s, not x %d..%d, y %d..%d"
              % ((cols.min(), cols.max()) if cols.size else None, (rows.min(), rows.max()) if rows.size else None,
                 x, x + w * sx - 1, y, y + h * sy - 1))
        bad += 1
    else:
        print("numpy agrees: the moved picture covers x %d..%d, y %d..%d"
              % (x, x + w * sx - 1, y, y + h * sy - 1))

    # The segment's eased progress: the cubic of its start and end speeds
    # at the whole milliseconds reached.
    samples = numpy.array(values["cubic"])
    s, e, k, x = samples.T
    b = numpy.floor(500.0 * (k / 64.0)) / 500.0
    c = s * b * (1 - b) ** 2 + (3 - e) * b ** 2 * (1 - b) + b ** 3
    error = numpy.abs(x - 500.0 * c).max()
    if samples.shape[0] != 192 or error > 1e-9:
        print("FAILED: the move's cubic differs by %g over %d samples" % (error, samples.shape[0]))
        bad += 1
    else:
        print("numpy agrees: the move's cubic over %d samples (within %g)" % (samples.shape[0], error))
    return 1 if bad else 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1]))
    except (OSError, KeyError, ValueError, StopIteration) as error:
        print("FAILED: the helper's dump cannot be read: %s" % error)
        sys.exit(1)
