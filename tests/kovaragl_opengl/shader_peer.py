#!/usr/bin/env python3
"""An independent writer and reader of the program-binary cache file and a
writer of shader descriptor documents, with Python's struct and
xml.etree only.

usage:
  shader_peer.py fixtures OUT.h   the cache file and descriptor documents as
                                  the C++ fixture header of the OpenGL tests
  shader_peer.py write FILE       the cache file alone
  shader_peer.py check FILE       reads a cache the engine wrote (the fixture
                                  file loaded and saved, with the binary
                                  "engine.added" added) and checks every
                                  field

Cache file (32-bit little-endian integers, UTF-16LE strings without
terminator): version, driver record count n, n records {id, vendor,
renderer, version: each a unit count and the units}, then binary records to
the end {nameLength, formatSize, binarySize, propertyLength, name, format
record, binary, property block of key 0 value 0 units}.
"""
import struct
import sys
import xml.etree.ElementTree as ET

VERSION = 7

DRIVERS = [
    (1, 'Mesa', 'llvmpipe (LLVM 15.0.6, 256 bits)', '4.5 (Compatibility Profile) Mesa 22.3.6'),
    (2, 'オルタ', '', 'x'),
]

# (name, format record words, binary bytes, properties in key order)
BINARIES = [
    ('DEFAULT_PHONG', (1, 0, 0x8E21, 0), bytes(range(40)), [('max_bone', '16'), ('max_light', '4')]),
    ('custom.water', (1, 0, 0x1234, 0), b'', []),
    ('other.kind', (2, 0, 0, 0), b'\x07\x06\x05\x04\x03\x02\x01', []),
]

# What the engine adds before it saves the fixture again.
ADDED = ('engine.added', (1, 0, 0x55AA, 0), b'\xAB' * 5, [('instancing', '1'), ('morphing', '0')])


def utf16(text):
    return text.encode('utf-16-le')


def string_record(text):
    units = utf16(text)
    return struct.pack('<I', len(units) // 2) + units


def binary_record(name, words, data, properties):
    block = ''.join(key + '\0' + value + '\0' for key, value in properties)
    fmt = struct.pack('<4I', *words)
    header = struct.pack('<4I', len(utf16(name)) // 2, len(fmt), len(data), len(utf16(block)) // 2)
    return header + utf16(name) + fmt + data + utf16(block)


def cache_file(binaries):
    out = struct.pack('<II', VERSION, len(DRIVERS))
    for ident, vendor, renderer, version in DRIVERS:
        out += struct.pack('<I', ident) + string_record(vendor) + string_record(renderer) + string_record(version)
    for binary in binaries:
        out += binary_record(*binary)
    return out


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise ValueError('file ends inside a record at %d' % self.at)
        piece = self.data[self.at:self.at + n]
        self.at += n
        return piece

    def word(self):
        return struct.unpack('<I', self.take(4))[0]

    def text(self, units):
        return self.take(2 * units).decode('utf-16-le')


def parse_cache(data):
    r = Reader(data)
    version, count = r.word(), r.word()
    drivers = []
    for _ in range(count):
        ident = r.word()
        strings = []
        for _ in range(3):
            strings.append(r.text(r.word()))
        drivers.append((ident, *strings))
    binaries = []
    while r.at < len(data):
        name_length, format_size, binary_size, property_length = (r.word() for _ in range(4))
        name = r.text(name_length)
        words = struct.unpack('<4I', r.take(format_size))
        blob = r.take(binary_size)
        block = r.text(property_length)
        parts = block.split('\0')
        if parts and parts[-1] == '':
            parts.pop()
        properties = [(parts[i], parts[i + 1]) for i in range(0, len(parts), 2)]
        binaries.append((name, words, blob, properties))
    return version, drivers, binaries


def descriptor_documents():
    """Named shader descriptor documents."""
    docs = {}

    def text(element):
        return ET.tostring(element, encoding='unicode')

    docs['empty'] = text(ET.Element('shader'))

    shader = ET.Element('shader')
    ET.SubElement(shader, 'feature', {'instanced_draw': 'true', 'multi_shaped_draw': 'true'})
    docs['instanced'] = text(shader)

    shader = ET.Element('shader')
    ET.SubElement(shader, 'feature', {'language': 'glsl'})
    docs['plain_feature'] = text(shader)

    shader = ET.Element('shader')
    ET.SubElement(shader, 'feature', {'base_shader': 'nothing'})
    docs['base_nothing'] = text(shader)

    shader = ET.Element('shader')
    ET.SubElement(shader, 'feature', {'base_shader': 'lambert'})
    docs['base_unknown'] = text(shader)

    shader = ET.Element('shader')
    ET.SubElement(shader, 'feature', {'base_shader': 'gouraud', 'version': '330', 'language': 'hlsl',
                                      'texture': 'normal alpha,3d|array global_ao specular unknown',
                                      'limit_bone': '64', 'limit_shadowmap': '4', 'morphing': 'false',
                                      'std_geometry_shader': 'false', 'ex_attr_elements': 'true',
                                      'compute_depth': 'true'})
    docs['features'] = text(shader)

    for count in ('1', '2'):
        shader = ET.Element('shader')
        ET.SubElement(shader, 'feature', {'multi_render_target': count})
        docs['mrt' + count] = text(shader)

    shader = ET.Element('shader')
    vertex = ET.SubElement(shader, 'vertex_shader', {'src': 'shaders/water.vs'})
    vertex.text = 'void main() {}'
    ET.SubElement(shader, 'geometry_shader')
    lighting = ET.SubElement(shader, 'lighting_shader', {'sub_shader': 'lighting fogging sampling_normal'})
    lighting.text = 'vec3 light;'
    fragment = ET.SubElement(shader, 'fragment_shader')
    fragment.text = 'CDATA_HERE'
    docs['sources'] = text(shader).replace('CDATA_HERE', '<![CDATA[if (a < b && c) discard;]]>')

    shader = ET.Element('shader')
    uniforms = ET.SubElement(shader, 'uniforms')
    for attributes in ({'type': 'mat4', 'name': 'u_world'}, {'type': 'sampler', 'count': '4', 'name': 'u_maps'},
                       {'name': 'u_plain'}, {'type': 'quaternion', 'name': 'u_odd'},
                       {'type': 'vec3', 'count': '0', 'name': 'u_zero'},
                       {'type': 'vec3', 'count': '-2', 'name': 'u_negative'},
                       {'type': 'float', 'count': '4097', 'name': 'u_huge'},
                       {'type': 'float', 'count': '4096', 'name': 'u_largest'}):
        ET.SubElement(uniforms, 'uniform', attributes)
    ET.SubElement(uniforms, 'other', {'name': 'not_a_uniform'})
    docs['uniforms'] = text(shader)
    return docs


def cpp_bytes(data):
    lines = []
    for i in range(0, len(data), 16):
        lines.append('    ' + ', '.join('0x%02X' % b for b in data[i:i + 16]) + ',')
    return '\n'.join(lines)


def write_fixtures(path):
    out = ['// Made by tests/kovaragl_opengl/shader_peer.py (Python struct and xml.etree);',
           '// do not edit.',
           '#pragma once', '', '#include <cstdint>', '', '// clang-format off', 'namespace ShaderPeer {', '',
           'const uint32_t kCacheVersion = %d;' % VERSION, '',
           '// Two driver records and three binaries (properties; binarySize 0; kind 2).',
           'const uint8_t kCacheFile[] = {', cpp_bytes(cache_file(BINARIES)), '};', '']
    for name, document in sorted(descriptor_documents().items()):
        out.append('const char *const kDescriptor_%s = R"xml(%s)xml";' % (name, document))
    out += ['', '} // namespace ShaderPeer', '// clang-format on', '']
    with open(path, 'w', encoding='utf-8', newline='\n') as f:
        f.write('\n'.join(out))


def check(path):
    with open(path, 'rb') as f:
        data = f.read()
    version, drivers, binaries = parse_cache(data)
    expected = BINARIES + [ADDED]
    faults = []
    if version != VERSION:
        faults.append('version %d' % version)
    if drivers != DRIVERS:
        faults.append('drivers %r' % (drivers,))
    if len(binaries) != len(expected):
        faults.append('%d binaries' % len(binaries))
    for got, want in zip(binaries, expected):
        if got != want:
            faults.append('binary %r differs from %r' % (got, want))
    if data != cache_file(expected):
        faults.append('the bytes differ from the peer\'s own file')
    for fault in faults:
        print('FAILED: ' + fault)
    return 1 if faults else 0


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    if argv[1] == 'fixtures':
        write_fixtures(argv[2])
        return 0
    if argv[1] == 'write':
        with open(argv[2], 'wb') as f:
            f.write(cache_file(BINARIES))
        return 0
    if argv[1] == 'check':
        return check(argv[2])
    print(__doc__)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
