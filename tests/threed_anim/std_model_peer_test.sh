#!/bin/bash
# Agreement with a peer: std_model_peer_dump.exe (under Wine) writes the
# engine's standard model files for seeded models with their dumps;
# tools/model_files.py (struct alone) checks every file's layout and reads
# it to the same dump, then writes files of its own for the same models
# (chunks shuffled, padding chunks, reserved words set), which the helper
# reads back to the same dumps.  A skinned model's bone section is read
# with the peer's tables and its XML sections with xml.etree, against the
# engine's bone dump.  The XML model files of seeded models and of the
# skinned model are read with xml.etree against the engine's dumps and
# their PNG textures with Pillow against the engine's pixels
# (xml_model_peer.py, where a python3 with Pillow is found); the peer's
# own XML files (blocks as attributes, sections shuffled, unknown
# elements) read back to the same dumps.  Then, where a python3 with numpy is
# found, the builder's SmoothNormals on seeded meshes against numpy's
# normalised face-normal sums (std_model_smooth_check.py), and older
# binary model files the peer writes against numpy's triangulation of
# their fans (older_model_check.py), and documents of the outside
# package's XML export (tools/shade_xml_fixtures.py, with Pillow).
#   std_model_peer_test.sh SOURCE_DIR BUILD_DIR HELPER_EXE
# Exit 77 (skipped) when python3 is missing or when Wine cannot run here.
set -u
src=$1
build=$2
helper=$3
. "$src/tests/support/peer_test.sh"
peer_require_python
work="$build/tests/threed_anim/std_model_peer"
count=50
peer=$src/tools/model_files.py
peer_fresh_dir "$work"
peer_run_helper "$src" "$build" "$helper" write "Z:$work" $count
failed=0
[ $peer_rc -eq 0 ] || { echo "FAILED: the engine's files could not be written"; failed=1; }
: > "$work/peer_files.txt"
for n in $(seq 1 $count); do
    if [ $failed -eq 0 ] && ! python3 "$peer" check "$work/eng_$n.mdfx" "$work/eng_$n.json"; then
        failed=1
    fi
    python3 "$peer" write "$work/eng_$n.json" "$work/peer_$n.mdfx" $n "$work/eng_$n.mdfx" || failed=1
    echo "peer_$n.mdfx" >> "$work/peer_files.txt"
done
if [ $failed -eq 0 ]; then
    peer_run_helper "$src" "$build" "$helper" read "Z:$work"
    [ $peer_rc -eq 0 ] || { echo "FAILED: the peer's files could not be read"; failed=1; }
    for n in $(seq 1 $count); do
        if ! python3 - "$work/eng_$n.json" "$work/peer_$n.mdfx.json" <<'PY'
import json, sys
def canon(d):
    for key in ('groups', 'morphs', 'divisions'):
        d[key] = sorted(d[key], key=lambda e: json.dumps(e, sort_keys=True))
    return d
a, b = (json.load(open(p, encoding='utf-8')) for p in sys.argv[1:3])
# A mesh outside the library is not in the file.
a['meshes'] = [m for m in a['meshes'] if m['material'] is not None]
sys.exit(0 if b is not None and canon(a) == canon(b) else 1)
PY
        then
            echo "FAILED: peer_$n.mdfx reads to another model"
            failed=1
        fi
    done
fi
if [ $failed -eq 0 ]; then
    peer_run_helper "$src" "$build" "$helper" bones "Z:$work"
    [ $peer_rc -eq 0 ] || { echo "FAILED: the skinned model could not be written"; failed=1; }
    if [ $failed -eq 0 ] && ! python3 "$peer" bones "$work/skin.mdfx" "$work/skin.json"; then
        echo "FAILED: the bone sections differ from the engine's dump"
        failed=1
    fi
fi
pil_python=
for candidate in python3 /usr/bin/python3; do
    if "$candidate" -c 'import PIL' >/dev/null 2>&1; then
        pil_python=$candidate
        break
    fi
done
xml_count=8
if [ $failed -eq 0 ] && [ -n "$pil_python" ]; then
    peer_run_helper "$src" "$build" "$helper" xml "Z:$work" $xml_count
    [ $peer_rc -eq 0 ] || { echo "FAILED: the XML model files could not be written"; failed=1; }
    if [ $failed -eq 0 ] && ! "$pil_python" "$src/tests/threed_anim/xml_model_peer.py" check "$work" $xml_count; then
        failed=1
    fi
    if [ $failed -eq 0 ]; then
        "$pil_python" "$src/tests/threed_anim/xml_model_peer.py" write "$work" $xml_count || failed=1
        peer_run_helper "$src" "$build" "$helper" xmlread "Z:$work" $xml_count
        [ $peer_rc -eq 0 ] || { echo "FAILED: the peer's XML files could not be read"; failed=1; }
    fi
    for n in $(seq 0 $xml_count); do
        [ $failed -eq 0 ] || break
        if ! python3 - "$work/xml_$n.json" "$work/peer_$n.json" <<'PY'
import json, sys
a, b = (json.load(open(p, encoding='utf-8')) for p in sys.argv[1:3])
sys.exit(0 if b is not None and a['model'] == b['model'] and a['bones'] == b['bones'] else 1)
PY
        then
            echo "FAILED: peer_$n.xmlmdf reads to another model"
            failed=1
        fi
    done
fi
peer_find_numpy
if [ $failed -eq 0 ] && [ -n "$peer_python" ]; then
    peer_run_helper "$src" "$build" "$helper" smooth "Z:$work" 100
    [ $peer_rc -eq 0 ] || { echo "FAILED: the smoothed meshes could not be written"; failed=1; }
    if [ $failed -eq 0 ] && ! "$peer_python" "$src/tests/threed_anim/std_model_smooth_check.py" "$work" 100; then
        echo "FAILED: SmoothNormals differs from numpy"
        failed=1
    fi
fi
# Older binary model files written from their byte tables, read by the
# engine, against numpy's fan triangulation and winding fix.
if [ $failed -eq 0 ] && [ -n "$peer_python" ]; then
    older="$work/older"
    mkdir -p "$older"
    : > "$older/peer_files.txt"
    for n in $(seq 1 30); do
        python3 "$peer" write-older $n "$older/older_$n.mdf" || failed=1
        echo "older_$n.mdf" >> "$older/peer_files.txt"
    done
    peer_run_helper "$src" "$build" "$helper" read "Z:$older"
    [ $peer_rc -eq 0 ] || { echo "FAILED: the older files could not be read"; failed=1; }
    if [ $failed -eq 0 ] && ! "$peer_python" "$src/tests/threed_anim/older_model_check.py" "$older" 30; then
        echo "FAILED: the older files read to other meshes than numpy's"
        failed=1
    fi
fi
# Documents of the outside package's XML export written from its element
# lists (Pillow's images beside them), read by the export loader, against
# numpy's transformed points, fans, texel coordinates and face normals.
if [ $failed -eq 0 ] && [ -n "$peer_python" ] && "$peer_python" -c 'import PIL' >/dev/null 2>&1; then
    shade="$work/shade"
    mkdir -p "$shade"
    "$peer_python" "$src/tools/shade_xml_fixtures.py" write "$shade" 20 || failed=1
    peer_run_helper "$src" "$build" "$helper" shade "Z:$shade" 20
    [ $peer_rc -eq 0 ] || { echo "FAILED: the export documents could not be read"; failed=1; }
    if [ $failed -eq 0 ] && ! "$peer_python" "$src/tools/shade_xml_fixtures.py" check "$shade" 20; then
        echo "FAILED: the export documents read to other meshes than numpy's"
        failed=1
    fi
fi
peer_finish $failed std_model_peer_dump
