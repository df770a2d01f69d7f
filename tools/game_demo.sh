#!/bin/bash
# Shows a game made with the engine at work.
#   tools/game_demo.sh
# Builds the demo game (tools/game_demo/), makes its pictures, font and
# sound into build/game-demo/, assembles its Kovara2 module from the
# listings, copies the game into the build folder's own 32-bit Wine prefix
# as C:\GameDemo and runs it.  With a display (DISPLAY set, on a machine that
# runs 32-bit code) the window opens for the user, who reads the message and
# clicks a choice; without one it runs under a private Xvfb and the first
# choice is clicked for the user.  Then it prints what it checked: the exit
# code, the profile, the picture of the window against the reference (saved
# as build/game-demo/snapshot.png) and the sound against the chime.  A step
# that fails ends the demo with a line saying which.
set -eE
trap 'echo "game_demo: failed (exit $?) at line $LINENO: $BASH_COMMAND" >&2' ERR
root=$(cd "$(dirname "$0")/.." && pwd)
build="${NOLVIX_BUILD_DIR:-$root/build}"

. "$root/tools/demo_start.sh"
demo_start "$root/tools/game_demo.sh" "$1" game_demo game_demo_driver k2asm

trap - ERR
src=$root
user_display="$DISPLAY"
. "$root/tools/game_demo/game_demo_common.sh"
step() { echo "game_demo: failed: $*" >&2; exit 1; }
game_find_python || step "Pillow is not installed (tools/setup.sh installs python3-pil)"

# The prefix is made on the first run.
"$root/cmake/wine-run.sh" "$build" --prepare
game_prepare "$build/game-demo" || step "the game could not be made"
echo "== The game is made in $build/game-demo"
prefix_game="$build/wineprefix/drive_c/GameDemo"
# The game is copied anew; its save folder (the profile) stays, so runs
# count on.
rm -rf "$build/game-demo.save"
[ -d "$prefix_game/save" ] && mv "$prefix_game/save" "$build/game-demo.save"
rm -rf "$prefix_game"
cp -r "$build/game-demo" "$prefix_game"
[ -d "$build/game-demo.save" ] && mv "$build/game-demo.save" "$prefix_game/save"
made="$build/game-demo"
game=$prefix_game
caption=$(sed -n 's/.*<demo caption="\([^"]*\)".*/\1/p' "$game/environment.xml")
rm -f "$made/snapshot.png"

if [ -n "$user_display" ]; then
    echo "== The game's window is open: read the message and click a choice"
    (cd "$game" && WINEPREFIX="$build/wineprefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
        LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8 DISPLAY="$user_display" \
        wine "C:\\GameDemo\\game_demo.exe" --capture "C:\\GameDemo\\capture.wav" \
        --snapshot "C:\\GameDemo\\snapshot.png") > "$made/run.log" 2>&1 || rc=$?
else
    echo "== Running the game and clicking the first choice"
    centre=$(game_choice_centre)
    game_run "$build/tools/game_demo/game_demo_driver.exe" "C:\\GameDemo\\game_demo.exe" "C:\\GameDemo\\snapshot.png" \
        "$caption" $centre --capture "C:\\GameDemo\\capture.wav" > "$made/run.log" 2>&1 || rc=$?
fi
tr -d '\r' < "$made/run.log" | grep -v '^letters' | sed 's/^/   /'
echo "   exit code: ${rc:-0}"
[ "${rc:-0}" = 0 ] || step "the game exited with ${rc}"

echo "== The profile (game_demo.exe --dump-profile)"
game_run "Z:$game/game_demo.exe" --dump-profile | tr -d '\r' | sed 's/^/   /'
choice=$(game_profile_value choice)
echo "   choice stored by the scenario: $choice"
[ "$choice" != none ] || step "the profile holds no choice"

echo "== The picture"
[ -f "$game/snapshot.png" ] || step "the game saved no snapshot"
cp "$game/snapshot.png" "$made/snapshot.png"
echo "   picture of the window: $made/snapshot.png"
game_check_picture "$game/snapshot.png" || step "the picture differs from the reference"

echo "== The sound"
click=$(tr -d '\r' < "$made/run.log" | sed -n 's/^click: frame \([0-9]*\).*/\1/p' | head -1)
[ -n "$click" ] || step "no click reached the game"
game_check_sound "$game/capture.wav" $((click * 44100 * 16 / 1000)) || step "the sound is not the chime after the click"
echo "== The game ran"
