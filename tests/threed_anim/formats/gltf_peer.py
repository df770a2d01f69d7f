#!/usr/bin/env python3
"""What the engine must hold after importing a binary glTF file, recomputed
from assimp's independent reading of it ("assimp dump FILE.glb OUT.assxml")
and compared with the engine's JSON dump (gltf_peer_dump dump): positions
and normals through the node matrix and the axes diag(1, -1, -1), texel
coordinates (assimp gives v as 1 - v), faces, group centres, per-bone
vertex weights and inverse mesh matrices.  Values agree within 1e-5
(assimp writes six decimals).

    gltf_peer.py FILE.glb DUMP.assxml ENGINE.json"""
import io
import json
import struct
import sys
import xml.etree.ElementTree as ET

import numpy

AXIS = numpy.diag([1.0, -1.0, -1.0])
TOLERANCE = 1e-5


def numbers(element):
    return [float(x) for x in (element.text or "").split()]


def matrix_of(node):
    m = node.find("Matrix4")
    return numpy.array(numbers(m)).reshape(4, 4) if m is not None else numpy.eye(4)


def walk(node, parent, out):
    """Every node's world matrix by name, and the meshes each node holds."""
    world = parent @ matrix_of(node)
    name = node.get("name")
    out["worlds"][name] = world
    refs = node.find("MeshRefs")
    if refs is not None:
        for index in numbers(refs):
            out["meshes"].append((int(index), world))
    children = node.find("NodeList")
    if children is not None:
        for child in children.findall("Node"):
            walk(child, world, out)


def texture_sizes(path):
    """Per glTF material index, the size of its base colour texture."""
    data = open(path, "rb").read()
    offset, doc, binary = 12, None, b""
    while offset < len(data):
        size, kind = struct.unpack_from("<II", data, offset)
        chunk = data[offset + 8:offset + 8 + size]
        if kind == 0x4E4F534A:
            doc = json.loads(chunk)
        elif kind == 0x004E4942:
            binary = chunk
        offset += 8 + size
    sizes = []
    for material in doc.get("materials", []):
        texture = material.get("pbrMetallicRoughness", {}).get("baseColorTexture")
        if texture is None:
            sizes.append((1.0, 1.0))
            continue
        image = doc["images"][doc["textures"][texture["index"]]["source"]]
        view = doc["bufferViews"][image["bufferView"]]
        from PIL import Image
        start = view.get("byteOffset", 0)
        picture = Image.open(io.BytesIO(binary[start:start + view["byteLength"]]))
        sizes.append((float(picture.size[0]), float(picture.size[1])))
    return doc, sizes


def close(a, b):
    a, b = numpy.asarray(a, dtype=float), numpy.asarray(b, dtype=float)
    return a.shape == b.shape and (a.size == 0 or numpy.abs(a - b).max() <= TOLERANCE * max(1.0, numpy.abs(b).max()))


def main(argv):
    glb, dump, engine_path = argv[1:4]
    doc, sizes = texture_sizes(glb)
    scene = ET.parse(dump).getroot().find("Scene")
    tree = {"worlds": {}, "meshes": []}
    walk(scene.find("Node"), numpy.eye(4), tree)
    meshes = scene.find("MeshList").findall("Mesh") if scene.find("MeshList") is not None else []
    engine = json.load(open(engine_path))
    problems = []
    if engine["result"] != 0:
        problems.append("the import answered %d" % engine["result"])
    if len(engine["meshes"]) != len(tree["meshes"]):
        problems.append("%d engine meshes, %d mesh instances" % (len(engine["meshes"]), len(tree["meshes"])))
    bones = {b["name"]: b for b in engine["bones"]}
    for k, (index, world) in enumerate(tree["meshes"][:len(engine["meshes"])]):
        mesh, got = meshes[index], engine["meshes"][k]
        p = numpy.array(numbers(mesh.find("Positions"))).reshape(-1, 3)
        linear = world[:3, :3] / world[3, 3]
        shift = world[:3, 3] / world[3, 3]
        positions = (AXIS @ (linear @ p.T)).T + AXIS @ shift
        if not close(got["positions"], positions):
            problems.append("mesh %d: positions" % k)
        if mesh.find("Normals") is not None:
            n = numpy.array(numbers(mesh.find("Normals"))).reshape(-1, 3)
            normals = (AXIS @ (linear @ n.T)).T
            normals /= numpy.linalg.norm(normals, axis=1)[:, None]
            if not close(got["normals"], normals):
                problems.append("mesh %d: normals" % k)
        uv_element = mesh.find("TextureCoords")
        if uv_element is not None:
            uv = numpy.array(numbers(uv_element)).reshape(-1, 2)
            su, sv = sizes[int(mesh.get("material_index"))] if sizes else (1.0, 1.0)
            texels = numpy.stack([uv[:, 0] * su, (1.0 - uv[:, 1]) * sv], axis=1)
            if not close(got["uv"], texels):
                problems.append("mesh %d: texture coordinates" % k)
        faces = [int(x) for face in mesh.find("FaceList").findall("Face") for x in numbers(face)]
        if got["indices"] != faces:
            problems.append("mesh %d: faces" % k)
        centre = (positions.min(axis=0) + positions.max(axis=0)) * 0.5
        if not close(got["centre"], centre):
            problems.append("mesh %d: group centre" % k)
        bone_list = mesh.find("BoneList")
        for bone in (bone_list.findall("Bone") if bone_list is not None else []):
            name = bone.get("name")
            weights = numpy.zeros(len(p))
            for w in bone.find("WeightList").findall("Weight"):
                weights[int(w.get("index"))] += numbers(w)[0]
            record = bones.get(name)
            entry = None if record is None else next((m for m in record["meshes"] if m["mesh"] == k), None)
            if entry is None:
                if weights.max() >= 1e-6:
                    problems.append("mesh %d: bone %s has no weights" % (k, name))
                continue
            if not close(entry["weights"], weights):
                problems.append("mesh %d: weights of %s" % (k, name))
            offset = matrix_of(bone)
            joint = tree["worlds"][name]
            a4 = numpy.diag([1.0, -1.0, -1.0, 1.0])
            t = numpy.eye(4)
            t[:3, 3] = -(AXIS @ (joint[:3, 3] / joint[3, 3]))
            inverse = t @ a4 @ joint @ offset @ numpy.linalg.inv(a4)
            if not close(numpy.array(entry["inverse"]).reshape(4, 4), inverse):
                problems.append("mesh %d: inverse mesh matrix of %s" % (k, name))
    for problem in problems:
        print("%s: %s" % (glb, problem))
    print("%s: %d meshes, %s" % (glb, len(engine["meshes"]), "agree" if not problems else "DIFFER"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
