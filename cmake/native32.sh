# Sourced by the runners: tells whether this machine executes 32-bit x86
# code itself.  Some virtual machines offer no 32-bit code segment; there
# every 32-bit program fails with "Exec format error", Wine's loader too.  An
# emulator registered for such programs does not count: Wine does not come up
# under a user-mode emulator in any useful time.
native32() {
    [ -x /lib/ld-linux.so.2 ] || return 1
    for f in /proc/sys/fs/binfmt_misc/*; do
        case "$f" in */register|*/status) continue ;; esac
        [ -f "$f" ] || continue
        if grep -q '^enabled' "$f" && grep -q 'interpreter .*qemu-i386' "$f"; then
            return 1
        fi
    done
    /lib/ld-linux.so.2 --version >/dev/null 2>&1
}
