#!/bin/bash
# Canvases seen through a scene sprite: canvas_picture.py writes Pillow-made
# images and documents with a view_2d canvas and a frame_3d canvas before a
# known camera, each with the frame buffer off and on, a text canvas and
# billboard particles on a canvas; composer_picture_dump.exe (under
# Wine) plays each in a scene sprite on a hidden window's OpenGL context and
# writes its pictures after 1 and 2 frames; canvas_picture.py checks them
# against the images and numpy's projection, the text against Pillow's
# FreeType rendering of IPA P Gothic, the billboards against numpy's
# projection of their positions.
#   canvas_picture_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) without numpy or Pillow, or when Wine or OpenGL cannot
# run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
peer_require_pillow
if [ ! -f /usr/share/fonts/opentype/ipafont-gothic/ipagp.ttf ]; then
    echo "SKIPPED: the IPA P Gothic font (fonts-ipafont-gothic) is not installed"
    exit $PEER_SKIP
fi
work="$build/tests/threed_composer/canvas_pictures"
peer_fresh_dir "$work"
script="$src/tests/threed_composer/extra/canvas_picture.py"
"$peer_python" "$script" generate "$work" || exit 1
rc=0
for name in flat_off flat_on plane_off plane_on text; do
    peer_run_helper "$src" "$build" "$helper" --sprite-only "Z:$work/$name.xml" "Z:$work/$name.txt" 1 2
    [ $peer_rc -eq 0 ] || rc=$peer_rc
done
peer_run_helper "$src" "$build" "$helper" --sprite-only --billboards "Z:$work/billboards.txt" \
    "Z:$work/billboards.xml" "Z:$work/billboards.txt.pictures" 1 2
[ $peer_rc -eq 0 ] || rc=$peer_rc
peer_rc=$rc
failed=1
if [ -f "$work/flat_off.txt" ] && [ -f "$work/flat_on.txt" ] && [ -f "$work/plane_off.txt" ] &&
    [ -f "$work/plane_on.txt" ] && [ -f "$work/text.txt" ] && [ -f "$work/billboards.txt.pictures" ]; then
    "$peer_python" "$script" check "$work"
    failed=$?
fi
peer_finish $failed composer_picture_dump
