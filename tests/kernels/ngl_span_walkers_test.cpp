// The SSE build's row walkers and mesh walker: the row set-up's colour
// factor and start, near-plane skipping and clipping, one-sided culling,
// the keep-depth and clear-depth walkers, double-precision stepping and
// the plane walker's fog.
#include "kernels/ngl_span_walkers.h"

#include "kernels/ngl_span_shade_kernels.h"
#include "kernels/ngl_span_table.h"
#include "kernels/ngl_span_write_kernels.h"

#include "tests/kernels/draw_target_test.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// The fixture's target size, clip rectangles, image loops and depth copies all take these bounds,
// so an inclusive right edge is kWidth - 1.
constexpr int32_t kWidth = kDrawTargetWidth;
constexpr int32_t kHeight = kDrawTargetHeight;
constexpr uint32_t kBackground = kDrawTargetBackground;
constexpr uint32_t kColor = 0x00C08040;
// A depth beyond that of any test mesh, so a buffer cleared to it lets the first draw through.
constexpr float kFar = 1e30f;

// Reads the row as 32-bit floats and returns a reference into the image, so it fits the z-buffer
// and not a colour target.
float &Depth(NGL_IMAGE_INFO *image, int32_t x, int32_t y)
{
    return reinterpret_cast<float *>(image->rowTable[y])[x];
}

TEST(SpanRowSetUp, ColourFactorStartAndSteps)
{
    // The factor is about 32768 / n, with 0 for n of zero or less. The rounding is not uniform:
    // 32768 / 3 = 10922.67 gives 10922, while 32768 / 1000 = 32.77 gives 33, so a plain truncating
    // division would not pass.
    EXPECT_EQ(nglSpanColorFactor(0), 0);
    EXPECT_EQ(nglSpanColorFactor(-3), 0);
    EXPECT_EQ(nglSpanColorFactor(1), 32768);
    EXPECT_EQ(nglSpanColorFactor(3), 10922);
    EXPECT_EQ(nglSpanColorFactor(255), 128);
    EXPECT_EQ(nglSpanColorFactor(1000), 33);

    // The row runs from 3.5 to 12.25, the fractions being in 65536ths of a column. The first
    // colour channel rises by 240 and the fourth falls by 254, which exercises both signs of the
    // step.
    NGL_SPAN_ROW row = {};
    row.leftX = 3;
    row.leftFraction = 0x8000;
    row.rightX = 12;
    row.rightFraction = 0x4000;
    row.leftColors[1] = 10 | 0xFF000000u;
    row.rightColors[1] = 250 | 0x01000000u;
    row.leftNormal[2] = 16384;
    row.rightNormal[0] = -16384;
    NGL_DRAW_SPAN_STATE s = {};
    nglSetSpanRowSse(&s, row);
    // Both bounds are even: left column 3 goes down to 2 and right column 12 gives an end of 14.
    EXPECT_EQ(s.spanLeftEven, 2);
    EXPECT_EQ(s.spanEnd, 14);
    EXPECT_EQ(s.sse.spanAttrLeft[2], 16384);
    EXPECT_EQ(s.sse.spanAttrRight[0], -16384);
    // n = 9 (8.75 whole pixels + 1), f = 3640: step (240 x 3640) >> 8 =
    // 3412; start 1280 - 0x2000 - 2 x ((3412 x 16384) >> 16) = -8618.
    EXPECT_EQ(s.spanColor2Step[0], 3412);
    // The 1706 taken off is half of the step 3412, matching the left end's fraction of half a
    // column.
    EXPECT_EQ(s.spanColor2[0], -8618);
    // The fourth lane (255 to 1) carries no offset: 32640 + 1806
    // saturates.
    EXPECT_EQ(s.spanColor2Step[3], -3612);
    EXPECT_EQ(s.spanColor2[3], 32767);
    // Both ends of the first colour are zero, so what remains is the bias alone, which the fourth
    // lane does not have.
    EXPECT_EQ(s.spanColor1[0], -NGL_SPAN_COLOR_BIAS);
    EXPECT_EQ(s.spanColor1[3], 0);

    // The empty extra top row (right end left of the left end): factor 0,
    // so the colours stay constant.
    row.rightX = 2;
    nglSetSpanRowSse(&s, row);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(s.spanColor2Step[k], 0);
    // With a zero step nothing is taken off for the left fraction, and the start is just the left
    // colour times 128 less the bias.
    EXPECT_EQ(s.spanColor2[0], 10 * 128 - NGL_SPAN_COLOR_BIAS);

    // The plane's form: a one-column row steps by the whole difference.
    row.rightX = 3;
    nglSetPlaneSpanRowSse(&s, row);
    EXPECT_EQ(s.spanColor2Step[0], 240 * 128);
    // The left fraction is still 0x8000, yet no half step is taken off here as the other set-up
    // does: the plane's form starts at the left colour itself.
    EXPECT_EQ(s.spanColor2[0], 10 * 128 - NGL_SPAN_COLOR_BIAS);
    row.rightX = 12;
    nglSetPlaneSpanRowSse(&s, row);
    // Columns 3 to 12 count as 10, and 32768 / 10 = 3276.8 is rounded to 3277, giving a step of
    // 3072. The fractions play no part.
    EXPECT_EQ(s.spanColor2Step[0], (240 * 3277) >> 8);
}

// A 48 x 40 target with a z-buffer; meshes are prepared records drawn by
// the SSE mesh walker with the SSE Gouraud and write kernels.
class MeshWalker : public DrawTargetTest
{
protected:
    void SetUp() override
    {
        DrawTargetTest::SetUp();
        Clear(kFar);
    }

    // A prepared mesh record of the vertices (x, y, z triples) and
    // polygons, with normals one per vertex or none, prepared by the draw
    // set-up (views, span buffer, primitive flags).
    void PrepareMesh(const std::vector<float> &xyz, const std::vector<uint32_t> &polygons,
                     const std::vector<float> &normalXyz = {}, uint32_t flags = 0,
                     const std::vector<float> &texCoords = {}, NGL_IMAGE_INFO *texture = nullptr)
    {
        // Positions and normals are widened from three floats to the record's four per vertex, the
        // fourth staying zero.
        const size_t n = xyz.size() / 3;
        vertices.assign(n * 4, 0.0f);
        normals.assign(n * 4, 0.0f);
        for (size_t i = 0; i < n; ++i)
            for (int k = 0; k < 3; ++k)
            {
                vertices[4 * i + k] = xyz[3 * i + k];
                if (!normalXyz.empty())
                    normals[4 * i + k] = normalXyz[3 * i + k];
            }
        // Without a texture every vertex carries kColor as its second colour, so a plain mesh
        // comes out in exactly that value, which the edge kernel test relies on. With a texture
        // the first colour is white and the second zero.
        colors.assign(n, NGL_COLOR_PAIR{texture != nullptr ? 0xFFFFFFu : 0u, texture != nullptr ? 0u : kColor});
        block = {0, 0};
        uint32_t count = 0;
        // Each polygon is a vertex count followed by that many indices, copied as it stands. For
        // {3, 0, 1, 2, 3, 3, 4, 5} the loop stops at 0 and 4 and counts two polygons.
        for (size_t at = 0; at < polygons.size(); at += polygons[at] + 1, ++count)
            block.insert(block.end(), polygons.begin() + at, polygons.begin() + at + polygons[at] + 1);
        // The two header words are filled in last because they depend on the whole block: its size
        // in bytes, header included, and the polygon count. One triangle gives 6 words, hence 24
        // and 1.
        block[0] = uint32_t(block.size() * 4);
        block[1] = count;
        coords = texCoords;
        surface = {};
        surface.flags = flags;
        surface.colorPair[1] = kColor;
        surface.texture = texture;
        surface.nearTextureDepth = kFar;
        record = {};
        record.type = NGL_PRIMITIVE_MESH | (texture != nullptr ? uint32_t(NGL_PRIMITIVE_HAS_TEXCOORDS) : 0u);
        record.surface = &surface;
        record.surfaceFlags = flags;
        // The record holds plain pointers into the fixture's vectors, so they are taken after the
        // vectors have their final size. The caller's arguments may be temporaries, as they have
        // been copied by now.
        record.mesh.indexBlock = block.data();
        record.mesh.texCoords = coords.empty() ? nullptr : coords.data();
        record.vertexCount = uint32_t(n);
        record.vertices = vertices.data();
        record.normals = normalXyz.empty() ? nullptr : normals.data();
        record.colorPairs = colors.data();
        ASSERT_EQ(c->PrepareDrawPrimitive(c, &record), 0);
    }

    // Draws the prepared record through the SSE mesh walker.
    void DrawSse(uint32_t walker = 1, NGLDrawSpanKernel shade = ShadeGouraud, NGLDrawSpanKernel write = WriteSpanDepth,
                 NGLDrawSpanKernel edge = nullptr)
    {
        // Kernels and walker are set directly in the context, so a test can pair any walker with
        // any kernels. The record must have been prepared first.
        c->spanShadeFn = shade;
        c->spanWriteFn = write;
        c->spanEdgeFn = edge;
        c->kernelChoice = walker;
        EXPECT_EQ(MeshWalkerSse(c), 0);
    }

    void DrawMesh(const std::vector<float> &xyz, const std::vector<uint32_t> &polygons,
                  const std::vector<float> &normalXyz = {}, uint32_t flags = 0, uint32_t walker = 1,
                  NGLDrawSpanKernel shade = ShadeGouraud, NGLDrawSpanKernel write = WriteSpanDepth)
    {
        // Does both steps in one call, with no edge kernel and no texture. Tests that need either,
        // or that change the record's data in between, call PrepareMesh and DrawSse themselves.
        PrepareMesh(xyz, polygons, normalXyz, flags);
        DrawSse(walker, shade, write);
    }

    int Drawn()
    {
        // Counts pixels that differ from the background, so a mesh must not be drawn in that
        // colour.
        int drawn = 0;
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
                drawn += Pixel(target.get(), x, y) != kBackground;
        return drawn;
    }

    std::vector<uint32_t> Image()
    {
        // Pixels go in row by row, so pixel (x, y) is at y * kWidth + x; the double-precision test
        // uses this index for the depths as well.
        std::vector<uint32_t> image;
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
                image.push_back(Pixel(target.get(), x, y));
        return image;
    }

    // These back the pointers in the record and must keep their storage until the draw is done;
    // the next PrepareMesh replaces their contents.
    std::vector<float> vertices, normals, coords;
    std::vector<NGL_COLOR_PAIR> colors;
    NGL_PREPARED_PRIMITIVE record;
    std::vector<uint32_t> block;
    N3D_SURFACE_ATTRIBUTE surface;
};

TEST_F(MeshWalker, APolygonBehindTheNearPlaneDrawsNothingAndOneVertexBehindIsClipped)
{
    // The second vertex lies at z = 1, exactly on the near plane, and the other two in front of it
    // towards the eye, so touching the plane is not enough to draw.
    DrawMesh({-8, -8, 0.5f, 8, -8, 1, 0, 8, -3}, {3, 0, 1, 2});
    EXPECT_EQ(Drawn(), 0);

    // One vertex behind the near plane (z = 1): clipped to a quadrilateral
    // I1, A, B, I2, the intersections on the edges from C.
    const float a[3] = {-8, -8, 20}, b[3] = {8, -8, 20}, cz[3] = {0, 8, -10};
    const float nearZ = c->zNear;
    // Gives the point at near depth, measured from q back towards p. For C to A with the plane at
    // 1, t = 19 / 30 and the point is about (-2.93, 2.13, 1). The direction matters because the
    // images are compared exactly and the rounding depends on it.
    auto cut = [&](const float *p, const float *q, float *out) {
        // The edge from previous p to current q.
        const float t = (q[2] - nearZ) / (q[2] - p[2]);
        for (int k = 0; k < 3; ++k)
            out[k] = q[k] + (p[k] - q[k]) * t;
    };
    float i1[3], i2[3];
    cut(cz, a, i1);
    cut(b, cz, i2);
    DrawMesh({a[0], a[1], a[2], b[0], b[1], b[2], cz[0], cz[1], cz[2]}, {3, 0, 1, 2});
    const std::vector<uint32_t> clipped = Image();
    EXPECT_GT(Drawn(), 100);
    Clear(kFar);
    // The vertices follow the clipper's order: the edge from C into A yields I1 first, then come A
    // and B, and the edge from B to C yields I2.
    DrawMesh({i1[0], i1[1], i1[2], a[0], a[1], a[2], b[0], b[1], b[2], i2[0], i2[1], i2[2]}, {4, 0, 1, 2, 3});
    EXPECT_EQ(Image(), clipped);
}

TEST_F(MeshWalker, OneSidedPolygonsFacingAwayAreCulled)
{
    const std::vector<float> triangle = {-8, -8, 20, 8, -8, 20, 0, 8, 20};
    const std::vector<float> toward = {0, 0, -1, 0, 0, -1, 0, 0, -1};
    const std::vector<float> away = {0, 0, 1, 0, 0, 1, 0, 0, 1};
    // Each normal direction is tried with both windings and gives the same result, so the supplied
    // normals decide the facing, not the vertex order. The last case shows that without the flag a
    // polygon facing away is still drawn.
    struct Case
    {
        std::vector<uint32_t> polygon;
        const std::vector<float> *normals;
        uint32_t flags;
        bool drawn;
    } cases[] = {
        {{3, 0, 1, 2}, &toward, N3D_SURFACE_ONE_SIDED, true},
        {{3, 0, 2, 1}, &toward, N3D_SURFACE_ONE_SIDED, true},
        {{3, 0, 1, 2}, &away, N3D_SURFACE_ONE_SIDED, false},
        {{3, 0, 2, 1}, &away, N3D_SURFACE_ONE_SIDED, false},
        {{3, 0, 1, 2}, &away, 0, true},
    };
    for (const Case &k : cases)
    {
        Clear(kFar);
        DrawMesh(triangle, k.polygon, *k.normals, k.flags);
        // The message prints the polygon's second index, which tells the two windings apart.
        EXPECT_EQ(Drawn() > 0, k.drawn) << k.polygon[2] << " " << k.flags;
    }
    // Seen edge-on (the plane through the eye) and degenerate: nothing.
    Clear(kFar);
    // The first triangle lies wholly in the plane x = 0 and the second has three points on one
    // line. The one-sided flag is off, so culling by normals is not what removes them.
    DrawMesh({0, -8, 10, 0, 8, 20, 0, 8, 10, 1, 1, 10, 2, 2, 10, 3, 3, 10}, {3, 0, 1, 2, 3, 3, 4, 5});
    EXPECT_EQ(Drawn(), 0);
}

TEST_F(MeshWalker, TheKeepDepthWalkerLeavesTheZBufferUnchanged)
{
    Clear(5.0f);
    const std::vector<float> quad = {-8, -8, 2, 8, -8, 2, 8, 8, 2, -8, 8, 2};
    std::vector<float> before(size_t(kWidth) * kHeight);
    // The depths are copied and compared as one contiguous block of kWidth x kHeight floats.
    std::memcpy(before.data(), zBuffer->pixels, before.size() * 4);
    // The quad at depth 2 is nearer than the 5 in the buffer, so it passes the depth test. Both
    // draws use the same depth-writing kernel, so the walker alone accounts for the difference.
    DrawMesh(quad, {4, 0, 1, 2, 3}, {}, 0, NGL_SPAN_WALKER_KEEP_DEPTH);
    EXPECT_GT(Drawn(), 100);
    EXPECT_EQ(std::memcmp(before.data(), zBuffer->pixels, before.size() * 4), 0);
    // Walker 1 writes depth.
    DrawMesh(quad, {4, 0, 1, 2, 3});
    EXPECT_NE(std::memcmp(before.data(), zBuffer->pixels, before.size() * 4), 0);
}

TEST_F(MeshWalker, OnlyTheStandardWalkerRunsTheEdgeKernel)
{
    const std::vector<float> triangle = {-8, -8, 20, 8, -6, 20, 0, 8, 20};
    PrepareMesh(triangle, {3, 0, 1, 2});
    // This walker is handed the edge kernel too. If it ran it, both images would be smoothed alike
    // and the count of blended pixels below would fall to zero.
    DrawSse(NGL_SPAN_WALKER_NO_EDGE, ShadeGouraud, WriteSpan, AntialiasSpanEdges);
    const std::vector<uint32_t> plain = Image();
    Clear(kFar);
    PrepareMesh(triangle, {3, 0, 1, 2});
    DrawSse(NGL_SPAN_WALKER_DEFAULT, ShadeGouraud, WriteSpanDepth, AntialiasSpanEdges);
    const std::vector<uint32_t> smoothed = Image();
    int blended = 0;
    for (size_t i = 0; i < plain.size(); ++i)
    {
        // Pixels the plain image covers must stay kColor, so those counted as blended lie outside
        // its coverage.
        if (plain[i] == kColor)
        {
            ASSERT_EQ(smoothed[i], kColor) << "the edge kernel touches only partly covered pixels";
        }
        blended += smoothed[i] != plain[i];
    }
    EXPECT_GT(blended, 10);
}

TEST_F(MeshWalker, TheClearDepthWalkerStopsAtTheClipsRightEdge)
{
    Clear(5.0f);
    // The right edge is inclusive: column 20 may be drawn and column 21 may not. Spans have even
    // bounds, so 20 and 21 form a pair and the clip cuts through it, which is where an overrun
    // would show first.
    const NGL_RECT clip = {0, 0, 20, kHeight - 1};
    ASSERT_EQ(c->AttachTarget(c, target.get(), &clip, zBuffer.get(), nullptr), 0);
    // A quad wider than the clip, drawn with its depth rows filled first.
    DrawMesh({-8, -8, 2, 8, -8, 2, 8, 8, 2, -8, 8, 2}, {4, 0, 1, 2, 3}, {}, 0, NGL_SPAN_WALKER_CLEAR_DEPTH,
             ShadeGouraud, WriteSpanAlphaTestDepth);
    EXPECT_GT(Drawn(), 100);
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 21; x < kWidth; ++x)
        {
            ASSERT_EQ(Depth(zBuffer.get(), x, y), 5.0f) << x << " " << y;
            ASSERT_EQ(Pixel(target.get(), x, y), kBackground);
        }
}

TEST_F(MeshWalker, DoublePrecisionSteppingAgreesWithSinglePrecision)
{
    // A tilted quad: depth changes along both axes.
    const std::vector<float> quad = {-8, -8, 10, 8, -8, 14, 8, 8, 22, -8, 8, 18};
    DrawMesh(quad, {4, 0, 1, 2, 3});
    const std::vector<uint32_t> single = Image();
    std::vector<float> singleDepths(size_t(kWidth) * kHeight);
    std::memcpy(singleDepths.data(), zBuffer->pixels, singleDepths.size() * 4);
    Clear(kFar);
    // Set before DrawMesh so that both the preparation and the walker see it; the shade kernel has
    // to change along with it.
    c->renderFlags |= NGL_RENDER_DOUBLE_PRECISION;
    DrawMesh(quad, {4, 0, 1, 2, 3}, {}, 0, 1, ShadeGouraudDouble);
    // The quad has a single colour, so equal images prove equal coverage only; the depths are
    // checked separately below.
    EXPECT_EQ(Image(), single);
    // The double kernel takes 1/w at the pixel's centre: its depth lies
    // between the single kernel's at x and x + 1.
    int compared = 0;
    const float *doubleDepths = reinterpret_cast<const float *>(zBuffer->pixels);
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x + 1 < kWidth; ++x)
        {
            const size_t i = size_t(y) * kWidth + x;
            // The bounds come from the single kernel's depths at x and x + 1, so a pixel whose
            // right neighbour was not drawn has nothing to be compared with.
            if (single[i] == kBackground || single[i + 1] == kBackground)
                continue;
            ++compared;
            const float low = std::min(singleDepths[i], singleDepths[i + 1]);
            const float high = std::max(singleDepths[i], singleDepths[i + 1]);
            // The slack is relative, 1/1024 of the depth, or about 0.016 at depth 16.
            ASSERT_GE(doubleDepths[i], low * (1 - 1.0f / 1024)) << x << " " << y;
            ASSERT_LE(doubleDepths[i], high * (1 + 1.0f / 1024)) << x << " " << y;
        }
    EXPECT_GT(compared, 100);
}

TEST_F(MeshWalker, ATexturedMeshMatchesTheBuildWithoutSse)
{
    // A 16 x 16 texture of distinct texels on a tilted quad.
    Buffer texture(nglCreateImageBuffer(1, 16, 16, 32, 0));
    ASSERT_NE(texture, nullptr);
    for (int32_t v = 0; v < 16; ++v)
        for (int32_t u = 0; u < 16; ++u)
            Pixel(texture.get(), u, v) = uint32_t(u * 16) | uint32_t(v * 16) << 8 | 0x400000u;
    const std::vector<float> quad = {-8, -8, 10, 8, -8, 12, 8, 8, 16, -8, 8, 14};
    // Coordinates are in texels, and 15.99 keeps the far corners inside the last texel of 16.
    const std::vector<float> uv = {0, 0, 15.99f, 0, 15.99f, 15.99f, 0, 15.99f};
    PrepareMesh(quad, {4, 0, 1, 2, 3}, {}, N3D_SURFACE_TEXTURED, uv, texture.get());
    ASSERT_EQ(c->DrawPreparedPrimitive(c), 0);
    const std::vector<uint32_t> fpu = Image();
    Clear(kFar);
    PrepareMesh(quad, {4, 0, 1, 2, 3}, {}, N3D_SURFACE_TEXTURED, uv, texture.get());
    // DrawSse sets kernels but no textures, so the texture is handed to the span state here,
    // before the draw.
    ASSERT_EQ(nglSetSpanTexturesSse(&c->span, texture.get(), nullptr), 0);
    DrawSse(1, ShadeTexClamp);
    const std::vector<uint32_t> sse = Image();
    int drawn = 0, same = 0;
    for (size_t i = 0; i < sse.size(); ++i)
    {
        // Coverage must agree at every pixel, while the colours below need to match at only nine
        // pixels in ten.
        ASSERT_EQ(sse[i] == kBackground, fpu[i] == kBackground) << i;
        if (sse[i] == kBackground)
            continue;
        ++drawn;
        same += (sse[i] & 0xFFFFFF) == (fpu[i] & 0xFFFFFF);
    }
    EXPECT_GT(drawn, 300);
    EXPECT_GE(same * 10, drawn * 9) << same << " of " << drawn;
}

TEST_F(MeshWalker, AGouraudMeshMatchesTheBuildWithoutSse)
{
    // Coverage is the same; colours differ by the builds' colour stepping
    // (the x87 spans start at the column, not at the edge).
    const std::vector<float> quad = {-9, -7, 12, 8, -8, 14, 9, 8, 16, -8, 9, 13};
    const NGL_COLOR_PAIR corners[4] = {{0, 0x00FF0000}, {0, 0x0000FF00}, {0, 0x000000FF}, {0, 0x00808080}};
    std::vector<uint32_t> images[2];
    for (int build = 0; build < 2; ++build)
    {
        Clear(kFar);
        PrepareMesh(quad, {4, 0, 1, 2, 3});
        // Overwrites the colours in place, so the record's pointer stays valid. This is repeated
        // for each build because PrepareMesh resets them to kColor.
        std::copy(corners, corners + 4, colors.begin());
        if (build == 0)
            ASSERT_EQ(c->DrawPreparedPrimitive(c), 0);
        else
            DrawSse();
        images[build] = Image();
    }
    int drawn = 0, largest = 0;
    double sum = 0;
    for (size_t i = 0; i < images[0].size(); ++i)
    {
        ASSERT_EQ(images[0][i] == kBackground, images[1][i] == kBackground) << i;
        if (images[0][i] == kBackground)
            continue;
        ++drawn;
        for (int k = 0; k < 3; ++k)
        {
            // The channels are converted to int before subtracting, since an unsigned difference
            // would wrap when the second is larger.
            const int d = std::abs(int((images[0][i] >> (8 * k)) & 0xFF) - int((images[1][i] >> (8 * k)) & 0xFF));
            largest = std::max(largest, d);
            sum += d;
        }
    }
    EXPECT_GT(drawn, 300);
    // Measured: largest 4, mean 1.95.
    EXPECT_LE(largest, 6);
    EXPECT_LT(sum / (3.0 * drawn), 2.5);
    RecordProperty("largest_difference", largest);
    RecordProperty("mean_difference_x1000", int(1000 * sum / (3.0 * drawn)));
}

TEST_F(MeshWalker, PlaneFogReachesTheFogColourExactly)
{
    // Prepare the views through a mesh draw, then walk one screen square
    // at depth 20 with the plane walker.
    DrawMesh({-8, -8, 0.5f, 8, -8, 0.5f, 0, 8, 0.5f}, {3, 0, 1, 2});
    // The triangle above is at z = 0.5, behind the near plane, so it prepares the context without
    // leaving any pixels.
    NGL_IMAGE_DRAW_CONTEXT *image = c->ImageContext();
    const NGL_RECT clip = {0, 0, kWidth - 1, kHeight - 1};
    const float points[8] = {4, 4, 20, 4, 20, 20, 4, 20};
    // Each corner has a pair of colours, zero and the same grey of 200 per channel, so any change
    // across the cases comes from the fog.
    const uint32_t pairs[8] = {0, 0x00C8C8C8, 0, 0x00C8C8C8, 0, 0x00C8C8C8, 0, 0x00C8C8C8};
    ASSERT_NE(nglBuildSpanTable(image->spanTable, &clip, 4, points, pairs, nullptr), nullptr);
    NGL_SPAN_SSE_STATE &sse = c->span.sse;
    // With 1/w fixed at 1/20 and all steps zero, every pixel of the square has depth 20.
    sse.firstRowOneOverW = 1.0f / 20;
    sse.oneOverWStepY = sse.uOverWStepY = sse.vOverWStepY = 0;
    c->span.oneOverWStepX = 0;
    c->span.depthScale = 1.0f;
    c->spanShadeFn = ShadeGouraud;
    c->spanWriteFn = WriteSpan;
    // Index 0 is the lowest byte of the pixel, so 10, 20, 30 make 0x001E140A.
    c->fogColor[0] = 10;
    c->fogColor[1] = 20;
    c->fogColor[2] = 30;
    c->fogColor[3] = 0;
    // Depth 20 x 6.4 = 128 gives g = 64, half of the full weight of 128. The low channel is then
    // 200 + ((10 - 200) x 64 >> 7) = 105, or 0x69.
    struct Case
    {
        float fogScale;
        uint32_t expected;
    } cases[] = {
        {0.0f, 0x00C8C8C8},
        {1000.0f, 0x001E140A}, // depth x scale >= 256: the fog colour
        {6.4f, 0x00736E69},    // g = 64: c + ((fog - c) x 64 >> 7)
    };
    for (const Case &k : cases)
    {
        c->fogScale = k.fogScale;
        // The span table is built once and walked again for each case, every walk overwriting the
        // pixel the previous one left.
        EXPECT_EQ(WalkPlaneSpans(c), 0);
        EXPECT_EQ(Pixel(target.get(), 10, 10), k.expected) << k.fogScale;
    }
}

} // namespace
