#!/usr/bin/env python3
"""The area ladder check on planted faults: each case edits copies of the
ladder, the READMEs or the declared area graph in a temporary folder and
expects check_layers.py to fail with the line that names the row.

usage: check_layers_test.py SOURCE_DIR AREA_GRAPH
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SOURCE, GRAPH = sys.argv[1], sys.argv[2]
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(SOURCE, 'tools'))
import check_layers  # noqa: E402


def edit_line(path, pattern, change):
    with open(path, encoding='utf-8') as text:
        lines = text.read().split('\n')
    hits = [i for i, line in enumerate(lines) if re.search(pattern, line)]
    assert hits, f'{pattern} not found in {path}'
    lines[hits[0]] = change(lines[hits[0]])
    with open(path, 'w', encoding='utf-8') as text:
        text.write('\n'.join(lines))


def ladder_row(area, uses):
    return lambda docs, graph: edit_line(os.path.join(docs, 'tools/ladder.txt'), rf'^{area} \|',
                                         lambda line: line.rsplit('|', 1)[0] + '| ' + uses)


def graph_uses(area, uses):
    return lambda docs, graph: edit_line(graph, rf'^uses {area}( |$)', lambda line: f'uses {area} {uses}')


def both(*edits):
    def run(docs, graph):
        for edit in edits:
            edit(docs, graph)
    return run


def table_cell(docs, graph):
    edit_line(os.path.join(docs, 'README.md'), r'^\| `legacy` \|', lambda line: line.replace('`kernels`, ', ''))


def remove_readme(docs, graph):
    os.remove(os.path.join(docs, 'velnor/README.md'))


def readme_builds_on(docs, graph):
    edit_line(os.path.join(docs, 'threed/math/README.md'), r'^Builds on:', lambda line: 'Builds on: `base`.')


def drop_folder(docs, graph):
    edit_line(os.path.join(docs, 'tools/ladder.txt'), r'^threed \|', lambda line: line.replace(' threed/geometry/', ''))


# (case, planted edit, a line the checker must print)
CASES = [
    ('upward edge', both(ladder_row('kernels', 'base kovara'), graph_uses('kernels', 'base kovara')),
     'row kernels: builds on kovara, which is not above it'),
    ('cycle', both(ladder_row('kovara', 'base codec'), graph_uses('kovara', 'base codec')),
     'row kovara: cycle kovara -> codec -> kovara'),
    ('edge CMake does not declare', ladder_row('legacy', 'base codec kernels kovara threed_math kovaragl threed'),
     'row legacy: lists threed, which CMake does not declare'),
    ('CMake edge the ladder lacks', graph_uses('legacy', 'base codec kernels kovara threed_math kovaragl threed'),
     'row legacy: CMake declares nolvix_area_uses legacy threed, which the row does not list'),
    ('folder of no area', drop_folder, 'threed/geometry/: holds sources but belongs to no area'),
    ('table difference', table_cell, "area table row legacy differs from the ladder's row legacy"),
    ('area README missing', remove_readme, 'row velnor: velnor/README.md is missing'),
    ('README builds on', readme_builds_on, '"Builds on:" differs from the ladder\'s row threed_math'),
]


def copy_docs(docs):
    os.makedirs(os.path.join(docs, 'tools'))
    shutil.copy(os.path.join(SOURCE, 'tools/ladder.txt'), os.path.join(docs, 'tools/ladder.txt'))
    shutil.copy(os.path.join(SOURCE, 'README.md'), os.path.join(docs, 'README.md'))
    for row in check_layers.read_ladder(os.path.join(SOURCE, 'tools/ladder.txt'), []):
        readme = os.path.join(row.folders[0], 'README.md')
        if os.path.isfile(os.path.join(SOURCE, readme)):
            os.makedirs(os.path.join(docs, row.folders[0]), exist_ok=True)
            shutil.copy(os.path.join(SOURCE, readme), os.path.join(docs, readme))


def run_checker(docs, graph):
    result = subprocess.run([sys.executable, os.path.join(SOURCE, 'tools/check_layers.py'), SOURCE, graph,
                             os.path.join(SOURCE, 'tools/layers_allowed.txt'), '--docs', docs],
                            capture_output=True, text=True)
    return result.returncode, result.stdout


def main():
    failed = []
    for name, plant, expected in [('unchanged copies', None, None)] + CASES:
        with tempfile.TemporaryDirectory(prefix='check_layers_') as work:
            docs, graph = os.path.join(work, 'docs'), os.path.join(work, 'area_graph.txt')
            copy_docs(docs)
            shutil.copy(GRAPH, graph)
            if plant:
                plant(docs, graph)
            code, output = run_checker(docs, graph)
        if expected is None:
            good = code == 0
        else:
            good = code == 1 and any(expected in line for line in output.splitlines())
        print(('ok     ' if good else 'FAILED ') + name)
        if good and expected:
            print('  ' + next(line for line in output.splitlines() if expected in line))
        if not good:
            failed.append(name)
            print(f'  exit {code}, expected a line with: {expected}\n' + output)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
