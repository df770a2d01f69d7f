#!/usr/bin/python3
"""Writes tests/velnor_classlib/corpus/math_random.vn and its .out: seeded
random cases of the script structures' heavier operations, with numpy's
results (float32 where the structures compute in single precision, double
for the references of inverses, interpolations and the camera rotation)
written into the program beside the inputs.

The program computes each case with the script classes, compares against
the reference with the operation's tolerance and prints, per operation, the
number of cases and how many agreed; the .out file expects every case to
agree.  Rerun after changing the cases; the test executable only runs the
program.
"""
import os
import sys

import numpy as np

SEED = 0x5EED234
COUNT = 200
HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, '..', 'tests', 'velnor_classlib', 'corpus')

f32 = np.float32


def lit(values):
    # Nine significant digits carry a float32 exactly; the double references
    # need no more for the tolerances of the comparisons.
    return '[' + ', '.join('%.9g' % v for v in values) + ']'


def flat(*arrays):
    out = []
    for a in arrays:
        out.extend(np.asarray(a, dtype=np.float64).ravel().tolist())
    return out


def hamilton(q, r):
    w0, x0, y0, z0 = q
    w1, x1, y1, z1 = r
    return np.array([w0 * w1 - x0 * x1 - y0 * y1 - z0 * z1, w0 * x1 + x0 * w1 + y0 * z1 - z0 * y1,
                     w0 * y1 - x0 * z1 + y0 * w1 + z0 * x1, w0 * z1 + x0 * y1 - y0 * x1 + z0 * w1], dtype=f32)


def unit_quaternion(rng):
    q = rng.standard_normal(4).astype(f32)
    return (q / np.linalg.norm(q)).astype(f32)


def slerp(q0, q1, t):
    q0 = q0.astype(np.float64)
    q1 = q1.astype(np.float64)
    d = float(np.dot(q0, q1))
    if d * d >= 0.9999999999:
        return q0
    sign = -1.0 if d < 0 else 1.0
    theta = np.arccos(abs(d))
    r = np.sin((1 - t) * theta) / np.sin(theta) * sign * q0 + np.sin(t * theta) / np.sin(theta) * q1
    return r / np.linalg.norm(r)


def lerp(q0, q1, t):
    q0 = q0.astype(np.float64)
    q1 = q1.astype(np.float64)
    k = (1 - t) * (-1.0 if np.dot(q0, q1) < 0 else 1.0)
    r = k * q0 + t * q1
    return r / np.linalg.norm(r)


def rot_x(m, s, c):
    return m @ np.array([[1, 0, 0], [0, c, s], [0, -s, c]])


def rot_y(m, s, c):
    return m @ np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])


def rotate_by_angle_on(m, v):
    x, y, z = v
    h = np.sqrt(x * x + y * y + z * z)
    l = np.sqrt(x * x + z * z)
    if h > 1e-10:
        m = rot_x(m, -y / h, l / h)
    if l > 1e-10:
        m = rot_y(m, -x / l, z / l)
    return m


def camera_angle_of(target, view, top):
    m = rotate_by_angle_on(np.eye(3), target - view)
    a, b = (m @ top)[:2]
    t = np.hypot(a, b)
    if t > 1e-8:
        m = np.array([[-b / t, a / t, 0], [-a / t, -b / t, 0], [0, 0, 1]]) @ m
    return m, m @ view


def well_conditioned(rng, n):
    while True:
        m = rng.uniform(-2, 2, (n, n)).astype(f32)
        if np.linalg.cond(m.astype(np.float64)) < 10:
            return m


def main():
    rng = np.random.RandomState(SEED)
    tables = {}
    tables['hamilton'] = []
    for _ in range(COUNT):
        q = rng.uniform(-1, 1, 4).astype(f32)
        r = rng.uniform(-1, 1, 4).astype(f32)
        tables['hamilton'] += flat(q, r, hamilton(q, r))
    tables['roundtrip'] = []
    for _ in range(COUNT):
        tables['roundtrip'] += flat(unit_quaternion(rng))
    for name, fn in (('slerp', slerp), ('lerp', lerp)):
        tables[name] = []
        for _ in range(COUNT):
            q0, q1 = unit_quaternion(rng), unit_quaternion(rng)
            t = f32(rng.uniform(0, 1))
            tables[name] += flat(q0, q1, [t], fn(q0, q1, float(t)))
    for n in (3, 4):
        tables['mul%d' % n] = []
        tables['inverse%d' % n] = []
        tables['determinant%d' % n] = []
        for _ in range(COUNT):
            a = rng.uniform(-2, 2, (n, n)).astype(f32)
            b = rng.uniform(-2, 2, (n, n)).astype(f32)
            tables['mul%d' % n] += flat(a, b, (a @ b).astype(f32))
            m = well_conditioned(rng, n)
            tables['inverse%d' % n] += flat(m, np.linalg.inv(m.astype(np.float64)))
            tables['determinant%d' % n] += flat(m, [np.linalg.det(m.astype(np.float64))])
    tables['camera'] = []
    tables['byangle'] = []
    for _ in range(COUNT):
        target = rng.uniform(-5, 5, 3).astype(f32)
        view = rng.uniform(-5, 5, 3).astype(f32)
        top = rng.uniform(-1, 1, 3).astype(f32)
        m, r = camera_angle_of(target.astype(np.float64), view.astype(np.float64), top.astype(np.float64))
        tables['camera'] += flat(target, view, top, m, r)
        a = rng.uniform(-2, 2, (3, 3)).astype(f32)
        v = rng.uniform(-1, 1, 3).astype(f32)
        tables['byangle'] += flat(a, v, rotate_by_angle_on(a.astype(np.float64), v.astype(np.float64)))

    with open(os.path.join(CORPUS, 'math_random.vn.in')) as f:
        program = f.read()
    data = ''.join('var g_%s = %s;\n' % (name, lit(values)) for name, values in tables.items())
    program_text = ('// Generated by tools/gen_math_structure_tables.py from math_random.vn.in\n'
                    '// (seed 0x%X, %d cases an operation); do not edit.\n' % (SEED, COUNT)) + data + program
    names = ['hamilton', 'roundtrip', 'slerp', 'lerp', 'mul3', 'mul4', 'inverse3', 'inverse4', 'determinant3',
             'determinant4', 'camera', 'byangle', 'inverse rotations']
    out_text = ''.join('%s %d of %d\n' % (name, COUNT, COUNT) for name in names)
    outputs = {'math_random.vn': program_text, 'math_random.out': out_text}
    if '--check' in sys.argv[1:]:
        stale = []
        for name, text in outputs.items():
            path = os.path.join(CORPUS, name)
            if not os.path.exists(path) or open(path).read() != text:
                stale.append(name)
        for name in stale:
            print('stale: tests/velnor_classlib/corpus/%s' % name)
        return 1 if stale else 0
    for name, text in outputs.items():
        with open(os.path.join(CORPUS, name), 'w') as f:
            f.write(text)
    return 0


if __name__ == '__main__':
    sys.exit(main())
