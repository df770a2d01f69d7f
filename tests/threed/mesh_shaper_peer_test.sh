#!/bin/bash
# Agreement with peers: mesh_shaper_peer_dump.exe (under Wine) writes seeded
# inputs of the mesh shaper's shapes and rotations with the engine's results,
# which mesh_shaper_peer.py recomputes with numpy, and STL files of a capped
# tube and a box, which admesh must find to be one closed part each.
#   mesh_shaper_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3, numpy or admesh is missing or when Wine
# cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
python=$peer_python
work="$build/tests/threed/shaper_peer"
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" "Z:$work/cases.txt" 1
failed=1
if [ -f "$work/cases.txt" ]; then
    "$python" "$src/tests/threed/mesh_shaper_peer.py" "$work/cases.txt"
    failed=$?
fi
if ! command -v admesh >/dev/null 2>&1; then
    echo "SKIPPED: admesh is not installed"
    [ $failed -eq 0 ] && exit $PEER_SKIP
fi
for shape in tube box; do
    stl="$work/cases.txt.$shape.stl"
    report=$(admesh "$stl" 2>&1)
    for want in 'Number of parts *: *1 ' 'Total disconnected facets *: *0 ' 'Backwards edges *: *0$' \
        'Facets reversed *: *0$' 'Degenerate facets *: *0$'; do
        if ! printf '%s\n' "$report" | grep -Eq "$want"; then
            echo "FAILED: admesh on the $shape: no line matching '$want'"
            printf '%s\n' "$report" | grep -E 'parts|disconnected|Backwards|reversed|Degenerate'
            failed=1
        fi
    done
done
peer_finish $failed mesh_shaper_peer_dump
