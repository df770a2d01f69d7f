#!/bin/bash
# Makes the wave-file fixtures of the audio decoder tests: compressed wave
# files written by ffmpeg (Debian's ffmpeg) from one generated recording (IMA
# ADPCM stereo, tag-2 ADPCM mono, A-law stereo, mu-law mono, 22,050 Hz) with
# the PCM each decodes to (ffmpeg's own s16le decoding for ADPCM, Python's
# audioop for the two laws; for IMA ADPCM also the format's reference
# algorithm, whose sums of shifted steps ffmpeg replaces by a rounded
# product), and PCM files written by Python's wave module
# (16-bit stereo, 8-bit mono; samples as WaveFixtureSample in the tests), into
#   tests/kovaragl/media/wave_fixture_data.h
# Run by hand when the fixtures change; the header is committed.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/tests/kovaragl/media/wave_fixture_data.h"
ffmpeg=/usr/bin/ffmpeg
[ -x "$ffmpeg" ] || { echo "wave_acm_fixtures: ffmpeg is missing (apt-get install ffmpeg)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

python3 - <<'EOF'
import math, struct, wave
def recording(frames, channels):
    return [int(12000 * math.sin(0.031 * i * (c + 1)) + 3000 * math.sin(0.47 * i + c))
            for i in range(frames) for c in range(channels)]
for channels in (1, 2):
    values = recording(2205, channels)
    open('s%d.raw' % channels, 'wb').write(struct.pack('<%dh' % len(values), *values))
# The PCM files: frame i, channel c holds ((i * 61 + c * 1000) % 4001 - 2000)
# * 16 at 16 bits, and (i * 7) % 256 at 8 bits.
w = wave.open('pcm16.wav', 'wb')
w.setnchannels(2); w.setsampwidth(2); w.setframerate(44100)
w.writeframes(b''.join(struct.pack('<h', ((i * 61 + c * 1000) % 4001 - 2000) * 16)
                       for i in range(1000) for c in range(2)))
w.close()
w = wave.open('pcm8.wav', 'wb')
w.setnchannels(1); w.setsampwidth(1); w.setframerate(8000)
w.writeframes(bytes((i * 7) % 256 for i in range(20000)))
w.close()
EOF
for kind in adpcm_ima_wav:2 adpcm_ms:1 pcm_alaw:2 pcm_mulaw:1; do
    codec=${kind%:*}
    channels=${kind#*:}
    "$ffmpeg" -v error -y -f s16le -ar 22050 -ac "$channels" -i "s$channels.raw" -c:a "$codec" \
        -map_metadata -1 -fflags +bitexact -flags +bitexact "$codec.wav"
    "$ffmpeg" -v error -y -i "$codec.wav" -f s16le "$codec.pcm"
done
# The laws' reference is the data chunk's bytes through audioop; IMA ADPCM's
# is its reference algorithm, block by block.
python3 -W ignore - "$root/tools" <<'EOF'
import audioop, struct, sys
sys.path.insert(0, sys.argv[1])
import ima_adpcm_reference
def chunks(name):
    data = open(name + '.wav', 'rb').read()
    found, at = {}, 12
    while at + 8 <= len(data):
        size = struct.unpack('<I', data[at + 4:at + 8])[0]
        found[data[at:at + 4]] = data[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    return found
for name, decode in (('pcm_alaw', audioop.alaw2lin), ('pcm_mulaw', audioop.ulaw2lin)):
    open(name + '.pcm', 'wb').write(decode(chunks(name)[b'data'], 2))
found = chunks('adpcm_ima_wav')
channels = struct.unpack('<H', found[b'fmt '][2:4])[0]
block = struct.unpack('<H', found[b'fmt '][12:14])[0]
out = ima_adpcm_reference.decode(found[b'data'], channels, block)
open('adpcm_ima_wav.ref', 'wb').write(struct.pack('<%dh' % len(out), *out))
EOF

bytes() {
    echo "static const uint8_t $1[] = {"
    od -An -v -tu1 "$2" | tr -s ' ' | sed 's/^ //; s/ $//; s/ /, /g; s/$/,/'
    echo "};"
}
samples() {
    echo "static const int16_t $1[] = {"
    od -An -v -td2 --endian=little "$2" | tr -s ' ' | sed 's/^ //; s/ $//; s/ /, /g; s/$/,/'
    echo "};"
}
{
    echo "// Made by tools/wave_acm_fixtures.sh with ffmpeg and Python; do not edit."
    echo "#pragma once"
    echo "#include <cstdint>"
    echo "namespace wave_fixture {"
    bytes kImaAdpcmStereo adpcm_ima_wav.wav
    samples kImaAdpcmStereoPcm adpcm_ima_wav.pcm
    samples kImaAdpcmStereoReferencePcm adpcm_ima_wav.ref
    bytes kMsAdpcmMono adpcm_ms.wav
    samples kMsAdpcmMonoPcm adpcm_ms.pcm
    bytes kALawStereo pcm_alaw.wav
    samples kALawStereoPcm pcm_alaw.pcm
    bytes kMuLawMono pcm_mulaw.wav
    samples kMuLawMonoPcm pcm_mulaw.pcm
    bytes kPcm16Stereo pcm16.wav
    bytes kPcm8Mono pcm8.wav
    echo "} // namespace wave_fixture"
} >"$out"
echo "wrote $out"
