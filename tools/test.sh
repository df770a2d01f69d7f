#!/bin/bash
# Installs what is missing, configures, builds and runs the whole test suite.
#   tools/test.sh [extra ctest arguments]
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build="${NOLVIX_BUILD_DIR:-$root/build}"

# Where the tests will run in the emulated PC, a checkout it cannot reach is
# refused before anything is installed or built.  (Before the first set-up
# has installed the 32-bit loader, a machine that could run 32-bit code is
# taken for one that cannot.)
. "$root/cmake/native32.sh"
if ! native32 && [ -z "$NOLVIX_NO_VM" ]; then
    vm32_reachable "$root" "$build" || exit 2
fi

# NOLVIX_WERROR=ON (set by .ci/run) builds with compiler warnings as errors,
# NOLVIX_UNITY=ON the areas in unity batches, NOLVIX_TEST_PCH=OFF the test
# files without precompiled headers, in a new build folder and in one
# configured before.
options=()
for option in NOLVIX_WERROR NOLVIX_UNITY NOLVIX_TEST_PCH; do
    if [ -n "${!option}" ]; then
        options+=(-D"$option=${!option}")
    fi
done
configure_args=("${options[@]}")
started=$(date +%s)
. "$root/tools/build-env.sh"
if [ ${#options[@]} -gt 0 ]; then
    cmake "$build" "${options[@]}" >/dev/null
fi
cmake --build "$build"
built=$(date +%s)

# The wall times of the set-up and build and of the tests, after CTest's
# summary.
report_times() {
    local rc=$? finished
    finished=$(date +%s)
    echo "tools/test.sh: set-up and build $(((built - started) / 60)) min $(((built - started) % 60)) s," \
         "tests $(((finished - built) / 60)) min $(((finished - built) % 60)) s"
    return $rc
}

# A Wine prefix made earlier on this machine is copied rather than made anew
# (about five minutes in the emulated PC); a new one is kept, before any test
# has used it, for the build folders after this one.
"$root/cmake/wine-run.sh" "$build" --fetch-prefix
if native32 || [ -n "$NOLVIX_NO_VM" ]; then
    if native32 && [ ! -f "$build/wineprefix/.nolvix-ready" ]; then
        "$root/cmake/wine-run.sh" "$build" --prepare
        "$root/cmake/wine-run.sh" "$build" --stop
        "$root/cmake/wine-run.sh" "$build" --store-prefix
    fi
    set +e
    "$root/cmake/wine-suite.sh" "$build" "$@"
    report_times
    exit
fi
# This machine cannot run 32-bit code, so Wine and the tests run inside an
# emulated PC that shares this file system.
if [ ! -f "$build/wineprefix/.nolvix-ready" ]; then
    "$root/tools/vm32.sh" "$build" "$root/cmake/wine-run.sh" "$build" --prepare
    "$root/cmake/wine-run.sh" "$build" --store-prefix
fi
set +e
"$root/tools/vm32.sh" "$build" "$root/cmake/wine-suite.sh" "$build" "$@"
report_times
