#!/bin/bash
# Agreement with a peer: bake_peer_dump.exe (under Wine) writes the
# illumination bake's hemisphere directions and the hits it counted under
# planes, and bake_peer.py holds them against the analytic laws with numpy.
#   bake_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 or numpy is missing or when Wine cannot run
# here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
python=$peer_python
work="$build/tests/threed_anim/bake_peer"
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" "Z:$work/directions.txt" "Z:$work/planes.txt"
failed=1
if [ -f "$work/directions.txt" ] && [ -f "$work/planes.txt" ]; then
    "$python" "$src/tests/threed_anim/bake_peer.py" "$work/directions.txt" "$work/planes.txt"
    failed=$?
fi
peer_finish $failed bake_peer_dump
