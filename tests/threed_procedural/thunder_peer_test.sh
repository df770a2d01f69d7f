#!/bin/bash
# Agreement with a model: thunder_peer_dump.exe (under Wine) writes 600
# steps of 16 ms of a thunder controller on each of the six shapes, with
# every bolt and what each generation builds of it, and thunder_model.py
# runs the same steps from the word 1 and must agree bit for bit.
#   thunder_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 or numpy is missing or when Wine cannot
# run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
work="$build/tests/threed_procedural/thunder_peer"
peer_fresh_dir "$work"
failed=0
peer_run_helper "$src" "$build" "$helper" "Z:$work/run.txt" 600
if [ $peer_rc -ne 0 ] || ! "$peer_python" "$src/tests/threed_procedural/thunder_model.py" "$work/run.txt"; then
    failed=1
fi
peer_finish $failed thunder_peer_dump
