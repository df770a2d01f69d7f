#!/bin/bash
# Round trip of composer item elements: tools/gen_composer_items.py writes
# documents of 200 item elements (spaces with children, controllers,
# sequencers of every type, unknown children, styles) with the form the
# serializers must write back, composer_roundtrip.exe (under Wine) reads
# and writes them, and the script compares both in canonical XML.
#   composer_roundtrip_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 is missing or when Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_generate_and_compare "$src" "$build" "$helper" composer_roundtrip "$src/tools/gen_composer_items.py" \
    "$build/tests/threed_composer/composer_roundtrip" 2 xml "composer item documents"
