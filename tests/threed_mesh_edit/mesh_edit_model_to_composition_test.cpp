// Converting a model buffer into composition items: the spaces made (none
// for absent physics materials or markers, "meshs" always), bones with
// their settings and unique names, mesh names, each mesh's patch with its
// extended attributes and bone layers, and the meshes skipped because they
// reach outside the model's arrays.
#include <gtest/gtest.h>

#include "tests/threed_mesh_edit/support/mesh_edit_item_support.h"
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/mesh_edit/k3d_bone_phys_material_serializer.h"
#include "threed/mesh_edit/k3d_bone_serializer.h"
#include "threed/mesh_edit/k3d_model_to_composition.h"
#include "threed/procedural/k3d_marker_item.h"

#include <cstring>
#include <set>
#include <string>

using namespace KovaraGL;
using namespace mesh_edit_item;

namespace {

typedef K3DBoneSerializer Bone;

K3DModelBoneSpace *AddModelBone(K3DModelBuffer &model, const wchar_t *pwszName, K3DSceneSpace &parent)
{
    K3DModelBoneSpace *pBone = new K3DModelBoneSpace;
    model.SetBone(pwszName, pBone);
    parent.AddSpace(pBone);
    return pBone;
}

// A mesh of n vertices on a line with n - 2 triangles, attributes
// derived from the index and the mesh's number.
void AddMesh(K3DModelBuffer &model, uint32_t n, uint32_t salt)
{
    std::vector<K3DFloatVector4> positions, normals;
    std::vector<K2DFloatVector> uvs;
    std::vector<Color3D> colors;
    std::vector<uint32_t> indices;
    for (uint32_t j = 0; j < n; ++j)
    {
        positions.push_back(K3DFloatVector4((double)j + 0.5 * salt, (double)(j % 2), (double)salt, 1));
        normals.push_back(K3DFloatVector4(0, 0, 1, 0));
        uvs.push_back(K2DFloatVector{0.25f * j, 0.5f * salt});
        colors.push_back(Color3D(0xFF000000u + j + salt, salt));
    }
    for (uint32_t t = 0; t + 2 < n; ++t)
        indices.insert(indices.end(), {t, t + 1, t + 2});
    ASSERT_GE(model.AddIndexedTriangleList(nullptr, 0, n - 2, n, positions.data(), normals.data(), uvs.data(),
                                           colors.data(), indices.data()),
              0);
}

} // namespace

TEST(ModelToComposition, EmptyModelGetsOnlyTheMeshSpace)
{
    Stage stage;
    K3DModelBuffer model;
    EXPECT_EQ(0, k3dBuildCompositionFromModel(&stage.comp, &stage.comp, &model));
    EXPECT_NE(nullptr, KSystem::TypedCast<SC::SpaceSerializer>(stage.comp.FindNamedItem(L"meshs")));
    EXPECT_EQ(nullptr, stage.comp.FindNamedItem(L"phys_params"));
    EXPECT_EQ(nullptr, stage.comp.FindNamedItem(L"markers"));
    EXPECT_EQ(1u, stage.comp.GetNamedItemCount());
}

TEST(ModelToComposition, BonesMaterialsAndMeshes)
{
    Stage stage;
    K3DModelBuffer model;
    K3DModelBoneSpace *pBody = AddModelBone(model, L"body", model.GetBoneRoot());
    K3DModelBoneSpace *pLeft = AddModelBone(model, L"arm", *pBody);
    K3DModelBoneSpace *pRight = AddModelBone(model, L"arm", *pBody);
    pBody->SetLocalPosition(K3DVector(1, 2, 3));
    pBody->SetHandle(K3DVector(0, 0.5, 2));
    pBody->SetFlags(0x11);
    K3DBoneIKParameter ik;
    ik.flags = 0x4 | 0x2 | 0x8000;
    ik.weight = 0.25f;
    ik.maxBent = 90;
    ik.bendDir[0] = 0.5f;
    ik.bendDir[1] = 1;
    pLeft->SetIKParameter(ik);
    K3DBonePhysMaterial physics;
    physics.hardness = 0.375;
    physics.ex_flags1 = 0x10003;
    physics.ex_flags2 = 5;
    pRight->SetPhysMaterial(physics);
    float original[16] = {1, 0, 0, 4, 0, 1, 0, 5, 0, 0, 1, 6, 0, 0, 0, 1};
    pRight->SetOriginalMatrix(original);
    K3DBonePhysMaterial silk(0.9, 0.8, 0.7, 0.6, 1.5, 0.4, 0.3, 45, 0.2, 0.1);
    model.StorePhysMaterial(L"silk", silk);

    AddMesh(model, 5, 0);
    AddMesh(model, 4, 1);
    K3DMeshGroupRecord group;
    group.m_firstMesh = 0;
    group.m_meshCount = 1;
    model.InsertMeshGroup(L"head", group);
    // Mesh 0: two extended attributes and weights of the right arm.
    K3DModelBuffer::MeshRecord &mesh0 = *model.GetMeshRecordAt(0);
    mesh0.m_nExtendWidth = 2;
    for (uint32_t j = 0; j < 5; ++j)
        for (uint32_t i = 0; i < 2; ++i)
        {
            const float value = 10.0f * j + i;
            uint32_t word;
            memcpy(&word, &value, sizeof word);
            mesh0.m_extendAttributes.Add(word);
        }
    K3DModelBuffer::BoneBinding binding;
    binding.pBone = pRight;
    const float inverse[16] = {1, 0, 0, -1, 0, 1, 0, -2, 0, 0, 1, -3, 0, 0, 0, 1};
    memcpy(binding.inverse, inverse, sizeof inverse);
    memcpy(binding.relative, inverse, sizeof inverse);
    mesh0.m_bindings.Add(binding);
    const float weights[3] = {0.5f, 0.25f, 1.0f};
    pRight->SetWeightRange((uint32_t)mesh0.m_iFirstVertex + 1, 3);
    pRight->SetWeights((uint32_t)mesh0.m_iFirstVertex + 1, 3, weights);

    ASSERT_EQ(0, k3dBuildCompositionFromModel(&stage.comp, &stage.comp, &model));

    Bone *pBodyItem = KSystem::TypedCast<Bone>(stage.comp.FindNamedItem(L"body"));
    Bone *pArm = KSystem::TypedCast<Bone>(stage.comp.FindNamedItem(L"arm"));
    Bone *pArm1 = KSystem::TypedCast<Bone>(stage.comp.FindNamedItem(L"arm1"));
    ASSERT_NE(nullptr, pBodyItem);
    ASSERT_NE(nullptr, pArm);
    ASSERT_NE(nullptr, pArm1);
    K3DVector v;
    pBodyItem->GetParameterVector(v, 0);
    EXPECT_EQ(3.0, v.z);
    EXPECT_EQ(2.0, pBodyItem->GetBoneHandle().z);
    EXPECT_TRUE(pBodyItem->IsPhysicsEnabled());
    EXPECT_TRUE(pBodyItem->GetParameterBool(Bone::paramDisableBoneCollision));
    // The bone table is sorted by name: which "arm" came first decides the
    // unique names; the one with the IK settings is the left bone.
    Bone *pLeftItem = pArm->GetParameterBool(Bone::paramEnableBendDir) ? pArm : pArm1;
    Bone *pRightItem = pLeftItem == pArm ? pArm1 : pArm;
    EXPECT_TRUE(pLeftItem->GetParameterBool(Bone::paramIkTerminate));
    EXPECT_FALSE(pLeftItem->GetParameterBool(Bone::paramUseParentAxis));
    EXPECT_EQ(90.0, pLeftItem->GetParameterReal(Bone::paramBendMaxAngle));
    EXPECT_EQ(0.25, pLeftItem->GetParameterReal(Bone::paramBendWeight));
    EXPECT_EQ(0.5, pLeftItem->GetBendDir().x);
    EXPECT_EQ(0.375, pRightItem->GetParameterReal(47));
    EXPECT_EQ(0x10003u, pRightItem->GetPhysics().ex_flags1);
    EXPECT_EQ(5u, pRightItem->GetPhysics().ex_flags2);
    EXPECT_EQ(4.0, pRightItem->GetOrgMatrix().m[0][3]);
    EXPECT_EQ(pBodyItem->GetBoundSpace(), pRightItem->GetBoundSpace()->GetParentSpace());

    K3DBonePhysMaterialSerializer *pSilk =
        KSystem::TypedCast<K3DBonePhysMaterialSerializer>(stage.comp.FindNamedItem(L"silk"));
    ASSERT_NE(nullptr, pSilk);
    EXPECT_EQ(45.0, pSilk->GetParameterReal(26));
    ASSERT_NE(nullptr, stage.comp.FindNamedItem(L"phys_params"));
    EXPECT_EQ(static_cast<SC::ItemSerializer *>(stage.comp.FindNamedItem(L"phys_params")),
              static_cast<SC::ItemSerializer *>(SC::SpaceSerializer::SerializerOf(pSilk->GetParentSpace())));

    Item *pHead = KSystem::TypedCast<Item>(stage.comp.FindNamedItem(L"head"));
    Item *pMesh1 = KSystem::TypedCast<Item>(stage.comp.FindNamedItem(L"mesh1"));
    ASSERT_NE(nullptr, pHead);
    ASSERT_NE(nullptr, pMesh1);
    Editor &head = *pHead->GetMeshEditor();
    ASSERT_EQ(1u, head.GetPatchCount());
    Patch &patch = *head.GetPatchAt(0);
    ASSERT_EQ(5u, patch.GetPointCount());
    for (uint32_t j = 0; j < 5; ++j)
    {
        EXPECT_EQ((float)j, patch.GetPosition(j).x);
        EXPECT_EQ(1.0f, patch.GetNormal(j).z);
        EXPECT_EQ(0xFF000000u + j, patch.GetColors(j).color);
    }
    ASSERT_EQ(3u, head.GetWeightLayerCount());
    EXPECT_EQ(std::wstring(L"ex_attr0"), head.GetWeightLayerName(0));
    EXPECT_EQ(std::wstring(L"ex_attr1"), head.GetWeightLayerName(1));
    EXPECT_EQ(std::wstring(pRightItem->GetId()), head.GetWeightLayerName(2));
    const float expectedWeights[5] = {0, 0.5f, 0.25f, 1.0f, 0};
    for (uint32_t j = 0; j < 5; ++j)
    {
        EXPECT_EQ(10.0f * j, patch.GetWeight(j, 0));
        EXPECT_EQ(10.0f * j + 1, patch.GetWeight(j, 1));
        EXPECT_EQ(expectedWeights[j], patch.GetWeight(j, 2)) << j;
    }
    const Editor::WeightLayerInfo &info = *head.GetWeightLayerInfo(2);
    EXPECT_EQ(1u, info.flags);
    EXPECT_EQ(1.0f, info.matrix.m[0][3]);
    EXPECT_EQ(3.0f, info.matrix.m[2][3]);
    EXPECT_TRUE(pHead->IsBoneEnabled());
    EXPECT_FALSE(pMesh1->IsBoneEnabled());
    EXPECT_EQ(0u, pMesh1->GetMeshEditor()->GetWeightLayerCount());
}

TEST(ModelToComposition, MeshesReachingOutsideTheModelAreSkipped)
{
    const struct
    {
        const char *name;
        void (*spoil)(K3DModelBuffer::MeshRecord &mesh);
    } cases[] = {
        {"vertex run past the pool", [](K3DModelBuffer::MeshRecord &mesh) { mesh.m_iFirstVertex += 100; }},
        {"normal run past the pool", [](K3DModelBuffer::MeshRecord &mesh) { mesh.m_iFirstNormal = 1 << 30; }},
        {"negative first vertex", [](K3DModelBuffer::MeshRecord &mesh) { mesh.m_iFirstVertex = -1; }},
        {"more vertices than the pool", [](K3DModelBuffer::MeshRecord &mesh) { mesh.m_nVertices = 0xFFFFFFF0u; }},
        {"index past the vertices", [](K3DModelBuffer::MeshRecord &mesh) { *mesh.m_indices.GetAt(4) = 4; }},
        {"too few indices", [](K3DModelBuffer::MeshRecord &mesh) { mesh.m_nPrimitives = 50; }},
        {"short colour map", [](K3DModelBuffer::MeshRecord &mesh) { mesh.m_colorMap.Resize(2); }},
        {"short texture map", [](K3DModelBuffer::MeshRecord &mesh) { mesh.m_uvMap.Resize(1); }},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        Stage stage;
        K3DModelBuffer model;
        AddMesh(model, 4, 0);
        AddMesh(model, 4, 1);
        c.spoil(*model.GetMeshRecordAt(1));
        ASSERT_EQ(0, k3dBuildCompositionFromModel(&stage.comp, &stage.comp, &model));
        EXPECT_NE(nullptr, stage.comp.FindNamedItem(L"mesh0"));
        EXPECT_EQ(nullptr, stage.comp.FindNamedItem(L"mesh1"));
    }
}

// A marker becomes a marker item under "markers" with its kind, shape,
// collider class and radius (kind and shape are choice texts on the item).
TEST(ModelToComposition, MarkersBecomeMarkerItems)
{
    Stage stage;
    K3DModelBuffer model;
    K3DModelBuffer::Marker *pMarker = new K3DModelBuffer::Marker;
    pMarker->m_nKind = K3DModelBuffer::Marker::kindCollider;
    pMarker->m_nShape = K3DModelBuffer::Marker::shapeTube;
    pMarker->m_iCollider = 5;
    pMarker->m_fpRadius = 0.75f;
    pMarker->m_position[0] = 1, pMarker->m_position[1] = 2, pMarker->m_position[2] = 3;
    ASSERT_EQ(0, model.SetMarker(L"grip", pMarker));
    EXPECT_EQ(0, k3dBuildCompositionFromModel(&stage.comp, &stage.comp, &model));
    ASSERT_NE(nullptr, stage.comp.FindNamedItem(L"markers"));
    auto *pItem = KSystem::TypedCast<K3DMarkerItemSerializer>(stage.comp.FindNamedItem(L"grip"));
    ASSERT_NE(nullptr, pItem);
    EXPECT_EQ(K3DModelBuffer::Marker::kindCollider, pItem->GetMarkerType());
    EXPECT_EQ(K3DModelBuffer::Marker::shapeTube, pItem->GetShapeType());
    EXPECT_EQ(5, pItem->GetColliderClass());
    EXPECT_DOUBLE_EQ(0.75, pItem->GetParameterReal(pItem->FindParameter(L"marker_radius")));
}
