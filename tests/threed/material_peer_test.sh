#!/bin/bash
# Agreement with peers: material_peer_dump.exe (under Wine) samples random
# 32-bit images and writes random surface attributes; numpy recomputes the
# samples and Python's xml.etree reads the attributes and a material library
# (material_peer.py).
#   material_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 or numpy is missing or when Wine cannot run
# here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
python=$peer_python
work="$build/tests/threed/material_peer"
peer_fresh_dir "$work"
failed=0
peer_run_helper "$src" "$build" "$helper" sampling "Z:$work/samples.txt"
if [ $peer_rc -ne 0 ] || ! "$python" "$src/tests/threed/material_peer.py" sampling "$work/samples.txt"; then
    failed=1
fi
peer_run_helper "$src" "$build" "$helper" attributes "Z:$work/attributes.xml" "Z:$work/words.txt" 200
if [ ! -f "$work/attributes.xml" ] ||
    ! "$python" "$src/tests/threed/material_peer.py" attributes "$work/attributes.xml" "$work/words.txt"; then
    failed=1
fi
peer_run_helper "$src" "$build" "$helper" library "Z:$work/library.xml" "Z:$work/library.txt" 60
if [ ! -f "$work/library.xml" ] ||
    ! "$python" "$src/tests/threed/material_peer.py" library "$work/library.xml" "$work/library.txt"; then
    failed=1
fi
peer_finish $failed material_peer_dump
