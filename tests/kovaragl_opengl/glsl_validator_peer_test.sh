#!/bin/bash
# Agreement with a peer compiler: glsl_stage_dump.exe (under Wine) writes
# the stage texts of the default shader's builds over a spread of the
# texture switch sets (NOLVIX_GLSL_ALL=1: the full product) times the
# variants and version lines, and the reference front end glslangValidator
# (Debian's glslang-tools) checks them: about 300 evenly spread texts, or
# every one with NOLVIX_GLSL_ALL=1.
#   glsl_validator_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when glslangValidator is missing or Wine cannot run.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
if ! command -v glslangValidator >/dev/null 2>&1; then
    echo "SKIPPED: glslangValidator is not installed (tools/setup.sh installs glslang-tools)"
    exit $PEER_SKIP
fi
work="$build/tests/kovaragl_opengl/glsl_validator"
peer_fresh_dir "$work"
all=
[ "${NOLVIX_GLSL_ALL:-0}" = "1" ] && all=all
peer_run_helper "$src" "$build" "$helper" "Z:${work//\//\\}" $all
# No process substitution: the emulated PC's /dev has no /dev/fd.
mapfile -t files <<< "$(cd "$work" && ls | grep -v '^e' | sort -n)"
# The effect shaders' texts are few: every one is checked.
mapfile -t effects <<< "$(cd "$work" && ls | grep '^e' | sort)"
total=${#files[@]}
if [ "$total" -lt 50 ]; then
    echo "FAILED: only $total stage texts were written"
    exit 1
fi
step=1
if [ "${NOLVIX_GLSL_ALL:-0}" != "1" ]; then
    step=$(( total / 300 ))
    [ $step -lt 1 ] && step=1
fi
selected=()
for (( i = 0; i < total; i += step )); do
    selected+=("$work/${files[$i]}")
done
if [ ${#effects[@]} -lt 20 ] || [ -z "${effects[0]}" ]; then
    echo "FAILED: only ${#effects[@]} effect stage texts were written"
    exit 1
fi
for effect in "${effects[@]}"; do
    selected+=("$work/$effect")
done
failed=0
log="$work/validator.log"
: > "$log"
printf '%s\n' "${selected[@]}" | xargs -n 32 glslangValidator >> "$log" 2>&1 || failed=1
if grep -q "ERROR" "$log"; then
    failed=1
    grep -B1 "ERROR" "$log" | head -40
fi
echo "checked ${#selected[@]} of $total stage texts"
peer_finish $failed glsl_stage_dump
