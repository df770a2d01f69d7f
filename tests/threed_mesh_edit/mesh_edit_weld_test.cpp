// Welding within and across patches, the selections widened and narrowed by
// welds, and the seam merge of Update.
#include "tests/support/threed_mesh_edit/mesh_edit_fixtures.h"
#include "threed/mesh_edit/k3d_mesh_editor_sets.h"

#include <gtest/gtest.h>
#include <cmath>

using namespace KovaraGL;
using mesh_edit_fixtures::EditorFault;
using mesh_edit_fixtures::MakeGrid;
using Editor = K3DMeshEditor;
using Patch = K3DMeshEditor::Patch;

namespace {

// Welds points of small patches and checks what the editor then stores, collects and moves. A weld
// lives in two places: points of one patch form a set in its m_degenerateSets, and a seam in the
// editor's m_seams ties patches together through one representative point of each set. Collecting,
// selecting and snapping therefore have to follow both, from a point to its set and across the
// seam. Update merges the positions and normals at seams, subject to the seam flags and the edge
// angle.
Patch *AddGrid(Editor &editor, uint32_t W, uint32_t H)
{
    Patch *pPatch = editor.CreatePatch();
    MakeGrid(*pPatch, W, H);
    editor.AddPatch(pPatch);
    return pPatch;
}

K3DPatchPointSet Points(std::initializer_list<Editor::PatchPoint> points)
{
    K3DPatchPointSet set;
    for (const Editor::PatchPoint &p : points)
        set.Insert(p);
    return set;
}

// A 2 × 2 plane through the origin turned about the x axis by the angle.
Patch *AddTurnedPlane(Editor &editor, double degrees)
{
    Patch *pPatch = AddGrid(editor, 2, 2);
    const double r = degrees * 3.14159265358979323846 / 180;
    for (uint32_t l = 0; l < 2; ++l)
        for (uint32_t c = 0; c < 2; ++c)
            pPatch->SetPosition(c, l, K3DFloatVector((float)c, (float)(l * std::cos(r)), (float)(l * std::sin(r))));
    return pPatch;
}

} // namespace

TEST(MeshEditWeld, ShrinkingGroupsPointsBySetsAndSeams)
{
    Editor editor;
    Patch *a = AddGrid(editor, 4, 1);
    Patch *b = AddGrid(editor, 4, 1);
    editor.ShrinkPoints(Points({{a, 0}, {a, 1}, {a, 2}}), 0);
    ASSERT_EQ(1u, a->m_degenerateSets.GetSetCount());
    EXPECT_EQ(3u, a->m_degenerateSets.entries[0].count);
    EXPECT_EQ(0u, editor.m_seams.GetLength());
    editor.ShrinkPoints(Points({{a, 3}, {a, 0}}), 0);
    ASSERT_EQ(1u, a->m_degenerateSets.GetSetCount());
    EXPECT_EQ(4u, a->m_degenerateSets.entries[0].count);

    Editor two;
    Patch *c = AddGrid(two, 4, 1);
    Patch *d = AddGrid(two, 4, 1);
    // Points 1 and 3 of c become a set, and the seam ties that set to point 2 of d. The flags
    // value 4 goes to both the set and the seam.
    two.ShrinkPoints(Points({{c, 3}, {c, 1}, {d, 2}}), 4);
    ASSERT_EQ(1u, c->m_degenerateSets.GetSetCount());
    EXPECT_EQ(4u, c->m_degenerateSets.GetSetFlags(0));
    ASSERT_EQ(1u, two.m_seams.GetLength());
    const Editor::Seam &seam = *two.m_seams[0];
    ASSERT_EQ(2u, seam.points.GetLength());
    // The lower point of c represents it, whatever the order of addresses.
    for (uint32_t i = 0; i < 2; ++i)
        EXPECT_EQ(seam.points[i].patch == c ? 1u : 2u, seam.points[i].index);
    EXPECT_EQ(4u, seam.flags);
    // Point 3 is not listed in the seam, yet its flags are found, while an unwelded point gives 0.
    EXPECT_EQ(4u, two.GetDegeneratedPointFlags(Points({{c, 3}})));
    EXPECT_EQ(0u, two.GetDegeneratedPointFlags(Points({{d, 0}})));
    EXPECT_EQ("", EditorFault(two));

    // A point already welded to two others brings them into the new group.
    editor.ShrinkPoints(Points({{a, 1}, {b, 3}}), 0);
    ASSERT_EQ(1u, a->m_degenerateSets.GetSetCount());
    EXPECT_EQ(4u, a->m_degenerateSets.entries[0].count);
    ASSERT_EQ(1u, editor.m_seams.GetLength());
    KSystem::KArray<Editor::PatchPoint> welded;
    // Starting from b, the search crosses the seam to a and takes in the whole set there: 4 points
    // of a plus the point asked for make 5.
    EXPECT_TRUE(editor.CollectWeldedPoints(welded, Editor::PatchPoint{b, 3}));
    EXPECT_EQ(5u, welded.GetLength());
    // Dissolving one member of the four frees them all and the seam.
    editor.m_updatePending = 0;
    editor.UntiShrinkPoints(Editor::PatchPoint{a, 2});
    EXPECT_EQ(0u, a->m_degenerateSets.GetSetCount());
    for (uint32_t p = 0; p < 4; ++p)
        EXPECT_EQ(0u, a->GetDegenerateValue(p));
    EXPECT_EQ(0u, editor.m_seams.GetLength());
    EXPECT_TRUE(editor.IsUpdatePending());
    welded.RemoveAll();
    EXPECT_FALSE(editor.CollectWeldedPoints(welded, Editor::PatchPoint{a, 2}));
    EXPECT_EQ("", EditorFault(editor));
}

TEST(MeshEditWeld, FlagsAndMeans)
{
    Editor editor;
    Patch *a = AddGrid(editor, 4, 1);
    Patch *b = AddGrid(editor, 4, 1);
    editor.ShrinkPoints(Points({{a, 0}, {a, 1}, {b, 0}}), 0);
    // Naming one member is enough: the change reaches the set it belongs to and also the seam that
    // ties the set to b.
    editor.ChangeDegeneratedPointFlag(Points({{a, 1}}), 1);
    EXPECT_EQ(1u, editor.m_seams[0]->flags);
    EXPECT_EQ(1u, a->m_degenerateSets.GetSetFlags(0));
    EXPECT_EQ(1u, editor.GetDegeneratedPointFlags(Points({{b, 0}, {b, 3}})));

    a->SetPosition(0, K3DFloatVector(0, 0, 0));
    a->SetPosition(1, K3DFloatVector(0, 0, 0));
    a->SetPosition(2, K3DFloatVector(2, 0, 0));
    KSystem::KArray<Editor::PatchPoint> points;
    for (uint32_t p : {0u, 1u, 2u})
        points.Add(Editor::PatchPoint{a, p});
    // The x values are 0, 0 and 2, and the result is 1, not 2/3: the two points at 0, which are
    // welded to each other, count once.
    editor.WeldToMean(points);
    for (uint32_t p : {0u, 1u, 2u})
        EXPECT_EQ(1.0f, a->GetPosition(p).x) << p;

    a->SetPosition(0, K3DFloatVector(0, 3, 0));
    a->SetPosition(1, K3DFloatVector(0, 1, 0));
    b->SetPosition(0, K3DFloatVector(0, 8, 0));
    // The order matters. Seam first would give (3 + 8) / 2 = 5.5 and then a set mean of 3.25.
    // Point 1 stays at 2 because the seam step moves just the points it lists. Flag 1, set above,
    // does not hold this call back, although Update leaves a seam with that flag alone.
    editor.SnapAllWelded();
    // The set first (mean 2), then the seam's listed points (2 and 8).
    EXPECT_EQ(5.0f, a->GetPosition(0).y);
    EXPECT_EQ(2.0f, a->GetPosition(1).y);
    EXPECT_EQ(5.0f, b->GetPosition(0).y);
}

TEST(MeshEditWeld, SelectionsWidenAndNarrowByWelds)
{
    Editor editor;
    Patch *a = AddGrid(editor, 4, 1);
    Patch *b = AddGrid(editor, 4, 1);
    editor.ShrinkPoints(Points({{a, 0}, {a, 2}, {b, 1}}), 0);
    K3DSelectPointSet selection;
    selection.Insert(Editor::SelectPoint{b, 1, 0.5f});
    selection.Insert(Editor::SelectPoint{b, 3, 1.0f});
    editor.ExpandSelectionToWelded(selection);
    ASSERT_EQ(4u, selection.GetLength());
    // The lookup goes by patch and index; the weight of 0 in the key does not have to match. Added
    // points take the weight of the selected point they are welded to.
    EXPECT_EQ(0.5f, selection[(uint32_t)selection.Find(Editor::SelectPoint{a, 0, 0})].weight);
    EXPECT_EQ(0.5f, selection[(uint32_t)selection.Find(Editor::SelectPoint{a, 2, 0})].weight);
    editor.RemoveWeldedDuplicates(selection);
    ASSERT_EQ(2u, selection.GetLength());
    EXPECT_GE(selection.Find(Editor::SelectPoint{b, 3, 0}), 0);
    KSystem::KArray<Patch *> patches;
    editor.CollectPatches(patches, selection);
    // One of the three welded points survives beside point 3 of b, and which one depends on the
    // order of the set. If it belongs to b, one patch is left, otherwise two.
    EXPECT_EQ(selection[0].patch == b ? 1u : 2u, patches.GetLength());
}

TEST(MeshEditWeld, UpdateMergesSeamsWithinTheEdgeAngle)
{
    // A 60 degree turn is within the limit of 90 and merges, and 120 is beyond it. Without
    // flagEdgeAngle the limit is ignored, and seam flag 1 prevents the merge whatever the angle.
    struct Case
    {
        double turn;
        uint32_t flags;
        float edgeAngle;
        uint32_t seamFlags;
        bool merged;
    } cases[] = {
        {60, Editor::MeshParam::flagEdgeAngle, 90, 0, true},
        {120, Editor::MeshParam::flagEdgeAngle, 90, 0, false},
        {120, 0, 90, 0, true},
        {60, 0, 0, 1, false},
    };
    for (const Case &c : cases)
    {
        Editor editor;
        Patch *a = AddTurnedPlane(editor, 0);
        Patch *b = AddTurnedPlane(editor, c.turn);
        // Lifting this corner to z = 2 makes a merged position visible, as (0 + 2) / 2 = 1. It
        // also tilts the normal of b, so the expected normals are measured and not worked out from
        // the turn.
        b->SetPosition(0, K3DFloatVector(0, 0, 2));
        // This copy is taken before the seam is added, so its Update gives the normals the two
        // patches have on their own.
        Editor alone;
        alone.CopyFrom(editor);
        alone.Update(Editor::MeshParam());
        const K3DFloatVector na = alone.GetPatchAt(0)->GetNormal(0), nb = alone.GetPatchAt(1)->GetNormal(0);
        const Editor::PatchPoint seam[] = {{a, 0}, {b, 0}};
        editor.m_seams.AddSeam(c.seamFlags, seam, 2);
        Editor::MeshParam param;
        param.flags = c.flags;
        param.edgeAngle = c.edgeAngle;
        editor.SetModified();
        editor.Update(param);
        EXPECT_FALSE(editor.IsUpdatePending());
        K3DFloatVector n = na;
        n += nb;
        n.Normalize();
        const K3DFloatVector expectA = c.merged ? n : na, expectB = c.merged ? n : nb;
        EXPECT_NEAR(expectA.y, a->GetNormal(0).y, 1e-6) << c.turn;
        EXPECT_NEAR(expectA.z, a->GetNormal(0).z, 1e-6) << c.turn;
        EXPECT_NEAR(expectB.y, b->GetNormal(0).y, 1e-6) << c.turn;
        EXPECT_NEAR(expectB.z, b->GetNormal(0).z, 1e-6) << c.turn;
        // Positions merge unless the seam is left alone.
        EXPECT_EQ(c.seamFlags == 0 ? 1.0f : 0.0f, a->GetPosition(0).z) << c.turn;
        EXPECT_EQ(c.seamFlags == 0 ? 1.0f : 2.0f, b->GetPosition(0).z) << c.turn;
    }
}

// Entries naming no patch, or a point past their patch, are passed over:
// nothing reads through them and the live entries work as before.
TEST(MeshEditWeld, DeadSeamEntriesArePassedOver)
{
    Editor editor;
    Patch *a = AddGrid(editor, 3, 1);
    Patch *b = AddGrid(editor, 3, 1);
    a->SetPosition(1, K3DFloatVector(0, 2, 0));
    b->SetPosition(2, K3DFloatVector(0, 4, 0));
    Editor::Seam *pSeam = new Editor::Seam;
    pSeam->points.Add(Editor::PatchPoint{nullptr, 0});
    pSeam->points.Add(Editor::PatchPoint{a, 1});
    pSeam->points.Add(Editor::PatchPoint{b, 4000000});
    pSeam->points.Add(Editor::PatchPoint{b, 2});
    editor.m_seams.Add(pSeam);
    // The seam does list this entry, but b has 3 points, so the lookup answers -1 as for a point
    // in no seam.
    EXPECT_EQ(-1, editor.FindSeam(Editor::PatchPoint{b, 4000000}));
    EXPECT_EQ(0, editor.FindSeam(Editor::PatchPoint{b, 2}));
    KSystem::KArray<Editor::PatchPoint> welded;
    EXPECT_TRUE(editor.CollectWeldedPoints(welded, Editor::PatchPoint{a, 1}));
    EXPECT_EQ(2u, welded.GetLength());
    K3DSelectPointSet selection;
    selection.Insert(Editor::SelectPoint{a, 1, 0.25f});
    editor.ExpandSelectionToWelded(selection);
    EXPECT_EQ(2u, selection.GetLength());
    editor.SnapAllWelded();
    // The mean is (2 + 4) / 2 = 3 over the two live entries; the dead ones add neither a value nor
    // to the divisor.
    EXPECT_EQ(3.0f, a->GetPosition(1).y);
    EXPECT_EQ(3u, b->GetPointCount());
    editor.SetModified();
    editor.Update(Editor::MeshParam());
    EXPECT_EQ(3u, b->GetPointCount());
    EXPECT_EQ(3.0f, b->GetPosition(2).y);
}
