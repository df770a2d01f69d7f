#!/bin/bash
# Runs the mutation runner as several processes at once in one Wine session,
# where Wine runs (natively, or inside the emulated PC of tools/vm32.sh):
#   fuzz_pool.sh BUILD JOBS CHUNK COUNT [runner options...]
# Each reader's mutants from --first (0) to COUNT are cut into chunks of CHUNK
# mutants, the readers' chunks interleaved, and JOBS runners take them in
# turn.  Each chunk's output is kept in BUILD/fuzz-pool/READER-FIRST.log; at
# the end the chunks' failures are listed and their tables summed per reader.
# Exit code 0 when every chunk finished and nothing failed.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "$1" && pwd)
jobs=$2 chunk=$3 count=$4
shift 4
runner="$build/tests/fuzz/fuzz_runner.exe"
run="$root/cmake/wine-run.sh"

readers=()
first=0
pass=()
while [ $# -gt 0 ]; do
    case "$1" in
    --reader) readers+=("$2"); shift 2 ;;
    --first) first=$2; shift 2 ;;
    # A chunk's end is its progress report.
    --progress) shift 2 ;;
    --mutant|--count|--list) echo "fuzz_pool: $1 does not go with --jobs" >&2; exit 2 ;;
    *) pass+=("$1"); shift ;;
    esac
done
[ "$chunk" -gt 0 ] && [ "$jobs" -gt 0 ] || { echo "fuzz_pool: JOBS and CHUNK must be positive" >&2; exit 2; }

"$run" "$build" --prepare || exit $?
"$run" "$build" --keep
export NOLVIX_WINE_SESSION=1
if [ ${#readers[@]} = 0 ]; then
    mapfile -t readers < <("$run" "$build" "$runner" --list | tr -d '\r')
    [ ${#readers[@]} -gt 0 ] || { echo "fuzz_pool: the runner names no reader" >&2; "$run" "$build" --stop; exit 1; }
fi

logs="$build/fuzz-pool"
rm -rf "$logs"
mkdir -p "$logs"
# Reader names may hold spaces: the queue for xargs separates its fields with
# NUL characters, and the list read back at the end with tabs.
queue="$logs/queue"
chunks="$logs/chunks"
: > "$queue"
: > "$chunks"
for ((start = first; start < count; start += chunk)); do
    end=$((start + chunk))
    [ "$end" -gt "$count" ] && end=$count
    for r in "${readers[@]}"; do
        printf '%s\0%s\0%s\0' "$r" "$start" "$end" >> "$queue"
        printf '%s\t%s\t%s\n' "$r" "$start" "$end" >> "$chunks"
    done
done
echo "fuzz_pool: ${#readers[@]} readers, mutants $first to $count in chunks of $chunk, $jobs at once"

# One chunk: the runner over READER's mutants FIRST to END; its exit code
# beside its output.
chunk_run() {
    local r=$1 s=$2 e=$3
    eval "set -- $FUZZ_POOL_PASS"
    "$FUZZ_POOL_RUN" "$FUZZ_POOL_BUILD" "$FUZZ_POOL_RUNNER" --no-self-test --reader "$r" --first "$s" --count "$e" \
        "$@" > "$FUZZ_POOL_LOGS/$r-$s.log" 2>&1 </dev/null
    echo $? > "$FUZZ_POOL_LOGS/$r-$s.rc"
    echo "fuzz_pool: $r $s-$e exit $(cat "$FUZZ_POOL_LOGS/$r-$s.rc")"
}
export -f chunk_run
export FUZZ_POOL_RUN="$run" FUZZ_POOL_BUILD="$build" FUZZ_POOL_RUNNER="$runner" FUZZ_POOL_LOGS="$logs"
FUZZ_POOL_PASS=""
[ ${#pass[@]} -gt 0 ] && FUZZ_POOL_PASS=$(printf '%q ' "${pass[@]}")
export FUZZ_POOL_PASS
started=$(date +%s)
xargs -0 -P "$jobs" -n 3 bash -c 'chunk_run "$@"' _ < "$queue"
wall=$(( $(date +%s) - started ))
"$run" "$build" --stop

# A reader's table rows (its name, then its numbers) from the logs on input.
table_rows() {
    tr -d '\r' | awk -v r="$1" 'index($0, r " ") == 1 && substr($0, length(r) + 1) ~ /^ +[0-9]/'
}

ok=1
cat "$logs"/*.log 2>/dev/null | tr -d '\r' | grep -E '^fuzz: (FAIL|FATAL|note) ' || true
while IFS=$'\t' read -r r s e; do
    rc=$(cat "$logs/$r-$s.rc" 2>/dev/null || echo none)
    tabled=0
    table_rows "$r" < "$logs/$r-$s.log" | grep -q . && tabled=1
    [ "$rc" = 0 ] && [ $tabled = 1 ] && continue
    ok=0
    # A chunk without its table did not finish, also one whose runner,
    # stopped from outside, left exit 0.
    if [ $tabled = 0 ]; then
        if [ "$rc" = 0 ]; then why="exit 0 without its table"; else why="exit $rc"; fi
        echo "fuzz_pool: $r mutants $s to $e did not finish ($why)"
    fi
done < "$chunks"
# The tables: header from a chunk's output, then per reader the sums of its
# chunks' rows, then the whole.
header=$(cat "$logs"/*.log 2>/dev/null | tr -d '\r' | grep -m1 -E '^reader +inputs ')
[ -n "$header" ] || { echo "fuzz_pool: no chunk printed its table"; echo "fuzz: FAILED"; exit 1; }
echo "$header"
for r in "${readers[@]}"; do
    cat "$logs/$r"-*.log 2>/dev/null | table_rows "$r" | awk -v r="$r" '
        { n = split(substr($0, length(r) + 1), f, " "); for (i = 1; i <= n; ++i) sum[i] += f[i] }
        END { if (n) { printf "%-22s %9d", r, sum[1]; for (i = 2; i < n; ++i) printf " %7d", sum[i]; printf " %9.1f\n", sum[n] } }'
done | tee "$logs/table"
# The sums: the name may have spaces, so the numbers are counted from the end.
awk '{ m = 0; for (i = NF; i >= 1 && $i ~ /^[0-9.]+$/; --i) ++m; for (k = 0; k < m; ++k) sum[k] += $(NF - m + 1 + k); n = m }
    END { if (n) { printf "%-22s %9d", "all", sum[0]; for (i = 1; i < n - 1; ++i) { printf " %7d", sum[i]; if (sum[i]) bad = 1 } printf " %9.1f\n", sum[n - 1] }
          exit bad }' "$logs/table" || ok=0
echo "fuzz_pool: ${wall} s wall"
if [ $ok = 1 ]; then echo "fuzz: passed"; exit 0; fi
echo "fuzz: FAILED"
exit 1
