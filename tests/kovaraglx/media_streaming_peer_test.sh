#!/bin/bash
# Agreement with a peer on live sockets: the media-streaming server
# (media_streaming_peer.exe under Wine) against a client written with
# Python's standard library (media_streaming_peer.py), on loopback ports the
# system chooses.
#   media_streaming_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 is missing or when Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_python
work="$build/tests/kovaraglx/media_streaming_peer.$$"
peer_fresh_dir "$work"
# Wine's drive Z: is the Unix root.
"$src/cmake/wine-run.sh" "$build" "$helper" "Z:$work" &
server=$!
python3 "$src/tests/kovaraglx/media_streaming_peer.py" "$work"
failed=$?
# The peer asks the server to stop; make sure it is asked even when the peer
# broke off.
touch "$work/stop"
wait $server
peer_rc=$?
if [ $peer_rc -eq $PEER_SKIP ]; then
    exit $PEER_SKIP
fi
[ $failed -eq 0 ] && rm -rf "$work"
peer_finish $failed media_streaming_peer
