#!/bin/bash
# Sound and movie assets over peer-made fixtures: tools/composer_asset_fixtures.py
# writes a 90-second WAVE (sox), an uncompressed AVI of 10 frames per second
# (ffmpeg) and the document listing them; composer_asset_dump.exe (under
# Wine) loads the document and writes what the assets report; the script
# checks the length, the frame rate and the volume lines.
#   composer_assets_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3, sox or ffmpeg is missing or when Wine
# cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_python
work="$build/tests/threed_composer/composer_assets_peer"
peer_fresh_dir "$work"
python3 "$src/tools/composer_asset_fixtures.py" generate "$work"
rc=$?
if [ $rc -ne 0 ]; then
    exit $rc
fi
peer_run_helper "$src" "$build" "$helper" "Z:$work/scene.xml" "Z:$work/assets.out"
failed=1
if [ -f "$work/assets.out" ]; then
    python3 "$src/tools/composer_asset_fixtures.py" compare "$work"
    failed=$?
fi
peer_finish $failed composer_asset_dump
