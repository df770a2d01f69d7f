#!/bin/bash
# Agreement with a peer: physics_peer_dump.exe (under Wine) steps a few
# one-ball scenes, resolves head-on pairs, steps cloth once, blends vertex
# colours and turns rotations into quaternions; physics_peer.py recomputes
# them in double precision from the physics scene's and the cloth's rules
# (numpy for the colour blends).  With CASE "rotations" only the
# quaternions are checked, against scipy.
#   physics_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE [rotations]
# Exit 77 (skipped) when python3, numpy or (for the rotations) scipy is
# missing, or when Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
case=${4:-}
. "$src/tests/support/peer_test.sh"
peer_require_numpy
work="$build/tests/threed_scene/physics_peer"
options=()
if [ "$case" = rotations ]; then
    if ! "$peer_python" -c 'import scipy.spatial.transform' >/dev/null 2>&1; then
        echo "SKIPPED: scipy is not installed"
        exit $PEER_SKIP
    fi
    work="$build/tests/threed_scene/physics_rotation_peer"
    options=(--rotations)
fi
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" "Z:$work/steps.txt"
failed=1
if [ -f "$work/steps.txt" ]; then
    "$peer_python" "$src/tests/threed_scene/physics_peer.py" "${options[@]}" "$work/steps.txt"
    failed=$?
fi
peer_finish $failed physics_peer_dump
