#!/bin/bash
# The camera-relative space against numpy: camera_space_dump.exe (under
# Wine) plays a space following a panning and turning camera and writes
# the camera's view and the space's child at every pose; camera_space.py
# builds the camera's frame from eye, target and top with numpy and
# compares the view and eye + C^-1 x the child's local position.
#   camera_space_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) without numpy, or when Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
work="$build/tests/threed_items/camera_space"
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" "Z:$work/space.txt"
failed=1
if [ -f "$work/space.txt" ]; then
    "$peer_python" "$src/tests/threed_items/camera_space.py" "$work/space.txt"
    failed=$?
fi
peer_finish $failed camera_space_dump
