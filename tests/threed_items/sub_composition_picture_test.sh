#!/bin/bash
# Pictures of sub-composition items through the composition runner:
# tools/composer_fixtures.py writes a document whose composition holds two
# "sub_composition" items (methods "frame" and "timer") of children that
# turn a quad by 3.6 degrees a frame; composition_picture_dump.exe (under
# Wine) draws parent frames 0, 25 and 50 with renderer kinds 2 and 3, and
# sub_composition_picture.py checks each child's quad at the angle of the
# frame it shows against numpy's projection, and writes the PNG files.
#   sub_composition_picture_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) without numpy, or when Wine or OpenGL cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
work="$build/tests/threed_items/sub_composition_pictures"
peer_fresh_dir "$work"
"$peer_python" "$src/tools/composer_fixtures.py" sub-compositions "$work" || exit 1
peer_run_helper "$src" "$build" "$helper" "Z:$work/subcomps.xml" "Z:$work/pictures.txt" 0 25 50
failed=1
if [ -f "$work/pictures.txt" ]; then
    "$peer_python" "$src/tests/threed_items/sub_composition_picture.py" "$work/subcomps.json" "$work/pictures.txt" \
        "$work"
    failed=$?
fi
peer_finish $failed composition_picture_dump
