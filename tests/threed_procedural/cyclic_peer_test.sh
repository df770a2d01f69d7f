#!/bin/bash
# Agreement with a peer: cyclic_peer_dump.exe (under Wine) writes 2,000
# steps of random cyclic instance controllers with their instance matrices
# and 1,000 random cyclic matrix controllers with the rotations they gave
# their items, and numpy recomputes the matrices and checks the rotations'
# alignment (cyclic_peer.py).
#   cyclic_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 or numpy is missing or when Wine cannot
# run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
work="$build/tests/threed_procedural/cyclic_peer"
peer_fresh_dir "$work"
failed=0
peer_run_helper "$src" "$build" "$helper" instance "Z:$work/instance.txt" 2000
if [ $peer_rc -ne 0 ] || ! "$peer_python" "$src/tests/threed_procedural/cyclic_peer.py" instance "$work/instance.txt"; then
    failed=1
fi
peer_run_helper "$src" "$build" "$helper" matrix "Z:$work/matrix.txt" 1000
if [ $peer_rc -ne 0 ] || ! "$peer_python" "$src/tests/threed_procedural/cyclic_peer.py" matrix "$work/matrix.txt"; then
    failed=1
fi
peer_finish $failed cyclic_peer_dump
