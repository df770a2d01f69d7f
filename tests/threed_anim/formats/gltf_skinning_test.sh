#!/bin/bash
# The imported skinned animation end to end: tools/gltf_fixtures.py writes
# the 20-joint fixtures (with rotated and scaled parents at rest, and
# without), gltf_peer_dump.exe (under Wine) imports each, applies its pose
# frame by frame and skins the vertices with what the model sent, and
# gltf_skinning_check.py recomputes glTF's skinning from the file with
# numpy.
#   gltf_skinning_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3, numpy or Pillow is missing or when Wine
# cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
peer_require_pillow
python=$peer_python
work="$build/tests/threed_anim/gltf_skinning_peer"
peer_fresh_dir "$work"
peer_rc=0
"$python" "$src/tools/gltf_fixtures.py" "$work" || peer_finish 1 gltf_fixtures
failed=0
for fixture in skin20 skin20_plain; do
    peer_run_helper "$src" "$build" "$helper" skin "Z:$work/$fixture.glb" "Z:$work/$fixture.txt"
    if [ "$peer_rc" != 0 ] || ! "$python" "$src/tests/threed_anim/formats/gltf_skinning_check.py" \
        "$work/$fixture.glb" "$work/$fixture.txt"; then
        failed=1
    fi
done
peer_finish $failed gltf_peer_dump
