#!/bin/bash
# Agreement with a host peer on the stereo displays' pixels: the anaglyph
# combiners of types 0, 1 and 2 (straight, through the work images, over a
# sub-rectangle) and the interleaved display's rows and columns for both
# parities and swaps at scales 2, 1.5 and 0.5 and in strips, run by
# stereo_display_peer_dump.exe under Wine and recomputed with numpy.
#   stereo_display_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 or numpy is missing or Wine cannot run.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"

peer_require_numpy
work="$build/tests/legacy/stereo_display_peer"
peer_fresh_dir "$work"
failed=0
peer_run_helper "$src" "$build" "$helper" "Z:$work"
if [ $peer_rc -eq 0 ]; then
    "$peer_python" "$src/tests/legacy/stereo_display_peer.py" "$work" || failed=1
fi
peer_finish $failed stereo_display_peer_dump
