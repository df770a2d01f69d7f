#!/bin/bash
# Builds and runs the benchmarks (not part of the tests).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
"$root/tools/setup.sh"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DNOLVIX_TESTS=OFF -DNOLVIX_BENCH=ON \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-mingw.cmake" \
        -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
cmake --build "$build"
for exe in "$build"/bench/*.exe; do
    echo "== $(basename "$exe")"
    "$root/cmake/wine-run.sh" "$build" "$exe" || echo "(not run: exit code $?)"
done
