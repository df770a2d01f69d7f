#!/bin/bash
# Agreement with a host peer on the form style readers: every style of a
# "system.inf" made by legacy_form_peer_dump.exe (under Wine) is read by
# the reader of its tag, and legacy_form_peer.py reads the same XML by the
# readers' rules and compares the records field by field, the diagnostics
# included; the page built from it is compared with its XML (sprite tree)
# and with numpy's composition of its opaque pieces (picture), its text
# controls (static text, button, text edit, list view) drawn in the box
# font of the UI tests within 1 per channel of the coverage passes of
# legacy_ui_peer.py.
#   legacy_form_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 or numpy is missing or Wine cannot run.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"

peer_require_numpy
work="$build/tests/legacy/legacy_form_peer"
peer_fresh_dir "$work"
failed=0
peer_run_helper "$src" "$build" "$helper" "Z:$work"
if [ $peer_rc -eq 0 ]; then
    "$peer_python" "$src/tests/legacy/legacy_form_peer.py" "$work" || failed=1
fi
peer_finish $failed legacy_form_peer_dump
