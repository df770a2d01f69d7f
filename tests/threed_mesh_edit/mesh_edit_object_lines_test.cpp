// The editor object's line tools and rips: cuts through edge rings that run
// on across seams, merging, welding, removing and reversing lines, ripping a
// column open with its slides, the face byte edits, the topology a rip
// leaves, and every tool run through a bridge against the linked model.
#include "tests/support/threed_mesh_edit/mesh_edit_fixtures.h"
#include "tests/threed_mesh_edit/support/mesh_edit_random_edits.h"
#include "tests/threed_mesh_edit/support/mesh_edit_tool_probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace KovaraGL;
using mesh_edit_edits::FreshBytes;
using mesh_edit_fixtures::MakeFlatGrid;
using mesh_edit_fixtures::PatchFault;
using mesh_edit_probe::MeasureTopology;
using mesh_edit_probe::ProbeInterface;
using Editor = K3DMeshEditor;
using Patch = K3DMeshEditor::Patch;
using Object = K3DMeshEditorObject;

namespace {

// The patch gets its grid before it joins the object. The returned pointer is for access only; the
// tests don't delete it.
Patch *AddGrid(Object &object, uint32_t W, uint32_t H, uint32_t flags = 0)
{
    Patch *pPatch = object.CreatePatch();
    MakeFlatGrid(*pPatch, W, H, flags);
    object.AddPatch(pPatch);
    return pPatch;
}

// Four 3 × 3 patches round a tube, each one's last column welded to the
// next one's first column.
void MakeSeamedTube(Object &object)
{
    for (uint32_t i = 0; i < 4; ++i)
    {
        Patch *pPatch = AddGrid(object, 3, 3);
        for (uint32_t l = 0; l < 3; ++l)
            for (uint32_t c = 0; c < 3; ++c)
            {
                // Columns are 45 degrees apart and a patch spans 90, so column 2 of patch 0 and
                // column 0 of patch 1 both lie at 2 × π / 4. The last seam joins 2π to 0, where
                // the sines agree only up to rounding.
                const double a = (i * 2 + c) * 3.14159265358979 / 4;
                pPatch->SetPosition(c, l, K3DFloatVector((float)std::cos(a), (float)std::sin(a), (float)l));
            }
    }
    for (uint32_t i = 0; i < 4; ++i)
        for (uint32_t l = 0; l < 3; ++l)
        {
            // One set per line keeps the welds of the three lines apart. Index 2 + l × 3 is the
            // last column and l × 3 the first, and the % 4 closes the ring from patch 3 back to
            // patch 0.
            K3DPatchPointSet pair;
            pair.Insert({object.GetPatchAt(i), 2 + l * 3});
            pair.Insert({object.GetPatchAt((i + 1) % 4), l * 3});
            // The qualified name calls the K3DMeshEditor function directly, whatever
            // K3DMeshEditorObject declares under that name.
            object.K3DMeshEditor::ShrinkPoints(pair, 0);
        }
}

void SelectColumn(Object &object, Patch *pPatch, uint32_t column)
{
    KSystem::KArray<Editor::PatchLine> lines;
    // Direction 1 means a column and direction 0 a line across the columns. The other selection
    // forms are derived from the lines afterwards, so the update call has to come second.
    lines.Add({1, column, pPatch});
    object.SetSelectLines(lines);
    object.UpdateSelectionFromLines();
}

// Exact comparison without a tolerance, for points that must land on the very same spot, such as
// both sides of a seam.
bool Equal(const K3DFloatVector &a, const K3DFloatVector &b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

} // namespace

TEST(MeshEditObjectLines, InsertionRecordsOfEdges)
{
    Object object;
    Patch *pPatch = AddGrid(object, 3, 4, Patch::flagLinesClosed | Patch::flagColumnsClosed);
    const struct
    {
        uint32_t a, b;
        bool ok;
        uint32_t direction, index;
        double ratio;
    } cases[] = {
        {1, 10, true, 0, 0, 0.75}, // line 0 to the last line of a closed patch
        {1, 4, true, 0, 1, 0.25},  {4, 5, true, 1, 2, 0.25}, {3, 5, true, 1, 0, 0.75}, // column 0 to the last column
        {0, 4, false, 0, 0, 0},    {0, 12, false, 0, 0, 0},
    };
    for (const auto &c : cases)
    {
        Object::LineInsertion record{};
        ASSERT_EQ(c.ok, Object::MakeLineInsertion(record, {c.a, c.b, pPatch}, 0.25)) << c.a << " " << c.b;
        if (!c.ok)
            continue;
        EXPECT_EQ(c.direction, record.direction) << c.a << " " << c.b;
        EXPECT_EQ(c.index, record.index) << c.a << " " << c.b;
        // Exact comparison is fine here because 0.25 and 0.75 have exact binary forms.
        EXPECT_EQ(c.ratio, record.ratio) << c.a << " " << c.b;
    }
}

TEST(MeshEditObjectLines, ACutRunsRoundASeamedTube)
{
    Object object;
    MakeSeamedTube(object);
    KSystem::KArray<Object::LineInsertion> list;
    ASSERT_TRUE(object.CollectLineInsertions(list, {1, 4, object.GetPatchAt(0)}, 0.25));
    ASSERT_EQ(4u, list.GetLength());
    for (uint32_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(1u, Object::CountPatchInsertions(list, object.GetPatchAt(i)));
        EXPECT_EQ(0u, list[i].direction);
        EXPECT_EQ(1u, list[i].index);
        EXPECT_EQ(0.25, list[i].ratio);
    }
    // The same edge again adds nothing.
    EXPECT_FALSE(object.CollectLineInsertions(list, {1, 4, object.GetPatchAt(0)}, 0.25));
    // A patch that has two records already is not entered again: the cut
    // reaches the other three patches only.
    KSystem::KArray<Object::LineInsertion> full;
    full.Add({1, 1, object.GetPatchAt(1), 0.5});
    full.Add({1, 2, object.GetPatchAt(1), 0.5});
    // With patch 1 blocked, patch 2 can be reached only the other way round, through patch 3. That
    // makes 2 old records and 3 new ones.
    ASSERT_TRUE(object.CollectLineInsertions(full, {1, 4, object.GetPatchAt(0)}, 0.25));
    EXPECT_EQ(5u, full.GetLength());
    EXPECT_EQ(2u, Object::CountPatchInsertions(full, object.GetPatchAt(1)));
    EXPECT_EQ(1u, Object::CountPatchInsertions(full, object.GetPatchAt(2)));

    KSystem::KArray<K3DFloatVector4> preview;
    object.PreviewLineInsertion(preview, list[0], false);
    ASSERT_EQ(3u, preview.GetLength());
    EXPECT_FLOAT_EQ(0.25f, preview[1].z);

    ProbeInterface probe(object);
    K3DPatchPointSet added;
    object.ApplyLineInsertions(added, list, &probe);
    // The cut makes 4 × 3 = 12 points, but neighbouring patches meet at four seams, which leaves
    // 12 - 4 = 8 separate places.
    EXPECT_EQ(8u, added.GetLength());
    // The four coinciding pairs at the seams, one weld each.
    EXPECT_EQ((std::vector<uint32_t>{2, 2, 2, 2}), probe.shrinks);
    object.Update(object.GetMeshParam());
    for (uint32_t i = 0; i < 4; ++i)
    {
        Patch *pPatch = object.GetPatchAt(i), *pNext = object.GetPatchAt((i + 1) % 4);
        ASSERT_EQ(4u, pPatch->GetLineCount());
        ASSERT_EQ("", PatchFault(*pPatch));
        EXPECT_FLOAT_EQ(0.25f, pPatch->GetPosition(1, 1).z);
        for (uint32_t l = 0; l < 4; ++l)
        {
            // The loop covers the inserted line as well as the three old ones. The column count is
            // still 3, so 2 + l × 3 and l × 3 still name the two sides of the seam, and they must
            // share both their position and a weld.
            EXPECT_TRUE(Equal(pPatch->GetPosition(2, l), pNext->GetPosition(0, l))) << i << " " << l;
            KSystem::KArray<Editor::PatchPoint> welded;
            ASSERT_TRUE(object.CollectWeldedPoints(welded, {pPatch, 2 + l * 3})) << i << " " << l;
            EXPECT_GE(welded.Find({pNext, l * 3}), 0) << i << " " << l;
        }
    }
}

TEST(MeshEditObjectLines, LaterInsertionsOfOnePatchMoveUp)
{
    Object object;
    Patch *pPatch = AddGrid(object, 2, 4);
    KSystem::KArray<Object::LineInsertion> list;
    list.Add({0, 1, pPatch, 0.5});
    list.Add({0, 2, pPatch, 0.5});
    ProbeInterface probe(object);
    K3DPatchPointSet added;
    object.ApplyLineInsertions(added, list, &probe);
    EXPECT_EQ((std::vector<std::string>{"line 1 0.500000", "line 3 0.500000"}), probe.calls);
    const float ys[6] = {0, 0.5f, 1, 1.5f, 2, 3};
    for (uint32_t l = 0; l < 6; ++l)
        EXPECT_EQ(ys[l], pPatch->GetPosition(1, l).y) << l;
    K3DPatchPointSet expected;
    for (uint32_t p : {2u, 3u, 6u, 7u})
        expected.Insert({pPatch, p});
    EXPECT_TRUE(mesh_edit_fixtures::SameArray(expected, added));
    // Nothing coincides here: no weld.
    EXPECT_TRUE(probe.shrinks.empty());
}

TEST(MeshEditObjectLines, MergingLinesAveragesThemIntoTheFirst)
{
    Object object;
    Patch *pPatch = AddGrid(object, 2, 7);
    pPatch->SetColors(0, 1, 0xFFFF0000u, 0);
    pPatch->SetColors(0, 3, 0xFFFFFF00u, 0);
    pPatch->SetColors(0, 5, 0, 0);
    ProbeInterface probe(object);
    KSystem::KArray<Editor::PatchLine> lines;
    for (uint32_t l : {5u, 1u, 3u})
        lines.Add({0, l, pPatch});
    object.MergeLines(lines, &probe);
    EXPECT_EQ((std::vector<std::string>{"remove line 5", "remove line 3"}), probe.calls);
    ASSERT_EQ(5u, pPatch->GetLineCount());
    EXPECT_FLOAT_EQ(3.0f, pPatch->GetPosition(1, 1).y);
    EXPECT_FLOAT_EQ(4.0f, pPatch->GetPosition(1, 3).y);
    // 256 / 3 + 1 = 86: each channel (c × 86) >> 8, summed and clamped.
    EXPECT_EQ(0xAAAA5500u, pPatch->GetColors(0, 1).color);
    ASSERT_EQ(1u, object.GetSelectLines().GetLength());
    EXPECT_EQ(1u, object.GetSelectLines()[0].index);

    Object two;
    Patch *pTwo = AddGrid(two, 2, 3);
    pTwo->SetColors(0, 0, 0xFFFF0000u, 0);
    pTwo->SetColors(0, 1, 0xFFFFFF00u, 0);
    KSystem::KArray<Editor::PatchLine> pair;
    pair.Add({0, 0, pTwo});
    pair.Add({0, 1, pTwo});
    ProbeInterface twoProbe(two);
    two.MergeLines(pair, &twoProbe);
    // For two lines the weight is 256 / 2 + 1 = 129, and a full channel gives (255 × 129) >> 8 =
    // 128. Red sums to 256 and has to be clamped to 255, or it would spill out of its byte; green
    // stays at 128 = 0x80.
    EXPECT_EQ(0xFFFF8000u, pTwo->GetColors(0, 0).color);
}

TEST(MeshEditObjectLines, WeldingTwoColumnsPointByPoint)
{
    for (bool bExclude : {false, true})
    {
        Object object;
        Patch *pPatch = AddGrid(object, 3, 3);
        K3DPatchPointSet excluded;
        if (bExclude)
            excluded.Insert({pPatch, 3});
        ProbeInterface probe(object);
        object.WeldLines({1, 0, pPatch}, {1, 1, pPatch}, 0, true, excluded, &probe);
        for (uint32_t l = 0; l < 3; ++l)
        {
            // Points of one weld share a nonzero value, and 0 means not welded. Comparing a with b
            // alone would take two free points for a weld.
            const uint32_t a = pPatch->GetDegenerateValue(l * 3), b = pPatch->GetDegenerateValue(1 + l * 3);
            const bool bWelded = !(bExclude && l == 1);
            EXPECT_EQ(bWelded, a != 0 && a == b) << bExclude << " " << l;
            // The faces of column 0 lie between the two welded columns and are switched off, while
            // those of column 1 keep their byte.
            EXPECT_EQ(0, pPatch->GetFaceByte(l * 3)) << l;
            EXPECT_EQ(1, pPatch->GetFaceByte(1 + l * 3)) << l;
        }
        // One notice covers the whole weld, however many face bytes it changes.
        EXPECT_EQ(1, probe.faceNotices);
        KSystem::KArray<Editor::PatchLine> lines;
        lines.Add({1, 0, pPatch});
        lines.Add({1, 1, pPatch});
        // A single pair without a weld is enough for the line list to count as not welded.
        EXPECT_EQ(!bExclude, object.IsLineListWelded(lines));
        EXPECT_EQ(2u, object.GetSelectLines().GetLength());
    }
}

TEST(MeshEditObjectLines, RemovingAndReversingLines)
{
    Object object;
    Patch *pPatch = AddGrid(object, 2, 5);
    ProbeInterface probe(object);
    KSystem::KArray<Patch *> patches;
    patches.Add(pPatch);
    // The null entry must be skipped: the expected calls hold nothing but the swaps of the real
    // patch.
    patches.Add(nullptr);
    object.ReversePatchLines(patches, &probe);
    EXPECT_EQ((std::vector<std::string>{"swap 0 4", "swap 1 3"}), probe.calls);
    EXPECT_EQ(4.0f, pPatch->GetPosition(0, 0).y);
    EXPECT_EQ(2.0f, pPatch->GetPosition(0, 2).y);

    probe.calls.clear();
    K3DPatchLineSet lines;
    lines.Insert({0, 3, pPatch});
    lines.Insert({0, 1, pPatch});
    object.RemoveLines(lines, &probe);
    EXPECT_EQ((std::vector<std::string>{"remove line 3", "remove line 1"}), probe.calls);
    EXPECT_EQ(3u, pPatch->GetLineCount());
}

TEST(MeshEditObjectRip, RippingAColumnOpen)
{
    // A ratio of 1 puts the new column right on the ripped one, at x = 2. The old column moves to
    // index 3, and the two slide to x = 1 and x = 3. With a second new column, index 3 stays in
    // the middle and columns 2 and 4 slide. Column 0 has no neighbour on its left, so one side
    // alone moves.
    const struct
    {
        uint32_t column;
        bool bSecond;
        std::vector<std::string> calls;
        // Per line: the slides' point columns and target x (as in the
        // grid before the rip).
        std::vector<std::pair<uint32_t, float>> slides;
    } cases[] = {
        {2, false, {"column 2 1.000000"}, {{2, 1.0f}, {3, 3.0f}}},
        {2, true, {"column 2 1.000000", "column 2 1.000000"}, {{2, 1.0f}, {4, 3.0f}}},
        {0, false, {"column 0 1.000000"}, {{1, 1.0f}}},
    };
    for (const auto &c : cases)
    {
        Object object;
        Patch *pPatch = AddGrid(object, 5, 3);
        SelectColumn(object, pPatch, c.column);
        ProbeInterface probe(object);
        KSystem::KArray<Object::PointSlide> slides;
        K3DSelectPointSet moved;
        object.RipLine(slides, moved, c.bSecond, false, &probe);
        EXPECT_EQ(c.calls, probe.calls) << c.column;
        ASSERT_EQ(c.slides.size() * 3, slides.GetLength()) << c.column;
        // The column count is read after the rip, because the new columns have widened the lines:
        // 6 or 7 points instead of 5.
        const uint32_t C = pPatch->GetColumnCount();
        for (uint32_t m = 0; m < 3; ++m)
            for (size_t k = 0; k < c.slides.size(); ++k)
            {
                // Slides come line by line, and within a line in the order of the table.
                const Object::PointSlide &s = slides[m * (uint32_t)c.slides.size() + (uint32_t)k];
                EXPECT_EQ(c.slides[k].first + m * C, s.index) << c.column << " " << m;
                EXPECT_EQ((float)c.column, s.start.x);
                EXPECT_EQ(c.slides[k].second, s.end.x) << c.column << " " << m;
            }
        EXPECT_EQ(slides.GetLength(), moved.GetLength());
        EXPECT_EQ(moved.GetLength(), object.GetSelectPoints().GetLength());
        // The whole column was selected, so no split pair has to be joined again.
        EXPECT_TRUE(probe.shrinks.empty());
    }
}

TEST(MeshEditObjectRip, UnselectedPointsAreWeldedBack)
{
    Object object;
    Patch *pPatch = AddGrid(object, 5, 3);
    K3DSelectPointSet points;
    points.Insert({pPatch, 2, 1.0f});
    points.Insert({pPatch, 7, 1.0f});
    object.SetSelectPoints(points);
    object.UpdateSelectionFromPoints();
    ProbeInterface probe(object);
    KSystem::KArray<Object::PointSlide> slides;
    K3DSelectPointSet moved;
    object.RipLine(slides, moved, false, false, &probe);
    EXPECT_EQ((std::vector<std::string>{"column 2 1.000000"}), probe.calls);
    EXPECT_EQ(4u, slides.GetLength());
    ASSERT_EQ((std::vector<uint32_t>{2}), probe.shrinks);
    const uint32_t a = pPatch->GetDegenerateValue(pPatch->PointIndex(2, 2));
    EXPECT_NE(0u, a);
    EXPECT_EQ(a, pPatch->GetDegenerateValue(pPatch->PointIndex(3, 2)));
    EXPECT_EQ(0u, pPatch->GetDegenerateValue(pPatch->PointIndex(2, 0)));

    // Slides stop at their ends, a zero distance stays, points welded to a
    // moved point move with it.
    const Object::PointSlide first = slides[0];
    object.SlidePoints(slides, moved, &probe, 0.0);
    EXPECT_TRUE(Equal(first.start, pPatch->GetPosition(first.index)));
    object.SlidePoints(slides, moved, &probe, 0.25);
    EXPECT_FLOAT_EQ(first.start.x - 0.25f, pPatch->GetPosition(first.index).x);
    object.SlidePoints(slides, moved, &probe, 10.0);
    EXPECT_TRUE(Equal(first.end, pPatch->GetPosition(first.index)));
    KSystem::KArray<Object::PointSlide> welded;
    welded.Add({pPatch, pPatch->PointIndex(2, 2), pPatch->GetPosition(2, 2), K3DFloatVector(2, 2, 1)});
    object.SlidePoints(welded, moved, nullptr, 0.5);
    EXPECT_EQ(0.5f, pPatch->GetPosition(3, 2).z);
}

TEST(MeshEditObjectRip, ARipOpensOneMoreBoundaryLoop)
{
    for (bool bSecond : {false, true})
    {
        Object object;
        Patch *pPatch = AddGrid(object, 6, 4);
        object.Update(object.GetMeshParam());
        const mesh_edit_probe::Topology before = MeasureTopology(object);
        // A flat open grid has its outline as the one boundary loop, so the count has to reach 2
        // after the rip, whether one column is added or two.
        EXPECT_EQ(1, before.boundaryLoops);
        SelectColumn(object, pPatch, 2);
        ProbeInterface probe(object);
        KSystem::KArray<Object::PointSlide> slides;
        K3DSelectPointSet moved;
        object.RipLine(slides, moved, bSecond, true, &probe);
        // Right after the rip the split points still lie on the same spot. The slides draw them
        // apart before the topology is measured.
        object.SlidePoints(slides, moved, &probe, 0.3);
        object.Update(object.GetMeshParam());
        const mesh_edit_probe::Topology after = MeasureTopology(object);
        EXPECT_EQ(before.boundaryLoops + 1, after.boundaryLoops) << bSecond;
        EXPECT_EQ(0, after.overusedEdges);
        EXPECT_EQ(0, after.dangling);
        EXPECT_EQ("", PatchFault(*pPatch));
    }
}

TEST(MeshEditObjectRip, FaceByteEdits)
{
    Object object;
    Patch *pPatch = AddGrid(object, 3, 3);
    pPatch->SetFaceByte(1, 0);
    pPatch->SetFaceByte(3, 255);
    K3DPatchFaceSet faces;
    // Face 40 lies beyond the nine faces of the patch. It stays in the set for all four edits and
    // must leave the patch sound.
    for (uint32_t f : {0u, 1u, 3u, 40u})
        faces.Insert({pPatch, f});
    ProbeInterface probe(object);
    object.FlipFaces(faces, &probe);
    // Flipping negates the byte: 1 becomes 255 and 255 becomes 1, while a hidden face stays 0 and
    // doesn't reappear.
    EXPECT_EQ(255, pPatch->GetFaceByte(0));
    EXPECT_EQ(0, pPatch->GetFaceByte(1));
    EXPECT_EQ(1, pPatch->GetFaceByte(3));
    const uint8_t shift = pPatch->GetFaceShift(3);
    object.ToggleFaceDiagonals(faces, &probe);
    EXPECT_NE(shift, pPatch->GetFaceShift(3));
    // Toggling twice brings the first shift back. The second call has no interface, so the change
    // must not depend on one.
    object.ToggleFaceDiagonals(faces, nullptr);
    EXPECT_EQ(shift, pPatch->GetFaceShift(3));
    object.HideFaces(faces, &probe);
    EXPECT_EQ(0, pPatch->GetFaceByte(0));
    EXPECT_EQ(0, pPatch->GetFaceByte(3));
    // Flip, toggle and hide each send one notice for the whole set; the toggle without an
    // interface isn't counted.
    EXPECT_EQ(3, probe.faceNotices);
    EXPECT_EQ("", PatchFault(*pPatch));
}

TEST(MeshEditObjectTools, LinkedModelsRepeatEveryTool)
{
    for (int tool = 0; tool < 14; ++tool)
    {
        mesh_edit_link::OwnerItem item;
        auto *pMirror = new mesh_edit_probe::MirrorController;
        item.AddController(pMirror);
        Object &object = item.object;
        // The line cut gets the seamed tube so that the mirror also has to repeat insertions in
        // several patches and the welds between them.
        if (tool == 4)
            MakeSeamedTube(object);
        else
        {
            AddGrid(object, 5, 4);
            AddGrid(object, 3, 3);
        }
        // Both models start out equal. From here on the mirror is changed only through the item
        // passed to the tools, so an edit that bypasses the interface shows up as a difference.
        pMirror->object.CopyFrom(object);
        Patch *pPatch = object.GetPatchAt(0);
        KSystem::KArray<Editor::PatchLine> lines;
        lines.Add({1, 1, pPatch});
        lines.Add({1, 3, pPatch});
        K3DPatchFaceSet faces;
        faces.Insert({pPatch, 1});
        faces.Insert({pPatch, 6});
        if (tool <= 3)
        {
            K3DMeshEditorObject::UVProjection p{};
            // Tools 0 to 3 use projection methods 1, 3, 4 and 5, and the odd ones also set the
            // packing flag.
            p.m_nMethod = tool == 0 ? 1 : tool + 2;
            p.m_bPackAreas = (uint8_t)(tool % 2);
            object.ProjectUV(p, &item);
        }
        else if (tool == 4)
        {
            KSystem::KArray<Object::LineInsertion> list;
            object.CollectLineInsertions(list, {1, 4, pPatch}, 0.3);
            K3DPatchPointSet added;
            object.ApplyLineInsertions(added, list, &item);
        }
        else if (tool == 5)
            object.MergeLines(lines, &item);
        else if (tool == 6)
            object.WeldLines(lines[0], lines[1], 0, true, K3DPatchPointSet(), &item);
        else if (tool == 7)
            object.RemoveLines(lines, &item);
        else if (tool == 8)
        {
            KSystem::KArray<Patch *> patches;
            patches.Add(pPatch);
            object.ReversePatchLines(patches, &item);
        }
        else if (tool == 9 || tool == 10)
        {
            // RipLine isn't told which line to open. It works from the selection, so the column
            // must be selected first.
            SelectColumn(object, pPatch, 2);
            KSystem::KArray<Object::PointSlide> slides;
            K3DSelectPointSet moved;
            object.RipLine(slides, moved, tool == 10, tool == 10, &item);
            object.SlidePoints(slides, moved, &item, 0.4);
        }
        else if (tool == 11)
            object.FlipFaces(faces, &item);
        else if (tool == 12)
            object.HideFaces(faces, &item);
        else
            object.ToggleFaceDiagonals(faces, &item);
        EXPECT_EQ(FreshBytes(object), FreshBytes(pMirror->object))
            << tool << " " << mesh_edit_models::ModelDifference(object, pMirror->object);
    }
}

namespace {

// A random selection on the patch: some points, one line, one edge or
// some faces, with the other forms derived.
void SelectAtRandom(Object &object, Patch *pPatch, std::mt19937 &r)
{
    const uint32_t C = pPatch->GetColumnCount(), L = pPatch->GetLineCount();
    const uint32_t P = pPatch->GetPointCount();
    // The old selection goes first, so the cases below that find the patch too small leave nothing
    // selected. The early return keeps the point count out of a division by zero.
    object.ClearSelection();
    if (P == 0)
        return;
    switch (r() % 4)
    {
    case 0: {
        K3DSelectPointSet points;
        for (uint32_t i = 0, n = 1 + r() % 6; i < n; ++i)
            points.Insert({pPatch, (uint32_t)(r() % P), 1.0f});
        object.SetSelectPoints(points);
        object.UpdateSelectionFromPoints();
        break;
    }
    case 1:
        if (C > 0 && L > 0)
        {
            KSystem::KArray<Editor::PatchLine> lines;
            const int32_t direction = (int32_t)(r() % 2);
            // The index is drawn from the columns for direction 1 and from the lines for direction
            // 0, so it is always in range.
            lines.Add({direction, (uint32_t)(r() % (direction == 1 ? C : L)), pPatch});
            object.SetSelectLines(lines);
            object.UpdateSelectionFromLines();
        }
        break;
    case 2:
        if (C > 1 && L > 1)
        {
            // Stopping one short of the last column and line keeps both possible second ends, a +
            // 1 and a + C, inside the grid.
            const uint32_t c = r() % (C - 1), l = r() % (L - 1);
            KSystem::KArray<Editor::PatchEdge> edges;
            const uint32_t a = pPatch->PointIndex(c, l);
            edges.Add({a, r() % 2 == 0 ? a + 1 : a + C, pPatch});
            object.SetSelectEdges(edges);
            object.UpdateSelectionFromEdges();
        }
        break;
    default: {
        KSystem::KArray<Editor::PatchFace> faces;
        // The face count is tested in the loop condition, before the remainder is taken, so a
        // patch without faces gives an empty list.
        for (uint32_t i = 0, n = 1 + r() % 4; i < n && pPatch->GetFaceCount() > 0; ++i)
            faces.Add({pPatch, (uint32_t)(r() % pPatch->GetFaceCount())});
        object.SetSelectFaces(faces);
        object.UpdateSelectionFromFaces();
        break;
    }
    }
}

// Returns the first point whose texture coordinates are infinite or not a number, or an empty
// string when there is none, so the caller can compare with "" and get the place in the message.
std::string UVFault(const Editor &model)
{
    for (uint32_t i = 0; i < model.GetPatchCount(); ++i)
    {
        const Patch *pPatch = model.GetPatchAt(i);
        for (uint32_t p = 0; p < pPatch->GetPointCount(); ++p)
            if (!std::isfinite(pPatch->GetUV(p).u) || !std::isfinite(pPatch->GetUV(p).v))
                return "patch " + std::to_string(i) + " point " + std::to_string(p) + ": texture coordinates";
    }
    return std::string();
}

} // namespace

TEST(MeshEditObjectTools, RandomToolSequencesKeepTheModelSound)
{
    for (uint32_t seed = 1; seed <= 150; ++seed)
    {
        mesh_edit_link::OwnerItem item;
        auto *pMirror = new mesh_edit_probe::MirrorController;
        item.AddController(pMirror);
        Object &object = item.object;
        mesh_edit_models::MakeModel(object, seed);
        pMirror->object.CopyFrom(object);
        // The tool choices come from a generator seeded by the model's own number, so the seed in
        // a failure message is enough to repeat the run.
        std::mt19937 r(seed * 31u);
        for (int step = 0; step < 12; ++step)
        {
            Patch *pPatch = object.GetPatchAt(r() % object.GetPatchCount());
            // Sizes are read again at each step because earlier tools may have added or removed
            // lines. When a tool's size condition fails, the step changes nothing but the checks
            // still run.
            const uint32_t C = pPatch->GetColumnCount(), L = pPatch->GetLineCount();
            SelectAtRandom(object, pPatch, r);
            const int tool = (int)(r() % 10);
            if (tool == 0)
            {
                Object::UVProjection p{};
                p.m_nMethod = (int)(r() % 6);
                p.m_nAxis = (int)(r() % 3);
                p.m_bPackAreas = (uint8_t)(r() % 2);
                p.m_bSelectedOnly = (uint8_t)(r() % 2);
                p.m_bFindPoles = (uint8_t)(r() % 2);
                object.ProjectUV(p, &item);
            }
            else if (tool == 1 && C > 1 && L > 1)
            {
                const uint32_t a = pPatch->PointIndex(r() % (C - 1), r() % (L - 1));
                KSystem::KArray<Object::LineInsertion> list;
                // The ratio is one of 0, 0.25, 0.5, 0.75 and 1, so some cuts fall exactly on an
                // existing line.
                object.CollectLineInsertions(list, {a, r() % 2 == 0 ? a + 1 : a + C, pPatch}, (r() % 5) / 4.0);
                K3DPatchPointSet added;
                object.ApplyLineInsertions(added, list, &item);
            }
            else if ((tool == 2 || tool == 3 || tool == 4) && C > 0 && L > 0)
            {
                const int32_t direction = (int32_t)(r() % 2);
                const uint32_t n = direction == 1 ? C : L;
                KSystem::KArray<Editor::PatchLine> lines;
                // The condition draws anew on each pass for a merge, but that matters only at i =
                // 2, so the list gets two or three lines. The draws are independent and may name
                // the same line twice.
                for (uint32_t i = 0; i < 2 + (tool == 2 ? r() % 2 : 0); ++i)
                    lines.Add({direction, (uint32_t)(r() % n), pPatch});
                if (tool == 2)
                    object.MergeLines(lines, &item);
                else if (tool == 3)
                    object.WeldLines(lines[0], lines[1], r() % 2, r() % 2 == 0, K3DPatchPointSet(), &item);
                else if (n > 2)
                {
                    lines.RemoveAt(1);
                    object.RemoveLines(lines, &item);
                }
            }
            else if (tool == 5)
            {
                KSystem::KArray<Patch *> patches;
                patches.Add(pPatch);
                object.ReversePatchLines(patches, &item);
            }
            else if (tool == 6)
            {
                KSystem::KArray<Object::PointSlide> slides;
                K3DSelectPointSet moved;
                object.RipLine(slides, moved, r() % 2 == 0, r() % 2 == 0, &item);
                // The distance is 0, 0.3, 0.6 or 0.9, so points may also stay lying on each other
                // after a rip.
                object.SlidePoints(slides, moved, &item, (r() % 4) * 0.3);
            }
            else if (tool >= 7)
            {
                // The faces are copied into a set of their own, apart from the object's selection.
                // The set may be empty, and the tool must cope with that.
                K3DPatchFaceSet faces(object.GetSelectFaces());
                if (tool == 7)
                    object.FlipFaces(faces, &item);
                else if (tool == 8)
                    object.HideFaces(faces, &item);
                else
                    object.ToggleFaceDiagonals(faces, &item);
            }
            // A fault ends the test here, since further steps would only build on a damaged model.
            // The seed, step and tool number in the message show where it broke.
            ASSERT_EQ("", mesh_edit_fixtures::EditorFault(object)) << seed << " " << step << " " << tool;
            ASSERT_TRUE(object.ValidateAllDegenerateSets()) << seed << " " << step << " " << tool;
            ASSERT_EQ("", UVFault(object)) << seed << " " << step << " " << tool;
            ASSERT_EQ(0, MeasureTopology(object).dangling) << seed << " " << step << " " << tool;
            ASSERT_EQ(FreshBytes(object), FreshBytes(pMirror->object))
                << seed << " " << step << " " << tool << " "
                << mesh_edit_models::ModelDifference(object, pMirror->object);
        }
    }
}
