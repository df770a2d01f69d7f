#!/bin/bash
# Agreement with a peer at listening level: sox mixes the same two sounds
# (sox -m, each at unit volume, resampled to 48 kHz) as the software mixer
# does under Wine (sound_mixer_peer.exe); numpy compares the loudness of
# each channel and the length.  The resamplers differ (sox's is not linear),
# so only the levels are held to agree.
#   sound_mixer_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when sox or numpy is not installed or Wine cannot run.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"

peer_require_numpy
python=$peer_python
if ! command -v sox >/dev/null 2>&1; then
    echo "SKIPPED: sox is not installed"
    exit $PEER_SKIP
fi

work="$build/tests/kovaragl/sound_mixer_peer"
peer_fresh_dir "$work"
raw=(-t raw -r 44100 -c 2 -b 16 -e signed-integer)
sox -n "${raw[@]}" "$work/first.raw" synth 2 sine 440 sine 550 vol 0.45 || exit 1
sox -n "${raw[@]}" "$work/second.raw" synth 2 sine 660 sine 330 vol 0.3 || exit 1
sox -m -v 1 "${raw[@]}" "$work/first.raw" -v 1 "${raw[@]}" "$work/second.raw" \
    -t raw -r 48000 -c 2 -b 16 -e signed-integer "$work/sox.raw" || exit 1
peer_run_helper "$src" "$build" "$helper" "Z:$work/first.raw" "Z:$work/second.raw" "Z:$work/mixed.raw" \
    >"$work/helper.log" 2>&1
cat "$work/helper.log"

failed=0
if ! "$python" - "$work" <<'PY'
import sys
import numpy
work = sys.argv[1]
try:
    ours = numpy.fromfile(work + "/mixed.raw", dtype="<i2").astype(numpy.float64).reshape(-1, 2)
    peer = numpy.fromfile(work + "/sox.raw", dtype="<i2").astype(numpy.float64).reshape(-1, 2)
except Exception as error:
    print("FAILED: the mixes cannot be read: %s" % error)
    sys.exit(1)
if ours.shape[0] == 0 or abs(ours.shape[0] - peer.shape[0]) > 48000 // 100:
    print("FAILED: %d frames mixed, sox %d" % (ours.shape[0], peer.shape[0]))
    sys.exit(1)
# The middle of the sound, away from the resamplers' edges.
a = ours[4800:-4800]
b = peer[4800:a.shape[0] + 4800]
failed = False
for channel in range(2):
    level_ours = 20 * numpy.log10(numpy.sqrt(numpy.mean(a[:, channel] ** 2)) / 32768)
    level_peer = 20 * numpy.log10(numpy.sqrt(numpy.mean(b[:, channel] ** 2)) / 32768)
    print("channel %d: %.3f dBFS, sox %.3f dBFS" % (channel, level_ours, level_peer))
    if abs(level_ours - level_peer) > 0.5:
        failed = True
if failed:
    print("FAILED: the levels differ by more than 0.5 dB")
    sys.exit(1)
PY
then
    failed=1
fi
peer_finish $failed sound_mixer_peer
