#!/bin/bash
# Agreement with a peer: a three-item menu painted by the engine
# (menu_list_picture_dump.exe under Wine, through the sprite tests'
# renderer) against the picture menu_list_picture_peer.py builds from the
# dumped state colours, text boxes and prepared item images by the menu
# list's drawing arithmetic.
#   menu_list_picture_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 is missing or when Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_python
work="$build/tests/kovaraglx/menu_list_picture_peer.$$"
peer_fresh_dir "$work"
# Wine's drive Z: is the Unix root.
peer_run_helper "$src" "$build" "$helper" "Z:$work/dump.txt"
failed=1
if [ -f "$work/dump.txt" ]; then
    python3 "$src/tests/kovaraglx/menu_list_picture_peer.py" "$work/dump.txt"
    failed=$?
fi
[ $failed -eq 0 ] && rm -rf "$work"
peer_finish $failed menu_list_picture_dump
