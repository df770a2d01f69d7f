#!/bin/bash
# Runs a Windows program under Wine with the project's own prefix.
#   wine-run.sh BUILD_DIR program.exe [arguments...]
#   wine-run.sh BUILD_DIR --prepare       make the prefix and display ready
#   wine-run.sh BUILD_DIR --keep          start the Wine session a test run shares
#   wine-run.sh BUILD_DIR --stop          end that session and the display
#   wine-run.sh BUILD_DIR --fetch-prefix  copy a prefix made earlier on this machine
#   wine-run.sh BUILD_DIR --store-prefix  keep a new prefix for later build folders
# The prefix lives in BUILD_DIR/wineprefix (32-bit, created once); a private
# Xvfb display serves programs that open windows; DirectSound gets ALSA's null
# device; the Japanese locale gives Wine's ANSI code page 932.  The last two
# modes only copy files, so they also serve where Wine cannot run (the test
# command calls them outside the emulated PC).
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd); shift

# Exit code that CTest reports as a skipped test: Wine cannot run on this
# machine.  Inside the emulated PC of tools/vm32.sh Wine must run, so there
# the same finding is a failure.
SKIP=77

export WINEPREFIX="$build/wineprefix"
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export LANG=ja_JP.UTF-8
export LC_ALL=ja_JP.UTF-8
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY
# Mesa's shader cache stays inside the build folder, so runs never share one
# with the user's home and results do not depend on earlier runs.
export MESA_SHADER_CACHE_DIR="${MESA_SHADER_CACHE_DIR:-$build/mesa-shader-cache}"
# In the emulated PC of tools/vm32.sh llvmpipe stops at SSE4.1.  With AVX2 it
# fetches texels with vpgatherdd, which QEMU 7.2's software processor can
# keep executing for minutes on end (a rasterizer thread was found on one
# gather with unchanged registers for minutes), so that draws of the default
# shader's lit variants took from 2 to over 14 minutes or came out empty.
if [ -n "$NOLVIX_VM32" ]; then
    export GALLIUM_OVERRIDE_CPU_CAPS="${GALLIUM_OVERRIDE_CPU_CAPS-sse4.1}"
fi

# Prefixes are made once per machine and copied for each build folder.  The
# key names the Wine packages, the user and the recipe (the lines between the
# two recipe marks below), so a change of any of them makes a new prefix.
prefix_key() {
    {
        dpkg-query -W -f='${Package} ${Version}\n' wine wine32:i386 wine64 libwine:i386 2>/dev/null || true
        id -un
        echo "$WINEARCH $WINEDLLOVERRIDES"
        sed -n '/^# prefix recipe: begin/,/^# prefix recipe: end/p' "$here/wine-run.sh"
    } | sha256sum | cut -c1-16
}
# A prefix is whole when it was marked ready and its registry reached the
# disk (the emulated PC's file system writes back late).
whole_prefix() {
    [ -f "$1/.nolvix-ready" ] && [ -s "$1/system.reg" ] && [ -s "$1/user.reg" ]
}
cache="${NOLVIX_PREFIX_CACHE:-/var/cache/nolvix-wine}"
case "$1" in
--fetch-prefix)
    [ -f "$WINEPREFIX/.nolvix-ready" ] && exit 0
    src="$cache/$(prefix_key)"
    whole_prefix "$src" || exit 0
    rm -rf "$WINEPREFIX" "$WINEPREFIX.tmp"
    cp -a "$src" "$WINEPREFIX.tmp"
    mv "$WINEPREFIX.tmp" "$WINEPREFIX"
    exit 0 ;;
--store-prefix)
    whole_prefix "$WINEPREFIX" || exit 0
    dst="$cache/$(prefix_key)"
    whole_prefix "$dst" && exit 0
    mkdir -p "$cache" 2>/dev/null || exit 0
    rm -rf "$dst.tmp.$$"
    # A copy that fails (no room, no right) leaves no cache entry behind.
    if cp -a "$WINEPREFIX" "$dst.tmp.$$" 2>/dev/null && mv -T "$dst.tmp.$$" "$dst" 2>/dev/null; then :; fi
    rm -rf "$dst.tmp.$$"
    exit 0 ;;
esac

. "$here/native32.sh"
if ! native32; then
    if [ -n "$NOLVIX_VM32" ]; then
        echo "wine-run: Wine cannot start in the emulated PC, because $native32_why" >&2
        exit 1
    fi
    case "$1" in --*) what="here" ;; *) what=${1##*/} ;; esac
    echo "SKIPPED: this machine cannot execute 32-bit x86 code natively ($native32_why), so Wine cannot run $what" >&2
    exit $SKIP
fi

alsa="$build/wine-alsa.conf"
if [ ! -f "$alsa" ]; then
    { cat /usr/share/alsa/alsa.conf 2>/dev/null
      printf 'pcm.!default { type null }\nctl.!default { type hw card 0 }\n'; } > "$alsa.tmp.$$"
    mv "$alsa.tmp.$$" "$alsa"
fi
export ALSA_CONFIG_PATH="$alsa"

dispfile="$build/.xvfb-display"
pidfile="$build/.xvfb-pid"
keeper_pidfile="$build/.wine-keeper-pid"
keeper_ready="$build/.wine-keeper-ready"
keeper_log="$build/.wine-keeper.log"
if [ "$1" = "--stop" ]; then
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    rm -f "$keeper_pidfile" "$keeper_ready"
    if [ -f "$pidfile" ]; then
        kill "$(head -n1 "$pidfile")" 2>/dev/null || true
        rm -f "$pidfile" "$dispfile"
    fi
    exit 0
fi

exec 9>"$build/.wine-run.lock"
flock 9

# The private display and the keeper are started once and reused while alive.
# Their pid files hold the process id and the boot it was started in: a file
# left by another machine sharing the folder, or by an earlier boot of the
# emulated PC (whose process ids repeat from boot to boot), may name an
# unrelated process.
bootid=$(cat /proc/sys/kernel/random/boot_id 2>/dev/null)
# alive PIDFILE NAME: the process of PIDFILE runs in this boot and is NAME.
alive() {
    [ -f "$1" ] && [ "$(sed -n 2p "$1")" = "$bootid" ] || return 1
    grep -q "$2" "/proc/$(head -n1 "$1")/cmdline" 2>/dev/null
}
if ! { [ -s "$dispfile" ] && alive "$pidfile" Xvfb; }; then
    rm -f "$dispfile"
    setsid Xvfb -displayfd 7 -nolisten tcp -screen 0 1280x1024x24 \
        7>"$dispfile" 9>&- </dev/null >/dev/null 2>&1 &
    printf '%s\n%s\n' "$!" "$bootid" > "$pidfile"
    # A loaded machine (several emulated PCs at once) can take many seconds.
    for _ in $(seq 1 1200); do
        [ -s "$dispfile" ] && break
        sleep 0.05
    done
    if [ ! -s "$dispfile" ]; then
        echo "wine-run: the private display did not start" >&2
        exit 1
    fi
fi
export DISPLAY=":$(head -n1 "$dispfile" | tr -d '[:space:]')"

if [ ! -f "$WINEPREFIX/.nolvix-ready" ]; then
    # A step that fails stops the run with the recipe's output, and the
    # prefix is not marked ready, so it is neither used nor kept for the
    # machine.
    set +e
    (
# prefix recipe: begin
    set -e
    rm -rf "$WINEPREFIX"
    wineboot -i
    wineserver -w
    # The font replacements, and no debugger for a crashing program: Wine's
    # automatic one can take minutes to attach in the emulated PC, and a test
    # executable that crashes must end (and fail) at once, not stall the run.
    # A debugger command that cannot start makes the crash end the process.
    reg="$build/fonts.reg"
    printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n"ＭＳ Ｐゴシック"="IPAPGothic"\r\n"ＭＳ ゴシック"="IPAGothic"\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug]\r\n"Debugger"="nolvix-no-debugger %%ld %%ld"\r\n"Auto"="1"\r\n' \
        | iconv -f UTF-8 -t UTF-16 > "$reg"
    wine regedit /S "$(winepath -w "$reg")"
    wineserver -w
    [ -s "$WINEPREFIX/system.reg" ] && [ -s "$WINEPREFIX/user.reg" ] || { echo "no registry in $WINEPREFIX"; exit 1; }
# prefix recipe: end
    ) > "$build/.wine-prefix.log" 2>&1
    rrc=$?
    set -e
    if [ $rrc != 0 ]; then
        echo "wine-run: the Wine prefix could not be made (exit $rrc); the recipe's output:" >&2
        cat "$build/.wine-prefix.log" >&2
        exit 1
    fi
    # Inside the emulated PC the shared file system writes back late: the
    # prefix reaches the disk before it is marked ready.
    sync
    touch "$WINEPREFIX/.nolvix-ready"
    sync
fi
# Inside the emulated PC of tools/vm32.sh the shared file system keeps file
# times in whole seconds; the Windows temporary folder, where the tests make
# their files, lives on the guest's own memory file system instead.
if [ -n "$NOLVIX_VM32" ]; then
    temp="$WINEPREFIX/drive_c/users/$(id -un)/Temp"
    mkdir -p "$temp"
    mountpoint -q "$temp" || mount -t tmpfs -o mode=1777 tmpfs "$temp"
fi

# Starts the keeper in a persistent Wine server and waits until its window
# exists.  On a loaded machine Wine's desktop process can fail to come up in
# time, and then no window of the whole session can be made: the keeper then
# ends without its window, and the session is ended and started afresh.  A
# keeper still running from an earlier program of this boot is kept.  Fails
# when three sessions brought no window: without the keeper Wine's system
# processes would hold the tests' output pipes open.
start_keeper() {
    local keeper="$build/tests/support/wine_keeper.exe"
    [ -f "$keeper_ready" ] && alive "$keeper_pidfile" wine_keeper && return 0
    # A server that runs already (made persistent by an earlier program of
    # the same guest) answers -p with an error; it is kept running anyway,
    # by the keeper, or by its persistence when there is no keeper (a build
    # without tests).
    [ -f "$keeper" ] || { wineserver -p 9>&- || true; return 0; }
    for attempt in 1 2 3; do
        rm -f "$keeper_ready"
        wineserver -p 9>&- || true
        setsid wine "$keeper" "Z:${keeper_ready//\//\\}" </dev/null >"$keeper_log" 2>&1 9>&- &
        kpid=$!
        printf '%s\n%s\n' "$kpid" "$bootid" > "$keeper_pidfile"
        for _ in $(seq 1 3000); do
            [ -f "$keeper_ready" ] && return 0
            kill -0 "$kpid" 2>/dev/null || break
            sleep 0.1
        done
        [ -f "$keeper_ready" ] && return 0
        echo "wine-run: the keeper's window did not come up (attempt $attempt); restarting Wine" >&2
        tail -n 5 "$keeper_log" >&2 2>/dev/null || true
        wineserver -k 9>&- 2>/dev/null || true
        wineserver -w 9>&- 2>/dev/null || true
    done
    rm -f "$keeper_pidfile"
    echo "wine-run: the keeper's window did not come up in three Wine sessions, so Wine has no working desktop here; the end of $keeper_log:" >&2
    tail -n 20 "$keeper_log" >&2 2>/dev/null || true
    return 1
}

if [ "$1" = "--keep" ]; then
    # One Wine server for the whole run; the keeper is the first program, so
    # Wine's system processes start as its children with no output attached.
    start_keeper || exit 1
    exit 0
fi
# In the emulated PC a single program also gets a working desktop first (the
# guest ends with the program, so the persistent server ends with it); the
# programs of a suite run share the suite's session instead.  Under the lock,
# so that programs started at once start one keeper.
if [ "$1" != "--prepare" ] && [ -n "$NOLVIX_VM32" ] && [ -z "$NOLVIX_WINE_SESSION" ]; then
    start_keeper || exit 1
fi
flock -u 9
exec 9>&-

[ "$1" = "--prepare" ] && exit 0
exec wine "$@"
