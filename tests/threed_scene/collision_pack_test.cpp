// Packing of triangle meshes: cluster sizes, the rotated blocks, cluster
// spheres and the stand-alone packed mesh.
#include "tests/threed_scene/collision_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

using namespace KovaraGL;

// Checks how indexed triangles are packed into blocks of four lanes, with bounding spheres and
// boxes for clusters and spheres for blocks. The small cases call PackTriangles directly through
// Pack and read corners back with Vertex, so single lanes can be compared. Later cases go through
// the two owners of packed data: a world that records lists, and a stand-alone mesh object that is
// built, updated and queried. The last case ties the two together by asking both the same random
// queries.
TEST(CollisionPack, ClusterShiftFollowsTheSquareRootOfTheCount)
{
    // The value rises by one when the count grows fourfold: 16 to 63 triangles give 0 and 64 to
    // 255 give 1. The pairs sit on both sides of a step, where an off-by-one would show. Zero
    // triangles are a case of their own and give 0.
    const struct
    {
        uint32_t n;
        int32_t d;
    } cases[] = {{0, 0}, {1, -2}, {3, -2}, {4, -1}, {15, -1}, {16, 0}, {63, 0}, {64, 1}, {255, 1}, {256, 2}, {4095, 3}};
    for (const auto &c : cases)
        EXPECT_EQ(K3DCollision::ClusterShiftOf(c.n), c.d) << c.n;
}

namespace {

// Fixed room for eight triangles in two blocks, so a test that packs more must enlarge the arrays
// first.
struct Packed
{
    K3DCollision::ClusterGroup clusters[4];
    K3DCollision::TriangleBlock blocks[2];
    K3DCollision::ClusterGroup blockSpheres[1];
    K3DCollision::ClusterBoxGroup clusterBoxes[4];
};

void Pack(Packed &p, const std::vector<K3DFloatVector4> &v, const std::vector<uint32_t> &idx)
{
    const uint32_t n = (uint32_t)idx.size() / 3;
    // The filler makes an unwritten lane visible: the zero checks on unused lanes pass only if
    // PackTriangles wrote the zeros itself.
    std::memset(static_cast<void *>(&p), 0xcd, sizeof(p));
    K3DCollision::PackTriangles(p.clusters, p.blocks, K3DCollision::ClusterShiftOf(n), n, v.data(), idx.data(),
                                p.blockSpheres, p.clusterBoxes);
}

// Coordinates are stored by corner, then axis, then lane, so one corner is gathered from three
// groups of four floats.
K3DFloatVector Vertex(const K3DCollision::TriangleBlock &b, int k, int lane)
{
    return K3DFloatVector(b.v[k][0][lane], b.v[k][1][lane], b.v[k][2][lane]);
}

} // namespace

TEST(CollisionPack, LongestEdgeEndsBetweenV1AndV2)
{
    const K3DFloatVector4 p0(0, 0, 0, 1), p1(4, 0, 0, 1), p2(1, 1, 0, 1), p3(0, 4, 0, 1), p4(1, 0.5, 0, 1);
    // Triangle 0: longest edge P0-P1 gives N = 2; triangle 1: longest edge
    // P0-P2 (first to third index) gives N = 1; triangle 2 keeps its order.
    const std::vector<K3DFloatVector4> v = {p0, p1, p2, p3, p4};
    // Triangle 2 joins P4, P1 and P3 with sides of about 3.04, 5.66 and 3.64. The longest already
    // runs from the second to the third corner, so its rotation is 0.
    const std::vector<uint32_t> idx = {0, 1, 2, 0, 4, 3, 4, 1, 3};
    Packed p;
    Pack(p, v, idx);
    const K3DCollision::TriangleBlock &b = p.blocks[0];
    EXPECT_EQ(b.rotation[0], 2);
    // Rotation N puts input corner N first and keeps the cyclic order: with N = 2, P0, P1, P2
    // become P2, P0, P1. The winding, and with it the normal, is unchanged.
    EXPECT_TRUE(Vertex(b, 0, 0) == K3DFloatVector(1, 1, 0));
    EXPECT_TRUE(Vertex(b, 1, 0) == K3DFloatVector(0, 0, 0));
    EXPECT_TRUE(Vertex(b, 2, 0) == K3DFloatVector(4, 0, 0));
    EXPECT_EQ(b.rotation[1], 1);
    EXPECT_TRUE(Vertex(b, 0, 1) == K3DFloatVector(1, 0.5, 0));
    EXPECT_TRUE(Vertex(b, 1, 1) == K3DFloatVector(0, 4, 0));
    EXPECT_TRUE(Vertex(b, 2, 1) == K3DFloatVector(0, 0, 0));
    EXPECT_EQ(b.rotation[2], 0);
    for (int lane = 0; lane < 3; ++lane)
    {
        // The unrotated winding keeps the normal: +z for all three.
        EXPECT_NEAR(b.normal[2][lane], 1, 1e-6) << lane;
        EXPECT_GE(b.length12[lane], b.length01[lane]) << lane;
        EXPECT_GE(b.length12[lane], b.length02[lane]) << lane;
        // The angles at the ends of a triangle's longest edge are never above 90 degrees, so a
        // negative cosine would mean that the wrong edge was placed between v1 and v2.
        EXPECT_GE(b.cos1[lane], 0) << lane;
        EXPECT_GE(b.cos2[lane], 0) << lane;
    }
    // The lane past the last triangle stays zero.
    for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(Vertex(b, k, 3) == K3DFloatVector(0, 0, 0));
    EXPECT_EQ(b.normal[0][3], 0.0f);
    EXPECT_EQ(b.cos1[3], 0.0f);
    EXPECT_EQ(b.rotation[3], 0);
    // Three triangles: one a cluster, each sphere around its triangle.
    for (int c = 0; c < 3; ++c)
    {
        const K3DFloatVector centre(p.clusters[0].x[c], p.clusters[0].y[c], p.clusters[0].z[c]);
        for (int k = 0; k < 3; ++k)
            EXPECT_LE((Vertex(b, k, c) - centre).Length(), p.clusters[0].radius[c]) << c;
    }
    EXPECT_EQ(p.clusters[0].radius[3], 0.0f);
    // Each cluster's box: the least and greatest coordinates of its
    // triangle; the lane past the last cluster stays zero.
    const K3DCollision::ClusterBoxGroup &box = p.clusterBoxes[0];
    for (int c = 0; c < 3; ++c)
        for (int a = 0; a < 3; ++a)
        {
            const float x[3] = {b.v[0][a][c], b.v[1][a][c], b.v[2][a][c]};
            EXPECT_EQ(box.lo[a][c], std::min({x[0], x[1], x[2]})) << c << a;
            EXPECT_EQ(box.hi[a][c], std::max({x[0], x[1], x[2]})) << c << a;
        }
    for (int a = 0; a < 3; ++a)
        EXPECT_TRUE(box.lo[a][3] == 0 && box.hi[a][3] == 0) << a;
    // One block: its sphere around all three triangles; the other lanes of
    // the group stay zero.
    const K3DCollision::ClusterGroup &g = p.blockSpheres[0];
    for (int lane = 0; lane < 3; ++lane)
        for (int k = 0; k < 3; ++k)
            EXPECT_LE((Vertex(b, k, lane) - K3DFloatVector(g.x[0], g.y[0], g.z[0])).Length(), g.radius[0]) << lane;
    // The corners span 4 by 4 by 0, a diagonal of sqrt(32). The radius, about 2.831, is half of
    // that plus a thousandth, which leaves room for rounding.
    EXPECT_NEAR(g.radius[0], 0.5005 * std::sqrt(32.0), 1e-5);
    for (int lane = 1; lane < 4; ++lane)
        EXPECT_EQ(g.radius[lane], 0.0f) << lane;
}

TEST(CollisionPack, DegenerateTriangleHasNoNormal)
{
    // Two corners coincide, so the area and one side are zero. EXPECT_EQ fails on NaN, so the
    // checks below also catch a division by such a zero.
    const std::vector<K3DFloatVector4> v = {K3DFloatVector4(1, 2, 3, 1), K3DFloatVector4(1, 2, 3, 1),
                                            K3DFloatVector4(5, 2, 3, 1)};
    Packed p;
    Pack(p, v, {0, 1, 2});
    const K3DCollision::TriangleBlock &b = p.blocks[0];
    EXPECT_EQ(b.normal[0][0], 0.0f);
    EXPECT_EQ(b.normal[1][0], 0.0f);
    EXPECT_EQ(b.normal[2][0], 0.0f);
    EXPECT_EQ(b.cos1[0], 1.0f);
    EXPECT_EQ(b.cos2[0], 1.0f);
    EXPECT_EQ(b.sin1[0], 0.0f);
    EXPECT_EQ(b.sin2[0], 0.0f);
}

TEST(CollisionPack, RecordedListsGetAlignedBlocksAndTheirClusterSize)
{
    K3DCollision world;
    // The order matters: GetMeshObject below finds the lists by the order in which they were
    // added.
    for (uint32_t n : {3u, 15u, 16u, 64u})
    {
        std::vector<K3DFloatVector4> v;
        for (uint32_t i = 0; i < 3 * n; ++i)
            v.push_back(K3DFloatVector4((double)i, (double)(i % 3), (double)(i % 7), 1));
        ASSERT_EQ(world.AddIndexedTriangleList(nullptr, 0, n, 3 * n, v.data(), nullptr, nullptr, nullptr, nullptr), 0);
    }
    const int32_t expected[] = {-2, -1, 0, 1};
    for (uint32_t i = 0; i < 4; ++i)
    {
        const K3DCollision::MeshCollision *p = world.GetMeshObject(i);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->nClusterShift, expected[i]);
        // Sixteen bytes is the size of one group of four float lanes.
        EXPECT_EQ((uintptr_t)p->pBlocks % 16, 0u);
        EXPECT_EQ((uintptr_t)p->pClusterSpheres % 16, 0u);
        ASSERT_NE(p->pBlockSpheres, nullptr);
        EXPECT_EQ((uintptr_t)p->pBlockSpheres % 16, 0u);
        ASSERT_NE(p->pClusterBoxes, nullptr);
        EXPECT_EQ((uintptr_t)p->pClusterBoxes % 16, 0u);
    }
}

TEST(CollisionPack, MeshObjectRefusesBadIndicesAndHugeCounts)
{
    const collision_test::Mesh cube = collision_test::CubeMesh();
    K3DCollision::MeshObject mesh;
    ASSERT_EQ(mesh.Build(cube.Triangles(), 8, cube.positions.data(), cube.indices.data()), 0);
    std::vector<uint32_t> bad = cube.indices;
    // Eight vertices allow indices 0 to 7, so 8 is the first bad one. It sits at entry 17 of 36,
    // where a look at the first triangle alone would not find it.
    bad[17] = 8;
    K3DCollision::HitInfo hit;
    EXPECT_EQ(mesh.Build(cube.Triangles(), 8, cube.positions.data(), bad.data()), 1);
    EXPECT_EQ(mesh.Update(cube.Triangles(), 8, cube.positions.data(), bad.data()), 1);
    // Update keeps to the triangle count given to Build: 11 instead of 12 is refused although the
    // indices themselves are valid.
    EXPECT_EQ(mesh.Update(cube.Triangles() - 1, 8, cube.positions.data(), cube.indices.data()), 1);
    // The refused calls left the mesh as it was.
    EXPECT_EQ(mesh.nCount, 12u);
    EXPECT_TRUE(mesh.HitTestPoint(K3DVector(0, 0, 0), 0, hit));
    // Ten million triangles pass 2^31 bytes: refused before any index is read.
    EXPECT_EQ(mesh.Build(10000000u, 8, cube.positions.data(), cube.indices.data()), 1);
    EXPECT_EQ(mesh.nCount, 12u);
    // A second build replaces the first.
    std::vector<K3DFloatVector4> moved = cube.positions;
    for (auto &p : moved)
        p.x += 10;
    ASSERT_EQ(mesh.Build(cube.Triangles(), 8, moved.data(), cube.indices.data()), 0);
    EXPECT_TRUE(mesh.HitTestPoint(K3DVector(10, 0, 0), 0, hit));
    EXPECT_FALSE(mesh.HitTestPoint(K3DVector(0, 0, 0), 0, hit));
    K3DVector centre;
    double radius;
    // The sphere must follow the second build: the cube now spans 9 to 11 in x, hence the centre
    // at 10.
    ASSERT_TRUE(mesh.GetBoundingSphere(centre, radius));
    EXPECT_EQ(centre.x, 10);
    EXPECT_NEAR(radius, std::sqrt(12.0) * 0.5005, 1e-5);
}

TEST(CollisionPack, MeshObjectAnswersAsTheWorldDoes)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coord(-3, 3);
    collision_test::Mesh soup;
    for (int i = 0; i < 60; ++i)
        soup.positions.push_back(K3DFloatVector4(coord(random), coord(random), coord(random), 1));
    // An index can be drawn twice for one triangle, so the soup may hold degenerate triangles too.
    for (int i = 0; i < 40 * 3; ++i)
        soup.indices.push_back((uint32_t)(random() % 60));
    K3DCollision world;
    collision_test::AddMesh(world, soup);
    K3DCollision::MeshObject mesh;
    ASSERT_EQ(mesh.Build(soup.Triangles(), 60, soup.positions.data(), soup.indices.data()), 0);
    // Updating with the same data must leave an equivalent mesh, so the queries below test what is
    // there after both calls.
    ASSERT_EQ(mesh.Update(soup.Triangles(), 60, soup.positions.data(), soup.indices.data()), 0);
    int nHits = 0;
    for (int q = 0; q < 2000; ++q)
    {
        const K3DVector c(coord(random), coord(random), coord(random));
        const K3DVector e(coord(random), coord(random), coord(random));
        K3DCollision::HitInfo a, b;
        const bool bWorld = world.HitTestSphere(c, 0.3f, a), bMesh = mesh.HitTestSphere(c, 0.3f, b);
        ASSERT_EQ(bWorld, bMesh) << q;
        if (bWorld)
        {
            ++nHits;
            EXPECT_EQ(a.nElement, b.nElement);
            EXPECT_TRUE(a.vPoint == b.vPoint);
        }
        K3DCollision::HitInfo sa, sb;
        const bool bSweepWorld = world.HitTestSweptSphere(c, e, 0.2f, sa);
        const bool bSweepMesh = mesh.HitTestSweptSphere(c, e, 0.2f, sb);
        ASSERT_EQ(bSweepWorld, bSweepMesh) << q;
        if (bSweepWorld)
        {
            EXPECT_EQ(sa.nElement, sb.nElement);
            EXPECT_NEAR(sa.fpDistance, sb.fpDistance, 1e-4);
        }
    }
    // Without a fair number of contacts the loop would pass by comparing little but misses.
    EXPECT_GT(nHits, 50);
}
