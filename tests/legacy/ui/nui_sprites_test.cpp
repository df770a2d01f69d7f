// The static text, animation, progress bar and static frame sprites: text
// images and their scroll, the drawing passes, styles; animation steps
// against a re-statement of the stepping rules; bar and frame pictures
// against pieces placed pixel by pixel, and pieces of no area refused.
#include "base/ndescription.h"
#include "legacy/image/ngl_animation.h"
#include "legacy/ui/nanimation_sprite.h"
#include "legacy/ui/nprogress_bar_sprite.h"
#include "legacy/ui/nreal_font_image.h"
#include "legacy/ui/nstatic_frame_sprite.h"
#include "legacy/ui/nstatic_text_sprite.h"
#include "tests/legacy/ui/ui_test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using uitest::BoxFontTest;
using uitest::BoxStyle;
using uitest::PixelAt;

TEST_F(BoxFontTest, LegacyStaticTextImagesAndScroll)
{
    // An empty text: the requested size, no range.
    NStaticTextSprite empty;
    // CreateText returns 0 on success. The assertion stops the test here on failure, since the
    // reads below need a built text image.
    ASSERT_EQ(0, empty.CreateText(BoxStyle(L"", NGL_RECT{0, 0, 99, 19}), 100, 20));
    EXPECT_EQ(100, empty.GetTextImage().GetWidth());
    EXPECT_EQ(20, empty.GetTextImage().GetHeight());
    EXPECT_EQ(0, empty.GetVScrollRange());
    EXPECT_FALSE(empty.IsHitPoint(5, 5));

    // Left: runs below the rectangle; the range is (bottom + 1) - height,
    // the glyphs' bounds reaching one pixel past their boxes.
    NStaticTextSprite left;
    // Each full-width glyph takes 16 pixels, so two fit in the 32-pixel rectangle and eight
    // characters make four lines of 16. The rectangle is 20 rows high, which leaves the last lines
    // below it.
    ASSERT_EQ(0, left.CreateText(BoxStyle(L"あいうえおかきく", NGL_RECT{0, 0, 31, 19}), 32, 20));
    // Four lines: the last box's bottom is 48 + 3 + 11.
    EXPECT_EQ(64, left.GetTextImage().GetHeight());
    // 64 rows of text less the 20 shown leave 44, the largest position the sprite accepts. The two
    // calls below go past either end, and the position is held to 0 to 44.
    EXPECT_EQ(44, left.GetVScrollRange());
    left.SetVScrollPos(100);
    EXPECT_EQ(44, left.GetVScrollPos());
    // Scrolling copies no pixels: the shown image points into the text image, moved down by whole
    // rows (44 times bytesPerLine). The shown pixels are therefore those of the text image itself,
    // and only the start address and the height of 20 differ.
    EXPECT_EQ(left.GetTextImage().GetImageInfo()->pixels + 44 * left.GetTextImage().GetImageInfo()->bytesPerLine,
              left.GetImageInfo()->pixels);
    EXPECT_EQ(20, left.GetImageInfo()->height);
    left.SetVScrollPos(-5);
    EXPECT_EQ(0, left.GetVScrollPos());

    // Centred: cut at the rectangle's bottom, never scrolls.
    NStaticTextSprite centred;
    // Arrangement 3 is the centred one. The same eight characters again need four lines, but the
    // image keeps the requested 32 rows instead of growing to 64, so nothing is left to scroll to.
    ASSERT_EQ(0, centred.CreateText(BoxStyle(L"あいうえおかきく", NGL_RECT{0, 0, 31, 31}, 3), 32, 32));
    EXPECT_EQ(0, centred.GetVScrollRange());
    EXPECT_EQ(32, centred.GetTextImage().GetHeight());

    // SetText before CreateText gives its message and changes nothing.
    NStaticTextSprite bare;
    const NSLResult result = bare.ChangeText(L"x");
    // An NSLResult holds either a small code or the address of a message, told apart by
    // NSL_RESULT_TEXT_BASE. This has to be an assertion: the next line reads the value as a
    // string, and a small code is no readable address.
    ASSERT_GE(static_cast<uintptr_t>(result), NSL_RESULT_TEXT_BASE);
    EXPECT_STREQ(NStaticTextSprite::NotCreatedMessage(), reinterpret_cast<const char *>(result));
    EXPECT_TRUE(bare.GetText().IsEmpty());
    EXPECT_EQ(nullptr, bare.GetImageInfo());

    // SetText rebuilds with the stored style.
    left.SetText(L"ab");
    // Two half-width characters fit on one line, which ends well above row 20. The range, 44 for
    // the longer text, must fall back to 0 with the rebuild.
    EXPECT_EQ(0, left.GetVScrollRange());
    EXPECT_TRUE(left.GetText() == L"ab");
}

// The text passes drawn into a transparent image: the text colour over the
// glyph box, the shadow offset by its (x, y), the border's five offsets;
// transparency 256 draws nothing.
TEST_F(BoxFontTest, LegacyStaticTextPassesAndStyles)
{
    // Expected positions on a 40-pixel image: "ab" is two glyphs of 8, so 16 wide. Left starts at
    // 0, right (2) at 40 - 16 = 24 and centred (3) at (40 - 16) / 2 = 12. The glyph's box starts
    // one pixel further right in each case.
    struct Case
    {
        int32_t arrange;
        int32_t xGlyph; // left of the first glyph's box
        bool border;
        int32_t shadowTransparency;
    } cases[] = {{0, 1, false, 256}, {2, 40 - 16 + 1, false, 0}, {3, 12 + 1, true, 128}, {0, 1, true, 256}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.arrange);
        NGL_TEXT_STYLE style = BoxStyle(L"ab", NGL_RECT{0, 0, 39, 19}, c.arrange);
        // Text, border and shadow get pure red, green and blue, so the strongest channel of a
        // pixel tells which pass drew it, even when passes are blended.
        style.m_rgbText = 0xFF0000;
        style.m_rgbShadow = 0x0000FF;
        style.m_nShadowTransparency = c.shadowTransparency;
        style.m_xShadow = 3;
        style.m_yShadow = 4;
        // Bit 1 of the flags switches the border on. The border colour and its transparency of 0
        // are set in every case, so the cases without a border show that the flag alone decides.
        style.m_dwFlags = c.border ? 1 : 0;
        style.m_rgbBorder = 0x00FF00;
        style.m_nBorderTransparency = 0;
        NStaticTextSprite sprite;
        ASSERT_EQ(0, sprite.CreateText(style, 40, 20));
        const NGL_IMAGE_INFO *p = sprite.GetTextImage().GetImageInfo();
        const int32_t y = 3;
        auto channels = [](uint32_t v) { return std::vector<uint32_t>{v >> 16 & 0xFF, v >> 8 & 0xFF, v & 0xFF}; };
        // Inside the first box: the text colour over whatever lies below.
        const std::vector<uint32_t> inside = channels(PixelAt(p, c.xGlyph + 2, y + 5));
        EXPECT_GT(inside[0], inside[1]);
        EXPECT_GT(inside[0], inside[2]);
        // Just left of the box: the border, or nothing.
        const std::vector<uint32_t> edge = channels(PixelAt(p, c.xGlyph - 1, y + 5));
        if (c.border)
        {
            EXPECT_GT(edge[1], edge[0]);
            EXPECT_GT(edge[1], edge[2]);
        }
        else
        {
            EXPECT_EQ(0u, PixelAt(p, c.xGlyph - 1, y + 5));
        }
        // Below the box, inside the shadow's box: the shadow when drawn.
        const uint32_t below = PixelAt(p, c.xGlyph + 4, y + 12 + 2);
        if (c.shadowTransparency >= 256)
        {
            EXPECT_EQ(0u, below);
        }
        else
        {
            EXPECT_GT(below & 0xFF, below >> 8 & 0xFF);
            EXPECT_GT(below & 0xFF, below >> 16 & 0xFF);
        }
    }

    // LoadStyle: "Center" leaves the arrangement, "right" sets it; the font
    // size, the text colour and the shadow come from the description.
    NStaticTextSprite sprite;
    ASSERT_EQ(0, sprite.CreateText(BoxStyle(L"ab", NGL_RECT{0, 0, 39, 19}), 40, 20));
    NDescription root;
    ASSERT_TRUE(uitest::ParseXml("<command><style><arrange align=\"Center\" line_height=\"20\"/>"
                                 "<text color=\"255\" transparency=\"5\"/><shadow x=\"2\" y=\"1\" transparency=\"7\"/>"
                                 "</style></command>",
                                 root));
    // LoadStyle takes the element that contains the style element, so it gets the command, the
    // first child of the parsed root, and not the root itself.
    NDescription *pCommand = root.GetContentAt(0);
    ASSERT_NE(nullptr, pCommand);
    sprite.LoadStyle(pCommand);
    EXPECT_EQ(0, sprite.GetStyle().m_nArrange);
    EXPECT_EQ(20, sprite.GetStyle().m_nLineHeight);
    EXPECT_EQ(255u, sprite.GetStyle().m_rgbText);
    EXPECT_EQ(5, sprite.GetStyle().m_nTextTransparency);
    EXPECT_EQ(2, sprite.GetStyle().m_xShadow);
    EXPECT_EQ(7, sprite.GetStyle().m_nShadowTransparency);
    NDescription second;
    ASSERT_TRUE(
        uitest::ParseXml("<command><style><arrange align=\"right\"/><font bold=\"true\"/></style></command>", second));
    sprite.LoadStyle(second.GetContentAt(0));
    EXPECT_EQ(2, sprite.GetStyle().m_nArrange);
    // bold="true" becomes the numeric font weight 700. The text is not part of the style and must
    // survive the load, as the next check shows.
    EXPECT_EQ(700, sprite.GetStyle().m_font.lfWeight);
    EXPECT_TRUE(sprite.GetText() == L"ab");
}

// An animation of n frames, each a 2 x 2 image of its index.
struct Frames
{
    // Sprites keep a pointer to this member, not a copy. A Frames object must therefore stay in
    // place and outlive the sprites that use it; the tests declare it before them, so it is
    // destroyed after them.
    NGLAnimation animation;
    explicit Frames(uint32_t n, std::vector<uint32_t> sequence, uint32_t total)
    {
        // The pixel value is the frame's own index, which keeps the frames' contents distinct.
        for (uint32_t i = 0; i < n; ++i)
            animation.AddFrame(uitest::PatternImage(0x4000001, 2, 2, [i](int32_t, int32_t) { return i; }));
        for (uint32_t s : sequence)
            animation.GetSequence().Add(s);
        animation.m_nTotalTime = total;
        // The two coordinates differ so that an exchange of x and y would show up.
        animation.m_ptHotSpot = NGL_POINT{3, 5};
    }
};

// The stepping rules restated: the state after one OnTimer.
struct Model
{
    // The order matters, as the stepping test fills this struct by position. image is an index
    // into the animation's images, while frame is a position in the sequence. loops is -1 for
    // endless and 0 for stopped, and endFrame is inclusive, with -1 for the whole sequence.
    int32_t image, frame, loops, loopFrame, endFrame, range, time;
    std::vector<uint32_t> sequence;

    int32_t ImageOf(int32_t f) const
    {
        // Frames past the end wrap round: with four entries, frame 5 reads entry 1. An empty
        // sequence has nothing to look up and gives image 0, which also avoids a remainder by
        // zero.
        return sequence.empty() ? 0 : static_cast<int32_t>(sequence[static_cast<uint32_t>(f) % sequence.size()]);
    }
    void Step(uint32_t elapsed)
    {
        // Once stopped, time no longer advances, so the last image and frame stay as they are.
        if (loops == 0)
            return;
        // The sum is made in unsigned arithmetic, where overflow wraps instead of being undefined.
        time = static_cast<int32_t>(static_cast<uint32_t>(time) + elapsed);
        const int64_t D = range;
        // E is the number of frames played. An inclusive end frame of 3 gives 4, and -1 gives the
        // sequence's length, which can be 0.
        const int64_t E = endFrame == -1 ? static_cast<int64_t>(sequence.size()) : endFrame + 1;
        int32_t index = image;
        bool set = false;
        if (time >= D)
        {
            // L is the time at which a repeat starts: with a range of 800, four frames and loop
            // frame 1 it is 800 * 1 / 4 = 200. E is 0 for an empty sequence played to its end,
            // hence the guard against division by zero.
            const int64_t L = E != 0 ? D * loopFrame / E : 0;
            // The short circuit keeps the endless -1 from being counted down. A count of 3 becomes
            // 2 and goes on, while 1 becomes 0 and ends the play. One step uses up at most one
            // loop, however many ranges the elapsed time covers.
            const bool on = loops == -1 || loops-- != 1;
            // A range of 0 cannot be divided into frames. Time returns to 0, the image is 0 and
            // the frame number keeps its old value, while the loop count has already gone down.
            if (D == 0)
            {
                time = static_cast<int32_t>(L);
                index = 0;
                set = true;
            }
            else if (on)
            {
                // The overshoot is folded into the part that repeats. With D = 800 and L = 200,
                // time 950 gives 200 + 150 % 600 = 350, and time 1500 gives 200 + 700 % 600 = 300.
                // When the loop frame lies at or past the end, L is not below D; the overshoot is
                // then kept as it is, since the remainder would have a divisor of zero or less.
                int64_t t = time - D;
                if (L < D)
                    t = L + t % (D - L);
                time = static_cast<int32_t>(t);
            }
            else
            {
                // The last loop stops one unit before the end of the range, so the final frame
                // stays on show: 4 * 799 / 800 is 3, where a time of 800 would give 4.
                time = static_cast<int32_t>(D - 1);
            }
        }
        if (D != 0 && !set)
        {
            // The frame is the played share of E, rounded down: 4 * 350 / 800 = 1. The product is
            // made in 64 bits, as it could overflow 32.
            frame = static_cast<int32_t>(uint64_t(uint32_t(E)) * uint64_t(uint32_t(time)) / uint64_t(uint32_t(D)));
            index = ImageOf(frame);
        }
        image = index;
    }
};

TEST(LegacyAnimationSprite, StepsAgreeWithTheRules)
{
    // The fixed seed repeats the same trials on each run. The generator's output is set by the
    // standard and reduced with a plain remainder, so the trials do not depend on the library's
    // distributions.
    std::mt19937 random(2571);
    for (int trial = 0; trial < 40; ++trial)
    {
        const uint32_t nFrames = 1 + random() % 6;
        std::vector<uint32_t> sequence(random() % 9);
        for (uint32_t &s : sequence)
            s = random() % (nFrames + 1); // an index past the images shows none
        // About one trial in four has a total time of 0, to reach the branch for an empty range.
        const uint32_t total = random() % 4 == 0 ? 0 : random() % 3000;
        Frames frames(nFrames, sequence, total);
        NAnimationSprite sprite;
        sprite.SetAnimation(&frames.animation);
        const int32_t loopsChoice[] = {-1, 0, 1, 3};
        const int32_t loops = loopsChoice[random() % 4];
        // End frames go up to 9 and loop frames up to 5, while a sequence has at most 8 entries.
        // Frames past the sequence and loop starts past the end are thus both tried.
        const int32_t endFrame = random() % 3 == 0 ? -1 : static_cast<int32_t>(random() % 10);
        const int32_t loopFrame = static_cast<int32_t>(random() % 6);
        const int32_t rangeTime = random() % 3 == 0 ? -1 : static_cast<int32_t>(random() % 2000);
        ASSERT_EQ(0, sprite.Play(loops, 0, rangeTime, loopFrame, endFrame));
        // Image, frame, range and time are taken from the sprite after Play, so this test checks
        // only the stepping. How Play works out its starting state is checked in the next test.
        Model model{sprite.GetImageIndex(), sprite.GetFrame(), loops,   loopFrame, endFrame,
                    sprite.GetRangeTime(),  sprite.GetTime(),  sequence};
        for (int step = 0; step < 25; ++step)
        {
            // Steps of 0 to 500 over 25 rounds run past most of the ranges, which stay below 3000,
            // and also include steps in which no time passes.
            const uint32_t elapsed = random() % 501;
            sprite.OnTimer(elapsed);
            model.Step(elapsed);
            ASSERT_EQ(model.image, sprite.GetImageIndex()) << trial << " " << step;
            ASSERT_EQ(model.frame, sprite.GetFrame()) << trial << " " << step;
            ASSERT_EQ(model.time, sprite.GetTime()) << trial << " " << step;
            ASSERT_EQ(model.loops, sprite.GetLoops()) << trial << " " << step;
            // An index outside the images, which the sequences contain on purpose, must show no
            // picture at all.
            const NGL_IMAGE_INFO *shown = model.image >= 0 && static_cast<uint32_t>(model.image) < nFrames
                                              ? frames.animation.GetFrame(static_cast<uint32_t>(model.image))
                                              : nullptr;
            // With an empty sequence and index 0 the picture is not compared here; the next test
            // checks that case with a fixed animation.
            if (sprite.GetImageIndex() != 0 || !sequence.empty())
            {
                ASSERT_EQ(shown, sprite.GetImageInfo()) << trial << " " << step;
            }
        }
    }
}

TEST(LegacyAnimationSprite, StartPlayCopyFlagsAndHotSpot)
{
    // Five images without a sequence: index always 0, end frame 4.
    Frames five(5, {}, 1000);
    NAnimationSprite sprite;
    sprite.SetAnimation(&five.animation);
    EXPECT_EQ(4, sprite.GetEndFrame());
    EXPECT_EQ(1000, sprite.GetRangeTime());
    EXPECT_EQ(-1, sprite.GetLoops());
    // 700 of 1000 would be the fourth of five frames, but without a sequence the image index does
    // not leave 0.
    sprite.OnTimer(700);
    EXPECT_EQ(0, sprite.GetImageIndex());
    EXPECT_EQ(five.animation.GetFrame(0), sprite.GetImageInfo());
    NImageSprite::Parameters params;
    sprite.GetParameters(params);
    EXPECT_EQ(3, params.m_xOrigin);
    EXPECT_EQ(5, params.m_yOrigin);

    // Range and end -1: the total time; an end frame: its share of it.
    Frames four(4, {0, 1, 2, 3}, 800);
    NAnimationSprite play;
    // Without an animation there is nothing to play, and Play reports 1.
    EXPECT_EQ(1, play.Play(1, 0, -1, 0, -1));
    play.SetAnimation(&four.animation);
    // Starting at frame 2 of 4 sets the time to that frame's share of the total: 800 * 2 / 4 =
    // 400.
    ASSERT_EQ(0, play.Play(2, 2, -1, 0, -1));
    EXPECT_EQ(800, play.GetRangeTime());
    EXPECT_EQ(400, play.GetTime());
    EXPECT_EQ(2, play.GetImageIndex());
    // The inclusive end frame 1 means two of four frames, so the range is 800 * 2 / 4 = 400. A
    // start of -1 keeps the current frame, which is still 2 although the new end lies before it.
    ASSERT_EQ(0, play.Play(2, -1, -1, 1, 1));
    EXPECT_EQ(400, play.GetRangeTime());
    EXPECT_EQ(2, play.GetFrame());

    // The seven state words are copied, not the animation.
    NAnimationSprite copy;
    copy.SetAnimation(&five.animation);
    // The two sprites hold different animations, so the next check can tell whether the pointer
    // was wrongly taken over with the state.
    copy.CopyParameters(play);
    EXPECT_EQ(&five.animation, copy.GetAnimation());
    EXPECT_EQ(play.GetImageIndex(), copy.GetImageIndex());
    EXPECT_EQ(play.GetFrame(), copy.GetFrame());
    EXPECT_EQ(play.GetLoops(), copy.GetLoops());
    EXPECT_EQ(play.GetLoopFrame(), copy.GetLoopFrame());
    EXPECT_EQ(play.GetEndFrame(), copy.GetEndFrame());
    EXPECT_EQ(play.GetRangeTime(), copy.GetRangeTime());
    EXPECT_EQ(play.GetTime(), copy.GetTime());

    copy.SetBasicFlags(0x02);
    // Bit 0x04 is set in the result although the caller passed only 0x02: this sprite keeps that
    // flag on whatever it is given.
    EXPECT_EQ(0x06u, copy.GetBasicFlags());

    // 16.16 positions take the hot spot shifted.
    NAnimationSprite fixed;
    NImageSprite::Parameters fixedParams;
    fixed.GetParameters(fixedParams);
    // The flag has to be in place before SetAnimation, which is where the hot spot is turned into
    // the origin. In 16.16 form 3 becomes 3 << 16, or 196608.
    fixedParams.m_dwFlags |= NImageSprite::flagFixedPoint;
    fixed.SetParameters(fixedParams);
    fixed.SetAnimation(&five.animation);
    fixed.GetParameters(fixedParams);
    EXPECT_EQ(3 << 16, fixedParams.m_xOrigin);
    EXPECT_EQ(5 << 16, fixedParams.m_yOrigin);
    // Releasing the picture forgets the animation.
    fixed.DeleteImage();
    EXPECT_EQ(nullptr, fixed.GetAnimation());
}

// Gives each pixel a value that names its piece and its place in it, under an opaque top byte:
// piece 3 at (6, 2) is 0xFF030602. Each part has one byte, so ids and coordinates must stay below
// 256.
uint32_t Piece(int id, int32_t x, int32_t y)
{
    return 0xFF000000u | uint32_t(id) << 16 | uint32_t(x) << 8 | uint32_t(y);
}

struct Pieces
{
    // Owns the images made by Make and releases them on destruction. The styles and piece sets
    // only borrow the pointers, so this object must outlive their use, and a copy of it would
    // release the same images twice.
    std::vector<NGL_IMAGE_INFO *> images;
    ~Pieces()
    {
        for (NGL_IMAGE_INFO *p : images)
            nglReleaseImageBuffer(p);
    }
    NGL_IMAGE_INFO *Make(int id, int32_t w, int32_t h, uint32_t format = 0x4000001)
    {
        images.push_back(uitest::PatternImage(format, w, h, [id](int32_t x, int32_t y) { return Piece(id, x, y); }));
        return images.back();
    }
};

TEST(LegacyProgressBarSprite, BarsAtEveryPosition)
{
    // Both directions use the same lengths and thicknesses. Only the axes are exchanged, which the
    // piece helper does, so the expected numbers hold for both.
    for (bool horizontal : {true, false})
    {
        SCOPED_TRACE(horizontal);
        Pieces pieces;
        auto piece = [&](int id, int32_t length, int32_t thickness) {
            return horizontal ? pieces.Make(id, length, thickness) : pieces.Make(id, thickness, length);
        };
        NGL_PROGRESS_BAR_STYLE style{};
        style.m_bHorizontal = horizontal ? 1 : 0;
        style.m_nWidth = horizontal ? 60 : 10;
        style.m_nHeight = horizontal ? 10 : 60;
        style.m_xBar = horizontal ? 2 : 1;
        style.m_yBar = horizontal ? 1 : 2;
        style.m_pFrameHead = piece(1, 4, 10);
        style.m_pFrameTail = piece(2, 6, 10);
        style.m_pFrameRepeat = piece(3, 7, 10);
        style.m_pBarHead = piece(4, 2, 6);
        style.m_pBarTail = piece(5, 3, 6);
        style.m_pBarRepeat = piece(6, 5, 8);
        NProgressBarSprite bar;
        ASSERT_EQ(0, bar.CreateBar(style));
        // (60 - 10) / 7 = 7 repeats: 4 + 49 + 6; the bar 2 + 35 + 3.
        const NGL_IMAGE_INFO *frame = bar.GetFrameImage().GetImageInfo();
        const NGL_IMAGE_INFO *barImage = bar.GetBarImage().GetImageInfo();
        EXPECT_EQ(horizontal ? 59 : 10, frame->width);
        EXPECT_EQ(horizontal ? 10 : 59, frame->height);
        // The bar image is as thick as its thickest piece, the repeat with 8, although head and
        // tail are only 6.
        EXPECT_EQ(horizontal ? 40 : 8, barImage->width);
        EXPECT_EQ(horizontal ? 8 : 40, barImage->height);
        // Along the frame: head, repeats, tail.
        auto along = [&](const NGL_IMAGE_INFO *p, int32_t t, int32_t a) {
            return horizontal ? PixelAt(p, t, a) : PixelAt(p, a, t);
        };
        EXPECT_EQ(horizontal ? Piece(1, 3, 0) : Piece(1, 0, 3),
                  horizontal ? PixelAt(frame, 3, 0) : PixelAt(frame, 0, 3));
        EXPECT_EQ(horizontal ? Piece(3, 0, 2) : Piece(3, 2, 0), along(frame, 4, 2));
        // Position 52 is the last pixel of the seventh repeat: (52 - 4) % 7 = 6. The tail starts
        // right after it, at 4 + 49 = 53.
        EXPECT_EQ(horizontal ? Piece(3, 6, 2) : Piece(3, 2, 6), along(frame, 52, 2));
        EXPECT_EQ(horizontal ? Piece(2, 0, 2) : Piece(2, 2, 0), along(frame, 53, 2));
        (void)along;
        for (int32_t pos : {0, 1, 50, 99, 100, 150})
        {
            SCOPED_TRACE(pos);
            bar.SetHScrollPos(pos);
            // The position is set through the horizontal name and read through the vertical one,
            // as both stand for the same value. 150 is cut to the range of 100.
            EXPECT_EQ(pos > 100 ? 100 : pos, bar.GetVScrollPos());
            const NGL_IMAGE_INFO *shown = bar.GetImageInfo();
            const int32_t stored = bar.GetHScrollPos();
            // Horizontal: columns 0 to head + share, inclusive; vertical:
            // rows T to the bottom, T = H - (share + head).
            const int32_t share = stored * (40 - 5) / 100;
            // At position 50 the share is 50 * 35 / 100 = 17, so 2 + 17 + 1 = 20 columns show
            // horizontally and 19 rows vertically. At position 1 the share is 0 and just the head
            // shows, with one more column when horizontal. Position 0 shows nothing and 100 the
            // full 40.
            const int32_t length = stored >= 100 ? 40 : (stored > 0 ? 2 + share + (horizontal ? 1 : 0) : 0);
            for (int32_t a = 0; a < (horizontal ? shown->width : shown->height); ++a)
                for (int32_t t = 0; t < (horizontal ? shown->height : shown->width); ++t)
                {
                    const int32_t x = horizontal ? a : t;
                    const int32_t y = horizontal ? t : a;
                    uint32_t expected = PixelAt(frame, x, y);
                    const int32_t bx = x - style.m_xBar;
                    const int32_t by = y - style.m_yBar;
                    if (bx >= 0 && by >= 0 && bx < barImage->width && by < barImage->height)
                    {
                        const int32_t along2 = horizontal ? bx : by;
                        // A horizontal bar grows from the left and a vertical one from the bottom:
                        // at 50 the vertical bar shows its rows 21 to 39.
                        const bool inBar = horizontal ? along2 < length : along2 >= 40 - length;
                        if (inBar)
                            expected = PixelAt(barImage, bx, by);
                    }
                    ASSERT_EQ(expected, PixelAt(shown, x, y)) << x << "," << y;
                }
        }
        // A range below the position lowers it.
        bar.SetVScrollRange(30);
        EXPECT_EQ(30, bar.GetHScrollPos());
        bar.SetVScrollRange(-4);
        // A negative range counts as 0.
        EXPECT_EQ(0, bar.GetHScrollRange());
    }
}

TEST(LegacyProgressBarSprite, ShortLengthsStylesAndEmptyPieces)
{
    Pieces pieces;
    NGL_PROGRESS_BAR_STYLE style{};
    style.m_bHorizontal = 1;
    // Head and tail together need 8, more than the width of 5, so the division leaves no room for
    // a repeat. One is placed all the same: 4 + 3 + 4 = 11.
    style.m_nWidth = 5;
    style.m_nHeight = 4;
    style.m_pFrameHead = pieces.Make(1, 4, 4);
    style.m_pFrameTail = pieces.Make(2, 4, 4);
    style.m_pFrameRepeat = pieces.Make(3, 3, 4);
    style.m_pBarHead = pieces.Make(4, 1, 2);
    style.m_pBarTail = pieces.Make(5, 1, 2);
    style.m_pBarRepeat = pieces.Make(6, 2, 2);
    NProgressBarSprite bar;
    ASSERT_EQ(0, bar.CreateBar(style));
    EXPECT_EQ(11, bar.GetWidth()); // one repeat at least
    // "bar" without "range": range 0, no bar drawn.
    NDescription root;
    ASSERT_TRUE(uitest::ParseXml("<command><bar pos=\"40\"/></command>", root));
    bar.LoadStyle(root.GetContentAt(0));
    EXPECT_EQ(0, bar.GetVScrollRange());
    EXPECT_EQ(0, bar.GetVScrollPos());
    // A missing piece, and pieces of no length or thickness.
    NGL_PROGRESS_BAR_STYLE missing = style;
    // Each refused style is a copy of the valid one with a single change, so the result of 1 can
    // have only that cause.
    missing.m_pBarTail = nullptr;
    EXPECT_EQ(1, bar.CreateBar(missing));
    // This copies the image's description but shares its pixels. Pieces does not list the copy, so
    // the pixels are still released once, through the original.
    NGL_IMAGE_INFO hollow = *style.m_pFrameRepeat;
    // In a horizontal bar the width of the repeat is its length, by which the free space is
    // divided, so 0 cannot be allowed.
    hollow.width = 0;
    NGL_PROGRESS_BAR_STYLE zero = style;
    zero.m_pFrameRepeat = &hollow;
    EXPECT_EQ(1, bar.CreateBar(zero));
    NGL_IMAGE_INFO flat = *style.m_pBarRepeat;
    flat.height = 0;
    // Start again from the valid style; otherwise the hollow frame repeat would cause the refusal
    // and hide the check of the flat bar piece.
    zero = style;
    zero.m_pBarRepeat = &flat;
    EXPECT_EQ(1, bar.CreateBar(zero));
}

TEST(LegacyStaticFrameSprite, FramesPartsAndEmptyPieces)
{
    // Without corners the margins must stay the same, since the edge pieces have the same widths
    // and heights.
    for (bool corners : {true, false})
    {
        for (uint32_t format : {0x4000001u, 1u})
        {
            Pieces pieces;
            NGL_FRAME_PIECES set{};
            // Width and height of the pieces, row by row: the columns are 2, 5 and 4 wide, the
            // rows 3, 6 and 1 high. The margins are thus 2 + 4 = 6 across and 3 + 1 = 4 down.
            const int32_t sizes[9][2] = {{2, 3}, {5, 3}, {4, 3}, {2, 6}, {5, 6}, {4, 6}, {2, 1}, {5, 1}, {4, 1}};
            for (int i = 0; i < 9; ++i)
                if (corners || (i != 0 && i != 2 && i != 6 && i != 8))
                    set.m_pPiece[i] = pieces.Make(i + 1, sizes[i][0], sizes[i][1], i == 4 ? format : 1u);
            // 3 x 3 is smaller than the margins, so no tile fits and the picture is 6 x 4. 200 x
            // 120 gives 38 by 19 tiles and a picture of 196 x 118; 31 x 17 gives 5 by 2 tiles and
            // 31 x 16. Only whole tiles are used, so the picture can be smaller than asked.
            for (auto size : {std::pair<int32_t, int32_t>{3, 3}, {200, 120}, {31, 17}})
            {
                SCOPED_TRACE(size.first);
                NStaticFrameSprite frame;
                ASSERT_EQ(0, frame.CreateFrame(set, size.first, size.second));
                const int32_t tilesX = std::max(0, (size.first - 6) / 5);
                const int32_t tilesY = std::max(0, (size.second - 4) / 6);
                EXPECT_EQ(tilesX, frame.GetTilesX());
                EXPECT_EQ(tilesY, frame.GetTilesY());
                const NGL_IMAGE_INFO *p = frame.GetImageInfo();
                ASSERT_NE(nullptr, p);
                EXPECT_EQ(6 + tilesX * 5, p->width);
                EXPECT_EQ(4 + tilesY * 6, p->height);
                // The centre is the one piece whose format varies here, and the picture takes its
                // format from it.
                EXPECT_EQ(format == 1u ? 1u : 0x4000001u, p->format);
                for (int32_t y = 0; y < p->height; ++y)
                    for (int32_t x = 0; x < p->width; ++x)
                    {
                        const int32_t column = x < 2 ? 0 : (x < 2 + tilesX * 5 ? 1 : 2);
                        // Rows are numbered 0, 3 and 6, so that row plus column is the index of
                        // the piece, from 0 to 8.
                        const int32_t row = y < 3 ? 0 : (y < 3 + tilesY * 6 ? 3 : 6);
                        const int part = row + column;
                        // The part is found from the position alone: a missing corner is still
                        // reported under its own number.
                        ASSERT_EQ(part, frame.HitPart(x, y));
                        // Tiles repeat from the inner edge of the left margin, so x = 13 is column
                        // (13 - 2) % 5 = 1 of its tile. The right piece starts after the last
                        // whole tile.
                        const int32_t px = column == 0 ? x : (column == 1 ? (x - 2) % 5 : x - 2 - tilesX * 5);
                        const int32_t py = row == 0 ? y : (row == 3 ? (y - 3) % 6 : y - 3 - tilesY * 6);
                        const bool present = set.m_pPiece[part] != nullptr;
                        const uint32_t expected = present ? Piece(part + 1, px, py) : 0u;
                        // A missing corner leaves zeros. The top byte is masked out, so only the
                        // three bytes for piece, x and y are compared in both formats.
                        ASSERT_EQ(expected & 0xFFFFFF, PixelAt(p, x, y) & 0xFFFFFF) << x << "," << y;
                    }
                // 9, one past the last part, means outside the frame. The right and lower limits
                // are exclusive, so the width and the height themselves are already outside.
                EXPECT_EQ(9, frame.HitPart(-1, 0));
                EXPECT_EQ(9, frame.HitPart(p->width, 0));
                EXPECT_EQ(9, frame.HitPart(0, p->height));
            }
        }
    }
    // No centre, or a centre of no width: refused.
    Pieces pieces;
    NGL_FRAME_PIECES set{};
    // A corner alone is not enough, as the centre is the one piece that must be present.
    set.m_pPiece[0] = pieces.Make(1, 2, 2);
    NStaticFrameSprite frame;
    EXPECT_EQ(1, frame.CreateFrame(set, 10, 10));
    NGL_IMAGE_INFO hollow = *pieces.Make(5, 3, 3);
    hollow.width = 0;
    set.m_pPiece[4] = &hollow;
    EXPECT_EQ(1, frame.CreateFrame(set, 10, 10));
    // After refused calls there is no frame, so even the first pixel counts as outside.
    EXPECT_EQ(9, frame.HitPart(0, 0));
}

} // namespace
