#!/bin/bash
# Shows the patch program at work on a demo installation of the game.
#   tools/patch_demo.sh
# Builds the program, puts the demo game folder (patch/demo/game, with its
# uninst.log) into the build folder's own 32-bit Wine prefix as C:\Fennory,
# registers it under the game's uninstall key ("InstallLocation" C:\Fennory,
# "DisplayVersion" 1.00), makes the patch program from the demo payload
# (patch/demo/payload, packed into the program's IDR_ARCHIVE resource) and
# runs it.  With a display (DISPLAY set) the real dialog opens for the user
# to press 開始; without one it runs under a private Xvfb and the start
# button is pressed for the user.  The files before and after, the log and
# the registered version are printed; a picture of the dialog is saved as
# build/patch-demo/dialog.png.  A step that fails ends the demo with a line
# saying which.
set -eE
trap 'echo "patch_demo: failed (exit $?) at line $LINENO: $BASH_COMMAND" >&2' ERR
root=$(cd "$(dirname "$0")/.." && pwd)
build="${NOLVIX_BUILD_DIR:-$root/build}"

. "$root/tools/demo_start.sh"
demo_start "$root/tools/patch_demo.sh" "$1" patch_app patch_embed patch_driver

demo="$build/patch-demo"
user_display="$DISPLAY"
mkdir -p "$demo"
run() { "$root/cmake/wine-run.sh" "$build" "$@"; }
winpath() { printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"; }

# The prefix is made on the first run.
"$root/cmake/wine-run.sh" "$build" --prepare
game="$build/wineprefix/drive_c/Fennory"
rm -rf "$game"
cp -r "$root/patch/demo/game" "$game"

key='HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Fennory'
printf 'Windows Registry Editor Version 5.00\r\n\r\n[-%s]\r\n\r\n[%s]\r\n"InstallLocation"="C:\\\\Fennory"\r\n"DisplayVersion"="1.00"\r\n' \
    "$key" "$key" | iconv -f UTF-8 -t UTF-16 > "$demo/install.reg"
run regedit /S "$(winpath "$demo/install.reg")" >/dev/null

program="$demo/FennoryPatch.exe"
run "$build/patch/patch_embed.exe" "$(winpath "$build/patch/FennoryPatch.exe")" "$(winpath "$program")" \
    /pack "$(winpath "$root/patch/demo/payload")" "$(winpath "$demo/payload.orv")"

show() {
    echo "== $1"
    (cd "$game" && find . -type f | sort | while read -r f; do
        printf -- '-- %s (%s bytes)\n' "${f#./}" "$(stat -c %s "$f")"
        sed 's/\r$//' "$f"
    done)
    echo "-- registered version:"
    run reg query "$key" /v DisplayVersion 2>/dev/null | tr -d '\r' | grep DisplayVersion || echo "   (none)"
}

show "Game folder C:\\Fennory before the patch"
echo
if [ -n "$user_display" ]; then
    echo "== The patch dialog is open: press 開始"
    WINEPREFIX="$build/wineprefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
        LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8 DISPLAY="$user_display" wine "$program" || true
else
    echo "== Running the patch program and pressing 開始"
    # The folder is shown after a failed run too, before the demo fails.
    run "$build/patch/patch_driver.exe" "$(winpath "$program")" "$(winpath "$demo/dialog.png")" || drc=$?
    echo "   picture of the dialog: $demo/dialog.png"
fi
echo
show "Game folder C:\\Fennory after the patch"
if [ "${drc:-0}" != 0 ]; then
    echo "patch_demo: failed: the patch program's run through patch_driver ended with exit ${drc}" >&2
    exit 1
fi
