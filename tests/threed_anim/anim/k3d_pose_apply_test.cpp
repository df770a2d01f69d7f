// Poses bound to a model, sampled at times and applied to its bones, morph
// targets, mesh visibility and materials.
#include "tests/threed_anim/support/skeletal_model.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/model/k3d_material.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

using namespace KovaraGL;
using pose_test::TestModel;

namespace {

K3DPoseMorph *Morph(std::initializer_list<const wchar_t *> targets, const wchar_t *pwszTarget = L"")
{
    K3DPoseMorph *p = new K3DPoseMorph;
    p->m_target = pwszTarget;
    for (const wchar_t *t : targets)
        p->m_targets.Add(new KSystem::KString(t));
    return p;
}

K3DPoseMaterialSelector *MaterialSelector(std::initializer_list<const wchar_t *> names)
{
    K3DPoseMaterialSelector *p = new K3DPoseMaterialSelector;
    for (const wchar_t *n : names)
        p->m_materialNames.Add(new KSystem::KString(n));
    return p;
}

// Two bones, a bone "@local" optional, groups A (mesh 0) and B (meshes 1
// and 2), a division D of three parts, and materials in a parent library.
struct BindFixture
{
    TestModel model;
    K3DMaterialLibrary parent, library;
    K3DMaterial *pRed = new K3DMaterial, *pBlue = new K3DMaterial;

    BindFixture()
    {
        model.AddBone(L"arm");
        model.AddBone(L"leg");
        model.AddMesh(10, 0, 0, {L"smile", L"blink"});
        model.AddMesh(10, 10, 10, {L"blink", L"smile_b"});
        model.AddMesh(10, 20, 20, {L"x"});
        model.AddGroup(L"A", 0, 1);
        model.AddGroup(L"B", 1, 2);
        model.AddGroup(L"P1", 0, 1);
        model.AddGroup(L"P2", 1, 1);
        model.AddGroup(L"P3", 2, 1);
        K3DMeshDivision &d = model.AddDivision(L"D", {L"smile"});
        TestModel::AddPart(d, L"P1", {L""});
        TestModel::AddPart(d, L"P2", {L"smile_b"});
        TestModel::AddPart(d, L"P3", {});
        parent.SetMaterial(L"red", pRed);
        library.SetMaterial(L"blue", pBlue);
        library.SetParentLibrary(&parent);
        model.m_pLibrary = &library;
    }
};

const K3DModelPose::MorphBinding *BindingAt(const K3DModelPose &pose, uint32_t r)
{
    return pose.GetMorphBindings().GetAt(r);
}

TEST(PoseBinding, MatchesTheModelByNames)
{
    BindFixture f;
    K3DModelPose pose;
    pose.SetJoint(L"arm", new K3DPoseJoint);
    pose.SetJoint(L"@local", new K3DPoseJoint);
    pose.SetJoint(L"nobody", new K3DPoseJoint);
    pose.SetMorph(L"D", Morph({L"smile"}, L"smile"));
    pose.SetMorph(L"A", Morph({L"blink", L"smile", L"gone"}, L"smile"));
    pose.SetMorph(L"Z", Morph({L"smile"}));
    pose.SetMaterialSelector(L"B", MaterialSelector({L"red", L"blue", L"none"}));
    pose.BindToModel(&f.model);

    // Joints in name order: "@local", "arm", "nobody".
    ASSERT_EQ(3u, pose.GetJointBones().GetLength());
    EXPECT_EQ(&f.model.m_root, pose.GetJointBones()[0]);
    EXPECT_EQ(f.model.GetBone(L"arm"), pose.GetJointBones()[1]);
    EXPECT_EQ(nullptr, pose.GetJointBones()[2]);

    // Morph records in table order A, D (three parts), Z.
    const auto &records = pose.GetMorphRecords();
    ASSERT_EQ(5u, records.GetLength());
    ASSERT_EQ(5u, pose.GetMorphBindings().GetLength());
    EXPECT_EQ(nullptr, records[0].m_pDivision);
    for (uint32_t j = 0; j < 3; ++j)
    {
        EXPECT_EQ(1u, records[1 + j].m_entryIndex);
        EXPECT_EQ(j, records[1 + j].m_partIndex);
        EXPECT_NE(nullptr, records[1 + j].m_pPart);
    }
    EXPECT_EQ(nullptr, records[4].m_pDivision);
    EXPECT_EQ(nullptr, BindingAt(pose, 4)->m_pMeshReference);

    // A binds mesh 0: blink 1, smile 0, a missing name -1; base smile.
    const auto *pA = BindingAt(pose, 0);
    ASSERT_EQ(3u, pA->m_targetCount);
    EXPECT_EQ(0u, pA->m_meshIndex);
    EXPECT_EQ(1, pA->m_targetMap[0]);
    EXPECT_EQ(0, pA->m_targetMap[1]);
    EXPECT_EQ(-1, pA->m_targetMap[2]);
    EXPECT_EQ(0u, pA->m_baseTarget);
    // The parts of D: P1 keeps "smile" (empty part name), P2 reads it as
    // "smile_b" on mesh 1, P3 has no name there.
    EXPECT_EQ(0, BindingAt(pose, 1)->m_targetMap[0]);
    EXPECT_EQ(1u, BindingAt(pose, 2)->m_meshIndex);
    EXPECT_EQ(1, BindingAt(pose, 2)->m_targetMap[0]);
    EXPECT_EQ(2u, BindingAt(pose, 3)->m_meshIndex);
    EXPECT_EQ(-1, BindingAt(pose, 3)->m_targetMap[0]);

    // Material names through the parent library; unknown names null.
    const K3DPoseMaterialSelector *pSelector = pose.GetMaterialSelector(L"B");
    ASSERT_EQ(3u, pSelector->m_materials.GetLength());
    EXPECT_EQ(f.pRed, pSelector->m_materials[0]);
    EXPECT_EQ(f.pBlue, pSelector->m_materials[1]);
    EXPECT_EQ(nullptr, pSelector->m_materials[2]);

    // A bone named "@local" wins over the root space.
    K3DModelBoneSpace *pLocal = f.model.AddBone(L"@local");
    pose.UnbindModel();
    pose.BindToModel(&f.model);
    EXPECT_EQ(pLocal, pose.GetJointBones()[0]);
}

TEST(PoseBinding, RebuildsOnlyForAnotherModelOrAChange)
{
    BindFixture f;
    K3DModelPose pose;
    pose.SetJoint(L"arm", new K3DPoseJoint);
    pose.BindToModel(&f.model);
    pose.BindToModel(&f.model);
    pose.ApplyPoseTo(1.0, 0.0, &f.model);
    EXPECT_EQ(1u, pose.GetBindingBuildCount());
    pose.SetJoint(L"leg", new K3DPoseJoint);
    pose.BindToModel(&f.model);
    EXPECT_EQ(2u, pose.GetBindingBuildCount());
    pose.RemoveJoint(L"leg");
    pose.BindToModel(&f.model);
    EXPECT_EQ(3u, pose.GetBindingBuildCount());
    EXPECT_EQ(1u, pose.GetJointBones().GetLength());
}

// A model freed and another constructed at the same address is another
// model: the pose must not keep the freed one's bones.
TEST(PoseBinding, AModelAtAFreedModelsAddressIsRebound)
{
    alignas(TestModel) unsigned char storage[sizeof(TestModel)];
    TestModel *pFirst = new (storage) TestModel;
    pFirst->AddBone(L"arm");
    K3DModelPose pose;
    pose.SetJoint(L"arm", new K3DPoseJoint);
    pose.BindToModel(pFirst);
    pFirst->~TestModel();

    TestModel *pSecond = new (storage) TestModel;
    K3DModelBoneSpace *pArm = pSecond->AddBone(L"arm");
    ASSERT_EQ(static_cast<void *>(pFirst), static_cast<void *>(pSecond));
    pose.BindToModel(pSecond);
    EXPECT_EQ(2u, pose.GetBindingBuildCount());
    ASSERT_EQ(1u, pose.GetJointBones().GetLength());
    EXPECT_EQ(pArm, pose.GetJointBones()[0]);
    pSecond->~TestModel();
}

TEST(PoseSampling, FramePositions)
{
    K3DModelPose pose;
    pose.m_duration = 1000;
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        double time;
        uint32_t frames, first;
        int32_t second;
        double fraction;
    } cases[] = {
        {0.25, 5, 1, 2, 0.0}, {0.3, 5, 1, 2, 0.2},   {5.0, 5, 4, 4, 0.0},          {-1.0, 5, 0, 0, 0.0},
        {0.5, 0, 0, 0, 0.0},  {0.5, 1, 0, 0, 0.0},   {std::nan(""), 5, 0, 0, 0.0}, {inf, 5, 0, 0, 0.0},
        {-inf, 5, 0, 0, 0.0}, {1e300, 5, 4, 4, 0.0},
    };
    for (const Case &c : cases)
    {
        K3DPoseFramePos pos;
        pos.m_first = 99;
        pose.GetFramePosition(c.time, pos, c.frames);
        EXPECT_EQ(c.first, pos.m_first) << c.time << " " << c.frames;
        EXPECT_EQ(c.second, pos.m_second) << c.time;
        EXPECT_NEAR(c.fraction, pos.m_fraction, 1e-12) << c.time;
    }
    // Duration 0: every track at its first frame.
    pose.m_duration = 0;
    K3DPoseFramePos pos;
    pose.GetFramePosition(0.7, pos, 9);
    EXPECT_EQ(0u, pos.m_first);
}

TEST(PoseSampling, JointTracks)
{
    K3DModelPose pose;
    pose.m_duration = 1000;
    K3DPoseJoint joint;
    joint.m_offset = K3DVector(7, 0, 0);
    joint.m_physBlend = 0.25;
    // One frame of offset: the static value; rotation interpolated and
    // normalised; zoom interpolated.
    joint.m_offsetTrack.Add(K3DVector(1, 1, 1));
    joint.m_rotationTrack.Add(K3DQuaternion(1, 0, 0, 0));
    joint.m_rotationTrack.Add(K3DQuaternion(0, 1, 0, 0));
    joint.m_zoomTrack.Add(K3DVector(1, 1, 1));
    joint.m_zoomTrack.Add(K3DVector(3, 1, 1));
    K3DPoseTransform t;
    K3DVector offset;
    double physBlend = 0;
    pose.SampleJoint(t, offset, physBlend, joint, 0.5);
    EXPECT_DOUBLE_EQ(7, offset.x);
    EXPECT_DOUBLE_EQ(0.25, physBlend);
    EXPECT_NEAR(std::sqrt(0.5), t.m_rotation.w, 1e-12);
    EXPECT_NEAR(std::sqrt(0.5), t.m_rotation.x, 1e-12);
    EXPECT_DOUBLE_EQ(2, t.m_scale.x);

    // A matrix track wins, frames taken as they are, divided by element 15.
    K4DFloatMatrix m0(2, 2, 2, 2), m1(1, 1, 1, 1);
    m0.m[0][3] = 4;
    m0.m[2][3] = -6;
    joint.m_matrixTrack.Add(m0);
    joint.m_matrixTrack.Add(m1);
    joint.m_physBlendTrack.Add(0.0f);
    joint.m_physBlendTrack.Add(1.0f);
    pose.SampleJoint(t, offset, physBlend, joint, 0.9);
    EXPECT_DOUBLE_EQ(2, offset.x);
    EXPECT_DOUBLE_EQ(-3, offset.z);
    EXPECT_NEAR(1, t.m_scale.x, 1e-12);
    EXPECT_NEAR(1, t.m_rotation.w, 1e-12);
    EXPECT_NEAR(0.9, physBlend, 1e-7);
}

struct ApplyFixture : BindFixture
{
    K3DModelPose pose;
    K3DModelBoneSpace *pArm = model.GetBone(L"arm");

    ApplyFixture()
    {
        pose.m_duration = 1000;
        K3DPoseJoint *pJoint = new K3DPoseJoint;
        // A quarter turn about z and an offset.
        pJoint->m_rotation = K3DQuaternion(std::sqrt(0.5), 0, 0, std::sqrt(0.5));
        pJoint->m_offset = K3DVector(2, 0, 0);
        pose.SetJoint(L"arm", pJoint);
    }
};

TEST(PoseApply, BlendsJointsByWeight)
{
    ApplyFixture f;
    f.pose.ApplyPoseTo(1.0, 0.0, &f.model);
    EXPECT_TRUE(f.model.IsBonesModified());
    EXPECT_NEAR(-1, f.pArm->GetLocalMatrix().m01, 1e-12);
    EXPECT_DOUBLE_EQ(2, f.pArm->GetPositionOffset().x);

    // Half-way from the identity: an eighth turn, half the offset.
    f.pArm->SetLocalMatrix(K3DMatrix(1, 1, 1));
    f.pArm->SetPositionOffset(K3DVector());
    f.pose.ApplyPoseTo(0.5, 0.0, &f.model);
    EXPECT_NEAR(-std::sqrt(0.5), f.pArm->GetLocalMatrix().m01, 1e-12);
    EXPECT_DOUBLE_EQ(1, f.pArm->GetPositionOffset().x);

    // Below 1e-8 nothing happens, NaN included.
    f.model.m_bonesModified = false;
    f.pose.ApplyPoseTo(1e-9, 0.0, &f.model);
    f.pose.ApplyPoseTo(std::nan(""), 0.0, &f.model);
    EXPECT_FALSE(f.model.m_bonesModified);

    // The product composes the pose on the current rotation.
    f.pArm->SetLocalMatrix(K3DMatrix(1, 1, 1));
    f.pArm->SetPositionOffset(K3DVector(0, 1, 0));
    f.pose.ProductPoseTo(1.0, 0.0, &f.model);
    f.pose.ProductPoseTo(1.0, 0.0, &f.model);
    EXPECT_NEAR(-1, f.pArm->GetLocalMatrix().m00, 1e-12);
    EXPECT_DOUBLE_EQ(4, f.pArm->GetPositionOffset().x);
    EXPECT_DOUBLE_EQ(1, f.pArm->GetPositionOffset().y);
}

// Joints whose tracks differ in length, applied in one call, each take the
// frames of their own lengths (the call shares one frame position among
// tracks of equal length), and a disabled joint between them is left.
TEST(PoseApply, JointsOfDifferentTrackLengthsTakeTheirOwnFrames)
{
    TestModel model;
    K3DModelPose pose;
    pose.m_duration = 2000;
    const uint32_t lengths[4][3] = {{2, 0, 0}, {5, 3, 0}, {4, 4, 0}, {2, 0, 4}};
    std::vector<K3DModelBoneSpace *> bones;
    for (uint32_t b = 0; b < 4; ++b)
    {
        const std::wstring name = L"b" + std::to_wstring(b);
        bones.push_back(model.AddBone(name));
        K3DPoseJoint *pJoint = new K3DPoseJoint;
        for (uint32_t f = 0; f < lengths[b][0]; ++f)
        {
            K3DQuaternion q(1, 0.1 * (f + 1), -0.05 * b, 0.02 * f * f);
            q.Normalize();
            pJoint->m_rotationTrack.Add(q);
        }
        for (uint32_t f = 0; f < lengths[b][1]; ++f)
            pJoint->m_offsetTrack.Add(K3DVector(f, b, 0.5 * f));
        for (uint32_t f = 0; f < lengths[b][2]; ++f)
            pJoint->m_physBlendTrack.Add(0.25f * f);
        pJoint->m_disabled = b == 2;
        pose.SetJoint(name.c_str(), pJoint);
    }
    for (double t : {0.0, 0.37, 1.1, 1.9, 2.5})
    {
        for (K3DModelBoneSpace *pBone : bones)
            pBone->SetLocalMatrix(K3DMatrix(1, 1, 1));
        pose.ApplyPoseTo(1.0, t, &model);
        for (uint32_t b = 0; b < 4; ++b)
        {
            K3DPoseTransform sample;
            K3DVector offset;
            double physBlend = 1;
            K3DModelPose::SampleJoint(pose.m_duration, sample, offset, physBlend,
                                      *pose.GetJoint((L"b" + std::to_wstring(b)).c_str()), t);
            K3DMatrix want(1, 1, 1);
            if (b != 2)
                sample.ToMatrix(want);
            const K3DMatrix got = bones[b]->GetLocalMatrix();
            EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "bone " << b << " at " << t;
            if (b != 2)
            {
                EXPECT_EQ(bones[b]->GetPositionOffset().x, offset.x) << "bone " << b << " at " << t;
                EXPECT_EQ(bones[b]->GetPhysicsWeight(), physBlend) << "bone " << b << " at " << t;
            }
        }
    }
}

TEST(PoseApply, LocalJointMovesTheRootSpace)
{
    ApplyFixture f;
    K3DPoseJoint *pLocal = new K3DPoseJoint;
    pLocal->m_offset = K3DVector(0, 5, 0);
    f.pose.SetJoint(L"@local", pLocal);
    f.pose.ApplyPoseTo(1.0, 0.0, &f.model);
    EXPECT_DOUBLE_EQ(5, f.model.m_root.GetPositionOffset().y);
    EXPECT_DOUBLE_EQ(0, f.pArm->GetPositionOffset().y);
}

TEST(PoseApply, PhysicsBoneKeepsItsStateUnderAPartialWeight)
{
    ApplyFixture f;
    f.pArm->SetFlags(K3DModelBoneSpace::flagPhysics);
    f.pArm->SetPositionOffset(K3DVector(0, 0, 9));
    // Pose physics blend 1.0: d = 0 at weight 0.5.
    f.pose.ApplyPoseTo(0.5, 0.0, &f.model);
    EXPECT_NEAR(1, f.pArm->GetLocalMatrix().m00, 1e-12);
    EXPECT_DOUBLE_EQ(9, f.pArm->GetPositionOffset().z);
    EXPECT_DOUBLE_EQ(1.0, f.pArm->GetPhysicsWeight());
    f.pose.ApplyPoseTo(1.0, 0.0, &f.model);
    EXPECT_NEAR(-1, f.pArm->GetLocalMatrix().m01, 1e-12);
    EXPECT_DOUBLE_EQ(2, f.pArm->GetPositionOffset().x);
}

TEST(PoseApply, SelectorsOnlyAtFullWeight)
{
    ApplyFixture f;
    K3DPoseMeshSelector *pHide = new K3DPoseMeshSelector;
    pHide->m_sequence.Add(0);
    f.pose.SetMeshSelector(L"B", pHide);
    K3DPoseMaterialSelector *pMaterials = MaterialSelector({L"red", L"blue"});
    pMaterials->m_sequence.Add(1);
    f.pose.SetMaterialSelector(L"A", pMaterials);

    f.pose.ApplyPoseTo(0.5, 0.0, &f.model);
    EXPECT_TRUE(f.model.m_meshes[1]->visible);
    EXPECT_EQ(nullptr, f.model.m_meshes[0]->pMaterial);

    // One-frame selector tracks are used.
    f.pose.ApplyPoseTo(1.0, 0.0, &f.model);
    EXPECT_TRUE(f.model.m_meshes[0]->visible);
    EXPECT_FALSE(f.model.m_meshes[1]->visible);
    EXPECT_FALSE(f.model.m_meshes[2]->visible);
    EXPECT_EQ(f.pBlue, f.model.m_meshes[0]->pMaterial);
    EXPECT_EQ(nullptr, f.model.m_meshes[1]->pMaterial);
}

TEST(PoseApply, MorphWeights)
{
    ApplyFixture f;
    K3DPoseMorph *pMorph = Morph({L"smile", L"blink"});
    pMorph->m_weights.Add(0.5f);
    pMorph->m_weights.Add(5e-9f);
    f.pose.SetMorph(L"A", pMorph);
    auto &applied = f.model.m_meshes[0]->applied;

    // Full weight: the binding's map and weights as they are.
    f.pose.ApplyPoseTo(1.0, 0.0, &f.model);
    ASSERT_EQ(2u, applied.size());
    EXPECT_EQ(0, applied[0].first);
    EXPECT_EQ(0.5f, applied[0].second);

    // Half weight over {smile 0.5}: smile 0.5, blink below 1e-8 dropped.
    // An entry another pose left with an index the mesh lacks (5, and the
    // huge one) is ignored.
    applied = {{0, 0.5f}, {5, 0.9f}, {-7, 0.9f}};
    f.pose.ApplyPoseTo(0.5, 0.0, &f.model);
    ASSERT_EQ(1u, applied.size());
    EXPECT_EQ(0, applied[0].first);
    EXPECT_FLOAT_EQ(0.5f, applied[0].second);

    // Additive: clamped to 1.
    applied = {{-1, 0.25f}, {0, 0.9f}};
    f.pose.ProductPoseTo(0.5, 0.0, &f.model);
    ASSERT_EQ(2u, applied.size());
    EXPECT_EQ(-1, applied[0].first);
    EXPECT_FLOAT_EQ(0.25f, applied[0].second);
    EXPECT_FLOAT_EQ(1.0f, applied[1].second);

    // Without weights the selected target is fully on.
    K3DPoseMorph *pOn = Morph({L"smile", L"blink"}, L"blink");
    f.pose.SetMorph(L"B", pOn);
    f.pose.ApplyPoseTo(1.0, 0.0, &f.model);
    ASSERT_EQ(2u, f.model.m_meshes[1]->applied.size());
    EXPECT_EQ(0.0f, f.model.m_meshes[1]->applied[0].second);
    EXPECT_EQ(1.0f, f.model.m_meshes[1]->applied[1].second);
}

TEST(PoseApply, MorphWeightSetRules)
{
    K3DMorphWeightSet a, b;
    ASSERT_TRUE(a.Reset(3));
    EXPECT_EQ(-1, a.m_targets[0]);
    EXPECT_EQ(1, a.m_targets[2]);
    a.Store(-1, 0.5f);
    a.Store(2, 0.9f);
    a.Store(-2, 0.9f);
    const int32_t targets[] = {1, 7};
    const float weights[] = {0.8f, 0.8f};
    ASSERT_TRUE(b.Spread(targets, weights, 2, 3));
    a.Blend(b, 0.5f);
    EXPECT_FLOAT_EQ(0.25f, a.m_weights[0]);
    EXPECT_FLOAT_EQ(0.4f, a.m_weights[2]);
    a.Add(b, 1.0f);
    EXPECT_FLOAT_EQ(1.0f, a.m_weights[2]);
    a.Compact();
    EXPECT_EQ(2u, a.m_count);
    EXPECT_EQ(1, a.m_targets[1]);

    // An index past the set is not written, even where the buffer has room.
    K3DMorphWeightSet c;
    ASSERT_EQ(0, c.m_weights.Resize(8));
    ASSERT_EQ(0, c.m_targets.Resize(8));
    for (uint32_t p = 0; p < 8; ++p)
        c.m_weights[p] = 7.0f;
    ASSERT_TRUE(c.Reset(3));
    c.Store(4, 0.9f);
    c.Store(2, 0.9f);
    EXPECT_EQ(7.0f, c.m_weights.GetBuffer()[5]);
    EXPECT_EQ(7.0f, c.m_weights.GetBuffer()[3]);
}

} // namespace
