// QDI whole-frame kernels: copy, average, sum of absolute differences and
// smoothing, each form forced by the processor flag word, and the
// whole-value and halved frame differences, on top-down and bottom-up
// images.
#include "codec/kernels/qdi_frame_image.h"
#include "codec/kernels/qdi_frame_difference.h"
#include "base/nsl_processor.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

struct Form
{
    const char *name;
    uint32_t flags;
};
// 0x10 alone stands for "no MMX, no SSE": the plain forms.
const Form kPlain = {"plain", 0x10};
const Form kMmx = {"MMX", NSL_PROCESSOR_MMX};
const Form kSse = {"SSE", 0x1A};
const Form kForms[] = {kPlain, kMmx, kSse};

// An image with its own pixels; bottom-up images address row 0 at the end
// of the storage and step back by the pitch.
struct Image
{
    std::vector<uint8_t> bytes;
    NGL_IMAGE_INFO info{};

    Image(int32_t w, int32_t h, int32_t bpp, bool bottomUp = false, uint8_t fill = 0)
    {
        const int32_t pitch = (w * bpp / 8 + 3) & ~3;
        bytes.assign(static_cast<size_t>(pitch) * (h > 0 ? h : 1) + 16, fill);
        info.headerSize = NGL_IMAGE_VIEW_HEADER_SIZE;
        info.format = NGL_FORMAT_RGB;
        info.width = w;
        info.height = h;
        info.bitsPerPixel = bpp;
        info.bytesPerLine = bottomUp ? -pitch : pitch;
        info.pixels = bytes.data() + (bottomUp && h > 0 ? static_cast<size_t>(pitch) * (h - 1) : 0);
    }
    uint8_t *At(int32_t x, int32_t y)
    {
        return static_cast<uint8_t *>(info.pixels) + static_cast<intptr_t>(y) * info.bytesPerLine
            + x * (info.bitsPerPixel / 8);
    }
    void Randomize(std::mt19937 &rng)
    {
        for (uint8_t &b : bytes)
            b = static_cast<uint8_t>(rng());
    }
};

class FrameImageTest : public testing::Test
{
protected:
    void TearDown() override { nglSetProcessorType(0); }
};

TEST_F(FrameImageTest, CopyBetweenDepthsKeepsTheFourthBytes)
{
    for (bool bottomUp : {false, true}) {
        std::mt19937 rng(7);
        Image src(9, 5, 24, bottomUp), dst(9, 5, 32, !bottomUp, 0xAB);
        src.Randomize(rng);
        ASSERT_EQ(0, qdiCopyImage(&dst.info, &src.info));
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 9; ++x) {
                for (int k = 0; k < 3; ++k)
                    ASSERT_EQ(src.At(x, y)[k], dst.At(x, y)[k]);
                ASSERT_EQ(0xAB, dst.At(x, y)[3]);
            }
        Image back(9, 5, 24, bottomUp, 0);
        ASSERT_EQ(0, qdiCopyImage(&back.info, &dst.info));
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 9; ++x)
                for (int k = 0; k < 3; ++k)
                    ASSERT_EQ(src.At(x, y)[k], back.At(x, y)[k]);
    }
}

TEST_F(FrameImageTest, CopySameDepthClearsForNoPixelsAndRefusesBadImages)
{
    std::mt19937 rng(3);
    Image src(6, 4, 32), dst(6, 4, 32, true, 0x11);
    src.Randomize(rng);
    ASSERT_EQ(0, qdiCopyImage(&dst.info, &src.info));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            for (int k = 0; k < 4; ++k)
                ASSERT_EQ(src.At(x, y)[k], dst.At(x, y)[k]);
    EXPECT_EQ(0, qdiCopyImage(&dst.info, &dst.info));

    // A source without pixels clears whole destination lines, also into a
    // deeper destination.
    Image empty(6, 4, 24);
    empty.info.pixels = nullptr;
    ASSERT_EQ(0, qdiCopyImage(&dst.info, &empty.info));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            for (int k = 0; k < 4; ++k)
                ASSERT_EQ(0, dst.At(x, y)[k]);

    Image other(7, 4, 32), grey(6, 4, 16);
    EXPECT_EQ(1, qdiCopyImage(&dst.info, &other.info));
    EXPECT_EQ(1, qdiCopyImage(&grey.info, &src.info));
    EXPECT_EQ(1, qdiCopyImage(&dst.info, &grey.info));
    dst.info.pixels = nullptr;
    EXPECT_EQ(1, qdiCopyImage(&dst.info, &src.info));
}

TEST_F(FrameImageTest, AverageRoundsDownInEveryForm)
{
    for (const Form &form : kForms)
        for (int32_t bpp : {24, 32})
            for (int32_t w : {1, 5, 17, 33}) {
                nglSetProcessorType(form.flags);
                std::mt19937 rng(w * bpp);
                Image a(w, 3, bpp), b(w, 3, bpp, true), d(w, 3, bpp, false, 0x5C);
                a.Randomize(rng);
                b.Randomize(rng);
                a.At(0, 0)[0] = 1, b.At(0, 0)[0] = 2;
                a.At(0, 1)[1] = 255, b.At(0, 1)[1] = 255;
                ASSERT_EQ(0, qdiAverageImages(&d.info, &a.info, &b.info));
                EXPECT_EQ(1, d.At(0, 0)[0]);
                EXPECT_EQ(255, d.At(0, 1)[1]);
                for (int y = 0; y < 3; ++y)
                    for (int x = 0; x < w; ++x)
                        for (int k = 0; k < bpp / 8; ++k)
                            ASSERT_EQ((a.At(x, y)[k] + b.At(x, y)[k]) >> 1, d.At(x, y)[k])
                                << form.name << " " << bpp << " w " << w;
            }
    // Mixed depths average B, G, R and keep the destination's fourth byte.
    Image a(4, 2, 24, false, 10), b(4, 2, 32, false, 21), d(4, 2, 32, false, 0x77);
    ASSERT_EQ(0, qdiAverageImages(&d.info, &a.info, &b.info));
    EXPECT_EQ(15, d.At(3, 1)[2]);
    EXPECT_EQ(0x77, d.At(3, 1)[3]);

    Image small(3, 2, 32);
    EXPECT_EQ(1, qdiAverageImages(&d.info, &a.info, &small.info));
    b.info.pixels = nullptr;
    EXPECT_EQ(1, qdiAverageImages(&d.info, &a.info, &b.info));
}

TEST_F(FrameImageTest, SumOfAbsoluteDifferences)
{
    for (const Form &form : kForms)
        for (int32_t bpp : {24, 32})
            for (int32_t w : {2, 7, 16}) {
                nglSetProcessorType(form.flags);
                std::mt19937 rng(w + bpp);
                Image a(w, 5, bpp), b(w, 5, bpp, true);
                a.Randomize(rng);
                for (int y = 0; y < 5; ++y)
                    for (int x = 0; x < w; ++x)
                        for (int k = 0; k < bpp / 8; ++k)
                            b.At(x, y)[k] = a.At(x, y)[k];
                EXPECT_EQ(0u, qdiSumAbsoluteDifference(&a.info, &b.info)) << form.name;
                uint32_t expected = 0;
                for (int y = 0; y < 5; ++y)
                    for (int x = 0; x < w; ++x)
                        for (int k = 0; k < bpp / 8; ++k) {
                            uint8_t &v = b.At(x, y)[k];
                            v = v == 255 ? 254 : v + 1;
                            if (k < 3)
                                ++expected;
                        }
                EXPECT_EQ(3u * w * 5, expected);
                EXPECT_EQ(expected, qdiSumAbsoluteDifference(&a.info, &b.info)) << form.name;
                // The fourth byte counts only in the SSE form, with A's alpha
                // flag and a line length that is a multiple of 8.
                a.info.format = NGL_FORMAT_FLAG_ALPHA | NGL_FORMAT_RGB;
                const bool fourth = bpp == 32 && form.flags == kSse.flags && (w * 4) % 8 == 0;
                EXPECT_EQ(fourth ? 4u * w * 5 : expected, qdiSumAbsoluteDifference(&a.info, &b.info))
                    << form.name << " " << bpp << " w " << w;
            }
}

TEST_F(FrameImageTest, SumRefusesBadImagesAndSaturates)
{
    Image a(4, 4, 32), b(4, 4, 24), c(5, 4, 32), grey(4, 4, 8);
    EXPECT_EQ(0u, qdiSumAbsoluteDifference(&a.info, &b.info));
    EXPECT_EQ(QDI_SAD_ERROR, qdiSumAbsoluteDifference(&a.info, &c.info));
    EXPECT_EQ(QDI_SAD_ERROR, qdiSumAbsoluteDifference(&a.info, &grey.info));
    b.info.pixels = nullptr;
    EXPECT_EQ(QDI_SAD_ERROR, qdiSumAbsoluteDifference(&a.info, &b.info));

    // Four million pixels of 0 against 255 (one line read again and again
    // through a zero pitch) would wrap a 32-bit sum.
    for (const Form &form : kForms) {
        nglSetProcessorType(form.flags);
        Image black(4096, 1, 32, false, 0), white(4096, 1, 32, false, 255);
        black.info.height = white.info.height = 1024;
        black.info.bytesPerLine = white.info.bytesPerLine = 0;
        EXPECT_EQ(QDI_SAD_ERROR - 1, qdiSumAbsoluteDifference(&black.info, &white.info)) << form.name;
    }
}

// A black 32-bit image with one bright pixel.
Image BrightPixel(int32_t w, int32_t h, int32_t x, int32_t y, bool bottomUp = false)
{
    Image image(w, h, 32, bottomUp, 0);
    for (int k = 0; k < 4; ++k)
        image.At(x, y)[k] = 255;
    return image;
}

TEST_F(FrameImageTest, SmoothBrightPixelByForm)
{
    struct Case
    {
        Form form;
        int32_t width;
        uint8_t centre, side, diagonal;
    };
    // Odd widths always take the plain form; the SSE form rounds up.
    const Case cases[] = {{kPlain, 8, 63, 31, 15}, {kMmx, 8, 63, 31, 15}, {kSse, 8, 64, 32, 16},
                          {kSse, 7, 63, 31, 15}};
    for (const Case &c : cases)
        for (bool bottomUp : {false, true})
            for (bool inPlace : {false, true}) {
                nglSetProcessorType(c.form.flags);
                Image src = BrightPixel(c.width, 6, 3, 2, bottomUp);
                Image dst(c.width, 6, 32, !bottomUp, 0x99);
                qdiSmoothImage(inPlace ? &src.info : &dst.info, inPlace ? nullptr : &src.info, nullptr);
                Image &out = inPlace ? src : dst;
                const std::string label = std::string(c.form.name) + " w " + std::to_string(c.width);
                for (int y = 0; y < 6; ++y)
                    for (int x = 0; x < c.width; ++x) {
                        const int d = std::abs(x - 3) + std::abs(y - 2);
                        const bool diag = std::abs(x - 3) == 1 && std::abs(y - 2) == 1;
                        const uint8_t want = d == 0 ? c.centre : d == 1 ? c.side : diag ? c.diagonal : 0;
                        for (int k = 0; k < 4; ++k)
                            ASSERT_EQ(want, out.At(x, y)[k]) << label << " at " << x << "," << y;
                    }
                if (!inPlace) {
                    EXPECT_EQ(255, src.At(3, 2)[0]);
                }
            }
}

TEST_F(FrameImageTest, SmoothFormsThatRoundDownAgreeWithPlain)
{
    std::mt19937 rng(11);
    Image src(38, 9, 32);
    src.Randomize(rng);
    Image plain(38, 9, 32), mmx(38, 9, 32, true);
    nglSetProcessorType(kPlain.flags);
    qdiSmoothImage(&plain.info, &src.info, nullptr);
    nglSetProcessorType(kMmx.flags);
    qdiSmoothImage(&mmx.info, &src.info, nullptr);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 38; ++x)
            for (int k = 0; k < 4; ++k)
                ASSERT_EQ(plain.At(x, y)[k], mmx.At(x, y)[k]) << x << "," << y;
}

TEST_F(FrameImageTest, SmoothLeavesConstantAndThinImages)
{
    for (const Form &form : kForms) {
        nglSetProcessorType(form.flags);
        Image flat(10, 7, 32, false, 200);
        qdiSmoothImage(&flat.info, nullptr, nullptr);
        for (uint8_t v : flat.bytes)
            ASSERT_EQ(200, v) << form.name;
        for (auto [w, h] : {std::pair{1, 6}, std::pair{6, 1}}) {
            std::mt19937 rng(w);
            Image src(w, h, 32), dst(w, h, 32);
            src.Randomize(rng);
            qdiSmoothImage(&dst.info, &src.info, nullptr);
            EXPECT_EQ(0, qdiSumAbsoluteDifference(&src.info, &dst.info)) << form.name;
        }
    }
    // A 24-bit or smaller source is only copied.
    std::mt19937 rng(5);
    Image src24(8, 8, 24), dst(8, 8, 32, false, 0x42), small(4, 4, 32);
    src24.Randomize(rng);
    qdiSmoothImage(&dst.info, &src24.info, nullptr);
    EXPECT_EQ(0u, qdiSumAbsoluteDifference(&src24.info, &dst.info));
    EXPECT_EQ(0x42, dst.At(7, 7)[3]);
    qdiSmoothImage(&dst.info, &small.info, nullptr);
    EXPECT_EQ(0u, qdiSumAbsoluteDifference(&src24.info, &dst.info));
    Image none(8, 8, 32);
    none.info.pixels = nullptr;
    qdiSmoothImage(&none.info, &src24.info, nullptr); // nothing to write to
}

TEST_F(FrameImageTest, SmoothMaskedRunsAreRectanglesOfTheirOwn)
{
    nglSetProcessorType(kPlain.flags);
    for (bool bottomUp : {false, true}) {
        // Two adjacent marked blocks: smoothed across their shared edge.
        Image joined = BrightPixel(48, 20, 15, 8, bottomUp);
        const uint8_t adjacent[] = {1, 1, 0, 0, 0, 0};
        qdiSmoothImage(&joined.info, nullptr, adjacent);
        EXPECT_EQ(63, joined.At(15, 8)[0]);
        EXPECT_EQ(31, joined.At(16, 8)[0]);
        EXPECT_EQ(31, joined.At(14, 8)[0]);

        // Separated by an unmarked block: x = 15 is the first rectangle's
        // right edge, so only the vertical filter reaches it.
        Image apart = BrightPixel(48, 20, 15, 8, bottomUp);
        for (int k = 0; k < 4; ++k)
            apart.At(40, 17)[k] = 255;
        const uint8_t separated[] = {1, 0, 7, 0, 0, 0};
        qdiSmoothImage(&apart.info, nullptr, separated);
        EXPECT_EQ(127, apart.At(15, 8)[0]);
        EXPECT_EQ(63, apart.At(15, 7)[0]);
        EXPECT_EQ(31, apart.At(14, 8)[0]);
        EXPECT_EQ(0, apart.At(16, 8)[0]);
        EXPECT_EQ(255, apart.At(40, 17)[0]); // second block row not marked

        // The last block row is 4 lines high: its rectangle's first line
        // is an edge, filtered horizontally only.
        const uint8_t lastRow[] = {0, 0, 0, 0, 0, 1};
        qdiSmoothImage(&apart.info, nullptr, lastRow);
        EXPECT_EQ(63, apart.At(40, 17)[0]);
        EXPECT_EQ(0, apart.At(40, 16)[0]);
        EXPECT_EQ(31, apart.At(40, 18)[0]);
    }
}

TEST_F(FrameImageTest, SubtractThenAddRestoresTheFrame)
{
    for (int32_t bpp : {24, 32}) {
        std::mt19937 rng(bpp);
        Image frame(7, 4, bpp), reference(7, 4, bpp, true);
        frame.Randomize(rng);
        reference.Randomize(rng);
        const Image original = frame;
        ASSERT_EQ(0, qdiSubtractImage(&frame.info, &reference.info));
        EXPECT_EQ(static_cast<uint8_t>(original.bytes[0] - reference.At(0, 0)[0]), frame.bytes[0]);
        ASSERT_EQ(0, qdiAddImage(&frame.info, &reference.info));
        EXPECT_EQ(original.bytes, frame.bytes);
        ASSERT_EQ(0, qdiSubtractImage(&frame.info, &frame.info));
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 7 * bpp / 8; ++x)
                ASSERT_EQ(0, frame.At(0, y)[x]);
    }
    Image frame(4, 2, 24, false, 9), deeper(4, 2, 32), grey(4, 2, 16, false, 9), empty(0, 2, 24);
    EXPECT_EQ(1, qdiSubtractImage(&frame.info, &deeper.info));
    EXPECT_EQ(1, qdiAddImage(&grey.info, &grey.info));
    EXPECT_EQ(0, qdiAddImage(&empty.info, &empty.info));
    Image none(4, 2, 24);
    none.info.pixels = nullptr;
    EXPECT_EQ(1, qdiAddImage(&frame.info, &none.info));
    for (uint8_t v : std::vector<uint8_t>(frame.bytes.begin(), frame.bytes.begin() + 12))
        EXPECT_EQ(9, v);
}

// The halved difference: stored values, the roughness from the carried
// differences, the alpha flag's fourth channel and refused frames.
TEST_F(FrameImageTest, HalvedDifferenceValuesAndRoughness)
{
    // Stored bytes for current - previous = -255, 255, -1, 1, 0, -3.
    {
        const uint8_t cur[] = {0, 255, 4, 5, 9, 0};
        const uint8_t prev[] = {255, 0, 5, 4, 9, 3};
        const uint8_t halved[] = {0x81, 127, 0, 0, 0, 0xFF};
        Image current(2, 1, 24), previous(2, 1, 24, true);
        for (int i = 0; i < 6; ++i) {
            current.At(0, 0)[i] = cur[i];
            previous.At(0, 0)[i] = prev[i];
        }
        EXPECT_EQ(256, qdiHalveImageDifferenceC(&current.info, &previous.info)); // 1 - (-255)
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(halved[i], current.At(0, 0)[i]) << i;
    }
    struct Case
    {
        const char *name;
        int32_t width, height, bpp;
        uint32_t format;
        int32_t x, y, k, d; // one byte differs by d
        int32_t expected;
    };
    const Case cases[] = {
        {"identical", 5, 3, 32, NGL_FORMAT_RGB, 0, 0, 0, 0, 0},
        {"first pixel", 5, 3, 24, NGL_FORMAT_RGB, 0, 0, 0, 200, 200},
        {"step inside a line", 5, 3, 24, NGL_FORMAT_RGB, 2, 1, 0, 200, 200},
        {"fourth byte without alpha", 4, 2, 32, NGL_FORMAT_RGB, 1, 1, 3, 100, 0},
        {"fourth byte with alpha", 4, 2, 32, NGL_FORMAT_RGB | NGL_FORMAT_FLAG_ALPHA, 1, 1, 3, 100, 100},
    };
    for (const Case &k : cases)
        for (bool bottomUp : {false, true}) {
            Image current(k.width, k.height, k.bpp, bottomUp, 50), previous(k.width, k.height, k.bpp, !bottomUp, 50);
            current.info.format = k.format;
            current.At(k.x, k.y)[k.k] = static_cast<uint8_t>(50 + k.d);
            EXPECT_EQ(k.expected, qdiHalveImageDifferenceC(&current.info, &previous.info)) << k.name;
            for (int y = 0; y < k.height; ++y)
                for (int x = 0; x < k.width; ++x)
                    for (int b = 0; b < k.bpp / 8; ++b) {
                        const int32_t d = x == k.x && y == k.y && b == k.k ? k.d : 0;
                        ASSERT_EQ(static_cast<uint8_t>(d / 2), current.At(x, y)[b]) << k.name;
                    }
        }
    {
        // A line's last pixel precedes the next line's first: steps 50 and
        // 150 (per line from 0 they would be 50 and 100).
        Image current(2, 2, 24, true, 50), previous(2, 2, 24, false, 50);
        current.At(1, 0)[1] = 0;
        current.At(0, 1)[1] = 150;
        EXPECT_EQ(150, qdiHalveImageDifferenceC(&current.info, &previous.info));
    }

    // Refused: other depths, other sizes, mismatched depths, no pixels;
    // the frame stays as it was.  Empty frames are smooth.
    Image frame(4, 2, 24, false, 9), deeper(4, 2, 32), grey(4, 2, 16, false, 9), wider(5, 2, 24), none(4, 2, 24);
    Image paletted(4, 2, 8, false, 9), empty(4, 0, 24);
    none.info.pixels = nullptr;
    EXPECT_EQ(QDI_HALVE_REFUSED, qdiHalveImageDifferenceC(&grey.info, &grey.info));
    EXPECT_EQ(QDI_HALVE_REFUSED, qdiHalveImageDifferenceC(&paletted.info, &paletted.info));
    EXPECT_EQ(QDI_HALVE_REFUSED, qdiHalveImageDifferenceC(&frame.info, &deeper.info));
    EXPECT_EQ(QDI_HALVE_REFUSED, qdiHalveImageDifferenceC(&frame.info, &wider.info));
    EXPECT_EQ(QDI_HALVE_REFUSED, qdiHalveImageDifferenceC(&frame.info, &none.info));
    EXPECT_EQ(QDI_HALVE_REFUSED, qdiHalveImageDifferenceC(&none.info, &frame.info));
    EXPECT_EQ(0, qdiHalveImageDifferenceC(&empty.info, &empty.info));
    for (uint8_t v : std::vector<uint8_t>(frame.bytes.begin(), frame.bytes.begin() + 12))
        EXPECT_EQ(9, v);
    for (uint8_t v : std::vector<uint8_t>(grey.bytes.begin(), grey.bytes.begin() + 8))
        EXPECT_EQ(9, v);
}

} // namespace
