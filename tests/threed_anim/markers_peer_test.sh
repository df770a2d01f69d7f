#!/bin/bash
# Agreement with a peer: markers_peer_dump.exe (under Wine) writes a
# model's markers and cloth entries as XML with the records and marker
# spheres beside them, and markers_peer.py checks the XML with xml.etree
# and the spheres with numpy.
#   markers_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 or numpy is missing or when Wine cannot run
# here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
python=$peer_python
work="$build/tests/threed_anim/markers_peer"
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" "Z:$work/markers.xml" "Z:$work/records.txt"
failed=1
if [ -f "$work/markers.xml" ] && [ -f "$work/records.txt" ]; then
    "$python" "$src/tests/threed_anim/markers_peer.py" "$work/markers.xml" "$work/records.txt"
    failed=$?
fi
peer_finish $failed markers_peer_dump
