// Doubling and halving images: the duplicated and averaged pixels and rows,
// odd sizes, the z-buffer exception and the size checks, in every processor
// form.
#include "kernels/ngl_image_enlarge.h"

#include "tests/kernels/image_buffer_holder.h"
#include "tests/support/kernels/processor_forms.h"

#include <gtest/gtest.h>

namespace {

// Compares the pixels that the doubling and halving kernels write with expected values computed
// here one pixel at a time. Sources are filled with a position-dependent pattern, so a pixel taken
// from the wrong place shows up as a different value. The callbacks receive the processor form as
// a bit mask, and bit 0x08 decides whether 32-bit images are expected to be averaged or merely
// copied. In the doubling model, even target rows are derived from the source, while odd rows are
// derived from the neighbouring rows of the target itself, so an odd row is only as good as the
// even rows checked around it.
Buffer Make(int32_t width, int32_t height, uint32_t bits = 32, uint32_t format = 1)
{
    return Buffer(nglCreateImageBuffer(format, width, height, bits, 0));
}

// Distinct bytes in every channel, so that means and copies tell apart.
uint32_t Pattern(int32_t x, int32_t y)
{
    // Pattern(0, 0) is 0x80F00011 and Pattern(1, 0) is 0x93E30722, so a step in x changes all four
    // bytes.
    return uint32_t(0x11 * (x + 1) + 0x30 * y) | uint32_t(0x07 * x + 0x55 * y) << 8 |
           uint32_t(0xF0 - 0x0D * x - 0x21 * y) << 16 | uint32_t(0x80 + 0x13 * x + 0x09 * y) << 24;
}

// The mask keeps only the bits that the image depth can store, so the same pattern serves 8, 16,
// 24 and 32 bits.
void FillPattern(NGL_IMAGE_INFO *image, uint32_t mask)
{
    for (int32_t y = 0; y < image->height; ++y)
        for (int32_t x = 0; x < image->width; ++x)
            nglSetPixel(image, x, y, Pattern(x, y) & mask);
}

// Applies f to each of the four bytes separately, so no carry crosses from one channel into the
// next.
uint32_t ByteWise(uint32_t a, uint32_t b, uint32_t (*f)(uint32_t, uint32_t))
{
    uint32_t v = 0;
    for (int shift = 0; shift < 32; shift += 8)
        v |= f(a >> shift & 0xFF, b >> shift & 0xFF) << shift;
    return v;
}

uint32_t Mean(uint32_t a, uint32_t b)
{
    // Rounds halves up: 0x11 and 0x22 give (17 + 34 + 1) >> 1 = 26. The halving test truncates
    // instead, so the two means are not interchangeable.
    return ByteWise(a, b, [](uint32_t p, uint32_t q) { return (p + q + 1) >> 1; });
}

// The doubled image as a pixel-by-pixel model: an even target row holds the
// source row with each pixel twice (or, averaged, the mean of a pixel and
// its left neighbour before it, for the first 4*floor(n/4) pixels); an odd
// row is the row above, or the mean of its neighbours in whole 8-byte steps.
uint32_t DoubledRowPixel(const NGL_IMAGE_INFO *source, int32_t tx, int32_t sy, int32_t targetWidth, bool averaged)
{
    // An odd target width means the last source pixel is written once. For 9 into 17, n is 8 and
    // target pixel 16 takes source pixel 8; for 9 into 18, n stays 9.
    const int32_t n = source->width - (targetWidth & 1);
    const int32_t i = tx / 2;
    if (i >= n)
        return nglGetPixel(source, n, sy);
    // Pixel 0 has no left neighbour and is averaged with itself, which leaves it unchanged. With n
    // = 9 the first 8 pixels are averaged and the ninth is simply duplicated.
    if (averaged && i < n / 4 * 4 && (tx & 1) == 0)
        return Mean(nglGetPixel(source, i > 0 ? i - 1 : 0, sy), nglGetPixel(source, i, sy));
    return nglGetPixel(source, i, sy);
}

TEST(NglImageEnlarge, DoubleMatchesTheModel)
{
    struct Case
    {
        int32_t sourceWidth, sourceHeight, targetWidth, targetHeight;
        uint32_t bits;
    };
    const Case cases[] = {
        {3, 3, 5, 5, 32},  // odd sizes: the last pixel once, no extra row
        {9, 2, 18, 4, 32}, // averaged pairs, one duplicated pixel, last row copied
        {9, 2, 17, 3, 32},
        {3, 3, 6, 6, 24},
        {4, 1, 7, 2, 16},
        {5, 2, 10, 3, 8},
    };
    ForEachProcessorForm([&](uint32_t form) {
        for (const Case &c : cases)
        {
            SCOPED_TRACE(testing::Message() << c.sourceWidth << "x" << c.sourceHeight << " at " << c.bits);
            // Depth 32 is handled apart because shifting a 32-bit value by 32 is undefined.
            const uint32_t mask = c.bits == 32 ? 0xFFFFFFFFu : (1u << c.bits) - 1;
            Buffer source = Make(c.sourceWidth, c.sourceHeight, c.bits);
            Buffer target = Make(c.targetWidth, c.targetHeight, c.bits);
            FillPattern(source.get(), mask);
            ASSERT_EQ(nglEnlargeDoubleImageBuffer(target.get(), source.get()), 0);
            const bool averaged = c.bits == 32 && (form & 0x08) != 0;
            // Rounds the row down to whole 8-byte steps, that is, to an even number of pixels: 5
            // gives 4, 17 gives 16 and 18 stays 18.
            const int32_t meanPixels = averaged ? c.targetWidth * 4 / 8 * 8 / 4 : 0;
            for (int32_t y = 0; y < c.targetHeight; ++y)
                for (int32_t x = 0; x < c.targetWidth; ++x)
                {
                    uint32_t expected;
                    // An odd row at the bottom has no row below it, so it copies the row above
                    // even where averaging applies.
                    if ((y & 1) == 0)
                        expected = DoubledRowPixel(source.get(), x, y / 2, c.targetWidth, averaged);
                    else if (y + 1 < c.targetHeight && x < meanPixels)
                        expected = Mean(nglGetPixel(target.get(), x, y - 1), nglGetPixel(target.get(), x, y + 1));
                    else
                        expected = nglGetPixel(target.get(), x, y - 1);
                    ASSERT_EQ(nglGetPixel(target.get(), x, y), expected & mask) << x << "," << y;
                }
        }
    });
}

TEST(NglImageEnlarge, ThreeByThreeIntoFiveByFive)
{
    ForEachProcessorForm([](uint32_t form) {
        Buffer source = Make(3, 3);
        Buffer target = Make(5, 5);
        FillPattern(source.get(), 0xFFFFFFFFu);
        ASSERT_EQ(nglEnlargeDoubleImageBuffer(target.get(), source.get()), 0);
        // Holds in every form: with a target width of 5, n is 2, too few pixels for a horizontal
        // averaging step of four.
        for (int32_t sy = 0; sy < 3; ++sy)
        {
            const int32_t y = 2 * sy;
            EXPECT_EQ(nglGetPixel(target.get(), 0, y), Pattern(0, sy));
            EXPECT_EQ(nglGetPixel(target.get(), 1, y), Pattern(0, sy));
            EXPECT_EQ(nglGetPixel(target.get(), 2, y), Pattern(1, sy));
            EXPECT_EQ(nglGetPixel(target.get(), 3, y), Pattern(1, sy));
            EXPECT_EQ(nglGetPixel(target.get(), 4, y), Pattern(2, sy));
        }
        const uint32_t row1 = nglGetPixel(target.get(), 2, 1);
        if (form & 0x08)
            EXPECT_EQ(row1, Mean(Pattern(1, 0), Pattern(1, 1)));
        else
            EXPECT_EQ(row1, Pattern(1, 0));
        // The fifth pixel lies past the last whole 8-byte step: a copy.
        EXPECT_EQ(nglGetPixel(target.get(), 4, 3), Pattern(2, 1));
    });
}

TEST(NglImageEnlarge, HalfDropsTheOddColumn)
{
    ForEachProcessorForm([](uint32_t form) {
        struct Case
        {
            uint32_t bits, format;
            bool mean;
        };
        const Case cases[] = {
            {32, 1, (form & 0x08) != 0},
            {32, 0x2005, false}, // depths are never averaged
            {24, 1, false},
            {16, 1, false},
            {8, 1, false},
        };
        for (const Case &c : cases)
        {
            SCOPED_TRACE(testing::Message() << c.bits << " bits, format " << c.format);
            const uint32_t mask = c.bits == 32 ? 0xFFFFFFFFu : (1u << c.bits) - 1;
            // A 5x5 source halves to 2x2, so column 4 and row 4 must not influence any result.
            Buffer source = Make(5, 5, c.bits, c.format);
            Buffer target = Make(2, 2, c.bits, c.format);
            FillPattern(source.get(), mask);
            ASSERT_EQ(nglEnlargeHalfImageBuffer(target.get(), source.get()), 0);
            for (int32_t y = 0; y < 2; ++y)
                for (int32_t x = 0; x < 2; ++x)
                {
                    // Without averaging, the upper left pixel of each 2x2 block is kept.
                    uint32_t expected = Pattern(2 * x, 2 * y) & mask;
                    if (c.mean)
                    {
                        expected = 0;
                        for (int shift = 0; shift < 32; shift += 8)
                        {
                            uint32_t sum = 0;
                            for (int k = 0; k < 4; ++k)
                                sum += Pattern(2 * x + (k & 1), 2 * y + (k >> 1)) >> shift & 0xFF;
                            // The sum is truncated: the low bytes 17, 34, 65 and 82 of the first
                            // block add up to 198 and give 49, not 50.
                            expected |= (sum >> 2) << shift;
                        }
                    }
                    EXPECT_EQ(nglGetPixel(target.get(), x, y), expected) << x << "," << y;
                }
        }
    });
}

TEST(NglImageEnlarge, WrongSizesOrDepthsFail)
{
    Buffer source = Make(3, 3);
    Buffer source24 = Make(3, 3, 24);
    Buffer wide = Make(7, 5);
    Buffer five = Make(5, 5);
    Buffer one = Make(1, 1);
    Buffer four = Make(4, 4);
    // A source width of 3 doubles to 5 or 6, so 7 is refused.
    EXPECT_EQ(nglEnlargeDoubleImageBuffer(wide.get(), source.get()), 3);
    EXPECT_EQ(nglEnlargeDoubleImageBuffer(five.get(), source24.get()), 3);
    EXPECT_EQ(nglEnlargeDoubleImageBuffer(nullptr, source.get()), 3);
    EXPECT_EQ(nglEnlargeDoubleImageBuffer(five.get(), nullptr), 3);
    // Succeeds on purpose: it shows that the 24-bit failure below comes from the depth and not
    // from the size.
    EXPECT_EQ(nglEnlargeHalfImageBuffer(one.get(), source.get()), 0);
    EXPECT_EQ(nglEnlargeHalfImageBuffer(four.get(), source.get()), 3);
    EXPECT_EQ(nglEnlargeHalfImageBuffer(one.get(), source24.get()), 3);
    EXPECT_EQ(nglEnlargeHalfImageBuffer(one.get(), nullptr), 3);
}

} // namespace
