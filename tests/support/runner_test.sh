#!/bin/bash
# Test of the test runner:
# - a machine that cannot run 32-bit code (planted through NOLVIX_LOADER32)
#   fails a program inside the emulated PC, saying why, and fails the suite
#   outside it, unless NOLVIX_NO_VM was given: the suite's last line then
#   says that nothing ran under Wine;
# - a prefix recipe whose wineboot fails, and a keeper whose window never
#   comes up (both planted through programs put first on PATH), stop the run
#   with their output, and the broken prefix is neither marked nor kept;
# - two programs started at once against one prefix both run, and each sees
#   only its own temporary folder and registry root;
# - two programs run one after the other outside the suite's session, with
#   the keeper built, both run (in the emulated PC each finds the kept server
#   and keeper).
#   runner_test.sh SOURCE_DIR BUILD_DIR PROBE.exe
# The checks that need Wine are left out where it cannot run (exit 77 then).
src=$1 build=$2 probe=$3
run="$src/cmake/wine-run.sh"
suite="$src/cmake/wine-suite.sh"
work="$build/tests/support/runner_test"
rm -rf "$work"
mkdir -p "$work"
failed=0
fail() {
    echo "FAILED: $1"
    [ -n "$2" ] && printf '%s\n' "$2" | sed 's/^/    /'
    failed=1
}

# A file that is no program: executing it fails with "Exec format error", as
# every 32-bit program does on a machine without 32-bit code.
bad="$work/not-a-loader"
printf '\177ELF\001\001\001\000\000\000\000\000\000\000\000\000' > "$bad"
chmod +x "$bad"
out=$(NOLVIX_VM32=1 NOLVIX_LOADER32="$bad" "$run" "$work" "$probe" 2>&1)
rc=$?
if [ $rc = 0 ] || [ $rc = 77 ] || ! grep -q "Wine cannot start in the emulated PC.*Exec format error" <<<"$out"; then
    fail "in the emulated PC a guest without 32-bit code gave exit $rc" "$out"
fi
planted="$work/planted"
mkdir -p "$planted"
printf 'add_test(planted_probe "%s" "%s" "%s")\nset_tests_properties(planted_probe PROPERTIES SKIP_RETURN_CODE 77)\n' \
    "$run" "$planted" "$probe" > "$planted/CTestTestfile.cmake"
out=$(env -u NOLVIX_VM32 -u NOLVIX_NO_VM NOLVIX_LOADER32="$bad" "$suite" "$planted" 2>&1)
rc=$?
if [ $rc = 0 ] || ! grep -q "FAILED: 1 of 1 tests were not run (planted_probe)" <<<"$out"; then
    fail "a suite that ran nothing under Wine gave exit $rc" "$out"
fi
out=$(env -u NOLVIX_VM32 NOLVIX_NO_VM=1 NOLVIX_LOADER32="$bad" "$suite" "$planted" 2>&1)
rc=$?
if [ $rc != 0 ] || [[ "$(tail -n1 <<<"$out")" != "NOLVIX_NO_VM: NOTHING RAN UNDER WINE"* ]]; then
    fail "with NOLVIX_NO_VM a suite that ran nothing gave exit $rc and no closing line" "$out"
fi

. "$src/cmake/native32.sh"
if ! native32 && [ -z "$NOLVIX_VM32" ]; then
    [ $failed = 0 ] || exit 1
    echo "SKIPPED: Wine cannot run here ($native32_why); only the checks without Wine ran"
    exit 77
fi

# Planted failures of Wine's own programs, in build folders of their own (the
# guest's memory file system is not mounted into them: no NOLVIX_VM32).
fake="$work/planted-bin"
mkdir -p "$fake"
printf '#!/bin/sh\necho "planted failure of $(basename "$0")"\nexit 3\n' > "$fake/failing"
printf '#!/bin/sh\nexit 0\n' > "$fake/wineserver"
chmod +x "$fake/failing" "$fake/wineserver"
planted_run() { env -u NOLVIX_VM32 PATH="$fake:$PATH" NOLVIX_PREFIX_CACHE="$work/cache" "$@" 2>&1; }

mkdir -p "$work/recipe"
ln -sf failing "$fake/wineboot"
out=$(planted_run "$run" "$work/recipe" --prepare)
rc=$?
planted_run "$run" "$work/recipe" --store-prefix >/dev/null
if [ $rc = 0 ] || ! grep -q "planted failure of wineboot" <<<"$out" ||
   [ -e "$work/recipe/wineprefix/.nolvix-ready" ] || [ -e "$work/cache" ]; then
    fail "a failed wineboot gave exit $rc (the prefix must be neither marked ready nor kept)" "$out"
fi
planted_run "$run" "$work/recipe" --stop >/dev/null
rm -f "$fake/wineboot"

mkdir -p "$work/keeper/wineprefix" "$work/keeper/tests/support"
touch "$work/keeper/wineprefix/.nolvix-ready" "$work/keeper/tests/support/wine_keeper.exe"
ln -sf failing "$fake/wine"
out=$(planted_run "$suite" "$work/keeper")
rc=$?
if [ $rc = 0 ] || ! grep -q "did not come up in three Wine sessions" <<<"$out" ||
   ! grep -q "planted failure of wine" <<<"$out" || ! grep -q "no test was run" <<<"$out" ||
   grep -q "Test project" <<<"$out"; then
    fail "a keeper that never came up gave exit $rc (the suite must stop before CTest)" "$out"
fi
rm -f "$fake/wine"

sync="$work/sync"
mkdir -p "$sync"
# The folder as the probes see it, through Wine's drive Z: (the root).
syncw="Z:${sync//\//\\}"
"$run" "$build" "$probe" first "$syncw" second &
a=$!
"$run" "$build" "$probe" second "$syncw" first
rb=$?
wait $a
ra=$?
[ "$ra" = 0 ] && [ "$rb" = 0 ] || fail "two probes at once: first exit $ra, second exit $rb"

# A probe whose peer is itself runs alone.
if [ ! -f "$build/tests/support/wine_keeper.exe" ]; then
    fail "the keeper is not built"
fi
for name in alone-first alone-second; do
    out=$(env -u NOLVIX_WINE_SESSION "$run" "$build" "$probe" $name "$syncw" $name 2>&1)
    rc=$?
    [ $rc = 0 ] || fail "the program $name, run outside the suite's session, gave exit $rc" "$out"
done

[ $failed = 0 ] && rm -rf "$work"
exit $failed
