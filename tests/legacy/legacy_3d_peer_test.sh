#!/bin/bash
# Agreement with host peers on the legacy 3D layer: the sample model file
# (legacy_3d_peer_dump.exe under Wine) listed by tools/legacy_model_dump.py
# (standard library only) against the model's own listing; the pose code's
# quaternions of 1,000 random rotations and the special turns against
# numpy's evaluation of the same steps; a joint tree of three levels against
# numpy's chained M v + t products; and two flat quads rendered through
# a joint against numpy's rasterisation of their projected triangles; and
# 200 random bone skeletons skinned by ApplyBones against numpy's float32
# evaluation of the same steps (children first, runs split at +0.0); and
# 100 random pose animations at 50 times each against a re-implementation
# of their spline construction and evaluation; the grid topology of every
# flag combination over 1 to 6 columns and rows against the counting rules
# written out; and the normals of 60 random grids (degenerate faces
# included) against numpy's float32 sums of the normalised face normals;
# and a 64 x 32 image shown as an image model and as a point-sprite model,
# each facing the camera at unit scale, against the image placed by Pillow
# (skipped for that step alone when Pillow is missing); and a 6 x 6 grid
# hanging from its top row in the cloth simulation for 200 steps against a
# re-implementation of its records (growth order, links, pairs, springs)
# and of its step, within 1e-4.
#   legacy_3d_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 or numpy is missing or Wine cannot run.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"

peer_require_numpy
work="$build/tests/legacy/legacy_3d_peer"
peer_fresh_dir "$work"
failed=0

# Runs the helper's subcommand $1 with the remaining arguments, then the
# host check of the same name on the work folder; a helper that fails ends
# the test (as a failure).
peer_step() {
    local command=$1
    shift
    peer_run_helper "$src" "$build" "$helper" "$command" "$@"
    if [ $peer_rc -ne 0 ]; then
        peer_finish $failed legacy_3d_peer_dump
    fi
    "$peer_python" "$src/tests/legacy/legacy_3d_peer.py" "$command" "$work" "$src" || failed=1
}

peer_step model "Z:$work"
"$peer_python" "$src/tests/legacy/legacy_3d_peer.py" matrices "$work" || { echo "FAILED: no matrices"; exit 1; }
peer_step quaternions "Z:$work/matrices.bin" "Z:$work/quaternions.bin"
for command in joints quads bones poses normals images cloth; do
    peer_step $command "Z:$work/$command.bin"
done
peer_step topology "Z:$work/topology.txt"
peer_finish $failed legacy_3d_peer_dump
