#!/usr/bin/env python3
"""Linear-blend skinning of a binary glTF file's first animation, computed
with numpy from the file itself, against the vertices the engine skinned
(gltf_peer_dump skin): frames at t = k / 60, keys sampled linearly per
component with rotations normalised, joint matrices world x inverse bind,
and the engine's axes diag(1, -1, -1).  Agreement within 1e-4 of the
model's size.

    gltf_skinning_check.py FILE.glb ENGINE.txt"""
import json
import struct
import sys

import numpy


def read_glb(path):
    data = open(path, "rb").read()
    magic, version, length = struct.unpack_from("<III", data, 0)
    assert magic == 0x46546C67 and version == 2
    offset, doc, binary = 12, None, b""
    while offset < length:
        size, kind = struct.unpack_from("<II", data, offset)
        chunk = data[offset + 8:offset + 8 + size]
        if kind == 0x4E4F534A:
            doc = json.loads(chunk)
        elif kind == 0x004E4942:
            binary = chunk
        offset += 8 + size
    return doc, binary


def accessor(doc, binary, index):
    a = doc["accessors"][index]
    view = doc["bufferViews"][a["bufferView"]]
    n = {"SCALAR": 1, "VEC2": 2, "VEC3": 3, "VEC4": 4, "MAT4": 16}[a["type"]]
    dtype = {5126: "<f4", 5123: "<u2", 5121: "u1"}[a["componentType"]]
    start = view.get("byteOffset", 0) + a.get("byteOffset", 0)
    values = numpy.frombuffer(binary, dtype=dtype, count=a["count"] * n, offset=start)
    return values.astype(float).reshape(a["count"], n)


def quat_matrix(q):
    x, y, z, w = q
    return numpy.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def local_matrix(t, q, s):
    m = numpy.eye(4)
    m[:3, :3] = quat_matrix(q) * numpy.array(s)
    m[:3, 3] = t
    return m


def sample(times, values, t):
    k = len(times) - 1
    for i in range(len(times) - 1):
        if times[i] <= t <= times[i + 1]:
            k = i
            break
    if k == len(times) - 1:
        return values[k]
    f = (t - times[k]) / (times[k + 1] - times[k]) if times[k + 1] != times[k] else 0.0
    return (1 - f) * values[k] + f * values[k + 1]


def main(argv):
    doc, binary = read_glb(argv[1])
    nodes = doc["nodes"]
    parents = {c: i for i, n in enumerate(nodes) for c in n.get("children", [])}
    state = {i: [list(n.get("translation", [0, 0, 0])), list(n.get("rotation", [0, 0, 0, 1])),
                 list(n.get("scale", [1, 1, 1]))] for i, n in enumerate(nodes)}
    channels = []
    for c in doc["animations"][0]["channels"]:
        s = doc["animations"][0]["samplers"][c["sampler"]]
        channels.append((c["target"]["node"], c["target"]["path"], accessor(doc, binary, s["input"])[:, 0],
                         accessor(doc, binary, s["output"])))
    mesh_node = next(i for i, n in enumerate(nodes) if "skin" in n)
    skin = doc["skins"][nodes[mesh_node]["skin"]]
    primitive = doc["meshes"][nodes[mesh_node]["mesh"]]["primitives"][0]
    positions = accessor(doc, binary, primitive["attributes"]["POSITION"])
    weights = accessor(doc, binary, primitive["attributes"]["WEIGHTS_0"])
    joints = accessor(doc, binary, primitive["attributes"]["JOINTS_0"]).astype(int)
    ibms = accessor(doc, binary, skin["inverseBindMatrices"]).reshape(-1, 4, 4).transpose(0, 2, 1)
    size = numpy.linalg.norm(positions.max(axis=0) - positions.min(axis=0))

    engine = {}
    frame = None
    for line in open(argv[2]):
        parts = line.split()
        if parts[0] == "frame":
            frame = int(parts[1])
            engine[frame] = []
        elif parts[0] == "v":
            engine[frame].append([float(x) for x in parts[1:4]])
    axis = numpy.diag([1.0, -1.0, -1.0])
    worst = 0.0
    for k in sorted(engine):
        t = k / 60.0
        for node, path, times, values in channels:
            if times[0] <= t <= times[-1]:
                v = sample(times, values, t)
                if path == "rotation":
                    v = v / numpy.linalg.norm(v)
                state[node][{"translation": 0, "rotation": 1, "scale": 2}[path]] = list(v)
        worlds = {}

        def world(i):
            if i not in worlds:
                local = local_matrix(*state[i])
                worlds[i] = world(parents[i]) @ local if i in parents else local
            return worlds[i]
        mats = [world(j) @ ibms[h] for h, j in enumerate(skin["joints"])]
        expected = []
        for i, p in enumerate(positions):
            out = numpy.zeros(4)
            for c in range(4):
                out += weights[i, c] * (mats[joints[i, c]] @ numpy.append(p, 1.0))
            expected.append(axis @ out[:3])
        got = numpy.array(engine[k])
        error = numpy.abs(got - numpy.array(expected)).max()
        worst = max(worst, error)
    ok = worst <= 1e-4 * size
    print("%s: %d frames, worst %.3g of size %.3g: %s" % (argv[1], len(engine), worst, size,
                                                          "agree" if ok else "DIFFER"))
    return 0 if ok and engine else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
