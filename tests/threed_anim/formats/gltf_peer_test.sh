#!/bin/bash
# The glTF importer against an independent reader and writer: assimp turns
# OBJ files written here into binary glTF files, gltf_peer_dump.exe (under
# Wine) imports those and the fixtures of tools/gltf_fixtures.py, and
# gltf_peer.py recomputes from "assimp dump" of each file what the engine
# must hold.
#   gltf_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when assimp, python3, numpy or Pillow is missing or when
# Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
if ! command -v assimp >/dev/null 2>&1; then
    echo "SKIPPED: assimp is not installed"
    exit $PEER_SKIP
fi
peer_require_numpy
peer_require_pillow
python=$peer_python
work="$build/tests/threed_anim/gltf_peer"
peer_fresh_dir "$work"
peer_rc=0
"$python" "$src/tools/gltf_fixtures.py" "$work" || peer_finish 1 gltf_fixtures
cat > "$work/quad.obj" <<'OBJ'
v 0 0 0
v 2 0 0
v 0 1 0
v 2 1 0.5
vt 0 0
vt 1 0
vt 0 1
vt 1 0.75
vn 0 0 1
vn 0.2 0 1
f 1/1/1 2/2/1 3/3/2
f 3/3/2 2/2/1 4/4/2
OBJ
cat > "$work/cube.obj" <<'OBJ'
v -1 -1 -1
v 1 -1 -1
v 1 1 -1
v -1 1 -1
v -1 -1 1
v 1 -1 1
v 1 1 1
v -1 1 1
vn 0 0 -1
vn 0 0 1
vn 0 -1 0
vn 0 1 0
vn -1 0 0
vn 1 0 0
f 1//1 3//1 2//1
f 1//1 4//1 3//1
f 5//2 6//2 7//2
f 5//2 7//2 8//2
f 1//3 2//3 6//3
f 1//3 6//3 5//3
f 4//4 8//4 7//4
f 4//4 7//4 3//4
f 1//5 5//5 8//5
f 1//5 8//5 4//5
f 2//6 3//6 7//6
f 2//6 7//6 6//6
OBJ
files=""
for obj in quad cube; do
    if ! assimp export "$work/$obj.obj" "$work/$obj.glb" -fglb2 >/dev/null 2>&1; then
        echo "FAILED: assimp could not write $obj.glb"
        exit 1
    fi
    files="$files $obj.glb"
done
failed=0
for file in $files textured.glb morphs.glb skin20.glb skin20_plain.glb; do
    if ! assimp dump "$work/$file" "$work/$file.assxml" >/dev/null 2>&1; then
        echo "FAILED: assimp could not read $file"
        failed=1
        continue
    fi
    peer_run_helper "$src" "$build" "$helper" dump "Z:$work/$file" "Z:$work/$file.json"
    if [ "$peer_rc" != 0 ] || ! "$python" "$src/tests/threed_anim/formats/gltf_peer.py" "$work/$file" \
        "$work/$file.assxml" "$work/$file.json"; then
        failed=1
    fi
done
# The VRM colliders' marker elements, read with xml.etree.
peer_run_helper "$src" "$build" "$helper" dump "Z:$work/avatar.vrm" "Z:$work/avatar.vrm.json"
if [ "$peer_rc" != 0 ] || ! "$python" - "$work/avatar.vrm.json" <<'PY'; then
import json, sys, xml.etree.ElementTree as ET
markers = ET.fromstring(json.load(open(sys.argv[1]))["markers"])
collider = markers.find("bone_collider")
got = (collider.get("shape"), collider.get("collider_index"), collider.get("ref_bone"),
       [round(float(collider.get(k)), 6) for k in ("x", "y", "z", "radius")])
print("avatar.vrm markers:", got)
sys.exit(0 if got == ("sphere", "0", "hair", [0.1, -0.2, -0.3, 0.05]) else 1)
PY
    failed=1
fi
peer_finish $failed gltf_peer_dump
