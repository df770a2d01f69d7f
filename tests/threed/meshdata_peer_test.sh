#!/bin/bash
# Agreement with peers: meshdata_peer_dump.exe (under Wine) scales colour
# pairs, triangulates rings and writes and loads mesh data sets, and
# meshdata_peer.py checks them: numpy for the colour pairs, a numpy model of
# the triangulation with shapely and mapbox-earcut for the covering, and a
# reader and writer of the byte form in Python's standard library.
#   meshdata_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3, numpy, shapely or mapbox-earcut is missing
# or when Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
python=$peer_python
if ! "$python" -c 'import shapely, mapbox_earcut' >/dev/null 2>&1; then
    echo "SKIPPED: shapely or mapbox-earcut is not installed"
    exit $PEER_SKIP
fi
peer=$src/tests/threed/meshdata_peer.py
work="$build/tests/threed/meshdata_peer"
peer_fresh_dir "$work"
failed=0
"$python" "$peer" polygons-make "$work/polygons.txt" || failed=1
"$python" "$peer" texts-make "$work/texts.txt" "$work/texts.expected" || failed=1
rc=0
for step in "colors Z:$work/colors.txt" "sets Z:$work/sets.txt" \
    "polygons Z:$work/polygons.txt Z:$work/polygons.out" "load Z:$work/texts.txt Z:$work/texts.out"; do
    # shellcheck disable=SC2086
    peer_run_helper "$src" "$build" "$helper" $step
    [ $peer_rc -ne 0 ] && rc=$peer_rc
done
peer_rc=$rc
"$python" "$peer" colors "$work/colors.txt" || failed=1
"$python" "$peer" sets "$work/sets.txt" || failed=1
"$python" "$peer" polygons-check "$work/polygons.txt" "$work/polygons.out" || failed=1
"$python" "$peer" texts-check "$work/texts.expected" "$work/texts.out" || failed=1
peer_finish $failed meshdata_peer_dump
