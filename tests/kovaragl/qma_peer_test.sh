#!/bin/bash
# Agreement with a peer: numpy on the host recomputes the signal-to-noise
# ratio of a QMA round trip written by qma_peer_write.exe under Wine, which
# must match the codec's own figure.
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
print("numpy agrees: %.4f dB" % snr)
PY
then
    failed=1
fi
peer_finish $failed qma_peer_write
