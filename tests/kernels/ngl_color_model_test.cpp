// Colour-model converters: pinned values for both YUV forms where they
// differ, the inverse, and HSB both ways; byte 3 always survives.
#include "kernels/ngl_color_model.h"
#include "tests/support/kernels/processor_forms.h"

#include <gtest/gtest.h>

namespace {

TEST(NglColorModel, RgbToYuvForms)
{
    // White gives 0x8080FF: the low byte holds the luma and 0x80 in the two bytes above means no
    // colour. Where the forms differ, the SSE bytes are one lower.
    struct Case
    {
        uint32_t rgb, integer, sse;
    };
    const Case cases[] = {
        {0xFFFFFF, 0x8080FF, 0x7F7FFE}, {0x808080, 0x808080, 0x7F7F7F}, {0xFF0000, 0xF8554A, 0xF8554A},
        {0x00FF00, 0x1C2B94, 0x1C2B94}, {0x0000FF, 0x6BFF1F, 0x6AFF1F}, {0x123456, 0x6D962E, 0x6D962E},
    };
    ForEachProcessorForm([&](uint32_t form) {
        for (const Case &c : cases)
        {
            uint32_t pixel = 0xAB000000u | c.rgb;
            nglRgbToYuv(&pixel);
            EXPECT_EQ(pixel, 0xAB000000u | ((form & 0x08) ? c.sse : c.integer)) << std::hex << c.rgb;
        }
    });
}

TEST(NglColorModel, YuvToRgb)
{
    // The way back is not exact: the value that pure red converts to returns as 0xFE0000.
    const uint32_t cases[][2] = {{0x8080FF, 0xFFFFFF}, {0x808000, 0x000000}, {0xF8554A, 0xFE0000},
                                 {0x808080, 0x808080}};
    for (const auto &c : cases)
    {
        uint32_t pixel = 0x12000000u | c[0];
        nglYuvToRgb(&pixel);
        EXPECT_EQ(pixel, 0x12000000u | c[1]) << std::hex << c[0];
    }
}

TEST(NglColorModel, HsbBothWays)
{
    // Hue is in byte 2, saturation in byte 1 and brightness in byte 0. Red has hue 0, full
    // saturation and brightness 0x80; grey has saturation 0, so its hue 0x16 carries no colour.
    const uint32_t toHsb[][2] = {{0xFF0000, 0x00FF80}, {0x808080, 0x160080}, {0x000000, 0x000000}};
    for (const auto &c : toHsb)
    {
        uint32_t pixel = 0xCD000000u | c[0];
        nglRgbToHsb(&pixel);
        EXPECT_EQ(pixel, 0xCD000000u | c[1]) << std::hex << c[0];
    }
    uint32_t red = 0xCD00FF80u;
    nglHsbToRgb(&red);
    // Red does not survive the round trip exactly: 0xFF0000 comes back as 0xFE0500.
    EXPECT_EQ(red, 0xCDFE0500u);
    // Saturation 0 gives grey of the brightness, whatever the hue.
    uint32_t grey = 0x00550040u;
    nglHsbToRgb(&grey);
    EXPECT_EQ(grey, 0x00404040u);
}

} // namespace
