#!/bin/bash
# Agreement with peers.  numpy re-implements the conversion and mixing of
# the mixer in stream mode (legacy_mixer_peer.py) for a table of sounds (8-
# and 16-bit, mono and stereo, 11025 to 48000 Hz) played into 16-bit stereo
# 44100 Hz and 8-bit mono 22050 Hz outputs at gains 1.0, 0.7, 0.3 and -0.5:
# the rendered output (legacy_mixer_peer_dump.exe under Wine) equals it bit
# for bit with the MMX kernels disabled and within 4 with them.  WAVE files
# written by Python's wave module, by sox and by hand ("LIST" before "fmt ",
# odd chunks with their pad bytes) are loaded and saved again; Python's wave
# module and sox --i read the saved files with the same format and samples.
# Then sox
# mixes two sounds it made (sine tones, one
# 22050 Hz mono and one 48000 Hz stereo, so that both are resampled) into
# 44100 Hz 16-bit stereo at unit volumes, and the legacy mixer does the same
# in stream mode under Wine (legacy_mixer_peer_dump.exe).  numpy compares
# the lengths (equal) and each channel's loudness (within 0.5 dB RMS); the
# resamplers differ (sox's is not linear), so samples are not compared.
#   legacy_mixer_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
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

work="$build/tests/legacy/legacy_mixer_peer"
peer_fresh_dir "$work"
"$python" "$src/tests/legacy/legacy_mixer_peer.py" generate "$work" || exit 1
helper_failed=0
for mode in exact mmx; do
    peer_run_helper "$src" "$build" "$helper" table "Z:$work" $mode
    [ $peer_rc -ne 0 ] && helper_failed=$peer_rc
done
table_failed=0
"$python" "$src/tests/legacy/legacy_mixer_peer.py" compare "$work" || table_failed=1
sox -n -r 22050 -c 1 -b 16 "$work/first.wav" synth 2 sine 440 vol 0.5 || exit 1
sox -n -r 48000 -c 2 -b 16 "$work/second.wav" synth 1.5 sine 1000 sine 300 vol 0.35 || exit 1
# sox mixes inputs of one rate: each is brought to 44100 Hz stereo first.
sox "$work/first.wav" -r 44100 -c 2 "$work/first.44100.wav" || exit 1
sox "$work/second.wav" -r 44100 -c 2 "$work/second.44100.wav" || exit 1
sox -m -v 1 "$work/first.44100.wav" -v 1 "$work/second.44100.wav" -b 16 -e signed-integer -t raw "$work/sox.raw" || exit 1
peer_run_helper "$src" "$build" "$helper" mix "Z:$work/mixed.raw" "Z:$work/first.wav" "Z:$work/second.wav"

sox -n -r 11025 -c 1 -b 8 "$work/sox8.wav" synth 0.2 sine 700 vol 0.5 || exit 1
"$python" - "$work" <<'PY' || exit 1
import struct, sys, wave
work = sys.argv[1]
w = wave.open(work + "/python16.wav", "wb")
w.setnchannels(2); w.setsampwidth(2); w.setframerate(22050)
w.writeframes(b"".join(struct.pack("<hh", (i * 37) % 30000 - 15000, (i * 91) % 20000 - 10000) for i in range(3001)))
w.close()
def chunk(name, body):
    return name + struct.pack("<I", len(body)) + body + (b"\0" if len(body) & 1 else b"")
fmt = struct.pack("<HHIIHH", 1, 1, 8000, 16000, 2, 16)
data = b"".join(struct.pack("<h", (i * 301) % 4000 - 2000) for i in range(999))
body = b"WAVE" + chunk(b"LIST", b"INFOx") + chunk(b"fmt ", fmt) + chunk(b"fact", b"\1\2\3") + chunk(b"data", data)
open(work + "/hand.wav", "wb").write(b"RIFF" + struct.pack("<I", len(body)) + body)
PY
wave_args=()
for name in python16 sox8 hand; do
    wave_args+=("Z:$work/$name.wav" "Z:$work/$name.saved.wav")
done
peer_run_helper "$src" "$build" "$helper" wave "${wave_args[@]}"
[ $peer_rc -ne 0 ] && helper_failed=$peer_rc
for name in python16 sox8 hand; do
    for field in r c b s; do
        if [ "$(sox --i -$field "$work/$name.wav")" != "$(sox --i -$field "$work/$name.saved.wav")" ]; then
            echo "FAILED: sox --i -$field differs for the saved $name.wav"
            table_failed=1
        fi
    done
done
"$python" - "$work" <<'PY' || table_failed=1
import sys, wave
work = sys.argv[1]
failed = False
for name in ("python16", "sox8", "hand"):
    a = wave.open(work + "/%s.wav" % name)
    b = wave.open(work + "/%s.saved.wav" % name)
    same = a.getparams()[:4] == b.getparams()[:4] and a.readframes(a.getnframes()) == b.readframes(b.getnframes())
    print("%s: %s, saved %s" % (name, a.getparams()[:4], "the same" if same else "DIFFERENT"))
    failed = failed or not same
sys.exit(1 if failed else 0)
PY
[ $peer_rc -eq 0 ] && peer_rc=$helper_failed
failed=$table_failed
if ! "$python" - "$work" <<'PY'
import sys
import numpy
work = sys.argv[1]
ours = numpy.fromfile(work + "/mixed.raw", dtype="<i2").astype(numpy.float64).reshape(-1, 2)
peer = numpy.fromfile(work + "/sox.raw", dtype="<i2").astype(numpy.float64).reshape(-1, 2)
print("%d frames mixed, sox %d" % (ours.shape[0], peer.shape[0]))
if ours.shape[0] == 0 or ours.shape[0] != peer.shape[0]:
    print("FAILED: the lengths differ")
    sys.exit(1)
failed = False
for channel in range(2):
    level_ours = 20 * numpy.log10(numpy.sqrt(numpy.mean(ours[:, channel] ** 2)) / 32768)
    level_peer = 20 * numpy.log10(numpy.sqrt(numpy.mean(peer[:, channel] ** 2)) / 32768)
    print("channel %d: %.3f dBFS, sox %.3f dBFS" % (channel, level_ours, level_peer))
    if abs(level_ours - level_peer) > 0.5:
        print("FAILED: the levels differ by more than 0.5 dB")
        failed = True
sys.exit(1 if failed else 0)
PY
then
    failed=1
fi
peer_finish $failed legacy_mixer_peer_dump
