// The edit interface's base operations on a plain implementation, the edit
// bridge's dispatch and replays over a stand-in item with controllers, and
// the differential of linked models against the item's own.
#include "tests/support/threed_mesh_edit/mesh_edit_fixtures.h"
#include "tests/threed_mesh_edit/support/mesh_edit_link_owner.h"
#include "tests/threed_mesh_edit/support/mesh_edit_random_edits.h"

#include <gtest/gtest.h>

using namespace KovaraGL;
using mesh_edit_edits::ApplyEdit;
using mesh_edit_edits::FreshBytes;
using mesh_edit_fixtures::MakeGrid;
using mesh_edit_link::BridgeController;
using mesh_edit_link::OwnerItem;
using mesh_edit_link::PlainController;
using Editor = K3DMeshEditor;
using Patch = K3DMeshEditor::Patch;

namespace {

// The least implementation: a model and nothing else.
class PlainEditor : public K3DMeshEditorInterface
{
public:
    const K3DMeshEditor *GetMeshEditor() const override { return &model; }
    K3DMeshEditor *GetMeshEditor() override { return &model; }
    void UpdateMesh() override {}
    K3DMeshEditor model;
};

Patch *NewGrid(K3DMeshEditorInterface &target, uint32_t W, uint32_t H, uint32_t layers = 0)
{
    Patch *pPatch = target.CreatePatch();
    pPatch->RemoveWeightLayers(0, pPatch->GetWeightLayerCount());
    MakeGrid(*pPatch, W, H, 0, layers);
    return pPatch;
}

void ClearFlags(Editor &model)
{
    model.m_updatePending = 0;
    model.m_modified = 0;
}

bool BothFlags(const Editor &model)
{
    return model.m_updatePending != 0 && model.m_modified != 0;
}

// An item with controllers A (enabled bridge), B (no bridge), C (disabled
// bridge).
struct LinkedItem
{
    OwnerItem item;
    BridgeController *a = new BridgeController(true);
    BridgeController *c = new BridgeController(false);

    LinkedItem()
    {
        item.AddController(a);
        item.AddController(new PlainController);
        item.AddController(c);
    }
};

} // namespace

TEST(MeshEditInterface, BaseOperationsOnAPlainImplementation)
{
    PlainEditor e;
    EXPECT_EQ(0u, e.AddPatch(NewGrid(e, 2, 2)));
    e.AddPatch(NewGrid(e, 2, 2));
    e.AddPatch(NewGrid(e, 2, 2));
    EXPECT_EQ(3u, e.InsertPatchAt(100, NewGrid(e, 3, 3)));
    EXPECT_EQ(3, e.GetPatchIndex(e.GetPatchAt(3)));
    EXPECT_EQ(nullptr, e.GetPatchAt(4));
    EXPECT_EQ(-1, e.GetPatchIndex(nullptr));

    // Layer reconciliation: surplus layers go, missing ones come as zeros.
    e.model.InsertWeightLayer(0, L"one");
    Patch *pMore = NewGrid(e, 2, 2, 3);
    e.AddPatch(pMore);
    EXPECT_EQ(1u, pMore->GetWeightLayerCount());
    EXPECT_EQ(100.0f * 0 + 3, pMore->GetWeight(3, 0));
    e.model.InsertWeightLayer(1, L"two");
    Patch *pFewer = NewGrid(e, 2, 2, 0);
    e.AddPatch(pFewer);
    EXPECT_EQ(2u, pFewer->GetWeightLayerCount());
    EXPECT_EQ(0.0f, pFewer->GetWeight(3, 1));

    // A removal that cannot happen still sets both flags.
    Patch *pSingle = NewGrid(e, 3, 1);
    e.AddPatch(pSingle);
    struct Case
    {
        const char *name;
        uint32_t lines;
        uint32_t line;
    } cases[] = {{"single line", 1, 0}, {"index at the count", 3, 3}};
    for (const Case &c : cases)
    {
        Patch *pPatch = NewGrid(e, 3, c.lines);
        e.AddPatch(pPatch);
        const uint32_t nPoints = pPatch->GetPointCount();
        ClearFlags(e.model);
        e.RemoveLine(pPatch, c.line);
        EXPECT_EQ(nPoints, pPatch->GetPointCount()) << c.name;
        EXPECT_TRUE(BothFlags(e.model)) << c.name;
    }
    ClearFlags(e.model);
    e.NotifyUpdateVertex(K3DSelectPointSet());
    EXPECT_TRUE(BothFlags(e.model));
    ClearFlags(e.model);
    e.NotifyUpdateFace(K3DPatchFaceSet());
    EXPECT_TRUE(BothFlags(e.model));

    EXPECT_EQ(nullptr, e.GetMaterial(0));
    K3DMatrix m(2, 3, 4);
    K3DVector p(1, 2, 3);
    e.GetGlobalTransform(m, p);
    EXPECT_EQ(1.0, m.m00);
    EXPECT_EQ(1.0, m.m11);
    EXPECT_EQ(1.0, m.m22);
    EXPECT_EQ(0.0, m.m01);
    EXPECT_EQ(0.0, p.x + p.y + p.z);
    EXPECT_TRUE(e.IsKindOf(&K3DMeshEditorInterface::m_RuntimeClass));
    EXPECT_TRUE(e.IsKindOf(&NSLObject::m_RuntimeClass));
    EXPECT_STREQ("KovaraGL::K3DMeshEditorInterface", K3DMeshEditorInterface::m_RuntimeClass.m_pszClassName);
}

TEST(MeshEditBridge, ReplaysReachTheEnabledBridgesOnly)
{
    // Without an owner the bridge edits itself alone.
    {
        OwnerItem lone;
        lone.bLinked = false;
        lone.AddPatch(NewGrid(lone, 2, 2));
        EXPECT_EQ(1u, lone.GetPatchCount());
    }
    struct Case
    {
        const char *name;
        int through; // 0 the item, 1 A
        uint32_t item, a, c;
    } cases[] = {{"through the item", 0, 1, 1, 0}, {"through A", 1, 1, 1, 0}};
    for (const Case &k : cases)
    {
        LinkedItem linked;
        K3DMeshEditorBridge &via = k.through == 0 ? static_cast<K3DMeshEditorBridge &>(linked.item) : *linked.a;
        via.AddPatch(NewGrid(via, 3, 2));
        EXPECT_EQ(k.item, linked.item.GetPatchCount()) << k.name;
        EXPECT_EQ(k.a, linked.a->GetPatchCount()) << k.name;
        EXPECT_EQ(k.c, linked.c->GetPatchCount()) << k.name;
        // A disabled bridge still edits its own model.
        linked.c->AddPatch(NewGrid(*linked.c, 2, 2));
        EXPECT_EQ(k.item, linked.item.GetPatchCount()) << k.name;
        EXPECT_EQ(1u, linked.c->GetPatchCount()) << k.name;
    }
}

TEST(MeshEditBridge, ReplayedPatchesWeightsAndGuards)
{
    LinkedItem linked;
    OwnerItem &item = linked.item;
    item.object.InsertWeightLayer(0, L"w");
    linked.a->object.InsertWeightLayer(0, L"w");
    // AddPatch: the copy on A carries zero weights; InsertPatchAt copies them.
    Patch *pAdded = NewGrid(item, 3, 3, 1);
    item.AddPatch(pAdded);
    Patch *pInserted = NewGrid(item, 3, 3, 1);
    item.InsertPatchAt(0, pInserted);
    ASSERT_EQ(2u, linked.a->GetPatchCount());
    const Patch *pCopyInserted = linked.a->GetPatchAt(0), *pCopyAdded = linked.a->GetPatchAt(1);
    EXPECT_EQ(pInserted->GetWeight(5, 0), pCopyInserted->GetWeight(5, 0));
    EXPECT_NE(0.0f, pCopyInserted->GetWeight(5, 0));
    EXPECT_EQ(0.0f, pCopyAdded->GetWeight(5, 0));
    EXPECT_NE(0.0f, pAdded->GetWeight(5, 0));
    EXPECT_TRUE(pCopyAdded->GetPosition(5) == pAdded->GetPosition(5));
    EXPECT_EQ(pAdded->GetColumnCount(), pCopyAdded->GetColumnCount());

    // A patch the item's model does not hold: its own edit, index -1 on A.
    Patch *pForeign = NewGrid(item, 3, 2);
    const std::vector<uint8_t> before = FreshBytes(linked.a->object);
    item.InsertLine(pForeign, 1, 0.5f);
    EXPECT_EQ(3u, pForeign->GetLineCount());
    EXPECT_EQ(before, FreshBytes(linked.a->object));
    delete pForeign;

    // A replayed RemoveLine at the line count changes nothing.
    linked.a->OnRemoveLine(0, pCopyInserted->GetLineCount());
    EXPECT_EQ(before, FreshBytes(linked.a->object));

    // A recorded face past the target's faces is skipped, the others copied.
    Patch *pSource = item.GetPatchAt(0);
    pSource->SetFaceByte(0, 2);
    pSource->SetFaceShift(1, 3);
    K3DPatchFaceSet faces;
    faces.Add(Editor::PatchFace{pSource, 0});
    faces.Add(Editor::PatchFace{pSource, 1});
    faces.Add(Editor::PatchFace{pSource, 40});
    faces.Sort();
    pSource->SetFaceByte(40, 2);
    item.NotifyUpdateFace(faces);
    EXPECT_EQ(2, linked.a->GetPatchAt(0)->GetFaceByte(0));
    EXPECT_EQ(3, linked.a->GetPatchAt(0)->GetFaceShift(1));
    EXPECT_EQ(9u, linked.a->GetPatchAt(0)->m_faceMap.GetLength());

    // Welds replayed by position.
    K3DPatchPointSet points;
    points.Add(Editor::PatchPoint{pSource, 0});
    points.Add(Editor::PatchPoint{pSource, 1});
    points.Sort();
    item.ShrinkPoints(points, 0);
    EXPECT_NE(0u, linked.a->GetPatchAt(0)->GetDegenerateValue(0));
    EXPECT_EQ(linked.a->GetPatchAt(0)->GetDegenerateValue(0), linked.a->GetPatchAt(0)->GetDegenerateValue(1));
    item.UntiShrinkPoints(Editor::PatchPoint{pSource, 0});
    EXPECT_EQ(0u, linked.a->GetPatchAt(0)->GetDegenerateValue(1));
    EXPECT_EQ(0u, linked.c->GetPatchCount());
}

// The item's model after the edits with the weights of the patches that
// AddPatch appended set to zero, as the linked models hold them.
static std::vector<uint8_t> WithAddedWeightsZero(const Editor &model, const std::vector<const Patch *> &added)
{
    Editor copy;
    copy.CopyFrom(model);
    for (const Patch *pAdded : added)
    {
        const int index = model.GetPatchIndex(pAdded);
        if (index < 0)
            continue;
        Patch *pPatch = copy.GetPatchAt((uint32_t)index);
        for (uint32_t i = 0; i < pPatch->m_weights.GetLength(); ++i)
            pPatch->m_weights[i] = 0;
    }
    return FreshBytes(copy);
}

TEST(MeshEditBridge, LinkedModelsFollowTheItemOverRandomEdits)
{
    for (uint32_t seed = 1; seed <= 200; ++seed)
    {
        LinkedItem linked;
        mesh_edit_models::MakeModel(linked.item.object, seed);
        linked.a->object.CopyFrom(linked.item.object);
        linked.c->object.CopyFrom(linked.item.object);
        K3DMeshEditorObject plain;
        plain.CopyFrom(linked.item.object);
        const std::vector<uint8_t> original = FreshBytes(linked.item.object);

        std::mt19937 ri(seed * 7919u), rp(seed * 7919u);
        std::vector<const Patch *> added;
        for (int step = 0; step < 30; ++step)
        {
            const int edit = (int)(ri() % mesh_edit_edits::editCount);
            rp();
            Patch *pAdded = nullptr;
            ApplyEdit(linked.item, edit, ri, &pAdded);
            // A removed patch leaves the list at once: a later patch may
            // take its address.
            std::erase_if(added, [&](const Patch *p) { return linked.item.GetPatchIndex(p) < 0; });
            if (pAdded != nullptr)
                added.push_back(pAdded);
            ApplyEdit(plain, edit, rp);
        }
        const std::vector<uint8_t> itemBytes = FreshBytes(linked.item.object);
        ASSERT_EQ(WithAddedWeightsZero(linked.item.object, added), FreshBytes(linked.a->object))
            << seed << " " << mesh_edit_models::ModelDifference(linked.item.object, linked.a->object);
        ASSERT_EQ(itemBytes, FreshBytes(plain)) << seed;
        // The disabled bridge kept the model it started with.
        ASSERT_EQ(original, FreshBytes(linked.c->object)) << seed;
    }
}
