#!/bin/bash
# Agreement with peers: an icon file and a rebuilt program written by the
# engine (pe_icon_peer_write.exe under Wine) are read by icoutils (icotool,
# wrestool), Python's PIL and pefile.
#   pe_icon_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE PROBE_EXE
# Each check runs when its tool is installed; exit 77 (skipped) when none
# is, or when Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
probe=$4
SKIP=77

have() { command -v "$1" >/dev/null 2>&1; }
have_module() { have python3 && python3 -c "import $1" >/dev/null 2>&1; }

checks=()
have icotool && checks+=(icotool)
have wrestool && checks+=(wrestool)
have_module PIL && checks+=(pil)
have_module pefile && checks+=(pefile)
if [ ${#checks[@]} -eq 0 ]; then
    echo "SKIPPED: none of icotool, wrestool, python3-pil, python3-pefile is installed"
    exit $SKIP
fi

work="$build/tests/base/pe_icon_peer"
rm -rf "$work"
mkdir -p "$work"

# Wine's drive Z: is the Unix root.
"$src/cmake/wine-run.sh" "$build" "$helper" "Z:$probe" "Z:$work"
rc=$?
if [ $rc -eq $SKIP ]; then
    exit $SKIP
fi
if [ $rc -ne 0 ] || [ ! -f "$work/icon.ico" ] || [ ! -f "$work/rebuilt.exe" ]; then
    echo "FAILED: pe_icon_peer_write exited with $rc"
    exit 1
fi

failed=0
fail() { echo "FAILED: $*"; failed=1; }

for check in "${checks[@]}"; do
    case $check in
    icotool)
        listed=$(icotool --list "$work/icon.ico" |
            sed -n 's/.*--index=\([0-9]*\) --width=\([0-9]*\) --height=\([0-9]*\).*/\1 \2 \3/p')
        # The list is written by a Windows program, with CR LF line ends.
        if [ "$listed" != "$(tr -d '\r' < "$work/icon.list")" ]; then
            fail "icotool --list disagrees:"; echo "$listed"; cat "$work/icon.list"
        else
            echo "icotool agrees: $(echo "$listed" | wc -l) images"
        fi
        ;;
    wrestool)
        listing=$(wrestool -l "$work/rebuilt.exe")
        echo "$listing"
        # wrestool shows a named type's name in the name field too (it does
        # so for resource compiler output as well); pefile checks the name.
        echo "$listing" | grep -q "type='RT_RCDATA' --name='[A-Z_]*' --language=1041.*size=70001" ||
            fail "wrestool does not list the payload"
        echo "$listing" | grep -q "type=14 --name='MAINICON' --language=1041" ||
            fail "wrestool does not list the icon group"
        if have icotool; then
            wrestool -x --type=14 --name=MAINICON "$work/rebuilt.exe" > "$work/extracted.ico"
            count=$(icotool --list "$work/extracted.ico" | wc -l)
            [ "$count" -eq "$(wc -l < "$work/icon.list")" ] || fail "the extracted icon group holds $count images"
        fi
        ;;
    pil)
        python3 "$src/tests/base/pe_icon_peer_check.py" pil "$work/icon.ico" "$work/icon.list" || fail "PIL"
        ;;
    pefile)
        python3 "$src/tests/base/pe_icon_peer_check.py" pefile "$work/rebuilt.exe" 70001 || fail "pefile"
        ;;
    esac
done
exit $failed
