#!/bin/bash
# Agreement with a peer: physics_peer_dump.exe (under Wine) steps a few
# one-ball scenes and resolves head-on pairs, and physics_peer.py recomputes
# them in double precision from the physics scene's rules.
#   physics_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 is missing or when Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_python
work="$build/tests/threed_scene/physics_peer"
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" "Z:$work/steps.txt"
failed=1
if [ -f "$work/steps.txt" ]; then
    python3 "$src/tests/threed_scene/physics_peer.py" "$work/steps.txt"
    failed=$?
fi
peer_finish $failed physics_peer_dump
