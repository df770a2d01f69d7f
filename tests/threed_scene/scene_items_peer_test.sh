#!/bin/bash
# Agreement with a peer: scene_items_peer_dump.exe (under Wine) writes the
# light cascades, animation curves, rotation matrices and sound volumes the
# engine computes, and scene_items_peer.py recomputes them with numpy and
# scipy from the steps of each.
#   scene_items_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) without numpy or scipy, or when Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
if ! "$peer_python" -c 'import scipy.spatial.transform' >/dev/null 2>&1; then
    echo "SKIPPED: scipy is not installed"
    exit $PEER_SKIP
fi
work="$build/tests/threed_scene/scene_items_peer"
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" "Z:$work/values.txt"
failed=1
if [ -f "$work/values.txt" ]; then
    "$peer_python" "$src/tests/threed_scene/scene_items_peer.py" "$work/values.txt"
    failed=$?
fi
peer_finish $failed scene_items_peer_dump
