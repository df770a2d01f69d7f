#!/bin/bash
# Runs a Windows program under Wine with the project's own prefix.
#   wine-run.sh BUILD_DIR program.exe [arguments...]
#   wine-run.sh BUILD_DIR --prepare     (only make the prefix and display ready)
# The prefix lives in BUILD_DIR/wineprefix (32-bit, created once); a private
# Xvfb display serves programs that open windows; DirectSound gets ALSA's null
# device; the Japanese locale gives Wine's ANSI code page 932.
set -e
build=$(cd "$1" && pwd); shift

# Exit code that CTest reports as a skipped test.
SKIP=77

. "$(dirname "$0")/native32.sh"
if ! native32; then
    echo "SKIPPED: this machine cannot execute 32-bit x86 code natively, so Wine cannot run $(basename "$1")" >&2
    exit $SKIP
fi

export WINEPREFIX="$build/wineprefix"
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export LANG=ja_JP.UTF-8
export LC_ALL=ja_JP.UTF-8
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY

alsa="$build/wine-alsa.conf"
if [ ! -f "$alsa" ]; then
    { cat /usr/share/alsa/alsa.conf 2>/dev/null
      printf 'pcm.!default { type null }\nctl.!default { type hw card 0 }\n'; } > "$alsa.tmp"
    mv "$alsa.tmp" "$alsa"
fi
export ALSA_CONFIG_PATH="$alsa"

exec 9>"$build/.wine-run.lock"
flock 9

# Private display, started once per build folder and reused while alive.
dispfile="$build/.xvfb-display"
pidfile="$build/.xvfb-pid"
if [ ! -f "$pidfile" ] || ! kill -0 "$(cat "$pidfile")" 2>/dev/null; then
    rm -f "$dispfile"
    setsid Xvfb -displayfd 7 -nolisten tcp -screen 0 1280x1024x24 \
        7>"$dispfile" 9>&- </dev/null >/dev/null 2>&1 &
    echo $! > "$pidfile"
    for _ in $(seq 1 100); do
        [ -s "$dispfile" ] && break
        sleep 0.05
    done
fi
export DISPLAY=":$(head -n1 "$dispfile" | tr -d '[:space:]')"

if [ ! -f "$WINEPREFIX/.nolvix-ready" ]; then
    rm -rf "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w || true
    reg="$build/fonts.reg"
    printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n"ＭＳ Ｐゴシック"="IPAPGothic"\r\n"ＭＳ ゴシック"="IPAGothic"\r\n' \
        | iconv -f UTF-8 -t UTF-16 > "$reg"
    wine regedit /S "$(winepath -w "$reg" 2>/dev/null)" >/dev/null 2>&1 || true
    wineserver -w || true
    touch "$WINEPREFIX/.nolvix-ready"
fi
# Inside the emulated PC of tools/vm32.sh the shared file system keeps file
# times in whole seconds; the Windows temporary folder, where the tests make
# their files, lives on the guest's own memory file system instead.
if [ -n "$NOLVIX_VM32" ]; then
    temp="$WINEPREFIX/drive_c/users/$(id -un)/Temp"
    mkdir -p "$temp"
    mountpoint -q "$temp" || mount -t tmpfs -o mode=1777 tmpfs "$temp"
fi
flock -u 9
exec 9>&-

[ "$1" = "--prepare" ] && exit 0
exec wine "$@"
