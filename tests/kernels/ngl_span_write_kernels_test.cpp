// The SSE build's span write kernels: first columns, strict depth tests,
// the blend formulas, the alpha test, the widened test of the keep-depth
// alpha writer, the edge kernel and the write table.
#include "kernels/ngl_span_write_kernels.h"

#include "kernels/ngl_span_walkers.h"

#include "tests/kernels/pixel_words.h"

#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Each test sets up a tiny 16-column row in memory, runs a span kernel on it directly, and
// compares the colours and depths left behind with values worked out by hand. The fixture owns the
// target row, the depth row and the span records, and the draw state points into all three, so a
// kernel's result is read straight from those arrays. Kernels change the rows in place, so tests
// that run several cases restore whatever the next case depends on. The last test needs no row: it
// pins the table that pairs each kernel with a walker number, and the index computed into it.
constexpr int kWidth = 16;
constexpr uint32_t kTarget = 0x64646464; // 100 in every byte

// One 16-pixel row: target 100 everywhere, stored depths 2, span depth 1,
// span colour 200 with transmission 0 unless a test sets otherwise.
class SpanWrite : public testing::Test
{
protected:
    SpanWrite()
    {
        // The clearing must come before the pointers are set. It also leaves the transparency at 0
        // for tests that don't choose one.
        std::memset(&s, 0, sizeof s);
        target.fill(kTarget);
        z.fill(2.0f);
        s.targetRow = target.data();
        s.zRow = z.data();
        s.spanBuffer = pairs.data();
        s.clipLeft = 0;
        s.clipRight = kWidth - 1;
        Row(2, 9, 0);
        Fill(Bgra(200, 200, 200, 200), 0, 1.0f);
    }

    // Derives the pair-aligned bounds from the row's ends. Row(2, 9) gives an even left of 2 and
    // an end of 12; Row(5, 5) gives 4 and 8. Both ends are inclusive.
    void Row(int left, int right, int leftFraction, int rightFraction = 0x8000)
    {
        s.spanLeft = left;
        s.spanRight = right;
        s.spanLeftFraction = leftFraction;
        s.spanRightFraction = rightFraction;
        s.spanLeftEven = left & ~1;
        s.spanEnd = ((right + 1) & ~1) + 2;
    }

    // Gives every record the same contents, so a result does not depend on which record a column
    // reads. A test that needs one pixel to differ changes that record afterwards.
    void Fill(uint32_t color, uint32_t transmission, float depth)
    {
        for (NGL_PIXEL_PAIR &p : pairs)
        {
            std::memcpy(p.colorA, &color, 4);
            std::memcpy(p.colorB, &color, 4);
            std::memcpy(p.transmissionA, &transmission, 4);
            std::memcpy(p.transmissionB, &transmission, 4);
            p.depthA = p.depthB = depth;
        }
    }

    NGL_DRAW_SPAN_STATE s;
    std::array<uint32_t, kWidth> target;
    std::array<float, kWidth> z;
    // Record 0 holds the columns spanLeftEven and spanLeftEven + 1, not columns 0 and 1.
    std::array<NGL_PIXEL_PAIR, 12> pairs;
};

const NGLDrawSpanKernel kAllWriters[] = {WriteSpanDepth,
                                         WriteSpan,
                                         WriteSpanAlphaTestDepth,
                                         WriteSpanTransparentDepth,
                                         WriteSpanTransparent,
                                         WriteSpanAlphaTestTransparentDepth,
                                         WriteSpanAlphaDepth,
                                         WriteSpanAlphaDepthNoWrite,
                                         WriteSpanAlpha,
                                         WriteSpanAlphaTransparentDepth};

// The opaque and alpha-tested cases put the limit at a fraction of 256: 256 still draws the first
// column, 257 skips it. The blended cases draw it when the left end equals clipLeft and the
// fraction is 0; a fraction of 1, or a left end one past the clip, skips it.
TEST_F(SpanWrite, FirstColumnsFollowTheFractionAndTheClip)
{
    struct Case
    {
        NGLDrawSpanKernel kernel;
        int left, fraction, clipLeft;
        bool drawn;
    } cases[] = {
        {WriteSpanDepth, 2, 256, 0, true},
        {WriteSpanDepth, 2, 257, 0, false},
        {WriteSpan, 3, 256, 0, true},
        {WriteSpanAlphaTestDepth, 3, 257, 0, false},
        // Blended rows take their first column only at the clip's edge.
        {WriteSpanTransparentDepth, 2, 0, 2, true},
        {WriteSpanTransparentDepth, 3, 0, 2, false},
        {WriteSpanAlphaDepth, 2, 1, 2, false},
        {WriteSpanAlpha, 5, 0, 5, true},
    };
    for (const Case &c : cases)
    {
        target.fill(kTarget);
        // The previous case may have stored depth 1, and an equal depth loses the strict test, so
        // without this reset the next case would draw nothing.
        z.fill(2.0f);
        Row(c.left, 9, c.fraction);
        s.clipLeft = c.clipLeft;
        // A blended pixel becomes 200 + floor(-100 x 50 / 128) = 160, still different from the
        // target's 100, so a plain inequality shows whether it was drawn.
        s.transparency = 100;
        c.kernel(&s);
        EXPECT_EQ(target[c.left] != kTarget, c.drawn) << c.left << " " << c.fraction;
        EXPECT_NE(target[c.left + 1], kTarget);
        EXPECT_NE(target[9], kTarget);
        EXPECT_EQ(target[c.left - 1], kTarget);
        EXPECT_EQ(target[10], kTarget) << "nothing past spanRight";
    }
}

// In Row(5, 5, 300) the fraction exceeds 256, which drops column 5 for the opaque writers, and the
// left end is not at clipLeft 0, which drops it for the blended ones. The first column left would
// be 6, beyond the right end.
TEST_F(SpanWrite, EmptyRowsAndEqualDepthsWriteNothing)
{
    const std::array<uint32_t, kWidth> before = target;
    const std::array<float, kWidth> depths = z;
    for (NGLDrawSpanKernel kernel : kAllWriters)
    {
        // A one-column row whose first column lies beyond it.
        Row(5, 5, 300);
        s.clipLeft = 0;
        kernel(&s);
        EXPECT_EQ(target, before);
    }
    // Equal depths: the new pixel loses in every depth-testing kernel.
    Fill(Bgra(200, 200, 200, 200), 0, 2.0f);
    Row(2, 9, 0);
    // WriteSpanAlphaDepthNoWrite is left out although it tests depth: its widened test accepts an
    // equal depth and would draw here.
    for (NGLDrawSpanKernel kernel : {WriteSpanDepth, WriteSpanAlphaTestDepth, WriteSpanTransparentDepth,
                                     WriteSpanAlphaTestTransparentDepth, WriteSpanAlphaDepth,
                                     WriteSpanAlphaTransparentDepth})
    {
        kernel(&s);
        EXPECT_EQ(target, before);
        EXPECT_EQ(z, depths);
    }
}

TEST_F(SpanWrite, BlendFormulas)
{
    struct Case
    {
        NGLDrawSpanKernel kernel;
        // Halved with rounding down before use as a weight out of 128: 1 becomes 0, 128 becomes 64
        // and 255 becomes 127.
        int32_t transparency;
        uint32_t transmission;
        uint32_t color;
        uint32_t expected;
        // A transmission of 255 in the fourth lane is not enough to suppress the depth write: the
        // first WriteSpanAlphaDepth case has it and still expects depth 1.
        bool depthWritten;
    } cases[] = {
        // floor(1 / 2) = 0: opaque.
        {WriteSpanTransparentDepth, 1, 0, Bgra(200, 200, 200, 200), Bgra(200, 200, 200, 200), true},
        // C + floor((F - C) x 127 / 128): 200 + floor(-100 x 127 / 128) = 100.
        {WriteSpanTransparentDepth, 255, 0, Bgra(200, 10, 100, 0), Bgra(100, 99, 100, 99), true},
        {WriteSpanTransparent, 128, 0, Bgra(200, 0, 100, 100), Bgra(150, 50, 100, 100), false},
        // min(255, F x T / 256 + C).
        {WriteSpanAlphaDepth, 0, Bgra(128, 255, 0, 255), Bgra(10, 0, 200, 200), Bgra(60, 99, 200, 255), true},
        // A fully transparent black span darkens F by one step and writes no depth.
        {WriteSpanAlphaDepth, 0, 0xFFFFFFFF, 0, Bgra(99, 99, 99, 99), false},
        {WriteSpanAlphaDepthNoWrite, 0, 0xFFFFFFFF, 0, Bgra(99, 99, 99, 99), false},
        // F x (T + 1) / 256 leaves it unchanged.
        {WriteSpanAlpha, 0, 0xFFFFFFFF, 0, kTarget, false},
        // F + (C - F x alpha / 256) x floor((256 - t) / 2) / 128, alpha 127:
        // 100 + ((80 - 49) x 64 >> 7) = 115.
        {WriteSpanAlphaTransparentDepth, 128, Bgra(128, 128, 128, 128), Bgra(80, 80, 80, 80),
         Bgra(115, 115, 115, 115), true},
        // Opaque and t = 0: 100 + (255 - 99) saturates at 255.
        {WriteSpanAlphaTransparentDepth, 0, 0, Bgra(255, 255, 255, 255), Bgra(255, 255, 255, 255), true},
    };
    for (const Case &c : cases)
    {
        target.fill(kTarget);
        z.fill(2.0f);
        Fill(c.color, c.transmission, 1.0f);
        s.transparency = c.transparency;
        c.kernel(&s);
        // Column 5 lies inside the row 2..9, clear of the first-column rules, so only the formula
        // decides its value.
        EXPECT_EQ(target[5], c.expected) << std::hex << c.expected;
        EXPECT_EQ(z[5], c.depthWritten ? 1.0f : 2.0f) << std::hex << c.expected;
    }
}

// The fourth transmission lane is 0 in both fills, so the outcome can only come from the other
// lanes, where 128 fails and 127 passes.
TEST_F(SpanWrite, AlphaTestNeedsAlphaOf128)
{
    for (NGLDrawSpanKernel kernel : {WriteSpanAlphaTestDepth, WriteSpanAlphaTestTransparentDepth})
    {
        target.fill(kTarget);
        z.fill(2.0f);
        // Texture alpha 127: transmission 128, not written.
        Fill(Bgra(200, 200, 200, 0), Bgra(128, 128, 128, 0), 1.0f);
        kernel(&s);
        EXPECT_EQ(target[5], kTarget);
        EXPECT_EQ(z[5], 2.0f);
        // Alpha 128: written.
        Fill(Bgra(200, 200, 200, 0), Bgra(127, 127, 127, 0), 1.0f);
        kernel(&s);
        EXPECT_NE(target[5], kTarget);
        EXPECT_EQ(z[5], 1.0f);
    }
}

TEST_F(SpanWrite, TheKeepDepthAlphaWriterDrawsOverSurfacesUpTo128UlpsNearer)
{
    z.fill(1.0f);
    const std::array<float, kWidth> depths = z;
    for (uint32_t farther : {0u, 100u, 127u, 128u, 129u})
    {
        target.fill(kTarget);
        // Adding to the bit pattern of a positive float steps through neighbouring values, so 127
        // is 127 representable steps beyond 1.0. A drawn pixel becomes 100 x 128 / 256 + 60 = 110,
        // which cannot be mistaken for the target.
        Fill(Bgra(60, 60, 60, 60), Bgra(128, 128, 128, 128), FloatOfBits(BitsOfFloat(1.0f) + farther));
        WriteSpanAlphaDepthNoWrite(&s);
        // The limit is exclusive: 127 steps still draw, 128 do not.
        EXPECT_EQ(target[5] != kTarget, farther < 128) << farther;
        EXPECT_EQ(z, depths);
    }
}

TEST_F(SpanWrite, EdgeKernelBlendsTheRowEnds)
{
    // Row 4..9 drawn at depth 1, fractions 0x8000 at both ends.
    Row(4, 9, 0x8000, 0x8000);
    // 228 is 128 above the target, so the blend 100 + (128 x w >> 7) comes out as exactly 100 + w
    // and the result shows the weight directly.
    Fill(Bgra(228, 228, 228, 228), 0, 1.0f);
    WriteSpanDepth(&s);
    // The edge kernel needs this column untouched: had the writer drawn it, its stored depth would
    // be 1 and no longer farther than the span.
    ASSERT_EQ(target[4], kTarget) << "fraction above 256 leaves the first column";
    AntialiasSpanEdges(&s);
    // w = 0x7FFF >> 9 = 63: 100 + (128 x 63 >> 7) = 163; right w = 64: 164.
    EXPECT_EQ(target[4], Bgra(163, 163, 163, 163));
    // The right end blends into the column after spanRight, not spanRight itself. Equal fractions
    // give weights of 63 and 64, so mixing up the two ends would show.
    EXPECT_EQ(target[10], Bgra(164, 164, 164, 164));
    EXPECT_EQ(target[3], kTarget);
    EXPECT_EQ(target[11], kTarget);
    EXPECT_EQ(z[4], 2.0f) << "the edge kernel writes no depth";
    EXPECT_EQ(z[10], 2.0f);
    // At the clip's edges nothing outside is touched.
    target.fill(kTarget);
    z.fill(2.0f);
    s.clipLeft = 5;
    // Column 10, blended above, is now one past the clip and must keep its colour.
    s.clipRight = 9;
    WriteSpanDepth(&s);
    AntialiasSpanEdges(&s);
    EXPECT_EQ(target[10], kTarget);
}

TEST_F(SpanWrite, AOnePixelRowBlendsWithTheFartherDepthOfItsRecord)
{
    Row(6, 6, 0x8000, 0x8000);
    Fill(Bgra(228, 228, 228, 228), 0, 1.0f);
    pairs[0].depthB = 1.5f; // column 7, the record's second pixel
    // Farther than the pixel's own depth of 1 but nearer than the record's 1.5, so column 6 stays
    // unblended only if the farther depth is used.
    z[6] = 1.25f;
    z[7] = 1.75f;
    AntialiasSpanEdges(&s);
    // The kernel writes the farther depth back into the span record, so the buffer must be
    // refilled before it is used for another row.
    EXPECT_EQ(pairs[0].depthA, 1.5f);
    EXPECT_EQ(pairs[0].depthB, 1.5f);
    // Stored 1.25 is not farther than 1.5: the left end is left alone; the
    // right neighbour's 1.75 is, so column 7 is blended with w = 64.
    EXPECT_EQ(target[6], kTarget);
    EXPECT_EQ(target[7], Bgra(164, 164, 164, 164));
    EXPECT_EQ(target[5], kTarget);
}

// The table is three blocks of eight. Entries 8 to 15 are reached with NGL_PRIMITIVE_NO_Z, and
// where they still use a depth-testing kernel they pair it with walker 4 instead of 2. Entries 16
// to 23 use walker 3, except 18, whose kernel leaves depth alone by itself and keeps walker 1.
TEST(SpanWriteTable, EntriesAndWalkers)
{
    const NGL_SPAN_WRITE_ENTRY expected[24] = {
        {WriteSpanDepth, 1},
        {WriteSpanDepth, 1},
        {WriteSpanAlphaDepth, 1},
        {WriteSpanAlphaTestDepth, 1},
        {WriteSpanTransparentDepth, 1},
        {WriteSpanTransparentDepth, 1},
        {WriteSpanAlphaTransparentDepth, 1},
        {WriteSpanAlphaTestTransparentDepth, 1},
        {WriteSpan, 2},
        {WriteSpan, 2},
        {WriteSpanAlpha, 2},
        {WriteSpanAlphaTestDepth, 4},
        {WriteSpanTransparent, 2},
        {WriteSpanTransparent, 2},
        {WriteSpanAlphaTransparentDepth, 4},
        {WriteSpanAlphaTestTransparentDepth, 4},
        {WriteSpanDepth, 3},
        {WriteSpanDepth, 3},
        {WriteSpanAlphaDepthNoWrite, 1},
        {WriteSpanAlphaTestDepth, 3},
        {WriteSpanTransparentDepth, 3},
        {WriteSpanTransparentDepth, 3},
        {WriteSpanAlphaTransparentDepth, 3},
        {WriteSpanAlphaTestTransparentDepth, 3},
    };
    for (int i = 0; i < 24; ++i)
    {
        EXPECT_EQ(nglSpanWriteTable[i].write, expected[i].write) << i;
        EXPECT_EQ(nglSpanWriteTable[i].walker, expected[i].walker) << i;
    }
    // The index is a sum of bits: 0x200 gives 1, the true flag 2 and a nonzero last argument 4, so
    // 1 + 2 + 4 = 7.
    EXPECT_EQ(nglSpanWriteIndex(0x200, true, 5), 7u);
    // Keeping both bits would give 16 + 8 = 24, one past the table's last entry.
    EXPECT_EQ(nglSpanWriteIndex(0x40000 | NGL_PRIMITIVE_NO_Z, false, 0), 8u) << "no z-buffer clears bit 4";
    EXPECT_EQ(nglSpanWriteIndex(0x40000, true, 0), 18u);
    EXPECT_EQ(nglSpanWriteIndex(0x200, false, 0), 1u);
}

} // namespace
