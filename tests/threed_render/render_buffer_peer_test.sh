#!/bin/bash
# Agreement with a peer: render_buffer_peer_dump.exe (under Wine) records
# seeded meshes with morph targets and bones and writes what replay and the
# mesh face make of them, and render_buffer_peer.py recomputes the
# deformation with numpy.
#   render_buffer_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 or numpy is missing or when Wine cannot run
# here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
python=$peer_python
work="$build/tests/threed_render/buffer_peer"
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" "Z:$work/cases.txt" 60
failed=1
if [ -f "$work/cases.txt" ]; then
    "$python" "$src/tests/threed_render/render_buffer_peer.py" "$work/cases.txt"
    failed=$?
fi
peer_finish $failed render_buffer_peer_dump
