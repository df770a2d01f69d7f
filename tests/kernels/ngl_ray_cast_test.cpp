// Ray casts: triangle packets and group spheres of a mesh, hits against
// closed forms, the sorted hit list, rays leaving their own triangle, the
// group and lane limits, sphere packets and their gathering.
#include "kernels/ngl_ray_cast.h"

#include "base/nsl_stack_heap.h"
#include "kernels/ngl_draw_context.h"
#include "tests/kernels/ray_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

// Tests ray casting against small meshes whose hits can be worked out by hand. A test builds
// triangle packets for its meshes on the fixture's heap, then casts along +z into a hit list that
// carries the ray's limits and its own triangle, and reads back count, order and distances. Sphere
// packets add a first rejection per object, hit samples turn an entry into colours and a texel,
// and the shadow step casts towards a light through the same packets. Packets must be built before
// a mesh is cast against.
const float kForward[4] = {0, 0, 1, 0};

// Gives each test a fresh heap, which Build hands to the packet builder for every mesh of that
// test.
class RayCastTest : public testing::Test
{
protected:
    void SetUp() override { heap_ = nslStackHeapCreate(0, 0, 0); }
    void TearDown() override { nslStackHeapDestroy(heap_); }
    // A failed ASSERT here leaves only Build; the calling test goes on, which is why the first
    // test checks the packet pointers again before reading them.
    void Build(TestMesh &mesh) { ASSERT_EQ(nglBuildTrianglePackets(heap_, &mesh.record), 0); }
    NSLSTACKHEAP heap_ = nullptr;
};

TEST_F(RayCastTest, PacketsOfThirtyThreeTrianglesAndTheCornerRotation)
{
    std::vector<std::array<float, 9>> triangles;
    triangles.push_back({0, 0, 5, 1, 0, 5, 0, 1, 5});  // edges at A shorter than B-C: kept
    triangles.push_back({0, 0, 5, 4, 0, 5, 4, 1, 5});  // B-C the shortest: rotated to (B, C, A)
    for (int i = 2; i < 33; ++i)
        triangles.push_back(FacingTriangle(float(i), 0, 10));
    // 33 triangles at four lanes each make eight full packets and a ninth with one used lane.
    TestMesh mesh(triangles);
    Build(mesh);
    const NGL_TRIANGLE_PACKET *p = mesh.record.mesh.trianglePackets;
    ASSERT_NE(p, nullptr);
    ASSERT_NE(mesh.record.mesh.groupPackets, nullptr);
    // Lane 0: A = (0,0,5), B = (1,0,5), C = (0,1,5).
    EXPECT_EQ(p[0].a[0][0], 0.0f);
    EXPECT_EQ(p[0].b[0][0], 1.0f);
    // Edges run from the second corner to the first: A.x - B.x = 0 - 1. Fields are indexed by axis
    // first, then by lane.
    EXPECT_FLOAT_EQ(p[0].edgeAB[0][0], -1.0f);
    EXPECT_FLOAT_EQ(p[0].radius2[0], 1.125f);
    EXPECT_NEAR(p[0].cosB[0], std::sqrt(0.5f), 1e-6f);
    EXPECT_NEAR(p[0].cosC[0], std::sqrt(0.5f), 1e-6f);
    // plane = (-1,0,0) x (0,-1,0) = (0,0,1).
    EXPECT_FLOAT_EQ(p[0].plane[2][0], 1.0f);
    const float cMax = std::sqrt(0.5f);
    // √26 is the length of corner (1, 0, 5) and √2 that of edge B-C. The sine term is 8 * 0.707,
    // cut to 1, so the tolerance is 0.0002 * 5.099, about 0.00102.
    EXPECT_NEAR(p[0].tolerance[0],
                0.0002f * std::max(std::sqrt(26.0f), 2 * std::sqrt(2.0f)) *
                    std::min(8 * std::sqrt(1 - cMax * cMax), 1.0f),
                1e-7f);
    // Lane 1 rotated: A = (4,0,5), B = (4,1,5), C = (0,0,5).
    EXPECT_EQ(p[0].a[0][1], 4.0f);
    EXPECT_EQ(p[0].b[1][1], 1.0f);
    EXPECT_EQ(p[0].c[0][1], 0.0f);
    // Nine packets, the last with one triangle and three lanes that never pass.
    EXPECT_EQ(p[8].a[0][0], 31.0f);
    for (int lane = 1; lane < 4; ++lane)
    {
        EXPECT_EQ(p[8].tolerance[lane], -4294967296.0f);
        EXPECT_EQ(p[8].a[0][lane], 0.0f);
    }
    // One group sphere around the first 32 triangles' corners.
    const NGL_GROUP_PACKET &g = mesh.record.mesh.groupPackets[0];
    // Triangles 0 to 31 span x 0..32, y -1..1 and z 5..10. The sphere sits at the middle of that
    // box, with half its diagonal as radius. Including triangle 32 would stretch x to 33 and move
    // the centre to 16.5.
    EXPECT_FLOAT_EQ(g.x[0], 16.0f);
    EXPECT_FLOAT_EQ(g.z[0], 7.5f);
    EXPECT_FLOAT_EQ(g.r[0], std::sqrt(32.0f * 32.0f + 2.0f * 2.0f + 5.0f * 5.0f) * 0.5f);
}

TEST_F(RayCastTest, MeshesWithOtherPolygonsOrBadIndicesGetNoPackets)
{
    TestMesh quad({FacingTriangle(0, 0, 5)});
    // Seven words, 28 bytes in all, describing one polygon of four corners.
    quad.indexBlock = {8 + 20, 1, 4, 0, 1, 2, 0};
    // Assigning a longer list may move the vector's storage, so the record has to be pointed at it
    // again. The single word changed in the second mesh needs no such step.
    quad.record.mesh.indexBlock = quad.indexBlock.data();
    EXPECT_EQ(nglBuildTrianglePackets(heap_, &quad.record), 1);
    EXPECT_EQ(quad.record.mesh.trianglePackets, nullptr);
    TestMesh bad({FacingTriangle(0, 0, 5)});
    // The mesh has one triangle with vertices 0 to 2, so index 3 is the first one out of range.
    bad.indexBlock[4] = 3;
    EXPECT_EQ(nglBuildTrianglePackets(heap_, &bad.record), 1);
}

// The ray at x = 0.1 crosses four of the five triangles, meeting the slanted one at z = 5 + 0.1;
// the last lies off to the side at (5, 5). Mesh order is 9, 5.1, 7, 7, so the list must sort them.
TEST_F(RayCastTest, HitsMatchTheClosedFormsAndStaySorted)
{
    // A slanted plane z = 5 + x through triangles at three depths.
    TestMesh mesh({FacingTriangle(0, 0, 9), {-2, -2, 3, 2, -2, 7, 0, 2, 5}, FacingTriangle(0, 0, 7),
                   FacingTriangle(0, 0, 7, 2.0f), FacingTriangle(5, 5, 1)});
    Build(mesh);
    const float origin[4] = {0.1f, 0, 0, 0};
    for (int32_t capacity : {1, 2, 8})
    {
        SCOPED_TRACE(capacity);
        TestHits hits(capacity);
        nglIntersectObject(&mesh.record, hits.record, kForward, origin);
        // A full list keeps the nearest hits: with capacity 1 only the one at 5.1 remains,
        // although the triangle at 9 comes first in the mesh.
        const int32_t expected = std::min(capacity, 4);
        ASSERT_EQ(hits->hitCount, expected);
        const float ts[4] = {5.1f, 7, 7, 9};
        const int32_t index[4] = {1, 2, 3, 0};
        for (int i = 0; i < expected; ++i)
        {
            EXPECT_NEAR(hits[i].t, ts[i], ts[i] * 1e-3f) << i;
            EXPECT_EQ(hits[i].triangle, index[i]) << "equal distances keep the older first";
            EXPECT_EQ(hits[i].object, &mesh.record);
            EXPECT_NEAR(hits[i].point[2], ts[i], ts[i] * 1e-3f);
            // The direction has no x part, so the origin's x must come through exactly.
            EXPECT_EQ(hits[i].point[0], 0.1f);
        }
    }
    // tMax excludes the farther ones, a miss leaves the list empty.
    TestHits hits(8, 6.5f);
    // nglIntersectObject adds to the entries already in the list, so the count has to start at 0.
    // With tMax 6.5 the hit at 5.1 stays, and those at 7, 7 and 9 drop out.
    hits->hitCount = 0;
    nglIntersectObject(&mesh.record, hits.record, kForward, origin);
    EXPECT_EQ(hits->hitCount, 1);
    const float aside[4] = {20, 0, 0, 0};
    TestHits none(8);
    nglIntersectObject(&mesh.record, none.record, kForward, aside);
    EXPECT_EQ(none->hitCount, 0);
}

// The origin lies in the plane of triangle 0, with a second triangle only 0.0005 ahead. Two
// separate rules are checked: the start triangle is skipped by object and index, and nearby hits
// on the same object are dropped by tMin.
TEST_F(RayCastTest, RaysLeaveTheirOwnTriangleAndIgnoreNearSelfHits)
{
    TestMesh own({FacingTriangle(0, 0, 5), FacingTriangle(0, 0, 5.0005f), FacingTriangle(0, 0, 6)});
    TestMesh other({FacingTriangle(0, 0, 5.0005f)});
    Build(own);
    Build(other);
    const float origin[4] = {0, 0, 5, 0};
    TestHits start(4);
    start->selfObject = &own.record;
    start->selfIndex = 0;
    nglIntersectObject(&own.record, start.record, kForward, origin);
    ASSERT_EQ(start->hitCount, 2) << "tMin 0: the start triangle is still never hit";
    EXPECT_EQ(start[0].triangle, 1);
    TestHits hits(4);
    // Triangle 1 at distance 0.0005 is now below tMin, leaving only triangle 2 at distance 1.
    hits->tMin = 0.001f;
    hits->selfObject = &own.record;
    hits->selfIndex = 0;
    nglIntersectObject(&own.record, hits.record, kForward, origin);
    ASSERT_EQ(hits->hitCount, 1);
    EXPECT_EQ(hits[0].triangle, 2);
    // The list is not cleared, so this hit joins the earlier one and sorts before it, as 0.0005 is
    // less than 1.
    nglIntersectObject(&other.record, hits.record, kForward, origin);
    ASSERT_EQ(hits->hitCount, 2);
    EXPECT_EQ(hits[0].object, &other.record) << "ε applies to the ray's own object only";
    // Exclusion works on the whole object: the triangle that was just hit is no longer found.
    hits->excludedObject = &other.record;
    hits->hitCount = 0;
    nglIntersectObject(&other.record, hits.record, kForward, origin);
    EXPECT_EQ(hits->hitCount, 0);
}

TEST_F(RayCastTest, FiveTrianglesAreTestedWithoutGroupsAndTheLastPacketByItsLanes)
{
    std::vector<std::array<float, 9>> triangles;
    for (int i = 0; i < 5; ++i)
        triangles.push_back(FacingTriangle(0, 0, 5.0f + float(i)));
    TestMesh mesh(triangles);
    Build(mesh);
    // A lane past the count made to look like a triangle on the ray.
    NGL_TRIANGLE_PACKET &last = mesh.record.mesh.trianglePackets[1];
    for (float(*field)[4] : {last.a, last.plane, last.b, last.c, last.edgeAB, last.edgeAC, last.edgeBC})
        for (int k = 0; k < 3; ++k)
            field[k][1] = field[k][0];
    for (float *lanes : {last.radius2, last.tolerance, last.cosB, last.cosC})
        lanes[1] = lanes[0];
    const float origin[4] = {0, 0, 0, 0};
    TestHits hits(8);
    nglIntersectObject(&mesh.record, hits.record, kForward, origin);
    // The list has room for eight, so a sixth hit would show if the filler lane were tested.
    EXPECT_EQ(hits->hitCount, 5);
}

// All 64 triangles lie on the ray, so the count tells directly which groups were tested. The list
// holds 80 and cannot be what limits it.
TEST_F(RayCastTest, GroupSpheresSkipTheirThirtyTwoTriangles)
{
    std::vector<std::array<float, 9>> triangles;
    for (int i = 0; i < 64; ++i)
        triangles.push_back(FacingTriangle(0, 0, 5.0f + float(i)));
    TestMesh mesh(triangles);
    Build(mesh);
    const float origin[4] = {0, 0, 0, 0};
    TestHits all(80);
    nglIntersectObject(&mesh.record, all.record, kForward, origin);
    EXPECT_EQ(all->hitCount, 64);
    // Only the sphere moves, not the triangles. The second group's 32 triangles are still on the
    // ray, so their absence from the list proves they were rejected by the sphere alone.
    mesh.record.mesh.groupPackets[0].x[1] = 1000.0f; // the second group out of the ray's way
    TestHits first(80);
    nglIntersectObject(&mesh.record, first.record, kForward, origin);
    ASSERT_EQ(first->hitCount, 32);
    EXPECT_EQ(first[31].triangle, 31);
}

TEST_F(RayCastTest, SpherePacketsCastsAndGathering)
{
    TestMesh a({FacingTriangle(0, 0, 5)}), b({FacingTriangle(0, 0, 8)}), c({FacingTriangle(0, 0, 3)});
    Build(a);
    Build(b);
    Build(c);
    // Five spheres: a, b, then c far off the ray, a null lane, c again.
    NGL_SPHERE_PACKET packets[2] = {};
    // The null lane gets a sphere of radius 2 around the ray's origin, so the sphere test alone
    // would not reject it; the null object has to be skipped.
    const NGL_PREPARED_PRIMITIVE *objects[6] = {&a.record, &b.record, &c.record, nullptr, &c.record, &c.record};
    const float centres[6][3] = {{0, 0, 5}, {0, 0, 8}, {50, 0, 3}, {0, 0, 0}, {0, 0, 3}, {0, 0, 3}};
    for (int i = 0; i < 6; ++i)
    {
        NGL_SPHERE_PACKET &p = packets[i / 4];
        p.x[i % 4] = centres[i][0];
        p.y[i % 4] = centres[i][1];
        p.z[i % 4] = centres[i][2];
        p.r[i % 4] = 2.0f;
        p.object[i % 4] = const_cast<NGL_PREPARED_PRIMITIVE *>(objects[i]);
    }
    const float origin[4] = {0, 0, 0, 0};
    TestHits hits(4);
    // A stale count: unlike nglIntersectObject, a cast over packets starts its list afresh, so the
    // result is 2 and not 5.
    hits->hitCount = 3;
    nglCastRayPackets(packets, 2, hits.record, kForward, origin);
    ASSERT_EQ(hits->hitCount, 2);
    EXPECT_EQ(hits[0].object, &a.record);
    // The second argument counts spheres, not packets: 5 covers the first packet and lane 0 of the
    // second. The centred sphere of c gives the nearest hit, at 3.
    nglCastRayPackets(packets, 5, hits.record, kForward, origin);
    ASSERT_EQ(hits->hitCount, 3) << "c once: its sphere off the ray fails, lane 5 is past the count";
    EXPECT_EQ(hits[0].object, &c.record);
    // tMax short of the spheres: none passes.
    hits->tMax = 2.5f;
    nglCastRayPackets(packets, 5, hits.record, kForward, origin);
    EXPECT_EQ(hits->hitCount, 0);
    hits->tMax = 1000.0f;
    // A list holds packet pointers without a sphere count, so both lanes holding c in the second
    // packet are cast, giving two hits. The null entry is skipped, and a and b from the first
    // packet make four.
    const NGL_SPHERE_PACKET *list[3] = {&packets[1], nullptr, &packets[0]};
    nglCastRayPacketList(list, 3, hits.record, kForward, origin);
    EXPECT_EQ(hits->hitCount, 4) << "every lane of a listed packet";

    const NGL_SPHERE_PACKET *out[2] = {};
    const float centre[3] = {0, 0, 3};
    // A packet is gathered once if any counted sphere touches the given one. Here a is 2 away
    // against radii of 2 + 0.5, and c in the second packet is at the centre itself.
    EXPECT_EQ(nglGatherSpherePackets(out, packets, 5, centre, 0.5f), 2u);
    EXPECT_EQ(out[0], &packets[0]);
    const float farAway[3] = {0, 0, 30};
    // Only b reaches: it is 22 away against 2 + 21 = 23, while a is 25 and c 27 away.
    EXPECT_EQ(nglGatherSpherePackets(out, packets, 5, farAway, 21.0f), 1u);
    EXPECT_EQ(out[0], &packets[0]);
    const float nearC[3] = {50, 0, 3};
    // Lane 2 is the only sphere near x = 50, so a count of 3 finds it and a count of 2 must not.
    EXPECT_EQ(nglGatherSpherePackets(out, packets, 3, nearC, 1.0f), 1u);
    EXPECT_EQ(nglGatherSpherePackets(out, packets, 2, nearC, 1.0f), 0u) << "lanes past the count";
}

} // namespace

namespace {

// A 2 x 2 texture of 32-bit texels without alpha, rows pitch bytes apart.
NGL_IMAGE_INFO TwoByTwo(uint32_t *texels, int32_t pitch)
{
    NGL_IMAGE_INFO texture{};
    texture.headerSize = NGL_IMAGE_FULL_HEADER_SIZE;
    texture.format = NGL_FORMAT_RGB;
    // The header refers to the caller's texels, which must stay alive as long as it is used.
    texture.pixels = reinterpret_cast<uint8_t *>(texels);
    texture.width = texture.height = 2;
    texture.bitsPerPixel = 32;
    texture.bytesPerLine = pitch;
    // Size minus one works as a wrapping mask because the size is a power of two: coordinate 2 & 1
    // gives 0.
    texture.widthMask = texture.heightMask = 1;
    return texture;
}

TEST_F(RayCastTest, HitSamplesInterpolateCornersAndFetchTexels)
{
    TestMesh mesh({{0, 0, 10, 4, 0, 10, 0, 4, 10}});
    Build(mesh);
    const NGL_COLOR_PAIR pairs[3] = {{0x000000FFu, 0}, {0, 0x000000FFu}, {0, 0x0000FF00u}};
    mesh.record.colorPairs = const_cast<NGL_COLOR_PAIR *>(pairs);
    // Texture coordinates equal the corners' x and y, so a point's position can be read directly
    // as its u and v.
    const float uv[6] = {0, 0, 4, 0, 0, 4};
    mesh.record.mesh.texCoords = uv;
    // A 2 x 2 texture without alpha: texel (x, y) = 0x10 * (2y + x + 1).
    uint32_t texels[4] = {0x10, 0x20, 0x30, 0x40};
    NGL_IMAGE_INFO texture = TwoByTwo(texels, 8);
    N3D_SURFACE_ATTRIBUTE surface{};
    surface.flags = N3D_SURFACE_TEXTURED | N3D_SURFACE_WRAPPED | 0x01;
    surface.texture = &texture;
    surface.lightTransparency = 12;
    surface.angleTransparency = 34;
    mesh.record.surface = &surface;
    NGL_DRAW_CONTEXT context{};
    context.surfaceFlagMask = 0xFFFFFFFFu;

    // The point (1, 2) on a triangle with legs of 4 has weights 1/4 for B and 2/4 for C.
    NGL_HIT_ENTRY entry{{1, 2, 10}, &mesh.record, 0, 10};
    NGL_HIT_SAMPLE sample;
    ASSERT_EQ(nglMakeHitSample(&context, &sample, &entry), 0);
    EXPECT_NEAR(sample.weightB, 0.25f, 1e-3f);
    EXPECT_NEAR(sample.weightC, 0.5f, 1e-3f);
    EXPECT_NEAR(sample.normal[2], 1.0f, 2e-3f);
    // The face normal is not normalised: it is the cross product of two edges of length 4, hence
    // 16, whereas the normal above has length 1.
    EXPECT_EQ(sample.faceNormal[2], 16.0f);
    // Weights 32 and 64 of 128, each step floored: 255 - 64 - 128.
    EXPECT_EQ(sample.colors.color1, 0x3Fu);
    // Rising from 0, the floored steps are 63 (0x3F) in blue from B and 127 (0x7F) in green from
    // C. The falling steps of color1 floor to -64 and -128 instead, leaving 63.
    EXPECT_EQ(sample.colors.color2, 0x00007F3Fu);
    EXPECT_NEAR(sample.texU, 1.0f, 4e-3f);
    EXPECT_NEAR(sample.texV, 2.0f, 4e-3f);
    EXPECT_EQ(sample.texel, 0xFF000020u) << "(1, 2) wrapped to (1, 0), alpha 255 without the alpha flag";
    EXPECT_EQ(sample.flags, surface.flags);
    EXPECT_EQ(sample.lightTransparency, 12);
    EXPECT_EQ(sample.angleTransparency, 34);

    // Filtered: u = 0.5 at v = 0 weighs texels (0, 0) and (1, 0) by 64 / 128.
    surface.flags |= N3D_SURFACE_FILTERED;
    const NGL_HIT_ENTRY half{{0.5f, 0, 10}, &mesh.record, 0, 10};
    ASSERT_EQ(nglMakeHitSample(&context, &sample, &half), 0);
    // Equal parts of 0x10 and 0x20 make 0x18.
    EXPECT_EQ(sample.texel, 0xFF000018u);
    // Back to fetching a single texel, so the alpha checks below depend on texels[1] alone.
    surface.flags &= ~uint32_t(N3D_SURFACE_FILTERED);

    // Alpha test: alpha below 128 gives texel 0.
    texture.format |= NGL_FORMAT_FLAG_ALPHA;
    texels[1] = 0x7F000020u;
    surface.flags |= N3D_SURFACE_ALPHA_TEST;
    ASSERT_EQ(nglMakeHitSample(&context, &sample, &entry), 0);
    EXPECT_EQ(sample.texel, 0u);
    texels[1] = 0x80000020u;
    ASSERT_EQ(nglMakeHitSample(&context, &sample, &entry), 0);
    // A texel that passes comes out with alpha 255, not with its stored 0x80.
    EXPECT_EQ(sample.texel, 0xFF000020u);
    // A view header is no texture; an entry past the triangles is refused.
    texture.headerSize = NGL_IMAGE_VIEW_HEADER_SIZE;
    // A texture that cannot be used is not an error: the sample is still made and only its texel
    // is 0. An invalid triangle index, by contrast, fails the call.
    ASSERT_EQ(nglMakeHitSample(&context, &sample, &entry), 0);
    EXPECT_EQ(sample.texel, 0u);
    entry.triangle = 1;
    EXPECT_EQ(nglMakeHitSample(&context, &sample, &entry), 1);
}

TEST_F(RayCastTest, UnwrappedTexturesClampAtTheirLastTexel)
{
    // A 2 x 2 texture in rows of three words and a third row: the words
    // outside the texture are 0xEE, which no clamped fetch may read.
    TestMesh mesh({{0, 0, 10, 4, 0, 10, 0, 4, 10}});
    Build(mesh);
    const NGL_COLOR_PAIR pairs[3] = {};
    mesh.record.colorPairs = const_cast<NGL_COLOR_PAIR *>(pairs);
    const float uv[6] = {0, 0, 4, 0, 0, 4};
    mesh.record.mesh.texCoords = uv;
    uint32_t texels[9] = {0x10, 0x20, 0xEE, 0x30, 0x40, 0xEE, 0xEE, 0xEE, 0xEE};
    NGL_IMAGE_INFO texture = TwoByTwo(texels, 12);
    // The wrap flag is not set in this test, so coordinates outside the texture are clamped.
    N3D_SURFACE_ATTRIBUTE surface{};
    surface.texture = &texture;
    mesh.record.surface = &surface;
    NGL_DRAW_CONTEXT context{};
    context.surfaceFlagMask = 0xFFFFFFFFu;
    // As u and v equal x and y, each point names its texel coordinates. For (1.5, 0) filtered, the
    // right neighbour would be column 2, the 0xEE word, and clamps to column 1, so the blend is
    // 0x20 with itself. The last case lies between two real texels and must still blend to 0x18.
    struct Case
    {
        float x, y;
        bool filtered;
        uint32_t texel;
    } const cases[] = {
        {2, 0, false, 0x20},    {3.6f, 0.2f, false, 0x20}, {0.2f, 2, false, 0x30},
        {2, 2, false, 0x40},    {1.5f, 0, true, 0x20},     {1, 1.5f, true, 0x40},
        {1.5f, 1.5f, true, 0x40}, {0.5f, 0, true, 0x18},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y << (c.filtered ? " filtered" : ""));
        surface.flags = N3D_SURFACE_TEXTURED | 0x01 | (c.filtered ? static_cast<uint32_t>(N3D_SURFACE_FILTERED) : 0u);
        const NGL_HIT_ENTRY entry{{c.x, c.y, 10}, &mesh.record, 0, 10};
        NGL_HIT_SAMPLE sample;
        ASSERT_EQ(nglMakeHitSample(&context, &sample, &entry), 0);
        EXPECT_EQ(sample.texel, 0xFF000000u | c.texel);
    }
}

} // namespace

namespace {

// A pixel at depth 8 facing the eye, lit from the eye's side; occluders lie
// on the way to the light.  ε = 8 / 1024 = 2^-7 exactly.
class ShadowStepTest : public RayCastTest
{
protected:
    void SetUp() override
    {
        // The base creates the heap that Occluder builds its packets on.
        RayCastTest::SetUp();
        // Starts zeroed, so there are no caster packets until Occluder is called.
        context_.reset(new NGL_DRAW_CONTEXT{});
        context_->surfaceFlagMask = 0xFFFFFFFFu;
        context_->rayParameters.shadowRayLength = 8.0f;
        // Must stay the reciprocal of the length above: 1 / 8.
        context_->rayParameters.invShadowRayLength = 0.125f;
    }
    // One occluder with the given surface at the given depth.
    void Occluder(float z, float x = 0)
    {
        // Replaces the previous occluder, so a test can call this repeatedly; each call leaves
        // exactly one caster.
        mesh_.reset(new TestMesh(FacingQuad(x - 1, -1, x + 1, 1, z)));
        Build(*mesh_);
        // Sized before its address goes into the record, since growing the vector could move it.
        pairs_.assign(mesh_->record.vertexCount, NGL_COLOR_PAIR{0, 0});
        mesh_->record.colorPairs = pairs_.data();
        // The record refers to the fixture's surface, so a test can change its transparency
        // afterwards without rebuilding.
        mesh_->record.surface = &surface_;
        // Clears the other three lanes, leaving their objects null.
        packet_ = NGL_SPHERE_PACKET{};
        packet_.x[0] = mesh_->record.centroid[0];
        packet_.y[0] = mesh_->record.centroid[1];
        packet_.z[0] = mesh_->record.centroid[2];
        packet_.r[0] = mesh_->record.mesh.radius;
        packet_.object[0] = &mesh_->record;
        list_[0] = &packet_;
        context_->casterPackets = list_;
        context_->casterPacketCount = 1;
    }
    void Step(int32_t intensity, uint32_t depth, int32_t lit[4], int32_t factor[4])
    {
        // A fresh list each time, limited to the shadow ray's length of 8, so no hit carries over
        // between steps.
        TestHits hits(8, 8.0f);
        // Off the quad's diagonal: the ray crosses one of its triangles.
        const float position[4] = {0.3f, -0.2f, 8, 0}, normal[4] = {0, 0, -1, 0}, toLight[4] = {0, 0, -1, 0};
        nglShadowStep(context_.get(), hits.record, position, normal, toLight, 8.0f, intensity, depth, lit, factor);
    }
    std::unique_ptr<NGL_DRAW_CONTEXT> context_;
    std::unique_ptr<TestMesh> mesh_;
    std::vector<NGL_COLOR_PAIR> pairs_;
    N3D_SURFACE_ATTRIBUTE surface_{};
    NGL_SPHERE_PACKET packet_{};
    void *list_[1] = {};
};

TEST_F(ShadowStepTest, WithoutCastersOrDepthOrHitTheLightIsWhole)
{
    int32_t lit[4], F[4];
    Step(1000, 2, lit, F);
    // The three colour lanes carry the intensity and the fourth is 0. Among the factors 16384
    // stands for the whole light.
    EXPECT_EQ(std::vector<int32_t>(lit, lit + 4), (std::vector<int32_t>{1000, 1000, 1000, 0}));
    EXPECT_EQ(std::vector<int32_t>(F, F + 4), (std::vector<int32_t>{16384, 16384, 16384, 16384}));
    Occluder(4 - 0x1p-7f);
    Step(1000, 0, lit, F);
    EXPECT_EQ(lit[0], 1000) << "ray depth 0";
    // The quad spans x 4 to 6 while the ray runs at x = 0.3.
    Occluder(4, 5.0f); // beside the ray
    Step(1000, 2, lit, F);
    EXPECT_EQ(lit[1], 1000);
    EXPECT_EQ(F[3], 16384);
    // The ray goes from depth 8 towards the eye, so a quad at 9 lies on the wrong side of its
    // start.
    Occluder(9); // behind the pixel
    Step(1000, 2, lit, F);
    EXPECT_EQ(lit[2], 1000);
}

TEST_F(ShadowStepTest, PlainShadowAtHalfTheRayHalvesLightAndHighlight)
{
    // Measured from a start lifted by ε, the occluder is (8 - 2^-7) - (4 - 2^-7) = 4 away, exactly
    // half of the ray's 8. The factor is then 16384 * 4 / 8 = 8192 and the light 500.
    Occluder(4 - 0x1p-7f);
    int32_t lit[4], F[4];
    Step(1000, 2, lit, F);
    for (int lane = 0; lane < 3; ++lane)
    {
        EXPECT_NEAR(lit[lane], 500, 1);
        EXPECT_NEAR(F[lane], 8192, 8);
    }
    EXPECT_EQ(lit[3], 0);
    // The fourth factor does not fade with distance: it is 16384 without a hit and 0 here.
    EXPECT_EQ(F[3], 0);
}

TEST_F(ShadowStepTest, FilteredShadowsThroughClearAndOpaqueOccluders)
{
    context_->rayParameters.rayFlags = 0x02;
    Occluder(4 - 0x1p-7f);
    int32_t lit[4], F[4];
    // Even a fully clear occluder costs one step of rounding: the factor is 16383, and 1000 *
    // 16383 / 16384 floors to 999. The fourth factor still drops to 0.
    surface_.lightTransparency = 256; // m = 256
    Step(1000, 2, lit, F);
    EXPECT_EQ(std::vector<int32_t>(F, F + 3), (std::vector<int32_t>{16383, 16383, 16383}));
    EXPECT_EQ(F[3], 0);
    EXPECT_EQ(lit[0], 999);
    surface_.lightTransparency = 0; // transmission 0: m = 0
    Step(1000, 2, lit, F);
    for (int lane = 0; lane < 3; ++lane)
    {
        EXPECT_NEAR(F[lane], 8192, 8) << "scaled by t / L";
        EXPECT_NEAR(lit[lane], 500, 1);
    }
    // Half transmission in blue only.
    pairs_.assign(pairs_.size(), NGL_COLOR_PAIR{0x00000080u, 0});
    // The new pairs have the old count, so the vector keeps its storage and the record's pointer
    // stays valid.
    Step(1000, 2, lit, F);
    // Transmission lifts the factor from t / L towards 1: 0.5 + 0.5 * 128 / 256 = 0.75, or 12288.
    // Green has no transmission and stays at one half.
    EXPECT_NEAR(F[0], 16384 * 0.75, 8);
    EXPECT_NEAR(F[1], 8192, 8);
}

} // namespace
