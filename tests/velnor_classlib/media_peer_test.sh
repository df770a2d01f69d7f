#!/bin/bash
# Agreement with peers: the media programs of corpus/ (media_audio.vn,
# media_video.vn, under Wine) write a WAVE copy and an AVI of ten frames;
# sox and ffmpeg read them and the fixtures again.  The fixtures' decodes
# (tests/velnor_classlib/data/*.raw, clip.bgra) must still be what sox and
# ffmpeg make of the sources, the sample count the programs print must be
# soxi's, the WAVE copy must decode to the source's samples, and the AVI
# must hold 10 frames of 32 x 24 over one second that ffmpeg decodes to the
# source clip's pixels.
#   media_peer_test.sh SOURCE_DIR BUILD_DIR TESTS_EXE
# Exit 77 (skipped) without sox or ffmpeg, or when Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
for tool in sox soxi ffmpeg ffprobe; do
    if ! command -v $tool >/dev/null 2>&1; then
        echo "SKIPPED: $tool is not installed"
        exit $PEER_SKIP
    fi
done
data="$src/tests/velnor_classlib/data"
corpus="$src/tests/velnor_classlib/corpus"
work="$build/tests/velnor_classlib/media_peer.$$"
peer_fresh_dir "$work"
# Wine's drive Z: is the Unix root.
export CLASSLIB_PICTURE_DUMP="Z:$work"
peer_run_helper "$src" "$build" "$helper" '--gtest_filter=Programs/ClassLibCorpusTest.*/media_*:Programs/ClassLibCorpusTest.*/audio_*'
failed=0
fail() {
    echo "FAILED: $*"
    failed=1
}
for name in tone_s16_44k tone_u8_44k tone_s16_22k; do
    sox "$data/$name.wav" -t raw "$work/$name.sox.raw" || fail "sox cannot read $name.wav"
    cmp -s "$work/$name.sox.raw" "$data/$name.raw" || fail "$name.raw is not sox's decode"
done
ffmpeg -v error -y -i "$data/clip.avi" -f rawvideo -pix_fmt bgra "$work/clip.ffmpeg.bgra" || fail "ffmpeg cannot read clip.avi"
cmp -s "$work/clip.ffmpeg.bgra" "$data/clip.bgra" || fail "clip.bgra is not ffmpeg's decode"
samples=$(soxi -s "$data/tone_s16_44k.wav")
grep -q "^open: true frequency 44100 length $samples " "$corpus/audio_files.out" ||
    fail "audio_files.out does not give soxi's $samples samples"
if [ -f "$work/media_audio_copy.wav" ]; then
    sox "$work/media_audio_copy.wav" -t raw "$work/copy.raw" || fail "sox cannot read the written WAVE"
    cmp -s "$work/copy.raw" "$data/tone_s16_44k.raw" || fail "the written WAVE holds other samples"
else
    fail "no WAVE was written"
fi
avi="$work/media_video_out.avi"
if [ -f "$avi" ]; then
    probe=$(ffprobe -v error -select_streams v:0 -count_frames \
        -show_entries stream=width,height,nb_read_frames:format=duration -of default=nw=1 "$avi")
    echo "$probe"
    echo "$probe" | grep -qx "width=32" || fail "written AVI width"
    echo "$probe" | grep -qx "height=24" || fail "written AVI height"
    echo "$probe" | grep -qx "nb_read_frames=10" || fail "written AVI frame count"
    duration=$(echo "$probe" | sed -n 's/^duration=//p')
    awk -v d="$duration" 'BEGIN { exit !(d > 0.95 && d < 1.05) }' || fail "written AVI duration $duration"
    ffmpeg -v error -y -i "$avi" -f rawvideo -pix_fmt bgra "$work/out.bgra" || fail "ffmpeg cannot read the written AVI"
    cmp -s "$work/out.bgra" "$data/clip.bgra" || fail "the written AVI holds other pixels"
else
    fail "no AVI was written"
fi
[ $failed -eq 0 ] && rm -rf "$work"
peer_finish $failed velnor_classlib_tests
