#!/bin/bash
# Writes the sound and video fixtures of the class library's audio, sound
# and media programs into tests/velnor_classlib/data/:
#
#   tools/gen_media_fixtures.sh
#
# tone_s16_44k.wav  stereo 16-bit 44,100 Hz, 0.25 s (sox), and
# tone_s16_44k.raw  its samples as sox decodes them;
# tone_u8_44k.wav   mono 8-bit 44,100 Hz, 1.2 s (past one second, for the
#                   seeks), and tone_u8_44k.raw;
# tone_s16_22k.wav  mono 16-bit 22,050 Hz, 0.1 s, and tone_s16_22k.raw;
# clip.avi          uncompressed 32 x 24 frames of 32 bits, 10 frames at
#                   10 frames a second (ffmpeg's test source), and
# clip.bgra         ffmpeg's own decode of it, top line first.
#
# The programs compare what the engine reads with the .raw and .bgra files
# (tests/velnor_classlib/media_peer_test.sh repeats the comparisons against
# sox and ffmpeg themselves).  Rerun after changing the cases; the files
# are committed.
set -euo pipefail
data="$(cd "$(dirname "$0")/.." && pwd)/tests/velnor_classlib/data"
mkdir -p "$data"
tone() {
    local name=$1 rate=$2 channels=$3 bits=$4 seconds=$5 encoding=$6
    sox -n -r "$rate" -c "$channels" -b "$bits" -e "$encoding" "$data/$name.wav" synth "$seconds" sine 440 sine 660 \
        gain -3
    sox "$data/$name.wav" -t raw "$data/$name.raw"
}
tone tone_s16_44k 44100 2 16 0.25 signed-integer
tone tone_u8_44k 44100 1 8 1.2 unsigned-integer
tone tone_s16_22k 22050 1 16 0.1 signed-integer
ffmpeg -v error -y -f lavfi -i testsrc=size=32x24:rate=10 -frames:v 10 -c:v rawvideo -pix_fmt bgra "$data/clip.avi"
ffmpeg -v error -y -i "$data/clip.avi" -f rawvideo -pix_fmt bgra "$data/clip.bgra"
