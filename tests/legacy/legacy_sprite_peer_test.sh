#!/bin/bash
# Agreement with a host peer on the legacy image sprite's transforms: a
# table of parameter blocks (scales, angles, axis angles, origins, 16.16
# positions, the sub-pixel flag) and the stereo shifts of eye offsets +-3
# at depths 0, 100 and 10000, and the window sprite interface's regions of
# pictures of every kind, run through the sprite
# (legacy_sprite_peer_dump.exe under Wine) against numpy's evaluation of
# the same rules.
#   legacy_sprite_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 or numpy is missing or Wine cannot run.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"

peer_require_numpy
work="$build/tests/legacy/legacy_sprite_peer"
peer_fresh_dir "$work"
failed=0
peer_run_helper "$src" "$build" "$helper" transforms "Z:$work/transforms.txt"
if [ $peer_rc -eq 0 ]; then
    "$peer_python" "$src/tests/legacy/legacy_sprite_peer.py" transforms "$work/transforms.txt" || failed=1
else
    peer_finish $failed legacy_sprite_peer_dump
fi
peer_run_helper "$src" "$build" "$helper" stereo "Z:$work/stereo.txt"
if [ $peer_rc -eq 0 ]; then
    "$peer_python" "$src/tests/legacy/legacy_sprite_peer.py" stereo "$work/stereo.txt" || failed=1
fi
peer_run_helper "$src" "$build" "$helper" regions "Z:$work/regions.txt"
if [ $peer_rc -eq 0 ]; then
    "$peer_python" "$src/tests/legacy/legacy_sprite_peer.py" regions "$work/regions.txt" || failed=1
fi
peer_finish $failed legacy_sprite_peer_dump
