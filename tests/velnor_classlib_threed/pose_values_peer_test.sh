#!/bin/bash
# Agreement with a peer: the bone matrices of poses applied and composed by
# the program picture/pose_values.vn (the ThreeDPoseValues case of
# velnor_classlib_threed_tests under Wine) against what
# pose_values_peer.py computes with numpy from the fixture's joint keys.
#   pose_values_peer_test.sh SOURCE_DIR BUILD_DIR TESTS_EXE
# Exit 77 (skipped) when numpy is not installed or when Wine cannot run
# here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
work="$build/tests/velnor_classlib_threed/pose_values_peer.$$"
peer_fresh_dir "$work"
# Wine's drive Z: is the Unix root.
export CLASSLIB_THREED_POSE_DUMP="Z:$work"
peer_run_helper "$src" "$build" "$helper" --gtest_filter=ThreeDPoseValues.*
failed=1
if [ -f "$work/bones.txt" ]; then
    "$peer_python" "$src/tests/velnor_classlib_threed/pose_values_peer.py" "$work"
    failed=$?
fi
[ $failed -eq 0 ] && rm -rf "$work"
peer_finish $failed velnor_classlib_threed_tests
