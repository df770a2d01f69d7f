#!/bin/bash
# Agreement with a peer: a sprite tree of zoomed, turned and transparent
# children painted by a program (the SpritePicture case of
# velnor_classlib_tests under Wine) against the picture
# sprite_picture_peer.py builds with numpy, pixel for pixel.
#   sprite_picture_peer_test.sh SOURCE_DIR BUILD_DIR TESTS_EXE
# Exit 77 (skipped) when numpy is not installed or when Wine cannot run
# here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
work="$build/tests/velnor_classlib/sprite_picture_peer.$$"
peer_fresh_dir "$work"
# Wine's drive Z: is the Unix root.
export CLASSLIB_PICTURE_DUMP="Z:$work"
peer_run_helper "$src" "$build" "$helper" --gtest_filter=SpritePicture.*
failed=1
if [ -f "$work/picture.txt" ] && [ -f "$work/sprite_picture.bmp" ]; then
    "$peer_python" "$src/tests/velnor_classlib/sprite_picture_peer.py" "$work"
    failed=$?
fi
[ $failed -eq 0 ] && rm -rf "$work"
peer_finish $failed velnor_classlib_tests
