// The morph modifier: its parameter table and stored target, the blend into
// the working model, the paint of its mask and the replay of the host's
// point edits.
#include "tests/threed_mesh_edit/modifiers/modifier_test_support.h"
#include "tests/threed_mesh_edit/support/mesh_edit_item_support.h"
#include "threed/mesh_edit/modifiers/k3d_morph_mesh_controller.h"

using namespace KovaraGL;
using namespace modifier_test;

namespace {

// Base, working copy and target of one 3 × 2 patch; the target's points are
// the base's moved by (1, 2, 3) and its texture coordinates by (0.5, 0.25).
struct Morph
{
    Morph()
    {
        AddFlatGrid(base, 3, 2);
        working.CopyFrom(base);
        Editor &target = controller.GetMeshObject();
        target.CopyFrom(base);
        Patch *t = target.GetPatchAt(0);
        for (uint32_t p = 0; p < t->GetPointCount(); ++p)
        {
            K3DFloatVector v = t->GetPosition(p);
            t->SetPosition(p, K3DFloatVector(v.x + 1, v.y + 2, v.z + 3));
            t->SetUV(p, 0.5f, 0.25f);
            t->SetNormal(p, K3DFloatVector(1, 0, 0));
        }
    }
    // Gives the target a first weight layer of the value.
    void Mask(float value)
    {
        Editor &target = controller.GetMeshObject();
        target.InsertWeightLayer(0, L"mask");
        Patch *t = target.GetPatchAt(0);
        for (uint32_t p = 0; p < t->GetPointCount(); ++p)
            t->SetWeight(p, 0, value);
    }
    Editor base, working;
    K3DMorphMeshController controller;
};

} // namespace

TEST(MorphMeshModifier, ParameterTableAndClass)
{
    K3DMorphMeshController morph;
    ExpectTable(morph, {{L"mesh_editor", L"メッシュエディタ", SC::typeData, 0x01, 0.0, 1.0},
                        {L"blend_param", L"適用度", SC::typeReal, 0x40, 0.0, 1.0},
                        {L"auto_sync_mesh", L"メッシュ同期", SC::typeBool, 0x01, 0.0, 1.0}});
    EXPECT_STREQ(L"morph_mesh", morph.GetTypeId());
    EXPECT_STREQ(L"モーフィング", morph.GetParameterGroupName(0));
    EXPECT_EQ(nullptr, morph.GetParameterGroupName(1));
    EXPECT_EQ(0.0, morph.GetParameterReal(1));
    EXPECT_TRUE(morph.GetParameterBool(2));
    EXPECT_TRUE(morph.IsLinkEnabled());
    EXPECT_TRUE(morph.IsKindOf(&K3DMeshEditorSerializer::MeshController::m_RuntimeClass));
    EXPECT_TRUE(morph.IsKindOf(&K3DMeshEditorBridge::m_RuntimeClass));
    EXPECT_TRUE(morph.IsKindOf(&K3DMeshEditorInterface::m_RuntimeClass));
    EXPECT_EQ(static_cast<K3DMeshEditorBridge *>(&morph), morph.DynamicCast(&K3DMeshEditorBridge::m_RuntimeClass));
    std::unique_ptr<NSLObject> created(K3DMorphMeshController::CreateObject());
    EXPECT_NE(nullptr, created->DynamicCast(&K3DMorphMeshController::m_RuntimeClass));
}

// Every parameter changed travels through the document, the target as its
// 528-kind text; the data block answers its size, its header and its bytes.
TEST(MorphMeshModifier, TargetTravelsAsTextAndBlock)
{
    Morph m;
    m.controller.SetParameterReal(1, 0.75);
    m.controller.SetParameterBool(2, false);
    K3DMorphMeshController back;
    const std::wstring text = XmlText(m.controller);
    EXPECT_EQ(text, ReadBack(m.controller, back));
    EXPECT_NEAR(0.75, back.GetParameterReal(1), 1e-9);
    EXPECT_FALSE(back.GetParameterBool(2));
    ASSERT_EQ(1u, back.GetMeshObject().GetPatchCount());
    EXPECT_EQ(m.controller.GetMeshObject().GetPatchAt(0)->GetPosition(4),
              back.GetMeshObject().GetPatchAt(0)->GetPosition(4));

    const std::vector<uint8_t> block = Block(m.controller, 0);
    ASSERT_GT(block.size(), 16u);
    EXPECT_EQ(528u, Word(&block[0]));
    uint8_t header[16];
    ASSERT_EQ(16u, m.controller.GetParameterData(header, 16, 0));
    EXPECT_EQ(528u, Word(header));
    EXPECT_EQ(0u, Word(header + 4));
    EXPECT_EQ(block.size() - 16, Word(header + 8));
    EXPECT_EQ(0u, Word(header + 12));
    std::vector<uint8_t> odd(block.size() + 1, 0xAB);
    EXPECT_EQ(0u, m.controller.GetParameterData(odd.data(), (uint32_t)odd.size(), 0));
    EXPECT_EQ(0xAB, odd[0]);
    EXPECT_EQ(0u, m.controller.GetParameterData(nullptr, 0, 1));

    K3DMorphMeshController fromBytes;
    EXPECT_EQ(block.size(), fromBytes.SetParameterData(0, block.data(), (uint32_t)block.size()));
    EXPECT_EQ(block, Block(fromBytes, 0));
}

// A refused record answers 0 and leaves an empty target (the old target is
// not kept half-way), in both forms.
TEST(MorphMeshModifier, RefusedRecordLeavesAnEmptyTarget)
{
    Morph m;
    std::vector<uint8_t> block = Block(m.controller, 0);
    ASSERT_FALSE(block.empty());
    block.resize(block.size() / 2);
    EXPECT_EQ(0u, m.controller.SetParameterData(0, block.data(), (uint32_t)block.size()));
    EXPECT_EQ(0u, m.controller.GetMeshObject().GetPatchCount());
    Morph n;
    n.controller.SetParameterString(0, L"not base64 at all!");
    EXPECT_EQ(0u, n.controller.GetMeshObject().GetPatchCount());
    // The empty target is what is stored next.
    K3DMorphMeshController empty;
    EXPECT_EQ(Block(empty, 0), Block(n.controller, 0));
}

struct BlendCase
{
    double blend;
    int mask;          // -1: no mask layer; else the mask value × 100
    int targetColumns; // 0: the target as made; else a target grid of this width
    bool excludedBase;
    float expectedFactor;
};

class MorphMeshBlend : public ::testing::TestWithParam<BlendCase>
{};

TEST_P(MorphMeshBlend, MovesByTargetMinusBase)
{
    const BlendCase &c = GetParam();
    Morph m;
    m.controller.SetParameterReal(1, c.blend);
    if (c.mask >= 0)
        m.Mask(c.mask / 100.0f);
    if (c.targetColumns != 0)
    {
        Editor &target = m.controller.GetMeshObject();
        target.RemovePatchAt(0);
        AddFlatGrid(target, (uint32_t)c.targetColumns, 2);
    }
    if (c.excludedBase)
        m.base.GetPatchAt(0)->ModifyFlags(Patch::flagExcluded, 0);
    EXPECT_EQ(&m.working, m.controller.ModifyMeshEditor(&m.working, &m.base));
    const Patch *w = m.working.GetPatchAt(0), *b = m.base.GetPatchAt(0);
    for (uint32_t p = 0; p < w->GetPointCount(); ++p)
    {
        const K3DFloatVector v = b->GetPosition(p);
        EXPECT_FLOAT_EQ(v.x + 1 * c.expectedFactor, w->GetPosition(p).x) << p;
        EXPECT_FLOAT_EQ(v.y + 2 * c.expectedFactor, w->GetPosition(p).y) << p;
        EXPECT_FLOAT_EQ(v.z + 3 * c.expectedFactor, w->GetPosition(p).z) << p;
        EXPECT_FLOAT_EQ(0.5f * c.expectedFactor, w->GetUV(p).u) << p;
        EXPECT_FLOAT_EQ(0.25f * c.expectedFactor, w->GetUV(p).v) << p;
        // Normals are not blended.
        EXPECT_EQ(b->GetNormal(p), w->GetNormal(p)) << p;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MorphMeshBlend,
                         ::testing::Values(BlendCase{0.0, -1, 0, false, 0.0f}, BlendCase{5e-6, -1, 0, false, 0.0f},
                                           BlendCase{-5e-6, -1, 0, false, 0.0f}, BlendCase{0.5, -1, 0, false, 0.5f},
                                           BlendCase{1.0, -1, 0, false, 1.0f}, BlendCase{-0.5, -1, 0, false, -0.5f},
                                           BlendCase{0.5, 50, 0, false, 0.25f}, BlendCase{1.0, 0, 0, false, 0.0f},
                                           BlendCase{1.0, -1, 4, false, 0.0f}, BlendCase{1.0, -1, 0, true, 0.0f}));

// Painting through the target's own edit face raises its mask to the
// strength, never lowers it, and leaves patches without layers alone.
TEST(MorphMeshModifier, PaintRaisesTheMask)
{
    Morph m;
    m.Mask(0.3f);
    Editor &target = m.controller.GetMeshObject();
    AddFlatGrid(target, 2, 2, L"plain");
    Patch *t = target.GetPatchAt(0);
    K3DSelectPointSet points;
    points.Insert(K3DMeshEditor::SelectPoint{t, 1, 0.5f});
    points.Insert(K3DMeshEditor::SelectPoint{t, 2, 0.1f});
    points.Insert(K3DMeshEditor::SelectPoint{t, 99, 1.0f});
    m.controller.NotifyUpdateVertex(points);
    EXPECT_FLOAT_EQ(0.5f, t->GetWeight(1, 0));
    EXPECT_FLOAT_EQ(0.3f, t->GetWeight(2, 0));
    EXPECT_FLOAT_EQ(0.3f, t->GetWeight(0, 0));
    EXPECT_EQ(6u, t->GetPointCount());
    // A foreign patch is not painted.
    Editor other;
    Patch *pForeign = AddFlatGrid(other, 2, 2);
    other.InsertWeightLayer(0, L"mask");
    K3DSelectPointSet foreign;
    foreign.Insert(K3DMeshEditor::SelectPoint{pForeign, 0, 1.0f});
    m.controller.NotifyUpdateVertex(foreign);
    EXPECT_FLOAT_EQ(0.0f, pForeign->GetWeight(0, 0));
}

struct ReplayCase
{
    int mask; // -1 none, else × 100
    float strength;
    float expectedShare; // of the source's move that reaches the target
};

class MorphMeshReplay : public ::testing::TestWithParam<ReplayCase>
{};

// The host moved point 1 by (10, 0, 0): the target takes x of the source
// and 1 − x of its own, x being the strength times one minus the mask.
TEST_P(MorphMeshReplay, TakesTheShareTheMaskLeaves)
{
    const ReplayCase &c = GetParam();
    Morph m;
    if (c.mask >= 0)
        m.Mask(c.mask / 100.0f);
    Patch *s = m.base.GetPatchAt(0);
    s->SetPosition(1, K3DFloatVector(11, 0, 0));
    const K3DFloatVector own = m.controller.GetMeshObject().GetPatchAt(0)->GetPosition(1);
    K3DSelectPointSet recorded;
    recorded.Insert(K3DMeshEditor::SelectPoint{reinterpret_cast<Patch *>(0), 1, c.strength});
    m.controller.OnNotifyUpdateVertex(recorded, m.base);
    const K3DFloatVector got = m.controller.GetMeshObject().GetPatchAt(0)->GetPosition(1);
    EXPECT_NEAR(own.x + (11 - own.x) * c.expectedShare, got.x, 1e-5);
    EXPECT_NEAR(own.y * (1 - c.expectedShare), got.y, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Cases, MorphMeshReplay,
                         ::testing::Values(ReplayCase{-1, 1.0f, 1.0f}, ReplayCase{0, 1.0f, 1.0f},
                                           ReplayCase{100, 1.0f, 0.0f}, ReplayCase{50, 1.0f, 0.5f},
                                           ReplayCase{-1, 0.25f, 0.25f}, ReplayCase{-1, 5e-6f, 0.0f}));

// An entry naming a point past the source patch has no source data: the
// target point stays as it is (the source's missing point reads as zeros).
TEST(MorphMeshModifier, ReplayPastTheSourcePatchIsSkipped)
{
    Morph m;
    Editor small;
    AddFlatGrid(small, 2, 2);
    const K3DFloatVector own = m.controller.GetMeshObject().GetPatchAt(0)->GetPosition(5);
    K3DSelectPointSet recorded;
    recorded.Insert(K3DMeshEditor::SelectPoint{reinterpret_cast<Patch *>(0), 5, 1.0f});
    recorded.Insert(K3DMeshEditor::SelectPoint{reinterpret_cast<Patch *>(7), 0, 1.0f});
    m.controller.OnNotifyUpdateVertex(recorded, small);
    EXPECT_EQ(own, m.controller.GetMeshObject().GetPatchAt(0)->GetPosition(5));
}

// Through the host item: the item's point edits reach the morph target while
// "auto_sync_mesh" is on, and the morph's own paint reaches nobody.
TEST(MorphMeshModifier, FollowsTheHostsEditsWhileSynchronised)
{
    mesh_edit_item::Stage stage;
    mesh_edit_item::Item *pItem = stage.AddItem(L"mesh");
    AddFlatGrid(*pItem->GetMeshEditor(), 3, 2);
    K3DMorphMeshController *pMorph = new K3DMorphMeshController;
    pMorph->GetMeshObject().CopyFrom(*pItem->GetMeshEditor());
    pItem->AddController(pMorph);
    EXPECT_EQ(pItem, pMorph->GetLinkOwner());

    Patch *pHost = pItem->GetMeshEditor()->GetPatchAt(0);
    pHost->SetPosition(2, K3DFloatVector(5, 5, 5));
    K3DSelectPointSet edit;
    edit.Insert(K3DMeshEditor::SelectPoint{pHost, 2, 1.0f});
    pItem->NotifyUpdateVertex(edit);
    EXPECT_EQ(K3DFloatVector(5, 5, 5), pMorph->GetMeshObject().GetPatchAt(0)->GetPosition(2));

    pMorph->SetParameterBool(2, false);
    pHost->SetPosition(2, K3DFloatVector(7, 7, 7));
    pItem->NotifyUpdateVertex(edit);
    EXPECT_EQ(K3DFloatVector(5, 5, 5), pMorph->GetMeshObject().GetPatchAt(0)->GetPosition(2));

    // The morph's paint stays in the morph.
    pMorph->SetParameterBool(2, true);
    pMorph->GetMeshObject().InsertWeightLayer(0, L"mask");
    K3DSelectPointSet paint;
    paint.Insert(K3DMeshEditor::SelectPoint{pMorph->GetMeshObject().GetPatchAt(0), 2, 1.0f});
    pMorph->NotifyUpdateVertex(paint);
    EXPECT_EQ(K3DFloatVector(7, 7, 7), pHost->GetPosition(2));
    EXPECT_EQ(0u, pItem->GetMeshEditor()->GetWeightLayerCount());
}
