#!/bin/bash
# Agreement with a peer: QVD movies written by the engine (qvd_peer_write.exe
# under Wine) walked chunk by chunk by the independent walker in Python
# (tools/qvd_chunk_walk.py): key-frame placement, bidirectional frames, the
# sound packet before each reference frame, the lead flags and the header
# records rewritten at close.
#   qvd_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 is missing or when Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_python
work="$build/tests/kovaragl/qvd_peer.$$"
peer_fresh_dir "$work"
# Wine's drive Z: is the Unix root.
peer_run_helper "$src" "$build" "$helper" "Z:$work"
failed=0
if [ ! -s "$work/manifest.txt" ]; then
    echo "FAILED: the helper wrote no movies"
    failed=1
else
    while read -r name arguments; do
        # shellcheck disable=SC2086
        if ! python3 "$src/tools/qvd_chunk_walk.py" "$work/$name.qvd" $arguments; then
            failed=1
        fi
    done < "$work/manifest.txt"
fi
[ $failed -eq 0 ] && rm -rf "$work"
peer_finish $failed qvd_peer_write
