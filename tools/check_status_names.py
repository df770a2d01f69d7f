#!/usr/bin/env python3
"""Changed lines of the newer generation's code name their status words.

usage: check_status_names.py SOURCE_DIR [BASE]
       check_status_names.py --self-test

In the C++ files of common/, win32/, threed/ and velnor/, a line added since
BASE (default: where this branch left main, as tools/check_format.sh takes
it; committed or not) that is a bare "return 1;", "return 3;" or "return
4;" in an int-status function fails: such code returns statusFailed,
statusInvalidParameter or statusTimeout (common/kovara/ksys_status.h).  An
int-status function is one declared to return int or KStatus whose own
returns give no other literal than 0, 1, 3 and 4 (a comparison's -1, a
count's 2 or a bool's true make it something else).  Lines that were there
before are left alone: older code changes to the names when it is touched.
"""
import os
import re
import subprocess
import sys

FOLDERS = ('common/', 'win32/', 'threed/', 'velnor/')
SOURCE = re.compile(r'\.(h|hpp|inl|cpp)$')
BARE = re.compile(r'\breturn\s*\(?\s*([134])\s*\)?\s*;')
RETURN = re.compile(r'\breturn\b([^;]*);')
STATUS_TYPES = {'int', 'KStatus', 'KSystem::KStatus'}
SPECIFIERS = {'static', 'inline', 'virtual', 'extern', 'constexpr', 'explicit', 'friend', 'NSL_EXPORT',
              '__stdcall', '__cdecl', 'WINAPI', 'CALLBACK', 'APIENTRY', '[[nodiscard]]', 'const'}
LAMBDA = re.compile(r'\]\s*(\([^()]*(\([^()]*\)[^()]*)*\))?\s*(mutable\s*)?(noexcept\s*)?(->\s*([\w:<>\s\*&]+))?$')
CONTAINER = re.compile(r'\b(namespace|class|struct|union|enum)\b|^\s*extern\s*""\s*$')


def strip_code(text):
    """The text with comments, string and character literals and
    preprocessor lines blanked, line breaks kept."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == '#':
            # A directive, with its continuation lines.
            while i < n and text[i] != '\n':
                if text[i] == '\\' and i + 1 < n and text[i + 1] == '\n':
                    out.append(' \n')
                    i += 2
                    continue
                out.append(' ')
                i += 1
            continue
        if c == '/' and text.startswith('//', i):
            while i < n and text[i] != '\n':
                out.append(' ')
                i += 1
            continue
        if c == '/' and text.startswith('/*', i):
            end = text.find('*/', i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r'[^\n]', ' ', text[i:end]))
            i = end
            continue
        if c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if m:
                end = text.find(')' + m.group(1) + '"', i)
                end = n if end < 0 else end + len(m.group(1)) + 2
                out.append('""' + re.sub(r'[^\n]', ' ', text[i + 2:end]))
                i = end
                continue
        if c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            out.append(c + ' ' * (min(j, n) - i - 1) + c)
            i = j + 1
            continue
        if c == '\n':
            line_start = True
        elif not c.isspace():
            line_start = False
        out.append(c)
        i += 1
    return ''.join(out)


def return_type(header):
    """The declared return type of a function whose body's brace follows
    header, or None when header is no function's."""
    header = ' '.join(header.split())
    header = re.sub(r'^template\s*<.*?>\s*', '', header)
    depth = 0
    for index, c in enumerate(header):
        if c == '<':
            depth += 1
        elif c == '>':
            depth -= 1
        elif c == '(' and depth <= 0:
            break
    else:
        return None
    words = [w for w in header[:index].split() if w not in SPECIFIERS]
    if len(words) < 2 or 'operator' in words[-1] or '=' in header[:index]:
        return None
    kind = ' '.join(words[:-1])
    trailing = re.search(r'\)\s*(const\s*)?(noexcept\s*)?->\s*([\w:]+)\s*$', header)
    if kind == 'auto' and trailing:
        kind = trailing.group(3)
    return kind


def functions(code):
    """The function bodies of the stripped code: (return type, first line,
    last line, [(line, returned expression)]), nested lambdas apart."""
    found = []
    stack = []  # [kind, return type, first line, returns]
    header_start = 0
    line = 1
    for pos, c in enumerate(code):
        if c == '\n':
            line += 1
        elif c == ';':
            header_start = pos + 1
        elif c == '{':
            header = code[header_start:pos]
            inside = any(s[0] in ('function', 'block') for s in stack)
            if inside:
                lam = LAMBDA.search(header.rstrip())
                if lam and '[' in header:
                    stack.append(['function', (lam.group(6) or '').strip() or None, line, []])
                else:
                    stack.append(['block', None, line, None])
            elif CONTAINER.search(header) and '(' not in header:
                stack.append(['container', None, line, None])
            else:
                kind = return_type(header)
                stack.append(['function', kind, line, []] if kind else ['block', None, line, None])
            header_start = pos + 1
        elif c == '}':
            if stack:
                kind, rtype, first, returns = stack.pop()
                if kind == 'function':
                    found.append((rtype, first, line, returns))
            header_start = pos + 1
    # The returns, each to its innermost function.
    spans = sorted(found, key=lambda f: f[2] - f[1])
    for m in RETURN.finditer(code):
        at = code.count('\n', 0, m.start()) + 1
        for f in spans:
            if f[1] <= at <= f[2]:
                f[3].append((at, ' '.join(m.group(1).split())))
                break
    return found


def is_status_function(rtype, returns):
    if rtype not in STATUS_TYPES:
        return False
    for _, expr in returns:
        if re.fullmatch(r'\(?\s*-?\s*(0x[0-9a-fA-F]+|\d+)[uUlL]*\s*\)?', expr) and \
                re.sub(r'[()\s]', '', expr) not in ('0', '1', '3', '4'):
            return False
        if expr in ('true', 'false'):
            return False
    return True


def faults_in(path, text, changed):
    """The changed lines of one file that return a bare status number."""
    code = strip_code(text)
    lines = code.split('\n')
    faults = []
    for rtype, _, _, returns in functions(code):
        if not is_status_function(rtype, returns):
            continue
        for at, _ in returns:
            if at in changed and BARE.search(lines[at - 1]):
                faults.append((at, '%s:%d: a bare status number in an int-status function: %s' %
                               (path, at, text.split('\n')[at - 1].strip())))
    return [f for _, f in sorted(set(faults))]


def changed_lines(root, base):
    diff = subprocess.run(['git', '-C', root, 'diff', '-U0', '--no-color', base, '--'] +
                          [f + '*' for f in FOLDERS], capture_output=True, text=True, check=True).stdout
    changed, path = {}, None
    for line in diff.split('\n'):
        if line.startswith('+++ '):
            path = line[6:] if line.startswith('+++ b/') else None
        elif line.startswith('@@') and path and SOURCE.search(path):
            m = re.match(r'@@ -\S+ \+(\d+)(?:,(\d+))?', line)
            start, count = int(m.group(1)), int(m.group(2) or '1')
            changed.setdefault(path, set()).update(range(start, start + count))
    return changed


def self_test():
    cases = [
        ('bare failure', 'int Open(int a)\n{\n    if (a)\n        return 1;\n    return 0;\n}\n', [4]),
        ('bare parameter and time-out', 'int KFile::Wait(int a) const\n{\n    if (!a)\n        return 3;\n'
         '    return 4;\n}\n', [4, 5]),
        ('the names', 'int Open(int a)\n{\n    if (a)\n        return statusFailed;\n    return statusSuccess;\n}\n',
         []),
        ('a comparison', 'int Compare(int a, int b)\n{\n    if (a < b)\n        return -1;\n    return a > b ? 1 : 0;\n'
         '}\nint Sign(int a)\n{\n    if (a < 0)\n        return -1;\n    return 1;\n}\n', []),
        ('a bool', 'bool IsOpen(int a)\n{\n    if (a)\n        return 1;\n    return 0;\n}\n', []),
        ('a count', 'int Count(int a)\n{\n    if (a)\n        return 2;\n    return 1;\n}\n', []),
        ('in a class, through a lambda', 'namespace N {\nclass C\n{\n    int Run()\n    {\n        auto f = [](int x) '
         '{ return x * 2; };\n        if (f(1))\n            return 1;\n        return 0;\n    }\n};\n}\n', [8]),
        ('a lambda of its own', 'void Go()\n{\n    auto f = [](int x) -> int {\n        if (x)\n            return 1;\n'
         '        return 0;\n    };\n}\n', [5]),
        ('comments and strings', 'int Open(const char *p)\n{\n    // return 1;\n    const char *s = "{ return 1; }";\n'
         '    return 0;\n}\n', []),
        ('unchanged lines', 'int Open(int a)\n{\n    if (a)\n        return 1;\n    return 0;\n}\n', None),
    ]
    failed = 0
    for name, text, expected in cases:
        changed = set(range(1, text.count('\n') + 2)) if expected is not None else {5}
        got = [int(f.split(':')[1]) for f in faults_in('planted.cpp', text, changed)]
        if got != (expected or []):
            failed += 1
            print('self test %s: expected lines %s, got %s' % (name, expected or [], got))
    print('check_status_names self test: %s' % ('failed' if failed else 'passed'))
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ['--self-test']:
        return self_test()
    if len(argv) not in (2, 3):
        print(__doc__)
        return 2
    root = argv[1]
    if len(argv) == 3:
        base = argv[2]
    else:
        found = subprocess.run(['git', '-C', root, 'merge-base', 'HEAD', 'main'], capture_output=True, text=True)
        base = found.stdout.strip() if found.returncode == 0 else 'HEAD'
    try:
        changed = changed_lines(root, base)
    except (OSError, subprocess.CalledProcessError) as error:
        print('check_status_names: no git checkout to compare (%s)' % error)
        return 77
    faults = []
    for path, lines in sorted(changed.items()):
        full = os.path.join(root, path)
        if os.path.isfile(full):
            with open(full, encoding='utf-8', errors='replace') as source:
                faults += faults_in(path, source.read(), lines)
    for fault in faults:
        print(fault)
    if faults:
        print('check_status_names: return statusFailed, statusInvalidParameter or statusTimeout '
              '(common/kovara/ksys_status.h)')
        return 1
    print('check_status_names: changed lines name their status words')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
