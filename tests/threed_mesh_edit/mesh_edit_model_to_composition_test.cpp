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
#include "threed/mesh_edit/modifiers/k3d_morph_mesh_controller.h"
#include "threed/model/k3d_material.h"
#include "threed/procedural/k3d_marker_item.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <set>
#include <string>

using namespace KovaraGL;
using namespace mesh_edit_item;

namespace {

typedef K3DBoneSerializer Bone;

// The bone is entered in the model's bone table under the name and also hung under parent in the
// space tree; the conversion reads names from the first and parenthood from the second. The
// returned pointer is for further settings, and no caller here deletes it.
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
    // Neighbouring triangles share two vertices: n = 5 gives (0,1,2), (1,2,3) and (2,3,4), nine
    // indices. They count from the mesh's own first vertex, not from the start of the model's
    // vertex pool.
    for (uint32_t t = 0; t + 2 < n; ++t)
        indices.insert(indices.end(), {t, t + 1, t + 2});
    // ASSERT needs a void function and leaves only this helper when it fails; the calling test
    // goes on with the mesh absent.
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
    // Together with the lookups above, a count of one shows that nothing besides "meshs" was
    // named.
    EXPECT_EQ(1u, stage.comp.GetNamedItemCount());
}

// One hand-built model, checked item by item against literal values. The numbers are exact in
// binary or are read back as they were stored, so plain equality is enough.
TEST(ModelToComposition, BonesMaterialsAndMeshes)
{
    Stage stage;
    K3DModelBuffer model;
    K3DModelBoneSpace *pBody = AddModelBone(model, L"body", model.GetBoneRoot());
    K3DModelBoneSpace *pLeft = AddModelBone(model, L"arm", *pBody);
    // The second bone of the same name under the same parent. Item names must be unique in the
    // composition, so one of the two comes out as "arm1".
    K3DModelBoneSpace *pRight = AddModelBone(model, L"arm", *pBody);
    pBody->SetLocalPosition(K3DVector(1, 2, 3));
    pBody->SetHandle(K3DVector(0, 0.5, 2));
    // Both 0x1 and 0x10 are set; the body item must then report physics enabled and bone collision
    // disabled.
    pBody->SetFlags(0x11);
    K3DBoneIKParameter ik;
    // 0x4 turns on the bend direction, 0x8000 ends the IK chain and 0x2 lets the maximum bend
    // angle through. 0x8 is left out, which is why the parent axis flag is expected to be false
    // below.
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
    // Row by row, with the translation in the fourth column: the 4 at index 3 is what m[0][3] of
    // the item's original matrix must return.
    float original[16] = {1, 0, 0, 4, 0, 1, 0, 5, 0, 0, 1, 6, 0, 0, 0, 1};
    pRight->SetOriginalMatrix(original);
    K3DBonePhysMaterial silk(0.9, 0.8, 0.7, 0.6, 1.5, 0.4, 0.3, 45, 0.2, 0.1);
    // A named material stored in the model itself, apart from the one set on the right arm, is
    // what brings the "phys_params" space into being.
    model.StorePhysMaterial(L"silk", silk);

    AddMesh(model, 5, 0);
    AddMesh(model, 4, 1);
    K3DMeshGroupRecord group;
    // The group covers mesh 0 alone, so that mesh takes the name "head". Mesh 1 is in no group and
    // is named after its index, "mesh1", not "mesh0" as the first unnamed one.
    group.m_firstMesh = 0;
    group.m_meshCount = 1;
    model.InsertMeshGroup(L"head", group);
    // Mesh 0: two extended attributes and weights of the right arm.
    K3DModelBuffer::MeshRecord &mesh0 = *model.GetMeshRecordAt(0);
    // The attributes lie interleaved by vertex: word 2 * j + i is attribute i of vertex j. Vertex
    // 3 holds 30 and 31, which must end up in two separate layers.
    mesh0.m_nExtendWidth = 2;
    for (uint32_t j = 0; j < 5; ++j)
        for (uint32_t i = 0; i < 2; ++i)
        {
            const float value = 10.0f * j + i;
            uint32_t word;
            // The array holds 32-bit words, so the float's bits are copied over unchanged; an
            // assignment would convert 10.5 to the integer 10.
            memcpy(&word, &value, sizeof word);
            mesh0.m_extendAttributes.Add(word);
        }
    K3DModelBuffer::BoneBinding binding;
    binding.pBone = pRight;
    // The inverse moves by (-1, -2, -3), so the bind matrix expected in the layer moves by (1, 2,
    // 3).
    const float inverse[16] = {1, 0, 0, -1, 0, 1, 0, -2, 0, 0, 1, -3, 0, 0, 0, 1};
    memcpy(binding.inverse, inverse, sizeof inverse);
    memcpy(binding.relative, inverse, sizeof inverse);
    mesh0.m_bindings.Add(binding);
    const float weights[3] = {0.5f, 0.25f, 1.0f};
    // A bone's weights are indexed by the model's vertex pool, hence the mesh's first vertex is
    // added. The range starts at the mesh's second vertex and has three entries, leaving vertices
    // 0 and 4 without a weight. The range is set before the weights that fill it.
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
    // Parameter 0 is the bone's position, so z must be the 3 given to SetLocalPosition.
    pBodyItem->GetParameterVector(v, 0);
    EXPECT_EQ(3.0, v.z);
    EXPECT_EQ(2.0, pBodyItem->GetBoneHandle().z);
    EXPECT_TRUE(pBodyItem->IsPhysicsEnabled());
    EXPECT_TRUE(pBodyItem->GetParameterBool(Bone::paramDisableBoneCollision));
    // The bone table is sorted by name: which "arm" came first decides the
    // unique names; the one with the IK settings is the left bone.
    Bone *pLeftItem = pArm->GetParameterBool(Bone::paramEnableBendDir) ? pArm : pArm1;
    // Only the left bone was given IK parameters, so the right one keeps the defaults. If the
    // defaults had 0x4 set too, both items would pass the test above and the pick would say
    // nothing.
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
    // The space tree is carried over along with the names: the arm's space hangs directly under
    // the body's.
    EXPECT_EQ(pBodyItem->GetBoundSpace(), pRightItem->GetBoundSpace()->GetParentSpace());

    K3DBonePhysMaterialSerializer *pSilk =
        KSystem::TypedCast<K3DBonePhysMaterialSerializer>(stage.comp.FindNamedItem(L"silk"));
    ASSERT_NE(nullptr, pSilk);
    EXPECT_EQ(45.0, pSilk->GetParameterReal(26));
    ASSERT_NE(nullptr, stage.comp.FindNamedItem(L"phys_params"));
    // Both sides are cast to the same base class so that the comparison is between addresses of
    // the same subobject.
    EXPECT_EQ(static_cast<SC::ItemSerializer *>(stage.comp.FindNamedItem(L"phys_params")),
              static_cast<SC::ItemSerializer *>(SC::SpaceSerializer::SerializerOf(pSilk->GetParentSpace())));

    Item *pHead = KSystem::TypedCast<Item>(stage.comp.FindNamedItem(L"head"));
    Item *pMesh1 = KSystem::TypedCast<Item>(stage.comp.FindNamedItem(L"mesh1"));
    ASSERT_NE(nullptr, pHead);
    ASSERT_NE(nullptr, pMesh1);
    Editor &head = *pHead->GetMeshEditor();
    // The ASSERT guards the GetPatchAt(0) that follows, as the later ones guard the loops over
    // points and layers.
    ASSERT_EQ(1u, head.GetPatchCount());
    Patch &patch = *head.GetPatchAt(0);
    ASSERT_EQ(5u, patch.GetPointCount());
    for (uint32_t j = 0; j < 5; ++j)
    {
        // Mesh 0 was made with salt 0, so x is the plain index and the colour is 0xFF000000 plus
        // the index.
        EXPECT_EQ((float)j, patch.GetPosition(j).x);
        EXPECT_EQ(1.0f, patch.GetNormal(j).z);
        EXPECT_EQ(0xFF000000u + j, patch.GetColors(j).color);
    }
    // Attribute layers come first and bone layers after them: two attributes and one binding give
    // layers 0, 1 and 2.
    ASSERT_EQ(3u, head.GetWeightLayerCount());
    EXPECT_EQ(std::wstring(L"ex_attr0"), head.GetWeightLayerName(0));
    EXPECT_EQ(std::wstring(L"ex_attr1"), head.GetWeightLayerName(1));
    // The layer is named after the item's id, not the bone's name in the model. With two bones
    // called "arm" the model name could not tell which one the layer belongs to.
    EXPECT_EQ(std::wstring(pRightItem->GetId()), head.GetWeightLayerName(2));
    // The three weights start at vertex 1; the vertices outside the bone's range read as 0.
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
    // Mesh 1 has neither bindings nor attributes, so it gets no layers and its bone switch stays
    // off.
    EXPECT_FALSE(pMesh1->IsBoneEnabled());
    EXPECT_EQ(0u, pMesh1->GetMeshEditor()->GetWeightLayerCount());
}

// A mesh that does not fit is left out while the conversion still returns 0. The first mesh of
// each model stays intact and must still arrive, so an early stop would be noticed too.
TEST(ModelToComposition, MeshesReachingOutsideTheModelAreSkipped)
{
    // Each case changes one field of a mesh with 4 vertices and 2 triangles in a model of 8
    // vertices. Index 4 is just past the last valid 3, and 50 triangles would need 150 indices
    // where 6 exist. The count 0xFFFFFFF0 is -16 when read as signed, so a signed range check
    // would let it pass. The maps are cut to 2 and 1 entries but not emptied, since an empty map
    // means the mesh has none.
    const struct
    {
        const char *name;
        // The lambdas capture nothing, so they convert to this plain function pointer; a case that
        // captured something would not compile here.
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
        // A new stage and model for each case, so names and damage from one case cannot reach the
        // next.
        Stage stage;
        K3DModelBuffer model;
        AddMesh(model, 4, 0);
        AddMesh(model, 4, 1);
        c.spoil(*model.GetMeshRecordAt(1));
        ASSERT_EQ(0, k3dBuildCompositionFromModel(&stage.comp, &stage.comp, &model));
        EXPECT_NE(nullptr, stage.comp.FindNamedItem(L"mesh0"));
        // The name must be missing altogether; a skipped mesh leaves no empty item behind.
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
    // From here on the model holds the marker; the test does not delete it. The first marker gets
    // 0, while Generate accepts later non-negative results.
    ASSERT_EQ(0, model.SetMarker(L"grip", pMarker));
    EXPECT_EQ(0, k3dBuildCompositionFromModel(&stage.comp, &stage.comp, &model));
    ASSERT_NE(nullptr, stage.comp.FindNamedItem(L"markers"));
    auto *pItem = KSystem::TypedCast<K3DMarkerItemSerializer>(stage.comp.FindNamedItem(L"grip"));
    ASSERT_NE(nullptr, pItem);
    // The item keeps these as choice texts, so the getters have to map the text back to the
    // model's number.
    EXPECT_EQ(K3DModelBuffer::Marker::kindCollider, pItem->GetMarkerType());
    EXPECT_EQ(K3DModelBuffer::Marker::shapeTube, pItem->GetShapeType());
    EXPECT_EQ(5, pItem->GetColliderClass());
    // The parameter is looked up by name, so this also checks that the item has one called
    // "marker_radius".
    EXPECT_DOUBLE_EQ(0.75, pItem->GetParameterReal(pItem->FindParameter(L"marker_radius")));
}

// A mesh's morph targets become morph controllers of its item, made by their
// type word: a target of the mesh's vertex count carries its shape and its
// weights in the "morph_mask" layer and syncs edits; one of another count
// keeps the base shape with an empty mask.
TEST(ModelToComposition, MorphTargetsBecomeMorphControllers)
{
    Stage stage;
    K3DModelBuffer model;
    AddMesh(model, 4, 0);
    K3DModelBuffer::MorphMesh *pSmile = new K3DModelBuffer::MorphMesh;
    pSmile->m_nVertices = 4;
    for (uint32_t j = 0; j < 4; ++j)
    {
        // The target's y runs from 10 to 13 while the base mesh alternates between 0 and 1, so a
        // mix-up of the two shapes shows at any vertex.
        pSmile->m_vertices.Add(K3DFloatVector4(j, 10.0 + j, 0.5, 1));
        pSmile->m_normals.Add(K3DFloatVector4(0, 1, 0, 0));
        // The weights are 0, 0.25, 0.5 and 0.75, exact in float and different for each vertex, so
        // a shifted copy would show.
        pSmile->m_weights.Add(0.25f * (float)j);
    }
    model.SetMorphMesh(L"smile", pSmile);
    K3DModelBuffer::MorphMesh *pFrown = new K3DModelBuffer::MorphMesh;
    // One vertex fewer than the mesh, so the target cannot be matched point by point. Its -1
    // positions appear nowhere in the base and would give away a partial copy.
    pFrown->m_nVertices = 3;
    for (uint32_t j = 0; j < 3; ++j)
        pFrown->m_vertices.Add(K3DFloatVector4(-1, -1, -1, 1));
    model.SetMorphMesh(L"frown", pFrown);
    K3DModelBuffer::MeshRecord &mesh = *model.GetMeshRecordAt(0);
    mesh.m_morphTargetNames.Add(new KSystem::KString(L"smile"));
    mesh.m_morphTargetNames.Add(new KSystem::KString(L"frown"));
    // No morph mesh of this name is in the model. The mesh must still convert and simply have no
    // controller for it.
    mesh.m_morphTargetNames.Add(new KSystem::KString(L"missing"));

    ASSERT_EQ(0, k3dBuildCompositionFromModel(&stage.comp, &stage.comp, &model));
    Item *pItem = KSystem::TypedCast<Item>(stage.comp.FindNamedItem(L"mesh0"));
    ASSERT_NE(nullptr, pItem);
    EXPECT_EQ(nullptr, pItem->FindController(L"missing"));
    const Patch &base = *pItem->GetMeshEditor()->GetPatchAt(0);

    auto *pSmileController = KSystem::TypedCast<K3DMorphMeshController>(pItem->FindController(L"smile"));
    ASSERT_NE(nullptr, pSmileController);
    EXPECT_TRUE(pSmileController->GetParameterBool(K3DMorphMeshController::paramAutoSync));
    const Editor &smile = *pSmileController->GetMeshEditor();
    ASSERT_EQ(1u, smile.GetWeightLayerCount());
    EXPECT_EQ(std::wstring(L"morph_mask"), smile.GetWeightLayerName(0));
    const Patch &smilePatch = *smile.GetPatchAt(0);
    ASSERT_EQ(4u, smilePatch.GetPointCount());
    for (uint32_t j = 0; j < 4; ++j)
    {
        EXPECT_EQ(10.0f + j, smilePatch.GetPosition(j).y) << j;
        EXPECT_EQ(1.0f, smilePatch.GetNormal(j).y) << j;
        EXPECT_EQ(0.25f * j, smilePatch.GetWeight(j, 0)) << j;
        // The item's own shape is left as it was.
        EXPECT_EQ((float)(j % 2), base.GetPosition(j).y) << j;
    }

    auto *pFrownController = KSystem::TypedCast<K3DMorphMeshController>(pItem->FindController(L"frown"));
    ASSERT_NE(nullptr, pFrownController);
    const Editor &frown = *pFrownController->GetMeshEditor();
    ASSERT_EQ(1u, frown.GetWeightLayerCount());
    EXPECT_EQ(std::wstring(L"morph_mask"), frown.GetWeightLayerName(0));
    const Patch &frownPatch = *frown.GetPatchAt(0);
    // The patch has the mesh's four points, not the target's three, because it remains a copy of
    // the base shape.
    ASSERT_EQ(4u, frownPatch.GetPointCount());
    for (uint32_t j = 0; j < 4; ++j)
    {
        EXPECT_EQ(base.GetPosition(j).x, frownPatch.GetPosition(j).x) << j;
        EXPECT_EQ(base.GetPosition(j).y, frownPatch.GetPosition(j).y) << j;
        // The mask layer is there even for the mismatched target, but with weight 0 at every
        // point.
        EXPECT_EQ(0.0f, frownPatch.GetWeight(j, 0)) << j;
    }
}

namespace {

// One generated model and what its conversion must show.
struct GeneratedModel
{
    K3DModelBuffer model;
    std::vector<K3DModelBoneSpace *> bones;
    // Runs parallel to bones: the same index gives a bone and its name.
    std::vector<std::wstring> boneNames;
    std::vector<std::wstring> materialNames;
    // One entry per mesh in record order: an index into materialNames, or -1 for a mesh without a
    // material.
    std::vector<int> meshMaterial;
    // One entry per marker: the name of its reference bone, or empty for a free marker.
    std::vector<std::wstring> markerBone;
};

// Each call draws from the shared generator, so adding or moving a call changes everything
// generated after it. The distribution's results depend on the standard library and the order of
// draws within one argument list on the compiler, so a seed repeats its model only with the same
// build tools.
float Uniform(std::mt19937 &random, float lo, float hi)
{
    return std::uniform_real_distribution<float>(lo, hi)(random);
}

// Bones with IK flags and physics in a random tree, materials with
// textures, markers on bones or free, and meshes with every optional array,
// extended attributes, bone weights and a morph target each.
void Generate(GeneratedModel &g, uint32_t seed)
{
    std::mt19937 random(seed);
    K3DModelBuffer &model = g.model;
    const int nBones = 1 + (int)(random() % 5);
    for (int b = 0; b < nBones; ++b)
    {
        const std::wstring name = L"bone" + std::to_wstring(b);
        // Bone b picks its parent among bones 0 to b - 1, so the tree cannot have a cycle. Bone 0
        // goes under the root, which also keeps the modulo from dividing by zero. The cast gives
        // both branches the same type.
        K3DSceneSpace &parent = b == 0 ? (K3DSceneSpace &)model.GetBoneRoot() : *g.bones[random() % b];
        K3DModelBoneSpace *pBone = AddModelBone(model, name.c_str(), parent);
        pBone->SetLocalPosition(K3DVector(Uniform(random, -2, 2), Uniform(random, -2, 2), Uniform(random, -2, 2)));
        pBone->SetHandle(K3DVector(0, Uniform(random, 0.5f, 2), 0));
        pBone->SetFlags((random() % 2 ? 0x1u : 0u) | (random() % 2 ? 0x10u : 0u));
        K3DBoneIKParameter ik;
        const uint32_t flagChoices[4] = {0x2, 0x4, 0x8, 0x8000};
        // Starts from zero so that the defaults do not mix with the drawn bits; each of the four
        // is then set with even odds.
        ik.flags = 0;
        for (uint32_t f : flagChoices)
            if (random() % 2)
                ik.flags |= f;
        ik.weight = Uniform(random, 0, 1);
        ik.maxBent = Uniform(random, 10, 170);
        ik.bendDir[0] = Uniform(random, -1, 1);
        ik.bendDir[1] = Uniform(random, -1, 1);
        ik.bendDir[2] = Uniform(random, -1, 1);
        pBone->SetIKParameter(ik);
        K3DBonePhysMaterial physics;
        physics.hardness = Uniform(random, 0, 1);
        physics.ex_flags1 = random() % 0x10000;
        physics.ex_flags2 = random() % 8;
        pBone->SetPhysMaterial(physics);
        g.bones.push_back(pBone);
        g.boneNames.push_back(name);
    }
    const int nMaterials = (int)(random() % 3);
    for (int m = 0; m < nMaterials; ++m)
    {
        const std::wstring name = L"material" + std::to_wstring(m);
        K3DMaterial *pMaterial = new K3DMaterial;
        EXPECT_EQ(model.GetMaterialLibrary()->SetMaterial(name.c_str(), pMaterial), 0);
        g.materialNames.push_back(name);
    }
    const int nMarkers = (int)(random() % 3);
    for (int k = 0; k < nMarkers; ++k)
    {
        K3DModelBuffer::Marker *pMarker = new K3DModelBuffer::Marker;
        pMarker->m_nKind = (int32_t)(random() % 5);
        pMarker->m_position[0] = Uniform(random, -1, 1);
        std::wstring bone;
        if (random() % 2)
        {
            // There is at least one bone, so the modulo is never by zero.
            bone = g.boneNames[random() % g.boneNames.size()];
            pMarker->m_strRefBone.SetString(bone.c_str());
        }
        ASSERT_GE(model.SetMarker((L"marker" + std::to_wstring(k)).c_str(), pMarker), 0);
        g.markerBone.push_back(bone);
    }
    const int nMeshes = 1 + (int)(random() % 3);
    for (int i = 0; i < nMeshes; ++i)
    {
        // 3 to 12 vertices and 1 to 2n triangles. Three is the least from which a triangle with
        // distinct corners can be picked.
        const uint32_t n = 3 + random() % 10, nTriangles = 1 + random() % (2 * n);
        std::vector<K3DFloatVector4> positions, normals;
        std::vector<K2DFloatVector> uvs;
        std::vector<Color3D> colors;
        std::vector<uint32_t> indices;
        for (uint32_t j = 0; j < n; ++j)
        {
            positions.push_back(
                K3DFloatVector4(Uniform(random, -5, 5), Uniform(random, -5, 5), Uniform(random, -5, 5), 1));
            // One axis per normal: the comparisons give exactly 0 or 1, so the normals have unit
            // length without rounding.
            const int axis = (int)(random() % 3);
            normals.push_back(K3DFloatVector4(axis == 0, axis == 1, axis == 2, 0));
            uvs.push_back(K2DFloatVector{Uniform(random, 0, 1), Uniform(random, 0, 1)});
            colors.push_back(Color3D((uint32_t)random(), (uint32_t)random() & 0xFFFFFFu));
        }
        for (uint32_t t = 0; t < nTriangles; ++t)
        {
            // The step from a to b is between 1 and n - 1, so b never equals a. With n = 5, a = 3
            // and a draw of 2, b is (3 + 1 + 2) % 5 = 1.
            const uint32_t a = random() % n, b = (a + 1 + random() % (n - 1)) % n;
            uint32_t c = random() % n;
            // Steps on past a and b; with n at least 3 a free vertex is at most two steps away.
            // For n = 3, a = 0, b = 1 and c = 0 it goes to 1 and then 2.
            while (c == a || c == b)
                c = (c + 1) % n;
            indices.insert(indices.end(), {a, b, c});
        }
        // Each array is left out in about a quarter of the meshes by passing null; the test then
        // finds an empty map and skips the comparison.
        const bool bUV = random() % 4 != 0, bColor = random() % 4 != 0;
        ASSERT_GE(model.AddIndexedTriangleList(nullptr, 0, nTriangles, n, positions.data(), normals.data(),
                                               bUV ? uvs.data() : nullptr, bColor ? colors.data() : nullptr,
                                               indices.data()),
                  0);
        K3DModelBuffer::MeshRecord &mesh = *model.GetMeshRecordAt((uint32_t)i);
        // Subtracting one makes -1 the choice of no material: with two materials the draws 0, 1, 2
        // become -1, 0, 1.
        const int iMaterial = nMaterials != 0 ? (int)(random() % (nMaterials + 1)) - 1 : -1;
        if (iMaterial >= 0)
            mesh.m_pMaterial = model.GetMaterialLibrary()->GetMaterial(g.materialNames[iMaterial].c_str());
        g.meshMaterial.push_back(iMaterial);
        mesh.m_nExtendWidth = random() % 3;
        // Word k belongs to vertex k / width and attribute k % width, the interleaved order the
        // test reads back. Width 0 adds nothing.
        for (uint32_t k = 0; k < mesh.m_nExtendWidth * n; ++k)
        {
            const float value = Uniform(random, -10, 10);
            uint32_t word;
            memcpy(&word, &value, sizeof word);
            mesh.m_extendAttributes.Add(word);
        }
        // Weights of one or two bones over a run of the mesh's vertices.
        const uint32_t nBound = 1 + random() % 2;
        for (uint32_t b = 0; b < nBound && b < g.bones.size(); ++b)
        {
            // The pick is random, so the second round may hit the same bone again; the check below
            // then keeps the mesh at one binding per bone. The first round always binds, so a
            // generated mesh has one or two.
            K3DModelBoneSpace *pBone = g.bones[(b + random()) % g.bones.size()];
            if (mesh.FindBoneBinding(pBone) >= 0)
                continue;
            K3DModelBuffer::BoneBinding binding;
            binding.pBone = pBone;
            float inverse[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
            // The scale of 2 on x makes the bind matrix more than a negated translation. For an x
            // translation of 3 its first row must be 0.5, 0, 0, -1.5.
            inverse[3] = Uniform(random, -3, 3), inverse[7] = Uniform(random, -3, 3), inverse[0] = 2;
            memcpy(binding.inverse, inverse, sizeof inverse);
            memcpy(binding.relative, inverse, sizeof inverse);
            mesh.m_bindings.Add(binding);
            // The run starts inside the mesh and ends no later than its last vertex: with n = 5
            // and first = 3 the count is 1 or 2. Going beyond would give weights to the next
            // mesh's vertices in the shared pool.
            const uint32_t first = random() % n, count = 1 + random() % (n - first);
            std::vector<float> weights(count);
            for (float &w : weights)
                w = Uniform(random, 0.01f, 1);
            pBone->SetWeightRange((uint32_t)mesh.m_iFirstVertex + first, count);
            pBone->SetWeights((uint32_t)mesh.m_iFirstVertex + first, count, weights.data());
        }
        K3DModelBuffer::MorphMesh *pMorph = new K3DModelBuffer::MorphMesh;
        // The count equals the mesh's, so the controller takes the target's shape instead of
        // falling back to the base.
        pMorph->m_nVertices = n;
        for (uint32_t j = 0; j < n; ++j)
            pMorph->m_vertices.Add(K3DFloatVector4(positions[j].x, positions[j].y + 1, positions[j].z, 1));
        const std::wstring morph = L"morph" + std::to_wstring(i);
        model.SetMorphMesh(morph.c_str(), pMorph);
        mesh.m_morphTargetNames.Add(new KSystem::KString(morph.c_str()));
    }
}

// Triangles as a multiset, each turned to start at its smallest corner.
std::multiset<std::array<uint32_t, 3>> TriangleSet(const uint32_t *pCorners, uint32_t nTriangles)
{
    std::multiset<std::array<uint32_t, 3>> set;
    for (uint32_t t = 0; t < nTriangles; ++t)
    {
        std::array<uint32_t, 3> c = {pCorners[3 * t], pCorners[3 * t + 1], pCorners[3 * t + 2]};
        std::rotate(c.begin(), std::min_element(c.begin(), c.end()), c.end());
        set.insert(c);
    }
    return set;
}

} // namespace

// Thirty generated models: every mesh item's patch carries its mesh's
// points, normals, texture coordinates, colours and triangles, its
// "ex_attr" layers the attribute values, its bone layers the weights and
// bind matrices, and every bone item its bone's settings.
TEST(ModelToComposition, GeneratedModelsConvertCompletely)
{
    for (uint32_t seed = 1; seed <= 30; ++seed)
    {
        // Prints the seed with a failure, so the model can be generated again on its own.
        SCOPED_TRACE(seed);
        GeneratedModel g;
        Generate(g, seed);
        Stage stage;
        ASSERT_EQ(0, k3dBuildCompositionFromModel(&stage.comp, &stage.comp, &g.model));

        for (size_t b = 0; b < g.bones.size(); ++b)
        {
            K3DModelBoneSpace &bone = *g.bones[b];
            Bone *pItem = KSystem::TypedCast<Bone>(stage.comp.FindNamedItem(g.boneNames[b].c_str()));
            ASSERT_NE(nullptr, pItem) << b;
            K3DVector v;
            pItem->GetParameterVector(v, 0);
            EXPECT_EQ(bone.GetLocalPosition().x, v.x);
            EXPECT_EQ(bone.GetLocalPosition().z, v.z);
            EXPECT_EQ(bone.GetHandle().y, pItem->GetBoneHandle().y);
            const K3DBoneIKParameter &ik = bone.GetIKParameter();
            EXPECT_EQ((ik.flags & 0x8000) != 0, pItem->GetParameterBool(Bone::paramIkTerminate));
            EXPECT_EQ((ik.flags & 0x4) != 0, pItem->GetParameterBool(Bone::paramEnableBendDir));
            EXPECT_EQ((ik.flags & 0x8) != 0, pItem->GetParameterBool(Bone::paramUseParentAxis));
            // The angle is compared only when 0x2 is set; without it the item need not show the
            // bone's value.
            if ((ik.flags & 0x2) != 0)
            {
                EXPECT_EQ(ik.maxBent, pItem->GetParameterReal(Bone::paramBendMaxAngle));
            }
            // Either 0x4 or 0x8 is enough for the bend direction to be carried over.
            if ((ik.flags & 0xC) != 0)
            {
                EXPECT_EQ(ik.bendDir[2], pItem->GetBendDir().z);
            }
            // The weight is expected whatever flags are set.
            EXPECT_FLOAT_EQ(ik.weight, (float)pItem->GetParameterReal(Bone::paramBendWeight));
            EXPECT_EQ((bone.GetFlags() & 0x1) != 0, pItem->IsPhysicsEnabled());
            EXPECT_EQ(bone.GetPhysMaterial().hardness, pItem->GetPhysics().hardness);
            EXPECT_EQ(bone.GetPhysMaterial().ex_flags2, pItem->GetPhysics().ex_flags2);
            // The item tree follows the bone tree.
            const K3DModelBoneSpace *pParentBone = KSystem::TypedCast<K3DModelBoneSpace>(bone.GetParentSpace());
            // Bone 0 has the model's root as parent, which is not in the bone table, so there is
            // no named item to compare and the check is skipped.
            const int nParent = pParentBone != nullptr ? g.model.FindBoneEntry(pParentBone) : -1;
            if (nParent >= 0)
            {
                EXPECT_EQ(stage.comp.FindNamedItem(g.model.GetBoneName((uint32_t)nParent)),
                          pItem->GetParentSerializer());
            }
        }

        for (size_t k = 0; k < g.markerBone.size(); ++k)
        {
            SC::ItemSerializer *pMarker = stage.comp.FindNamedItem((L"marker" + std::to_wstring(k)).c_str());
            ASSERT_NE(nullptr, pMarker) << k;
            // A marker with a reference bone sits under that bone's item, a free one under the
            // "markers" space.
            const wchar_t *pwszExpected = g.markerBone[k].empty() ? L"markers" : g.markerBone[k].c_str();
            EXPECT_EQ(stage.comp.FindNamedItem(pwszExpected), pMarker->GetParentSerializer()) << k;
        }

        for (uint32_t i = 0; i < g.model.GetMeshRecordCount(); ++i)
        {
            SCOPED_TRACE(i);
            const K3DModelBuffer::MeshRecord &mesh = *g.model.GetMeshRecordAt(i);
            // No mesh groups are inserted by the generator, so each item is named after its record
            // index.
            Item *pItem = KSystem::TypedCast<Item>(stage.comp.FindNamedItem((L"mesh" + std::to_wstring(i)).c_str()));
            ASSERT_NE(nullptr, pItem);
            const Editor &editor = *pItem->GetMeshEditor();
            ASSERT_EQ(1u, editor.GetPatchCount());
            const Patch &patch = *editor.GetPatchAt(0);
            const uint32_t n = mesh.m_nVertices;
            ASSERT_EQ(n, patch.GetPointCount());
            for (uint32_t j = 0; j < n; ++j)
            {
                const K3DFloatVector4 &p = *g.model.GetVertexAt((uint32_t)mesh.m_iFirstVertex + j);
                // Vertices and normals have separate pools, each with its own first index in the
                // mesh record.
                const K3DFloatVector4 &q = *g.model.GetNormalAt((uint32_t)mesh.m_iFirstNormal + j);
                EXPECT_EQ(p.x, patch.GetPosition(j).x);
                EXPECT_EQ(p.y, patch.GetPosition(j).y);
                EXPECT_EQ(p.z, patch.GetPosition(j).z);
                EXPECT_EQ(q.x, patch.GetNormal(j).x);
                EXPECT_EQ(q.y, patch.GetNormal(j).y);
                EXPECT_EQ(q.z, patch.GetNormal(j).z);
                if (mesh.m_uvMap.GetLength() != 0)
                {
                    EXPECT_EQ(mesh.m_uvMap.GetAt(j)->x, patch.GetUV(j).u);
                    EXPECT_EQ(mesh.m_uvMap.GetAt(j)->y, patch.GetUV(j).v);
                }
                if (mesh.m_colorMap.GetLength() != 0)
                {
                    EXPECT_EQ(mesh.m_colorMap.GetAt(j)->rgbMul, patch.GetColors(j).color);
                    EXPECT_EQ(mesh.m_colorMap.GetAt(j)->rgbAdd, patch.GetColors(j).color2);
                }
            }
            // Three corners per triangle, written in place by the loop below.
            std::vector<uint32_t> corners(3 * patch.GetExtraTriangleCount());
            for (uint32_t t = 0; t < patch.GetExtraTriangleCount(); ++t)
                ASSERT_TRUE(patch.GetExtraTriangle(t, &corners[3 * t]));
            EXPECT_EQ(TriangleSet(mesh.m_indices.GetBuffer(), mesh.m_nPrimitives),
                      TriangleSet(corners.data(), patch.GetExtraTriangleCount()));

            const uint32_t w = mesh.m_nExtendWidth;
            // The attribute layers come first, so binding b is layer w + b: with width 2 the
            // second binding is layer 3.
            ASSERT_EQ(w + mesh.m_bindings.GetLength(), editor.GetWeightLayerCount());
            for (uint32_t a = 0; a < w; ++a)
            {
                EXPECT_EQ(L"ex_attr" + std::to_wstring(a), std::wstring(editor.GetWeightLayerName(a)));
                for (uint32_t j = 0; j < n; ++j)
                {
                    float value;
                    memcpy(&value, mesh.m_extendAttributes.GetAt(j * w + a), sizeof value);
                    EXPECT_EQ(value, patch.GetWeight(j, a));
                }
            }
            for (uint32_t b = 0; b < mesh.m_bindings.GetLength(); ++b)
            {
                const K3DModelBuffer::BoneBinding &binding = *mesh.m_bindings.GetAt(b);
                const uint32_t layer = w + b;
                EXPECT_EQ(std::wstring(g.model.GetBoneName((uint32_t)g.model.FindBoneEntry(binding.pBone))),
                          std::wstring(editor.GetWeightLayerName(layer)));
                // The expected value is read from the bone itself, so the vertices outside its
                // weight range are compared as well.
                for (uint32_t j = 0; j < n; ++j)
                    EXPECT_EQ(binding.pBone->GetWeight((uint32_t)mesh.m_iFirstVertex + j), patch.GetWeight(j, layer));
                // The layer keeps the bind matrix: it undoes the inverse.
                const K4DFloatMatrix &bind = editor.GetWeightLayerInfo(layer)->matrix;
                // Bind matrix times inverse must give the first three rows of the identity. The
                // sum includes the inverse's last row (0, 0, 0, 1), through which the bind
                // translation enters column 3. The tolerance allows for float rounding in the
                // inversion.
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 4; ++c)
                    {
                        double sum = 0;
                        for (int k = 0; k < 4; ++k)
                            sum += (double)bind.m[r][k] * binding.inverse[4 * k + c];
                        EXPECT_NEAR(r == c ? 1.0 : 0.0, sum, 1e-6) << r << c;
                    }
            }
            EXPECT_EQ(mesh.m_bindings.GetLength() != 0, pItem->IsBoneEnabled());
            const int iMaterial = g.meshMaterial[i];
            // A mesh without a material must leave the parameter an empty string.
            EXPECT_EQ(iMaterial >= 0 ? g.materialNames[iMaterial] : std::wstring(),
                      std::wstring(pItem->GetParameterString(Item::paramMaterial0)));
            auto *pMorph = KSystem::TypedCast<K3DMorphMeshController>(
                pItem->FindController((L"morph" + std::to_wstring(i)).c_str()));
            ASSERT_NE(nullptr, pMorph);
            const Patch &target = *pMorph->GetMeshEditor()->GetPatchAt(0);
            for (uint32_t j = 0; j < n; ++j)
                EXPECT_EQ(patch.GetPosition(j).y + 1, target.GetPosition(j).y);
        }
    }
}
