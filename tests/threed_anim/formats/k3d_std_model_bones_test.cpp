// The standard binary model file's bone, marker, cloth, pose, meta
// information and scene sections: a skinned model round trip, the section
// layout, the reader's edge cases over crafted sections, and the mends
// (sparse vertex numbers outside their mesh, repeated bone names, parent
// loops, weight maps of left-out meshes, short writes, broken XML).
#include "threed/formats/k3d_std_model_loader.h"
#include "threed/formats/k3d_std_model_saver.h"

#include "codec/ksys_chunk_file.h"
#include "tests/support/codec/chunk_bytes.h"
#include "tests/support/codec/memory_file_interface.h"
#include "tests/threed_anim/support/std_model_file_bytes.h"
#include "tests/threed_anim/support/std_model_support.h"
#include "threed/anim/k3d_anim_limits.h"
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/anim/k3d_model_pose_library.h"

#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

using namespace KovaraGL;
using chunk_bytes::Bytes;
using chunk_bytes::Chunk;
using chunk_bytes::operator+;
using model_file_test::AddBone;
using model_file_test::AddMesh;
using model_file_test::DumpBones;
using model_file_test::FillSkinnedModel;
using model_file_test::FindChunk;
using model_file_test::FirstOf;
using model_file_test::Found;
using model_file_test::Load;
using model_file_test::Save;

namespace {

// A string list body: UTF-16 units, each string ended by a zero unit.
Bytes Strings(const std::vector<std::wstring> &strings)
{
    Bytes bytes;
    for (const std::wstring &text : strings)
    {
        for (wchar_t unit : text)
            bytes.push_back((uint8_t)unit), bytes.push_back((uint8_t)(unit >> 8));
        bytes.push_back(0), bytes.push_back(0);
    }
    return bytes;
}

Bytes U32s(std::initializer_list<uint32_t> values)
{
    Bytes bytes;
    for (uint32_t v : values)
        chunk_bytes::Put32(bytes, v);
    return bytes;
}

Bytes F64(double v)
{
    uint64_t u;
    std::memcpy(&u, &v, sizeof(u));
    Bytes bytes;
    chunk_bytes::Put64(bytes, u);
    return bytes;
}

Bytes F32s(std::initializer_list<float> values)
{
    Bytes bytes;
    for (float v : values)
        chunk_bytes::Put32(bytes, model_file_test::Bits(v));
    return bytes;
}

// A 192-byte bone record: name and parent indices, flags; the rest zero
// but for the physics material's defaults.
Bytes BoneRecord(uint32_t nName, uint32_t nParent, uint32_t nFlags = 0, uint32_t nRefId = 0xFFFFFFFFu)
{
    Bytes bytes = U32s({nName, nParent}) + Bytes(24, 0) + U32s({nFlags, nRefId});
    for (double v : {0.995, 0.9, 0.9, 0.95, 1.05, 0.1, 0.5, 120.0, 0.0, 0.001})
        bytes = bytes + F64(v);
    bytes = bytes + U32s({0, 0});
    for (int i = 0; i < 16; ++i)
        bytes = bytes + F32s({(float)(i + 2)});
    return bytes;
}

// A weight-map header of the mesh, count and flags, identity matrices.
Bytes WeightHeader(uint32_t iMesh, uint32_t nCount, uint32_t nFlags)
{
    Bytes bytes = U32s({iMesh, nCount, nFlags, 0});
    for (int m = 0; m < 2; ++m)
        for (int i = 0; i < 16; ++i)
            bytes = bytes + F64(i % 5 == 0 ? 1.0 : 0.0);
    return bytes;
}

Bytes File(const Bytes &topChunks)
{
    return chunk_bytes::FileHeader(K3DStdModelSaver::kVersion) + topChunks;
}

K3DModelBoneSpace *Bone(K3DModelBuffer &model, const wchar_t *pwszName)
{
    return model.FindBone(pwszName);
}

class StdModelBones : public ::testing::Test
{
protected:
    void SetUp() override { model_file_test::InitialiseCodecs(); }
};

TEST_F(StdModelBones, SkinnedModelRoundTripsFieldByField)
{
    K3DModelBuffer model;
    FillSkinnedModel(model);
    const std::string before = DumpBones(model);
    const Bytes bytes = Save(model);
    K3DModelBuffer back;
    ASSERT_EQ(Load(back, bytes), 0);
    EXPECT_EQ(DumpBones(back), before);
    EXPECT_EQ(model_file_test::DumpModel(back), model_file_test::DumpModel(model));
    EXPECT_EQ(back.GetPoseLibrary().GetPoseCount(), 3u);
    // Saving what was read gives the same file.
    EXPECT_EQ(Save(back), bytes);
    // The skinning was rebuilt: the meshes the weights cover are bound.
    EXPECT_EQ(back.GetMeshRecordAt(2)->m_bindings.GetLength(), 1u);
}

TEST_F(StdModelBones, WriterLayout)
{
    // A model without bones or palette: empty "strings " and "physpalt".
    K3DModelBuffer empty;
    const Bytes emptyBytes = Save(empty);
    const Found bones = FindChunk(emptyBytes, {"bones   "});
    ASSERT_NE(bones.at, std::string::npos);
    EXPECT_EQ(bones.length, 32u);
    EXPECT_EQ(FindChunk(emptyBytes, {"bones   ", "strings "}).length, 0u);
    EXPECT_EQ(FindChunk(emptyBytes, {"bones   ", "physpalt"}).length, 0u);

    K3DModelBuffer model;
    FillSkinnedModel(model);
    model.GetBone(L"tail")->SetFlags(0x10000 | 0x20);
    const Bytes bytes = Save(model);
    // Table (name) order: arm, root, tail, 腕先.  Flag 0x10000 is dropped.
    const auto boneInfo = [&](size_t nth) {
        const Found bone = FindChunk(bytes, {"bones   ", "bone    "}, nth);
        return bone.at + 16;
    };
    EXPECT_EQ(chunk_bytes::Get32(bytes, boneInfo(2) + 32), 0x20u);
    EXPECT_EQ(chunk_bytes::Get32(bytes, boneInfo(0) + 32), 0x4101u);
    // The arm's parent is root (index of its name), root's is -1.
    EXPECT_EQ(chunk_bytes::Get32(bytes, boneInfo(1) + 4), 0xFFFFFFFFu);
    const uint32_t nRootName = chunk_bytes::Get32(bytes, boneInfo(1));
    EXPECT_EQ(chunk_bytes::Get32(bytes, boneInfo(0) + 4), nRootName);

    // Weight maps: arm over mesh 0 sparse (4 < 5) and mesh 1 dense; root
    // over mesh 0 dense (5 of 10); the hand's zeros on mesh 1 write nothing.
    struct Case
    {
        size_t nBone, nMap;
        uint32_t nMesh, nCount, nFlags;
    } cases[] = {{0, 0, 0, 4, 1}, {0, 1, 1, 10, 0}, {1, 0, 0, 10, 0}, {3, 0, 2, 3, 0}};
    for (const Case &c : cases)
    {
        const Found bone = FindChunk(bytes, {"bones   ", "bone    "}, c.nBone);
        ASSERT_NE(bone.at, std::string::npos);
        Bytes body(bytes.begin() + bone.at, bytes.begin() + bone.at + bone.length);
        const Found map = FindChunk(chunk_bytes::FileHeader() + body, {"weightmp"}, c.nMap);
        ASSERT_NE(map.at, std::string::npos) << c.nBone << "/" << c.nMap;
        const size_t at = bone.at + map.at - 64;
        EXPECT_EQ(chunk_bytes::Get32(bytes, at), c.nMesh);
        EXPECT_EQ(chunk_bytes::Get32(bytes, at + 4), c.nCount);
        EXPECT_EQ(chunk_bytes::Get32(bytes, at + 8), c.nFlags);
        EXPECT_EQ(map.length, 272u + c.nCount * (c.nFlags != 0 ? 8u : 4u));
    }
    const Found hand = FindChunk(bytes, {"bones   ", "bone    "}, 3);
    Bytes handBody(bytes.begin() + hand.at, bytes.begin() + hand.at + hand.length);
    EXPECT_EQ(FindChunk(chunk_bytes::FileHeader() + handBody, {"weightmp"}, 1).at, std::string::npos);
    // Effective bones: 24-byte records; the palette: one child an entry.
    EXPECT_EQ(FindChunk(bytes, {"bones   ", "bone    ", "efphybon"}, 0).length, 0u);
    const Found root = FindChunk(bytes, {"bones   ", "bone    "}, 1);
    Bytes rootBody(bytes.begin() + root.at, bytes.begin() + root.at + root.length);
    EXPECT_EQ(FindChunk(chunk_bytes::FileHeader() + rootBody, {"efphybon"}).length, 48u);
    EXPECT_EQ(FindChunk(bytes, {"bones   ", "physpalt", "material"}, 1).length, 92u);
    // The XML sections carry no declaration.
    const Found marks = FindChunk(bytes, {"markinfo"});
    EXPECT_EQ(std::string(bytes.begin() + marks.at, bytes.begin() + marks.at + 8), "<markers");
    const Found meta = FindChunk(bytes, {"metainfo"});
    EXPECT_EQ(chunk_bytes::Get32(bytes, meta.at), 0u);
    EXPECT_EQ(std::string(bytes.begin() + meta.at + 4, bytes.begin() + meta.at + 9), "<meta");
}

// Reads the bone section alone.
int ReadSection(K3DModelBuffer &model, const Bytes &section)
{
    return Load(model, File(Chunk("bones   ", section)));
}

TEST_F(StdModelBones, ReaderEdgeCases)
{
    const Bytes names = Chunk("strings ", Strings({L"child", L"parent", L"orphan", L"nobody"}));
    K3DModelBuffer model;
    // child names parent, which comes later; orphan names a string that is
    // no bone; a record with an invalid name is dropped.
    ASSERT_EQ(ReadSection(model, names + Chunk("bone    ", Chunk("boneinfo", BoneRecord(0, 1))) +
                                     Chunk("bone    ", Chunk("boneinfo", BoneRecord(2, 3))) +
                                     Chunk("bone    ", Chunk("boneinfo", BoneRecord(9, 0xFFFFFFFFu))) +
                                     Chunk("bone    ", Chunk("boneinfo", BoneRecord(1, 0xFFFFFFFFu)))),
              0);
    ASSERT_EQ(model.GetBoneCount(), 3u);
    EXPECT_EQ(Bone(model, L"child")->GetOwnerSpace(), Bone(model, L"parent"));
    EXPECT_EQ(Bone(model, L"parent")->GetOwnerSpace(), &model.GetBoneRoot());
    EXPECT_EQ(Bone(model, L"orphan")->GetOwnerSpace(), nullptr);
    EXPECT_EQ(model.GetBoneRoot().GetSpaceCount(), 1u);
    EXPECT_EQ(Bone(model, L"parent")->GetSpaceCount(), 1u);
    // Without 0x200 the record's matrix is not taken.
    const float *pOriginal = Bone(model, L"child")->GetOriginalMatrix();
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(pOriginal[i], i % 5 == 0 ? 1.0f : 0.0f) << i;

    // An effective-bone record of size 32 is read as 24 and its tail passed
    // over; the next record reads from its own start.
    const Bytes effective = U32s({32, 0, 0, 1}) + F64(0.5) + Bytes(8, 0xEE) + U32s({24, 0, 0, 7}) + F64(0.25);
    K3DModelBuffer withEffective;
    ASSERT_EQ(ReadSection(withEffective, names + Chunk("bone    ", Chunk("boneinfo", BoneRecord(0, 0xFFFFFFFFu)) +
                                                                       Chunk("efphybon", effective))),
              0);
    K3DModelBoneSpace *pChild = Bone(withEffective, L"child");
    ASSERT_EQ(pChild->GetEffectiveBoneCount(), 2u);
    EXPECT_EQ(pChild->GetEffectiveBoneAt(0)->name, KSystem::KString(L"parent"));
    EXPECT_EQ(pChild->GetEffectiveBoneAt(0)->weight, 0.5);
    EXPECT_EQ(pChild->GetEffectiveBoneAt(1)->name.GetLength(), 0u);
    EXPECT_EQ(pChild->GetEffectiveBoneAt(1)->weight, 0.25);

    // A section without strings fails the load.
    K3DModelBuffer noStrings;
    EXPECT_EQ(ReadSection(noStrings, Chunk("bone    ", Chunk("boneinfo", BoneRecord(0, 0xFFFFFFFFu)))), 1);
}

TEST_F(StdModelBones, SparseWeightsAndTheirMend)
{
    const Bytes names = Chunk("strings ", Strings({L"b"}));
    struct Case
    {
        const char *pszName;
        Bytes map;
        // Expected weights of mesh 0's five vertices; empty: the map was
        // dropped.
        std::vector<float> weights;
    } cases[] = {
        {"only vertex 0", WeightHeader(0, 1, 1) + F32s({0.75f}) + U32s({0}), {0.75f, 0, 0, 0, 0}},
        {"two entries", WeightHeader(0, 2, 1) + F32s({0.5f, 1}) + U32s({3, 1}), {0, 1, 0, 0.5f, 0}},
        {"dense", WeightHeader(0, 5, 0) + F32s({1, 2, 3, 4, 5}), {1, 2, 3, 4, 5}},
        // A dense list longer than its mesh stops at the mesh's end.
        {"dense too long", WeightHeader(0, 8, 0) + F32s({1, 2, 3, 4, 5, 6, 7, 8}), {1, 2, 3, 4, 5}},
        // Vertex numbers at or past the mesh's vertices, 0xFFFFFFFF among
        // them (which made "largest + 1" wrap), drop the map.
        {"vertex past the mesh", WeightHeader(0, 2, 1) + F32s({0.5f, 1}) + U32s({1, 5}), {}},
        {"vertex 0xFFFFFFFF", WeightHeader(0, 1, 1) + F32s({0.5f}) + U32s({0xFFFFFFFFu}), {}},
        // Counts the chunk does not hold.
        {"count past the chunk", WeightHeader(0, 0x40000000u, 1) + F32s({0.5f}) + U32s({0}), {}},
        {"missing mesh", WeightHeader(7, 1, 1) + F32s({0.5f}) + U32s({0}), {}},
    };
    for (const Case &c : cases)
    {
        K3DModelBuffer model;
        K3DMaterial *pMaterial = model_file_test::AddMaterial(model, L"m");
        AddMesh(model, pMaterial, 5);
        AddMesh(model, pMaterial, 4);
        codec_test::MemoryFileInterface file(
            File(Chunk("bones   ", names + Chunk("bone    ", Chunk("boneinfo", BoneRecord(0, 0xFFFFFFFFu)) +
                                                                 Chunk("weightmp", c.map)))));
        KSystem::KChunkFile chunks;
        ASSERT_EQ(chunks.Open(&file, false, 0, nullptr), 0);
        ASSERT_EQ(chunks.Descend("bones   "), 0);
        K3DStdModelLoader loader;
        ASSERT_EQ(loader.ReadBones(model, &chunks), 0) << c.pszName;
        chunks.Ascend();
        chunks.Close();
        K3DModelBoneSpace *pBone = model.FindBone(L"b");
        ASSERT_NE(pBone, nullptr);
        uint32_t nEntries = 0;
        pBone->GetMeshMatrices(nEntries);
        if (c.weights.empty())
        {
            EXPECT_EQ(pBone->GetWeightCount(), 0u) << c.pszName;
            EXPECT_EQ(nEntries, 0u) << c.pszName;
            continue;
        }
        EXPECT_EQ(nEntries, 1u) << c.pszName;
        uint32_t nFirst = 0, nNormal = 0;
        FirstOf(model, 0, nFirst, nNormal);
        for (uint32_t k = 0; k < 5; ++k)
            EXPECT_EQ(pBone->GetWeight(nFirst + k), c.weights[k]) << c.pszName << " " << k;
        // Nothing spilled onto the next mesh.
        FirstOf(model, 1, nFirst, nNormal);
        for (uint32_t k = 0; k < 4; ++k)
            EXPECT_EQ(pBone->GetWeight(nFirst + k), 0.0f) << c.pszName << " " << k;
    }
}

TEST_F(StdModelBones, RepeatedNamesAndParentLoops)
{
    // Two bones "twin", each under its own parent: each record links the
    // space made for it.  a and b name each other, c names itself: a loop
    // is refused, so one of a and b and c stay unlinked, and every walk of
    // the tree ends.
    const Bytes names = Chunk("strings ", Strings({L"twin", L"p", L"q", L"a", L"b", L"c"}));
    K3DModelBuffer model;
    ASSERT_EQ(ReadSection(model, names + Chunk("bone    ", Chunk("boneinfo", BoneRecord(1, 0xFFFFFFFFu))) +
                                     Chunk("bone    ", Chunk("boneinfo", BoneRecord(2, 0xFFFFFFFFu))) +
                                     Chunk("bone    ", Chunk("boneinfo", BoneRecord(0, 1))) +
                                     Chunk("bone    ", Chunk("boneinfo", BoneRecord(0, 2))) +
                                     Chunk("bone    ", Chunk("boneinfo", BoneRecord(3, 4))) +
                                     Chunk("bone    ", Chunk("boneinfo", BoneRecord(4, 3))) +
                                     Chunk("bone    ", Chunk("boneinfo", BoneRecord(5, 5)))),
              0);
    ASSERT_EQ(model.GetBoneCount(), 7u);
    K3DModelBoneSpace *pP = Bone(model, L"p"), *pQ = Bone(model, L"q");
    ASSERT_EQ(pP->GetSpaceCount(), 1u);
    ASSERT_EQ(pQ->GetSpaceCount(), 1u);
    EXPECT_NE(pP->GetSpaceAt(0), pQ->GetSpaceAt(0));
    K3DModelBoneSpace *pA = Bone(model, L"a"), *pB = Bone(model, L"b"), *pC = Bone(model, L"c");
    EXPECT_EQ(pA->GetOwnerSpace(), pB);
    EXPECT_EQ(pB->GetOwnerSpace(), nullptr);
    EXPECT_EQ(pC->GetOwnerSpace(), nullptr);
    EXPECT_EQ(pC->GetSpaceCount(), 0u);
    K3DMatrix m;
    K3DVector v;
    pA->GetModelTransform(m, v);
    // Saved and read again: an unlinked bone is written with the bone
    // root's parent index, the twins keep their parents.
    K3DModelBuffer back;
    ASSERT_EQ(Load(back, Save(model)), 0);
    EXPECT_EQ(Bone(back, L"a")->GetOwnerSpace(), Bone(back, L"b"));
    EXPECT_EQ(Bone(back, L"b")->GetOwnerSpace(), &back.GetBoneRoot());
    EXPECT_EQ(Bone(back, L"c")->GetOwnerSpace(), &back.GetBoneRoot());
    EXPECT_EQ(Bone(back, L"p")->GetSpaceCount(), 1u);
    EXPECT_EQ(Bone(back, L"q")->GetSpaceCount(), 1u);
}

TEST_F(StdModelBones, ChainsDeeperThanTheBoundAreCut)
{
    // A chain of bones each under the one before: a link that would make
    // the tree deeper than k3dMaxBoneDepth is refused.
    const uint32_t n = k3dMaxBoneDepth + 2;
    std::vector<std::wstring> texts;
    for (uint32_t i = 0; i < n; ++i)
        texts.push_back(L"b" + std::to_wstring(i));
    Bytes section = Chunk("strings ", Strings(texts));
    for (uint32_t i = 0; i < n; ++i)
    {
        const Bytes bone = Chunk("bone    ", Chunk("boneinfo", BoneRecord(i, i == 0 ? 0xFFFFFFFFu : i - 1)));
        section.insert(section.end(), bone.begin(), bone.end());
    }
    K3DModelBuffer model;
    ASSERT_EQ(ReadSection(model, section), 0);
    uint32_t nUnlinked = 0, nDeepest = 0;
    for (uint32_t i = 0; i < n; ++i)
    {
        const K3DSceneSpace *pSpace = model.FindBone(texts[i].c_str());
        nUnlinked += pSpace->GetOwnerSpace() == nullptr ? 1 : 0;
        uint32_t nDepth = 0;
        for (; pSpace != nullptr && nDepth <= n; pSpace = pSpace->GetOwnerSpace())
            ++nDepth;
        nDeepest = std::max(nDeepest, nDepth);
    }
    EXPECT_EQ(nUnlinked, 1u);
    EXPECT_LE(nDeepest, k3dMaxBoneDepth);
}

TEST_F(StdModelBones, WeightMapsFollowTheWrittenMeshes)
{
    // Mesh 0's material is not in the library: the mesh is left out, the
    // weight maps name the written positions, mesh 0's maps are dropped.
    K3DMaterial stray;
    K3DModelBuffer model;
    FillSkinnedModel(model, &stray);
    const Bytes bytes = Save(model);
    K3DModelBuffer back;
    ASSERT_EQ(Load(back, bytes), 0);
    ASSERT_EQ(back.GetMeshRecordCount(), 2u);
    struct Case
    {
        const wchar_t *pwszBone;
        std::vector<int32_t> meshes;
    } cases[] = {{L"root", {}}, {L"arm", {0}}, {L"腕先", {1}}};
    for (const Case &c : cases)
    {
        uint32_t nEntries = 0;
        const K3DModelBoneSpace::MeshMatrix *pEntries = back.FindBone(c.pwszBone)->GetMeshMatrices(nEntries);
        ASSERT_EQ(nEntries, c.meshes.size()) << model_file_test::Quote(c.pwszBone);
        for (uint32_t k = 0; k < nEntries; ++k)
            EXPECT_EQ(pEntries[k].meshId, c.meshes[k]);
    }
    // The arm's weights of model mesh 1 are those of written mesh 0.
    uint32_t nFirst = 0, nNormal = 0, nBackFirst = 0;
    FirstOf(model, 1, nFirst, nNormal);
    FirstOf(back, 0, nBackFirst, nNormal);
    for (uint32_t k = 0; k < 10; ++k)
        EXPECT_EQ(back.FindBone(L"arm")->GetWeight(nBackFirst + k), model.FindBone(L"arm")->GetWeight(nFirst + k));
}

TEST_F(StdModelBones, SectionsThatDoNotReadFailTheLoad)
{
    const Bytes broken = chunk_bytes::Text("<markers><position id=\"a\"></markers");
    for (const char *pszId : {"markinfo", "clothinf", "metainfo", "scene   "})
    {
        const bool bWord = std::string(pszId) == "metainfo" || std::string(pszId) == "scene   ";
        K3DModelBuffer model;
        ASSERT_EQ(model.GetMetaInformation().ParseText(L"<kept/>", nullptr), 0);
        EXPECT_EQ(Load(model, File(Chunk(pszId, (bWord ? U32s({0}) : Bytes()) + broken))), 1) << pszId;
        // The document is not replaced by a broken one.
        EXPECT_NE(model_file_test::XMLText(model.GetMetaInformation()).find("kept"), std::string::npos) << pszId;
        // An empty section reads as nothing.
        K3DModelBuffer empty;
        EXPECT_EQ(Load(empty, File(Chunk(pszId, bWord ? U32s({0}) : Bytes()))), 0) << pszId;
    }
}

TEST_F(StdModelBones, EveryShortWriteFailsTheSave)
{
    K3DModelBuffer model;
    FillSkinnedModel(model);
    model_file_test::ExpectEveryFailingWriteFailsTheSave(model);
}

TEST_F(StdModelBones, BonesAloneThroughTheirOwnChunkFile)
{
    // Outside SaveModel the mesh indices are the model's own.
    K3DMaterial stray;
    K3DModelBuffer model;
    FillSkinnedModel(model, &stray);
    codec_test::MemoryFileInterface file;
    {
        KSystem::KChunkFile::FILE_HEADER header;
        KSystem::KChunkFile::MakeFileHeader(&header, 1, "bones");
        KSystem::KChunkFile chunks;
        ASSERT_EQ(chunks.Open(&file, false, KSystem::KFileDomainInterface::domainWrite, &header), 0);
        ASSERT_EQ(chunks.Descend("bones   "), 0);
        ASSERT_EQ(model.WriteBoneChunk(&chunks), 0);
        ASSERT_EQ(chunks.Ascend(), 0);
        ASSERT_EQ(chunks.Close(), 0);
    }
    K3DModelBuffer back;
    K3DMaterial *pMaterial = model_file_test::AddMaterial(back, L"m");
    AddMesh(back, pMaterial, 10);
    AddMesh(back, pMaterial, 10);
    AddMesh(back, pMaterial, 3);
    codec_test::MemoryFileInterface in(file.m_bytes);
    KSystem::KChunkFile chunks;
    ASSERT_EQ(chunks.Open(&in, false, 0, nullptr), 0);
    ASSERT_EQ(chunks.Descend("bones   "), 0);
    // The bones read replace what the model held.
    AddBone(back, L"old", &back.GetBoneRoot());
    ASSERT_EQ(back.ReadBoneChunk(&chunks), 0);
    chunks.Close();
    EXPECT_EQ(back.FindBone(L"old"), nullptr);
    EXPECT_TRUE(back.HasPhysicsBones());
    EXPECT_EQ(DumpBones(back).substr(0, DumpBones(back).find("\"markers\"")),
              DumpBones(model).substr(0, DumpBones(model).find("\"markers\"")));
}

} // namespace
