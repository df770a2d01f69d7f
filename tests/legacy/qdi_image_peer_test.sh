#!/bin/bash
# Agreement with host peers on the previous generation's QDI files: the
# writer's sample files (qdi_image_peer_dump.exe under Wine) listed by the
# chunk dumper tools/qdi_dump.py (Python's struct only) against the
# expected records, and PNG pictures made by Pillow converted through
# SaveImage and LoadImage, compared with Pillow's pixels exactly.
#   qdi_image_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 or Pillow is missing or Wine cannot run.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"

peer_require_python
python=/usr/bin/python3
if ! "$python" -c 'import PIL' >/dev/null 2>&1; then
    echo "SKIPPED: Pillow is not installed"
    exit $PEER_SKIP
fi
work="$build/tests/legacy/qdi_image_peer"
peer_fresh_dir "$work"
failed=0
peer_run_helper "$src" "$build" "$helper" files "Z:$work"
if [ $peer_rc -eq 0 ]; then
    "$python" "$src/tests/legacy/qdi_image_peer.py" structure "$work" || failed=1
else
    peer_finish $failed qdi_image_peer_dump
fi
"$python" "$src/tests/legacy/qdi_image_peer.py" generate "$work" || { echo "FAILED: no pictures"; exit 1; }
args=()
for name in rgb rgba grey palette; do
    args+=("Z:$work/$name.raw" "Z:$work/$name.qdi" "Z:$work/$name.out")
done
peer_run_helper "$src" "$build" "$helper" convert "${args[@]}"
if [ $peer_rc -eq 0 ]; then
    "$python" "$src/tests/legacy/qdi_image_peer.py" compare "$work" || failed=1
fi
peer_finish $failed qdi_image_peer_dump
