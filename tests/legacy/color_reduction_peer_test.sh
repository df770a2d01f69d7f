#!/bin/bash
# Agreement with a peer: the previous generation's colour reduction
# (color_reduction_peer_dump.exe under Wine) against numpy's computation of
# the same histogram, weighted selection and mapping
# (color_reduction_peer.py), with the error beside ImageMagick's.
#   color_reduction_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when numpy is missing or Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"

peer_require_numpy
work="$build/tests/legacy/color_reduction_peer"
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" "Z:$work"
failed=0
if [ $peer_rc -eq 0 ]; then
    "$peer_python" "$src/tests/legacy/color_reduction_peer.py" "$work" || failed=1
fi
peer_finish $failed color_reduction_peer_dump
