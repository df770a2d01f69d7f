# Sourced by the scripts that build: installs what is missing, sets the
# compiler cache so that clones in different folders share it, and configures
# the build folder "$build" of the tree "$root" when it is not yet (with the
# extra CMake arguments in the array "configure_args", when set).
"$root/tools/setup.sh"

export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
# pch_defines: the files compiled with precompiled headers (the test
# executables', and the areas' with NOLVIX_PCH) stay cacheable.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja "${configure_args[@]}" \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-mingw.cmake" \
        -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
