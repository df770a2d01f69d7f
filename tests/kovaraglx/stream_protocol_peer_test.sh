#!/bin/bash
# Agreement with a peer: the media-streaming wire as Python's standard
# library builds and reads it (stream_protocol_peer.py) and as the engine
# does (stream_protocol_peer.exe under Wine), byte for byte both ways.
#   stream_protocol_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 is missing or when Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_python
work="$build/tests/kovaraglx/stream_protocol_peer.$$"
peer_fresh_dir "$work"
if ! python3 "$src/tests/kovaraglx/stream_protocol_peer.py" generate "$work"; then
    echo "FAILED: the peer's datagrams could not be written"
    exit 1
fi
# Wine's drive Z: is the Unix root.
peer_run_helper "$src" "$build" "$helper" "Z:$work"
python3 "$src/tests/kovaraglx/stream_protocol_peer.py" compare "$work"
failed=$?
[ $failed -eq 0 ] && rm -rf "$work"
peer_finish $failed stream_protocol_peer
