#!/bin/bash
# Agreement with a peer: the picture of picture/render_buffer_picture.vn
# (the RenderBufferPicture case of velnor_classlib_tests under Wine: a
# script-built RenderBuffer replayed by the software renderer, and by the
# OpenGL renderer on a hidden window where OpenGL can be had) against the
# picture render_buffer_picture_peer.py computes with numpy.
#   render_buffer_picture_peer_test.sh SOURCE_DIR BUILD_DIR TESTS_EXE
# Exit 77 (skipped) when numpy or Pillow is not installed or when Wine
# cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_numpy
peer_require_pillow
work="$build/tests/velnor_classlib/render_buffer_picture_peer.$$"
peer_fresh_dir "$work"
# Wine's drive Z: is the Unix root.
export CLASSLIB_PICTURE_DUMP="Z:$work"
peer_run_helper "$src" "$build" "$helper" --gtest_filter=RenderBufferPicture.*
failed=1
if [ -f "$work/render_buffer.png" ]; then
    "$peer_python" "$src/tests/velnor_classlib/render_buffer_picture_peer.py" "$work" "$src"
    failed=$?
fi
[ $failed -eq 0 ] && rm -rf "$work"
peer_finish $failed velnor_classlib_tests
