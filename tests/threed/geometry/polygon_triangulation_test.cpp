// Polygon triangulation by ear clipping: the worked polygons with their
// exact triangles, merging of repeated points, degenerate rings, the
// turning sense and coverage of simple polygons, and the bounds every ring
// keeps (non-planar and self-crossing ones included).
#include "threed/geometry/k3d_mesh_shaper.h"

#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <vector>

using namespace KovaraGL;

namespace {

using Shaper = K3DMeshShaper;
typedef std::vector<std::vector<float>> Ring;

std::vector<K3DFloatVector4> Points(const Ring &ring)
{
    std::vector<K3DFloatVector4> points;
    for (const auto &p : ring)
    {
        K3DFloatVector4 v;
        v.x = p[0], v.y = p[1], v.z = p.size() > 2 ? p[2] : 0.0f;
        // The fourth float is not read.
        v.w = NAN;
        points.push_back(v);
    }
    return points;
}

std::vector<uint32_t> Triangulate(const std::vector<K3DFloatVector4> &points, uint32_t *pResult = nullptr)
{
    KSystem::KArray<uint32_t> triangles, links;
    const uint32_t nResult = Shaper::TriangulatePolygon(triangles, links, points.data(), (uint32_t)points.size());
    if (pResult != nullptr)
        *pResult = nResult;
    EXPECT_EQ(nResult, triangles.GetLength());
    return std::vector<uint32_t>(triangles.GetBuffer(), triangles.GetBuffer() + triangles.GetLength());
}

const Ring g_square = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};

TEST(PolygonTriangulation, WorkedPolygons)
{
    struct Case
    {
        const char *pszName;
        Ring ring;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        {"square", g_square, {0, 1, 3, 1, 2, 3}},
        {"square with every corner twice",
         {{0, 0}, {0, 0}, {1, 0}, {1, 0}, {1, 1}, {1, 1}, {0, 1}, {0, 1}},
         {0, 2, 6, 2, 4, 6}},
        {"L hexagon", {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}, {1, 2, 0, 2, 3, 0, 0, 3, 5, 3, 4, 5}},
        // Fewer than 3 points, before or after merging: nothing.
        {"two points", {{0, 0}, {1, 0}}, {}},
        {"triangle with a repeated corner", {{0, 0}, {1, 0}, {1, 0}}, {}},
        {"four points merged to two", {{0, 0}, {0, 0}, {1, 0}, {1, 0}}, {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Triangulate(Points(c.ring)), c.expected) << c.pszName;

    // A triangle is its own single triangle, in its own turning sense.
    const std::vector<uint32_t> triangle = Triangulate(Points({{0, 0}, {1, 0}, {0, 1}}));
    ASSERT_EQ(triangle.size(), 3u);
    EXPECT_EQ((triangle[1] + 3 - triangle[0]) % 3, 1u);
    EXPECT_EQ((triangle[2] + 3 - triangle[1]) % 3, 1u);
}

TEST(PolygonTriangulation, AppendsToWhatTheArraysHold)
{
    const std::vector<K3DFloatVector4> points = Points(g_square);
    KSystem::KArray<uint32_t> triangles, links;
    for (uint32_t i = 0; i < 6; ++i)
        triangles.Add(100 + i);
    // A links array larger than needed is used as it is.
    links.Resize(40);
    EXPECT_EQ(12u, Shaper::TriangulatePolygon(triangles, links, points.data(), 4));
    const std::vector<uint32_t> expected = {100, 101, 102, 103, 104, 105, 0, 1, 3, 1, 2, 3};
    EXPECT_EQ(std::vector<uint32_t>(triangles.GetBuffer(), triangles.GetBuffer() + 12), expected);
    // Clipped points carry the removed mark; the last two stay linked.
    EXPECT_EQ(links[2 * 0], 0xFFFFFFFFu);
    EXPECT_EQ(links[2 * 1], 0xFFFFFFFFu);
    EXPECT_EQ(links[2 * 2], 3u);
    EXPECT_EQ(links[2 * 3], 2u);
    // n < 3 leaves the array alone and answers 0.
    EXPECT_EQ(0u, Shaper::TriangulatePolygon(triangles, links, points.data(), 2));
    EXPECT_EQ(triangles.GetLength(), 12u);
}

TEST(PolygonTriangulation, DegenerateCorners)
{
    // Identical points: ε is 0, nothing merges, the ring is clipped into
    // zero-area triangles.
    const std::vector<uint32_t> same = Triangulate(Points({{2, 3}, {2, 3}, {2, 3}, {2, 3}, {2, 3}}));
    EXPECT_EQ(same.size(), 9u);

    // A corner between collinear neighbours has a zero normal and counts as
    // convex whatever N is.
    const std::vector<K3DFloatVector4> line = Points({{0, 0}, {1, 0}, {2, 0}});
    KSystem::KArray<uint32_t> links;
    const uint32_t ring[] = {2, 1, 0, 2, 1, 0};
    for (uint32_t v : ring)
        links.Add(v);
    K3DFloatVector4 up, down;
    up.z = 1.0f, down.z = -1.0f;
    EXPECT_TRUE(Shaper::IsConvexCorner(links, 1, up, line.data()));
    EXPECT_TRUE(Shaper::IsConvexCorner(links, 1, down, line.data()));

    // A square with a point in the middle of one side: 3 triangles, each of
    // positive area, covering the square.
    const std::vector<K3DFloatVector4> five = Points({{0, 0}, {0.5f, 0}, {1, 0}, {1, 1}, {0, 1}});
    const std::vector<uint32_t> t = Triangulate(five);
    ASSERT_EQ(t.size(), 9u);
    double area = 0;
    for (size_t k = 0; k < t.size(); k += 3)
    {
        const K3DFloatVector4 &a = five[t[k]], &b = five[t[k + 1]], &c = five[t[k + 2]];
        const double cross = ((double)b.x - a.x) * ((double)c.y - a.y) - ((double)b.y - a.y) * ((double)c.x - a.x);
        EXPECT_GT(cross, 0.0) << k;
        area += cross / 2;
    }
    EXPECT_DOUBLE_EQ(area, 1.0);
}

// Signed area of a 2D ring (positive when counter-clockwise).
double RingArea(const std::vector<K3DFloatVector4> &p)
{
    double area = 0;
    for (size_t i = 0; i < p.size(); ++i)
    {
        const K3DFloatVector4 &a = p[i], &b = p[(i + 1) % p.size()];
        area += ((double)a.x * b.y - (double)b.x * a.y) / 2;
    }
    return area;
}

TEST(PolygonTriangulation, StarPolygonsAreCoveredInTheirTurningSense)
{
    std::mt19937 random(0x7A1);
    for (int round = 0; round < 200; ++round)
    {
        // A star-shaped ring around the origin, counter-clockwise or not.
        const uint32_t n = 3 + random() % 40;
        const bool clockwise = random() % 2 != 0;
        std::vector<double> angles;
        for (uint32_t i = 0; i < n; ++i)
            angles.push_back(6.283185307179586 * (i + 0.1 + 0.8 * (random() % 1000) / 1000.0) / n);
        std::vector<K3DFloatVector4> points(n);
        for (uint32_t i = 0; i < n; ++i)
        {
            const double a = clockwise ? -angles[i] : angles[i];
            const double radius = 1.0 + (random() % 1000) / 250.0;
            points[i].x = (float)(radius * std::cos(a));
            points[i].y = (float)(radius * std::sin(a));
        }
        const double ringArea = RingArea(points);
        const std::vector<uint32_t> t = Triangulate(points);
        ASSERT_EQ(t.size(), 3 * (n - 2)) << round;
        double area = 0;
        for (size_t k = 0; k < t.size(); k += 3)
        {
            const K3DFloatVector4 &a = points[t[k]], &b = points[t[k + 1]], &c = points[t[k + 2]];
            const double cross = ((double)b.x - a.x) * ((double)c.y - a.y) - ((double)b.y - a.y) * ((double)c.x - a.x);
            // Each triangle turns the ring's way.
            ASSERT_GE(cross * ringArea, 0.0) << round << " " << k;
            area += cross / 2;
        }
        EXPECT_NEAR(area, ringArea, 1e-4 * std::fabs(ringArea)) << round;
    }
}

TEST(PolygonTriangulation, EveryRingEndsWithinTheBounds)
{
    std::mt19937 random(0x5E1F);
    const Ring crossing[] = {
        {{0, 0}, {1, 1}, {1, 0}, {0, 1}},
        {{0, 0}, {2, 0}, {0, 1}, {2, 1}, {1, -1}},
    };
    std::vector<std::vector<K3DFloatVector4>> rings;
    for (const Ring &r : crossing)
        rings.push_back(Points(r));
    for (int round = 0; round < 100; ++round)
    {
        // Random points in space: neither planar nor simple.
        std::vector<K3DFloatVector4> points(3 + random() % 30);
        for (K3DFloatVector4 &p : points)
        {
            p.x = (float)(random() % 100), p.y = (float)(random() % 100), p.z = (float)(random() % 100);
        }
        rings.push_back(points);
    }
    for (const auto &points : rings)
    {
        const std::vector<uint32_t> t = Triangulate(points);
        const size_t n = points.size();
        ASSERT_LE(t.size(), 3 * (n - 2));
        ASSERT_EQ(t.size() % 3, 0u);
        for (size_t k = 0; k < t.size(); k += 3)
        {
            ASSERT_LT(t[k], n);
            ASSERT_LT(t[k + 1], n);
            ASSERT_LT(t[k + 2], n);
            ASSERT_TRUE(t[k] != t[k + 1] && t[k + 1] != t[k + 2] && t[k] != t[k + 2]);
        }
    }
}

} // namespace
