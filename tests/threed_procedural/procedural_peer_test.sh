#!/bin/bash
# Agreement with a peer: procedural_peer_dump.exe (under Wine) writes the
# mesh-buffer item's instance rotation matrices for random quaternions and
# the quaternions of random rotation matrices written as its parameter,
# which scipy's Rotation gives again, and the instance matrices of random
# particle sprites, which numpy builds again from the column formulas
# (procedural_peer.py), and a 'static' item's stored cube drawn as three
# stored instances by the software renderer, which numpy rasterises again;
# and the simple mesh builder's surfaces for random parameters, which numpy
# recomputes from the shape formulas, with their areas and volumes; the
# paired volleys of moved, rotated and zoomed batteries and free bullets
# swept through a collision world, against numpy (bullet_peer.py); and 600
# frames of batteries firing into bullet items, every bullet's state equal
# bit for bit to a model of the store and the batteries (bullet_model.py);
# and the frame tables the path mesh samples from 200 random paths against
# a float model of the sampling (path_mesh_peer.py); and the beam
# renderer's profile and the particle controller's direction choice for
# 1,000 random inputs each, recomputed, and 20 bolts the renderer grew over
# 120 updates against the mesh shaper's bolt model, and the particles the
# particle controller emitted into an emitter of a set random state against
# a float32 model of both, bit for bit (beam_peer.py).
#   procedural_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3, numpy or scipy is missing or when Wine
# cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
python=$peer_python
# The rotation check wants scipy beside numpy: the system's python3 may
# have it where a python3 of one's own on the PATH does not.
if ! "$python" -c 'import scipy.spatial.transform' >/dev/null 2>&1 &&
    /usr/bin/python3 -c 'import numpy, scipy.spatial.transform' >/dev/null 2>&1; then
    python=/usr/bin/python3
fi
work="$build/tests/threed_procedural/procedural_peer"
peer_fresh_dir "$work"
failed=0
if "$python" -c 'import scipy.spatial.transform' >/dev/null 2>&1; then
    peer_run_helper "$src" "$build" "$helper" rotation "Z:$work/rotation.txt" 500
    if [ $peer_rc -ne 0 ] || ! "$python" "$src/tests/threed_procedural/procedural_peer.py" rotation "$work/rotation.txt"; then
        failed=1
    fi
else
    echo "rotation: scipy is not installed, left out"
fi
peer_run_helper "$src" "$build" "$helper" sprites "Z:$work/sprites.txt" 2000
if [ $peer_rc -ne 0 ] || ! "$python" "$src/tests/threed_procedural/procedural_peer.py" sprites "$work/sprites.txt"; then
    failed=1
fi
peer_run_helper "$src" "$build" "$helper" surfaces "Z:$work/surfaces.txt" 500
if [ $peer_rc -ne 0 ] || ! "$python" "$src/tests/threed_procedural/procedural_peer.py" surfaces "$work/surfaces.txt"; then
    failed=1
fi
peer_run_helper "$src" "$build" "$helper" picture "Z:$work/picture.txt" 0
if [ $peer_rc -ne 0 ] || ! "$python" "$src/tests/threed_procedural/procedural_peer.py" picture "$work/picture.txt"; then
    failed=1
fi
peer_run_helper "$src" "$build" "$helper" volleys "Z:$work/volleys.txt" 400
if [ $peer_rc -ne 0 ] || ! "$python" "$src/tests/threed_procedural/bullet_peer.py" volleys "$work/volleys.txt"; then
    failed=1
fi
peer_run_helper "$src" "$build" "$helper" sweeps "Z:$work/sweeps.txt" 1000
if [ $peer_rc -ne 0 ] || ! "$python" "$src/tests/threed_procedural/bullet_peer.py" sweeps "$work/sweeps.txt"; then
    failed=1
fi
peer_run_helper "$src" "$build" "$helper" run "Z:$work/run.txt" 600
if [ $peer_rc -ne 0 ] || ! "$python" "$src/tests/threed_procedural/bullet_model.py" "$work/run.txt"; then
    failed=1
fi
rm -f "$work/run.txt"
peer_run_helper "$src" "$build" "$helper" pathframes "Z:$work/pathframes.txt" 200
if [ $peer_rc -ne 0 ] || ! "$python" "$src/tests/threed_procedural/path_mesh_peer.py" pathframes "$work/pathframes.txt"; then
    failed=1
fi
for check in profiles directions bolts particles; do
    count=1000
    [ $check = bolts ] && count=20
    [ $check = particles ] && count=400
    peer_run_helper "$src" "$build" "$helper" $check "Z:$work/$check.txt" $count
    if [ $peer_rc -ne 0 ] || ! "$python" "$src/tests/threed_procedural/beam_peer.py" $check "$work/$check.txt"; then
        failed=1
    fi
done
peer_finish $failed procedural_peer_dump
