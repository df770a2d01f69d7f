// Blend-mode combiners: every code of every column against a plain
// per-pixel model over random pixels, z rows and run lengths (the signed
// group depth tests of the MMX forms included), the table's empty entries,
// the column choice by processor word, the dodge table and the stated
// single-pixel cases.
#include "kernels/ngl_blend_combiners.h"

#include "tests/support/kernels/processor_forms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Packs blue into the lowest byte and alpha into the highest, the order in which Byte takes
// channels 0 to 3 apart again. Arguments must be within 0 to 255, since nothing is masked here.
uint32_t Pixel(uint32_t b, uint32_t g, uint32_t r, uint32_t a)
{
    return b | g << 8 | r << 16 | a << 24;
}

uint32_t Byte(uint32_t v, int i)
{
    return (v >> (8 * i)) & 0xFF;
}

// Only the upper end is limited. The values are unsigned, so a subtraction has to compare first,
// as code 1 does, or it would wrap to a huge number and end at 255.
uint32_t Sat(uint32_t v)
{
    return v > 255 ? 255 : v;
}

// The factor is in 64ths: source 0 gives 64, which leaves the target as it is, and 128 gives 129,
// about double. Source 255 would divide by zero and takes the factor of 254 instead.
uint32_t DodgeFactor(uint32_t s)
{
    return s == 255 ? 16384 : 16384 / (255 - s);
}

// The stated formulas, channel by channel; t the transparency.
uint32_t ModelPixel(uint32_t code, uint32_t s, uint32_t d, uint32_t t)
{
    uint32_t out[4];
    const uint32_t A = Byte(s, 3), D = Byte(d, 3);
    // The source scaled by the target's alpha, for code 10. It needs a loop of its own because
    // every colour channel of the result reads scaled[3], the last one computed.
    uint32_t scaled[4];
    for (int i = 0; i < 4; ++i)
        scaled[i] = (Byte(s, i) * (D + 1)) >> 8;
    for (int i = 0; i < 4; ++i)
    {
        const uint32_t sc = Byte(s, i), dc = Byte(d, i);
        const bool alpha = i == 3;
        // Codes 4, 5 and 8 treat alpha like a colour channel, code 9 scales it without adding the
        // source's, and the others keep the target's alpha.
        switch (code)
        {
        case 0: out[i] = alpha ? dc : Sat(dc + sc); break;
        case 1: out[i] = alpha ? dc : (dc > sc ? dc - sc : 0); break;
        case 2: out[i] = alpha ? dc : ((sc + 1) * dc) >> 8; break;
        case 3: out[i] = alpha ? dc : Sat((dc * DodgeFactor(sc)) >> 6); break;
        case 4: out[i] = std::max(dc, sc); break;
        case 5: out[i] = std::min(dc, sc); break;
        // Weighting by 256 - sc makes source 0 exactly neutral: 255 - ((256 * (255 - dc)) >> 8) is
        // dc. Source 255 gives 255 for any target.
        case 6: out[i] = alpha ? dc : 255 - (((256 - sc) * (255 - dc)) >> 8); break;
        case 8: out[i] = Sat(((dc * t) >> 8) + sc); break;
        // Code 9 works like code 8 with the source's own alpha in place of the context's
        // transparency. Source alpha 255 keeps the target in full before the addition, and 0
        // removes it.
        case 9: out[i] = alpha ? (dc * (A + 1)) >> 8 : Sat(((dc * (A + 1)) >> 8) + sc); break;
        case 10: out[i] = alpha ? dc : Sat(scaled[i] + ((dc * (256 - scaled[3])) >> 8)); break;
        default: ADD_FAILURE() << "no model for code " << code; return d;
        }
    }
    return Pixel(out[0], out[1], out[2], out[3]);
}

uint32_t ModelGrey(uint32_t code, uint32_t s, uint32_t d)
{
    // An 8-bit target takes only the lowest byte of the 32-bit source pixel; the other three must
    // have no effect.
    const uint32_t b = Byte(s, 0);
    switch (code)
    {
    case 0: return Sat(d + b);
    case 1: return d > b ? d - b : 0;
    case 2: return ((b + 1) * d) >> 8;
    case 3: return Sat((d * DodgeFactor(b)) >> 6);
    case 4: return std::max(d, b);
    case 5: return std::min(d, b);
    default: ADD_FAILURE() << "no grey model for code " << code; return d;
    }
}

// States which table entries exist, so that both a missing and an unexpected combiner fail the
// test. Every code allowed here needs a case in ModelPixel or ModelGrey.
bool HasEntry(uint32_t code, uint32_t column)
{
    if (column == NGL_BLEND_COLUMN_GREY8)
        return code <= 5;
    return code <= 10 && code != 7;
}

bool WritesDepth(uint32_t code)
{
    return code == 8 || code == 9 || code == 10;
}

// The MMX addition and subtraction test whole groups of four, the MMX
// multiplication whole pairs, as signed numbers; everything else unsigned.
bool ModelPasses(uint32_t code, uint32_t column, int32_t i, int32_t count, uint32_t depth, uint32_t stored)
{
    if (column == NGL_BLEND_COLUMN_MMX32)
    {
        // Only whole groups use the signed test: with 13 pixels, codes 0 and 1 test 0 to 11 signed
        // and pixel 12 unsigned. With 6 pixels, code 2 groups all six and codes 0 and 1 only four.
        const int32_t grouped = code <= 1 ? (count & ~3) : code == 2 ? (count & ~1) : 0;
        // Adding one turns a strict signed comparison into "not behind", but differs from the
        // unsigned test at the edges. Depth and stored value both 0x7FFFFFFF fail here, as the sum
        // becomes negative; depth 0x80000000 over stored 0 passes here and fails unsigned.
        if (i < grouped)
            return int32_t(stored + 1) > int32_t(depth);
    }
    return depth <= stored;
}

struct Random
{
    uint32_t state;
    uint32_t Next()
    {
        state = state * 1664525u + 1013904223u;
        return state;
    }
    // Bytes biased toward the ends, where saturation and shortcuts live.
    uint32_t Channel()
    {
        static const uint32_t kEnds[] = {0, 1, 254, 255};
        const uint32_t r = Next() >> 8;
        // One value in four comes from the ends. Separate bits pick the branch, the end value and
        // the ordinary byte, so the choices do not depend on each other.
        return (r & 3) == 0 ? kEnds[(r >> 2) & 3] : (r >> 4) & 0xFF;
    }
    // The order in which the four Channel calls run is up to the compiler, so the same seed may
    // give different pixels elsewhere. The tests do not mind, as the model works from the pixels
    // actually drawn.
    uint32_t Pixel32() { return ::Pixel(Channel(), Channel(), Channel(), Channel()); }
};

std::unique_ptr<NGL_IMAGE_DRAW_CONTEXT> MakeContext(uint32_t transparency, uint32_t depth)
{
    auto context = std::make_unique<NGL_IMAGE_DRAW_CONTEXT>();
    context->transparency = transparency;
    context->drawParam32 = depth;
    // The tables hold the products for this same transparency, so they must be rebuilt whenever it
    // changes. At transparency 64, entry 200 is 150 in weightTable0 and 50 in weightTable1.
    for (uint32_t i = 0; i < 256; ++i)
    {
        context->weightTable0[i] = uint8_t((i * (256 - transparency)) >> 8);
        context->weightTable1[i] = uint8_t((i * transparency) >> 8);
    }
    return context;
}

// An empty run, every length around the groups of two and four, and longer runs with and without a
// rest.
const int32_t kCounts[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 64};
// Drawing depths where the signed and unsigned tests part: around 2^31 and
// at the top of the range, and an ordinary depth.
const uint32_t kDepths[] = {1000, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu};

uint32_t StoredDepth(Random &random, uint32_t depth)
{
    static const uint32_t kFixed[] = {0, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    const uint32_t r = random.Next() >> 8;
    // Half the draws lie within one of the drawing depth, where a wrong comparison shows. Depth
    // 0xFFFFFFFE plus one gives 0xFFFFFFFF, the stored value that wraps in the signed group test.
    switch (r % 6)
    {
    case 0: return depth - 1;
    case 1: return depth;
    case 2: return depth + 1;
    case 3: return kFixed[(r >> 4) & 3];
    default: return random.Next();
    }
}

TEST(NglBlendCombinersTest, EveryCodeAndColumnMatchesThePerPixelModel)
{
    Random random{0x1234567u};
    for (uint32_t column = 0; column < NGL_BLEND_COLUMNS; ++column)
        for (uint32_t code = 0; code < NGL_BLEND_CODES; ++code)
        {
            const NGLCombineKernel kernel = nglGetBlendCombiner(code, column);
            SCOPED_TRACE(testing::Message() << "code " << code << " column " << column);
            ASSERT_EQ(kernel != nullptr, HasEntry(code, column));
            if (kernel == nullptr)
                continue;
            const uint32_t bytes = column == NGL_BLEND_COLUMN_GREY8 ? 1 : 4;
            for (uint32_t depth : kDepths)
                for (int32_t count : kCounts)
                    for (bool zBuffered : {false, true})
                    {
                        const uint32_t t = random.Next() >> 24;
                        auto context = MakeContext(t, depth);
                        // The spare elements past the run show overruns, and they keep the vectors
                        // non-empty at count 0, so data() and back() stay usable.
                        std::vector<uint32_t> source(size_t(count) + 1), z(size_t(count) + 1);
                        std::vector<uint8_t> target(size_t(count) * bytes + 4);
                        for (auto &s : source)
                            s = random.Pixel32();
                        for (auto &b : target)
                            b = uint8_t(random.Channel());
                        for (auto &v : z)
                            v = StoredDepth(random, depth);
                        // The kernel works in place on the target and the z row, so the model
                        // needs both as they were before the call.
                        const std::vector<uint8_t> before = target;
                        const std::vector<uint32_t> zBefore = z;
                        kernel(context.get(), count, source.data(), target.data(), zBuffered ? z.data() : nullptr);
                        for (int32_t i = 0; i < count; ++i)
                        {
                            const bool passes =
                                !zBuffered || ModelPasses(code, column, i, count, depth, zBefore[size_t(i)]);
                            // Starting from zero lets a grey target fill just the low byte, so one
                            // comparison serves both pixel sizes.
                            uint32_t expected = 0, got = 0, old = 0;
                            std::memcpy(&old, &before[size_t(i) * bytes], bytes);
                            std::memcpy(&got, &target[size_t(i) * bytes], bytes);
                            if (!passes)
                                expected = old;
                            else if (bytes == 1)
                                expected = ModelGrey(code, source[size_t(i)], old);
                            else
                                expected = ModelPixel(code, source[size_t(i)], old, t);
                            ASSERT_EQ(got, expected) << "pixel " << i << " of " << count << " source 0x" << std::hex
                                                     << source[size_t(i)] << " target 0x" << old << " depth 0x"
                                                     << depth << " stored 0x" << zBefore[size_t(i)];
                            // A z entry changes only where the pixel was drawn and the code writes
                            // depth. Without a z-buffer the row was never passed, so it has to
                            // stay as it was.
                            const uint32_t zExpected =
                                zBuffered && passes && WritesDepth(code) ? depth : zBefore[size_t(i)];
                            ASSERT_EQ(z[size_t(i)], zExpected) << "z entry " << i << " of " << count;
                        }
                        // Nothing past the run is touched.
                        ASSERT_EQ(target.back(), before.back());
                        ASSERT_EQ(z.back(), zBefore.back());
                    }
        }
}

TEST(NglBlendCombinersTest, TableLooksUpTheLowSevenBitsAndRefusesOutsideIt)
{
    for (uint32_t column = 0; column < NGL_BLEND_COLUMNS; ++column)
    {
        for (uint32_t code = 0; code < NGL_BLEND_CODES; ++code)
            EXPECT_EQ(nglGetBlendCombiner(code | 0x80, column), nglGetBlendCombiner(code, column));
        // Bit 7 is ignored, so 0xFF looks up 0x7F, which is outside the table just like 16.
        for (uint32_t code : {16u, 17u, 0x7Fu, 0xFFu})
            EXPECT_EQ(nglGetBlendCombiner(code, column), nullptr) << code;
    }
    EXPECT_EQ(nglGetBlendCombiner(0, NGL_BLEND_COLUMNS), nullptr);
    EXPECT_EQ(nglGetBlendCombiner(0, 0xFFFFFFFFu), nullptr);
    // Lighten, darken, screen and the destination-masked over share one
    // routine across the 32-bit columns; the others have two forms.
    for (uint32_t code : {4u, 5u, 6u, 10u})
        EXPECT_EQ(nglGetBlendCombiner(code, NGL_BLEND_COLUMN_MMX32),
                  nglGetBlendCombiner(code, NGL_BLEND_COLUMN_INTEGER32));
    for (uint32_t code : {0u, 1u, 2u, 3u, 8u, 9u})
        EXPECT_NE(nglGetBlendCombiner(code, NGL_BLEND_COLUMN_MMX32),
                  nglGetBlendCombiner(code, NGL_BLEND_COLUMN_INTEGER32));
}

TEST(NglBlendCombinersTest, DodgeTable)
{
    const uint32_t *dodge = nglGetColorDodgeTable();
    EXPECT_EQ(dodge[0], 64u);
    EXPECT_EQ(dodge[128], 129u);
    EXPECT_EQ(dodge[254], 16384u);
    EXPECT_EQ(dodge[255], 16384u);
    // The loop ends at 254, since the formula would divide by zero at 255; that entry is checked
    // on its own above.
    for (uint32_t s = 0; s < 255; ++s)
        EXPECT_EQ(dodge[s], 16384 / (255 - s)) << s;
}

TEST(NglBlendCombinersTest, StatedSinglePixels)
{
    struct Case
    {
        uint32_t code;
        uint32_t source;
        uint32_t target;
        uint32_t expected;
    };
    // Mostly neutral and extreme sources: white for code 2 and black for codes 3 and 6 leave the
    // target alone. In the code 10 case, target alpha 0 scales the source to nothing, so even an
    // opaque white source changes nothing.
    const Case cases[] = {
        {0, Pixel(100, 100, 100, 0), Pixel(200, 50, 0, 77), Pixel(255, 150, 100, 77)},
        {2, Pixel(255, 255, 255, 9), Pixel(12, 200, 99, 33), Pixel(12, 200, 99, 33)},
        {2, 0, Pixel(12, 200, 99, 33), Pixel(0, 0, 0, 33)},
        {3, Pixel(255, 255, 255, 0), Pixel(1, 0, 200, 5), Pixel(255, 0, 255, 5)},
        {3, Pixel(0, 0, 0, 255), Pixel(1, 77, 200, 5), Pixel(1, 77, 200, 5)},
        {6, 0, Pixel(3, 128, 254, 7), Pixel(3, 128, 254, 7)},
        {6, Pixel(255, 255, 255, 0), Pixel(3, 128, 0, 7), Pixel(255, 255, 255, 7)},
        {4, Pixel(100, 100, 100, 100), Pixel(10, 200, 30, 40), Pixel(100, 200, 100, 100)},
        {5, Pixel(100, 100, 100, 100), Pixel(10, 200, 30, 40), Pixel(10, 100, 30, 40)},
        {10, Pixel(255, 255, 255, 255), Pixel(10, 20, 30, 0), Pixel(10, 20, 30, 0)},
    };
    auto context = MakeContext(0, 0);
    // One pixel never fills a group, so the MMX column is checked here on its handling of the
    // rest.
    for (uint32_t column : {NGL_BLEND_COLUMN_MMX32, NGL_BLEND_COLUMN_INTEGER32})
        for (const Case &c : cases)
        {
            uint32_t target = c.target;
            nglGetBlendCombiner(c.code, column)(context.get(), 1, &c.source, reinterpret_cast<uint8_t *>(&target),
                                                nullptr);
            EXPECT_EQ(target, c.expected) << "code " << c.code << " column " << column;
        }
}

// A pixel stored one below the drawing depth fails, an equal one passes; a
// code-0 draw keeps the z row, a code-8 draw writes the depth where it drew.
TEST(NglBlendCombinersTest, DepthRowsKeptOrWritten)
{
    auto context = MakeContext(64, 500);
    const uint32_t source[4] = {Pixel(10, 10, 10, 0), Pixel(10, 10, 10, 0), Pixel(10, 10, 10, 0),
                                Pixel(10, 10, 10, 0)};
    for (uint32_t column : {NGL_BLEND_COLUMN_MMX32, NGL_BLEND_COLUMN_INTEGER32})
        for (uint32_t code : {0u, 8u})
        {
            // Both rows are set up again for each kernel, as code 8 overwrites z. A black target
            // makes codes 0 and 8 draw the same pixel, since nothing is left of the target to
            // weight.
            uint32_t target[4] = {0, 0, 0, 0};
            uint32_t z[4] = {499, 500, 501, 0xFFFFFFFFu};
            nglGetBlendCombiner(code, column)(context.get(), 4, source, reinterpret_cast<uint8_t *>(target), z);
            const uint32_t drawn = Pixel(10, 10, 10, 0);
            EXPECT_EQ(target[0], 0u);
            EXPECT_EQ(target[1], drawn);
            EXPECT_EQ(target[2], drawn);
            // 0xFFFFFFFF + 1 wraps to 0 in the MMX group test, which fails
            // there; the unsigned test passes it.
            EXPECT_EQ(target[3], column == NGL_BLEND_COLUMN_MMX32 && code == 0 ? 0u : drawn);
            EXPECT_EQ(z[0], 499u);
            EXPECT_EQ(z[1], 500u);
            EXPECT_EQ(z[2], code == 8 ? 500u : 501u);
            EXPECT_EQ(z[3], code == 8 ? 500u : 0xFFFFFFFFu);
        }
}

} // namespace
