# Shared steps of tools/game_demo.sh and game_demo_test.sh (sourced, not run).
# Needs $src (the checkout) and $build (the build folder with game_demo,
# game_demo_driver and k2asm built); every step runs the programs through
# cmake/wine-run.sh.

# The first python3 that has Pillow (a python3 of one's own on the PATH may
# lack the system's packages), in game_python; empty when none has.
game_find_python() {
    game_python=
    local candidate
    for candidate in python3 /usr/bin/python3; do
        if "$candidate" -c 'import PIL' >/dev/null 2>&1; then
            game_python=$candidate
            return 0
        fi
    done
    return 1
}

game_run() { (cd "$game" && "$src/cmake/wine-run.sh" "$build" "$@"); }

# Makes the game in the folder $1 (emptied first): the pictures, the font and
# the reference picture, the sound, the two module files, the documents and
# the program.  Sets game to the folder.
game_prepare() {
    game=$1
    rm -rf "$game"
    mkdir -p "$game"
    "$game_python" "$src/tools/game_demo/make_assets.py" "$game" || return 1
    sox -n -r 44100 -b 16 -c 2 "$game/chime.wav" synth 0.5 sine 440 0 25 vol 0.5 || return 1
    cp "$src/tools/game_demo/demo/environment.xml" "$src/tools/game_demo/demo/demo.xmlcgl" "$game/"
    cp "$build/tools/game_demo/game_demo.exe" "$game/"
    local m
    for m in demo_main demo_callbacks; do
        game_run "$build/tools/game_demo/k2asm.exe" "Z:$src/tools/game_demo/demo/$m.k2s" "Z:$game/$m.kvx" || return $?
    done
}

# The centre of the first choice in the window, "X Y", from the layout of
# the game's environment document.
game_choice_centre() {
    "$game_python" - "$game/environment.xml" <<'PY'
import sys
import xml.etree.ElementTree as ElementTree
selector = ElementTree.parse(sys.argv[1]).getroot().find("demo").find("selector")
x, y, w, h = (int(selector.get(n)) for n in ("x", "y", "width", "height"))
print(x + w // 2, y + h // 2)
PY
}

# The profile's "demo" attribute $1 as game_demo.exe --dump-profile prints
# it (read with xml.etree), or "none".
game_profile_value() {
    game_run "Z:$game/game_demo.exe" --dump-profile | "$game_python" -c '
import sys
import xml.etree.ElementTree as ElementTree
text = sys.stdin.read()
root = ElementTree.fromstring(text[text.index("<?xml"):])
demo = root.find("demo") if root.tag == "profile" else None
print(demo.get(sys.argv[1], "none") if demo is not None else "none")' "$1"
}

# The sound check: the capture $1 with its leading silent frames trimmed is at
# least as long as the chime, and sox mixes the chime and the negated capture
# to at most 2/32768 over the chime's length; the first sounding frame comes
# after the sample frame $2 (the click's).  Prints what it found.
game_check_sound() {
    local capture=$1 click=$2
    "$game_python" - "$capture" "$game/trimmed.wav" "$game/chime.wav" "$click" <<'PY' || return 1
import struct
import sys
import wave
capture, trimmed, chime, click = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
with wave.open(capture) as w:
    params = w.getparams()
    data = w.readframes(w.getnframes())
frames = len(data) // 4
first = next((i for i in range(frames) if data[4 * i:4 * i + 4] != b"\0\0\0\0"), frames)
with wave.open(trimmed, "wb") as w:
    w.setparams(params)
    w.writeframes(data[4 * first:])
with wave.open(chime) as w:
    length = w.getnframes()
print("   sound: first sounding frame %d (the click at %d), %d frames after it, the chime %d"
      % (first, click, frames - first, length))
if first >= frames or first <= click or frames - first < length:
    sys.exit(1)
PY
    local peak
    peak=$(sox -m -v 1 "$game/chime.wav" -v -1 "$game/trimmed.wav" -n trim 0 0.5 stat 2>&1 |
        awk '/Maximum amplitude/ {print $3}')
    echo "   sound: sox's maximum amplitude of chime minus capture: $peak"
    awk -v p="$peak" 'BEGIN { exit !(p != "" && p <= 2 / 32768) }'
}

# The picture check: the snapshot $1 against the reference under ImageMagick
# (at most 1 % of the pixels beyond 3 %) and the five probe pixels within 8
# per channel.
game_check_picture() {
    local snapshot=$1 differing total
    differing=$(compare -metric AE -fuzz 3% "$snapshot" "$game/reference.png" null: 2>&1)
    total=$((640 * 480))
    echo "   picture: $differing of $total pixels differ beyond 3 %"
    awk -v d="$differing" -v t="$total" 'BEGIN { exit !(d + 0 == d && d <= t / 100) }' || return 1
    "$game_python" - "$snapshot" "$game/probes.txt" <<'PY'
import sys
from PIL import Image
picture = Image.open(sys.argv[1]).convert("RGB")
failed = False
for line in open(sys.argv[2]):
    name, x, y, r, g, b = line.split()
    got = picture.getpixel((int(x), int(y)))
    ok = all(abs(a - int(e)) <= 8 for a, e in zip(got, (r, g, b)))
    print("   probe %s at %s,%s: %s (reference %s,%s,%s)%s" % (name, x, y, got, r, g, b, "" if ok else " FAILED"))
    failed = failed or not ok
sys.exit(1 if failed else 0)
PY
}
