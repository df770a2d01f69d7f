#!/bin/bash
# Agreement with a peer: scenario layers painted by the engine
# (layer_picture_dump under Wine, through the sprite tests' software
# renderer) against the pictures numpy builds from the dumped source
# pictures, transparencies and moves (layer_picture_peer.py).
#   layer_picture_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when numpy is not installed or when Wine cannot run
# here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
work="$build/tests/calvoria/layer_picture_peer.$$"
peer_fresh_dir "$work"
# Wine's drive Z: is the Unix root.
peer_run_helper "$src" "$build" "$helper" "Z:$work"
failed=1
if [ -f "$work/dump.txt" ]; then
    "$peer_python" "$src/tests/calvoria/layer_picture_peer.py" "$work"
    failed=$?
fi
[ $failed -eq 0 ] && rm -rf "$work"
peer_finish $failed layer_picture_dump
