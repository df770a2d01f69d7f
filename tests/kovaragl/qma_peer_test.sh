#!/bin/bash
# Agreement with a peer: numpy on the host recomputes the signal-to-noise
# ratio of a QMA round trip written by qma_peer_write.exe under Wine, which
# must match the codec's own figure, and the decoded sound must lie at least
# 30 dB above its error against the source numpy computes itself (each
# channel on its own).
#   qma_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when numpy is not installed or Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"

peer_require_numpy
python=$peer_python

work="$build/tests/kovaragl/qma_peer"
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" "Z:$work" >"$work/helper.log" 2>&1
cat "$work/helper.log"

failed=0
if ! "$python" - "$work" <<'PY'
import sys
import numpy
work = sys.argv[1]
try:
    reference = numpy.fromfile(work + "/input.pcm", dtype="<i2").astype(numpy.float64)
    decoded = numpy.fromfile(work + "/decoded.pcm", dtype="<i2").astype(numpy.float64)
    claimed = float(open(work + "/snr.txt").read())
except Exception as error:
    print("FAILED: the helper's files cannot be read: %s" % error)
    sys.exit(1)
if reference.size == 0 or reference.size != decoded.size:
    print("FAILED: %d samples in, %d out" % (reference.size, decoded.size))
    sys.exit(1)
snr = 10.0 * numpy.log10(numpy.sum(reference ** 2) / numpy.sum((reference - decoded) ** 2))
if abs(snr - claimed) > 1e-3:
    print("FAILED: numpy measures %.6f dB, the codec %.6f dB" % (snr, claimed))
    sys.exit(1)
# The source as the helper describes it: a stereo chord with attacks every
# half second, rounded to the nearest integer.
t = numpy.arange(reference.size // 2, dtype=numpy.float64) / 44100.0
envelope = numpy.exp(-3.0 * numpy.fmod(t, 0.5))
source = numpy.empty(reference.size, dtype=numpy.float64)
source[0::2] = numpy.rint(9000.0 * envelope * (numpy.sin(2 * numpy.pi * 220 * t) + 0.5 * numpy.sin(2 * numpy.pi * 330 * t)))
source[1::2] = numpy.rint(7000.0 * envelope * numpy.sin(2 * numpy.pi * 277 * t))
if numpy.max(numpy.abs(source - reference)) > 1.0:
    print("FAILED: the helper's input is not the described chord")
    sys.exit(1)
floor = 30.0
for channel in (0, 1):
    want = source[channel::2]
    got = decoded[channel::2]
    channel_snr = 10.0 * numpy.log10(numpy.sum(want ** 2) / max(numpy.sum((want - got) ** 2), 1e-9))
    print("channel %d: %.4f dB against the source" % (channel, channel_snr))
    if channel_snr < floor:
        print("FAILED: channel %d lies %.4f dB above its error, below the floor of %.0f dB" % (channel, channel_snr, floor))
        sys.exit(1)
print("numpy agrees: %.4f dB" % snr)
PY
then
    failed=1
fi
peer_finish $failed qma_peer_write
