#!/bin/bash
# Makes the layered-file fixtures of the graphics tests with ImageMagick
# (Debian's imagemagick): PNG layers put into PSD files (run-length RGB with
# alpha, raw grey with alpha, and zlib-compressed planes), and writes them
# with the source layers' names, positions and RGBA pixels into
#   tests/kovaragl/psd_fixture_data.h
# Run by hand when the fixtures change; the header is committed.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/tests/kovaragl/psd_fixture_data.h"
im=/usr/bin/convert
[ -x "$im" ] || { echo "psd_fixtures: ImageMagick's convert is missing (apt-get install imagemagick)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Layers: a 5 x 4 one of four colours and several opacities, a 3 x 3 one
# with a gradient, both away from the canvas origin (one partly outside).
"$im" -size 5x4 xc:'rgba(200,100,50,1)' \
    -fill 'rgba(1,2,3,0.5)' -draw 'point 1,1' -draw 'point 4,3' \
    -fill 'rgba(250,0,120,0.25)' -draw 'point 0,3' -draw 'rectangle 2,0 3,1' -alpha set -channel A -fx 'i==1?0.5:(j==3?0.75:1)' +channel PNG32:l1.png
"$im" -size 3x3 gradient:'rgb(0,255,0)-rgb(255,0,255)' -alpha set -channel A -evaluate set 80% +channel PNG32:l2.png
"$im" -size 9x7 xc:'rgb(10,20,30)' canvas.png

# The first image of the sequence is the merged image, the others the layers.
layers=(canvas.png '(' l1.png -repage +1+2 -set label first ')' '(' l2.png -repage +7+5 -set label second ')')
"$im" "${layers[@]}" -type TrueColorAlpha -compress RLE rle.psd
# The grey file from grey layers, so that no conversion happens on the way.
"$im" l1.png -colorspace Gray -type GrayscaleAlpha l1g.png
"$im" l2.png -colorspace Gray -type GrayscaleAlpha l2g.png
"$im" canvas.png -colorspace Gray \( l1g.png -repage +1+2 -set label first \) \
    \( l2g.png -repage +7+5 -set label second \) -type GrayscaleAlpha -compress None grey.psd
"$im" "${layers[@]}" -type TrueColorAlpha -compress Zip zip.psd
"$im" l1.png -depth 8 rgba:l1.rgba
"$im" l2.png -depth 8 rgba:l2.rgba
"$im" l1g.png -depth 8 rgba:l1g.rgba
"$im" l2g.png -depth 8 rgba:l2g.rgba

bytes() {
    echo "static const uint8_t $1[] = {"
    od -An -v -tu1 "$2" | tr -s ' ' | sed 's/^ //; s/ $//; s/ /, /g; s/$/,/'
    echo "};"
}
{
    echo "// Made by tools/psd_fixtures.sh with ImageMagick from PNG layers; do not edit."
    echo "#pragma once"
    echo "#include <cstdint>"
    echo "namespace psd_fixture {"
    bytes kRunLengthRGB rle.psd
    bytes kRawGrey grey.psd
    bytes kZip zip.psd
    echo "// The source layers: RGBA bytes row by row, and their grey forms."
    bytes kLayer1 l1.rgba
    bytes kLayer2 l2.rgba
    bytes kLayer1Grey l1g.rgba
    bytes kLayer2Grey l2g.rgba
    echo "struct SourceLayer { const char *name; int x, y, w, h; const uint8_t *rgba; const uint8_t *grey; };"
    echo "static const SourceLayer kLayers[] = {"
    echo "    {\"first\", 1, 2, 5, 4, kLayer1, kLayer1Grey},"
    echo "    {\"second\", 7, 5, 3, 3, kLayer2, kLayer2Grey},"
    echo "};"
    echo "} // namespace psd_fixture"
} >"$out"
echo "wrote $out"
