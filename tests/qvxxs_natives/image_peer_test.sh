#!/bin/bash
# Agreement with a peer: Pillow makes PNG, BMP and JPEG pictures; the image
# natives load them under Wine by path and over a file object and read them
# back through the VM.  The PNG and BMP pixels must be Pillow's own, the
# JPEG pixels those the decoders give when called directly.
#   image_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when Pillow with numpy is not installed or Wine cannot
# run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"

peer_require_python
python=
for candidate in python3 /usr/bin/python3; do
    if "$candidate" -c 'import numpy, PIL' >/dev/null 2>&1; then
        python=$candidate
        break
    fi
done
if [ -z "$python" ]; then
    echo "SKIPPED: Pillow with numpy is not installed"
    exit $PEER_SKIP
fi

work="$build/tests/qvxxs_natives/image_peer"
peer_fresh_dir "$work"
if ! "$python" - "$work" <<'PY'
import sys
import numpy
from PIL import Image
work = sys.argv[1]
y, x = numpy.mgrid[0:7, 0:13]
rgba = numpy.stack([(x * 19) % 256, (y * 37) % 256, (x * y * 5) % 256,
                    numpy.where(x == 4, 0, 255)], axis=-1).astype(numpy.uint8)
Image.fromarray(rgba, "RGBA").save(work + "/alpha.png")
y, x = numpy.mgrid[0:5, 0:11]
rgb = numpy.stack([(x * 23) % 256, (y * 51) % 256, (x + y * 7) % 256], axis=-1).astype(numpy.uint8)
Image.fromarray(rgb, "RGB").save(work + "/rows.bmp")
y, x = numpy.mgrid[0:16, 0:16]
photo = numpy.stack([x * 16, y * 16, (x ^ y) * 16], axis=-1).astype(numpy.uint8)
Image.fromarray(photo, "RGB").save(work + "/photo.jpg", quality=90)
PY
then
    echo "FAILED: Pillow could not make the pictures"
    exit 1
fi
peer_run_helper "$src" "$build" "$helper" "Z:$work" alpha.png rows.bmp photo.jpg >"$work/helper.log" 2>&1
cat "$work/helper.log"

failed=0
if ! "$python" - "$work" <<'PY'
import sys
import numpy
from PIL import Image
work = sys.argv[1]

def dumped(name):
    fmt, depth, width, height = (int(v) for v in open("%s/%s.txt" % (work, name)).read().split())
    raw = numpy.fromfile("%s/%s.raw" % (work, name), dtype=numpy.uint8)
    if depth != 32 or raw.size != width * height * 4:
        raise ValueError("%s: depth %d, %d bytes for %d x %d" % (name, depth, raw.size, width, height))
    # Words 0xAARRGGBB, little-endian: B, G, R, A.
    return raw.reshape(height, width, 4)[:, :, [2, 1, 0, 3]]

bad = 0
try:
    for name in ("alpha.png", "rows.bmp"):
        expected = numpy.asarray(Image.open("%s/%s" % (work, name)).convert("RGBA"))
        for way in ("load", "read"):
            got = dumped("%s.%s" % (name, way))
            if got.shape != expected.shape:
                print("FAILED: %s by %s is %s, Pillow's %s" % (name, way, got.shape, expected.shape))
                bad += 1
                continue
            # Colour is premultiplied: where alpha is 0 it may be 0.
            clear = expected[:, :, 3] == 0
            same = numpy.all(got == expected, axis=-1)
            zero = clear & numpy.all(got == 0, axis=-1)
            if not numpy.all(same | zero):
                rows, cols = numpy.nonzero(~(same | zero))
                print("FAILED: %s by %s: %d pixels differ from Pillow's, first (%d, %d): %s against %s"
                      % (name, way, rows.size, cols[0], rows[0], got[rows[0], cols[0]], expected[rows[0], cols[0]]))
                bad += 1
            else:
                print("Pillow agrees: %s by %s" % (name, way))
    direct = dumped("photo.jpg.direct")
    for way in ("load", "read"):
        got = dumped("photo.jpg.%s" % way)
        if got.shape != direct.shape or not numpy.array_equal(got, direct):
            print("FAILED: photo.jpg by %s differs from the decoders called directly" % way)
            bad += 1
        else:
            print("photo.jpg by %s: the decoders' own pixels" % way)
except Exception as error:
    print("FAILED: the helper's files cannot be read: %s" % error)
    sys.exit(1)
sys.exit(1 if bad else 0)
PY
then
    failed=1
fi
peer_finish $failed image_peer_dump
