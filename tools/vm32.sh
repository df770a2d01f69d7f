#!/bin/bash
# Runs a command inside a small virtual machine that executes 32-bit x86 code,
# for machines whose own processor mode cannot (see cmake/native32.sh).
#   tools/vm32.sh DIR COMMAND [ARGUMENTS...]
# The machine is QEMU's software-emulated PC with Debian's kernel; its root
# file system is this machine's own, shared read-write, so the command sees
# the same programs, paths and build folder.  /tmp, /run and /dev/shm are the
# guest's own.  DIR (which must not lie under /tmp) receives the run's files
# in DIR/.vm32; the command runs in DIR and its exit code is returned.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(cd "$1" && pwd); shift
. "$root/cmake/native32.sh"
vm32_reachable "$dir" || exit 2

cache="${NOLVIX_VM_CACHE:-/var/cache/nolvix-vm}"
# The start-up image's name carries its version: a changed image is made anew.
initrd=initrd-2.gz
SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi

# Kernel and start-up image, made once from Debian's kernel package: the
# start-up image holds busybox, the 9P file-system modules and the init below.
prepare() {
    [ -f "$cache/vmlinuz" ] && [ -f "$cache/$initrd" ] && return 0
    $SUDO mkdir -p "$cache"
    $SUDO chmod 777 "$cache"
    work=$(mktemp -d)
    pkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
    [ -n "$pkg" ] || { echo "vm32: no kernel package found" >&2; return 1; }
    (cd "$work" && apt-get download "$pkg" >/dev/null 2>&1) || { echo "vm32: cannot download $pkg" >&2; return 1; }
    dpkg-deb -x "$work"/linux-image-*.deb "$work/k"
    kmods=$(echo "$work"/k/lib/modules/*/kernel)
    mkdir -p "$work/i/bin" "$work/i/mods" "$work/i/proc" "$work/i/sys" "$work/i/dev" "$work/i/newroot"
    cp /bin/busybox "$work/i/bin/busybox"
    for m in drivers/virtio/virtio_ring drivers/virtio/virtio \
             drivers/virtio/virtio_pci_modern_dev drivers/virtio/virtio_pci_legacy_dev \
             drivers/virtio/virtio_pci net/9p/9pnet net/9p/9pnet_virtio \
             fs/netfs/netfs fs/fscache/fscache fs/9p/9p fs/fuse/fuse fs/fuse/virtiofs; do
        # Modules the kernel has built in are not in its package.
        [ -f "$kmods/$m.ko" ] && cp "$kmods/$m.ko" "$work/i/mods/" || true
    done
    cat > "$work/i/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci \
         9pnet 9pnet_virtio netfs fscache 9p fuse virtiofs; do
    insmod /mods/$m.ko || echo "vm32 guest: cannot load $m"
done
fs=$(sed -n 's/.*vm32fs=\([^ ]*\).*/\1/p' /proc/cmdline)
if [ "$fs" = virtiofs ]; then
    mount -t virtiofs host /newroot
else
    mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose,access=any host /newroot
fi
if [ $? = 0 ]; then
    mount -t proc proc /newroot/proc
    mount -t sysfs sys /newroot/sys
    mount -t devtmpfs dev /newroot/dev
    mkdir -p /newroot/dev/pts /newroot/dev/shm
    mount -t devpts devpts /newroot/dev/pts
    mount -t tmpfs tmpfs /newroot/dev/shm
    mount -t tmpfs tmpfs /newroot/tmp
    mount -t tmpfs tmpfs /newroot/run
    script=$(sed -n 's/.*vm32script=\([^ ]*\).*/\1/p' /proc/cmdline)
    chroot /newroot /bin/sh -c "ip link set lo up 2>/dev/null; /bin/sh $script"
else
    echo "vm32 guest: cannot mount the host's file system"
fi
sync
poweroff -f
INIT
    chmod +x "$work/i/init"
    (cd "$work/i" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1 > "$work/initrd.gz")
    cp "$work"/k/boot/vmlinuz-* "$cache/vmlinuz.tmp" && mv "$cache/vmlinuz.tmp" "$cache/vmlinuz"
    cp "$work/initrd.gz" "$cache/initrd.tmp" && mv "$cache/initrd.tmp" "$cache/$initrd"
    rm -rf "$work"
}
prepare

run="$dir/.vm32"
rm -rf "$run"
mkdir -p "$run"
{
    echo "export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    echo "export HOME=${HOME:-/root}"
    echo "export NOLVIX_VM32=1"
    # Settings of the project's own and of the test tools pass through.
    env | grep -E '^(NOLVIX_|CTEST_|GTEST_|CCACHE_)' | sed "s/'/'\\\\''/g; s/=/='/; s/\$/'/; s/^/export /" || true
    printf 'cd %q || exit 1\n' "$dir"
    printf '%q ' "$@"
    printf '>%q 2>&1 </dev/null\n' "$run/out.log"
    printf 'echo $? >%q\n' "$run/rc"
} > "$run/cmd.sh"
: > "$run/out.log"

# NOLVIX_VM_CPUS and NOLVIX_VM_MEM (MiB) size the guest, so that several
# emulated PCs can share one machine.
cpus=${NOLVIX_VM_CPUS:-$(nproc)}; [ -z "$NOLVIX_VM_CPUS" ] && [ "$cpus" -gt 4 ] && cpus=4
mem=${NOLVIX_VM_MEM:-$(awk '/MemAvailable/ {print int($2/1024/2)}' /proc/meminfo)}
[ -z "$NOLVIX_VM_MEM" ] && [ "$mem" -gt 8192 ] && mem=8192
[ "$mem" -lt 1024 ] && mem=1024

tail -n +1 -F "$run/out.log" 2>/dev/null &
tailpid=$!
# Under software emulation the guest's SMAP and protection-key checks
# misfire on the return from Wine's 32-bit context switches, so the
# processor model leaves both out.
set +e
# The host's file system reaches the guest by virtio-9p, or by virtio-fs
# (NOLVIX_VM_FS=virtiofs) through QEMU's own file server, which needs the
# guest's memory shared with it.
fsopts=(-fsdev local,id=hostroot,path=/,security_model=passthrough,multidevs=remap
        -device virtio-9p-pci,fsdev=hostroot,mount_tag=host)
fskind=9p
vfsd=/usr/lib/qemu/virtiofsd
vfspid=""
if [ "${NOLVIX_VM_FS:-9p}" = virtiofs ] && [ -x "$vfsd" ]; then
    sock="$run/virtiofs.sock"
    "$vfsd" --socket-path="$sock" -o source=/ -o cache=auto -o sandbox=chroot \
        >"$run/virtiofsd.log" 2>&1 </dev/null &
    vfspid=$!
    for _ in $(seq 1 100); do [ -S "$sock" ] && break; sleep 0.05; done
    fsopts=(-object "memory-backend-memfd,id=mem,size=${mem}M,share=on" -numa node,memdev=mem
            -chardev "socket,id=vfs,path=$sock" -device vhost-user-fs-pci,queue-size=1024,chardev=vfs,tag=host)
    fskind=virtiofs
fi
timeout "${NOLVIX_VM_TIMEOUT:-3600}" qemu-system-x86_64 \
    -accel tcg,thread=multi -cpu max,pku=off,smap=off -smp "$cpus" -m "$mem" \
    -nographic -no-reboot -nic none \
    -kernel "$cache/vmlinuz" -initrd "$cache/$initrd" \
    -append "console=ttyS0 quiet panic=-1 vm32fs=$fskind vm32script=$run/cmd.sh" \
    "${fsopts[@]}" \
    > "$run/console.log" 2>&1 </dev/null
qrc=$?
[ -n "$vfspid" ] && kill "$vfspid" 2>/dev/null
set -e
sleep 1
kill "$tailpid" 2>/dev/null || true
wait "$tailpid" 2>/dev/null || true
if [ ! -s "$run/rc" ]; then
    echo "vm32: the command did not finish in the virtual machine (qemu exit $qrc); its console:" >&2
    tail -n 40 "$run/console.log" >&2
    exit 1
fi
exit "$(cat "$run/rc")"
