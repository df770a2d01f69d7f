// Point sprites drawn by the 3D drawing context: each draw must equal the
// image drawing context's own draw of the same image, map and place, with
// the pivot on the projected centre, the z test at the sprite's depth, and
// input that cannot be drawn drawing nothing.
#include "kernels/ngl_draw_context.h"

#include "tests/kernels/draw_context_holder.h"
#include "tests/kernels/image_draw_context_holder.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace {

constexpr int32_t kWidth = 64;
constexpr int32_t kHeight = 48;
constexpr float kScale = 64.0f; // the viewport's scale: z = 64 draws one pixel per texel
constexpr uint32_t kBackground = 0x00102030;
constexpr uint32_t kFar = NGL_Z_CLEAR_BITS;

int32_t Fixed(double v)
{
    return int32_t(std::lrint(v * 65536.0));
}

struct Sprite
{
    float position[3] = {0, 0, kScale};
    float size[3] = {1, 1, kScale};
    float pivot[2] = {0, 0};
    float angle = 0;
    uint32_t transparency = 0;
    NGL_IMAGE_INFO *image = nullptr;
};

class DrawSprite : public testing::Test
{
protected:
    void SetUp() override
    {
        context.reset(nglCreateDrawContext());
        reference.reset(nglCreateImageDrawContext());
        ASSERT_NE(context, nullptr);
        ASSERT_NE(reference, nullptr);
        c = context.get();
        for (Buffer *b : {&target, &zBuffer, &referenceTarget, &referenceZ})
        {
            b->reset(nglCreateImageBuffer(1, kWidth, kHeight, 32, 0));
            ASSERT_NE(*b, nullptr);
        }
        image.reset(nglCreateImageBuffer(1, 6, 4, 32, 0));
        ASSERT_NE(image, nullptr);
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 6; ++x)
                Pixel(image.get(), x, y) = 0xFF000000u | uint32_t(40 * x + 1) | uint32_t(60 * y + 2) << 8 | 0x550000u;
        FillBoth(kFar);
        const float viewport[3] = {32, 24, kScale};
        ASSERT_EQ(c->AttachTarget(c, target.get(), nullptr, zBuffer.get(), viewport), 0);
        ASSERT_EQ(reference->AttachTarget(reference.get(), referenceTarget.get(), nullptr, referenceZ.get()), 0);
        heap = nslStackHeapCreate(0, 0, 0);
        ASSERT_NE(heap, nullptr);
        surface.colorPair[0] = 0x112233;
        surface.colorPair[1] = 0x445566;
    }
    void TearDown() override { nslStackHeapDestroy(heap); }

    // Both targets cleared, both z-buffers filled with depth.
    void FillBoth(uint32_t depth)
    {
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
            {
                Pixel(target.get(), x, y) = Pixel(referenceTarget.get(), x, y) = kBackground;
                Pixel(zBuffer.get(), x, y) = Pixel(referenceZ.get(), x, y) = depth;
            }
    }

    Sprite Make()
    {
        Sprite s;
        s.image = image.get();
        return s;
    }

    // Prepares, projects and draws the sprite; the result of
    // PrepareDrawPrimitive, or -1 when geometry culls it.
    int32_t Draw(const Sprite &s, const N3D_SURFACE_ATTRIBUTE *with = nullptr)
    {
        nslStackHeapFree(heap);
        const std::vector<uint32_t> primitive = {
            NGL_PRIMITIVE_SPRITE, Word(with != nullptr ? with : &surface), 0, 0, Word(s.position), Word(s.size),
            Word(s.pivot[0]),     Word(s.pivot[1]), s.transparency, Word(s.angle), Word(s.image)};
        NGL_PREPARED_PRIMITIVE *record = c->PreparePrimitive(c, heap, primitive.data());
        if (record == nullptr || c->ProjectPrimitive(c, heap, record) == nullptr)
            return -1;
        const int32_t result = c->PrepareDrawPrimitive(c, record);
        EXPECT_EQ(c->DrawPreparedPrimitive(c), 0);
        return result;
    }

    // The image context's own draw of the image with its top-left corner
    // at (x, y) (pixels), mapped by m.
    void DrawDirect(double x, double y, const float *m, uint32_t transparency = 0, uint32_t extraFlags = 0,
                    float depth = kScale)
    {
        NGL_DRAW_PARAM r = Request(image.get(), Fixed(x), Fixed(y));
        r.flags = NGL_DRAW_FIXED_POINT | extraFlags;
        r.matrix = m;
        r.transparency = transparency;
        r.param32 = Word(depth);
        ASSERT_EQ(reference->PrepareDrawImage(reference.get(), &r), 0);
        reference->DrawImage(reference.get());
    }

    int Differences()
    {
        int differences = 0;
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
                differences += Pixel(target.get(), x, y) != Pixel(referenceTarget.get(), x, y) ||
                               Pixel(zBuffer.get(), x, y) != Pixel(referenceZ.get(), x, y);
        return differences;
    }

    int Changed() { return PixelsOtherThan(target.get(), kBackground); }

    DrawContext context;
    NGL_DRAW_CONTEXT *c = nullptr;
    Context reference;
    Buffer target, zBuffer, referenceTarget, referenceZ, image;
    NSLSTACKHEAP heap = nullptr;
    N3D_SURFACE_ATTRIBUTE surface = {};
};

TEST_F(DrawSprite, ThePivotTexelLandsOnTheProjectedCentre)
{
    Sprite s = Make();
    s.position[0] = 3; // projects to (35, 21)
    s.position[1] = -3;
    s.pivot[0] = 2;
    s.pivot[1] = 1;
    ASSERT_EQ(Draw(s), 0);
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 6; ++x)
            EXPECT_EQ(Pixel(target.get(), 33 + x, 20 + y), Pixel(image.get(), x, y)) << x << "," << y;
    EXPECT_EQ(Changed(), 24);
    DrawDirect(33, 20, nullptr, 0, NGL_DRAW_Z);
    EXPECT_EQ(Differences(), 0);
    // The sprite wrote its view depth where it drew.
    EXPECT_EQ(Pixel(zBuffer.get(), 33, 20), Word(kScale));
}

TEST_F(DrawSprite, ScaledTurnedAndTranslucentSpritesEqualTheDirectDraw)
{
    struct Case
    {
        const char *name;
        float depth;     // view depth
        float size;      // size words
        float angle;     // radians
        uint32_t transparency;
        float matrix[4]; // the map the image draw is expected to get
    };
    const float pi = 3.14159265358979f;
    const Case cases[] = {
        {"twice as deep: half size", 2 * kScale, 1, 0, 0, {0.5f, 0, 0, 0.5f}},
        {"double size", kScale, 2, 0, 0, {2, 0, 0, 2}},
        {"quarter turn", kScale, 1, pi / 2, 0, {0, 1, -1, 0}},
        {"turned and scaled", kScale, 1.5f, pi / 6, 0,
         {float(1.5 * std::cos(double(pi / 6))), float(1.5 * std::sin(double(pi / 6))),
          float(-1.5 * std::sin(double(pi / 6))), float(1.5 * std::cos(double(pi / 6)))}},
        {"transparency 128", kScale, 1, 0, 128, {1, 0, 0, 1}},
    };
    for (const Case &k : cases)
    {
        SCOPED_TRACE(k.name);
        FillBoth(kFar);
        Sprite s = Make();
        s.position[0] = 1 * k.depth / kScale; // projects to (33, 25)
        s.position[1] = 1 * k.depth / kScale;
        s.position[2] = s.size[2] = k.depth;
        s.size[0] = s.size[1] = k.size;
        s.pivot[0] = 3;
        s.pivot[1] = 2;
        s.angle = k.angle;
        s.transparency = k.transparency;
        ASSERT_EQ(Draw(s), 0);
        const float *m = k.matrix;
        DrawDirect(33 - (3 * m[0] + 2 * m[2]), 25 - (3 * m[1] + 2 * m[3]), m, k.transparency, NGL_DRAW_Z, k.depth);
        EXPECT_GT(Changed(), 0);
        EXPECT_EQ(Differences(), 0);
    }
}

TEST_F(DrawSprite, TheZBufferHidesTheSpriteBehindNearerPixels)
{
    // The left half of the screen is nearer than the sprite, the right half
    // farther.
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x)
            Pixel(zBuffer.get(), x, y) = Pixel(referenceZ.get(), x, y) = Word(x < 32 ? 50.0f : 100.0f);
    Sprite s = Make();
    s.position[0] = -3 * 80 / kScale; // centre at x = 29 .. : straddles the halves
    s.position[2] = s.size[2] = 80;
    s.size[0] = s.size[1] = 1.25f; // one pixel per texel again at depth 80
    ASSERT_EQ(Draw(s), 0);
    DrawDirect(29, 24, nullptr, 0, NGL_DRAW_Z, 80);
    EXPECT_EQ(Differences(), 0);
    EXPECT_EQ(Pixel(target.get(), 31, 24), kBackground);
    EXPECT_EQ(Pixel(target.get(), 32, 24), Pixel(image.get(), 3, 0));
    EXPECT_EQ(Pixel(zBuffer.get(), 32, 24), Word(80.0f));

    // A surface that keeps off the z-buffer draws over everything and
    // leaves the depths alone.
    FillBoth(Word(1.0f));
    N3D_SURFACE_ATTRIBUTE noZ = surface;
    noZ.flags = NGL_PRIMITIVE_NO_Z;
    ASSERT_EQ(Draw(s, &noZ), 0);
    DrawDirect(29, 24, nullptr);
    EXPECT_EQ(Changed(), 24);
    EXPECT_EQ(Differences(), 0);
}

TEST_F(DrawSprite, OriginClippingAndTheBoundingRectangle)
{
    // The image context's origin moves the sprite once.
    const NGL_POINT origin = {5, 3};
    NGL_IMAGE_DRAW_CONTEXT *image2d = c->GetImageDrawContext(c);
    ASSERT_EQ(image2d->SetOrigin(image2d, &origin), 0);
    Sprite s = Make();
    ASSERT_EQ(Draw(s), 0);
    DrawDirect(32 + 5, 24 + 3, nullptr, 0, NGL_DRAW_Z);
    EXPECT_EQ(Differences(), 0);
    const NGL_POINT none = {0, 0};
    ASSERT_EQ(image2d->SetOrigin(image2d, &none), 0);

    // Partly off the target's left and bottom edges: clipped as the image
    // draw clips.
    FillBoth(kFar);
    s.position[0] = -34;
    s.position[1] = 22;
    s.angle = 0.3f;
    ASSERT_EQ(Draw(s), 0);
    const double a = 0.3f;
    const float m[4] = {float(std::cos(a)), float(std::sin(a)), float(-std::sin(a)), float(std::cos(a))};
    DrawDirect(-2, 46, m, 0, NGL_DRAW_Z);
    EXPECT_GT(Changed(), 0);
    EXPECT_EQ(Differences(), 0);

    // The bounding rectangle holds the turned image's corners around the
    // pivot, widened by 2.
    nslStackHeapFree(heap);
    Sprite t = Make();
    t.pivot[0] = 6;
    t.pivot[1] = 4; // the image lies up and left of the centre (32, 24)
    t.angle = 3.14159265f; // half a turn: down and right
    const std::vector<uint32_t> primitive = {NGL_PRIMITIVE_SPRITE, Word(&surface), 0, 0, Word(t.position),
                                             Word(t.size), Word(t.pivot[0]), Word(t.pivot[1]), 0, Word(t.angle),
                                             Word(t.image)};
    NGL_PREPARED_PRIMITIVE *record = c->PreparePrimitive(c, heap, primitive.data());
    ASSERT_NE(record, nullptr);
    ASSERT_NE(c->ProjectPrimitive(c, heap, record), nullptr);
    NGL_RECT rect = {};
    ASSERT_EQ(c->GetPrimitivesRect(c, &rect, &record, 1), 0);
    EXPECT_EQ(rect.left, 32 - 2);
    EXPECT_EQ(rect.top, 24 - 2);
    EXPECT_EQ(rect.right, 32 + 6 + 2);
    EXPECT_EQ(rect.bottom, 24 + 4 + 2);
}

TEST_F(DrawSprite, SpritesThatCannotBeDrawnDrawNothing)
{
    struct Case
    {
        const char *name;
        void (*change)(Sprite &);
        int32_t result; // -1: culled by geometry
    };
    const Case cases[] = {
        {"fully transparent", [](Sprite &s) { s.transparency = 256; }, 0},
        {"transparency past 256", [](Sprite &s) { s.transparency = 1000; }, 0},
        {"behind the eye", [](Sprite &s) { s.position[2] = s.size[2] = -kScale; }, -1},
        {"beyond the far plane", [](Sprite &s) { s.position[2] = s.size[2] = 1e12f; }, -1},
        {"no image", [](Sprite &s) { s.image = nullptr; }, 3},
        {"angle not a number", [](Sprite &s) { s.angle = std::numeric_limits<float>::quiet_NaN(); }, 0},
        {"infinite size", [](Sprite &s) { s.size[0] = std::numeric_limits<float>::infinity(); }, 0},
        {"centre past 16.16", [](Sprite &s) { s.position[0] = 1e6f; }, 0},
        {"pivot past 16.16", [](Sprite &s) { s.pivot[1] = -1e6f; }, 0},
        {"pivot not a number", [](Sprite &s) { s.pivot[0] = std::numeric_limits<float>::quiet_NaN(); }, 0},
    };
    for (const Case &k : cases)
    {
        SCOPED_TRACE(k.name);
        FillBoth(kFar);
        Sprite s = Make();
        k.change(s);
        EXPECT_EQ(Draw(s), k.result);
        EXPECT_EQ(Changed(), 0);
        EXPECT_EQ(Differences(), 0);
    }

    // A source the image context refuses (a 16-bit target cannot take a
    // transformed draw): the result is passed on and slot 21 draws nothing.
    Buffer narrow(nglCreateImageBuffer(1, kWidth, kHeight, 16, 0));
    ASSERT_NE(narrow, nullptr);
    ASSERT_EQ(c->AttachTarget(c, narrow.get(), nullptr, nullptr, nullptr), 0);
    Sprite s = Make();
    s.angle = 0.5f;
    EXPECT_EQ(Draw(s), 1);
}

} // namespace
