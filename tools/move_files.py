#!/usr/bin/env python3
"""Moves files of the tree and rewrites every quoted include that names them.

usage: tools/move_files.py OLD=NEW [OLD=NEW ...]

Paths are relative to the tree's root.  Every tracked C++ source and
resource script is read; an include that resolves (against the including
file's folder, then the root) to a moved file is rewritten to the new
root-relative path, and a moved file's own includes that leaned on its old
folder are rewritten root-relative as well.  The moves go through git mv.
Files named in CMake lists are not rewritten: say so when one is.
"""
import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^(\s*#\s*include\s*")([^"]+)(".*)$')


def resolve(root, folder, name):
    for base in (folder, ''):
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate, base == folder and folder != ''
    return None, False


def main(argv):
    moves = dict(arg.split('=', 1) for arg in argv[1:])
    if not moves:
        print(__doc__)
        return 2
    root = subprocess.run(['git', 'rev-parse', '--show-toplevel'], capture_output=True, text=True,
                          check=True).stdout.strip()
    files = subprocess.run(['git', 'ls-files', '*.h', '*.hpp', '*.inl', '*.cpp', '*.c', '*.rc'], cwd=root,
                           capture_output=True, text=True, check=True).stdout.split()
    for source in files:
        folder = os.path.dirname(source)
        moving = source in moves
        with open(os.path.join(root, source), encoding='utf-8', errors='surrogateescape') as text:
            lines = text.read().split('\n')
        changed = False
        for i, line in enumerate(lines):
            match = INCLUDE.match(line)
            if not match:
                continue
            target, relative = resolve(root, folder, match.group(2))
            if target is None:
                continue
            new = moves.get(target)
            if new is None and moving and relative:
                new = target  # the old folder no longer holds the file
            if new is not None and new != match.group(2):
                lines[i] = match.group(1) + new + match.group(3)
                changed = True
        if changed:
            with open(os.path.join(root, source), 'w', encoding='utf-8', errors='surrogateescape') as text:
                text.write('\n'.join(lines))
    for old, new in moves.items():
        os.makedirs(os.path.join(root, os.path.dirname(new)), exist_ok=True)
        subprocess.run(['git', 'mv', old, new], cwd=root, check=True)
        print(f'{old} -> {new}')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
