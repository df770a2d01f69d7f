#!/bin/bash
# Agreement with a peer: model_edit_peer_dump.exe (under Wine) writes seeded
# models before and after each mesh edit (merge, delete, the two splits,
# extraction) and seeded reductions, and mesh_edit_peer.py checks them
# with numpy.
#   model_edit_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 or numpy is missing or when Wine cannot run
# here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
python=$peer_python
work="$build/tests/threed_anim/model_edit_peer"
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" "Z:$work/cases.txt" 30
failed=1
if [ -f "$work/cases.txt" ]; then
    "$python" "$src/tests/threed_anim/mesh_edit_peer.py" "$work/cases.txt"
    failed=$?
fi
peer_finish $failed model_edit_peer_dump
