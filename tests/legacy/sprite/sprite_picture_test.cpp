// Pictures composed by a sprite server: opaque and alpha image sprites,
// shapes and a filter against pixels worked out here; the shape and filter
// edge cases; and over random tree changes, every incremental composition
// against a full redraw, with 1, 2, 4 and 8 band parts and in direct mode.
#include "legacy/sprite/nfilter_sprite.h"
#include "legacy/sprite/nshape_sprite.h"
#include "legacy/sprite/nsprite_server.h"
#include "tests/legacy/sprite/sprite_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <random>
#include <tuple>
#include <vector>

using namespace spritetest;

namespace {

// Makes a visible image sprite filled with one pixel value. CreateImage comes before FillImage
// because there are no pixels to fill until then. The raw pointer is handed to a server through
// AddChild, and no test here deletes it.
NImageSprite *MakeImage(uint32_t format, int32_t w, int32_t h, uint32_t pixel, int32_t x, int32_t y)
{
    auto *sprite = new NImageSprite;
    sprite->CreateImage(format, w, h, 32, 0);
    sprite->FillImage(pixel);
    sprite->SetPosition(x, y);
    sprite->SetVisible(true);
    return sprite;
}

// The cast drops everything above the wanted byte. For 0x80785028 a shift of 16 leaves 0x8078 and
// the result is 0x78, the red value; shift 8 gives green and shift 0 blue.
uint8_t Channel(uint32_t pixel, int shift)
{
    return static_cast<uint8_t>(pixel >> shift);
}

} // namespace

TEST(LegacySpritePicture, OpaqueAlphaShapesAndFilterCompose)
{
    NSpriteServer server;
    server.CreateImage(1, 320, 240, 32, 0);
    server.SetBackground(0xFF000000u, true);
    // A lower priority number is further in front: the filter at 0 lies over the alpha picture at
    // 5, the rectangle at 8 and this picture at 10. This one covers 10 to 29 both ways and the
    // alpha picture 20 to 39, so they overlap from 20 to 29.
    server.AddChild(10, MakeImage(1, 20, 20, 0xFF112233u, 10, 10));
    server.AddChild(5, MakeImage(0x04000001, 20, 20, 0x80785028u, 20, 20)); // premultiplied; in front, half covering
    auto *rect = new NRectangleSprite;
    rect->SetRect(NGL_RECT{100, 50, 139, 89});
    rect->SetColor(0xFF445566u);
    rect->SetVisible(true);
    server.AddChild(8, rect);
    auto *filter = new NFilterSprite;
    // Right and bottom edges belong to the rectangle. It takes in the point (110, 60) of the shape
    // below but not (110, 80), so one shape is tested both filtered and plain.
    filter->SetRect(NGL_RECT{0, 0, 119, 69});
    filter->SetTablesMode2(30, 20, 10, 0);
    filter->SetVisible(true);
    server.AddChild(0, filter);
    server.Invalidate(nullptr);
    server.Compose();

    // The mode 2 filter is expected to add 30 to red, 20 to green and 10 to blue, stopping at 255
    // and leaving alpha alone. 0xFF112233 becomes 0xFF2F363D.
    auto filtered = [](uint32_t pixel) {
        const uint32_t b = std::min(255u, Channel(pixel, 0) + 10u);
        const uint32_t g = std::min(255u, Channel(pixel, 8) + 20u);
        const uint32_t r = std::min(255u, Channel(pixel, 16) + 30u);
        return (pixel & 0xFF000000u) | (r << 16) | (g << 8) | b;
    };
    // Opaque picture under the filter, background outside everything.
    EXPECT_EQ(filtered(0xFF112233u), server.GetPixel(12, 12));
    EXPECT_EQ(filtered(0xFF000000u), server.GetPixel(5, 5));
    EXPECT_EQ(0xFF000000u, server.GetPixel(200, 200));
    // The rectangle: filtered inside the filter's rectangle, plain below.
    EXPECT_EQ(filtered(0xFF445566u) & 0xFFFFFF, server.GetPixel(110, 60) & 0xFFFFFF);
    EXPECT_EQ(0x445566u, server.GetPixel(110, 80) & 0xFFFFFF);
    // Alpha 0x80 over the opaque picture and over the background.
    for (const auto &[x, y, under] : {std::tuple{25, 25, 0xFF112233u}, std::tuple{35, 35, 0xFF000000u}})
    {
        const uint32_t pixel = server.GetPixel(x, y);
        for (int shift : {0, 8, 16})
        {
            // Premultiplied colour: the source plus what its alpha leaves.
            const double expected = Channel(0x80785028u, shift) + Channel(under, shift) * (256.0 - 128.0) / 256.0;
            const double offset = shift == 0 ? 10 : (shift == 8 ? 20 : 30);
            // At (25, 25) blue is 40 + 51 / 2 = 65.5, and 75.5 after the filter. The exact value
            // can fall between two integers, so a difference of one is allowed for rounding.
            EXPECT_NEAR(std::min(255.0, expected + offset), Channel(pixel, shift), 1.0) << x << "," << shift;
        }
    }
}

TEST(LegacySpritePicture, ShapeAndFilterEdgeCases)
{
    NPolygonSprite polygon;
    const NGL_POINT two[2] = {{1, 1}, {5, 5}};
    polygon.SetPoints(two, 2);
    NGL_RECT rect;
    polygon.GetRect(rect);
    // Two points enclose no area, so the bound is inverted, with left above right.
    EXPECT_TRUE(SameRect(NGL_RECT{INT_MAX, INT_MAX, INT_MIN, INT_MIN}, rect));
    polygon.SetPoints(nullptr, 5);
    EXPECT_EQ(0, polygon.GetPointCount());
    const NGL_POINT three[3] = {{1, 2}, {9, 4}, {3, 8}};
    polygon.SetPoints(three, 3);
    polygon.GetRect(rect);
    // The points span 1 to 9 and 2 to 8, and the polygon's bound is one pixel larger on each side.
    // The line sprite below gives the same points their exact span.
    EXPECT_TRUE(SameRect(NGL_RECT{0, 1, 10, 9}, rect));
    // A negative count reaches no allocation: the shape is emptied.
    polygon.SetPoints(three, -5);
    EXPECT_EQ(0, polygon.GetPointCount());
    NLineSprite line;
    line.SetPoints(three, -1);
    EXPECT_EQ(0u, line.GetPointCount());
    line.SetPoints(three, 3);
    line.GetRect(rect);
    EXPECT_TRUE(SameRect(NGL_RECT{1, 2, 9, 8}, rect));

    NEllipseSprite ellipse;
    ellipse.SetCenter(10, 20);
    ellipse.SetRadius(-3, 4);
    ellipse.GetRect(rect);
    // The sign of a radius is ignored: -3 around x = 10 still gives 7 to 13, with left below
    // right.
    EXPECT_TRUE(SameRect(NGL_RECT{7, 16, 13, 24}, rect));
    NRectangleSprite box;
    box.GetRect(rect);
    EXPECT_TRUE(SameRect(NGL_RECT{0, 0, 0, 0}, rect));
    EXPECT_EQ(0xFF000000u, box.GetColor());
    EXPECT_EQ(1u, box.GetShapeFlags());

    // Mode 3 leaves the table; a filter outside the clip draws nothing.
    NFilterSprite filter;
    filter.SetTablesEx(50, 3, 50, 3, 50, 3, 50, 3);
    // Steps of 51 visit 0, 51, 102, 153, 204 and 255, so both ends of the table are read. Each
    // entry must still map to itself.
    for (int j = 0; j < 256; j += 51)
        EXPECT_EQ(j, filter.GetTable(2)[j]);
    NSpriteServer server;
    server.CreateImage(1, 32, 32, 32, 0);
    server.SetBackground(0xFF101010u, true);
    auto *outside = new NFilterSprite;
    outside->SetRect(NGL_RECT{40, 40, 60, 60});
    outside->SetTablesMode2(100, 100, 100, 0);
    outside->SetVisible(true);
    server.AddChild(0, outside);
    server.Invalidate(nullptr);
    server.Compose();
    // The corner pixel nearest to the filter's rectangle. Had the filter reached it, each colour
    // channel would have grown by 100.
    EXPECT_EQ(0xFF101010u, server.GetPixel(31, 31));
}

namespace {

// A tree of two server levels and a set of sprites, changed at random.
class RandomTree
{
public:
    RandomTree(uint32_t seed, bool parallel, bool direct) : m_random(seed)
    {
        m_top.CreateImage(1, 160, 120, 32, 0);
        m_top.SetBackground(0xFF203040u, true);
        m_inner = new NSpriteServer;
        m_inner->CreateImage(1, 70, 50, 32, 0);
        m_inner->SetBackground(0xFF405060u, true);
        m_inner->SetPosition(40, 30);
        m_inner->SetVisible(true);
        m_inner->SetDirectChildren(direct);
        m_top.AddChild(20, m_inner);
        if (parallel)
            SetParallel(m_top);
        for (int i = 0; i < 40; ++i)
            AddSprite();
        // A new picture is drawn whole once; later changes only where they
        // happen.
        m_inner->Invalidate(nullptr);
        m_top.Invalidate(nullptr);
        m_top.Compose();
    }

    void Step()
    {
        // Kinds 1 to 5 have their own cases and 6 falls to the default. The empty test comes
        // before the sprite is picked, because Pick(0) would divide by zero.
        const int kind = Pick(7);
        m_nLastKind = kind;
        if (m_sprites.empty() || kind == 0)
        {
            AddSprite();
            return;
        }
        const size_t index = static_cast<size_t>(Pick(static_cast<int>(m_sprites.size())));
        NImageSprite *sprite = m_sprites[index];
        switch (kind)
        {
        case 1: // remove
            // A sprite's parent is either m_top or m_inner, both sprite servers, which is what
            // makes the cast valid. The entry is erased as well so that a later step cannot pick a
            // removed sprite.
            static_cast<NSpriteServer *>(sprite->GetParent())->RemoveChild(sprite);
            m_sprites.erase(m_sprites.begin() + static_cast<std::ptrdiff_t>(index));
            break;
        case 2:
            // Positions run from -20 to 159 and from -20 to 119, so sprites can hang over the
            // edges of the picture or leave it altogether.
            sprite->SetPosition(Pick(180) - 20, Pick(140) - 20);
            break;
        case 3:
            // Priorities are 0 to 39 and the inner server sits at 20, so sprites of the outer
            // server move in front of it and behind it, and equal priorities occur.
            sprite->SetPriority(Pick(40));
            break;
        case 4:
            sprite->SetVisible(!sprite->IsVisible());
            break;
        case 5:
            sprite->SetTransparency(Pick(3) * 100);
            break;
        default: // a new picture
            sprite->CreateImage(Pick(2) != 0 ? 0x04000001 : 1, 4 + Pick(20), 4 + Pick(20), 32, 0);
            sprite->FillImage(Colour());
            sprite->Invalidate(nullptr);
            break;
        }
    }

    // The picture after an incremental composition and after a full one.
    std::pair<std::vector<uint8_t>, std::vector<uint8_t>> Compose()
    {
        // This first composition handles just the areas the last step invalidated. Its pixels are
        // copied before the full redraw overwrites them. The inner server has a picture of its own
        // and is therefore invalidated too. Each step then starts from a fully redrawn picture, so
        // a difference belongs to the latest change.
        m_top.Compose();
        std::vector<uint8_t> incremental = Pixels(m_top);
        m_inner->Invalidate(nullptr);
        m_top.Invalidate(nullptr);
        m_top.Compose();
        return {incremental, Pixels(m_top)};
    }

private:
    static void SetParallel(NImageSprite &sprite)
    {
        // Reads the parameters first so that setting the flag keeps all the others.
        NImageSprite::Parameters p;
        sprite.GetParameters(p);
        p.m_dwFlags |= NImageSprite::flagParallel;
        sprite.SetParameters(p);
    }
    int Pick(int n) { return static_cast<int>(m_random() % static_cast<uint32_t>(n)); }
    // Alpha is at least 0x40, so no sprite is close to invisible. The mask holds the value to 32
    // bits, since the generator's result type may be wider.
    uint32_t Colour() { return (m_random() | 0x40000000u) & 0xFFFFFFFFu; }
    void AddSprite()
    {
        // About one sprite in three goes to the inner server. The position ranges follow each
        // server's size: -10 to 69 by -10 to 49 inside, -10 to 159 by -10 to 119 outside.
        const bool inner = Pick(3) == 0;
        auto *sprite = MakeImage(Pick(2) != 0 ? 0x04000001 : 1, 4 + Pick(24), 4 + Pick(24), Colour(),
                                 Pick(inner ? 80 : 170) - 10, Pick(inner ? 60 : 130) - 10);
        (inner ? *m_inner : m_top).AddChild(Pick(40), sprite);
        m_sprites.push_back(sprite);
    }

public:
    int m_nLastKind = -1;

private:
    std::mt19937 m_random;
    NSpriteServer m_top;
    NSpriteServer *m_inner;
    // The sprites now in either server. AddSprite and the remove case of Step keep this list in
    // step with the tree.
    std::vector<NImageSprite *> m_sprites;
};

} // namespace

TEST(LegacySpritePicture, IncrementalCompositionEqualsFullRedraw)
{
    struct Case
    {
        uint32_t parts;
        bool parallel;
        bool direct;
    };
    const Case cases[] = {{1, false, false}, {1, true, false}, {2, true, false},
                          {4, true, false},  {8, true, false}, {4, false, true}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.parts << " parts, parallel " << c.parallel << ", direct " << c.direct);
        // Set before the tree is built, because the RandomTree constructor already composes once.
        // The old count returns when the case ends.
        CpuCount cpus(c.parts);
        // The seed depends on the part count alone, so the plain and the parallel case with one
        // part get the same changes, as do the parallel and the direct case with four.
        RandomTree tree(252 + c.parts, c.parallel, c.direct);
        for (int step = 0; step < 500; ++step)
        {
            tree.Step();
            const auto [incremental, full] = tree.Compose();
            ASSERT_EQ(full.size(), incremental.size());
            // This form of mismatch reads as many bytes from the second range as the first one
            // has, so the sizes must be known to be equal. A byte offset of 1288 is pixel 322,
            // reported as 2,2 in rows of 160.
            const auto diff = std::mismatch(full.begin(), full.end(), incremental.begin());
            ASSERT_TRUE(diff.first == full.end())
                << "step " << step << " (change " << tree.m_nLastKind << "), first difference at pixel "
                << (diff.first - full.begin()) / 4 % 160 << "," << (diff.first - full.begin()) / 4 / 160;
        }
    }
}

// A transformed sprite draws what the image drawing context draws for the
// same record into an empty target, and nothing outside its bound.
TEST(LegacySpritePicture, TransformedSpritesMatchTheDrawingContextInsideTheirBound)
{
    for (float angle : {30.0f, 90.0f, 200.0f})
    {
        SCOPED_TRACE(angle);
        NSpriteServer server;
        server.CreateImage(1, 120, 100, 32, 0);
        server.SetBackground(0xFF000000u, true);
        auto *sprite = MakeImage(1, 24, 16, 0xFF000000u, 60, 50);
        // Green grows with x up to 230 and blue with y up to 225. No two pixels are alike, so a
        // shifted, mirrored or wrongly turned picture shows up.
        for (int32_t y = 0; y < 16; ++y)
            for (int32_t x = 0; x < 24; ++x)
                nglSetPixel(sprite->GetImageInfo(), x, y, 0xFF000000u | static_cast<uint32_t>(x * 10 << 8 | y * 15));
        NImageSprite::Parameters p;
        sprite->GetParameters(p);
        p.m_rAngle = angle;
        p.m_rScaleX = 1.5f;
        p.m_xOrigin = 12;
        p.m_yOrigin = 8;
        sprite->SetParameters(p);
        server.AddChild(0, sprite);
        server.Invalidate(nullptr);
        server.Compose();

        NGLImage reference;
        reference.CreateImage(1, 120, 100, 32, 0);
        reference.FillImage(0xFF000000u);
        NGL_IMAGE_DRAW_CONTEXT *context = nglCreateImageDrawContext();
        ASSERT_NE(nullptr, context);
        context->AttachTarget(context, reference.GetImageInfo(), nullptr, nullptr);
        // The reference uses the server's own draw flags, so the two pictures cannot differ
        // through a different drawing mode.
        context->SetDrawFlags(context, server.GetImageDrawFlags());
        NGL_DRAW_PARAM request = sprite->GetDrawParam();
        if (context->PrepareDrawImage(context, &request) == 0)
            context->DrawImage(context);
        context->Release(context);

        const NGL_RECT &bound = sprite->GetBoundRect();
        int drawn = 0;
        for (int32_t y = 0; y < 100; ++y)
            for (int32_t x = 0; x < 120; ++x)
            {
                const uint32_t got = server.GetPixel(x, y);
                ASSERT_EQ(reference.GetPixel(x, y), got) << x << "," << y;
                const bool inside = x >= bound.left && x <= bound.right && y >= bound.top && y <= bound.bottom;
                if (got != 0xFF000000u)
                {
                    ++drawn;
                    ASSERT_TRUE(inside) << x << "," << y;
                }
            }
        // Two empty pictures would also be equal, so a fair number of pixels must really have been
        // drawn.
        EXPECT_GT(drawn, 300);
    }
}

// A side-by-side picture in a stereo server: the left eye's picture shows
// the left half, the right eye's picture the right half.
TEST(LegacySpritePicture, SideBySidePicturesShowOneHalfPerEye)
{
    NSpriteServer server;
    server.CreateImage(1, 40, 20, 32, 0);
    server.SetBackground(0xFF000000u, true);
    const NSpriteStereoView view{1024.0, 3.0, 1024.0, 0};
    ASSERT_EQ(0, server.EnableStereo(view));
    NSpriteServer bare;
    // Stereo needs the server's picture to exist: a server without CreateImage answers 1 instead
    // of 0.
    EXPECT_EQ(1, bare.EnableStereo(view));

    auto *pair = new NImageSprite;
    // With the flag 0x10000000 the width of 10 is that of one eye. Each row holds 20 pixels, the
    // left eye's in 0 to 9 and the right eye's in 10 to 19.
    NGL_IMAGE_INFO *image = pair->CreateImage(1 | 0x10000000, 10, 10, 32, 0);
    ASSERT_NE(nullptr, image);
    for (int32_t y = 0; y < 10; ++y)
    {
        uint32_t *row = reinterpret_cast<uint32_t *>(image->pixels + static_cast<intptr_t>(y) * image->bytesPerLine);
        for (int32_t x = 0; x < 20; ++x)
            row[x] = x < 10 ? 0xFF0000FFu : 0xFF00FF00u;
    }
    pair->SetPosition(5, 5);
    pair->SetVisible(true);
    server.AddChild(0, pair);
    server.Invalidate(nullptr);
    server.Compose();
    // The point (8, 8) is pixel (3, 3) of the sprite in both eyes. Green in the right eye
    // therefore proves that its columns were read from 13 on, not from 3.
    EXPECT_EQ(0xFF0000FFu, server.GetPixel(8, 8));
    EXPECT_EQ(0xFF00FF00u, server.GetRightEyeImage()->GetPixel(8, 8));
    EXPECT_EQ(0xFF000000u, server.GetRightEyeImage()->GetPixel(30, 15));
}
