// The glTF importer.
//
// gltf-import/parse: importing a binary glTF file of one skinned mesh of
// 50,000 triangles (positions, normals, coordinates, four weights a
// vertex) with a two-second animation of 40 joints through LoadModel into
// a fresh model, over parsing the same bytes with the glTF library's
// LoadBinaryFromMemory alone (the time ratio; aim at most 3).  Both parse
// the bytes where they lie: the import reads them from the engine's memory
// window over them.
//
//   gltf_import_bench [FILE]   with FILE, only writes the benchmark's glTF
//                              file there (for comparing importer dumps)
#include "base/nsl_processor.h"
#include "bench/bench_timing.h"
#include "common/kovara/ksys_memory_reference_file.h"
#include "tests/threed_anim/support/gltf_builder.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/formats/k3d_model_gltf_importer.h"
#include "win32/kovara/ksys_platform.h"
#include "win32/kovara/ksys_startup.h"

#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_FS
#include <tiny_gltf.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using namespace KovaraGL;
using namespace gltf_test;

namespace {

// A sheet of 125 x 200 quads over a chain of 40 joints along y.
Bytes SkinnedFile()
{
    const uint32_t w = 125, h = 200, nJoints = 40;
    std::vector<float> positions, normals, uvs, weights;
    std::vector<uint8_t> joints;
    for (uint32_t j = 0; j <= h; ++j)
        for (uint32_t i = 0; i <= w; ++i)
        {
            const float y = j * 0.05f;
            positions.insert(positions.end(), {i * 0.05f, y, 0});
            normals.insert(normals.end(), {0, 0, 1});
            uvs.insert(uvs.end(), {(float)i / w, (float)j / h});
            const uint32_t joint = std::min(nJoints - 1, j * nJoints / (h + 1));
            const uint32_t next = std::min(nJoints - 1, joint + 1);
            weights.insert(weights.end(), {0.5f, 0.5f, 0, 0});
            joints.insert(joints.end(), {(uint8_t)joint, (uint8_t)(next == joint ? (joint + 39) % 40 : next),
                                         (uint8_t)((joint + 2) % 40), (uint8_t)((joint + 3) % 40)});
        }
    std::vector<uint32_t> indices;
    for (uint32_t j = 0; j < h; ++j)
        for (uint32_t i = 0; i < w; ++i)
        {
            const uint32_t a = j * (w + 1) + i, b = a + 1, c = a + w + 1, d = c + 1;
            indices.insert(indices.end(), {a, b, c, c, b, d});
        }
    GlbBuilder b;
    const int pos = b.Floats(positions, "VEC3");
    const int nrm = b.Floats(normals, "VEC3");
    const int uv = b.Floats(uvs, "VEC2");
    const int wts = b.Floats(weights, "VEC4");
    const int jts = b.UBytes(joints, "VEC4");
    const int idx = b.AddAccessor(b.AddView(indices.data(), indices.size() * 4), 5125, indices.size(), "SCALAR");
    std::vector<float> ibm, times, rotations;
    for (uint32_t k = 0; k < nJoints; ++k)
    {
        const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -k * 0.25f, 0, 1};
        ibm.insert(ibm.end(), m, m + 16);
    }
    for (int k = 0; k <= 20; ++k)
    {
        times.push_back(k * 0.1f);
        const float a = 0.1f * std::sin(k * 0.5f);
        rotations.insert(rotations.end(), {0, 0, std::sin(a), std::cos(a)});
    }
    const int ibms = b.Floats(ibm, "MAT4");
    const int input = b.Floats(times, "SCALAR");
    const int output = b.Floats(rotations, "VEC4");
    std::string nodes = "\"nodes\":[{\"name\":\"sheet\",\"mesh\":0,\"skin\":0}", jointList, channels;
    for (uint32_t k = 0; k < nJoints; ++k)
    {
        nodes += ",{\"name\":\"j" + std::to_string(k) + "\",\"translation\":[0," + (k != 0 ? "0.25" : "0") + ",0]" +
                 (k + 1 < nJoints ? ",\"children\":[" + std::to_string(k + 2) + "]" : std::string()) + "}";
        jointList += (k != 0 ? "," : "") + std::to_string(k + 1);
        channels += std::string(k != 0 ? "," : "") + "{\"sampler\":0,\"target\":{\"node\":" + std::to_string(k + 1) +
                    ",\"path\":\"rotation\"}}";
    }
    return b.Build(
        "\"materials\":[{}],\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":" + std::to_string(pos) +
        ",\"NORMAL\":" + std::to_string(nrm) + ",\"TEXCOORD_0\":" + std::to_string(uv) +
        ",\"WEIGHTS_0\":" + std::to_string(wts) + ",\"JOINTS_0\":" + std::to_string(jts) +
        "},\"indices\":" + std::to_string(idx) + ",\"material\":0}]}]," + nodes + "],\"skins\":[{\"joints\":[" +
        jointList + "],\"inverseBindMatrices\":" + std::to_string(ibms) +
        "}],\"scenes\":[{\"nodes\":[0,1]}],\"animations\":[{\"channels\":[" + channels +
        "],\"samplers\":[{\"input\":" + std::to_string(input) + ",\"output\":" + std::to_string(output) + "}]}]");
}

bool NoImages(tinygltf::Image *, const int, std::string *, std::string *, int, int, const unsigned char *, int, void *)
{
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // As the engine's start-up and every test executable do: the processor's
    // instruction sets enabled and the thread's floating-point set-up made;
    // and, as the start-up does, the processor's features detected, which
    // the vertex kernels read to take their four-wide paths.
    nglSetProcessorType(0);
    nglInitializeFpuState();
    KSystem::g_cpuFeatures = KSystem::DetectProcessorFeatures();
    const Bytes file = SkinnedFile();
    if (argc > 1)
    {
        FILE *pFile = std::fopen(argv[1], "wb");
        bool written = pFile != nullptr && std::fwrite(file.data(), 1, file.size(), pFile) == file.size();
        if (pFile != nullptr)
            written = std::fclose(pFile) == 0 && written;
        return written ? 0 : 1;
    }
    // The file lies in memory, as one the engine has loaded or packed does:
    // the engine's memory window over the bytes, which the import parses
    // where they lie, as the reference does.
    KSystem::KMemoryReferenceFile memory;
    memory.AttachMemory(const_cast<uint8_t *>(file.data()), static_cast<uint32_t>(file.size()));
    // Taken in turn, fifteen rounds each: an import lasts a few
    // milliseconds, so the shortest of many, each beside the other, is the
    // code's time rather than a moment when the host took the processor.
    double import = 0, parse = 0;
    BestOfInTurn(
        15,
        [&] {
            K3DModelBuffer model;
            memory.Seek(0, KSystem::KFileInterface::seekBegin);
            K3DModelGLTFImporter importer;
            if (importer.LoadModel(model, &memory) != 0 || model.GetMeshCount() != 1)
                std::printf("gltf-import: the file did not import\n");
        },
        [&] {
            tinygltf::TinyGLTF loader;
            loader.SetImageLoader(&NoImages, nullptr);
            tinygltf::Model document;
            std::string err, warn;
            if (!loader.LoadBinaryFromMemory(&document, &err, &warn, file.data(), (unsigned int)file.size()))
                std::printf("gltf-import: the library did not parse the file\n");
        },
        import, parse);
    std::printf("gltf-import/parse: %.3f\n", import / parse);
    return 0;
}
