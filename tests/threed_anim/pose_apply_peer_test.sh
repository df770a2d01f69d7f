#!/bin/bash
# Agreement with a peer: pose_apply_peer_dump.exe (under Wine) applies 50
# seeded poses to a 40-bone model with ApplyPoseTo and ProductPoseTo at
# several weights and times, and pose_apply_peer.py recomputes every bone
# with numpy.
#   pose_apply_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 or numpy is missing or when Wine cannot run
# here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
python=$peer_python
work="$build/tests/threed_anim/pose_apply_peer"
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" "Z:$work/cases.txt"
failed=1
if [ -f "$work/cases.txt" ]; then
    "$python" "$src/tests/threed_anim/pose_apply_peer.py" "$work/cases.txt"
    failed=$?
fi
peer_finish $failed pose_apply_peer_dump
