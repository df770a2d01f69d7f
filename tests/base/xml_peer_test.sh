#!/bin/bash
# Agreement with a peer: XML files that Debian packages install are read by
# the description tree (xml_peer_dump.exe under Wine) and by Python's
# xml.etree (xml_peer_dump.py); both dumps must be equal.
#   xml_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Files that are not installed are skipped; exit 77 (skipped) when none is,
# when python3 is missing or when Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"

# Varied documents: namespaces, comments, document type declarations with
# and without an internal subset, mixed Latin, Cyrillic, CJK and other
# scripts, deep nesting and long flat lists.  The first eight come with the
# packages tools/setup.sh installs; the others are common on a Debian system.
# The description format is XML-like, not XML: it has no single-quoted
# attribute values, no &apos;, no hexadecimal character references, no CDATA
# sections and only the encodings of the engine's documents, so the files
# chosen use none of these.
files=(
    /usr/share/X11/xkb/rules/base.xml
    /usr/share/X11/xkb/rules/base.extras.xml
    /usr/share/cmake-3.25/Templates/MSBuild/nasm.xml
    /usr/share/metainfo/org.winehq.wine.appdata.xml
    /usr/share/xml/iso-codes/iso_4217.xml
    /usr/share/xml/iso-codes/iso_639-5.xml
    /usr/share/xml/iso-codes/iso_15924.xml
    /usr/share/xml/iso-codes/iso_3166-1.xml
    /usr/share/gdb/syscalls/i386-linux.xml
    /usr/share/glib-2.0/schemas/org.gnome.desktop.interface.gschema.xml
    /usr/share/glib-2.0/schemas/org.gnome.desktop.enums.xml
    /usr/share/xml/schema/xml-core/catalog.xml
    /usr/share/xml/polkit-1/catalog.xml
    /usr/share/metainfo/org.freedesktop.appstream.cli.metainfo.xml
    /usr/share/doc/libxmlsec1-dev/examples/sign3-res.xml
    /usr/share/maven-repo/org/apache/maven/maven-parent/35/maven-parent-35-site.xml
    /usr/share/dbus-1/interfaces/org.freedesktop.PackageKit.xml
)

peer_require_python
work="${XML_PEER_WORK:-$build/tests/base/xml_peer}"
peer_fresh_dir "$work"

present=()
# XML_PEER_EXCLUDE: files (space-separated) outside the subset the reader
# under test accepts.
for f in "${files[@]}"; do
    if [[ " ${XML_PEER_EXCLUDE:-} " == *" $f "* ]]; then
        echo "outside the reader's subset, skipped: $f"
    elif [ -f "$f" ]; then
        present+=("$f")
    else
        echo "not installed, skipped: $f"
    fi
done
if [ ${#present[@]} -eq 0 ]; then
    echo "SKIPPED: none of the XML files is installed"
    exit $PEER_SKIP
fi

failed=0
args=()
for i in "${!present[@]}"; do
    f=${present[$i]}
    if ! python3 "$src/tests/base/xml_peer_dump.py" "$f" > "$work/$i.etree"; then
        echo "FAILED: xml.etree cannot read $f"
        failed=1
    fi
    # Wine's drive Z: is the Unix root.
    args+=("Z:$f" "Z:$work/$i.tree")
done

peer_run_helper "$src" "$build" "$helper" "${args[@]}"

for i in "${!present[@]}"; do
    f=${present[$i]}
    if [ ! -f "$work/$i.tree" ]; then
        echo "FAILED: the description tree did not read $f"
        failed=1
    elif ! cmp -s "$work/$i.etree" "$work/$i.tree"; then
        echo "FAILED: the dumps of $f differ (xml.etree first):"
        diff -u "$work/$i.etree" "$work/$i.tree" | head -n 40
        failed=1
    else
        echo "agree ($(wc -l < "$work/$i.tree") lines): $f"
    fi
done
peer_finish $failed xml_peer_dump
