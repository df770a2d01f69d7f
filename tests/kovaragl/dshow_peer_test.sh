#!/bin/bash
# Agreement with a peer: numpy on the host flips the bottom-up RGB24 sample
# that dshow_peer_write.exe gave the DirectShow renderer under Wine; the
# renderer's top-down frame image must equal it.
#   dshow_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when numpy is not installed or Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"

peer_require_numpy
python=$peer_python

work="$build/tests/kovaragl/dshow_peer"
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" "Z:$work" >"$work/helper.log" 2>&1
cat "$work/helper.log"

failed=0
if ! "$python" - "$work" <<'PY'
import sys
import numpy
work = sys.argv[1]
try:
    sample = numpy.fromfile(work + "/sample.rgb", dtype=numpy.uint8)
    frame = numpy.fromfile(work + "/frame.rgb", dtype=numpy.uint8)
    fmt, depth, width, height = (int(v) for v in open(work + "/frame.txt").read().split())
except Exception as error:
    print("FAILED: the helper's files cannot be read: %s" % error)
    sys.exit(1)
if (fmt, depth, width, height) != (1, 24, 320, 240):
    print("FAILED: the frame image is format %d, depth %d, %d x %d" % (fmt, depth, width, height))
    sys.exit(1)
if sample.size != 320 * 240 * 3 or frame.size != sample.size:
    print("FAILED: %d sample bytes, %d frame bytes" % (sample.size, frame.size))
    sys.exit(1)
expected = numpy.flipud(sample.reshape(240, 320, 3))
got = frame.reshape(240, 320, 3)
if not numpy.array_equal(expected, got):
    rows = numpy.nonzero(numpy.any(expected != got, axis=(1, 2)))[0]
    print("FAILED: %d lines differ from the flipped sample, first %d" % (rows.size, rows[0]))
    sys.exit(1)
print("numpy agrees: the frame image is the sample flipped top to bottom")
PY
then
    failed=1
fi
peer_finish $failed dshow_peer_write
