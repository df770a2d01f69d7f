#!/bin/bash
# Agreement with a peer: composer_peer_dump.exe (under Wine) writes seeded
# colour packings, keyframe easings, natural and windowed splines, the
# order of the registries' type words, rotation sequencers' baked samples
# and keyframes inserted into kind-4 vector sequencers with the engine's
# results, and composer_peer.py recomputes them with numpy (and scipy's
# natural cubic spline and rotation slerp when it is installed); the
# sequencer elements it writes of every class go through xml.etree and are
# read back by the helper to the same keyframes, values and samples.
#   composer_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 or numpy is missing or when Wine cannot run
# here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
python=$peer_python
work="$build/tests/threed_composer/composer_peer"
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" "Z:$work/cases.txt"
failed=1
if [ -f "$work/cases.txt" ]; then
    "$python" "$src/tests/threed_composer/composer_peer.py" "$work/cases.txt"
    failed=$?
fi
# The sequencer elements through xml.etree and back into the engine.
if [ $failed -eq 0 ] && [ -f "$work/sequencers.xml" ]; then
    "$python" "$src/tests/threed_composer/composer_peer.py" etree "$work/sequencers.xml" "$work/sequencers_copy.xml" &&
        peer_run_helper "$src" "$build" "$helper" --reread "Z:$work/sequencers.xml" "Z:$work/sequencers_copy.xml" &&
        [ $peer_rc -eq 0 ]
    failed=$?
elif [ $failed -eq 0 ]; then
    echo "FAILED: composer_peer_dump wrote no sequencers.xml"
    failed=1
fi
peer_finish $failed composer_peer_dump
