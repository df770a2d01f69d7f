// The patch record: lifecycle, point and face insertion and removal with
// their renumbering, setters past the end, point data, neighbourhoods and
// the copy of a region.
#include "tests/support/threed_mesh_edit/mesh_edit_fixtures.h"

#include <gtest/gtest.h>
#include <cmath>

using namespace KovaraGL;
using mesh_edit_fixtures::MakeGrid;
using mesh_edit_fixtures::PatchFault;
using Patch = K3DMeshEditor::Patch;

TEST(MeshEditPatch, ANewPatchIsEmptyAndModified)
{
    Patch patch(nullptr);
    EXPECT_EQ(0u, patch.GetColumnCount() + patch.GetLineCount() + patch.GetWeightLayerCount());
    EXPECT_EQ(0u, patch.GetPointCount());
    EXPECT_EQ(0u, patch.GetFaceCount());
    EXPECT_TRUE(patch.IsModified());
    EXPECT_FALSE(patch.IsTopologyStale() || patch.IsFaceNormalsStale());
    // The largest 32-bit index is tried as well, since a range check that adds to the index could
    // wrap round and accept it.
    for (uint32_t face : {0u, 1u, 0xFFFFFFFFu})
        EXPECT_FALSE(patch.IsValidFace(face));
    EXPECT_TRUE(patch.IsKindOf(&Patch::m_RuntimeClass));
    EXPECT_TRUE(patch.IsKindOf(&NSLObject::m_RuntimeClass));
    EXPECT_STREQ("KovaraGL::K3DMeshEditor::Patch", patch.GetClassName());
}

TEST(MeshEditPatch, InsertPointsRenumbersEveryReference)
{
    Patch patch(nullptr);
    // The fixture gives point p the weight 100 × k + p in layer k. A weight thus tells which point
    // it started on, and the checks below use that to follow points through the renumbering.
    MakeGrid(patch, 4, 1, 0, 2);
    patch.m_edges.Add(Patch::Edge{1, 3});
    const uint32_t set[] = {0, 2};
    patch.MakeDegenerateSet(0, set, 2);
    const uint32_t corners[] = {0, 1, 3};
    patch.InsertExtraTriangle(0, 1, corners);
    // One point goes in before index 2: points 0 and 1 keep their numbers, 2 becomes 3 and 3
    // becomes 4. The edge {1, 3} must therefore read {1, 4}, the set {0, 2} must read {0, 3}, and
    // the triangle's last corner must be 4.
    ASSERT_EQ(0, patch.InsertPoints(2, 1));
    EXPECT_EQ(5u, patch.GetPointCount());
    for (uint32_t k = 0; k < 2; ++k)
    {
        EXPECT_EQ(100.0f * k + 2, patch.GetWeight(3, k));
        EXPECT_EQ(100.0f * k + 3, patch.GetWeight(4, k));
        EXPECT_EQ(0.0f, patch.GetWeight(2, k));
        EXPECT_EQ(100.0f * k + 1, patch.GetWeight(1, k));
    }
    EXPECT_EQ(0xFFFFFFFFu, patch.GetColors(2).color);
    EXPECT_EQ(1u, patch.m_edges[0].lower);
    EXPECT_EQ(4u, patch.m_edges[0].higher);
    EXPECT_EQ(3u, patch.m_degenerateSets.members[1]);
    // The value is the set's number plus one, and 0 means that the point is in no set. The
    // inserted point must not join the set although it lands between two of its members.
    EXPECT_EQ(1u, patch.GetDegenerateValue(3));
    EXPECT_EQ(0u, patch.GetDegenerateValue(2));
    uint32_t moved[3];
    ASSERT_TRUE(patch.GetExtraTriangle(0, moved));
    EXPECT_EQ(4u, moved[2]);
    EXPECT_TRUE(patch.IsTopologyStale());
    // The fixture returns a description of the first inconsistency it finds, so an empty string
    // means the record holds together.
    EXPECT_EQ("", PatchFault(patch));
}

TEST(MeshEditPatch, RemovePointsDropsWhatUsedThem)
{
    Patch patch(nullptr);
    MakeGrid(patch, 5, 1, 0, 1);
    patch.m_edges.Add(Patch::Edge{0, 1});
    patch.m_edges.Add(Patch::Edge{0, 4});
    const uint32_t set[] = {2, 3};
    patch.MakeDegenerateSet(0, set, 2);
    const uint32_t kept[] = {0, 3, 4}, dropped[] = {1, 3, 4};
    patch.InsertExtraTriangle(0, 1, dropped);
    patch.InsertExtraTriangle(1, 1, kept);
    K3DMeshEditor::SeamList seams;
    // The seam list lives outside the patch. Without this link the removal could not reach the
    // seam points that refer to the patch.
    patch.m_pSeams = &seams;
    const K3DMeshEditor::PatchPoint seamPoints[] = {{&patch, 2}, {&patch, 4}};
    seams.AddSeam(0, seamPoints, 2);
    // Points 1 and 2 go, so 3 becomes 1 and 4 becomes 2. An edge or triangle that used a removed
    // point disappears whole, while a set or seam loses just that member: {2, 3} shrinks to the
    // single point 1 and the seam keeps old point 4 as 2.
    patch.RemovePoints(1, 2);
    EXPECT_EQ(3u, patch.GetPointCount());
    ASSERT_EQ(1u, patch.m_edges.GetLength());
    EXPECT_EQ(0u, patch.m_edges[0].lower);
    EXPECT_EQ(2u, patch.m_edges[0].higher);
    ASSERT_EQ(1u, patch.GetExtraTriangleCount());
    uint32_t corners[3];
    patch.GetExtraTriangle(0, corners);
    EXPECT_EQ(1u, corners[1]);
    EXPECT_EQ(2u, corners[2]);
    ASSERT_EQ(1u, patch.m_degenerateSets.GetSetCount());
    EXPECT_EQ(1u, patch.m_degenerateSets.entries[0].count);
    EXPECT_EQ(1u, patch.m_degenerateSets.members[0]);
    ASSERT_EQ(1u, seams[0]->points.GetLength());
    EXPECT_EQ(2u, seams[0]->points[0].index);
    EXPECT_EQ(4.0f, patch.GetWeight(2, 0));
    EXPECT_EQ("", PatchFault(patch));
}

// A setter past the end grows every per-point array and layer, or the three
// face arrays, together: the layer-major layout stays in place.
TEST(MeshEditPatch, SettersPastTheEndGrowEveryArrayInStep)
{
    Patch patch(nullptr);
    MakeGrid(patch, 2, 2, 0, 3);
    const uint32_t P = patch.GetPointCount(), F = patch.GetFaceCount();
    // Writing point 7 of a patch with 4 makes it 8 points long, with the points between filled by
    // defaults.
    patch.SetPosition(P + 3, K3DFloatVector(1, 2, 3));
    EXPECT_EQ(P + 4, patch.GetPointCount());
    EXPECT_EQ("", PatchFault(patch));
    // Weights are stored layer after layer, so a longer point count moves the start of each later
    // layer: layer 1 begins at entry 4 before and at entry 8 after. Extending the tail alone would
    // make old weights show up under other points and layers.
    for (uint32_t k = 0; k < 3; ++k)
        for (uint32_t p = 0; p < P + 4; ++p)
            EXPECT_EQ(p < P ? 100.0f * k + p : 0.0f, patch.GetWeight(p, k)) << "layer " << k << " point " << p;
    EXPECT_EQ(0xFFFFFFFFu, patch.GetColors(P + 1).color);

    patch.SetFaceByte(F + 2, 1);
    EXPECT_EQ(F + 3, patch.m_faceMap.GetLength());
    EXPECT_EQ(F + 3, patch.m_faceNormals.GetLength());
    EXPECT_EQ(F + 3, patch.m_faceShift.GetLength());
    EXPECT_EQ(0, patch.GetFaceByte(F));
    // Surplus entries are no faces; a triangle still takes face G + T.
    EXPECT_EQ(F, patch.GetFaceCount());
    const uint32_t corners[] = {0, 1, 2};
    // Index 5 lies past the last triangle, so this one becomes triangle 0 and takes face F. It
    // must overwrite the surplus entry there, not go behind the three that SetFaceByte created.
    patch.InsertExtraTriangle(5, 1, corners);
    EXPECT_EQ(F + 1, patch.GetFaceCount());
    EXPECT_EQ(1, patch.GetFaceByte(F));
    EXPECT_EQ("", PatchFault(patch));
    // A weight of a layer the patch lacks is not written anywhere.
    patch.SetWeight(0, 3, 9.0f);
    EXPECT_EQ(3u * patch.GetPointCount(), patch.m_weights.GetLength());
}

TEST(MeshEditPatch, EdgeFacesAcrossTheWrapOfAnOpenGrid)
{
    Patch patch(nullptr);
    MakeGrid(patch, 3, 3);
    struct Case
    {
        uint32_t a, b;
        bool found;
        uint32_t first, second;
    } cases[] = {
        {patch.PointIndex(0, 0), patch.PointIndex(0, 2), true, patch.PointIndex(2, 2), patch.PointIndex(0, 2)},
        {patch.PointIndex(0, 2), patch.PointIndex(0, 0), true, patch.PointIndex(0, 2), patch.PointIndex(2, 2)},
        {patch.PointIndex(1, 0), patch.PointIndex(1, 1), true, patch.PointIndex(0, 0), patch.PointIndex(1, 0)},
        {patch.PointIndex(0, 1), patch.PointIndex(1, 1), true, patch.PointIndex(0, 1), patch.PointIndex(0, 0)},
        {patch.PointIndex(0, 0), patch.PointIndex(2, 0), true, patch.PointIndex(2, 0), patch.PointIndex(2, 2)},
        {patch.PointIndex(0, 0), patch.PointIndex(1, 1), false, 0, 0},
        {4, 4, false, 0, 0},
        {0, 9, false, 0, 0},
    };
    for (const Case &c : cases)
    {
        uint32_t out[2] = {77, 77};
        EXPECT_EQ(c.found, patch.GetEdgeFaces(out, c.a, c.b)) << c.a << "-" << c.b;
        if (c.found)
        {
            EXPECT_EQ(c.first, out[0]) << c.a << "-" << c.b;
            EXPECT_EQ(c.second, out[1]) << c.a << "-" << c.b;
        }
    }
    // GetEdgeFaces named this face above, yet on an open grid it spans the wrap and is not real. A
    // caller has to check the faces it gets with IsValidFace.
    EXPECT_FALSE(patch.IsValidFace(patch.PointIndex(2, 2)));
}

TEST(MeshEditPatch, ExtraTrianglesPastTheEndAppend)
{
    Patch patch(nullptr);
    MakeGrid(patch, 2, 2);
    const uint32_t a[] = {0, 1, 2}, b[] = {1, 2, 3};
    patch.InsertExtraTriangle(0, 1, a);
    // Index 40 is cut back to the end, so this becomes triangle 1. The 2 × 2 grid reserves four
    // face entries, which puts the two triangles at faces 4 and 5.
    patch.InsertExtraTriangle(40, 0xFF, b);
    ASSERT_EQ(2u, patch.GetExtraTriangleCount());
    uint32_t corners[3];
    patch.GetExtraTriangle(1, corners);
    EXPECT_EQ(3u, corners[2]);
    EXPECT_EQ(0xFF, patch.GetFaceByte(5));
    EXPECT_EQ(6u, patch.m_faceMap.GetLength());
    EXPECT_EQ(6u, patch.m_faceNormals.GetLength());
    EXPECT_EQ(6u, patch.m_faceShift.GetLength());
    // The first argument is a point and the second the triangle to start from. Point 3 is found in
    // triangle 1; point 0 occurs in triangle 0 alone, so a search from 1 finds nothing.
    EXPECT_EQ(1, patch.FindExtraTriangle(3, 0));
    EXPECT_EQ(-1, patch.FindExtraTriangle(0, 1));
    patch.RemoveExtraTriangle(0);
    // An index past the end is ignored. After the first removal the remaining triangle has moved
    // from face 5 to face 4, and its byte must move with it.
    patch.RemoveExtraTriangle(9);
    EXPECT_EQ(1u, patch.GetExtraTriangleCount());
    EXPECT_EQ(0xFF, patch.GetFaceByte(4));
    EXPECT_EQ("", PatchFault(patch));
}

// Extra points inserted without a position array stand at the origin,
// after the points already there.
TEST(MeshEditPatch, ExtraPointsWithoutPositionsStandAtTheOrigin)
{
    Patch patch(nullptr);
    MakeGrid(patch, 2, 2);
    const K3DFloatVector first(1, 2, 3);
    ASSERT_EQ(0, patch.InsertExtraPoints(0, &first, 1));
    // The index counts among the extra points, so these two take numbers 4 and 5 and push the
    // earlier one from 4 to 6, where its z of 3 is looked for.
    ASSERT_EQ(0, patch.InsertExtraPoints(0, nullptr, 2));
    ASSERT_EQ(7u, patch.GetPointCount());
    for (uint32_t i = 4; i < 6; ++i)
    {
        EXPECT_EQ(0.0f, patch.GetPosition(i).x) << i;
        EXPECT_EQ(0.0f, patch.GetPosition(i).z) << i;
    }
    EXPECT_EQ(3.0f, patch.GetPosition(6).z);
    EXPECT_EQ("", PatchFault(patch));
}

TEST(MeshEditPatch, InterpolationClampsTheRatio)
{
    float wa[2] = {1.0f, 0.0f}, wb[2] = {3.0f, 0.5f};
    K3DMeshEditor::PatchPointData a, b;
    a.position = K3DFloatVector(0, 0, 0);
    a.normal = K3DFloatVector(1, 0, 0);
    a.color = 0x10203040;
    a.weightCount = 2;
    a.weights = wa;
    b.position = K3DFloatVector(4, 5, 6);
    b.normal = K3DFloatVector(0, 0, 2);
    b.u = 0.25f;
    b.v = 0.75f;
    b.color = 0xFF808080;
    b.color2 = 0x00010203;
    b.weightCount = 2;
    b.weights = wb;
    // A ratio of 1.5 is held at 1, so a takes on b's values: x is 4, where an unclamped mix would
    // give 6. The normal is brought to unit length, from (0, 0, 2) to (0, 0, 1), and the weights
    // are written into wa through a's pointer.
    Patch::InterpolatePointData(a, b, 1.5f);
    EXPECT_EQ(4.0f, a.position.x);
    EXPECT_EQ(6.0f, a.position.z);
    EXPECT_FLOAT_EQ(1.0f, a.normal.z);
    EXPECT_FLOAT_EQ(0.0f, a.normal.x);
    EXPECT_EQ(0.75f, a.v);
    EXPECT_EQ(0xFF808080u, a.color);
    EXPECT_EQ(0x00010203u, a.color2);
    EXPECT_EQ(3.0f, wa[0]);
    EXPECT_EQ(0.5f, wa[1]);
    // Half way: channels mix by 128 / 256 each.
    K3DMeshEditor::PatchPointData c;
    c.color = 0x000000FF;
    K3DMeshEditor::PatchPointData d;
    d.color = 0x0000FF00;
    Patch::InterpolatePointData(c, d, 0.5f);
    // Each channel is truncated: 255 × 128 / 256 = 127.5 becomes 127, or 0x7F.
    EXPECT_EQ(0x00007F7Fu, c.color);
    c.Reset();
    EXPECT_EQ(0x00FFFFFFu, c.color);
}

TEST(MeshEditPatch, CopyFromLeavesTheCopyStale)
{
    Patch source(nullptr);
    MakeGrid(source, 3, 2, Patch::flagColumnsClosed, 1);
    // A face sum of 0x80 for vertex 0, with point 0 mapped to it, makes the source report that
    // point as reversed. The copy must not take over this derived data, which only an update may
    // rebuild.
    source.m_vertexFaceSum.Add(0x80);
    source.m_pointVertex.Add(0);
    source.SetName(L"胴体");
    // With the source's flag cleared, a stale copy can only come from CopyFrom itself.
    source.m_bTopologyStale = 0;
    K3DMeshEditor::SeamList seams;
    Patch copy(&seams);
    ASSERT_EQ(0, copy.CopyFrom(source));
    EXPECT_TRUE(copy.IsTopologyStale());
    EXPECT_TRUE(copy.IsFaceNormalsStale());
    EXPECT_EQ(0u, copy.m_vertexFaceSum.GetLength());
    EXPECT_FALSE(copy.IsPointReversed(0));
    EXPECT_TRUE(source.IsPointReversed(0));
    EXPECT_EQ(&seams, copy.m_pSeams);
    EXPECT_TRUE(copy.GetName() == L"胴体");
    EXPECT_EQ(source.GetWeight(5, 0), copy.GetWeight(5, 0));
    EXPECT_EQ(Patch::flagColumnsClosed, copy.GetFlags());
}

TEST(MeshEditPatch, NeighboursOnOpenAndClosedGrids)
{
    struct Case
    {
        uint32_t flags;
        uint32_t column, line;
        // Point numbers are line × 4 + column and the expected lists are in ascending order.
        // Closing the columns joins point 0 to 3, closing the lines joins it to 8. With both
        // closed, point 11 in the far corner gains 8 across the columns and 3 across the lines.
        std::vector<uint32_t> expected;
    } cases[] = {
        {0, 0, 0, {1, 4}},
        {0, 1, 1, {1, 4, 6, 9}},
        {Patch::flagColumnsClosed, 0, 0, {1, 3, 4}},
        {Patch::flagLinesClosed, 0, 0, {1, 4, 8}},
        {Patch::flagColumnsClosed | Patch::flagLinesClosed, 3, 2, {3, 7, 8, 10}},
    };
    for (const Case &c : cases)
    {
        Patch patch(nullptr);
        MakeGrid(patch, 4, 3, c.flags);
        KSystem::KArraySet<uint32_t> out;
        EXPECT_TRUE(patch.CollectNeighbours(out, patch.PointIndex(c.column, c.line)));
        ASSERT_EQ(c.expected.size(), out.GetLength()) << "flags " << c.flags;
        for (uint32_t i = 0; i < out.GetLength(); ++i)
        {
            EXPECT_EQ(c.expected[i], out[i]) << "flags " << c.flags;
            EXPECT_TRUE(patch.IsNeighbour(patch.PointIndex(c.column, c.line), out[i])) << "flags " << c.flags;
        }
    }
    Patch patch(nullptr);
    MakeGrid(patch, 4, 3);
    EXPECT_FALSE(patch.IsNeighbour(0, 3));
    EXPECT_FALSE(patch.IsNeighbour(0, 5));
    // An extra point joins through its triangles only.
    const K3DFloatVector extra(9, 9, 9);
    patch.InsertExtraPoints(0, &extra, 1);
    KSystem::KArraySet<uint32_t> out;
    EXPECT_FALSE(patch.CollectNeighbours(out, 12));
    const uint32_t corners[] = {12, 0, 5};
    patch.InsertExtraTriangle(0, 1, corners);
    // The set was still empty after the failed call, so it now holds exactly the other two
    // corners, 0 and 5.
    EXPECT_TRUE(patch.CollectNeighbours(out, 12));
    ASSERT_EQ(2u, out.GetLength());
    EXPECT_EQ(5u, out[1]);
    // IsNeighbour looks at grid adjacency and does not count the triangle, unlike
    // CollectNeighbours. The two answers agree for grid points without extra triangles.
    EXPECT_FALSE(patch.IsNeighbour(12, 0));
    // One point alone has no neighbourhood.
    Patch single(nullptr);
    MakeGrid(single, 1, 1);
    // The set keeps its members between calls, so it is emptied before the next patch.
    out.RemoveAll();
    EXPECT_FALSE(single.CollectNeighbours(out, 0));
}

TEST(MeshEditPatch, CopyRegionCarriesPointsFacesAndSetsInside)
{
    for (uint32_t flags : {0u, (uint32_t)(Patch::flagColumnsClosed | Patch::flagLinesClosed)})
    {
        Patch source(nullptr);
        MakeGrid(source, 4, 4, flags, 2);
        source.SetFaceByte(source.PointIndex(2, 1), 0xFF);
        const uint32_t inside[] = {source.PointIndex(1, 1), source.PointIndex(2, 2), source.PointIndex(3, 3)};
        source.MakeDegenerateSet(1, inside, 3);
        const uint32_t outside[] = {source.PointIndex(0, 0)};
        source.MakeDegenerateSet(0, outside, 1);
        Patch target(nullptr);
        // Only the dimensions are set and no points are allocated, so the copy has to write past
        // the end of every array. The target also has one weight layer where the source has two.
        target.m_nColumns = 2;
        target.m_nLines = 2;
        target.m_flags = flags;
        target.InsertWeightLayers(0, 1);
        // The target is not sized: the copy grows it in step.
        target.CopyRegion(source, Patch::Rect{1, 1, 2, 2});
        EXPECT_EQ(4u, target.GetPointCount());
        EXPECT_EQ("", PatchFault(target));
        EXPECT_EQ(source.GetPosition(2, 1).x, target.GetPosition(1, 0).x);
        EXPECT_EQ(source.GetWeight(source.PointIndex(2, 2), 0), target.GetWeight(3, 0));
        EXPECT_EQ(0xFF, target.GetFaceByte(1, 0));
        ASSERT_EQ(1u, target.m_degenerateSets.GetSetCount());
        // The set flagged 1 is the survivor. The one around point (0, 0) had no member inside the
        // region and must not leave an empty set behind.
        EXPECT_EQ(1u, target.m_degenerateSets.GetSetFlags(0));
        EXPECT_EQ(1u, target.GetDegenerateValue(0));
        EXPECT_EQ(1u, target.GetDegenerateValue(3));
        EXPECT_TRUE(target.IsTopologyStale());
    }
}
