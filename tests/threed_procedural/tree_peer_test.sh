#!/bin/bash
# Agreement with a model: tree_peer_dump.exe (under Wine) grows 200
# trees of random parameters and writes their tubes and leaves, and
# tree_model.py grows the same trees with numpy and must agree in every
# count exactly and in every position within 1e-5.
#   tree_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 or numpy is missing or when Wine cannot
# run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
work="$build/tests/threed_procedural/tree_peer"
peer_fresh_dir "$work"
failed=0
peer_run_helper "$src" "$build" "$helper" "Z:$work/trees.txt" 200
if [ $peer_rc -ne 0 ] || ! "$peer_python" "$src/tests/threed_procedural/tree_model.py" "$work/trees.txt"; then
    failed=1
fi
peer_finish $failed tree_peer_dump
