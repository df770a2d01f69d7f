#!/bin/bash
# Agreement of the previous generation's media loader with host peers:
# BMP (1 to 32 bits) made by ImageMagick and by Pillow, PNG, TIFF, JPEG and
# animated GIF pictures made by ImageMagick, and AVI video made by ffmpeg
# and by tools/avi_fixtures.py, loaded through LoadFile (and BMP files
# through LoadBMP alone, AVI video with a frame limit and a byte budget;
# media_loader_peer_dump.exe under Wine) against the peers' own decoding;
# SaveBMP files read back by ImageMagick and Pillow, SaveAVI files by
# ffmpeg.
#   media_loader_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3, Pillow, ImageMagick or ffmpeg is missing or
# Wine cannot run.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"

peer_require_numpy
peer_require_pillow
for tool in convert ffmpeg ffprobe; do
    if ! command -v $tool >/dev/null 2>&1; then
        echo "SKIPPED: $tool is not installed"
        exit $PEER_SKIP
    fi
done
work="$build/tests/legacy/media_loader_peer"
peer_fresh_dir "$work"
runs=$("$peer_python" "$src/tests/legacy/media_loader_peer.py" generate "$work") || { echo "FAILED: no fixtures"; exit 1; }
failed=0
# Each line is one helper run: a mode, then names of files in the work
# folder (Wine's drive Z: is the Unix root) and numbers.
while read -r mode words; do
    args=()
    for word in $words; do
        case $word in
            *.*) args+=("Z:$work/$word") ;;
            *) args+=("$word") ;;
        esac
    done
    peer_run_helper "$src" "$build" "$helper" "$mode" "${args[@]}"
    [ $peer_rc -eq 0 ] || peer_finish $failed media_loader_peer_dump
done <<<"$runs"
"$peer_python" "$src/tests/legacy/media_loader_peer.py" compare "$work" || failed=1
peer_finish $failed media_loader_peer_dump
