// The span kernels of the 3D drawing context without SSE: colour stepping
// and depth of the shade kernels, texture addressing and modulation, the
// writers' first-pixel rules and depth tests, the blends and their skip
// rules, and the edge kernel.
#include "kernels/ngl_draw_span_kernels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Runs the scalar span kernels directly on one hand-built row and compares bytes and depths with
// worked values. The fixture owns the target row, z row, texture and pair buffer, and the span
// state points into them. Row must come first, because the other helpers locate pair slots from
// the even start it sets. Shade kernels fill the pair buffer, writers move pairs to the target
// under first-pixel and depth rules, and the edge kernel then softens the pixels at the row's
// ends. Writer tests skip shading and fill the pair buffer by hand.
constexpr int kWidth = 32;
// Same byte as the constructor's fill of the pair buffer, so a slot that still reads kGuard was
// not written by a kernel.
constexpr uint32_t kGuard = 0xA5A5A5A5u;

// Blue sits in the low byte. The fourth byte defaults to 0, which differs from the 0x55 in the
// fixture's target and so shows whether a write replaced or kept that byte.
uint32_t Bgr(int b, int g, int r, int fourth = 0)
{
    return uint32_t(b) | uint32_t(g) << 8 | uint32_t(r) << 16 | uint32_t(fourth) << 24;
}

// memcpy avoids the alignment and aliasing trouble of reading a byte array through a uint32_t
// pointer.
uint32_t Word(const uint8_t *bytes)
{
    uint32_t w;
    std::memcpy(&w, bytes, 4);
    return w;
}

float FromBits(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// One row of a 32-pixel target with its z row and pair buffer, a 64 x 4
// texture whose texel at (u, v) is (u, v, 0, alpha 255), depth 1/w = 1.
class SpanKernels : public testing::Test
{
protected:
    SpanKernels() : target(kWidth, Bgr(100, 100, 100, 0x55)), z(kWidth, FromBits(NGL_Z_CLEAR_BITS))
    {
        // Zeroing makes every step 0, so u, v, 1/w and the colours stay constant along the row
        // until a test sets a step. weightTable0 also stays 0, so by default the old pixel adds
        // nothing to a translucent write.
        std::memset(&s, 0, sizeof s);
        std::memset(pairs.data(), 0xA5, sizeof pairs);
        for (int v = 0; v < 4; ++v)
        {
            for (int u = 0; u < 64; ++u)
                texels[v][u] = Bgr(u, v, 0, 255);
            // The state keeps pointers into the fixture's own arrays, so those arrays must stay in
            // place while a kernel runs.
            rows[v] = texels[v].data();
        }
        s.targetRow = target.data();
        s.zRow = z.data();
        s.oneOverW = 1.0f;
        s.depthScale = 1.0f;
        s.texelScale = 1.0f;
        s.texRows = rows.data();
        s.texWidth = 64;
        s.texHeight = 4;
        // The masks are size minus one, which wraps correctly only for power-of-two sizes: 64
        // gives 63 and 4 gives 3.
        s.texWrapMask[0] = 63;
        s.texWrapMask[1] = 3;
        s.clipLeft = 0;
        s.clipRight = kWidth - 1;
        s.spanBuffer = pairs.data();
        // Translucent writes pass the colour through unless a test says else.
        for (int v = 0; v < 256; ++v)
            s.weightTable1[v] = uint8_t(v);
    }

    // Pairs start on even pixels, so the start rounds down and the end rounds up: Row(5, 9) gives
    // spanLeftEven 4 and spanEnd 10, covering records for pixels 4 to 11. The default left
    // fraction of 0x8000 makes the writers skip the first pixel; tests that need it drawn pass 0.
    void Row(int left, int right, int leftFraction = 0x8000, int rightFraction = 0x8000)
    {
        s.spanLeft = left;
        s.spanRight = right;
        s.spanLeftFraction = leftFraction;
        s.spanRightFraction = rightFraction;
        s.spanLeftEven = left & ~1;
        s.spanEnd = (right + 1) & ~1;
    }

    // Both colours constant: colour 1 c1, colour 2 c2 (bytes).
    void Colors(uint32_t c1, uint32_t c2)
    {
        // Colours carry 7 fraction bits, and the largest, 255 * 128 = 32640, still fits int16_t.
        // The steps are cleared here, so a test that wants a gradient must set them after this
        // call.
        for (int k = 0; k < 4; ++k)
        {
            s.spanColor1[k] = int16_t(((c1 >> (8 * k)) & 0xFF) * 128);
            s.spanColor2[k] = int16_t(((c2 >> (8 * k)) & 0xFF) * 128);
            s.spanColor1Step[k] = 0;
            s.spanColor2Step[k] = 0;
        }
    }

    // Pair-buffer slots of pixel x.
    NGL_PIXEL_PAIR &Pair(int x) { return pairs[(x - s.spanLeftEven) / 2]; }
    // spanLeftEven is even, so the parity of x alone picks the slot: even pixels use the A half of
    // a record, odd pixels the B half.
    uint32_t ColorOf(int x) { return Word((x & 1) ? Pair(x).colorB : Pair(x).colorA); }
    uint32_t TransmissionOf(int x) { return Word((x & 1) ? Pair(x).transmissionB : Pair(x).transmissionA); }
    void SetPixel(int x, uint32_t transmission, uint32_t color, float depth)
    {
        NGL_PIXEL_PAIR &p = Pair(x);
        std::memcpy((x & 1) ? p.transmissionB : p.transmissionA, &transmission, 4);
        std::memcpy((x & 1) ? p.colorB : p.colorA, &color, 4);
        ((x & 1) ? p.depthB : p.depthA) = depth;
    }
    // Every pixel of the row from spanLeftEven to spanEnd + 1.
    void FillRow(uint32_t transmission, uint32_t color, float depth)
    {
        // Goes one past spanEnd because the record at spanEnd also holds the odd pixel after it.
        for (int x = s.spanLeftEven; x <= s.spanEnd + 1; ++x)
            SetPixel(x, transmission, color, depth);
    }

    NGL_DRAW_SPAN_STATE s;
    std::vector<uint32_t> target;
    std::vector<float> z;
    // A row ending at pixel 31 has spanEnd 32 and needs 17 records, 0 to 16. The extra one leaves
    // room to check the guard behind the last record.
    std::array<NGL_PIXEL_PAIR, kWidth / 2 + 2> pairs;
    std::array<std::array<uint32_t, 64>, 4> texels;
    std::array<const uint32_t *, 4> rows;
};

TEST_F(SpanKernels, GouraudStepsColoursFromTheFirstPixelAndWritesDepths)
{
    // An even and an odd start: with left = 5 the first record also holds pixel 4, which lies
    // before the span.
    for (int left : {4, 5})
    {
        SCOPED_TRACE(left);
        Row(left, 9);
        Colors(Bgr(10, 20, 30), Bgr(40, 50, 60));
        // In 7-bit fixed point 128 is one colour unit per pixel, so these steps are +1, +2 and -1;
        // the second set drops blue by 6 per pixel.
        const int16_t step1[4] = {128, 256, -128, 0};
        const int16_t step2[4] = {-6 * 128, 0, 128, 0};
        std::memcpy(s.spanColor1Step, step1, 8);
        std::memcpy(s.spanColor2Step, step2, 8);
        s.oneOverW = 0.5f;
        s.oneOverWStepX = 0.25f;
        s.depthScale = 8.0f;
        ShadeGouraudFpu(&s);
        for (int x = s.spanLeftEven; x <= s.spanEnd + 1; ++x)
        {
            SCOPED_TRACE(x);
            // The first pixel already carries one step, so with left = 5 pixel 4 has n = 0 and
            // shows the start colour. With left = 4, pixel 11 has n = 8, where blue would be 40 -
            // 48 = -8 and must clamp to 0.
            const int n = x - left + 1;
            EXPECT_EQ(TransmissionOf(x), Bgr(10 + n, 20 + 2 * n, 30 - n));
            EXPECT_EQ(ColorOf(x), Bgr(std::max(0, 40 - 6 * n), 50, 60 + n));
            // Depth is stepped from x = 0 and not from the left end: pixel 4 gets 8 / (0.5 + 4 *
            // 0.25) for either start.
            EXPECT_FLOAT_EQ((x & 1) ? Pair(x).depthB : Pair(x).depthA, 8.0f / (0.5f + 0.25f * x));
        }
        // The stepped values are kept: start plus the steps of the pairs written.
        const int n = s.spanEnd + 1 - left + 1;
        // For left = 4 eight steps are kept, giving 18 * 128. Shading again without resetting the
        // colours would therefore continue from there.
        EXPECT_EQ(s.spanColor1[0], (10 + n) * 128);
        // Records up to the pair at spanEnd are written, not one more.
        EXPECT_EQ(Word(pairs[(s.spanEnd - s.spanLeftEven) / 2 + 1].colorA), kGuard);
    }
}

TEST_F(SpanKernels, OnePixelRowAtOddXDrawsOnlyThatPixel)
{
    // Fraction 0 lets the writer draw pixel 5. The row uses records 0 and 1 (pixels 4 to 7), so
    // record 2 must keep its guard bytes.
    Row(5, 5, 0);
    Colors(0, Bgr(1, 2, 3));
    ShadeGouraudFpu(&s);
    EXPECT_EQ(Word(pairs[2].colorA), kGuard);
    WriteSpanDepthFpu(&s);
    for (int x = 0; x < kWidth; ++x)
        EXPECT_EQ(target[x], x == 5 ? Bgr(1, 2, 3) : Bgr(100, 100, 100, 0x55)) << x;
    s.renderFlags = NGL_RENDER_EDGE_ANTIALIAS;
    const std::vector<uint32_t> before = target;
    // The right fraction is 0x8000, which on a wider row would soften the pixel after the end; a
    // one-pixel row must leave both neighbours alone.
    AntialiasSpanEdgesFpu(&s);
    EXPECT_EQ(target, before);
}

TEST_F(SpanKernels, ClampedAndWrappedAddressing)
{
    // u = uOverW + x at 1/w = 1: x = 0 reads u = -3, x = 1 reads texWidth + 5.
    Row(0, 1);
    Colors(Bgr(255, 255, 255), 0);
    s.uOverW = -3.0f;
    s.uOverWStepX = 72.0f;
    s.vOverW = 2.0f;
    ShadeTexModulateFpu(&s);
    EXPECT_EQ(ColorOf(0), Bgr(0, 2, 0));
    // x = 1 gives u = -3 + 72 = 69, clamped to the last column, 63.
    EXPECT_EQ(ColorOf(1), Bgr(63, 2, 0));
    EXPECT_EQ(TransmissionOf(0), 0u);

    s.uOverW = 70.0f;
    s.uOverWStepX = 0.0f;
    s.vOverW = -1.0f;
    ShadeTexWrapModulateFpu(&s);
    // Wrapping uses the masks: 70 & 63 = 6, and -1 & 3 = 3, so negative coordinates wrap as well.
    EXPECT_EQ(ColorOf(0), Bgr(6, 3, 0));

    // v past the texture height clamps to the last row.
    s.uOverW = 1.0f;
    s.vOverW = 9.0f;
    ShadeTexModulateFpu(&s);
    EXPECT_EQ(ColorOf(0), Bgr(1, 3, 0));
}

TEST_F(SpanKernels, PerspectiveDivisionRoundsToTheNearestTexel)
{
    // At 1/w = 0.5 the texel is twice the numerator, scaled by texelScale.
    Row(0, 3);
    Colors(Bgr(255, 255, 255), 0);
    s.oneOverW = 0.5f;
    s.texelScale = 2.0f;
    s.uOverW = 1.1f;
    s.uOverWStepX = 1.0f;
    s.depthScale = 3.0f;
    ShadeTexModulateFpu(&s);
    for (int x = 0; x < 4; ++x)
    {
        // The coordinates are 4.4, 8.4, 12.4 and 16.4, so columns 4, 8, 12 and 16 are read; the
        // blue byte of a texel is its column. Depth is 3 / 0.5 = 6 at every pixel, since 1/w has
        // no step.
        EXPECT_EQ(ColorOf(x) & 0xFF, uint32_t(std::lrint((1.1 + x) * 4))) << x;
        EXPECT_FLOAT_EQ((x & 1) ? Pair(x).depthB : Pair(x).depthA, 6.0f);
    }
}

TEST_F(SpanKernels, ModulationSaturatesAndScalesByColourOne)
{
    for (int v = 0; v < 4; ++v)
        for (int u = 0; u < 64; ++u)
            texels[v][u] = Bgr(250, 128, 0, 255);
    Row(0, 1);
    Colors(Bgr(255, 255, 255), Bgr(10, 10, 10));
    ShadeTexModulateFpu(&s);
    // With colour 1 at 255 in all three channels the texel passes unscaled: green is 128 + 10 =
    // 138. Blue is 250 + 10, which saturates to 255.
    EXPECT_EQ(ColorOf(0), Bgr(255, 138, 10));
    Colors(Bgr(128, 255, 0), Bgr(10, 10, 10));
    ShadeTexModulateFpu(&s);
    // Once colour 1 is not white, each channel is multiplied and shifted down by 8, so even a
    // factor of 255 loses a little: 128 * 255 >> 8 = 127.
    EXPECT_EQ(ColorOf(0), Bgr(125 + 10, 127 + 10, 10));
}

TEST_F(SpanKernels, TransmissionFromTexelAlpha)
{
    for (int v = 0; v < 4; ++v)
        for (int u = 0; u < 64; ++u)
            texels[v][u] = Bgr(200, 100, 50, 55);
    Row(0, 1);
    Colors(Bgr(128, 64, 255), 0);
    ShadeTexModulateAlphaFpu(&s);
    // Transmission is 255 minus texel alpha, 255 - 55 = 200. The clamped kernel leaves it unscaled
    // while the colour is still modulated.
    EXPECT_EQ(TransmissionOf(0), Bgr(200, 200, 200));
    EXPECT_EQ(ColorOf(0), Bgr(100, 25, 49));

    Colors(Bgr(128, 64, 255), 0);
    ShadeTexWrapModulateAlphaFpu(&s);
    // The wrapped kernel scales transmission by colour 1 too: 200 * 128 >> 8 = 100, 200 * 64 >> 8
    // = 50, 200 * 255 >> 8 = 199. White again passes it unchanged.
    EXPECT_EQ(TransmissionOf(0), Bgr(100, 50, 199));
    Colors(Bgr(255, 255, 255), 0);
    ShadeTexWrapModulateAlphaFpu(&s);
    EXPECT_EQ(TransmissionOf(0), Bgr(200, 200, 200));

    Colors(Bgr(1, 2, 3), Bgr(4, 5, 6));
    ShadeTexReplaceFpu(&s);
    EXPECT_EQ(TransmissionOf(1), Bgr(200, 200, 200));
    // Neither colour 1 nor colour 2 reaches the result; the texel is taken as it is.
    EXPECT_EQ(ColorOf(1), Bgr(200, 100, 50));
    EXPECT_FLOAT_EQ(Pair(1).depthB, 1.0f);
}

TEST_F(SpanKernels, SecondTextureAddsByItsWeight)
{
    std::array<std::array<uint32_t, 64>, 4> second;
    std::array<const uint32_t *, 4> secondRows;
    for (int v = 0; v < 4; ++v)
    {
        second[v].fill(Bgr(200, 20, 0));
        secondRows[v] = second[v].data();
    }
    s.tex2Rows = secondRows.data();
    s.tex2Present = 1;
    s.uOverW = 10.0f;
    Row(0, 1);
    // The weight is in 256ths: the first texel gives blue 10, and the second adds 200 at 256 or
    // 200 * 128 / 256 = 100 at 128.
    for (auto [weight, blue, green] : {std::array<int, 3>{256, 210, 20}, {128, 110, 10}})
    {
        Colors(Bgr(255, 255, 255), 0);
        s.tex2Weight = weight;
        ShadeTexWrapDualFpu(&s);
        EXPECT_EQ(ColorOf(0), Bgr(blue, green, 0)) << weight;
    }
}

TEST_F(SpanKernels, FirstPixelRules)
{
    struct Case
    {
        NGLDrawSpanKernel write;
        int left, fraction, clipLeft;
        bool drawn;
    };
    // The opaque writers draw the first pixel up to a fraction of 0x0100. The translucent ones
    // draw it only at fraction 0 with the row starting at or left of the clip edge. The row with
    // clipLeft 4 still draws pixel 3, so the writer does not clip by itself.
    const Case cases[] = {
        {WriteSpanDepthFpu, 3, 0x0100, 0, true},
        {WriteSpanDepthFpu, 3, 0x0101, 0, false},
        {WriteSpanFpu, 3, 0x0101, 0, false},
        {WriteSpanFpu, 3, 0x0100, 0, true},
        {WriteSpanTransparentDepthFpu, 3, 0, 0, false},
        {WriteSpanTransparentDepthFpu, 3, 0, 3, true},
        {WriteSpanTransparentDepthFpu, 3, 0x10, 3, false},
        {WriteSpanAlphaDepthFpu, 3, 0, 4, true},
        {WriteSpanAlphaDepthFpu, 3, 0x0100, 0, false},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.left << " " << c.fraction << " " << c.clipLeft);
        std::fill(target.begin(), target.end(), Bgr(100, 100, 100));
        // Needed for every case: the previous writer left depth 1 behind, and an equal depth would
        // make the translucent writers fail.
        std::fill(z.begin(), z.end(), FromBits(NGL_Z_CLEAR_BITS));
        Row(c.left, 6, c.fraction);
        s.clipLeft = c.clipLeft;
        // With transmission 0 and the fixture's default weight tables, every writer here yields
        // the plain colour, so one expected value serves them all.
        FillRow(0, Bgr(7, 8, 9, 0), 1.0f);
        c.write(&s);
        EXPECT_EQ(target[2], Bgr(100, 100, 100));
        EXPECT_EQ(target[3], c.drawn ? Bgr(7, 8, 9) : Bgr(100, 100, 100));
        EXPECT_EQ(target[4], Bgr(7, 8, 9));
        EXPECT_EQ(target[6], Bgr(7, 8, 9));
        EXPECT_EQ(target[7], Bgr(100, 100, 100));
    }
}

TEST_F(SpanKernels, SharedTranslucentEdgeIsBlendedOnce)
{
    // Both weights are one half, so a single blend over black gives 100, while blending pixel 6
    // twice would give 50 + 100 = 150.
    for (int v = 0; v < 256; ++v)
    {
        s.weightTable0[v] = uint8_t(v * 128 / 256);
        s.weightTable1[v] = uint8_t(v * 128 / 256);
    }
    std::fill(target.begin(), target.end(), 0u);
    // Two polygons whose shared edge crosses pixel 6: the first ends there,
    // the second starts there with a fraction.
    Row(2, 6, 0x4000, 0x8000);
    FillRow(0, Bgr(200, 200, 200), 5.0f);
    WriteSpanTransparentDepthFpu(&s);
    Row(6, 10, 0x8000, 0x4000);
    FillRow(0, Bgr(200, 200, 200), 5.0f);
    // Closer than the first so the depth test passes everywhere.
    for (int x = 6; x <= 11; ++x)
        SetPixel(x, 0, Bgr(200, 200, 200), 4.0f);
    WriteSpanTransparentDepthFpu(&s);
    for (int x = 3; x <= 10; ++x)
        EXPECT_EQ(target[x], Bgr(100, 100, 100)) << x;
    EXPECT_EQ(target[2], 0u);
}

TEST_F(SpanKernels, EqualDepthDrawsOpaqueOnly)
{
    Row(0, 3, 0);
    std::fill(z.begin(), z.end(), 2.0f);
    struct Case
    {
        NGLDrawSpanKernel write;
        uint32_t transmission;
        bool drawn;
    };
    // The z row needs no reset between cases, because a writer that passes stores the same depth 2
    // again.
    for (const Case &c : {Case{WriteSpanDepthFpu, 0, true}, Case{WriteSpanAlphaTestDepthFpu, 0, true},
                          Case{WriteSpanTransparentDepthFpu, 0, false}, Case{WriteSpanAlphaDepthFpu, 0x101010, false},
                          Case{WriteSpanAlphaTransparentDepthFpu, 0x101010, false}})
    {
        std::fill(target.begin(), target.end(), 0u);
        FillRow(c.transmission, Bgr(9, 9, 9), 2.0f);
        c.write(&s);
        EXPECT_EQ(target[1] != 0, c.drawn);
    }
}

// The tolerance comes from pixel A of a record and serves both its pixels. The left fraction 0 at
// the clip edge keeps the first-pixel rule from hiding pixel 0, so only the depth test decides
// here.
TEST_F(SpanKernels, TolerantDepthTestUsesPixelAOfEachRecord)
{
    Row(0, 3, 0);
    // Pair 0: depths 100 and 101, tolerance 2; pair 1: equal depths 512,
    // tolerance 1.
    SetPixel(0, 0x101010, Bgr(9, 9, 9), 100.0f);
    SetPixel(1, 0x101010, Bgr(9, 9, 9), 101.0f);
    SetPixel(2, 0x101010, Bgr(9, 9, 9), 512.0f);
    SetPixel(3, 0x101010, Bgr(9, 9, 9), 512.0f);
    z[0] = 102.0f;  // 100 + 2 < 102 fails
    z[1] = 103.5f;  // 101 + 2 < 103.5 passes
    z[2] = 513.0f;  // 512 + 1 < 513 fails
    z[3] = 513.25f; // passes
    std::fill(target.begin(), target.end(), 0u);
    WriteSpanAlphaDepthFpu(&s);
    EXPECT_EQ(target[0], 0u);
    EXPECT_NE(target[1], 0u);
    EXPECT_EQ(target[2], 0u);
    EXPECT_NE(target[3], 0u);
    // The pixel's own depth is stored, without the tolerance.
    EXPECT_EQ(z[1], 101.0f);
    EXPECT_EQ(z[2], 513.0f);
}

TEST_F(SpanKernels, BlendsAndTheirSkipRules)
{
    // Table 0 weights the old pixel by a quarter and table 1 the new colour by three quarters: 200
    // becomes 50 and 100 becomes 75, which add up to 125.
    for (int v = 0; v < 256; ++v)
    {
        s.weightTable0[v] = uint8_t(v * 64 / 256);
        s.weightTable1[v] = uint8_t(v * 192 / 256);
    }
    struct Case
    {
        NGLDrawSpanKernel write;
        uint32_t transmission, color, expected;
        bool depthWritten;
    };
    const uint32_t old = Bgr(200, 100, 40, 0x55);
    // The alpha test draws at 127 and rejects when a single channel reaches 128. In the
    // transmissive writer, transmission 255 keeps the old channel whole, 100 + 10 = 110, and sums
    // saturate: 99 + 200 gives 255. The variant with weight tables shifts instead, so 200 * 255 >>
    // 8 = 199. Blends keep the old fourth byte.
    const Case cases[] = {
        // Opaque writes copy the colour slot whole, the fourth byte included.
        {WriteSpanDepthFpu, 0, Bgr(1, 2, 3, 0), Bgr(1, 2, 3, 0), true},
        {WriteSpanAlphaTestDepthFpu, Bgr(127, 127, 127), Bgr(1, 2, 3), Bgr(1, 2, 3), true},
        {WriteSpanAlphaTestDepthFpu, Bgr(0, 128, 0), Bgr(1, 2, 3), old, false},
        {WriteSpanTransparentDepthFpu, 0, Bgr(100, 0, 255), Bgr(50 + 75, 25, 10 + 191, 0x55), true},
        {WriteSpanAlphaTestTransparentDepthFpu, Bgr(0, 0, 200), Bgr(100, 0, 255), old, false},
        {WriteSpanAlphaTestTransparentDepthFpu, 0, Bgr(100, 0, 255), Bgr(50 + 75, 25, 10 + 191, 0x55), true},
        // Transmissive: whole slot at transmission 0, skipped when black and
        // 252 everywhere, blended at 251.
        {WriteSpanAlphaDepthFpu, 0, Bgr(1, 2, 3, 0), Bgr(1, 2, 3, 0), true},
        {WriteSpanAlphaDepthFpu, Bgr(252, 252, 252), 0, old, false},
        {WriteSpanAlphaDepthFpu, Bgr(251, 251, 251), 0, Bgr(196, 98, 39, 0x55), true},
        {WriteSpanAlphaDepthFpu, Bgr(127, 255, 0), Bgr(200, 10, 1), Bgr(255, 110, 1, 0x55), true},
        {WriteSpanAlphaTransparentDepthFpu, Bgr(255, 253, 252), 0, old, false},
        // 255 - weightTable1[255 - t]: t 255 -> 255, t 0 -> 255 - 191 = 64.
        {WriteSpanAlphaTransparentDepthFpu, Bgr(255, 0, 255), Bgr(10, 20, 0),
         Bgr(199 + 7, 25 + 15, 39, 0x55), true},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << std::hex << c.transmission << " " << c.color);
        Row(0, 1, 0);
        std::fill(target.begin(), target.end(), old);
        std::fill(z.begin(), z.end(), 10.0f);
        FillRow(c.transmission, c.color, 3.0f);
        c.write(&s);
        EXPECT_EQ(target[1], c.expected);
        // A skipped pixel must leave its depth alone as well, or it would hide later surfaces
        // without having drawn anything.
        EXPECT_EQ(z[1], c.depthWritten ? 3.0f : 10.0f);
        // The pair buffer holds a colour for pixel 2 too, so this shows that the writer stops at
        // spanRight and not at the end of the record.
        EXPECT_EQ(target[2], old);
    }
}

TEST_F(SpanKernels, WriteWithoutDepthIgnoresTheZRow)
{
    Row(0, 3, 0);
    FillRow(0, Bgr(5, 6, 7), 1e30f);
    // Both the writer and the edge kernel below must run without touching a z row.
    s.zRow = nullptr;
    WriteSpanFpu(&s);
    for (int x = 0; x < 4; ++x)
        EXPECT_EQ(target[x], Bgr(5, 6, 7));
    AntialiasSpanEdgesFpu(&s);
    // The right fraction 0x8000 gives coverage 0x80: blue is 100 + ((5 - 100) * 128 >> 8) = 100 -
    // 48 = 52. The shift rounds negative values down.
    EXPECT_EQ(target[4], Bgr(52, 53, 53, 0x55));
}

TEST_F(SpanKernels, EdgeKernelSoftensPixelsOutsideDrawnRows)
{
    std::fill(target.begin(), target.end(), Bgr(100, 100, 100, 0x55));
    Row(4, 9, 0x4000, 0x2000);
    FillRow(0, Bgr(200, 0, 100), 1.0f);
    WriteSpanDepthFpu(&s);
    AntialiasSpanEdgesFpu(&s);
    // Left: pixel 4, skipped by the writer for its fraction, is moved toward
    // pixel 5 with coverage 0xBF.
    const int cl = (0xFFFF - 0x4000) >> 8, cr = 0x2000 >> 8;
    // Coverage 0xBF is 191: blue rises by 100 * 191 >> 8 = 74, while green falls by 75, because
    // the shift rounds towards minus infinity. Equal red channels do not move.
    EXPECT_EQ(target[4], Bgr(100 + (100 * cl >> 8), 100 + ((-100 * cl) >> 8), 100, 0x55));
    EXPECT_EQ(target[10], Bgr(100 + (100 * cr >> 8), 100 + ((-100 * cr) >> 8), 100, 0x55));
    EXPECT_EQ(target[3], Bgr(100, 100, 100, 0x55));
    EXPECT_EQ(target[11], Bgr(100, 100, 100, 0x55));

    // A pixel the row did not win leaves its neighbour alone; so does an end
    // at the clip edge.
    std::fill(target.begin(), target.end(), Bgr(100, 100, 100, 0x55));
    // The stored depth no longer matches the pair's depth of 1, which marks pixel 5 as not won by
    // this row.
    z[5] = 0.5f;
    // The row ends at pixel 9, so pixel 10 now lies outside the clip range and must not be
    // softened, although pixel 9 itself still holds the row's depth.
    s.clipRight = 9;
    AntialiasSpanEdgesFpu(&s);
    EXPECT_EQ(target[4], Bgr(100, 100, 100, 0x55));
    EXPECT_EQ(target[10], Bgr(100, 100, 100, 0x55));
}

} // namespace
