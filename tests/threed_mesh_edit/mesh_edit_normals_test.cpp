// Face normals, point normals and the vertex list of a patch.
#include "tests/support/threed_mesh_edit/mesh_edit_fixtures.h"

#include <gtest/gtest.h>

#include <vector>

using namespace KovaraGL;
using mesh_edit_fixtures::MakeGrid;
using Patch = K3DMeshEditor::Patch;

namespace {

// Components are compared within 1e-6 because normals go through float normalisation. The three
// checks don't stop the test, so a failure shows which components differ, and the label says which
// normal it was.
void ExpectVector(const K3DFloatVector &expected, const K3DFloatVector &actual, const char *pszWhat)
{
    EXPECT_NEAR(expected.x, actual.x, 1e-6) << pszWhat;
    EXPECT_NEAR(expected.y, actual.y, 1e-6) << pszWhat;
    EXPECT_NEAR(expected.z, actual.z, 1e-6) << pszWhat;
}

// A W × H grid in the plane z = 0, columns along x and lines along y.
void MakePlane(Patch &patch, uint32_t W, uint32_t H, uint32_t flags = 0)
{
    // MakeGrid sets up the size and the closing flags. The loop then writes point (c, l) to (c, l,
    // 0), so the normals don't depend on the positions the fixture chose.
    MakeGrid(patch, W, H, flags);
    for (uint32_t l = 0; l < H; ++l)
        for (uint32_t c = 0; c < W; ++c)
            patch.SetPosition(c, l, K3DFloatVector((float)c, (float)l, 0));
}

} // namespace

TEST(MeshEditNormals, AFlatPatchFacesDown)
{
    Patch patch(nullptr);
    // Two columns and two lines make a single quad, so its four corners have one contributing face
    // and their point normals must equal the face normal.
    MakePlane(patch, 2, 2);
    patch.UpdateNormals();
    ExpectVector(K3DFloatVector(0, 0, -1), patch.GetFaceNormal(0), "face 0");
    for (uint32_t p = 0; p < 4; ++p)
        ExpectVector(K3DFloatVector(0, 0, -1), patch.GetNormal(p), "point normal");
    // UpdateNormals has to clear both stale marks. Compare FixedNormalsStayAsSet, where the face
    // normals stay stale after an update.
    EXPECT_FALSE(patch.IsFaceNormalsStale());
    EXPECT_FALSE(patch.IsTopologyStale());
}

TEST(MeshEditNormals, ACollapsedQuadAddsNothing)
{
    Patch patch(nullptr);
    MakePlane(patch, 3, 2);
    // The second quad has its corners at (1, 0), (2, 0), (1, 1) and (2, 1). Moving three of them
    // onto (1, 0) leaves it without area, while the first quad still spans a triangle. Point (1,
    // 0) itself isn't moved, so the position read in the loop stays the same.
    for (uint32_t p : {patch.PointIndex(2, 0), patch.PointIndex(1, 1), patch.PointIndex(2, 1)})
        patch.SetPosition(p, patch.GetPosition(1, 0));
    patch.UpdateVertexNormals();
    ExpectVector(K3DFloatVector(), patch.GetFaceNormal(1, 0), "collapsed face");
    // Point (2, 0) belongs to the collapsed quad alone. Its sum is zero and must stay a zero
    // vector when normalised, not become a division by zero.
    ExpectVector(K3DFloatVector(), patch.GetNormal(2, 0), "corner of the collapsed face only");
    ExpectVector(patch.GetFaceNormal(0, 0), patch.GetNormal(1, 0), "corner shared with face 0");
    // The comparison above would also hold if both normals were zero, so the unit length is
    // checked separately.
    EXPECT_NEAR(1.0, patch.GetNormal(1, 0).Length(), 1e-6);
}

TEST(MeshEditNormals, FixedNormalsStayAsSet)
{
    Patch patch(nullptr);
    MakePlane(patch, 2, 2, Patch::flagNormalsFixed);
    // Computing this flat patch would give (0, 0, -1), so a normal along y survives only if the
    // update leaves it alone.
    patch.SetNormal(3, K3DFloatVector(0, 1, 0));
    patch.UpdateVertexNormals();
    ExpectVector(K3DFloatVector(0, 1, 0), patch.GetNormal(3), "fixed normal");
    EXPECT_TRUE(patch.IsFaceNormalsStale());
}

TEST(MeshEditNormals, BackTrianglesAndWeldedPoints)
{
    // A triangle of extra points only; as a back face it pushes its corners
    // away from its normal.
    Patch patch(nullptr);
    const K3DFloatVector points[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    patch.InsertExtraPoints(0, points, 3);
    const uint32_t corners[] = {0, 1, 2};
    // The byte 0xFF marks a back face. The face normal still follows the corner order, (1, 0, 0) ×
    // (0, 1, 0) = (0, 0, 1); the sign turns only when it is added to the corners.
    patch.InsertExtraTriangle(0, 0xFF, corners);
    patch.UpdateVertexNormals();
    ExpectVector(K3DFloatVector(0, 0, 1), patch.GetFaceNormal(0), "triangle normal");
    for (uint32_t p = 0; p < 3; ++p)
        ExpectVector(K3DFloatVector(0, 0, -1), patch.GetNormal(p), "back-face corner");

    // Two corners of a bent strip: welded with bit 0 clear they share the
    // unit sum of their unit normals, with bit 0 set each keeps its own.
    for (uint32_t flags : {0u, 1u})
    {
        Patch strip(nullptr);
        MakePlane(strip, 3, 2);
        // Raising the last column to x = 1, z = 1 stands the second quad upright. The strip's ends
        // then have normals (0, 0, -1) and (1, 0, 0), so a shared normal, about (0.707, 0,
        // -0.707), can't be mistaken for either end's own.
        strip.SetPosition(2, 0, K3DFloatVector(1, 0, 1));
        strip.SetPosition(2, 1, K3DFloatVector(1, 1, 1));
        const uint32_t ends[] = {strip.PointIndex(0, 0), strip.PointIndex(2, 0)};
        strip.MakeDegenerateSet(flags, ends, 2);
        strip.UpdateVertexNormals();
        // A copy without its weld sets gives the normals the ends would have by themselves, which
        // serve as the reference for both flag values.
        Patch alone(nullptr);
        alone.CopyFrom(strip);
        alone.ClearDegenerateSets();
        alone.UpdateVertexNormals();
        if (flags == 0)
        {
            K3DFloatVector shared = alone.GetNormal(0, 0);
            shared += alone.GetNormal(2, 0);
            ExpectVector(shared.GetNormalized(), strip.GetNormal(0, 0), "shared normal");
            ExpectVector(shared.GetNormalized(), strip.GetNormal(2, 0), "shared normal");
        }
        else
        {
            ExpectVector(alone.GetNormal(0, 0), strip.GetNormal(0, 0), "own normal");
            ExpectVector(alone.GetNormal(2, 0), strip.GetNormal(2, 0), "own normal");
        }
    }
}

TEST(MeshEditNormals, TheVertexListHoldsThePointsOnFaces)
{
    Patch patch(nullptr);
    MakePlane(patch, 3, 3);
    patch.UpdateVertexList();
    EXPECT_EQ(9u, patch.m_vertexPoints.GetLength());
    // Faces are numbered c + l × 3, one byte per point. Clearing bytes 1 to 8 leaves face 0 alone,
    // with corners 0, 1, 3 and 4.
    for (uint32_t f = 1; f < 9; ++f)
        patch.SetFaceByte(f, 0);
    patch.UpdateVertexList();
    ASSERT_EQ(4u, patch.m_vertexPoints.GetLength());
    const uint32_t listed[] = {0, 1, 3, 4};
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(listed[i], patch.m_vertexPoints[i]);
    // Point 2 is on no visible face, yet it has an entry: 2, the number of listed points before
    // it. The table keeps one entry per point, so it can be indexed without a lookup.
    EXPECT_EQ(2u, patch.m_pointVertex[2]);
    EXPECT_EQ(9u, patch.m_pointVertex.GetLength());
    // Three back faces and a front face around the middle point.
    for (uint32_t c : {0u, 1u})
        for (uint32_t l : {0u, 1u})
            patch.SetFaceByte(c, l, c + l == 0 ? 1 : 0xFF);
    patch.UpdateVertexList();
    // Point 4 is the middle one. The sum is kept in a byte: 1 + 3 × 255 = 766 = 0x2FE, cut to
    // 0xFE, or -2 when read as signed, so the back faces outweigh the front one.
    EXPECT_EQ(0xFE, patch.m_vertexFaceSum[patch.m_pointVertex[4]]);
    EXPECT_TRUE(patch.IsPointReversed(4));
    // An empty grid empties the list and stays stale.
    Patch empty(nullptr);
    empty.SetFacesChanged();
    empty.UpdateVertexList();
    EXPECT_TRUE(empty.IsTopologyStale());
}

// Face and point normals of open, closed and one-wide grids with random
// heights, bit for bit as the corner rule gives them face by face.
TEST(MeshEditNormals, GridNormalsFollowTheCornerRuleExactly)
{
    struct Case
    {
        uint32_t W, H, flags;
    };
    const uint32_t both = Patch::flagColumnsClosed | Patch::flagLinesClosed;
    const Case cases[] = {{4, 3, 0},
                          {5, 4, both},
                          {1, 3, Patch::flagColumnsClosed},
                          {3, 1, Patch::flagLinesClosed},
                          {1, 1, both},
                          {6, 2, Patch::flagColumnsClosed}};
    uint32_t seed = 7;
    // A small generator of its own gives the same draws on any platform. Unsigned overflow wraps
    // by definition, and 16 bits of the state become a value from -0.5 up to but not including
    // 0.5.
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (float)((seed >> 8) & 0xFFFF) / 65536.0f - 0.5f;
    };
    auto unit = [](const K3DFloatVector &v) { return v.GetNormalized(); };
    auto cross = [](const K3DFloatVector &a, const K3DFloatVector &b) {
        K3DFloatVector r;
        a.ExteriorProduct(r, b);
        return r;
    };
    for (const Case &k : cases)
    {
        Patch patch(nullptr);
        MakeGrid(patch, k.W, k.H, k.flags);
        for (uint32_t l = 0; l < k.H; ++l)
            for (uint32_t c = 0; c < k.W; ++c)
                patch.SetPosition(c, l, K3DFloatVector(c + next(), l + next(), next()));
        patch.UpdateVertexNormals();
        std::vector<K3DFloatVector> faces(k.W * k.H), points(k.W * k.H);
        // Normals are computed for W × H face indices, although the sum over corners further down
        // runs only to the patch's face line and column counts.
        for (uint32_t f = 0; f < k.W * k.H; ++f)
        {
            uint32_t q[4];
            patch.GetFaceCorners(f, q);
            const K3DFloatVector p00 = patch.GetPosition(q[0]);
            const K3DFloatVector a = unit(patch.GetPosition(q[1]) - p00), b = unit(patch.GetPosition(q[2]) - p00),
                                 cc = unit(patch.GetPosition(q[3]) - p00);
            // The quad is taken as two triangles on the diagonal from q[0] to q[3]. Their edges
            // are made unit length first, so the products depend on the angles and not on the size
            // of the quad.
            const K3DFloatVector x = cross(cc, a), y = cross(b, cc);
            K3DFloatVector n = x;
            // When both products are tiny the first one is kept as it is, without normalising. The
            // 1 × 1 grid gets here: its one point is all four corners.
            if (x.Length() > 0.0001 || y.Length() > 0.0001)
            {
                n += y;
                n = unit(n);
            }
            faces[f] = n;
        }
        // Float addition depends on order, so an exact match needs the faces added line by line,
        // column by column. A point that is several corners of one face in a closed one-wide grid
        // is added once per corner.
        for (uint32_t l = 0; l < patch.GetFaceLineCount(); ++l)
            for (uint32_t c = 0; c < patch.GetFaceColumnCount(); ++c)
            {
                uint32_t q[4];
                patch.GetFaceCorners(c, l, q);
                for (uint32_t p : q)
                    points[p] += faces[c + l * k.W];
            }
        for (uint32_t p = 0; p < k.W * k.H; ++p)
        {
            const K3DFloatVector face = patch.GetFaceNormal(p), point = patch.GetNormal(p), expected = unit(points[p]);
            EXPECT_TRUE(face.x == faces[p].x && face.y == faces[p].y && face.z == faces[p].z)
                << k.W << "x" << k.H << " face " << p;
            EXPECT_TRUE(point.x == expected.x && point.y == expected.y && point.z == expected.z)
                << k.W << "x" << k.H << " point " << p;
        }
    }
}
