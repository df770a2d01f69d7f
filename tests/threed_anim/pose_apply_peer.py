#!/usr/bin/env python3
"""Peer of pose_apply_peer_test.sh: numpy recomputes pose application.

  pose_apply_peer.py FILE

FILE is what pose_apply_peer_dump writes: the starting bones, the poses
with their tracks, and for each case (ApplyPoseTo or ProductPoseTo at a
weight and a time) every bone's local matrix, offset and physics weight
afterwards.  Recomputed here from the rules of sampling and application:

- the frame position of a track of n frames at time t (seconds) over the
  duration D (ms): x = t * 1000 / D * (n - 1), i = floor(x); i >= n - 1 the
  last frame, i < 0 (or D = 0, or t not finite) the first, else frames i and
  i + 1 at fraction x - i; tracks of fewer than two frames give the static
  values;
- a matrix track's frame taken as it is, divided through by element 15;
  rotations interpolated component-wise and normalised; offsets, zooms and
  physics blends interpolated linearly;
- a transform split into its column lengths and the rotation of the
  unscaled columns, blended by a slerp and a linear scale, rebuilt as the
  rotation times the scales (numpy's own quaternion, matrix and slerp);
- blend: below 0.99999999 the sample blends with the bone's transform by d,
  d = weight, or for a physics bone d = (1 - (1 - p)(1 - weight))(1 - b)
  with p its physics weight and b the sampled physics blend; the offset
  likewise; the physics weight becomes (1 - weight) p + b weight;
- product: below 0.99999999 the sample is blended from the identity by the
  weight and the offset scaled by it; the local matrix becomes the sample
  times the bone's, the offset is added; the physics weight as for a blend;
- a weight below 1e-8 changes nothing;
- morph weights in float32: each target's weight interpolated between its
  frames (weights frame-major, the fraction rounded to float32; without
  weights 1 for the entry's own target and 0 else); at full weight the
  entry's targets and weights are handed on as they are; below it the
  mesh's current application (entries whose target + 1 lies outside 0 ... 6
  ignored) and the sample are spread over the positions -1 ... 5, blended
  (c + (s - c) w) or, for the product, added (c + w s, clamped to 0 ... 1),
  and the positions above 1e-8 handed on in order.

Bones agree within 1e-9 relative, morph weights exactly.
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pose_transform_peer import factors, rotation, slerp  # noqa: E402

TOL = 1e-9
FULL = 0.99999999


def quaternion_of(n):
    """The unit quaternion (w, x, y, z) of the rotation matrix n."""
    trace = n[0, 0] + n[1, 1] + n[2, 2]
    if trace > 0:
        s = math.sqrt(trace + 1.0) * 2
        q = [0.25 * s, (n[2, 1] - n[1, 2]) / s, (n[0, 2] - n[2, 0]) / s, (n[1, 0] - n[0, 1]) / s]
    elif n[0, 0] > n[1, 1] and n[0, 0] > n[2, 2]:
        s = math.sqrt(1.0 + n[0, 0] - n[1, 1] - n[2, 2]) * 2
        q = [(n[2, 1] - n[1, 2]) / s, 0.25 * s, (n[0, 1] + n[1, 0]) / s, (n[0, 2] + n[2, 0]) / s]
    elif n[1, 1] > n[2, 2]:
        s = math.sqrt(1.0 + n[1, 1] - n[0, 0] - n[2, 2]) * 2
        q = [(n[0, 2] - n[2, 0]) / s, (n[0, 1] + n[1, 0]) / s, 0.25 * s, (n[1, 2] + n[2, 1]) / s]
    else:
        s = math.sqrt(1.0 + n[2, 2] - n[0, 0] - n[1, 1]) * 2
        q = [(n[1, 0] - n[0, 1]) / s, (n[0, 2] + n[2, 0]) / s, (n[1, 2] + n[2, 1]) / s, 0.25 * s]
    q = np.array(q)
    return q / np.linalg.norm(q)


class Pose:
    """A rigid transform: a unit rotation and the column scales."""

    def __init__(self, q, scale):
        self.q = np.array(q, dtype=np.float64)
        self.scale = np.array(scale, dtype=np.float64)

    @staticmethod
    def of_matrix(m):
        scale = np.sqrt((m * m).sum(axis=0))
        n = m * factors(scale)
        q = quaternion_of(n)
        if np.abs(rotation(q) - n).sum() >= 0.01:
            raise ValueError('the cases hold rigid matrices only')
        return Pose(q, scale)

    def matrix(self):
        return rotation(self.q) * self.scale

    @staticmethod
    def blend(t, a, b):
        return Pose(slerp(a.q, b.q, t), (1 - t) * a.scale + t * b.scale)


def frame_position(duration, time, n):
    if n == 0 or duration == 0 or not math.isfinite(time):
        return 0, 0, 0.0
    last = float(n - 1)
    x = time * 1000.0 / float(duration) * last
    i = math.floor(x)
    if i >= last:
        return n - 1, n - 1, 0.0
    if i < 0:
        return 0, 0, 0.0
    return int(i), int(i) + 1, x - i


def sample_track(duration, time, track, static):
    if len(track) < 2:
        return np.array(static, dtype=np.float64)
    a, b, f = frame_position(duration, time, len(track))
    return track[a] + (track[b] - track[a]) * f


def sample_joint(duration, time, joint):
    if len(joint['matrix']) >= 2:
        a, _, _ = frame_position(duration, time, len(joint['matrix']))
        frame = joint['matrix'][a].reshape(4, 4)
        w = frame[3, 3]
        pose = Pose.of_matrix(frame[0:3, 0:3] / w)
        offset = frame[0:3, 3] / w
    else:
        q = sample_track(duration, time, joint['rotation'], joint['q'])
        if len(joint['rotation']) >= 2:
            length = np.linalg.norm(q)
            if length >= 1e-10:
                q = q / length
        pose = Pose(q, sample_track(duration, time, joint['zoom'], joint['zoom0']))
        offset = sample_track(duration, time, joint['offset'], joint['offset0'])
    blend = float(sample_track(duration, time, joint['physblend'].reshape(-1, 1), [joint['blend0']])[0])
    return pose, offset, blend


def apply_case(bones, pose_record, op, weight, time):
    """The bones after the case: {index: (local, offset, physics weight)}."""
    result = {i: (b['local'], b['offset'], b['phys']) for i, b in bones.items()}
    if not weight >= 1e-8:
        return result
    duration = pose_record['duration']
    for i, joint in pose_record['joints'].items():
        bone = bones[i]
        pose, offset, blend = sample_joint(duration, time, joint)
        if op == 'apply':
            if weight < FULL:
                d = weight
                if bone['physics']:
                    d = (1 - (1 - bone['phys']) * (1 - weight)) * (1 - blend)
                pose = Pose.blend(d, Pose.of_matrix(bone['local']), pose)
                offset = offset * d + bone['offset'] * (1 - d)
            local = pose.matrix()
        else:
            if weight < FULL:
                pose = Pose.blend(weight, Pose([1, 0, 0, 0], [1, 1, 1]), pose)
                offset = offset * weight
            local = pose.matrix() @ bone['local']
            offset = offset + bone['offset']
        result[i] = (local, offset, (1 - weight) * bone['phys'] + blend * weight)
    return result


F32 = np.float32
MESH_TARGETS = 6


def sample_morph(duration, time, morph):
    c = len(morph['targets'])
    weights = morph['weights']
    if len(weights) == 0:
        return [F32(1) if t == morph['base'] else F32(0) for t in morph['targets']]
    frames = len(weights) // c
    if frames == 0:
        return [F32(0)] * c
    a, b, f = frame_position(duration, time, frames)
    f = F32(f)
    return [weights[a * c + k] + (weights[b * c + k] - weights[a * c + k]) * f for k in range(c)]


def spread(pairs):
    w = [F32(0)] * (MESH_TARGETS + 1)
    for target, weight in pairs:
        if 0 <= target + 1 < len(w):
            w[target + 1] = F32(weight)
    return w


def apply_morph(start, pose_record, op, weight, time):
    """The mesh's morph application after the case, as (target, weight)."""
    if not weight >= 1e-8:
        return list(start)
    morph = pose_record['morph']
    sampled = sample_morph(pose_record['duration'], time, morph)
    if weight >= FULL:
        return list(zip(morph['targets'], sampled))
    current, posed = spread(start), spread(zip(morph['targets'], sampled))
    t = F32(weight)
    for p in range(len(current)):
        if op == 'apply':
            current[p] = current[p] + (posed[p] - current[p]) * t
        else:
            current[p] = min(max(current[p] + t * posed[p], F32(0)), F32(1))
    return [(p - 1, w) for p, w in enumerate(current) if w > F32(1e-8)]


def values(words):
    return [float.fromhex(w) for w in words]


def read(path):
    bones, poses, cases = {}, [], []
    joint, start = None, []
    with open(path) as f:
        for line_no, line in enumerate(f, 1):
            w = line.split()
            if not w:
                continue
            kind = w[0]
            if kind == 'bone':
                v = values(w[3:])
                bones[int(w[1])] = {'physics': w[2] == '1', 'local': np.array(v[0:9]).reshape(3, 3),
                                    'offset': np.array(v[9:12]), 'phys': v[12]}
            elif kind == 'pose':
                poses.append({'duration': int(w[2]), 'joints': {}})
            elif kind == 'joint':
                v = values(w[2:])
                joint = {'q': v[0:4], 'zoom0': v[4:7], 'offset0': v[7:10], 'blend0': v[10],
                         'matrix': [], 'rotation': [], 'offset': [], 'zoom': [], 'physblend': np.zeros(0)}
                poses[-1]['joints'][int(w[1])] = joint
            elif kind in ('matrix', 'rotation', 'offset', 'zoom', 'physblend'):
                width = {'matrix': 16, 'rotation': 4, 'offset': 3, 'zoom': 3, 'physblend': 1}[kind]
                n = int(w[1])
                v = np.array(values(w[2:]))
                if len(v) != n * width:
                    raise ValueError(f'line {line_no}: {kind} holds {len(v)} values for {n} frames')
                joint[kind] = v.reshape(n, width) if kind != 'physblend' else v
            elif kind == 'start':
                v = values(w[2:])
                start = [(int(v[i]), F32(v[i + 1])) for i in range(0, len(v), 2)]
            elif kind == 'morph':
                n = int(w[2])
                frames = int(w[3 + n])
                poses[-1]['morph'] = {'base': int(float.fromhex(w[1])),
                                      'targets': [int(x) for x in values(w[3:3 + n])],
                                      'weights': [F32(x) for x in values(w[4 + n:])]}
                if len(poses[-1]['morph']['weights']) != frames * n:
                    raise ValueError(f'line {line_no}: morph weights for {frames} frames of {n} targets')
            elif kind == 'applied':
                v = values(w[2:])
                cases[-1]['applied'] = [(int(v[i]), F32(v[i + 1])) for i in range(0, len(v), 2)]
            elif kind == 'case':
                v = values(w[3:5])
                cases.append({'pose': int(w[1]), 'op': w[2], 'weight': v[0], 'time': v[1], 'after': {},
                              'line': line_no})
            elif kind == 'after':
                v = values(w[2:])
                cases[-1]['after'][int(w[1])] = (np.array(v[0:9]).reshape(3, 3), np.array(v[9:12]), v[12])
            else:
                raise ValueError(f'line {line_no}: unknown record {kind}')
    return bones, poses, cases, start


def close(expected, actual):
    expected, actual = np.asarray(expected, np.float64), np.asarray(actual, np.float64)
    return bool(np.all(np.abs(expected - actual) <= TOL * np.maximum(1.0, np.abs(expected))))


def main():
    bones, poses, cases, start = read(sys.argv[1])
    failures = []
    counts = {'apply': 0, 'product': 0, 'changed': 0, 'physics': 0, 'matrix': 0, 'morph-dropped': 0}
    for case in cases:
        pose_record = poses[case['pose']]
        expected = apply_case(bones, pose_record, case['op'], case['weight'], case['time'])
        counts[case['op']] += 1
        for i, (local, offset, phys) in expected.items():
            got = case['after'].get(i)
            if got is None:
                failures.append(f"line {case['line']}: bone {i} missing")
                continue
            for what, e, a in (('local', local, got[0]), ('offset', offset, got[1]), ('physics weight', phys, got[2])):
                if not close(e, a):
                    failures.append(f"line {case['line']} ({case['op']} weight {case['weight']} time "
                                    f"{case['time']}): bone {i} {what} {np.ravel(a)} for {np.ravel(e)}")
            if not np.array_equal(got[0], bones[i]['local']):
                counts['changed'] += 1
                counts['physics'] += bones[i]['physics']
                counts['matrix'] += len(pose_record['joints'].get(i, {}).get('matrix', [])) >= 2
        morph = apply_morph(start, pose_record, case['op'], case['weight'], case['time'])
        got = case.get('applied')
        if got is None or len(got) != len(morph) or any(
                a[0] != e[0] or np.float32(a[1]).view(np.uint32) != np.float32(e[1]).view(np.uint32)
                for a, e in zip(got, morph)):
            failures.append(f"line {case['line']} ({case['op']} weight {case['weight']}): morph application "
                            f"{got} for {morph}")
        counts['morph-dropped'] += len(morph) < MESH_TARGETS + 1 and case['weight'] < FULL and case['weight'] >= 1e-8
    print('cases:', counts)
    for text in failures[:20]:
        print('FAILED', text)
    if failures:
        print(f'{len(failures)} disagreements')
        return 1
    if len(cases) != 50 * 5 * 2 * 2 or min(counts.values()) == 0:
        print('FAILED: cases of a kind are missing')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
