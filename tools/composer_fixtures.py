#!/usr/bin/env python3
"""Fixture documents of the scene composer, written from their element
layouts with the standard library (and tools/model_files.py for model
assets, tools/gltf_fixtures.py for glTF ones).

usage: tools/composer_fixtures.py visible-quads FOLDER
           FOLDER/quads.xml: a composition "main" of two flat-coloured quads
           (model assets FOLDER/quad_a.nmdl and FOLDER/quad_b.nmdl), the
           second shown by a visibility-flag controller on the script
           variable "show", which a timeline controller's `let` lines set
           at frames 10 and 20; FOLDER/quads.json: the quads' corners,
           colours and the projection, for the picture check.
       tools/composer_fixtures.py turning-quad FOLDER
           FOLDER/turning.xml: a composition "main" of 256 x 256 whose
           space "turn" holds a flat-coloured glTF quad (FOLDER/quad.glb,
           written with tools/gltf_fixtures.py), lit by an ambient light of
           brightness 1 and seen by the default camera "cam" looking along
           +z with up (0, -1, 0); the space's rotation sequencer turns it
           about z from 0 degrees at frame 0 to 60 at frame 30, linearly;
           FOLDER/turning.json: the quad's corners in the space, its colour,
           the projection and the angle of each checked frame.
       tools/composer_fixtures.py multi-model-quads FOLDER
           FOLDER/multi.xml: a composition "main" of 128 x 96 seen by the
           default camera "cam" looking along +z: the multi-model "many"
           drawing the quad FOLDER/grid.nmdl at 20 stored instances, turned
           about z by its `instance_rotate` sequencer from 0 degrees at
           frame 0 to 90 at frame 30; the multi-model "one" with no stored
           instances of its own (the one at its place); the multi-model
           "target" with an empty instance block, through which three
           dynamic models draw their quads (variant drawing);
           FOLDER/multi.json: each checked frame's quads, for the picture
           check.
       tools/composer_fixtures.py skinned-arms FOLDER
           FOLDER/skinned.xml: a composition "main" of 128 x 96 seen by the
           default camera "cam" looking along +z: two dynamic models of the
           skinned arm FOLDER/skin.xmlmdf (an XML model file: three bones,
           a strip of six quads weighted over them, the poses "bend" and
           "wave"), one posed by its pose value (wave, then bend at 0.25),
           one by the pose "bend" and a pose track of "wave" at 0.5;
           FOLDER/skinned.json: the strip's rest vertices, weights and
           colours, the bones, the poses and each arm's place and posing
           steps, for numpy's skinning in the picture check.
       tools/composer_fixtures.py referenced-quads FOLDER
           FOLDER/referenced.xml: a composition "main" of 128 x 96 seen by
           the default camera "cam" looking along +z: the space "holder",
           moved by its position sequencer from (0, 0, 0) at frames 0 and 1
           to (0, 60, 0) at frame 31, holds the quad "b"
           (FOLDER/quad_b.nmdl); the quad "a" (FOLDER/quad_a.nmdl) of the
           root space follows it through a "space_referencer" naming
           "holder"; FOLDER/referenced.json: both quads at frames 0, 16 and
           31, for the picture check.
       tools/composer_fixtures.py billboard-pictures FOLDER
           FOLDER/billboard.xml, mesh.xml, text.xml, flare.xml and
           flare_hidden.xml: compositions "main" of 128 x 96 seen by the
           default camera "cam" looking along +z: a billboard of
           FOLDER/sprite.bmp (four coloured quadrants); the same billboard
           written into a mesh-buffer item drawing it with the textured
           material of FOLDER/materials.xml; the string billboard text
           "12", line feed, "3" over the tile font FOLDER/font.bmp (eight
           flat 16 x 16 cells "0" to "7"); a lens flare of three flat
           elements (FOLDER/flare_a.bmp to flare_c.bmp) added to a grey
           background; the same flare with a collision cube between the
           camera and its light; FOLDER/billboards.json: each picture's
           screen rectangles and the texels they show (added to the
           background in the pictures it lists as additive), for the
           picture check.
       tools/composer_fixtures.py user-shader-header FILE
           FILE: a C++ header of the shader definitions of the user shader
           controller's tests (USER_SHADERS: every uniform type, with
           ranges, a selector, sub_types, "name" children and a default of
           each type; one whose fragment stage does not compile; one whose
           fragment stage writes its colour uniform).
       tools/composer_fixtures.py sub-compositions FOLDER
           FOLDER/subcomps.xml: a composition "main" of 128 x 96 seen by the
           default camera "cam" looking along +z, holding two
           "sub_composition" items at x = -60 and x = 60, one played by the
           parent's frames ("frame") and one by its own clock ("timer"), of
           the compositions "turn_a" (60 frames a second) and "turn_b" (30),
           each 100 frames long, whose space turns a flat-coloured quad
           (FOLDER/turn_a.nmdl, FOLDER/turn_b.nmdl) by 3.6 degrees about z
           a frame; FOLDER/subcomps.json: the quads, the item places, the
           projection and the child frame each item shows at the checked
           parent frames, for the picture check.
       tools/composer_fixtures.py resource-images FOLDER
           FOLDER/resources.xml: a document whose assets are the noise
           images of NOISE_CASES ("perlin_image" procedures);
           FOLDER/resources.json: each case's parameters with the defaults
           filled in, for the numpy transcription of the generator.

The billboard items' writers: `billboard`, `string_billboard`, `sound_item`
and `lens_flare` (its rows numbered from 1, the count written first), all
through `item_element` (one value child per parameter); `material_library`
writes a material library document of flat or textured materials.

The turning quad's writers: `light_item`, `space_item`, `rotation_keys` (a
rotation sequencer of (frame, degrees about z) keys, eased linearly) and
`gltf_quad` (a binary glTF quad of one flat colour).

The element writers take Python values and give XML text: `timeline(id,
commands, labels)` for "timeline_controller" (keys as (frame, text)),
`visibility_flag(id, expressions, combination, default, negative)` for
"quick_vis_flag", `model_item`, `camera_item`, `composition` and
`document`; the camera items' `rel_camera_space`, `rel_camera_controller`,
`dynamic_camera`, `camera_wiggle`, `camera_offset`,
`camera_passive_relation` and `partial_renderer`; the level-of-detail
controllers' `lod_instance_renderer` and `lod_user_shader` (further
parameters by key, uniforms by their "ufid_" keys); the resource
procedures' options: `procedure_options(proc_id, params)` and
`procedure_asset`, and per procedure `atlas_texture`, `texture3d_builder`,
`image_rep`, `bump_normal`, `perlin_image` and `comp_baker`; the screen-effect
items' `envmap_target`, `delay_light`, `ssgi_effect`, `glow_effector`,
`dof_effector` and `shading_effector`, each given its id, the effect's
placement ("above", "below", "local_space") and priority where it has them,
and further parameters by key (booleans, 3-tuples and numbers written as
the document writes them).
"""
import base64
import json
import math
import os
import struct
import sys
from xml.sax.saxutils import quoteattr

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gltf_fixtures  # noqa: E402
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


def procedure_options(proc_id, params):
    """The options element of a procedural asset: proc_id and one value child
    per (key, text) pair, in order."""
    return element('options', {'proc_id': proc_id}, ''.join(value(k, t) for k, t in params))


def procedure_asset(tag, aid, proc_id, params):
    return element(tag, {'id': aid}, procedure_options(proc_id, params))


def references(refs):
    return [('ref_count', len(refs))] + [('ref_image%d' % i, r) for i, r in enumerate(refs)]


def atlas_texture(aid, refs, init_size=(128, 128), size_pot=False, clamp_border=False):
    return procedure_asset('image', aid, 'atlas_texture',
                           [('init_width', init_size[0]), ('init_height', init_size[1]),
                            ('size_pot', str(size_pot).lower()), ('clamp_border', str(clamp_border).lower())] +
                           references(refs))


def texture3d_builder(aid, refs, tex_array=False, mipmap=True, compressed=True):
    return procedure_asset('image', aid, 'texture3d_builder',
                           [('tex_array', str(tex_array).lower()), ('mipmap', str(mipmap).lower()),
                            ('compressed', str(compressed).lower())] + references(refs))


def image_rep(aid, ref, x_repeat=2, y_repeat=2):
    return procedure_asset('image', aid, 'image_rep', [('ref_image', ref), ('x_repeat', x_repeat),
                                                        ('y_repeat', y_repeat)])


def bump_normal(aid, ref, height=1.0):
    return procedure_asset('image', aid, 'bump_normal', [('ref_image', ref), ('height', height)])


def perlin_image(aid, size=(256, 256, 1), seed=1, levels=(0.0, 1.0), colors=None, positions=(1 / 3, 2 / 3),
                 alphas=(1.0, 1.0)):
    colors = colors or ((0, 0, 0), (85, 85, 85), (170, 170, 170), (255, 255, 255))
    return procedure_asset('image', aid, 'perlin_image',
                           [('width', size[0]), ('height', size[1]), ('depth', size[2]), ('random_seek', seed),
                            ('low_level', levels[0]), ('high_level', levels[1]),
                            ('color_map0', vec(colors[0])), ('alpha_fill0', alphas[0]),
                            ('color_map1', vec(colors[1])), ('color_pos1', positions[0]),
                            ('color_map2', vec(colors[2])), ('color_pos2', positions[1]),
                            ('color_map3', vec(colors[3])), ('alpha_fill3', alphas[1])])


def comp_baker(aid, composition_id, zoom=(1, 1, 1), center=(0, 0, 0), flags=()):
    """flags: (key, bool) pairs of the nine baking switches."""
    return procedure_asset('model', aid, 'comp_baker',
                           [('ref_composition', composition_id), ('zoom', vec(zoom)), ('center', vec(center))] +
                           [(k, str(v).lower()) for k, v in flags])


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


def lod_instance_renderer(cid, model, distance=100.0, **parameters):
    body = value('lod_model', model) + value('lod_distance', distance)
    for key, v in parameters.items():
        body += value(key, parameter_text(v))
    return element('lod_instance_renderer', {'id': cid}, body)


def lod_user_shader(cid, model, shader, distance=100.0, **parameters):
    body = value('lod_model', model) + value('lod_distance', distance) + value('shader_id', shader)
    for key, v in parameters.items():
        body += value(key, parameter_text(v))
    return element('lod_user_shader', {'id': cid}, body)


def parameter_text(v):
    """A parameter's value text: booleans as words, 3-tuples as vectors."""
    if isinstance(v, bool):
        return 'true' if v else 'false'
    if isinstance(v, (tuple, list)):
        return vec(v)
    return str(v)


def effect_item(tag, iid, placement=None, priority=None, **parameters):
    body = ''
    if placement is not None:
        body += value('effector_class', placement)
    if priority is not None:
        body += value('effector_priority', priority)
    for key, v in parameters.items():
        body += value(key, parameter_text(v))
    return element(tag, {'id': iid}, body)


def envmap_target(iid, position=(0, 0, 0), width=256, update=True, **parameters):
    return effect_item('envmap_target', iid, position=position, cubemap_width=width, update_envmap=update,
                       **parameters)


def delay_light(iid, position, brightness=1.0, kind='point', placement=None, priority=None, **parameters):
    return effect_item('delay_light', iid, placement, priority, position=position, light_type=kind,
                       light_brightness=brightness, **parameters)


def ssgi_effect(iid, ao_blend=0.5, gi_blend=0.5, placement=None, priority=None, **parameters):
    return effect_item('ssgi_effect', iid, placement, priority, ao_blend_ratio=ao_blend, gi_blend_ratio=gi_blend,
                       **parameters)


def glow_effector(iid, source='emission', placement=None, priority=None, **parameters):
    return effect_item('glow_effector', iid, placement, priority, glow_source=source, **parameters)


def dof_effector(iid, position, placement=None, priority=None, **parameters):
    return effect_item('dof_effector', iid, placement, priority, position=position, **parameters)


def shading_effector(iid, color=None, alpha=None, fade=None, gauss=None, placement=None, priority=None,
                     **parameters):
    for key, v in (('curtain_color', color), ('curtain_alpha', alpha), ('curtain_fade', fade),
                   ('glow_gauss', gauss)):
        if v is not None:
            parameters[key] = v
    return effect_item('shading_effector', iid, placement, priority, **parameters)


def item_element(tag, iid, **parameters):
    """An item element of one value child per parameter (`parameter_text`
    forms; keys in the order given)."""
    return element(tag, {'id': iid}, ''.join(value(key, parameter_text(v)) for key, v in parameters.items()))


def billboard(iid, image, position=(0, 0, 0), **parameters):
    """A "billboard" item of an image asset; further parameters such as
    billboard_zoom_x, mesh_target or billboard_visible by their keys."""
    return item_element('billboard', iid, position=position, image=image, **parameters)


def string_billboard(iid, text, tile_image, tile_size, charset, position=(0, 0, 0), char_images=(), **parameters):
    """A "string_billboard" item: its text, the tile font (image, cell
    width and height, character set) and extra single-character images."""
    extra = {'char_image_count': len(char_images)} if char_images else {}
    for i, name in enumerate(char_images):
        extra['char_image%d' % i] = name
    return item_element('string_billboard', iid, position=position, billboard_string=text, tile_font_image=tile_image,
                        tile_width=tile_size[0], tile_height=tile_size[1], charset_expr=charset, **extra,
                        **parameters)


def sound_item(iid, sound, position=(0, 0, 0), **parameters):
    """A "sound_item" of an audio asset (play, loop, seek, max_instance,
    volume_line, the distance and cone settings by their keys)."""
    return item_element('sound_item', iid, position=position, sound=sound, **parameters)


def lens_flare(iid, position, flares, fade_radius=0.0, **parameters):
    """A "lens_flare" item: flares are (image, position on the line, zoom,
    (offset x, offset y)) rows, numbered from 1; the count comes first."""
    rows = {'flare_count': len(flares), 'flare_fade_radius': fade_radius}
    for k, (image, where, zoom, offset) in enumerate(flares, 1):
        rows['flare_image%d' % k] = image
        rows['flare_position%d' % k] = where
        rows['flare_zoom%d' % k] = zoom
        rows['flare_offset%d' % k] = '%s %s' % offset
    return item_element('lens_flare', iid, position=position, **rows, **parameters)


def model_item(iid, asset, controllers=''):
    body = value('model', asset)
    if controllers:
        body += element('controllers', None, controllers)
    return element('model', {'id': iid}, body)


def camera_item(iid, target, top):
    return element('camera', {'id': iid}, value('camera_target', '%g %g %g' % target) +
                   value('camera_top', '%g %g %g' % top))


def light_item(iid, kind, brightness):
    return element('light', {'id': iid}, value('light_type', kind) + value('light_brightness', '%g' % brightness))


def rotation_about_z(degrees):
    """The rotation's value text: the 3 x 3 matrix row by row."""
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    return ' '.join('%.9f' % v for v in (c, -s, 0, s, c, 0, 0, 0, 1))


def rotation_keys(keys, key='rotation'):
    """A rotation parameter (by default "rotation") whose sequencer turns
    about z through the (frame, degrees) keys; speeds of 1 on both sides
    make each segment linear in time."""
    frames = ''.join(element('keyframe', {'frame': f, 'value': rotation_about_z(d), 'in_speed': 1, 'out_speed': 1})
                     for f, d in keys)
    return element(key, {'value': rotation_about_z(keys[0][1])},
                   element('sequencer', {'interpolation': 'linear'}, frames))


def space_item(iid, parameters, children):
    return element('space', {'id': iid}, parameters + element('children', None, children))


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


def position_keys(keys):
    """A position parameter whose sequencer moves through the (frame,
    (x, y, z)) keys, linearly."""
    text = lambda v: '%g %g %g' % v  # noqa: E731
    frames = ''.join(element('keyframe', {'frame': f, 'value': text(v), 'in_speed': 1, 'out_speed': 1})
                     for f, v in keys)
    return element('position', {'value': text(keys[0][1])}, element('sequencer', {'interpolation': 'linear'}, frames))


def space_referencer(cid, ref_space):
    return element('space_referencer', {'id': cid}, value('ref_space', ref_space))


def referenced_quads(folder):
    os.makedirs(folder, exist_ok=True)
    z = 256.0
    shift = 60.0

    def corners(x0, x1, dy):
        return [(x0, -30.0 + dy, z), (x1, -30.0 + dy, z), (x1, 30.0 + dy, z), (x0, 30.0 + dy, z)]

    quads = [{'asset': 'quad_a', 'x0': -60.0, 'x1': -10.0, 'rgb': 0xD06050},
             {'asset': 'quad_b', 'x0': 10.0, 'x1': 60.0, 'rgb': 0x60C070}]
    for q in quads:
        with open(os.path.join(folder, q['asset'] + '.nmdl'), 'wb') as f:
            f.write(model_files.write_model(quad_model(corners(q['x0'], q['x1'], 0.0), q['rgb']), 236, {}))
    settings = {'total_frames': 1000, 'frames_per_sec': 60, 'frame_scale': 1, 'screen_width': 128,
                'screen_height': 96, 'pars_center_x': 64, 'pars_center_y': 48, 'screen_z': 128,
                'fill_back_color': 'true', 'back_color': '000000', 'default_camera': 'cam'}
    # The referencer binds at the first playing step after the start: the
    # holder starts moving after it.
    holder = space_item('holder', position_keys([(0, (0, 0, 0)), (1, (0, 0, 0)), (31, (0, shift, 0))]),
                        model_item('b', 'quad_b'))
    children = camera_item('cam', (0, 0, 100), (0, -1, 0)) + holder + \
        model_item('a', 'quad_a', space_referencer('ref', 'holder'))
    text = document([composition('main', settings, '', children)],
                    [('model', q['asset'], q['asset'] + '.nmdl') for q in quads])
    with open(os.path.join(folder, 'referenced.xml'), 'w', encoding='utf-8') as f:
        f.write(text)

    def placed(dy):
        return [{'corners': corners(q['x0'], q['x1'], dy), 'rgb': q['rgb']} for q in quads]

    reference = {'width': 128, 'height': 96, 'center': [64, 48], 'screen_z': 128, 'background': 0,
                 'frames': [[0, [True, True], placed(0.0)], [16, [True, True], placed(shift / 2)],
                            [31, [True, True], placed(shift)]],
                 'quads': placed(0.0)}
    with open(os.path.join(folder, 'referenced.json'), 'w') as f:
        json.dump(reference, f)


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


def sub_composition(iid, ref, position, method):
    return item_element('sub_composition', iid, ref_composition=ref, position=position, timemap_method=method)


def sub_compositions(folder):
    os.makedirs(folder, exist_ok=True)
    z = 256.0
    # Longer than wide, so that the angle can be read from the picture.
    corners = [(-24.0, -10.0, z), (24.0, -10.0, z), (24.0, 10.0, z), (-24.0, 10.0, z)]
    children = [{'id': 'a', 'child': 'turn_a', 'rate': 60, 'method': 'frame', 'x': -60.0, 'rgb': 0xD06050},
                {'id': 'b', 'child': 'turn_b', 'rate': 30, 'method': 'timer', 'x': 60.0, 'rgb': 0x60C070}]
    compositions = []
    items = camera_item('cam', (0, 0, 100), (0, -1, 0))
    # 3.6 degrees a frame, keyed every ten frames (a key pair of a whole
    # turn would be no turn at all).
    turn = rotation_keys([(f, 3.6 * f) for f in range(0, 101, 10)])
    for c in children:
        with open(os.path.join(folder, c['child'] + '.nmdl'), 'wb') as f:
            f.write(model_files.write_model(quad_model(corners, c['rgb']), 236, {}))
        compositions.append(composition(c['child'], {'total_frames': 100, 'frames_per_sec': c['rate'],
                                                     'frame_scale': 1}, '',
                                        space_item('turn', turn, model_item('q', c['child']))))
        items += sub_composition(c['id'], c['child'], (c['x'], 0, 0), c['method'])
    settings = {'total_frames': 1000, 'frames_per_sec': 60, 'frame_scale': 1, 'screen_width': 128,
                'screen_height': 96, 'pars_center_x': 64, 'pars_center_y': 48, 'screen_z': 128,
                'fill_back_color': 'true', 'back_color': '000000', 'default_camera': 'cam'}
    text = document([composition('main', settings, '', items)] + compositions,
                    [('model', c['child'], c['child'] + '.nmdl') for c in children])
    with open(os.path.join(folder, 'subcomps.xml'), 'w', encoding='utf-8') as f:
        f.write(text)
    frames = []
    for parent in (0, 25, 50):
        # "frame" shows the parent's frame; "timer" moves by its own rate
        # over each parent step of 16 ms.
        frames.append([parent, [parent if c['method'] == 'frame' else c['rate'] * 0.016 * parent for c in children]])
    reference = {'width': 128, 'height': 96, 'center': [64, 48], 'screen_z': 128, 'background': 0,
                 'degrees_per_frame': 3.6, 'frames': frames,
                 'quads': [{'corners': corners, 'rgb': c['rgb'], 'offset': [c['x'], 0, 0]} for c in children]}
    with open(os.path.join(folder, 'subcomps.json'), 'w') as f:
        json.dump(reference, f)


def instance_block_text(places):
    """The Base64 text of an instance block: {256, 0, 4 + 72n, 0}, the
    count, then per instance the identity orientation translated to the
    place (16 floats row by row) and the colour pair (0xFFFFFFFF, 0)."""
    body = struct.pack('<5I', 256, 0, 4 + 72 * len(places), 0, len(places))
    for x, y, z in places:
        body += struct.pack('<16f2I', 1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1, 0xFFFFFFFF, 0)
    return base64.b64encode(body).decode('ascii')


MULTI_SIZE = (128, 96)
MULTI_Z = 256.0
MULTI_SCREEN_Z = 128.0
# Off-centre in its own space, so that a wrong turning direction moves it.
MULTI_QUAD = [(-12.0, -8.0), (20.0, -8.0), (20.0, 16.0), (-12.0, 16.0)]


def multi_model_quads(folder):
    os.makedirs(folder, exist_ok=True)
    assets = [('grid', 0xD06050), ('single', 0x60C070), ('variant', 0x5070D0)]
    for aid, rgb in assets:
        with open(os.path.join(folder, aid + '.nmdl'), 'wb') as f:
            f.write(model_files.write_model(quad_model([(x, y, 0.0) for x, y in MULTI_QUAD], rgb), 236, {}))
    grid = [(-110.0 + 44 * i, -80.0 + 36 * j, MULTI_Z) for j in range(4) for i in range(5)]
    single = (104.0, 70.0, MULTI_Z)
    variants = [(-100.0 + 40 * k, 70.0, MULTI_Z) for k in range(3)]
    width, height = MULTI_SIZE
    settings = {'total_frames': 1000, 'frames_per_sec': 60, 'frame_scale': 1, 'screen_width': width,
                'screen_height': height, 'pars_center_x': width // 2, 'pars_center_y': height // 2,
                'screen_z': MULTI_SCREEN_Z, 'fill_back_color': 'true', 'back_color': '000000',
                'default_camera': 'cam'}
    children = camera_item('cam', (0, 0, 100), (0, -1, 0))
    children += element('multi_model', {'id': 'many'}, value('model', 'grid') +
                        value('instancing', instance_block_text(grid)) +
                        rotation_keys([(0, 0), (30, 90)], 'instance_rotate'))
    children += element('multi_model', {'id': 'one'}, value('model', 'single') +
                        value('position', '%g %g %g' % single))
    children += element('multi_model', {'id': 'target'}, value('model', 'variant') + value('instancing', ''))
    for k, place in enumerate(variants):
        children += element('dynamic_model', {'id': 'd%d' % k}, value('model', 'variant') +
                            value('position', '%g %g %g' % place) + value('visible', 'true') +
                            value('vdraw_target', 'target'))
    text = document([composition('main', settings, '', children)],
                    [('model', aid, aid + '.nmdl') for aid, _ in assets])
    with open(os.path.join(folder, 'multi.xml'), 'w', encoding='utf-8') as f:
        f.write(text)

    def quads(degrees):
        c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
        turned = [(c * x - s * y, s * x + c * y) for x, y in MULTI_QUAD]
        result = []
        for (px, py, pz), rgb, shape in [(p, assets[0][1], turned) for p in grid] + \
                [(single, assets[1][1], MULTI_QUAD)] + [(p, assets[2][1], MULTI_QUAD) for p in variants]:
            result.append({'corners': [(px + x, py + y, pz) for x, y in shape], 'rgb': rgb})
        return result

    frames = [[f, [True] * (len(grid) + 1 + len(variants)), quads(d)] for f, d in ((0, 0.0), (30, 90.0))]
    reference = {'width': width, 'height': height, 'center': [width // 2, height // 2], 'screen_z': MULTI_SCREEN_Z,
                 'background': 0, 'frames': frames, 'quads': frames[0][2]}
    with open(os.path.join(folder, 'multi.json'), 'w') as f:
        json.dump(reference, f)


# The skinned arm: three bones along x ("upper" at the model's origin,
# "fore" and "hand" SKIN_BONE further along each), covered by a strip of six
# quads of their own colours (two a bone, each with four vertices of its
# own), SKIN_HALF above and below the bones' line.  The vertex weights
# (upper, fore, hand) by the vertices' x: whole on one bone along its
# middle, shared near the joints.
SKIN_BONE = 24.0
SKIN_HALF = 7.0
SKIN_BONES = [('upper', '', 0.0), ('fore', 'upper', SKIN_BONE), ('hand', 'fore', SKIN_BONE)]
SKIN_WEIGHTS = {0: (1, 0, 0), 1: (0.75, 0.25, 0), 2: (0.5, 0.5, 0), 3: (0.1, 0.8, 0.1), 4: (0, 0.5, 0.5),
                5: (0, 0.25, 0.75), 6: (0, 0, 1)}
SKIN_COLOURS = (0xD06050, 0xE0A040, 0x60C070, 0x40B0C0, 0x5070D0, 0xC060C0)
# Every pose turns all three joints about z (degrees), so that each posing
# ends the same whatever came before.
SKIN_POSES = {'bend': (10.0, 50.0, -20.0), 'wave': (-10.0, 0.0, 60.0)}
SKIN_Z = 128.0


def skin_quaternion(degrees):
    """A turn about z as (w, x, y, z)."""
    a = math.radians(degrees) / 2
    return (math.cos(a), 0.0, 0.0, math.sin(a))


def skinned_model_xml():
    """An XML model file of the skinned arm: one indexed triangle list of
    the six quads with vertex colours (multiplier 0, addend the colour),
    the bones with their weight maps (inverse mesh matrices: the bones'
    rest places undone) and the poses as quaternions."""
    step = SKIN_BONE / 2
    vertices, colours, indices = [], [], []
    for q, rgb in enumerate(SKIN_COLOURS):
        base = len(vertices)
        for k, y in ((q, -SKIN_HALF), (q + 1, -SKIN_HALF), (q + 1, SKIN_HALF), (q, SKIN_HALF)):
            vertices.append((k, step * k, y))
            colours.append(rgb)
        indices += [base, base + 1, base + 2, base, base + 2, base + 3]
    text = lambda values: ' '.join('%r' % float(v) for v in values)  # noqa: E731
    mesh = element('indexed_triangle_list', {'material': 'flat', 'polygons': len(indices) // 3,
                                             'vertics': len(vertices), 'ex_attr_count': 0},
                   element('vertex', None, text(c for _, x, y in vertices for c in (x, y, 0.0))) +
                   element('normal', None, text([0.0] * 3 * len(vertices))) +
                   element('color_map', None, ' '.join('000000 %06X' % c for c in colours)) +
                   element('indexed_list', None, ' '.join(str(i) for i in indices)))
    bones = ''
    rest = 0.0
    for b, (name, parent, offset) in enumerate(SKIN_BONES):
        rest += offset
        inverse = text((1, 0, 0, -rest, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1))
        identity = text((1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1))
        weights = text(SKIN_WEIGHTS[k][b] for k, _, _ in vertices)
        attributes = {'id': name, 'x': offset, 'y': 0, 'z': 0, 'handle_x': SKIN_BONE, 'handle_y': 0, 'handle_z': 0}
        if parent:
            attributes['parent'] = parent
        bones += element('bone', attributes, element('weight_maps', None, element(
            'weight_map', {'target_mesh': 0, 'count': len(vertices), 'inv_mesh_matrix': inverse,
                           'rel_mesh_matrix': identity}, weights)))
    poses = ''.join(element('pose', {'id': pid}, ''.join(
        element('joint', {'id': name}, element('quaternion', None, text(skin_quaternion(angle))))
        for (name, _, _), angle in zip(SKIN_BONES, angles))) for pid, angles in SKIN_POSES.items())
    materials = element('material', {'id': 'flat'}, element('face', None, element(
        'attribute', {'color_mul': '000000', 'color_add': '000000'})))
    return '<?xml version="1.0" encoding="utf-8"?>\n' + element(
        'model', None, element('materials', None, materials) + element('meshs', None, mesh) +
        element('bones', None, bones) + element('poses', None, poses)) + '\n', vertices


def skinned_arms(folder):
    os.makedirs(folder, exist_ok=True)
    model, vertices = skinned_model_xml()
    with open(os.path.join(folder, 'skin.xmlmdf'), 'w', encoding='utf-8') as f:
        f.write(model)
    # Each arm: its item's place and its posing steps, (pose, weight) in
    # the item's order (the pose value's A at 1, its B at the mix, then the
    # pose track at its blend weight).
    arms = [{'id': 'by_value', 'place': (-56.0, -32.0, SKIN_Z), 'pose': 'wave,0.000,bend,0.000,0.250',
             'steps': [['wave', 1.0], ['bend', 0.25]], 'track': None},
            {'id': 'by_track', 'place': (-40.0, 0.0, SKIN_Z), 'pose': 'bend',
             'steps': [['bend', 1.0], ['wave', 0.5]], 'track': ('wave', 0.5)}]
    settings = {'total_frames': 1000, 'frames_per_sec': 60, 'frame_scale': 1, 'screen_width': 128,
                'screen_height': 96, 'pars_center_x': 64, 'pars_center_y': 48, 'screen_z': 128,
                'fill_back_color': 'true', 'back_color': '000000', 'default_camera': 'cam'}
    children = camera_item('cam', (0, 0, 100), (0, -1, 0))
    for arm in arms:
        body = value('model', 'skin') + value('position', '%g %g %g' % arm['place']) + value('pose', arm['pose'])
        if arm['track']:
            body += element('controllers', None, element('pose_track', {'id': arm['id'] + '_track'},
                                                         value('pose', arm['track'][0]) +
                                                         value('blend_weight', arm['track'][1])))
        children += element('dynamic_model', {'id': arm['id']}, body)
    text = document([composition('main', settings, '', children)], [('model', 'skin', 'skin.xmlmdf')])
    with open(os.path.join(folder, 'skinned.xml'), 'w', encoding='utf-8') as f:
        f.write(text)
    shown = [True] * (len(arms) * len(SKIN_COLOURS))
    reference = {'width': 128, 'height': 96, 'center': [64, 48], 'screen_z': 128, 'background': 0,
                 'frames': [[1, shown], [12, shown]],
                 'skinned': {'bones': [[n, p, [o, 0.0, 0.0]] for n, p, o in SKIN_BONES],
                             'vertices': [[x, y, 0.0] for _, x, y in vertices],
                             'weights': [list(SKIN_WEIGHTS[k]) for k, _, _ in vertices],
                             'colours': list(SKIN_COLOURS),
                             'poses': {pid: [skin_quaternion(a) for a in angles]
                                       for pid, angles in SKIN_POSES.items()},
                             'models': [{'place': list(a['place']), 'steps': a['steps']} for a in arms]}}
    with open(os.path.join(folder, 'skinned.json'), 'w') as f:
        json.dump(reference, f)


def gltf_quad(corners, rgb):
    """A binary glTF document of one quad with a flat base colour (no
    texture, opaque: the colour is the surface's addend).  The corners are
    given in the engine's model space; glTF space negates y and z."""
    g = gltf_fixtures.Glb()
    g.doc['materials'] = [{'name': 'flat', 'pbrMetallicRoughness': {
        'baseColorFactor': [((rgb >> s) & 0xFF) / 255.0 for s in (16, 8, 0)] + [1.0],
        'metallicFactor': 0.0, 'roughnessFactor': 1.0}}]
    pos = g.accessor([c for x, y, z in corners for c in (float(x), float(-y), float(-z))], 'VEC3')
    # Wound so that the front face, which glTF takes counter-clockwise,
    # looks at a camera on the -z side of the quad.
    idx = g.accessor([0, 2, 1, 0, 3, 2], 'SCALAR', 5123)
    g.doc['meshes'] = [{'name': 'quad', 'primitives': [{'attributes': {'POSITION': pos}, 'indices': idx,
                                                        'material': 0}]}]
    g.doc.update({'nodes': [{'name': 'quad', 'mesh': 0}], 'scenes': [{'nodes': [0]}], 'scene': 0})
    return g.bytes()


TURNING_SIZE = 256


def turning_quad(folder):
    os.makedirs(folder, exist_ok=True)
    # Off-centre and unequal in x and y, so that a wrong angle or turning
    # direction moves its corners.
    z = 512.0
    corners = [(-40.0, -60.0, z), (140.0, -60.0, z), (140.0, 90.0, z), (-40.0, 90.0, z)]
    rgb = 0xD08040
    with open(os.path.join(folder, 'quad.glb'), 'wb') as f:
        f.write(gltf_quad(corners, rgb))
    half = TURNING_SIZE // 2
    settings = {'total_frames': 1000, 'frames_per_sec': 60, 'frame_scale': 1, 'screen_width': TURNING_SIZE,
                'screen_height': TURNING_SIZE, 'pars_center_x': half, 'pars_center_y': half,
                'screen_z': TURNING_SIZE, 'fill_back_color': 'true', 'back_color': '000000',
                'default_camera': 'cam'}
    children = camera_item('cam', (0, 0, 100), (0, -1, 0)) + light_item('ambient', 'ambient', 1) + \
        space_item('turn', rotation_keys([(0, 0), (30, 60)]), model_item('quad', 'quad'))
    text = document([composition('main', settings, '', children)], [('model', 'quad', 'quad.glb')])
    with open(os.path.join(folder, 'turning.xml'), 'w', encoding='utf-8') as f:
        f.write(text)
    reference = {'width': TURNING_SIZE, 'height': TURNING_SIZE, 'center': [half, half], 'screen_z': TURNING_SIZE,
                 'background': 0, 'corners': corners, 'rgb': rgb,
                 'frames': [[0, 0.0], [15, 30.0], [30, 60.0]]}
    with open(os.path.join(folder, 'turning.json'), 'w') as f:
        json.dump(reference, f)


# The noise images of the resource procedures' peer test: (id, parameters of
# perlin_image) and the document holding them as procedural assets.
NOISE_CASES = [
    ('noise_defaults', {}),
    ('noise_shaped', {'size': (64, 48, 2), 'seed': 5, 'levels': (0.1, 0.8),
                      'colors': ((200, 30, 10), (10, 200, 30), (30, 10, 200), (250, 250, 250)),
                      'positions': (0.2, 0.7), 'alphas': (0.25, 0.9)}),
    ('noise_seed2', {'size': (32, 32, 1), 'seed': 2}),
]


def resource_images(folder):
    assets = ''.join(perlin_image(aid, **params) for aid, params in NOISE_CASES)
    with open(os.path.join(folder, 'resources.xml'), 'w', encoding='utf-8') as f:
        f.write('<?xml version="1.0" encoding="utf-8"?>\n<scene><assets>%s</assets></scene>\n' % assets)
    cases = []
    for aid, params in NOISE_CASES:
        case = {'id': aid, 'size': (256, 256, 1), 'seed': 1, 'levels': (0.0, 1.0),
                'colors': ((0, 0, 0), (85, 85, 85), (170, 170, 170), (255, 255, 255)),
                'positions': (1 / 3, 2 / 3), 'alphas': (1.0, 1.0)}
        case.update(params)
        cases.append(case)
    with open(os.path.join(folder, 'resources.json'), 'w') as f:
        json.dump(cases, f)


def bmp24(pixels):
    """A bottom-up 24-bit Windows bitmap of rows of 0xRRGGBB words."""
    height, width = len(pixels), len(pixels[0])
    pitch = (3 * width + 3) // 4 * 4
    body = b''
    for row in reversed(pixels):
        line = b''.join(struct.pack('<BBB', c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF) for c in row)
        body += line + b'\0' * (pitch - len(line))
    header = struct.pack('<2sIHHI', b'BM', 54 + len(body), 0, 0, 54)
    info = struct.pack('<IiiHHIIiiII', 40, width, height, 1, 24, 0, len(body), 2835, 2835, 0, 0)
    return header + info + body


# The billboard pictures: a 16 x 16 image of four coloured quadrants, and a
# 64 x 32 tile font of eight flat 16 x 16 cells ("0" to "7"); the lens
# flare's three flat 24 x 24 elements, whose sums pass 255 in places.
SPRITE_QUADRANTS = (0xE04030, 0x30C050, 0x4060E0, 0xE0D040)
FONT_CELLS = (0x800000, 0x00A000, 0x0000C0, 0xC0C000, 0xC000C0, 0x00C0C0, 0xF08020, 0x8020F0)
FLARE_ELEMENTS = (('flare_a', 0xA04020, 0.0), ('flare_b', 0x40A020, 0.5), ('flare_c', 0x2040C0, 1.0))
FLARE_SIDE = 24
FLARE_BACKGROUND = 0x202020


def material_library(materials):
    """A material library document: (id, attribute flags, colour multiplier,
    colour addend, main texture id or None) rows."""
    rows = ''
    for mid, flags, mul, add, texture in materials:
        face = element('attribute', {'flags': flags, 'color_mul': '%06X' % mul, 'color_add': '%06X' % add})
        if texture is not None:
            face += element('texture', {'id': texture, 'flags': 'main'})
        rows += element('material', {'id': mid}, element('face', None, face))
    return '<?xml version="1.0" encoding="utf-8"?>\n' + element('materials', None, rows) + '\n'


def billboard_pictures(folder):
    """One document per picture, each a composition "main" of 128 x 96
    seen by the default camera at the origin looking along +z; the
    reference gives each picture's textured rectangles on the screen (the
    image drawn nearest-sampled over it, or added to what is below)."""
    os.makedirs(folder, exist_ok=True)
    sprite = [[SPRITE_QUADRANTS[(y >= 8) * 2 + (x >= 8)] for x in range(16)] for y in range(16)]
    font = [[FONT_CELLS[(y // 16) * 4 + x // 16] for x in range(64)] for y in range(32)]
    with open(os.path.join(folder, 'sprite.bmp'), 'wb') as f:
        f.write(bmp24(sprite))
    with open(os.path.join(folder, 'font.bmp'), 'wb') as f:
        f.write(bmp24(font))
    for aid, rgb, _ in FLARE_ELEMENTS:
        with open(os.path.join(folder, aid + '.bmp'), 'wb') as f:
            f.write(bmp24([[rgb] * FLARE_SIDE for _ in range(FLARE_SIDE)]))
    # The mesh-buffer item draws the billboard's quads with the sprite as
    # its texture, unshaded and unchanged by the vertex colours.
    with open(os.path.join(folder, 'materials.xml'), 'w', encoding='utf-8') as f:
        f.write(material_library([('sprite_mat', 'no_shading texture_mapping', 0xFFFFFF, 0, 'sprite')]))
    settings = {'total_frames': 1000, 'frames_per_sec': 60, 'frame_scale': 1, 'screen_width': 128,
                'screen_height': 96, 'pars_center_x': 64, 'pars_center_y': 48, 'screen_z': 128,
                'fill_back_color': 'true', 'back_color': '000000', 'default_camera': 'cam'}
    camera = camera_item('cam', (0, 0, 100), (0, -1, 0))
    assets = [('image', 'sprite', 'sprite.bmp'), ('image', 'font', 'font.bmp'),
              ('material_lib', 'materials', 'materials.xml')] + \
        [('image', aid, aid + '.bmp') for aid, _, _ in FLARE_ELEMENTS]
    # The light at (40, -20, 256) projects to (84, 38), 20 and -10 from the
    # projection centre: well inside the edge fade's radius of 80.
    light = (40, -20, 256)
    flare = lens_flare('flare', light, [(aid, where, 1, (0, 0)) for aid, _, where in FLARE_ELEMENTS])
    # The sprite 64 wide at depth 256 (32 pixels), centred at (40, -20).
    bb = dict(billboard_zoom_x=64, billboard_zoom_y=64)
    cases = {
        'billboard': billboard('bb', 'sprite', light, **bb),
        # The same quad written into a 'dynamic' mesh-buffer item at the
        # billboard's place (the quads are in the billboard's own frame).
        'mesh': item_element('mesh_buffer', 'mb', position=light, dynamic_mesh='dynamic', material='sprite_mat') +
        billboard('bb', 'sprite', light, mesh_target='mb', **bb),
        # "12", a line feed, "3": a 32 x 48 block of 16-pixel cells centred
        # on the origin's projection (two world units a texel at 256).
        'text': string_billboard('text', '12\n3', 'font', (16, 16), '0-7', (0, 0, 256), pixel_density=0.5),
        'flare': flare,
        # A collision cube of half side 8 halfway to the light: with no fade
        # radius a hidden centre draws nothing at all.
        'flare_hidden': item_element('marker', 'box', position=(20, -10, 128), zoom=(8, 8, 8),
                                     marker_type='collision', shape_type='cube') + flare,
    }
    backgrounds = {'flare': FLARE_BACKGROUND, 'flare_hidden': FLARE_BACKGROUND}
    reference = {'width': 128, 'height': 96, 'background': 0, 'backgrounds': backgrounds, 'additive': ['flare'],
                 'pictures': {}}
    for name, child in cases.items():
        scene_settings = dict(settings, back_color='%06X' % backgrounds.get(name, 0))
        text = document([composition('main', scene_settings, '', camera + child)], assets)
        with open(os.path.join(folder, name + '.xml'), 'w', encoding='utf-8') as f:
            f.write(text)
    # Rectangles: screen x0, y0, x1, y1 and the texels they show.
    quad = [{'rect': [84 - 16, 38 - 16, 84 + 16, 38 + 16], 'texels': sprite}]
    reference['pictures']['billboard'] = quad
    reference['pictures']['mesh'] = quad
    cell = [[[FONT_CELLS[i]] * 16] * 16 for i in range(8)]
    reference['pictures']['text'] = [{'rect': [48, 24, 64, 40], 'texels': cell[1]},
                                     {'rect': [64, 24, 80, 40], 'texels': cell[2]},
                                     {'rect': [48, 56, 64, 72], 'texels': cell[3]}]
    # Each element's centre on the line from the light (position 0) through
    # the projection centre (position 1), at the projection's zoom of 1.
    half = FLARE_SIDE // 2
    reference['pictures']['flare'] = [
        {'rect': [cx - half, cy - half, cx + half, cy + half], 'texels': [[rgb] * FLARE_SIDE] * FLARE_SIDE}
        for cx, cy, rgb in ((64 + 20 * (1 - where), 48 - 10 * (1 - where), rgb) for _, rgb, where in FLARE_ELEMENTS)]
    reference['pictures']['flare_hidden'] = []
    with open(os.path.join(folder, 'billboards.json'), 'w') as f:
        json.dump(reference, f)


# The shader definitions of the user shader controller's tests: uniforms as
# (name, type, count, attributes, children) rows.
USER_SHADER_UNIFORMS = [
    ('speed', 'float', 1, {}, element('range', {'min': '-2', 'max': '8'}) + element('default', None, '1.5')),
    ('offset', 'vec3', 3, {}, element('default', None, '1 2 3')),
    ('mode', 'int', 1, {}, element('selector', None, element('enum', {'name': 'slow', 'num': '0'}) +
                                   element('enum', {'name': 'fast', 'num': '5'})) +
     element('name', None, 'モード') + element('desc', None, '速さの切り替え') +
     element('default', None, 'fast')),
    ('clock', 'float', 1, {'sub_type': 'timer'}, element('default', None, '0.5')),
    ('tint', 'vec3', 1, {'sub_type': 'color'}, element('default', None, '255 128 0')),
    ('frame', 'mat4', 1, {}, element('default', None, ' '.join(str(i + 1) for i in range(16)))),
    ('pattern', 'sampler', 1, {}, element('default', None, 'checker')),
    ('skew', 'mat2', 1, {}, element('default', None, '1 0 0 0 1 0 0 0 1')),
    ('count', 'int', 1, {}, element('default', None, '7')),
    ('shift', 'vec2', 1, {}, element('default', None, '0.25 0.75')),
    ('weights', 'vec4', 1, {}, element('default', None, '1 2 3 4')),
    ('basis', 'mat3', 1, {}, element('default', None, '1 2 3 4 5 6 7 8 9')),
]


def shader_definition(uniforms, fragment, feature=None):
    rows = ''.join(element('uniform', dict({'name': n, 'type': t, 'count': str(c)}, **a), ch)
                   for n, t, c, a, ch in uniforms)
    return element('shader', None, element('feature', dict({'language': 'glsl'}, **(feature or {}))) +
                   element('uniforms', None, rows) + element('fragment_shader', None, fragment))


# A fragment stage that writes its colour uniform, after the engine's own
# fragment pieces (their output writers), without the engine's shading.
COLOUR_QUAD_FRAGMENT = 'uniform vec3 tint;\nvoid main()\n{\n    write_frag1(vec4(tint, 1.0));\n}\n'


USER_SHADERS = {
    'every_type': shader_definition(USER_SHADER_UNIFORMS, 'void main() {}'),
    # The same uniform names in another order and with other types, for a
    # rebuild that keeps nothing but what still matches.
    'reordered': shader_definition([USER_SHADER_UNIFORMS[1], ('speed', 'vec2', 1, {}, '')], 'void main() {}'),
    'broken': shader_definition([USER_SHADER_UNIFORMS[0]], 'void main() { this does not compile }'),
    'colour_quad': shader_definition([('tint', 'vec3', 1, {'sub_type': 'color'},
                                       element('default', None, '255 255 255'))],
                                     COLOUR_QUAD_FRAGMENT, {'base_shader': 'nothing'}),
}


def user_shader_header(path):
    lines = ['// Made by tools/composer_fixtures.py user-shader-header; do not edit.', '#pragma once', '',
             '// clang-format off', 'namespace UserShaderFixtures {', '']
    for name, text in USER_SHADERS.items():
        lines.append('const wchar_t *const k_%s = LR"xml(%s)xml";' % (name, text))
    lines += ['', '} // namespace UserShaderFixtures', '// clang-format on', '']
    with open(path, 'w', encoding='utf-8') as f:
        f.write('\n'.join(lines))


def main(argv):
    if len(argv) == 3 and argv[1] == 'billboard-pictures':
        billboard_pictures(argv[2])
        return 0
    if len(argv) == 3 and argv[1] == 'visible-quads':
        visible_quads(argv[2])
        return 0
    if len(argv) == 3 and argv[1] == 'user-shader-header':
        user_shader_header(argv[2])
        return 0
    if len(argv) == 3 and argv[1] == 'sub-compositions':
        sub_compositions(argv[2])
        return 0
    if len(argv) == 3 and argv[1] == 'resource-images':
        resource_images(argv[2])
        return 0
    if len(argv) == 3 and argv[1] == 'multi-model-quads':
        multi_model_quads(argv[2])
        return 0
    if len(argv) == 3 and argv[1] == 'skinned-arms':
        skinned_arms(argv[2])
        return 0
    if len(argv) == 3 and argv[1] == 'referenced-quads':
        referenced_quads(argv[2])
        return 0
    if len(argv) == 3 and argv[1] == 'turning-quad':
        turning_quad(argv[2])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
