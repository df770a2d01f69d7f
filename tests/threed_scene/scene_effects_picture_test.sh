#!/bin/bash
# Real pictures of the scene effects: scene_effects_picture_dump.exe (under
# Wine, on a hidden OpenGL context) draws the emissive glow and the layered
# mesh effect and the depth of field through renderer kinds 3 and 2, and
# scene_effects_picture.py
# checks the pictures with numpy.
#   scene_effects_picture_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) without numpy, or when Wine or OpenGL cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
work="$build/tests/threed_scene/scene_effects_pictures"
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" "Z:$work/pictures.txt"
failed=1
if [ -f "$work/pictures.txt" ]; then
    "$peer_python" "$src/tests/threed_scene/scene_effects_picture.py" "$work/pictures.txt"
    failed=$?
fi
peer_finish $failed scene_effects_picture_dump
