// The editor model: the patch list, weight layers and their reconciliation
// with the patches, the bone weight operations, and the deep copy.
#include "tests/support/threed_mesh_edit/mesh_edit_fixtures.h"

#include <gtest/gtest.h>
#include <cstring>

using namespace KovaraGL;
using mesh_edit_fixtures::EditorFault;
using mesh_edit_fixtures::MakeGrid;
using Editor = K3DMeshEditor;
using Patch = K3DMeshEditor::Patch;

namespace {

// The patch is built on the editor's own seam list and filled before AddPatch, so `layers` may
// differ from the editor's layer count; AddPatch evens that out. The returned pointer stays usable
// while the patch is in the editor.
Patch *AddGrid(Editor &editor, uint32_t W, uint32_t H, uint32_t layers)
{
    Patch *pPatch = new Patch(&editor.m_seams);
    MakeGrid(*pPatch, W, H, 0, layers);
    editor.AddPatch(pPatch);
    return pPatch;
}

// Bit i of `mask` becomes the whole flags value of layer i, so any other flag is overwritten. 0x77
// is 0111 0111 in binary: layers 0, 1, 2, 4, 5 and 6 get 1 and layer 3 gets 0. The shift limits
// this to 32 layers.
void SetBoneLayers(Editor &editor, uint32_t mask)
{
    for (uint32_t i = 0; i < editor.GetWeightLayerCount(); ++i)
        editor.GetWeightLayerInfo(i)->flags = (mask >> i) & 1;
}

} // namespace

TEST(MeshEditEditor, ANewLayerRecordHoldsTheIdentity)
{
    const Editor::WeightLayerInfo info;
    float floats[16];
    std::memcpy(floats, &info.matrix, sizeof(floats));
    // In 16 consecutive floats the diagonal of a 4x4 matrix sits at 0, 5, 10 and 15, the multiples
    // of 5.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(i % 5 == 0 ? 1.0f : 0.0f, floats[i]) << i;
    EXPECT_EQ(0u, info.flags | info.reserved[0] | info.reserved[1] | info.reserved[2]);
    Editor editor;
    EXPECT_TRUE(editor.IsChanged());
    EXPECT_FALSE(editor.IsUpdatePending());
    EXPECT_STREQ("KovaraGL::K3DMeshEditor", editor.GetClassName());
}

TEST(MeshEditEditor, InsertingPatchesBringsThemToTheEditorsLayers)
{
    Editor editor;
    editor.InsertWeightLayer(0, L"a");
    editor.InsertWeightLayer(1, nullptr);
    // Four layers meet an editor with two: the surplus goes, leaving 4 points * 2 layers = 8
    // weights. The fixture writes 100 * layer + point, so 101 at point 1 of layer 1 shows that the
    // kept layers hold their own values.
    Patch *pFirst = AddGrid(editor, 2, 2, 4);
    EXPECT_EQ(2u, pFirst->GetWeightLayerCount());
    EXPECT_EQ(8u, pFirst->m_weights.GetLength());
    EXPECT_EQ(101.0f, pFirst->GetWeight(1, 1));
    Patch *pPatch = new Patch(&editor.m_seams);
    // The opposite case: one layer meets two, so layer 1 is added as zeros while layer 0 keeps its
    // 2 at point 2.
    MakeGrid(*pPatch, 3, 1, 0, 1);
    EXPECT_EQ(0, editor.InsertPatchAt(0, pPatch));
    EXPECT_EQ(0.0f, pPatch->GetWeight(2, 1));
    EXPECT_EQ(2.0f, pPatch->GetWeight(2, 0));
    Patch *pLast = editor.CreatePatch();
    EXPECT_EQ(2u, pLast->GetWeightLayerCount());
    // With two patches in the list, 99 is cut to the end and the index actually used, 2, comes
    // back.
    EXPECT_EQ(2, editor.InsertPatchAt(99, pLast));
    EXPECT_EQ(2, editor.GetPatchIndex(pLast));
    EXPECT_EQ(nullptr, editor.GetPatchAt(3));
    EXPECT_EQ(-1, editor.GetPatchIndex(nullptr));
    EXPECT_EQ("", EditorFault(editor));
    // Cleared by hand so that the next checks see the swaps alone. Index 3 equals the patch count,
    // so the first swap must leave the flag at 0.
    editor.m_modified = 0;
    editor.SwapPatchOrder(0, 3);
    EXPECT_FALSE(editor.IsChanged());
    editor.SwapPatchOrder(0, 2);
    EXPECT_EQ(pLast, editor.GetPatchAt(0));
    EXPECT_TRUE(editor.IsChanged());
}

TEST(MeshEditEditor, WeightLayersAcrossEveryPatch)
{
    Editor editor;
    // An index past the end appends, which gives the order root, arm, hand.
    for (const wchar_t *name : {L"root", L"arm", L"hand"})
        editor.InsertWeightLayer(99, name);
    Patch *pPatch = AddGrid(editor, 2, 1, 3);
    EXPECT_EQ(1, editor.FindWeightLayer(L"arm"));
    // Names match whole, so a prefix finds nothing. A null name stands for the empty one: it finds
    // no layer here, but finds layer 0 once that name has been set to null.
    EXPECT_EQ(-1, editor.FindWeightLayer(L"ar"));
    EXPECT_EQ(-1, editor.FindWeightLayer(nullptr));
    editor.SetWeightLayerName(0, nullptr);
    EXPECT_EQ(0, editor.FindWeightLayer(nullptr));
    EXPECT_EQ(0, editor.FindWeightLayer(L""));
    EXPECT_STREQ(L"hand", editor.GetWeightLayerName(2));
    EXPECT_EQ(nullptr, editor.GetWeightLayerName(3));

    editor.m_modified = 0;
    editor.SwapWeightLayers(0, 3);
    EXPECT_FALSE(editor.IsChanged());
    editor.SwapWeightLayers(0, 2);
    EXPECT_TRUE(editor.IsChanged());
    EXPECT_STREQ(L"hand", editor.GetWeightLayerName(0));
    // The weights move with the layer records: point 1 now reads 200 + 1 in layer 0 and 0 + 1 in
    // layer 2.
    EXPECT_EQ(201.0f, pPatch->GetWeight(1, 0));
    EXPECT_EQ(1.0f, pPatch->GetWeight(1, 2));

    // The count of 10 is cut to the two layers from index 1 on, leaving 2 points * 1 layer = 2
    // weights.
    editor.RemoveWeightLayers(1, 10);
    EXPECT_EQ(1u, editor.GetWeightLayerCount());
    EXPECT_EQ(1u, pPatch->GetWeightLayerCount());
    EXPECT_EQ(2u, pPatch->m_weights.GetLength());
    EXPECT_EQ(201.0f, pPatch->GetWeight(1, 0));
    EXPECT_EQ("", EditorFault(editor));
    KSystem::KArray<int> attributes;
    // Inserting at 0 moves the old layer to index 1. With layer 0 flagged as a bone, index 1 is
    // the one attribute layer left to list.
    editor.InsertWeightLayer(0, L"bone");
    editor.GetWeightLayerInfo(0)->flags = 1;
    editor.ListAttributeLayers(attributes);
    ASSERT_EQ(1u, attributes.GetLength());
    EXPECT_EQ(1, attributes[0]);
}

TEST(MeshEditEditor, BoneWeightsKeepTheFourLargestAndNormalize)
{
    Editor editor;
    for (int i = 0; i < 7; ++i)
        editor.InsertWeightLayer(99, nullptr);
    // Layer 3 is a plain attribute; the six others are bones.
    SetBoneLayers(editor, 0x77);
    Patch *pPatch = AddGrid(editor, 1, 1, 7);
    // Two ties: 0.4 twice at the top, 0.2 twice at the fourth place, where
    // the lower layer wins.
    const float weights[7] = {0.2f, 0.4f, 0.2f, 9.0f, 0.4f, 0.05f, 0.3f};
    for (uint32_t k = 0; k < 7; ++k)
        pPatch->SetWeight(0, k, weights[k]);
    pPatch->ClearModified();
    editor.OptimizeBoneWeights();
    // Only the four kept bone weights enter the sum, 1.3; the attribute's 9.0 stays out. Layer 0
    // becomes 0.2 / 1.3, about 0.154, while layer 2, with the same 0.2, drops to zero.
    const float s = 0.4f + 0.4f + 0.3f + 0.2f;
    EXPECT_FLOAT_EQ(0.4f / s, pPatch->GetWeight(0, 1));
    EXPECT_FLOAT_EQ(0.4f / s, pPatch->GetWeight(0, 4));
    EXPECT_FLOAT_EQ(0.3f / s, pPatch->GetWeight(0, 6));
    EXPECT_FLOAT_EQ(0.2f / s, pPatch->GetWeight(0, 0));
    EXPECT_EQ(0.0f, pPatch->GetWeight(0, 2));
    EXPECT_EQ(0.0f, pPatch->GetWeight(0, 5));
    EXPECT_EQ(9.0f, pPatch->GetWeight(0, 3));
    EXPECT_TRUE(pPatch->IsModified());

    for (uint32_t k = 0; k < 7; ++k)
        pPatch->SetWeight(0, k, 2.0f);
    // Normalizing alone drops no bone: six weights of 2 sum to 12, so each becomes 2 / 12 = 1 / 6.
    editor.NormalizeBoneWeights();
    for (uint32_t k = 0; k < 7; ++k)
        EXPECT_FLOAT_EQ(k == 3 ? 2.0f : 1.0f / 6, pPatch->GetWeight(0, k)) << k;
    // Without bone layers nothing changes.
    SetBoneLayers(editor, 0);
    editor.OptimizeBoneWeights();
    EXPECT_FLOAT_EQ(1.0f / 6, pPatch->GetWeight(0, 0));
}

TEST(MeshEditEditor, RemovingPatchesKeepsTheirSeams)
{
    Editor editor;
    Patch *p = AddGrid(editor, 3, 1, 0);
    Patch *q = AddGrid(editor, 3, 1, 0);
    const Editor::PatchPoint points[] = {{p, 2}, {q, 0}};
    editor.m_seams.AddSeam(0, points, 2);
    // Only the removed patch's point leaves the seam, which stays in the list with the single
    // point on q.
    editor.RemovePatchAt(0);
    EXPECT_EQ(1u, editor.GetPatchCount());
    ASSERT_EQ(1u, editor.m_seams.GetLength());
    ASSERT_EQ(1u, editor.m_seams[0]->points.GetLength());
    EXPECT_EQ(q, editor.m_seams[0]->points[0].patch);
    EXPECT_EQ("", EditorFault(editor));
    editor.RemovePatchAt(5);
    EXPECT_TRUE(editor.IsUpdatePending());
    editor.Update(Editor::MeshParam());
    EXPECT_FALSE(editor.IsUpdatePending());
    // The edit is made on the patch itself; CheckPatchesModified then has to leave the editor with
    // an update pending again.
    q->SetPosition(0, K3DFloatVector());
    editor.CheckPatchesModified();
    EXPECT_TRUE(editor.IsUpdatePending());
    editor.RemoveAllPatches();
    EXPECT_EQ(0u, editor.GetPatchCount() + editor.m_seams.GetLength());
}

TEST(MeshEditEditor, CopyFromGivesSeamsOnTheCopiedPatches)
{
    Editor source;
    source.InsertWeightLayer(0, L"骨");
    source.GetWeightLayerInfo(0)->flags = 1;
    Patch *p = AddGrid(source, 3, 2, 1);
    Patch *q = AddGrid(source, 2, 2, 1);
    const uint32_t pole[] = {0, 1};
    p->MakeDegenerateSet(0, pole, 2);
    const Editor::PatchPoint points[] = {{p, 0}, {q, 3}};
    source.m_seams.AddSeam(1, points, 2);
    Editor copy;
    // The target starts with a patch of its own, so the count of 2 below shows that CopyFrom
    // replaces the content and does not append to it.
    AddGrid(copy, 1, 1, 0);
    ASSERT_EQ(0, copy.CopyFrom(source));
    EXPECT_TRUE(copy.IsUpdatePending());
    ASSERT_EQ(2u, copy.GetPatchCount());
    EXPECT_EQ("", EditorFault(copy));
    ASSERT_EQ(1u, copy.m_seams.GetLength());
    // The copied seam must name the copy's patches, matched by their place in the list; pointers
    // into the source would tie the two editors together.
    EXPECT_EQ(copy.GetPatchAt(0), copy.m_seams[0]->points[0].patch);
    EXPECT_EQ(copy.GetPatchAt(1), copy.m_seams[0]->points[1].patch);
    EXPECT_EQ(1u, copy.m_seams[0]->flags);
    EXPECT_STREQ(L"骨", copy.GetWeightLayerName(0));
    EXPECT_EQ(1u, copy.GetWeightLayerInfo(0)->flags);
    EXPECT_NE(source.GetWeightLayerInfo(0), copy.GetWeightLayerInfo(0));
    // Set values count from 1, and 0 means a point without a weld, so 1 is the first set.
    EXPECT_EQ(1u, copy.GetPatchAt(0)->GetDegenerateValue(1));
    EXPECT_EQ(q->GetWeight(3, 0), copy.GetPatchAt(1)->GetWeight(3, 0));
    // The source is untouched.
    EXPECT_EQ(p, source.m_seams[0]->points[0].patch);
    copy.Clear();
    EXPECT_EQ(0u, copy.GetPatchCount() + copy.GetWeightLayerCount() + copy.m_seams.GetLength());
}
