#!/bin/bash
# Agreement with a peer: profiles written by app_profile_peer.exe under Wine
# are read field by field with Python's struct and their decoded text with
# xml.etree (app_profile_peer.py).
#   app_profile_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 is missing or when Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_python
work="$build/tests/apps/profile_peer"
peer_fresh_dir "$work"
# Wine's drive Z: is the Unix root.
peer_run_helper "$src" "$build" "$helper" "Z:$work"
failed=0
python3 "$src/tests/apps/app_profile_peer.py" "$work" 4 || failed=1
peer_finish $failed app_profile_peer
