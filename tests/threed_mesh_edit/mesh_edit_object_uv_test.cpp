// The editor object's texture coordinates: the projections, the packing
// into the material's texture (area sizes rounded ties to even), the three
// unfoldings against the geometry they come from, and regions, fans and
// blocks without extent that must still give finite coordinates.
#include "tests/support/threed_mesh_edit/mesh_edit_fixtures.h"
#include "tests/threed_mesh_edit/support/mesh_edit_tool_probe.h"
#include "tests/threed_mesh_edit/support/mesh_edit_sized_image.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_surface_attribute.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace KovaraGL;
using mesh_edit_fixtures::MakeFlatGrid;
using mesh_edit_probe::ProbeInterface;
using mesh_edit_probe::SizedImage;
using Patch = K3DMeshEditor::Patch;
using Object = K3DMeshEditorObject;

namespace {

// Value-initialisation leaves the switches not set here at zero, so a test turns on the transform,
// the selection limit or the pole search by itself. The rotation starts as the identity, so a test
// that enables the transform only sets the entries it wants to differ.
Object::UVProjection Projection(int method, int axis = 2, bool bPack = false)
{
    Object::UVProjection p{};
    p.m_nMethod = method;
    p.m_nAxis = axis;
    p.m_bPackAreas = bPack ? 1 : 0;
    for (int i = 0; i < 3; ++i)
        p.m_matRotation[i][i] = 1;
    return p;
}

// Places a W × H grid in the plane z = 0, columns along x and lines along y. At the default scale
// a 4 × 3 grid spans 0 to 3 by 0 to 2. A scale of 0 collapses that direction, which the tests
// without extent rely on. The returned pointer lets a test go on moving points after the patch has
// been added.
Patch *AddGrid(Object &object, uint32_t W, uint32_t H, float scaleX = 1, float scaleY = 1, float x0 = 0)
{
    Patch *pPatch = object.CreatePatch();
    MakeFlatGrid(*pPatch, W, H);
    for (uint32_t p = 0; p < W * H; ++p)
    {
        const K3DFloatVector v = pPatch->GetPosition(p);
        pPatch->SetPosition(p, K3DFloatVector(x0 + v.x * scaleX, v.y * scaleY, 0));
        // The value -7 marks a coordinate that no mapping has written. Tests on skipped points
        // compare against exactly this number, so it has to change in both places.
        pPatch->SetUV(p, -7, -7);
    }
    object.AddPatch(pPatch);
    return pPatch;
}

// An object without patches passes, and so does a patch that still holds its -7 marks. This tells
// whether the values are finite, not whether a mapping ran.
bool AllFinite(const Object &object)
{
    for (uint32_t i = 0; i < object.GetPatchCount(); ++i)
    {
        const Patch *pPatch = object.GetPatchAt(i);
        for (uint32_t p = 0; p < pPatch->GetPointCount(); ++p)
            if (!std::isfinite(pPatch->GetUV(p).u) || !std::isfinite(pPatch->GetUV(p).v))
                return false;
    }
    return true;
}

double Length(double x, double y, double z = 0)
{
    return std::sqrt(x * x + y * y + z * z);
}

} // namespace

TEST(MeshEditObjectUV, NothingToMapChangesNothing)
{
    Object empty;
    ProbeInterface none(empty);
    empty.ProjectUV(Projection(0), &none);
    EXPECT_EQ(0, none.vertexNotices);

    // A patch is present this time but nothing is selected, so a request limited to the selection
    // has no point to work on. One object serves all six methods because none of them may alter
    // it.
    Object object;
    AddGrid(object, 3, 3);
    ProbeInterface probe(object);
    for (int method = 0; method <= 5; ++method)
    {
        Object::UVProjection p = Projection(method);
        p.m_bSelectedOnly = 1;
        object.ProjectUV(p, &probe);
    }
    EXPECT_EQ(0, probe.vertexNotices);
    EXPECT_EQ(-7.0f, object.GetPatchAt(0)->GetUV(4).u);
}

TEST(MeshEditObjectUV, ProjectionsOfOnePatch)
{
    Object object;
    Patch *pPatch = AddGrid(object, 4, 3);
    ProbeInterface probe(object);
    Object::UVBounds bounds{};
    // Without packing the planar projection stores raw coordinates, so exact comparison with x and
    // y is valid. The returned bounds enclose them: the 4 × 3 grid gives u from 0 to 3 and a
    // largest v of 2.
    ASSERT_TRUE(object.ProjectPatchUV(pPatch, bounds, Projection(0, 2), &probe));
    for (uint32_t p = 0; p < 12; ++p)
    {
        EXPECT_EQ(pPatch->GetPosition(p).x, pPatch->GetUV(p).u);
        EXPECT_EQ(pPatch->GetPosition(p).y, pPatch->GetUV(p).v);
    }
    EXPECT_EQ(0.0f, bounds.minU);
    EXPECT_EQ(3.0f, bounds.maxU);
    EXPECT_EQ(2.0f, bounds.maxV);

    // Cylindrical about Y through a ring of radius 2: u is the angle times
    // the mean distance, v the raw height.
    for (uint32_t p = 0; p < 12; ++p)
    {
        // The points use sin for x and cos for z, so the expected angle atan2(z, x) equals π/2 -
        // a. With a running from 0 to 4.4 it falls from 1.57 to -2.83 and does not cross the jump
        // at ±π.
        const double a = p * 0.4;
        pPatch->SetPosition(p, K3DFloatVector((float)(2 * std::sin(a)), (float)p, (float)(2 * std::cos(a))));
    }
    Object::UVProjection cylinder = Projection(1, 1);
    ASSERT_TRUE(object.ProjectPatchUV(pPatch, bounds, cylinder, &probe));
    EXPECT_NEAR(2.0, bounds.distance, 1e-6);
    for (uint32_t p = 0; p < 12; ++p)
    {
        const K3DFloatVector v = pPatch->GetPosition(p);
        // Angle times radius is arc length, which gives u the same unit as the height in v. Point
        // 0 lies at x = 0, z = 2, so its angle of π/2 times the distance 2 gives u = 3.14.
        EXPECT_FLOAT_EQ((float)std::atan2((double)v.z, (double)v.x) * (float)bounds.distance, pPatch->GetUV(p).u);
        EXPECT_EQ(v.y, pPatch->GetUV(p).v);
    }

    // Planar Y with the transform: (x', -z') of M·p + t.
    Object::UVProjection planar = Projection(0, 1);
    // The positions are still those of the ring. Point 5 has a = 2, so x is about 1.819 and z
    // about -0.832; doubling x and adding 1 gives u = 4.637, and -(z + 3) gives v = -2.168.
    planar.m_bTransform = 1;
    planar.m_matRotation[0][0] = 2;
    planar.m_vTranslate = K3DFloatVector(1, 0, 3);
    ASSERT_TRUE(object.ProjectPatchUV(pPatch, bounds, planar, &probe));
    const K3DFloatVector v = pPatch->GetPosition(5);
    EXPECT_EQ((float)(2.0 * v.x + 1), pPatch->GetUV(5).u);
    EXPECT_EQ((float)-(v.z + 3.0), pPatch->GetUV(5).v);
}

TEST(MeshEditObjectUV, PackedAreaSizesRoundTiesToEven)
{
    const struct
    {
        // Each row holds an extent, a scale and the length expected from them. The product 150
        // stays 150, while 0.31 × 500 = 155 is expected as 156. An extent of 0 gives 1, so a flat
        // area still takes up room.
        float extent, scale;
        int32_t size;
    } cases[] = {{2, 500, 1000}, {1, 500, 500}, {0.3f, 500, 150}, {0.31f, 500, 156}, {0, 500, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(c.size, Object::PackedAreaLength(c.extent, c.scale)) << c.extent;
}

TEST(MeshEditObjectUV, PackedRegionsLieApartInsideTheTexture)
{
    // The fixed seed makes a failing round repeatable. The checks below compare no stored numbers,
    // so they hold whatever order the compiler evaluates the r() calls in within one argument
    // list.
    std::mt19937 r(5);
    for (int round = 0; round < 20; ++round)
    {
        Object object;
        const int nPatches = 1 + (int)(r() % 5);
        // Grids have 2 to 4 points a side and scales from 0.2 to 2.675, yet start just 3 apart. A
        // wide one reaches x = 8.025 and covers the start of the next two, so separate regions in
        // the texture must come from the packing and not from the positions.
        for (int i = 0; i < nPatches; ++i)
            AddGrid(object, 2 + r() % 3, 2 + r() % 3, 0.2f + (r() % 100) / 40.0f, 0.2f + (r() % 100) / 40.0f,
                    (float)i * 3);
        SizedImage image(256, 128);
        K3DMaterial material;
        material.SetTexture(&image, 0, 0, 1.0f, 1.0f, nullptr);
        ProbeInterface probe(object);
        probe.pMaterial = &material;
        object.ProjectUV(Projection(0, 2, true), &probe);
        std::vector<Object::UVBounds> boxes;
        for (uint32_t i = 0; i < object.GetPatchCount(); ++i)
        {
            const Patch *pPatch = object.GetPatchAt(i);
            // The box starts inside out, with minima above and maxima below any expected
            // coordinate, so the first point sets all four sides.
            Object::UVBounds b{1e9f, 1e9f, -1e9f, -1e9f, 0};
            for (uint32_t p = 0; p < pPatch->GetPointCount(); ++p)
            {
                const Patch::UV uv = pPatch->GetUV(p);
                b.minU = std::min(b.minU, uv.u), b.maxU = std::max(b.maxU, uv.u);
                b.minV = std::min(b.minV, uv.v), b.maxV = std::max(b.maxV, uv.v);
            }
            // Packed coordinates are in texels of the 256 × 128 image, hence these limits rather
            // than 0 to 1.
            EXPECT_GE(b.minU, 0.0f);
            EXPECT_GE(b.minV, 0.0f);
            EXPECT_LE(b.maxU, 256.0f);
            EXPECT_LE(b.maxV, 128.0f);
            boxes.push_back(b);
        }
        for (size_t a = 0; a < boxes.size(); ++a)
            for (size_t b = a + 1; b < boxes.size(); ++b)
            {
                const float eps = 1e-3f;
                // Two boxes are disjoint as soon as one axis separates them, so one true term out
                // of four is enough. The tolerance lets neighbours share a border despite float
                // rounding.
                const bool apart = boxes[a].maxU <= boxes[b].minU + eps || boxes[b].maxU <= boxes[a].minU + eps ||
                                   boxes[a].maxV <= boxes[b].minV + eps || boxes[b].maxV <= boxes[a].minV + eps;
                EXPECT_TRUE(apart) << round << " " << a << " " << b;
            }
    }
}

TEST(MeshEditObjectUV, TheTextureSizeAndTiling)
{
    // One 2 × 1 region into a 1024 × 512 texture, scaled and centred: it
    // fills it, also from the first slot of kind 0 when slot 0 is empty;
    // with the tiling flag it fills the unit square.
    for (int variant = 0; variant < 3; ++variant)
    {
        // Variant 0 is the plain case, variant 1 sets the tiling flag and variant 2 leaves slot 0
        // empty.
        const bool bTiling = variant == 1;
        Object object;
        AddGrid(object, 3, 2);
        SizedImage image(1024, 512), other(2048, 2048);
        K3DSurfaceAttribute attribute;
        if (bTiling)
            attribute.flagsShading |= shadingTextureTiling;
        K3DMaterial material(attribute);
        if (variant == 2)
        {
            // The 2048 × 2048 image sits in an earlier slot but has kind 3. If it were picked, u
            // would run to 2048 instead of 1024.
            material.SetTexture(&other, 1, 3, 1.0f, 1.0f, nullptr);
            material.SetTexture(&image, 2, 0, 1.0f, 1.0f, nullptr);
        }
        else
            material.SetTexture(&image, 0, 0, 1.0f, 1.0f, nullptr);
        ProbeInterface probe(object);
        probe.pMaterial = &material;
        object.ProjectUV(Projection(0), &probe);
        const Patch *pPatch = object.GetPatchAt(0);
        EXPECT_FLOAT_EQ(0, pPatch->GetUV(0).u) << variant;
        EXPECT_FLOAT_EQ(bTiling ? 1.0f : 1024.0f, pPatch->GetUV(5).u) << variant;
        // Point 5 is the far corner (2, 1) of the region. For the image the scale is min(1024 / 2,
        // 512 / 1) = 512, which gives exactly 1024 × 512. In the unit square it is min(1 / 2, 1 /
        // 1) = 0.5, so the height is 0.5, centred between 0.25 and 0.75.
        EXPECT_FLOAT_EQ(bTiling ? 0.75f : 512.0f, pPatch->GetUV(5).v) << variant;
    }
}

TEST(MeshEditObjectUV, RegionsWithoutExtentStayFinite)
{
    // All points on one spot, alone and beside a real region, packed and
    // centred.
    for (bool bPack : {false, true})
        for (bool bBeside : {false, true})
        {
            Object object;
            // Both scales are 0 and x0 is 4, so all nine points stand at (4, 0, 0). A fit that
            // divides by the extent of this region would divide by zero.
            AddGrid(object, 3, 3, 0, 0, 4);
            if (bBeside)
                AddGrid(object, 2, 2);
            ProbeInterface probe(object);
            object.ProjectUV(Projection(0, 2, bPack), &probe);
            EXPECT_TRUE(AllFinite(object)) << bPack << bBeside;
            const Patch *pPoint = object.GetPatchAt(0);
            // Points 0 and 8 are the same spot in space and must share u. A NaN would fail here as
            // well, since it does not equal itself.
            EXPECT_EQ(pPoint->GetUV(0).u, pPoint->GetUV(8).u);
        }
}

TEST(MeshEditObjectUV, MeanLengthUnfoldingFollowsTheEdgeLengths)
{
    // Unit squares: the block fills 98% of its cell, centred.
    {
        Object object;
        Patch *pPatch = AddGrid(object, 3, 3);
        ProbeInterface probe(object);
        Object::UVBounds bounds{};
        ASSERT_TRUE(object.UnfoldPatchUV(pPatch, bounds, Projection(3), &probe));
        for (uint32_t c = 0; c < 3; ++c)
        {
            // The block is 2 wide; scaled by 0.98 it measures 1.96, and half of the remaining 0.04
            // is the 0.02 margin. The three columns therefore lie at u = 0.02, 1.00 and 1.98, and
            // the lines likewise in v.
            EXPECT_NEAR(0.02 + 0.98 * c, pPatch->GetUV(c, 1).u, 1e-6);
            EXPECT_NEAR(0.02 + 0.98 * c, pPatch->GetUV(1, c).v, 1e-6);
        }
        EXPECT_EQ(1.0, bounds.distance);
    }
    // Random rectangles: every step is 0.98 of its edge.
    std::mt19937 r(11);
    Object object;
    Patch *pPatch = AddGrid(object, 6, 5);
    // Running sums give increasing coordinates with steps from 0.1 to 2.08. Every line uses the
    // same xs and every column the same ys, so the mean length of a step equals the length of each
    // of its edges and the expected values are exact up to rounding.
    std::vector<float> xs{0}, ys{0};
    for (int i = 0; i < 5; ++i)
        xs.push_back(xs.back() + 0.1f + (r() % 100) / 50.0f);
    for (int i = 0; i < 4; ++i)
        ys.push_back(ys.back() + 0.1f + (r() % 100) / 50.0f);
    for (uint32_t l = 0; l < 5; ++l)
        for (uint32_t c = 0; c < 6; ++c)
            pPatch->SetPosition(c, l, K3DFloatVector(xs[c], ys[l], 0));
    ProbeInterface probe(object);
    Object::UVBounds bounds{};
    ASSERT_TRUE(object.UnfoldPatchUV(pPatch, bounds, Projection(3), &probe));
    // Taking differences removes the centring offset, leaving just the factor 0.98 to check.
    for (uint32_t c = 0; c + 1 < 6; ++c)
        EXPECT_NEAR(0.98 * (xs[c + 1] - xs[c]), pPatch->GetUV(c + 1, 2).u - pPatch->GetUV(c, 2).u, 1e-5);
    for (uint32_t l = 0; l + 1 < 5; ++l)
        EXPECT_NEAR(0.98 * (ys[l + 1] - ys[l]), pPatch->GetUV(3, l + 1).v - pPatch->GetUV(3, l).v, 1e-5);
}

TEST(MeshEditObjectUV, ReferenceLineUnfolding)
{
    // A strip bent round a cylinder is developable: its edges keep their
    // lengths up to the one final scale.
    Object object;
    Patch *pPatch = AddGrid(object, 9, 3);
    for (uint32_t l = 0; l < 3; ++l)
        for (uint32_t c = 0; c < 9; ++c)
            pPatch->SetPosition(
                c, l, K3DFloatVector((float)(3 * std::sin(c * 0.3)), (float)l * 0.7f, (float)(3 * std::cos(c * 0.3))));
    ProbeInterface probe(object);
    Object::UVBounds bounds{};
    ASSERT_TRUE(object.UnfoldPatchUV(pPatch, bounds, Projection(4), &probe));
    std::vector<double> ratios;
    for (uint32_t l = 0; l < 3; ++l)
        for (uint32_t c = 0; c < 9; ++c)
        {
            const K3DFloatVector p = pPatch->GetPosition(c, l);
            const Patch::UV uv = pPatch->GetUV(c, l);
            if (c + 1 < 9)
            {
                const K3DFloatVector q = pPatch->GetPosition(c + 1, l);
                const Patch::UV w = pPatch->GetUV(c + 1, l);
                // This divides an edge's length in the texture by its length in space. The scale
                // itself is not known here, so the 42 ratios are compared with the first one
                // instead of with a fixed number.
                ratios.push_back(Length(w.u - uv.u, w.v - uv.v) / Length(q.x - p.x, q.y - p.y, q.z - p.z));
            }
            if (l + 1 < 3)
            {
                const K3DFloatVector q = pPatch->GetPosition(c, l + 1);
                const Patch::UV w = pPatch->GetUV(c, l + 1);
                ratios.push_back(Length(w.u - uv.u, w.v - uv.v) / Length(q.x - p.x, q.y - p.y, q.z - p.z));
            }
        }
    for (double ratio : ratios)
        EXPECT_NEAR(1.0, ratio / ratios[0], 0.01);

    // Two lines within 5% of each other: the one nearer the middle is laid
    // straight along u.
    Object narrow;
    Patch *pNarrow = AddGrid(narrow, 4, 5);
    const float widths[5] = {1.0f, 0.8f, 0.975f, 0.8f, 0.7f};
    for (uint32_t l = 0; l < 5; ++l)
        for (uint32_t c = 0; c < 4; ++c)
            pNarrow->SetPosition(c, l, K3DFloatVector(c * widths[l], (float)l, 0));
    ProbeInterface narrowProbe(narrow);
    ASSERT_TRUE(narrow.UnfoldPatchUV(pNarrow, bounds, Projection(4), &narrowProbe));
    EXPECT_EQ(pNarrow->GetUV(0, 2).v, pNarrow->GetUV(1, 2).v);
    EXPECT_EQ(pNarrow->GetUV(0, 2).v, pNarrow->GetUV(3, 2).v);
    EXPECT_NE(pNarrow->GetUV(0, 0).v, pNarrow->GetUV(3, 0).v);
}

TEST(MeshEditObjectUV, FansAroundCollapsedPoles)
{
    // A cone whose tip line is one welded point; also with the first ring
    // on the tip (zero first radius) and two rings on top of each other.
    for (int variant = 0; variant < 3; ++variant)
    {
        Object object;
        Patch *pPatch = AddGrid(object, 6, 4);
        for (uint32_t l = 0; l < 4; ++l)
            for (uint32_t c = 0; c < 6; ++c)
            {
                // Variant 1 puts the first ring on the tip, variant 2 also
                // the last ring on the one before it.
                double radius = l, height = l;
                if (variant >= 1 && l == 1)
                    radius = height = 0;
                if (variant == 2 && l == 3)
                    radius = height = 2;
                const double a = c * 0.5;
                pPatch->SetPosition(
                    c, l, K3DFloatVector((float)(radius * std::cos(a)), (float)(radius * std::sin(a)), (float)height));
            }
        const uint32_t tip[6] = {0, 1, 2, 3, 4, 5};
        pPatch->MakeDegenerateSet(0, tip, 6);
        if (variant >= 1)
        {
            const uint32_t ring[6] = {6, 7, 8, 9, 10, 11};
            pPatch->MakeDegenerateSet(0, ring, 6);
        }
        ProbeInterface probe(object);
        Object::UVProjection p = Projection(4);
        p.m_bFindPoles = 1;
        Object::UVBounds bounds{};
        ASSERT_TRUE(object.UnfoldPatchUV(pPatch, bounds, p, &probe));
        EXPECT_TRUE(AllFinite(object)) << variant;
        for (uint32_t c = 1; c < 6; ++c)
        {
            // Welded points must agree exactly, not merely closely, or the tip would open into a
            // seam in the texture.
            EXPECT_EQ(pPatch->GetUV(0).u, pPatch->GetUV(c).u) << variant;
            EXPECT_EQ(pPatch->GetUV(0).v, pPatch->GetUV(c).v) << variant;
        }
    }
}

TEST(MeshEditObjectUV, NormalPlaneUnfolding)
{
    // A planar patch in a tilted plane comes out similar to itself.
    std::mt19937 r(3);
    Object object;
    Patch *pPatch = AddGrid(object, 4, 4);
    // The two axes are orthonormal, since 0.36 + 0.64 = 1, so distances in s and t equal distances
    // in space. The jitter stays below 0.25 and keeps neighbouring points in order and apart.
    const double ax[3] = {0.6, 0.0, 0.8}, ay[3] = {0.0, 1.0, 0.0};
    for (uint32_t l = 0; l < 4; ++l)
        for (uint32_t c = 0; c < 4; ++c)
        {
            const double s = c + (r() % 100) / 400.0, t = l + (r() % 100) / 400.0;
            pPatch->SetPosition(c, l,
                                K3DFloatVector((float)(s * ax[0] + t * ay[0] + 1), (float)(s * ax[1] + t * ay[1]),
                                               (float)(s * ax[2] + t * ay[2] - 2)));
        }
    ProbeInterface probe(object);
    Object::UVBounds bounds{};
    ASSERT_TRUE(object.UnfoldPatchUV(pPatch, bounds, Projection(5), &probe));
    double ratio0 = 0;
    for (uint32_t a = 0; a < 16; ++a)
        for (uint32_t b = a + 1; b < 16; ++b)
        {
            const K3DFloatVector p = pPatch->GetPosition(a), q = pPatch->GetPosition(b);
            const Patch::UV u = pPatch->GetUV(a), w = pPatch->GetUV(b);
            const double ratio = Length(w.u - u.u, w.v - u.v) / Length(q.x - p.x, q.y - p.y, q.z - p.z);
            if (ratio0 == 0)
                ratio0 = ratio;
            // Comparing all 120 point pairs, not just the edges, also fixes the angles: equal
            // ratios throughout mean a similar figure, whatever its rotation or scale.
            EXPECT_NEAR(1.0, ratio / ratio0, 1e-5);
        }

    // Face normals that cancel (a patch folded onto itself): the fallback
    // direction, still finite and the folded points on their twins.
    Object folded;
    Patch *pFolded = AddGrid(folded, 3, 2);
    for (uint32_t l = 0; l < 2; ++l)
    {
        // Columns 0 and 2 both stand at x = 0 with column 1 between them, so the two faces have
        // opposite normals and their sum is zero.
        pFolded->SetPosition(0, l, K3DFloatVector(0, (float)l, 0));
        pFolded->SetPosition(1, l, K3DFloatVector(1, (float)l, 0));
        pFolded->SetPosition(2, l, K3DFloatVector(0, (float)l, 0));
    }
    ProbeInterface foldedProbe(folded);
    ASSERT_TRUE(folded.UnfoldPatchUV(pFolded, bounds, Projection(5), &foldedProbe));
    EXPECT_TRUE(AllFinite(folded));
    EXPECT_EQ(pFolded->GetUV(0, 1).u, pFolded->GetUV(2, 1).u);
    // The middle column must still differ from the outer ones, otherwise a mapping that put
    // everything on one value would pass.
    EXPECT_NE(pFolded->GetUV(0, 1).u, pFolded->GetUV(1, 1).u);
}

TEST(MeshEditObjectUV, BlocksWithoutWidthStayFinite)
{
    for (int method = 3; method <= 5; ++method)
    {
        Object object;
        Patch *pPatch = AddGrid(object, 3, 3, 0, 1);
        ProbeInterface probe(object);
        Object::UVBounds bounds{};
        // The result is deliberately not checked. A method may refuse a block whose columns all
        // coincide, as the -7 marks it leaves behind are finite too.
        object.UnfoldPatchUV(pPatch, bounds, Projection(method), &probe);
        EXPECT_TRUE(AllFinite(object)) << method;
    }
}

TEST(MeshEditObjectUV, UnselectedPointsKeepTheirCoordinates)
{
    for (int method = 3; method <= 5; ++method)
    {
        // Each method gets a fresh object, because a selected point written by one method would no
        // longer carry its mark for the next.
        Object object;
        Patch *pPatch = AddGrid(object, 4, 4);
        K3DSelectPointSet selected;
        for (uint32_t p : {5u, 6u, 9u})
            selected.Insert({pPatch, p, 1.0f});
        object.SetSelectPoints(selected);
        ProbeInterface probe(object);
        Object::UVProjection p = Projection(method);
        p.m_bSelectedOnly = 1;
        object.ProjectUV(p, &probe);
        for (uint32_t i = 0; i < 16; ++i)
        {
            const bool bSelected = i == 5 || i == 6 || i == 9;
            // Comparing two booleans checks both directions at once: points 5, 6 and 9 must have
            // moved off -7, and the other thirteen must still hold it.
            EXPECT_EQ(bSelected, pPatch->GetUV(i).u != -7.0f) << method << " " << i;
        }
    }
}
