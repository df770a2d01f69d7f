# Sourced by the runners: tells whether this machine executes 32-bit x86
# code itself.  Some virtual machines offer no 32-bit code segment; there
# every 32-bit program fails with "Exec format error", Wine's loader too.  An
# emulator registered for such programs does not count: Wine does not come up
# under a user-mode emulator in any useful time.  When it cannot, native32
# leaves the reason in native32_why.  NOLVIX_LOADER32 names the 32-bit loader
# that is tried (/lib/ld-linux.so.2, Wine's own); the runner's test points it
# at a file that is no program, to see a guest that cannot run 32-bit code.
native32() {
    local loader=${NOLVIX_LOADER32:-/lib/ld-linux.so.2} f out
    native32_why=""
    if [ ! -x "$loader" ]; then
        native32_why="there is no 32-bit loader $loader"
        return 1
    fi
    for f in /proc/sys/fs/binfmt_misc/*; do
        case "$f" in */register|*/status) continue ;; esac
        [ -f "$f" ] || continue
        if grep -q '^enabled' "$f" && grep -q 'interpreter .*qemu-i386' "$f"; then
            native32_why="32-bit programs are handed to the user-mode emulator qemu-i386"
            return 1
        fi
    done
    if ! out=$(export LC_ALL=C; "$loader" --version 2>&1 >/dev/null); then
        out=${out##*$'\n'}
        native32_why="the 32-bit loader $loader cannot run: ${out##*: }"
        return 1
    fi
}

# Refuses folders that the emulated PC of tools/vm32.sh cannot reach: the
# guest has a /tmp of its own.  Scripts that will need the emulated PC call it
# with the checkout and its build folder first, before anything is installed
# or built.
vm32_reachable() {
    local dir
    for dir in "$@"; do
        case "$(readlink -m "$dir")" in
        /tmp|/tmp/*)
            echo "vm32: $dir lies under /tmp, which the emulated PC does not share:" \
                 "put the checkout and its build folder elsewhere (for example under your home folder)" >&2
            return 1 ;;
        esac
    done
}
