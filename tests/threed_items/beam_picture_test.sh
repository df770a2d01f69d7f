#!/bin/bash
# The beam renderer's picture: beam_picture_dump.exe (under Wine) plays a
# bullet item whose beam renderer draws a capped tube, then a band with the
# four-entry gradient, into a mesh-buffer item, draws frame 20 with the
# software renderer and writes the mesh buffer's triangles with the
# picture; gl_picture_peer.py --beams renders those triangles with numpy
# and compares (differences on edge pixels only, at most 1% of the covered
# pixels).
#   beam_picture_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) without numpy, or when Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
work="$build/tests/threed_items/beam_pictures"
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" "Z:$work"
failed=1
if [ -f "$work/tube.txt" ] && [ -f "$work/band.txt" ]; then
    "$peer_python" "$src/tests/threed_render_device/gl_picture_peer.py" --beams "$work/tube.txt" "$work/band.txt"
    failed=$?
fi
peer_finish $failed beam_picture_dump
