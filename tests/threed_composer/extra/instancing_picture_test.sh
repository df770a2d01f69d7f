#!/bin/bash
# Nine instances seen on the screen: instancing_picture.py writes a glTF
# quad, a document whose test_instancing_model item (with a colour of its
# own) shows it beside a coloured plain model item, and the Base64 text of
# an instance-list block of a 3 x 3 grid of turned instances with
# non-neutral colour pairs; composer_picture_dump.exe (under Wine) decodes the
# block into the item's list and plays the document in a scene sprite on a
# hidden window's OpenGL context and in a plain scene drawn by the software
# renderer; instancing_picture.py checks both pictures against numpy's
# projection and colour transforms of the quads and against each other.
#   instancing_picture_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) without numpy or Pillow, or when Wine or OpenGL cannot
# run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
peer_require_pillow
work="$build/tests/threed_composer/instancing_pictures"
peer_fresh_dir "$work"
script="$src/tests/threed_composer/extra/instancing_picture.py"
"$peer_python" "$script" generate "$work" || exit 1
peer_run_helper "$src" "$build" "$helper" --instances grid "Z:$work/grid.b64" "Z:$work/grid.xml" \
    "Z:$work/grid.txt" 1 2
failed=1
if [ -f "$work/grid.txt" ]; then
    "$peer_python" "$script" check "$work"
    failed=$?
fi
peer_finish $failed composer_picture_dump
