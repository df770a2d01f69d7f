#!/bin/sh
# Installs everything the build and the tests need on a Debian machine.
# Idempotent: when every tool is present it only checks and returns.
set -e

need_pkgs() {
    missing=""
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            missing="$missing $p"
        fi
    done
    echo "$missing"
}

PKGS="g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev \
wine wine32:i386 wine64 xvfb xauth cmake ninja-build ccache googletest locales \
libgl1-mesa-dri:i386 libglx-mesa0:i386 libgl1:i386 fonts-ipafont-gothic \
gstreamer1.0-plugins-base:i386 gstreamer1.0-plugins-good:i386 \
nlohmann-json3-dev libtinygltf-dev libstb-dev libglm-dev libz-mingw-w64-dev alsa-utils python3 \
clang-format git icoutils python3-pil python3-pefile python3-numpy python3-scipy python3-shapely python3-mapbox-earcut \
imagemagick sox ffmpeg glslang-tools admesh assimp-utils openscad"

SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi

if ! dpkg --print-foreign-architectures | grep -q i386; then
    $SUDO dpkg --add-architecture i386
    UPDATED=0
fi

MISSING=$(need_pkgs $PKGS)
if [ -n "$MISSING" ]; then
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends $MISSING
fi

# A machine that cannot execute 32-bit x86 code runs the tests inside a small
# emulated PC instead (tools/vm32.sh).
. "$(dirname "$0")/../cmake/native32.sh"
if ! native32; then
    MISSING=$(need_pkgs qemu-system-x86 busybox-static)
    if [ -n "$MISSING" ]; then
        export DEBIAN_FRONTEND=noninteractive
        $SUDO apt-get install -y -q --no-install-recommends $MISSING
    fi
fi

# Wine takes its ANSI code page from the Unix locale; the engine assumes 932.
if ! locale -a 2>/dev/null | grep -qi '^ja_JP.utf8$'; then
    $SUDO localedef -i ja_JP -c -f UTF-8 ja_JP.UTF-8 || true
fi

