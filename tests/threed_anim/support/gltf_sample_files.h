// Sample binary glTF files the mutation reader seeds with and the tools'
// helpers write: a textured, skinned and morphed mesh with a VRM 0.x
// extension and animations of every interpolation, and a bare node tree.
#pragma once

#include "tests/threed_anim/support/gltf_builder.h"

#include <string>

namespace gltf_test {

// Builds two small binary glTF files entirely in memory, with no file on disk. Each function feeds
// a GlbBuilder: the array calls store binary data and return an index, which is spliced into
// hand-written JSON members, and Build joins both into the finished bytes. The avatar combines
// skin, morph target, texture, VRM data and four animation samplers in one document, while the
// second file has nodes only. Array indices come from the builder, but node, mesh, material and
// sampler numbers are literals in the text, so reordering those JSON entries means renumbering
// their references.
inline Bytes SampleAvatarFile()
{
    GlbBuilder b;
    const int pos = b.Floats({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}, "VEC3");
    const int nrm = b.Floats({0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}, "VEC3");
    const int uv = b.Floats({0, 0, 1, 0, 0, 1, 1, 1}, "VEC2");
    // Four weights per vertex, each group summing to 1: vertex 1 is split 0.5 and 0.5, vertex 3 is
    // split 0.25 and 0.75. The joint numbers 0 and 1 below are positions in the skin's joints list
    // [1,2], so they mean nodes 1 and 2.
    const int weights = b.Floats({1, 0, 0, 0, 0.5f, 0.5f, 0, 0, 0, 1, 0, 0, 0.25f, 0.75f, 0, 0}, "VEC4");
    const int joints = b.UBytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}, "VEC4");
    const int idx = b.UShorts({0, 1, 2, 2, 1, 3});
    // One delta per vertex, as a morph target needs; only vertex 1 moves, by 0.5 in y.
    const int d = b.Floats({0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 0, 0, 0}, "VEC3");
    // Two column-major matrices in the order of the skin's joints: identity for hips, and a
    // translation of -1 in y that cancels the head's rest translation of (0,1,0).
    const int ibm = b.Floats(
        {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -1, 0, 1}, "MAT4");
    // All four samplers share these five keys, so each output below must supply data for exactly
    // five.
    const int times = b.Floats({0, 0.25f, 0.5f, 0.75f, 1}, "SCALAR");
    const int rot =
        b.Floats({0, 0, 0, 1, 0, 0, 0.38f, 0.92f, 0, 0, 0.71f, 0.71f, 0, 0, 0.38f, 0.92f, 0, 0, 0, 1}, "VEC4");
    const int move = b.Floats({0, 1, 0, 0, 1.2f, 0, 0, 1.4f, 0, 0, 1.2f, 0, 0, 1, 0}, "VEC3");
    // CUBICSPLINE output holds an in-tangent, a value and an out-tangent per key, so five keys
    // give 15 vectors. Both tangents are zero here, and the y scale rises from 1.0 at k = 0 to 1.4
    // at k = 4.
    std::vector<float> cubic;
    for (int k = 0; k < 5; ++k)
        cubic.insert(cubic.end(), {0, 0, 0, 1, 1.0f + 0.1f * k, 1, 0, 0, 0});
    const int scale = b.Floats(cubic, "VEC3");
    const int morph = b.Floats({0, 1, 0, 1, 0}, "SCALAR");
    std::vector<uint8_t> pixels;
    for (int i = 0; i < 16; ++i)
        pixels.insert(pixels.end(), {static_cast<uint8_t>(i * 16), 200, 40, 255});
    const int image = b.ImageView(Png(4, 4, 6, pixels));
    // The first sampler names no interpolation and so gets glTF's default, LINEAR;
    // CATMULLROMSPLINE is not among the modes of glTF 2.0. The key "stiffiness" is spelled as VRM
    // 0.x spells it and must stay so.
    const std::string members =
        "\"images\":[{\"name\":\"skin\",\"bufferView\":" + std::to_string(image) +
        ",\"mimeType\":\"image/png\"}],\"textures\":[{\"source\":0}],"
        "\"materials\":[{\"name\":\"body\",\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":0},"
        "\"baseColorFactor\":[1,1,1,0.8],\"metallicFactor\":0.3,\"roughnessFactor\":0.6},"
        "\"emissiveFactor\":[0.2,0.2,0.2]}],"
        "\"meshes\":[{\"name\":\"Body\",\"primitives\":[{\"attributes\":{\"POSITION\":" +
        std::to_string(pos) + ",\"NORMAL\":" + std::to_string(nrm) + ",\"TEXCOORD_0\":" + std::to_string(uv) +
        ",\"WEIGHTS_0\":" + std::to_string(weights) + ",\"JOINTS_0\":" + std::to_string(joints) +
        "},\"indices\":" + std::to_string(idx) + ",\"material\":0,\"targets\":[{\"POSITION\":" + std::to_string(d) +
        "}],\"extras\":{\"targetNames\":[\"smile\"]}}]}],"
        "\"nodes\":[{\"name\":\"Body\",\"mesh\":0,\"skin\":0},{\"name\":\"hips\",\"children\":[2]},"
        "{\"name\":\"head\",\"translation\":[0,1,0],\"children\":[3]},{\"name\":\"hair\",\"translation\":[0,0.5,0]}],"
        "\"skins\":[{\"name\":\"skin\",\"joints\":[1,2],\"inverseBindMatrices\":" +
        std::to_string(ibm) +
        "}],"
        "\"scenes\":[{\"nodes\":[0,1]}],\"scene\":0,"
        "\"animations\":[{\"name\":\"nod\",\"channels\":[{\"sampler\":0,\"target\":{\"node\":2,\"path\":\"rotation\"}},"
        "{\"sampler\":1,\"target\":{\"node\":2,\"path\":\"translation\"}},"
        "{\"sampler\":2,\"target\":{\"node\":3,\"path\":\"scale\"}},"
        "{\"sampler\":3,\"target\":{\"node\":0,\"path\":\"weights\"}}],"
        "\"samplers\":[{\"input\":" +
        std::to_string(times) + ",\"output\":" + std::to_string(rot) + "},{\"input\":" + std::to_string(times) +
        ",\"output\":" + std::to_string(move) +
        ",\"interpolation\":\"CATMULLROMSPLINE\"},{\"input\":" + std::to_string(times) +
        ",\"output\":" + std::to_string(scale) +
        ",\"interpolation\":\"CUBICSPLINE\"},{\"input\":" + std::to_string(times) +
        ",\"output\":" + std::to_string(morph) +
        ",\"interpolation\":\"STEP\"}]}],"
        "\"extensionsUsed\":[\"VRM\"],\"extensions\":{\"VRM\":{"
        "\"blendShapeMaster\":{\"blendShapeGroups\":[{\"presetName\":\"joy\",\"name\":\"Joy\",\"binds\":"
        "[{\"mesh\":0,\"index\":0,\"weight\":100}]}]},"
        "\"secondaryAnimation\":{\"boneGroups\":[{\"stiffiness\":0.7,\"hitRadius\":0.02,\"bones\":[3],"
        "\"colliderGroups\":[0]}],\"colliderGroups\":[{\"node\":2,\"colliders\":[{\"offset\":"
        "{\"x\":0,\"y\":0.1,\"z\":0},\"radius\":0.1}]}]}}}";
    return b.Build(members);
}

// A tree without meshes or binary arrays: the root carries its translation (1,2,3) in the last
// column of a matrix, one child uses rotation and scale instead, and the other child repeats the
// root's name "a".
inline Bytes SampleNodeTreeFile()
{
    GlbBuilder b;
    return b.Build("\"nodes\":[{\"name\":\"a\",\"children\":[1,2],\"matrix\":[1,0,0,0,0,1,0,0,0,0,1,0,1,2,3,1]},"
                   "{\"name\":\"b\",\"rotation\":[0,0.7071,0,0.7071],\"scale\":[2,2,2]},{\"name\":\"a\"}],"
                   "\"scenes\":[{\"nodes\":[0]}]");
}

} // namespace gltf_test
