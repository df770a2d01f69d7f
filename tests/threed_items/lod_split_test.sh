#!/bin/bash
# The level-of-detail renderer's far matrices against numpy:
# lod_split_dump.exe (under Wine) splits 40 instances in three settings and
# writes their matrices before and after; lod_split.py finds the far set,
# the billboard turns (the shortest rotation between the projected front
# and view vectors), the scaling and the rotation alpha on its own and
# compares them.
#   lod_split_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) without numpy, or when Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
work="$build/tests/threed_items/lod_split"
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" "Z:$work/split.txt"
failed=1
if [ -f "$work/split.txt" ]; then
    "$peer_python" "$src/tests/threed_items/lod_split.py" "$work/split.txt"
    failed=$?
fi
peer_finish $failed lod_split_dump
