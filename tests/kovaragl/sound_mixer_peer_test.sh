#!/bin/bash
# Agreement with a peer at listening level: sox mixes the same two sounds
# (sox -m, each at unit volume, resampled to 48 kHz) as the software mixer
# does under Wine (sound_mixer_peer.exe); numpy compares the loudness of
# each channel and the length.  The resamplers differ (sox's is not linear),
# so only the levels are held to agree.  The helper then records its mix
# through the Core Audio recorder's feeding seam (as 32-bit float device
# frames at 48 kHz, read at 22,050 Hz), and numpy recomputes every read's
# conversion and 32.32 fixed-point resampling sample for sample.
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
    "Z:$work/recorded.raw" "Z:$work/reads.txt" >"$work/helper.log" 2>&1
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

# The recording: each read took d device frames and made n output frames.
# Device floats s / 32768 come back as round(x * 32768) clamped; channel by
# channel, output k is at the 32.32 position k * (((d - 1) << 32) // n):
# s[i] + ((s[i + 1] - s[i]) * f >> 8), f the top 8 bits of the fraction,
# s[i + 1] read only when f is not 0.
mix = numpy.fromfile(work + "/mixed.raw", dtype="<i2").reshape(-1, 2)
device = numpy.clip(numpy.rint((mix.astype(numpy.float32) / numpy.float32(32768)).astype(numpy.float64) * 32768),
                    -32768, 32767).astype(numpy.int64)
recorded = numpy.fromfile(work + "/recorded.raw", dtype="<i2").astype(numpy.int64).reshape(-1, 2)
reads = [tuple(int(x) for x in line.split()) for line in open(work + "/reads.txt") if line.strip()]
taken = made = 0
for d, n in reads:
    if d == 0 or n == 0:
        print("FAILED: a read reported %d device frames and %d output frames" % (d, n))
        sys.exit(1)
    s = device[taken:taken + d]
    position = numpy.arange(n, dtype=object) * ((((d - 1) << 32)) // n)
    i = numpy.array([p >> 32 for p in position], dtype=numpy.int64)
    f = numpy.array([(p >> 24) & 0xFF for p in position], dtype=numpy.int64)
    nxt = numpy.where(f[:, None] != 0, s[numpy.minimum(i + 1, d - 1)], s[i])
    want = s[i] + (((nxt - s[i]) * f[:, None]) >> 8)
    got = recorded[made:made + n]
    if got.shape != want.shape or not numpy.array_equal(got, want):
        print("FAILED: read %d (%d device frames onto %d) differs from the fixed-point rule" %
              (reads.index((d, n)), d, n))
        sys.exit(1)
    taken += d
    made += n
if made != recorded.shape[0] or taken > device.shape[0] or device.shape[0] - taken > 2400:
    print("FAILED: %d of %d device frames recorded as %d of %d frames" %
          (taken, device.shape[0], made, recorded.shape[0]))
    sys.exit(1)
print("recording: %d reads, %d device frames onto %d frames, as the fixed-point rule gives" %
      (len(reads), taken, made))
PY
then
    failed=1
fi
peer_finish $failed sound_mixer_peer
