#!/bin/bash
# Agreement with a peer: the advances the GDI font reports for "Default" at
# 16 pixels (font_peer_write.exe under Wine, where the face is IPA P Gothic)
# against Pillow's FreeType rendering of Debian's ipagp.ttf at 16 pixels on
# the host, within 1 pixel per character once Pillow's fractional advance is
# rounded (hinting may differ by a pixel).
#   font_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when Pillow or the font is missing or Wine cannot run
# here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"

python=/usr/bin/python3
if ! "$python" -c 'from PIL import ImageFont' >/dev/null 2>&1; then
    echo "SKIPPED: Pillow (python3-pil) is not installed"
    exit $PEER_SKIP
fi
font=/usr/share/fonts/opentype/ipafont-gothic/ipagp.ttf
if [ ! -f "$font" ]; then
    echo "SKIPPED: $font (fonts-ipafont-gothic) is not installed"
    exit $PEER_SKIP
fi

work="$build/tests/kovaragl/font_peer"
peer_fresh_dir "$work"
# Wine's drive Z: is the Unix root.
peer_run_helper "$src" "$build" "$helper" "Z:$work/advances.txt" >"$work/helper.log" 2>&1
cat "$work/helper.log"

failed=0
if ! "$python" - "$font" "$work/advances.txt" <<'PY'
import sys
from PIL import ImageFont
font = ImageFont.truetype(sys.argv[1], 16)
lines = open(sys.argv[2]).read().split("\n")
pairs = [tuple(int(w) for w in line.split()) for line in lines if line.strip()]
if len(pairs) != 200:
    print("FAILED: %d advances, not 200" % len(pairs))
    sys.exit(1)
bad = []
for code, advance in pairs:
    # Pillow measures in fractions of a pixel, GDI in whole pixels.
    peer = font.getlength(chr(code))
    if abs(round(peer) - advance) > 1:
        bad.append("U+%04X engine %d Pillow %.2f" % (code, advance, peer))
if bad:
    print("FAILED: %d of 200 advances differ by more than 1 pixel:" % len(bad))
    print("\n".join(bad[:20]))
    sys.exit(1)
print("Pillow agrees on 200 advances within 1 pixel")
PY
then
    failed=1
fi
peer_finish $failed font_peer_write
