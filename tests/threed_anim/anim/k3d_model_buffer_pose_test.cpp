// Poses through the model buffer: binding to its bones, root space, mesh
// groups, divisions and materials (its own, or its base's for an instance),
// application to its records and variant face, capture of its state, and
// the mesh runs its bones' weight maps read.
#include "threed/anim/k3d_model_buffer.h"

#include "threed/anim/k3d_model_pose.h"
#include "threed/model/k3d_device_hook.h"
#include "threed/model/k3d_material.h"
#include "threed/render/k3d_render_vertex_buffer.h"
#include "threed/scene/k3d_scene_item.h"

#include <gtest/gtest.h>
#include <cmath>
#include <new>

using namespace KovaraGL;

namespace {

struct RenderHooks
{
    const K3DDeviceHook *pSaved = GetDeviceHook();
    RenderHooks() { k3dInstallRenderHooks(); }
    ~RenderHooks() { SetDeviceHook(pSaved); }
};

const uint32_t g_quadIndices[6] = {0, 1, 2, 2, 1, 3};

K3DPoseMorph *Morph(std::initializer_list<const wchar_t *> targets, const wchar_t *pwszTarget = L"")
{
    K3DPoseMorph *p = new K3DPoseMorph;
    p->m_target = pwszTarget;
    for (const wchar_t *t : targets)
        p->m_targets.Add(new KSystem::KString(t));
    return p;
}

KSystem::KString *Name(const wchar_t *pwszName)
{
    return new KSystem::KString(pwszName);
}

// Over the real render vertex buffer: bones "arm" (with "hand" under it)
// and "leg", three quads (first vertices 0, 4, 8) with morph targets, mesh
// groups A (mesh 0), B (meshes 1 and 2) and P1 to P3 (one mesh each), a
// division D of three parts, and materials in a parent library.
struct ModelFixture
{
    RenderHooks hooks;
    K3DMaterialLibrary parent;
    K3DMaterial *pRed = new K3DMaterial, *pBlue = new K3DMaterial;
    K3DModelBuffer model;
    K3DModelBoneSpace *pArm = new K3DModelBoneSpace, *pHand = new K3DModelBoneSpace, *pLeg = new K3DModelBoneSpace;

    ModelFixture()
    {
        for (int m = 0; m < 3; ++m)
        {
            K3DFloatVector4 quad[4];
            for (int v = 0; v < 4; ++v)
                quad[v] = K3DFloatVector4((float)(v & 1) + m, (float)(v >> 1), 0, 1);
            EXPECT_EQ(0, model.AddIndexedTriangleList(nullptr, 0, 2, 4, quad, quad, nullptr, nullptr, g_quadIndices));
        }
        static const std::initializer_list<const wchar_t *> targets[3] = {
            {L"smile", L"blink"}, {L"blink", L"smile_b"}, {L"x"}};
        for (uint32_t m = 0; m < 3; ++m)
            for (const wchar_t *t : targets[m])
                model.GetMeshRecordAt(m)->m_morphTargetNames.Add(Name(t));
        // The targets reach the render vertex buffer, which then accepts
        // applications of them.
        model.ApplyMorphMeshes();
        model.SetBone(L"arm", pArm);
        model.SetBone(L"hand", pHand);
        model.SetBone(L"leg", pLeg);
        model.GetBoneRoot().AddSpace(pArm);
        pArm->AddSpace(pHand);
        model.GetBoneRoot().AddSpace(pLeg);
        const struct
        {
            const wchar_t *pwszName;
            uint32_t first, count;
        } groups[] = {{L"A", 0, 1}, {L"B", 1, 2}, {L"P1", 0, 1}, {L"P2", 1, 1}, {L"P3", 2, 1}};
        for (const auto &g : groups)
            model.InsertMeshGroup(g.pwszName, K3DMeshGroupRecord{g.first, g.count, {0, 0, 0}});
        K3DMeshDivision *pDivision = new K3DMeshDivision;
        pDivision->m_names.Add(Name(L"smile"));
        const struct
        {
            const wchar_t *pwszPart, *pwszName;
        } parts[] = {{L"P1", L""}, {L"P2", L"smile_b"}, {L"P3", nullptr}};
        for (const auto &p : parts)
        {
            K3DMeshDivisionPart *pPart = new K3DMeshDivisionPart;
            pPart->m_name = p.pwszPart;
            if (p.pwszName != nullptr)
                pPart->m_names.Add(Name(p.pwszName));
            pDivision->m_parts.Add(pPart);
        }
        model.SetMeshDivision(L"D", pDivision);
        parent.SetMaterial(L"red", pRed);
        model.GetMaterialLibrary()->SetMaterial(L"blue", pBlue);
        model.GetMaterialLibrary()->SetParentLibrary(&parent);
    }
};

// A pose with a joint per name given, morphs on D and A, a material
// selector on B.
void FillPose(K3DModelPose &pose, std::initializer_list<const wchar_t *> joints)
{
    for (const wchar_t *j : joints)
        pose.SetJoint(j, new K3DPoseJoint);
    pose.SetMorph(L"D", Morph({L"smile"}, L"smile"));
    pose.SetMorph(L"A", Morph({L"blink", L"smile", L"gone"}, L"smile"));
    K3DPoseMaterialSelector *pSelector = new K3DPoseMaterialSelector;
    for (const wchar_t *n : {L"red", L"blue", L"none"})
        pSelector->m_materialNames.Add(Name(n));
    pose.SetMaterialSelector(L"B", pSelector);
}

// The binding the fixture's tables give, whichever model holds them.
void ExpectBoundToFixtureTables(const K3DModelPose &pose, const ModelFixture &f)
{
    // Morph records in table order: A, then D's three parts.
    const auto &records = pose.GetMorphRecords();
    ASSERT_EQ(4u, records.GetLength());
    ASSERT_EQ(4u, pose.GetMorphBindings().GetLength());
    EXPECT_EQ(nullptr, records[0].m_pDivision);
    const auto *pA = pose.GetMorphBindings()[0];
    ASSERT_EQ(3u, pA->m_targetCount);
    EXPECT_EQ(0u, pA->m_meshIndex);
    EXPECT_EQ((std::vector<int32_t>{1, 0, -1}),
              std::vector<int32_t>(pA->m_targetMap.GetBuffer(), pA->m_targetMap.GetBuffer() + 3));
    // P1 keeps "smile" (mesh 0), P2 reads it as "smile_b" (mesh 1), P3 has
    // no such target (mesh 2).
    const int32_t expected[3][2] = {{0, 0}, {1, 1}, {2, -1}};
    for (uint32_t j = 0; j < 3; ++j)
    {
        EXPECT_EQ(j, records[1 + j].m_partIndex);
        EXPECT_EQ((uint32_t)expected[j][0], pose.GetMorphBindings()[1 + j]->m_meshIndex) << j;
        EXPECT_EQ(expected[j][1], pose.GetMorphBindings()[1 + j]->m_targetMap[0]) << j;
    }
    const K3DPoseMaterialSelector *pSelector = const_cast<K3DModelPose &>(pose).GetMaterialSelector(L"B");
    ASSERT_EQ(3u, pSelector->m_materials.GetLength());
    EXPECT_EQ(f.pRed, pSelector->m_materials[0]);
    EXPECT_EQ(f.pBlue, pSelector->m_materials[1]);
    EXPECT_EQ(nullptr, pSelector->m_materials[2]);
}

TEST(ModelBufferPoses, BindingMatchesTheModelByNames)
{
    ModelFixture f;
    K3DModelPose pose;
    FillPose(pose, {L"arm", L"@local", L"nobody"});
    pose.BindToModel(&f.model);
    // Joints in name order: "@local" (the root space), "arm", "nobody".
    ASSERT_EQ(3u, pose.GetJointBones().GetLength());
    EXPECT_EQ(f.model.GetRootSpace(), pose.GetJointBones()[0]);
    EXPECT_EQ(f.pArm, pose.GetJointBones()[1]);
    EXPECT_EQ(nullptr, pose.GetJointBones()[2]);
    ExpectBoundToFixtureTables(pose, f);
    pose.BindToModel(&f.model);
    EXPECT_EQ(1u, pose.GetBindingBuildCount());
}

// An instance binds its own bones, and the groups, divisions and materials
// of its base; what the pose applies reaches the instance's variant face,
// not the base's.
TEST(ModelBufferPoses, InstanceBindsItsOwnBonesOverItsBasesTables)
{
    ModelFixture f;
    K3DModelBuffer instance;
    ASSERT_EQ(0, instance.CreateInstanceOf(&f.model));
    ASSERT_EQ(0u, instance.GetMeshGroupCount());
    K3DModelPose pose;
    FillPose(pose, {L"arm", L"hand"});
    K3DPoseMeshSelector *pHide = new K3DPoseMeshSelector;
    pHide->m_sequence.Add(0);
    pose.SetMeshSelector(L"B", pHide);
    pose.BindToModel(&instance);
    ASSERT_EQ(2u, pose.GetJointBones().GetLength());
    EXPECT_EQ(instance.FindBone(L"arm"), pose.GetJointBones()[0]);
    EXPECT_EQ(instance.FindBone(L"hand"), pose.GetJointBones()[1]);
    EXPECT_NE(f.pArm, pose.GetJointBones()[0]);
    ExpectBoundToFixtureTables(pose, f);

    pose.ApplyPoseTo(1.0, 0.0, &instance);
    EXPECT_TRUE(instance.IsEnabledToRenderMesh(0));
    EXPECT_FALSE(instance.IsEnabledToRenderMesh(1));
    EXPECT_FALSE(instance.IsEnabledToRenderMesh(2));
    EXPECT_TRUE(f.model.IsEnabledToRenderMesh(1));
}

TEST(ModelBufferPoses, ApplicationReachesTheRecordsAndTheVariantFace)
{
    ModelFixture f;
    K3DModelPose pose;
    K3DPoseJoint *pJoint = new K3DPoseJoint;
    pJoint->m_offset = K3DVector(0, 3, 0);
    pose.SetJoint(L"leg", pJoint);
    K3DPoseMorph *pMorph = Morph({L"smile", L"blink"});
    pMorph->m_weights.Add(0.5f);
    pMorph->m_weights.Add(0.25f);
    pose.SetMorph(L"A", pMorph);
    K3DPoseMaterialSelector *pSelector = new K3DPoseMaterialSelector;
    pSelector->m_materialNames.Add(Name(L"red"));
    pSelector->m_sequence.Add(0);
    pose.SetMaterialSelector(L"P3", pSelector);

    pose.ApplyPoseTo(1.0, 0.0, &f.model);
    EXPECT_DOUBLE_EQ(3, f.pLeg->GetPositionOffset().y);
    // Mesh 0's morph application: smile (0) at 0.5, blink (1) at 0.25, in
    // the record and through the render vertex buffer alike.
    const K3DModelBuffer::MeshRecord &record = *f.model.GetMeshRecordAt(0);
    ASSERT_EQ(2u, record.m_appliedTargets.GetLength());
    EXPECT_EQ(0u, record.m_appliedTargets[0]);
    EXPECT_EQ(1u, record.m_appliedTargets[1]);
    EXPECT_EQ(0.25f, record.m_appliedWeights[1]);
    uint32_t target = 9;
    float weight = 0;
    ASSERT_EQ(0, f.model.GetMorphingApplication(0, &target, &weight, 1));
    EXPECT_EQ(1u, target);
    EXPECT_EQ(0.25f, weight);
    EXPECT_EQ(f.pRed, f.model.GetMaterialToRenderMesh(2));
    EXPECT_EQ(nullptr, f.model.GetMaterialToRenderMesh(1));

    // Half weight blends the pose into what the face holds (the same
    // weights, so they stay).
    pose.ApplyPoseTo(0.5, 0.0, &f.model);
    float applied[2] = {0, 0};
    for (uint32_t k = 0; k < record.m_appliedTargets.GetLength(); ++k)
        if (record.m_appliedTargets[k] < 2)
            applied[record.m_appliedTargets[k]] = record.m_appliedWeights[k];
    EXPECT_FLOAT_EQ(0.5f, applied[0]);
    EXPECT_FLOAT_EQ(0.25f, applied[1]);
}

TEST(ModelBufferPoses, CaptureTakesBonesAndNamedMeshes)
{
    ModelFixture f;
    f.pLeg->SetLocalMatrix(K3DMatrix(2, 2, 2));
    f.pLeg->SetPositionOffset(K3DVector(0, 4, 0));
    f.pHand->SetFlags(K3DModelBoneSpace::flagPhysics);
    K3DModelPose pose;
    pose.CaptureModel(&f.model, 1);
    // Every bone but the physics one.
    ASSERT_EQ(2u, pose.GetJointCount());
    EXPECT_EQ(nullptr, pose.GetJoint(L"hand"));
    EXPECT_DOUBLE_EQ(2, pose.GetJoint(L"leg")->m_zoom.y);
    EXPECT_DOUBLE_EQ(4, pose.GetJoint(L"leg")->m_offset.y);
    EXPECT_EQ(0u, pose.GetMorphCount());

    // Every named mesh has targets: one morph per group, the base shape
    // first, then the first mesh's targets.
    pose.CaptureModel(&f.model, 2);
    ASSERT_EQ(5u, pose.GetMorphCount());
    const K3DPoseMorph *pB = pose.GetMorph(L"B");
    ASSERT_EQ(3u, pB->m_targets.GetLength());
    EXPECT_EQ(0u, pB->m_targets[0]->GetLength());
    EXPECT_TRUE(*pB->m_targets[2] == L"smile_b");
    EXPECT_EQ(0u, pose.GetMeshSelectorCount());
    pose.CaptureModel(&f.model, 4);
    EXPECT_EQ(5u, pose.GetMeshSelectorCount());

    // An instance captures its own bones and its base's named meshes.
    K3DModelBuffer instance;
    ASSERT_EQ(0, instance.CreateInstanceOf(&f.model));
    instance.FindBone(L"arm")->SetPositionOffset(K3DVector(7, 0, 0));
    K3DModelPose captured;
    captured.CaptureModel(&instance, 1 | 4);
    ASSERT_EQ(2u, captured.GetJointCount());
    EXPECT_DOUBLE_EQ(7, captured.GetJoint(L"arm")->m_offset.x);
    EXPECT_EQ(5u, captured.GetMeshSelectorCount());
}

// The runs the bones' weight maps walk: a mesh over another's pool run
// shares its first vertex; one without normals is numbered by its
// positions; a weight window meets the meshes it covers.
TEST(ModelBufferPoses, MeshRunsForTheWeightMaps)
{
    ModelFixture f;
    K3DModelBuffer &m = f.model;
    ASSERT_EQ(0, m.AddIndexedTriangleList(nullptr, 0, 2, 4, m.GetVertexAt(4), m.GetNormalAt(4), nullptr, nullptr,
                                          g_quadIndices));
    K3DFloatVector4 quad[4] = {};
    ASSERT_EQ(0, m.AddIndexedTriangleList(nullptr, 0, 2, 4, quad, nullptr, nullptr, nullptr, g_quadIndices));
    ASSERT_EQ(5u, m.GetMeshCount());
    const uint32_t expected[5][3] = {{4, 0, 0}, {4, 4, 4}, {4, 8, 8}, {4, 4, 4}, {4, 12, 12}};
    for (uint32_t i = 0; i < 5; ++i)
    {
        uint32_t n = 0, first = 0, firstNormal = 0;
        ASSERT_TRUE(m.GetMeshVertexRun(i, n, first, firstNormal)) << i;
        EXPECT_EQ(expected[i][0], n) << i;
        EXPECT_EQ(expected[i][1], first) << i;
        EXPECT_EQ(expected[i][2], firstNormal) << i;
        EXPECT_EQ(m.GetMeshRecordAt(i)->m_morphTargetNames.GetLength(), m.GetMeshMorphNames(i)->GetLength());
    }
    uint32_t n = 0, first = 0, firstNormal = 0;
    EXPECT_FALSE(m.GetMeshVertexRun(5, n, first, firstNormal));
    EXPECT_EQ(nullptr, m.GetMeshMorphNames(5));

    // Weights over vertices 5 and 6: the window widens to mesh 1's run
    // (and mesh 3's, the same run), which both deform.
    const float weights[2] = {0.5f, 0.5f};
    f.pArm->SetWeightMap(&m, 5, 5, 2, weights);
    EXPECT_EQ(&m, f.pArm->GetModelBuffer());
    uint32_t nMatrices = 0;
    const K3DModelBoneSpace::MeshMatrix *pMatrices = f.pArm->GetMeshMatrices(nMatrices);
    ASSERT_EQ(2u, nMatrices);
    EXPECT_EQ(1, pMatrices[0].meshId);
    EXPECT_EQ(3, pMatrices[1].meshId);
}

// A bone's world transform goes through the model's root space (its offset
// not added) and the scene item that shows the model.
TEST(ModelBufferPoses, BoneWorldThroughRootSpaceAndOwnerItem)
{
    ModelFixture f;
    f.pLeg->ResetWeightMap(&f.model);
    f.pLeg->SetLocalPosition(K3DVector(1, 0, 0));
    f.model.GetRootSpace()->SetLocalMatrix(K3DMatrix(0, -1, 0, 1, 0, 0, 0, 0, 1));
    f.model.GetRootSpace()->SetLocalPosition(K3DVector(0, 0, 5));
    f.model.GetRootSpace()->SetPositionOffset(K3DVector(100, 100, 100));
    K3DMatrix m;
    K3DVector p;
    f.pLeg->GetGlobalTransform(m, p);
    EXPECT_NEAR(0, p.x, 1e-12);
    EXPECT_NEAR(1, p.y, 1e-12);
    EXPECT_NEAR(5, p.z, 1e-12);

    K3DSceneItem item;
    item.SetLocalPosition(K3DVector(10, 0, 0));
    f.model.AttachOwnerItem(&item);
    f.pLeg->GetGlobalTransform(m, p);
    EXPECT_NEAR(10, p.x, 1e-12);
    EXPECT_NEAR(5, p.z, 1e-12);
    EXPECT_NEAR(-1, m.m01, 1e-12);
}

// Each model buffer draws a serial number of its own, a copy included, so a
// pose rebinds to a model constructed where a freed one was.
TEST(ModelBufferPoses, AModelAtAFreedModelsAddressIsRebound)
{
    RenderHooks hooks;
    alignas(K3DModelBuffer) static unsigned char storage[sizeof(K3DModelBuffer)];
    K3DModelBuffer *pFirst = new (storage) K3DModelBuffer;
    pFirst->SetBone(L"arm", new K3DModelBoneSpace);
    K3DModelPose pose;
    pose.SetJoint(L"arm", new K3DPoseJoint);
    pose.BindToModel(pFirst);
    const uint32_t nFirstSerial = pFirst->GetSerialNumber();
    {
        K3DModelBuffer copy(*pFirst);
        EXPECT_NE(nFirstSerial, copy.GetSerialNumber());
    }
    pFirst->~K3DModelBuffer();

    K3DModelBuffer *pSecond = new (storage) K3DModelBuffer;
    K3DModelBoneSpace *pArm = new K3DModelBoneSpace;
    pSecond->SetBone(L"arm", pArm);
    pose.BindToModel(pSecond);
    EXPECT_EQ(2u, pose.GetBindingBuildCount());
    ASSERT_EQ(1u, pose.GetJointBones().GetLength());
    EXPECT_EQ(pArm, pose.GetJointBones()[0]);
    pSecond->~K3DModelBuffer();
}

} // namespace

TEST(ModelBufferPoses, CapturePoseWritesEveryBoneAndGroup)
{
    ModelFixture f;
    f.pLeg->SetLocalMatrix(K3DMatrix(2, 3, 4));
    f.pLeg->SetPositionOffset(K3DVector(0, 4, 0));
    f.pHand->SetFlags(K3DModelBoneSpace::flagPhysics);
    f.pHand->SetPhysicsWeight(0.25);
    const uint32_t targets[2] = {1, 7};
    const float weights[2] = {0.5f, 0.75f};
    // The render vertex buffer refuses index 7; the record keeps it.
    (void)f.model.SetMorphingApplication(1, targets, weights, 2);
    f.model.EnableToRenderMesh(0, 1, false);
    K3DModelPose pose;
    // A joint already there is rewritten, not added again.
    K3DPoseJoint *pOld = pose.SetJoint(L"arm", new K3DPoseJoint);
    pOld->m_offset = K3DVector(9, 9, 9);
    pose.SetMorph(L"B", Morph({L"stale", L"entries"}));
    f.model.CapturePose(pose);

    ASSERT_EQ(3u, pose.GetJointCount());
    EXPECT_EQ(pOld, pose.GetJoint(L"arm"));
    EXPECT_DOUBLE_EQ(0, pOld->m_offset.x);
    const K3DPoseJoint *pLeg = pose.GetJoint(L"leg");
    EXPECT_DOUBLE_EQ(2, pLeg->m_zoom.x);
    EXPECT_DOUBLE_EQ(3, pLeg->m_zoom.y);
    EXPECT_DOUBLE_EQ(4, pLeg->m_zoom.z);
    EXPECT_DOUBLE_EQ(1, std::fabs(pLeg->m_rotation.w));
    EXPECT_DOUBLE_EQ(4, pLeg->m_offset.y);
    EXPECT_EQ(0u, pLeg->m_flags & 1);
    // The physics bone is captured with its flag and its blend weight.
    const K3DPoseJoint *pHand = pose.GetJoint(L"hand");
    EXPECT_EQ(1u, pHand->m_flags & 1);
    EXPECT_DOUBLE_EQ(0.25, pHand->m_physBlend);

    // Group B's first mesh (1) applies "smile_b" and a target index it does
    // not have: one item each, in applied order.
    const K3DPoseMorph *pB = pose.GetMorph(L"B");
    ASSERT_EQ(2u, pB->m_targets.GetLength());
    EXPECT_TRUE(*pB->m_targets[0] == L"smile_b");
    EXPECT_EQ(0u, pB->m_targets[1]->GetLength());
    ASSERT_EQ(2u, pB->m_weights.GetLength());
    EXPECT_EQ(0.5f, pB->m_weights[0]);
    EXPECT_EQ(0.75f, pB->m_weights[1]);
    // Groups whose mesh applies nothing get an empty entry.
    EXPECT_EQ(0u, pose.GetMorph(L"A")->m_targets.GetLength());
    EXPECT_EQ(5u, pose.GetMorphCount());
    // Visibility of each group's first mesh.
    EXPECT_FALSE(pose.GetMeshSelector(L"A")->m_visible);
    EXPECT_FALSE(pose.GetMeshSelector(L"P1")->m_visible);
    EXPECT_TRUE(pose.GetMeshSelector(L"B")->m_visible);
    EXPECT_EQ(5u, pose.GetMeshSelectorCount());
}

TEST(ModelBufferPoses, RecordPoseFrameFillsOnlyTracksLongEnough)
{
    ModelFixture f;
    f.pArm->SetLocalMatrix(K3DMatrix(2, 2, 2));
    f.pArm->SetPositionOffset(K3DVector(1, 0, 0));
    f.pHand->SetLocalMatrix(K3DMatrix(3, 3, 3));
    f.pHand->SetPositionOffset(K3DVector(0, 1, 0));
    f.pHand->SetPhysicsWeight(0.5);
    K3DModelPose pose;
    auto joint = [&pose](const wchar_t *pwszName, uint32_t nFrames) {
        K3DPoseJoint *p = pose.SetJoint(pwszName, new K3DPoseJoint);
        p->m_matrixTrack.Resize(nFrames);
        p->m_rotationTrack.Resize(nFrames);
        p->m_offsetTrack.Resize(nFrames);
        p->m_zoomTrack.Resize(nFrames);
        p->m_physBlendTrack.Resize(nFrames);
        return p;
    };
    K3DPoseJoint *pArm = joint(L"arm", 3), *pHand = joint(L"hand", 3), *pShort = joint(L"leg", 1);
    joint(L"nobody", 3);
    // The root matrix turns about Z by a quarter and moves by (0, 0, 5).
    const K3DMatrix root(0, -1, 0, 1, 0, 0, 0, 0, 1);
    const K3DVector rootPos(0, 0, 5);
    f.model.RecordPoseFrame(pose, 2, &root, &rootPos);

    // A bone under the bone root goes through the root transform.
    EXPECT_FLOAT_EQ(-2, pArm->m_matrixTrack[2].m[0][1]);
    EXPECT_FLOAT_EQ(2, pArm->m_matrixTrack[2].m[1][0]);
    EXPECT_FLOAT_EQ(0, pArm->m_matrixTrack[2].m[0][3]);
    EXPECT_FLOAT_EQ(1, pArm->m_matrixTrack[2].m[1][3]);
    EXPECT_FLOAT_EQ(5, pArm->m_matrixTrack[2].m[2][3]);
    EXPECT_FLOAT_EQ(1, pArm->m_matrixTrack[2].m[3][3]);
    EXPECT_DOUBLE_EQ(2, pArm->m_zoomTrack[2].x);
    EXPECT_DOUBLE_EQ(5, pArm->m_offsetTrack[2].z);
    // A bone below another one does not.
    EXPECT_FLOAT_EQ(3, pHand->m_matrixTrack[2].m[0][0]);
    EXPECT_FLOAT_EQ(1, pHand->m_matrixTrack[2].m[1][3]);
    EXPECT_FLOAT_EQ(0.5f, pHand->m_physBlendTrack[2]);
    // Other frames, short tracks and the static values stay.
    EXPECT_FLOAT_EQ(0, pArm->m_matrixTrack[1].m[0][0]);
    EXPECT_FLOAT_EQ(0, pShort->m_matrixTrack[0].m[0][0]);
    EXPECT_DOUBLE_EQ(1, pArm->m_zoom.x);

    // Frame 0 sets the static values too; no root matrix: the identity.
    f.model.RecordPoseFrame(pose, 0, nullptr, nullptr);
    EXPECT_DOUBLE_EQ(2, pArm->m_zoom.x);
    EXPECT_DOUBLE_EQ(1, pArm->m_offset.x);
    EXPECT_DOUBLE_EQ(0.5, pHand->m_physBlend);
    EXPECT_FLOAT_EQ(2, pArm->m_matrixTrack[0].m[0][0]);
    EXPECT_FLOAT_EQ(1, pArm->m_matrixTrack[0].m[0][3]);
    EXPECT_FLOAT_EQ(1, pShort->m_matrixTrack[0].m[0][0]);
}

TEST(ModelBufferPoses, RecordPoseFrameWritesMorphAndSelectorRows)
{
    ModelFixture f;
    // Mesh 0 applies "blink" (1) at 0.25 and "smile" (0) at 0.5.
    const uint32_t targets[2] = {1, 0};
    const float weights[2] = {0.25f, 0.5f};
    ASSERT_EQ(0, f.model.SetMorphingApplication(0, targets, weights, 2));
    f.model.EnableToRenderMesh(1, 2, false);
    f.model.SetMaterialToRenderMesh(1, f.pBlue);
    K3DModelPose pose;
    K3DPoseMorph *pA = pose.SetMorph(L"A", Morph({L"smile", L"other", L"blink"}));
    pA->m_weights.Resize(6);
    for (uint32_t i = 0; i < 6; ++i)
        pA->m_weights[i] = 9;
    // Too short for frame 1: one frame of two targets.
    K3DPoseMorph *pShort = pose.SetMorph(L"P1", Morph({L"smile", L"blink"}));
    pShort->m_weights.Resize(2);
    K3DPoseMeshSelector *pB = pose.SetMeshSelector(L"B", new K3DPoseMeshSelector);
    pB->m_sequence.Resize(2);
    pB->m_sequence[1] = 1;
    K3DPoseMaterialSelector *pMaterials = pose.SetMaterialSelector(L"B", new K3DPoseMaterialSelector);
    pMaterials->m_materialNames.Add(Name(L"red"));
    pMaterials->m_sequence.Resize(2);
    K3DPoseMaterialSelector *pOne = pose.SetMaterialSelector(L"A", new K3DPoseMaterialSelector);
    pOne->m_sequence.Resize(1);

    f.model.RecordPoseFrame(pose, 1, nullptr, nullptr);
    const float row1[3] = {0.5f, 9, 0.25f};
    for (uint32_t t = 0; t < 3; ++t)
    {
        EXPECT_EQ(9.0f, pA->m_weights[t]) << t;
        EXPECT_EQ(row1[t], pA->m_weights[3 + t]) << t;
    }
    EXPECT_EQ(0.0f, pShort->m_weights[0]);
    EXPECT_EQ(0u, pB->m_sequence[1]);
    // The material is listed and its index recorded; a track of one frame
    // is left.
    ASSERT_EQ(2u, pMaterials->m_materialNames.GetLength());
    EXPECT_TRUE(*pMaterials->m_materialNames[1] == L"blue");
    EXPECT_EQ(1u, pMaterials->m_sequence[1]);
    EXPECT_EQ(0u, pOne->m_materialNames.GetLength());
}
