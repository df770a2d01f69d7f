// Pose editing: recording, completing, capturing, resizing and cutting
// frames; and the bone weights and world transform read through the model.
#include "base/nsl_win32.h"
#include "tests/threed_anim/support/skeletal_model.h"
#include "threed/anim/k3d_anim_limits.h"
#include "threed/anim/k3d_model_pose.h"

#include <gtest/gtest.h>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

using namespace KovaraGL;
using pose_test::TestModel;

namespace {

// A joint whose rotation and offset tracks run over n frames.
K3DPoseJoint *TrackedJoint(uint32_t n, double offsetBase)
{
    K3DPoseJoint *p = new K3DPoseJoint;
    for (uint32_t i = 0; i < n; ++i)
    {
        p->m_rotationTrack.Add(K3DQuaternion(1, 0, 0, 0));
        p->m_offsetTrack.Add(K3DVector(offsetBase + i, 0, 0));
        p->m_physBlendTrack.Add(0.5f);
    }
    return p;
}

TEST(PoseRecord, RecordFromBlendsIntoTheFrame)
{
    K3DModelPose source, pose;
    // 10 frames at 10 frames per second: 1000 ms.
    pose.m_duration = source.m_duration = 1000;
    pose.m_frameRate = source.m_frameRate = 10 << 16;
    ASSERT_EQ(10u, pose.GetFrameCount());
    source.SetJoint(L"arm", TrackedJoint(10, 100));
    pose.SetJoint(L"arm", TrackedJoint(10, 0));
    pose.SetJoint(L"empty", new K3DPoseJoint);
    K3DPoseJoint *pEmptySource = new K3DPoseJoint;
    pEmptySource->m_offset = K3DVector(0, 3, 0);
    source.SetJoint(L"empty", pEmptySource);

    // Weight 1 at the frame of 0.5 s (frame 4): the source's sample at
    // 0.2 s (frame 1.8 of 10).
    pose.RecordFrom(source, 1.0, 0.5, 0.2);
    const K3DPoseJoint *pArm = pose.GetJoint(L"arm");
    EXPECT_NEAR(101.8, pArm->m_offsetTrack[4].x, 1e-9);
    EXPECT_DOUBLE_EQ(0, pArm->m_offset.x);
    EXPECT_DOUBLE_EQ(0, pose.GetJoint(L"empty")->m_offset.y);
    // Weight 0.5: half-way between the two samples (this pose's at 0.5 s
    // lies between frame 4, now 101.8, and frame 5).
    pose.RecordFrom(source, 0.5, 0.5, 0.2);
    EXPECT_NEAR(((101.8 + 5) / 2 + 101.8) / 2, pArm->m_offsetTrack[4].x, 1e-9);
    pose.RecordFrom(source, 0.5, 0.3, 0.3);
    EXPECT_NEAR((2.7 + 102.7) / 2, pArm->m_offsetTrack[2].x, 1e-9);
    // At time 0 the static values change too, even of a trackless joint.
    pose.RecordFrom(source, 1.0, 0.0, 0.0);
    EXPECT_DOUBLE_EQ(100, pArm->m_offset.x);
    EXPECT_DOUBLE_EQ(0.5, pArm->m_physBlend);
    EXPECT_DOUBLE_EQ(3, pose.GetJoint(L"empty")->m_offset.y);
}

TEST(PoseRecord, CopyFramesCutsARange)
{
    K3DModelPose source, pose;
    source.m_duration = 1000;
    source.m_frameRate = 10 << 16;
    source.SetJoint(L"arm", TrackedJoint(10, 0));
    K3DPoseJoint *pShort = TrackedJoint(3, 50);
    pShort->m_offset = K3DVector(-1, 0, 0);
    source.SetJoint(L"short", pShort);
    K3DPoseMeshSelector *pSelector = new K3DPoseMeshSelector;
    for (uint8_t b : {1, 1, 0, 0, 1})
        pSelector->m_sequence.Add(b);
    source.SetMeshSelector(L"body", pSelector);

    pose.CopyFrames(source, 2, 5);
    EXPECT_EQ(400u, pose.m_duration);
    const K3DPoseJoint *pArm = pose.GetJoint(L"arm");
    ASSERT_EQ(4u, pArm->m_offsetTrack.GetLength());
    EXPECT_DOUBLE_EQ(2, pArm->m_offsetTrack[0].x);
    EXPECT_DOUBLE_EQ(2, pArm->m_offset.x);
    ASSERT_EQ(1u, pose.GetJoint(L"short")->m_offsetTrack.GetLength());
    EXPECT_FALSE(pose.GetMeshSelector(L"body")->m_visible);

    // last = -1: to each track's end; a track shorter than first stays
    // empty with the source's static value.
    pose.CopyFrames(source, 4, -1);
    EXPECT_EQ(6u, pose.GetJoint(L"arm")->m_offsetTrack.GetLength());
    EXPECT_EQ(0u, pose.GetJoint(L"short")->m_offsetTrack.GetLength());
    EXPECT_DOUBLE_EQ(-1, pose.GetJoint(L"short")->m_offset.x);
    EXPECT_EQ(700u, pose.m_duration);

    // A source without a frame rate (every new pose) gives duration 0, and
    // a range that starts past the end copies to the end of nothing.
    source.m_frameRate = 0;
    pose.CopyFrames(source, 0, 3);
    EXPECT_EQ(0u, pose.m_duration);
    EXPECT_EQ(4u, pose.GetJoint(L"arm")->m_offsetTrack.GetLength());
    source.m_frameRate = 10 << 16;
    pose.CopyFrames(source, 20, -1);
    EXPECT_EQ(0u, pose.m_duration);
    EXPECT_EQ(0u, pose.GetJoint(L"arm")->m_offsetTrack.GetLength());
}

TEST(PoseRecord, ResizeAndSingleFrame)
{
    K3DModelPose pose;
    pose.SetJoint(L"arm", TrackedJoint(3, 0));
    K3DPoseMorph *pMorph = new K3DPoseMorph;
    pMorph->m_targets.Add(new KSystem::KString(L"a"));
    pMorph->m_targets.Add(new KSystem::KString(L"b"));
    for (int i = 0; i < 6; ++i)
        pMorph->m_weights.Add(1.0f + i);
    pose.SetMorph(L"m", pMorph);
    pose.SetMeshSelector(L"m", new K3DPoseMeshSelector);
    K3DPoseMaterialSelector *pMaterials = new K3DPoseMaterialSelector;
    pMaterials->m_sequence.Add(3);
    pMaterials->m_sequence.Add(4);
    pose.SetMaterialSelector(L"m", pMaterials);

    pose.ResizeFrames(5);
    const K3DPoseJoint *pArm = pose.GetJoint(L"arm");
    EXPECT_EQ(5u, pArm->m_matrixTrack.GetLength());
    EXPECT_EQ(5u, pArm->m_physBlendTrack.GetLength());
    EXPECT_EQ(0.0f, pArm->m_physBlendTrack[4]);
    EXPECT_EQ(3u, pArm->m_rotationTrack.GetLength());
    EXPECT_EQ(3u, pArm->m_offsetTrack.GetLength());
    EXPECT_EQ(10u, pMorph->m_weights.GetLength());
    EXPECT_EQ(0.0f, pMorph->m_weights[9]);
    EXPECT_EQ(5u, pose.GetMeshSelector(L"m")->m_sequence.GetLength());
    EXPECT_EQ(8u, pose.GetMeshSelector(L"m")->m_sequence.GetCapacity());
    // Above the frame cap nothing changes.
    pose.ResizeFrames(k3dMaxPoseTrackFrames + 1);
    EXPECT_EQ(5u, pArm->m_matrixTrack.GetLength());

    pose.MakeSingleFrame();
    ASSERT_EQ(2u, pMorph->m_weights.GetLength());
    EXPECT_EQ(2.0f, pMorph->m_weights[1]);
    ASSERT_EQ(1u, pMaterials->m_sequence.GetLength());
    EXPECT_EQ(3u, pMaterials->m_sequence[0]);
}

TEST(PoseRecord, AddMissingEntriesAndCapture)
{
    K3DModelPose source, pose;
    K3DPoseJoint *pJoint = TrackedJoint(4, 0);
    pJoint->m_offset = K3DVector(1, 2, 3);
    pJoint->m_physBlend = 0.25;
    source.SetJoint(L"arm", pJoint);
    K3DPoseJoint *pOff = new K3DPoseJoint;
    pOff->m_disabled = true;
    source.SetJoint(L"off", pOff);
    K3DPoseMorph *pMorph = new K3DPoseMorph;
    pMorph->m_target = L"smile";
    pMorph->m_targets.Add(new KSystem::KString(L"blink"));
    pMorph->m_targets.Add(new KSystem::KString(L"smile"));
    source.SetMorph(L"face", pMorph);
    source.SetMeshSelector(L"face", new K3DPoseMeshSelector);
    source.SetMaterialSelector(L"face", new K3DPoseMaterialSelector);

    pose.AddMissingEntries(source);
    ASSERT_EQ(1u, pose.GetJointCount());
    const K3DPoseJoint *pAdded = pose.GetJoint(L"arm");
    EXPECT_DOUBLE_EQ(3, pAdded->m_offset.z);
    EXPECT_DOUBLE_EQ(1.0, pAdded->m_physBlend);
    EXPECT_EQ(0u, pAdded->m_offsetTrack.GetLength());
    const K3DPoseMorph *pFace = pose.GetMorph(L"face");
    ASSERT_EQ(3u, pFace->m_targets.GetLength());
    EXPECT_EQ(0u, pFace->m_targets[0]->GetLength());
    EXPECT_TRUE(*pFace->m_targets[1] == L"smile");
    EXPECT_TRUE(pose.GetMeshSelector(L"face")->m_visible);
    EXPECT_NE(nullptr, pose.GetMaterialSelector(L"face"));
    pose.AddMissingEntries(source);
    EXPECT_EQ(3u, pose.GetMorph(L"face")->m_targets.GetLength());

    TestModel model;
    K3DModelBoneSpace *pLeg = model.AddBone(L"leg");
    pLeg->SetLocalMatrix(K3DMatrix(2, 2, 2));
    pLeg->SetPositionOffset(K3DVector(0, 4, 0));
    model.AddBone(L"hair")->SetFlags(K3DModelBoneSpace::flagPhysics);
    model.AddMesh(3, 0, 0, {L"wink"});
    model.AddMesh(3, 3, 3);
    model.AddGroup(L"eye", 0, 1);
    model.AddGroup(L"hat", 1, 1);
    K3DModelPose captured;
    captured.CaptureModel(&model, 1);
    ASSERT_EQ(1u, captured.GetJointCount());
    EXPECT_DOUBLE_EQ(2, captured.GetJoint(L"leg")->m_zoom.y);
    EXPECT_DOUBLE_EQ(4, captured.GetJoint(L"leg")->m_offset.y);
    captured.CaptureModel(&model, 2);
    ASSERT_EQ(1u, captured.GetMorphCount());
    EXPECT_EQ(2u, captured.GetMorph(L"eye")->m_targets.GetLength());
    captured.CaptureModel(&model, 4);
    EXPECT_EQ(2u, captured.GetMeshSelectorCount());
}

// Two threads recording each pose from the other take the two locks in one
// order, so both finish.
TEST(PoseRecord, OppositeRecordingsDoNotDeadlock)
{
    K3DModelPose a, b;
    a.m_duration = b.m_duration = 1000;
    a.m_frameRate = b.m_frameRate = 10 << 16;
    a.SetJoint(L"arm", TrackedJoint(10, 0));
    b.SetJoint(L"arm", TrackedJoint(10, 5));
    std::atomic<int> done{0};
    std::thread one([&] {
        for (int i = 0; i < 10000; ++i)
            a.RecordFrom(b, 0.5, 0.3, 0.6);
        ++done;
    });
    std::thread two([&] {
        for (int i = 0; i < 10000; ++i)
            b.RecordFrom(a, 0.5, 0.6, 0.3);
        ++done;
    });
    const DWORD dwStart = ::GetTickCount();
    while (done < 2 && ::GetTickCount() - dwStart < 60000)
        ::Sleep(5);
    ASSERT_EQ(2, done.load()) << "the recordings did not finish";
    one.join();
    two.join();
}

// Three meshes: vertices from 0, 100, 250; normals from 0, 100, 260.
struct WeightFixture
{
    TestModel model;
    K3DModelBoneSpace *pBone;
    WeightFixture()
    {
        model.AddMesh(100, 0, 0);
        model.AddMesh(150, 100, 100);
        model.AddMesh(50, 250, 260);
        pBone = model.AddBone(L"b");
    }
    std::vector<int32_t> MeshIds()
    {
        uint32_t n = 0;
        const K3DModelBoneSpace::MeshMatrix *p = pBone->GetMeshMatrices(n);
        std::vector<int32_t> ids;
        for (uint32_t i = 0; i < n; ++i)
            ids.push_back(p[i].meshId);
        return ids;
    }
};

TEST(BoneWeightMap, WindowsOverTheModelsMeshes)
{
    struct Case
    {
        uint32_t first, sourceFirst, count;
        float weight;
        uint32_t rangeFirst, rangeCount;
        std::vector<int32_t> meshes;
    } cases[] = {
        // Inside mesh 1: the range covers the mesh.
        {120, 120, 10, 0.5f, 100, 150, {1}},
        // Across meshes 0 and 1.
        {90, 90, 20, 0.5f, 0, 250, {0, 1}},
        // Weights at most 1e-5: stored, but no mesh matrices.
        {120, 120, 10, 1e-5f, 100, 150, {}},
        // The vertex window lies past the pool; its normal window meets
        // mesh 2 alone: nothing past the pool is covered or stored.
        {300, 300, 20, 0.5f, 250, 50, {}},
        // A window running past the pool end is cut at it.
        {280, 290, 40, 0.5f, 250, 50, {2}},
        // Meeting no mesh at all: nothing stored.
        {5000, 5000, 10, 0.5f, 0, 0, {}},
    };
    for (const Case &c : cases)
    {
        WeightFixture f;
        const std::vector<float> weights(c.count, c.weight);
        f.pBone->SetWeightMap(&f.model, c.first, c.sourceFirst, c.count, weights.data());
        EXPECT_EQ(c.rangeCount, f.pBone->GetWeightCount()) << c.first;
        if (c.rangeCount != 0)
        {
            EXPECT_EQ(c.rangeFirst, f.pBone->GetWeightFirst()) << c.first;
        }
        EXPECT_EQ(c.meshes, f.MeshIds()) << c.first;
        for (uint32_t v = c.first; v < c.first + c.count; ++v)
            EXPECT_EQ(v < 300 ? c.weight : 0.0f, f.pBone->GetWeight(v)) << v;
    }
}

TEST(BoneWeightMap, RebuildAfterZeroingTheEnds)
{
    WeightFixture f;
    const std::vector<float> weights(200, 0.5f);
    f.pBone->SetWeightMap(&f.model, 50, 50, 200, weights.data());
    EXPECT_EQ((std::vector<int32_t>{0, 1}), f.MeshIds());
    for (uint32_t v = 50; v < 100; ++v)
        f.pBone->SetWeight(v, 0);
    f.pBone->RebuildWeightMap();
    EXPECT_EQ(100u, f.pBone->GetWeightFirst());
    EXPECT_EQ((std::vector<int32_t>{1}), f.MeshIds());
    for (uint32_t v = 100; v < 250; ++v)
        f.pBone->SetWeight(v, 0);
    f.pBone->RebuildWeightMap();
    EXPECT_EQ(0u, f.pBone->GetWeightCount());
    EXPECT_TRUE(f.MeshIds().empty());
    EXPECT_EQ(&f.model, f.pBone->GetModelBuffer());
}

TEST(BoneWeightMap, GlobalTransformThroughRootAndItem)
{
    TestModel model;
    K3DModelBoneSpace *pBone = model.AddBone(L"b");
    pBone->SetLocalPosition(K3DVector(1, 0, 0));
    // Root: a quarter turn about z at (0, 0, 5), its offset not added.
    model.m_root.SetLocalMatrix(K3DMatrix(0, -1, 0, 1, 0, 0, 0, 0, 1));
    model.m_root.SetLocalPosition(K3DVector(0, 0, 5));
    model.m_root.SetPositionOffset(K3DVector(100, 100, 100));
    K3DMatrix m;
    K3DVector p;
    pBone->GetGlobalTransform(m, p);
    EXPECT_NEAR(0, p.x, 1e-12);
    EXPECT_NEAR(1, p.y, 1e-12);
    EXPECT_NEAR(5, p.z, 1e-12);
    EXPECT_NEAR(-1, m.m01, 1e-12);

    // An item showing the model at (10, 0, 0), scaled by 2.
    K3DSceneItem item;
    item.SetLocalMatrix(K3DMatrix(2, 2, 2));
    item.SetLocalPosition(K3DVector(10, 0, 0));
    K3DMatrix w;
    K3DVector q;
    item.GetGlobalTransform(w, q);
    model.m_pItem = &item;
    pBone->GetGlobalTransform(m, p);
    EXPECT_NEAR(w.m00 * 0 + q.x, p.x, 1e-12);
    EXPECT_NEAR(w.m11 * 1 + q.y, p.y, 1e-12);
    EXPECT_NEAR(w.m22 * 5 + q.z, p.z, 1e-12);
    EXPECT_NEAR(-w.m00, m.m01, 1e-12);
    model.m_pItem = nullptr;
}

} // namespace

namespace {

K3DPoseJoint *StaticJoint(double offsetX)
{
    K3DPoseJoint *p = new K3DPoseJoint;
    p->m_offset = K3DVector(offsetX, 0, 0);
    return p;
}

K3DPoseMorph *StaticMorph(std::initializer_list<const wchar_t *> targets, std::initializer_list<float> weights)
{
    K3DPoseMorph *p = new K3DPoseMorph;
    for (const wchar_t *t : targets)
        p->m_targets.Add(new KSystem::KString(t));
    for (float w : weights)
        p->m_weights.Add(w);
    return p;
}

} // namespace

TEST(PoseRecord, PrepareTracksSizesTheCachesOfAnUnboundPose)
{
    K3DModelPose pose;
    pose.SetJoint(L"arm", StaticJoint(0));
    pose.SetJoint(L"leg", StaticJoint(0));
    pose.SetMorph(L"face", StaticMorph({L"smile", L"blink", L"frown"}, {}));
    pose.SetMorph(L"body", StaticMorph({}, {}));
    pose.PrepareTracks();
    ASSERT_EQ(2u, pose.GetJointBones().GetLength());
    EXPECT_EQ(nullptr, pose.GetJointBones()[0]);
    EXPECT_EQ(nullptr, pose.GetJointBones()[1]);
    ASSERT_EQ(2u, pose.GetMorphBindings().GetLength());
    ASSERT_EQ(2u, pose.GetMorphRecords().GetLength());
    // The tables sort by name: "body" before "face".
    EXPECT_EQ(0u, pose.GetMorphBindings()[0]->m_weights.GetLength());
    EXPECT_EQ(3u, pose.GetMorphBindings()[1]->m_weights.GetLength());
    EXPECT_EQ(3u, pose.GetMorphBindings()[1]->m_targetCount);
    EXPECT_EQ(1u, pose.GetMorphRecords()[1].m_entryIndex);
    EXPECT_EQ(0u, pose.GetBindingBuildCount());

    // A bound pose keeps its model's caches; a table change forgets the
    // model, and the caches follow the tables again.
    TestModel model;
    K3DModelBoneSpace *pArm = model.AddBone(L"arm");
    pose.BindToModel(&model);
    pose.PrepareTracks();
    EXPECT_EQ(1u, pose.GetBindingBuildCount());
    ASSERT_EQ(2u, pose.GetJointBones().GetLength());
    EXPECT_EQ(pArm, pose.GetJointBones()[0]);
    pose.SetJoint(L"neck", StaticJoint(0));
    pose.PrepareTracks();
    ASSERT_EQ(3u, pose.GetJointBones().GetLength());
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(nullptr, pose.GetJointBones()[i]);
    // Binding again still matches the bones.
    pose.BindToModel(&model);
    EXPECT_EQ(pArm, pose.GetJointBones()[0]);

    K3DModelPose empty;
    empty.PrepareTracks();
    EXPECT_EQ(0u, empty.GetJointBones().GetLength());
    EXPECT_EQ(0u, empty.GetMorphBindings().GetLength());
}

TEST(PoseRecord, BlendPoseBakesPoseBIntoTheTarget)
{
    // Pose A: static joints, a morph of two targets; pose B: a tracked arm
    // over 10 frames of 1000 ms, a leg pose A lacks, a morph of one of A's
    // targets.
    K3DModelPose a, b;
    a.SetJoint(L"arm", StaticJoint(0));
    a.SetMorph(L"face", StaticMorph({L"smile", L"blink"}, {0.5f, 0}));
    b.m_duration = 1000;
    b.m_frameRate = 10 << 16;
    b.SetJoint(L"arm", TrackedJoint(10, 100));
    b.SetJoint(L"leg", StaticJoint(7));
    b.SetMorph(L"face", StaticMorph({L"blink"}, {1.0f}));

    // Pose B's sample at 0.2 s on its own timeline: frame 1.8, offset 101.8.
    const double kB = 101.8;
    struct Case
    {
        double blend;
        double arm;
        float blink;
    } cases[] = {
        {0.25, 0.25 * kB, 0.25f}, {1.0, kB, 1.0f}, {3.0, kB, 1.0f}, {0.0, 0, 0}, {-1.0, 0, 0}, {std::nan(""), 0, 0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.blend);
        K3DModelPose target;
        target.SetJoint(L"old", StaticJoint(1));
        a.BlendPose(b, c.blend, target, 0.2);
        EXPECT_EQ(nullptr, target.GetJoint(L"old"));
        EXPECT_EQ(nullptr, target.GetJoint(L"leg"));
        ASSERT_NE(nullptr, target.GetJoint(L"arm"));
        EXPECT_NEAR(c.arm, target.GetJoint(L"arm")->m_offset.x, 1e-9);
        EXPECT_EQ(0u, target.m_duration);
        const K3DPoseMorph *pFace = target.GetMorph(L"face");
        ASSERT_NE(nullptr, pFace);
        ASSERT_EQ(2u, pFace->m_weights.GetLength());
        EXPECT_FLOAT_EQ(0.5f, pFace->m_weights[0]);
        EXPECT_NEAR(c.blink, pFace->m_weights[1], 1e-6);
    }
    // Pose A is left as it was.
    EXPECT_EQ(0, a.GetJoint(L"arm")->m_offset.x);
    EXPECT_EQ(0, a.GetMorph(L"face")->m_weights[1]);

    // The target may be pose A itself, or pose B.
    K3DModelPose self(a);
    self.BlendPose(b, 0.5, self, 0.2);
    EXPECT_NEAR(0.5 * kB, self.GetJoint(L"arm")->m_offset.x, 1e-9);
    K3DModelPose intoB(b);
    a.BlendPose(intoB, 0.5, intoB, 0.2);
    EXPECT_NEAR(0.5 * kB, intoB.GetJoint(L"arm")->m_offset.x, 1e-9);
    EXPECT_EQ(nullptr, intoB.GetJoint(L"leg"));
    EXPECT_EQ(0u, intoB.m_duration);
}
