#!/bin/bash
# Agreement with a peer: what a helper writes as the engine (under Wine) read
# back by a Python script of the standard library alone: a saved scenario
# thread and kernel (calvoria_save_peer, save_peer.py), a message log
# entry's saved state and the read marks' Base64 texts
# (calvoria_message_peer, message_peer.py).
#   save_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE [SCRIPT]
# SCRIPT is the peer's file name in tests/calvoria (save_peer.py when not
# given).  Exit 77 (skipped) when python3 is missing or when Wine cannot run
# here.
set -u
src=$1
build=$2
helper=$3
script=${4:-save_peer.py}
. "$src/tests/support/peer_test.sh"
peer_require_python
work="$build/tests/calvoria/${script%.py}.$$"
peer_fresh_dir "$work"
# Wine's drive Z: is the Unix root.
peer_run_helper "$src" "$build" "$helper" "Z:$work"
failed=1
if [ $peer_rc -eq 0 ]; then
    python3 "$src/tests/calvoria/$script" "$work"
    failed=$?
fi
[ $failed -eq 0 ] && rm -rf "$work"
peer_finish $failed "$(basename "$helper")"
