// The standard binary model file: round trips of seeded models (every mesh
// kind, sub-index lists, extended attributes, both material sides, groups,
// morph meshes, divisions), the layout of what the saver writes, the
// reader's edge cases, and the mends: counts that do not fit their chunks,
// indices outside the vertices, morph targets of another vertex count, mesh
// indices remapped past left-out meshes, writes that fall short, and
// side-by-side textures that kept growing with every save.
#include "threed/formats/k3d_std_model_loader.h"
#include "threed/formats/k3d_std_model_saver.h"

#include "tests/support/codec/chunk_bytes.h"
#include "tests/support/codec/memory_file_interface.h"
#include "tests/support/test_isolation.h"
#include "tests/threed_anim/support/std_model_file_bytes.h"
#include "tests/threed_anim/support/std_model_support.h"
#include "threed/anim/k3d_model_buffer.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace KovaraGL;
using chunk_bytes::Bytes;
using model_file_test::DumpModel;
using model_file_test::FindChunk;
using model_file_test::Found;
using model_file_test::Load;
using model_file_test::Save;

namespace {

// Counts the Flush calls that end a load.
struct FlushCountingModel : public K3DModelBuffer
{
    int32_t Flush() override
    {
        ++m_nFlushes;
        return K3DModelBuffer::Flush();
    }
    int m_nFlushes = 0;
};

// The dump without its meshes and morph meshes: what belongs to the source
// model.
std::string SourceTables(const std::string &dump)
{
    const size_t from = dump.find("\"meshes\":"), to = dump.find("\"groups\":");
    const size_t morphs = dump.find("\"morphs\":"), divisions = dump.find("\"divisions\":");
    return dump.substr(0, from) + dump.substr(to, morphs - to) + dump.substr(divisions);
}

std::vector<std::string> TopIds(const Bytes &bytes)
{
    std::vector<std::string> ids;
    for (size_t at = 64; at + 16 <= bytes.size(); at += 16 + chunk_bytes::Get64(bytes, at + 8))
        ids.push_back(std::string(bytes.begin() + at, bytes.begin() + at + 8));
    return ids;
}

void Put32At(Bytes &bytes, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Replaces the UTF-16 text's n-th occurrence (from the end when negative).
void ReplaceText(Bytes &bytes, const wchar_t *pwszOld, const wchar_t *pwszNew, int nth)
{
    Bytes from, to;
    for (const wchar_t *p = pwszOld; *p; ++p)
        from.push_back((uint8_t)*p), from.push_back((uint8_t)(*p >> 8));
    for (const wchar_t *p = pwszNew; *p; ++p)
        to.push_back((uint8_t)*p), to.push_back((uint8_t)(*p >> 8));
    std::vector<size_t> hits;
    for (size_t at = 0; at + from.size() <= bytes.size(); ++at)
        if (std::equal(from.begin(), from.end(), bytes.begin() + at))
            hits.push_back(at);
    ASSERT_FALSE(hits.empty());
    const size_t at = nth < 0 ? hits[hits.size() + nth] : hits.at(nth);
    std::copy(to.begin(), to.end(), bytes.begin() + at);
}

const K3DFloatVector4 g_tri[3] = {K3DFloatVector4(0, 0, 0, 1), K3DFloatVector4(1, 0, 0, 1),
                                  K3DFloatVector4(0, 1, 0, 1)};
const K3DFloatVector4 g_up[3] = {K3DFloatVector4(0, 0, 1, 0), K3DFloatVector4(0, 0, 1, 0), K3DFloatVector4(0, 0, 1, 0)};
const uint32_t g_triIndices[3] = {0, 1, 2};

// Two triangle meshes of one material "m" (and optionally a third).
void FillTwoTriangles(K3DModelBuffer &model, uint32_t nMeshes = 2)
{
    K3DMaterial *pMaterial = model_file_test::AddMaterial(model, L"m");
    for (uint32_t i = 0; i < nMeshes; ++i)
        model.AddIndexedTriangleList(pMaterial, 0, 1, 3, g_tri, g_up, nullptr, nullptr, g_triIndices);
}

class StdModelFile : public ::testing::Test
{
protected:
    void SetUp() override { model_file_test::InitialiseCodecs(); }
};

TEST_F(StdModelFile, SeededModelsRoundTripFieldByField)
{
    for (uint32_t seed = 1; seed <= 40; ++seed)
    {
        K3DModelBuffer model;
        model_file_test::FillSeededModel(model, seed);
        const std::string before = DumpModel(model);
        K3DModelBuffer back;
        ASSERT_EQ(Load(back, Save(model)), 0) << seed;
        EXPECT_EQ(DumpModel(back), before) << seed;
    }
}

TEST_F(StdModelFile, TexturesRoundTripAsQdiPngAndBmp)
{
    for (const wchar_t *pwszType : {L"image/x-qdi", L"image/png", L"image/bmp"})
    {
        K3DModelBuffer model;
        model.GetTextureLibrary().SetTexture(L"tex", model_file_test::MakeImage(5, 3, 7));
        K3DMaterial *pMaterial = model_file_test::AddMaterial(model, L"m");
        pMaterial->SetTexture(model.GetTextureLibrary().GetTexture(L"tex", true), 2, textureNormal, 0.5f, 0.25f,
                              L"tex");
        const Bytes bytes = Save(model, pwszType);
        // The image entry names the type it was encoded under.
        const Found strings = FindChunk(bytes, {"texture ", "image   ", "strings "});
        ASSERT_NE(strings.at, std::string::npos);
        K3DModelBuffer back;
        ASSERT_EQ(Load(back, bytes), 0);
        KGLImageObject *pImage = back.GetTextureLibrary().GetTexture(L"tex", true);
        ASSERT_NE(pImage, nullptr);
        EXPECT_EQ(pImage->GetWidth(), 5);
        EXPECT_EQ(pImage->GetHeight(), 3);
        KGLImageObject *pOriginal = model.GetTextureLibrary().GetTexture(L"tex", true);
        for (uint32_t y = 0; y < 3; ++y)
            for (uint32_t x = 0; x < 5; ++x)
            {
                uint32_t a = 0, b = 1;
                pOriginal->GetPixel(&a, x, y);
                pImage->GetPixel(&b, x, y);
                EXPECT_EQ(a & 0xFFFFFF, b & 0xFFFFFF) << x << "," << y;
            }
        const K3DMaterial *pRead = back.GetMaterialLibrary()->GetMaterial(L"m");
        ASSERT_NE(pRead, nullptr);
        EXPECT_EQ(pRead->GetTexture(2), pImage);
        EXPECT_EQ(pRead->GetTextureFlags(2), (uint32_t)textureNormal);
    }
}

// A side-by-side texture pair reads back showing both sides at once; saved
// again it keeps the width of one side in its header, so the pair does not
// grow with every round.
TEST_F(StdModelFile, SideBySideTexturesKeepTheirWidthOverRounds)
{
    K3DModelBuffer model;
    KGLImage *pPair = new KGLImage;
    ASSERT_EQ(pPair->CreateImage(5, 3, formatRGB | formatFlagSideBySide, 32, 0, 1, 0), 0);
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 5; ++x)
            pPair->SetPixelColor(x, y, 0xFF000000u | (x * 4099u + y * 97u));
    model.GetTextureLibrary().SetTexture(L"pair", pPair);
    model_file_test::AddMaterial(model, L"m")->SetTexture(pPair, 0, textureNormal, 1, 0, L"pair");
    K3DModelBuffer once, twice;
    ASSERT_EQ(Load(once, Save(model)), 0);
    ASSERT_EQ(Load(twice, Save(once)), 0);
    EXPECT_EQ(DumpModel(twice), DumpModel(once));
    for (K3DModelBuffer *pBack : {&once, &twice})
    {
        KGLImageObject *pImage = pBack->GetTextureLibrary().GetTexture(L"pair", true);
        ASSERT_NE(pImage, nullptr);
        pImage->SelectFrame(0, 0);
        ASSERT_EQ(pImage->GetWidth(), 5);
        ASSERT_EQ(pImage->GetHeight(), 3);
        for (uint32_t y = 0; y < 3; ++y)
            for (uint32_t x = 0; x < 5; ++x)
            {
                uint32_t pixel = 0;
                pImage->GetPixel(&pixel, x, y);
                EXPECT_EQ(pixel & 0xFFFFFF, x * 4099u + y * 97u) << x << "," << y;
            }
    }
}

TEST_F(StdModelFile, InstanceWritesItsBaseLibrariesGroupsAndDivisions)
{
    K3DModelBuffer base;
    model_file_test::FillSeededModel(base, 5);
    K3DModelBuffer instance;
    ASSERT_EQ(instance.CreateInstanceOf(&base), 0);
    K3DMaterial *pMaterial = base.GetMaterialLibrary()->GetMaterialAt(0);
    instance.AddIndexedTriangleList(pMaterial, 0, 1, 3, g_tri, g_up, nullptr, nullptr, g_triIndices);
    const std::string before = SourceTables(DumpModel(base));
    EXPECT_EQ(SourceTables(DumpModel(instance)), before);
    K3DModelBuffer back;
    ASSERT_EQ(Load(back, Save(instance)), 0);
    EXPECT_EQ(SourceTables(DumpModel(back)), before);
}

TEST_F(StdModelFile, WriterLayout)
{
    // Every top chunk in order, even for an empty model; an empty texture
    // section reads back as nothing.
    K3DModelBuffer empty;
    const Bytes emptyBytes = Save(empty);
    EXPECT_EQ(chunk_bytes::Get32(emptyBytes, 8), K3DStdModelSaver::kVersion);
    EXPECT_EQ(TopIds(emptyBytes),
              (std::vector<std::string>{"texture ", "material", "mesh    ", "mesh_grp", "morphmsh", "mesh_div",
                                        "bones   ", "markinfo", "clothinf", "poses   ", "metainfo", "scene   "}));
    EXPECT_EQ(FindChunk(emptyBytes, {"texture "}).length, 0u);

    // A mesh without extended attributes carries an empty "ex_attr "; one
    // of zero vertices empty arrays; a mesh whose material is not in the
    // library is left out.
    K3DModelBuffer model;
    FillTwoTriangles(model, 1);
    K3DMaterial stray;
    model.AddIndexedTriangleList(&stray, 0, 1, 3, g_tri, g_up, nullptr, nullptr, g_triIndices);
    const Bytes bytes = Save(model);
    EXPECT_EQ(FindChunk(bytes, {"mesh    ", "itrilist", "ex_attr "}).length, 0u);
    EXPECT_EQ(FindChunk(bytes, {"mesh    ", "itrilist", "vertex  "}).length, 48u);
    EXPECT_EQ(FindChunk(bytes, {"mesh    ", "itrilist"}, 1).at, std::string::npos);
    const Found info = FindChunk(bytes, {"mesh    ", "itrilist", "meshinfo"});
    EXPECT_EQ(chunk_bytes::Get32(bytes, info.at + 12), 3u);
    EXPECT_EQ(chunk_bytes::Get32(bytes, info.at + 20), 4u);
    K3DModelBuffer back;
    ASSERT_EQ(Load(back, bytes), 0);
    EXPECT_EQ(back.GetMeshRecordCount(), 1u);

    // A third face slot as the only texture: count 3, -1 in slots 0 and 1.
    K3DModelBuffer slots;
    slots.GetTextureLibrary().SetTexture(L"t", model_file_test::MakeImage(2, 2, 1));
    model_file_test::AddMaterial(slots, L"s")
        ->SetTexture(slots.GetTextureLibrary().GetTexture(L"t", true), 2, 0, 1, 0, L"t");
    const Bytes slotBytes = Save(slots);
    const Found record = FindChunk(slotBytes, {"material", "surface ", "face_txt"});
    ASSERT_EQ(record.length, 496u);
    EXPECT_EQ(chunk_bytes::Get32(slotBytes, record.at), 3u);
    EXPECT_EQ(chunk_bytes::Get32(slotBytes, record.at + 16), 0xFFFFFFFFu);
    EXPECT_EQ(chunk_bytes::Get32(slotBytes, record.at + 48), 0xFFFFFFFFu);
    EXPECT_EQ(chunk_bytes::Get32(slotBytes, record.at + 80), 1u);
    // The surface record holds the defaults of a new material.
    const Found face = FindChunk(slotBytes, {"material", "surface ", "faceattr"});
    ASSERT_EQ(face.length, 128u);
    EXPECT_EQ(chunk_bytes::Get32(slotBytes, face.at + 8), 0xFFFFFFu);
    EXPECT_EQ(chunk_bytes::Get32(slotBytes, face.at + 48), 256u);
    EXPECT_EQ(chunk_bytes::Get32(slotBytes, face.at + 124), 0u);
}

TEST_F(StdModelFile, ReaderEdgeCases)
{
    using namespace chunk_bytes;
    // Any version but the older one reads as this format; an empty
    // container is an empty model, flushed.
    for (uint32_t nVersion : {0x3001201u, 0x3001202u, 0x1u})
    {
        FlushCountingModel model;
        EXPECT_EQ(Load(model, FileHeader(nVersion, "x")), 0);
        EXPECT_EQ(model.m_nFlushes, 1);
        EXPECT_EQ(model.GetMeshRecordCount(), 0u);
    }
    // A section that needs its string list stops the load without Flush.
    for (const char *pszSection : {"mesh_grp", "morphmsh", "mesh_div"})
    {
        FlushCountingModel model;
        EXPECT_EQ(Load(model, FileHeader(0x3001201, "x") + Chunk(pszSection, Chunk("group   ", Bytes(32, 0)))), 1)
            << pszSection;
        EXPECT_EQ(model.m_nFlushes, 0) << pszSection;
    }
    // A string list without its final zero keeps its last string.
    {
        K3DModelBuffer model;
        Bytes group(32, 0);
        group[4] = 2;
        EXPECT_EQ(Load(model, FileHeader(0x3001201, "x") +
                                  Chunk("mesh_grp", Chunk("strings ", Bytes{'a', 0, 0, 0, 'b', 0}) +
                                                        Chunk("group   ", group) + Chunk("group   ", group))),
                  0);
        ASSERT_EQ(model.GetMeshGroupCount(), 2u);
        EXPECT_STREQ(model.GetMeshGroupName(1), L"b");
        EXPECT_EQ(model.GetMeshGroupAt(1)->m_meshCount, 2u);
    }
    // A mesh whose material the reader does not know is left out.
    {
        K3DModelBuffer model;
        FillTwoTriangles(model);
        Bytes bytes = Save(model);
        ReplaceText(bytes, L"m", L"q", -1);
        K3DModelBuffer back;
        ASSERT_EQ(Load(back, bytes), 0);
        EXPECT_EQ(back.GetMeshRecordCount(), 1u);
    }
    // A texture missing from the library leaves the slot empty; the material
    // is stored.
    {
        K3DModelBuffer model;
        model.GetTextureLibrary().SetTexture(L"t", model_file_test::MakeImage(2, 2, 1));
        model_file_test::AddMaterial(model, L"s")
            ->SetTexture(model.GetTextureLibrary().GetTexture(L"t", true), 0, 0, 1, 0, L"t");
        Bytes bytes = Save(model);
        ReplaceText(bytes, L"t", L"u", 0);
        K3DModelBuffer back;
        ASSERT_EQ(Load(back, bytes), 0);
        const K3DMaterial *pMaterial = back.GetMaterialLibrary()->GetMaterial(L"s");
        ASSERT_NE(pMaterial, nullptr);
        EXPECT_EQ(pMaterial->GetTexture(0), nullptr);
    }
    // "txt_info" 3: a compressed texture set up for mipmapping.
    {
        K3DModelBuffer model;
        model.GetTextureLibrary().SetTexture(L"t", model_file_test::MakeImage(8, 8, 1));
        Bytes bytes = Save(model);
        const Found info = FindChunk(bytes, {"texture ", "image   ", "txt_info"});
        ASSERT_EQ(info.length, 8u);
        Put32At(bytes, info.at, 3);
        K3DModelBuffer back;
        ASSERT_EQ(Load(back, bytes), 0);
        KGLImageObject *pImage = back.GetTextureLibrary().GetTexture(L"t", true);
        ASSERT_NE(pImage, nullptr);
        EXPECT_NE(pImage->GetBufferFlags() & bufferForMipmapTexture, 0u);
        EXPECT_NE(pImage->GetBufferFlags() & bufferCompressedTexture, 0u);
    }
}

// Each damaged mesh header is left out with the rest of the model loaded.
// A mesh left out leaves nothing in the pools, whatever of it was read: the
// one mesh loaded starts both pools, and they hold its vertices alone.
void ExpectOnlyTheLastMeshPooled(K3DModelBuffer &model)
{
    ASSERT_EQ(model.GetMeshRecordCount(), 1u);
    const K3DModelBuffer::MeshRecord &record = *model.GetMeshRecordAt(0);
    EXPECT_EQ(record.m_iFirstVertex, 0);
    EXPECT_EQ(record.m_iFirstNormal, 0);
    EXPECT_EQ(model.GetVertexCount(), record.m_nVertices);
    EXPECT_EQ(model.GetNormalCount(), record.m_nVertices);
}

TEST_F(StdModelFile, MeshesWhoseCountsOrIndicesDoNotFitAreLeftOut)
{
    struct Case
    {
        const char *pszName;
        size_t nOffset; // within the first mesh's "meshinfo", or 100 + the index slot
        uint32_t nValue;
    } cases[] = {
        {"vertex count wrapping 32 bits", 8, 0xFFFFFFFFu},
        {"vertex count past its chunk", 8, 4},
        {"primitive count past the index chunk's mesh", 4, 0x40000000u},
        {"an index at the vertex count", 100, 3},
        {"an index far outside", 100, 0x7FFFFFFFu},
    };
    for (const Case &c : cases)
    {
        K3DModelBuffer model;
        FillTwoTriangles(model);
        Bytes bytes = Save(model);
        if (c.nOffset >= 100)
            Put32At(bytes, FindChunk(bytes, {"mesh    ", "itrilist", "index   "}).at + (c.nOffset - 100), c.nValue);
        else
            Put32At(bytes, FindChunk(bytes, {"mesh    ", "itrilist", "meshinfo"}).at + c.nOffset, c.nValue);
        K3DModelBuffer back;
        ASSERT_EQ(Load(back, bytes), 0) << c.pszName;
        EXPECT_EQ(back.GetMeshRecordCount(), 1u) << c.pszName;
        ExpectOnlyTheLastMeshPooled(back);
    }
    // A sub-index list reaching outside, and a primitive kind above 5.
    {
        K3DModelBuffer model;
        FillTwoTriangles(model);
        const uint32_t sub[3] = {0, 1, 2};
        model.UpdateSubIndexedTriangleList(0, 1, 0, 1, sub);
        Bytes bytes = Save(model);
        Put32At(bytes, FindChunk(bytes, {"mesh    ", "itrilist", "index2  "}).at + 4, 9);
        K3DModelBuffer back;
        ASSERT_EQ(Load(back, bytes), 0);
        EXPECT_EQ(back.GetMeshRecordCount(), 1u);
        ExpectOnlyTheLastMeshPooled(back);
    }
    {
        K3DModelBuffer model;
        K3DMaterial *pMaterial = model_file_test::AddMaterial(model, L"m");
        model.AddIndexedPrimitiveList(pMaterial, 0, 2, 2, 3, g_tri, g_up, nullptr, nullptr, g_triIndices);
        model.AddIndexedPrimitiveList(pMaterial, 0, 0, 3, 3, g_tri, g_up, nullptr, nullptr, g_triIndices);
        Bytes bytes = Save(model);
        Put32At(bytes, FindChunk(bytes, {"mesh    ", "primitiv", "meshinfo"}).at + 20, 6);
        K3DModelBuffer back;
        ASSERT_EQ(Load(back, bytes), 0);
        ASSERT_EQ(back.GetMeshRecordCount(), 1u);
        EXPECT_EQ(back.GetMeshRecordAt(0)->m_typePrimitive, 0);
    }
}

TEST_F(StdModelFile, MorphTargetsOnlyOnMeshesOfTheirVertexCount)
{
    K3DModelBuffer model;
    FillTwoTriangles(model);
    const K3DFloatVector4 quad[4] = {g_tri[0], g_tri[1], g_tri[2], g_tri[1]};
    const K3DFloatVector4 up[4] = {g_up[0], g_up[0], g_up[0], g_up[0]};
    model.AddIndexedTriangleList(model.GetMaterialLibrary()->GetMaterial(L"m"), 0, 1, 4, quad, up, nullptr, nullptr,
                                 g_triIndices);
    auto *pMorph = new K3DModelBuffer::MorphMesh;
    pMorph->m_nVertices = 3;
    pMorph->m_vertices.Resize(3);
    model.SetMorphMesh(L"smile", pMorph);
    for (uint32_t i = 0; i < 3; ++i)
        model.GetMeshRecordAt(i)->m_morphTargetNames.Add(new KSystem::KString(L"smile"));
    K3DModelBuffer back;
    ASSERT_EQ(Load(back, Save(model)), 0);
    ASSERT_EQ(back.GetMeshRecordCount(), 3u);
    EXPECT_EQ(back.GetMeshRecordAt(0)->m_morphTargetNames.GetLength(), 1u);
    EXPECT_EQ(back.GetMeshRecordAt(1)->m_morphTargetNames.GetLength(), 1u);
    EXPECT_EQ(back.GetMeshRecordAt(2)->m_morphTargetNames.GetLength(), 0u);
    ASSERT_NE(back.FindMorphMesh(L"smile"), nullptr);
    EXPECT_EQ(back.FindMorphMesh(L"smile")->m_vertices.GetLength(), 3u);

    // A morph array shorter than its vertex count drops the morph mesh.
    Bytes bytes = Save(model);
    Put32At(bytes, FindChunk(bytes, {"morphmsh", "mesh    ", "meshinfo"}).at + 4, 0x10000000u);
    K3DModelBuffer damaged;
    ASSERT_EQ(Load(damaged, bytes), 0);
    EXPECT_EQ(damaged.FindMorphMesh(L"smile"), nullptr);
    EXPECT_EQ(damaged.GetMeshRecordCount(), 3u);
}

TEST_F(StdModelFile, MorphTargetIndicesFollowTheMeshesLeftOut)
{
    K3DModelBuffer model;
    K3DMaterial stray;
    K3DMaterial *pMaterial = model_file_test::AddMaterial(model, L"m");
    model.AddIndexedTriangleList(&stray, 0, 1, 3, g_tri, g_up, nullptr, nullptr, g_triIndices);
    model.AddIndexedTriangleList(pMaterial, 0, 1, 3, g_tri, g_up, nullptr, nullptr, g_triIndices);
    model.AddIndexedTriangleList(pMaterial, 0, 1, 3, g_tri, g_up, nullptr, nullptr, g_triIndices);
    auto *pMorph = new K3DModelBuffer::MorphMesh;
    pMorph->m_nVertices = 3;
    model.SetMorphMesh(L"blink", pMorph);
    model.GetMeshRecordAt(0)->m_morphTargetNames.Add(new KSystem::KString(L"blink"));
    model.GetMeshRecordAt(2)->m_morphTargetNames.Add(new KSystem::KString(L"blink"));
    const Bytes bytes = Save(model);
    const Found info = FindChunk(bytes, {"morphmsh", "mesh    ", "meshinfo"});
    ASSERT_EQ(info.length, 36u);
    EXPECT_EQ(chunk_bytes::Get32(bytes, info.at + 32), 1u);
    K3DModelBuffer back;
    ASSERT_EQ(Load(back, bytes), 0);
    ASSERT_EQ(back.GetMeshRecordCount(), 2u);
    EXPECT_EQ(back.GetMeshRecordAt(0)->m_morphTargetNames.GetLength(), 0u);
    EXPECT_EQ(back.GetMeshRecordAt(1)->m_morphTargetNames.GetLength(), 1u);
}

// A second material or texture of a taken name, read after meshes and
// materials took the first, gets a name of its own instead of replacing
// (and deleting) the one in use.
TEST_F(StdModelFile, LaterEntriesOfATakenNameKeepTheEarlierOnes)
{
    K3DModelBuffer model;
    model.GetTextureLibrary().SetTexture(L"t", model_file_test::MakeImage(2, 2, 1));
    FillTwoTriangles(model, 1);
    model.GetMaterialLibrary()->GetMaterial(L"m")->SetTexture(model.GetTextureLibrary().GetTexture(L"t", true), 0, 0, 1,
                                                              0, L"t");
    const Bytes bytes = Save(model);
    const auto top = [&](const char *pszId) {
        const Found found = FindChunk(bytes, {pszId});
        return Bytes(bytes.begin() + found.at - 16, bytes.begin() + found.at + found.length);
    };
    using chunk_bytes::operator+;
    const Bytes again = chunk_bytes::FileHeader(0x3001201, "x") + top("texture ") + top("material") + top("mesh    ") +
                        top("texture ") + top("material");
    K3DModelBuffer back;
    ASSERT_EQ(Load(back, again), 0);
    ASSERT_EQ(back.GetMeshRecordCount(), 1u);
    K3DMaterialLibrary *pMaterials = back.GetMaterialLibrary();
    EXPECT_EQ(pMaterials->GetMaterialCount(), 2);
    EXPECT_EQ(back.GetTextureLibrary().GetTextureCount(), 2);
    const K3DMaterial *pUsed = back.GetMeshRecordAt(0)->m_pMaterial;
    ASSERT_GE(pMaterials->IndexOfMaterial(pUsed), 0);
    EXPECT_GE(back.GetTextureLibrary().IndexOfTexture(pUsed->GetTexture(0)), 0);
}

TEST_F(StdModelFile, EveryShortWriteFailsTheSave)
{
    K3DModelBuffer model;
    model_file_test::FillSeededModel(model, 9);
    const size_t nFull = Save(model).size();
    for (size_t nBudget = 0; nBudget < nFull; nBudget += 1 + nBudget / 7)
    {
        codec_test::MemoryFileInterface file;
        file.m_nBudget = nBudget;
        K3DStdModelSaver saver;
        EXPECT_EQ(saver.SaveModel(&file, model), 1) << nBudget << " of " << nFull;
    }
    model_file_test::ExpectEveryFailingWriteFailsTheSave(model);
}

TEST_F(StdModelFile, DivisionsAndPartsWithTooFewNames)
{
    K3DModelBuffer model;
    auto *pDivision = new K3DMeshDivision;
    pDivision->m_names.Add(new KSystem::KString(L"a"));
    pDivision->m_names.Add(new KSystem::KString(L"b"));
    for (int p = 0; p < 2; ++p)
    {
        auto *pPart = new K3DMeshDivisionPart;
        pPart->m_name = p == 0 ? L"full" : L"short";
        pPart->m_names.Add(new KSystem::KString(L"x"));
        if (p == 0)
            pPart->m_names.Add(new KSystem::KString(L"a"));
        pDivision->m_parts.Add(pPart);
    }
    model.InsertMeshDivision(L"d", pDivision);
    const Bytes bytes = Save(model);
    EXPECT_EQ(chunk_bytes::Get32(bytes, FindChunk(bytes, {"mesh_div", "mesh    ", "div_info"}).at + 8), 1u);
    K3DModelBuffer back;
    ASSERT_EQ(Load(back, bytes), 0);
    const K3DMeshDivision *pRead = back.FindMeshDivision(L"d");
    ASSERT_NE(pRead, nullptr);
    ASSERT_EQ(pRead->m_parts.GetLength(), 1u);
    EXPECT_TRUE(pRead->m_parts.GetAt(0)->m_name == L"full");
    EXPECT_TRUE(*pRead->m_parts.GetAt(0)->m_names.GetAt(1) == L"a");
}

TEST_F(StdModelFile, ModelBufferChoosesTheStandardFormat)
{
    K3DModelBuffer model;
    model_file_test::FillSeededModel(model, 3, false);
    const std::string before = DumpModel(model);
    for (const wchar_t *pwszType : {(const wchar_t *)nullptr, L"application/x-mdfx", L"application/x-mdf"})
    {
        codec_test::MemoryFileInterface file;
        ASSERT_EQ(model.SaveModel(&file, pwszType, nullptr), 0);
        // An unknown type, and none, are read by the standard loader; the
        // model is cleared first.
        for (const wchar_t *pwszRead : {(const wchar_t *)nullptr, L"application/x-unknown", L"APPLICATION/X-MDFX"})
        {
            K3DModelBuffer back;
            FillTwoTriangles(back);
            codec_test::MemoryFileInterface in(file.m_bytes);
            ASSERT_EQ(back.LoadModel(&in, pwszRead), 0);
            EXPECT_EQ(DumpModel(back), before);
        }
    }
}

TEST_F(StdModelFile, FilesByPathAndExtension)
{
    K3DModelBuffer model;
    model_file_test::FillSeededModel(model, 6);
    const std::string before = DumpModel(model);
    // The text after the file name's last dot chooses; ".MDFX" and an
    // unknown extension are both read by the standard loader.
    for (const wchar_t *pwszName : {L"a.b.MDFX", L"model.dat", L"model"})
    {
        const std::wstring path = nolvix_test::PrivateTempFolder() + L"std_model_" + pwszName;
        ASSERT_EQ(model.SaveFile(path.c_str(), nullptr, nullptr), 0);
        K3DModelBuffer back;
        ASSERT_EQ(back.LoadFile(path.c_str(), nullptr), 0);
        EXPECT_EQ(DumpModel(back), before);
    }
    K3DModelBuffer none;
    EXPECT_EQ(none.LoadFile((nolvix_test::PrivateTempFolder() + L"std_model_missing.mdfx").c_str(), nullptr), 1);
}

} // namespace
