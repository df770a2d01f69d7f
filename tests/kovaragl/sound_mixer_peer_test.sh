#!/bin/bash
# Agreement with a peer: sox mixes the same two sounds (sox -m, each at unit
# volume, resampled to 48 kHz) as the software mixer does under Wine
# (sound_mixer_peer.exe), once from 16-bit and once from 8-bit stereo
# inputs whose channels hold different tones, some high enough that one
# sample of 48 kHz turns them by more than a tenth of a cycle.  numpy
# compares the length, the loudness of each channel and, away from the
# edges, each channel's correlation with sox's (at least 0.99): a swapped
# channel, a clipped mix or a resampler off by one sample fails.  The
# resamplers differ (sox's is not linear), so samples are not compared one
# by one.  The helper then records its 16-bit mix through the Core Audio
# recorder's feeding seam (as 32-bit float device frames at 48 kHz, read at
# 22,050 Hz), and numpy recomputes every read's conversion and 32.32
# fixed-point resampling sample for sample.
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
out=(-t raw -r 48000 -c 2 -b 16 -e signed-integer)
helper_failed=0
# Each set: its name, then the sox input format.
for set in sixteen eight; do
    if [ $set = sixteen ]; then
        raw=(-t raw -r 44100 -c 2 -b 16 -e signed-integer)
        option=()
        record=("Z:$work/recorded.raw" "Z:$work/reads.txt")
    else
        raw=(-t raw -r 44100 -c 2 -b 8 -e unsigned-integer)
        option=(--eight-bit)
        record=()
    fi
    sox -n "${raw[@]}" "$work/$set.first.raw" synth 2 sine 440 sine 5000 vol 0.55 || exit 1
    sox -n "${raw[@]}" "$work/$set.second.raw" synth 2 sine 3000 sine 330 vol 0.4 || exit 1
    sox -m -v 1 "${raw[@]}" "$work/$set.first.raw" -v 1 "${raw[@]}" "$work/$set.second.raw" \
        "${out[@]}" "$work/$set.sox.raw" || exit 1
    peer_run_helper "$src" "$build" "$helper" "${option[@]}" "Z:$work/$set.first.raw" "Z:$work/$set.second.raw" \
        "Z:$work/$set.mixed.raw" "${record[@]}" >"$work/$set.helper.log" 2>&1
    cat "$work/$set.helper.log"
    [ $peer_rc -ne 0 ] && helper_failed=$peer_rc
done
peer_rc=$helper_failed

failed=0
if ! "$python" - "$work" <<'PY'
import sys
import numpy
work = sys.argv[1]
failed = False
for name in ("sixteen", "eight"):
    try:
        ours = numpy.fromfile(work + "/%s.mixed.raw" % name, dtype="<i2").astype(numpy.float64).reshape(-1, 2)
        peer = numpy.fromfile(work + "/%s.sox.raw" % name, dtype="<i2").astype(numpy.float64).reshape(-1, 2)
    except Exception as error:
        print("FAILED: the %s-bit mixes cannot be read: %s" % (name, error))
        sys.exit(1)
    if ours.shape[0] == 0 or abs(ours.shape[0] - peer.shape[0]) > 48000 // 100:
        print("FAILED: %d frames mixed from %s-bit sounds, sox %d" % (ours.shape[0], name, peer.shape[0]))
        sys.exit(1)
    # The middle of the sound, away from the resamplers' edges.
    a = ours[4800:-4800]
    b = peer[4800:a.shape[0] + 4800]
    for channel in range(2):
        level_ours = 20 * numpy.log10(numpy.sqrt(numpy.mean(a[:, channel] ** 2)) / 32768)
        level_peer = 20 * numpy.log10(numpy.sqrt(numpy.mean(b[:, channel] ** 2)) / 32768)
        x = a[:, channel] - numpy.mean(a[:, channel])
        y = b[:, channel] - numpy.mean(b[:, channel])
        correlation = numpy.sum(x * y) / numpy.sqrt(numpy.sum(x * x) * numpy.sum(y * y))
        print("%s-bit channel %d: %.3f dBFS, sox %.3f dBFS, correlation %.5f" %
              (name, channel, level_ours, level_peer, correlation))
        if abs(level_ours - level_peer) > 0.5:
            print("FAILED: the levels differ by more than 0.5 dB")
            failed = True
        if not correlation >= 0.99:
            print("FAILED: the correlation with sox is below 0.99")
            failed = True
if failed:
    sys.exit(1)

# The recording: each read took d device frames and made n output frames.
# Device floats s / 32768 come back as round(x * 32768) clamped; channel by
# channel, output k is at the 32.32 position k * (((d - 1) << 32) // n):
# s[i] + ((s[i + 1] - s[i]) * f >> 8), f the top 8 bits of the fraction,
# s[i + 1] read only when f is not 0.
mix = numpy.fromfile(work + "/sixteen.mixed.raw", dtype="<i2").reshape(-1, 2)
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
