#!/bin/bash
# Builds and runs the benchmarks (not part of the tests).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
if [ "$1" != "--run" ]; then
    configure_args=(-DNOLVIX_TESTS=OFF -DNOLVIX_BENCH=ON)
    . "$root/tools/build-env.sh"
    cmake --build "$build"
    # A Wine prefix made earlier on this machine is copied, not made anew.
    "$root/cmake/wine-run.sh" "$build" --fetch-prefix
    . "$root/cmake/native32.sh"
    if ! native32 && [ -z "$NOLVIX_NO_VM" ]; then
        # This machine cannot run 32-bit code: the benchmarks run inside the
        # emulated PC, where every time is slower but each ratio still sets
        # two codes against each other in the same run.
        exec "$root/tools/vm32.sh" "$build" "$root/tools/bench.sh" --run
    fi
fi
"$root/cmake/wine-run.sh" "$build" --prepare
# The 3D scene's reference is Mesa's software OpenGL, held to one thread.
export LP_NUM_THREADS=1
for exe in "$build"/bench/*.exe; do
    echo "== $(basename "$exe")"
    set +e
    "$root/cmake/wine-run.sh" "$build" "$exe" | tee "${exe%.exe}.out"
    rc=${PIPESTATUS[0]}
    set -e
    [ "$rc" -eq 0 ] || echo "(not run: exit code $rc)"
done

# The XML reader's reference runs outside Wine: Python's xml.etree on the
# document the benchmark wrote, compared with the speed it printed.
xml_out="$build/bench/xml_read_bench.out"
xml_doc="$build/bench/xml_read_bench.xml"
if [ -f "$xml_doc" ] && grep -q '^ndescription_mb_per_s ' "$xml_out" 2>/dev/null; then
    echo "== xml.etree reference on the same document"
    if command -v python3 >/dev/null 2>&1; then
        ref=$(python3 "$root/bench/xml_etree_reference.py" "$xml_doc")
        echo "$ref"
        ours=$(awk '/^ndescription_mb_per_s /{print $2}' "$xml_out")
        theirs=$(echo "$ref" | awk '/^etree_mb_per_s /{print $2}')
        awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "  NDescription/xml.etree speed ratio: %.3f\n", a / b }'
        tree_out="$build/bench/xml_tree_bench.out"
        if grep -q '^kxml_read_mb_per_s ' "$tree_out" 2>/dev/null; then
            read_speed=$(awk '/^kxml_read_mb_per_s /{print $2}' "$tree_out")
            write_speed=$(awk '/^kxml_write_mb_per_s /{print $2}' "$tree_out")
            awk -v a="$read_speed" -v b="$theirs" 'BEGIN { printf "  KXMLDocument read/xml.etree speed ratio: %.3f\n", a / b }'
            awk -v a="$read_speed" -v b="$theirs" 'BEGIN { printf "xml-read/xml.etree: ratio %.3f\n", a / b }'
            awk -v a="$write_speed" -v b="$theirs" 'BEGIN { printf "  KXMLDocument write/xml.etree read speed ratio: %.3f\n", a / b }'
        fi
    else
        echo "(not run: python3 is not installed)"
    fi
fi

# The text codecs' reference runs outside Wine too: Python's csv module and
# binascii on the file the benchmark wrote.
codec_out="$build/bench/text_codec_bench.out"
codec_file="$build/bench/text_codec_bench.csv"
if [ -f "$codec_file" ] && grep -q '^csv_mb_per_s ' "$codec_out" 2>/dev/null; then
    echo "== csv and binascii reference on the same file"
    if command -v python3 >/dev/null 2>&1; then
        ref=$(python3 "$root/bench/text_codec_reference.py" "$codec_file")
        echo "$ref"
        for key in csv_mb_per_s hex_encode_mb_per_s hex_decode_mb_per_s; do
            ours=$(awk -v k="$key" '$1 == k {print $2}' "$codec_out")
            theirs=$(echo "$ref" | awk -v k="$key" '$1 == k {print $2}')
            awk -v k="$key" -v a="$ours" -v b="$theirs" \
                'BEGIN { printf "  %s ratio (engine/Python): %.3f\n", k, a / b }'
        done
    else
        echo "(not run: python3 is not installed)"
    fi
fi
