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
# in a new build folder and in one configured before.
if [ -n "$NOLVIX_WERROR" ]; then
    configure_args=(-DNOLVIX_WERROR="$NOLVIX_WERROR")
fi
. "$root/tools/build-env.sh"
if [ -n "$NOLVIX_WERROR" ] && ! grep -qx "NOLVIX_WERROR:BOOL=$NOLVIX_WERROR" "$build/CMakeCache.txt"; then
    cmake "$build" -DNOLVIX_WERROR="$NOLVIX_WERROR"
fi
cmake --build "$build"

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
    exec "$root/cmake/wine-suite.sh" "$build" "$@"
fi
# This machine cannot run 32-bit code, so Wine and the tests run inside an
# emulated PC that shares this file system.
if [ ! -f "$build/wineprefix/.nolvix-ready" ]; then
    "$root/tools/vm32.sh" "$build" "$root/cmake/wine-run.sh" "$build" --prepare
    "$root/cmake/wine-run.sh" "$build" --store-prefix
fi
exec "$root/tools/vm32.sh" "$build" "$root/cmake/wine-suite.sh" "$build" "$@"
