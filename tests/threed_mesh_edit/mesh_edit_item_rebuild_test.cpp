// The "mesh_editor" item's rebuild and scene events: the mesh controllers
// (disabled, baked, never the item's own model), the freeze, subdivision
// ahead of the controllers or after them, the collision worlds, the bone
// deformation, the freeze merge, drawing per instance list, collision
// registration by alpha, and the render-target operations.
#include <gtest/gtest.h>

#include "tests/threed_mesh_edit/support/mesh_edit_item_support.h"
#include "threed/mesh_edit/modifiers/k3d_boolean_mesh_controller.h"
#include "threed/model/k3d_material.h"
#include "threed/procedural/k3d_mesh_controller.h"

#include <cmath>
#include <set>
#include <thread>

using namespace KovaraGL;
using namespace mesh_edit_item;

namespace {

std::vector<float> Positions(Item &item, uint32_t slot)
{
    std::vector<float> all;
    for (const std::vector<float> &mesh : MeshPositions(item.GetVertexBuffer(slot)))
        all.insert(all.end(), mesh.begin(), mesh.end());
    return all;
}

float MinX(const std::vector<float> &positions)
{
    float m = 1e30f;
    for (size_t i = 0; i < positions.size(); i += 3)
        m = std::min(m, positions[i]);
    return m;
}

// The same model built straight into render buffers.
std::vector<std::vector<float>> DirectBuild(const Editor &source, const K3DMeshEditor::MeshParam &param, uint32_t slot)
{
    Editor model;
    model.CopyFrom(source);
    K3DRenderBuffer buffers[4];
    K3DRenderBuffer *pBuffers[4] = {&buffers[0], &buffers[1], &buffers[2], &buffers[3]};
    const K3DMaterial *materials[4] = {&g_defaultMaterials[0], &g_defaultMaterials[0], &g_defaultMaterials[0],
                                       &g_defaultMaterials[0]};
    uint32_t counts[4];
    model.BuildMeshes(pBuffers, materials, counts, param, 0);
    return MeshPositions(buffers[slot]);
}

} // namespace

TEST(MeshEditItemRebuild, BuildsWhatTheModelEmits)
{
    Stage stage;
    Item *pItem = stage.AddItem(L"mesh");
    AddGrid(*pItem->GetMeshEditor(), 4, 3, 0);
    AddGrid(*pItem->GetMeshEditor(), 2, 2, 2);
    pItem->RebuildMesh(stage.scene.get());
    EXPECT_EQ(1u, pItem->GetMeshCount(0));
    EXPECT_EQ(0u, pItem->GetMeshCount(1));
    EXPECT_EQ(1u, pItem->GetMeshCount(2));
    for (uint32_t s = 0; s < 4; ++s)
        EXPECT_EQ(DirectBuild(*pItem->GetMeshEditor(), pItem->GetEditorObject().GetMeshParam(), s),
                  MeshPositions(pItem->GetVertexBuffer(s)))
            << s;
    EXPECT_TRUE(pItem->IsFrozenBuilt());
    // Both collider switches off: the collision waits for its pass.
    EXPECT_TRUE(pItem->IsCollisionDirty());
    // Without a change nothing is rebuilt.
    pItem->GetVertexBuffer(0).ClearBuffer();
    pItem->RebuildMesh(stage.scene.get());
    EXPECT_EQ(0u, pItem->GetVertexBuffer(0).GetMeshCount());
}

// A disabled modifier is not called and its change is gone at the next
// rebuild; modifiers get a private copy as target, the item's model as
// source, and the item's model saves to the same bytes after any number of
// rebuilds.
TEST(MeshEditItemRebuild, ModifiersWorkOnAPrivateCopy)
{
    Stage stage;
    Item *pItem = stage.AddItem(L"mesh");
    mesh_edit_models::MakeModel(*pItem->GetMeshEditor(), 11);
    AddGrid(*pItem->GetMeshEditor(), 3, 3, 0);
    const std::vector<uint8_t> stored = mesh_edit_edits::FreshBytes(*pItem->GetMeshEditor());
    ShiftModifier *pShift = new ShiftModifier(10);
    pItem->AddController(pShift);
    for (int i = 0; i < 3; ++i)
        pItem->RebuildMesh(stage.scene.get());
    EXPECT_EQ(3, pShift->calls);
    for (size_t i = 0; i < pShift->targets.size(); ++i)
    {
        EXPECT_NE(pItem->GetMeshEditor(), pShift->targets[i]);
        EXPECT_EQ(pItem->GetMeshEditor(), pShift->sources[i]);
    }
    EXPECT_TRUE(pItem->WereControllersApplied());
    EXPECT_GE(MinX(Positions(*pItem, 0)), 9.5f);
    EXPECT_EQ(stored, mesh_edit_edits::FreshBytes(*pItem->GetMeshEditor()));

    pShift->SetFlags(pShift->GetFlags() | SC::Controller::flagDisabled);
    pItem->RebuildMesh(stage.scene.get());
    EXPECT_EQ(3, pShift->calls);
    EXPECT_FALSE(pItem->WereControllersApplied());
    EXPECT_LT(MinX(Positions(*pItem, 0)), 0.5f);
    EXPECT_EQ(stored, mesh_edit_edits::FreshBytes(*pItem->GetMeshEditor()));
}

namespace {

// A baked modifier whose own mesh is a 2 x 2 grid starting at x = dx.
K3DBakedMeshController *Baked(float dx)
{
    K3DBakedMeshController *pBaked = new K3DBakedMeshController;
    Patch *pPatch = AddGrid(pBaked->GetMeshObject(), 2, 2, 0);
    for (uint32_t p = 0; p < pPatch->GetPointCount(); ++p)
    {
        K3DFloatVector v = pPatch->GetPosition(p);
        v.x += dx;
        pPatch->SetPosition(p, v);
    }
    return pBaked;
}

} // namespace

TEST(MeshEditItemRebuild, OnlyTheLastBakedModifierAndThoseAfterItRun)
{
    Stage stage;
    Item *pItem = stage.AddItem(L"mesh");
    AddGrid(*pItem->GetMeshEditor(), 2, 2, 0);
    ShiftModifier *pFirst = new ShiftModifier(1);
    K3DBakedMeshController *pBakedA = Baked(2);
    ShiftModifier *pMiddle = new ShiftModifier(4);
    K3DBakedMeshController *pBakedB = Baked(8);
    ShiftModifier *pLast = new ShiftModifier(16);
    K3DBakedMeshController *pBakedOff = Baked(32);
    pBakedOff->SetFlags(SC::Controller::flagDisabled);
    for (SC::Controller *p :
         std::initializer_list<SC::Controller *>{pFirst, pBakedA, pMiddle, pBakedB, pLast, pBakedOff})
        pItem->AddController(p);
    pItem->RebuildMesh(stage.scene.get());
    EXPECT_EQ(0, pFirst->calls);
    EXPECT_EQ(0, pMiddle->calls);
    EXPECT_EQ(1, pLast->calls);
    // Baked B's own mesh moved by the last modifier only.
    EXPECT_FLOAT_EQ(24.0f, MinX(Positions(*pItem, 0)));
}

struct DivisionCase
{
    bool ahead;
    uint32_t division;
    uint32_t seenColumns;
};

class MeshEditItemDivision : public ::testing::TestWithParam<DivisionCase>
{};

// With "mesh_div_ahead" the modifiers see the subdivided model and the
// result is not subdivided again; without it they see the stored model and
// the result is subdivided.
TEST_P(MeshEditItemDivision, SubdivisionHappensOnce)
{
    const DivisionCase c = GetParam();
    Stage stage;
    Item *pItem = stage.AddItem(L"mesh");
    AddGrid(*pItem->GetMeshEditor(), 3, 3, 0);
    pItem->SetParameterBool(Item::paramDivAhead, c.ahead);
    pItem->SetParameterInteger(Item::paramDivHorz, (int32_t)c.division);
    pItem->SetParameterInteger(Item::paramDivVert, (int32_t)c.division);
    ShiftModifier *pShift = new ShiftModifier(0);
    pItem->AddController(pShift);
    pItem->RebuildMesh(stage.scene.get());
    ASSERT_EQ(1, pShift->calls);
    EXPECT_EQ(c.seenColumns, pShift->targetColumns[0]);
    Editor expected;
    expected.CopyFrom(*pItem->GetMeshEditor());
    if (c.division > 1)
    {
        Editor subdivided;
        subdivided.BuildSubdivided(*pItem->GetMeshEditor(), pItem->GetEditorObject().GetMeshParam());
        expected.CopyFrom(subdivided);
    }
    K3DMeshEditor::MeshParam plain = pItem->GetEditorObject().GetMeshParam();
    EXPECT_EQ(DirectBuild(expected, plain, 0), MeshPositions(pItem->GetVertexBuffer(0)));
}

INSTANTIATE_TEST_SUITE_P(Cases, MeshEditItemDivision,
                         ::testing::Values(DivisionCase{true, 2, 5}, DivisionCase{false, 2, 3},
                                           DivisionCase{true, 1, 3}));

TEST(MeshEditItemRebuild, FreezeIgnoresMarksUntilSwitchedOff)
{
    Stage stage;
    Item *pItem = stage.AddItem(L"mesh");
    AddGrid(*pItem->GetMeshEditor(), 3, 2, 0);
    pItem->SetParameterBool(Item::paramFreezeMesh, true);
    pItem->RebuildMesh(stage.scene.get());
    const std::vector<float> built = Positions(*pItem, 0);
    pItem->GetMeshEditor()->GetPatchAt(0)->SetPosition(0, K3DFloatVector(-50, 0, 0));
    pItem->SetParameterInteger(Item::paramDivHorz, 2);
    pItem->RebuildMesh(stage.scene.get());
    pItem->PrepareFrame(stage.scene.get());
    EXPECT_EQ(built, Positions(*pItem, 0));
    pItem->SetParameterBool(Item::paramFreezeMesh, false);
    pItem->RebuildMesh(stage.scene.get());
    EXPECT_NE(built, Positions(*pItem, 0));
    EXPECT_FLOAT_EQ(-50.0f, MinX(Positions(*pItem, 0)));
}

// Triangles as position sets, for comparing a merged buffer with the
// unmerged one.
std::multiset<std::vector<float>> Triangles(K3DVertexBufferInterface &buffer)
{
    std::multiset<std::vector<float>> out;
    for (uint32_t i = 0; i < buffer.GetMeshCount(); ++i)
    {
        K3DVertexBufferInterface::MeshInfo info{};
        if (buffer.GetMeshInfoAt(info, i, 0, 0, 0) != 0)
            continue;
        std::vector<K3DFloatVector4> vertices(info.countVertex);
        std::vector<uint32_t> indices(3 * info.countPrimitive);
        K3DVertexBufferInterface::MeshInfo copy{};
        copy.pvVertex = vertices.data();
        copy.pIndexedList = indices.data();
        buffer.GetMeshInfoAt(copy, i, info.countVertex, 0, 0);
        for (uint32_t t = 0; t < info.countPrimitive; ++t)
        {
            std::set<std::vector<float>> corners;
            for (int k = 0; k < 3; ++k)
            {
                const K3DFloatVector4 &v = vertices[indices[3 * t + k]];
                corners.insert({v.x, v.y, v.z});
            }
            std::vector<float> key;
            for (const std::vector<float> &c : corners)
                key.insert(key.end(), c.begin(), c.end());
            out.insert(key);
        }
    }
    return out;
}

TEST(MeshEditItemRebuild, FreezeMergesEachBufferIntoOneList)
{
    Stage stage;
    Item *pItem = stage.AddItem(L"mesh");
    AddGrid(*pItem->GetMeshEditor(), 3, 2, 0);
    Patch *pSecond = AddGrid(*pItem->GetMeshEditor(), 2, 3, 0);
    for (uint32_t p = 0; p < pSecond->GetPointCount(); ++p)
    {
        K3DFloatVector v = pSecond->GetPosition(p);
        v.z = 4;
        pSecond->SetPosition(p, v);
    }
    pItem->RebuildMesh(stage.scene.get());
    ASSERT_EQ(2u, pItem->GetVertexBuffer(0).GetMeshCount());
    const std::multiset<std::vector<float>> unmerged = Triangles(pItem->GetVertexBuffer(0));
    // Switching the freeze on keeps what was built; after off and on again
    // the next build is the frozen one.
    pItem->GetMeshEditor()->SetModified();
    pItem->SetParameterBool(Item::paramFreezeMesh, true);
    pItem->RebuildMesh(stage.scene.get());
    EXPECT_EQ(2u, pItem->GetVertexBuffer(0).GetMeshCount());
    pItem->SetParameterBool(Item::paramFreezeMesh, false);
    pItem->SetParameterBool(Item::paramFreezeMesh, true);
    pItem->RebuildMesh(stage.scene.get());
    ASSERT_EQ(1u, pItem->GetVertexBuffer(0).GetMeshCount());
    EXPECT_EQ(unmerged, Triangles(pItem->GetVertexBuffer(0)));
}

// With "enable_collider" a rebuild builds the collision worlds from the
// modified model; with both switches off the next collision pass after a
// switch is turned on builds them from the item's own model.
TEST(MeshEditItemRebuild, CollisionWorldsFollowTheColliderSwitches)
{
    Stage stage;
    Item *pItem = stage.AddItem(L"mesh");
    Patch *pPatch = AddGrid(*pItem->GetMeshEditor(), 3, 3, 1);
    pPatch->SetFlags(pPatch->GetFlags() | Patch::flagCollider);
    pItem->AddController(new ShiftModifier(100));
    pItem->SetParameterBool(Item::paramEnableCollider, true);
    pItem->SetParameterInteger(Item::paramColliderClasses, 0x5);
    pItem->RebuildMesh(stage.scene.get());
    EXPECT_FALSE(pItem->IsCollisionDirty());
    EXPECT_EQ(1u, pItem->GetCollisionMeshCount(1));
    K3DCollision &world = pItem->GetCollisionMesh(1);
    K3DVector centre;
    double radius = 0;
    ASSERT_TRUE(world.GetBoundingSphere(centre, radius));
    EXPECT_NEAR(101.0, centre.x, 0.6);
    EXPECT_EQ(0x5u, world.GetAttributeBits());
    EXPECT_EQ(pItem->GetClassBits() & 0x3FFFFFu, world.GetClassBits());

    Item *pOther = stage.AddItem(L"other");
    Patch *pOtherPatch = AddGrid(*pOther->GetMeshEditor(), 3, 3, 0);
    pOtherPatch->SetFlags(pOtherPatch->GetFlags() | Patch::flagCollider);
    pOther->AddController(new ShiftModifier(100));
    pOther->RebuildMesh(stage.scene.get());
    EXPECT_TRUE(pOther->IsCollisionDirty());
    EXPECT_EQ(0u, pOther->GetCollisionMeshCount(0));
    pOther->SetParameterBool(Item::paramEnableColliderAll, true);
    K3DCollision sceneWorld;
    pOther->OnItemCollision(stage.scene.get(), &sceneWorld);
    EXPECT_FALSE(pOther->IsCollisionDirty());
    ASSERT_EQ(1u, pOther->GetCollisionMeshCount(0));
    ASSERT_TRUE(pOther->GetCollisionMesh(0).GetBoundingSphere(centre, radius));
    EXPECT_NEAR(1.0, centre.x, 0.6);
}

// Each collision mesh is registered once per instance whose alpha reaches
// "collision_alpha", the list's instances first, then the extra ones, with
// "collider_classes" above bit 22 of the scene world.
TEST(MeshEditItemRebuild, CollisionRegistrationPerInstanceByAlpha)
{
    Stage stage;
    Item *pItem = stage.AddItem(L"mesh");
    AddGrid(*pItem->GetMeshEditor(), 2, 2, 0);
    AddGrid(*pItem->GetMeshEditor(), 2, 2, 3);
    pItem->SetParameterBool(Item::paramEnableColliderAll, true);
    pItem->SetParameterInteger(Item::paramCollisionAlpha, 0x80);
    pItem->SetParameterInteger(Item::paramColliderClasses, 0x300);
    Item::InstanceList &list = *pItem->GetInstancingSerializer();
    list.InsertFront(K4DFloatMatrix(1, 1, 1, 1), Color3D(0x7FFFFFFFu, 0));
    list.InsertFront(K4DFloatMatrix(1, 1, 1, 1), Color3D(0x80FFFFFFu, 0));
    const K4DFloatMatrix extra[2] = {K4DFloatMatrix(1, 1, 1, 1), K4DFloatMatrix(1, 1, 1, 1)};
    const Color3D extraColors[2] = {Color3D(0x10FFFFFFu, 0), Color3D(0xFFFFFFFFu, 0)};
    pItem->AddInstanceEntries(extra, extraColors, 2);
    pItem->RebuildMesh(stage.scene.get());
    K3DCollision sceneWorld;
    sceneWorld.SetClassBits(0x123);
    pItem->OnItemCollision(stage.scene.get(), &sceneWorld);
    // Instances 0 (alpha 0x80), 2 (0xFF) of the list and 4 (extra, 0xFF).
    ASSERT_EQ(6u, sceneWorld.GetMeshObjectCount());
    std::multiset<std::pair<uint32_t, const K3DCollider *>> seen;
    for (uint32_t i = 0; i < sceneWorld.GetMeshObjectCount(); ++i)
        seen.insert({sceneWorld.GetMeshObject(i)->nId, sceneWorld.GetMeshObject(i)->pCollider});
    for (uint32_t id : {0u, 2u, 4u})
    {
        EXPECT_EQ(1u, seen.count({id, &pItem->GetCollisionMesh(0)})) << id;
        EXPECT_EQ(1u, seen.count({id, &pItem->GetCollisionMesh(3)})) << id;
    }
    EXPECT_EQ(0x300u, sceneWorld.GetAttributeBits());
    EXPECT_EQ(0x123u, sceneWorld.GetClassBits());
}

// Buffers with meshes and a material are drawn once for the list and once
// more for the extra instances; an unresolved material is not drawn.
TEST(MeshEditItemRebuild, RenderDrawsPerInstanceList)
{
    Stage stage;
    Item *pItem = stage.AddItem(L"mesh");
    AddGrid(*pItem->GetMeshEditor(), 2, 2, 0);
    AddGrid(*pItem->GetMeshEditor(), 2, 2, 1);
    pItem->SetParameterString(Item::paramMaterial0 + 1, L"nowhere");
    ASSERT_EQ(nullptr, pItem->GetMaterial(1));
    pItem->RebuildMesh(stage.scene.get());
    ASSERT_EQ(1u, pItem->GetMeshCount(1));
    RecordingContext context;
    pItem->OnItemRender(stage.scene.get(), &context, 0, 0);
    ASSERT_EQ(1u, context.draws.size());
    EXPECT_EQ(&pItem->GetVertexBuffer(0), context.draws[0].pBuffer);
    EXPECT_EQ(&g_defaultMaterials[0], context.draws[0].pMaterial);
    EXPECT_EQ(1u, context.draws[0].nInstances);

    const float positions[8] = {1, 2, 3, 0, 4, 5, 6, 0};
    pItem->SetParticleSprites(2, positions, nullptr, nullptr, nullptr, nullptr);
    context.draws.clear();
    pItem->OnItemRender(stage.scene.get(), &context, 0, 0);
    ASSERT_EQ(2u, context.draws.size());
    EXPECT_EQ(1u, context.draws[0].nInstances);
    EXPECT_EQ(2u, context.draws[1].nInstances);
    EXPECT_EQ(1.0f, context.draws[1].firstMatrix[3]);
    // The frame hook empties the extra instances, and so does the initial
    // state of the sequencers.
    pItem->PrepareFrame(stage.scene.get());
    EXPECT_EQ(0u, pItem->GetInstancingSerializer()->GetExtraCount());
    pItem->SetParticleSprites(2, positions, nullptr, nullptr, nullptr, nullptr);
    pItem->ApplySequencers(0, 0);
    EXPECT_EQ(2u, pItem->GetInstancingSerializer()->GetExtraCount());
    pItem->ApplySequencers(0, 3);
    EXPECT_EQ(0u, pItem->GetInstancingSerializer()->GetExtraCount());
}

TEST(MeshEditItemRebuild, ParticleTransformIsTheInverseGlobalTransform)
{
    Stage stage;
    Item *pItem = stage.AddItem(L"mesh");
    const K3DMatrix rotation(0, -1, 0, 1, 0, 0, 0, 0, 1);
    pItem->SetParameterMatrix(SC::CommonSerializer::paramRotation, rotation);
    pItem->SetParameterVector(SC::CommonSerializer::paramPosition, K3DVector(3, 4, 5));
    K3DMatrix m;
    K3DVector p;
    pItem->GetParticleTransform(m, p);
    // Applied to the item's world position it gives the origin.
    K3DVector back;
    m.TransformVector(back, K3DVector(3, 4, 5));
    EXPECT_NEAR(0.0, back.x + p.x, 1e-12);
    EXPECT_NEAR(0.0, back.y + p.y, 1e-12);
    EXPECT_NEAR(0.0, back.z + p.z, 1e-12);
    EXPECT_NEAR(1.0, m.m01, 1e-12);
    uint64_t length = 99;
    EXPECT_FALSE(pItem->GetAnimationLength(length));
    EXPECT_EQ(0u, length);
    EXPECT_EQ(1, pItem->GetAnimationFrameCount());
    EXPECT_TRUE(pItem->IsInstanceTarget());
}

// Particles by index: translation from the indexed position, rotation as
// given; an index past the positions supplied is skipped.
TEST(MeshEditItemRebuild, ParticlesByIndexSkipIndexesPastThePositions)
{
    InstallRenderHooks();
    Item item;
    const float positions[6] = {1, 2, 3, 7, 8, 9};
    const uint32_t indices[4] = {1, 2, 0, 0xFFFFFFFFu};
    const Color3D colors[4] = {Color3D(1, 0), Color3D(2, 0), Color3D(3, 0), Color3D(4, 0)};
    float rotations[48] = {};
    for (int i = 0; i < 4; ++i)
    {
        rotations[12 * i + 1] = 1;
        rotations[12 * i + 4] = -1;
        rotations[12 * i + 10] = 1;
    }
    item.SetParticleInstances(4, positions, 2, indices, 1, colors, rotations);
    const Item::InstanceList &list = *item.GetInstancingSerializer();
    ASSERT_EQ(2u, list.GetExtraCount());
    EXPECT_EQ(7.0f, list.GetExtraMatrices()[0].m[0][3]);
    EXPECT_EQ(9.0f, list.GetExtraMatrices()[0].m[2][3]);
    EXPECT_EQ(1.0f, list.GetExtraMatrices()[0].m[0][1]);
    EXPECT_EQ(-1.0f, list.GetExtraMatrices()[0].m[1][0]);
    EXPECT_EQ(1u, list.GetExtraColors()[0].rgbMul);
    EXPECT_EQ(1.0f, list.GetExtraMatrices()[1].m[0][3]);
    EXPECT_EQ(3u, list.GetExtraColors()[1].rgbMul);
    item.SetParticleInstances(1, positions, 2, indices, 1, nullptr, nullptr);
    ASSERT_EQ(3u, list.GetExtraCount());
    EXPECT_EQ(1.0f, list.GetExtraMatrices()[2].m[0][0]);
    EXPECT_EQ(0xFFFFFFFFu, list.GetExtraColors()[2].rgbMul);
}

// A bone layer moves its points by C(L^-1(p)); points without weight keep
// their positions; the item's own model stays as stored.
TEST(MeshEditItemRebuild, BoneLayersDeformTheWorkingModel)
{
    Stage stage;
    stage.AddSpace(L"bone", K3DMatrix(0, -1, 0, 1, 0, 0, 0, 0, 1), K3DVector(10, 0, 0));
    Item *pItem = stage.AddItem(L"mesh");
    Editor &model = *pItem->GetMeshEditor();
    Patch *pPatch = AddGrid(model, 2, 2, 0);
    model.InsertWeightLayer(0, L"bone");
    Editor::WeightLayerInfo info;
    info.flags = Editor::WeightLayerInfo::flagBoneWeights;
    info.matrix.m[0][3] = 1;
    model.SetWeightLayerInfo(0, info);
    pPatch = model.GetPatchAt(0);
    pPatch->SetWeight(1, 0, 2.0f);
    pPatch->SetWeight(3, 0, 0.5f);
    const std::vector<uint8_t> stored = mesh_edit_edits::FreshBytes(model);
    pItem->SetParameterBool(Item::paramEnableBone, true);
    pItem->RebuildMesh(stage.scene.get());
    EXPECT_TRUE(pItem->WereControllersApplied());
    // Point 1 at (1, 0, 0): L^-1 gives (0, 0, 0), the bone puts it at (10, 0, 0).
    // Point 3 at (1, 1, 0): (0, 1, 0) turned to (-1, 0, 0), then (9, 0, 0).
    // Points 0 and 2 have no weight.
    std::multiset<std::vector<float>> corners;
    for (const std::vector<float> &mesh : MeshPositions(pItem->GetVertexBuffer(0)))
        for (size_t i = 0; i < mesh.size(); i += 3)
            corners.insert({mesh[i], mesh[i + 1], mesh[i + 2]});
    std::set<std::vector<float>> unique(corners.begin(), corners.end());
    const std::set<std::vector<float>> expected = {{0, 0, 0}, {10, 0, 0}, {0, 1, 0}, {9, 0, 0}};
    EXPECT_EQ(expected, unique);
    EXPECT_EQ(stored, mesh_edit_edits::FreshBytes(model));

    // Without a composition nothing deforms.
    Item loose;
    AddGrid(*loose.GetMeshEditor(), 2, 2, 0);
    EXPECT_FALSE(loose.ApplyBoneDeformation(*loose.GetMeshEditor()));
}

TEST(MeshEditItemRebuild, BoneRefResolvesTheNamedSpace)
{
    Stage stage;
    SC::SpaceSerializer *pSpace = stage.AddSpace(L"root", K3DMatrix(1, 1, 1), K3DVector());
    Item *pItem = stage.AddItem(L"mesh");
    pItem->SetParameterString(Item::paramBoneRef, L"root");
    EXPECT_EQ(L"root", std::wstring(pItem->GetParameterString(Item::paramBoneRef)));
    EXPECT_NE(nullptr, pItem->GetBoneSpace());
    EXPECT_EQ(pSpace->DynamicCast(&K3DSceneSpace::m_RuntimeClass), (void *)pItem->GetBoneSpace());
    pItem->SetParameterString(Item::paramBoneRef, L"");
    EXPECT_EQ(nullptr, pItem->GetBoneSpace());
}

// Emitters append extra instances from another thread while the frame hook
// empties them and the drawing and collision passes read them; every pass
// sees a whole list (a bounded run, no timing).
TEST(MeshEditItemRebuild, ExtraInstancesAreGuardedAgainstEmitters)
{
    Stage stage;
    Item *pItem = stage.AddItem(L"mesh");
    AddGrid(*pItem->GetMeshEditor(), 2, 2, 0);
    pItem->SetParameterBool(Item::paramEnableColliderAll, true);
    pItem->RebuildMesh(stage.scene.get());
    const int kRounds = 400;
    std::thread emitter([pItem] {
        const float positions[12] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
        const K4DFloatMatrix matrices[2] = {K4DFloatMatrix(1, 1, 1, 1), K4DFloatMatrix(2, 2, 2, 1)};
        for (int i = 0; i < kRounds; ++i)
        {
            pItem->SetParticleSprites(3, positions, nullptr, nullptr, nullptr, nullptr);
            pItem->AddInstanceEntries(matrices, nullptr, 2);
        }
    });
    uint32_t nLargest = 0;
    for (int i = 0; i < kRounds; ++i)
    {
        RecordingContext context;
        pItem->OnItemRender(stage.scene.get(), &context, 0, 0);
        for (const RecordingContext::Draw &draw : context.draws)
        {
            nLargest = std::max(nLargest, draw.nInstances);
            ASSERT_EQ(16u, draw.firstMatrix.size());
        }
        K3DCollision world;
        pItem->OnItemCollision(stage.scene.get(), &world);
        if (i % 3 == 0)
            pItem->PrepareFrame(stage.scene.get());
    }
    emitter.join();
    EXPECT_LE(nLargest, (uint32_t)(5 * kRounds));
    EXPECT_LE(pItem->GetInstancingSerializer()->GetExtraCount(), (uint32_t)(5 * kRounds));
}

namespace {

// A generator that adds one triangle at x = 20 to the buffer of slot 1, or
// records nothing.
class TriangleGenerator : public K3DMeshBufferItemController
{
public:
    explicit TriangleGenerator(bool fAdd) : K3DMeshBufferItemController(L"test_generator"), add(fAdd) {}
    int32_t Generate(K3DScene *, SC::ItemCommonSerializer *pItem, K3DVertexBufferInterface *const *ppBuffers,
                     uint32_t nCount) override
    {
        ++calls;
        item = pItem;
        count = nCount;
        if (add && nCount > 1)
        {
            const K3DFloatVector4 positions[3] = {K3DFloatVector4(20, 0, 0, 1), K3DFloatVector4(21, 0, 0, 1),
                                                  K3DFloatVector4(20, 1, 0, 1)};
            const K3DFloatVector4 normals[3] = {K3DFloatVector4(0, 0, 1, 0), K3DFloatVector4(0, 0, 1, 0),
                                                K3DFloatVector4(0, 0, 1, 0)};
            const uint32_t indices[3] = {0, 1, 2};
            ppBuffers[1]->AddIndexedTriangleList(nullptr, 0, 1, 3, positions, normals, nullptr, nullptr, indices);
        }
        return 0;
    }
    int32_t UpdateMesh(K3DScene *, SC::ItemCommonSerializer *, K3DVertexBufferInterface *const *, uint32_t) override
    {
        return 0;
    }

    bool add;
    int calls = 0;
    SC::ItemCommonSerializer *item = nullptr;
    uint32_t count = 0;
};

} // namespace

// A generator's geometry becomes a patch of the working model in the slot
// of the buffer it filled; the item's own model stays as it was, and a
// generator that records nothing adds nothing.
TEST(MeshEditItemRebuild, GeneratorsAddPatchesInTheSlotsTheyFill)
{
    for (const bool fAdd : {true, false})
    {
        SCOPED_TRACE(fAdd ? "a triangle" : "nothing");
        Stage stage;
        Item *pItem = stage.AddItem(L"mesh");
        AddGrid(*pItem->GetMeshEditor(), 3, 3, 0);
        TriangleGenerator *pGenerator = new TriangleGenerator(fAdd);
        pItem->AddController(pGenerator);
        pItem->RebuildMesh(stage.scene.get());
        EXPECT_EQ(1, pGenerator->calls);
        EXPECT_EQ(4u, pGenerator->count);
        EXPECT_EQ(static_cast<SC::ItemCommonSerializer *>(pItem), pGenerator->item);
        EXPECT_TRUE(pItem->WereControllersApplied());
        EXPECT_EQ(1u, pItem->GetMeshEditor()->GetPatchCount());
        EXPECT_LT(MinX(Positions(*pItem, 0)), 0.5f);
        if (fAdd)
        {
            ASSERT_EQ(1u, pItem->GetMeshCount(1));
            EXPECT_NEAR(20.0f, MinX(Positions(*pItem, 1)), 1e-4f);
        }
        else
            EXPECT_EQ(0u, pItem->GetMeshCount(1));
    }
}
