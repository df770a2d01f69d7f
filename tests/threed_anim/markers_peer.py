#!/usr/bin/env python3
"""Peer of markers_peer_test.sh: xml.etree and numpy check the helper's files.

  markers_peer.py XML RECORDS

XML holds a "model" element with the "markers" and "cloth_entries" elements
a model wrote; RECORDS the model's records and its marker spheres as
markers_peer_dump writes them.  Every written attribute must give the
record's value (reals as the float the record holds, to the digits the
engine's real text keeps), the elements must
keep the attribute and child the model did not know, and each sphere's
centre p + M b + (M B) x and radius cbrt(|det(M B Q diag(s))|) r must
agree with numpy's within float rounding.
"""
import math
import struct
import sys
import xml.etree.ElementTree as ET

import numpy as np

KINDS = ['position', 'bone_collider', 'collision', 'collider', 'effector']
SHAPES = ['sphere', 'cube', 'tube']
MARKER_REALS = ['q0', 'q1', 'q2', 'q3', 'x', 'y', 'z', 'dx', 'dy', 'dz',
                'sx', 'sy', 'sz', 'radius', 'length']
MATERIAL = ['attenuation', 'shrinkable', 'elasticity', 'min_stretch',
            'max_stretch', 'hardness', 'effect', 'frictional_resistance',
            'collision_radius', 'frame_per_sec']


def decode(word):
    return struct.unpack('<d', struct.pack('<Q', int(word, 16)))[0]


def text(word):
    return '' if word == '-' else bytes.fromhex(word).decode('utf-8')


def as_float(value):
    return struct.unpack('<f', struct.pack('<f', float(value)))[0]


def same_real(written, value):
    """The engine's real text keeps at most 9 fraction digits for
    magnitudes from 1e-4 to 1e10 (and 12 significant ones in its exponent
    form): the written text must be the record's float, or within half a
    unit of its last fraction digit."""
    if written is None:
        return False
    if as_float(written) == value:
        return True
    return abs(float(written) - value) <= 5.000001e-10


class Checker:
    def __init__(self):
        self.failures = 0

    def expect(self, ok, what):
        if not ok:
            self.failures += 1
            if self.failures <= 20:
                print('MISMATCH:', what)


def quaternion_matrix(q):
    a, b, c, d = q
    return np.array([
        [a * a + b * b - c * c - d * d, 2 * (b * c - a * d), 2 * (b * d + a * c)],
        [2 * (b * c + a * d), a * a - b * b + c * c - d * d, 2 * (c * d - a * b)],
        [2 * (b * d - a * c), 2 * (c * d + a * b), a * a - b * b - c * c + d * d]])


def check_marker(check, element, values):
    ident, kind, shape, collider = text(values[0]), *(int(decode(w)) for w in values[1:4])
    reals = [decode(w) for w in values[4:19]]
    ref_bone = text(values[19])
    where = 'marker ' + ident
    check.expect(element.tag == KINDS[kind], where + ' tag ' + element.tag)
    check.expect(element.get('shape') == SHAPES[shape], where + ' shape')
    check.expect(int(element.get('collider_index')) == collider, where + ' collider_index')
    for name, value in zip(MARKER_REALS, reals):
        written = element.get(name)
        check.expect(same_real(written, value),
                     '%s %s %s against %r' % (where, name, written, value))
    check.expect(element.get('ref_bone', '') == ref_bone, where + ' ref_bone')
    check.expect((element.get('extra') or '').startswith('keep'), where + ' lost its extra attribute')
    check.expect(element.find('note') is not None, where + ' lost its child')
    known = set(MARKER_REALS) | {'id', 'shape', 'collider_index', 'ref_bone', 'extra'}
    check.expect(set(element.attrib) <= known, where + ' has unexpected attributes')


def check_cloth(check, element, values):
    ident = text(values[0])
    control = int(decode(values[1]))
    material = [decode(w) for w in values[2:12]]
    phys = text(values[12])
    wefts, max_div = int(decode(values[13])), int(decode(values[14]))
    reach, unit = decode(values[15]), decode(values[16])
    where = 'cloth ' + ident
    check.expect(element.tag == 'cloth_info', where + ' tag')
    check.expect(element.get('control_type') == ('bone' if control == 0 else None), where + ' control_type')
    m = element.find('material')
    check.expect(m is not None, where + ' material')
    if m is not None:
        for name, value in zip(MATERIAL, material):
            check.expect(same_real(m.get(name), value), where + ' ' + name)
    g = element.find('bone_gen_param')
    check.expect(g is not None, where + ' bone_gen_param')
    if g is not None:
        check.expect(g.get('bone_phys_material') == phys, where + ' bone_phys_material')
        check.expect(int(g.get('weft_per_thread')) == wefts, where + ' weft_per_thread')
        check.expect(int(g.get('mesh_max_div')) == max_div, where + ' mesh_max_div')
        check.expect(same_real(g.get('weft_reach'), reach), where + ' weft_reach')
        check.expect(same_real(g.get('mesh_unit'), unit), where + ' mesh_unit')


def check_sphere(check, values, index):
    v = [decode(w) for w in values]
    m = np.array(v[0:9]).reshape(3, 3)
    p = np.array(v[9:12])
    b = np.array(v[12:21]).reshape(3, 3)
    pb = np.array(v[21:24])
    q = v[24:28]
    x = np.array(v[28:31])
    s = np.array(v[31:34])
    r = v[34]
    centre = np.array(v[35:38])
    radius = v[38]
    rb = m @ b
    want_centre = p + m @ pb + rb @ x
    want_radius = np.float32(abs(np.linalg.det(rb @ quaternion_matrix(q) @ np.diag(s))) ** (1.0 / 3.0) * r)
    scale = max(1.0, float(np.max(np.abs(want_centre))))
    check.expect(np.max(np.abs(centre - want_centre)) <= 1e-9 * scale,
                 'sphere %d centre %s against %s' % (index, centre, want_centre))
    check.expect(math.isclose(radius, float(want_radius), rel_tol=1e-5, abs_tol=1e-30),
                 'sphere %d radius %r against %r' % (index, radius, float(want_radius)))


def main(xml_path, records_path):
    check = Checker()
    root = ET.parse(xml_path).getroot()
    markers = root.find('markers')
    cloth = root.find('cloth_entries')
    with open(records_path) as f:
        lines = [line.split() for line in f if line.strip()]
    marker_lines = [l[1:] for l in lines if l[0] == 'marker']
    cloth_lines = [l[1:] for l in lines if l[0] == 'cloth']
    sphere_lines = [l[1:] for l in lines if l[0] == 'sphere']
    check.expect(len(markers) == len(marker_lines) > 0, 'marker count %d' % len(markers))
    check.expect(len(cloth) == len(cloth_lines) > 0, 'cloth count %d' % len(cloth))
    ids = [e.get('id') for e in markers]
    check.expect(ids == sorted(ids), 'markers not in id order')
    for element, values in zip(markers, marker_lines):
        check.expect(element.get('id') == text(values[0]), 'marker id ' + str(element.get('id')))
        check_marker(check, element, values)
    for element, values in zip(cloth, cloth_lines):
        check.expect(element.get('id') == text(values[0]), 'cloth id ' + str(element.get('id')))
        check_cloth(check, element, values)
    for i, values in enumerate(sphere_lines):
        check_sphere(check, values, i)
    print('%d markers, %d cloth entries, %d spheres, %d mismatches' % (
        len(marker_lines), len(cloth_lines), len(sphere_lines), check.failures))
    return 1 if check.failures else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1], sys.argv[2]))
