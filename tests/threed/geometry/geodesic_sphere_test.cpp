// The geodesic kit: the sphere's counts, shape and neighbour tables level by
// level, its output through the primitive reservation, the truncated form's
// polygons, rebuilding at another level and the level cap.
#include <gtest/gtest.h>

#include "tests/threed/support/recording_vertex_buffer.h"
#include "threed/geometry/k3d_geodesic_sphere.h"

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>

using namespace KovaraGL;
using threed_test::RecordingVertexBuffer;

namespace {

typedef K3DGeodesicSphere::Point Point;

struct D3
{
    double x, y, z;
};

// The geometry checks compute in double, so rounding in the test's own arithmetic stays far below
// the tolerances it applies.
D3 ToD(const Point &p)
{
    return D3{p.x, p.y, p.z};
}

D3 Sub(const D3 &a, const D3 &b)
{
    return D3{a.x - b.x, a.y - b.y, a.z - b.z};
}

// The order of the factors sets the sign: x cross y gives +z. The outward tests depend on it,
// because swapping two corners of a triangle turns its normal around.
D3 Cross(const D3 &a, const D3 &b)
{
    return D3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

double Dot(const D3 &a, const D3 &b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

int CountCalls(const RecordingVertexBuffer &buffer, const char *pszName)
{
    int n = 0;
    // rfind with position 0 can match only at the start of the string, so a call counts by its
    // leading name whatever text follows it.
    for (const std::string &call : buffer.m_calls)
        n += call.rfind(pszName, 0) == 0 ? 1 : 0;
    return n;
}

// Keeps the two kinds of output apart: the sphere tests expect a single OnTriangles call for the
// whole mesh, the truncated test one OnPolygon call for each polygon.
struct CountingCallback : K3DPolyhedronMesh::VertexCallback
{
    int nTriangleCalls = 0;
    uint32_t nTriangleVertices = 0;
    std::vector<uint32_t> polygonVertices;
    std::vector<uint32_t> polygonCorners;

    void OnTriangles(K3DFloatVector4 *, K3DFloatVector4 *, K2DFloatVector *, Color3D *, uint32_t n) override
    {
        ++nTriangleCalls;
        nTriangleVertices += n;
    }
    void OnPolygon(K3DFloatVector4 *, K3DFloatVector4 *, K2DFloatVector *, Color3D *, uint32_t n,
                   const K3DTruncatedPolyhedron::Polygon &polygon) override
    {
        // Counts are kept in call order, so entry i can be held against polygon i of the mesh.
        polygonVertices.push_back(n);
        polygonCorners.push_back(polygon.nCorners);
    }
};

} // namespace

TEST(GeodesicSphere, CountsShapeAndNeighboursByLevel)
{
    K3DGeodesicSphere sphere;
    sphere.ResetToIcosahedron();
    for (uint32_t level = 0; level <= 6; ++level)
    {
        SCOPED_TRACE(level);
        // The same sphere is refined from level to level, so each pass also tests the tables the
        // last Subdivide left behind.
        if (level > 0)
            sphere.Subdivide();
        const uint32_t V = sphere.m_vertices.GetLength(), T = sphere.m_triangles.GetLength();
        // 1 << (2 × level) is 4^level: 12 vertices and 20 triangles at level 0, 42 and 80 at level
        // 1, 40962 and 81920 at level 6. These are ASSERTs because the loops below index by the
        // counts.
        ASSERT_EQ(10u * (1u << (2 * level)) + 2, V);
        ASSERT_EQ(20u * (1u << (2 * level)), T);
        ASSERT_EQ(V, sphere.m_adjacency.GetLength());
        uint32_t nFives = 0;
        for (uint32_t i = 0; i < V; ++i)
        {
            const D3 p = ToD(sphere.m_vertices[i]);
            EXPECT_NEAR(1.0, std::sqrt(Dot(p, p)), 1e-6) << i;
            const uint32_t k = sphere.m_adjacency[i].nCount;
            EXPECT_TRUE(k == 5 || k == 6) << i;
            // Subdividing leaves the twelve base vertices with five neighbours and gives the new
            // ones six, so the number of fives stays at 12 on every level.
            nFives += k == 5 ? 1 : 0;
        }
        EXPECT_EQ(12u, nFives);
        // Edges: each undirected edge once, used by two triangles in opposite
        // directions; and Euler's V - E + T = 2.
        std::map<std::pair<uint32_t, uint32_t>, int> directed;
        // Each triangle enters its three edges in winding order. A triangle wound the wrong way
        // would repeat a direction its neighbour already uses and raise that count to 2.
        for (uint32_t t = 0; t < T; ++t)
        {
            const auto &tri = sphere.m_triangles[t];
            const uint32_t c[3] = {tri.a, tri.b, tri.c};
            for (int e = 0; e < 3; ++e)
                ++directed[{c[e], c[(e + 1) % 3]}];
            const D3 a = ToD(sphere.m_vertices[tri.a]), b = ToD(sphere.m_vertices[tri.b]),
                     cc = ToD(sphere.m_vertices[tri.c]);
            const D3 n = Cross(Sub(b, a), Sub(cc, a));
            // The centre of the sphere is the origin, so a normal that points away from it has a
            // positive dot product with a corner.
            EXPECT_GT(Dot(n, a), 0.0) << "triangle " << t << " faces inward";
            // The triangles are the hull's faces: no vertex lies outside.
            if (level <= 3)
            {
                // This compares every triangle with every vertex: 1280 × 642 at level 3, but over
                // three billion pairs at level 6, hence the limit. The triangle's own corners give
                // about zero, which the tolerance lets through.
                for (uint32_t i = 0; i < V; ++i)
                    ASSERT_LE(Dot(n, Sub(ToD(sphere.m_vertices[i]), a)), 1e-9) << t << " " << i;
            }
        }
        for (const auto &entry : directed)
        {
            EXPECT_EQ(1, entry.second);
            EXPECT_EQ(1u, directed.count({entry.first.second, entry.first.first}));
        }
        const uint32_t E = (uint32_t)directed.size() / 2;
        // The casts matter: at level 0 the sum is 12 - 30 + 20, whose first step is negative.
        EXPECT_EQ(2, (int)V - (int)E + (int)T);
        // The neighbour lists are exactly the edges.
        uint32_t nListed = 0;
        for (uint32_t i = 0; i < V; ++i)
            for (uint32_t k = 0; k < sphere.m_adjacency[i].nCount; ++k, ++nListed)
            {
                EXPECT_EQ(1u, directed.count({i, sphere.m_adjacency[i].index[k]})) << i;
            }
        // Each edge is listed from both of its ends. Level 0 has 12 × 5 = 60 entries for 30 edges,
        // level 1 has 12 × 5 + 30 × 6 = 240 for 120.
        EXPECT_EQ(2 * E, nListed);
    }
}

// Relies on the base's vertex order: bottom pole 0, lower ring 1 to 5, upper ring 6 to 10, top
// pole 11.
TEST(GeodesicSphere, BaseRingsSitAtHalfHeight)
{
    K3DGeodesicSphere sphere;
    sphere.ResetToIcosahedron();
    // The base's rings at +-0.5 (not the regular icosahedron's +-1/sqrt 5).
    for (uint32_t i = 1; i <= 5; ++i)
        EXPECT_FLOAT_EQ(-0.5f, sphere.m_vertices[i].y);
    for (uint32_t i = 6; i <= 10; ++i)
        EXPECT_FLOAT_EQ(0.5f, sphere.m_vertices[i].y);
    EXPECT_FLOAT_EQ(-1.0f, sphere.m_vertices[0].y);
    EXPECT_FLOAT_EQ(1.0f, sphere.m_vertices[11].y);
}

TEST(GeodesicSphere, SphereOutputIsFlatShadedThroughOneReservation)
{
    for (int level = 0; level <= 2; ++level)
    {
        SCOPED_TRACE(level);
        K3DPolyhedronMesh mesh;
        mesh.Build(level, false);
        RecordingVertexBuffer buffer;
        buffer.m_bReserve = true;
        CountingCallback callback;
        ASSERT_EQ(0, mesh.Generate(&buffer, &callback));
        ASSERT_EQ(1u, buffer.m_primitives.size());
        const auto &p = buffer.m_primitives[0];
        const uint32_t T = 20u << (2 * level);
        // Flat shading needs a separate normal for each triangle, so no vertex is shared: level 2
        // has 320 triangles and 960 vertices. That is also why index i is simply i below.
        ASSERT_EQ(3 * T, p.positions.size());
        ASSERT_EQ(3 * T, p.indices.size());
        EXPECT_EQ(1, callback.nTriangleCalls);
        EXPECT_EQ(3 * T, callback.nTriangleVertices);
        for (uint32_t i = 0; i < 3 * T; ++i)
        {
            EXPECT_EQ(i, p.indices[i]);
            EXPECT_EQ(0.0f, p.positions[i].w);
            EXPECT_EQ(0.0f, p.normals[i].w);
            // The texture coordinates are the position seen along the y axis: u is x and v is z.
            EXPECT_EQ(p.positions[i].x, p.uvs[i].x);
            EXPECT_EQ(p.positions[i].z, p.uvs[i].y);
            EXPECT_EQ(0xFFFFFFFFu, p.colours[i].rgbMul);
            EXPECT_EQ(0u, p.colours[i].rgbAdd);
            // One normal for the triangle's three vertices, pointing out.
            const uint32_t t0 = i - i % 3;
            // t0 is the first vertex of the triangle that i belongs to; i = 7 gives 6.
            EXPECT_EQ(p.normals[t0].x, p.normals[i].x);
            const double dot = p.normals[i].x * p.positions[i].x + p.normals[i].y * p.positions[i].y +
                               p.normals[i].z * p.positions[i].z;
            EXPECT_GT(dot, 0.0);
        }
    }
}

// Polygons come in two runs: first one for each sphere vertex, with as many corners as it has
// neighbours, then one hexagon for each triangle. Level 0 gives 12 + 20 = 32, level 1 gives 42 +
// 80 = 122.
TEST(GeodesicSphere, TruncatedPolygonsByLevel)
{
    struct Case
    {
        int nLevel;
        uint32_t nPentagons, nVertexHexagons, nTriangleHexagons;
    } const cases[] = {{0, 12, 0, 20}, {1, 12, 30, 80}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.nLevel);
        K3DPolyhedronMesh mesh;
        mesh.Build(c.nLevel, true);
        const K3DTruncatedPolyhedron &t = mesh.GetTruncated();
        const uint32_t V = mesh.GetSphere().m_vertices.GetLength();
        ASSERT_EQ(V + mesh.GetSphere().m_triangles.GetLength(), t.m_polygons.GetLength());
        uint32_t nPentagons = 0, nVertexHexagons = 0;
        for (uint32_t i = 0; i < V; ++i)
        {
            const auto &polygon = t.m_polygons[i];
            nPentagons += polygon.nCorners == 5 ? 1 : 0;
            nVertexHexagons += polygon.nCorners == 6 ? 1 : 0;
            const D3 c1 = ToD(polygon.corners[0]), c2 = ToD(polygon.corners[1]), c3 = ToD(polygon.corners[2]);
            EXPECT_GT(Dot(Cross(Sub(c2, c1), Sub(c3, c1)), ToD(polygon.center)), 0.0) << i;
            // A pentagon leaves its sixth corner slot unused. It has to hold zero, since the
            // rebuilding test compares whole polygons byte by byte.
            for (uint32_t k = polygon.nCorners; k < 6; ++k)
                EXPECT_EQ(0.0f, polygon.corners[k].x);
        }
        EXPECT_EQ(c.nPentagons, nPentagons);
        EXPECT_EQ(c.nVertexHexagons, nVertexHexagons);
        for (uint32_t i = V; i < t.m_polygons.GetLength(); ++i)
            EXPECT_EQ(6u, t.m_polygons[i].nCorners);
        EXPECT_EQ(c.nTriangleHexagons, t.m_polygons.GetLength() - V);

        // Output: k corners and the centre per polygon, a fan of k triangles
        // facing out; the callback sees each polygon's own k + 1 vertices.
        RecordingVertexBuffer buffer;
        buffer.m_bReserve = true;
        CountingCallback callback;
        ASSERT_EQ(0, mesh.Generate(&buffer, &callback));
        ASSERT_EQ(1u, buffer.m_primitives.size());
        uint32_t nVertices = 0, nIndices = 0;
        for (uint32_t i = 0; i < t.m_polygons.GetLength(); ++i)
        {
            // A pentagon takes 6 vertices and 15 indices, a hexagon 7 and 21. Level 0 therefore
            // totals 12 × 6 + 20 × 7 = 212 vertices and 600 indices.
            nVertices += t.m_polygons[i].nCorners + 1;
            nIndices += 3 * t.m_polygons[i].nCorners;
            EXPECT_EQ(t.m_polygons[i].nCorners + 1, callback.polygonVertices[i]);
        }
        EXPECT_EQ(t.m_polygons.GetLength(), callback.polygonVertices.size());
        const auto &p = buffer.m_primitives[0];
        ASSERT_EQ(nVertices, p.positions.size());
        ASSERT_EQ(nIndices, p.indices.size());
        for (uint32_t i = 0; i < nIndices; i += 3)
        {
            const D3 a{p.positions[p.indices[i]].x, p.positions[p.indices[i]].y, p.positions[p.indices[i]].z};
            const D3 b{p.positions[p.indices[i + 1]].x, p.positions[p.indices[i + 1]].y,
                       p.positions[p.indices[i + 1]].z};
            const D3 cc{p.positions[p.indices[i + 2]].x, p.positions[p.indices[i + 2]].y,
                        p.positions[p.indices[i + 2]].z};
            EXPECT_GT(Dot(Cross(Sub(b, a), Sub(cc, a)), a), 0.0) << i;
        }
    }
}

TEST(GeodesicSphere, RebuildingAtAnotherLevelStartsOver)
{
    K3DPolyhedronMesh twice, once;
    // Going from the larger level to the smaller makes leftovers visible: anything kept from level
    // 2 would change the counts or the bytes compared with a mesh built once.
    twice.Build(2, true);
    twice.Build(1, true);
    once.Build(1, true);
    const K3DGeodesicSphere &a = twice.GetSphere(), &b = once.GetSphere();
    ASSERT_EQ(b.m_vertices.GetLength(), a.m_vertices.GetLength());
    ASSERT_EQ(b.m_triangles.GetLength(), a.m_triangles.GetLength());
    // The comparison is bitwise, so the rebuild must repeat the same arithmetic in the same order,
    // not merely come close. The lengths are asserted first because they set how many bytes are
    // read.
    EXPECT_EQ(
        0, std::memcmp(a.m_vertices.GetBuffer(), b.m_vertices.GetBuffer(), a.m_vertices.GetLength() * sizeof(Point)));
    EXPECT_EQ(0, std::memcmp(a.m_triangles.GetBuffer(), b.m_triangles.GetBuffer(),
                             a.m_triangles.GetLength() * sizeof(K3DGeodesicSphere::Triangle)));
    ASSERT_EQ(once.GetTruncated().m_polygons.GetLength(), twice.GetTruncated().m_polygons.GetLength());
    EXPECT_EQ(0, std::memcmp(once.GetTruncated().m_polygons.GetBuffer(), twice.GetTruncated().m_polygons.GetBuffer(),
                             once.GetTruncated().m_polygons.GetLength() * sizeof(K3DTruncatedPolyhedron::Polygon)));
}

// Levels 40 and -1 would make 2 × level a shift count that C++ leaves undefined for 32-bit values,
// so they must be turned away before a size is computed that way.
TEST(GeodesicSphere, LevelAboveTheCapBuildsNothing)
{
    // Level 9 would need 3 x 20 x 4^9 output vertices, beyond a primitive.
    for (const int level : {9, 40, -1})
    {
        SCOPED_TRACE(level);
        K3DPolyhedronMesh mesh;
        mesh.Build(level, false);
        EXPECT_EQ(0u, mesh.GetSphere().m_vertices.GetLength());
        EXPECT_EQ(0u, mesh.GetSphere().m_triangles.GetLength());
        RecordingVertexBuffer buffer;
        buffer.m_bReserve = true;
        // A mesh with nothing built reports 1, and does so before it asks the buffer for any
        // space.
        EXPECT_EQ(1, mesh.Generate(&buffer, nullptr));
        EXPECT_EQ(0, CountCalls(buffer, "AllocatePrimitiveBuffer"));
    }
}

TEST(GeodesicSphere, RefusedReservationWritesNothing)
{
    for (const bool truncated : {false, true})
    {
        K3DPolyhedronMesh mesh;
        mesh.Build(1, truncated);
        RecordingVertexBuffer buffer;
        buffer.m_bReserve = true;
        buffer.m_iRefuse = 0;
        // 9 differs from both 0 for success and 1 for an empty mesh, so getting it back shows that
        // Generate passes on the buffer's own result.
        buffer.m_nRefusal = 9;
        CountingCallback callback;
        EXPECT_EQ(9, mesh.Generate(&buffer, &callback));
        EXPECT_TRUE(buffer.m_primitives.empty());
        EXPECT_EQ(0, CountCalls(buffer, "AddPrimitiveBuffer"));
        // The callbacks are handed pointers to the output vertices, so neither may run when no
        // space was granted.
        EXPECT_EQ(0, callback.nTriangleCalls);
        EXPECT_TRUE(callback.polygonVertices.empty());
    }
}
