// The progress bar sprite: the composed frame and bar strips, the bar cut
// to the value when painted, the value's limits, the "bar" tag, the copy and
// the style read from a skin.
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_skin_manager.h"
#include "common/kovaraglx/sprite/kglx_sprite_progress_bar.h"
#include "tests/support/kovaraglx/skin_archive_builder.h"
#include "tests/threed/support/recording_render_context.h"

#include "sprite_body_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace KovaraGL;

namespace {

// Part k: pixel (x, y) opaque, red 30 k, green 8 x, blue 8 y, so every
// pixel of a strip tells which part and which of its pixels it came from.
std::unique_ptr<KGLImage> PartImage(uint32_t k, int32_t width, int32_t height)
{
    // The caller owns the image; StyleParts keeps it for as long as the style points at it.
    std::unique_ptr<KGLImage> pImage(new KGLImage);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
    // function that returns one.
    EXPECT_EQ(pImage->CreateImage(width, height, formatARGB, 32, 0, 1, 0), 0);
    // For k = 2 the pixel (3, 1) becomes 0xFF3C1808: red 60, green 24, blue 8. The masks keep a
    // channel inside its byte. With k up to 6 and sides up to 10 nothing wraps, so two pixels of
    // the parts used here cannot share a colour.
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            pImage->SetPixelColor(x, y, 0xFF000000u | (30 * k & 0xFF) << 16 | (8 * x & 0xFF) << 8 | (8 * y & 0xFF));
    return pImage;
}

// The colour starts at 0, so a pixel that GetPixelColor leaves unwritten reads as transparent
// black and matches no part, since the parts are opaque.
uint32_t PixelOf(KGLImageObject *pImage, int32_t x, int32_t y)
{
    uint32_t argb = 0;
    pImage->GetPixelColor(&argb, x, y);
    return argb;
}

// Six parts of the given lengths along the axis; the frame middle is 6
// across, the bar middle 4.  frameLengths and barLengths are start,
// middle, end.
struct StyleParts
{
    // The images are owned here, while the style holds bare pointers to them. A StyleParts
    // therefore has to outlive whatever composes from its style, which is why the tests declare it
    // ahead of the bar.
    std::unique_ptr<KGLImage> images[KGLSpriteProgressBar::partCount];
    KGLSpriteProgressBar::ProgressBarStyle style;

    StyleParts(bool bVertical, const int32_t (&frameLengths)[3], const int32_t (&barLengths)[3])
    {
        style.orientation =
            bVertical ? KGLSpriteProgressBar::orientationVertical : KGLSpriteProgressBar::orientationHorizontal;
        style.barX = 2;
        style.barY = 1;
        for (int i = 0; i < KGLSpriteProgressBar::partCount; ++i)
        {
            // Parts 0 to 2 take the frame lengths and 3 to 5 the bar lengths. This relies on the
            // frame parts coming first in the enumeration and on there being six parts; a seventh
            // would read past barLengths.
            const int32_t length = i < 3 ? frameLengths[i] : barLengths[i - 3];
            const int32_t across = i < 3 ? 6 : 4;
            const int32_t w = bVertical ? across : length;
            const int32_t h = bVertical ? length : across;
            KGLImageRectRef &ref = style.parts[i];
            // A length of 0 gives the part no image, yet its rectangle is still set below, with an
            // extent of 0 along the axis and the usual breadth across it.
            if (length > 0)
            {
                // Numbering from 1 gives the first part red 30 rather than 0, so the reds run from
                // 30 to 180 in part order.
                images[i] = PartImage(i + 1, w, h);
                ref.pImage = images[i].get();
            }
            ref.rect = KGLImageRect(0, 0, w, h);
        }
    }
};

// The strip by plain pixel copies: start, n middles, end along the axis.
void ExpectStrip(KGLImageObject *pStrip, const KGLSpriteProgressBar::ProgressBarStyle &style, int first, int n,
                 bool bVertical)
{
    ASSERT_NE(pStrip, nullptr);
    int32_t at = 0;
    // Parentheses matter here: they make one element holding first, while braces would make the
    // two elements 1 and first.
    std::vector<int> order(1, first);
    // Counts on start, middle and end being consecutive part numbers. With n = 0 the order is just
    // the start and the end.
    order.insert(order.end(), n, first + 1);
    order.push_back(first + 2);
    for (int part : order)
    {
        const KGLImageRectRef &ref = style.parts[part];
        for (int32_t y = 0; y < ref.rect.h; ++y)
            for (int32_t x = 0; x < ref.rect.w; ++x)
            {
                const uint32_t expected = PixelOf(ref.pImage, x, y);
                // The offset moves along the axis alone, so a part is expected flush with the top
                // of a horizontal strip or the left of a vertical one.
                const int32_t sx = bVertical ? x : at + x;
                const int32_t sy = bVertical ? at + y : y;
                // ASSERT stops at the first wrong pixel; a misplaced part would otherwise report
                // nearly all of its pixels.
                ASSERT_EQ(PixelOf(pStrip, sx, sy), expected) << "part " << part << " at " << sx << "," << sy;
            }
        at += bVertical ? ref.rect.h : ref.rect.w;
    }
    // The strip must end where its last part ends. Space that was asked for but does not hold a
    // whole middle is not padded: 50 asked gives 48.
    EXPECT_EQ(bVertical ? pStrip->GetHeight() : pStrip->GetWidth(), at);
}

// The context's calls: the images drawn with their positions and source
// rectangles, and the transformation stack.
class PaintRecorder : public threed_test::RecordingRenderContext
{
public:
    // The image is kept as a bare pointer and compared by address. bRect tells a draw without a
    // source rectangle from one whose rectangle happens to be empty, and the rectangle is stored
    // by value so that it stays readable after the call.
    struct Draw
    {
        KGLImageObject *pImage;
        KGLPoint at;
        bool bRect;
        KGLImageRect rect;
    };

    int DrawImage(const KGLPaintParam &param, KGLImageObject *pImage, const KGLImageRect *pRect) override
    {
        m_draws.push_back({pImage, param.ptPaint, pRect != nullptr, pRect != nullptr ? *pRect : KGLImageRect()});
        return 0;
    }
    int PushTransformation() override
    {
        ++m_nPushes;
        return 0;
    }
    int PopTransformation() override
    {
        ++m_nPops;
        return 0;
    }
    // The matrix is dropped and just the call counted, so recorded positions are those passed by
    // the caller, before any transformation is applied.
    int AppendTransformation(const KGLAffine &, uint32_t) override
    {
        ++m_nAppends;
        return 0;
    }

    std::vector<Draw> m_draws;
    // The counts run for the recorder's lifetime, so a test that wants them per case makes a new
    // recorder per case.
    int m_nPushes = 0, m_nPops = 0, m_nAppends = 0;
};

// Calls the two compose functions directly, without a sprite, so the counting of middles is tested
// apart from sizes, values and painting.
TEST(SpriteProgressBar, StripsRepeatTheMiddleBetweenTheEnds)
{
    struct Case
    {
        const char *name;
        bool bVertical;
        int32_t frame[3], bar[3];
        int32_t width, height;
        int frameMiddles, barMiddles; // -1: no image
    };
    // A size equal to the two ends still gives a strip with no middles, while one pixel less gives
    // no strip. Frame ends of 2 leave room for a bar of 6 + 9 x 5 + 6 = 57 pixels, longer than the
    // 50 asked. The vertical case counts (40 - 3 - 5) / 7 = 4 frame and 32 / 6 = 5 bar middles.
    // The width of 90 in the last case shows that the size across the axis does not make up for a
    // height below the ends.
    const Case cases[] = {
        // (50 - 4 - 4) / 10 = 4 middles: 4 + 4 x 10 + 4 = 48 of 50.
        {"horizontal", false, {4, 10, 4}, {4, 10, 4}, 50, 9, 4, 4},
        {"exactly the ends", false, {4, 10, 4}, {4, 10, 4}, 8, 9, 0, 0},
        {"below the ends", false, {4, 10, 4}, {4, 10, 4}, 7, 9, -1, -1},
        // The bar's count uses the frame's ends: (50 - 4) / 5 = 9.
        {"bar counted between the frame ends", false, {2, 10, 2}, {6, 5, 6}, 50, 9, 4, 9},
        {"no middle width", false, {4, 0, 4}, {4, 0, 4}, 50, 9, 0, 0},
        {"vertical", true, {3, 7, 5}, {2, 6, 2}, 9, 40, 4, 5},
        {"vertical below the ends", true, {3, 7, 5}, {2, 6, 2}, 90, 7, -1, -1},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        StyleParts parts(c.bVertical, c.frame, c.bar);
        // Both functions return a new image that the caller must delete.
        std::unique_ptr<KGLImage> pFrame(KGLSpriteProgressBar::ComposeFrameStrip(parts.style, c.width, c.height));
        std::unique_ptr<KGLImage> pBar(KGLSpriteProgressBar::ComposeBarStrip(parts.style, c.width, c.height));
        // The table marks both counts -1 together: the frame's ends decide for the bar too, so
        // neither strip is made.
        if (c.frameMiddles < 0)
        {
            EXPECT_EQ(pFrame, nullptr);
            EXPECT_EQ(pBar, nullptr);
            continue;
        }
        if (c.frame[1] == 0)
        {
            // The middle has no image: only the ends are drawn.
            ASSERT_NE(pFrame, nullptr);
            // 4 + 4: the two ends meet, with nothing between them.
            EXPECT_EQ(pFrame->GetWidth(), 8);
            EXPECT_EQ(pFrame->GetHeight(), 0 + 6 * 0 + 0 + 6) << "middle height";
            continue;
        }
        ExpectStrip(pFrame.get(), parts.style, KGLSpriteProgressBar::partFrameStart, c.frameMiddles, c.bVertical);
        ExpectStrip(pBar.get(), parts.style, KGLSpriteProgressBar::partBarStart, c.barMiddles, c.bVertical);
        // The strips are 6 and 4 across although the size asked for is 9: the breadth comes from
        // the parts and is not stretched.
        EXPECT_EQ(c.bVertical ? pFrame->GetWidth() : pFrame->GetHeight(), 6) << "the middle's breadth";
        EXPECT_EQ(c.bVertical ? pBar->GetWidth() : pBar->GetHeight(), 4);
    }
}

// Paints into a recorder and checks the order, place and source rectangle of the draws, and that
// the transformation stack is left balanced.
TEST(SpriteProgressBar, PaintDrawsTheFrameThenTheBarCutToTheValue)
{
    struct Case
    {
        const char *name;
        bool bVertical;
        int32_t range, position;
        bool bBar, bCut;
        // Read when bCut is set; otherwise the bar is drawn without a source rectangle.
        KGLImageRect visible; // of a 4 + 4 x 10 + 4 bar, 4 across
        KGLPoint at;
    };
    // The start piece shows in full as soon as the value is above 0, and the value shares out the
    // 40 pixels of middles: 25 of 100 gives 4 + 10 = 14. A vertical bar grows upwards, so its cut
    // drops the upper rows and moves the drawing down by as many: 48 - 24 = 24 rows, from y = 1 to
    // y = 25.
    const Case cases[] = {
        {"position 0: the frame only", false, 256, 0, false, false, {}, {}},
        {"a quarter", false, 100, 25, true, true, {0, 0, 4 + 40 * 25 / 100, 4}, {2, 1}},
        {"the whole range: all of the bar", false, 100, 100, true, false, {}, {2, 1}},
        {"no range: all of the bar", false, 0, 0, false, false, {}, {}},
        // 4 + 40 * 1/2 = 24 rows, from the bottom of the 48-row bar.
        {"vertical half", true, 10, 5, true, true, {0, 48 - 24, 4, 24}, {2, 1 + 48 - 24}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        StyleParts parts(c.bVertical, {4, 10, 4}, {4, 10, 4});
        KGLSpriteProgressBar bar;
        bar.SetBarStyle(parts.style);
        // 50 along the axis gives four middles in both orientations, so the table can count on a
        // bar of 48.
        bar.SetBarSize(c.bVertical ? 9 : 50, c.bVertical ? 50 : 9);
        bar.SetScrollRange(c.range, 0);
        bar.SetScrollPos(c.position, 0);
        // The strip exists even at position 0, so a missing second draw comes from the value and
        // not from a missing image.
        ASSERT_NE(bar.GetBarImage(), nullptr);

        PaintRecorder context;
        KGLPaintParam param;
        // A paint point away from the origin lets the checks tell the frame's position from the
        // bar's.
        param.ptPaint = KGLPoint(40, 30);
        bar.PaintImage(&context, param, bar.GetFrameImage());
        ASSERT_EQ(context.m_draws.size(), c.bBar ? 2u : 1u);
        EXPECT_EQ(context.m_draws[0].pImage, bar.GetFrameImage());
        EXPECT_EQ(context.m_draws[0].at.x, 40);
        // The frame is drawn whole, at the paint point itself.
        EXPECT_FALSE(context.m_draws[0].bRect);
        if (!c.bBar)
        {
            // Without a bar to draw, the transformation stack is not touched at all.
            EXPECT_EQ(context.m_nPushes, 0);
            continue;
        }
        const PaintRecorder::Draw &draw = context.m_draws[1];
        EXPECT_EQ(draw.pImage, bar.GetBarImage());
        // The bar is placed by barX and barY alone. The paint point (40, 30) is not added to it,
        // unlike the frame, because the bar is drawn under the appended transformation.
        EXPECT_EQ(draw.at.x, c.at.x);
        EXPECT_EQ(draw.at.y, c.at.y);
        ASSERT_EQ(draw.bRect, c.bCut);
        if (c.bCut)
        {
            EXPECT_EQ(draw.rect.x, c.visible.x);
            EXPECT_EQ(draw.rect.y, c.visible.y);
            EXPECT_EQ(draw.rect.w, c.visible.w);
            EXPECT_EQ(draw.rect.h, c.visible.h);
        }
        // The bar is drawn inside the parameters' transformation.
        EXPECT_EQ(context.m_nPushes, 1);
        EXPECT_EQ(context.m_nAppends, 1);
        EXPECT_EQ(context.m_nPops, 1);
    }

    // A large range does not overflow the cut: 2^31 - 1 bytes, half done.
    StyleParts parts(false, {4, 10, 4}, {4, 10, 4});
    KGLSpriteProgressBar bar;
    bar.SetBarStyle(parts.style);
    bar.SetBarSize(50, 9);
    // The range has to come first: under the starting range of 256 the position would be limited
    // to 256. The product 40 x 2^30 does not fit in 32 bits, and divided by 2^31 - 1 it gives 20
    // whole pixels.
    bar.SetScrollRange(0x7FFFFFFF, 0);
    bar.SetScrollPos(0x40000000, 0);
    PaintRecorder context;
    bar.PaintImage(&context, KGLPaintParam(), bar.GetFrameImage());
    ASSERT_EQ(context.m_draws.size(), 2u);
    EXPECT_EQ(context.m_draws[1].rect.w, 4 + 20);
}

TEST(SpriteProgressBar, ValueLimitsAndTheBarTag)
{
    KGLSpriteProgressBar bar;
    EXPECT_EQ(bar.GetScrollRange(0), 256);
    EXPECT_EQ(bar.GetScrollPos(0), 0);
    // The last entry leaves the position at 256, which the check after the range change below
    // relies on.
    const struct
    {
        int32_t set, expected;
    } positions[] = {{-5, 0}, {1000, 256}, {77, 77}, {256, 256}};
    for (const auto &p : positions)
    {
        // Set with a second argument of 1 and read with 0: the value is the same for both.
        bar.SetScrollPos(p.set, 1);
        EXPECT_EQ(bar.GetScrollPos(0), p.expected) << p.set;
    }
    // A new range does not move the position.
    bar.SetScrollRange(10, 0);
    EXPECT_EQ(bar.GetScrollRange(0), 10);
    // The limit applies when a position is set, so after the range shrinks the position may stand
    // above it.
    EXPECT_EQ(bar.GetScrollPos(0), 256);

    KSystem::KXMLDocument document;
    // The position is in hexadecimal, 32, and above the current range of 10. It must be held to
    // the tag's own range of 100, even though pos is written first; held to the old range it would
    // come out as 10.
    document.ParseText(L"<root><bar pos='0x20' range='100'/><bar range='50'/><other/></root>", nullptr);
    KSystem::KXMLDocument *pRoot = document.GetChild(L"root");
    ASSERT_NE(pRoot, nullptr);
    // Bare pointers into the document, which stays alive to the end of the test.
    std::vector<KSystem::KXMLDocument *> tags;
    for (uint32_t i = 0; i < pRoot->GetChildCount(); ++i)
        tags.push_back(pRoot->GetChildAt(i));
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(bar.ReadXMLTag(tags[0], 0), 0);
    EXPECT_EQ(bar.GetScrollPos(0), 32);
    EXPECT_EQ(bar.GetScrollRange(0), 100);
    EXPECT_EQ(bar.ReadXMLTag(tags[1], 0), 0);
    EXPECT_EQ(bar.GetScrollPos(0), 32) << "an absent attribute keeps its value";
    EXPECT_EQ(bar.GetScrollRange(0), 50);
    KGLSprite plain;
    // Compared with what a plain sprite returns, so the test does not fix that result itself.
    EXPECT_EQ(bar.ReadXMLTag(tags[2], 0), plain.ReadXMLTag(tags[2], 0)) << "other tags go to the sprite";
}

TEST(SpriteProgressBar, CopiesRebuildTheirImagesAndTheRectangleHoldsTheBar)
{
    StyleParts parts(false, {4, 10, 4}, {4, 10, 4});
    parts.style.barX = 3;
    parts.style.barY = 20; // the bar hangs below the 6-row frame
    // The pointer aims at a rectangle inside the same style. Copied member by member, it would
    // still aim into the source style and dangle once that is gone.
    parts.style.parts[KGLSpriteProgressBar::partBarMiddle].pRect =
        &parts.style.parts[KGLSpriteProgressBar::partBarMiddle].rect;
    KGLSpriteProgressBar bar;
    bar.SetBarStyle(parts.style);
    // Both a style and a size are needed before strips are composed; the style alone leaves the
    // sprite without an image.
    EXPECT_EQ(bar.GetFrameImage(), nullptr) << "no size yet";
    EXPECT_EQ(bar.GetImage(), nullptr);
    bar.SetBarSize(50, 9);
    ASSERT_NE(bar.GetFrameImage(), nullptr);
    EXPECT_EQ(bar.GetImage(), bar.GetFrameImage()) << "the frame is the sprite's image";
    const KGLImageRectRef &middle = bar.GetBarStyle().parts[KGLSpriteProgressBar::partBarMiddle];
    EXPECT_EQ(middle.pRect, &middle.rect) << "the copied style points at its own rectangle";
    bar.SetScrollRange(40, 0);
    bar.SetScrollPos(30, 0);

    // The caller owns the duplicate. The cast is unchecked and holds because the copy is of the
    // bar's own class.
    std::unique_ptr<KGLSpriteProgressBar> pCopy(static_cast<KGLSpriteProgressBar *>(bar.Duplicate()));
    ASSERT_NE(pCopy->GetFrameImage(), nullptr);
    // Separate images, so that deleting either bar leaves the other's strips intact.
    EXPECT_NE(pCopy->GetFrameImage(), bar.GetFrameImage());
    EXPECT_NE(pCopy->GetBarImage(), bar.GetBarImage());
    EXPECT_EQ(pCopy->GetScrollPos(0), 30);
    EXPECT_EQ(pCopy->GetScrollRange(0), 40);
    ExpectStrip(pCopy->GetBarImage(), parts.style, KGLSpriteProgressBar::partBarStart, 4, false);

    KGLSpriteRect rect = {};
    ASSERT_TRUE(bar.GetSpriteRect(&rect));
    EXPECT_EQ(rect.left, 0);
    EXPECT_EQ(rect.top, 0);
    // Edges are inclusive: the bar spans x 3 to 50 and y 20 to 23, beyond the frame's 0 to 47 and
    // 0 to 5, while the frame supplies left and top. The bar counts in full: cut to its value of
    // 30 out of 40 it would be 34 long and end at 36.
    EXPECT_EQ(rect.right, 3 + 48 - 1);
    EXPECT_EQ(rect.bottom, 20 + 4 - 1);

    // Too small a size drops both images; the sprite shows nothing.
    bar.SetBarSize(5, 9);
    EXPECT_EQ(bar.GetFrameImage(), nullptr);
    EXPECT_EQ(bar.GetBarImage(), nullptr);
    EXPECT_EQ(bar.GetImage(), nullptr);
    PaintRecorder context;
    // The position is still 30, so it is the missing strip that keeps the bar from being drawn.
    bar.PaintImage(&context, KGLPaintParam(), nullptr);
    EXPECT_TRUE(context.m_draws.empty());
}

TEST(SpriteProgressBar, StyleReadFromASkin)
{
    // The codec managers are shared by the whole process. Releasing them first gives Initialize
    // the same start whatever ran before.
    KGLImageDecoderManager::Release();
    KGLImageEncoderManager::Release();
    KGLImageDecoderManager::Initialize();
    KGLImageEncoderManager::Initialize();
    {
        // The style mixes a hexadecimal and a negative offset, an image with a source rectangle,
        // an identifier that no resource has, and a bar without a left attribute.
        std::vector<kglx_test::SkinEntry> entries = {
            {L"system.inf",
             kglx_test::Utf8("<skin><resource><image id='A' src='a.bmp'/><image id='B' src='b.bmp'/></resource>"
                             "<declare_style>"
                             "<style id='bar'><arrange type='vert' bar_x='0x3' bar_y='-2'/>"
                             "<frame left='A' way='A:RECT(1,0,2,2)' right='B'/><bar way='B' right='missing'/></style>"
                             "<style id='odd'><arrange type='sideways'/></style>"
                             "</declare_style></skin>")},
            {L"a.bmp", kglx_test::BitmapBytes(4, 3, 1)},
            {L"b.bmp", kglx_test::BitmapBytes(2, 2, 2)},
        };
        codec_test::MemoryFileInterface file(kglx_test::BuildSkinArchive(entries));
        KGLSkinManager skin;
        ASSERT_EQ(skin.ReadSkin(&file, false), 0);

        // Starts from a filled, horizontal style, so that fields the skin sets and fields it
        // leaves alone can both be told apart.
        StyleParts parts(false, {4, 10, 4}, {4, 10, 4});
        KGLSpriteProgressBar::ProgressBarStyle style = parts.style;
        KGLSpriteProgressBar::ReadProgressBarStyle(&skin, style, skin.FindStyle(L"bar"));
        EXPECT_EQ(style.orientation, KGLSpriteProgressBar::orientationVertical);
        EXPECT_EQ(style.barX, 3);
        EXPECT_EQ(style.barY, -2);
        const KGLImageRectRef &frameStart = style.parts[KGLSpriteProgressBar::partFrameStart];
        // The same image object as the skin's, not a copy, so the skin has to outlive the use of
        // the style.
        EXPECT_EQ(frameStart.pImage, skin.GetImage(L"A"));
        // Without RECT there is no source rectangle pointer, but rect still carries the image's
        // full size.
        EXPECT_EQ(frameStart.pRect, nullptr);
        EXPECT_EQ(frameStart.rect.w, 4);
        const KGLImageRectRef &frameMiddle = style.parts[KGLSpriteProgressBar::partFrameMiddle];
        EXPECT_EQ(frameMiddle.pRect, &frameMiddle.rect);
        EXPECT_EQ(frameMiddle.rect.x, 1);
        EXPECT_EQ(frameMiddle.rect.w, 2);
        EXPECT_EQ(style.parts[KGLSpriteProgressBar::partFrameEnd].pImage, skin.GetImage(L"B"));
        EXPECT_EQ(style.parts[KGLSpriteProgressBar::partBarMiddle].pImage, skin.GetImage(L"B"));
        // Absent and unresolved references keep their parts.
        EXPECT_EQ(style.parts[KGLSpriteProgressBar::partBarStart].pImage,
                  parts.images[KGLSpriteProgressBar::partBarStart].get());
        EXPECT_EQ(style.parts[KGLSpriteProgressBar::partBarEnd].pImage,
                  parts.images[KGLSpriteProgressBar::partBarEnd].get());

        KGLSpriteProgressBar::ReadProgressBarStyle(&skin, style, skin.FindStyle(L"odd"));
        // Vertical is what the first read left behind, so this shows the field being kept.
        EXPECT_EQ(style.orientation, KGLSpriteProgressBar::orientationVertical) << "an unknown type keeps it";
    }
    // The inner block has ended, so the skin and its images are gone before the codecs are
    // released.
    KGLImageDecoderManager::Release();
    KGLImageEncoderManager::Release();
}

} // namespace
