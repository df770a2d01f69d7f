#!/bin/bash
# Runs the Kovara2 interpreter/JIT differential at length.
#   tools/kovara2_differential.sh [COUNT] [SEED]
# COUNT random programs (default 10000) from SEED (default the test's own,
# 0x4B32), each run interpreted, compiled by the generic assembler and
# compiled by the SSE2 assembler from one start state; a program whose runs
# end differently is reduced and printed as listing text with its seed.  The test command runs the first 300 of the default seed.
# Exit code 0 when every program agreed.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build="${NOLVIX_BUILD_DIR:-$root/build}"
export NOLVIX_K2_DIFFERENTIAL_COUNT="${1:-10000}"
export NOLVIX_K2_DIFFERENTIAL_SEED="${2:-0x4B32}"

. "$root/tools/build-env.sh"
cmake --build "$build" --target qvxxs_tests

command=(bash -c '"$0" "$1" --prepare && exec "$0" "$@"'
         "$root/cmake/wine-run.sh" "$build" "$build/tests/qvxxs/qvxxs_tests.exe"
         --gtest_filter='JitDifferential.*')
. "$root/cmake/native32.sh"
if native32; then
    exec "${command[@]}"
fi
# This machine cannot run 32-bit code: the test goes into the emulated PC,
# with a time limit that fits the count (about 0.1 s a program there).
limit=$(( NOLVIX_K2_DIFFERENTIAL_COUNT / 10 + 900 ))
NOLVIX_VM_TIMEOUT="${NOLVIX_VM_TIMEOUT:-$limit}" exec "$root/tools/vm32.sh" "$build" "${command[@]}"
