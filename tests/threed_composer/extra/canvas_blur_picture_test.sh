#!/bin/bash
# The canvas blur effector on the screen: canvas_blur_picture.py writes a
# Pillow checkerboard and a disc with one document per case (an offset, a
# colour step, the biaxial, vector and radial blurs), each a view_2d canvas
# with its frame buffer on; composer_picture_dump.exe (under Wine) plays
# each in a scene sprite on a hidden window's OpenGL context and writes its
# picture after one frame; canvas_blur_picture.py checks them against numpy.
#   canvas_blur_picture_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) without numpy or Pillow, or when Wine or OpenGL cannot
# run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
peer_require_pillow
work="$build/tests/threed_composer/canvas_blur_pictures"
peer_fresh_dir "$work"
script="$src/tests/threed_composer/extra/canvas_blur_picture.py"
"$peer_python" "$script" generate "$work" || exit 1
rc=0
for name in offset color biaxial vector radial; do
    peer_run_helper "$src" "$build" "$helper" --sprite-only "Z:$work/$name.xml" "Z:$work/$name.txt" 1
    [ $peer_rc -eq 0 ] || rc=$peer_rc
done
peer_rc=$rc
failed=1
if [ -f "$work/offset.txt" ] && [ -f "$work/color.txt" ] && [ -f "$work/biaxial.txt" ] &&
    [ -f "$work/vector.txt" ] && [ -f "$work/radial.txt" ]; then
    "$peer_python" "$script" check "$work"
    failed=$?
fi
peer_finish $failed composer_picture_dump
