#!/usr/bin/env python3
"""Checks that every hook setter a product header declares has a row in
README.md's hook table, and that every row names one that exists.

usage: check_hooks.py SOURCE_DIR [--readme README] [--headers DIR ...]

A hook setter is a function named Set...Hook, Set...Factory, Set...Creator,
Set...Maker or SetBuiltinTables (with a library prefix such as qvxSet...Hook), declared in a
header of an area's folders (tools/ladder.txt).  It is named as its class or
namespace has it: KGLSoundPlayer::SetDefaultPlayerCreator,
KovaraGL::SetStartupHook, qvxSetCodecHook.  The table's rows
("| setter | kind | ... |") name one setter or more in backticks (beside
them, its record's name), and the
kind says what the seam is: "upward" (a lower area calls a higher one
through it, installed by the higher area's start-up), "same area" (the
setter and its installer are of one area) or "test seam" (only tests
install it).  --readme and --headers read another README or more headers
(the checker's own tests plant faults in them).
"""
import os
import re
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

SETTER = re.compile(r'(?<![\w:.>])((?:[A-Za-z_]\w*?)?Set\w*?(?:Hook|Factory|Creator|Maker|BuiltinTables))\s*\(')
TOKEN = re.compile(r'\b(class|struct|union|namespace|enum)\b|[{};]|\b\w+\b')
SETTER_NAME = re.compile(r'(?:\w+::)*(?:[A-Za-z_]\w*?)?Set\w*?(?:Hook|Factory|Creator|Maker|BuiltinTables)')
TABLE_HEADER = re.compile(r'^\|\s*setter\s*\|\s*kind\s*\|')
KINDS = ('upward', 'same area', 'test seam')


def strip_comments(text):
    """Comments and literals blanked, newlines kept (line numbers stay)."""
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
    return pattern.sub(lambda match: re.sub(r'[^\n]', ' ', match.group(0)), text)


def setters_of(path, name):
    """(line, qualified name) of each setter declared in one header."""
    with open(path, encoding='utf-8', errors='replace') as header:
        text = strip_comments(header.read())
    found, scopes, pending, keyword = [], [], None, None
    position = 0
    while True:
        setter = SETTER.search(text, position)
        end = setter.start() if setter else len(text)
        for token in TOKEN.finditer(text, position, end):
            word = token.group(0)
            if token.group(1):
                keyword, pending = word, None
            elif word == '{':
                scopes.append(pending if keyword in ('class', 'struct', 'union', 'namespace') else None)
                keyword, pending = None, None
            elif word == '}':
                if scopes:
                    scopes.pop()
            elif word == ';':
                keyword, pending = None, None
            elif keyword and pending is None and not word.isupper() and word not in ('final', 'public', 'private'):
                pending = word
        if not setter:
            break
        owner = next((scope for scope in reversed(scopes) if scope), None)
        qualified = f'{owner}::{setter.group(1)}' if owner else setter.group(1)
        found.append((text.count('\n', 0, setter.start()) + 1, qualified))
        position = setter.end()
    return found


def declared(root, extra):
    rows = check_layers.read_ladder(os.path.join(root, check_layers.LADDER), [])
    folders = [os.path.join(root, folder) for row in rows for folder in row.folders] + list(extra)
    found = {}
    for folder in folders:
        if not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            if check_layers.HEADER.search(name):
                path = os.path.join(folder, name)
                for number, qualified in setters_of(path, name):
                    found.setdefault(qualified, f'{os.path.relpath(path, root)}:{number}')
    return found


def hook_table(readme, faults):
    with open(readme, encoding='utf-8') as text:
        lines = text.read().split('\n')
    start = next((i for i, line in enumerate(lines) if TABLE_HEADER.match(line)), None)
    if start is None:
        faults.append('README.md: has no hook table ("| setter | kind | ... |")')
        return {}
    rows = {}
    for index in range(start + 2, len(lines)):
        if not lines[index].startswith('|'):
            break
        cells = [cell.strip() for cell in lines[index].strip().strip('|').split('|')]
        names = [name for name in check_layers.TICKED.findall(cells[0]) if SETTER_NAME.fullmatch(name)]
        where = f'README.md:{index + 1}: hook row {" ".join(names) or "?"}: '
        if not names:
            faults.append(where + 'names no setter in backticks')
        if len(cells) < 2 or cells[1] not in KINDS:
            faults.append(where + 'kind is not one of ' + ', '.join(f'"{kind}"' for kind in KINDS))
        for name in names:
            rows[name] = where
    return rows


def same(declared, named):
    return declared == named or declared.endswith('::' + named) or named.endswith('::' + declared)


def main(argv):
    argv = list(argv)
    readme, extra = None, []
    while len(argv) > 2 and argv[-2] in ('--readme', '--headers'):
        if argv[-2] == '--readme':
            readme = argv[-1]
        else:
            extra.append(argv[-1])
        del argv[-2:]
    if len(argv) != 2:
        print(__doc__)
        return 2
    root = argv[1]
    faults = []
    rows = hook_table(readme or os.path.join(root, 'README.md'), faults)
    setters = declared(root, extra)
    for qualified, where in sorted(setters.items(), key=lambda item: item[1]):
        if not any(same(qualified, name) for name in rows):
            faults.append(f'{where}: {qualified} has no row in README\'s hook table (upward, same area or test seam)')
    for name, where in sorted(rows.items()):
        if not any(same(qualified, name) for qualified in setters):
            faults.append(where + f'{name} is declared in no product header: strike the row out')
    for fault in faults:
        print(fault)
    print(f'{len(setters)} hook setters, {len(rows)} named in the hook table, {len(faults)} faults')
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
