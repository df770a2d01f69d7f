#!/bin/bash
# Agreement with a peer: sprite actions of every mode stepped by a program
# (the SpriteMotion case of velnor_classlib_tests under Wine) against
# sprite_action_peer.py, which evaluates the same cubic Bezier curves at the
# same relative times with Python's standard library.
#   sprite_action_peer_test.sh SOURCE_DIR BUILD_DIR TESTS_EXE
# Exit 77 (skipped) when python3 is not installed or when Wine cannot run
# here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_python
work="$build/tests/velnor_classlib/sprite_action_peer.$$"
peer_fresh_dir "$work"
# Wine's drive Z: is the Unix root.
export CLASSLIB_PICTURE_DUMP="Z:$work"
peer_run_helper "$src" "$build" "$helper" --gtest_filter=SpriteMotion.*
failed=1
if [ -f "$work/motion.txt" ]; then
    python3 "$src/tests/velnor_classlib/sprite_action_peer.py" "$work"
    failed=$?
fi
[ $failed -eq 0 ] && rm -rf "$work"
peer_finish $failed velnor_classlib_tests
