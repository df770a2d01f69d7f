// The previous generation's bone models (legacy_bone_model_file): the
// input's first byte chooses a whole model file through
// N3DBonePolygonModel::ReadModelFile (a model with two bone trees and a
// cloth morph), or a pose, pose-animation or cloth-morph stream.  Every
// input reads or fails cleanly, and a model read keeps every bone range
// inside its tables.
#include "fuzz_harness.h"

#include "legacy/threed/n3d_bone_polygon_model.h"
#include "legacy/threed/n3d_cloth_morph.h"
#include "legacy/threed/n3d_pose.h"
#include "tests/support/legacy/n3d_model_helpers.h"

#include <cstring>
#include <functional>

namespace {

using LegacyModel::Bytes;
// Writes four kinds of seed, a bone model, a pose, a pose animation and a cloth morph, each headed
// by a byte naming its kind, and reads inputs back through the class that byte selects. Tagged
// adds the byte, and Read strips it before the reader sees the stream, so the numbers in MakeSeeds
// and the cases in Read must agree. The results of all kinds meet in one check at the end. A model
// that reads is also tested for its bone ranges and then has its bones applied.
typedef N3DBonePolygonModel::N3DBoneJoint Bone;

// Returns a new bone that the caller passes on to a parent or a model. Vertices and normals share
// one range, nFirst up to but not including nFirst + nCount.
Bone *MakeBone(const wchar_t *pszName, uint32_t nFirst, uint32_t nCount, float rWeight)
{
    Bone *pBone = new Bone;
    pBone->m_wstrName = pszName;
    pBone->SetVertexRange(nFirst, nCount);
    pBone->SetNormalRange(nFirst, nCount);
    // The ranges are set first because this loop fills nCount weights in each array. Even places
    // get 1 and odd ones rWeight: "arm" gets 1, 0.25, 1.
    for (uint32_t i = 0; i < nCount; ++i)
        pBone->m_pVertexWeights[i] = pBone->m_pNormalWeights[i] = i % 2 ? rWeight : 1.0f;
    // Comes after the last weight is written, so the flags match the final values.
    pBone->UpdateWeightFlags();
    return pBone;
}

// The result of the write is dropped, so a failed one shows only in the bytes, as an empty or
// shorter seed.
Bytes Written(const std::function<NSLResult(NSLFileObject *)> &write)
{
    LegacyQdiFile::WriteFile file;
    write(&file.file);
    return file.Contents();
}

// The vector is filled with the kind and then overwritten from its second byte on, which leaves
// the kind in front. Empty bytes skip the copy, as their data pointer may be null.
Bytes Tagged(uint8_t nKind, const Bytes &bytes)
{
    Bytes tagged(bytes.size() + 1, nKind);
    if (!bytes.empty())
        std::memcpy(tagged.data() + 1, bytes.data(), bytes.size());
    return tagged;
}

class LegacyBoneModelReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "legacy_bone_model_file"; }
    uint32_t SeedNumber() const override { return 0xB0E5; }
    // 512 MiB plus 64 MiB, 576 MiB in all.
    size_t AllocationCap() const override { return (size_t(1) << 29) + (64u << 20); }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        N3DBonePolygonModel model;
        LegacyModel::BuildSampleModel(model, false);
        // The root covers vertices 0 to 7, "arm" 2 to 4 and "tail" 6 and 7, so ranges overlap both
        // within a tree and between the two trees.
        Bone *pRoot = MakeBone(L"root", 0, 8, 0.5f);
        pRoot->AddChild(MakeBone(L"arm", 2, 3, 0.25f));
        // Only the top of each tree is added to the model; "arm" is reached through its parent.
        model.m_bones.Add(pRoot);
        model.m_bones.Add(MakeBone(L"tail", 6, 2, 0.75f));
        auto *pMorph = new N3DBonePolygonModel::N3DClothMorph;
        pMorph->m_wstrName = L"arm";
        for (uint32_t k = 0; k < 2; ++k) {
            // The braces zero the fields that are not set below.
            auto *pEntry = new N3DBonePolygonModel::CLOTH_MESH_ENTRY{};
            pEntry->m_nKind = k;
            pEntry->m_iPrimitive = 16 + k;
            pEntry->m_nFixLevels = k;
            pMorph->m_meshes.Add(pEntry);
        }
        model.m_clothMorphs.Add(pMorph);
        LegacyQdiFile::WriteFile file;
        // Only this seed depends on its write succeeding; the other three are added regardless.
        if (model.WriteModelFile(&file.file) == NSL_RESULT_SUCCESS)
            seeds.push_back(Fuzz::MakeSeed("bone model", Tagged(0, file.Contents())));

        N3DBonePolygonModel::N3DPose pose;
        N3DBonePolygonModel::POSE_ENTRY entry{};
        entry.rotation = {1, 0, 0, 0};
        // Each SetAt gets its own heap copy of the local entry, so the flag set afterwards reaches
        // "arm" but not "root".
        pose.SetAt(new N3DBonePolygonModel::POSE_ENTRY(entry), L"root");
        entry.flags = 1;
        pose.SetAt(new N3DBonePolygonModel::POSE_ENTRY(entry), L"arm");
        seeds.push_back(Fuzz::MakeSeed("pose", Tagged(1, Written([&](NSLFileObject *f) { return pose.Write(f); }))));

        N3DBonePolygonModel::N3DPoseAnimation anim;
        anim.m_wstrName = L"walk";
        for (uint32_t i = 0; i < 3; ++i) {
            auto *pEntry = new N3DBonePolygonModel::N3DPoseAnimationEntry;
            pEntry->m_wstrPose = L"pose";
            pEntry->m_rTangentScale = 1.0;
            // Durations 0, 100 and 200, so the first entry lasts no time.
            pEntry->m_nDuration = 100 * i;
            anim.m_entries.Add(pEntry);
        }
        seeds.push_back(
            Fuzz::MakeSeed("pose animation", Tagged(2, Written([&](NSLFileObject *f) { return anim.Write(f); }))));
        // The morph already belongs to the model, which lives to the end of this function, so it
        // can still be written here.
        seeds.push_back(
            Fuzz::MakeSeed("cloth morph", Tagged(3, Written([&](NSLFileObject *f) { return pMorph->Write(f); }))));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // Without a first byte there is no kind to choose.
        if (input.empty())
            return;
        LegacyQdiFile::ReadFile file(Bytes(input.begin() + 1, input.end()));
        NSLResult result = NSL_RESULT_SUCCESS;
        // The remainder lets any byte choose a kind: 5 reads a pose, as 1 does.
        switch (input[0] % 4) {
        case 0: {
            N3DBonePolygonModel model;
            result = model.ReadModelFile(&file.file);
            // A result is success, failure or a value from NSL_RESULT_TEXT_BASE up, compared as an
            // integer.
            check.Expect(result == NSL_RESULT_SUCCESS || result == NSL_RESULT_FAILED ||
                             uintptr_t(result) >= NSL_RESULT_TEXT_BASE,
                         "ReadModelFile: no result word");
            check.Expect(result != NSL_RESULT_SUCCESS || model.BoneRangesInside(), "a bone range outside the tables");
            // Bones are applied only to a model that was read in full; a refused one is just
            // destroyed.
            if (result == NSL_RESULT_SUCCESS)
                model.ApplyBones();
            break;
        }
        case 1: {
            N3DBonePolygonModel::N3DPose pose;
            result = pose.Read(&file.file);
            break;
        }
        case 2: {
            N3DBonePolygonModel::N3DPoseAnimation anim;
            result = anim.Read(&file.file);
            break;
        }
        default: {
            N3DBonePolygonModel::N3DClothMorph morph;
            result = morph.Read(&file.file);
            break;
        }
        }
        check.Expect(result == NSL_RESULT_SUCCESS || result == NSL_RESULT_FAILED ||
                         uintptr_t(result) >= NSL_RESULT_TEXT_BASE,
                     "Read: no result word");
        if (check.Intact())
            check.Expect(result == NSL_RESULT_SUCCESS, "Read: seed refused");
    }
};

Fuzz::Registration<LegacyBoneModelReader> s_legacyBoneModel;

} // namespace
