#!/bin/bash
# The noise images of the "perlin_image" procedure against numpy:
# tools/composer_fixtures.py writes a document of procedural noise assets,
# resource_image_dump.exe (under Wine) reads it through the composition
# runner, so that the composer runs the procedures, and dumps every frame;
# resource_procedures.py compares them with its transcription of the
# generator and writes them as PNG files beside.
#   resource_procedures_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) without numpy, or when Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
work="$build/tests/threed_items/resource_images"
peer_fresh_dir "$work"
"$peer_python" "$src/tools/composer_fixtures.py" resource-images "$work" || exit 1
peer_run_helper "$src" "$build" "$helper" "Z:$work/resources.xml" "Z:$work/images.txt"
failed=1
if [ -f "$work/images.txt" ]; then
    "$peer_python" "$src/tests/threed_items/resource_procedures.py" "$work/resources.json" "$work/images.txt" "$work"
    failed=$?
fi
peer_finish $failed resource_image_dump
