#!/bin/bash
# Makes the wave fixture of the kernel tests with sox (Debian's sox): a
# short stereo 16-bit recording at 22,050 Hz (a plucked string on the left,
# pink noise on the right, 20 ms), written as a WAV file's bytes into
#   tests/kernels/wave_fixture_data.h
# Run by hand when the fixture changes; the header is committed.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/tests/kernels/wave_fixture_data.h"
sox=/usr/bin/sox
[ -x "$sox" ] || { echo "wave_fixtures: sox is missing (apt-get install sox)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Pink noise from a fixed seed, so that the fixture is made the same again.
"$sox" -R -n -r 22050 -c 2 -b 16 -e signed-integer "$work/recording.wav" \
    synth 0.02 pluck 220 pinknoise remix 1 2 gain -3
{
    echo "// Made by tools/wave_fixtures.sh with sox; do not edit."
    echo "#pragma once"
    echo "#include <cstdint>"
    echo "namespace wave_fixture {"
    echo "static const uint8_t kRecording[] = {"
    od -An -v -tu1 "$work/recording.wav" | tr -s ' ' | sed 's/^ //; s/ $//; s/ /, /g; s/$/,/'
    echo "};"
    echo "} // namespace wave_fixture"
} >"$out"
echo "wrote $out"
