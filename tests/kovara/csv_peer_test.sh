#!/bin/bash
# Agreement with a peer: CSV files written by csv_peer.py with Python's csv
# module are read record by record by the string parser (csv_peer_read.exe
# under Wine) and by csv.reader; the records must be equal.
#   csv_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 is missing or when Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
SKIP=77
COUNT=40

if ! command -v python3 >/dev/null 2>&1; then
    echo "SKIPPED: python3 is not installed"
    exit $SKIP
fi

work="$build/tests/kovara/csv_peer"
rm -rf "$work"
mkdir -p "$work"

if ! python3 "$src/tests/kovara/csv_peer.py" generate "$work" $COUNT; then
    echo "FAILED: the files could not be generated"
    exit 1
fi

args=()
for ((i = 0; i < COUNT; i++)); do
    # Wine's drive Z: is the Unix root.
    args+=("Z:$work/$i.csv" "Z:$work/$i.out")
done
"$src/cmake/wine-run.sh" "$build" "$helper" "${args[@]}"
rc=$?
if [ $rc -eq $SKIP ]; then
    exit $SKIP
fi

python3 "$src/tests/kovara/csv_peer.py" compare "$work" $COUNT
failed=$?
if [ $rc -ne 0 ] && [ $failed -eq 0 ]; then
    echo "FAILED: csv_peer_read exited with $rc"
    failed=1
fi
exit $failed
