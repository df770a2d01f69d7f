#!/bin/bash
# A canvas audio track over a sox-made 90-second WAVE (44.1 kHz, stereo,
# 16 bits, a sine of its own per channel): canvas_track_dump.exe (under
# Wine) starts the track at 2.0 s and feeds it to 3.1 s into a recording
# output; Python's wave module reads the file and the bytes received must
# equal its samples from frame 88,200 on.
#   canvas_track_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 or sox is missing or when Wine cannot run
# here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_python
if ! command -v sox > /dev/null; then
    echo "SKIPPED: sox is not installed"
    exit 77
fi
work="$build/tests/threed_composer/canvas_track_peer"
peer_fresh_dir "$work"
sox -n -r 44100 -c 2 -b 16 "$work/long.wav" synth 90 sine 440 sine 660 || exit 1
printf '<?xml version="1.0" encoding="utf-8"?>\n<scene><assets><audio id="long" src="long.wav"/></assets></scene>\n' \
    > "$work/scene.xml"
peer_run_helper "$src" "$build" "$helper" "Z:$work/scene.xml" "Z:$work/track.out"
failed=1
if [ -f "$work/track.out" ]; then
    python3 - "$work" << 'PY'
import os, sys, wave
folder = sys.argv[1]
with wave.open(os.path.join(folder, "long.wav"), "rb") as source:
    assert (source.getframerate(), source.getnchannels(), source.getsampwidth()) == (44100, 2, 2)
    source.setpos(88200)
    expected = source.readframes(int(1.1 * 44100))
got = open(os.path.join(folder, "track.out"), "rb").read()
if len(got) < 4 * 44100:
    print("FAILED: %d bytes received, expected at least one second" % len(got))
    sys.exit(1)
if got != expected[:len(got)]:
    first = next(i for i in range(len(got)) if got[i] != expected[i])
    print("FAILED: the bytes differ from frame %d of the start" % (first // 4))
    sys.exit(1)
print("canvas track: %d bytes equal the WAVE from frame 88200" % len(got))
PY
    failed=$?
fi
peer_finish $failed canvas_track_dump
