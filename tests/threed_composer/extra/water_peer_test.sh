#!/bin/bash
# Agreement with a peer: water_peer_dump.exe (under Wine) writes the simple
# water controller's waves of the seeds 0 to 99 and its shader blocks for a
# table of rotations, times and master values; water_peer.py recomputes
# them (uint32 generator steps, float32 results) and compares bit for bit.
#   water_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 or numpy is missing or when Wine cannot run
# here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
work="$build/tests/threed_composer/water_peer"
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" "Z:$work/cases.txt"
failed=1
if [ -f "$work/cases.txt" ]; then
    "$peer_python" "$src/tests/threed_composer/extra/water_peer.py" "$work/cases.txt"
    failed=$?
fi
peer_finish $failed water_peer_dump
