#!/bin/bash
# Pictures through the composition runner: tools/composer_fixtures.py writes
# a document of two coloured quads (model assets of its own) whose second
# quad a visibility-flag controller shows from frame 10 to 20 by a timeline
# controller's `let` lines; composition_picture_dump.exe (under Wine) draws
# frames 5, 15 and 25 with renderer kinds 2 and 3, and
# composition_picture.py checks them against numpy's projection of the
# quads and writes them as PNG files beside.  The same for the multi-model
# fixture (composer_fixtures.py multi-model-quads, in multi/): 20 stored
# instances turned by their instance rotation, the one instance of a new
# item, three variant-drawn dynamic models, at frames 0 and 30.  And for
# composer_fixtures.py referenced-quads (in referenced/): a quad that a
# space referencer holds under a moving space, at frames 0, 16 and 31.
# And for composer_fixtures.py skinned-arms (in skinned/): two dynamic
# models of a skinned strip, posed by a pose value and by a pose track, at
# frames 1 and 12, against numpy's linear blend skinning of the strip.
#   composition_picture_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) without numpy, or when Wine or OpenGL cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
work="$build/tests/threed_items/composition_pictures"
peer_fresh_dir "$work"
"$peer_python" "$src/tools/composer_fixtures.py" visible-quads "$work" || exit 1
peer_run_helper "$src" "$build" "$helper" "Z:$work/quads.xml" "Z:$work/pictures.txt" 5 15 25
first_rc=$peer_rc
multi="$work/multi"
"$peer_python" "$src/tools/composer_fixtures.py" multi-model-quads "$multi" || exit 1
peer_run_helper "$src" "$build" "$helper" "Z:$multi/multi.xml" "Z:$multi/pictures.txt" 0 30
[ $first_rc -eq 0 ] || peer_rc=$first_rc
first_rc=$peer_rc
referenced="$work/referenced"
"$peer_python" "$src/tools/composer_fixtures.py" referenced-quads "$referenced" || exit 1
peer_run_helper "$src" "$build" "$helper" "Z:$referenced/referenced.xml" "Z:$referenced/pictures.txt" 0 16 31
[ $first_rc -eq 0 ] || peer_rc=$first_rc
first_rc=$peer_rc
skinned="$work/skinned"
"$peer_python" "$src/tools/composer_fixtures.py" skinned-arms "$skinned" || exit 1
peer_run_helper "$src" "$build" "$helper" "Z:$skinned/skinned.xml" "Z:$skinned/pictures.txt" 1 12
[ $first_rc -eq 0 ] || peer_rc=$first_rc
failed=1
if [ -f "$work/pictures.txt" ] && [ -f "$multi/pictures.txt" ] && [ -f "$referenced/pictures.txt" ] &&
    [ -f "$skinned/pictures.txt" ]; then
    "$peer_python" "$src/tests/threed_items/composition_picture.py" "$work/quads.json" "$work/pictures.txt" "$work"
    failed=$?
    "$peer_python" "$src/tests/threed_items/composition_picture.py" "$multi/multi.json" "$multi/pictures.txt" \
        "$multi" || failed=1
    "$peer_python" "$src/tests/threed_items/composition_picture.py" "$referenced/referenced.json" \
        "$referenced/pictures.txt" "$referenced" || failed=1
    "$peer_python" "$src/tests/threed_items/composition_picture.py" "$skinned/skinned.json" \
        "$skinned/pictures.txt" "$skinned" || failed=1
fi
peer_finish $failed composition_picture_dump
