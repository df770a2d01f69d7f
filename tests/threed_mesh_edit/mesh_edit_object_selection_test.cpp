// The editor object's selection: assign, add and remove per form, the
// conversions to points and the updates deriving the other forms, the
// weight table and the bounds, and the selection dropping patches that leave
// the model (directly, by a bridge's replay and by loading).
#include "tests/support/threed_mesh_edit/mesh_edit_fixtures.h"
#include "tests/threed_mesh_edit/support/mesh_edit_link_owner.h"
#include "tests/threed_mesh_edit/support/mesh_edit_random_edits.h"

#include <gtest/gtest.h>

using namespace KovaraGL;
using mesh_edit_fixtures::MakeFlatGrid;
using Editor = K3DMeshEditor;
using Patch = K3DMeshEditor::Patch;
using Object = K3DMeshEditorObject;

namespace {

Patch *AddGrid(Object &object, uint32_t W, uint32_t H)
{
    Patch *pPatch = object.CreatePatch();
    MakeFlatGrid(*pPatch, W, H);
    object.AddPatch(pPatch);
    return pPatch;
}

template <class T> bool AnyOf(const KSystem::KArray<T> &set, const Patch *pPatch)
{
    for (uint32_t i = 0; i < set.GetLength(); ++i)
        if (set[i].patch == pPatch)
            return true;
    return false;
}

// Whether any set still names the patch.
bool Names(const Object &object, const Patch *pPatch)
{
    return AnyOf(object.GetSelectPoints(), pPatch) || AnyOf(object.GetTargetPoints(), pPatch) ||
           AnyOf(object.GetSelectEdges(), pPatch) || AnyOf(object.GetSelectFaces(), pPatch) ||
           AnyOf(object.GetHiddenFaces(), pPatch) || AnyOf(object.GetSelectLines(), pPatch) ||
           object.GetSelectPatches().KArray<Patch *>::Find(const_cast<Patch *>(pPatch)) >= 0;
}

// Every point of every patch selected, faces, edges and lines derived.
void SelectEverything(Object &object)
{
    KSystem::KArray<Patch *> patches;
    for (uint32_t i = 0; i < object.GetPatchCount(); ++i)
        patches.Add(object.GetPatchAt(i));
    object.SetSelectPatches(patches);
    object.UpdateSelectionFromPatches();
}

// The weight table holds no more arrays than patches, each (when there is
// one) the size of its patch.
void ExpectWeightTable(const Object &object)
{
    for (uint32_t i = 0; i < object.GetPatchCount(); ++i)
    {
        const KSystem::KArray<float> *pWeights = object.GetPointWeights(i);
        if (pWeights != nullptr)
        {
            EXPECT_EQ(object.GetPatchAt(i)->GetPointCount(), pWeights->GetLength()) << i;
        }
    }
    EXPECT_EQ(nullptr, object.GetPointWeights(object.GetPatchCount()));
}

} // namespace

TEST(MeshEditObjectSelection, FormsConversionsAndUpdates)
{
    Object object;
    Patch *pA = AddGrid(object, 4, 3);
    Patch *pB = AddGrid(object, 2, 2);
    AddGrid(object, 2, 2);

    // A point given again at another weight stays once; removal ignores
    // weights.
    KSystem::KArray<Editor::SelectPoint> points;
    points.Add(Editor::SelectPoint{pA, 1, 0.5f});
    object.AddSelectPoints(points);
    points[0].weight = 1.0f;
    points.Add(Editor::SelectPoint{pA, 2, 1.0f});
    object.AddSelectPoints(points);
    EXPECT_EQ(2u, object.GetSelectPoints().GetLength());
    K3DSelectPointSet removal;
    removal.Add(Editor::SelectPoint{pA, 1, 0.125f});
    object.RemoveSelectPoints(removal);
    ASSERT_EQ(1u, object.GetSelectPoints().GetLength());
    EXPECT_EQ(2u, object.GetSelectPoints()[0].index);

    // One grid face: its corners at weight 1, edges and lines derived, the
    // face set as given.
    KSystem::KArray<Editor::PatchFace> faces;
    faces.Add(Editor::PatchFace{pB, 0});
    object.SetSelectFaces(faces);
    object.UpdateSelectionFromFaces();
    ASSERT_EQ(4u, object.GetSelectPoints().GetLength());
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(1.0f, object.GetSelectPoints()[i].weight);
    EXPECT_EQ(4u, object.GetSelectEdges().GetLength());
    EXPECT_EQ(4u, object.GetSelectLines().GetLength());
    ASSERT_EQ(1u, object.GetSelectFaces().GetLength());
    EXPECT_TRUE(object.GetSelectFaces()[0] == faces[0]);
    EXPECT_EQ(1u, object.GetSelectPatches().GetLength());
    EXPECT_EQ(1.0f, (*object.GetPointWeights(1))[3]);
    EXPECT_EQ(0.0f, (*object.GetPointWeights(0))[3]);
    EXPECT_EQ(nullptr, object.GetPointWeights(5));
    EXPECT_EQ(1.0f, object.GetSelectMax().x);
    EXPECT_EQ(0.0f, object.GetSelectMin().y);
    EXPECT_EQ(0, Object::FindEdgeAtPoint(object.GetSelectEdges(), Editor::PatchPoint{pB, 0}));
    EXPECT_EQ(-1, Object::FindEdgeAtPoint(object.GetSelectEdges(), Editor::PatchPoint{pA, 0}));
    EXPECT_EQ(-1, Object::FindEdgeAtPoint(KSystem::KArray<Editor::PatchEdge>(), Editor::PatchPoint{pB, 0}));

    // Deselecting every point of the patch keeps the patch selected.
    object.RemoveSelectPoints(object.GetSelectPoints());
    object.UpdateSelectionFromPoints();
    EXPECT_EQ(1u, object.GetSelectPatches().GetLength());
    EXPECT_EQ(nullptr, object.GetSelectPointArray());
    EXPECT_EQ(0.0f, object.GetSelectMax().x);
    EXPECT_EQ(0.0f, object.GetSelectUVMax()[0]);

    // Column 2 of a 4 × 3 patch.
    KSystem::KArray<Editor::PatchLine> lines;
    lines.Add(Editor::PatchLine{1, 2, pA});
    object.SetSelectLines(lines);
    object.SelectPointsFromLines();
    ASSERT_EQ(3u, object.GetSelectPoints().GetLength());
    EXPECT_EQ(2u, object.GetSelectPoints()[0].index);
    EXPECT_EQ(6u, object.GetSelectPoints()[1].index);
    EXPECT_EQ(10u, object.GetSelectPoints()[2].index);

    // The hidden faces outlive ClearSelection.
    pB->SetFaceByte(0, 0);
    SelectEverything(object);
    ASSERT_EQ(1u, object.GetHiddenFaces().GetLength());
    object.ClearSelection();
    EXPECT_EQ(1u, object.GetHiddenFaces().GetLength());
    EXPECT_EQ(0u, object.GetSelectPoints().GetLength() + object.GetSelectPatches().GetLength() +
                      object.GetSelectFaces().GetLength() + object.GetSelectEdges().GetLength());
    EXPECT_EQ(nullptr, object.GetPointWeights(0));
}

TEST(MeshEditObjectSelection, RemovedPatchesLeaveEverySet)
{
    enum
    {
        throughObject,
        throughReplay,
        throughLoad,
    };
    for (int way : {throughObject, throughReplay, throughLoad})
    {
        mesh_edit_link::OwnerItem item;
        mesh_edit_link::BridgeController *pLinked = new mesh_edit_link::BridgeController(true);
        item.AddController(pLinked);
        Object &object = way == throughReplay ? pLinked->object : item.object;
        for (Object *pModel : {&item.object, &pLinked->object})
            for (int i = 0; i < 3; ++i)
                AddGrid(*pModel, 3, 3);
        object.GetPatchAt(1)->SetFaceByte(0, 0);
        SelectEverything(object);
        const Patch *pGone = object.GetPatchAt(1);
        ASSERT_TRUE(Names(object, pGone));
        if (way == throughLoad)
        {
            Object source;
            AddGrid(source, 2, 2);
            const std::vector<uint8_t> bytes = mesh_edit_edits::ObjectBytes(source);
            ASSERT_TRUE(object.SetMeshData(bytes.data(), (uint32_t)bytes.size()));
            EXPECT_EQ(0u, object.GetHiddenFaces().GetLength() + object.GetSelectPoints().GetLength());
        }
        else
            item.RemovePatchAt(1);
        EXPECT_FALSE(Names(object, pGone)) << way;
        ExpectWeightTable(object);
        // A patch made at once may take the freed address: it starts
        // unselected.
        Patch *pNew = AddGrid(object, 3, 3);
        EXPECT_FALSE(Names(object, pNew)) << way;
        object.UpdateSelectionFromPoints();
        EXPECT_FALSE(Names(object, pNew)) << way;
        ExpectWeightTable(object);
    }
}

TEST(MeshEditObjectSelection, UpdatesDropEntriesPastTheirPatch)
{
    Object object;
    Patch *pPatch = AddGrid(object, 3, 3);
    SelectEverything(object);
    // The grid shrinks behind the selection's back (no removal of a patch).
    pPatch->RemoveLine(2);
    object.UpdateSelectionFromPoints();
    for (uint32_t i = 0; i < object.GetSelectPoints().GetLength(); ++i)
        EXPECT_LT(object.GetSelectPoints()[i].index, pPatch->GetPointCount());
    for (uint32_t i = 0; i < object.GetSelectFaces().GetLength(); ++i)
        EXPECT_LT(object.GetSelectFaces()[i].index, pPatch->GetFaceCount());
    for (uint32_t i = 0; i < object.GetSelectLines().GetLength(); ++i)
    {
        const Editor::PatchLine &l = object.GetSelectLines()[i];
        EXPECT_LT(l.index, l.direction == 0 ? pPatch->GetLineCount() : pPatch->GetColumnCount());
    }
    EXPECT_EQ(6u, object.GetSelectPoints().GetLength());
}
