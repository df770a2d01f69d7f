#!/bin/bash
# A run of the OpenGL tests whose live cases find no context must fail and
# say why: the tests are run with the contexts withheld, on one live case.
#   without_context_test.sh SOURCE_DIR BUILD_DIR TESTS_EXE
# Exit 77 (skipped) when Wine cannot run here.
set -u
src=$1
build=$2
exe=$3
output=$(NOLVIX_GL_TESTS_WITHOUT_CONTEXT=1 "$src/cmake/wine-run.sh" "$build" "$exe" --gtest_color=no \
    --gtest_filter=GLVertexBufferUpload.DataTextureTexels 2>&1)
rc=$?
[ $rc = 77 ] && exit 77
echo "$output"
if [ $rc = 0 ]; then
    echo "FAILED: the run without contexts answered success"
    exit 1
fi
if ! grep -q "live case(s) skipped without an OpenGL context (no OpenGL context: withheld for this run)" <<<"$output"; then
    echo "FAILED: the run without contexts did not say why it failed"
    exit 1
fi
echo "PASSED: the run without contexts failed with its reason"
