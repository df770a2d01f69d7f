// The standard binary model file and the builder's normals.
//
// model-load/raw-read: loading a standard file of one indexed list of
// about 10^5 triangles (positions, normals, coordinates, no texture) into a
// fresh model, over reading the same bytes with KByteBuffer::ReadFromFile
// (the time ratio; aim at most 3).
// smooth-normals/quadratic: K3DModelBuilder::SmoothNormals on a mesh of
// 2,000 triangles over the plain pairwise walk of the same mesh (aim at
// most 0.05).
#include "bench/bench_timing.h"
#include "common/kovara/ksys_byte_buffer.h"
#include "tests/support/codec/memory_file_interface.h"
#include "tests/threed_anim/support/smooth_normals_transcription.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/formats/k3d_model_builder.h"
#include "threed/formats/k3d_std_model_loader.h"
#include "threed/formats/k3d_std_model_saver.h"
#include "threed/model/k3d_material.h"

#include <cstdio>
#include <vector>

using namespace KovaraGL;

namespace {

// A sheet of w x h quads, two triangles each, as one indexed list.
void FillSheet(uint32_t w, uint32_t h, std::vector<K3DFloatVector4> &positions, std::vector<K2DFloatVector> &uvs,
               std::vector<uint32_t> &indices)
{
    const uint32_t nVertices = (w + 1) * (h + 1);
    positions.resize(nVertices);
    uvs.resize(nVertices);
    for (uint32_t j = 0; j <= h; ++j)
        for (uint32_t i = 0; i <= w; ++i)
        {
            positions[j * (w + 1) + i] = K3DFloatVector4(i, j, (i * j) % 7 * 0.01, 1);
            uvs[j * (w + 1) + i] = K2DFloatVector((float)i / w, (float)j / h);
        }
    for (uint32_t j = 0; j < h; ++j)
        for (uint32_t i = 0; i < w; ++i)
        {
            const uint32_t a = j * (w + 1) + i, b = a + 1, c = a + w + 1, d = c + 1;
            indices.insert(indices.end(), {a, b, c, c, b, d});
        }
}

} // namespace

int main()
{
    std::vector<K3DFloatVector4> positions;
    std::vector<K2DFloatVector> uvs;
    std::vector<uint32_t> indices;
    FillSheet(224, 224, positions, uvs, indices);
    const std::vector<K3DFloatVector4> normals(positions.size(), K3DFloatVector4(0, 0, 1, 0));
    std::vector<uint8_t> bytes;
    {
        K3DModelBuffer model;
        K3DMaterial *pMaterial = new K3DMaterial;
        model.GetMaterialLibrary()->SetMaterial(L"m", pMaterial);
        model.AddIndexedTriangleList(pMaterial, 0, (uint32_t)indices.size() / 3, (uint32_t)positions.size(),
                                     positions.data(), normals.data(), uvs.data(), nullptr, indices.data());
        codec_test::MemoryFileInterface file;
        K3DStdModelSaver saver;
        if (saver.SaveModel(&file, model) != 0)
            return 1;
        bytes = file.m_bytes;
    }
    int nFailed = 0;
    const double load = BestOf(15, [&] {
        K3DModelBuffer model;
        codec_test::MemoryFileInterface file(bytes);
        K3DStdModelLoader loader;
        nFailed += loader.LoadModel(model, &file) != 0 || model.GetMeshRecordCount() != 1;
    });
    const double raw = BestOf(15, [&] {
        codec_test::MemoryFileInterface file(bytes);
        KSystem::KByteBuffer buffer;
        nFailed += buffer.ReadFromFile(file, -1) != bytes.size();
    });
    std::printf("model-load/raw-read: %.3f\n", load / raw);

    // About 2,000 triangles of a sheet, some positions shared.
    std::vector<K3DFloatVector4> p2;
    std::vector<K2DFloatVector> uv2;
    std::vector<uint32_t> i2;
    FillSheet(40, 25, p2, uv2, i2);
    K3DModelBuilder::PrimitiveEntry sheet;
    sheet.nType = 0;
    sheet.nTriangles = (int32_t)(i2.size() / 3);
    sheet.nVertices = (int32_t)p2.size();
    sheet.arrayVertex.Resize((uint32_t)p2.size());
    sheet.arrayIndex.Resize((uint32_t)i2.size());
    for (size_t k = 0; k < p2.size(); ++k)
        sheet.arrayVertex[(uint32_t)k] = p2[k];
    for (size_t k = 0; k < i2.size(); ++k)
        sheet.arrayIndex[(uint32_t)k] = (int32_t)i2[k];
    const double hashed = BestOf(5, [&] {
        K3DModelBuilder::PrimitiveEntry entry(sheet);
        nFailed += K3DModelBuilder::SmoothNormals(entry, 0.5) != 0;
    });
    const double quadratic = BestOf(2, [&] {
        K3DModelBuilder::PrimitiveEntry entry(sheet);
        model_file_test::SmoothByTranscription(entry, 0.5);
    });
    std::printf("smooth-normals/quadratic: %.4f\n", hashed / quadratic);
    return nFailed != 0 ? 1 : 0;
}
