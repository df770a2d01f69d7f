#!/bin/bash
# Agreement with a peer: numpy maps every target pixel (its top-left
# corner, where the paint buffer samples) back
# through the affine transformation a script-owned paint context drew an
# 8 x 8 picture with (nearest sample, transparency over opaque black); the
# context's picture must agree, with a pixel of room at the edges.  Python's
# struct reads a new material's surface attribute from its VM block field by
# field against the table of defaults, and the render-context and mesh
# records the natives write for values the helper set on the engine.
#   paint_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when numpy is not installed or Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"

peer_require_numpy
python=$peer_python

work="$build/tests/qvxxs_natives/paint_peer"
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" "Z:$work" >"$work/helper.log" 2>&1
cat "$work/helper.log"

failed=0
if ! "$python" - "$work" <<'PY'
import struct
import sys
import numpy
work = sys.argv[1]
try:
    values = open(work + "/affine.txt").read().split()
    source = numpy.fromfile(work + "/source.raw", dtype="<u4").reshape(8, 8)
    target = numpy.fromfile(work + "/target.raw", dtype="<u4").reshape(32, 40)
    block = open(work + "/attribute.bin", "rb").read()
except Exception as error:
    print("FAILED: the helper's files cannot be read: %s" % error)
    sys.exit(1)
m = [float(v) for v in values[:6]]
transparency = int(values[6])
bad = 0

# Nearest sample at each target pixel's top-left corner, the source's colour
# scaled by the opacity over black.
forward = numpy.array([[m[0], m[2], m[4]], [m[1], m[3], m[5]], [0, 0, 1]])
inverse = numpy.linalg.inv(forward)
ys, xs = numpy.mgrid[0:32, 0:40]
points = numpy.stack([xs, ys, numpy.ones_like(xs, dtype=float)]).reshape(3, -1)
u, v, _ = inverse @ points
inside = (u >= 0) & (u < 8) & (v >= 0) & (v < 8)
sampled = source[numpy.clip(numpy.floor(v), 0, 7).astype(int), numpy.clip(numpy.floor(u), 0, 7).astype(int)]

def channels(words):
    return numpy.stack([(words >> s) & 0xFF for s in (16, 8, 0)], axis=-1).astype(int)

opacity = (256 - transparency) / 256.0
expected = numpy.where(inside[:, None], channels(sampled) * opacity, 0).reshape(32, 40, 3)
got = channels(target.reshape(-1)).reshape(32, 40, 3)
close = numpy.all(numpy.abs(got - expected) <= 2, axis=-1)
# A pixel that differs must have a neighbour whose reference it matches.
near = close.copy()
padded = numpy.pad(expected, ((1, 1), (1, 1), (0, 0)), mode="edge")
for dy in (-1, 0, 1):
    for dx in (-1, 0, 1):
        shifted = padded[1 + dy:33 + dy, 1 + dx:41 + dx]
        near |= numpy.all(numpy.abs(got - shifted) <= 2, axis=-1)
if not near.all():
    rows, cols = numpy.nonzero(~near)
    print("FAILED: %d target pixels agree with no mapped sample around them, first (%d, %d)"
          % (rows.size, cols[0], rows[0]))
    bad += 1
drawn = numpy.any(got != 0, axis=-1).sum()
if abs(int(drawn) - int(inside.sum())) > 16:
    print("FAILED: %d pixels drawn, the mapping covers %d" % (drawn, inside.sum()))
    bad += 1
if not bad:
    print("numpy agrees: %d pixels drawn, %d off by a pixel at the edges" % (drawn, (~close).sum()))

# The surface attribute of a new material, field by field.
fields = struct.unpack("<Q5I7IfII3f2I2f1f2I2fIi", block[:124])
names = ("flagsShading colorBase.mul colorBase.add colorShade.mul colorShade.add nAmbient nDiffusion nSpecular "
         "nSpecularSize nTransparency nDeepness nDeepnessPower nReflection fpRefraction nEmission nExFlags "
         "cosShadeThreshold fpToonShadeThreshold fpToonShadeBrightness rgbSpecularColor rgbBorderColor "
         "fpBorderThicknessA fpBorderThicknessB fpBackLight colorBackLight.mul colorBackLight.add fpRimLight "
         "fpRimLightDeepness rgbRimLightColor nBackDiffusion").split()
defaults = {"colorBase.mul": 0xFFFFFF, "nDeepnessPower": 256, "fpToonShadeThreshold": 0.5,
            "fpToonShadeBrightness": 0.5, "rgbSpecularColor": 0xFFFFFF, "fpBorderThicknessA": 1.0,
            "colorBackLight.mul": 0xFFFFFF, "fpRimLightDeepness": struct.unpack("<f", struct.pack("<f", 0.1))[0],
            "rgbRimLightColor": 0xFFFFFF}
for name, value in zip(names, fields):
    if value != defaults.get(name, 0):
        print("FAILED: %s is %r, the default %r" % (name, value, defaults.get(name, 0)))
        bad += 1
if block[124:] != b"\xab" * 4:
    print("FAILED: the last 4 bytes of the block were written")
    bad += 1
if len(names) != len(fields):
    print("FAILED: %d names for %d fields" % (len(names), len(fields)))
    bad += 1
if not bad:
    print("struct agrees: the %d fields of a new material's attribute are the defaults" % len(fields))

# Render-context records: camera (72 + 24 bytes), transformation (72 + 24 +
# colour 8 + transparency 4), then the mesh information (152 bytes).
try:
    records = open(work + "/render_records.bin", "rb").read()
except Exception as error:
    print("FAILED: the render records cannot be read: %s" % error)
    sys.exit(1)
checks = [
    ("camera matrix", struct.unpack_from("<9d", records, 0), tuple(i + 0.5 for i in range(9))),
    ("camera position", struct.unpack_from("<3d", records, 72), (1.25, -2.5, 3.75)),
    ("transformation matrix", struct.unpack_from("<9d", records, 96), (1, 0, 0, 0, 1, 0, 0, 0, 1)),
    ("transformation position", struct.unpack_from("<3d", records, 168), (-7, 8, 9)),
    ("transformation colour", struct.unpack_from("<2I", records, 192), (0x80112233, 0x00445566)),
    ("transparency", struct.unpack_from("<I", records, 200), (77,)),
]
mesh = struct.unpack_from("<QqII4s3ff4s5Q4Q4IfIQ", records, 204)
fill = b"\xcd" * 4
checks += [
    ("mesh material, type, primitives, vertices", mesh[0:4], (0, 4, 2, 4)),
    ("mesh reserved words", (mesh[4], mesh[9]), (fill, fill)),
    ("mesh centre", mesh[5:8], (0.5, 0.5, 2.0)),
    ("mesh buffers with nothing translated", mesh[10:19], (0,) * 9),
    ("mesh sub-index capacities", mesh[19:23], (0xCDCDCDCD,) * 4),
    ("mesh density and values per vertex", mesh[23:25], (4.0, 0)),
    ("mesh attribute buffer", mesh[25:26], (0,)),
]
for name, got, expected in checks:
    if tuple(got) != tuple(expected):
        print("FAILED: %s is %r, expected %r" % (name, got, expected))
        bad += 1
if not mesh[8] > 0:
    print("FAILED: the mesh radius is %r" % mesh[8])
    bad += 1
if not bad:
    print("struct agrees: %d render records at their offsets" % len(checks))
sys.exit(1 if bad else 0)
PY
then
    failed=1
fi
peer_finish $failed paint_peer_dump
