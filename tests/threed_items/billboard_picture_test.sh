#!/bin/bash
# Pictures of the billboard items through the composition runner:
# tools/composer_fixtures.py writes one document per picture (a billboard
# of a four-quadrant image, the same billboard written into a mesh-buffer
# item drawing it with a textured material, the text "12", line feed, "3"
# of a string billboard over a tile font of flat cells, a lens flare of
# three flat elements added to a grey background, and the same flare with
# a collision cube between the camera and its light, the images as bitmap
# files); composition_picture_dump.exe (under Wine) draws each with
# renderer kinds 2 and 3, and billboard_picture.py checks them against
# numpy's placement of the projected quads, nearest-sampled (summed and
# clamped for the flare), and writes them as PNG files.
#   billboard_picture_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) without numpy, or when Wine or OpenGL cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
work="$build/tests/threed_items/billboard_pictures"
peer_fresh_dir "$work"
"$peer_python" "$src/tools/composer_fixtures.py" billboard-pictures "$work" || exit 1
failed=0
helper_failed=0
for name in billboard mesh text flare flare_hidden; do
    peer_run_helper "$src" "$build" "$helper" "Z:$work/$name.xml" "Z:$work/$name.txt" 5
    [ $peer_rc -ne 0 ] && helper_failed=$peer_rc
    if [ -f "$work/$name.txt" ]; then
        "$peer_python" "$src/tests/threed_items/billboard_picture.py" "$work/billboards.json" $name \
            "$work/$name.txt" "$work" || failed=1
    else
        failed=1
    fi
done
peer_rc=$helper_failed
peer_finish $failed composition_picture_dump
