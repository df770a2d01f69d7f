#!/bin/bash
# Agreement with a peer: texture_peer_dump.exe (under Wine) converts seeded
# bump maps, normal maps, cube maps and panoramas; numpy recomputes each
# result from its formula and compares byte for byte (texture_peer.py).
# With NOLVIX_PEER_PNG=1 (and ImageMagick installed) PNG files of both sides
# are left in the work folder's png/ for a person to look at.
#   texture_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 or numpy is missing or when Wine cannot run
# here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
work="$build/tests/threed/texture_peer"
peer_fresh_dir "$work"
failed=0
peer_run_helper "$src" "$build" "$helper" "Z:$work"
png=()
[ "${NOLVIX_PEER_PNG:-0}" = 1 ] && png=("$work/png")
if [ ! -f "$work/cases.txt" ] || ! "$peer_python" "$src/tests/threed/texture_peer.py" "$work" "${png[@]}"; then
    failed=1
fi
peer_finish $failed texture_peer_dump
