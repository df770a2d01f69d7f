// Drawing with the 3D drawing context: immediate polygons and image quads,
// coverage, texture mapping, depth order, Gouraud colours, edge
// antialiasing, meshes, and input that must draw nothing without harm.
#include "kernels/ngl_draw_context.h"

#include "tests/kernels/draw_context_holder.h"

#include "tests/kernels/image_buffer_holder.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <vector>

namespace {

constexpr int32_t kWidth = 48;
constexpr int32_t kHeight = 40;
constexpr uint32_t kBackground = 0x00102030;

// Gives access to one pixel for reading and writing through the image's table of rows. It suits
// 32-bit images only and checks no bounds, so callers must stay inside the image.
uint32_t &Pixel(NGL_IMAGE_INFO *image, int32_t x, int32_t y)
{
    return reinterpret_cast<uint32_t *>(image->rowTable[y])[x];
}

// Provides a context with a cleared target and z-buffer attached. The tests either describe a
// polygon and pass it to Draw, or build a record and call the preparation, projection, set-up and
// drawing steps themselves.
class DrawPrimitive : public testing::Test
{
protected:
    void SetUp() override
    {
        context.reset(nglCreateDrawContext());
        ASSERT_NE(context, nullptr);
        c = context.get();
        target.reset(nglCreateImageBuffer(1, kWidth, kHeight, 32, 0));
        zBuffer.reset(nglCreateImageBuffer(1, kWidth, kHeight, 32, 0));
        ASSERT_NE(target, nullptr);
        ASSERT_NE(zBuffer, nullptr);
        Clear();
        ASSERT_EQ(c->AttachTarget(c, target.get(), nullptr, zBuffer.get(), nullptr), 0);
    }

    void Clear()
    {
        const uint32_t far = NGL_Z_CLEAR_BITS;
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
            {
                Pixel(target.get(), x, y) = kBackground;
                Pixel(zBuffer.get(), x, y) = far;
            }
    }

    // A screen-space rectangle at the screen plane in absolute pixels.
    NGL_POLYGON_DESCRIPTION Rectangle(float left, float top, float right, float bottom, uint32_t color)
    {
        // The description points at this member and holds no copy. The next call overwrites the
        // corners of the previous one, so a test that needs two polygons at once must copy them
        // and redirect the pointer. The corners run from the top left to the top right, the bottom
        // right and the bottom left.
        corners = {left, top, 0, 0, right, top, 0, 0, right, bottom, 0, 0, left, bottom, 0, 0};
        NGL_POLYGON_DESCRIPTION d = {};
        d.flags = NGL_IMMEDIATE_SCREEN_DEPTH | NGL_IMMEDIATE_ABSOLUTE;
        d.colorPair[1] = color;
        d.polygon.vertexCount = 4;
        d.polygon.vertices = corners.data();
        return d;
    }

    // The second step runs even when the first one refused the input, and must return 0 then as
    // well. The caller gets the result of the first step.
    int32_t Draw(const NGL_POLYGON_DESCRIPTION &d)
    {
        const int32_t result = c->DrawPrimitiveImmediate(c, &d);
        EXPECT_EQ(c->DrawPreparedPrimitive(c), 0);
        return result;
    }

    // Counts every pixel that differs from the background in any bit, so 0 proves that nothing was
    // drawn since the last Clear.
    int Changed()
    {
        int changed = 0;
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
                changed += Pixel(target.get(), x, y) != kBackground;
        return changed;
    }

    DrawContext context;
    // A plain pointer to the object that context owns, valid as long as that holder is.
    NGL_DRAW_CONTEXT *c = nullptr;
    Buffer target, zBuffer;
    std::vector<float> corners;
};

TEST_F(DrawPrimitive, AFlatQuadAtTheScreenPlaneCoversExactlyItsPixels)
{
    EXPECT_EQ(Draw(Rectangle(10, 8, 20, 14, 0x00FF00)), 0);
    // Rectangle leaves out NGL_IMMEDIATE_Z_BUFFER, which is what selects this kernel.
    EXPECT_EQ(c->kernelChoice, 2u) << "without the z flag the writer without depth serves";
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x)
        {
            // Rows sample the polygon just above their line (the top line
            // row is outside) and right ends are inclusive.
            const bool inside = x >= 10 && x <= 20 && y > 8 && y <= 14;
            EXPECT_EQ(Pixel(target.get(), x, y) & 0xFFFFFF, inside ? 0x00FF00u : kBackground) << x << "," << y;
        }
}

TEST_F(DrawPrimitive, ATexturedQuadUnderAnIdentityMapReproducesItsTexture)
{
    Buffer texture(nglCreateImageBuffer(1, 8, 8, 32, 0));
    ASSERT_NE(texture, nullptr);
    // Each texel has a colour of its own, so a map shifted by one texel shows up. None equals the
    // background, whose red of 16 is not a multiple of 30, so Changed misses no textured pixel.
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 8; ++x)
            Pixel(texture.get(), x, y) = uint32_t(0x010000 * (x * 30) + 0x000100 * (y * 30) + 7);
    NGL_POLYGON_DESCRIPTION d = {};
    d.flags = NGL_IMMEDIATE_IMAGE_QUAD | NGL_IMMEDIATE_SCREEN_DEPTH | NGL_IMMEDIATE_ABSOLUTE;
    d.colorPair[0] = 0xFFFFFF;
    d.texture = texture.get();
    d.quad.position[0] = 16;
    d.quad.position[1] = 12;
    ASSERT_EQ(Draw(d), 0);
    // Corners (0, 0) .. (7, 7): texel (i, j) at pixel (16 + i, 12 + j),
    // the top line's row left out as for every polygon.
    for (int32_t j = 1; j < 8; ++j)
        for (int32_t i = 0; i < 8; ++i)
            EXPECT_EQ(Pixel(target.get(), 16 + i, 12 + j) & 0xFFFFFF, Pixel(texture.get(), i, j) & 0xFFFFFF)
                << i << "," << j;
    // Seven rows of eight pixels; a larger count would mean that something was drawn outside the
    // quad.
    EXPECT_EQ(Changed(), 56);
}

TEST_F(DrawPrimitive, ATiltedTexturedQuadFollowsThePerspectiveMap)
{
    // Texel (i, j) holds i and j in its two low bytes.
    Buffer texture(nglCreateImageBuffer(1, 16, 16, 32, 0));
    ASSERT_NE(texture, nullptr);
    for (int32_t j = 0; j < 16; ++j)
        for (int32_t i = 0; i < 16; ++i)
            Pixel(texture.get(), i, j) = uint32_t(i | j << 8);
    N3D_SURFACE_ATTRIBUTE surface = {};
    surface.flags = N3D_SURFACE_TEXTURED;
    surface.colorPair[0] = 0xFFFFFF;
    surface.texture = texture.get();
    surface.nearTextureDepth = 1e30f;
    // The plane z = 30 + 0.8 y, with u = 0.8 (x + 10) and v = y + 8.
    const float xs[4] = {-10, 10, 10, -10}, ys[4] = {-8, -8, 8, 8};
    float vertices[16];
    // A header of four words, then for each vertex its address, a zero where a normal address
    // could stand, and the bits of u and v. The record refers to the surface and the vertices by
    // address, so both stay alive until the drawing is done.
    std::vector<uint32_t> polygon = {NGL_PRIMITIVE_HAS_TEXCOORDS, uint32_t(reinterpret_cast<uintptr_t>(&surface)), 4, 0};
    for (int k = 0; k < 4; ++k)
    {
        float *v = vertices + 4 * k;
        v[0] = xs[k];
        v[1] = ys[k];
        // The depth goes from 23.6 at y = -8 to 36.4 at y = 8. Without this tilt, a map that
        // ignores perspective would pass the test too.
        v[2] = 30 + 0.8f * ys[k];
        v[3] = 0;
        const float u = 0.8f * (xs[k] + 10), t = ys[k] + 8;
        uint32_t uw, vw;
        std::memcpy(&uw, &u, 4);
        std::memcpy(&vw, &t, 4);
        polygon.insert(polygon.end(), {uint32_t(reinterpret_cast<uintptr_t>(v)), 0, uw, vw});
    }
    NSLSTACKHEAP heap = nslStackHeapCreate(0, 0, 0);
    NGL_PREPARED_PRIMITIVE *p = c->PreparePrimitive(c, heap, polygon.data());
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(c->ProjectPrimitive(c, heap, p), p);
    ASSERT_EQ(c->PrepareDrawPrimitive(c, p), 0);
    EXPECT_EQ(c->DrawPreparedPrimitive(c), 0);
    int checked = 0;
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x)
        {
            const uint32_t pixel = Pixel(target.get(), x, y);
            if (pixel == kBackground)
                continue;
            // The ray through (x, y) meets the plane at t (x - cx, y - cy, scale).
            const double rx = x - c->centreX, ry = y - c->centreY;
            // Puts y = t * ry and z = t * scale into the plane's equation and solves for t. With a
            // scale of 48 and ry = 10, t = 30 / 40 = 0.75, which gives y = 7.5 and z = 36 = 30 +
            // 0.8 * 7.5.
            const double t = 30 / (c->scale - 0.8 * ry);
            const double u = 0.8 * (t * rx + 10), v = t * ry + 8;
            // Pixels close to the rim of the texture are left out, so the comparison does not
            // depend on what happens at its border.
            if (u < 0.5 || u > 14.5 || v < 0.5 || v > 14.5)
                continue;
            // The low byte of a pixel is the column of the texel it came from, so this is the
            // error of the map in texels, and at most one is allowed.
            EXPECT_LE(std::fabs(double(pixel & 0xFF) - u), 1.0) << x << "," << y;
            EXPECT_LE(std::fabs(double((pixel >> 8) & 0xFF) - v), 1.0) << x << "," << y;
            ++checked;
        }
    // If nearly all pixels were skipped, the loop would prove nothing; this demands enough real
    // comparisons.
    EXPECT_GT(checked, 300);
    nslStackHeapDestroy(heap);
}

TEST_F(DrawPrimitive, OverlappingQuadsResolveByDepthInEitherOrder)
{
    // Relative to the centre, at depths 20 (red) and 10 (green).
    auto quad = [&](float z, uint32_t color) {
        // The half width grows with the depth so that both quads look equally large: at a scale of
        // 48 and z = 20 it is 3.33, which projects to 3.33 / 20 * 48 = 8 pixels.
        const float half = z * 8 / c->scale * 1.0f;
        NGL_POLYGON_DESCRIPTION d = Rectangle(-half, -half, half, half, color);
        d.flags = NGL_IMMEDIATE_Z_BUFFER;
        for (int i = 0; i < 4; ++i)
            corners[4 * i + 2] = z;
        return d;
    };
    for (int order = 0; order < 2; ++order)
    {
        // The depths of the first round must go as well, or the near quad drawn then would still
        // hide the new ones.
        Clear();
        std::vector<float> first, second;
        NGL_POLYGON_DESCRIPTION a = quad(order == 0 ? 20.0f : 10.0f, order == 0 ? 0xFF0000 : 0x00FF00);
        // The next call of quad refills corners, so each polygon gets its own copy, and its
        // pointer is moved to that copy before anything is drawn.
        first = corners;
        a.polygon.vertices = first.data();
        NGL_POLYGON_DESCRIPTION b = quad(order == 0 ? 10.0f : 20.0f, order == 0 ? 0x00FF00 : 0xFF0000);
        second = corners;
        b.polygon.vertices = second.data();
        EXPECT_EQ(Draw(a), 0);
        EXPECT_EQ(Draw(b), 0);
        // Both quads cover 16 x 16 pixels around the centre (24, 20).
        EXPECT_EQ(Pixel(target.get(), 24, 20) & 0xFFFFFF, 0x00FF00u) << "order " << order;
        // A point just inside the top left corner of the quads, which begins at (16, 12). The next
        // check looks below their lower edge at y = 28.
        EXPECT_EQ(Pixel(target.get(), 17, 13) & 0xFFFFFF, 0x00FF00u) << "order " << order;
        EXPECT_EQ(Pixel(target.get(), 24, 30), kBackground);
    }
}

TEST_F(DrawPrimitive, GouraudColoursFollowTheVertices)
{
    NGL_POLYGON_DESCRIPTION d = Rectangle(0, 0, 32, 8, 0);
    // The pairs follow the order of the corners, so the two left ones are black and the two right
    // ones blue, and the colour changes along x only.
    const NGL_COLOR_PAIR pairs[4] = {{0, 0x000000}, {0, 0x0000FF}, {0, 0x0000FF}, {0, 0x000000}};
    d.polygon.colorPairs = pairs;
    ASSERT_EQ(Draw(d), 0);
    for (int32_t x = 2; x < 30; x += 5)
    {
        // The closed form: blue = 255 * x / 32 at the pixel's left edge.
        const double expected = 255.0 * x / 32;
        // One pixel step changes blue by 255 / 32, about 8, so the tolerance of 10 allows a shift
        // of slightly more than one pixel. At x = 12 the expected value is 95.6.
        EXPECT_NEAR(double(Pixel(target.get(), x, 4) & 0xFF), expected, 10.0) << x;
        EXPECT_EQ(Pixel(target.get(), x, 4) & 0xFFFF00, 0u);
    }
}

TEST_F(DrawPrimitive, EdgeAntialiasingChangesOnlyBoundaryPixels)
{
    // A triangle with sloped edges, drawn with the z-buffer.
    std::vector<uint32_t> plain, soft;
    for (int pass = 0; pass < 2; ++pass)
    {
        // Both passes draw the same triangle with the z-buffer, so the second needs fresh depths
        // and a fresh background to be comparable.
        Clear();
        c->SetRenderFlags(c, pass == 0 ? 0 : 0x01);
        corners = {5.3f, 3.1f, 0, 0, 40.7f, 9.6f, 0, 0, 12.2f, 35.4f, 0, 0};
        NGL_POLYGON_DESCRIPTION d = {};
        d.flags = NGL_IMMEDIATE_SCREEN_DEPTH | NGL_IMMEDIATE_ABSOLUTE | NGL_IMMEDIATE_Z_BUFFER;
        d.colorPair[1] = 0xFFFFFF;
        d.polygon.vertexCount = 3;
        d.polygon.vertices = corners.data();
        ASSERT_EQ(Draw(d), 0);
        std::vector<uint32_t> &image = pass == 0 ? plain : soft;
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
                image.push_back(Pixel(target.get(), x, y));
    }
    int differing = 0;
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x)
        {
            if (plain[y * kWidth + x] == soft[y * kWidth + x])
                continue;
            ++differing;
            // A changed pixel lies next to both a drawn and an undrawn one.
            bool drawnNear = false, emptyNear = false;
            // The neighbourhood includes the pixel itself and is judged in the plain picture only.
            // Inside the triangle it finds no empty pixel and far outside no drawn one, so a
            // change in either place fails.
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                {
                    const int32_t nx = x + dx, ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= kWidth || ny >= kHeight)
                        continue;
                    const uint32_t p = plain[ny * kWidth + nx];
                    drawnNear = drawnNear || p != kBackground;
                    emptyNear = emptyNear || p == kBackground;
                }
            EXPECT_TRUE(drawnNear && emptyNear) << x << "," << y;
        }
    // Guards against a render flag without effect, which would leave two equal pictures and
    // nothing to check.
    EXPECT_GT(differing, 0);
}

TEST_F(DrawPrimitive, AMeshWithCorruptPolygonsDrawsItsValidOnes)
{
    const float vertices[16] = {-8, -8, 20, 0, 8, -8, 20, 0, 8, 8, 20, 0, -8, 8, 20, 0};
    N3D_SURFACE_ATTRIBUTE surface = {};
    surface.colorPair[1] = 0x0000FF;
    std::vector<uint32_t> mesh = {NGL_PRIMITIVE_MESH, uint32_t(reinterpret_cast<uintptr_t>(&surface)), 4, 0,
                                  uint32_t(reinterpret_cast<uintptr_t>(vertices)), 0};
    mesh.insert(mesh.end(), 8, 0);
    // Two triangles of the quad, one with an index far past the vertices,
    // one whose count runs past the block, and a stated size past the end.
    const std::vector<uint32_t> block = {4 * 17, 4, 3, 0, 1, 2, 3, 0, 2, 70000, 3, 0, 2, 3, 1000000, 1, 2};
    // The block is 17 words: its size in bytes, the polygon count 4, three polygons of four words
    // each, and a last one that claims 1000000 indices with only two words left.
    mesh.insert(mesh.end(), block.begin(), block.end());
    NSLSTACKHEAP heap = nslStackHeapCreate(0, 0, 0);
    ASSERT_NE(heap, nullptr);
    NGL_PREPARED_PRIMITIVE *p = c->PreparePrimitive(c, heap, mesh.data());
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(c->ProjectPrimitive(c, heap, p), p);
    EXPECT_EQ(c->PrepareDrawPrimitive(c, p), 0);
    EXPECT_EQ(c->DrawPreparedPrimitive(c), 0);
    // The quad spans 8 * 48 / 20 = 19.2 pixels each way of the centre.
    EXPECT_EQ(Pixel(target.get(), 24, 20) & 0xFFFFFF, 0x0000FFu);
    // This point and the next lie on opposite sides of the diagonal that splits the quad: (10, 8)
    // belongs to the triangle 0, 2, 3 and (38, 32) to 0, 1, 2. Together they show that both valid
    // triangles were drawn, including the one that follows the corrupt index.
    EXPECT_EQ(Pixel(target.get(), 10, 8) & 0xFFFFFF, 0x0000FFu);
    EXPECT_EQ(Pixel(target.get(), 38, 32) & 0xFFFFFF, 0x0000FFu);
    EXPECT_EQ(Pixel(target.get(), 2, 20), kBackground);
    nslStackHeapDestroy(heap);
}

TEST_F(DrawPrimitive, BadInputDrawsNothingAndReportsWrongTextures)
{
    // A 24-bit texture is refused.
    Buffer wrong(nglCreateImageBuffer(1, 8, 8, 24, 0));
    ASSERT_NE(wrong, nullptr);
    NGL_POLYGON_DESCRIPTION textured = {};
    textured.flags = NGL_IMMEDIATE_IMAGE_QUAD | NGL_IMMEDIATE_SCREEN_DEPTH | NGL_IMMEDIATE_ABSOLUTE;
    textured.texture = wrong.get();
    // The wrong pixel depth is reported as 3, while the other bad inputs below return 0 and simply
    // draw nothing.
    EXPECT_EQ(c->DrawPrimitiveImmediate(c, &textured), 3);
    EXPECT_EQ(c->DrawPreparedPrimitive(c), 0);

    NGL_POLYGON_DESCRIPTION d = Rectangle(4, 4, 30, 30, 0xFFFFFF);
    d.transparency = 300;
    EXPECT_EQ(Draw(d), 0);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // (A finite vertex far outside, 1e30, is a polygon like any other: the
    // SSE geometry keeps it and draws its visible part.)
    for (float bad : {nan, inf})
    {
        d = Rectangle(4, 4, 30, 30, 0xFFFFFF);
        // The description reads the corners through its pointer, so changing them after Rectangle
        // still reaches the drawing. Index 4 is the x of the second corner and index 9 the y of
        // the third.
        corners[4] = bad;
        corners[9] = bad;
        EXPECT_EQ(Draw(d), 0);
    }
    // Built anew because the corners still hold infinities from the loop; the cases that follow
    // are meant to fail on the count or the pointer alone.
    d = Rectangle(4, 4, 30, 30, 0xFFFFFF);
    d.polygon.vertexCount = 0xFFFFFFFFu;
    EXPECT_EQ(Draw(d), 0);
    d.polygon.vertexCount = 2;
    EXPECT_EQ(Draw(d), 0);
    d.polygon.vertexCount = 4;
    d.polygon.vertices = nullptr;
    EXPECT_EQ(Draw(d), 0);
    EXPECT_EQ(c->DrawPrimitiveImmediate(c, nullptr), 0);
    // An image quad without a texture or outline.
    NGL_POLYGON_DESCRIPTION empty = {};
    empty.flags = NGL_IMMEDIATE_IMAGE_QUAD;
    EXPECT_EQ(Draw(empty), 0);
    // Nothing was cleared since the set-up, so this single check covers all the inputs above: a
    // pixel drawn by any of them would still be there.
    EXPECT_EQ(Changed(), 0);
    // A plane without a texture draws nothing.
    EXPECT_EQ(Changed(), 0);
}

TEST_F(DrawPrimitive, ATextureMapOutOfRangeDrawsNothing)
{
    // Texture coordinates a hair apart make axes so long that the
    // perspective set-up refuses them.
    Buffer texture(nglCreateImageBuffer(1, 8, 8, 32, 0));
    ASSERT_NE(texture, nullptr);
    NGL_POLYGON_DESCRIPTION d = Rectangle(4, 4, 30, 30, 0);
    d.colorPair[0] = 0xFFFFFF;
    d.texture = texture.get();
    const float tiny = 1e-18f;
    // One pair of u and v per corner, in the order of the corners. They differ by 1e-18 across 26
    // pixels, so a single texel would stretch over 2.6e19 pixels.
    const float coords[8] = {0, 0, tiny, 0, tiny, tiny, 0, tiny};
    d.polygon.texCoords = coords;
    EXPECT_EQ(Draw(d), 0);
    EXPECT_EQ(Changed(), 0);
}

TEST_F(DrawPrimitive, AnUntexturedPlaneDrawsNothing)
{
    N3D_SURFACE_ATTRIBUTE surface = {};
    surface.colorPair[1] = 0xFFFFFF;
    const float point[3] = {0, 5, 0}, a[3] = {1, 0, 0}, b[3] = {0, 0, 1};
    // A plane record has nine words: the flags, the surface, two zeros, the addresses of a point
    // and of two directions, and two more zeros. This one is the level plane y = 5, spanned by the
    // x and z axes.
    const uint32_t plane[9] = {NGL_PRIMITIVE_PLANE,
                               uint32_t(reinterpret_cast<uintptr_t>(&surface)),
                               0,
                               0,
                               uint32_t(reinterpret_cast<uintptr_t>(point)),
                               uint32_t(reinterpret_cast<uintptr_t>(a)),
                               uint32_t(reinterpret_cast<uintptr_t>(b)),
                               0,
                               0};
    NSLSTACKHEAP heap = nslStackHeapCreate(0, 0, 0);
    NGL_PREPARED_PRIMITIVE *p = c->PreparePrimitive(c, heap, plane);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(c->ProjectPrimitive(c, heap, p), p);
    // The missing texture is not treated as an error: every step still succeeds, and only the
    // untouched target shows that the plane was passed over.
    EXPECT_EQ(c->PrepareDrawPrimitive(c, p), 0);
    EXPECT_EQ(c->DrawPreparedPrimitive(c), 0);
    EXPECT_EQ(Changed(), 0);
    nslStackHeapDestroy(heap);
}

} // namespace
