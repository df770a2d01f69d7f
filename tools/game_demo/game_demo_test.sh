#!/bin/bash
# The demo game end to end (CTest's game_demo_tests): the game made from its
# listings, pictures and sound, run by the host without a window (the first
# choice clicked for the player) and checked: the exit code, the message
# letter by letter, the choice stored, the sound played sample for sample
# after the click, the profile counting runs and starting anew after a
# broken file; then the run in the window under Xvfb with the driver's
# click, checked the same way and against the reference picture.
#   game_demo_test.sh SOURCE_DIR BUILD_DIR
# Exit 77 (skipped) when Wine cannot run here or Pillow, sox or ImageMagick
# is missing.
set -u
src=$1
build=$2
. "$src/tools/game_demo/game_demo_common.sh"
if ! game_find_python || ! command -v sox >/dev/null 2>&1 || ! command -v compare >/dev/null 2>&1; then
    echo "SKIPPED: Pillow, sox or ImageMagick is not installed"
    exit 77
fi
# A folder of this run's own, so runs beside other tests share nothing.
work="$build/tests/game_demo/run.$$"
trap '[ -n "${GAME_DEMO_KEEP:-}" ] || rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

game_prepare "$work/game"
rc=$?
[ $rc -eq 77 ] && { echo "SKIPPED: Wine cannot run here"; exit 77; }
[ $rc -eq 0 ] || fail "the game could not be made (exit $rc)"
# A caption of this run's own (the driver finds the window by it), and no
# single-instance guard: runs beside a user's game or another run go on.
sed -i -e "s|<demo caption=\"\([^\"]*\)\"|<demo caption=\"\1 $$\"|" \
    -e "s|^\(<dorvane [^>]*>\)\$|\1<vm multi_boot=\"true\"/>|" "$game/environment.xml"
grep -q 'multi_boot="true"' "$game/environment.xml" || fail "the test's environment document was not made"

# The letters rise one at a time from 0 to the message's length, with at
# least five counts seen; prints the click's sample frame.
check_run_log() {
    "$game_python" - "$1" <<'PY'
import re
import sys
log = open(sys.argv[1], encoding="utf-8", errors="replace").read()
counts = [(int(f), int(k), int(t)) for f, k, t in re.findall(r"letters: frame (\d+) shown (\d+) of (\d+)", log)]
shown = [k for _, k, t in counts if t > 0 or k == 0]
click = re.search(r"click: frame (\d+)", log)
if not shown or shown[0] != 0 or len(set(shown)) < 5 or any(b != a + 1 for a, b in zip(shown, shown[1:])) \
        or shown[-1] != counts[-1][2] or click is None:
    print("   letters: %s" % shown, file=sys.stderr)
    sys.exit(1)
print(int(int(click.group(1)) * 44100 * 16 / 1000))
PY
}

echo "== The game without a window"
game_run "Z:$game/game_demo.exe" --headless --capture "Z:$game/capture.wav" > "$game/run1.log" 2>&1
rc=$?
cat "$game/run1.log" | grep -v '^letters' | sed 's/^/   /'
[ $rc -eq 0 ] || fail "game_demo.exe --headless exited with $rc"
click=$(check_run_log "$game/run1.log") || fail "the message did not show letter by letter, or no click was made"
echo "   letters: rose one at a time from 0 to the message's length"
game_check_sound "$game/capture.wav" "$click" || fail "the capture is not the chime played after the click"
runs=$(game_profile_value runs)
choice=$(game_profile_value choice)
echo "   profile: runs $runs, choice $choice"
[ "$runs" = 1 ] && [ "$choice" = 0 ] || fail "the profile holds runs $runs and choice $choice, not 1 and 0"

game_run "Z:$game/game_demo.exe" --headless > "$game/run2.log" 2>&1 || fail "the second run failed"
runs=$(game_profile_value runs)
echo "   profile after a second run: runs $runs"
[ "$runs" = 2 ] || fail "the second run left runs $runs, not 2"

# Bytes flipped in the profile and its mirror: the next run starts anew,
# the broken file moved aside.
"$game_python" - "$game/save/game_demo.profile" "$game/save/game_demo.profile.mir" <<'PY'
import sys
for path in sys.argv[1:]:
    data = bytearray(open(path, "rb").read())
    for i in range(8, len(data)):
        data[i] ^= 0x5A
    open(path, "wb").write(bytes(data))
PY
game_run "Z:$game/game_demo.exe" --headless > "$game/run3.log" 2>&1 || fail "the run after the broken profile failed"
runs=$(game_profile_value runs)
echo "   profile after a broken file: runs $runs"
[ "$runs" = 1 ] && [ -f "$game/save/game_demo.profile.bak" ] || fail "a broken profile was not replaced by a new one"

# The window run: the module's own window with its timer, paint and mouse
# callbacks, the first choice clicked by the driver once the snapshot exists.
echo "== The game in its window"
caption=$(sed -n 's/.*<demo caption="\([^"]*\)".*/\1/p' "$game/environment.xml")
centre=$(game_choice_centre)
rm -f "$game/capture.wav"
game_run "$build/tools/game_demo/game_demo_driver.exe" "Z:$game/game_demo.exe" "Z:$game/snapshot.png" "$caption" \
    $centre --capture "Z:$game/capture.wav" > "$game/window.log" 2>&1
rc=$?
sed 's/^/   /' "$game/window.log" | grep -v '^   letters'
[ $rc -eq 0 ] || fail "the game in its window exited with $rc"
click=$(check_run_log "$game/window.log") || fail "the window's message did not show letter by letter"
game_check_picture "$game/snapshot.png" || fail "the snapshot differs from the reference picture"
game_check_sound "$game/capture.wav" "$click" || fail "the window run's capture is not the chime after the click"
runs=$(game_profile_value runs)
choice=$(game_profile_value choice)
[ "$runs" = 2 ] && [ "$choice" = 0 ] || fail "the window run left runs $runs and choice $choice"
echo "== All checks passed"
