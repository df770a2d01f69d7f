#!/bin/bash
# Agreement with a peer: collision_peer_dump.exe (under Wine) builds seeded
# random collision scenes and answers point, contact and swept-sphere
# queries through both triangle paths, and collision_peer.py recomputes
# every answer by brute force over all primitives in numpy.
#   collision_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when numpy is missing or when Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
work="$build/tests/threed_scene/collision_peer"
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" "Z:$work/queries.txt"
failed=1
if [ -f "$work/queries.txt" ]; then
    "$peer_python" "$src/tests/threed_scene/collision_peer.py" "$work/queries.txt"
    failed=$?
fi
peer_finish $failed collision_peer_dump
