// The SSE build's span shade kernels: record counts, colour start and
// stepping, clamped, wrapped and filtered texel addressing with 16-bit
// saturation, lit and unlit outputs, Gouraud spans, the two precision
// families' depths, the kernel tables and the texture set-up's refusals.
#include "kernels/ngl_span_shade_kernels.h"

#include "tests/kernels/pixel_words.h"

#include <array>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Both dimensions are powers of two, so size minus one is an exact wrap mask: 70 & 63 = 6 and -1 &
// 63 = 63 in the wrapping cases below.
constexpr int kTexWidth = 64;
constexpr int kTexHeight = 4;
// Compared byte for byte after a kernel has run, so a single stray byte past the last record
// shows.
constexpr uint8_t kGuard = 0xA5;

// A span state over a 64 x 4 texture whose texel (u, v) is (u, v, 7, 255),
// every interpolant constant: u/w = u, v/w = v, 1/w = 1 unless a test sets
// steps.
class SpanShade : public testing::Test
{
protected:
    // The image description must be complete before nglSetSpanTexturesSse reads it. Afterwards the
    // tests change only coordinates, colours, flags or the texels themselves.
    SpanShade()
    {
        // The state member has no initialiser. Zeroing it leaves colours, colour steps and flags
        // at 0, so a test sets just the fields it varies.
        std::memset(&s, 0, sizeof s);
        std::memset(pairs.data(), kGuard, sizeof pairs);
        for (int v = 0; v < kTexHeight; ++v)
            for (int u = 0; u < kTexWidth; ++u)
                texels[v * kTexWidth + u] = Bgra(u, v, 7, 255);
        // The row pointers lead straight into the texel vector. A test may rewrite texels in place
        // without another set-up call, but resizing the vector would leave the pointers dangling.
        for (int v = 0; v < kTexHeight; ++v)
            rows[v] = reinterpret_cast<uint8_t *>(&texels[v * kTexWidth]);
        texture.headerSize = NGL_IMAGE_FULL_HEADER_SIZE;
        texture.format = NGL_FORMAT_RGB;
        texture.pixels = rows[0];
        texture.width = kTexWidth;
        texture.height = kTexHeight;
        texture.bitsPerPixel = 32;
        texture.bytesPerLine = kTexWidth * 4;
        texture.rowTable = rows.data();
        texture.widthMask = kTexWidth - 1;
        texture.heightMask = kTexHeight - 1;
        // EXPECT and not ASSERT, because the fatal macros return from the enclosing function and
        // so cannot be used in a constructor.
        EXPECT_EQ(nglSetSpanTexturesSse(&s, &texture, nullptr), 0);
        s.spanBuffer = pairs.data();
        SetCoordinates(0, 0);
        Row(0, 5);
    }

    // Sets the four column fields together, since the kernels work in records of two pixels and
    // the ends must agree with the rounded start. ColorAt and its siblings index from the same
    // spanLeftEven, so the row must not change between a kernel call and the reads.
    void Row(int left, int right)
    {
        s.spanLeft = left;
        s.spanRight = right;
        s.spanLeftEven = left & ~1;
        // The even column of the last record written, itself included. Right 0 gives 2, so records
        // start at columns 0 and 2; right 6 gives 8, so the last record covers columns 8 and 9. A
        // row must stay within the 16 records of the pair array.
        s.spanEnd = ((right + 1) & ~1) + 2;
    }

    // Texture coordinates (u, v) at every column, in both precisions.
    void SetCoordinates(double u, double v)
    {
        // The single-precision kernels use these floats and the Double kernels the fields under
        // s.sse. Both sets are written so that one test can run either family on the same
        // coordinates.
        s.uOverW = float(u);
        s.vOverW = float(v);
        s.oneOverW = 1.0f;
        s.uOverWStepX = s.vOverWStepX = s.oneOverWStepX = 0.0f;
        // With 1/w = 1 and a scale of 1 the depth comes out as exactly 1 and u/w is u itself.
        s.depthScale = s.texelScale = 1.0f;
        NGL_SPAN_SSE_STATE &d = s.sse;
        d.uOverWD = u;
        d.vOverWD = v;
        d.oneOverWD = 1.0;
        d.uOverWStepXD = d.vOverWStepXD = d.oneOverWStepXD = 0.0;
        d.depthScaleD = d.texelScaleD = 1.0;
    }

    // Biased colour lanes as the walkers store them.
    void Colors(int16_t c1, int16_t c1a, int16_t c2, int16_t c2a)
    {
        // The three colour lanes are stored less the bias. Callers pass plain values in 1/128 of a
        // colour level, so 100 * 128 means level 100. The per-column steps are left as they were.
        for (int k = 0; k < 3; ++k)
        {
            s.spanColor1[k] = int16_t(c1 - NGL_SPAN_COLOR_BIAS);
            s.spanColor2[k] = int16_t(c2 - NGL_SPAN_COLOR_BIAS);
        }
        // The fourth lane is stored as given, without the bias.
        s.spanColor1[3] = c1a;
        s.spanColor2[3] = c2a;
    }

    // Color and transmission of pixel x (absolute column).
    uint32_t ColorAt(int x) const
    {
        // Records are counted from the even start column: after Row(3, 6), column 3 is offset 1
        // and so the B half of record 0. Columns before spanLeftEven have no record.
        const NGL_PIXEL_PAIR &p = pairs[(x - s.spanLeftEven) / 2];
        return WordOf((x - s.spanLeftEven) % 2 == 0 ? p.colorA : p.colorB);
    }
    uint32_t TransmissionAt(int x) const
    {
        const NGL_PIXEL_PAIR &p = pairs[(x - s.spanLeftEven) / 2];
        return WordOf((x - s.spanLeftEven) % 2 == 0 ? p.transmissionA : p.transmissionB);
    }
    float DepthAt(int x) const
    {
        const NGL_PIXEL_PAIR &p = pairs[(x - s.spanLeftEven) / 2];
        return (x - s.spanLeftEven) % 2 == 0 ? p.depthA : p.depthB;
    }

    NGL_DRAW_SPAN_STATE s;
    // Sixteen records hold 32 columns; the longest row used here, Row(0, 11), writes eight of
    // them.
    std::array<NGL_PIXEL_PAIR, 16> pairs;
    // Written with parentheses on purpose: braces round the count would make a vector of one
    // element with that value.
    std::vector<uint32_t> texels = std::vector<uint32_t>(kTexWidth * kTexHeight);
    std::array<uint8_t *, kTexHeight> rows;
    NGL_IMAGE_INFO texture = {};
};

TEST_F(SpanShade, EveryKernelFillsItsRecordsAndNothingElse)
{
    // spanLeft = spanRight = 0: spanEnd 2, two records (four pixels).
    Row(0, 0);
    const NGLDrawSpanKernel kernels[] = {ShadeGouraud, ShadeTexClamp, ShadeTexWrapFiltered, ShadeLitTexWrapDual,
                                         ShadeGouraudDouble, ShadeLitTexClampFilteredAlphaDouble};
    for (NGLDrawSpanKernel kernel : kernels)
    {
        // Refilled for each kernel, or records left by the previous one could pass for this one's
        // output.
        std::memset(pairs.data(), kGuard, sizeof pairs);
        kernel(&s);
        // The guard pattern read as a float is a tiny negative number, so a depth of 1 proves that
        // the record was written.
        for (int i = 0; i < 2; ++i)
            EXPECT_FLOAT_EQ(pairs[i].depthA, 1.0f);
        const uint8_t *third = reinterpret_cast<const uint8_t *>(&pairs[2]);
        for (size_t b = 0; b < sizeof(NGL_PIXEL_PAIR); ++b)
            ASSERT_EQ(third[b], kGuard);
    }
}

TEST_F(SpanShade, AnOddLeftColumnStartsOneStepBefore)
{
    Row(3, 6);
    // The start value belongs to column 3, the true left end, and not to the even column where the
    // first record begins.
    Colors(0, 0, 100 * 128, 0);
    // 384 is three levels a column: 100 - 3 = 97 at column 2, 100 + 3 * 3 = 109 at column 6 and
    // 100 + 6 * 3 = 118 at column 9.
    for (int k = 0; k < 4; ++k)
        s.spanColor2Step[k] = 128 * 3;
    for (NGLDrawSpanKernel kernel : {ShadeGouraud, ShadeGouraudDouble})
    {
        kernel(&s);
        // Column 2 (the record's first pixel) is one step before column 3.
        EXPECT_EQ(ColorAt(2) & 0xFF, 97u);
        EXPECT_EQ(ColorAt(3) & 0xFF, 100u);
        EXPECT_EQ(ColorAt(6) & 0xFF, 109u);
        EXPECT_EQ(ColorAt(9) & 0xFF, 118u);
        // The fourth lane is 0 at column 3 and steps too, so at column 2 it stands at -3 levels
        // and must come out as 0.
        EXPECT_EQ(ColorAt(2) >> 24, 0u) << "the fourth lane carries no bias";
    }
}

TEST_F(SpanShade, GouraudWithoutTransmissionIsOpaque)
{
    // 255 * 128 = 32640 still fits a signed 16-bit lane. The step of -128 takes one level off per
    // column.
    Colors(0, 0, 200 * 128, 255 * 128);
    for (int k = 0; k < 4; ++k)
        s.spanColor2Step[k] = -128;
    ShadeGouraud(&s);
    // Runs past spanRight = 5, because whole records are shaded up to spanEnd.
    for (int x = 0; x <= 7; ++x)
    {
        EXPECT_EQ(TransmissionAt(x), 0u);
        EXPECT_EQ(ColorAt(x), Bgra(200 - x, 200 - x, 200 - x, 255 - x));
    }
}

TEST_F(SpanShade, NearestAddressingClampsWrapsAndSaturates)
{
    struct Case
    {
        // The blue byte of each texel is its column number, so the colour read back names the
        // column that was fetched.
        double u;
        NGLDrawSpanKernel kernel;
        uint32_t column;
    } cases[] = {
        {-5, ShadeTexClamp, 0},
        {kTexWidth + 3, ShadeTexClamp, kTexWidth - 1},
        {-1, ShadeTexWrap, 63},
        {70, ShadeTexWrap, 6},
        // Saturated to 32767 first: 40001 & 63 would be 1.
        {40001, ShadeTexWrap, 63},
        {40001, ShadeTexClamp, kTexWidth - 1},
        {-40000, ShadeTexClamp, 0},
        {-5, ShadeTexClampDouble, 0},
        {-1, ShadeTexWrapDouble, 63},
        {40001, ShadeTexWrapDouble, 63},
    };
    for (const Case &c : cases)
    {
        SetCoordinates(c.u, 2);
        c.kernel(&s);
        // Reads the second pixel of the record. The texel's alpha is 255, yet an unlit colour
        // carries 0 there.
        EXPECT_EQ(ColorAt(1), Bgra(c.column, 2, 7, 0)) << c.u;
    }
}

TEST_F(SpanShade, FilteredFetchBlendsAndKeepsTheLastColumnAtTheEdge)
{
    // Texel lanes 0..252 in steps of 4 along u.
    for (int v = 0; v < kTexHeight; ++v)
        for (int u = 0; u < kTexWidth; ++u)
            texels[v * kTexWidth + u] = Bgra(4 * u, 40 * v, 0, 255);
    for (double fraction : {0.0, 0.25, 0.75})
    {
        // At or past the centre of the last column both samples must be column 63, whose blue is 4
        // * 63 = 252, so the fraction has no effect.
        SetCoordinates(kTexWidth - 1 + fraction, 0);
        for (NGLDrawSpanKernel kernel : {ShadeTexClampFiltered, ShadeTexClampFilteredDouble})
        {
            kernel(&s);
            EXPECT_EQ(ColorAt(0), Bgra(252, 0, 0, 0)) << fraction;
        }
    }
    // Halfway between columns 10 and 11 and rows 1 and 2: fs = ft = 16384,
    // top = 40 + mulhigh(8, 16384) = 42, and 40 + mulhigh(80, 16384) = 60.
    SetCoordinates(10.5, 1.5);
    // The fraction has 15 bits and mulhigh drops 16, so the texel difference is doubled first: 2 *
    // (44 - 40) = 8 along u and 2 * (80 - 40) = 80 along v.
    ShadeTexWrapFiltered(&s);
    EXPECT_EQ(ColorAt(0), Bgra(42, 60, 0, 0));
    // Wrapped past the last column the second sample is column 0.
    SetCoordinates(63.5, 0);
    // The difference is negative here: -504 * 16384 / 65536 = -126, and 252 - 126 = 126. The
    // multiplication must therefore be signed.
    ShadeTexWrapFilteredDouble(&s);
    // 252 + mulhigh(2 x (0 - 252), 16384).
    EXPECT_EQ(ColorAt(0) & 0xFF, 126u);
}

TEST_F(SpanShade, LitOutputsSaturateAndScaleTheAddedColour)
{
    // With every texel alike, clamped and wrapped kernels must give the same result wherever they
    // fetch.
    for (uint32_t &texel : texels)
        texel = Bgra(255, 255, 255, 255);
    SetCoordinates(3, 1);
    // d at 0x7FFF and e at 0: a texel of 255 gives mulhigh(510, 32767) = 254.
    Colors(0x7FFF, 0x7FFF, 0, 0);
    ShadeLitTexClamp(&s);
    EXPECT_EQ(ColorAt(0), Bgra(254, 254, 254, 254));
    EXPECT_EQ(TransmissionAt(0), 0u);
    ShadeLitTexWrapDouble(&s);
    EXPECT_EQ(ColorAt(1), Bgra(254, 254, 254, 254));
    // A large added colour saturates at 255 and never wraps.
    Colors(0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF);
    // 254 from the texel plus 255 from the added colour is 509, which must stop at 255 in each
    // lane.
    ShadeLitTexWrap(&s);
    EXPECT_EQ(ColorAt(0), 0xFFFFFFFFu);
    // With texture alpha the added colour is scaled by alpha and the
    // transmission is 255 - alpha in B, G, R and alpha in A.
    for (uint32_t &texel : texels)
        texel = Bgra(100, 100, 100, 128);
    // The added fourth lane is 0, so the alpha of 64 comes from the multiplied texel alone.
    Colors(0x4000, 0x4000, 64 * 128, 0);
    ShadeLitTexClampAlpha(&s);
    // mulhigh(200, 16384) = 50 (alpha: mulhigh(256, 16384) = 64);
    // mulhigh(8192, 256) = 32.
    EXPECT_EQ(ColorAt(0), Bgra(82, 82, 82, 64));
    EXPECT_EQ(TransmissionAt(0), Bgra(127, 127, 127, 128));
}

TEST_F(SpanShade, TheSecondTextureAddsItsWeightedTexel)
{
    // One value throughout, so the result does not depend on which texel of the second texture is
    // fetched. The pixels and row table are locals that must outlive the kernel call.
    std::vector<uint32_t> second(8 * 8, Bgra(200, 100, 0, 0));
    std::array<uint8_t *, 8> secondRows;
    for (int v = 0; v < 8; ++v)
        secondRows[v] = reinterpret_cast<uint8_t *>(&second[v * 8]);
    // The copy keeps the header size, format and depth; every field that depends on the size is
    // replaced below.
    NGL_IMAGE_INFO texture2 = texture;
    texture2.pixels = secondRows[0];
    texture2.width = texture2.height = 8;
    texture2.bytesPerLine = 32;
    texture2.rowTable = secondRows.data();
    texture2.widthMask = texture2.heightMask = 7;
    ASSERT_EQ(nglSetSpanTexturesSse(&s, &texture, &texture2), 0);
    EXPECT_EQ(s.tex2Present, 1);
    // A weight of 128 halves the second texel: 200 adds 100 and 100 adds 50.
    s.tex2Weight = 128;
    SetCoordinates(10, 1);
    Colors(0x4000, 0x4000, 0, 0);
    // The second texel's alpha is 0, so the output alpha is the first one's: mulhigh(510, 16384) =
    // 127.
    ShadeLitTexWrapDual(&s);
    // floor(10 / 2) + 100, floor(1 / 2) + 50, floor(7 / 2) + 0.
    EXPECT_EQ(ColorAt(0), Bgra(105, 50, 3, 127));
    EXPECT_EQ(TransmissionAt(0), 0u);
}

TEST_F(SpanShade, UnlitTransmissionFollowsTheTextureAlphaFlag)
{
    for (uint32_t &texel : texels)
        texel = Bgra(10, 20, 30, 0x40);
    SetCoordinates(1, 1);
    for (NGLDrawSpanKernel kernel : {ShadeTexClamp, ShadeTexWrapFilteredDouble})
    {
        // Set directly in the state between calls: the same kernel follows the flag when it runs,
        // without a new set-up.
        s.texFormatFlags = 0;
        kernel(&s);
        EXPECT_EQ(TransmissionAt(0), 0u);
        EXPECT_EQ(ColorAt(0), Bgra(10, 20, 30, 0));
        s.texFormatFlags = NGL_TEXTURE_HAS_ALPHA;
        kernel(&s);
        EXPECT_EQ(TransmissionAt(0), Bgra(0xBF, 0xBF, 0xBF, 0));
    }
    // The alpha flag is still set from the loop, so the zero transmission below comes from 255 -
    // 255.
    for (uint32_t &texel : texels)
        texel = Bgra(10, 20, 30, 255);
    ShadeTexWrap(&s);
    EXPECT_EQ(TransmissionAt(0), 0u);
}

TEST_F(SpanShade, TheFamiliesAgreeOnPerspectiveWithinTheirPrecision)
{
    // 1/w from 0.5 to 0.05 along the row, u/w = 3 x 1/w (u = 3 everywhere
    // but for the rounding of the coordinate), depthScale 2.
    Row(0, 11);
    // 1/w is still 0.0125 at column 13, so it stays positive over the fourteen columns whose
    // depths are compared.
    const double r0 = 0.5, step = -0.0375;
    s.oneOverW = float(r0);
    s.oneOverWStepX = float(step);
    s.uOverW = float(3 * r0);
    s.uOverWStepX = float(3 * step);
    s.depthScale = 2.0f;
    NGL_SPAN_SSE_STATE &d = s.sse;
    d.oneOverWD = r0;
    d.oneOverWStepXD = step;
    d.uOverWD = 3 * r0;
    d.uOverWStepXD = 3 * step;
    d.depthScaleD = 2.0;
    ShadeTexClampDouble(&s);
    // 1/w steps once to a record's second pixel and twice to the next.
    std::vector<float> exact(14);
    // Repeats the additions in the order the comparison needs, r + step within a record and step +
    // step between records. The depths are compared for equality, and r0 + x * step could round
    // differently.
    double r = r0;
    for (int x = 0; x < 14; x += 2, r += step + step)
        for (int pixel = 0; pixel < 2; ++pixel)
        {
            const double w = 1.0 / (pixel == 0 ? r : r + step);
            exact[x + pixel] = float(2.0 * w);
            EXPECT_EQ(DepthAt(x + pixel), exact[x + pixel]) << x + pixel;
            if (x + pixel <= 11)
            {
                EXPECT_EQ(ColorAt(x + pixel) & 0xFF, 3u);
            }
        }
    ShadeTexClamp(&s);
    for (int x = 0; x <= 11; ++x)
    {
        // The double-precision depths serve as the reference, with a relative error of 1/1024
        // allowed.
        EXPECT_NEAR(DepthAt(x), exact[x], exact[x] / 1024) << x;
        EXPECT_EQ(ColorAt(x) & 0xFF, 3u);
    }
    // Gouraud: the double kernel takes 1/w at the pixel's centre.
    ShadeGouraudDouble(&s);
    // Half a column further on, 1/w is 0.33125 and the depth about 6.04.
    EXPECT_EQ(DepthAt(4), float(2.0 / (r0 + 4.5 * step)));
    // The single-precision kernel divides through the processor's approximate
    // reciprocal (refined once), as the textured one does: the same bound.
    ShadeGouraud(&s);
    // Here 1/w is taken at column 4 itself, 0.35, giving about 5.71. The gap to the other kernel's
    // depth is far wider than the tolerance, so the two sampling positions cannot be confused.
    EXPECT_NEAR(DepthAt(4), 2.0 / (r0 + 4 * step), 2.0 / (r0 + 4 * step) / 1024);
}

TEST(SpanShadeTables, IndexBitsPickTheKernels)
{
    constexpr uint32_t textured = N3D_SURFACE_TEXTURED;
    // The index adds 1 for texture alpha, 2 for filtering (0x400), 4 for wrapping (0x100), 8 for a
    // second texture and 16 for double precision.
    EXPECT_EQ(nglSpanShadeIndex(NGL_TEXTURE_HAS_ALPHA, 0x500, true, 0x100), 31u);
    EXPECT_EQ(nglSpanShadeIndex(0, 0x500 | NGL_PRIMITIVE_NO_Z, false, 0x100), 6u)
        << "double precision needs a z-buffer";
    struct Case
    {
        // In the textured cases flag 0x01 selects the lit table. Without the textured flag a
        // Gouraud kernel is chosen, and only the precision is left to decide.
        uint32_t format, flags;
        bool second;
        uint32_t render;
        NGLDrawSpanKernel kernel;
    } cases[] = {
        {0, textured, false, 0, ShadeTexClamp},
        {NGL_TEXTURE_HAS_ALPHA, textured | 0x400, false, 0, ShadeTexClampFiltered},
        {0, textured | 0x100 | 0x01, true, 0, ShadeLitTexWrapDual},
        {0, textured | 0x500 | 0x01, true, 0, ShadeLitTexWrapDual},
        {NGL_TEXTURE_HAS_ALPHA, textured | 0x100 | 0x01, true, 0, ShadeLitTexWrapAlpha},
        {0, textured | 0x100, true, 0, ShadeTexWrap},
        {NGL_TEXTURE_HAS_ALPHA, textured | 0x500 | 0x01, false, 0x100, ShadeLitTexWrapFilteredAlphaDouble},
        {0, textured | 0x01, false, 0x100, ShadeLitTexClampDouble},
        {0, 0, false, 0x100, ShadeGouraudDouble},
        {0, NGL_PRIMITIVE_NO_Z, false, 0x100, ShadeGouraud},
        {0, 0, false, 0, ShadeGouraud},
    };
    for (const Case &c : cases)
        EXPECT_EQ(nglChooseSpanShadeKernel(c.format, c.flags, c.second, c.render), c.kernel) << c.flags;
    // Alpha and the second texture do not change the choice for unlit surfaces: neighbours are
    // equal and the upper eight entries repeat the lower eight.
    const NGLDrawSpanKernel unlit[16] = {ShadeTexClamp, ShadeTexClamp, ShadeTexClampFiltered, ShadeTexClampFiltered,
                                         ShadeTexWrap, ShadeTexWrap, ShadeTexWrapFiltered, ShadeTexWrapFiltered,
                                         ShadeTexClamp, ShadeTexClamp, ShadeTexClampFiltered, ShadeTexClampFiltered,
                                         ShadeTexWrap, ShadeTexWrap, ShadeTexWrapFiltered, ShadeTexWrapFiltered};
    const NGLDrawSpanKernel unlitDouble[16] = {
        ShadeTexClampDouble, ShadeTexClampDouble, ShadeTexClampFilteredDouble, ShadeTexClampFilteredDouble,
        ShadeTexWrapDouble,  ShadeTexWrapDouble,  ShadeTexWrapFilteredDouble,  ShadeTexWrapFilteredDouble,
        ShadeTexClampDouble, ShadeTexClampDouble, ShadeTexClampFilteredDouble, ShadeTexClampFilteredDouble,
        ShadeTexWrapDouble,  ShadeTexWrapDouble,  ShadeTexWrapFilteredDouble,  ShadeTexWrapFilteredDouble};
    // The second texture matters only at 12 and 14, wrapped without alpha, and both take the same
    // dual kernel, so filtering is dropped there. With alpha, 13 and 15 fall back to the
    // single-texture kernels.
    const NGLDrawSpanKernel lit[16] = {
        ShadeLitTexClamp, ShadeLitTexClampAlpha, ShadeLitTexClampFiltered, ShadeLitTexClampFilteredAlpha,
        ShadeLitTexWrap, ShadeLitTexWrapAlpha, ShadeLitTexWrapFiltered, ShadeLitTexWrapFilteredAlpha,
        ShadeLitTexClamp, ShadeLitTexClampAlpha, ShadeLitTexClampFiltered, ShadeLitTexClampFilteredAlpha,
        ShadeLitTexWrapDual, ShadeLitTexWrapAlpha, ShadeLitTexWrapDual, ShadeLitTexWrapFilteredAlpha};
    const NGLDrawSpanKernel litDouble[16] = {
        ShadeLitTexClampDouble,     ShadeLitTexClampAlphaDouble,   ShadeLitTexClampFilteredDouble,
        ShadeLitTexClampFilteredAlphaDouble, ShadeLitTexWrapDouble, ShadeLitTexWrapAlphaDouble,
        ShadeLitTexWrapFilteredDouble, ShadeLitTexWrapFilteredAlphaDouble, ShadeLitTexClampDouble,
        ShadeLitTexClampAlphaDouble, ShadeLitTexClampFilteredDouble, ShadeLitTexClampFilteredAlphaDouble,
        ShadeLitTexWrapDualDouble,  ShadeLitTexWrapAlphaDouble,    ShadeLitTexWrapDualDouble,
        ShadeLitTexWrapFilteredAlphaDouble};
    for (int i = 0; i < 16; ++i)
    {
        // Each table has 32 entries, the single-precision half first and the double-precision half
        // in the same order from 16.
        EXPECT_EQ(nglSpanShadeTableUnlit[i], unlit[i]) << i;
        EXPECT_EQ(nglSpanShadeTableUnlit[16 + i], unlitDouble[i]) << i;
        EXPECT_EQ(nglSpanShadeTableLit[i], lit[i]) << i;
        EXPECT_EQ(nglSpanShadeTableLit[16 + i], litDouble[i]) << i;
    }
}

TEST(SpanShadeTextures, TexturesTheKernelsCannotAddressAreRefused)
{
    // Only the set-up runs in this test and no span is shaded, so the widths below need not match
    // these four pixels.
    std::array<uint32_t, 4> pixels = {};
    std::array<uint8_t *, 1> rows = {reinterpret_cast<uint8_t *>(pixels.data())};
    NGL_IMAGE_INFO t = {};
    t.headerSize = NGL_IMAGE_FULL_HEADER_SIZE;
    t.format = NGL_FORMAT_RGB;
    t.pixels = rows[0];
    t.height = 1;
    t.bitsPerPixel = 32;
    t.rowTable = rows.data();
    NGL_DRAW_SPAN_STATE s = {};
    struct Case
    {
        // A result of 0 means accepted and 3 refused. The widest accepted row, 8191 * 4 = 32764
        // bytes, still fits a signed 16-bit value.
        int32_t width, bitsPerPixel, headerSize;
        int32_t result;
    } cases[] = {
        {8191, 32, NGL_IMAGE_FULL_HEADER_SIZE, 0},
        // 8192 x 4 bytes reaches 32768, past the signed 16-bit multiplier.
        {8192, 32, NGL_IMAGE_FULL_HEADER_SIZE, 3},
        {16, 24, NGL_IMAGE_FULL_HEADER_SIZE, 3},
        {16, 32, NGL_IMAGE_VIEW_HEADER_SIZE, 3},
    };
    for (const Case &c : cases)
    {
        t.width = c.width;
        t.bitsPerPixel = c.bitsPerPixel;
        t.bytesPerLine = c.width * c.bitsPerPixel / 8;
        t.headerSize = c.headerSize;
        EXPECT_EQ(nglSetSpanTexturesSse(&s, &t, nullptr), c.result) << c.width;
        // The same texture as the second one.
        NGL_IMAGE_INFO good = t;
        // Everything the cases vary is put back to valid values, so a refusal can only come from
        // the second texture.
        good.width = 1;
        good.bitsPerPixel = 32;
        good.bytesPerLine = 4;
        good.headerSize = NGL_IMAGE_FULL_HEADER_SIZE;
        EXPECT_EQ(nglSetSpanTexturesSse(&s, &good, &t), c.result) << c.width;
    }
    // An image of 63 columns carries the mask 63; wrapping keeps to 31.
    t.width = 63;
    t.bitsPerPixel = 32;
    t.bytesPerLine = 252;
    t.headerSize = NGL_IMAGE_FULL_HEADER_SIZE;
    t.widthMask = 63;
    // The mask says two rows but the height is 1, and the wrap mask expected below is 0.
    t.heightMask = 1;
    ASSERT_EQ(nglSetSpanTexturesSse(&s, &t, nullptr), 0);
    EXPECT_EQ(s.sse.texWrapMask[0], 31);
    EXPECT_EQ(s.sse.texWrapMask[1], 0);
    EXPECT_EQ(s.sse.texAddressMul[1], 252);
    // Clamping uses the real last column, 62, although wrapping falls back to 32 columns.
    EXPECT_EQ(s.sse.texClampBias[0], 0xFFFF - 62);
    // No texture at all is accepted, and it clears the row table left by the call before.
    EXPECT_EQ(nglSetSpanTexturesSse(&s, nullptr, nullptr), 0);
    EXPECT_EQ(s.texRows, nullptr);
}

} // namespace
