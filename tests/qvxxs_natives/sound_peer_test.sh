#!/bin/bash
# Agreement with a peer: sox makes WAVE files, which the audio decoder
# natives decode under Wine into VM memory; the PCM must be the frames
# Python's wave module reads, in the format the file names.  An MP3 made by
# ffmpeg must open and play through the audio player natives (the system
# media framework's player) when the media framework's i386 plug-ins are
# installed; without them that case is skipped with their names.
#   sound_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when sox or python3 is missing or Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"

peer_require_python
if ! command -v sox >/dev/null 2>&1; then
    echo "SKIPPED: sox is not installed"
    exit $PEER_SKIP
fi
work="$build/tests/qvxxs_natives/sound_peer"
peer_fresh_dir "$work"
sox -n -r 22050 -b 16 -c 1 "$work/mono.wav" synth 0.3 sine 440 vol 0.5 &&
    sox -n -r 44100 -b 16 -c 2 "$work/stereo.wav" synth 0.2 sine 440 sine 660 vol 0.7 &&
    sox -n -r 11025 -b 8 -c 1 "$work/bytes.wav" synth 0.1 square 300 vol 0.4 || {
    echo "FAILED: sox could not make the WAVE files"
    exit 1
}

# The MP3 case needs ffmpeg and the plug-ins Wine's media framework reads
# MP3 through.
missing=""
for package in gstreamer1.0-plugins-base:i386 gstreamer1.0-plugins-good:i386; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $package"
    fi
done
play=()
if ! command -v ffmpeg >/dev/null 2>&1; then
    echo "SKIPPED (MP3 case): ffmpeg is not installed"
elif [ -n "$missing" ]; then
    echo "SKIPPED (MP3 case): the media framework's plug-ins are missing:$missing"
elif ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:duration=0.5" -ar 44100 -ac 2 "$work/tone.mp3"; then
    play=(play tone.mp3)
else
    echo "FAILED: ffmpeg could not make the MP3 file"
    exit 1
fi

peer_run_helper "$src" "$build" "$helper" "Z:$work" mono.wav stereo.wav bytes.wav "${play[@]}" >"$work/helper.log" 2>&1
cat "$work/helper.log"

failed=0
if ! python3 - "$work" "${#play[@]}" <<'PY'
import sys
import wave
work, play = sys.argv[1], int(sys.argv[2])
bad = 0
try:
    for name in ("mono.wav", "stereo.wav", "bytes.wav"):
        with wave.open("%s/%s" % (work, name), "rb") as w:
            expected = (w.getframerate(), w.getnchannels(), w.getsampwidth() * 8, w.getnframes())
            frames = w.readframes(w.getnframes())
        got = tuple(int(v) for v in open("%s/%s.txt" % (work, name)).read().split())
        pcm = open("%s/%s.pcm" % (work, name), "rb").read()
        if got != expected:
            print("FAILED: %s: format and length %s, the wave module's %s" % (name, got, expected))
            bad += 1
        elif pcm != frames:
            at = next((i for i in range(min(len(pcm), len(frames))) if pcm[i] != frames[i]), min(len(pcm), len(frames)))
            print("FAILED: %s: %d bytes decoded against %d, first difference at byte %d" % (name, len(pcm), len(frames), at))
            bad += 1
        else:
            print("wave agrees: %s, %d bytes of PCM" % (name, len(pcm)))
    if play:
        status, frequency, played, ended = (int(v) for v in open("%s/tone.mp3.play.txt" % work).read().split())
        # The media framework's player counts in milliseconds.
        if status != 0 or frequency != 1000 or not played or not ended:
            print("FAILED: tone.mp3: open %d, frequency %d, played %d, ended %d" % (status, frequency, played, ended))
            bad += 1
        else:
            print("tone.mp3 played to its end through the media framework")
except Exception as error:
    print("FAILED: the helper's files cannot be read: %s" % error)
    sys.exit(1)
sys.exit(1 if bad else 0)
PY
then
    failed=1
fi
peer_finish $failed sound_peer_dump
