#!/bin/bash
# Agreement with a peer: bullet_items_peer_dump.exe (under Wine) plays a
# composition whose bullets drop sub-composition instances and sound in
# turned, scaled and moved items, each drop with the controller's state
# word set, and bullet_items_peer.py recomputes every drop's place, matrix
# and state word and every sound's place bit for bit from the draws.
#   bullet_items_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when numpy is missing or when Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
work="$build/tests/threed_items/bullet_items_peer"
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" "Z:$work/drops.txt" 300
failed=1
if [ -f "$work/drops.txt" ]; then
    "$peer_python" "$src/tests/threed_items/bullet_items_peer.py" "$work/drops.txt"
    failed=$?
fi
peer_finish $failed bullet_items_peer_dump
