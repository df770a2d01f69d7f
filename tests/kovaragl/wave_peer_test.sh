#!/bin/bash
# Agreement with peers: WAVE files written by the engine's wave writer
# (wave_peer_write.exe under Wine) are read back by Python's wave module,
# whose format and frames must be what the helper wrote, and described by
# sox --i and ffprobe, whose format and length must agree.
#   wave_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when sox or ffprobe is not installed or Wine cannot run
# here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_python

sox=/usr/bin/sox
ffprobe=/usr/bin/ffprobe
for tool in "$sox" "$ffprobe"; do
    if [ ! -x "$tool" ]; then
        echo "SKIPPED: $tool is not installed"
        exit $PEER_SKIP
    fi
done

work="$build/tests/kovaragl/wave_peer"
peer_fresh_dir "$work"
# Wine's drive Z: is the Unix root.
peer_run_helper "$src" "$build" "$helper" "Z:$work" >"$work/helper.log" 2>&1
cat "$work/helper.log"

failed=0
for name in mono8 stereo16 mono24; do
    wav="$work/$name.wav"
    if [ ! -f "$wav" ] || [ ! -f "$work/$name.txt" ]; then
        echo "FAILED: $name was not written"
        failed=1
        continue
    fi
    read -r channels rate bits samples < <(tr -d '\r' < "$work/$name.txt")
    if ! python3 - "$wav" "$work/$name.raw" "$channels" "$rate" "$bits" "$samples" <<'PY'
import sys, wave
path, raw, channels, rate, bits, samples = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:])
with wave.open(path, 'rb') as w:
    params = (w.getnchannels(), w.getframerate(), w.getsampwidth() * 8, w.getnframes())
    frames = w.readframes(samples + 10)
if params != (channels, rate, bits, samples) or frames != open(raw, 'rb').read():
    print('FAILED: wave reads %s as %s with %d bytes' % (path, params, len(frames)))
    sys.exit(1)
print('wave agrees: %s %s' % (path.rsplit('/', 1)[-1], params))
PY
    then
        failed=1
    fi
    seen=$("$sox" --i -c "$wav") ; seen="$seen $("$sox" --i -r "$wav") $("$sox" --i -b "$wav") $("$sox" --i -s "$wav")"
    if [ "$seen" != "$channels $rate $bits $samples" ]; then
        echo "FAILED: sox --i reports $name as '$seen', not '$channels $rate $bits $samples'"
        failed=1
    else
        echo "sox agrees: $name $seen"
    fi
    probed=$("$ffprobe" -v error -select_streams a:0 -show_entries stream=codec_name,channels,sample_rate,duration_ts \
        -of default=noprint_wrappers=1 "$wav" | tr '\n' ' ')
    case $bits in 8) codec=pcm_u8 ;; *) codec=pcm_s${bits}le ;; esac
    want="codec_name=$codec sample_rate=$rate channels=$channels duration_ts=$samples "
    if [ "$probed" != "$want" ]; then
        echo "FAILED: ffprobe reports $name as '$probed', not '$want'"
        failed=1
    else
        echo "ffprobe agrees: $name $probed"
    fi
done
peer_finish $failed wave_peer_write
