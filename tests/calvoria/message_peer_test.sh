#!/bin/bash
# Agreement with a peer: a message log entry's saved state and the read
# marks' Base64 texts as the engine writes them (calvoria_message_peer.exe
# under Wine) read back by Python's standard library (message_peer.py).
#   message_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 is missing or when Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_python
work="$build/tests/calvoria/message_peer.$$"
peer_fresh_dir "$work"
# Wine's drive Z: is the Unix root.
peer_run_helper "$src" "$build" "$helper" "Z:$work"
failed=1
if [ $peer_rc -eq 0 ]; then
    python3 "$src/tests/calvoria/message_peer.py" "$work"
    failed=$?
fi
[ $failed -eq 0 ] && rm -rf "$work"
peer_finish $failed calvoria_message_peer
