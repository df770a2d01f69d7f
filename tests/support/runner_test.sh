#!/bin/bash
# Test of the test runner: two programs started at once against one prefix
# both run, and each sees only its own temporary folder and registry root.
#   runner_test.sh SOURCE_DIR BUILD_DIR PROBE.exe
set -e
src=$1 build=$2 probe=$3
sync="$build/runner-test-sync"
rm -rf "$sync"
mkdir -p "$sync"
# The folder as the probes see it, through Wine's drive Z: (the root).
syncw="Z:${sync//\//\\}"
set +e
"$src/cmake/wine-run.sh" "$build" "$probe" first "$syncw" second &
a=$!
"$src/cmake/wine-run.sh" "$build" "$probe" second "$syncw" first
rb=$?
wait $a
ra=$?
set -e
rm -rf "$sync"
[ "$ra" = 77 ] && [ "$rb" = 77 ] && exit 77
echo "first probe: exit $ra; second probe: exit $rb"
[ "$ra" = 0 ] && [ "$rb" = 0 ]
