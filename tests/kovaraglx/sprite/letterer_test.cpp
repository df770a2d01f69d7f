// The letterer: line breaking, prohibition, hyphenation, tabs, alignment and
// justification with a font of fixed metrics, then decoration, combining and
// drawing against the Python model of the decoration rules.
#include "common/kovaraglx/sprite/kglx_letterer.h"

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "tests/kovaraglx/sprite/letterer_fake_font.h"
#include "tests/kovaraglx/sprite/letterer_reference.h"
#include "tests/threed/support/recording_render_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace KovaraGL;
using kglx_test::FakeFont;

namespace {

// Records the draws a letterer makes.
class DrawCapture : public threed_test::RecordingRenderContext
{
public:
    struct Draw
    {
        uint64_t nFlags;
        int32_t x;
        int32_t y;
        int32_t width;
        KGLImageObject *pImage;
    };
    std::vector<Draw> m_draws;

    int DrawImage(const KGLPaintParam &param, KGLImageObject *pImage, const KGLImageRect *) override
    {
        m_draws.push_back({param.nFlags, param.ptPaint.x, param.ptPaint.y, pImage->GetWidth(), pImage});
        return 0;
    }
};

// A context over the rectangle with no prohibition and no hyphenation
// unless a case asks for them.
KGLLetteringContext Context(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    KGLLetteringContext c;
    c.rectWritable = KGLRect(left, top, right, bottom);
    c.ptCursor = KGLPoint(left, top);
    c.minHyphening = 0;
    c.strProhibition = nullptr;
    return c;
}

std::wstring Codes(const KGLLetterer &letterer, uint32_t iFirst = 0, uint32_t nEnd = 0xFFFFFFFF)
{
    std::wstring s;
    for (uint32_t i = iFirst; i < letterer.GetGlyphCount() && i < nEnd; ++i)
        s += (wchar_t)letterer.GetGlyph(i).code;
    return s;
}

// The indices of the glyphs that begin a line (their cell top changes).
std::vector<uint32_t> LineStarts(const KGLLetterer &letterer, bool bVertical = false)
{
    std::vector<uint32_t> starts;
    for (uint32_t i = 0; i < letterer.GetGlyphCount(); ++i)
    {
        const KGLLetterer::Glyph &g = letterer.GetGlyph(i);
        const KGLLetterer::Glyph *pPrev = i != 0 ? &letterer.GetGlyph(i - 1) : nullptr;
        if (pPrev == nullptr || (bVertical ? pPrev->xCell != g.xCell : pPrev->yCell != g.yCell))
            starts.push_back(i);
    }
    return starts;
}

std::vector<int32_t> CellsX(const KGLLetterer &letterer, uint32_t iFirst, uint32_t nEnd)
{
    std::vector<int32_t> x;
    for (uint32_t i = iFirst; i < nEnd; ++i)
        x.push_back(letterer.GetGlyph(i).xCell);
    return x;
}

TEST(LettererLayout, EmptyTextAndBlanks)
{
    FakeFont font;
    KGLLetterer letterer;
    KGLLetteringContext c = Context(0, 0, 99, 99);
    c.ptCursor = KGLPoint(7, 9);
    EXPECT_EQ(0u, letterer.Layout(&font, c, nullptr));
    EXPECT_EQ(0u, letterer.Layout(&font, c, L""));
    EXPECT_EQ(0u, letterer.GetGlyphCount());
    EXPECT_EQ(7, c.ptCursor.x);
    EXPECT_EQ(9, c.ptCursor.y);
    EXPECT_EQ(0, font.m_nDrawCalls);

    // Blanks, the ideographic space and controls measure but get no image.
    EXPECT_EQ(4u, letterer.Layout(&font, c, L"  \x3000 "));
    ASSERT_EQ(4u, letterer.GetGlyphCount());
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(nullptr, letterer.GetGlyph(i).pImage) << i;
    EXPECT_EQ(7 + 10 + 10 + 20 + 10, c.ptCursor.x);
    EXPECT_EQ(1, letterer.Combine());
    EXPECT_EQ(0u, letterer.GetGlyphCount());

    // A character the font cannot supply: no image, no advance, the layout
    // goes on.
    font.m_nMissing = 'b';
    KGLLetteringContext d = Context(0, 0, 99, 99);
    EXPECT_EQ(3u, letterer.Layout(&font, d, L"abc"));
    EXPECT_EQ(nullptr, letterer.GetGlyph(1).pImage);
    EXPECT_EQ(0, letterer.GetGlyph(1).xAdvance);
    EXPECT_EQ(10, letterer.GetGlyph(2).xCell);
}

TEST(LettererLayout, SecondLayoutContinuesTheLine)
{
    FakeFont font;
    KGLLetterer letterer;
    KGLLetteringContext c = Context(5, 0, 199, 99);
    EXPECT_EQ(2u, letterer.Layout(&font, c, L"ab"));
    EXPECT_EQ(25, c.ptCursor.x);
    EXPECT_EQ(0, c.ptCursor.y);
    EXPECT_EQ(2u, letterer.Layout(&font, c, L"cあ"));
    EXPECT_EQ((std::vector<int32_t>{5, 15, 25, 35}), CellsX(letterer, 0, 4));
    EXPECT_EQ(55, c.ptCursor.x);
    // The image offset is the font's box; the cell the line's top.
    EXPECT_EQ(1, letterer.GetGlyph(3).xImage);
    EXPECT_EQ(3, letterer.GetGlyph(3).yImage);
    EXPECT_EQ(0, letterer.GetGlyph(3).yCell);
    // A line feed ends the line: the cursor goes to the next line's start.
    EXPECT_EQ(1u, letterer.Layout(&font, c, L"\n"));
    EXPECT_EQ(5, c.ptCursor.x);
    EXPECT_EQ(20, c.ptCursor.y);
}

struct AlignmentCase
{
    const char *name;
    const wchar_t *text;
    int32_t right;
    uint16_t typeAlignment;
    // The glyph indices that begin lines and the cells of line 1 and of the
    // last line.
    std::vector<uint32_t> starts;
    std::vector<int32_t> firstLine;
    std::vector<int32_t> lastLine;
};

TEST(LettererLayout, WrappedLinesAreJustifiedOthersAligned)
{
    const AlignmentCase cases[] = {
        // 9 characters fit in 100 pixels; the tenth ('b') takes the word
        // back to the blank; the wrapped line spreads 30 spare pixels over
        // 6 gaps, the last line keeps the alignment.
        {"left", L"abc abc abc abc", 99, 0, {0, 7}, {0, 15, 30, 45, 60, 75, 90}, {0, 10, 20, 30, 40, 50, 60, 70}},
        {"right", L"abc abc abc abc", 99, 1, {0, 7}, {0, 15, 30, 45, 60, 75, 90}, {19, 29, 39, 49, 59, 69, 79, 89}},
        // 33 spare pixels over 6 gaps: 5, 6, 5, 6, 5, 6.
        {"uneven spread",
         L"abc abc abc abc",
         102,
         0,
         {0, 7},
         {0, 15, 31, 46, 62, 77, 93},
         {0, 10, 20, 30, 40, 50, 60, 70}},
        // A line ended by a line feed is centred: (99 - 0 - 20 + 1) / 2.
        {"centre", L"ab\ncd", 99, 2, {0, 3}, {40, 50, 60}, {40, 50}},
        // Alignment 3 spreads a line ended by a line feed too.
        {"justified last line", L"ab\ncd", 99, 3, {0, 3}, {0, 50, 100}, {0, 90}},
    };
    for (const AlignmentCase &t : cases)
    {
        SCOPED_TRACE(t.name);
        FakeFont font;
        KGLLetterer letterer;
        KGLLetteringContext c = Context(0, 0, t.right, 199);
        c.typeAlignment = t.typeAlignment;
        c.minHyphening = 7;
        EXPECT_EQ((uint32_t)std::wstring(t.text).size(), letterer.Layout(&font, c, t.text));
        EXPECT_EQ(t.text, Codes(letterer));
        const std::vector<uint32_t> starts = LineStarts(letterer);
        EXPECT_EQ(t.starts, starts);
        ASSERT_EQ(2u, starts.size());
        EXPECT_EQ(t.firstLine, CellsX(letterer, 0, starts[1]));
        EXPECT_EQ(t.lastLine, CellsX(letterer, starts[1], letterer.GetGlyphCount()));
        EXPECT_EQ(20, letterer.GetGlyph(starts[1]).yCell);
    }
}

TEST(LettererLayout, JustificationGapsAddUpToTheExtra)
{
    for (int32_t right : {99, 100, 101, 105, 113, 150})
    {
        SCOPED_TRACE(right);
        FakeFont font;
        KGLLetterer letterer;
        KGLLetteringContext c = Context(0, 0, right, 199);
        c.pitchLine = 20;
        ASSERT_EQ(20u, letterer.Layout(&font, c, L"あいうえおかきくけこさしすせそたちつてと"));
        const std::vector<uint32_t> starts = LineStarts(letterer);
        ASSERT_GE(starts.size(), 2u);
        // Every wrapped line ends exactly at the right edge.
        for (size_t k = 0; k + 1 < starts.size(); ++k)
        {
            const KGLLetterer::Glyph &last = letterer.GetGlyph(starts[k + 1] - 1);
            EXPECT_EQ(right + 1, last.xCell + last.xAdvance) << "line " << k;
        }
    }
}

TEST(LettererLayout, FixedPitchAndTheLineShift)
{
    FakeFont font;
    KGLLetterer letterer;
    KGLLetteringContext c = Context(0, 0, 99, 199);
    c.pitchChar = 12;
    c.pitchLine = 30;
    EXPECT_EQ(12u, letterer.Layout(&font, c, L"abcdefghijkl"));
    // 12 x 8 = 96 fits 8; no spread on the wrapped line.
    EXPECT_EQ((std::vector<uint32_t>{0, 8}), LineStarts(letterer));
    EXPECT_EQ((std::vector<int32_t>{0, 12, 24, 36, 48, 60, 72, 84}), CellsX(letterer, 0, 8));
    // s = 30 - (30 >> 2) = 23 (no cell height counts with a fixed pitch).
    EXPECT_EQ(3 + 23, letterer.GetGlyph(0).yImage);
    EXPECT_EQ(30, letterer.GetGlyph(8).yCell);

    // With the glyphs' own advances the spare height is 30 - 20.
    KGLLetterer own;
    KGLLetteringContext d = Context(0, 0, 99, 199);
    d.pitchLine = 30;
    own.Layout(&font, d, L"a");
    EXPECT_EQ(3 + 8, own.GetGlyph(0).yImage);
}

TEST(LettererLayout, NoRoomEndsTheLayout)
{
    // Narrower than one character: every line ends empty until the
    // rectangle's bottom is passed.
    FakeFont font;
    KGLLetterer letterer;
    KGLLetteringContext c = Context(0, 0, 5, 99);
    EXPECT_EQ(0u, letterer.Layout(&font, c, L"abc"));
    EXPECT_EQ(0u, letterer.GetGlyphCount());
    // The pen stops on the first line past the bottom: 120 - 1 > 99.
    EXPECT_EQ(120, c.ptCursor.y);
    // So it does in a rectangle of two thousand million lines, at once.
    KGLLetteringContext tall = Context(0, 0, 5, 2000000000);
    tall.pitchLine = 1;
    EXPECT_EQ(0u, letterer.Layout(&font, tall, L"abc"));
    EXPECT_EQ(2000000001, tall.ptCursor.y);
    KGLLetteringContext wide = Context(0, 0, 2000000000, 5);
    wide.flagVertical = 1;
    wide.pitchLine = 3;
    wide.ptCursor = KGLPoint(2000000000, 0);
    EXPECT_EQ(0u, letterer.Layout(&font, wide, L"abc"));
    // Columns 3 apart from 2000000000: the first with x + 3 < 0.
    EXPECT_EQ(-4, wide.ptCursor.x);

    // Glyphs without height and no line pitch: the empty line would not
    // move the pen.
    FakeFont flat;
    flat.m_nHeight = 0;
    KGLLetteringContext d = Context(0, 0, 5, 99);
    EXPECT_EQ(0u, letterer.Layout(&flat, d, L"abc"));
    EXPECT_EQ(0u, letterer.GetGlyphCount());
    EXPECT_EQ(0, d.ptCursor.y);

    // A rectangle that holds two lines: the count laid out, the rest dropped.
    KGLLetteringContext e = Context(0, 0, 30, 39);
    e.pitchLine = 20;
    EXPECT_EQ(6u, letterer.Layout(&font, e, L"abcdefghi"));
    EXPECT_EQ(L"abcdef", Codes(letterer));
}

TEST(LettererLayout, HyphenationMovesShortWordsAndSplitsLongOnes)
{
    FakeFont font;
    {
        // The fifth letter of "hello" does not fit: the word goes to the
        // next line with the blank before it.
        KGLLetterer letterer;
        KGLLetteringContext c = Context(0, 0, 75, 199);
        c.minHyphening = 7;
        EXPECT_EQ(8u, letterer.Layout(&font, c, L"ab hello"));
        EXPECT_EQ(L"ab hello", Codes(letterer));
        EXPECT_EQ((std::vector<uint32_t>{0, 2}), LineStarts(letterer));
    }
    {
        // Seven letters before the one that does not fit: a hyphen ends
        // the line; it does not fit after the ninth letter, so it takes
        // its place and that letter moves on.
        KGLLetterer letterer;
        KGLLetteringContext c = Context(0, 0, 99, 199);
        c.minHyphening = 7;
        EXPECT_EQ(10u, letterer.Layout(&font, c, L"helloworld"));
        EXPECT_EQ(L"hellowor-ld", Codes(letterer));
        EXPECT_EQ((std::vector<uint32_t>{0, 9}), LineStarts(letterer));
        std::wstring letters;
        for (wchar_t ch : Codes(letterer))
            if (ch != L'-')
                letters += ch;
        EXPECT_EQ(L"helloworld", letters);
        // Where the (narrower) hyphen fits it follows the last letter that
        // does.
        font.m_nHyphen = 4;
        KGLLetterer wide;
        KGLLetteringContext d = Context(0, 0, 109, 199);
        d.minHyphening = 7;
        EXPECT_EQ(14u, wide.Layout(&font, d, L"helloworldabcd"));
        EXPECT_EQ(L"helloworld-abcd", Codes(wide));
    }
    {
        // Hyphenation off: the letter itself begins the next line.
        KGLLetterer letterer;
        KGLLetteringContext c = Context(0, 0, 99, 199);
        letterer.Layout(&font, c, L"helloworld");
        EXPECT_EQ((std::vector<uint32_t>{0, 9}), LineStarts(letterer));
        EXPECT_EQ(L"helloworld", Codes(letterer));
    }
}

TEST(LettererLayout, TabsAdvanceToTheNextStopFromTheLeftEdge)
{
    struct TabCase
    {
        int32_t left;
        int32_t pitchTab;
        int32_t pitchChar;
        int32_t stop;
    } cases[] = {
        // d = 30 from the edge: 64 - 30 = 34 (the stop at 64).
        {0, 0, 0, 64},
        {100, 0, 0, 64},
        {-7, 0, 0, 64},
        // t = 24: 24 - 6 = 18.
        {100, 24, 0, 48},
        // t = 4 x (pitchChar + offsetChar) = 48 with pitch 12: d = 36.
        {-7, 0, 12, 48},
    };
    for (const TabCase &t : cases)
    {
        SCOPED_TRACE(t.left);
        FakeFont font;
        KGLLetterer letterer;
        KGLLetteringContext c = Context(t.left, 0, t.left + 199, 99);
        c.pitchTab = t.pitchTab;
        c.pitchChar = t.pitchChar;
        EXPECT_EQ(5u, letterer.Layout(&font, c, L"abc\tx"));
        const int32_t d = t.pitchChar != 0 ? 3 * t.pitchChar : 30;
        const int32_t tab = (t.pitchTab != 0 ? t.pitchTab : t.pitchChar != 0 ? 4 * t.pitchChar : 64);
        EXPECT_EQ(tab - d % tab, letterer.GetGlyph(3).xAdvance);
        if (t.pitchChar == 0)
        {
            EXPECT_EQ(t.left + t.stop, letterer.GetGlyph(4).xCell);
        }
    }
}

TEST(LettererLayout, ProhibitionLookBackIsLimited)
{
    struct ProhibitionCase
    {
        const wchar_t *text;
        int32_t right;
        uint32_t maxProhibition;
        // The first glyph of line 2.
        uint32_t secondLine;
    } cases[] = {
        // The full stop does not fit: the character before it moves along.
        {L"あいう。", 79, 3, 2},
        // Two commas before the stop are passed; the third would be the
        // third look-back step.
        {L"あいうえ、、、。", 159, 3, 4},
        {L"あいうえ、、、。", 159, 10, 3},
        // Without a limit the look-back stops one after the line start.
        {L"、、、、、、、。", 159, 10, 1},
    };
    for (const ProhibitionCase &t : cases)
    {
        SCOPED_TRACE(t.maxProhibition);
        FakeFont font;
        KGLLetterer letterer;
        KGLLetteringContext c = Context(0, 0, t.right, 199);
        c.strProhibition = KGLLetteringContext::m_pwszDefaultProhibition;
        c.maxProhibition = t.maxProhibition;
        EXPECT_EQ((uint32_t)std::wstring(t.text).size(), letterer.Layout(&font, c, t.text));
        EXPECT_EQ(t.text, Codes(letterer));
        const std::vector<uint32_t> starts = LineStarts(letterer);
        ASSERT_EQ(2u, starts.size());
        EXPECT_EQ(t.secondLine, starts[1]);
    }
    // A prohibited character that begins a line and does not fit has no
    // character of its line before it: the line feed that ended the line
    // before stays there.
    {
        FakeFont font;
        KGLLetterer letterer;
        KGLLetteringContext c = Context(0, 0, 15, 99);
        c.strProhibition = KGLLetteringContext::m_pwszDefaultProhibition;
        EXPECT_EQ(3u, letterer.Layout(&font, c, L"ab\n。"));
        EXPECT_EQ(L"ab\n", Codes(letterer));
        EXPECT_EQ(20, letterer.GetGlyph(2).yCell);
    }
    // An empty set turns the rule off.
    FakeFont font;
    KGLLetterer letterer;
    KGLLetteringContext c = Context(0, 0, 79, 199);
    c.strProhibition = L"";
    letterer.Layout(&font, c, L"あいう。");
    EXPECT_EQ(3u, LineStarts(letterer)[1]);
}

TEST(LettererLayout, SpaceBetweenNarrowAndWide)
{
    FakeFont font;
    KGLLetterer letterer;
    KGLLetteringContext c = Context(0, 0, 199, 99);
    c.spaceNarrowToWide = 3;
    c.spaceWideToNarrow = 5;
    EXPECT_EQ(5u, letterer.Layout(&font, c, L"aあb c"));
    // a grows by 3 before the wide one, あ by 5 before b; a blank is not
    // printable, so nothing grows before or after it.
    EXPECT_EQ((std::vector<int32_t>{0, 13, 38, 48, 58}), CellsX(letterer, 0, 5));
    EXPECT_EQ(13, letterer.GetGlyph(0).xAdvance);
    EXPECT_EQ(25, letterer.GetGlyph(1).xAdvance);
}

TEST(LettererLayout, VerticalWritingMirrorsTheHorizontalRules)
{
    FakeFont font;
    {
        // Columns of 5 cells of 20 run top to bottom and follow each other
        // right to left by the widest advance (10).
        KGLLetterer letterer;
        KGLLetteringContext c = Context(0, 0, 199, 100);
        c.flagVertical = 1;
        c.ptCursor = KGLPoint(180, 0);
        EXPECT_EQ(7u, letterer.Layout(&font, c, L"abcdefg"));
        const std::vector<uint32_t> starts = LineStarts(letterer, true);
        EXPECT_EQ((std::vector<uint32_t>{0, 5}), starts);
        // The wrapped column spreads its one spare pixel into the last gap.
        for (uint32_t i = 0; i < 5; ++i)
        {
            EXPECT_EQ(180, letterer.GetGlyph(i).xCell);
            EXPECT_EQ((int32_t)(20 * i + (i == 4 ? 1 : 0)), letterer.GetGlyph(i).yCell);
        }
        EXPECT_EQ(170, letterer.GetGlyph(5).xCell);
        EXPECT_EQ(0, letterer.GetGlyph(5).yCell);
        EXPECT_EQ(40, c.ptCursor.y);
        // No shift across the line in vertical writing.
        EXPECT_EQ(3, letterer.GetGlyph(0).yImage);
    }
    {
        // Bottom alignment of a column ended by a line feed; a tab from the
        // top edge; a wrapped column is justified to the bottom.
        KGLLetterer letterer;
        KGLLetteringContext c = Context(0, 10, 199, 109);
        c.flagVertical = 1;
        c.typeAlignment = 1;
        c.ptCursor = KGLPoint(150, 10);
        EXPECT_EQ(3u, letterer.Layout(&font, c, L"ab\n"));
        EXPECT_EQ(109 - 40, letterer.GetGlyph(0).yCell);
        EXPECT_EQ(140, c.ptCursor.x);
        EXPECT_EQ(10, c.ptCursor.y);
        EXPECT_EQ(2u, letterer.Layout(&font, c, L"a\t"));
        EXPECT_EQ(64 - 20, letterer.GetGlyph(4).yAdvance);
        KGLLetterer wrapped;
        KGLLetteringContext d = Context(0, 0, 199, 109);
        d.flagVertical = 1;
        d.ptCursor = KGLPoint(150, 0);
        wrapped.Layout(&font, d, L"abcdefg");
        const KGLLetterer::Glyph &last = wrapped.GetGlyph(4);
        EXPECT_EQ(110, last.yCell + last.yAdvance);
    }
}

// Decoration ------------------------------------------------------------------

// A glyph holding the reference coverage image.
KGLLetterer::Glyph CoverageGlyph()
{
    KGLImageInfo info;
    info.format = formatGray;
    info.depth = 8;
    info.width = letterer_reference::kCoverageWidth;
    info.height = letterer_reference::kCoverageHeight;
    info.pitchPixel = 1;
    info.pitchLine = info.width;
    KGLImageBuffer *pImage = kglCreateImageBuffer(&info, 0, 0);
    EXPECT_NE(nullptr, pImage);
    for (int32_t y = 0; y < info.height; ++y)
        for (int32_t x = 0; x < info.width; ++x)
            pImage->ptrBuffer[y * pImage->pitchLine + x] = letterer_reference::kCoverage[y * info.width + x];
    KGLLetterer::Glyph glyph;
    KGLLetterer::ClearGlyph(glyph);
    glyph.pImage = pImage;
    glyph.xImage = 2;
    glyph.yImage = 3;
    return glyph;
}

std::vector<uint32_t> Pixels(const KGLImageBuffer *pImage)
{
    std::vector<uint32_t> pixels;
    for (int32_t y = 0; y < pImage->height; ++y)
        for (int32_t x = 0; x < pImage->width; ++x)
            pixels.push_back(*reinterpret_cast<const uint32_t *>(pImage->ptrBuffer + y * pImage->pitchLine + 4 * x));
    return pixels;
}

// Every byte of an image's rows, the padding past its pixels included.
std::vector<uint8_t> RowBytes(const KGLImageBuffer *pImage)
{
    return std::vector<uint8_t>(pImage->ptrBuffer, pImage->ptrBuffer + pImage->height * pImage->pitchLine);
}

// A letterer whose hook only calls the letterer's own: it takes every step
// of decoration and combining as written, without the letterer's own
// shortcuts.
class HookedLetterer : public KGLLetterer
{
public:
    void FillShadow(const Decoration &decoration, KGLImageBuffer *pImage, void *p1, void *p2) override
    {
        KGLLetterer::FillShadow(decoration, pImage, p1, p2);
    }
};

TEST(LettererDecoration, MatchesThePythonModel)
{
    for (const letterer_reference::DecorationCase &t : letterer_reference::kDecorationCases)
    {
        SCOPED_TRACE(t.name);
        KGLLetterer::Decoration d;
        d.nFlags = t.nFlags;
        d.rgbaBody = t.rgbaBody;
        d.widthBorder = t.widthBorder;
        d.rgbaBorder = t.rgbaBorder;
        d.rgbaShadow = t.rgbaShadow;
        d.ptShadow = KGLPoint(t.xShadow, t.yShadow);
        d.widthBorder2 = t.widthBorder2;
        d.rgbaBorder2 = t.rgbaBorder2;
        d.pGradient = t.countGradient != 0 ? letterer_reference::kGradient : nullptr;
        d.countGradient = t.countGradient;
        d.lengthGradient = t.lengthGradient;
        KGLLetterer letterer;
        KGLLetterer::Glyph glyph = CoverageGlyph();
        letterer.DecorateGlyph(d, glyph);
        ASSERT_NE(nullptr, glyph.pImage);
        EXPECT_EQ((uint32_t)formatARGB, glyph.pImage->format);
        EXPECT_EQ(t.width, glyph.pImage->width);
        EXPECT_EQ(t.height, glyph.pImage->height);
        // The image offset stays where the undecorated glyph had it.
        EXPECT_EQ(2, glyph.xImage);
        EXPECT_EQ(3, glyph.yImage);
        const std::vector<uint32_t> expected(t.pixels, t.pixels + t.width * t.height);
        EXPECT_EQ(expected, Pixels(glyph.pImage));
        KGLLetterer::ReleaseGlyph(glyph);
    }
}

TEST(LettererDecoration, WhiteWithoutFlagsLeavesTheGlyph)
{
    KGLLetterer letterer;
    KGLLetterer::Glyph glyph = CoverageGlyph();
    KGLLetterer::Decoration white;
    white.rgbaBody = 0xFFFFFFFF;
    letterer.DecorateGlyph(white, glyph);
    // Converted to colour only: premultiplied white of the coverage.
    const std::vector<uint32_t> pixels = Pixels(glyph.pImage);
    for (size_t i = 0; i < pixels.size(); ++i)
        EXPECT_EQ(letterer_reference::kCoverage[i] * 0x01010101u, pixels[i]) << i;
    KGLLetterer::ReleaseGlyph(glyph);
}

// A class's own colour conversion is the one its decoration uses, also for
// a border and shadow (which the letterer itself converts in work storage).
TEST(LettererDecoration, DecorationUsesAnOverriddenColourConversion)
{
    class InvertingLetterer : public KGLLetterer
    {
    public:
        int m_nConversions = 0;
        void ConvertToColor(Glyph &glyph) override
        {
            ++m_nConversions;
            KGLImageBuffer *pGray = glyph.pImage;
            for (int32_t y = 0; y < pGray->height; ++y)
                for (int32_t x = 0; x < pGray->width; ++x)
                    pGray->ptrBuffer[y * pGray->pitchLine + x] ^= 0xFF;
            KGLLetterer::ConvertToColor(glyph);
        }
    };
    KGLLetterer::Decoration d;
    d.nFlags = KGLLetterer::Decoration::flagBorder | KGLLetterer::Decoration::flagShadow;
    d.widthBorder = 1;
    d.rgbaBorder = 0xFF000080;
    d.rgbaShadow = 0x80000000;
    d.ptShadow = KGLPoint(1, 1);
    // The plain letterer given the inverted coverage decorates the same.
    KGLLetterer plain;
    KGLLetterer::Glyph expected = CoverageGlyph();
    for (int32_t i = 0; i < expected.pImage->height * expected.pImage->pitchLine; ++i)
        expected.pImage->ptrBuffer[i] ^= 0xFF;
    plain.DecorateGlyph(d, expected);
    InvertingLetterer inverting;
    KGLLetterer::Glyph glyph = CoverageGlyph();
    inverting.DecorateGlyph(d, glyph);
    EXPECT_EQ(1, inverting.m_nConversions);
    ASSERT_NE(nullptr, glyph.pImage);
    EXPECT_EQ(Pixels(expected.pImage), Pixels(glyph.pImage));
    KGLLetterer::ReleaseGlyph(expected);
    KGLLetterer::ReleaseGlyph(glyph);
}

// The letterer composes its own decoration in work storage with the border
// images taking turns; a class with a hook of its own takes every step as
// written.  Both give the same words for glyphs of many sizes (rows of 1 to
// 5 pixels past a group of four, work images on the stack and on the heap)
// with borders of 0 to 3, outer borders, shadows inside, beyond and on
// every side of the glyph, and gradients.
TEST(LettererDecoration, OwnCompositionMatchesTheStepsAHookedClassTakes)
{
    struct Size
    {
        int32_t width;
        int32_t height;
    };
    const Size sizes[] = {{1, 1}, {3, 2}, {4, 4}, {5, 7}, {6, 9}, {9, 3}, {17, 16}, {2, 30}, {70, 61}};
    const int32_t shadows[][2] = {{2, 2}, {0, 0}, {-3, 1}, {5, -2}, {1, -4}, {40, 3}};
    const uint32_t flags[] = {
        KGLTextDecoration::flagBorder,
        KGLTextDecoration::flagShadow,
        KGLTextDecoration::flagBorder | KGLTextDecoration::flagShadow,
        KGLTextDecoration::flagBorder | KGLTextDecoration::flagBorder2,
        KGLTextDecoration::flagBorder | KGLTextDecoration::flagBorder2 | KGLTextDecoration::flagShadow,
        KGLTextDecoration::flagGradient | KGLTextDecoration::flagBorder | KGLTextDecoration::flagShadow,
        KGLTextDecoration::flagGradient,
    };
    uint32_t seed = 163;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    int nCases = 0;
    for (const Size &size : sizes)
        for (uint32_t nFlags : flags)
            for (int32_t nBorder = 0; nBorder <= 3; ++nBorder)
                for (const auto &shadow : shadows)
                {
                    const bool bShadow = (nFlags & KGLTextDecoration::flagShadow) != 0;
                    const bool bBorder = (nFlags & KGLTextDecoration::flagBorder) != 0;
                    if ((!bShadow && &shadow != &shadows[0]) || (!bBorder && nBorder != 0))
                        continue;
                    KGLLetterer::Decoration d;
                    d.nFlags = nFlags;
                    d.rgbaBody = 0xFF000000u | next() << 8 | next();
                    d.widthBorder = nBorder;
                    d.rgbaBorder = 0xC0000000u | (next() & 0x3F) << 16 | (next() & 0x3F);
                    d.widthBorder2 = (int32_t)(next() % 3);
                    d.rgbaBorder2 = 0x80402010u;
                    d.rgbaShadow = 0x80000000u | (next() & 0x7F);
                    d.ptShadow = KGLPoint(shadow[0], shadow[1]);
                    d.pGradient = letterer_reference::kGradient;
                    d.countGradient = 3;
                    d.lengthGradient = next() % 2 != 0 ? 5 : 0;
                    KGLLetterer::Glyph glyphs[2];
                    for (KGLLetterer::Glyph &glyph : glyphs)
                    {
                        KGLImageInfo info;
                        info.format = formatGray;
                        info.depth = 8;
                        info.width = size.width;
                        info.height = size.height;
                        info.pitchPixel = 1;
                        info.pitchLine = size.width;
                        KGLLetterer::ClearGlyph(glyph);
                        glyph.pImage = kglCreateImageBuffer(&info, 0, 0);
                        ASSERT_NE(nullptr, glyph.pImage);
                    }
                    // Coverage with clear and full pixels among the rest.
                    for (int32_t y = 0; y < size.height; ++y)
                        for (int32_t x = 0; x < size.width; ++x)
                        {
                            const uint32_t r = next() % 4;
                            const uint8_t v = r == 0 ? 0 : r == 1 ? 255 : (uint8_t)next();
                            for (KGLLetterer::Glyph &glyph : glyphs)
                                glyph.pImage->ptrBuffer[y * glyph.pImage->pitchLine + x] = v;
                        }
                    KGLLetterer own;
                    HookedLetterer hooked;
                    own.DecorateGlyph(d, glyphs[0]);
                    hooked.DecorateGlyph(d, glyphs[1]);
                    ASSERT_NE(nullptr, glyphs[0].pImage);
                    ASSERT_NE(nullptr, glyphs[1].pImage);
                    ASSERT_EQ(glyphs[1].pImage->width, glyphs[0].pImage->width);
                    ASSERT_EQ(glyphs[1].pImage->pitchLine, glyphs[0].pImage->pitchLine);
                    ASSERT_EQ(glyphs[1].pImage->height, glyphs[0].pImage->height);
                    ASSERT_EQ(RowBytes(glyphs[1].pImage), RowBytes(glyphs[0].pImage))
                        << size.width << "x" << size.height << " flags " << nFlags << " border " << nBorder << "+"
                        << d.widthBorder2 << " shadow " << shadow[0] << "," << shadow[1];
                    for (KGLLetterer::Glyph &glyph : glyphs)
                        KGLLetterer::ReleaseGlyph(glyph);
                    ++nCases;
                }
    EXPECT_GT(nCases, 300);
}

// The letterer clears and places its union in bands of rows; a hooked class
// places each glyph whole on the cleared union.  The same bytes for lines
// closer than their decorated glyphs are tall (glyphs overlapping over band
// edges), a text laid out above one laid out before it, undecorated glyphs
// among decorated ones, and a union narrower or wider than a band's rows.
TEST(LettererGlyphs, CombineInBandsMatchesGlyphByGlyph)
{
    FakeFont font;
    KGLLetterer::Decoration d;
    d.nFlags = KGLTextDecoration::flagBorder | KGLTextDecoration::flagShadow;
    d.rgbaBody = 0xFFF0E0D0;
    d.widthBorder = 2;
    d.rgbaBorder = 0xC0102030;
    d.rgbaShadow = 0x80000000;
    d.ptShadow = KGLPoint(3, 4);
    for (int32_t right : {39, 299})
    {
        SCOPED_TRACE(right);
        std::vector<uint8_t> bytes[2];
        int32_t widths[2] = {0, 0};
        for (int run = 0; run < 2; ++run)
        {
            KGLLetterer own;
            HookedLetterer hooked;
            KGLLetterer &letterer = run == 0 ? own : static_cast<KGLLetterer &>(hooked);
            KGLLetteringContext c = Context(0, 70, right, 400);
            c.pitchLine = 13;
            ASSERT_NE(0u, letterer.Layout(&font, c, L"abあcdいefうghえijおklかmnきopく"));
            KGLLetteringContext above = Context(5, 0, right, 400);
            above.pitchLine = 7;
            ASSERT_NE(0u, letterer.Layout(&font, above, L"qrけsこtuさ"));
            letterer.DecorateRange(d, 0, 6);
            letterer.DecorateRange(d, 9, -1);
            ASSERT_EQ(0, letterer.Combine());
            ASSERT_EQ(1u, letterer.GetGlyphCount());
            const KGLImageBuffer *pUnion = letterer.GetGlyph(0).pImage;
            ASSERT_NE(nullptr, pUnion);
            EXPECT_GT(pUnion->height, 64);
            widths[run] = pUnion->width;
            bytes[run] = RowBytes(pUnion);
        }
        EXPECT_EQ(widths[1], widths[0]);
        EXPECT_EQ(bytes[1], bytes[0]);
    }
}

TEST(LettererGlyphs, CombineDrawBoundsAndSingleCharacters)
{
    FakeFont font;
    KGLLetterer letterer;
    KGLLetteringContext c = Context(0, 0, 199, 99);
    ASSERT_EQ(4u, letterer.Layout(&font, c, L"a bあ"));
    KGLImageRect bounds;
    letterer.GetBounds(&bounds);
    // Images from (1, 3) to the wide one's box end 30 + 1 + 18; the blank
    // counts with its advances (10 x 20) at its offset.
    EXPECT_EQ(1, bounds.x);
    EXPECT_EQ(3, bounds.y);
    EXPECT_EQ(48, bounds.w);
    EXPECT_EQ(20, bounds.h);

    // Drawing: one call per glyph with an image, at cell plus offset plus
    // the displacement, plain paint parameters.
    DrawCapture context;
    EXPECT_EQ(0, letterer.DrawGlyphs(&context, 100, 50));
    ASSERT_EQ(3u, context.m_draws.size());
    const int32_t expectedX[3] = {101, 121, 131};
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(0u, context.m_draws[i].nFlags);
        EXPECT_EQ(expectedX[i], context.m_draws[i].x);
        EXPECT_EQ(53, context.m_draws[i].y);
        EXPECT_EQ(i == 2 ? 18 : 8, context.m_draws[i].width);
    }
    // A second draw reuses the cached images.
    EXPECT_EQ(0, letterer.DrawGlyphs(&context, 0, 0));
    EXPECT_EQ(context.m_draws[0].pImage, context.m_draws[3].pImage);

    KGLLetterer::Decoration d;
    d.rgbaBody = 0xFF00FF00;
    letterer.DecorateRange(d, 0, -1);
    EXPECT_EQ(0, letterer.Combine());
    ASSERT_EQ(1u, letterer.GetGlyphCount());
    const KGLLetterer::Glyph &combined = letterer.GetGlyph(0);
    // The cell union runs from a's cell to あ's end, 20 high; the image
    // union begins at (1, 3) relative to it.
    EXPECT_EQ(0, combined.xCell);
    EXPECT_EQ(0, combined.yCell);
    EXPECT_EQ(50, combined.xAdvance);
    EXPECT_EQ(20, combined.yAdvance);
    EXPECT_EQ(1, combined.xImage);
    EXPECT_EQ(3, combined.yImage);
    ASSERT_NE(nullptr, combined.pImage);
    EXPECT_EQ(48, combined.pImage->width);
    EXPECT_EQ(14, combined.pImage->height);
    // a's pixel (0, 0) is its coverage in green; b's first column lies at
    // 20 + 1 - 1 = 20 in the union.
    const std::vector<uint32_t> pixels = Pixels(combined.pImage);
    const auto green = [](uint8_t v) { return ((uint32_t)((v + 1) * 255 >> 8)) * 0x01000100u; };
    EXPECT_EQ(green(FakeFont::Coverage('a', 0, 0)), pixels[0]);
    EXPECT_EQ(green(FakeFont::Coverage('b', 1, 2)), pixels[2 * 48 + 21]);

    // One decorated character, copied into an image object.
    KGLImage target;
    int32_t x = 0, y = 0, advance = 0;
    EXPECT_EQ(0, letterer.RenderChar(&target, &x, &y, &advance, &font, d, L'あ'));
    EXPECT_EQ(1, x);
    EXPECT_EQ(3, y);
    EXPECT_EQ(20, advance);
    EXPECT_EQ(18, target.GetWidth());
    EXPECT_EQ(14, target.GetHeight());
    uint32_t argb = 0;
    target.GetPixelColor(&argb, 2, 1);
    EXPECT_EQ(green(FakeFont::Coverage(L'あ', 2, 1)), argb);

    // The first glyph, decorated on a copy of its own.
    KGLLetterer single;
    KGLLetteringContext e = Context(0, 0, 199, 99);
    single.Layout(&font, e, L"z");
    KGLLetterer::Glyph copy;
    EXPECT_EQ(0, single.CopyFirstDecorated(&copy, d));
    ASSERT_NE(nullptr, copy.pImage);
    EXPECT_NE(single.GetGlyph(0).pImage, copy.pImage);
    EXPECT_EQ((uint32_t)formatGray, single.GetGlyph(0).pImage->format);
    EXPECT_EQ((uint32_t)formatARGB, copy.pImage->format);
    KGLLetterer::ReleaseGlyph(copy);
    KGLLetterer empty;
    EXPECT_EQ(1, empty.CopyFirstDecorated(&copy, d));
    KGLImageRect none;
    empty.GetBounds(&none);
    EXPECT_EQ(0, none.w);
}

TEST(LettererGlyphs, RunTimeClassKnowsOnlyItself)
{
    KGLLetterer letterer;
    EXPECT_TRUE(letterer.IsKindOf(&KGLLetterer::m_RuntimeClass));
    EXPECT_STREQ("KovaraGL::KGLLetterer", letterer.GetRuntimeClass()->m_pszClassName);
    EXPECT_EQ(28u, sizeof(KGLLetterer));
}

} // namespace
