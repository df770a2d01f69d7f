#!/bin/bash
# The picture checks: gl_picture_peer_dump.exe (under Wine, on hidden OpenGL
# contexts) draws an unlit, a lit, a 2D paint scene and the mesh shaper's
# shapes at 128 x 128 through renderer kinds 3 and 2 and writes each scene
# with both pictures, a lit
# mesh through the default shader's Gouraud and Phong programs, and the
# direct renderer's 2D pictures on both of its paths; gl_picture_peer.py
# renders every scene with numpy and compares the pictures within the edge
# tolerances (the direct renderer's by the top-left rule, within 1).
#   gl_picture_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 or numpy is missing, or when Wine or OpenGL
# cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
python=$peer_python
work="$build/tests/threed_render_device/gl_pictures"
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" "Z:$work"
failed=1
if [ -f "$work/paint.txt" ]; then
    "$python" "$src/tests/threed_render_device/gl_picture_peer.py" "$work"
    failed=$?
fi
peer_finish $failed gl_picture_peer_dump
