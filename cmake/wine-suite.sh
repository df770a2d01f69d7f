#!/bin/bash
# Runs the CTest suite of a build folder with one Wine session shared by every
# test and as many test executables at once as there are processors.
#   wine-suite.sh BUILD_DIR [extra ctest arguments]
# A run that did not run every test it selected fails: a test reported not
# run (skipped because Wine cannot run here, or a missing program) fails it,
# and so does a selection of no test.  Only with NOLVIX_NO_VM set, on a
# machine where Wine cannot run, are the tests left unrun, and the last line
# then says so.
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd); shift
set +e
"$here/wine-run.sh" "$build" --prepare
prc=$?
# 77: Wine cannot run on this machine (inside the emulated PC that is a
# failure instead); the tests then report themselves not run.
if [ $prc = 0 ]; then
    if ! "$here/wine-run.sh" "$build" --keep; then
        "$here/wine-run.sh" "$build" --stop
        echo "wine-suite: no Wine session could be started, so no test was run" >&2
        exit 1
    fi
    export NOLVIX_WINE_SESSION=1
elif [ $prc != 77 ]; then
    exit $prc
fi
cd "$build"
results="$build/Testing/wine-suite-results.xml"
rm -f "$results"
ctest --output-on-failure --no-tests=error --output-junit "$results" \
    -j "${NOLVIX_TEST_JOBS:-$(nproc)}" "$@"
rc=$?
[ $prc = 0 ] && "$here/wine-run.sh" "$build" --stop

notrun=$(sed -n 's/^[[:space:]]*<testcase name="\([^"]*\)".*status="notrun".*/\1/p' "$results" 2>/dev/null)
if [ -n "$notrun" ]; then
    count=$(printf '%s\n' "$notrun" | wc -l)
    total=$(grep -c '<testcase ' "$results")
    names=$(echo $notrun)
    if [ $prc = 77 ] && [ -n "$NOLVIX_NO_VM" ]; then
        echo "NOLVIX_NO_VM: NOTHING RAN UNDER WINE: $count of $total tests were not run ($names)"
    else
        if [ $prc = 77 ]; then
            echo "wine-suite: Wine cannot run on this machine; tools/test.sh runs the tests in the emulated PC" >&2
        fi
        echo "wine-suite: FAILED: $count of $total tests were not run ($names)" >&2
        rc=1
    fi
fi
exit $rc
