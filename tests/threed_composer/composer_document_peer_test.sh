#!/bin/bash
# Composition documents against host peers: composer_document_peer.py
# writes a document with an import, styles, compositions and assets in
# three folder levels (names differing only in ASCII case), has
# composer_document_peer.exe (under Wine) save it plain and as archives and
# load it again, compares the documents in canonical XML and the assets
# with their sources, lists and extracts the archives with qarc, loads a
# document qarc packed, and loads a document and its import served by
# python3 -m http.server on 127.0.0.1.
#   composer_document_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE QARC_EXE
# Exit 77 (skipped) when python3 is missing or when Wine cannot run here.
set -u
src=$1
build=$2
. "$src/tests/support/peer_test.sh"
peer_require_python
work="$build/tests/threed_composer/composer_document_peer"
peer_fresh_dir "$work"
python3 "$src/tests/threed_composer/composer_document_peer.py" "$src" "$build" "$3" "$4" "$work"
