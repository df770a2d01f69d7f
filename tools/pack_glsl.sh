#!/bin/bash
# Regenerates the packed source of the GLSL source library,
# common/kovaragl/opengl/kgl_glsl_pieces.cpp, from the texts in
# common/kovaragl/opengl/glsl with the engine's own Qorda-N encoder (the
# codec is built for the engine's 32-bit Windows target only, so the packer
# runs under Wine).  Run it after changing a text and commit both; the
# OpenGL tests decode every packed piece back to its text.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build="${NOLVIX_BUILD_DIR:-$root/build}"
. "$root/tools/build-env.sh"
cmake --build "$build" --target glsl_pack

glsl="Z:${root//\//\\}\\common\\kovaragl\\opengl\\glsl"
output="Z:${root//\//\\}\\common\\kovaragl\\opengl\\kgl_glsl_pieces.cpp"
command=(bash -c '"$0" "$1" --prepare && exec "$0" "$@"'
         "$root/cmake/wine-run.sh" "$build" "$build/tools/glsl_pack/glsl_pack.exe" "$glsl" "$output")
. "$root/cmake/native32.sh"
if native32; then
    exec "${command[@]}"
fi
exec "$root/tools/vm32.sh" "$build" "${command[@]}"
