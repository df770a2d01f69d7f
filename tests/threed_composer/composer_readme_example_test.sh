#!/bin/bash
# The composer README's example program (built from the README's text) on a
# document of two compositions: it lists both and saves an archive that
# holds the document.
#   composer_readme_example_test.sh SOURCE_DIR BUILD_DIR EXAMPLE_EXE
# Exit 77 (skipped) when Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
work="$build/tests/threed_composer/composer_readme_example"
peer_fresh_dir "$work"
cat > "$work/scene.xml" <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<scene><compositions><composition id="main"><space id=""/></composition><composition id="title"><space id=""/></composition></compositions></scene>
XML
out=$(peer_run_helper "$src" "$build" "$helper" "Z:$work/scene.xml" "Z:$work/scene.xmlprs"; echo "rc=$peer_rc")
echo "$out"
failed=0
echo "$out" | grep -qx 'rc=0' || failed=1
echo "$out" | tr -d '\r' | grep -qx 'main' || failed=1
echo "$out" | tr -d '\r' | grep -qx 'title' || failed=1
if ! [ -s "$work/scene.xmlprs" ] || ! grep -q '__default.xmlprs' "$work/scene.xmlprs"; then
    echo "FAILED: no archive holding the document was written"
    failed=1
fi
[ $failed -eq 0 ] && rm -rf "$work"
exit $failed
