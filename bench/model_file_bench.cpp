// The standard binary model file and the builder's normals.
//
// model-load/raw-read: loading a standard file of one indexed list of
// about 10^5 triangles (positions, normals, coordinates, no texture) into a
// fresh model, over reading the same bytes with KByteBuffer::ReadFromFile
// (the time ratio; aim at most 3).
// xml-model-load/document-parse: loading an XML model file of one indexed
// list of about 50,000 triangles skinned by two bones into a fresh model,
// over parsing the same bytes with KXMLDocument::ReadDocument alone (aim
// at most 2.5).
// smooth-normals/quadratic: K3DModelBuilder::SmoothNormals on a mesh of
// 2,000 triangles over the plain pairwise walk of the same mesh (aim at
// most 0.05).
#include "base/nsl_processor.h"
#include "bench/bench_timing.h"
#include "common/kovara/ksys_byte_buffer.h"
#include "tests/support/codec/memory_file_interface.h"
#include "tests/threed_anim/support/smooth_normals_transcription.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/formats/k3d_model_builder.h"
#include "threed/formats/k3d_std_model_loader.h"
#include "threed/formats/k3d_std_model_saver.h"
#include "threed/formats/k3d_std_xml_model_loader.h"
#include "threed/formats/k3d_std_xml_model_saver.h"
#include "common/kovara/ksys_xml_document.h"
#include "threed/anim/k3d_model_bone_space.h"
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
    // As the engine's start-up and every test executable do: the processor's
    // instruction sets enabled (the vector fill and move of the base library)
    // and the thread's floating-point set-up made.
    nglSetProcessorType(0);
    nglInitializeFpuState();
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

    // A skinned sheet of about 50,000 triangles as an XML file.
    std::vector<K3DFloatVector4> p3;
    std::vector<K2DFloatVector> uv3;
    std::vector<uint32_t> i3;
    FillSheet(158, 158, p3, uv3, i3);
    std::vector<uint8_t> xml;
    {
        K3DModelBuffer model;
        K3DMaterial *pMaterial = new K3DMaterial;
        model.GetMaterialLibrary()->SetMaterial(L"m", pMaterial);
        const std::vector<K3DFloatVector4> n3(p3.size(), K3DFloatVector4(0, 0, 1, 0));
        model.AddIndexedTriangleList(pMaterial, 0, (uint32_t)i3.size() / 3, (uint32_t)p3.size(), p3.data(), n3.data(),
                                     uv3.data(), nullptr, i3.data());
        model.Flush();
        uint32_t nVertices = 0, nFirst = 0, nNormal = 0;
        model.GetMeshVertexRun(0, nVertices, nFirst, nNormal);
        std::vector<float> weights(nVertices);
        for (int b = 0; b < 2; ++b)
        {
            for (uint32_t v = 0; v < nVertices; ++v)
                weights[v] = b == 0 ? (float)v / nVertices : 1 - (float)v / nVertices;
            K3DModelBoneSpace *pBone = new K3DModelBoneSpace;
            model.SetBone(b == 0 ? L"a" : L"b", pBone);
            model.GetBoneRoot().AddSpace(pBone);
            pBone->SetModelBuffer(&model);
            pBone->SetWeightMap(&model, nFirst, nNormal, nVertices, weights.data());
            const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
            pBone->SetMeshMatrix(0, identity, identity);
        }
        codec_test::MemoryFileInterface file;
        K3DStdXMLModelSaver saver;
        if (saver.SaveModel(&file, model) != 0)
            return 1;
        xml = file.m_bytes;
    }
    const double xmlLoad = BestOf(5, [&] {
        K3DModelBuffer model;
        codec_test::MemoryFileInterface file(xml);
        K3DStdXMLModelLoader loader;
        nFailed += loader.LoadModel(model, &file) != 0 || model.GetMeshRecordCount() != 1 || model.GetBoneCount() != 2;
    });
    const double parse = BestOf(5, [&] {
        codec_test::MemoryFileInterface file(xml);
        KSystem::KXMLDocument document;
        nFailed += document.ReadDocument(file, nullptr) != 0;
    });
    std::printf("xml-model-load/document-parse: %.3f\n", xmlLoad / parse);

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
