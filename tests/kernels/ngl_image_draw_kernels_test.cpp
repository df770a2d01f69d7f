// Image-draw kernels: the standard combiners on single pixels (zeros, alpha
// 0 and 255, over, depth tests and the signed SSE test), the filters and
// their MMX forms, the bilinear fetch, the drivers through PrepareDrawImage
// (alpha rows, row driver, span driver with clamped border pixels) and every
// processor form against the integer form.
#include "kernels/ngl_image_draw_kernels.h"

#include "kernels/ngl_image_draw_prepare.h"
#include "tests/kernels/image_draw_context_holder.h"
#include "tests/support/kernels/processor_forms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Fills both byte tables for a transparency t: weightTable0 holds i * (256 - t) / 256 and
// weightTable1 holds i * t / 256, each cut down to a whole number. With t = 0 the first is the
// identity and the second is zero; with t = 128 the entry for 255 is 127 in both. Keep t within 0
// to 256, because 256 - t is unsigned and would wrap above that.
void FillTables(NGL_IMAGE_DRAW_CONTEXT *context, uint32_t t)
{
    context->transparency = t;
    for (uint32_t i = 0; i < 256; ++i)
    {
        context->weightTable0[i] = uint8_t((i * (256 - t)) >> 8);
        context->weightTable1[i] = uint8_t((i * t) >> 8);
    }
}

// One pixel through a combiner onto a 32- or 24-bit target pixel.
uint32_t Combine(NGLCombineKernel kernel, uint32_t s, uint32_t d, int bytes = 4, uint32_t t = 0,
                 uint32_t *z = nullptr, uint32_t depth = 0)
{
    // A new context for each call keeps the tables and the depth of one case from reaching the
    // next one.
    Context context(nglCreateImageDrawContext());
    FillTables(context.get(), t);
    context->drawParam32 = depth;
    // The target pixel is laid out byte by byte, blue first and alpha last, and put together again
    // the same way below, so neither step depends on the byte order of the host. A 24-bit kernel
    // gets the same four bytes, but the result then leaves out the last one.
    uint8_t pixel[4] = {uint8_t(d), uint8_t(d >> 8), uint8_t(d >> 16), uint8_t(d >> 24)};
    // The count is one pixel. The kernel gets the caller's own z pointer, so a test can read from
    // its variable afterwards whether a depth was written.
    kernel(context.get(), 1, &s, pixel, z);
    const uint32_t r = uint32_t(pixel[0]) | uint32_t(pixel[1]) << 8 | uint32_t(pixel[2]) << 16;
    return bytes == 4 ? r | uint32_t(pixel[3]) << 24 : r;
}

// A zero word has alpha 0 and no colour, so blending it adds nothing and must not store a depth
// either. The copies are the exception: they store the word as it stands and turn the target to 0.
TEST(NglImageDrawKernels, ZeroSourceLeavesTargetsExceptCopies)
{
    const NGLCombineKernel kernels32[] = {nglCombineAlphaBlend32, nglCombineAlphaBlend32Mmx, nglCombineAlphaBlend32Sse,
                                          nglCombineTransparency32, nglCombineTransparency32Sse, nglCombineZ32,
                                          nglCombineZ32Sse, nglCombineZTransparency32Sse};
    const uint32_t d = 0x80C04020;
    for (uint32_t t : {0u, 100u})
        for (NGLCombineKernel k : kernels32)
        {
            // Stored depth 50 against a pixel depth of 10 passes the depth test, as the nearer
            // pixel wins. An unchanged z therefore shows that the zero pixel itself was skipped,
            // not that the depth test turned it away.
            uint32_t z = 50;
            EXPECT_EQ(Combine(k, 0, d, 4, t, &z, 10), d);
            EXPECT_EQ(z, 50u);
        }
    // No depth buffer is passed here, so nglCombineZ24 has to leave the pixel alone without one.
    // The expected value is masked because Combine returns three bytes for a 24-bit target.
    for (NGLCombineKernel k : {nglCombineAlphaBlend24, nglCombineTransparency24, nglCombineZ24})
        EXPECT_EQ(Combine(k, 0, d, 3, 0), d & 0xFFFFFF);
    EXPECT_EQ(Combine(nglCombineCopy32, 0, d), 0u);
    EXPECT_EQ(Combine(nglCombineCopy24, 0, d, 3), 0u);
    // Grey over keeps every grey level under a zero pixel.
    Context context(nglCreateImageDrawContext());
    // Each level is stored at the index equal to its value, so one pass over 256 zero pixels
    // covers the full grey range and a wrong entry shows which level was changed.
    uint8_t grey[256];
    for (int i = 0; i < 256; ++i)
        grey[i] = uint8_t(i);
    const std::vector<uint32_t> zeros(256, 0);
    nglCombineGreyOver(context.get(), 256, zeros.data(), grey, nullptr);
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(grey[i], i);
    // A grey over of an opaque pixel: (B + R + 2G) >> 2.
    const uint32_t s = 0xFF104080;
    nglCombineGreyOver(context.get(), 1, &s, grey + 9, nullptr);
    // Blue 128, red 16 and twice green 64 add up to 272, and 272 >> 2 is 68. The entry held 9
    // before, so the result cannot come from a pixel that was left alone.
    EXPECT_EQ(grey[9], (0x80 + 0x10 + 2 * 0x40) >> 2);
}

// Three ranges of source alpha are checked: 0 adds the colour to the target, 255 replaces the
// target, and a value between them weights the target by 256 - alpha before adding. The source
// colour is added as it is, so it counts as already multiplied by its alpha.
TEST(NglImageDrawKernels, AlphaBlendAddsCopiesAndBlendsOver)
{
    for (NGLCombineKernel k : {nglCombineAlphaBlend32, nglCombineAlphaBlend32Mmx, nglCombineAlphaBlend32Sse})
    {
        // The target channels are 250 and the source adds 10, 20 and 30, so each sum passes 255
        // and has to stop there instead of carrying into the next channel. The target alpha 0x80
        // is kept.
        EXPECT_EQ(Combine(k, 0x001E140A, 0x80FAFAFA), 0x80FFFFFFu); // alpha 0 adds light
        // With alpha 128 a white channel keeps 255 * 128 >> 8 = 127, which is 0x7F. Red gets 0x80
        // on top and reaches 0xFF, while green and blue stay at 0x7F.
        EXPECT_EQ(Combine(k, 0x80800000, 0xFFFFFFFF), 0xFFFF7F7Fu); // over
        EXPECT_EQ(Combine(k, 0xFF123456, 0x00ABCDEF), 0xFF123456u); // opaque copies
    }
    // The 24-bit kernel is held to the same colours as the 32-bit ones, just without an alpha byte
    // in the result.
    EXPECT_EQ(Combine(nglCombineAlphaBlend24, 0x80800000, 0xFFFFFF, 3), 0xFF7F7Fu);
    EXPECT_EQ(Combine(nglCombineAlphaBlend24, 0x001E140A, 0xFAFAFA, 3), 0xFFFFFFu);
    EXPECT_EQ(Combine(nglCombineAlphaBlend24, 0xFF123456, 0xABCDEF, 3), 0x123456u);
}

// Works out the expected pixel by hand from the integer formula, then holds the integer and SSE
// kernels and the 24-bit kernel to that one value.
TEST(NglImageDrawKernels, TransparencyScalesTheSource)
{
    // t = 128: s' = s/2; over with k = 256 - A'.
    const uint32_t s = 0xFF8040FF, d = 0x40202020;
    uint32_t want = 0;
    // The order is blue, green, red, alpha, as in memory: 0xFF, 0x40, 0x80 and 0xFF times 128 >>
    // 8.
    const uint32_t scaled[4] = {0x7F, 0x20, 0x40, 0x7F};
    // The scaled alpha is 127, so the target keeps 129/256 of its colour: 0x20 * 129 >> 8 = 16.
    // Adding the scaled source gives blue 143, green 48 and red 80.
    for (int c = 0; c < 3; ++c)
        want |= std::min(255u, ((0x20 * (256 - 0x7Fu)) >> 8) + scaled[c]) << (8 * c);
    // Alpha is combined through its complement: 255 - 0x40 = 191, 191 * 129 >> 8 = 96, and 255 -
    // 96 = 159. The complete expected word is 0x9F50308F.
    want |= (255 - (((255 - 0x40u) * (256 - 0x7Fu)) >> 8)) << 24;
    for (NGLCombineKernel k : {nglCombineTransparency32, nglCombineTransparency32Sse})
        EXPECT_EQ(Combine(k, s, d, 4, 128), want);
    EXPECT_EQ(Combine(nglCombineTransparency24, s, d, 3, 128), want & 0xFFFFFF);
    // Alpha 0 adds the scaled colour, the target's alpha kept.
    EXPECT_EQ(Combine(nglCombineTransparency32, 0x00404040, 0x10101010, 4, 128), 0x10303030u);
}

// A pixel is drawn when its depth is less than or equal to the stored one. The table runs the same
// steps over kernels that differ in whether they store the new depth and in how they compare
// depths with the top bit set.
TEST(NglImageDrawKernels, DepthTests)
{
    struct Form
    {
        NGLCombineKernel kernel;
        // Transparency for FillTables. It changes what nglCombineZ32 does with the depth, which is
        // why that kernel is listed twice: with 0 it stores the new depth, with 50 it only tests
        // it.
        uint32_t t;
        bool writes;
        // True only for nglCombineZ32Sse. The transparent SSE kernel is expected to compare
        // unsigned like the integer one, so the two SSE kernels must not be treated alike here.
        bool isSigned;
    } forms[] = {
        {nglCombineZ32, 0, true, false},
        {nglCombineZ32Sse, 0, true, true},
        {nglCombineZTransparency32Sse, 50, false, false},
        {nglCombineZ32, 50, false, false},
    };
    for (const Form &f : forms)
    {
        // Equal depth draws; a stored depth one less does not.
        uint32_t z = 1000;
        // The target starts at 0, so a nonzero result is enough to prove that the pixel was drawn.
        // The exact colour is not compared because the rows with t = 50 scale it.
        EXPECT_NE(Combine(f.kernel, 0xFF010203, 0, 4, f.t, &z, 1000), 0u);
        EXPECT_EQ(z, 1000u);
        z = 999;
        EXPECT_EQ(Combine(f.kernel, 0xFF010203, 0, 4, f.t, &z, 1000), 0u);
        EXPECT_EQ(z, 999u);
        // A nearer opaque pixel writes its depth (never with transparency).
        z = 2000;
        Combine(f.kernel, 0xFF010203, 0, 4, f.t, &z, 1000);
        EXPECT_EQ(z, f.writes ? 1000u : 2000u);
        // Depths of 2^31 and above: negative for the signed SSE test.
        z = 5;
        // As an unsigned number 0x80000000 lies behind the stored 5 and the pixel is refused. Read
        // as signed it is the lowest negative number, so it counts as nearer and the pixel is
        // drawn.
        const uint32_t r = Combine(f.kernel, 0xFF010203, 0, 4, f.t, &z, 0x80000000u);
        EXPECT_EQ(r != 0, f.isSigned);
    }
    // The 24-bit kernel follows the same rule: depth 7 draws against a stored 7 and is refused
    // against a stored 6.
    uint32_t z = 7;
    EXPECT_EQ(Combine(nglCombineZ24, 0xFF010203, 0, 3, 0, &z, 7), 0x010203u);
    z = 6;
    EXPECT_EQ(Combine(nglCombineZ24, 0xFF010203, 0, 3, 0, &z, 7), 0u);
}

// Copies runs of several lengths to shifted targets and checks both the copied pixels and the
// first pixel behind them.
TEST(NglImageDrawKernels, CopyStreamsLongRunsUnchanged)
{
    // The target has room for the largest shift of 3, the longest run of 300 and one guard pixel:
    // 3 + 300 = 303 is the last valid index. A longer run or a larger shift needs a larger buffer.
    std::vector<uint32_t> source(300), target(304, 0xDEADBEEF);
    for (uint32_t i = 0; i < source.size(); ++i)
        source[i] = i * 0x01020305u;
    Context context(nglCreateImageDrawContext());
    // The shift is in pixels, so the target address moves by 0, 4 or 12 bytes and the copy meets
    // different alignments. Of the counts, 131 is 128 plus a remainder of three, and 5 is a short
    // run.
    for (int offset : {0, 1, 3})
        for (int32_t count : {5, 128, 131, 300})
        {
            // Refilled for each case, since a longer earlier run would otherwise have overwritten
            // the guard pixel of a shorter one.
            std::fill(target.begin(), target.end(), 0xDEADBEEF);
            nglCombineCopy32Sse(context.get(), count, source.data(),
                                reinterpret_cast<uint8_t *>(target.data() + offset), nullptr);
            for (int32_t i = 0; i < count; ++i)
                ASSERT_EQ(target[offset + i], source[i]) << count << " at " << i;
            EXPECT_EQ(target[offset + count], 0xDEADBEEFu);
        }
}

TEST(NglImageDrawKernels, RowCopyAlignedAndUnaligned)
{
    // The 16-byte alignment gives the offsets below their meaning: 0 and 16 stay aligned, 3 and 5
    // do not. The sizes cover the largest case, 3 + 128 source bytes and 16 + 128 target bytes
    // plus a guard byte.
    alignas(16) uint8_t source[160], target[176];
    // The factor 7 is odd, so the values do not repeat within 256 bytes. A row copied from a wrong
    // offset therefore cannot compare equal by chance.
    for (int i = 0; i < 160; ++i)
        source[i] = uint8_t(i * 7 + 1);
    for (int sourceOffset : {0, 3})
        for (int targetOffset : {0, 16, 5})
            for (uint32_t bytes : {0u, 3u, 31u, 32u, 70u, 128u})
            {
                std::memset(target, 0xEE, sizeof target);
                nglCopyRowSse(target + targetOffset, source + sourceOffset, bytes, source);
                // For a length of 0 this comparison is true whatever the target holds. That case
                // rests on the guard byte check below, which then looks at the very first target
                // byte.
                EXPECT_EQ(std::memcmp(target + targetOffset, source + sourceOffset, bytes), 0) << bytes;
                EXPECT_EQ(target[targetOffset + bytes], 0xEE) << bytes;
            }
}

// The first count pixels of the line buffer after a filter.
std::vector<uint32_t> Filter(NGLFilterKernel filter, const std::vector<uint32_t> &pixels, uint32_t color,
                             uint32_t t = 0, NGLFilterKernel chained = nullptr)
{
    Context context(nglCreateImageDrawContext());
    // The attached target is 16 pixels wide, and the pixel lists given to this helper hold four at
    // most. Keep new lists within that width, as they are copied into lineBuffer without a check.
    Buffer target = Make(16, 1);
    context->AttachTarget(context.get(), target.get(), nullptr, nullptr);
    // The tables, the colour and the chained filter are set after AttachTarget, so the attach
    // cannot replace what the filter is meant to see.
    FillTables(context.get(), t);
    context->drawColor = color;
    nglSetChainedFilter(context.get(), chained);
    // Filters work in place: the row is put into lineBuffer, changed there and read back from the
    // same buffer.
    std::memcpy(context->lineBuffer, pixels.data(), pixels.size() * 4);
    filter(context.get(), int32_t(pixels.size()));
    std::vector<uint32_t> out(pixels.size());
    std::memcpy(out.data(), context->lineBuffer, out.size() * 4);
    return out;
}

// Runs the integer and the MMX form of each filter on small rows. Where the two forms give
// different results by design, each one is held to its own value instead of to the other.
TEST(NglImageDrawKernels, FiltersAndTheirMmxForms)
{
    for (bool mmx : {false, true})
    {
        // 9: colour key by the whole word, alpha included.
        EXPECT_EQ(Filter(nglGetImageFilter(9, mmx), {0x80112233, 0x81112233, 0x80112232}, 0x80112233),
                  (std::vector<uint32_t>{0, 0x81112233, 0x80112232}));
        // 8: premultiply; alpha 0 gives 0, alpha 255 unchanged.
        EXPECT_EQ(Filter(nglGetImageFilter(8, mmx), {0x80646464, 0x00FFFFFF, 0xFF123456}, 0),
                  (std::vector<uint32_t>{0x80323232, 0, 0xFF123456}));
        // Codes without a filter are the no-op.
        EXPECT_EQ(Filter(nglGetImageFilter(5, mmx), {0x12345678}, 0), (std::vector<uint32_t>{0x12345678}));
    }
    // 0: add the draw colour by alpha: (A+1)*k against A*(k+1).
    const std::vector<uint32_t> add = {0x00102030, 0xFF102030, 0x80102030, 0x80F0F0F0};
    // The first pixel has alpha 0 and gets nothing. Alpha 255 adds the whole colour, so 0x10 +
    // 0x40 = 0x50 in red. Alpha 0x80 adds half, so 0x10 + 0x20 = 0x30, and the last pixel passes
    // 255 and is limited. The alpha byte is kept.
    EXPECT_EQ(Filter(nglGetImageFilter(0, false), add, 0x00406080),
              (std::vector<uint32_t>{0x00102030, 0xFF5080B0, 0x80305070, 0x80FFFFFF}));
    EXPECT_EQ(Filter(nglGetImageFilter(0, true), add, 0x00406080),
              (std::vector<uint32_t>{0x00102030, 0xFF5080B0, 0x80305070, 0x80FFFFFF}));
    // Alpha 200 and colour 10 are chosen because the two formulas part here: 201 * 10 >> 8 is 7 in
    // the integer form, while 200 * 11 >> 8 is 8 in the MMX form.
    EXPECT_EQ(Filter(nglGetImageFilter(0, false), {0xC8000000}, 0x0000000A), (std::vector<uint32_t>{0xC8000007}));
    EXPECT_EQ(Filter(nglGetImageFilter(0, true), {0xC8000000}, 0x0000000A), (std::vector<uint32_t>{0xC8000008}));
    // 2: multiply by the draw colour; the MMX form folds the transparency.
    EXPECT_EQ(Filter(nglGetImageFilter(2, false), {0xFFFFFFFF, 0x80402010}, 0xFF808080),
              (std::vector<uint32_t>{0xFF808080, 0x80201008}));
    EXPECT_EQ(Filter(nglGetImageFilter(2, true), {0xFFFFFFFF, 0x80402010}, 0xFF808080),
              (std::vector<uint32_t>{0xFF808080, 0x80201008}));
    // The tables are filled for t = 128, yet the integer multiply gives the same result as without
    // transparency. It takes one into account only through a chained filter.
    EXPECT_EQ(Filter(nglGetImageFilter(2, false), {0xFFFFFFFF}, 0xFF808080, 128), (std::vector<uint32_t>{0xFF808080}));
    // The MMX form halves the product as well: alpha 0xFF becomes 0x7F and 0x80 becomes 0x40.
    EXPECT_EQ(Filter(nglGetImageFilter(2, true), {0xFFFFFFFF}, 0xFF808080, 128), (std::vector<uint32_t>{0x7F404040}));
    // ... and the integer form applies a chained transparency filter.
    EXPECT_EQ(Filter(nglGetImageFilter(2, false), {0xFFFFFFFF}, 0xFF808080, 128, nglFilterTransparency),
              (std::vector<uint32_t>{0x7F404040}));
    // 8 with a transparency in the MMX form: scaled first, then premultiplied.
    EXPECT_EQ(Filter(nglGetImageFilter(8, true), {0xFFC8C8C8}, 0, 128), (std::vector<uint32_t>{0x7F323232}));
    // The transparency filters, toward black and toward white.
    for (NGLFilterKernel f : {nglFilterTransparency, nglFilterTransparencyMmx})
        EXPECT_EQ(Filter(f, {0xFF804000}, 0, 64), (std::vector<uint32_t>{0xBF603000}));
    // With t = 64 each byte is scaled by 192/256 and then raised by 64. Red 0x80 gives 96 + 64 =
    // 0xA0, blue 0 gives 0x40, and alpha 255 gives 191 + 64 = 255, so it stays opaque.
    for (NGLFilterKernel f : {nglFilterTransparencyMode2, nglFilterTransparencyMode2Mmx})
        EXPECT_EQ(Filter(f, {0xFF804000}, 0, 64), (std::vector<uint32_t>{0xFFA07040}));
}

// Holds one context with its attached target. The members are initialised in the order they are
// declared, so both exist when the constructor body attaches the target.
struct Scene
{
    Context context{nglCreateImageDrawContext()};
    Buffer target;

    explicit Scene(uint32_t bits = 32, int32_t size = 16, uint32_t format = NGL_FORMAT_RGB)
        : target(Make(size, size, bits, format))
    {
        // An EXPECT is used because the fatal ASSERT macros return from the function and cannot be
        // used in a constructor.
        EXPECT_EQ(context->AttachTarget(context.get(), target.get(), nullptr, nullptr), 0);
        // The four bytes of the background differ, so a test can recognise an untouched pixel and
        // also see which single channel was changed.
        nglFillImageBuffer(target.get(), 0x11223344);
    }
    int32_t Prepare(const NGL_DRAW_PARAM &request) { return context->PrepareDrawImage(context.get(), &request); }
    // DrawImage is a pointer in the context that Prepare sets to the routine for the request, so
    // Prepare has to run first and its result belongs to the latest request.
    int32_t Draw() { return context->DrawImage(context.get()); }
    uint32_t At(int32_t x, int32_t y) { return nglGetPixel(target.get(), x, y); }
};

TEST(NglImageDrawKernels, BilinearFetchHalfwayBetweenPixels)
{
    // Black everywhere except for a red last column, so the red byte of a fetched pixel directly
    // shows the weight given to column 3.
    Buffer source = Make(4, 2);
    for (int32_t x = 0; x < 4; ++x)
        for (int32_t y = 0; y < 2; ++y)
            nglSetPixel(source.get(), x, y, x == 3 ? 0xFFFF0000u : 0xFF000000u);
    for (NGLSampleKernel fetch : {nglFetch32BilinearMmx, nglFetch32BilinearSse})
    {
        Scene scene;
        NGL_DRAW_PARAM r = Request(source.get());
        const float scale[4] = {2, 0, 0, 2};
        r.matrix = scale;
        ASSERT_EQ(scene.Prepare(r), 0);
        NGL_IMAGE_DRAW_CONTEXT *k = scene.context.get();
        // Positions and steps are written after Prepare has set up the source, so the fetch can be
        // called alone at an exact place. They are 16.16 numbers: 0x28000 is 2 * 65536 + 32768. A
        // step of 0x8000 reads u = 2.5, 3.0 and 3.5.
        nglRunningU(k) = 0x28000; // u = 2.5
        nglRunningV(k) = 0;
        k->dudx = 0x8000;
        k->dvdx = 0;
        fetch(k, 3, nullptr);
        const uint32_t *line = reinterpret_cast<const uint32_t *>(k->lineBuffer);
        // Halfway from 0 to 255 is 127.5, cut down to 0x7F. Alpha is 255 in both neighbours and
        // stays so.
        EXPECT_EQ(line[0], 0xFF7F0000u);
        EXPECT_EQ(line[1], 0xFFFF0000u); // u = 3: the right edge pixel twice
        EXPECT_EQ(line[2], 0xFFFF0000u);
        // The fetch has to leave the position behind the run it read, here at 0x40000, so that a
        // next run can go on from there.
        EXPECT_EQ(nglRunningU(k), 0x28000 + 3 * 0x8000);
    }
}

// The bilinear arithmetic as a plain model: floor of the signed products
// over 32768 per channel, limited to 0..255.
uint32_t ModelBilinear(const NGL_IMAGE_INFO *image, int32_t u, int32_t v)
{
    const auto clamp = [](int32_t value, int32_t size) { return std::clamp(value, 0, size - 1); };
    // The shift rounds down, so u = -0.5 has the whole part -1. Both neighbours, -1 and 0, are
    // then limited to column 0, which repeats the border pixel outside the image.
    const int32_t x0 = clamp(u >> 16, image->width), x1 = clamp((u >> 16) + 1, image->width);
    const int32_t y0 = clamp(v >> 16, image->height), y1 = clamp((v >> 16) + 1, image->height);
    // The fraction is reduced to 15 bits and is at most 32767, so the second neighbour never gets
    // the full weight. A channel difference of up to 255 times this still fits in 32 bits.
    const int32_t fu = (u & 0xFFFF) >> 1, fv = (v & 0xFFFF) >> 1;
    // Integer division would round toward zero, but the model has to round down for falling edges
    // too. From 255 to 0 at one half, -255 * 16384 / 32768 is -127.5 and becomes -128, which gives
    // 127.
    const auto floorDiv = [](int32_t a) { return int32_t(std::floor(a / 32768.0)); };
    uint32_t r = 0;
    for (int c = 0; c < 4; ++c)
    {
        const auto at = [&](int32_t x, int32_t y) { return int32_t(nglGetPixel(image, x, y) >> (8 * c) & 0xFF); };
        const int32_t top = at(x0, y0) + floorDiv((at(x1, y0) - at(x0, y0)) * fu);
        const int32_t bottom = at(x0, y1) + floorDiv((at(x1, y1) - at(x0, y1)) * fu);
        r |= uint32_t(std::clamp(top + floorDiv((bottom - top) * fv), 0, 255)) << (8 * c);
    }
    return r;
}

TEST(NglImageDrawKernels, BilinearFetchMatchesThePlainModel)
{
    // The alpha flag is needed because the model reads the fourth byte as stored, and these pixels
    // have arbitrary values there.
    Buffer source = Make(7, 5, 32, NGL_FORMAT_RGB | NGL_FORMAT_FLAG_ALPHA);
    // A fixed seed makes the image and the positions the same in each run, so a reported failure
    // can be repeated.
    uint32_t seed = 12345;
    for (int32_t y = 0; y < 5; ++y)
        for (int32_t x = 0; x < 7; ++x)
        {
            seed = seed * 1664525u + 1013904223u;
            nglSetPixel(source.get(), x, y, seed);
        }
    Scene scene;
    NGL_DRAW_PARAM r = Request(source.get());
    const float scale[4] = {2, 0, 0, 2};
    r.matrix = scale;
    ASSERT_EQ(scene.Prepare(r), 0);
    NGL_IMAGE_DRAW_CONTEXT *k = scene.context.get();
    for (NGLSampleKernel fetch : {nglFetch32BilinearMmx, nglFetch32BilinearSse})
        for (int run = 0; run < 40; ++run)
        {
            seed = seed * 1664525u + 1013904223u;
            // u runs from -1 to just below 8 for a width of 7, and v from -1 to just below 6 for a
            // height of 5, so positions beyond all four borders occur. The shift by 7 takes v from
            // other bits of the seed.
            const int32_t u = int32_t(seed % (9 << 16)) - 65536, v = int32_t((seed >> 7) % (7 << 16)) - 65536;
            nglRunningU(k) = u;
            nglRunningV(k) = v;
            k->dudx = 0x3FFF;
            k->dvdx = 0x1234;
            fetch(k, 4, nullptr);
            const uint32_t *line = reinterpret_cast<const uint32_t *>(k->lineBuffer);
            for (int32_t i = 0; i < 4; ++i)
                EXPECT_EQ(line[i], ModelBilinear(source.get(), u + i * 0x3FFF, v + i * 0x1234)) << u << "," << v;
        }
}

TEST(NglImageDrawKernels, AlphaRowsCombineTheSourceItself)
{
    // One half-covered red pixel and one with alpha 0 that only adds light. The alpha flag of the
    // source is what asks for blending here, as the request sets no draw flag.
    Buffer source = Make(2, 1, 32, NGL_FORMAT_RGB | NGL_FORMAT_FLAG_ALPHA);
    nglSetPixel(source.get(), 0, 0, 0x80800000);
    nglSetPixel(source.get(), 1, 0, 0x00101010);
    ForEachProcessorForm([&](uint32_t) {
        Scene scene;
        nglFillImageBuffer(scene.target.get(), 0xFFFFFFFF);
        ASSERT_EQ(scene.Prepare(Request(source.get(), 3, 4)), 0);
        EXPECT_EQ(scene.context->DrawImage, nglDrawImageAlphaRows);
        ASSERT_EQ(scene.Draw(), 0);
        EXPECT_EQ(scene.At(3, 4), 0xFFFF7F7Fu);
        // Alpha 0 adds 0x10 to each channel of a white target, which is limited at 255, so the
        // pixel stays white. The next check looks at the first pixel right of the two-pixel
        // source.
        EXPECT_EQ(scene.At(4, 4), 0xFFFFFFFFu);
        EXPECT_EQ(scene.At(5, 4), 0xFFFFFFFFu);
    });
}

TEST(NglImageDrawKernels, ScaledDrawPicksNearestAndClampsBorders)
{
    Buffer source = Make(2, 2);
    const uint32_t colors[4] = {0xFF000011, 0xFF002200, 0xFF330000, 0xFF444444};
    for (int i = 0; i < 4; ++i)
        nglSetPixel(source.get(), i & 1, i >> 1, colors[i]);
    ForEachProcessorForm([&](uint32_t) {
        Scene scene;
        NGL_DRAW_PARAM r = Request(source.get(), 2, 2);
        // Two source pixels times 4 make 8 target pixels, so the image drawn at (2, 2) covers 2 to
        // 9 in both directions.
        const float scale[4] = {4, 0, 0, 4};
        r.matrix = scale;
        ASSERT_EQ(scene.Prepare(r), 0);
        ASSERT_EQ(scene.Draw(), 0);
        for (int32_t y = 0; y < 16; ++y)
            for (int32_t x = 0; x < 16; ++x)
            {
                const uint32_t got = scene.At(x, y);
                if (x >= 3 && x <= 9 && y >= 3 && y <= 9)
                {
                    const int32_t sx = std::min((x - 2) / 4, 1), sy = std::min((y - 2) / 4, 1);
                    EXPECT_EQ(got, colors[sy * 2 + sx]) << x << "," << y;
                }
                else if (x < 2 || x > 10 || y < 2 || y > 10)
                {
                    EXPECT_EQ(got, 0x11223344u) << x << "," << y;
                }
            }
    });
}

TEST(NglImageDrawKernels, PolygonWiderThanTheSourceRepeatsBorderPixels)
{
    Buffer source = Make(2, 1);
    nglSetPixel(source.get(), 0, 0, 0xFF0000AA);
    nglSetPixel(source.get(), 1, 0, 0xFF0000BB);
    ForEachProcessorForm([&](uint32_t) {
        Scene scene;
        NGL_DRAW_PARAM r = Request(source.get(), 4, 0);
        // Pairs of x and y in target coordinates: the draw position (4, 0) moves the source but
        // not the outline. That is why x = 1 is drawn although the source starts at 4, and why x =
        // 14 lies outside.
        const float points[8] = {0, 0, 12, 0, 12, 6, 0, 6};
        r.flags = NGL_DRAW_POLYGON;
        r.pointCount = 4;
        r.points = points;
        ASSERT_EQ(scene.Prepare(r), 0);
        ASSERT_EQ(scene.Draw(), 0);
        // Left of the source's position the first column, right of it the
        // last; every row reads row 0.
        EXPECT_EQ(scene.At(1, 3), 0xFF0000AAu);
        EXPECT_EQ(scene.At(4, 3), 0xFF0000AAu);
        EXPECT_EQ(scene.At(5, 3), 0xFF0000BBu);
        EXPECT_EQ(scene.At(10, 5), 0xFF0000BBu);
        EXPECT_EQ(scene.At(14, 3), 0x11223344u);
    });
}

// A set of draws, each run under one processor form; results per form.
std::vector<uint32_t> DrawSet(uint32_t form, uint32_t flags, uint32_t transparency, const float *matrix, bool z)
{
    // Set before the context is made and prepared, so the whole draw runs under this form. The
    // setting is global and stays in force on return, so the caller has to put the old one back.
    SetProcessorWord(form);
    Buffer source = Make(24, 20, 32, NGL_FORMAT_RGB | NGL_FORMAT_FLAG_ALPHA);
    for (int32_t y = 0; y < 20; ++y)
        for (int32_t x = 0; x < 24; ++x)
            nglSetPixel(source.get(), x, y, uint32_t((x * 37 + y * 11) & 0xFF) << 24 | uint32_t(x * 0x0A0B0C + y * 0x050403));
    Buffer target = Make(40, 40, 32, NGL_FORMAT_RGB | NGL_FORMAT_FLAG_ALPHA);
    Buffer zBuffer = Make(40, 40, 32);
    for (int32_t y = 0; y < 40; ++y)
        for (int32_t x = 0; x < 40; ++x)
        {
            nglSetPixel(target.get(), x, y, uint32_t(x) * 0x03050709u + uint32_t(y) * 0x01020304u);
            // The stored depths rise with x + y, and the pixel depth below is 60. The draw
            // therefore passes where x + y is at least 20 and fails in the corner before it, so
            // both outcomes occur in one image.
            nglSetPixel(zBuffer.get(), x, y, uint32_t((x + y) * 3));
        }
    Context context(nglCreateImageDrawContext());
    context->AttachTarget(context.get(), target.get(), nullptr, z ? zBuffer.get() : nullptr);
    NGL_DRAW_PARAM r = Request(source.get(), 5, 7);
    r.flags = flags | (z ? uint32_t(NGL_DRAW_Z) : 0u);
    r.transparency = transparency;
    r.matrix = matrix;
    r.param32 = 60;
    r.color = 0x40806020;
    EXPECT_EQ(context->PrepareDrawImage(context.get(), &r), 0);
    EXPECT_EQ(context->DrawImage(context.get()), 0);
    std::vector<uint32_t> out;
    for (int32_t y = 0; y < 40; ++y)
        for (int32_t x = 0; x < 40; ++x)
        {
            // Target and depth are collected together, so a form that draws the right colours but
            // stores other depths fails as well. The depth buffer is filled and read even when it
            // is not attached, which keeps the results alike in length.
            out.push_back(nglGetPixel(target.get(), x, y));
            out.push_back(nglGetPixel(zBuffer.get(), x, y));
        }
    return out;
}

TEST(NglImageDrawKernels, EveryFormMatchesTheIntegerForm)
{
    // 0.8 and 0.6 are the cosine and sine of one angle, as 0.64 + 0.36 = 1, so this turns the
    // image without scaling it.
    const float rotation[4] = {0.8f, 0.6f, -0.6f, 0.8f};
    const float *matrices[] = {nullptr, rotation};
    const uint32_t saved = nglGetProcessorType();
    for (const float *m : matrices)
        for (uint32_t flags : {0u, uint32_t(NGL_DRAW_ALPHA), 0x00080000u /* premultiply */, 0x00090000u})
            for (uint32_t t : {0u, 90u})
                for (bool z : {false, true})
                {
                    // Stated differences: the MMX premultiply folds a
                    // transparency; the signed SSE depth test only differs
                    // above 2^31.
                    const std::vector<uint32_t> reference = DrawSet(0, flags, t, m, z);
                    for (uint32_t form : {0x02u, 0x0Au, 0x1Au})
                    {
                        // Only the premultiply filter together with a transparency is left out,
                        // because its MMX form scales before it multiplies. The reference is still
                        // drawn, and the other flag values are compared with both transparencies.
                        if (flags == 0x00080000u && t > 0)
                            continue;
                        EXPECT_EQ(DrawSet(form, flags, t, m, z), reference)
                            << "form " << form << " flags " << flags << " t " << t << " z " << z << " rotated "
                            << (m != nullptr);
                    }
                }
    SetProcessorWord(saved);
}

TEST(NglImageDrawKernels, WideSourceRotatesThroughTheIntegerFetch)
{
    // The MMX nearest fetch takes a pitch of at most 32767 bytes: a 32-bit
    // source of 8188 pixels (rows of 32752 bytes) still goes through it, one
    // of 8192 pixels (rows of 32768 bytes) and wider through the integer
    // fetch.  Both forms draw the same.
    struct Case
    {
        // The width, the row length it must lead to and the fetch expected under the MMX form. The
        // integer form is expected to use nglFetch32NearestAt in each case.
        int32_t width;
        int32_t pitch;
        NGLSampleKernel mmxFetch;
    } const cases[] = {{8188, 32752, nglFetch32NearestMmx},
                       {8192, 32768, nglFetch32NearestAt},
                       {9000, 36000, nglFetch32NearestAt}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.width);
        Buffer source = Make(c.width, 3);
        // The limit is on the row length, so the length is checked first. With other row padding
        // the widths would no longer lie on either side of the limit.
        ASSERT_EQ(source->bytesPerLine, c.pitch);
        for (int32_t y = 0; y < 3; ++y)
            for (int32_t x = 0; x < c.width; ++x)
                nglSetPixel(source.get(), x, y, 0xFF000000u | uint32_t(x * 131 + y * 7919));
        // A quarter turn lets the long source axis run down the target. With the position at y =
        // 30 - width the last 30 source columns land on rows 0 to 29, so the draw reads at the far
        // end of the wide rows.
        const float quarter[4] = {0, 1, -1, 0};
        std::vector<uint32_t> results[2];
        const uint32_t saved = nglGetProcessorType();
        for (int i = 0; i < 2; ++i)
        {
            SetProcessorWord(i == 0 ? 0 : 0x02);
            Scene scene(32, 32);
            NGL_DRAW_PARAM r = Request(source.get(), 20, 30 - c.width);
            r.matrix = quarter;
            ASSERT_EQ(scene.Prepare(r), 0);
            EXPECT_EQ(scene.context->sampleFn, i == 0 ? nglFetch32NearestAt : c.mmxFetch);
            ASSERT_EQ(scene.Draw(), 0);
            for (int32_t y = 0; y < 32; ++y)
                for (int32_t x = 0; x < 32; ++x)
                    results[i].push_back(scene.At(x, y));
        }
        SetProcessorWord(saved);
        EXPECT_EQ(results[0], results[1]);
        // Two untouched targets would be equal too, so this makes sure that something was drawn.
        // Three source rows over 30 target rows give about 90 pixels, well above 32.
        int drawn = 0;
        for (uint32_t p : results[0])
            drawn += p != 0x11223344u;
        EXPECT_GT(drawn, 32);
    }
}

} // namespace
