#!/usr/bin/env python3
"""Writes tests/kovaragl/media/equalizer_window_data.h: the equaliser's
analysis windows from numpy's Kaiser window (beta = D pi over h + 1 points,
h = N / 2), summed cumulatively over its total and mirrored, for the
equaliser test to compare with.

usage: equalizer_window_reference.py [OUTPUT]   (needs python3-numpy)
"""
import sys

import numpy

CASES = [(4, 2), (5, 1), (6, 4), (10, 4)]


def window(degree, divisor):
    n = 1 << degree
    h = n // 2
    kaiser = numpy.kaiser(h + 1, divisor * numpy.pi)
    rising = numpy.cumsum(kaiser)[:h] / numpy.sum(kaiser)
    return list(rising) + list(rising[::-1])


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else 'tests/kovaragl/media/equalizer_window_data.h'
    lines = ['// Written by tools/equalizer_window_reference.py from numpy\'s Kaiser',
             '// window.  Do not edit.', '#pragma once', '', '#include <cstdint>', '',
             'namespace equalizer_window_reference {', '']
    rows = []
    for degree, divisor in CASES:
        values = window(degree, divisor)
        name = 'window_%d_%d' % (degree, divisor)
        body = ',\n    '.join(', '.join('%.9e' % v for v in values[i:i + 6]) for i in range(0, len(values), 6))
        lines += ['const double %s[] = {\n    %s};' % (name, body)]
        rows.append('    {%d, %d, %s},' % (degree, divisor, name))
    lines += ['', 'struct WindowCase', '{', '    uint32_t degree;', '    uint32_t divisor;', '    const double *values;',
              '};', '', 'const WindowCase kWindowCases[] = {'] + rows + ['};', '',
              '} // namespace equalizer_window_reference', '']
    with open(path, 'w', encoding='utf-8') as out:
        out.write('\n'.join(lines))


if __name__ == '__main__':
    main()
