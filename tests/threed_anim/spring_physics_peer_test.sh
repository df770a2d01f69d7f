#!/bin/bash
# Agreement with a peer: spring_physics_peer_dump.exe (under Wine) steps
# seeded chains of physics bones with the engine's spring-bone physics and
# spring_physics_peer.py steps the same chains with numpy.
#   spring_physics_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 or numpy is missing or when Wine cannot run
# here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
python=$peer_python
work="$build/tests/threed_anim/spring_physics_peer"
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" "Z:$work/cases.txt" 300
failed=1
if [ -f "$work/cases.txt" ]; then
    "$python" "$src/tests/threed_anim/spring_physics_peer.py" "$work/cases.txt"
    failed=$?
fi
peer_finish $failed spring_physics_peer_dump
