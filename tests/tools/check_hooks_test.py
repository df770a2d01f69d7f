#!/usr/bin/env python3
"""The hook-table check on planted faults: each case edits a copy of the
README or adds a header in a temporary folder and expects check_hooks.py to
fail with the line that names the setter.

usage: check_hooks_test.py SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile

SOURCE = sys.argv[1]
PLANTED_HEADER = '''#pragma once
namespace KovaraGL {
// A setter no row names.
class KGLPlanted
{
public:
    typedef int (*Maker)();
    static Maker SetWidgetMaker(Maker pfnMake);
};
} // namespace KovaraGL
'''


def drop_row(setter):
    def edit(lines, headers):
        return [line for line in lines if not line.startswith(f'| `{setter}`')]
    return edit


def change_kind(setter, kind):
    def edit(lines, headers):
        out = []
        for line in lines:
            if line.startswith(f'| `{setter}`'):
                cells = line.split('|')
                cells[2] = f' {kind} '
                line = '|'.join(cells)
            out.append(line)
        return out
    return edit


def stale_row(lines, headers):
    at = next(i for i, line in enumerate(lines) if line.startswith('| `nslSetPromptHook`'))
    return lines[:at] + ['| `KGLGone::SetGoneHook` | test seam | - | - |'] + lines[at:]


def planted_header(lines, headers):
    with open(os.path.join(headers, 'kgl_planted.h'), 'w', encoding='utf-8') as header:
        header.write(PLANTED_HEADER)
    return lines


# (case, planted edit, a line the checker must print)
CASES = [
    ('row removed', drop_row('KGLOpenGLContext::SetBufferedRendererFactory'),
     'KGLOpenGLContext::SetBufferedRendererFactory has no row in README\'s hook table'),
    ('new setter without a row', planted_header, 'KGLPlanted::SetWidgetMaker has no row in README\'s hook table'),
    ('kind not named', change_kind('KGLGenericWindowQVX3View::SetProducerFactory', 'downward'),
     'hook row KGLGenericWindowQVX3View::SetProducerFactory: kind is not one of'),
    ('row of a setter that is gone', stale_row, 'KGLGone::SetGoneHook is declared in no product header'),
]


def main():
    with open(os.path.join(SOURCE, 'README.md'), encoding='utf-8') as readme:
        original = readme.read().split('\n')
    failed = []
    for name, plant, expected in [('unchanged copy', None, None)] + CASES:
        with tempfile.TemporaryDirectory(prefix='check_hooks_') as work:
            headers = os.path.join(work, 'headers')
            os.makedirs(headers)
            lines = plant(original, headers) if plant else original
            readme = os.path.join(work, 'README.md')
            with open(readme, 'w', encoding='utf-8') as copy:
                copy.write('\n'.join(lines))
            result = subprocess.run([sys.executable, os.path.join(SOURCE, 'tools/check_hooks.py'), SOURCE,
                                     '--readme', readme, '--headers', headers], capture_output=True, text=True)
        if expected is None:
            good = result.returncode == 0
        else:
            good = result.returncode == 1 and any(expected in line for line in result.stdout.splitlines())
        print(('ok     ' if good else 'FAILED ') + name)
        if good and expected:
            print('  ' + next(line for line in result.stdout.splitlines() if expected in line))
        if not good:
            failed.append(name)
            print(f'  exit {result.returncode}, expected a line with: {expected}\n' + result.stdout)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
