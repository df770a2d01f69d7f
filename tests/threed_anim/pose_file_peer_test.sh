#!/bin/bash
# Agreement with a peer: pose_file_peer.py writes pose and pose library
# files of its own, pose_file_peer_dump.exe (under Wine) writes the engine's
# files for seeded poses with their dumps and dumps what it reads of the
# peer's, and the script compares every field.
#   pose_file_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 is missing or when Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_python
work="$build/tests/threed_anim/pose_file_peer"
count=200
peer_fresh_dir "$work"
if ! python3 "$src/tests/threed_anim/pose_file_peer.py" write "$work"; then
    echo "FAILED: the peer's files could not be written"
    exit 1
fi
peer_run_helper "$src" "$build" "$helper" "Z:$work" $count
failed=1
if [ -f "$work/eng_lib.json" ]; then
    python3 "$src/tests/threed_anim/pose_file_peer.py" compare "$work" $count
    failed=$?
fi
peer_finish $failed pose_file_peer_dump
