#!/bin/bash
# Agreement with a peer: shader_peer.py (Python's struct) writes a
# program-binary cache, shader_cache_peer_dump.exe (under Wine) loads it,
# adds a binary and saves it, and the script reads the engine's file back,
# field by field and byte for byte.
#   shader_cache_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 is missing or when Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_python
work="$build/tests/kovaragl_opengl/shader_cache_peer"
peer_fresh_dir "$work"
failed=0
if ! python3 "$src/tests/kovaragl_opengl/shader_peer.py" write "$work/peer.cache"; then
    echo "FAILED: the peer's cache could not be written"
    exit 1
fi
peer_run_helper "$src" "$build" "$helper" "Z:$work/peer.cache" "Z:$work/engine.cache"
if [ ! -f "$work/engine.cache" ] || ! python3 "$src/tests/kovaragl_opengl/shader_peer.py" check "$work/engine.cache"; then
    failed=1
fi
peer_finish $failed shader_cache_peer_dump
