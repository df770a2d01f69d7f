#!/bin/bash
# Agreement with a peer: software_render_peer_dump.exe (under Wine) writes the
# rendering shader's vertex colours for designed and seeded light sets and
# seeded 64 x 64 pictures of the software renderer with the edge rows of
# every triangle, and software_render_peer.py recomputes both with numpy.
#   software_render_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 or numpy is missing or when Wine cannot run
# here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
python=$peer_python
work="$build/tests/threed_render/software_peer"
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" "Z:$work/cases.txt" 12
failed=1
if [ -f "$work/cases.txt" ]; then
    "$python" "$src/tests/threed_render/software_render_peer.py" "$work/cases.txt"
    failed=$?
fi
peer_finish $failed software_render_peer_dump
