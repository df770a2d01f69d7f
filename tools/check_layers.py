#!/usr/bin/env python3
"""Checks the area ladder (tools/ladder.txt) against the tree, CMake and the
READMEs, and every quoted include of the engine's own files against the
declared area graph.

usage: check_layers.py SOURCE_DIR AREA_GRAPH [ALLOWED] [--docs DIR]
       check_layers.py SOURCE_DIR --table

The ladder has one row per area in build order ("area | folders | builds
on").  A row fails, named, when it builds on itself, on a later row or on an
area with no row, when its edges form a cycle, when its edges differ from
the nolvix_area_uses edges CMake declares (UNLINKED included), when CMake
builds sources of a folder the row does not list, or when the area has no
README.md in its first folder or that README's "Builds on:" line differs
from the row.  A folder of the tree holding sources (tests/, bench/, cmake/
and tools/ aside, and build folders) must belong to a row, and README.md's area table must
say what the ladder says, row by row.  --docs reads the ladder and the
READMEs from another copy of the tree (the checker's own tests plant faults
in one); --table prints the area table the ladder makes.

AREA_GRAPH is the build folder's area_graph.txt, written by CMake from
nolvix_area (an area's folders) and nolvix_area_uses (the areas it builds
on); the test side's libraries under tests/ are left out.  A file of an area may include the files of its own area and of the
areas it builds on, directly or through them; anything else is an edge the
graph does not allow.  Within that, a portable file (under common/) never
includes a Windows-specific one (under win32/), except the edges of today's
tree listed in ALLOWED ("FILE -> INCLUDED" per line), a list that may only
shrink: an entry whose edge is gone fails too, so that it is struck out.

Platform SDK headers beyond <windows.h> (GDI+, COM, DirectShow,
DirectSound, Windows Sockets, OpenGL) appear only in source files or in
win32/ headers that no common/ file includes, directly or through other
headers.
"""
import os
import re
import sys

LADDER = 'tools/ladder.txt'
TABLE_HEADER = re.compile(r'^\|\s*area\s*\|\s*folders\s*\|\s*builds on\s*\|')
BUILDS_ON = re.compile(r'^Builds on:(.*)$')
TICKED = re.compile(r'`([^`]+)`')
# Folders of helpers around the engine, not of its areas (a ladder row may
# still name one of their subfolders, as the archive tool's).
NOT_AREAS = ('tests', 'bench', 'cmake', 'tools')

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s*<([^>]+)>')
PLATFORM_SDK = {'gdiplus.h', 'objidl.h', 'dshow.h', 'strmif.h', 'dsound.h', 'winsock.h', 'winsock2.h',
                'ws2tcpip.h', 'GL/gl.h', 'GL/glu.h', 'GL/glext.h'}
HEADER = re.compile(r'\.(h|hpp|inl)$')
SOURCE = re.compile(r'\.(h|hpp|inl|cpp|c|rc)$')


def read_graph(path):
    folders, uses, unlinked = {}, {}, set()
    with open(path, encoding='utf-8') as graph:
        for line in graph:
            words = line.split()
            if len(words) < 2:
                continue
            if words[0] == 'area':
                folders[words[1]] = words[2:]
            elif words[0] == 'uses':
                uses[words[1]] = words[2:]
            elif words[0] == 'unlinked':
                unlinked.add(words[1])
    return folders, uses, unlinked


class Row:
    def __init__(self, number, area, folders, uses, unlinked):
        self.number, self.area, self.folders, self.uses, self.unlinked = number, area, folders, uses, unlinked

    def where(self):
        return f'{LADDER}:{self.number}: row {self.area}: '


def split_uses(words):
    unlinked = bool(words) and words[0] == 'UNLINKED'
    uses = words[1:] if unlinked else words
    return unlinked, [] if uses == ['-'] else uses


def read_ladder(path, faults):
    rows = []
    with open(path, encoding='utf-8') as ladder:
        for number, line in enumerate(ladder, 1):
            line = line.split('#', 1)[0].strip()
            if not line:
                continue
            cells = [cell.strip() for cell in line.split('|')]
            if len(cells) != 3 or not cells[0]:
                faults.append(f'{LADDER}:{number}: a row is "area | folders | builds on"')
                continue
            unlinked, uses = split_uses(cells[2].split())
            folders = [folder.rstrip('/') for folder in cells[1].split()]
            rows.append(Row(number, cells[0], folders, uses, unlinked))
    return rows


def ladder_order(rows, faults):
    """The edges of each row to itself, later rows or no row, and its cycles."""
    index = {}
    for position, row in enumerate(rows):
        if row.area in index:
            faults.append(row.where() + 'a second row of the same area')
        index.setdefault(row.area, position)
    for position, row in enumerate(rows):
        for used in row.uses:
            if used not in index:
                faults.append(row.where() + f'builds on {used}, which has no row')
            elif index[used] >= position:
                faults.append(row.where() + f'builds on {used}, which is not above it (row {rows[index[used]].area})')
    uses = {row.area: [used for used in row.uses if used in index] for row in rows}
    state, reported = {}, set()

    def visit(area, path):
        state[area] = 'open'
        for used in uses.get(area, []):
            if state.get(used) == 'open':
                cycle = path[path.index(used):] + [used]
                if frozenset(cycle) not in reported:
                    reported.add(frozenset(cycle))
                    faults.append(rows[index[used]].where() + 'cycle ' + ' -> '.join(cycle))
            elif used not in state:
                visit(used, path + [used])
        state[area] = 'done'

    for row in rows:
        if row.area not in state:
            visit(row.area, [row.area])


def ladder_against_cmake(rows, folders, uses, unlinked, faults):
    for row in rows:
        if row.area not in folders:
            faults.append(row.where() + 'CMake declares no such area (nolvix_area)')
            continue
        declared = uses.get(row.area, [])
        for used in declared:
            if used not in row.uses:
                faults.append(row.where() + f'CMake declares nolvix_area_uses {row.area} {used}, which the row does not list')
        for used in row.uses:
            if used not in declared:
                faults.append(row.where() + f'lists {used}, which CMake does not declare (nolvix_area_uses {row.area})')
        if row.unlinked != (row.area in unlinked):
            faults.append(row.where() + ('UNLINKED' if row.unlinked else 'linked') + ' here but not in CMake')
        for folder in folders[row.area]:
            if folder not in row.folders:
                faults.append(row.where() + f'CMake builds sources of {folder}/, which the row does not list')
    named = {row.area for row in rows}
    for area in sorted(set(folders) - named):
        faults.append(f'{LADDER}: CMake declares area {area}, which has no row')


def ladder_against_tree(root, rows, faults):
    owner = {}
    for row in rows:
        for folder in row.folders:
            if folder in owner:
                faults.append(row.where() + f'{folder}/ is already in row {owner[folder]}')
            owner.setdefault(folder, row.area)
            if not os.path.isdir(os.path.join(root, folder)):
                faults.append(row.where() + f'{folder}/ does not exist')
    for path, dirs, names in os.walk(root):
        folder = os.path.relpath(path, root).replace(os.sep, '/')
        if folder == '.':
            dirs[:] = sorted(d for d in dirs if not d.startswith('.') and d not in NOT_AREAS)
            continue
        if 'CMakeCache.txt' in names:
            dirs[:] = []  # a build folder, wherever it lies
            continue
        dirs.sort()
        if folder not in owner and any(SOURCE.search(name) for name in names):
            faults.append(f'{folder}/: holds sources but belongs to no area (no row of {LADDER} lists it)')


def render_uses(row):
    uses = ', '.join(f'`{used}`' for used in row.uses) or '-'
    return f'UNLINKED {uses}' if row.unlinked else uses


def render_row(row):
    folders = ', '.join(f'`{folder}/`' for folder in row.folders)
    return f'| `{row.area}` | {folders} | {render_uses(row)} |'


def parse_uses(text):
    words = TICKED.findall(text)
    return 'UNLINKED' in text, words


def readme_table(docs, rows, faults):
    path = os.path.join(docs, 'README.md')
    with open(path, encoding='utf-8') as readme:
        lines = readme.read().split('\n')
    start = next((i for i, line in enumerate(lines) if TABLE_HEADER.match(line)), None)
    if start is None:
        faults.append('README.md: has no area table ("| area | folders | builds on |")')
        return
    table = []
    for number in range(start + 2, len(lines)):
        if not lines[number].startswith('|'):
            break
        table.append((number + 1, [cell.strip() for cell in lines[number].strip().strip('|').split('|')]))
    for position, row in enumerate(rows):
        if position >= len(table):
            faults.append(f'README.md: area table has no row {row.area} (row {position + 1} of the ladder)')
            continue
        number, cells = table[position]
        said = (TICKED.findall(cells[0]), [f.rstrip('/') for f in TICKED.findall(cells[1]) if len(cells) > 1],
                parse_uses(cells[2]) if len(cells) > 2 else None)
        if said != ([row.area], row.folders, (row.unlinked, row.uses)):
            faults.append(f'README.md:{number}: area table row {" ".join(said[0]) or "?"} differs from the ladder\'s '
                          f'row {row.area}: the ladder makes {render_row(row)}')
    for number, cells in table[len(rows):]:
        faults.append(f'README.md:{number}: area table row {cells[0]} has no row in the ladder')


def area_readmes(docs, rows, faults):
    for row in rows:
        readme = f'{row.folders[0]}/README.md'
        path = os.path.join(docs, readme)
        if not os.path.isfile(path):
            faults.append(row.where() + f'{readme} is missing')
            continue
        with open(path, encoding='utf-8') as text:
            found = [(number, BUILDS_ON.match(line)) for number, line in enumerate(text, 1) if BUILDS_ON.match(line)]
        if not found:
            faults.append(f'{readme}: has no "Builds on:" line (row {row.area}: {render_uses(row)})')
            continue
        number, match = found[0]
        if parse_uses(match.group(1)) != (row.unlinked, row.uses):
            faults.append(f'{readme}:{number}: "Builds on:" differs from the ladder\'s row {row.area}: {render_uses(row)}')


def check_ladder(root, docs, graph, faults):
    rows = read_ladder(os.path.join(docs, LADDER), faults)
    ladder_order(rows, faults)
    ladder_against_cmake(rows, *graph, faults)
    ladder_against_tree(root, rows, faults)
    readme_table(docs, rows, faults)
    area_readmes(docs, rows, faults)
    return rows


def reachable(area, uses):
    seen, todo = set(), [area]
    while todo:
        for used in uses.get(todo.pop(), []):
            if used not in seen:
                seen.add(used)
                todo.append(used)
    return seen


def read_allowed(path):
    allowed = set()
    if path and os.path.exists(path):
        with open(path, encoding='utf-8') as listing:
            for line in listing:
                line = line.split('#', 1)[0].strip()
                if line:
                    source, _, target = line.partition('->')
                    allowed.add((source.strip(), target.strip()))
    return allowed


def resolve(root, folder, name):
    """The tree-relative path an include names: the including file's folder
    first, then the tree's root (the one include folder of every area)."""
    for base in (folder, ''):
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def platform_headers(includes, sdk):
    faults = []
    for source, found in sorted(sdk.items()):
        if HEADER.search(source) and not source.startswith('win32/'):
            for number, header in found:
                faults.append(f'{source}:{number}: header includes <{header}>: only sources and win32/ headers may')
    for source in sorted(includes):
        if not source.startswith('common/'):
            continue
        seen, todo = set(), list(includes[source])
        while todo:
            target = todo.pop()
            if target in seen:
                continue
            seen.add(target)
            todo += includes.get(target, [])
            if HEADER.search(target) and target in sdk:
                faults.append(f'{source}: includes {target}, which includes <{sdk[target][0][1]}>')
    return faults


def main(argv):
    argv = list(argv)
    docs = None
    if '--docs' in argv:
        at = argv.index('--docs')
        docs = argv[at + 1]
        del argv[at:at + 2]
    if len(argv) == 3 and argv[2] == '--table':
        for row in read_ladder(os.path.join(argv[1], LADDER), []):
            print(render_row(row))
        return 0
    if len(argv) < 3:
        print(__doc__)
        return 2
    root, graph = argv[1], argv[2]
    allowed = read_allowed(argv[3] if len(argv) > 3 else None)
    folders, uses, unlinked = read_graph(graph)
    # Test-side libraries (the mutation harness) are not engine areas.
    folders = {area: found for area, found in folders.items()
               if not any(folder.startswith('tests/') for folder in found)}
    faults = []
    rows = check_ladder(root, docs or root, (folders, uses, unlinked), faults)
    # Includes are checked in the folders of an area's library; the folders
    # of its programs (patch/embed/) link what they include themselves.
    area_of = {}
    for area, area_folders in folders.items():
        for folder in area_folders:
            area_of[folder] = area
    seen_allowed, files = set(), 0
    includes, sdk = {}, {}  # per file: the tree files and the SDK headers it includes
    for area, area_folders in sorted(folders.items()):
        may_use = reachable(area, uses) | {area}
        for folder in area_folders:
            path = os.path.join(root, folder)
            if not os.path.isdir(path):
                continue
            for name in sorted(os.listdir(path)):
                if not SOURCE.search(name):
                    continue
                source = os.path.join(folder, name)
                files += 1
                with open(os.path.join(root, source), encoding='utf-8', errors='replace') as text:
                    for number, line in enumerate(text, 1):
                        system = SYSTEM_INCLUDE.match(line)
                        if system and system.group(1) in PLATFORM_SDK:
                            sdk.setdefault(source, []).append((number, system.group(1)))
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        target = resolve(root, folder, match.group(1))
                        if target is not None:
                            includes.setdefault(source, []).append(target)
                        if target is None:
                            continue  # a generated or system file
                        target_area = area_of.get(os.path.dirname(target))
                        where = f'{source}:{number}: '
                        if target_area is None:
                            faults.append(where + f'includes {target}, which belongs to no area')
                        elif target_area not in may_use:
                            faults.append(where + f'area {area} includes {target} of area {target_area}, '
                                          f'but does not build on it (nolvix_area_uses {area} ...)')
                        elif source.startswith('common/') and target.startswith('win32/'):
                            if (source, target) in allowed:
                                seen_allowed.add((source, target))
                            else:
                                faults.append(where + f'portable file includes Windows-specific {target}')
    faults += platform_headers(includes, sdk)
    for source, target in sorted(allowed - seen_allowed):
        faults.append(f'{source}: no longer includes {target}: strike the line out of the allowed list')
    for fault in faults:
        print(fault)
    print(f'{len(rows)} ladder rows, {files} files of {len(folders)} areas checked, {len(faults)} faults')
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
