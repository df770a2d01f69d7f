#!/bin/bash
# Agreement with host peers on the legacy UI sprites, drawn with the box
# font of the UI tests (legacy_ui_peer_dump.exe under Wine) and checked by
# legacy_ui_peer.py: the list view's cut of 500 random cell texts against a
# Python re-statement of its bisection, its sort of random lists against
# Python's sorted order and the exchange procedure, and its pictures (three
# columns, twelve lines in the four states, icons, horizontal scroll 0 and
# 37) against numpy's composition of backgrounds, icons and glyph passes;
# static text pictures (five arrangements, shadows, borders, transparencies
# 0, 128, 255 and 256) and a push button's seven state pictures (piece and
# text) under each processor form of the coverage kernels against numpy's
# composition of the same glyph coverages in the three text passes.
#   legacy_ui_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 or numpy is missing or Wine cannot run.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"

peer_require_numpy
work="$build/tests/legacy/legacy_ui_peer"
peer_fresh_dir "$work"
failed=0
peer_run_helper "$src" "$build" "$helper" fit 500 "Z:$work/fit.txt"
if [ $peer_rc -eq 0 ]; then
    "$peer_python" "$src/tests/legacy/legacy_ui_peer.py" list-fit "$work/fit.txt" || failed=1
else
    peer_finish $failed legacy_ui_peer_dump
fi
peer_run_helper "$src" "$build" "$helper" sort 300 "Z:$work/sort.txt"
if [ $peer_rc -eq 0 ]; then
    "$peer_python" "$src/tests/legacy/legacy_ui_peer.py" list-sort "$work/sort.txt" || failed=1
else
    peer_finish $failed legacy_ui_peer_dump
fi
peer_run_helper "$src" "$build" "$helper" pictures "Z:$work"
if [ $peer_rc -eq 0 ]; then
    "$peer_python" "$src/tests/legacy/legacy_ui_peer.py" list-pictures "$work" || failed=1
else
    peer_finish $failed legacy_ui_peer_dump
fi
peer_run_helper "$src" "$build" "$helper" styled "Z:$work"
if [ $peer_rc -eq 0 ]; then
    "$peer_python" "$src/tests/legacy/legacy_ui_peer.py" styled-pictures "$work" || failed=1
fi
peer_finish $failed legacy_ui_peer_dump
