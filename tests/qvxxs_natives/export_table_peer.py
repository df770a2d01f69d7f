#!/usr/bin/env python3
"""The program's export table as the toolchain's objdump reads it against
the rows of the built-in tables in their source: every row exported under
its full name, and every native or factory export a row (the machine
tests' own Test_ natives aside).

usage: export_table_peer.py SOURCE_DIR PROGRAM.exe
Exit 0 when they agree, 1 when not, 77 when objdump is not installed.
"""
import re
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True

OBJDUMP = 'i686-w64-mingw32-objdump'
ROW = re.compile(r'\{L"(\w+)", &(nxs_nakedcall_|nxs_new_object_)(\w+)\}')
EXPORT = re.compile(r'\[\s*\d+\]\s+(?:\+base\[\s*\d+\]\s+\w+\s+)?(nxs_(?:nakedcall|new_object)_\w+)\s*$')


def main():
    source_dir, program = sys.argv[1], sys.argv[2]
    if shutil.which(OBJDUMP) is None:
        print(OBJDUMP + ' is not installed')
        return 77
    with open(source_dir + '/common/qvxxs/natives/nxs_builtin_native_table.cpp', encoding='utf-8') as table:
        rows = set()
        for name, prefix, function in ROW.findall(table.read()):
            if name != function:
                print('row %s names the function %s%s' % (name, prefix, function))
                return 1
            rows.add(prefix + name)
    dump = subprocess.run([OBJDUMP, '-p', program], check=True, capture_output=True, text=True).stdout
    exports = set()
    for line in dump.splitlines():
        match = EXPORT.search(line)
        if match and not match.group(1).startswith('nxs_nakedcall_Test_'):
            exports.add(match.group(1))
    faults = ['not exported: ' + name for name in sorted(rows - exports)]
    faults += ['exported without a row: ' + name for name in sorted(exports - rows)]
    for fault in faults:
        print(fault)
    print('%d rows, %d exports, %d faults' % (len(rows), len(exports), len(faults)))
    return 1 if faults or not rows else 0


if __name__ == '__main__':
    sys.exit(main())
