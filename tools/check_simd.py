#!/usr/bin/env python3
"""Keeps processor-specific SIMD code in the kernel folders.

usage: check_simd.py SOURCE_DIR ALLOWED
       check_simd.py --self-test

A kernel folder is any folder named "kernels" (kernels/, codec/kernels/,
common/kovaragl/kernels/, ...).  Outside them no source uses SIMD
intrinsics (_mm_..., _mm256_..., __m128 and the like, __builtin_ia32_...)
or includes their headers (<emmintrin.h>, <immintrin.h>, ...), except the
files of today's tree listed in ALLOWED (one tree-relative path a line), a
list that may only shrink: an entry whose file no longer uses them, or is
gone, or sits in a kernel folder, fails too, so that it is struck out.
"""
import os
import re
import subprocess
import sys
import tempfile

SOURCE = re.compile(r'\.(h|hpp|inl|cpp|c)$')
# The spin-wait hint (_mm_pause) is no SIMD code and stays where it waits.
INTRINSIC = re.compile(r'\b(_mm(256|512)?_(?!pause\b)\w+|__m(64|128|256|512)[id]?|__builtin_ia32_(?!pause\b)\w+)\b'
                       r'|#\s*include\s*<(\w*mmintrin|x86intrin|intrin)\.h>')


def sources(root):
    """The tree's C and C++ files, tree-relative: git's list where the tree
    is a checkout (so that build folders never count), else a walk that
    skips build folders."""
    try:
        listed = subprocess.run(['git', '-C', root, 'ls-files', '--cached', '--others', '--exclude-standard'],
                                capture_output=True, text=True, check=True).stdout.split('\n')
        return sorted(p for p in listed if SOURCE.search(p) and os.path.isfile(os.path.join(root, p)))
    except (OSError, subprocess.CalledProcessError):
        found = []
        for folder, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if not d.startswith(('build', '.'))]
            for name in files:
                if SOURCE.search(name):
                    found.append(os.path.relpath(os.path.join(folder, name), root).replace(os.sep, '/'))
        return sorted(found)


def in_kernel_folder(path):
    return 'kernels' in path.split('/')[:-1]


def first_use(root, path):
    """The first line (number, text) that uses an intrinsic, or None."""
    try:
        with open(os.path.join(root, path), encoding='utf-8', errors='replace') as source:
            for number, line in enumerate(source, 1):
                code = line.split('//', 1)[0]
                if INTRINSIC.search(code):
                    return number, line.strip()
    except OSError:
        pass
    return None


def read_allowed(path):
    allowed = []
    with open(path, encoding='utf-8') as listing:
        for line in listing:
            line = line.split('#', 1)[0].strip()
            if line:
                allowed.append(line)
    return allowed


def check(root, allowed_path):
    faults = []
    allowed = read_allowed(allowed_path)
    for path in sources(root):
        if in_kernel_folder(path) or path in allowed:
            continue
        use = first_use(root, path)
        if use:
            faults.append('%s:%d: SIMD intrinsics outside a kernel folder: %s' % (path, use[0], use[1]))
    for path in allowed:
        if in_kernel_folder(path):
            faults.append('%s: listed in %s but in a kernel folder: strike it out' % (path, allowed_path))
        elif not os.path.isfile(os.path.join(root, path)):
            faults.append('%s: listed in %s but gone: strike it out' % (path, allowed_path))
        elif not first_use(root, path):
            faults.append('%s: listed in %s but uses no intrinsics any more: strike it out' % (path, allowed_path))
    return faults


def self_test():
    """The checker against a small planted tree: each planted fault is
    reported, and the clean tree passes."""
    cases = {
        'clean': ({'kernels/a.cpp': '__m128 x = _mm_set1_ps(1.0f);\n',
                   'codec/kernels/b.h': '#include <emmintrin.h>\n',
                   'common/old.cpp': 'int y = _mm_cvtsi128_si32(v);\n',
                   'common/plain.cpp': '// _mm_set1_ps is only named in a comment\nint z = 0;\n'},
                  ['common/old.cpp'], []),
        'new file': ({'common/new.cpp': 'auto v = _mm_setzero_si128();\n'}, [], ['common/new.cpp:1:']),
        'header': ({'threed/t.h': '#include <immintrin.h>\n'}, [], ['threed/t.h:1:']),
        'builtin': ({'velnor/v.cpp': 'x = __builtin_ia32_addps(a, b);\n', 'velnor/w.cpp': '_mm_pause();\n'}, [], ['velnor/v.cpp:1:']),
        'stale entry': ({'common/old.cpp': 'int y = 0;\n'}, ['common/old.cpp'], ['common/old.cpp: listed']),
        'gone entry': ({}, ['common/gone.cpp'], ['common/gone.cpp: listed']),
        'kernel entry': ({'kernels/k.cpp': '_mm_pause();\n'}, ['kernels/k.cpp'], ['kernels/k.cpp: listed']),
    }
    failed = 0
    for name, (files, allowed, expected) in sorted(cases.items()):
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), 'w', encoding='utf-8') as out:
                    out.write(text)
            allowed_path = os.path.join(root, 'allowed.txt')
            with open(allowed_path, 'w', encoding='utf-8') as out:
                out.write(''.join(p + '\n' for p in allowed))
            faults = check(root, allowed_path)
            ok = len(faults) == len(expected) and all(
                any(f.startswith(e) for f in faults) for e in expected)
            if not ok:
                failed += 1
                print('self test %s: expected %s, got %s' % (name, expected, faults))
    print('check_simd self test: %s' % ('failed' if failed else 'passed'))
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ['--self-test']:
        return self_test()
    if len(argv) != 3:
        print(__doc__)
        return 2
    faults = check(argv[1], argv[2])
    for fault in faults:
        print(fault)
    if faults:
        print('check_simd: %d fault(s): move the code into a kernel folder' % len(faults))
        return 1
    print('check_simd: SIMD intrinsics only in kernel folders and the listed files')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
