// Grid edits by whole lines and columns: sizing, insertion at a ratio with
// the welds along and across the new line, removal and exchange.
#include "tests/support/threed_mesh_edit/mesh_edit_fixtures.h"

#include <gtest/gtest.h>
#include <cstring>
#include <vector>

using namespace KovaraGL;
using mesh_edit_fixtures::MakeGrid;
using mesh_edit_fixtures::PatchFault;
using Patch = K3DMeshEditor::Patch;

namespace {

// Makes one set of the listed points. The vector is there because MakeDegenerateSet takes a
// pointer and a count.
void Weld(Patch &patch, std::initializer_list<uint32_t> points)
{
    const std::vector<uint32_t> list(points);
    patch.MakeDegenerateSet(0, list.data(), (uint32_t)list.size());
}

} // namespace

TEST(MeshEditGrid, SetSizeGivesDefaultPointsAndFrontFaces)
{
    Patch patch(nullptr);
    patch.SetSize(3, 2);
    ASSERT_EQ(6u, patch.GetPointCount());
    // The face map has one entry per grid point, not per cell. Of the 6 entries only (3 - 1) * (2
    // - 1) = 2 are valid faces on this open grid.
    ASSERT_EQ(6u, patch.m_faceMap.GetLength());
    for (uint32_t p = 0; p < 6; ++p)
    {
        EXPECT_EQ(0xFFFFFFFFu, patch.GetColors(p).color);
        EXPECT_EQ(0u, patch.GetColors(p).color2);
        EXPECT_EQ(0.0f, patch.GetPosition(p).x + patch.GetNormal(p).y + patch.GetUV(p).u);
        EXPECT_EQ(1, patch.GetFaceByte(p));
    }
    uint32_t nValid = 0;
    for (uint32_t f = 0; f < 6; ++f)
        nValid += patch.IsValidFace(f) ? 1 : 0;
    EXPECT_EQ(2u, nValid);
    // Extra points stay behind the new grid; triangles on grid points go.
    const K3DFloatVector extra(7, 7, 7);
    patch.InsertExtraPoints(0, &extra, 1);
    // Index 6 is the extra point, the first index after the 3 * 2 grid points. The first triangle
    // also uses grid points 0 and 1, so resizing drops it.
    const uint32_t onGrid[] = {0, 1, 6}, offGrid[] = {6, 6, 6};
    patch.InsertExtraTriangle(0, 1, onGrid);
    patch.InsertExtraTriangle(1, 1, offGrid);
    // The grid shrinks to 4 points, so the extra point moves from index 6 to 4 and the surviving
    // triangle's corners must follow it.
    patch.SetSize(2, 2);
    EXPECT_EQ(5u, patch.GetPointCount());
    EXPECT_EQ(7.0f, patch.GetPosition(4).x);
    ASSERT_EQ(1u, patch.GetExtraTriangleCount());
    uint32_t corners[3];
    patch.GetExtraTriangle(0, corners);
    EXPECT_EQ(4u, corners[0]);
    EXPECT_EQ("", PatchFault(patch));
}

TEST(MeshEditGrid, InsertedLinesInterpolateAndWrap)
{
    struct Case
    {
        const char *name;
        uint32_t lines, at;
        float t;
        uint32_t prev, next;
    } cases[] = {
        {"after the last line, next wraps to line 0", 3, 3, 0.5f, 2, 0},
        {"before line 0, prev is the old last line", 4, 0, 0.25f, 4, 1},
        {"in the middle", 3, 1, 0.75f, 0, 2},
    };
    for (const Case &c : cases)
    {
        Patch patch(nullptr);
        MakeGrid(patch, 2, c.lines, 0, 1);
        Patch before(nullptr);
        before.CopyFrom(patch);
        patch.InsertLine(c.at, c.t);
        ASSERT_EQ(c.lines + 1, patch.GetLineCount()) << c.name;
        EXPECT_EQ("", PatchFault(patch)) << c.name;
        for (uint32_t col = 0; col < 2; ++col)
        {
            const uint32_t n = patch.PointIndex(col, c.at), a = patch.PointIndex(col, c.prev),
                           b = patch.PointIndex(col, c.next);
            EXPECT_FLOAT_EQ(patch.GetPosition(a).x * (1 - c.t) + patch.GetPosition(b).x * c.t, patch.GetPosition(n).x)
                << c.name;
            EXPECT_FLOAT_EQ(patch.GetWeight(a, 0) * (1 - c.t) + patch.GetWeight(b, 0) * c.t, patch.GetWeight(n, 0))
                << c.name;
            EXPECT_EQ(0.0f, patch.GetNormal(n).x);
        }
    }
    // The new last row copies the face bytes of the row before it.
    Patch patch(nullptr);
    MakeGrid(patch, 2, 3);
    patch.SetFaceByte(0, 2, 0xFF);
    patch.InsertLine(3, 0.5f);
    EXPECT_EQ(0xFF, patch.GetFaceByte(0, 3));
    EXPECT_EQ(1, patch.GetFaceByte(1, 3));
    // W = 0, or a line past H + 0, changes nothing.
    Patch empty(nullptr);
    // The line count is set directly to get lines without any columns. InsertLine must then leave
    // the count alone.
    empty.m_nLines = 2;
    empty.InsertLine(0, 0.5f);
    EXPECT_EQ(2u, empty.GetLineCount());
    // Inserting at the count itself appends, as above; one past it, 5 for four lines, is the first
    // index refused.
    patch.InsertLine(patch.GetLineCount() + 1, 0.5f);
    EXPECT_EQ(4u, patch.GetLineCount());
}

TEST(MeshEditGrid, ColoursMixWithTruncatedHalves)
{
    Patch patch(nullptr);
    MakeGrid(patch, 1, 2);
    patch.SetColors(0, 0xFF000010, 0x00000010);
    patch.SetColors(1, 0xFF000000, 0x00000000);
    patch.InsertLine(1, 0.5f);
    // Each half is truncated before the sum: 0xFF * 0.5 is 127.5, cut to 127, and 127 + 127 = 254
    // = 0xFE. Rounding the sum instead would give 0xFF. The low byte is 8 + 0 = 8.
    EXPECT_EQ(0xFE000008u, patch.GetColors(1).color);
    EXPECT_EQ(0x00000008u, patch.GetColors(1).color2);
}

TEST(MeshEditGrid, InsertedLinesAndColumnsJoinTheirWelds)
{
    // Column 0 and column 3 welded line by line, as a closed sphere's seam.
    Patch sphere(nullptr);
    MakeGrid(sphere, 4, 3, Patch::flagColumnsClosed);
    for (uint32_t l = 0; l < 3; ++l)
        Weld(sphere, {sphere.PointIndex(0, l), sphere.PointIndex(3, l)});
    // The new line lies between two lines whose ends are welded, so its own ends need a weld too.
    // That is a new set, not a place in a neighbour's: 3 + 1 = 4 sets.
    sphere.InsertLine(1, 0.5f);
    // Checked against zero first, since two unwelded points would also compare equal.
    EXPECT_NE(0u, sphere.GetDegenerateValue(sphere.PointIndex(0, 1)));
    EXPECT_EQ(sphere.GetDegenerateValue(sphere.PointIndex(0, 1)), sphere.GetDegenerateValue(sphere.PointIndex(3, 1)));
    EXPECT_EQ("", PatchFault(sphere));
    EXPECT_EQ(4u, sphere.m_degenerateSets.GetSetCount());

    // A pole welded along a column: the new point between two members joins.
    Patch pole(nullptr);
    MakeGrid(pole, 2, 3);
    // In a grid two points wide, 0, 2 and 4 are column 0. The point inserted between 0 and 2 joins
    // their set, taking it from 3 to 4 members, while the new point in column 1 stays free.
    Weld(pole, {0, 2, 4});
    pole.InsertLine(1, 0.5f);
    EXPECT_EQ(1u, pole.m_degenerateSets.GetSetCount());
    EXPECT_EQ(4u, pole.m_degenerateSets.entries[0].count);
    EXPECT_EQ(1u, pole.GetDegenerateValue(pole.PointIndex(0, 1)));
    EXPECT_EQ(0u, pole.GetDegenerateValue(pole.PointIndex(1, 1)));
    EXPECT_EQ("", PatchFault(pole));

    // The transposed cases through InsertColumn.
    Patch rows(nullptr);
    MakeGrid(rows, 3, 2, 0, 1);
    Weld(rows, {0, 1, 2});
    // The new column takes its face byte from the column it pushes right, so 0xFF shows up at the
    // insertion index; column 0 still has 1.
    rows.SetFaceByte(1, 0, 0xFF);
    rows.InsertColumn(1, 0.25f);
    EXPECT_EQ(4u, rows.GetColumnCount());
    EXPECT_EQ(8u, rows.GetPointCount());
    EXPECT_FLOAT_EQ(0.25f, rows.GetPosition(1, 0).x);
    EXPECT_FLOAT_EQ(0.25f, rows.GetWeight(rows.PointIndex(1, 0), 0));
    EXPECT_FLOAT_EQ(3.25f, rows.GetPosition(1, 1).x);
    EXPECT_EQ(0xFF, rows.GetFaceByte(1, 0));
    EXPECT_EQ(1u, rows.GetDegenerateValue(rows.PointIndex(1, 0)));
    EXPECT_EQ(0u, rows.GetDegenerateValue(rows.PointIndex(1, 1)));
    EXPECT_EQ("", PatchFault(rows));
    Patch flat(nullptr);
    flat.m_nColumns = 2;
    flat.InsertColumn(0, 0.5f);
    EXPECT_EQ(2u, flat.GetColumnCount());
}

TEST(MeshEditGrid, RemovedLinesAndColumnsCleanUpTheirSets)
{
    Patch patch(nullptr);
    MakeGrid(patch, 2, 3);
    Weld(patch, {0, 2, 4});
    // Index 3 equals the line count, so nothing is removed.
    patch.RemoveLine(3);
    EXPECT_EQ(3u, patch.GetLineCount());
    // Old point 2 leaves the set and old point 4 becomes point 2, so the members go from 0, 2, 4
    // to 0, 2. The x of 4 shows that the data moved along with the index.
    patch.RemoveLine(1);
    ASSERT_EQ(2u, patch.GetLineCount());
    ASSERT_EQ(1u, patch.m_degenerateSets.GetSetCount());
    EXPECT_EQ(2u, patch.m_degenerateSets.entries[0].count);
    EXPECT_EQ(2u, patch.m_degenerateSets.members[1]);
    EXPECT_EQ(4.0f, patch.GetPosition(0, 1).x);
    EXPECT_EQ("", PatchFault(patch));
    // This leaves the set with one member, so the set goes and the remaining point's value must
    // return to 0.
    patch.RemoveLine(0);
    EXPECT_EQ(1u, patch.GetLineCount());
    EXPECT_EQ(0u, patch.m_degenerateSets.GetSetCount());
    EXPECT_EQ(0u, patch.GetDegenerateValue(0));
    // The last line cannot be removed.
    patch.RemoveLine(0);
    EXPECT_EQ(1u, patch.GetLineCount());

    // A column under an extra triangle on its first line, removed after the
    // column's later lines: the triangle goes with its own face.
    Patch columns(nullptr);
    MakeGrid(columns, 3, 2);
    // Removing column 1 of three takes points 1 and 4, and the others close up: 2 becomes 1, 3
    // becomes 2 and 5 becomes 3. The kept triangle 0, 2, 5 must therefore read 0, 1, 3.
    const uint32_t kept[] = {0, 2, 5}, dropped[] = {1, 3, 5};
    columns.InsertExtraTriangle(0, 0xFF, dropped);
    columns.InsertExtraTriangle(1, 1, kept);
    columns.SetFaceByte(2, 1, 0);
    columns.RemoveColumn(1);
    EXPECT_EQ(2u, columns.GetColumnCount());
    ASSERT_EQ(1u, columns.GetExtraTriangleCount());
    // Bytes of extra triangles follow those of the grid. Reading 1 here shows that the dropped
    // triangle took its own 0xFF with it.
    EXPECT_EQ(1, columns.GetFaceByte(columns.GetGridPointCount()));
    EXPECT_EQ(0, columns.GetFaceByte(1, 1));
    uint32_t corners[3];
    columns.GetExtraTriangle(0, corners);
    EXPECT_EQ(1u, corners[1]);
    EXPECT_EQ(3u, corners[2]);
    EXPECT_EQ("", PatchFault(columns));
}

TEST(MeshEditGrid, SwappedLinesCarryAllTheirData)
{
    Patch patch(nullptr);
    MakeGrid(patch, 2, 4, 0, 2);
    K3DMeshEditor::SeamList seams;
    patch.m_pSeams = &seams;
    const K3DMeshEditor::PatchPoint seamPoint[] = {{&patch, patch.PointIndex(1, 1)}};
    seams.AddSeam(0, seamPoint, 1);
    Weld(patch, {patch.PointIndex(0, 1), patch.PointIndex(1, 2)});
    for (uint32_t l = 0; l < 4; ++l)
        patch.SetFaceByte(0, l, (uint8_t)(10 + l));
    Patch original(nullptr);
    original.CopyFrom(patch);
    // The lines are passed in descending order, which must work like the ascending call further
    // down.
    patch.SwapLine(3, 1);
    EXPECT_EQ(original.GetPosition(0, 3).x, patch.GetPosition(0, 1).x);
    EXPECT_EQ(original.GetWeight(patch.PointIndex(1, 1), 1), patch.GetWeight(patch.PointIndex(1, 3), 1));
    EXPECT_EQ(12, patch.GetFaceByte(0, 1));
    EXPECT_EQ(11, patch.GetFaceByte(0, 2));
    EXPECT_EQ(patch.PointIndex(1, 3), seams[0]->points[0].index);
    EXPECT_EQ(1u, patch.GetDegenerateValue(patch.PointIndex(0, 3)));
    EXPECT_EQ("", PatchFault(patch));
    patch.SwapLine(1, 3);
    EXPECT_TRUE(patch.m_positions.GetLength() == original.m_positions.GetLength());
    for (uint32_t p = 0; p < patch.GetPointCount(); ++p)
        EXPECT_EQ(original.GetPosition(p).y, patch.GetPosition(p).y);
    // A raw comparison, so undoing the swap must also bring the members back in their old order.
    EXPECT_EQ(
        0, std::memcmp(original.m_degenerateSets.members.GetBuffer(), patch.m_degenerateSets.members.GetBuffer(), 8));
    // Neighbouring lines keep their face bytes.
    patch.SwapLine(1, 2);
    EXPECT_EQ(11, patch.GetFaceByte(0, 1));
    EXPECT_EQ(12, patch.GetFaceByte(0, 2));
    // One index at the line count, then a line with itself. No expectation follows; the calls only
    // have to return.
    patch.SwapLine(1, 4);
    patch.SwapLine(2, 2);
}

// A grid one point wide has one point at both ends of a line: closing the
// new line across its welded ends must not list a set's members twice.
TEST(MeshEditGrid, ANewLineOfOnePointJoinsItsWeldOnce)
{
    Patch patch(nullptr);
    MakeGrid(patch, 1, 3);
    Weld(patch, {0, 1, 2});
    patch.InsertLine(1, 0.5f);
    ASSERT_EQ(1u, patch.m_degenerateSets.GetSetCount());
    // Three members plus the new point make 4. The set's count and the total member count must
    // agree; listing the point twice would give 5.
    EXPECT_EQ(4u, patch.m_degenerateSets.entries[0].count);
    EXPECT_EQ(4u, patch.m_degenerateSets.GetMemberCount());
    EXPECT_EQ("", PatchFault(patch));
    // A free column of one point gets no set of the point with itself.
    Patch free(nullptr);
    MakeGrid(free, 1, 3);
    // Each point gets a set of its own, so the two neighbours of the new point share no weld. It
    // joins neither, and the number of sets stays 3.
    Weld(free, {0});
    Weld(free, {1});
    Weld(free, {2});
    free.InsertLine(1, 0.5f);
    EXPECT_EQ(0u, free.GetDegenerateValue(1));
    EXPECT_EQ(3u, free.m_degenerateSets.GetSetCount());
    EXPECT_EQ("", PatchFault(free));
}
