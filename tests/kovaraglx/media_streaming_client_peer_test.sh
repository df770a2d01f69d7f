#!/bin/bash
# Agreement with a peer on live sockets: the media-streaming client
# (media_streaming_client_peer.exe under Wine) against a server written with
# Python's standard library (media_streaming_client_peer.py), on loopback
# ports the system chooses.
#   media_streaming_client_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 is missing or when Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_python
work="$build/tests/kovaraglx/media_streaming_client_peer.$$"
peer_fresh_dir "$work"
python3 "$src/tests/kovaraglx/media_streaming_client_peer.py" "$src" "$build" "$helper" "$work"
failed=$?
if [ $failed -eq $PEER_SKIP ]; then
    exit $PEER_SKIP
fi
[ $failed -eq 0 ] && rm -rf "$work"
exit $failed
