#!/bin/bash
# Agreement with a peer: environment_peer_dump.exe (under Wine) writes
# seeded texture-atlas merges and panorama samples, and environment_peer.py
# draws the same atlases and takes the same samples with numpy.
#   environment_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 or numpy is missing or when Wine cannot run
# here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
work="$build/tests/threed_anim/environment_peer"
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" "Z:$work/atlases.txt" "Z:$work/samples.txt"
failed=1
if [ "$peer_rc" -eq 0 ] && [ -f "$work/atlases.txt" ] && [ -f "$work/samples.txt" ]; then
    "$peer_python" "$src/tests/threed_anim/environment_peer.py" "$work/atlases.txt" "$work/samples.txt"
    failed=$?
fi
peer_finish $failed environment_peer_dump
