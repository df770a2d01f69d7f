// Tone tables by kind, their application per depth, brightness and grey.
#include "kernels/ngl_tone_table.h"

#include "tests/kernels/image_buffer_holder.h"

#include <gtest/gtest.h>
#include <memory>

namespace {


TEST(NglToneTable, Kinds)
{
    struct Case
    {
        int32_t value, type, result;
        // The lambdas capture nothing, so they convert to plain function pointers; one with a
        // capture would not compile here.
        int (*expected)(int i);
    };
    // Value 0 with the unknown type 7 is accepted and gives the identity, while value 5 with the
    // same type is refused below. Traced for value 64, type 0: entry 0 is 16128 >> 8 = 63 and
    // entry 255 is 65088 >> 8 = 254. For -64, entry 255 is 48960 >> 8 = 191.
    const Case cases[] = {
        {0, 7, 0, [](int i) { return i; }},
        {0, 0, 0, [](int i) { return i; }},
        {256, 1, 0, [](int i) { return 255 - i; }},
        {-256, 1, 0, [](int i) { return i; }},
        {0, 1, 0, [](int) { return 127; }},
        {300, 2, 0, [](int) { return 255; }},
        {-10, 2, 0, [](int i) { return i < 10 ? 0 : i - 10; }},
        {256, 0, 0, [](int) { return 255; }},
        {1000, 0, 0, [](int) { return 255; }},
        {-256, 0, 0, [](int) { return 0; }},
        {64, 0, 0, [](int i) { return (63 * 256 + i * 192) >> 8; }},
        {-64, 0, 0, [](int i) { return (i * 192) >> 8; }},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.value << " type " << c.type);
        uint8_t table[256];
        ASSERT_EQ(nglMakeToneTable(table, c.value, c.type), c.result);
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(table[i], c.expected(i)) << i;
    }
    uint8_t untouched[256] = {};
    untouched[9] = 9;
    EXPECT_EQ(nglMakeToneTable(untouched, 5, 7), 1);
    EXPECT_EQ(untouched[9], 9);
    EXPECT_EQ(untouched[0], 0);
}

TEST(NglToneTable, ApplyPerDepthAndBrightness)
{
    // The tables are passed from the lowest byte of the pixel to the highest.
    uint8_t tables[4][256];
    nglMakeToneTable(tables[0], 0, 1);    // 127
    nglMakeToneTable(tables[1], 256, 1);  // inverse
    nglMakeToneTable(tables[2], 10, 2);   // +10
    nglMakeToneTable(tables[3], -256, 0); // 0
    for (uint32_t bits : {8u, 24u, 32u})
    {
        SCOPED_TRACE(bits);
        Buffer source(nglCreateImageBuffer(1, 3, 2, bits, 0));
        Buffer target(nglCreateImageBuffer(1, 3, 2, bits, 0));
        nglFillImageBuffer(source.get(), 0x40302010);
        ASSERT_EQ(nglApplyToneTables(target.get(), source.get(), tables[0], tables[1], tables[2], tables[3]), 0);
        // From 0x40302010, byte 0x10 becomes 127 (0x7F), 0x20 becomes 255 - 32 = 0xDF, 0x30
        // becomes 48 + 10 = 0x3A and 0x40 becomes 0. An 8-bit image goes through the first table
        // alone.
        const uint32_t expected = bits == 8 ? 127 : bits == 24 ? 0x3ADF7Fu : 0x003ADF7Fu;
        EXPECT_EQ(nglGetPixel(target.get(), 2, 1), expected);
    }
    Buffer source(nglCreateImageBuffer(1, 3, 2, 32, 0));
    Buffer smaller(nglCreateImageBuffer(1, 2, 2, 32, 0));
    // Differing sizes and 16-bit images are refused with 1.
    EXPECT_EQ(nglApplyToneTables(smaller.get(), source.get(), tables[0], tables[1], tables[2], tables[3]), 1);
    Buffer sixteen(nglCreateImageBuffer(1, 3, 2, 16, 0));
    EXPECT_EQ(nglApplyToneTables(sixteen.get(), sixteen.get(), tables[0], tables[1], tables[2], tables[3]), 1);
    EXPECT_EQ(nglAdjustImageBrightness(sixteen.get(), sixteen.get(), 1, 1, 1, 1), 1);

    Buffer target(nglCreateImageBuffer(1, 3, 2, 32, 0));
    nglFillImageBuffer(source.get(), 0x80808080);
    ASSERT_EQ(nglAdjustImageBrightness(target.get(), source.get(), 256, -256, 0, 64), 0);
    // Byte 0x80 at brightness 64 gives 40704 >> 8 = 159, so the pixel is 0x9F8000FF.
    EXPECT_EQ(nglGetPixel(target.get(), 0, 0), uint32_t((63 * 256 + 128 * 192) >> 8) << 24 | 0x8000FFu);
}

TEST(NglToneTable, GreyFromColour)
{
    Buffer source(nglCreateImageBuffer(1, 2, 2, 32, 0));
    Buffer target(nglCreateImageBuffer(1, 2, 2, 32, 0));
    // The marker 0xAB in the top byte shows that the conversion keeps the target's own fourth
    // byte.
    nglFillImageBuffer(target.get(), 0xAB000000);
    nglSetPixel(source.get(), 1, 1, 0x00FF8040); // R 255, G 128, B 64
    ASSERT_EQ(nglMakeGrayImageFromRGB(target.get(), source.get()), 0);
    // The weights 1, 3 and 2 for blue, green and red add up to 6, and 10922 is 65536 / 6 rounded
    // down. Here 958 * 10922 + 32768 shifted right by 16 gives 160.
    const uint32_t grey = ((64 + 3 * 128 + 2 * 255) * 10922 + 32768) >> 16;
    EXPECT_EQ(nglGetPixel(target.get(), 1, 1), 0xAB000000u | grey * 0x010101u);
    EXPECT_EQ(nglGetPixel(target.get(), 0, 0), 0xAB000000u);
    Buffer eight(nglCreateImageBuffer(1, 2, 2, 8, 0));
    EXPECT_EQ(nglMakeGrayImageFromRGB(eight.get(), eight.get()), 1);
    Buffer wider(nglCreateImageBuffer(1, 3, 2, 32, 0));
    EXPECT_EQ(nglMakeGrayImageFromRGB(wider.get(), source.get()), 1);
}

} // namespace
