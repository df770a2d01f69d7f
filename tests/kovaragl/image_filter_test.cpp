// Alpha premultiplication, grey conversion and tone tables.
#include "common/kovaragl/kgl_image_filter.h"

#include <gtest/gtest.h>

using namespace KovaraGL;

TEST(ImageFilter, ToneTablesOfEachType)
{
    uint8_t t[256];
    kglMakeToneTable(t, 0, toneBrightness);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(t[i], i);
    kglMakeToneTable(t, 256, toneBrightness);
    EXPECT_EQ(t[0], 255);
    kglMakeToneTable(t, -300, toneBrightness);
    EXPECT_EQ(t[255], 0);
    kglMakeToneTable(t, 128, toneMultiple);
    EXPECT_EQ(t[200], 100);
    kglMakeToneTable(t, 0x7FFFFFFF, toneMultiple);
    EXPECT_EQ(t[255], 255);
    kglMakeToneTable(t, -40, toneAdditional);
    EXPECT_EQ(t[10], 0);
    EXPECT_EQ(t[100], 60);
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
    ASSERT_EQ(kglMultiplyImageRGBAlpha(&buffer), 0);
    EXPECT_EQ(pixels[0], 0x80804020u);
    EXPECT_EQ(pixels[1], 0xFFFFFFFFu);
    EXPECT_EQ(pixels[2], 0x00000000u);
    uint8_t half[256];
    kglMakeToneTable(half, 128, toneMultiple);
    KGLImageRect r(1, 1, 5, 5);
    ASSERT_EQ(kglApplyToneImageFilter(&buffer, &r, half, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(pixels[3], 0xFF082030u);
    EXPECT_EQ(pixels[1], 0xFFFFFFFFu);
    KGLImageRect outside(5, 5, 1, 1);
    EXPECT_EQ(kglApplyToneImageFilter(&buffer, &outside, half, half, half, half), 1);
    ASSERT_EQ(kglMakeGrayImageFromRGB(&buffer), 0);
    EXPECT_EQ(pixels[1], 0xFFFFFFFFu) << "the weights sum to 256";
    EXPECT_EQ(pixels[3] & 0xFF, (75u * 8 + 149 * 0x20 + 32 * 0x30) >> 8);
    buffer.pitchPixel = 3;
    EXPECT_EQ(kglMultiplyImageRGBAlpha(&buffer), 1);
}
