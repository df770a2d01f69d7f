#!/bin/bash
# Checks the changed lines of C++ files against .clang-format, the tree's
# dominant style; the rest of each file is left as it is (there is no
# tree-wide reformat).
#   tools/check_format.sh [BASE]   lines changed since BASE (default: where
#                                  this branch left main), committed or not
#   tools/check_format.sh --fix [BASE]   reformats those lines in place
# Exit code 0 when the changed lines are in style (on main itself nothing has
# changed), 77 outside a git checkout.  Needs Debian's clang-format
# (clang-format-diff).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    echo "check_format: not a git checkout, nothing to compare" >&2
    exit 77
fi
fix=
if [ "$1" = "--fix" ]; then fix=-i; shift; fi
base=${1:-$(git merge-base HEAD main 2>/dev/null || echo HEAD)}
diff_tool=$(command -v clang-format-diff || command -v clang-format-diff-14 || true)
if [ -z "$diff_tool" ]; then
    echo "check_format: clang-format-diff is not installed (Debian's clang-format)" >&2
    exit 2
fi
# Generated tables and fixture data keep their own layout.
changes=$(git diff -U0 --no-color "$base" -- '*.cpp' '*.h' ':!base/nsl_charcode_tables.cpp' ':!tests/*_data.h')
out=$(printf '%s\n' "$changes" | "$diff_tool" -p1 $fix)
if [ -n "$out" ]; then
    printf '%s\n' "$out"
    echo "check_format: the lines above are out of style (tools/check_format.sh --fix reformats them)" >&2
    exit 1
fi
echo "check_format: changed lines are in style"
