#!/bin/bash
# Shows a composition document of the scene composer on the screen.
#   tools/composer_demo.sh DOCUMENT FRAMES OUT.png
# Builds the program composer_picture_dump (tests/threed_composer/helpers/)
# and runs it under Wine on the build folder's own 32-bit prefix: it loads
# DOCUMENT, places its first composition in a scene sprite whose buffer
# lives on a hidden window's OpenGL context, plays FRAMES frames on the
# composition's clock, paints the sprite and writes its picture, of the
# composition's screen size, as OUT.png.  With a display (DISPLAY set, on
# a machine that runs 32-bit code) the frames are also shown in a window
# as they play, which stays open on the last one until you close it.  On a
# machine that cannot run
# 32-bit code it runs inside the emulated PC (tools/vm32.sh); the document
# (with its assets) and OUT.png must then lie outside /tmp.  A document to
# try: tools/composer_fixtures.py turning-quad FOLDER writes
# FOLDER/turning.xml, a glTF quad turning from 0 to 60 degrees over 30
# frames.  A step that fails ends the demo with a line saying which.
set -eE
trap 'echo "composer_demo: failed (exit $?) at line $LINENO: $BASH_COMMAND" >&2' ERR
root=$(cd "$(dirname "$0")/.." && pwd)
build="${NOLVIX_BUILD_DIR:-$root/build}"
usage() {
    echo "usage: tools/composer_demo.sh DOCUMENT FRAMES OUT.png" >&2
    exit 2
}

if [ "$1" != "--run" ]; then
    [ $# -eq 3 ] || usage
    [ -f "$1" ] || { echo "composer_demo: no document $1" >&2; exit 2; }
    case "$2" in '' | *[!0-9]*) usage ;; esac
    case "$3" in *.png | *.PNG) ;; *) usage ;; esac
    document=$(readlink -m "$1")
    out=$(readlink -m "$3")
    . "$root/cmake/native32.sh"
    native32 || vm32_reachable "$document" "$out" || exit 2
    . "$root/tools/demo_start.sh"
    demo_start "$root/tools/composer_demo.sh" "$1" composer_picture_dump -- "$document" "$2" "$out"
fi
user_display="$DISPLAY"
document=$2
frames=$3
out=$4
winpath() { printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"; }

# The prefix is made on the first run.
"$root/cmake/wine-run.sh" "$build" --prepare
mkdir -p "$(dirname "$out")"
rm -f "$out"
echo "== Playing $document for $frames frames in a scene sprite"
program="$build/tests/threed_composer/composer_picture_dump.exe"
if [ -n "$user_display" ]; then
    WINEPREFIX="$build/wineprefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
        LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8 DISPLAY="$user_display" \
        wine "$program" --show "$(winpath "$document")" "$(winpath "$out")" "$frames"
else
    "$root/cmake/wine-run.sh" "$build" "$program" "$(winpath "$document")" "$(winpath "$out")" "$frames"
fi
[ -f "$out" ] || { echo "composer_demo: failed: no picture was written" >&2; exit 1; }
echo "   picture of the sprite: $out"
for python in python3 /usr/bin/python3; do
    if "$python" -c 'import PIL' >/dev/null 2>&1; then
        "$python" -c 'import sys; from PIL import Image
im = Image.open(sys.argv[1]); print("   %d x %d pixels, %d colours" % (im.size + (len(im.getcolors(1 << 24)),)))' "$out"
        break
    fi
done
