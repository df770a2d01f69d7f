#!/bin/bash
# Agreement with a peer: a sox tone played by the sound processor at
# "volume" 0.5 on a line at 0.5 is mixed (calvoria_sound_peer under Wine)
# sample for sample as sox's "vol 0.25" of the same tone (within 2/32768),
# and a tone replaced on its channel ramps to silence over 500 ms (22,050
# frames), its amplitude within 1 % of the straight fade.
#   sound_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when sox or numpy is not installed or Wine cannot run.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
if ! command -v sox >/dev/null 2>&1; then
    echo "SKIPPED: sox is not installed"
    exit $PEER_SKIP
fi
work="$build/tests/calvoria/sound_peer.$$"
peer_fresh_dir "$work"
sox -n -r 44100 -b 16 -c 2 "$work/tone.wav" synth 2 sine 440 vol 0.5 || exit 1
sox -n -r 44100 -b 16 -c 2 "$work/silence.wav" synth 2 sine 440 vol 0 || exit 1
sox "$work/tone.wav" "$work/quiet.wav" vol 0.25 || exit 1
# Wine's drive Z: is the Unix root.
peer_run_helper "$src" "$build" "$helper" "Z:$work/tone.wav" "Z:$work/silence.wav" "Z:$work/level.raw" \
    "Z:$work/ramp.raw"
failed=1
if [ -f "$work/ramp.raw" ]; then
    "$peer_python" - "$work" <<'PY'
import sys
import wave
import numpy
work = sys.argv[1]
with wave.open(work + "/quiet.wav") as w:
    peer = numpy.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(numpy.int64).reshape(-1, 2)
with wave.open(work + "/tone.wav") as w:
    tone = numpy.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(numpy.float64).reshape(-1, 2)
ours = numpy.fromfile(work + "/level.raw", dtype="<i2").astype(numpy.int64).reshape(-1, 2)
failed = False
if ours.shape[0] != 44100:
    print("FAILED: %d frames mixed, 44100 expected" % ours.shape[0])
    sys.exit(1)
skip = 441
worst = int(numpy.max(numpy.abs(ours[skip:] - peer[skip:44100])))
print("level: largest difference from sox vol 0.25: %d/32768" % worst)
if worst > 2:
    print("FAILED: the mix differs from sox by more than 2/32768")
    failed = True
ramp = numpy.fromfile(work + "/ramp.raw", dtype="<i2").astype(numpy.float64).reshape(-1, 2)
start = 4410
fade = 22050
if ramp.shape[0] < start + fade + 441:
    print("FAILED: %d frames in the ramp" % ramp.shape[0])
    sys.exit(1)
# Each 10 ms block holds the tone at the fade's gain of that block.
for block in range(fade // 441):
    a = start + block * 441
    gain = 1.0 - block / 50.0
    got = ramp[a:a + 441, 0]
    want = tone[a:a + 441, 0] * gain
    err = numpy.max(numpy.abs(got - want)) / 32768.0
    if err > 0.01:
        print("FAILED: block %d of the fade is off the straight fade by %.4f" % (block, err))
        failed = True
        break
tail = numpy.max(numpy.abs(ramp[start + fade:]))
print("ramp: after the fade the largest sample is %d" % tail)
if tail > 2:
    print("FAILED: the old tone is still heard after 500 ms")
    failed = True
sys.exit(1 if failed else 0)
PY
    failed=$?
fi
[ $failed -eq 0 ] && rm -rf "$work"
peer_finish $failed calvoria_sound_peer
