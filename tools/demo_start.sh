# Sourced by the demo scripts (tools/patch_demo.sh, tools/game_demo.sh) for
# their own set-up, which a new user needs no other step for.
#   demo_start SCRIPT FIRST_ARGUMENT TARGET... [-- ARGUMENT...]
# Unless FIRST_ARGUMENT is --run: refuses a checkout that the emulated PC
# cannot reach, installs what is missing and configures (tools/build-env.sh),
# builds the targets, copies a Wine prefix made earlier on this machine and
# starts SCRIPT again with --run, natively or, on a machine that cannot run
# 32-bit code, inside the emulated PC (which has no display of its own).
# The ARGUMENTs after "--" follow --run (paths among them must be absolute
# and reachable by the emulated PC).
# Needs $root and $build.
demo_start() {
    local script=$1 first=$2 targets=() arg
    shift 2
    if [ "$first" = "--run" ]; then
        return 0
    fi
    while [ $# -gt 0 ]; do
        arg=$1
        shift
        [ "$arg" = "--" ] && break
        targets+=("$arg")
    done
    . "$root/cmake/native32.sh"
    native32 || vm32_reachable "$root" "$build" || exit 2
    . "$root/tools/build-env.sh"
    cmake --build "$build" --target "${targets[@]}"
    "$root/cmake/wine-run.sh" "$build" --fetch-prefix
    if native32; then
        exec "$script" --run "$@"
    fi
    NOLVIX_BUILD_DIR="$build" DISPLAY= exec "$root/tools/vm32.sh" "$build" "$script" --run "$@"
}
