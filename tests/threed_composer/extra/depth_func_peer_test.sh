#!/bin/bash
# The depth function's pictures against numpy: depth_func_peer_dump.exe
# (under Wine, on a hidden window's OpenGL context) draws translucent
# instances behind an opaque wall with the modes "no_test" and "compare",
# and depth_func_peer.py checks them against the coverage of the two
# projected quads.
#   depth_func_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 or numpy is missing, when Wine cannot run
# here or when no OpenGL context can be made.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
python=$peer_python
work="$build/tests/threed_composer/depth_func_peer"
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" "Z:$work/pictures.txt"
failed=1
if [ -f "$work/pictures.txt" ]; then
    "$python" "$src/tests/threed_composer/extra/depth_func_peer.py" "$work/pictures.txt"
    failed=$?
fi
peer_finish $failed depth_func_peer_dump
