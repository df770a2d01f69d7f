#!/usr/bin/env python3
"""Fails on any name in the engine's code that is one of mingw-w64's A/W
macros (GetClassName for GetClassNameA/GetClassNameW, and so on) and that the
project's Win32 header does not undefine: such a macro would rename an engine
method wherever <windows.h> (or the header defining it) is seen.

usage: check_win32_macros.py SOURCE_DIR AREA_GRAPH [MACROS]
       check_win32_macros.py --list MINGW_INCLUDE > MACROS

MACROS is a list of the macro names, one a line, made once by --list from
mingw-w64's headers (reading them all takes minutes in the emulated PC);
without it the headers under /usr/share/mingw-w64/include are read.

The engine's files are those of the areas in AREA_GRAPH (see
check_layers.py); the undefined names are the #undef lines of
base/nsl_win32.h.  Comments and string literals are not names.
"""
import os
import re
import sys

MACRO_AW = re.compile(r'^\s*#\s*define\s+([A-Za-z_]\w*)\s+__MINGW_NAME_U?AW\(\s*\1\s*\)')
MACRO_PLAIN = re.compile(r'^\s*#\s*define\s+([A-Za-z_]\w*)\s+\1[AW]\s*$')
UNDEF = re.compile(r'^\s*#\s*undef\s+(\w+)', re.M)
COMMENT_OR_STRING = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
NAME = re.compile(r'\b[A-Za-z_]\w*\b')
SOURCE = re.compile(r'\.(h|hpp|inl|cpp)$')


def aw_macros(include):
    names = set()
    for folder, _, files in os.walk(include):
        for name in files:
            with open(os.path.join(folder, name), encoding='latin-1') as header:
                for line in header:
                    match = MACRO_AW.match(line) or MACRO_PLAIN.match(line)
                    if match:
                        names.add(match.group(1))
    return names


def area_folders(graph):
    folders = []
    with open(graph, encoding='utf-8') as text:
        for line in text:
            words = line.split()
            if len(words) > 2 and words[0] == 'area':
                folders += [folder for folder in words[2:] if not folder.startswith('tests/')]
    return folders


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    if argv[1] == '--list':
        for name in sorted(aw_macros(argv[2])):
            print(name)
        return 0
    root, graph = argv[1], argv[2]
    if len(argv) > 3:
        with open(argv[3], encoding='utf-8') as listing:
            macros = set(listing.read().split())
    else:
        macros = aw_macros('/usr/share/mingw-w64/include')
    if not macros:
        print('no A/W macros found')
        return 1
    with open(os.path.join(root, 'base/nsl_win32.h'), encoding='utf-8') as header:
        undefined = set(UNDEF.findall(header.read()))
    faults, files = [], 0
    for folder in sorted(set(area_folders(graph))):
        path = os.path.join(root, folder)
        if not os.path.isdir(path):
            continue
        for name in sorted(os.listdir(path)):
            if not SOURCE.search(name):
                continue
            files += 1
            source = os.path.join(folder, name)
            with open(os.path.join(root, source), encoding='utf-8', errors='replace') as text:
                code = COMMENT_OR_STRING.sub(lambda m: '\n' * m.group(0).count('\n'), text.read())
            found = set(NAME.findall(code)) & (macros - undefined)
            if not found:
                continue
            for number, line in enumerate(code.split('\n'), 1):
                for word in sorted(set(NAME.findall(line)) & found):
                    faults.append(f'{source}:{number}: {word} is a Win32 A/W macro: '
                                  f'add "#undef {word}" to base/nsl_win32.h (and its compile test)')
    for fault in faults:
        print(fault)
    print(f'{files} files checked against {len(macros)} A/W macros, {len(faults)} faults')
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
