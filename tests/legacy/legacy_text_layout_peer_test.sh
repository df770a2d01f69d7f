#!/bin/bash
# Agreement with a host peer on the legacy font image's layout: 2000 random
# texts of ASCII words, kana, ideographs, no-break characters and line feeds
# in random rectangles, laid out with the box font of the UI tests
# (legacy_text_layout_peer_dump.exe under Wine) against a Python
# re-statement of the layout steps fed the same advances: the same glyph
# places and the same returned counts.  Then GDI glyphs of IPA P Gothic at
# 16 pixels (no KGLFont, grey and one-bit) against Pillow's FreeType
# rendering of Debian's ipagp.ttf: advances within 1 pixel of getlength,
# grey black boxes within 1 pixel of the ink box of Pillow's mask (skipped
# without Pillow or the font).  The text edit sprite: its reflow of 1000
# random texts (wrap modes, tab widths, left spaces, IME font heights),
# 2000 random editing sequences step by step and the class of every 16-bit
# code against tests/legacy/legacy_text_edit_peer.py.
#   legacy_text_layout_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 is missing or Wine cannot run.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"

peer_require_python
work="$build/tests/legacy/legacy_text_layout_peer"
peer_fresh_dir "$work"
failed=0
peer_run_helper "$src" "$build" "$helper" 2000 "Z:$work/layouts.txt"
if [ $peer_rc -eq 0 ]; then
    python3 "$src/tests/legacy/legacy_text_layout_peer.py" "$work/layouts.txt" || failed=1
else
    peer_finish $failed legacy_text_layout_peer_dump
fi
edit_peer="$src/tests/legacy/legacy_text_edit_peer.py"
for edit_case in "edit-layout:1000 --layout" "edit-ops:2000 --ops" "char-class --classes"; do
    set -- $edit_case
    peer_run_helper "$src" "$build" "$helper" "$1" "Z:$work/${1%%:*}.txt"
    if [ $peer_rc -eq 0 ]; then
        python3 "$edit_peer" "$2" "$work/${1%%:*}.txt" || failed=1
    else
        echo "FAILED: legacy_text_layout_peer_dump $1 exited with $peer_rc"
        failed=1
    fi
done
font=/usr/share/fonts/opentype/ipafont-gothic/ipagp.ttf
if /usr/bin/python3 -c 'from PIL import ImageFont' >/dev/null 2>&1 && [ -f "$font" ]; then
    peer_run_helper "$src" "$build" "$helper" gdi "Z:$work/gdi.txt"
    if [ $peer_rc -eq 0 ]; then
        /usr/bin/python3 "$src/tests/legacy/legacy_text_layout_peer.py" --gdi "$font" "$work/gdi.txt" || failed=1
    fi
else
    echo "SKIPPED (GDI glyphs): Pillow or $font is missing"
fi
peer_finish $failed legacy_text_layout_peer_dump
