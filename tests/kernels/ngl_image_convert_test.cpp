// Format conversion: the depth rules, keyed palettes, 5-5-5 pixels, the
// dithered reduction, colour models, the palette search and the errors.
#include "kernels/ngl_image_convert.h"
#include "kernels/ngl_color_model.h"

#include "tests/kernels/image_buffer_holder.h"

#include <gtest/gtest.h>
#include <memory>

namespace {


// Converts small images from one format and depth to another and checks chosen pixels of the
// result. A test builds source and target with Make, writes source pixels, calls
// nglConvertImageFormat with the target first, and reads the target back. The call returns 0 on
// success and 1 when it refuses a pair. Palettes that a test does not set itself are the grey
// ramps made at creation, which is why index 7 is expected as 0x070707.
Buffer Make(uint32_t format, uint32_t bits, int32_t width = 3, int32_t height = 2)
{
    return Buffer(nglCreateImageBuffer(format, width, height, bits, 0));
}

TEST(NglImageConvert, PixelRules)
{
    const uint32_t alpha = 1 | NGL_FORMAT_FLAG_ALPHA;
    const uint32_t keyed = 1 | NGL_FORMAT_FLAG_PALETTE | NGL_FORMAT_FLAG_CLIPPING;
    struct Case
    {
        const char *name;
        uint32_t sourceFormat, sourceBits, sourcePixel, targetFormat, targetBits, expected;
    };
    // In 0x0421 each 5-bit field holds 1, which moves up three bits to 8. The grey case weights
    // blue 1, green 3 and red 2: 64 + 384 + 510 = 958, and multiplying by 10922 / 65536, about a
    // sixth, rounds to 160.
    const Case cases[] = {
        {"24 to 32 gets alpha 255", 1, 24, 0x123456, 1, 32, 0xFF123456},
        {"32 with alpha keeps it", alpha, 32, 0x40102030, 1, 32, 0x40102030},
        {"32 without alpha flag", 1, 32, 0x40102030, 1, 32, 0xFF102030},
        {"32 to 24", alpha, 32, 0x40102030, 1, 24, 0x102030},
        {"0x7FFF is white, alpha 0", 1, 16, 0x7FFF, 1, 32, 0x00FFFFFF},
        {"5-5-5 fields", 1, 16, 0x0421, 1, 24, 0x080808},
        {"key pixel into alpha target", keyed, 8, 7, alpha, 32, 0},
        {"key pixel without alpha", keyed, 8, 7, 1, 32, 0x070707},
        {"palette into alpha target", keyed, 8, 9, alpha, 32, 0xFF090909},
        {"4-bit key", keyed, 4, 7, 1, 32, 0},
        {"4-bit entry", keyed, 4, 5, alpha, 32, 0xFF050505},
        {"dither exact on multiples of 8", 1, 32, 0xF8F8F8, 1, 16, 0x7FFF},
        {"dither saturates at 31", 1, 32, 0xFFFFFF, 1, 16, 0x7FFF},
        {"grey from RGB", 1, 32, 0x00FF8040, 2, 8, ((64 + 3 * 128 + 2 * 255) * 10922 + 32768) >> 16},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        Buffer source = Make(c.sourceFormat, c.sourceBits);
        Buffer target = Make(c.targetFormat, c.targetBits);
        // The key is set on every source but matters only for keyed formats. Without alpha in the
        // target, an 8-bit key pixel keeps its palette colour, while a 4-bit one becomes 0.
        source->keyColor = 7;
        // This is the last pixel of the last row, so the conversion has to reach the very end of
        // the image.
        nglSetPixel(source.get(), 2, 1, c.sourcePixel);
        ASSERT_EQ(nglConvertImageFormat(target.get(), source.get()), 0);
        EXPECT_EQ(nglGetPixel(target.get(), 2, 1), c.expected) << std::hex << nglGetPixel(target.get(), 2, 1);
    }
}

TEST(NglImageConvert, ColourModelsAndPaletteSearch)
{
    Buffer source = Make(1, 32);
    nglSetPixel(source.get(), 1, 0, 0x00123456);
    Buffer yuv = Make(4, 24);
    ASSERT_EQ(nglConvertImageFormat(yuv.get(), source.get()), 0);
    // The expected value comes from the single-colour routine, so this checks that both agree, not
    // the colour formula itself. The mask drops the byte that a 24-bit pixel can't hold.
    uint32_t expected = 0x00123456;
    nglRgbToYuv(&expected);
    EXPECT_EQ(nglGetPixel(yuv.get(), 1, 0), expected & 0xFFFFFF);
    Buffer back = Make(1, 32);
    ASSERT_EQ(nglConvertImageFormat(back.get(), yuv.get()), 0);
    Buffer hsb = Make(6, 32);
    Buffer other = Make(4, 32);
    EXPECT_EQ(nglConvertImageFormat(hsb.get(), other.get()), 1); // neither is RGB
    Buffer sixteen = Make(4, 16);
    EXPECT_EQ(nglConvertImageFormat(sixteen.get(), source.get()), 1);

    // Exact palette colours find their own entry (best distance 0).
    Buffer indexed = Make(1 | NGL_FORMAT_FLAG_PALETTE, 8);
    // 0x010203 is odd, so no two products are equal after the cut to 24 bits, and each colour has
    // just one exact match.
    for (uint32_t i = 0; i < 256; ++i)
        indexed->palette[i] = (255 - i) * 0x010203u & 0xFFFFFF;
    for (int32_t x = 0; x < 3; ++x)
        nglSetPixel(source.get(), x, 1, indexed->palette[40 * x + 3]);
    Buffer colours = Make(1 | NGL_FORMAT_FLAG_ALPHA, 32);
    ASSERT_EQ(nglConvertImageFormat(colours.get(), source.get()), 0);
    ASSERT_EQ(nglConvertImageFormat(indexed.get(), source.get()), 0);
    for (int32_t x = 0; x < 3; ++x)
        EXPECT_EQ(nglGetPixel(indexed.get(), x, 1), uint32_t(40 * x + 3));
}

TEST(NglImageConvert, Errors)
{
    // The heights differ, 2 against 3, so the call has to fail before it writes; the fill below
    // makes a stray write visible.
    Buffer source = Make(1, 24, 3, 2);
    Buffer target = Make(1, 32, 3, 3);
    nglFillImageBuffer(target.get(), 0x11111111);
    EXPECT_EQ(nglConvertImageFormat(target.get(), source.get()), 1);
    EXPECT_EQ(nglGetPixel(target.get(), 0, 0), 0x11111111u);
    EXPECT_EQ(nglConvertImageFormat(nullptr, source.get()), 1);

    Buffer noPalette = Make(1, 8);
    noPalette->palette = nullptr;
    Buffer wide = Make(1, 32);
    EXPECT_EQ(nglConvertImageFormat(wide.get(), noPalette.get()), 1);

    // Indices past the palette's count read as 0, never past its end.
    Buffer shortPalette = Make(1 | NGL_FORMAT_FLAG_PALETTE, 8);
    // Only the count shrinks, to 4: index 200 now lies past it and gives 0, while index 3, the
    // last one inside, still gives its grey.
    shortPalette->paletteCount = 4;
    nglSetPixel(shortPalette.get(), 0, 0, 200);
    nglSetPixel(shortPalette.get(), 1, 0, 3);
    ASSERT_EQ(nglConvertImageFormat(wide.get(), shortPalette.get()), 0);
    EXPECT_EQ(nglGetPixel(wide.get(), 0, 0), 0u);
    EXPECT_EQ(nglGetPixel(wide.get(), 1, 0), 0x030303u);
}

} // namespace
