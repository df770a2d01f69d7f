#!/bin/bash
# Agreement with a peer: instancing_view_peer.py writes cameras, item
# transforms, instances and point clouds, instancing_view_peer_dump.exe
# (under Wine) culls, sorts and turns them through an instance list and
# makes actors and contact points through a physics_instance controller,
# turns rotation controllers about axis vectors and pushes instances from a
# moved multi_instance item, and the script checks the result against
# numpy.
#   instancing_view_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 or numpy is missing or when Wine cannot run
# here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
python=$peer_python
work="$build/tests/threed_composer/instancing_view_peer"
peer_fresh_dir "$work"
"$python" "$src/tests/threed_composer/extra/instancing_view_peer.py" write "$work/cases.txt"
peer_run_helper "$src" "$build" "$helper" "Z:$work/cases.txt" "Z:$work/out.txt"
failed=1
if [ -f "$work/out.txt" ]; then
    "$python" "$src/tests/threed_composer/extra/instancing_view_peer.py" check "$work/cases.txt" "$work/out.txt"
    failed=$?
fi
peer_finish $failed instancing_view_peer_dump
