#!/usr/bin/env python3
"""Fixture documents of the scene composer, written from their element
layouts with the standard library (and tools/model_files.py for model
assets).

usage: tools/composer_fixtures.py visible-quads FOLDER
           FOLDER/quads.xml: a composition "main" of two flat-coloured quads
           (model assets FOLDER/quad_a.nmdl and FOLDER/quad_b.nmdl), the
           second shown by a visibility-flag controller on the script
           variable "show", which a timeline controller's `let` lines set
           at frames 10 and 20; FOLDER/quads.json: the quads' corners,
           colours and the projection, for the picture check.

The element writers take Python values and give XML text: `timeline(id,
commands, labels)` for "timeline_controller" (keys as (frame, text)),
`visibility_flag(id, expressions, combination, default, negative)` for
"quick_vis_flag", `model_item`, `camera_item`, `composition` and
`document`; the camera items' `rel_camera_space`, `rel_camera_controller`,
`dynamic_camera`, `camera_wiggle`, `camera_offset`,
`camera_passive_relation` and `partial_renderer`.
"""
import json
import os
import struct
import sys
from xml.sax.saxutils import quoteattr

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import model_files  # noqa: E402


def element(tag, attributes=None, children=''):
    attrs = ''.join(' %s=%s' % (k, quoteattr(str(v), {'\n': '&#10;', '\r': '&#13;'}))
                    for k, v in (attributes or {}).items())
    return '<%s%s>%s</%s>' % (tag, attrs, children, tag) if children else '<%s%s/>' % (tag, attrs)


def value(key, text):
    return element(key, {'value': text})


def keyed(key, keys):
    """A parameter element whose sequencer holds (frame, text) keys."""
    if not keys:
        return ''
    frames = ''.join(element('keyframe', {'frame': f, 'value': t}) for f, t in keys)
    return element(key, {'value': ''}, element('sequencer', None, frames))


def timeline(cid, commands, labels=()):
    return element('timeline_controller', {'id': cid},
                   keyed('time_label', labels) + keyed('player_command', commands))


def visibility_flag(cid, expressions, combination='and', default='visible', negative=False):
    body = value('neg_logic', 'true' if negative else 'false') + value('comb_logic', combination) + \
        value('default_flag', default)
    for i, text in enumerate(expressions[:4]):
        body += value('flag_expr%d' % i, text)
    return element('quick_vis_flag', {'id': cid}, body)


def vec(v):
    return '%r %r %r' % tuple(float(c) for c in v)


def rel_camera_space(iid, camera, corrected=False, children=''):
    body = value('reference_camera', camera) + value('modified_camera_space', 'true' if corrected else 'false')
    return element('rel_camera_space', {'id': iid}, body + (element('children', None, children) if children else ''))


def rel_camera_controller(cid, position=(0, 0, 0), move_unit=(1, 1, 1), follow=(True, True, True)):
    body = value('position', vec(position)) + value('move_unit', vec(move_unit))
    for axis, on in zip('xyz', follow):
        body += value('relative_' + axis, 'true' if on else 'false')
    return element('rel_camera_controller', {'id': cid}, body)


def dynamic_camera(iid, position, target, top=(0, -1, 0), controllers=''):
    body = value('position', vec(position)) + value('camera_target', vec(target)) + value('camera_top', vec(top))
    return element('dynamic_camera', {'id': iid},
                   body + (element('controllers', None, controllers) if controllers else ''))


def camera_wiggle(cid, amplitude=(0, 0), frequency=(10, 10)):
    return element('camera_wiggle', {'id': cid},
                   value('amplitude_x', amplitude[0]) + value('frequency_x', frequency[0]) +
                   value('amplitude_y', amplitude[1]) + value('frequency_y', frequency[1]))


def camera_offset(cid):
    return element('camera_offset', {'id': cid})


def camera_passive_relation(cid, space):
    return element('camera_passive_relation', {'id': cid}, value('rel_camera_space', space))


def partial_renderer(cid, render_class='effect_item', flags=('nothing',), priority=5):
    body = value('render_class', render_class) + value('render_priority', priority)
    for i, name in enumerate(list(flags)[:4]):
        body += value('partial_flag%d' % i, name)
    return element('partial_renderer', {'id': cid}, body)


def model_item(iid, asset, controllers=''):
    body = value('model', asset)
    if controllers:
        body += element('controllers', None, controllers)
    return element('model', {'id': iid}, body)


def camera_item(iid, target, top):
    return element('camera', {'id': iid}, value('camera_target', '%g %g %g' % target) +
                   value('camera_top', '%g %g %g' % top))


def composition(cid, settings, controllers, children):
    attributes = {'id': cid}
    attributes.update(settings)
    space = element('space', {'id': ''}, element('controllers', None, controllers) +
                    element('children', None, children))
    return element('composition', attributes, space)


def document(compositions, assets):
    return '<?xml version="1.0" encoding="utf-8"?>\n' + element(
        'scene', None, element('compositions', None, ''.join(compositions)) +
        element('assets', None, ''.join(element(kind, {'id': aid, 'src': src}) for kind, aid, src in assets))) + '\n'


def f32(v):
    return struct.unpack('<I', struct.pack('<f', v))[0]


def quad_model(corners, rgb):
    """A model of one flat-coloured quad: two triangles, vertex colours
    (multiplier 0, addend the colour), a material without shading."""
    face = list(model_files.SURFACE_DEFAULTS[:31])
    face[2] = 0
    return {
        'textures': [],
        'materials': [{'name': 'flat', 'face': face, 'face_slots': [{'texture': None}] * 5}],
        'meshes': [{'material': 'flat', 'kind': 4, 'primitives': 2,
                    'vertices': [[f32(x), f32(y), f32(z), 0] for x, y, z in corners],
                    'normals': [[0, 0, 0, 0] for _ in corners], 'uv': [], 'colors': [[0, rgb] for _ in corners],
                    'indices': [0, 1, 2, 0, 2, 3], 'density': 0x40800000, 'ex_width': 0, 'ex_attr': [],
                    'sub': [[], [], [], []], 'morph_names': []}],
        'groups': [], 'morphs': [], 'divisions': [],
    }


def visible_quads(folder):
    os.makedirs(folder, exist_ok=True)
    z = 256.0
    quads = [{'asset': 'quad_a', 'x0': -60.0, 'x1': -10.0, 'rgb': 0xD06050},
             {'asset': 'quad_b', 'x0': 10.0, 'x1': 60.0, 'rgb': 0x60C070}]
    for q in quads:
        corners = [(q['x0'], -30.0, z), (q['x1'], -30.0, z), (q['x1'], 30.0, z), (q['x0'], 30.0, z)]
        q['corners'] = corners
        with open(os.path.join(folder, q['asset'] + '.nmdl'), 'wb') as f:
            f.write(model_files.write_model(quad_model(corners, q['rgb']), 236, {}))
    settings = {'total_frames': 1000, 'frames_per_sec': 60, 'frame_scale': 1, 'screen_width': 128,
                'screen_height': 96, 'pars_center_x': 64, 'pars_center_y': 48, 'screen_z': 128,
                'fill_back_color': 'true', 'back_color': '000000', 'default_camera': 'cam'}
    children = camera_item('cam', (0, 0, 100), (0, -1, 0)) + model_item('a', 'quad_a') + \
        model_item('b', 'quad_b', visibility_flag('v', ['show'], default='invisible'))
    text = document([composition('main', settings,
                                 timeline('t', [(10, 'let show = true'), (20, 'let show = false')]), children)],
                    [('model', q['asset'], q['asset'] + '.nmdl') for q in quads])
    with open(os.path.join(folder, 'quads.xml'), 'w', encoding='utf-8') as f:
        f.write(text)
    reference = {'width': 128, 'height': 96, 'center': [64, 48], 'screen_z': 128, 'background': 0,
                 'frames': [[5, [True, False]], [15, [True, True]], [25, [True, False]]],
                 'quads': [{'corners': q['corners'], 'rgb': q['rgb']} for q in quads]}
    with open(os.path.join(folder, 'quads.json'), 'w') as f:
        json.dump(reference, f)


def main(argv):
    if len(argv) == 3 and argv[1] == 'visible-quads':
        visible_quads(argv[2])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
