#!/bin/bash
# Installs what is missing, configures, builds and runs the whole test suite.
#   tools/test.sh [extra ctest arguments]
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build="${NOLVIX_BUILD_DIR:-$root/build}"

"$root/tools/setup.sh"

export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=time_macros,include_file_mtime,include_file_ctime

if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-mingw.cmake" \
        -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
cmake --build "$build"

. "$root/cmake/native32.sh"
# The Wine prefix is made before the tests start, so that its creation does
# not count against the first test's time limit.
if native32 || [ -n "$NOLVIX_NO_VM" ]; then
    cd "$build"
    if native32; then "$root/cmake/wine-run.sh" "$build" --prepare; fi
    ctest --output-on-failure "$@"
else
    # This machine cannot run 32-bit code, so Wine and the tests run inside
    # an emulated PC that shares this file system.
    "$root/tools/vm32.sh" "$build" bash -c \
        '"$0" "$1" --prepare && shift && exec ctest --output-on-failure "$@"' \
        "$root/cmake/wine-run.sh" "$build" "$@"
fi
