#!/bin/bash
# Agreement with a peer: mesh_edit_peer_dump.exe (under Wine) writes random
# patches with the engine's face normals, point normals and vertex list, and
# random seamed models before and after the seam merge, and the triangle
# batches emitted for random patches by every edge method under a random
# transform, and Bezier blends of random point pairs; numpy recomputes all
# four (mesh_edit_peer.py).  It also writes generated models saved as
# mesh data sets (their Base64 text and the plain model), which a standard
# library decoder parses, checks and encodes again byte for byte, and
# vertex element documents, which xml.etree reads back, and the editor
# object's picks of random rays, which numpy casts again by brute force,
# and the mesh editor item's bone deformation of random skinned models and
# its particle instance matrices, which numpy recomputes, and the editor
# object's projected texture coordinates, which Python's math recomputes bit
# for bit, with packed models whose regions numpy checks, and the welded
# surfaces of random sequences of the geometry tools, whose references,
# manifold edges, Euler characteristic and boundary loops Python counts
# (mesh_edit_peer_topology.py), and single steps of the bone space's spring
# simulation from random states, which numpy recomputes
# (mesh_edit_peer_bone_physics.py), generated compositions baked into
# model buffers, whose meshes, weights and joint tracks numpy rebuilds from
# the items' own output (mesh_edit_peer_bake.py), the array modifier's
# copies of random models, which numpy places again, and the morph
# modifier's blends of random meshes, which numpy recomputes
# (mesh_edit_peer_array.py), and random pairs of closed meshes cut by the
# boolean engine, which openscad combines again (mesh_edit_peer_boolean.py).
#   mesh_edit_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 or numpy is missing or when Wine cannot run
# here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
python=$peer_python
work="$build/tests/threed_mesh_edit/mesh_edit_peer"
peer_fresh_dir "$work"
failed=0
peer_run_helper "$src" "$build" "$helper" normals "Z:$work/normals.txt" 200
if [ $peer_rc -ne 0 ] || ! "$python" "$src/tests/threed_mesh_edit/mesh_edit_peer.py" normals "$work/normals.txt"; then
    failed=1
fi
peer_run_helper "$src" "$build" "$helper" seams "Z:$work/seams.txt" 100
if [ $peer_rc -ne 0 ] || ! "$python" "$src/tests/threed_mesh_edit/mesh_edit_peer.py" seams "$work/seams.txt"; then
    failed=1
fi
peer_run_helper "$src" "$build" "$helper" triangles "Z:$work/triangles.txt" 100
if [ $peer_rc -ne 0 ] || ! "$python" "$src/tests/threed_mesh_edit/mesh_edit_peer.py" triangles "$work/triangles.txt"; then
    failed=1
fi
peer_run_helper "$src" "$build" "$helper" bezier "Z:$work/bezier.txt" 1000
if [ $peer_rc -ne 0 ] || ! "$python" "$src/tests/threed_mesh_edit/mesh_edit_peer.py" bezier "$work/bezier.txt"; then
    failed=1
fi
peer_run_helper "$src" "$build" "$helper" storage "Z:$work/storage.txt" 50
if [ $peer_rc -ne 0 ] || ! "$python" "$src/tests/threed_mesh_edit/mesh_edit_peer.py" storage "$work/storage.txt"; then
    failed=1
fi
peer_run_helper "$src" "$build" "$helper" elements "Z:$work/elements.txt" 20
if [ $peer_rc -ne 0 ] || ! "$python" "$src/tests/threed_mesh_edit/mesh_edit_peer.py" elements "$work/elements.txt"; then
    failed=1
fi
peer_run_helper "$src" "$build" "$helper" pick "Z:$work/pick.txt" 50
if [ $peer_rc -ne 0 ] || ! "$python" "$src/tests/threed_mesh_edit/mesh_edit_peer.py" pick "$work/pick.txt"; then
    failed=1
fi
peer_run_helper "$src" "$build" "$helper" bones "Z:$work/bones.txt" 100
if [ $peer_rc -ne 0 ] || ! "$python" "$src/tests/threed_mesh_edit/mesh_edit_peer.py" bones "$work/bones.txt"; then
    failed=1
fi
peer_run_helper "$src" "$build" "$helper" particles "Z:$work/particles.txt" 500
if [ $peer_rc -ne 0 ] || ! "$python" "$src/tests/threed_mesh_edit/mesh_edit_peer.py" particles "$work/particles.txt"; then
    failed=1
fi
peer_run_helper "$src" "$build" "$helper" uv "Z:$work/uv.txt" 1000
if [ $peer_rc -ne 0 ] || ! "$python" "$src/tests/threed_mesh_edit/mesh_edit_peer.py" uv "$work/uv.txt"; then
    failed=1
fi
peer_run_helper "$src" "$build" "$helper" topology "Z:$work/topology.txt" 300
if [ $peer_rc -ne 0 ] || ! "$python" "$src/tests/threed_mesh_edit/mesh_edit_peer.py" topology "$work/topology.txt"; then
    failed=1
fi
peer_run_helper "$src" "$build" "$helper" bone_physics "Z:$work/bone_physics.txt" 50
if [ $peer_rc -ne 0 ] || ! "$python" "$src/tests/threed_mesh_edit/mesh_edit_peer.py" bone_physics "$work/bone_physics.txt"; then
    failed=1
fi
peer_run_helper "$src" "$build" "$helper" bake "Z:$work/bake.txt" 40
if [ $peer_rc -ne 0 ] || ! "$python" "$src/tests/threed_mesh_edit/mesh_edit_peer.py" bake "$work/bake.txt"; then
    failed=1
fi
peer_run_helper "$src" "$build" "$helper" array "Z:$work/array.txt" 200
if [ $peer_rc -ne 0 ] || ! "$python" "$src/tests/threed_mesh_edit/mesh_edit_peer.py" array "$work/array.txt"; then
    failed=1
fi
peer_run_helper "$src" "$build" "$helper" morph "Z:$work/morph.txt" 100
if [ $peer_rc -ne 0 ] || ! "$python" "$src/tests/threed_mesh_edit/mesh_edit_peer.py" morph "$work/morph.txt"; then
    failed=1
fi
# The boolean engine against openscad's booleans (installed by
# tools/setup.sh); without it this check alone is left out.
if command -v openscad >/dev/null 2>&1; then
    peer_run_helper "$src" "$build" "$helper" boolean "Z:$work/boolean.txt" 200
    if [ $peer_rc -ne 0 ] || ! "$python" "$src/tests/threed_mesh_edit/mesh_edit_peer.py" boolean "$work/boolean.txt"; then
        failed=1
    fi
else
    echo "mesh_edit_peer_test: openscad is not installed; the boolean check is left out"
fi
peer_finish $failed mesh_edit_peer_dump
