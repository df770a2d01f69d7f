#!/usr/bin/env python3
"""Checks every quoted include of the engine's own files against the declared
area graph.

usage: check_layers.py SOURCE_DIR AREA_GRAPH [ALLOWED]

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

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s*<([^>]+)>')
PLATFORM_SDK = {'gdiplus.h', 'objidl.h', 'dshow.h', 'strmif.h', 'dsound.h', 'winsock.h', 'winsock2.h',
                'ws2tcpip.h', 'GL/gl.h', 'GL/glu.h', 'GL/glext.h'}
HEADER = re.compile(r'\.(h|hpp|inl)$')
SOURCE = re.compile(r'\.(h|hpp|inl|cpp|c|rc)$')


def read_graph(path):
    folders, uses = {}, {}
    with open(path, encoding='utf-8') as graph:
        for line in graph:
            words = line.split()
            if len(words) < 2:
                continue
            if words[0] == 'area':
                folders[words[1]] = words[2:]
            elif words[0] == 'uses':
                uses[words[1]] = words[2:]
    return folders, uses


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
    if len(argv) < 3:
        print(__doc__)
        return 2
    root, graph = argv[1], argv[2]
    allowed = read_allowed(argv[3] if len(argv) > 3 else None)
    folders, uses = read_graph(graph)
    # Test-side libraries (the mutation harness) are not engine areas.
    folders = {area: found for area, found in folders.items()
               if not any(folder.startswith('tests/') for folder in found)}
    area_of = {}
    for area, area_folders in folders.items():
        for folder in area_folders:
            area_of[folder] = area
    faults, seen_allowed, files = [], set(), 0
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
    print(f'{files} files of {len(folders)} areas checked, {len(faults)} faults')
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
