#!/usr/bin/env python3
"""Writes the structure layout table of the Velnor structure tests.

usage: make_layout_fixture.py BUILD_DIR OUTPUT_FILE

300 random structures (number fields of the eight number types, number
arrays, nested structures and arrays of them, a first base and a second base
taken from the structures made before) are written as C structs under
#pragma pack(8), compiled with the project's cross compiler and run under
Wine (cmake/wine-run.sh with the build folder's prefix).  The program prints
sizeof, the alignment (the offset of the struct behind a char) and the
offsetof of every field the structure answers to by name: its own, then
those of its first base, then those of its second base that neither has.
The table written holds the field lists and those numbers; the test builds
each structure class from the lists and compares.
"""
import os
import random
import subprocess
import sys
import tempfile

COUNT = 300
# The Velnor number classes in the order of the test's table, with their C
# types (the element kinds' widths: boolean 1, byte 1, char 2, short 2,
# int 4, long 8, float 4, double 8).
NUMBER_TYPES = ['unsigned char', 'signed char', 'unsigned short', 'short', 'int', 'long long', 'float', 'double']
NESTED = 8
MAX_DEPTH = 3


def make_structures(rng):
    structures = []
    for index in range(COUNT):
        earlier = [i for i in range(index) if structures[i]['depth'] < MAX_DEPTH]
        base = -1
        second = -1
        if earlier and rng.random() < 0.3:
            base = rng.choice(earlier)
            if rng.random() < 0.5:
                # A second base unrelated to the first (neither derives from
                # the other), so that the derivation stays acyclic.
                related = ancestors(structures, base)
                choices = [i for i in earlier if i not in related and base not in ancestors(structures, i)]
                if choices:
                    second = rng.choice(choices)
        fields = []
        for number in range(rng.randint(1, 6)):
            name = 'f%d_%d' % (index, number)
            roll = rng.random()
            if roll < 0.2 and earlier:
                fields.append((name, NESTED, rng.choice([0, 0, 1, 2, 3]), rng.choice(earlier)))
            elif roll < 0.4:
                fields.append((name, rng.randrange(8), rng.randint(1, 5), -1))
            else:
                fields.append((name, rng.randrange(8), 0, -1))
        depth = 1 + max([structures[i]['depth'] for i in [base, second] + [f[3] for f in fields] if i >= 0] + [0])
        structures.append({'base': base, 'second': second, 'fields': fields, 'depth': depth})
    return structures


def ancestors(structures, index):
    found = set()
    todo = [index]
    while todo:
        i = todo.pop()
        if i < 0 or i in found:
            continue
        found.add(i)
        todo += [structures[i]['base'], structures[i]['second']]
    return found


def named_fields(structures, index):
    """(name, C member path) of every field the structure answers to."""
    s = structures[index]
    result = []
    names = set()

    def add(name, path):
        if name not in names:
            names.add(name)
            result.append((name, path))

    if s['base'] >= 0:
        for name, path in named_fields(structures, s['base']):
            add(name, 'b0.' + path)
    if s['second'] >= 0:
        for name, path in named_fields(structures, s['second']):
            add(name, 'b1.' + path)
    for field in s['fields']:
        add(field[0], field[0])
    return result


def c_program(structures):
    lines = ['#include <stddef.h>', '#include <stdio.h>', '#pragma pack(8)']
    for index, s in enumerate(structures):
        lines.append('typedef struct S%d {' % index)
        if s['base'] >= 0:
            lines.append('    struct S%d b0;' % s['base'])
        if s['second'] >= 0:
            lines.append('    struct S%d b1;' % s['second'])
        for name, kind, count, nested in s['fields']:
            ctype = 'struct S%d' % nested if kind == NESTED else NUMBER_TYPES[kind]
            lines.append('    %s %s%s;' % (ctype, name, '[%d]' % count if count else ''))
        lines.append('} S%d;' % index)
        lines.append('typedef struct { char c; S%d s; } A%d;' % (index, index))
    lines.append('int main(void)')
    lines.append('{')
    for index, s in enumerate(structures):
        lines.append('    printf("S%d %%u %%u\\n", (unsigned)sizeof(S%d), (unsigned)offsetof(A%d, s));'
                     % (index, index, index))
        for name, path in named_fields(structures, index):
            lines.append('    printf("S%d.%s %%u\\n", (unsigned)offsetof(S%d, %s));' % (index, name, index, path))
    lines.append('    return 0;')
    lines.append('}')
    return '\n'.join(lines) + '\n'


def compiler():
    triple = os.environ.get('NOLVIX_TRIPLE', 'i686-w64-mingw32')
    for name in (triple + '-gcc-posix', triple + '-gcc'):
        for folder in os.environ.get('PATH', '').split(os.pathsep):
            if os.access(os.path.join(folder, name), os.X_OK):
                return name
    sys.exit('no cross compiler for ' + triple)


def run_peer(build, source):
    here = os.path.dirname(os.path.abspath(__file__))
    wine_run = os.path.join(here, '..', '..', 'cmake', 'wine-run.sh')
    with tempfile.TemporaryDirectory() as folder:
        c_file = os.path.join(folder, 'layout.c')
        exe = os.path.join(folder, 'layout.exe')
        with open(c_file, 'w') as out:
            out.write(source)
        subprocess.run([compiler(), '-O0', '-o', exe, c_file], check=True)
        result = subprocess.run([wine_run, build, exe], check=True, stdout=subprocess.PIPE, universal_newlines=True)
    numbers = {}
    for line in result.stdout.replace('\r', '').split('\n'):
        parts = line.split()
        if parts:
            numbers[parts[0]] = [int(p) for p in parts[1:]]
    return numbers


def table(structures, numbers):
    lines = ['// Generated by tools/velnor_fixtures/make_layout_fixture.py; do not edit.',
             '// Structures laid out by the cross compiler under #pragma pack(8): the',
             '// fields (name, number type 0-7 or 8 nested, array count, nested index),',
             '// the offsets of every field by name, sizeof and the alignment.']
    for index, s in enumerate(structures):
        lines.append('static const LayoutField c_aLayoutFields%d[] = {' % index)
        for name, kind, count, nested in s['fields']:
            lines.append('    {L"%s", %d, %d, %d},' % (name, kind, count, nested))
        lines.append('};')
        lines.append('static const LayoutOffset c_aLayoutOffsets%d[] = {' % index)
        for name, _ in named_fields(structures, index):
            lines.append('    {L"%s", %du},' % (name, numbers['S%d.%s' % (index, name)][0]))
        lines.append('};')
    lines.append('static const LayoutStruct c_aLayoutStructs[] = {')
    for index, s in enumerate(structures):
        size, alignment = numbers['S%d' % index]
        lines.append('    {%d, %d, c_aLayoutFields%d, %d, c_aLayoutOffsets%d, %d, %du, %du},'
                     % (s['base'], s['second'], index, len(s['fields']), index,
                        len(named_fields(structures, index)), size, alignment))
    lines.append('};')
    return '\n'.join(lines) + '\n'


def main():
    build, output = sys.argv[1], sys.argv[2]
    structures = make_structures(random.Random(20176))
    numbers = run_peer(build, c_program(structures))
    with open(output, 'w', encoding='utf-8', newline='\n') as out:
        out.write(table(structures, numbers))


if __name__ == '__main__':
    main()
