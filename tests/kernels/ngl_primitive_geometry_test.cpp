// The geometry steps of the 3D drawing context without SSE: depth keys,
// validation of mesh index blocks from model files, face planes, texture
// bases, clipping at the near plane, projection and modulation.
#include "kernels/ngl_primitive_geometry.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace {

// Feeds small inputs with hand-computed results to the geometry functions, one stage per test,
// from depth keys and index blocks to the sorting of prepared primitives. Positions, normals and
// planes are flat float arrays with four floats per entry, while texture coordinates and projected
// points take two. Helpers build index blocks and primitive records, and the later tests reuse
// earlier results: sorting is checked against the depth key and the translucency test. Several
// tests change one record step by step, so the order of their statements matters.
TEST(PrimitiveGeometry, DepthKeysKeepTheOrderOfFloats)
{
    const float values[] = {-std::numeric_limits<float>::infinity(), -1e30f, -2.5f, -1e-30f, -0.0f, 0.0f,
                            1e-30f, 1.0f, 1.5f, 4294967296.0f, std::numeric_limits<float>::infinity()};
    // Equal neighbours are allowed because -0.0f and 0.0f compare equal as floats. The strict
    // check further down rules out a key that is merely constant for negative values.
    for (size_t i = 0; i + 1 < std::size(values); ++i)
        EXPECT_LE(nglDepthKey(values[i]), nglDepthKey(values[i + 1])) << values[i];
    // A positive float keeps its IEEE bit pattern as key. Negative ones cannot, since their raw
    // bits read as signed integers run in reverse order.
    EXPECT_EQ(nglDepthKey(1.0f), 0x3F800000);
    EXPECT_LT(nglDepthKey(-2.5f), nglDepthKey(-1e-30f));
}

std::vector<uint32_t> Copy(const std::vector<uint32_t> &block, uint32_t vertexCount)
{
    // A null output only measures. The buffer then gets one extra word as a sentinel, so a second
    // pass that writes more than it measured is caught.
    const uint32_t bytes = nglCopyValidIndexBlock(block.data(), vertexCount, nullptr);
    std::vector<uint32_t> out(bytes / 4 + 1, 0xDEADBEEFu);
    EXPECT_EQ(nglCopyValidIndexBlock(block.data(), vertexCount, out.data()), bytes);
    EXPECT_EQ(out.back(), 0xDEADBEEFu) << "written past the measured size";
    out.pop_back();
    return out;
}

TEST(PrimitiveGeometry, IndexBlocksKeepOnlyValidPolygons)
{
    struct Case
    {
        const char *name;
        std::vector<uint32_t> block;
        std::vector<uint32_t> expected;
    };
    // Word 0 is the block size in bytes, word 1 the polygon count, and each polygon is a vertex
    // count followed by its indices. The valid block has 2 + 4 + 5 = 11 words, 44 bytes. A bad
    // index drops only its own polygon, whereas a count running past the block ends the walk. The
    // size bounds the walk too, so a huge polygon count is replaced by the number found. With 4
    // vertices the largest valid index is 3, and 2^32 - 1 must not pass as a signed -1.
    const Case cases[] = {
        {"valid", {8 + 4 * 9, 2, 3, 0, 1, 2, 4, 0, 2, 3, 1}, {8 + 4 * 9, 2, 3, 0, 1, 2, 4, 0, 2, 3, 1}},
        {"index past the vertex count", {8 + 4 * 8, 2, 3, 0, 1, 4, 3, 1, 2, 3}, {8 + 16, 1, 3, 1, 2, 3}},
        {"fewer than three vertices", {8 + 4 * 7, 2, 2, 0, 1, 3, 1, 2, 3}, {8 + 16, 1, 3, 1, 2, 3}},
        {"count past the block", {8 + 4 * 8, 2, 3, 0, 1, 2, 9, 1, 2, 3}, {8 + 16, 1, 3, 0, 1, 2}},
        {"absurd vertex count", {8 + 4 * 4, 3, 0xFFFFFFFFu, 0, 1, 2}, {8, 0}},
        {"absurd polygon count", {8 + 4 * 4, 0xFFFFFFFFu, 3, 0, 1, 2}, {8 + 16, 1, 3, 0, 1, 2}},
        {"size below the header", {4, 1, 3, 0, 1, 2}, {8, 0}},
        {"size not a word multiple", {8 + 4 * 4 - 1, 1, 3, 0, 1, 2}, {8, 0}},
        {"index of 2^32 - 1", {8 + 4 * 4, 1, 3, 0, 1, 0xFFFFFFFFu}, {8, 0}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Copy(c.block, 4), c.expected);
    }
    uint32_t out[2];
    // A missing block yields an empty one: 8 bytes with a polygon count of 0.
    EXPECT_EQ(nglCopyValidIndexBlock(nullptr, 4, out), 8u);
    EXPECT_EQ(out[1], 0u);
}

TEST(PrimitiveGeometry, FacePlaneFromTheChosenVertices)
{
    EXPECT_EQ(nglFaceIndexJ(3), 1u);
    EXPECT_EQ(nglFaceIndexK(3), 2u);
    EXPECT_EQ(nglFaceIndexJ(4), 1u);
    EXPECT_EQ(nglFaceIndexK(4), 3u);
    // For larger faces the chosen vertices lie further apart than immediate neighbours, here 3 and
    // 5 of eight.
    EXPECT_EQ(nglFaceIndexJ(8), 3u);
    EXPECT_EQ(nglFaceIndexK(8), 5u);

    // The cross product of the edges to vertices 1 and 2 is (0, 0, -4), yet the expected normal
    // points to +z: the kernel uses the opposite order. The fourth plane value is minus the normal
    // times a vertex, here -5.
    const float triangle[] = {0, 0, 5, 0, 2, 0, 5, 0, 0, 2, 5, 0};
    float plane[4];
    ASSERT_TRUE(nglFacePlane(triangle, 3, plane));
    EXPECT_FLOAT_EQ(plane[0], 0.0f);
    EXPECT_FLOAT_EQ(plane[1], 0.0f);
    EXPECT_FLOAT_EQ(plane[2], 1.0f);
    EXPECT_FLOAT_EQ(plane[3], -5.0f);

    // Collinear vertices give a zero normal. The tiny triangle gives one of length about 1e-10,
    // too short to normalize, so both are rejected.
    const float collinear[] = {0, 0, 5, 0, 1, 1, 6, 0, 2, 2, 7, 0};
    EXPECT_FALSE(nglFacePlane(collinear, 3, plane));
    const float tiny[] = {0, 0, 5, 0, 1e-5f, 0, 5, 0, 0, 1e-5f, 5, 0};
    EXPECT_FALSE(nglFacePlane(tiny, 3, plane));
    EXPECT_FALSE(nglFacePlane(triangle, 2, plane));
}

TEST(PrimitiveGeometry, PlanesThroughTheEye)
{
    // The eye is the origin, so with a unit normal the fourth plane value is the plane's distance
    // from it. At a centroid depth of 10 the limit lies between 0.2 and 0.25.
    const float centroid[3] = {0, 0, 10};
    const float facing[4] = {0, 0, -1, 10};
    const float edgeOn[4] = {1, 0, 0, -0.2f};
    const float slightly[4] = {1, 0, 0, -0.25f};
    const float throughEye[4] = {1, 0, 0, 0};
    EXPECT_FALSE(nglPlaneThroughEye(facing, centroid));
    EXPECT_TRUE(nglPlaneThroughEye(edgeOn, centroid));
    EXPECT_FALSE(nglPlaneThroughEye(slightly, centroid));
    // Distance and centroid are both zero here, and the plane must still count as passing through
    // the eye.
    const float origin[3] = {0, 0, 0};
    EXPECT_TRUE(nglPlaneThroughEye(throughEye, origin));
}

void ExpectVector(const float *v, float x, float y, float z)
{
    EXPECT_NEAR(v[0], x, 1e-5f);
    EXPECT_NEAR(v[1], y, 1e-5f);
    EXPECT_NEAR(v[2], z, 1e-5f);
}

TEST(PrimitiveGeometry, TextureBasisMapsTheCoordinatesOntoThePoints)
{
    const float p0[] = {0, 0, 5}, p1[] = {1, 0, 5}, p2[] = {1, 1, 5};
    float origin[4], u[4], v[4];
    const float unit[] = {0, 0, 1, 0, 1, 1};
    // The edge from p0 to p1 changes only the first coordinate by 1, so u equals that edge. From
    // p1 to p2 only the second changes, which gives v.
    nglTextureBasis(p0, p1, p2, unit, origin, u, v);
    ExpectVector(origin, 0, 0, 5);
    ExpectVector(u, 1, 0, 0);
    ExpectVector(v, 0, 1, 0);
    EXPECT_EQ(u[3], 0.0f);

    // Any non-degenerate mapping: origin + a u + b v gives each point back.
    const float q0[] = {1, 2, 3}, q1[] = {4, -1, 6}, q2[] = {-2, 5, 7};
    // The coordinate edges (64, -2) and (20, 70) have determinant 4520, so the basis is unique.
    // The looser tolerance allows for rounding errors multiplied by coordinates up to 90.
    const float coords[] = {10, 20, 74, 18, 30, 90};
    nglTextureBasis(q0, q1, q2, coords, origin, u, v);
    const float *points[] = {q0, q1, q2};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(origin[k] + coords[2 * i] * u[k] + coords[2 * i + 1] * v[k], points[i][k], 1e-3f);

    // Both coordinate edges degenerate: the pairs (0.125, 0) and (0, 0.125).
    const float flat[] = {3, 3, 3, 3, 3, 3};
    // With the substitute pairs, u is (p1 - p0) / 0.125 and v is (p2 - p0) / 0.125, hence the
    // factor 8.
    nglTextureBasis(p0, p1, p2, flat, origin, u, v);
    ExpectVector(u, 8, 0, 0);
    ExpectVector(v, 8, 8, 0);

    // One degenerate edge: replaced by the other turned a quarter.
    const float oneEdge[] = {0, 0, 0, 0, 1, 0};
    nglTextureBasis(p0, p1, p2, oneEdge, origin, u, v);
    // A zero edge makes the determinant zero, and dividing by it would give infinities or NaNs.
    // The direction of v is left open; u must still follow the intact edge from p0 to p2.
    for (float x : {origin[0], origin[1], origin[2], u[0], u[1], u[2], v[0], v[1], v[2]})
        EXPECT_TRUE(std::isfinite(x));
    ExpectVector(u, 1, 1, 0);
}

TEST(PrimitiveGeometry, NearPlaneClipInsertsCrossingsInEdgeOrder)
{
    const float vertices[] = {-1, -1, 0.5f, 1, 1, -1, 0.5f, 1, 1, 1, 2, 1, -1, 1, 2, 1};
    const float normals[] = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0};
    const NGL_COLOR_PAIR colors[] = {{0, 100}, {0, 100}, {0, 200}, {0, 200}};
    float outVertices[32], outNormals[32];
    NGL_COLOR_PAIR outColors[8];
    // Vertices 0 and 1 lie in front of the plane z = 1. Each crossing is a third of the way from z
    // = 0.5 to z = 2, so y is -1 + 2/3 = -1/3. The closing edge from vertex 3 to vertex 0 is
    // handled first, so its crossing leads the output.
    ASSERT_EQ(nglClipNearPlane(vertices, normals, colors, 4, 1.0f, outVertices, outNormals, outColors), 4u);
    ExpectVector(outVertices, -1, -1.0f / 3, 1);
    ExpectVector(outVertices + 4, 1, -1.0f / 3, 1);
    ExpectVector(outVertices + 8, 1, 1, 2);
    ExpectVector(outVertices + 12, -1, 1, 2);
    // Going from vertex 3 to vertex 0, the mix is (2/3, 0, 1/3), which has to be normalized again.
    // The colour on the same edge drops by 67, because shifting -17100 right by 8 rounds down, and
    // becomes 133.
    ExpectVector(outNormals, 2 / std::sqrt(5.0f), 0, 1 / std::sqrt(5.0f));
    // t = 2/3 from 200 toward 100: 8.8 steps of 171.
    EXPECT_EQ(outColors[0].color2, 200u + ((-100 * 171) >> 8));
    EXPECT_EQ(outColors[2].color2, 200u);

    // Normals and colours are optional. A plane beyond all vertices leaves nothing, and one before
    // them all leaves the polygon unchanged.
    EXPECT_EQ(nglClipNearPlane(vertices, nullptr, nullptr, 4, 3.0f, outVertices, nullptr, nullptr), 0u);
    EXPECT_EQ(nglClipNearPlane(vertices, nullptr, nullptr, 4, 0.25f, outVertices, nullptr, nullptr), 4u);
    EXPECT_EQ(outVertices[2], 0.5f);
}

TEST(PrimitiveGeometry, ProjectionAndModulation)
{
    const float vertices[] = {2, -4, 8, 1, 0, 0, 1, 1};
    float points[4];
    // x is 2 * 640 / 8 + 320 = 480 and y is -4 * 640 / 8 + 240 = -80. Points off the screen are
    // not clamped, and y is not flipped.
    nglProjectVertices(points, vertices, 2, 640, 320, 240);
    EXPECT_FLOAT_EQ(points[0], 480);
    EXPECT_FLOAT_EQ(points[1], -80);
    EXPECT_FLOAT_EQ(points[2], 320);
    EXPECT_FLOAT_EQ(points[3], 240);

    // The remaining opacities multiply: half of a half leaves 64 of 256, so the transparency is
    // 192. Inputs above 256 saturate.
    EXPECT_EQ(nglModulateTransparency(128, 128), 192);
    EXPECT_EQ(nglModulateTransparency(0, 0), 0);
    EXPECT_EQ(nglModulateTransparency(256, 0), 256);
    EXPECT_EQ(nglModulateTransparency(300, 0), 256);
    EXPECT_EQ(nglModulateTransparency(0, 257), 256);

    NGL_COLOR_PAIR pairs[] = {{0x11223344u, 0xAA6464C8u}};
    // The first three bytes scale the channels from the lowest up, and bytes 4 to 6 are added
    // afterwards. 200 at factor 255 stays 200 and gains 10; 100 at 127 becomes 50; 100 at 0
    // vanishes and gains 200. The top byte and color1 stay untouched.
    const uint8_t modulation[8] = {255, 127, 0, 0, 10, 0, 200, 0};
    nglModulateColorPairs(pairs, 1, modulation);
    EXPECT_EQ(pairs[0].color1, 0x11223344u);
    EXPECT_EQ(pairs[0].color2, 0xAAu << 24 | 200u << 16 | 50u << 8 | 210u);
}

uint32_t Bgr2(uint32_t gray)
{
    return gray | gray << 8 | gray << 16;
}

NGL_PREPARED_PRIMITIVE Record(uint32_t type, float z, int32_t transparency = 0)
{
    // Zero initialization matters: fields a test does not set count as null pointers, no flags and
    // no vertices.
    NGL_PREPARED_PRIMITIVE r{};
    r.type = type;
    r.centroid[2] = z;
    r.transparency = transparency;
    return r;
}

TEST(PrimitiveGeometry, ModulatePrimitiveLeavesSpriteColoursAlone)
{
    const uint8_t modulation[8] = {127, 127, 127, 0, 0, 0, 0, 0};
    NGL_COLOR_PAIR pairs[2] = {{0, Bgr2(200)}, {0, Bgr2(100)}};
    NGL_PREPARED_PRIMITIVE r = Record(0, 1, 128);
    r.vertexCount = 2;
    r.colorPairs = pairs;
    nglModulatePrimitive(&r, modulation, 128);
    EXPECT_EQ(r.transparency, 192);
    EXPECT_EQ(pairs[0].color2, Bgr2(100));
    EXPECT_EQ(pairs[1].color2, Bgr2(50));
    // The same record goes through again as a sprite. Colours already halved to 100 would fall to
    // 50 if they were modulated.
    r.type = NGL_PRIMITIVE_SPRITE;
    nglModulatePrimitive(&r, modulation, 0);
    EXPECT_EQ(r.transparency, 192);
    EXPECT_EQ(pairs[0].color2, Bgr2(100));
}

TEST(PrimitiveGeometry, TranslucencyOfRecords)
{
    NGL_IMAGE_INFO alpha{}, plain{};
    alpha.format = NGL_FORMAT_FLAG_ALPHA;
    // Only the middle vertex has a non-zero color1, so a check of the first vertex alone would
    // miss it.
    NGL_COLOR_PAIR pairs[3] = {{0, 0}, {0x00000100u, 0}, {0, 0}};

    NGL_PREPARED_PRIMITIVE r = Record(0, 1);
    EXPECT_FALSE(nglIsTranslucentPrimitive(&r));
    r.vertexCount = 3;
    r.colorPairs = pairs;
    EXPECT_TRUE(nglIsTranslucentPrimitive(&r)) << "a vertex lets the background through";
    r.surfaceFlags = 0x44;
    EXPECT_FALSE(nglIsTranslucentPrimitive(&r)) << "flags 0x04 and 0x40 are opaque";

    NGL_PREPARED_PRIMITIVE t = Record(NGL_PRIMITIVE_HAS_TEXCOORDS, 1);
    t.textured.texture = &alpha;
    EXPECT_TRUE(nglIsTranslucentPrimitive(&t));
    t.surfaceFlags = N3D_SURFACE_ALPHA_TEST;
    EXPECT_FALSE(nglIsTranslucentPrimitive(&t)) << "alpha-tested textures are opaque";
    t.textured.texture = &plain;
    // The alpha-test flag is still set: it cancels the alpha of the texture, but not the
    // transparency of the record itself.
    t.transparency = 1;
    EXPECT_TRUE(nglIsTranslucentPrimitive(&t));

    NGL_PREPARED_PRIMITIVE sprite = Record(NGL_PRIMITIVE_SPRITE, 1);
    sprite.textured.texture = &plain;
    EXPECT_FALSE(nglIsTranslucentPrimitive(&sprite));
    sprite.textured.texture = &alpha;
    EXPECT_TRUE(nglIsTranslucentPrimitive(&sprite));
}

TEST(PrimitiveGeometry, SortPutsOpaqueFirstEachPartFarToNear)
{
    NGL_PREPARED_PRIMITIVE a = Record(0, 5), b = Record(0, 20), c = Record(0, 7, 100), d = Record(0, 30, 50),
                           e = Record(NGL_PRIMITIVE_PLANE, 1), f = Record(0, -3);
    // The null entry must end up last and not be counted. Among the opaque records the plane e
    // leads although its depth is 1, because its fixed key 0x7F000000 exceeds that of depth 20.
    // Translucent d at 30 still follows opaque f at -3, as the partition outranks depth.
    NGL_PREPARED_PRIMITIVE *records[] = {&c, &a, nullptr, &d, &b, &e, &f};
    int32_t keys[7];
    ASSERT_EQ(nglSortPrimitives(records, 7, 3, keys), 6u);
    const NGL_PREPARED_PRIMITIVE *expected[] = {&e, &b, &a, &f, &d, &c, nullptr};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(records[i], expected[i]) << i;
    EXPECT_EQ(keys[0], 0x7F000000);
    // Keys are stored in the sorted order, so keys[1] belongs to b.
    EXPECT_EQ(keys[1], nglDepthKey(20));

    // Without sort flags only the partition happens.
    NGL_PREPARED_PRIMITIVE *unsorted[] = {&c, &a, &d, &b};
    // Only the side of the partition is checked, since the order within each part is not promised
    // here.
    ASSERT_EQ(nglSortPrimitives(unsorted, 4, 0, keys), 4u);
    EXPECT_FALSE(nglIsTranslucentPrimitive(unsorted[0]));
    EXPECT_FALSE(nglIsTranslucentPrimitive(unsorted[1]));
    EXPECT_TRUE(nglIsTranslucentPrimitive(unsorted[2]));
    EXPECT_TRUE(nglIsTranslucentPrimitive(unsorted[3]));
}

} // namespace
