// Selections turned from one kind into another, portable patch references,
// and point edits with soft-selection weights.
#include "tests/support/threed_mesh_edit/mesh_edit_fixtures.h"
#include "threed/mesh_edit/k3d_mesh_editor_sets.h"

#include <gtest/gtest.h>
#include <random>

using namespace KovaraGL;
using mesh_edit_fixtures::MakeGrid;
using Editor = K3DMeshEditor;
using Patch = K3DMeshEditor::Patch;

namespace {

// The patch is filled while it still stands alone and joins the editor only afterwards. The order
// of AddGrid calls therefore fixes the patches' positions in the editor's list, which the tests on
// portable references rely on.
Patch *AddGrid(Editor &editor, uint32_t W, uint32_t H, uint32_t flags = 0)
{
    Patch *pPatch = editor.CreatePatch();
    MakeGrid(*pPatch, W, H, flags);
    editor.AddPatch(pPatch);
    return pPatch;
}

// Every listed point gets the same weight. A test that needs mixed weights or a second patch
// inserts further records into the returned set.
K3DSelectPointSet Select(Patch *pPatch, std::initializer_list<uint32_t> points, float weight = 1.0f)
{
    K3DSelectPointSet set;
    for (uint32_t p : points)
        set.Insert(Editor::SelectPoint{pPatch, p, weight});
    return set;
}

} // namespace

TEST(MeshEditSelection, ConversionsBetweenKinds)
{
    Editor editor;
    Patch *patch = AddGrid(editor, 3, 2, Patch::flagColumnsClosed);
    K3DSelectPointSet selection;
    selection.Insert(Editor::SelectPoint{patch, 1, 0.6f});
    selection.Insert(Editor::SelectPoint{patch, 2, 0.5f});
    K3DPatchPointSet points;
    // The threshold is exclusive. With 0.5, the point of weight 0.6 passes and the one of exactly
    // 0.5 does not; 0.5 has an exact float value, so the boundary is really met.
    editor.PointsFromSelection(points, selection, 0.5f);
    ASSERT_EQ(1u, points.GetLength());
    EXPECT_EQ(1u, points[0].index);
    // A point set carries no weights, so the way back cannot restore 0.6. The selection is
    // replaced and its one point gets full weight.
    editor.SelectionFromPoints(selection, points);
    EXPECT_EQ(1.0f, selection[0].weight);

    // The last face of a closed row wraps to the row's first point.
    K3DPatchFaceSet faces;
    // Face 2 starts at column 2 of a closed row of three. Its right side wraps to column 0, so its
    // corners are 2, 5, 3 and 0, which the sorted selection lists as 0, 2, 3, 5.
    faces.Insert(Editor::PatchFace{patch, 2});
    editor.SelectionFromFaces(selection, faces);
    ASSERT_EQ(4u, selection.GetLength());
    EXPECT_EQ(0u, selection[0].index);
    EXPECT_EQ(2u, selection[1].index);

    KSystem::KArray<Editor::PatchLine> lines;
    // Direction 1 is a column. Points are numbered line by line, so column 2 of a grid three
    // points wide holds point 2 and point 2 + 3 = 5.
    lines.Add(Editor::PatchLine{1, 2, patch});
    editor.SelectionFromLines(selection, lines);
    ASSERT_EQ(2u, selection.GetLength());
    EXPECT_EQ(5u, selection[1].index);
    KSystem::KArray<Editor::PatchEdge> edges;
    edges.Add(Editor::MakeEdge(patch, 4, 0));
    editor.SelectionFromEdges(selection, edges);
    EXPECT_EQ(2u, selection.GetLength());

    // Two points of one column make a column, neighbours or not.
    Patch *tall = AddGrid(editor, 2, 5);
    Editor::PatchLine line = {};
    EXPECT_TRUE(Editor::LineFromEdge(line, Editor::MakeEdge(tall, 1, 9)));
    EXPECT_EQ(1, line.direction);
    EXPECT_EQ(1u, line.index);
    EXPECT_TRUE(Editor::LineFromEdge(line, Editor::MakeEdge(tall, 6, 7)));
    EXPECT_EQ(0, line.direction);
    EXPECT_EQ(3u, line.index);
    // Points 0 and 3 differ in both column and line, so no line holds them.
    EXPECT_FALSE(Editor::LineFromEdge(line, Editor::MakeEdge(tall, 0, 3)));
    // Point 10 would fall into column 0 by the arithmetic, but the grid ends at point 9, so the
    // range check has to come before the column comparison.
    EXPECT_FALSE(Editor::LineFromEdge(line, Editor::MakeEdge(tall, 0, 10)));

    KSystem::KArray<Patch *> patches;
    patches.Add(patch);
    editor.FacesOfPatches(faces, patches);
    EXPECT_EQ(3u, faces.GetLength());
    // Face byte 0 makes a face a hole. The face keeps its number and its points: the visible faces
    // fall to two, while the patch still selects all six points.
    patch->SetFaceByte(1, 0);
    // The set still holds all three faces of the patch. Clearing it makes sure that the count of
    // two comes from the next call alone.
    faces.RemoveAll();
    editor.VisibleFacesOfPatch(faces, patch);
    EXPECT_EQ(2u, faces.GetLength());
    editor.SelectionFromPatches(selection, patches);
    EXPECT_EQ(6u, selection.GetLength());
}

TEST(MeshEditSelection, FacesEdgesAndLinesOfASelection)
{
    Editor editor;
    // An open single line: its end points make the closing segment.
    Patch *single = AddGrid(editor, 4, 1);
    K3DPatchFaceSet faces, hidden;
    K3DPatchEdgeSet edges;
    K3DPatchLineSet lines;
    // Points 0 and 3 are not neighbours along the line, so the only edge they can form is the
    // closing one. The line itself is not reported, because points 1 and 2 are missing.
    editor.SelectionToFacesEdgesLines(faces, hidden, edges, lines, Select(single, {0, 3}));
    ASSERT_EQ(1u, edges.GetLength());
    EXPECT_EQ(0u, edges[0].lower);
    EXPECT_EQ(3u, edges[0].higher);
    EXPECT_EQ(0u, faces.GetLength() + hidden.GetLength() + lines.GetLength());

    // A fully selected hole goes to the hidden faces.
    Patch *grid = AddGrid(editor, 3, 3);
    grid->SetFaceByte(0, 0);
    editor.SelectionToFacesEdgesLines(faces, hidden, edges, lines, Select(grid, {0, 1, 2, 3, 4}));
    ASSERT_EQ(1u, hidden.GetLength());
    EXPECT_EQ(0u, hidden[0].index);
    EXPECT_EQ(0u, faces.GetLength());
    EXPECT_EQ(5u, edges.GetLength());
    ASSERT_EQ(1u, lines.GetLength());
    EXPECT_EQ(0, lines[0].direction);
    EXPECT_EQ(0u, lines[0].index);
}

TEST(MeshEditSelection, SelectionsOnRandomPatchesGiveOnlySelectedParts)
{
    // The fixed seed repeats the same rounds on each run, so the round number printed by a failed
    // assertion is enough to find the case again.
    std::mt19937 random(114);
    for (int round = 0; round < 300; ++round)
    {
        Editor editor;
        // The flags run from 0 to 3, every combination of the two lowest bits, and the sides from
        // 1 to 4, so grids of a single point or a single line are met as well.
        const uint32_t flags = random() % 4;
        Patch *patch = AddGrid(editor, 1 + random() % 4, 1 + random() % 4, flags);
        const uint32_t P = patch->GetPointCount();
        if (P >= 3 && random() % 2 == 0)
        {
            // From three points on, these corners are distinct: P = 3 gives 0, 2, 1 and P = 4
            // gives 0, 3, 2. With two points the last two would both be 1, hence the condition
            // above.
            const uint32_t corners[] = {0, P - 1, P / 2};
            patch->InsertExtraTriangle(0, (uint8_t)(random() % 2), corners);
        }
        // Grid faces have one byte for each grid point, and extra triangles are numbered after
        // them. The loop stops at the grid, so an extra triangle keeps the byte it was inserted
        // with.
        for (uint32_t f = 0; f < patch->GetGridPointCount(); ++f)
            patch->SetFaceByte(f, random() % 3 == 0 ? 0 : 1);
        K3DSelectPointSet selection;
        for (uint32_t p = 0; p < P; ++p)
            if (random() % 3 != 0)
                selection.Insert(Editor::SelectPoint{patch, p, 1.0f});
        K3DPatchFaceSet faces, hidden;
        K3DPatchEdgeSet edges;
        K3DPatchLineSet lines;
        editor.SelectionToFacesEdgesLines(faces, hidden, edges, lines, selection);
        // Lookup in the set goes by patch and index and ignores the weight, so a probe of weight 0
        // finds a record of weight 1.
        auto selected = [&](uint32_t p) { return selection.Find(Editor::SelectPoint{patch, p, 0}) >= 0; };
        for (const K3DPatchFaceSet *pSet : {&faces, &hidden})
            for (uint32_t i = 0; i < pSet->GetLength(); ++i)
            {
                K3DSelectPointSet corners;
                K3DPatchFaceSet one;
                // Each face is turned back into points on its own, so that a wrong face cannot
                // hide behind the corners of its neighbours.
                one.Insert((*pSet)[i]);
                editor.SelectionFromFaces(corners, one);
                for (uint32_t k = 0; k < corners.GetLength(); ++k)
                    ASSERT_TRUE(selected(corners[k].index)) << "round " << round;
                // Both directions are checked at once: a face in the hidden set must have byte 0,
                // and a face in the other set must not.
                ASSERT_EQ(pSet == &hidden, patch->GetFaceByte((*pSet)[i].index) == 0) << "round " << round;
            }
        for (uint32_t i = 0; i < edges.GetLength(); ++i)
        {
            ASSERT_TRUE(selected(edges[i].lower) && selected(edges[i].higher)) << "round " << round;
            // The strict comparison also rules out an edge from a point to itself, which a closed
            // grid one point wide could produce when it wraps.
            ASSERT_LT(edges[i].lower, edges[i].higher) << "round " << round;
        }
        for (uint32_t i = 0; i < lines.GetLength(); ++i)
        {
            K3DSelectPointSet points;
            KSystem::KArray<Editor::PatchLine> one;
            one.Add(lines[i]);
            editor.SelectionFromLines(points, one);
            for (uint32_t k = 0; k < points.GetLength(); ++k)
                ASSERT_TRUE(selected(points[k].index)) << "round " << round;
        }
        K3DSelectPointSet back;
        editor.SelectionFromFaces(back, faces);
        for (uint32_t k = 0; k < back.GetLength(); ++k)
            ASSERT_TRUE(selected(back[k].index)) << "round " << round;
    }
}

TEST(MeshEditSelection, WeightedTransformsAndPortableReferences)
{
    Editor editor;
    Patch *a = AddGrid(editor, 2, 1);
    Patch *b = AddGrid(editor, 2, 1);
    // Each point moves by its weight times the offset of 2. Point 0 of a goes from 0 to 1, point 1
    // of b from 1 to 3, and point 0 of b, with weight 0, stays.
    K3DSelectPointSet selection = Select(a, {0}, 0.5f);
    selection.Insert(Editor::SelectPoint{b, 1, 1.0f});
    selection.Insert(Editor::SelectPoint{b, 0, 0.0f});
    // A record past its patch is passed over, not grown into.
    selection.Insert(Editor::SelectPoint{a, 40, 1.0f});
    const K3DFloatMatrix identity(1, 1, 1);
    editor.TransformPoints(selection, identity, K3DFloatVector(2, 0, 0));
    EXPECT_EQ(1.0f, a->GetPosition(0).x);
    EXPECT_EQ(3.0f, b->GetPosition(1).x);
    EXPECT_EQ(0.0f, b->GetPosition(0).x);
    EXPECT_EQ(2u, a->GetPointCount());
    const float offset[2] = {1.0f, 0.5f};
    editor.TransformTextureCoordinates(selection, identity, offset);
    EXPECT_EQ(0.5f, a->GetUV(0).u);
    EXPECT_EQ(0.5f, b->GetUV(1).v);
    EXPECT_EQ(2u, a->GetPointCount());
    // Index 9 lies past the two points of a, so nothing is copied and the patch keeps its size.
    editor.CopyPointAttribute(Editor::PatchPoint{a, 9}, Editor::PatchPoint{b, 1}, Editor::copyPosition);
    EXPECT_EQ(2u, a->GetPointCount());

    K3DSelectPointSet portable(selection);
    // The patch field now holds the patch's position in the editor's list instead of an address.
    // Patch a was added first and becomes 0.
    editor.PatchesToIndices(portable);
    EXPECT_EQ(0u, (uint32_t)(uintptr_t)portable[0].patch);
    editor.IndicesToPatches(portable);
    // The record with index 40 takes part in the round trip as well: only the patch reference is
    // translated, and the index is not checked against the patch.
    ASSERT_EQ(selection.GetLength(), portable.GetLength());
    for (uint32_t i = 0; i < selection.GetLength(); ++i)
    {
        EXPECT_EQ(selection[i].patch, portable[i].patch);
        EXPECT_EQ(selection[i].index, portable[i].index);
    }
    // This patch was never added to the editor, so an edge on it is foreign although its address
    // is valid.
    Patch stray(nullptr);
    KSystem::KArray<Editor::PatchEdge> edges;
    edges.Add(Editor::MakeEdge(&stray, 0, 1));
    edges.Add(Editor::MakeEdge(b, 0, 1));
    editor.RemoveForeignEntries(edges);
    ASSERT_EQ(1u, edges.GetLength());
    EXPECT_EQ(b, edges[0].patch);
}

TEST(MeshEditSelection, CopiedAttributesReachWeldedPointsAndPolylines)
{
    Editor editor;
    Patch *target = AddGrid(editor, 3, 1);
    Patch source(nullptr);
    MakeGrid(source, 2, 1);
    // Only source point 0 gets a colour. Its record names no patch, so the colour must reach no
    // target point.
    source.SetColors(0, 0x11223344, 5);
    const uint32_t weld[] = {0, 2};
    target->MakeDegenerateSet(0, weld, 2);
    KSystem::KArray<Editor::SelectPoint> list;
    // The patch fields hold list positions in place of addresses: 0 is target, and 7 is beyond the
    // editor's only patch.
    list.Add(Editor::SelectPoint{reinterpret_cast<Patch *>((uintptr_t)0), 1, 1});
    list.Add(Editor::SelectPoint{reinterpret_cast<Patch *>((uintptr_t)0), 2, 1});
    list.Add(Editor::SelectPoint{reinterpret_cast<Patch *>((uintptr_t)7), 0, 1});
    editor.CopyPointAttributes(list, source, Editor::copyPosition | Editor::copyColors, true);
    // Reversed: source point 0 to the last record (no patch), 1 to point 2
    // and the point welded to it.
    EXPECT_EQ(source.GetPosition(1).x, target->GetPosition(2).x);
    EXPECT_EQ(source.GetPosition(1).x, target->GetPosition(0).x);
    // The first record gets nothing because the source has two points for three records, so point
    // 1 keeps its default white.
    EXPECT_EQ(0xFFFFFFFFu, target->GetColors(1).color);

    // The polyline has one column per record, in list order. The record without a patch still
    // takes a column, at position 0, so the third column exists and has x = 0.
    Patch *pLine = editor.CreatePolylinePatch(list);
    ASSERT_NE(nullptr, pLine);
    EXPECT_EQ(3u, pLine->GetColumnCount());
    EXPECT_EQ(1u, pLine->GetLineCount());
    EXPECT_EQ(target->GetPosition(1).x, pLine->GetPosition(0).x);
    EXPECT_EQ(0.0f, pLine->GetPosition(2).x);
    EXPECT_EQ(-1, editor.GetPatchIndex(pLine));
    // The polyline patch was never added to the editor, as the index of -1 shows, so the caller
    // has to delete it.
    delete pLine;
}
