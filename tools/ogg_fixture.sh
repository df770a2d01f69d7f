#!/bin/bash
# Makes the Ogg Vorbis fixture of the audio player tests with sox (Debian's
# sox): a quarter-second mono 440 Hz tone at 22,050 Hz, written as the file's
# bytes into
#   tests/kovaragl/media/ogg_fixture_data.h
# Run by hand when the fixture changes; the header is committed.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/tests/kovaragl/media/ogg_fixture_data.h"
sox=/usr/bin/sox
[ -x "$sox" ] || { echo "ogg_fixture: sox is missing (apt-get install sox)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$sox" -R -n -r 22050 -c 1 -C 0 "$work/tone.ogg" synth 0.25 sine 440 gain -12
{
    echo "// Made by tools/ogg_fixture.sh with sox; do not edit."
    echo "#pragma once"
    echo "#include <cstdint>"
    echo "namespace ogg_fixture {"
    echo "static const uint8_t kTone[] = {"
    od -An -v -tu1 "$work/tone.ogg" | tr -s ' ' | sed 's/^ //; s/ $//; s/ /, /g; s/$/,/'
    echo "};"
    echo "} // namespace ogg_fixture"
} >"$out"
echo "wrote $out"
