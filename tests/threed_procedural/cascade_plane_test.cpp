// The cascade plane: counts of the defaults and small cases, the texture
// square, the caps on divisions and rings, and the plane's geometry: it
// covers the outer square once, faces -Y everywhere and has no cracks.
#include <gtest/gtest.h>

#include "support/generator_fixtures.h"
#include "threed/procedural/k3d_cascade_plane_mesh_controller.h"

#include <algorithm>
#include <cmath>
#include <map>

using namespace KovaraGL;
using namespace generator_test;
typedef K3DCascadePlaneMeshController Cascade;

namespace {

// Parameters 2 and 3 are the divisions of the inner grid and the number of rings, and real
// parameter 1 is the grid's half side. A ring doubles the size, so the outer half side is s ×
// 2^nCascade.
void Build(Cascade &c, Buffers &b, int32_t nDivision, int32_t nCascade, double s = 1.0)
{
    c.SetParameterInteger(2, nDivision);
    c.SetParameterInteger(3, nCascade);
    c.SetParameterReal(1, s);
    c.Generate(nullptr, nullptr, b.pointers, 1);
}

} // namespace

TEST(CascadePlane, CountsAndTextureSquare)
{
    const struct
    {
        // The grid gives (n + 1)² vertices and 2n² triangles. A ring adds 16 vertices; the first
        // takes 16 + 4n triangles, since its inner edge meets the grid's n segments a side, and
        // later ones take 32. For {5, 2} that is 36 + 32 vertices and 50 + 36 + 32 triangles.
        int32_t n, c;
        uint32_t nVertices, nTriangles;
        float fHalf;
    } cases[] = {
        {4, 4, 89, 160, 16.0f}, // the defaults
        {4, 0, 25, 32, 1.0f},   // only the grid
        {1, 1, 20, 22, 2.0f},
        {5, 2, 36 + 32, 50 + 36 + 32, 4.0f},
    };
    for (const auto &cs : cases)
    {
        SCOPED_TRACE(cs.n * 100 + cs.c);
        Cascade c;
        Buffers b;
        Build(c, b, cs.n, cs.c);
        const Primitive &p = Only(b);
        ASSERT_EQ(cs.nVertices, p.positions.size());
        ASSERT_EQ(3 * cs.nTriangles, p.indices.size());
        float fMax = 0, uMin = 9, uMax = -9, vMin = 9, vMax = -9;
        for (uint32_t i = 0; i < cs.nVertices; ++i)
        {
            fMax = std::max(fMax, std::fabs(p.positions[i].x));
            EXPECT_EQ(0.0f, p.positions[i].y);
            EXPECT_EQ(-1.0f, p.normals[i].y);
            EXPECT_EQ(0.0f, p.normals[i].w);
            EXPECT_EQ(0xFFFFFFFFu, p.colours[i].rgbMul);
            uMin = std::min(uMin, p.uvs[i].x), uMax = std::max(uMax, p.uvs[i].x);
            vMin = std::min(vMin, p.uvs[i].y), vMax = std::max(vMax, p.uvs[i].y);
        }
        EXPECT_EQ(cs.fHalf, fMax);
        EXPECT_EQ(0.0f, uMin);
        EXPECT_EQ(1.0f, uMax);
        EXPECT_EQ(0.0f, vMin);
        EXPECT_EQ(1.0f, vMax);
    }
    // The defaults are the constructor's.
    Cascade c;
    EXPECT_EQ(4, c.GetParameterInteger(2));
    EXPECT_EQ(4, c.GetParameterInteger(3));
    EXPECT_EQ(1.0, c.GetParameterReal(1));
}

TEST(CascadePlane, CoversTheOuterSquareOnceWithoutCracks)
{
    const int32_t cases[][2] = {{4, 4}, {1, 1}, {1, 3}, {2, 2}, {5, 3}, {7, 2}, {3, 0}, {16, 5}, {2, 1}};
    for (const auto &cs : cases)
    {
        SCOPED_TRACE(cs[0] * 100 + cs[1]);
        Cascade c;
        Buffers b;
        const double s = 1.5;
        Build(c, b, cs[0], cs[1], s);
        const Primitive &p = Only(b);
        const uint32_t nTriangles = (uint32_t)p.indices.size() / 3;
        double area = 0;
        std::map<std::pair<uint32_t, uint32_t>, int> edges;
        for (uint32_t t = 0; t < nTriangles; ++t)
        {
            const V3 n = FaceNormal(p, t);
            EXPECT_LT(n.y, 0.0) << "triangle " << t << " faces up or is flat";
            // The plane is level, so the y part of the raw cross product is twice the triangle's
            // area. An overlap or a gap would change the sum.
            area += -n.y / 2;
            for (int k = 0; k < 3; ++k)
            {
                const uint32_t a = p.indices[3 * t + k], z = p.indices[3 * t + (k + 1) % 3];
                // The smaller index comes first, so both directions of an edge share a key. A
                // coarse edge lying against two finer ones would be counted once and show up as a
                // crack.
                ++edges[{std::min(a, z), std::max(a, z)}];
            }
        }
        const double side = 2 * s * std::ldexp(1.0, cs[1]);
        EXPECT_NEAR(1.0, area / (side * side), 1e-9);
        // Every edge is shared by two triangles, but the outline's.
        const double half = side / 2;
        for (const auto &e : edges)
        {
            const V3 a = At(p.positions, e.first.first), z = At(p.positions, e.first.second);
            // Both ends must lie on the same side, so an edge that cuts a corner is not outline.
            // Exact comparison works because 1.5 times a power of two has no rounding.
            const bool bOutline = (std::fabs(a.x) == half && a.x == z.x) || (std::fabs(a.z) == half && a.z == z.z);
            EXPECT_EQ(bOutline ? 1 : 2, e.second) << e.first.first << "-" << e.first.second;
        }
    }
}

TEST(CascadePlane, NegativeZeroAndOversizedValuesWriteNothing)
{
    // 25 rings is one too many, and 1673 divisions need 6 × 1673² = 16,793,574 indices against
    // 16,773,504 for the accepted 1672. The square of -2000000000 does not fit 32 bits, so a count
    // worked out that way before the sign test would be meaningless.
    const int32_t cases[][2] = {{0, 4}, {-1, 4}, {4, -1}, {4, 25}, {1673, 0}, {4096, 0}, {5000, 0}, {-2000000000, 1}};
    for (const auto &cs : cases)
    {
        SCOPED_TRACE(cs[0]);
        SCOPED_TRACE(cs[1]);
        Cascade c;
        Buffers b;
        Build(c, b, cs[0], cs[1]);
        // No reservation may even be asked for: the limits are tested ahead of the buffer.
        EXPECT_EQ(0, b.Reservations());
        EXPECT_TRUE(b.buffers[0].m_primitives.empty());
    }
    // The most rings, and the largest grid under the index cap.
    Cascade c;
    Buffers rings;
    Build(c, rings, 1, 24);
    EXPECT_EQ(4u + 16 * 24, Only(rings).positions.size());
    Buffers grid;
    Build(c, grid, 1672, 0);
    EXPECT_EQ(1673u * 1673u, Only(grid).positions.size());
}

TEST(CascadePlane, NoBufferOrRefusedReservationWritesNothing)
{
    Cascade c;
    Buffers none;
    EXPECT_EQ(1, c.Generate(nullptr, nullptr, none.pointers, 0));
    EXPECT_EQ(0, none.Reservations());
    Buffers b;
    b.buffers[0].m_iRefuse = 0;
    // A refused reservation has its own result, 7, apart from the 1 for no buffers.
    EXPECT_EQ(7, c.Generate(nullptr, nullptr, b.pointers, 1));
    EXPECT_TRUE(b.buffers[0].m_primitives.empty());
    // "position" is kept but does not move the plane.
    c.SetParameterVector(0, K3DVector(5, 6, 7));
    K3DVector v;
    c.GetParameterVector(v, 0);
    EXPECT_EQ(6.0, v.y);
    Buffers moved;
    c.Generate(nullptr, nullptr, moved.pointers, 1);
    // Vertex 73 is the first of the fourth ring: 25 grid vertices and 3 × 16 from the rings inside
    // it come before. Moved by the position's x of 5, it would lie at 21 or 11 instead of 16.
    EXPECT_EQ(16.0f, std::fabs(Only(moved).positions[73].x));
}
