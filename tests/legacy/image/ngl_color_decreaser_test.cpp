// Colour reduction of the previous generation: palettes of both methods,
// clipping and alpha decisions, progress answers, the sort of the cells,
// and the sources that gave no palette loop an end or no pixel to weigh.
#include "legacy/image/ngl_color_decreaser.h"
#include "legacy/image/ngl_image.h"
#include "tests/support/legacy/qdi_coding_helpers.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <set>
#include <vector>

namespace {

// Merging is the absence of the selection flag, so either constant can be combined with other
// flags by | or passed alone.
constexpr uint32_t kMerge = 0;
constexpr uint32_t kSelect = NGLColorDecreaser::methodSelection;

// A 32-bit source and a palette destination of the same size, with the calls the tests share. Run
// may be repeated on one Pair, as each run writes the palette and indices anew.
struct Pair
{
    NGLImage source, destination;
    Pair(uint32_t format, int32_t width, int32_t height, uint32_t destinationBits = 8)
    {
        source.CreateImage(format, width, height, 32, 0);
        destination.CreateImage(0x01000001, width, height, destinationBits, 0);
    }
    // value is the whole 32-bit pixel with alpha in the top byte; for alpha sources the tests
    // store colours already multiplied by alpha.
    void Set(int32_t x, int32_t y, uint32_t value) { nglSetPixel(source.GetImageInfo(), x, y, value); }
    NGL_IMAGE_INFO *D() { return destination.GetImageInfo(); }
    NSLResult Run(NGLColorDecreaser &decreaser, uint32_t flags, int32_t colors, double exponent = 1.0,
                  int32_t threshold = 128)
    {
        return decreaser.Decrease(D(), source.GetImageInfo(), flags, colors, exponent, threshold);
    }
    uint32_t Index(int32_t x, int32_t y) { return destination.GetPixel(x, y); }
};

// Sides must not exceed 64: at 63 the red and green ramps reach 252, while x = 64 would carry into
// the alpha byte and y = 64 into red. The blue product is masked for the same reason.
void FillGradient(Pair &p)
{
    for (int32_t y = 0; y < p.source.GetHeight(); ++y)
        for (int32_t x = 0; x < p.source.GetWidth(); ++x)
            p.Set(x, y, 0xFF000000u | ((x * 4) << 16) | ((y * 4) << 8) | ((x * y) & 0xFF));
}

// Every index inside the written palette.
void ExpectIndicesInPalette(Pair &p)
{
    // A failed ASSERT leaves only this helper; the calling test goes on.
    for (int32_t y = 0; y < p.destination.GetHeight(); ++y)
        for (int32_t x = 0; x < p.destination.GetWidth(); ++x)
            ASSERT_LT(p.Index(x, y), p.D()->paletteCount) << x << "," << y;
}

TEST(NGLColorDecreaserTest, PaletteSizesAndCubeCorners)
{
    NGLColorDecreaser decreaser;
    EXPECT_STREQ("NGLColorDecreaser", decreaser.GetClassName());
    // A 1-bit destination: black and blue whatever the picture.
    {
        Pair p(1, 8, 8, 1);
        FillGradient(p);
        // The 256 colours asked for give way to the two that one bit can index.
        ASSERT_EQ(0, p.Run(decreaser, kMerge, 256));
        EXPECT_EQ(2u, p.D()->paletteCount);
        EXPECT_EQ(0xFF000000u, p.D()->palette[0]);
        EXPECT_EQ(0xFF0000FFu, p.D()->palette[1]);
        ExpectIndicesInPalette(p);
    }
    // C below 8 counts as no limit: a varied picture gets more than 8.
    for (uint32_t method : {kMerge, kSelect})
    {
        Pair p(1, 64, 64);
        FillGradient(p);
        ASSERT_EQ(0, p.Run(decreaser, method, 4));
        EXPECT_GT(p.D()->paletteCount, 64u) << method;
        EXPECT_LE(p.D()->paletteCount, 256u);
        // The index spells the colour: bit 0 is blue, bit 1 red, bit 2 green. Entry 5 is therefore
        // blue and green, 0xFF00FFFF.
        const uint32_t corners[8] = {0xFF000000, 0xFF0000FF, 0xFFFF0000, 0xFFFF00FF,
                                     0xFF00FF00, 0xFF00FFFF, 0xFFFFFF00, 0xFFFFFFFF};
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(corners[i], p.D()->palette[i]) << i;
        ExpectIndicesInPalette(p);
    }
    // Red and white merged into 256: the corners, then red and white again.
    {
        Pair p(1, 10, 10);
        for (int32_t y = 0; y < 10; ++y)
            for (int32_t x = 0; x < 10; ++x)
                p.Set(x, y, y < 7 ? 0xFFFF0000u : 0xFFFFFFFFu);
        ASSERT_EQ(0, p.Run(decreaser, kMerge, 256));
        ASSERT_EQ(10u, p.D()->paletteCount);
        EXPECT_EQ(0xFFFF0000u, p.D()->palette[8]);
        EXPECT_EQ(0xFFFFFFFFu, p.D()->palette[9]);
    }
    // Refusals.
    Pair deep(1, 4, 4, 8);
    // Each refused call has a single fault: a 24-bit destination, a null source, then an 8-bit
    // source.
    NGLImage rgb;
    rgb.CreateImage(1, 4, 4, 24, 0);
    EXPECT_EQ(1, decreaser.Decrease(rgb.GetImageInfo(), deep.source.GetImageInfo(), 0, 256, 1, 128));
    EXPECT_EQ(1, decreaser.Decrease(deep.D(), nullptr, 0, 256, 1, 128));
    NGLImage grey;
    grey.CreateImage(2, 4, 4, 8, 0);
    EXPECT_EQ(1, decreaser.Decrease(deep.D(), grey.GetImageInfo(), 0, 256, 1, 128));
}

TEST(NGLColorDecreaserTest, SelectionFindsTheColoursOfALogo)
{
    const uint32_t colours[4] = {0xFF2050A0, 0xFFE0C010, 0xFF30A040, 0xFF903070};
    Pair p(1, 32, 32);
    for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x)
            p.Set(x, y, colours[(x / 16) + 2 * (y / 16)]);
    for (double exponent : {0.5, 1.0, 2.0})
    {
        NGLColorDecreaser decreaser;
        // Room for 16 is offered but only 12 entries are used, so the selection does not pad the
        // palette. Since the colours are found exactly, diffusion has no error to spread and each
        // pixel keeps its colour.
        ASSERT_EQ(0, p.Run(decreaser, kSelect | NGLColorDecreaser::flagDiffusion, 16, exponent));
        EXPECT_EQ(12u, p.D()->paletteCount) << exponent; // the corners and the four colours
        // The eight corners are skipped, and a set is compared because the order of the found
        // colours is not fixed by this test.
        std::set<uint32_t> found(p.D()->palette + 8, p.D()->palette + p.D()->paletteCount);
        EXPECT_EQ(std::set<uint32_t>(colours, colours + 4), found);
        for (int32_t y = 0; y < 32; ++y)
            for (int32_t x = 0; x < 32; ++x)
                ASSERT_EQ(colours[(x / 16) + 2 * (y / 16)], p.D()->palette[p.Index(x, y)]);
    }
}

TEST(NGLColorDecreaserTest, ClippingAndAlphaDecisions)
{
    // Clipping at 256: 255 colours and the transparent entry after them.
    {
        NGLColorDecreaser decreaser;
        Pair p(0x04000001, 64, 64);
        FillGradient(p);
        // The only fully transparent pixel; it has to come out as the key index, 255.
        p.Set(0, 0, 0x00000000);
        ASSERT_EQ(0, p.Run(decreaser, NGLColorDecreaser::flagClipping, 256));
        EXPECT_TRUE(p.D()->format & NGL_FORMAT_FLAG_CLIPPING);
        EXPECT_EQ(255u, p.D()->keyColor);
        EXPECT_EQ(256u, p.D()->paletteCount);
        EXPECT_EQ(p.D()->keyColor, p.Index(0, 0));
        ExpectIndicesInPalette(p);
    }
    // Opacity of single pixels in an opaque grey field.
    struct Case
    {
        const char *name;
        uint32_t alpha;
        uint32_t flags;
        // Puts a zero pixel to the right of the one tested. The last two cases show that it can
        // turn an alpha of 150, above the threshold of 128, transparent, while 200 stays opaque.
        bool zeroNeighbour;
        bool transparent;
    } cases[] = {
        {"alpha 10", 10, 0x4, false, true},
        {"threshold: 127", 127, 0x4, false, true},
        {"threshold: 128", 128, 0x4, false, false},
        {"alpha 200 beside a zero pixel", 200, 0x4, true, false},
        {"alpha 150 beside a zero pixel", 150, 0x4, true, true},
    };
    for (const Case &c : cases)
    {
        NGLColorDecreaser decreaser;
        Pair p(0x04000001, 5, 5);
        for (int32_t y = 0; y < 5; ++y)
            for (int32_t x = 0; x < 5; ++x)
                p.Set(x, y, 0xFF808080u);
        const uint32_t a = c.alpha;
        // The grey is scaled by alpha to match a premultiplied source: alpha 200 gives 128 * 200 /
        // 255 = 100, hence 0xC8646464.
        p.Set(2, 2, (a << 24) | ((0x80 * a / 255) * 0x010101u));
        if (c.zeroNeighbour)
            p.Set(3, 2, 0);
        ASSERT_EQ(0, p.Run(decreaser, NGLColorDecreaser::flagClipping | c.flags, 256, 1.0, 128)) << c.name;
        // Equality with the key index is the whole verdict, so an opaque pixel must get some other
        // index.
        EXPECT_EQ(c.transparent, p.Index(2, 2) == p.D()->keyColor) << c.name;
    }
    // Without clipping an alpha source gets an alpha palette, entry 8
    // transparent black, and a fully transparent pixel maps to it.
    {
        NGLColorDecreaser decreaser;
        Pair p(0x04000001, 16, 16);
        FillGradient(p);
        p.Set(3, 3, 0);
        ASSERT_EQ(0, p.Run(decreaser, kMerge, 64));
        EXPECT_TRUE(p.D()->format & NGL_FORMAT_FLAG_ALPHA);
        EXPECT_EQ(0u, p.D()->palette[8]);
        EXPECT_EQ(0u, p.D()->palette[p.Index(3, 3)]);
        ExpectIndicesInPalette(p);
    }
}

TEST(NGLColorDecreaserTest, DitheringIsReproducibleWithASeed)
{
    Pair p(0x04000001, 24, 24);
    for (int32_t y = 0; y < 24; ++y)
        for (int32_t x = 0; x < 24; ++x)
        {
            // The mask wraps the ramp, which would reach 253 + 69 = 322. Red and blue are
            // fractions of alpha, so no channel exceeds it and the pixels stay valid as
            // premultiplied colours.
            const uint32_t a = (x * 11 + y * 3) & 0xFF;
            p.Set(x, y, (a << 24) | ((a / 2) << 16) | (a / 3));
        }
    std::vector<uint32_t> first, second;
    for (std::vector<uint32_t> *out : {&first, &second})
    {
        // A fresh object for each pass, so the equality rests on the seed and the picture alone
        // and not on state left by the first run.
        NGLColorDecreaser decreaser;
        decreaser.SetRandomSeed(0x1234);
        ASSERT_EQ(0, p.Run(decreaser, NGLColorDecreaser::flagClipping | NGLColorDecreaser::flagDiffusion, 32));
        for (int32_t y = 0; y < 24; ++y)
            for (int32_t x = 0; x < 24; ++x)
                out->push_back(p.Index(x, y));
    }
    EXPECT_EQ(first, second);
    // One pixel wide: the mapping keeps within the row.
    Pair narrow(1, 1, 9);
    for (int32_t y = 0; y < 9; ++y)
        narrow.Set(0, y, 0xFF000000u | (y * 0x1C1C1Cu));
    NGLColorDecreaser decreaser;
    ASSERT_EQ(0, narrow.Run(decreaser, NGLColorDecreaser::flagDiffusion, 16));
    ExpectIndicesInPalette(narrow);
}

class AnsweringDecreaser : public NGLColorDecreaser
{
public:
    // phase selects the one stage that gets the answer 7; the other stages get 0 and run on.
    explicit AnsweringDecreaser(int32_t phase) : m_nPhase(phase) {}
    int32_t OnProgress(int32_t phase, int32_t done, int32_t) override
    {
        // Rows answer after the first one; the palette at its start.
        return phase == m_nPhase && done == (phase == 1 ? 0 : 1) ? 7 : 0;
    }

private:
    int32_t m_nPhase;
};

TEST(NGLColorDecreaserTest, ProgressAnswerStopsEveryPhase)
{
    for (int32_t phase = 0; phase < 3; ++phase)
        for (uint32_t method : {kMerge, kSelect})
        {
            Pair p(1, 16, 16);
            FillGradient(p);
            AnsweringDecreaser decreaser(phase);
            // The non-zero answer has to come back unchanged as the result of Decrease, for both
            // methods in each of the three phases.
            EXPECT_EQ(7, p.Run(decreaser, method, 64)) << phase << " " << method;
        }
}

TEST(NGLColorDecreaserTest, SortCellsOrdersByCountDescending)
{
    Pair p(1, 64, 32);
    FillGradient(p);
    NGLColorDecreaser decreaser;
    // The steps are called one by one here instead of through Decrease, so the images have to be
    // set first.
    decreaser.SetImages(p.D(), p.source.GetImageInfo());
    uint32_t palette[256];
    int32_t count = 256;
    ASSERT_EQ(0, decreaser.MakePalette(palette, count, kSelect, 1.0));
    // The histogram is cleared before counting, so that each pixel counts once and the total is
    // exactly 64 * 32 = 2048.
    ASSERT_EQ(0, decreaser.ResetHistogram());
    ASSERT_EQ(0, decreaser.BuildHistogram(p.source.GetImageInfo(), 0));
    uint64_t total = 0;
    for (uint32_t i = 0; i < NGLColorDecreaser::kCellCount; ++i)
        total += decreaser.GetCells()[i].count;
    // The upper bound is inclusive, hence the last index and not the count.
    decreaser.SortCells(0, NGLColorDecreaser::kCellCount - 1);
    uint64_t after = 0;
    for (uint32_t i = 0; i < NGLColorDecreaser::kCellCount; ++i)
    {
        // The sum is taken again because order alone would not show a cell lost or copied twice
        // during the sort.
        after += decreaser.GetCells()[i].count;
        if (i > 0)
        {
            // Equal neighbours are allowed, as many cells share a count.
            ASSERT_GE(decreaser.GetCells()[i - 1].count, decreaser.GetCells()[i].count) << i;
        }
    }
    EXPECT_EQ(64u * 32u, total);
    EXPECT_EQ(total, after);
}

TEST(NGLColorDecreaserTest, NoRoomToMergeAndNoPixelToWeigh)
{
    // An alpha source without clipping reduced to 9 colours: the nine
    // fixed entries leave no room, and every pixel maps to them.
    {
        Pair p(0x04000001, 1, 1);
        p.Set(0, 0, 0x00000000);
        NGLColorDecreaser decreaser;
        ASSERT_EQ(0, p.Run(decreaser, kMerge, 9));
        // Eight corners and the transparent entry make nine, so the transparent pixel gets index
        // 8.
        EXPECT_EQ(9u, p.D()->paletteCount);
        EXPECT_EQ(8u, p.Index(0, 0));
        Pair field(0x04000001, 12, 12);
        FillGradient(field);
        ASSERT_EQ(0, field.Run(decreaser, kMerge, 9));
        EXPECT_EQ(9u, field.D()->paletteCount);
        ExpectIndicesInPalette(field);
    }
    // A source without pixels: the selection stops after the corners,
    // without dividing by the empty histogram's largest count.
    {
        // The picture has zero width and height, so the histogram stays empty; the destination
        // still needs a real pixel to exist.
        LegacyQdiTest::Picture empty(1, 0, 0, 32);
        NGLImage destination;
        destination.CreateImage(0x01000001, 1, 1, 8, 0);
        NGLColorDecreaser decreaser;
        // The floating-point flags stay set until cleared, so one left by earlier code would fail
        // the check below.
        std::feclearexcept(FE_ALL_EXCEPT);
        ASSERT_EQ(0, decreaser.Decrease(destination.GetImageInfo(), &empty.view, kSelect, 256, 2.0, 128));
        EXPECT_FALSE(std::fetestexcept(FE_DIVBYZERO));
        // Only the corners remain, although 256 colours were allowed.
        EXPECT_EQ(8u, destination.GetImageInfo()->paletteCount);
    }
}

} // namespace
