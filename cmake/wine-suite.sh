#!/bin/bash
# Runs the CTest suite of a build folder with one Wine session shared by every
# test and as many test executables at once as there are processors.
#   wine-suite.sh BUILD_DIR [extra ctest arguments]
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd); shift
set +e
"$here/wine-run.sh" "$build" --prepare
prc=$?
# 77: Wine cannot run here; the tests then report themselves skipped.
if [ $prc = 0 ]; then
    "$here/wine-run.sh" "$build" --keep
    export NOLVIX_WINE_SESSION=1
elif [ $prc != 77 ]; then
    exit $prc
fi
cd "$build"
ctest --output-on-failure -j "${NOLVIX_TEST_JOBS:-$(nproc)}" "$@"
rc=$?
"$here/wine-run.sh" "$build" --stop
exit $rc
