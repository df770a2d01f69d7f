#!/bin/bash
# Runs the mutation harness over every reader of outside input at length.
#   tools/fuzz.sh [COUNT] [runner options...]
# COUNT inputs per reader (default 100000).  Runner options: --reader NAME
# (repeatable), --mutant INDEX, --first INDEX (run mutants INDEX to COUNT only,
# so a long run can be split), --budget MS, --dump FOLDER (Windows path of
# a folder for the failing mutants), --progress N.  Prints each failure with
# its reader's seed number and mutant index, then per reader the inputs run,
# the failures by kind and the time.  Exit code 0 when nothing failed.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build="${NOLVIX_BUILD_DIR:-$root/build}"
count=100000
if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then count=$1; shift; fi

. "$root/tools/build-env.sh"
cmake --build "$build" --target fuzz_runner

runner="$build/tests/fuzz/fuzz_runner.exe"
. "$root/cmake/native32.sh"
if native32; then
    "$root/cmake/wine-run.sh" "$build" --prepare
    exec "$root/cmake/wine-run.sh" "$build" "$runner" --count "$count" --progress 10000 "$@"
fi
# This machine cannot run 32-bit code: the runner goes into the emulated PC,
# with a time limit that fits the count: all readers together take about
# 0.55 s for each input of the count there (the extraction through the
# file system the most, the newer archive file's about 0.09 s), plus the
# start.
limit=$(( count * 55 / 100 + 900 ))
NOLVIX_VM_TIMEOUT="${NOLVIX_VM_TIMEOUT:-$limit}" exec "$root/tools/vm32.sh" "$build" bash -c \
    '"$0" "$1" --prepare && exec "$0" "$@"' \
    "$root/cmake/wine-run.sh" "$build" "$runner" --count "$count" --progress 10000 "$@"
