#!/bin/bash
# Agreement with a peer: the oldest systems' deferred deletions that
# wininit_peer.exe writes into WININIT.INI under Wine, read back with
# Python's configparser (wininit_peer.py).
#   wininit_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 is missing or when Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_python
work="$build/tests/apps/wininit_peer"
peer_fresh_dir "$work"
# Wine's drive Z: is the Unix root.
peer_run_helper "$src" "$build" "$helper" "Z:$work"
failed=0
python3 "$src/tests/apps/wininit_peer.py" "$work" || failed=1
peer_finish $failed wininit_peer
