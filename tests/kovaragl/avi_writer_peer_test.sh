#!/bin/bash
# Agreement with peers: an AVI file written by the engine's AVI writer
# (avi_writer_peer_write.exe under Wine) is described by ffprobe (two
# streams, rawvideo and pcm_s16le, the frame count, the frame rate and the
# sound format) and decoded by ffmpeg, whose frames and sound must be the
# bytes the helper wrote.
#   avi_writer_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when ffprobe or ffmpeg is not installed or Wine cannot
# run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_python

ffprobe=/usr/bin/ffprobe
ffmpeg=/usr/bin/ffmpeg
for tool in "$ffprobe" "$ffmpeg"; do
    if [ ! -x "$tool" ]; then
        echo "SKIPPED: $tool is not installed"
        exit $PEER_SKIP
    fi
done

work="$build/tests/kovaragl/avi_writer_peer.$$"
peer_fresh_dir "$work"
# Wine's drive Z: is the Unix root.
peer_run_helper "$src" "$build" "$helper" "Z:$work"
failed=0
avi="$work/movie.avi"
if [ ! -s "$avi" ]; then
    echo "FAILED: the helper wrote no file"
    peer_finish 1 avi_writer_peer_write
fi
probed=$("$ffprobe" -v error -count_frames -show_entries \
    stream=codec_type,codec_name,width,height,r_frame_rate,nb_read_frames,sample_rate,channels \
    -of compact=p=0:nk=0 "$avi")
echo "$probed"
want_audio="codec_name=pcm_s16le|codec_type=audio|sample_rate=22050|channels=2|r_frame_rate=0/0|nb_read_frames="
want_video="codec_name=rawvideo|codec_type=video|width=8|height=6|r_frame_rate=10/1|nb_read_frames=7"
streams=$(echo "$probed" | grep -c codec_type=)
if [ "$streams" != 2 ]; then
    echo "FAILED: ffprobe sees $streams streams, not 2"
    failed=1
fi
if ! echo "$probed" | grep -q "^$want_video$"; then
    echo "FAILED: no video stream '$want_video'"
    failed=1
fi
if ! echo "$probed" | grep -q "^${want_audio}"; then
    echo "FAILED: no sound stream '$want_audio'"
    failed=1
fi
"$ffmpeg" -v error -y -i "$avi" -map 0:v -f rawvideo -pix_fmt bgr24 "$work/video.ffmpeg" &&
    "$ffmpeg" -v error -y -i "$avi" -map 0:a -f s16le "$work/audio.ffmpeg"
for part in video audio; do
    if ! cmp -s "$work/$part.raw" "$work/$part.ffmpeg"; then
        echo "FAILED: ffmpeg's $part differs from what was written"
        failed=1
    else
        echo "ffmpeg agrees: $part ($(stat -c %s "$work/$part.raw") bytes)"
    fi
done
[ $failed -eq 0 ] && rm -rf "$work"
peer_finish $failed avi_writer_peer_write
