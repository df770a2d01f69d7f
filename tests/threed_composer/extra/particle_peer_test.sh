#!/bin/bash
# Agreement with a peer: particle_peer_dump.exe (under Wine) writes seeded
# emissions and a particle's motion with the emitter's results, and
# particle_peer.py recomputes them with numpy's float32.  The helper runs
# twice: the hash of a fixed-seed document's hand-overs must agree between
# the two processes.
#   particle_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 or numpy is missing or when Wine cannot run
# here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
python=$peer_python
work="$build/tests/threed_composer/particle_peer"
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" "Z:$work/cases.txt"
peer_run_helper "$src" "$build" "$helper" "Z:$work/again.txt"
failed=1
if [ -f "$work/cases.txt" ] && [ -f "$work/again.txt" ]; then
    "$python" "$src/tests/threed_composer/extra/particle_peer.py" "$work/cases.txt"
    failed=$?
    first=$(grep '^repeat' "$work/cases.txt")
    second=$(grep '^repeat' "$work/again.txt")
    if [ -z "$first" ] || [ "$first" != "$second" ]; then
        echo "the fixed-seed document differs between two processes: '$first' / '$second'"
        failed=1
    fi
fi
peer_finish $failed particle_peer_dump
