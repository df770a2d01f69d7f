#!/bin/bash
# Real pictures of a whole scene frame: scene_picture_peer_dump.exe (under
# Wine, on a hidden OpenGL context) draws one scene of model items with
# K3DScene::RenderFrame through renderer kinds 3 and 2, and
# scene_picture_peer.py renders the same world-space triangles from the
# camera itself with the rasteriser of gl_picture_peer.py.
#   scene_picture_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) without numpy, or when Wine or OpenGL cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
work="$build/tests/threed_scene/scene_pictures"
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" "Z:$work"
failed=1
if [ -f "$work/scene.txt" ]; then
    "$peer_python" "$src/tests/threed_scene/scene_picture_peer.py" "$work/scene.txt"
    failed=$?
fi
peer_finish $failed scene_picture_peer_dump
