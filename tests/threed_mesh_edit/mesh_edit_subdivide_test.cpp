// Subdivision: sizes, blended points, poles and the seams rebuilt between
// new border points.
#include "tests/support/threed_mesh_edit/mesh_edit_fixtures.h"
#include "threed/mesh_edit/k3d_mesh_editor_subdivide.h"

#include <gtest/gtest.h>
#include <vector>

using namespace KovaraGL;
using mesh_edit_fixtures::MakeFlatGrid;
using mesh_edit_fixtures::MakeGrid;
using Patch = K3DMeshEditor::Patch;
using MeshParam = K3DMeshEditor::MeshParam;
using PatchPointData = K3DMeshEditor::PatchPointData;

namespace {

// The first factor splits columns and the second splits lines, so Division(2, 3) turns a 2 × 3
// open grid into 3 columns by 7 lines. Method 0, the default, is what the linear positions further
// down rely on.
MeshParam Division(uint32_t dh, uint32_t dv, int32_t method = 0)
{
    MeshParam param;
    param.horizontalDivision = dh;
    param.verticalDivision = dv;
    param.divisionMethod = method;
    return param;
}

// Each entry pairs a patch pointer with a point index inside that patch, which is how one set can
// name points of several patches for a weld.
K3DPatchPointSet Points(std::initializer_list<K3DMeshEditor::PatchPoint> list)
{
    K3DPatchPointSet set;
    for (const auto &p : list)
        set.Insert(p);
    return set;
}

PatchPointData Record(const K3DFloatVector &position, const K3DFloatVector &normal)
{
    PatchPointData d;
    d.position = position;
    d.normal = normal;
    return d;
}

} // namespace

TEST(MeshEditSubdivide, SizesByFactorWrapAndLimits)
{
    struct Case
    {
        uint32_t columns, lines, flags, dh, dv, wantColumns, wantLines;
    };
    // An open direction of n points becomes (n - 1) * d + 1, as in (4 - 1) * 2 + 1 = 7. A closed
    // one also splits the span from last to first, giving n * d = 8. A single column has no span
    // to split and stays 1, and factor 0 counts as 1. In the last case 0x20000001 * 8 is
    // 0x100000008, which 32 bits would cut down to 8.
    const Case cases[] = {
        {4, 3, 0, 2, 1, 7, 3},
        {4, 3, Patch::flagColumnsClosed, 2, 1, 8, 3},
        {4, 3, Patch::flagLinesClosed, 1, 3, 4, 9},
        {1, 3, 0, 5, 1, 1, 3},
        {4, 3, 0, 0, 0, 4, 3},
        // Factors from scripts are clamped to 8.
        {4, 3, 0, 1000, 1, 25, 3},
        // Too many points: unchanged, also where 32 bits would wrap.
        {1500, 1500, 0, 8, 8, 1500, 1500},
        {0x20000001, 1, Patch::flagColumnsClosed, 8, 1, 0x20000001, 1},
    };
    for (const Case &c : cases)
    {
        // Just the counts and flags are set, with no points filled in, so the huge grids can be
        // tested by arithmetic alone.
        Patch patch(nullptr);
        patch.m_nColumns = c.columns;
        patch.m_nLines = c.lines;
        patch.m_flags = c.flags;
        uint32_t columns = 0, lines = 0;
        K3DMeshEditor::SubdividedSize(patch, c.dh, c.dv, columns, lines);
        EXPECT_EQ(c.wantColumns, columns) << c.columns << " x " << c.dh;
        EXPECT_EQ(c.wantLines, lines) << c.lines << " x " << c.dv;
    }
}

TEST(MeshEditSubdivide, BlendsLinearOrAlongTheNormals)
{
    // Both normals have unit length (0.36 + 0.64 = 1), but the tilted one has an x part and so is
    // not perpendicular to a segment along x.
    const K3DFloatVector up(0, 0, 1), tilted(0.6f, 0, 0.8f);
    struct Case
    {
        K3DFloatVector b, na, nb;
        bool onSegment;
    };
    const Case cases[] = {
        // Normals perpendicular to the segment: the linear point.
        {K3DFloatVector(2, 0, 0), up, up, true},
        // Closer than 1e-7: linear whatever the normals.
        {K3DFloatVector(5e-8f, 0, 0), tilted, tilted, true},
        {K3DFloatVector(2, 0, 0), tilted, up, false},
    };
    for (const Case &c : cases)
    {
        // The first record goes in as the start of the segment and comes out as the blended point,
        // so it is made anew for each case.
        PatchPointData a = Record(K3DFloatVector(), c.na);
        const PatchPointData b = Record(c.b, c.nb);
        // The weight counts from a towards b: 0.25 on a segment of length 2 gives x = 0.5.
        K3DMeshEditor::BezierBlend(a, b, 0.25);
        if (c.onSegment)
        {
            EXPECT_NEAR(c.b.x * 0.25f, a.position.x, 1e-6);
            EXPECT_EQ(0.0f, a.position.z);
        }
        else
        {
            // The sign is left open; what matters is that the point clearly leaves the segment,
            // which lies at z = 0.
            EXPECT_GT(std::fabs(a.position.z), 0.01f);
        }
    }

    // In a model: linear points on the segments between source points.
    K3DMeshEditor source, target;
    Patch *p = source.CreatePatch();
    MakeGrid(*p, 3, 2);
    source.AddPatch(p);
    target.BuildSubdivided(source, Division(2, 2));
    const Patch *q = target.GetPatchAt(0);
    // (3 - 1) * 2 + 1 = 5 columns and (2 - 1) * 2 + 1 = 3 lines. These are asserts because the
    // loops below index points by these sizes.
    ASSERT_EQ(5u, q->GetColumnCount());
    ASSERT_EQ(3u, q->GetLineCount());
    for (uint32_t l = 0; l < 3; ++l)
        for (uint32_t c = 0; c < 5; ++c)
        {
            // Source point (c/2, l/2) lies at s(1, 2, 3) with s = x + 3y.
            const float s = c / 2.0f + 3 * (l / 2.0f);
            // Point (1, 1) has s = 0.5 + 1.5 = 2 and so lies at (2, 4, 6). All s are multiples of
            // one half, which floats hold exactly.
            EXPECT_TRUE(q->GetPosition(c, l) == K3DFloatVector(s, 2 * s, 3 * s)) << c << ", " << l;
        }
}

TEST(MeshEditSubdivide, DivisionOneCopiesAndRebuildsNoSeam)
{
    K3DMeshEditor source, target;
    Patch *a = source.CreatePatch(), *b = source.CreatePatch();
    MakeGrid(*a, 2, 2);
    MakeGrid(*b, 2, 2);
    source.AddPatch(a);
    source.AddPatch(b);
    source.ShrinkPoints(Points({{a, 1}, {b, 0}}), 0);
    // The source must really have a seam, or finding none in the target would prove nothing.
    ASSERT_EQ(1u, source.GetSeams().GetLength());
    target.BuildSubdivided(source, Division(1, 1));
    ASSERT_EQ(2u, target.GetPatchCount());
    EXPECT_EQ(0u, target.GetSeams().GetLength());
    // Point 3 is the last of the 2 × 2 grid, and patch 1 must correspond to b, so this checks both
    // the copied positions and the patch order.
    EXPECT_TRUE(target.GetPatchAt(1)->GetPosition(3) == b->GetPosition(3));
    EXPECT_EQ(4u, target.GetPatchAt(0)->GetPointCount());
}

TEST(MeshEditSubdivide, PoleLineKeepsOneSet)
{
    K3DMeshEditor source, target;
    Patch *p = source.CreatePatch();
    MakeFlatGrid(*p, 3, 3);
    const uint32_t pole[3] = {0, 1, 2};
    p->MakeDegenerateSet(0, pole, 3);
    source.AddPatch(p);
    target.BuildSubdivided(source, Division(2, 2));
    const Patch *q = target.GetPatchAt(0);
    ASSERT_EQ(5u, q->GetColumnCount());
    // Zero means that a point belongs to no set, so the first pole point must carry another value
    // before the rest are compared with it.
    const uint32_t set = q->GetDegenerateValue(0);
    ASSERT_NE(0u, set);
    // Points 1 and 3 are new, lying between old pole points, and must join the same set as their
    // neighbours.
    for (uint32_t c = 0; c < 5; ++c)
        EXPECT_EQ(set, q->GetDegenerateValue(c)) << c;
    for (uint32_t n = 5; n < q->GetGridPointCount(); ++n)
        EXPECT_EQ(0u, q->GetDegenerateValue(n)) << n;
    EXPECT_EQ("", mesh_edit_fixtures::PatchFault(*q));
}

TEST(MeshEditSubdivide, ExtraTrianglesKeepTheirCorners)
{
    // A cap over grid point 2 and two extra points.
    K3DMeshEditor source, target;
    Patch *p = source.CreatePatch();
    MakeGrid(*p, 2, 2);
    const K3DFloatVector extra[2] = {{50, 0, 0}, {0, 50, 0}};
    ASSERT_EQ(0, p->InsertExtraPoints(0, extra, 2));
    // Extra points are numbered after the grid points, so in a 2 × 2 grid the two extras are 4 and
    // 5.
    const uint32_t corners[3] = {2, 4, 5};
    ASSERT_EQ(0, p->InsertExtraTriangle(0, 0xFF, corners));
    source.AddPatch(p);
    target.BuildSubdivided(source, Division(3, 2));
    const Patch *q = target.GetPatchAt(0);
    ASSERT_EQ(1u, q->GetExtraTriangleCount());
    uint32_t got[3];
    ASSERT_TRUE(q->GetExtraTriangle(0, got));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(q->GetPosition(got[i]) == p->GetPosition(corners[i])) << i;
    // Face bytes of extra triangles come after one slot per grid point, so the first extra
    // triangle is read at index 12 here.
    EXPECT_EQ(0xFF, q->GetFaceByte(q->GetGridPointCount()));
    EXPECT_EQ("", mesh_edit_fixtures::PatchFault(*q));
}

TEST(MeshEditSubdivide, WeldedBordersStayWelded)
{
    // Two planes side by side, A's right column welded to B's left one.
    K3DMeshEditor source, target;
    Patch *a = source.CreatePatch(), *b = source.CreatePatch();
    MakeFlatGrid(*a, 2, 3);
    MakeFlatGrid(*b, 2, 3);
    // B is moved to x = 1 and 2, which puts its column 0 on A's column 1.
    for (uint32_t l = 0; l < 3; ++l)
        for (uint32_t c = 0; c < 2; ++c)
            b->SetPosition(c, l, K3DFloatVector(1.0f + c, (float)l, 0));
    source.AddPatch(a);
    source.AddPatch(b);
    // One weld per line joins A's points 1, 3 and 5 to B's points 0, 2 and 4.
    for (uint32_t l = 0; l < 3; ++l)
        source.ShrinkPoints(Points({{a, a->PointIndex(1, l)}, {b, b->PointIndex(0, l)}}), 0);
    // The seam edges: A's right column (points 1-3 and 3-5), each with its
    // partner in B; collecting again replaces the maps.
    K3DMeshEditor::PatchSeamEdgeMaps maps;
    for (int round = 0; round < 2; ++round)
        source.CollectAllSeamEdges(maps);
    ASSERT_EQ(2u, maps.GetLength());
    const K3DMeshEditor::SeamEdgeMap *pEdges = maps.GetAt(a);
    ASSERT_NE(nullptr, pEdges);
    // Three welded points in a column span two edges.
    ASSERT_EQ(2u, pEdges->GetLength());
    // The key holds the two point indices of the edge within its own patch, here with the smaller
    // first.
    const K3DMeshEditor::SeamEdgeEntry *pEntry = pEdges->GetAt(KSystem::KTagPair{3, 5});
    ASSERT_NE(nullptr, pEntry);
    EXPECT_EQ(2u, pEntry->partners.GetLength());
    EXPECT_GE(pEntry->partners.Find(K3DMeshEditor::PatchEdge{2, 4, b}), 0);

    target.BuildSubdivided(source, Division(2, 3));
    ASSERT_EQ(2u, target.GetPatchCount());
    Patch *qa = target.GetPatchAt(0), *qb = target.GetPatchAt(1);
    ASSERT_EQ(7u, qa->GetLineCount());
    // Every pair of coincident points of the two patches shares one seam,
    // and only such pairs.
    uint32_t pairs = 0;
    for (uint32_t i = 0; i < qa->GetGridPointCount(); ++i)
        for (uint32_t j = 0; j < qb->GetGridPointCount(); ++j)
        {
            const int sa = target.FindSeam({qa, i}), sb = target.FindSeam({qb, j});
            // The comparison has no tolerance, so both patches must arrive at equal values for the
            // border points they share.
            const bool same = qa->GetPosition(i) == qb->GetPosition(j);
            if (same)
            {
                ++pairs;
                EXPECT_GE(sa, 0) << i;
                EXPECT_EQ(sa, sb) << i << " " << j;
            }
            else if (sa >= 0)
            {
                // Points of A without a seam are skipped, since two negative results would compare
                // equal without any weld between them.
                EXPECT_NE(sa, sb) << i << " " << j;
            }
        }
    // One pair for each of the 7 lines; the count also keeps the loop from passing when no points
    // coincide.
    EXPECT_EQ(7u, pairs);
}

TEST(MeshEditSubdivide, SeamedSphereWeldsEveryCoincidentBorderPoint)
{
    // Six 3 × 3 patches of a cube projected onto the unit sphere, every
    // pair of coincident border points welded.
    K3DMeshEditor source, target;
    for (int face = 0; face < 6; ++face)
    {
        Patch *p = source.CreatePatch();
        MakeGrid(*p, 3, 3);
        // Faces 0 and 1 lie across x, 2 and 3 across y, 4 and 5 across z, with the even face of
        // each pair on the positive side.
        const int axis = face / 2;
        const float sign = face % 2 == 0 ? 1.0f : -1.0f;
        for (uint32_t l = 0; l < 3; ++l)
            for (uint32_t c = 0; c < 3; ++c)
            {
                float v[3];
                v[axis] = sign;
                v[(axis + 1) % 3] = (float)c - 1;
                // Multiplying by the sign mirrors the line direction on negative faces, so columns
                // and lines keep the same turn seen from outside. For face 3, point (0, 0) starts
                // as (1, -1, -1).
                v[(axis + 2) % 3] = ((float)l - 1) * sign;
                p->SetPosition(c, l, K3DFloatVector(v[0], v[1], v[2]).GetNormalized());
            }
        source.AddPatch(p);
    }
    // Neighbouring patches reach a shared border point by separate calculations, so a small
    // tolerance replaces exact equality; distinct points lie much farther apart than 1e-5.
    auto coincident = [](const Patch &a, uint32_t i, const Patch &b, uint32_t j) {
        return (a.GetPosition(i) - b.GetPosition(j)).Absolute() < 1e-5;
    };
    for (uint32_t pa = 0; pa < 6; ++pa)
        for (uint32_t i = 0; i < 9; ++i)
        {
            Patch *a = source.GetPatchAt(pa);
            K3DPatchPointSet group;
            group.Insert({a, i});
            // Searching later patches is enough, because the lowest patch holding a point gathers
            // all the others. At a corner of three patches the second one welds the last two
            // again, which must leave the seam intact.
            for (uint32_t pb = pa + 1; pb < 6; ++pb)
                for (uint32_t j = 0; j < 9; ++j)
                    if (coincident(*a, i, *source.GetPatchAt(pb), j))
                        group.Insert({source.GetPatchAt(pb), j});
            if (group.GetLength() > 1)
                source.ShrinkPoints(group, 0);
        }
    ASSERT_GT(source.GetSeams().GetLength(), 0u);
    target.BuildSubdivided(source, Division(2, 2));
    ASSERT_EQ(6u, target.GetPatchCount());
    uint32_t welded = 0;
    for (uint32_t pa = 0; pa < 6; ++pa)
        for (uint32_t pb = 0; pb < 6; ++pb)
        {
            // Each pair of patches is visited in both orders, so every coincidence between two
            // patches is counted twice.
            if (pa == pb)
                continue;
            Patch *a = target.GetPatchAt(pa), *b = target.GetPatchAt(pb);
            ASSERT_EQ(25u, a->GetGridPointCount());
            for (uint32_t i = 0; i < 25; ++i)
                for (uint32_t j = 0; j < 25; ++j)
                {
                    const int sa = target.FindSeam({a, i}), sb = target.FindSeam({b, j});
                    if (coincident(*a, i, *b, j))
                    {
                        ++welded;
                        EXPECT_GE(sa, 0) << pa << ":" << i;
                        EXPECT_EQ(sa, sb) << pa << ":" << i << " " << pb << ":" << j;
                    }
                    else if (sa >= 0)
                    {
                        EXPECT_NE(sa, sb) << pa << ":" << i << " " << pb << ":" << j;
                    }
                }
        }
    // 12 cube edges of 5 points each, shared by two patches (both orders),
    // the 8 corners by three.
    EXPECT_EQ(12u * 3 * 2 + 8u * 6, welded);
}
