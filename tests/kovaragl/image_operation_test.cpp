// Image-buffer operations: fills, copies, blends, half-size reduction,
// rotation, masks and bit-mask reduction.
#include "base/nsl_processor.h"
#include "common/kovaragl/kernels/kgl_blend_rows.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "image_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

using namespace KovaraGL;
using kgl_test::Info;
using kgl_test::PixelAt;
using kgl_test::SetPixel;

namespace {

// Ties one image buffer to a scope. The constructor creates it and the destructor releases it, so
// a test can stop at a failing ASSERT without leaking it. The conversions to a plain pointer let a
// Buffer be passed straight to the kgl functions, which only borrow it for the call.
struct Buffer
{
    explicit Buffer(const KGLImageInfo &info) : p(kglCreateImageBuffer(&info, 0, 0)) {}
    // Takes depth before format, the reverse of Info, so that most tests can leave the format out
    // and get ARGB.
    Buffer(uint32_t depth, int w, int h, uint32_t format = formatARGB) : Buffer(Info(format, depth, w, h)) {}
    ~Buffer() { kglReleaseImageBuffer(p); }
    KGLImageBuffer *operator->() const { return p; }
    operator KGLImageBuffer *() const { return p; }
    KGLImageBuffer *p;
};

// Counts channels from the low byte: 0 is blue, 1 green, 2 red and 3 alpha. Channel(0x80402010, 2)
// is 0x40.
uint32_t Channel(uint32_t v, int c)
{
    return (v >> (8 * c)) & 0xFF;
}

} // namespace

TEST(ImageColor, BlendAndAddOverEveryChannelPair)
{
    // Every value pair in each channel position, the others fixed.
    for (int c = 0; c < 4; ++c)
    {
        for (uint32_t a = 0; a < 256; ++a)
        {
            for (uint32_t b = 0; b < 256; ++b)
            {
                uint32_t d = 0x80402010u, s = 0x40302010u;
                // Clears one byte of the word and puts the loop value there. With c = 1 and a =
                // 0xAB, d becomes 0x8040AB10.
                d = (d & ~(0xFFu << (8 * c))) | (a << (8 * c));
                s = (s & ~(0xFFu << (8 * c))) | (b << (8 * c));
                // The weight left for the destination, from 1 to 256. A source alpha of 0 gives
                // 256, so the shift by 8 returns the destination unchanged; an alpha of 255 gives
                // 1, which shifts every byte value down to 0.
                uint32_t k = 256 - (s >> 24);
                uint32_t blended = kglBlendPremultipliedColor(d, s);
                for (int ch = 0; ch < 3; ++ch)
                {
                    // The clamp matters because the loops also make sources whose colour exceeds
                    // their alpha. Blue 255 with alpha 0x40 over blue 16 gives 255 + (16 * 192 >>
                    // 8) = 267, which must stop at 255.
                    uint32_t expect = std::min(255u, Channel(s, ch) + (Channel(d, ch) * k >> 8));
                    ASSERT_EQ(Channel(blended, ch), expect) << a << " " << b << " " << c << " " << ch;
                }
                // Alpha is worked out on the transparency, so it needs no clamp. Destination 0x80
                // under source 0x40 gives 127 * 192 >> 8 = 95, and 255 - 95 = 160. A source alpha
                // of 0 returns the destination alpha exactly.
                ASSERT_EQ(Channel(blended, 3), 255 - ((255 - (d >> 24)) * k >> 8));
                uint32_t sum = kglAddColorSaturated(d, s);
                for (int ch = 0; ch < 4; ++ch)
                    ASSERT_EQ(Channel(sum, ch), std::min(255u, Channel(d, ch) + Channel(s, ch)));
            }
        }
    }
}

// (alpha; red, green, blue) as a packed word.
constexpr uint32_t Argb(uint32_t a, uint32_t r, uint32_t g, uint32_t b)
{
    // Nothing is masked, so each argument must lie in 0 to 255; a larger one would spill into the
    // channel above.
    return a << 24 | r << 16 | g << 8 | b;
}

TEST(ImageColor, EdgeCasesAndRandomPairsAgainstTheChannelRule)
{
    // Sums worked out by hand. In the last row red 0xFF + 0x01 stops at 0xFF while alpha 0x01 +
    // 0x02 stays 0x03; a carry out of red would have made it 0x04.
    const struct
    {
        uint32_t a, b, sum;
    } adds[] = {
        {0x10, 0x01, 0x11},
        {0x80, 0x80, 0xFF},
        {0xFF, 0x01, 0xFF},
        {0, 0, 0},
        {0x80000000u, 0x90000000u, 0xFF000000u}, // alpha saturates like the others
        {0x01FF0201u, 0x02010304u, 0x03FF0505u}, // a saturating channel leaves its neighbours
    };
    for (const auto &c : adds)
        EXPECT_EQ(kglAddColorSaturated(c.a, c.b), c.sum) << std::hex << c.a << " + " << c.b;

    // Results worked out by hand, including a clear source, an opaque source and a clear
    // destination. In the last row the weight is 192: colour 255 * 192 >> 8 = 191, plus 32 is 223,
    // and alpha is 255 - (191 * 192 >> 8) = 112.
    const struct
    {
        uint32_t d, s, out;
    } blends[] = {
        {Argb(255, 128, 128, 128), Argb(128, 64, 0, 0), Argb(255, 128, 64, 64)},
        {Argb(37, 12, 200, 99), 0, Argb(37, 12, 200, 99)},
        {Argb(37, 12, 200, 99), Argb(255, 1, 2, 3), Argb(255, 1, 2, 3)},
        {0, Argb(128, 64, 64, 64), Argb(128, 64, 64, 64)},
        {Argb(64, 255, 255, 255), Argb(64, 32, 32, 32), Argb(112, 223, 223, 223)},
    };
    for (const auto &c : blends)
        EXPECT_EQ(kglBlendPremultipliedColor(c.d, c.s), c.out) << std::hex << c.d << " under " << c.s;

    // Random pairs catch a carry between the lanes of the two-channel form.
    std::mt19937 generator(0xC0102);
    // About 16.8 million pairs. The seed is fixed and the standard defines the generator's
    // sequence, so a failing pair comes back on every run.
    for (uint32_t i = 0; i < (1u << 24); ++i)
    {
        const uint32_t d = generator(), s = generator();
        const uint32_t k = 256 - (s >> 24);
        // The expected words are put together one channel at a time, so no carry can cross between
        // channels here as it could in a packed calculation.
        uint32_t blend = (255 - (((255 - (d >> 24)) * k) >> 8)) << 24, sum = 0;
        for (int ch = 0; ch < 3; ++ch)
            blend |= std::min(255u, ((Channel(d, ch) * k) >> 8) + Channel(s, ch)) << (8 * ch);
        for (int ch = 0; ch < 4; ++ch)
            sum |= std::min(255u, Channel(d, ch) + Channel(s, ch)) << (8 * ch);
        ASSERT_EQ(kglBlendPremultipliedColor(d, s), blend) << std::hex << d << " " << s;
        ASSERT_EQ(kglAddColorSaturated(d, s), sum) << std::hex << d << " " << s;
    }
}

TEST(ImageRecords, InfoCopyAndRectangleOperations)
{
    KGLImageBuffer source;
    source.format = formatARGB;
    source.depth = 32;
    source.width = 7;
    source.height = 9;
    source.ptOrigin = KGLPoint(-2, 3);
    source.colorClip = 0x11223344;
    source.pitchPixel = 4;
    source.pitchLine = 28;
    // The two reserved words differ on purpose: if CopyInfo took this field along, the last check
    // would see 0xAAAA instead of 0x5555.
    source.reserved = 0xAAAA;
    KGLImageInfo info;
    info.reserved = 0x5555;
    // CopyInfo returns the object it was called on, which allows chained calls.
    EXPECT_EQ(&info.CopyInfo(source), &info);
    EXPECT_EQ(info.format, uint32_t(formatARGB));
    EXPECT_EQ(info.depth, 32u);
    EXPECT_EQ(info.width, 7);
    EXPECT_EQ(info.height, 9);
    EXPECT_EQ(info.ptOrigin.x, -2);
    EXPECT_EQ(info.ptOrigin.y, 3);
    EXPECT_EQ(info.colorClip, 0x11223344u);
    EXPECT_EQ(info.pitchPixel, 4);
    EXPECT_EQ(info.pitchLine, 28);
    EXPECT_EQ(info.reserved, 0x5555u); // word 9 kept

    const KGLImageRect r(5, -6, 7, 8);
    EXPECT_EQ(r.GetPosition().x, 5);
    EXPECT_EQ(r.GetPosition().y, -6);
    EXPECT_EQ(r.GetSize().w, 7);
    EXPECT_EQ(r.GetSize().h, 8);
    // r is const, so AtOrigin has to hand back a new rectangle with the same size and leave r
    // where it is.
    const KGLImageRect o = r.AtOrigin();
    EXPECT_EQ(o.x, 0);
    EXPECT_EQ(o.y, 0);
    EXPECT_EQ(o.w, 7);
    EXPECT_EQ(o.h, 8);
    // Only the size decides emptiness. A zero or negative width or height is empty, while a 1 by 1
    // rectangle at a negative position is not.
    const struct
    {
        KGLImageRect r;
        bool empty;
    } empties[] = {{{5, 5, 0, 10}, true}, {{0, 0, -3, 4}, true}, {{0, 0, 4, 0}, true}, {{-5, -5, 1, 1}, false}};
    for (const auto &c : empties)
        EXPECT_EQ(c.r.IsEmpty(), c.empty) << c.r.x << "," << c.r.y << "," << c.r.w << "," << c.r.h;
}

TEST(ImageOperation, Blends)
{
    Buffer dst(32, 4, 1), src(32, 4, 1);
    const uint32_t d0[4] = {0xFF0000FF, 0xFF0000FF, 0x80808080, 0xFFFFFFFF};
    const uint32_t s0[4] = {0, 0xFF112233, 0x80404040, 0x80404040};
    // Each operation writes its result into dst, so the starting pixels have to be loaded again
    // before the next one.
    auto load = [&] {
        for (int i = 0; i < 4; ++i)
        {
            SetPixel(dst, i, 0, d0[i]);
            SetPixel(src, i, 0, s0[i]);
        }
    };
    load();
    ASSERT_EQ(kglBlendImageBuffer(dst, src, 0, 0, nullptr), 0);
    EXPECT_EQ(PixelAt(dst, 0, 0), d0[0]);       // a source of 0 keeps
    EXPECT_EQ(PixelAt(dst, 1, 0), 0xFF112233u); // an opaque source replaces
    // Alpha 128, colour 64 over an opaque blue 255: blue 64 + 127 = 191.
    SetPixel(dst, 0, 0, 0xFF0000FF);
    SetPixel(src, 0, 0, 0x80404040);
    // The whole row is blended a second time, so pixels 1 to 3 now hold the result of two blends;
    // only pixel 0, set again just above, has a known start.
    kglBlendImageBuffer(dst, src, 0, 0, nullptr);
    EXPECT_EQ(PixelAt(dst, 0, 0), 0xFF4040BFu);

    load();
    // Here the destination lies on top and the source goes beneath it, which is why the expected
    // call below swaps its arguments. For pixel 2, 0x80808080 over 0x80404040 gives colour 128 +
    // 32 and alpha 255 - 63, so 0xC0A0A0A0.
    kglBlendBackImageBuffer(dst, src, 0, 0, nullptr);
    EXPECT_EQ(PixelAt(dst, 0, 0), d0[0]);
    EXPECT_EQ(PixelAt(dst, 2, 0), kglBlendPremultipliedColor(s0[2], d0[2]));

    load();
    kglAdditionalBlendImageBuffer(dst, src, 0, 0, nullptr);
    EXPECT_EQ(PixelAt(dst, 0, 0), d0[0]);
    EXPECT_EQ(PixelAt(dst, 3, 0), 0xFFFFFFFFu);
    // Alpha 0x80 + 0x80 saturates to 0xFF and each colour is 0x80 + 0x40, so the word is
    // 0xFFC0C0C0.
    EXPECT_EQ(PixelAt(dst, 2, 0), kglAddColorSaturated(d0[2], s0[2]));

    // Multiplier: all-255 keeps, 128 turns 255 into 128.
    SetPixel(dst, 0, 0, 0x12345678);
    SetPixel(src, 0, 0, 0xFFFFFFFF);
    SetPixel(dst, 1, 0, 0xFFFFFFFF);
    SetPixel(src, 1, 0, 0x80808080);
    kglMultiplierBlendImageBuffer(dst, src, 0, 0, nullptr);
    EXPECT_EQ(PixelAt(dst, 0, 0), 0x12345678u);
    EXPECT_EQ(PixelAt(dst, 1, 0), 0x80808080u);

    // The size matches dst, so only the pixel layout can be the reason for the refusal, reported
    // as 3.
    Buffer rgb24(24, 4, 1, formatRGB);
    EXPECT_EQ(kglCopyImageBuffer(dst, rgb24, 0, 0, nullptr), 3);
    EXPECT_EQ(kglBlendImageBuffer(dst, rgb24, 0, 0, nullptr), 3);
    // An x offset of 4 puts the source wholly past the right edge of a destination 4 pixels wide.
    // Nothing overlaps, and the result is 1.
    EXPECT_EQ(kglBlendImageBuffer(dst, src, 4, 0, nullptr), 1);
}

TEST(ImageOperation, HalfBlendSimdEqualsScalar)
{
    std::mt19937 rng(7);
    // The processor type is global state that the row functions consult. Each switch below is
    // undone right after the call, so that other tests run with the real value.
    const uint32_t processor = nglGetProcessorType();
    for (uint32_t width = 0; width <= 40; ++width)
    {
        // Eight spare words after the row. They give the shifted rows below room for a shift of up
        // to 8, and they show a write past the width when whole vectors are compared.
        std::vector<uint32_t> a(width + 8), b(width + 8);
        for (auto &v : a)
            v = rng();
        for (auto &v : b)
            v = rng();
        std::vector<uint32_t> scalar = a, simd = a;
        kglHalfBlendRowScalar(scalar.data(), b.data(), width);
        nglSetProcessorType(processor | NSL_PROCESSOR_SSE2);
        kglHalfBlendRow(simd.data(), b.data(), width);
        nglSetProcessorType(processor);
        ASSERT_EQ(scalar, simd) << width;
        // Equality alone would pass if both forms shared a mistake, so the scalar row is also
        // checked against the rule: the channel average rounded down, so 255 and 0 give 127.
        for (uint32_t j = 0; j < width; ++j)
            for (int c = 0; c < 4; ++c)
                ASSERT_EQ(Channel(scalar[j], c), (Channel(a[j], c) + Channel(b[j], c)) >> 1);
        // Overlapping rows of one array: the scalar order decides.
        for (uint32_t shift : {1u, 3u, 8u})
        {
            // The destination starts shift words into its own source, so words written early are
            // read again later. Shifts 1 and 3 fall inside a group of four pixels and shift 8 lies
            // beyond one, so a vector form that ignores the overlap would differ.
            std::vector<uint32_t> s1 = a, s2 = a;
            kglHalfBlendRowScalar(s1.data() + shift, s1.data(), width);
            nglSetProcessorType(processor | NSL_PROCESSOR_SSE2);
            kglHalfBlendRow(s2.data() + shift, s2.data(), width);
            nglSetProcessorType(processor);
            ASSERT_EQ(s1, s2) << width << " " << shift;
        }
    }
}

// The 32-bit blends and the border's growth step give the same words with
// SSE2 as without, over random pixels with clear, opaque and white ones
// mixed in, for separate images and for a source shifted within the
// destination itself.
TEST(ImageOperation, BlendsWithSimdEqualScalar)
{
    using Operation = int (*)(KGLImageBuffer *, const KGLImageBuffer *, int, int, const KGLImageRect *);
    const Operation operations[] = {kglBlendImageBuffer, kglBlendBackImageBuffer, kglAdditionalBlendImageBuffer,
                                    kglMultiplierBlendImageBuffer};
    std::mt19937 rng(11);
    // Every pixel takes three draws from the generator whichever kind is picked, so both runs stay
    // in step.
    auto pixel = [&] {
        const uint32_t kinds[] = {0u, 0xFFFFFFFFu, 0xFF000000u | (rng() & 0xFFFFFF), rng()};
        return kinds[rng() % 4];
    };
    const uint32_t processor = nglGetProcessorType();
    for (Operation operation : operations)
        for (int width = 4; width <= 22; width += 3)
        {
            std::vector<uint32_t> words[2];
            for (int run = 0; run < 2; ++run)
            {
                Buffer dst(32, width, 3), src(32, width, 3);
                // Both runs must start from the same pixels, so the generator is seeded again
                // before each fill.
                rng.seed(width);
                for (int y = 0; y < 3; ++y)
                    for (int x = 0; x < width; ++x)
                        SetPixel(dst, x, y, pixel()), SetPixel(src, x, y, pixel());
                nglSetProcessorType(run == 0 ? (processor & ~NSL_PROCESSOR_SSE2) | 0x1
                                             : processor | NSL_PROCESSOR_SSE2);
                // The three calls build on each other: the second reads what the first wrote into
                // dst. The third shifts src over itself, where two columns fall off the left edge
                // and one row off the bottom, so clipping is covered too.
                EXPECT_EQ(0, operation(dst, src, 0, 0, nullptr));
                EXPECT_EQ(0, operation(dst, dst, 1, 0, nullptr)) << "the source shifted within the image";
                EXPECT_EQ(0, operation(src, src, -2, 1, nullptr));
                nglSetProcessorType(processor);
                // src is compared as well, because the third operation wrote into it.
                for (const Buffer *b : {&dst, &src})
                    for (int y = 0; y < 3; ++y)
                        for (int x = 0; x < width; ++x)
                            words[run].push_back(PixelAt(*b, x, y));
            }
            ASSERT_EQ(words[0], words[1]) << width;
        }
    // The border's growth step over rows with a margin pixel on each side.
    for (uint32_t width = 1; width <= 13; ++width)
    {
        // rows[1] supplies the left and right neighbours, rows[0] and rows[2] one more neighbour
        // each. Every row has width + 2 words, so that reading one pixel to either side stays
        // inside it.
        std::vector<uint32_t> rows[3], sums[2];
        for (auto &row : rows)
            for (uint32_t j = 0; j < width + 2; ++j)
                row.push_back(pixel());
        for (int run = 0; run < 2; ++run)
        {
            // The step adds to what the row already holds. Starting from a copy of rows[2] and
            // also passing rows[2] as a neighbour counts that row twice, which is why it appears
            // twice in the total below.
            sums[run] = rows[2];
            nglSetProcessorType(run == 0 ? (processor & ~NSL_PROCESSOR_SSE2) | 0x1 : processor | NSL_PROCESSOR_SSE2);
            kglAddNeighboursRow(sums[run].data() + 1, rows[1].data() + 1, rows[0].data() + 1, rows[2].data() + 1,
                                width);
            nglSetProcessorType(processor);
        }
        ASSERT_EQ(sums[0], sums[1]) << width;
        for (uint32_t j = 1; j <= width; ++j)
            for (int c = 0; c < 4; ++c)
            {
                const uint32_t total = Channel(rows[2][j], c) + Channel(rows[1][j - 1], c) +
                                       Channel(rows[1][j + 1], c) + Channel(rows[0][j], c) + Channel(rows[2][j], c);
                // One clamp at the end equals saturating after each addition, because no term is
                // negative: 200 + 100 + 50 ends at 255 either way.
                ASSERT_EQ(Channel(sums[0][j], c), std::min(255u, total)) << width << " " << j;
            }
        // Written to a row of its own from a separate row or the source row
        // itself (the last pixels as one more group of four): the same sums
        // as the step in place over a copy of that row, and nothing written
        // past the count.
        std::vector<uint32_t> centre;
        for (uint32_t j = 0; j < width + 2; ++j)
            centre.push_back(pixel());
        for (const std::vector<uint32_t> *pCentre : {&centre, &rows[1]})
        {
            // The expected row is a copy, so when the centre is rows[1] itself the in-place step
            // still reads unchanged left and right neighbours.
            std::vector<uint32_t> expected = *pCentre;
            kglAddNeighboursRow(expected.data() + 1, rows[1].data() + 1, rows[0].data() + 1, rows[2].data() + 1, width);
            for (int run = 0; run < 2; ++run)
            {
                // The output is separate from every input row, so a pixel computed twice by
                // overlapping groups gets the same word again; in place it would gain its
                // neighbours twice. The filler value in the margins shows a write outside the
                // count.
                std::vector<uint32_t> out(width + 2, 0x5A5A5A5Au);
                nglSetProcessorType(run == 0 ? (processor & ~NSL_PROCESSOR_SSE2) | 0x1
                                             : processor | NSL_PROCESSOR_SSE2);
                kglAddNeighboursToRow(out.data() + 1, pCentre->data() + 1, rows[1].data() + 1, rows[0].data() + 1,
                                      rows[2].data() + 1, width);
                nglSetProcessorType(processor);
                EXPECT_EQ(0x5A5A5A5Au, out[0]);
                EXPECT_EQ(0x5A5A5A5Au, out[width + 1]) << width;
                for (uint32_t j = 1; j <= width; ++j)
                    ASSERT_EQ(expected[j], out[j]) << width << " " << j << " run " << run;
            }
        }
    }
}

// The fused row of a colour multiplied by a source row gives the words of
// an image filled with the colour and multiplied by the source through the
// scalar rule, for whole groups of four, and writes nothing past them; the
// word fill writes its count exactly.
TEST(ImageOperation, ColourRowsEqualFillThenMultiply)
{
    // The Sse2 functions below are called directly, not chosen by processor type, so the test must
    // not reach them on a machine without SSE2.
    if ((nglGetProcessorType() & NSL_PROCESSOR_SSE2) == 0)
        GTEST_SKIP() << "no SSE2";
    std::mt19937 rng(41);
    const uint32_t processor = nglGetProcessorType();
    // The last colour has alpha 0xC0 and masks each colour byte to at most 0x3F, so it stays a
    // valid premultiplied colour.
    for (uint32_t color : {0u, 0xFFFFFFFFu, 0x80402010u, 0xC0000000u | (uint32_t)(rng() & 0x3F3F3F)})
        for (uint32_t width = 1; width <= 13; ++width)
        {
            Buffer expected(32, (int)width, 1), src(32, (int)width, 1);
            for (uint32_t x = 0; x < width; ++x)
            {
                const uint32_t kinds[] = {0u, 0xFFFFFFFFu, rng()};
                SetPixel(src, (int)x, 0, kinds[rng() % 3]);
            }
            kglFillImageBuffer(expected, &color, nullptr);
            // The reference has to come from the scalar path, otherwise one vector form would only
            // be compared with another.
            nglSetProcessorType((processor & ~NSL_PROCESSOR_SSE2) | 0x1);
            EXPECT_EQ(0, kglMultiplierBlendImageBuffer(expected, src, 0, 0, nullptr));
            nglSetProcessorType(processor);
            std::vector<uint32_t> out(width + 1, 0x5A5A5A5Au);
            const uint32_t nDone =
                kglMultiplyColorRowSse2(out.data(), color, reinterpret_cast<const uint32_t *>(src->ptrBuffer), width);
            // The function returns how many pixels it did, rounded down to whole groups of four:
            // 13 gives 12 and 3 gives 0. The caller has to finish the rest.
            ASSERT_EQ(width & ~3u, nDone);
            for (uint32_t x = 0; x < nDone; ++x)
                ASSERT_EQ(PixelAt(expected, (int)x, 0), out[x]) << color << " " << width << " " << x;
            // Runs up to and including the extra word at index width, so it covers both the
            // unfinished tail and the guard.
            for (uint32_t x = nDone; x <= width; ++x)
                ASSERT_EQ(0x5A5A5A5Au, out[x]) << width;
            // The fill of a work row: every word of the count, none past it.
            kglFillWordsSse2(out.data(), color, width);
            for (uint32_t x = 0; x < width; ++x)
                ASSERT_EQ(color, out[x]) << width;
            ASSERT_EQ(0x5A5A5A5Au, out[width]) << width;
        }
}

// Images whose rows follow each other without a gap are blended as one run
// of pixels: the same words as images of the same pixels with a padded
// pitch, rows taken one at a time, also with the image as its own source.
TEST(ImageOperation, GaplessImagesBlendAsTheirRowsDo)
{
    using Operation = int (*)(KGLImageBuffer *, const KGLImageBuffer *, int, int, const KGLImageRect *);
    const Operation operations[] = {kglBlendImageBuffer, kglBlendBackImageBuffer, kglAdditionalBlendImageBuffer,
                                    kglMultiplierBlendImageBuffer, kglHalfBlendImageBuffer};
    std::mt19937 rng(163);
    for (Operation operation : operations)
        for (int width : {1, 3, 4, 7, 21})
        {
            const int height = 5;
            // Index 0 is the destination and index 1 the source. The tight rows are exactly 4 *
            // width bytes, while the padded rows carry three more pixels' worth of bytes.
            Buffer tight[2] = {Buffer(Info(formatARGB, 32, width, height, 4, 4 * width)),
                               Buffer(Info(formatARGB, 32, width, height, 4, 4 * width))};
            Buffer padded[2] = {Buffer(Info(formatARGB, 32, width, height, 4, 4 * width + 12)),
                                Buffer(Info(formatARGB, 32, width, height, 4, 4 * width + 12))};
            // If creation changed the requested pitch, both pairs might take the same path and the
            // comparison would prove nothing.
            ASSERT_EQ(4 * width, tight[0]->pitchLine);
            ASSERT_EQ(4 * width + 12, padded[0]->pitchLine);
            for (int k = 0; k < 2; ++k)
                for (int y = 0; y < height; ++y)
                    for (int x = 0; x < width; ++x)
                    {
                        const uint32_t kinds[] = {0u, 0xFFFFFFFFu, 0xFF000000u | (rng() & 0xFFFFFF), rng()};
                        const uint32_t v = kinds[rng() % 4];
                        SetPixel(tight[k], x, y, v), SetPixel(padded[k], x, y, v);
                    }
            for (Buffer *pair : {tight, padded})
            {
                EXPECT_EQ(0, operation(pair[0], pair[1], 0, 0, nullptr));
                // This changes pair[1] after it has served as the source, so both images of each
                // pair are compared below.
                EXPECT_EQ(0, operation(pair[1], pair[1], 0, 0, nullptr)) << "the image as its own source";
            }
            for (int k = 0; k < 2; ++k)
                for (int y = 0; y < height; ++y)
                    for (int x = 0; x < width; ++x)
                        ASSERT_EQ(PixelAt(padded[k], x, y), PixelAt(tight[k], x, y)) << width << " " << x << " " << y;
        }
}

TEST(ImageOperation, CopyWithinOneBufferKeepsTheSource)
{
    Buffer b(32, 4, 6);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 4; ++x)
            SetPixel(b, x, y, (uint32_t)(y * 16 + x));
    // Rows 0 to 3 go to rows 2 to 5, so rows 2 and 3 are both source and target. A plain copy from
    // the top down would overwrite row 2 before reading it, and row 4 would then hold row 0
    // instead of the old row 2.
    KGLImageRect top(0, 0, 4, 4);
    ASSERT_EQ(kglCopyImageBuffer(b, b, 0, 2, &top), 0);
    for (int y = 2; y < 6; ++y)
        for (int x = 0; x < 4; ++x)
            ASSERT_EQ(PixelAt(b, x, y), (uint32_t)((y - 2) * 16 + x));
}

TEST(ImageOperation, Fills)
{
    // Five pixels of 4 bits take two and a half bytes, so each row of b4 uses three bytes and the
    // rest is padding.
    Buffer b32(32, 3, 2), b24(24, 3, 2, formatRGB), b16(16, 3, 2, formatRGB), b4(Info(formatGray, 4, 5, 2));
    uint32_t value = 0xAABBCCDD;
    // Reaches past the 3 by 2 image and is cut to it, which leaves pixels (1, 1) and (2, 1). Pixel
    // (0, 1) is expected to be 0 because a new buffer starts cleared.
    KGLImageRect r(1, 1, 5, 5);
    ASSERT_EQ(kglFillImageBuffer(b32, &value, &r), 0);
    EXPECT_EQ(PixelAt(b32, 0, 1), 0u);
    EXPECT_EQ(PixelAt(b32, 1, 1), value);
    EXPECT_EQ(PixelAt(b32, 2, 1), value);
    ASSERT_EQ(kglFillImageBuffer(b24, &value, nullptr), 0);
    // Bytes 3 to 5 are the second pixel. A 24-bit fill takes the low three bytes of the value,
    // lowest first, and drops the top byte 0xAA.
    EXPECT_EQ(b24->ptrBuffer[3], 0xDD);
    EXPECT_EQ(b24->ptrBuffer[4], 0xCC);
    EXPECT_EQ(b24->ptrBuffer[5], 0xBB);
    uint16_t half = 0x1234;
    ASSERT_EQ(kglFillImageBuffer(b16, &half, nullptr), 0);
    EXPECT_EQ(b16->ptrBuffer[4], 0x34);
    EXPECT_EQ(b16->ptrBuffer[5], 0x12);
    uint8_t byte = 0x12;
    ASSERT_EQ(kglFillImageBuffer(b4, &byte, nullptr), 0);
    for (int y = 0; y < 2; ++y)
    {
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(b4->ptrBuffer[y * b4->pitchLine + i], 0x12);
        // The fill stops at the bytes that hold pixels, so the padding byte keeps its 0.
        EXPECT_EQ(b4->ptrBuffer[y * b4->pitchLine + 3], 0);
    }
    KGLImageRect outside(10, 10, 2, 2);
    EXPECT_EQ(kglFillImageBuffer(b32, &value, &outside), 1);
}

TEST(ImageOperation, EnlargeHalfOfFiveByThree)
{
    for (uint32_t depth : {32u, 8u})
    {
        SCOPED_TRACE(depth);
        // The destination is half the source size rounded up, 5 by 3 to 3 by 2, so the last column
        // and row have fewer than four source pixels each.
        Buffer src(depth, 5, 3, depth == 8 ? formatGray : formatARGB), dst(depth, 3, 2, depth == 8 ? formatGray : formatARGB);
        auto value = [](int x, int y) { return (uint32_t)(10 * y + 2 * x + 1); };
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x)
            {
                if (depth == 8)
                    src->ptrBuffer[y * src->pitchLine + x] = (uint8_t)value(x, y);
                else
                    SetPixel(src, x, y, value(x, y) * 0x01010101u);
            }
        ASSERT_EQ(kglEnlargeHalfImageBuffer(dst, src), 0);
        // At 32 bits each pixel repeats one value in all four bytes, so the low byte stands for
        // every channel.
        auto out = [&](int x, int y) {
            return depth == 8 ? (uint32_t)dst->ptrBuffer[y * dst->pitchLine + x] : PixelAt(dst, x, y) & 0xFF;
        };
        // The average rounded down without needing a ninth bit: 3 and 5 give 1 + 2 + 1 = 4. The
        // test values are all odd, so the last term counts.
        auto avg = [](uint32_t a, uint32_t b) { return (a >> 1) + (b >> 1) + (a & b & 1); };
        if (depth == 32)
        {
            // The 32-bit form averages pairs and then the two averages, rounding each time: 11 and
            // 13 give 12, 1 and 3 give 2, and the result is 7. In general this can differ from one
            // division by four: 0, 1, 1, 2 give 0 here but 1 there.
            EXPECT_EQ(out(0, 0), avg(avg(value(0, 1), value(1, 1)), avg(value(0, 0), value(1, 0))));
            EXPECT_EQ(out(1, 0), avg(avg(value(2, 1), value(3, 1)), avg(value(2, 0), value(3, 0))));
            // The fifth column has no partner, so only its two rows are averaged: 9 and 19 give
            // 14.
            EXPECT_EQ(out(2, 0), avg(value(4, 0), value(4, 1)));
            EXPECT_EQ(out(0, 1), avg(value(1, 2), value(0, 2)));
        }
        else
        {
            EXPECT_EQ(out(0, 0), (value(0, 0) + value(1, 0) + value(0, 1) + value(1, 1)) >> 2);
            EXPECT_EQ(out(2, 0), (value(4, 0) + value(4, 1)) >> 1);
            EXPECT_EQ(out(1, 1), (value(2, 2) + value(3, 2)) >> 1);
        }
        // The corner has a single source pixel, which is taken over as it is: 29.
        EXPECT_EQ(out(2, 1), value(4, 2));
    }
}

TEST(ImageOperation, OrthogonalRotation)
{
    Buffer src(32, 3, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            SetPixel(src, x, y, (uint32_t)(10 * y + x));
    // The angle goes to the nearest right angle, with 45 already a quarter turn and 44 none. A
    // turn of 90 is counterclockwise, so the top right source pixel lands at the top left, and 270
    // gives the same as -90.
    struct Case
    {
        int angle;
        bool swap;
        int x, y, sx, sy; // destination (x, y) takes source (sx, sy)
    } cases[] = {
        {45, true, 0, 0, 2, 0},  {90, true, 1, 2, 0, 1},  {44, false, 2, 1, 2, 1},
        {-90, true, 0, 0, 0, 1}, {180, false, 0, 0, 2, 1}, {270, true, 0, 0, 0, 1},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.angle);
        Buffer dst(32, c.swap ? 2 : 3, c.swap ? 3 : 2);
        ASSERT_EQ(kglOrthogonalRotateImageBuffer(dst, src, c.angle), 0);
        EXPECT_EQ(PixelAt(dst, c.x, c.y), (uint32_t)(10 * c.sy + c.sx));
    }
    // A quarter turn of a 3 by 2 image needs a 2 by 3 destination, so keeping the source's shape
    // is refused.
    Buffer wrong(32, 3, 2);
    EXPECT_EQ(kglOrthogonalRotateImageBuffer(wrong, src, 90), 1);
    Buffer depth24(24, 3, 2, formatRGB);
    EXPECT_EQ(kglOrthogonalRotateImageBuffer(depth24, src, 0), 1);
}

TEST(ImageOperation, MaskAndBitMask)
{
    Buffer img(32, 2, 1), mask(8, 2, 1, formatGray);
    SetPixel(img, 0, 0, 0xFFFFFFFF);
    SetPixel(img, 1, 0, 0xFFFFFFFF);
    mask->ptrBuffer[0] = 255;
    mask->ptrBuffer[1] = 128;
    // The mask scales all four channels, alpha included, so the pixel stays premultiplied: 255
    // with mask 128 becomes 128 everywhere.
    ASSERT_EQ(kglMultiplyImageByMask(img, mask), 0);
    EXPECT_EQ(PixelAt(img, 0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(PixelAt(img, 1, 0), 0x80808080u);
    EXPECT_EQ(kglMultiplyImageByMask(mask, img), 3);

    // Each coverage byte stands for a block of 8 by 8 bits. Ten rows need a second, partly filled
    // row of blocks, so 16 by 10 becomes 2 by 2.
    Buffer bits(Info(formatGray, 1, 16, 10)), coverage(8, 2, 2, formatGray);
    for (int y = 0; y < 8; ++y)
        bits->ptrBuffer[y * bits->pitchLine] = 0xFF; // block (0, 0) full
    bits->ptrBuffer[8 * bits->pitchLine + 1] = 0x07; // 3 bits in block (1, 1)
    // The starting 1 shows that the reduction adds to the coverage already there instead of
    // replacing it.
    coverage->ptrBuffer[0] = 1;
    ASSERT_EQ(kglReduceBitMask(coverage, bits), 0);
    EXPECT_EQ(coverage->ptrBuffer[0], 0); // 1 + 255 wraps
    // A block counts as bits * 255 / 63, so 3 bits give 12. All 64 bits would give 259, but the
    // full block above adds only 255.
    EXPECT_EQ(coverage->ptrBuffer[coverage->pitchLine + 1], 3 * 255 / 63);
    EXPECT_EQ(coverage->ptrBuffer[1], 0);
    // Three columns do not match the two blocks across, so the call returns 3.
    Buffer wrongSize(8, 3, 2, formatGray);
    EXPECT_EQ(kglReduceBitMask(wrongSize, bits), 3);
}

TEST(ImageOperation, FillBehind)
{
    Buffer b(32, 3, 1);
    SetPixel(b, 1, 0, 0xFF123456);
    SetPixel(b, 2, 0, 0x80404040);
    // Pixel 0 was never set and is clear, so it takes the whole colour; the opaque pixel hides it.
    // The half-clear one lets blue through as 64 + (255 * 128 >> 8) = 191, which is 0xBF.
    ASSERT_EQ(kglFillBehindImageBuffer(b, 0xFF0000FF), 0);
    EXPECT_EQ(PixelAt(b, 0, 0), 0xFF0000FFu);
    EXPECT_EQ(PixelAt(b, 1, 0), 0xFF123456u);
    EXPECT_EQ(PixelAt(b, 2, 0), 0xFF4040BFu);
    Buffer b8(8, 3, 1, formatGray);
    EXPECT_EQ(kglFillBehindImageBuffer(b8, 0), 1);
}
