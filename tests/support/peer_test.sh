# Shared steps of the peer agreement tests (sourced, not run): python3 is
# required, each test works in its own fresh folder, the helper runs under
# Wine through cmake/wine-run.sh, and a failed helper run is a failure even
# when every comparison agreed.  Exit 77 means skipped.
PEER_SKIP=77

# Exits skipped when python3 is missing.
peer_require_python() {
    if ! command -v python3 >/dev/null 2>&1; then
        echo "SKIPPED: python3 is not installed"
        exit $PEER_SKIP
    fi
}

# Sets peer_python to the first python3 that has numpy (a python3 of one's
# own on the PATH may lack the system's packages); exits skipped when none
# has.
peer_require_numpy() {
    peer_require_python
    peer_find_numpy
    if [ -z "$peer_python" ]; then
        echo "SKIPPED: numpy is not installed"
        exit $PEER_SKIP
    fi
}

# Exits skipped when the python3 of peer_require_numpy lacks Pillow.
peer_require_pillow() {
    if ! "$peer_python" -c 'import PIL' >/dev/null 2>&1; then
        echo "SKIPPED: Pillow is not installed"
        exit $PEER_SKIP
    fi
}

# Sets peer_python to the first python3 that has numpy, or to nothing.
peer_find_numpy() {
    peer_python=
    local candidate
    for candidate in python3 /usr/bin/python3; do
        if "$candidate" -c 'import numpy' >/dev/null 2>&1; then
            peer_python=$candidate
            return
        fi
    done
}

# Empties (or creates) the work folder $1.
peer_fresh_dir() {
    rm -rf "$1"
    mkdir -p "$1"
}

# Runs the helper $3 under Wine (source $1, build $2) with the remaining
# arguments; its exit code is left in peer_rc.  Exits skipped when Wine
# cannot run here.
peer_run_helper() {
    local src=$1 build=$2 helper=$3
    shift 3
    "$src/cmake/wine-run.sh" "$build" "$helper" "$@"
    peer_rc=$?
    if [ $peer_rc -eq $PEER_SKIP ]; then
        exit $PEER_SKIP
    fi
}

# Exits with $1 (the comparisons' result), or 1 when they agreed but the
# helper named $2 exited with a failure.
peer_finish() {
    local failed=$1
    if [ $peer_rc -ne 0 ] && [ $failed -eq 0 ]; then
        echo "FAILED: $2 exited with $peer_rc"
        failed=1
    fi
    exit $failed
}

# The generated-files form: PEER_SCRIPT (a Python script with "generate DIR
# COUNT" and "compare DIR COUNT") writes COUNT inputs DIR/N.EXT, the helper
# reads each into DIR/N.out, and the script compares.
#   peer_generate_and_compare SRC BUILD HELPER NAME SCRIPT WORK COUNT EXT WHAT
peer_generate_and_compare() {
    local src=$1 build=$2 helper=$3 name=$4 script=$5 work=$6 count=$7 ext=$8 what=$9
    peer_require_python
    peer_fresh_dir "$work"
    if ! python3 "$script" generate "$work" "$count"; then
        echo "FAILED: the $what could not be generated"
        exit 1
    fi
    local args=() i
    for ((i = 0; i < count; i++)); do
        # Wine's drive Z: is the Unix root.
        args+=("Z:$work/$i.$ext" "Z:$work/$i.out")
    done
    peer_run_helper "$src" "$build" "$helper" "${args[@]}"
    python3 "$script" compare "$work" "$count"
    peer_finish $? "$name"
}
