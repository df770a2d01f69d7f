// The 3D drawing context's SSE build against the x87 build: one scene of
// lit and unlit triangles through both geometry sets, drawn by the same
// draw set-up (geometry and vertex lighting only), then through both whole
// sets; the double-precision kernels against the single-precision ones;
// and a mesh shaded per pixel against ShadeSurfacePixels.  The largest and
// the mean per-channel differences are recorded.
#include "kernels/ngl_draw_context.h"
#include "kernels/ngl_draw_context_slots.h"
#include "kernels/ngl_span_shade_kernels.h"
#include "kernels/ngl_span_write_kernels.h"
#include "kernels/ngl_surface_shading.h"

#include "tests/kernels/draw_context_holder.h"
#include "tests/kernels/image_buffer_holder.h"
#include "tests/support/kernels/processor_forms.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Compare and the per-pixel tests take a pixel as drawn when its whole word differs from the
// background, so no scene may produce exactly this colour. The target holds 96 * 72 = 6912 pixels,
// and a scene that must cover half of them needs more than 3456.
constexpr int32_t kWidth = 96;
constexpr int32_t kHeight = 72;
constexpr uint32_t kBackground = 0x00203040;

// A triangle record of three vertices (four floats each) with texture
// coordinates (u, v pairs) or none.
std::vector<uint32_t> Triangle(const N3D_SURFACE_ATTRIBUTE *surface, const float *vertices, const float *uv)
{
    // The record opens with four words (flags, surface address, vertex count, zero), followed by
    // four words per vertex, 16 in all. It stores addresses and not copies, so the surface and the
    // vertices must outlive every use of the record.
    std::vector<uint32_t> words = {uv != nullptr ? uint32_t(NGL_PRIMITIVE_HAS_TEXCOORDS) : 0u, Word(surface), 3, 0};
    for (int i = 0; i < 3; ++i)
    {
        // The coordinates travel as the bit patterns of two floats, hence the eight-byte copy
        // instead of a conversion. Without texture coordinates both words stay zero.
        uint32_t pair[2] = {0, 0};
        if (uv != nullptr)
            std::memcpy(pair, uv + 2 * i, 8);
        // The second word of a vertex is the place of its normal address, which Sheet::Primitive
        // fills; zero here means that the triangle brings no normals.
        words.insert(words.end(), {Word(vertices + 4 * i), 0, pair[0], pair[1]});
    }
    return words;
}

// A bumpy sheet in front of the eye: a grid of (n + 1)^2 points with
// normals from the surface's slope, two triangles per cell.
struct Sheet
{
    // The three arrays grow together in the same row-by-row order, so point k has its position and
    // normal at 4 * k and its texture coordinates at 2 * k. For n = 12 this gives 13 * 13 = 169
    // points and 2 * 144 = 288 triangles.
    explicit Sheet(int n)
    {
        for (int j = 0; j <= n; ++j)
            for (int i = 0; i <= n; ++i)
            {
                // With x within 6 and y within 4.5 of zero, the wave adds at most 1.5 and the tilt
                // at most 1.2, so every depth lies between 11.3 and 16.7, well in front of the
                // eye.
                const float x = -6.0f + 12.0f * float(i) / float(n), y = -4.5f + 9.0f * float(j) / float(n);
                const float z = 14.0f + 1.5f * std::sin(0.7f * x) * std::cos(0.9f * y) + 0.2f * x;
                // The normal (-dz/dx, -dz/dy, 1), turned toward the eye.
                const float dx = 1.05f * std::cos(0.7f * x) * std::cos(0.9f * y) + 0.2f;
                // Both slopes are derivatives of the formula for z: 1.5 * 0.7 = 1.05 along x, plus
                // the tilt of 0.2, and 1.5 * -0.9 = -1.35 along y. A change to z must be carried
                // over here, or the normals no longer fit the sheet.
                const float dy = -1.35f * std::sin(0.7f * x) * std::sin(0.9f * y);
                points.insert(points.end(), {x, y, z, 0});
                normals.insert(normals.end(), {dx, dy, -1, 0});
                // The coordinates run to 40 while the fixture's texture is 32 texels wide, which
                // is why the textured scenes of the sheet set N3D_SURFACE_WRAPPED.
                coords.insert(coords.end(), {40.0f * float(i) / float(n), 40.0f * float(j) / float(n)});
            }
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i)
            {
                // The four corners of a cell: for n = 12, i = 2 and j = 1 they are a = 15, b = 16,
                // c = 28 and d = 29. The triangles (15, 16, 29) and (15, 29, 28) share the
                // diagonal from a to d and turn the same way round.
                const int a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
                triangles.push_back({a, b, d});
                triangles.push_back({a, d, c});
            }
    }

    // Textured triangles carry (u, v) from the grid, 40 texels across.
    std::vector<uint32_t> Primitive(size_t t, const N3D_SURFACE_ATTRIBUTE *surface, bool textured) const
    {
        // The record points into this sheet's arrays and at the caller's surface, so neither may
        // move or go away before the triangle has been drawn.
        std::vector<uint32_t> words = {NGL_PRIMITIVE_HAS_NORMALS | (textured ? uint32_t(NGL_PRIMITIVE_HAS_TEXCOORDS) : 0u),
                                       Word(surface), 3, 0};
        for (int k : triangles[t])
        {
            uint32_t uv[2] = {0, 0};
            if (textured)
                std::memcpy(uv, &coords[2 * size_t(k)], 8);
            words.insert(words.end(), {Word(&points[4 * size_t(k)]), Word(&normals[4 * size_t(k)]), uv[0], uv[1]});
        }
        return words;
    }

    // Four floats per point and per normal, two per texture coordinate pair. Primitive relies on
    // these strides when it turns a point index into an address.
    std::vector<float> points, normals, coords;
    std::vector<std::vector<int>> triangles;
};

// Holds a processor word until the end of a scope.
class ProcessorWordScope
{
public:
    // The initializer reads the old word before the body overwrites it. Contexts must be created
    // after this object, since the word in force at creation decides which kernel set they get.
    explicit ProcessorWordScope(uint32_t word) : m_saved(nglGetProcessorType()) { SetProcessorWord(word); }
    // Restoring in the destructor also covers the early returns, including those that a failed
    // ASSERT makes, so one test cannot leave its word behind for the next.
    ~ProcessorWordScope() { SetProcessorWord(m_saved); }
    // A copy would put the saved word back a second time, possibly over the word of another scope.
    ProcessorWordScope(const ProcessorWordScope &) = delete;
    ProcessorWordScope &operator=(const ProcessorWordScope &) = delete;

private:
    uint32_t m_saved;
};

// The result of comparing two pictures of equal size, as filled in by Compare. Only the three low
// bytes of a pixel count as channels.
struct Difference
{
    int maximum = 0;
    double mean = 0; // over the channels of every pixel
    int covered = 0; // pixels the scene drew
};

// How a scene is drawn: the slot set, whether the x87 draw set-up serves
// both sets, the render flags, texturing, and whether depths are wanted
// instead of colours.
struct Way
{
    // Selects the processor word, and through it the kernel set; Render checks that the context
    // really received the set asked for.
    bool sse;
    // When set, nglPrepareDrawPrimitiveFpu is called directly in place of the context's own slot,
    // so that step is the same for both sets and cannot add to a difference.
    bool x87DrawSetUp;
    uint32_t renderFlags;
    bool textured;
    bool depths;
};

// Owns the sheet, the texture and one pair of target and z-buffer that all scenes of a test share.
// Render clears the buffers through Attached and returns a copy of the pixels, so a later scene
// may overwrite them without changing an earlier result.
class CrossBuild : public testing::Test
{
protected:
    void SetUp() override
    {
        texture.reset(nglCreateImageBuffer(1, 32, 32, 32, 0));
        target.reset(nglCreateImageBuffer(1, kWidth, kHeight, 32, 0));
        zBuffer.reset(nglCreateImageBuffer(1, kWidth, kHeight, 32, 0));
        ASSERT_NE(texture, nullptr);
        ASSERT_NE(target, nullptr);
        ASSERT_NE(zBuffer, nullptr);
        // Red and green rise by 8 per texel up to 248, and blue switches between 40 and 200 in a
        // checker of 4 x 4 blocks. Texel (5, 2), for example, has 5 ^ 2 = 7 with bit 4 set and
        // holds 0xFF2810C8.
        for (int32_t y = 0; y < 32; ++y)
            for (int32_t x = 0; x < 32; ++x)
                Pixel(texture.get(), x, y) = 0xFF000000u | uint32_t(x * 8) << 16 | uint32_t(y * 8) << 8 |
                                             uint32_t(((x ^ y) & 4) != 0 ? 200 : 40);
    }

    // The background colour and the far depth everywhere.
    void Clear()
    {
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
            {
                Pixel(target.get(), x, y) = kBackground;
                Pixel(zBuffer.get(), x, y) = NGL_Z_CLEAR_BITS;
            }
    }

    // A cleared target and a context of the set of the current processor
    // word attached to it.
    DrawContext Attached()
    {
        Clear();
        DrawContext context(nglCreateDrawContext());
        EXPECT_NE(context, nullptr);
        // ASSERT cannot be used in a function that returns a value, so a failed creation is only
        // recorded here and the null context is passed on. Callers must test it before use.
        if (context != nullptr)
        {
            EXPECT_EQ(context->AttachTarget(context.get(), target.get(), nullptr, zBuffer.get(), nullptr), 0);
        }
        return context;
    }

    // The short form for scenes where both sets share the x87 draw set-up: no render flags, no
    // texture, and colours as the result.
    std::vector<uint32_t> Render(bool sse, const N3D_SURFACE_ATTRIBUTE &surface)
    {
        return Render({sse, true, 0, false, false}, surface);
    }

    // Takes the sheet triangle by triangle through preparation, projection, draw set-up and
    // drawing, then reads the finished picture back row by row. Each call has its own processor
    // word and its own context, so calls do not depend on one another's order.
    std::vector<uint32_t> Render(const Way &way, const N3D_SURFACE_ATTRIBUTE &surface)
    {
        const bool sse = way.sse;
        // The whole scene under the processor word of the set: the span
        // engine and the render flags follow the word too.
        const ProcessorWordScope word(sse ? 0x1A : 0x02);
        // The context is declared after the word scope and therefore destroyed before it, so its
        // whole life passes under the same processor word.
        DrawContext context = Attached();
        NGL_DRAW_CONTEXT *c = context.get();
        // The empty result has no pixels, so Compare reports unequal sizes against a picture that
        // was drawn.
        if (c == nullptr)
            return {};
        // Without this check a word that failed to switch the set would let the tests compare one
        // set with itself and pass.
        EXPECT_EQ(c->PreparePrimitive == nglPreparePrimitiveSse, sse);
        c->SetRenderFlags(c, way.renderFlags);

        NGL_LIGHT_ENTRY fog = LightEntry(NGL_LIGHT_FOG, 0, 0, 0, 90, 80, 70, 40.0f);
        // Every depth of the sheet is at least 11.3, so the whole sheet lies beyond this start.
        fog.fogStart = 8.0f;
        const NGL_LIGHT_ENTRY lights[] = {
            LightEntry(NGL_LIGHT_AMBIENT, 0, 0, 0, 30, 25, 20, 0),
            LightEntry(NGL_LIGHT_DIRECTIONAL, 0.3f, -0.4f, 1.0f, 150, 160, 170, 0.5f),
            LightEntry(NGL_LIGHT_DIRECTIONAL, -0.8f, 0.2f, 0.5f, 60, 20, 90, 0.4f),
            LightEntry(NGL_LIGHT_POINT, 2.0f, -3.0f, 6.0f, 20, 45, 15, 9.0f),
            fog,
        };
        // The lights must be in place before the first triangle is prepared, because the vertex
        // colours are already in the record by the time the draw set-up sees it.
        c->SetLights(c, 0, uint32_t(std::size(lights)), lights);
        NSLSTACKHEAP heap = nslStackHeapCreate(0, 0, 0);
        EXPECT_NE(heap, nullptr);
        for (size_t t = 0; heap != nullptr && t < sheet.triangles.size(); ++t)
        {
            // These words live for one turn of the loop. That is enough, because the triangle is
            // drawn before the turn ends.
            const std::vector<uint32_t> words = sheet.Primitive(t, &surface, way.textured);
            NGL_PREPARED_PRIMITIVE *record = c->PreparePrimitive(c, heap, words.data());
            // A null from either step skips the triangle without a failure of its own; the tests
            // notice lost triangles through the number of covered pixels.
            if (record == nullptr || c->ProjectPrimitive(c, heap, record) == nullptr)
                continue;
            const int32_t prepared =
                way.x87DrawSetUp ? nglPrepareDrawPrimitiveFpu(c, record) : c->PrepareDrawPrimitive(c, record);
            EXPECT_EQ(prepared, 0);
            if (prepared == 0)
                c->DrawPreparedPrimitive(c);
        }
        nslStackHeapDestroy(heap);
        std::vector<uint32_t> pixels;
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
                pixels.push_back(way.depths ? Pixel(zBuffer.get(), x, y) : Pixel(target.get(), x, y));
        return pixels;
    }

    // Compares coverage and colour pixel by pixel. For 0x00C08040 against 0x00C07E43 the channel
    // differences are 3, 2 and 0, which makes the maximum 3 and adds 5 to the sum.
    Difference Compare(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b)
    {
        Difference d;
        EXPECT_EQ(a.size(), b.size());
        double sum = 0;
        for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        {
            // The whole words are compared with the background, top byte included. The index in
            // the message counts row by row: pixel 1000 is x = 40, y = 10, since 10 * 96 + 40 =
            // 1000.
            EXPECT_EQ(a[i] == kBackground, b[i] == kBackground) << "coverage differs at pixel " << i;
            d.covered += a[i] != kBackground;
            for (int k = 0; k < 3; ++k)
            {
                const int delta = std::abs(int((a[i] >> (8 * k)) & 0xFF) - int((b[i] >> (8 * k)) & 0xFF));
                d.maximum = std::max(d.maximum, delta);
                sum += delta;
            }
        }
        // The sum is divided by the channels of all pixels, undrawn ones included, so the mean
        // falls as coverage shrinks. At 3 * 6912 = 20736 channels, a limit of 0.1 allows a sum
        // just under 2074.
        d.mean = a.empty() ? 0 : sum / double(3 * a.size());
        return d;
    }

    Sheet sheet{12};
    Buffer texture, target, zBuffer;
};

TEST_F(CrossBuild, UnlitScenesAreIdenticalAndLitScenesAgreeWithinTheRecordedDifference)
{
    N3D_SURFACE_ATTRIBUTE surface = {};
    surface.colorPair[0] = 0x00000000; // opaque
    surface.colorPair[1] = 0x00C08040;
    // C++ leaves the order of the two Render calls open. It does not matter, as each clears the
    // buffers, sets its own processor word and returns its own copy.
    const Difference unlit = Compare(Render(false, surface), Render(true, surface));
    EXPECT_GT(unlit.covered, kWidth * kHeight / 2);
    EXPECT_EQ(unlit.maximum, 0);

    surface.flags = 0x01; // lit, two-sided
    // The light stays below 1.0 everywhere: the builds treat over-bright
    // light differently.
    surface.ambient = 40;
    surface.diffuse = 256;
    surface.colorPair[1] = 0x00E0C0A0;
    const Difference lit = Compare(Render(false, surface), Render(true, surface));
    RecordProperty("litMaximum", lit.maximum);
    // The mean is stored as whole thousandths, cut off and not rounded: 0.0421 becomes 42.
    RecordProperty("litMeanMillis", int(lit.mean * 1000));
    std::printf("cross-build lit scene: %d pixels, largest difference %d, mean %.4f\n", lit.covered, lit.maximum,
                lit.mean);
    EXPECT_GT(lit.covered, kWidth * kHeight / 2);
    EXPECT_LE(lit.maximum, 3);
    EXPECT_LT(lit.mean, 0.1);
}

TEST_F(CrossBuild, TheSseSetDrawsTheScenesOfTheX87Set)
{
    N3D_SURFACE_ATTRIBUTE surface = {};
    surface.flags = 0x01;
    surface.ambient = 40;
    surface.diffuse = 256;
    surface.colorPair[1] = 0x00E0C0A0;
    // Here the second member is false, so each set runs its own draw set-up too. That lets more
    // steps differ than in the previous test, and the limits are wider to match.
    const Difference gouraud = Compare(Render({false, false, 0, false, false}, surface),
                                       Render({true, false, 0, false, false}, surface));
    surface.flags = 0x01 | N3D_SURFACE_TEXTURED | N3D_SURFACE_WRAPPED;
    // Both texture fields get the same image, so whichever of them is used for a pixel supplies
    // the same texels.
    surface.texture = surface.farTexture = texture.get();
    surface.nearTextureDepth = 1e30f;
    surface.colorPair[0] = 0x00FFFFFF;
    surface.colorPair[1] = 0;
    const Difference textured = Compare(Render({false, false, 0, true, false}, surface),
                                        Render({true, false, 0, true, false}, surface));
    RecordProperty("gouraudMaximum", gouraud.maximum);
    RecordProperty("texturedMaximum", textured.maximum);
    std::printf("SSE set against x87 set: Gouraud largest %d mean %.4f; textured largest %d mean %.4f (%d pixels)\n",
                gouraud.maximum, gouraud.mean, textured.maximum, textured.mean, textured.covered);
    EXPECT_GT(gouraud.covered, kWidth * kHeight / 2);
    EXPECT_LE(gouraud.maximum, 12);
    EXPECT_LT(gouraud.mean, 4.0);
    EXPECT_GT(textured.covered, kWidth * kHeight / 2);
    // Only the mean is limited for the textured scene. Where the blue checker switches,
    // neighbouring texels lie 160 apart, so a single pixel that picks the texel next door may
    // differ greatly; the largest difference is just recorded.
    EXPECT_LT(textured.mean, 4.0);
}

TEST_F(CrossBuild, TheDoubleFamilyDiffersFromTheSingleOnlyInLowBits)
{
    N3D_SURFACE_ATTRIBUTE surface = {};
    surface.flags = 0x01 | N3D_SURFACE_TEXTURED | N3D_SURFACE_WRAPPED;
    surface.texture = surface.farTexture = texture.get();
    surface.nearTextureDepth = 1e30f;
    surface.colorPair[0] = 0x00FFFFFF;
    // Render returns either depths or colours, so each precision is drawn twice. The pictures line
    // up by index, which lets the depths decide which colours to compare.
    const std::vector<uint32_t> singleDepth = Render({true, false, 0, true, true}, surface);
    const std::vector<uint32_t> doubleDepth = Render({true, false, NGL_RENDER_DOUBLE_PRECISION, true, true}, surface);
    const std::vector<uint32_t> singleColor = Render({true, false, 0, true, false}, surface);
    const std::vector<uint32_t> doubleColor = Render({true, false, NGL_RENDER_DOUBLE_PRECISION, true, false}, surface);
    ASSERT_EQ(singleDepth.size(), doubleDepth.size());
    double worst = 0;
    int covered = 0, differing = 0;
    for (size_t i = 0; i < singleDepth.size(); ++i)
    {
        // A pixel drawn by one precision alone ends the test, because its depth would otherwise be
        // measured against the clear value.
        ASSERT_EQ(singleDepth[i] == NGL_Z_CLEAR_BITS, doubleDepth[i] == NGL_Z_CLEAR_BITS) << i;
        if (singleDepth[i] == NGL_Z_CLEAR_BITS)
            continue;
        float a, b;
        std::memcpy(&a, &singleDepth[i], 4);
        std::memcpy(&b, &doubleDepth[i], 4);
        // The difference is relative to the double-precision depth: 2.001 against 2 gives 0.0005,
        // inside the limit of 1/1024, which is about 0.00098.
        worst = std::max(worst, std::fabs(double(a) - b) / std::fabs(double(b)));
        ++covered;
        differing += singleColor[i] != doubleColor[i];
    }
    std::printf("double against single: %d pixels, depths within %.2e relative, %d texels differ\n", covered, worst,
                differing);
    EXPECT_GT(covered, kWidth * kHeight / 2);
    EXPECT_LT(worst, 1.0 / 1024);
    EXPECT_LE(differing, covered / 10);
}

TEST_F(CrossBuild, AMeshShadedPerPixelMatchesShadeSurfacePixels)
{
    // A flat square at depth 10 facing the eye, lit by a point light in
    // front of it: every pixel its own light.  Its vertex normals tilt with
    // the position, n = (0.06 x, 0.05 y, -1), which both triangles
    // interpolate exactly.
    const float z = 10.0f;
    const float vertices[16] = {-5, -4, z, 0, 5, -4, z, 0, 5, 4, z, 0, -5, 4, z, 0};
    auto normalAt = [](float x, float y) { return std::array<float, 4>{0.06f * x, 0.05f * y, -1, 0}; };
    float normals[16];
    // The temporary array lives until the end of the full expression, so its data stays valid for
    // the copy. At the corner (5, 4) the normal is (0.3, 0.2, -1).
    for (int k = 0; k < 4; ++k)
        std::memcpy(normals + 4 * k, normalAt(vertices[4 * k], vertices[4 * k + 1]).data(), 16);
    N3D_SURFACE_ATTRIBUTE surface = {};
    surface.flags = 0x01 | N3D_SURFACE_PER_PIXEL_SHADING;
    surface.ambient = 30;
    surface.diffuse = 256;
    surface.specular = 128;
    surface.sharpness = 64;
    surface.colorPair[1] = 0x00C0A080;
    std::vector<uint32_t> mesh = {NGL_PRIMITIVE_MESH | NGL_PRIMITIVE_HAS_NORMALS, Word(&surface), 4, 0, Word(vertices),
                                  Word(normals)};
    mesh.insert(mesh.end(), 8, 0);
    // The polygon block starts with its own size in bytes (ten words, 40) and the number of
    // polygons, and each polygon is a vertex count followed by that many indices. Sizes and counts
    // must be kept in step when a polygon is added.
    mesh.insert(mesh.end(), {4 * 10, 2, 3, 0, 1, 2, 3, 0, 2, 3});

    const ProcessorWordScope word(0x1A);
    DrawContext context = Attached();
    NGL_DRAW_CONTEXT *c = context.get();
    ASSERT_NE(c, nullptr);
    const NGL_LIGHT_ENTRY lights[] = {LightEntry(NGL_LIGHT_POINT, 1.0f, -1.0f, 6.0f, 120, 150, 180, 5.0f),
                                      LightEntry(NGL_LIGHT_DIRECTIONAL, 0.2f, 0.1f, 1.0f, 40, 30, 20, 0.5f)};
    c->SetLights(c, 0, 2, lights);
    NSLSTACKHEAP heap = nslStackHeapCreate(0, 0, 0);
    ASSERT_NE(heap, nullptr);
    NGL_PREPARED_PRIMITIVE *record = c->PreparePrimitive(c, heap, mesh.data());
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(c->ProjectPrimitive(c, heap, record), record);
    EXPECT_EQ(record->colorPairs[0].color2, 0x00C0A080u) << "no vertex lighting under per-pixel shading";
    ASSERT_EQ(c->PrepareDrawPrimitive(c, record), 0);
    EXPECT_EQ(c->spanShadeFn, ShadePass);
    EXPECT_EQ(c->pixelShaderFn, SurfacePixelShader);
    EXPECT_EQ(c->DrawPreparedPrimitive(c), 0);
    nslStackHeapDestroy(heap);

    int maximum = 0, covered = 0;
    double sum = 0;
    // One record serves all the calls, because the square is flat and nothing in the record
    // depends on the pixel.
    const NGL_SHADING_RECORD shading = {{0, 0, 0, 0}, {0, 0, -1, z}, nullptr, 0};
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x)
        {
            const uint32_t drawn = Pixel(target.get(), x, y);
            if (drawn == kBackground)
                continue;
            ++covered;
            // Undoes the projection at the known depth: the offset from the centre, divided by the
            // scale and multiplied by z. With a scale of 96, say, a pixel 10 to the right of the
            // centre lies at x = 10 / 96 * 10, about 1.04.
            const float position[4] = {(float(x) - c->centreX) / c->scale * z, (float(y) - c->centreY) / c->scale * z,
                                       z, 0};
            const std::array<float, 4> normal = normalAt(position[0], position[1]);
            // ShadeSurfacePixels leaves its result in this pair, so each pixel has to start again
            // from the surface colour.
            NGL_COLOR_PAIR pair = {0, 0x00C0A080};
            ShadeSurfacePixels(c, &surface, normal.data(), position, &pair, nullptr, 1, &shading, 0);
            for (int k = 0; k < 3; ++k)
            {
                const int delta = std::abs(int((drawn >> (8 * k)) & 0xFF) - int((pair.color2 >> (8 * k)) & 0xFF));
                maximum = std::max(maximum, delta);
                sum += delta;
            }
        }
    // Unlike in Compare, the mean is taken over the drawn pixels only, and the test for zero
    // avoids a division by nothing.
    const double mean = covered != 0 ? sum / (3.0 * covered) : 0;
    std::printf("per-pixel mesh against ShadeSurfacePixels: %d pixels, largest %d, mean %.4f\n", covered, maximum,
                mean);
    // An empty picture would have no differences at all and pass the two limits below, so a
    // minimum of drawn pixels is required first.
    EXPECT_GT(covered, 1000);
    EXPECT_LE(maximum, 3);
    EXPECT_LT(mean, 0.25);
}

TEST_F(CrossBuild, PerPixelShadingChoosesItsPassAndWriter)
{
    const ProcessorWordScope word(0x1A);
    DrawContext context = Attached();
    NGL_DRAW_CONTEXT *c = context.get();
    ASSERT_NE(c, nullptr);
    c->SetRenderFlags(c, NGL_RENDER_EDGE_ANTIALIAS);
    c->surfaceFlagMask = 0xFFFFFFFFu; // let the ray bits through to the choice
    // The expected inner kernels are taken from the chooser and the table themselves, so the cases
    // test how the passes are combined and not which particular kernel those return.
    const NGLDrawSpanKernel lit = nglChooseSpanShadeKernel(0, 0x1005, false, 0);
    const NGLDrawSpanKernel unlit = nglSpanShadeTableUnlit[0];
    const struct
    {
        const char *name;
        uint32_t flags;
        int32_t lightTransparency;
        int32_t transparency; // modulated into the record
        // The expected values of the context's spanShadeFn, spanTexelFn and spanWriteFn once the
        // draw set-up has run.
        NGLDrawSpanKernel pass, inner, write;
        // Whether an edge kernel is expected. With edge antialiasing switched on above, this holds
        // for exactly the cases in which both transparencies are zero.
        bool edge;
    } cases[] = {
        {"textured", 0x1005, 0, 0, ShadePass, lit, WriteSpanDepth, true},
        {"textured, light transparency", 0x1005, 64, 0, ShadePass, lit, WriteSpanAlphaDepth, false},
        // The pass takes the transparency bit off the writer; the edge
        // kernel still serves opaque primitives only.
        {"textured, transparent", 0x1005, 0, 100, ShadePass, lit, WriteSpanDepth, false},
        {"texel after lighting", 0x1007, 0, 0, ShadePassGouraud, unlit, WriteSpanDepth, true},
        {"shadows", 0x1015, 0, 0, ShadePassSurface, unlit, WriteSpanDepth, true},
        {"reflection, transparent", 0x1025, 0, 100, ShadePassSurface, unlit, WriteSpanTransparentDepth, false},
        {"refraction, transparent", 0x1045, 0, 100, ShadePassSurface, unlit, WriteSpanDepth, false},
        {"untextured", 0x0005, 0, 0, ShadePass, ShadeGouraud, WriteSpanDepth, true},
        {"untextured, light transparency", 0x0005, 64, 0, ShadePass, ShadeGouraud, WriteSpanAlphaDepth, false},
    };
    const float vertices[12] = {-2, -2, 10, 0, 2, -2, 10, 0, 0, 2, 10, 0};
    const float uv[6] = {0, 0, 8, 0, 4, 8};
    NSLSTACKHEAP heap = nslStackHeapCreate(0, 0, 0);
    ASSERT_NE(heap, nullptr);
    for (const auto &k : cases)
    {
        SCOPED_TRACE(k.name);
        N3D_SURFACE_ATTRIBUTE surface = {};
        surface.flags = k.flags;
        surface.lightTransparency = k.lightTransparency;
        surface.texture = surface.farTexture = texture.get();
        surface.nearTextureDepth = 1e30f;
        const std::vector<uint32_t> words =
            Triangle(&surface, vertices, (k.flags & N3D_SURFACE_TEXTURED) != 0 ? uv : nullptr);
        NGL_PREPARED_PRIMITIVE *record = c->PreparePrimitive(c, heap, words.data());
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(c->ProjectPrimitive(c, heap, record), record);
        // Written after projection, so the earlier steps cannot replace it, and before the draw
        // set-up, which chooses the writer and the edge kernel from it.
        record->transparency = k.transparency;
        ASSERT_EQ(c->PrepareDrawPrimitive(c, record), 0);
        EXPECT_EQ(c->spanShadeFn, k.pass);
        EXPECT_EQ(c->spanTexelFn, k.inner);
        EXPECT_EQ(c->spanWriteFn, k.write);
        EXPECT_EQ(c->spanEdgeFn != nullptr, k.edge);
        EXPECT_EQ(c->pixelShaderFn, SurfacePixelShader);
        // The target is not cleared between the cases, because only the return value of the
        // drawing is of interest here and not the picture.
        EXPECT_EQ(c->DrawPreparedPrimitive(c), 0) << "draws";
    }
    nslStackHeapDestroy(heap);
}

TEST_F(CrossBuild, TexturedPassesUnderFullLightDrawTheTexel)
{
    // Full ambient light, no light sources, white modulation: the Gouraud
    // pass (texel after lighting) and the surface pass (texel before) both
    // leave the texel as it is.
    Buffer uniform(nglCreateImageBuffer(1, 8, 8, 32, 0));
    ASSERT_NE(uniform, nullptr);
    // With all texels equal, it makes no difference which texel a pixel picks, so any deviation
    // must come from the lighting or the modulation.
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 8; ++x)
            Pixel(uniform.get(), x, y) = 0xFF336699u;
    const ProcessorWordScope word(0x1A);
    DrawContext context = Attached();
    NGL_DRAW_CONTEXT *c = context.get();
    ASSERT_NE(c, nullptr);
    c->surfaceFlagMask = 0xFFFFFFFFu;
    c->SetLights(c, 0, 0, nullptr);
    const float vertices[12] = {-3, -3, 10, 0, 3, -3, 10, 0, 0, 3, 10, 0};
    const float uv[6] = {0, 0, 7, 0, 3, 7};
    NSLSTACKHEAP heap = nslStackHeapCreate(0, 0, 0);
    ASSERT_NE(heap, nullptr);
    for (uint32_t flags : {0x1007u, 0x1015u})
    {
        SCOPED_TRACE(testing::Message() << "surface flags 0x" << std::hex << flags);
        // Attached cleared the buffers only once. Without a fresh start, pixels left by the first
        // flags would count as drawn by the second.
        Clear();
        N3D_SURFACE_ATTRIBUTE surface = {};
        surface.flags = flags;
        surface.ambient = 256;
        surface.colorPair[0] = 0x00FFFFFF;
        surface.texture = surface.farTexture = uniform.get();
        surface.nearTextureDepth = 1e30f;
        const std::vector<uint32_t> words = Triangle(&surface, vertices, uv);
        NGL_PREPARED_PRIMITIVE *record = c->PreparePrimitive(c, heap, words.data());
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(c->ProjectPrimitive(c, heap, record), record);
        ASSERT_EQ(c->PrepareDrawPrimitive(c, record), 0);
        EXPECT_EQ(c->spanShadeFn, flags == 0x1007u ? ShadePassGouraud : ShadePassSurface);
        EXPECT_EQ(c->DrawPreparedPrimitive(c), 0);
        int covered = 0, wrong = 0;
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
            {
                const uint32_t drawn = Pixel(target.get(), x, y);
                if (drawn == kBackground)
                    continue;
                ++covered;
                // Wrong pixels are counted and checked once after the loops, which gives one
                // failure per pass instead of one per pixel. The top byte is masked off, since
                // only the colour has to match.
                wrong += (drawn & 0xFFFFFF) != 0x336699u;
            }
        EXPECT_GT(covered, 200);
        EXPECT_EQ(wrong, 0);
    }
    nslStackHeapDestroy(heap);
}

} // namespace
