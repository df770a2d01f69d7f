"""Peer of the XML model file, for std_model_peer_test.sh.

  xml_model_peer.py check DIR COUNT   xml_N.xmlmdf (N = 0..COUNT) read with
                                      xml.etree against the engine's dumps
                                      in xml_N.json: every mesh number,
                                      bone position, handle and weight
                                      (floats by their bits), and the PNG
                                      texture files opened with Pillow
                                      against the engine's pixels
  xml_model_peer.py write DIR COUNT   peer_N.xmlmdf: the same documents laid
                                      out as other writers may (blocks as
                                      attributes, sections shuffled,
                                      unknown elements and attributes)

Exit code 0 when everything agrees, else 1 with a message.
"""
import json
import os
import random
import struct
import sys
import xml.etree.ElementTree as ET

from PIL import Image


def bits(text):
    return struct.unpack('<I', struct.pack('<f', float(text)))[0]


def numbers(text):
    return (text or '').split()


def block(element, name):
    if name in element.attrib:
        return element.attrib[name]
    child = element.find(name)
    return None if child is None else (child.text or '')


class Mismatch(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Mismatch(what)


def check_meshes(root, dump):
    meshes = [m for m in root.find('meshs') if m.tag in ('indexed_triangle_list', 'triangle_strip', 'primitive')]
    expect(len(meshes) == len(dump['meshes']), 'mesh count')
    for i, (element, mesh) in enumerate(zip(meshes, dump['meshes'])):
        n = int(element.get('vertics'))
        expect(n == len(mesh['vertices']), 'mesh %d vertex count' % i)
        expect(int(element.get('polygons')) == mesh['primitives'], 'mesh %d polygons' % i)
        values = [bits(v) for v in numbers(block(element, 'vertex'))]
        expect(values == [c for v in mesh['vertices'] for c in v[:3]], 'mesh %d positions' % i)
        normal = block(element, 'normal')
        if normal is not None:
            values = [bits(v) for v in numbers(normal)]
            expect(values == [c for v in mesh['normals'] for c in v[:3]], 'mesh %d normals' % i)
        uv = block(element, 'uv_map')
        if uv is not None:
            expect([bits(v) for v in numbers(uv)] == [c for v in mesh['uv'] for c in v], 'mesh %d uv' % i)
        colors = block(element, 'color_map')
        if colors is not None:
            expect([int(v, 16) for v in numbers(colors)] == [c for v in mesh['colors'] for c in v],
                   'mesh %d colours' % i)
        indices = block(element, 'indexed_list')
        if indices is not None and mesh['kind'] != 5:
            # Kinds without a name read as triangles: the missing indices 0.
            values = [int(v) for v in numbers(indices)]
            rest = mesh['indices'][len(values):]
            expect(mesh['indices'][:len(values)] == values and not any(rest), 'mesh %d indices' % i)
        extended = block(element, 'ex_attr_elements')
        if extended is not None:
            expect([bits(v) for v in numbers(extended)] == mesh['ex_attr'], 'mesh %d extended values' % i)
        # A strip's sub-lists are written but not read.
        for k in range(4 if mesh['kind'] != 5 else 0):
            # The reader takes at most three indices per polygon of the mesh.
            sub = [int(v) for v in numbers(block(element, 'indexed_list%d' % (k + 1)))][:3 * mesh['primitives']]
            expect(sub[:len(sub) // 3 * 3] == mesh['sub'][k], 'mesh %d sub-list %d' % (i, k))


def check_bones(root, dump):
    bones = {b['name']: b for b in dump['bones']}
    elements = [b for b in root.find('bones') if b.tag == 'bone']
    expect(len(elements) == len(bones), 'bone count')
    for element in elements:
        bone = bones[element.get('id')]
        position = [bits(element.get(k)) for k in ('x', 'y', 'z')]
        handle = [bits(element.get(k)) for k in ('handle_x', 'handle_y', 'handle_z')]
        expect(position == bone['position'] and handle == bone['handle'], 'bone %s position' % bone['name'])
        expect(element.get('parent', '') == bone['parent'], 'bone %s parent' % bone['name'])
        maps = element.find('weight_maps')
        weights = {m['mesh']: m['weights'] for m in bone['meshes'] if any(m['weights'])}
        written = {} if maps is None else {int(m.get('target_mesh')): [bits(v) for v in numbers(m.text)] for m in maps}
        expect(written == weights, 'bone %s weights' % bone['name'])
        effective = element.find('phys_effecive_bones')
        names = [] if effective is None else [e.get('bone') for e in effective]
        expect(names == [e[0] for e in bone['effective']], 'bone %s effective bones' % bone['name'])


def check_textures(root, dump, folder):
    images = [i for i in root.find('textures') if i.tag == 'image']
    expect(len(images) == len(dump['pixels']), 'texture count')
    for image in images:
        expect(image.get('mime') == 'image/png' and image.get('src').endswith('.png'), 'texture type')
        pixels = dump['pixels'][image.get('id')]
        with Image.open(os.path.join(folder, image.get('src'))) as picture:
            rgba = picture.convert('RGBA')
            got = [(a << 24) | (r << 16) | (g << 8) | b for (r, g, b, a) in rgba.getdata()]
        expect(got == pixels, 'texture %s pixels' % image.get('id'))


def laid_out_otherwise(root, seed):
    rnd = random.Random(seed)
    # Every text and list on one line: the engine's reader takes a raw line
    # break with its indentation for layout (its own writer writes a text's
    # line feeds as character references).
    for element in root.iter():
        if element.text is not None and '\n' in element.text:
            element.text = ' '.join(element.text.split())
        for name, value in element.attrib.items():
            if '\n' in value:
                element.set(name, ' '.join(value.split()))
    for meshes in root.iter('meshs'):
        for mesh in meshes:
            for child in list(mesh):
                if child.tag in ('vertex', 'normal', 'uv_map', 'indexed_list') and rnd.random() < 0.7:
                    mesh.set(child.tag, child.text or '')
                    mesh.remove(child)
            mesh.set('written_by', 'peer')
            mesh.insert(0, ET.Element('comment_like', {'text': 'ignored'}))
    sections = list(root)
    for section in sections:
        root.remove(section)
    rnd.shuffle(sections)
    sections.insert(rnd.randrange(len(sections) + 1), ET.Element('peer_extension', {'version': '2'}))
    for section in sections:
        root.append(section)


def main():
    mode, folder, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    for n in range(count + 1):
        path = os.path.join(folder, 'xml_%d.xmlmdf' % n)
        root = ET.parse(path).getroot()
        if mode == 'write':
            laid_out_otherwise(root, n)
            ET.ElementTree(root).write(os.path.join(folder, 'peer_%d.xmlmdf' % n), encoding='utf-8',
                                       xml_declaration=True)
            continue
        with open(os.path.join(folder, 'xml_%d.json' % n), encoding='utf-8') as f:
            dump = json.load(f)
        try:
            check_meshes(root, dump['model'])
            check_bones(root, dump['bones'])
            check_textures(root, dump, folder)
        except Mismatch as e:
            print('FAILED: xml_%d.xmlmdf: %s' % (n, e))
            return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
