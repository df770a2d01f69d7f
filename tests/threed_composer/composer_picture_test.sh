#!/bin/bash
# A document seen on the screen: tools/composer_fixtures.py writes a
# document whose space turns a flat-coloured glTF quad about z from 0 to 60
# degrees over 30 frames; composer_picture_dump.exe (under Wine) plays it 0,
# 15 and 30 frames in a scene sprite on a hidden window's OpenGL context and
# in a plain scene drawn by the software renderer, twice, and writes the
# picture after 30 frames as a PNG file as tools/composer_demo.sh does;
# composer_picture.py checks the pictures against numpy's projection of the
# quad and the second run's software pictures against the first's, and
# Pillow opens the PNG file at the composition's 256 x 256.
#   composer_picture_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) without numpy or Pillow, or when Wine or OpenGL cannot
# run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
peer_require_pillow
work="$build/tests/threed_composer/composer_pictures"
peer_fresh_dir "$work"
"$peer_python" "$src/tools/composer_fixtures.py" turning-quad "$work" || exit 1
peer_run_helper "$src" "$build" "$helper" "Z:$work/turning.xml" "Z:$work/pictures.txt" 0 15 30
first_rc=$peer_rc
peer_run_helper "$src" "$build" "$helper" "Z:$work/turning.xml" "Z:$work/pictures2.txt" 0 15 30
[ $first_rc -eq 0 ] || peer_rc=$first_rc
[ $peer_rc -eq 0 ] && peer_run_helper "$src" "$build" "$helper" "Z:$work/turning.xml" "Z:$work/turning.png" 30
failed=1
if [ -f "$work/pictures.txt" ] && [ -f "$work/pictures2.txt" ]; then
    "$peer_python" "$src/tests/threed_composer/composer_picture.py" "$work/turning.json" "$work/pictures.txt" \
        "$work/pictures2.txt" "$work"
    failed=$?
    if [ $peer_rc -eq 0 ] && ! "$peer_python" -c 'import sys; from PIL import Image
im = Image.open(sys.argv[1]); print("turning.png: %d x %d" % im.size); sys.exit(im.size != (256, 256))' \
        "$work/turning.png"; then
        failed=1
    fi
fi
peer_finish $failed composer_picture_dump
