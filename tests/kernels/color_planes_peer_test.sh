#!/bin/bash
# Agreement with a peer: color_planes_peer_dump.exe (under Wine) converts
# seeded colour planes, and color_planes_peer.py recomputes them with numpy.
#   color_planes_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 or numpy is missing or when Wine cannot run
# here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
work="$build/tests/kernels/color_planes_peer"
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" "Z:$work/rows.txt" 4000
failed=1
if [ -f "$work/rows.txt" ]; then
    "$peer_python" "$src/tests/kernels/color_planes_peer.py" "$work/rows.txt"
    failed=$?
fi
peer_finish $failed color_planes_peer_dump
