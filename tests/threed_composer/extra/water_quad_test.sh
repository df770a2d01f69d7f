#!/bin/bash
# The simple water shader on the screen: water_quad.py writes the
# flat-coloured quads of tools/composer_fixtures.py and the same document
# with a water of zero amplitude on one of them; composer_picture_dump.exe (under Wine) draws
# both at frame 0 in a scene sprite on a hidden window's OpenGL context, and
# water_quad.py checks that the water is the same flat quad; the same for
# the glTF quad of composer_fixtures.py turning-quad with a water of large
# amplitude, which must move its pixels.
#   water_quad_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) without numpy or Pillow, or when Wine or OpenGL cannot run
# here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
peer_require_pillow
work="$build/tests/threed_composer/water_quad"
peer_fresh_dir "$work"
script="$src/tests/threed_composer/extra/water_quad.py"
"$peer_python" "$script" generate "$work" || exit 1
rc=0
for name in quads water gltf/turning gltf/wave; do
    peer_run_helper "$src" "$build" "$helper" --sprite-only "Z:$work/$name.xml" "Z:$work/$name.txt" 0
    [ $peer_rc -eq 0 ] || rc=$peer_rc
done
peer_rc=$rc
failed=1
if [ -f "$work/quads.txt" ] && [ -f "$work/water.txt" ] && [ -f "$work/gltf/turning.txt" ] &&
    [ -f "$work/gltf/wave.txt" ]; then
    "$peer_python" "$script" check "$work"
    failed=$?
fi
peer_finish $failed composer_picture_dump
