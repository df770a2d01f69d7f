// Alpha premultiplication, grey conversion and tone tables.
#include "common/kovaragl/kgl_image_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace KovaraGL;

// Integer tone values are fixed point, 256 standing for 1.0, and the entries checked here clamp to
// 0..255.
TEST(ImageFilter, ToneTablesOfEachType)
{
    uint8_t t[256];
    kglMakeToneTable(t, 0, toneBrightness);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(t[i], i);
    kglMakeToneTable(t, 256, toneBrightness);
    EXPECT_EQ(t[0], 255);
    // Even the brightest entry falls below zero, 255 - 300 = -45, so it clamps to 0.
    kglMakeToneTable(t, -300, toneBrightness);
    EXPECT_EQ(t[255], 0);
    kglMakeToneTable(t, 128, toneMultiple);
    EXPECT_EQ(t[200], 100);
    // 255 * 0x7FFFFFFF does not fit in 32 bits; a product that wrapped would miss the saturated
    // 255.
    kglMakeToneTable(t, 0x7FFFFFFF, toneMultiple);
    EXPECT_EQ(t[255], 255);
    kglMakeToneTable(t, -40, toneAdditional);
    EXPECT_EQ(t[10], 0);
    EXPECT_EQ(t[100], 60);
    // This type scales the distance from 128, which therefore stays put. At 2.0 entry 0 gives (0 -
    // 128) * 2 + 128 = -128, clamped to 0, and entry 255 gives 382, clamped to 255.
    kglMakeToneTable(t, 512, toneOffsetMultiple);
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[128], 128);
    EXPECT_EQ(t[255], 255);
    kglMakeToneTable(t, 256, toneGamma);
    EXPECT_EQ(t[100], 100);
    EXPECT_EQ(t[255], 255);
    // Gamma of 0 or below would divide by zero: the identity instead.
    for (int v : {0, -5})
    {
        kglMakeToneTable(t, v, toneGamma);
        EXPECT_EQ(t[77], 77);
    }
}

TEST(ImageFilter, PremultiplyGreyAndToneOnPixels)
{
    uint32_t pixels[4] = {0x80FF8040u, 0xFFFFFFFFu, 0x00FFFFFFu, 0xFF102030u};
    KGLImageBuffer buffer = {};
    buffer.depth = 32;
    buffer.pitchPixel = 4;
    buffer.width = 2;
    buffer.height = 2;
    buffer.pitchLine = 8;
    buffer.ptrBuffer = reinterpret_cast<uint8_t *>(pixels);
    // Colours are scaled by their pixel's alpha while alpha itself stays: under alpha 0x80, 0xFF
    // becomes 0x80, 0x80 becomes 0x40 and 0x40 becomes 0x20. Alpha 0 clears the colours and alpha
    // 0xFF keeps them.
    ASSERT_EQ(kglMultiplyImageRGBAlpha(&buffer), 0);
    EXPECT_EQ(pixels[0], 0x80804020u);
    EXPECT_EQ(pixels[1], 0xFFFFFFFFu);
    EXPECT_EQ(pixels[2], 0x00000000u);
    uint8_t half[256];
    kglMakeToneTable(half, 128, toneMultiple);
    // Reaches past the 2 x 2 image and is clipped to the one pixel (1, 1), which is pixels[3].
    KGLImageRect r(1, 1, 5, 5);
    // The first table acts on red, taking 0x10 to 0x08; a null table leaves its channel alone.
    ASSERT_EQ(kglApplyToneImageFilter(&buffer, &r, half, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(pixels[3], 0xFF082030u);
    EXPECT_EQ(pixels[1], 0xFFFFFFFFu);
    KGLImageRect outside(5, 5, 1, 1);
    EXPECT_EQ(kglApplyToneImageFilter(&buffer, &outside, half, half, half, half), 1);
    ASSERT_EQ(kglMakeGrayImageFromRGB(&buffer), 0);
    EXPECT_EQ(pixels[1], 0xFFFFFFFFu) << "the weights sum to 256";
    // Red is already 8 here because the tone filter ran first: (600 + 4768 + 1536) >> 8 = 26.
    EXPECT_EQ(pixels[3] & 0xFF, (75u * 8 + 149 * 0x20 + 32 * 0x30) >> 8);
    // A pixel pitch of 3 bytes contradicts the depth of 32 and is refused with 1.
    buffer.pitchPixel = 3;
    EXPECT_EQ(kglMultiplyImageRGBAlpha(&buffer), 1);
}

namespace {

// A buffer over caller-owned bytes.
KGLImageBuffer Over(void *pPixels, int32_t width, int32_t height, int32_t pitchPixel, uint32_t depth)
{
    KGLImageBuffer b;
    b.format = formatRGB;
    b.depth = depth;
    b.width = width;
    b.height = height;
    b.pitchPixel = pitchPixel;
    // Rows are packed without padding, so a 24-bit row of two pixels takes 6 bytes.
    b.pitchLine = width * pitchPixel;
    b.ptrBuffer = static_cast<uint8_t *>(pPixels);
    return b;
}

} // namespace

TEST(ImageFilter, ChannelMovesAndWeightedChannels)
{
    uint32_t dst[4] = {0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u};
    uint32_t src[4] = {0xA0B0C0D0u, 0xA1B1C1D1u, 0xA2B2C2D2u, 0xA3B3C3D3u};
    KGLImageBuffer d = Over(dst, 2, 2, 4, 32), s = Over(src, 2, 2, 4, 32);
    // Source alpha into destination blue, placed at (1, 0): only the right
    // column overlaps.
    ASSERT_EQ(kglPutImageChannelTo(&d, 0, &s, 3, 1, 0, nullptr), 0);
    // Channel 0 is the lowest byte and 3 the highest. Source (0, 0) lands on dst[1] and source (0,
    // 1), which is src[2], on dst[3]; the source's right column falls outside.
    EXPECT_EQ(dst[0], 0x11111111u);
    EXPECT_EQ(dst[1], 0x222222A0u);
    EXPECT_EQ(dst[3], 0x444444A2u);
    EXPECT_EQ(kglPutImageChannelTo(&d, 0, &s, 0, 5, 5, nullptr), 1) << "nothing overlaps";
    uint8_t rgb[3 * 4] = {};
    KGLImageBuffer d3 = Over(rgb, 2, 2, 3, 24);
    // A channel must lie inside its own pixel: index 3 does not exist in 3 bytes, nor index 4 in 4
    // bytes.
    EXPECT_EQ(kglPutImageChannelTo(&d3, 3, &s, 0, 0, 0, nullptr), 3);
    EXPECT_EQ(kglPutImageChannelTo(&d, 0, &s, 4, 0, 0, nullptr), 3);
    KGLImageBuffer noPixels = Over(nullptr, 2, 2, 4, 32);
    EXPECT_EQ(kglPutImageChannelTo(&noPixels, 0, &s, 0, 0, 0, nullptr), 3);

    // Weighted sums: each weight counts one more than its byte; heavy
    // weights saturate; a 24-bit source is refused.
    uint8_t grey[4] = {};
    KGLImageBuffer g = Over(grey, 2, 2, 1, 8);
    // Blue weighs 255 + 1 = 256 and the other channels 0 + 1 each, so the first sum is 53776 >> 8
    // = 0xD2, slightly above the blue value 0xD0.
    ASSERT_EQ(kglPutWeightedChannel(&g, 0, &s, 0x000000FFu, 0, 0, nullptr), 0);
    EXPECT_EQ(grey[0], (256u * 0xD0 + 0xC0 + 0xB0 + 0xA0) >> 8);
    EXPECT_EQ(grey[3], (256u * 0xD3 + 0xC3 + 0xB3 + 0xA3) >> 8);
    const uint32_t grey1[1] = {0x00102030u};
    KGLImageBuffer one = Over(const_cast<uint32_t *>(grey1), 1, 1, 4, 32);
    // The weight bytes 0x1F, 0x4B and 0x95 count as 32, 76 and 150 for blue, green and red: (1536
    // + 2432 + 2400) >> 8 = 24. The 1 x 1 source reaches grey[0] only.
    ASSERT_EQ(kglPutWeightedChannel(&g, 0, &one, 0x00954B1Fu, 0, 0, nullptr), 0);
    EXPECT_EQ(grey[0], (32u * 0x30 + 76 * 0x20 + 150 * 0x10) >> 8);
    // With all four weights at 256 the sum is 0xD0 + 0xC0 + 0xB0 + 0xA0 = 736, which must saturate
    // rather than wrap to a byte.
    ASSERT_EQ(kglPutWeightedChannel(&g, 0, &s, 0xFFFFFFFFu, 0, 0, nullptr), 0);
    EXPECT_EQ(grey[0], 255);
    KGLImageBuffer s24 = Over(rgb, 2, 2, 3, 24);
    EXPECT_EQ(kglPutWeightedChannel(&g, 0, &s24, 0, 0, 0, nullptr), 3);
    EXPECT_EQ(kglPutWeightedChannel(&g, 1, &s, 0, 0, 0, nullptr), 3);
}

TEST(ImageFilter, BlendWithAlphaChannelCases)
{
    const uint8_t alpha[4] = {0, 1, 128, 255};
    struct Case
    {
        // The factor is alpha * coefficient + intercept, held to 0..255: 0 clears the pixel, 255
        // keeps it, and a value f between scales all four bytes by (f + 1) / 256. For f = 128,
        // 0x80 * 129 >> 8 = 0x40.
        int32_t coefficient, intercept;
        uint32_t expected[4];
    } cases[] = {
        // Coefficient 256: only alpha 0 clears.
        {256, 0, {0, 0x80604020u, 0x80604020u, 0x80604020u}},
        // Coefficient 1: clear, scale by (a + 1) / 256, keep.
        {1, 0, {0, 0x01000000u, 0x40302010u, 0x80604020u}},
        // A large intercept keeps everything; a very negative one clears.
        {1, 1000, {0x80604020u, 0x80604020u, 0x80604020u, 0x80604020u}},
        {65535, -0x7FFFFFFF, {0, 0, 0, 0}},
        // The coefficient is capped at 65535 (no overflow at 0x7FFFFFFF).
        {0x7FFFFFFF, -65535 * 128, {0, 0, 0, 0x80604020u}},
    };
    for (const Case &c : cases)
    {
        uint32_t pixels[4] = {0x80604020u, 0x80604020u, 0x80604020u, 0x80604020u};
        KGLImageBuffer d = Over(pixels, 4, 1, 4, 32);
        KGLImageBuffer a = Over(const_cast<uint8_t *>(alpha), 4, 1, 1, 8);
        ASSERT_EQ(kglBlendWithAlphaChannel(&d, &a, c.coefficient, c.intercept, 0, 0, nullptr), 0);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(pixels[i], c.expected[i]) << c.coefficient << " " << c.intercept << " pixel " << i;
    }
    uint32_t pixels[4] = {1, 2, 3, 4};
    KGLImageBuffer d = Over(pixels, 4, 1, 4, 32);
    KGLImageBuffer wrong = Over(pixels, 4, 1, 4, 32);
    // The alpha source must be 8-bit; a 32-bit one is refused before any pixel changes.
    EXPECT_EQ(kglBlendWithAlphaChannel(&d, &wrong, 256, 0, 0, 0, nullptr), 3);
    EXPECT_EQ(pixels[0], 1u);
}

TEST(ImageFilter, GeneratorsAndRealForms)
{
    uint8_t a[256], b[256];
    struct Case
    {
        int type;
        float real;
        int integer;
    } cases[] = {
        {toneBrightness, 0.5f, 128},   {toneBrightness, 3.0f, 256},    {toneBrightness, -9.0f, -256},
        {toneMultiple, 0.5f, 128},     {toneMultiple, 1e9f, 65536},    {toneMultiple, -1.0f, 0},
        {toneAdditional, 0.125f, 32},  {toneOffsetMultiple, 2.0f, 512}, {toneGamma, 2.2f, 563},
        {toneGamma, 1e30f, 0x7FFFFFFF}, {toneBrightness, NAN, 0},
    };
    // The float overload multiplies by 256 and limits the result, so 2.2 becomes 563 and NaN
    // becomes 0. Only the finished tables are compared, not the converted integers.
    for (const Case &c : cases)
    {
        kglMakeToneTable(a, c.real, c.type);
        kglMakeToneTable(b, c.integer, c.type);
        EXPECT_EQ(0, std::memcmp(a, b, 256)) << c.type << " " << c.real;
    }
    kglMakeBrightnessToneTable(a, 40);
    kglMakeToneTable(b, 40, 99);
    EXPECT_EQ(0, std::memcmp(a, b, 256)) << "unknown types are brightness";
    kglMakeGammaToneTable(a, 512);
    EXPECT_EQ(a[0], 0);
    // 255 * sqrt(64 / 255) is about 127.7, so the entry is rounded rather than cut off.
    EXPECT_EQ(a[64], 128) << "gamma 512 is the square root";
    EXPECT_EQ(a[255], 255);
    kglMakeOffsetMultipleToneTable(a, 256);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(a[i], i);
}
