#!/bin/bash
# Agreement with a peer: a layered file written by the engine's composition
# (psd_peer_write.exe under Wine) is read by ImageMagick's identify, whose
# canvas and layer geometry must be what the helper wrote.
#   psd_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when identify is not installed or Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"

identify=/usr/bin/identify
if [ ! -x "$identify" ]; then
    echo "SKIPPED: ImageMagick's identify is not installed"
    exit $PEER_SKIP
fi

work="$build/tests/kovaragl/psd_peer"
peer_fresh_dir "$work"
# Wine's drive Z: is the Unix root.
peer_run_helper "$src" "$build" "$helper" "Z:$work"
if [ ! -f "$work/layers.psd" ] || [ ! -f "$work/layers.list" ]; then
    echo "FAILED: psd_peer_write exited with $peer_rc"
    exit 1
fi

failed=0
# ImageMagick lists the merged image first, then the layers from the bottom;
# the group's records have no pixels and are left out.
seen=$("$identify" -format '%w %h %X %Y\n' "$work/layers.psd" 2>&1 | grep -v '^0 0 ')
expected=$(tr -d '\r' < "$work/layers.list")
if [ "$seen" != "$expected" ]; then
    echo "FAILED: identify disagrees:"
    echo "$seen"
    echo "expected:"
    echo "$expected"
    failed=1
else
    echo "identify agrees: $(echo "$seen" | wc -l) images"
fi
peer_finish $failed psd_peer_write
