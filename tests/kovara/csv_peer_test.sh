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
. "$src/tests/support/peer_test.sh"
peer_generate_and_compare "$src" "$build" "$helper" csv_peer_read \
    "$src/tests/kovara/csv_peer.py" "$build/tests/kovara/csv_peer" 40 csv files
