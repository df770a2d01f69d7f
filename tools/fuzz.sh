#!/bin/bash
# Runs the mutation harness over every reader of outside input at length.
#   tools/fuzz.sh [COUNT] [--jobs N [--chunk K]] [runner options...]
# COUNT inputs per reader (default 100000).  Runner options: --reader NAME
# (repeatable), --mutant INDEX, --first INDEX (run mutants INDEX to COUNT only,
# so a long run can be split), --budget MS, --dump FOLDER (Windows path of
# a folder for the failing mutants), --progress N.  Prints each failure with
# its reader's seed number and mutant index, then per reader the inputs run,
# the failures by kind and the time.  Exit code 0 when nothing failed.
# --jobs N runs N runner processes at once in one Wine session, each over a
# chunk of K mutants (2000 by default) of one reader (tools/fuzz_pool.sh);
# in the emulated PC give it as many processors (NOLVIX_VM_CPUS=N).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build="${NOLVIX_BUILD_DIR:-$root/build}"
count=100000
if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then count=$1; shift; fi
jobs=1
chunk=2000
args=()
while [ $# -gt 0 ]; do
    case "$1" in
    --jobs) jobs=$2; shift 2 ;;
    --chunk) chunk=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
    esac
done

. "$root/tools/build-env.sh"
cmake --build "$build" --target fuzz_runner

runner="$build/tests/fuzz/fuzz_runner.exe"
if [ "$jobs" -gt 1 ]; then
    command=("$root/tools/fuzz_pool.sh" "$build" "$jobs" "$chunk" "$count" "${args[@]}")
else
    command=(bash -c '"$0" "$1" --prepare && exec "$0" "$@"'
             "$root/cmake/wine-run.sh" "$build" "$runner" --count "$count" --progress 10000 "${args[@]}")
fi
. "$root/cmake/native32.sh"
if native32; then
    exec "${command[@]}"
fi
# This machine cannot run 32-bit code: the runner goes into the emulated PC,
# with a time limit that fits the count: all readers together take about
# 0.55 s for each input of the count there (the extraction through the
# file system the most, the newer archive file's about 0.09 s), plus the
# start; runners at once share that among the guest's processors.
cpus=${NOLVIX_VM_CPUS:-4}
[ "$jobs" -lt "$cpus" ] && cpus=$jobs
limit=$(( count * 55 / 100 / cpus + 900 ))
NOLVIX_VM_TIMEOUT="${NOLVIX_VM_TIMEOUT:-$limit}" exec "$root/tools/vm32.sh" "$build" "${command[@]}"
