#!/bin/bash
# Agreement with a peer: the sound item of a played composition, heard by
# its listening camera and mixed by the software mixer with no device
# (sound_item_peer.exe under Wine), against sox's remix of the same fixture
# with the channel gains numpy computes from the item's 3D volume rule: the
# distance factor (reference / distance) ^ exponent, the directional cone
# and its gradation, and the camera's two ears.  The fixture is a 1 s
# stereo sound made by sox (440 Hz left, 660 Hz right); the camera stands 4
# away, 30 and 90 degrees off the 60 degree cone's axis.  numpy checks each
# channel's RMS within 1 % and the length, and that a seek of 0.25 s starts
# the mix at sample 11,025 of the source.
#   sound_item_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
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

work="$build/tests/threed_items/sound_item_peer"
peer_fresh_dir "$work"
raw=(-t raw -r 44100 -c 2 -b 16 -e signed-integer)
sox -n "${raw[@]}" "$work/fixture.raw" synth 1 sine 440 sine 660 vol 0.5 || exit 1
helper_failed=0
for run in "30 0" "90 0" "30 0.25"; do
    set -- $run
    name="a$1_s$2"
    peer_run_helper "$src" "$build" "$helper" "Z:$work/fixture.raw" "$1" "$2" "Z:$work/$name.mix.raw" \
        >"$work/$name.log" 2>&1
    cat "$work/$name.log"
    [ $peer_rc -ne 0 ] && helper_failed=$peer_rc
done
peer_rc=$helper_failed

failed=0
if ! "$python" - "$work" "${raw[@]}" <<'PY'
import math
import subprocess
import sys
import numpy
work = sys.argv[1]
raw = sys.argv[2:]

def gains(angle):
    # The item at the origin, its axis (0, 0, -1); the camera 4 away and
    # angle degrees off that axis towards -x, looking along +z (the camera
    # frame is the world's).
    a = math.radians(angle)
    camera = numpy.array([-4 * math.sin(a), 0.0, -4 * math.cos(a)])
    d = -camera
    dist = numpy.linalg.norm(d)
    u = d / dist
    x = 1.0
    threshold = math.cos(math.radians(60))
    fade = math.cos(math.radians(60 + 90)) - threshold
    k = -numpy.dot(u, [0.0, 0.0, -1.0])
    if k < threshold:
        x = 0.1 if k < threshold + fade else x - (k - threshold) / fade * ((1 - 0.1) * x)
    x *= (1.0 / dist) ** 1.0
    t = -1.0
    x /= 1 - t
    ears = [numpy.array([-1.0, 0, 1]), numpy.array([1.0, 0, 1])]
    return [min((max(numpy.dot(u, e) / numpy.linalg.norm(e), t) - t) * x, 1.0) for e in ears]

def read(path):
    return numpy.fromfile(path, dtype="<i2").astype(numpy.float64).reshape(-1, 2)

fixture = read(work + "/fixture.raw")
failed = False
for angle, seek in ((30, "0"), (90, "0"), (30, "0.25")):
    name = "a%d_s%s" % (angle, seek)
    try:
        ours = read(work + "/%s.mix.raw" % name)
        log = open(work + "/%s.log" % name).read()
    except Exception as error:
        print("FAILED: %s: the mix cannot be read: %s" % (name, error))
        failed = True
        continue
    g = gains(angle)
    peer_path = work + "/%s.sox.raw" % name
    subprocess.check_call(["sox", "-D"] + raw + [work + "/fixture.raw"] + raw + [peer_path, "trim", seek, "0.5",
                          "remix", "1v%.6f" % g[0], "2v%.6f" % g[1]])
    peer = read(peer_path)
    if ours.shape[0] != peer.shape[0]:
        print("FAILED: %s: %d frames mixed, sox %d" % (name, ours.shape[0], peer.shape[0]))
        failed = True
        continue
    for channel in range(2):
        r_ours = numpy.sqrt(numpy.mean(ours[:, channel] ** 2))
        r_peer = numpy.sqrt(numpy.mean(peer[:, channel] ** 2))
        print("%s channel %d: gain %.4f, RMS %.2f against sox %.2f" % (name, channel, g[channel], r_ours, r_peer))
        if abs(r_ours - r_peer) > 0.01 * r_peer:
            print("FAILED: %s channel %d differs by more than 1 %%" % (name, channel))
            failed = True
    if seek != "0":
        start = int(round(float(seek) * 44100))
        if "sought %d" % start not in log:
            print("FAILED: %s: the start did not seek to sample %d" % (name, start))
            failed = True
        # Sample by sample: the mix starts at the sought source sample.
        want = fixture[start:start + ours.shape[0]] * numpy.array(g)
        if numpy.max(numpy.abs(ours - want)) > 2:
            print("FAILED: %s: the mix is not the source from sample %d" % (name, start))
            failed = True
sys.exit(1 if failed else 0)
PY
then
    failed=1
fi
peer_finish $failed sound_item_peer
