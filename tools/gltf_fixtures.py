#!/usr/bin/env python3
"""Writes binary glTF fixtures for the model importer's tests with json and
struct alone (PNG images from Pillow): TRS and matrix nodes, primitives of
every mode, a textured material, morph targets with "targetNames", a skin,
animations of every interpolation, a VRM 0.x extension with blend-shape,
spring-bone and collider groups, and the 20-joint skinning fixtures (with
and without rotated and scaled parents at rest).

    gltf_fixtures.py OUT_DIR          writes every fixture
    gltf_fixtures.py --list           names the fixtures

The module is also imported by the checks that read the fixtures back."""
import io
import json
import math
import struct
import sys
from pathlib import Path


class Glb:
    """A document under construction with one binary buffer."""

    def __init__(self):
        self.bin = bytearray()
        self.doc = {"asset": {"version": "2.0", "generator": "gltf_fixtures.py"},
                    "bufferViews": [], "accessors": []}

    def view(self, data, stride=None):
        while len(self.bin) % 4:
            self.bin.append(0)
        v = {"buffer": 0, "byteOffset": len(self.bin), "byteLength": len(data)}
        if stride:
            v["byteStride"] = stride
        self.bin += data
        self.doc["bufferViews"].append(v)
        return len(self.doc["bufferViews"]) - 1

    def accessor(self, values, kind, component=5126, extra=None):
        n = {"SCALAR": 1, "VEC2": 2, "VEC3": 3, "VEC4": 4, "MAT4": 16}[kind]
        fmt = {5126: "f", 5123: "H", 5121: "B"}[component]
        data = struct.pack("<%d%s" % (len(values), fmt), *values)
        a = {"bufferView": self.view(data), "componentType": component,
             "count": len(values) // n, "type": kind}
        if kind in ("SCALAR", "VEC3") and component == 5126 and values:
            a["min"] = [min(values[i::n]) for i in range(n)]
            a["max"] = [max(values[i::n]) for i in range(n)]
        if extra:
            a.update(extra)
        self.doc["accessors"].append(a)
        return len(self.doc["accessors"]) - 1

    def bytes(self):
        doc = {k: v for k, v in self.doc.items() if v != []}
        if self.bin:
            while len(self.bin) % 4:
                self.bin.append(0)
            doc["buffers"] = [{"byteLength": len(self.bin)}]
        text = json.dumps(doc, separators=(",", ":")).encode()
        while len(text) % 4:
            text += b" "
        out = struct.pack("<III", 0x46546C67, 2, 12 + 8 + len(text) + (8 + len(self.bin) if self.bin else 0))
        out += struct.pack("<II", len(text), 0x4E4F534A) + text
        if self.bin:
            out += struct.pack("<II", len(self.bin), 0x004E4942) + bytes(self.bin)
        return out


def png(width, height, mode, pixel):
    from PIL import Image
    image = Image.new(mode, (width, height), pixel)
    buffer = io.BytesIO()
    image.save(buffer, "PNG")
    return buffer.getvalue()


def quad(g, material=0, extra_attributes=None, mode=None):
    pos = g.accessor([0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0], "VEC3")
    idx = g.accessor([0, 1, 2, 2, 1, 3], "SCALAR", 5123)
    attributes = {"POSITION": pos}
    attributes.update(extra_attributes or {})
    p = {"attributes": attributes, "indices": idx, "material": material}
    if mode is not None:
        p["mode"] = mode
    return p


def trs_and_matrix():
    g = Glb()
    g.doc.update({"nodes": [
        {"name": "trs", "translation": [1, 2, 3], "rotation": [0, 0.7071068, 0, 0.7071068], "scale": [1, 2, 1],
         "children": [1]},
        {"name": "matrix", "matrix": [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 1, 0, 1]}],
        "scenes": [{"nodes": [0]}], "scene": 0})
    return g.bytes()


def modes():
    g = Glb()
    g.doc["materials"] = [{}]
    g.doc["meshes"] = [{"name": "modes", "primitives": [quad(g, mode=m) for m in (0, 1, 4, 5)]}]
    g.doc.update({"nodes": [{"mesh": 0}], "scenes": [{"nodes": [0]}]})
    return g.bytes()


def textured():
    g = Glb()
    image = g.view(png(8, 4, "RGBA", (255, 255, 255, 128)))
    g.doc.update({"images": [{"name": "skin", "bufferView": image, "mimeType": "image/png"}],
                  "samplers": [{}], "textures": [{"source": 0, "sampler": 0}],
                  "materials": [{"name": "skin", "pbrMetallicRoughness": {
                      "baseColorTexture": {"index": 0}, "baseColorFactor": [1, 1, 1, 0.5],
                      "metallicFactor": 0.5, "roughnessFactor": 0.25}}]})
    uv = g.accessor([0, 0, 1, 0, 0, 1, 1, 1], "VEC2")
    g.doc["meshes"] = [{"name": "quad", "primitives": [quad(g, extra_attributes={"TEXCOORD_0": uv})]}]
    g.doc.update({"nodes": [{"mesh": 0}], "scenes": [{"nodes": [0]}]})
    return g.bytes()


def morphs():
    g = Glb()
    g.doc["materials"] = [{}]
    p = quad(g)
    p["targets"] = [{"POSITION": g.accessor([0, 0, 0, 0, 0.5, 0, 0, 0, 0, 0, 0, 0], "VEC3")},
                    {"POSITION": g.accessor([0, 0, 0.25, 0, 0, 0, 0, 0, 0, 0, 0, 0], "VEC3")}]
    p["extras"] = {"targetNames": ["smile", "blink"]}
    g.doc["meshes"] = [{"name": "face", "primitives": [p], "weights": [0, 0]}]
    g.doc.update({"nodes": [{"mesh": 0}], "scenes": [{"nodes": [0]}]})
    return g.bytes()


def animations():
    g = Glb()
    times = g.accessor([0, 0.5, 1], "SCALAR")
    samplers = []
    for kind in ("LINEAR", "STEP", "CATMULLROMSPLINE"):
        samplers.append({"input": times, "output": g.accessor([0, 0, 0, 0, 1, 0, 0, 0, 0], "VEC3"),
                         "interpolation": kind})
    cubic = []
    for k in range(3):
        cubic += [0, 0, 0, 1, 1 + k, 1, 0, 0, 0]
    samplers.append({"input": times, "output": g.accessor(cubic, "VEC3"), "interpolation": "CUBICSPLINE"})
    channels = [{"sampler": i, "target": {"node": i, "path": "translation" if i < 3 else "scale"}}
                for i in range(4)]
    g.doc.update({"nodes": [{"name": "n%d" % i} for i in range(4)], "scenes": [{"nodes": [0, 1, 2, 3]}],
                  "animations": [{"name": "every", "channels": channels, "samplers": samplers}]})
    return g.bytes()


def vrm():
    g = Glb()
    g.doc["materials"] = [{}]
    p = quad(g)
    p["targets"] = [{"POSITION": g.accessor([0, 0, 0, 0, 0.5, 0, 0, 0, 0, 0, 0, 0], "VEC3")}]
    g.doc["meshes"] = [{"name": "face", "primitives": [p]}]
    g.doc.update({
        "nodes": [{"name": "face", "mesh": 0}, {"name": "hair", "children": [2], "translation": [0, 1, 0]},
                  {"name": "tip", "translation": [0, -0.5, 0]}],
        "scenes": [{"nodes": [0, 1]}],
        "extensionsUsed": ["VRM"],
        "extensions": {"VRM": {
            "blendShapeMaster": {"blendShapeGroups": [
                {"name": "Joy", "presetName": "joy", "binds": [{"mesh": 0, "index": 0, "weight": 100}]}]},
            "secondaryAnimation": {
                "boneGroups": [{"stiffiness": 0.8, "hitRadius": 0.02, "bones": [1], "colliderGroups": [0]}],
                "colliderGroups": [{"node": 1, "colliders": [{"offset": {"x": 0.1, "y": 0.2, "z": 0.3},
                                                              "radius": 0.05}]}]}}}})
    return g.bytes()


def quat_about(axis, angle):
    s = math.sin(angle / 2)
    n = math.sqrt(sum(a * a for a in axis))
    return [axis[0] / n * s, axis[1] / n * s, axis[2] / n * s, math.cos(angle / 2)]


def skin20(rest_rotations=True):
    """Two chains of ten joints; with rest_rotations each joint is turned
    and uniformly scaled at rest.  The skinned node sits at the identity; its
    mesh has four vertices near every joint, each weighed on the joint and
    its parent; a one-second animation turns, moves and scales joints."""
    g = Glb()
    nodes = [{"name": "body", "mesh": 0, "skin": 0}]
    joints = []
    for chain in range(2):
        for k in range(10):
            index = len(nodes)
            node = {"name": "j%d_%d" % (chain, k), "translation": [0.3 if chain else -0.3, 0.4, 0.1 * (k % 3)]}
            if rest_rotations:
                node["rotation"] = quat_about([1, 0.5 * chain, 0.3 * k], 0.2 + 0.1 * k)
                node["scale"] = [1.5, 1.5, 1.5] if k % 4 == 1 else ([0.8, 0.8, 0.8] if k % 4 == 3 else [1, 1, 1])
            if k < 9:
                node["children"] = [index + 1]
            nodes.append(node)
            joints.append(index)
    g.doc["nodes"] = nodes
    g.doc["scenes"] = [{"nodes": [0, joints[0], joints[10]]}]
    # World matrices at rest give the inverse bind matrices and the vertices.
    worlds = rest_worlds(nodes)
    positions, weights, jointIndices, ibms = [], [], [], []
    for h, n in enumerate(joints):
        w = worlds[n]
        for c in range(4):
            local = [0.05 * (c - 1.5), 0.1 + 0.05 * c, 0.02 * c]
            p = mat_vec(w, local + [1])
            positions += p[:3]
            # The joint and its parent (a chain's first joint alone); the
            # unused slots name other joints, as joints may not repeat.
            others = [j for j in range(20) if j not in (h, h - 1)]
            if h % 10:
                weights += [0.75, 0.25, 0, 0]
                jointIndices += [h, h - 1, others[0], others[1]]
            else:
                weights += [1, 0, 0, 0]
                jointIndices += [h, others[0], others[1], others[2]]
        ibms += column_major(invert(w))
    pos = g.accessor(positions, "VEC3")
    idx = g.accessor([i for t in range(len(positions) // 3 - 2) for i in (t, t + 1, t + 2)], "SCALAR", 5123)
    g.doc["materials"] = [{}]
    g.doc["meshes"] = [{"name": "body", "primitives": [{
        "attributes": {"POSITION": pos, "WEIGHTS_0": g.accessor(weights, "VEC4"),
                       "JOINTS_0": g.accessor(jointIndices, "VEC4", 5121)},
        "indices": idx, "material": 0}]}]
    g.doc["skins"] = [{"joints": joints, "inverseBindMatrices": g.accessor(ibms, "MAT4")}]
    times = g.accessor([0, 0.5, 1], "SCALAR")
    samplers, channels = [], []
    for h, n in enumerate(joints):
        rest = nodes[n].get("rotation", [0, 0, 0, 1])
        keys = []
        for t in range(3):
            q = quat_mul(rest, quat_about([0.2 * h, 1, 0.5], 0.3 * t * (1 if h % 2 else -1)))
            keys += q
        samplers.append({"input": times, "output": g.accessor(keys, "VEC4")})
        channels.append({"sampler": len(samplers) - 1, "target": {"node": n, "path": "rotation"}})
    base = nodes[joints[3]]["translation"]
    samplers.append({"input": times, "output": g.accessor(base + [base[0] + 0.2, base[1], base[2]] + base, "VEC3")})
    channels.append({"sampler": len(samplers) - 1, "target": {"node": joints[3], "path": "translation"}})
    g.doc["animations"] = [{"name": "wave", "channels": channels, "samplers": samplers}]
    return g.bytes()


# Small matrix helpers (row-major 4x4 lists), shared with the checks.

def mat_mul(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(4)) for j in range(4)] for i in range(4)]


def mat_vec(m, v):
    return [sum(m[i][k] * v[k] for k in range(4)) for i in range(4)]


def quat_mul(a, b):
    ax, ay, az, aw = a
    bx, by, bz, bw = b
    return [aw * bx + ax * bw + ay * bz - az * by, aw * by - ax * bz + ay * bw + az * bx,
            aw * bz + ax * by - ay * bx + az * bw, aw * bw - ax * bx - ay * by - az * bz]


def trs(t, q, s):
    x, y, z, w = q
    r = [[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
         [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
         [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]]
    return [[r[i][0] * s[0], r[i][1] * s[1], r[i][2] * s[2], t[i]] for i in range(3)] + [[0, 0, 0, 1]]


def node_matrix(node):
    if len(node.get("matrix", [])) == 16:
        m = node["matrix"]
        return [[m[j * 4 + i] for j in range(4)] for i in range(4)]
    return trs(node.get("translation", [0, 0, 0]), node.get("rotation", [0, 0, 0, 1]), node.get("scale", [1, 1, 1]))


def rest_worlds(nodes):
    worlds = {}
    parents = {c: i for i, n in enumerate(nodes) for c in n.get("children", [])}

    def world(i):
        if i not in worlds:
            local = node_matrix(nodes[i])
            worlds[i] = mat_mul(world(parents[i]), local) if i in parents else local
        return worlds[i]
    for i in range(len(nodes)):
        world(i)
    return worlds


def invert(m):
    import numpy
    return numpy.linalg.inv(numpy.array(m, dtype=float)).tolist()


def column_major(m):
    return [m[i][j] for j in range(4) for i in range(4)]


FIXTURES = {
    "trs_matrix.glb": trs_and_matrix,
    "modes.glb": modes,
    "textured.glb": textured,
    "morphs.glb": morphs,
    "animations.glb": animations,
    "avatar.vrm": vrm,
    "skin20.glb": lambda: skin20(True),
    "skin20_plain.glb": lambda: skin20(False),
}


def main(argv):
    if len(argv) == 2 and argv[1] == "--list":
        print("\n".join(FIXTURES))
        return 0
    if len(argv) != 2:
        print(__doc__)
        return 2
    out = Path(argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, make in FIXTURES.items():
        (out / name).write_bytes(make())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
