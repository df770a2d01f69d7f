#!/bin/bash
# Agreement of the previous generation's media loader with host peers:
# BMP (1 to 32 bits), PNG, TIFF, JPEG and animated GIF pictures made by
# ImageMagick and AVI video made by ffmpeg, loaded through LoadFile
# (media_loader_peer_dump.exe under Wine) against the peers' own decoding;
# SaveBMP files read back by ImageMagick.
#   media_loader_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3, ImageMagick or ffmpeg is missing or Wine
# cannot run.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"

peer_require_python
for tool in convert ffmpeg; do
    if ! command -v $tool >/dev/null 2>&1; then
        echo "SKIPPED: $tool is not installed"
        exit $PEER_SKIP
    fi
done
work="$build/tests/legacy/media_loader_peer"
peer_fresh_dir "$work"
names=$(/usr/bin/python3 "$src/tests/legacy/media_loader_peer.py" generate "$work") || { echo "FAILED: no fixtures"; exit 1; }
args=()
for name in $names; do
    args+=("Z:$work/$name" "Z:$work/$name.out")
done
failed=0
peer_run_helper "$src" "$build" "$helper" load "${args[@]}"
[ $peer_rc -eq 0 ] || peer_finish $failed media_loader_peer_dump
peer_run_helper "$src" "$build" "$helper" savebmp "Z:$work/pic.png" "Z:$work/pic.png.saved.bmp" \
    "Z:$work/bmp8.bmp" "Z:$work/bmp8.bmp.saved.bmp"
[ $peer_rc -eq 0 ] || peer_finish $failed media_loader_peer_dump
/usr/bin/python3 "$src/tests/legacy/media_loader_peer.py" compare "$work" || failed=1
peer_finish $failed media_loader_peer_dump
