#!/bin/bash
# Agreement with a peer: jit_peer_dump.exe (under Wine) writes code fragments
# of the JIT's x86 assembler with the instruction text they are meant to be;
# jit_peer.py assembles the text with the toolchain's assembler, compares
# the bytes, and reads the emitted bytes back with its disassembler.
#   jit_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 or the binutils are missing or when Wine
# cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_python
tools=()
for tool in as objcopy objdump; do
    if ! command -v "i686-w64-mingw32-$tool" >/dev/null 2>&1; then
        echo "SKIPPED: i686-w64-mingw32-$tool is not installed"
        exit $PEER_SKIP
    fi
    tools+=("i686-w64-mingw32-$tool")
done
work="$build/tests/qvxxs/jit_peer"
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" "Z:$work/fragments.txt"
failed=1
if [ -f "$work/fragments.txt" ]; then
    python3 "$src/tests/qvxxs/jit_peer.py" "$work/fragments.txt" "$work" "${tools[@]}"
    failed=$?
fi
peer_finish $failed jit_peer_dump
