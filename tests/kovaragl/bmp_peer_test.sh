#!/bin/bash
# Agreement with a peer: bitmaps written by the engine's SaveImage
# (bmp_peer_write.exe under Wine: 24-bit, 32-bit and 8-bit palette) are read
# by Pillow on the host, whose pixels must be the ones the helper wrote.
#   bmp_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when Pillow is not installed or Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"

python=/usr/bin/python3
if ! "$python" -c 'import PIL' >/dev/null 2>&1; then
    echo "SKIPPED: Pillow (python3-pil) is not installed"
    exit $PEER_SKIP
fi

work="$build/tests/kovaragl/bmp_peer"
peer_fresh_dir "$work"
# Wine's drive Z: is the Unix root.  The helper's output goes to a file, so
# that no Wine process it starts holds the test's own output open.
peer_run_helper "$src" "$build" "$helper" "Z:$work" >"$work/helper.log" 2>&1
cat "$work/helper.log"

failed=0
for depth in 24 32 8; do
    if ! "$python" - "$work/bitmap$depth.bmp" "$work/bitmap$depth.rgba" <<'PY'
import sys
from PIL import Image
try:
    image = Image.open(sys.argv[1])
    image.load()
except Exception as error:
    print("FAILED: Pillow cannot read %s: %s" % (sys.argv[1], error))
    sys.exit(1)
# The engine writes no alpha marking: the colours are compared.
seen = bytearray(image.convert("RGBA").tobytes())
expected = bytearray(open(sys.argv[2], "rb").read())
for i in range(3, len(seen), 4):
    seen[i] = 255
if image.size != (5, 3) or seen != expected:
    print("FAILED: Pillow reads %s as %s %s" % (sys.argv[1], image.size, bytes(seen).hex()))
    print("expected %s" % bytes(expected).hex())
    sys.exit(1)
print("Pillow agrees: %s (%s)" % (sys.argv[1].rsplit("/", 1)[-1], image.mode))
PY
    then
        failed=1
    fi
done
peer_finish $failed bmp_peer_write
