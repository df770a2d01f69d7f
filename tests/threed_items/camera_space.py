"""The camera-relative space written by camera_space_dump against numpy.

For every pose, numpy builds the camera's frame from its eye, target and
top: the view axis z along target - eye, x along z x top, y = z x x (the
top answering -y), each of unit length; the camera's view matrix must be
that frame's rows (C), its vector C x eye, and the child at local
(1, 2, 5) must stand at eye + C^-1 x (1, 2, 5), to 1e-9.
    camera_space.py SPACE_TXT
"""
import sys

import numpy as np


def main():
    failures = 0
    poses = 0
    for line in open(sys.argv[1]):
        words = line.split()
        if not words or words[0] != 'pose':
            continue
        poses += 1
        v = np.array([float(w) for w in words[1:]])
        eye, target, top = v[0:3], v[3:6], v[6:9]
        view, vector, child = v[9:18].reshape(3, 3), v[18:21], v[21:24]
        z = (target - eye) / np.linalg.norm(target - eye)
        x = np.cross(z, top)
        x /= np.linalg.norm(x)
        y = np.cross(z, x)
        C = np.array([x, y, z])
        checks = [('view matrix', view, C), ('view vector', vector, C @ eye),
                  ('child', child, eye + np.linalg.inv(C) @ np.array([1.0, 2.0, 5.0]))]
        for name, got, want in checks:
            error = np.max(np.abs(got - want))
            if error > 1e-9:
                print('FAILED: pose %d: %s off by %g (engine %s, numpy %s)' % (poses, name, error, got, want))
                failures += 1
    if poses != 6:
        print('FAILED: %d poses written, 6 expected' % poses)
        return 1
    print('%d poses agree' % poses if failures == 0 else '')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
