// Pixel-format conversion, red/blue exchange and DXT1 block compression.
#include "common/kovaragl/kgl_dxt1_compressor.h"
#include "common/kovaragl/kgl_pixel_conversion.h"
#include "image_test_support.h"
#include "tests/support/image_compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#define STB_DXT_IMPLEMENTATION
#include <stb/stb_dxt.h>

using namespace KovaraGL;
using kgl_test::Info;
using kgl_test::PixelAt;
using kgl_test::SetPixel;

namespace {

// Owns one image buffer for a scope: the constructor creates it from a format description and the
// destructor releases it. The conversions let a Buffer go straight into the kgl calls and reach
// the buffer's fields with ->. Each instance releases its own pointer, so a Buffer stays a local
// and is not copied.
struct Buffer
{
    Buffer(uint32_t format, uint32_t depth, int w, int h)
    {
        KGLImageInfo info = Info(format, depth, w, h);
        p = kglCreateImageBuffer(&info, 0, 0);
    }
    ~Buffer() { kglReleaseImageBuffer(p); }
    operator KGLImageBuffer *() const { return p; }
    KGLImageBuffer *operator->() const { return p; }
    KGLImageBuffer *p;
};

// Runs the converter for a format pair on a single pixel. The output starts as the input, so a
// pair without a converter hands the pixel back unchanged.
uint32_t ConvertOne(uint32_t dstFormat, uint32_t srcFormat, uint32_t pixel)
{
    KGLPixelConverter conv = kglGetPixelConverter(dstFormat, srcFormat);
    uint32_t out = pixel;
    if (conv != nullptr)
        conv(&out, &pixel, 1);
    return out;
}

// Standard DXT1 decoding of one block into 16 words 0xAARRGGBB.
void DecodeDXT1(const uint8_t *block, uint32_t *out)
{
    // The block opens with two 5:6:5 endpoints, low byte first. Their order as plain numbers
    // selects the mode below, so they are kept packed as well as unpacked.
    uint16_t c0 = (uint16_t)(block[0] | (block[1] << 8)), c1 = (uint16_t)(block[2] | (block[3] << 8));
    uint32_t p0 = kglUnpackColor565(c0), p1 = kglUnpackColor565(c1);
    // Entries 2 and 3 start at zero because the loop ORs one channel at a time into them. In
    // three-colour mode entry 3 stays zero, which is transparent black.
    uint32_t palette[4] = {p0, p1, 0, 0};
    for (int ch = 0; ch < 3; ++ch)
    {
        uint32_t a = (p0 >> (8 * ch)) & 0xFF, b = (p1 >> (8 * ch)) & 0xFF;
        // Four-colour mode needs c0 strictly greater; equal endpoints fall into three-colour mode.
        // For channel values 255 and 0 the first mode gives 170 and 85, the second gives the
        // midpoint 127.
        if (c0 > c1)
        {
            palette[2] |= ((2 * a + b) / 3) << (8 * ch);
            palette[3] |= ((a + 2 * b) / 3) << (8 * ch);
        }
        else
            palette[2] |= ((a + b) / 2) << (8 * ch);
    }
    palette[2] |= 0xFF000000u;
    if (c0 > c1)
        palette[3] |= 0xFF000000u;
    // Bytes 4 to 7 hold one row of four pixels each, two bits per pixel with the leftmost in the
    // lowest bits. Pixel 6 is thus in byte 5, shifted right by 4.
    for (int j = 0; j < 16; ++j)
        out[j] = palette[(block[4 + j / 4] >> (2 * (j % 4))) & 3];
}

// Reads the raw two-bit index of pixel j with the same layout as DecodeDXT1, so tests can check
// the coder's choice without going through the palette.
int IndexOf(const uint8_t *block, int j)
{
    return (block[4 + j / 4] >> (2 * (j % 4))) & 3;
}

} // namespace

TEST(PixelConversion, Cases)
{
    {
        Buffer src(formatRGB, 16, 1, 1), dst(formatRGB, 32, 1, 1);
        // The two bytes form 0xF800, low byte first: red 31 of 31, which must widen to a full 255
        // with the alpha filled in as 0xFF.
        src->ptrBuffer[0] = 0x00;
        src->ptrBuffer[1] = 0xF8;
        ASSERT_EQ(kglConvertImageBuffer(dst, src, 0, 0, nullptr), 0);
        EXPECT_EQ(PixelAt(dst, 0, 0), 0xFFFF0000u);
    }
    {
        // BGR to grey goes through RGB: the red in byte 0 counts as red.
        Buffer src(formatBGR, 32, 1, 1), dst(formatGray, 8, 1, 1);
        // 74 is also the grey of pure red in the RGB checks below. Had the word been read as RGB,
        // it would be pure blue and give 31.
        SetPixel(src, 0, 0, 0xFF0000FF);
        ASSERT_EQ(kglConvertImageBuffer(dst, src, 0, 0, nullptr), 0);
        EXPECT_EQ(dst->ptrBuffer[0], 74);
    }
    {
        // No converter and the same pixel size: bytes are copied.
        Buffer src(formatZ, 32, 1, 1), dst(formatHSB, 32, 1, 1);
        SetPixel(src, 0, 0, 0x12345678);
        ASSERT_EQ(kglConvertImageBuffer(dst, src, 0, 0, nullptr), 0);
        EXPECT_EQ(PixelAt(dst, 0, 0), 0x12345678u);
    }
    {
        Buffer src(formatARGB, 32, 1, 1), dst(formatRGB, 16, 1, 1);
        SetPixel(src, 0, 0, 0xFF00FF00);
        ASSERT_EQ(kglConvertImageBuffer(dst, src, 0, 0, nullptr), 0);
        EXPECT_EQ(dst->ptrBuffer[0] | (dst->ptrBuffer[1] << 8), 0x07E0);
    }
    {
        // A palette source: indices become palette entries.
        Buffer src(formatRGB | formatFlagPalette, 8, 2, 1), dst(formatARGB, 32, 2, 1);
        // Only entry 3 and the second index are written. The first pixel's expected opaque black
        // therefore also relies on what buffer creation leaves in the indices and in palette entry
        // 0.
        src->ptrPalette[3] = 0xFF102030;
        src->ptrBuffer[1] = 3;
        ASSERT_EQ(kglConvertImageBuffer(dst, src, 0, 0, nullptr), 0);
        EXPECT_EQ(PixelAt(dst, 1, 0), 0xFF102030u);
        EXPECT_EQ(PixelAt(dst, 0, 0), 0xFF000000u);
    }
    // The flag marks colour that is not multiplied by alpha. Going to plain ARGB, red 255 under
    // alpha 128 becomes 128; the next line goes back, where red 32 under alpha 64 becomes 32 * 255
    // / 64, about 128.
    EXPECT_EQ(ConvertOne(formatARGB, formatARGB | formatFlagNoProductOfAlpha, 0x80FF0000), 0x80800000u);
    EXPECT_EQ(ConvertOne(formatARGB | formatFlagNoProductOfAlpha, formatARGB, 0x40200000), 0x40800000u);
    EXPECT_EQ(ConvertOne(formatGray, formatRGB, 0xFFFF0000) & 0xFF, 74u);
    EXPECT_EQ(ConvertOne(formatGray, formatRGB, 0xFF00FF00) & 0xFF, 148u);
    EXPECT_EQ(ConvertOne(formatGray, formatRGB, 0xFF0000FF) & 0xFF, 31u);
    // The grey value in the low byte is repeated into all four bytes, alpha included, unlike RGB
    // to ARGB on the next line, which forces alpha to 0xFF.
    EXPECT_EQ(ConvertOne(formatRGB, formatGray, 0x00000042), 0x42424242u);
    EXPECT_EQ(ConvertOne(formatARGB, formatRGB, 0x00123456), 0xFF123456u);
    EXPECT_EQ(ConvertOne(formatBGR, formatRGB, 0x11223344), 0x11443322u);
    // A null result is a normal answer. For a pair like this kglConvertImageBuffer falls back to
    // copying, as the formatZ to formatHSB case above shows, so callers must test the pointer
    // before calling it.
    EXPECT_EQ(kglGetPixelConverter(formatYUV, formatHSB), nullptr);
    EXPECT_EQ(kglGetPixelUnpacker(formatRGB, 32), nullptr);
    EXPECT_EQ(kglGetPixelPacker(formatRGB, 32), nullptr);
    EXPECT_EQ(kglPackColor565(0xFF0000), 0xF800);
    EXPECT_EQ(kglUnpackColor565(0x001F), 0xFF0000FFu);
}

TEST(PixelConversion, PackedYuvOrders)
{
    // Y0 = 10, Y1 = 20, U = 100, V = 200 in each of the four layouts.
    struct Case
    {
        uint32_t packing;
        uint8_t bytes[4];
    } cases[] = {
        {1, {10, 100, 20, 200}}, {2, {10, 100, 20, 200}}, {3, {10, 200, 20, 100}}, {4, {100, 10, 200, 20}}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.packing);
        // The packing number sits in the format word from bit 8 upwards, beside the base format.
        KGLPixelUnpacker unpack = kglGetPixelUnpacker(formatYUV | (c.packing << 8), 16);
        ASSERT_NE(unpack, nullptr);
        uint32_t out[2];
        unpack(out, c.bytes, 2);
        // An unpacked word holds V, U and Y from bit 16 down, under an alpha of 0xFF: 0xC8 is 200,
        // 0x64 is 100 and 0x0A is 10. Both pixels share U and V and differ just in Y.
        EXPECT_EQ(out[0], 0xFFC8640Au);
        EXPECT_EQ(out[1], 0xFFC86414u);
    }
    EXPECT_EQ(kglGetPixelUnpacker(formatYUV | (5 << 8), 16), nullptr);
}

TEST(PixelConversion, PackedYuvFramesIntoRgbWords)
{
    // Whole rows of packed 4:2:2 into 32-bit words, the path video frames
    // take, against the conversion rule worked out per pixel: every width
    // from 1 to 40 (full eight-pixel steps and every remainder), random
    // bytes with the extremes mixed in, each layout and both word formats.
    struct Layout
    {
        // Byte offsets of the two lumas and the shared chroma within each four-byte group. Packing
        // 1 is left out here; the previous test gives it the same byte order as packing 2.
        uint32_t packing;
        int iY0, iU, iY1, iV;
    } layouts[] = {{2, 0, 1, 2, 3}, {3, 0, 3, 2, 1}, {4, 1, 0, 3, 2}};
    auto clamp = [](int v) { return (uint32_t)(v < 0 ? 0 : v > 255 ? 255 : v); };
    std::mt19937 random(0x5955);
    for (const Layout &layout : layouts)
        for (uint32_t dstFormat : {(uint32_t)formatRGB, (uint32_t)formatARGB})
            for (int width = 1; width <= 40; ++width)
            {
                SCOPED_TRACE(testing::Message() << layout.packing << " " << dstFormat << " " << width);
                // Two pixels share one four-byte group, so an odd width rounds up: 5 pixels need 3
                // groups, or 12 bytes. The pitch check below keeps the expected-value reads inside
                // the row.
                const int height = 3, words = (width + 1) / 2;
                Buffer src(formatYUV | (layout.packing << 8), 16, width, height);
                Buffer dst(dstFormat, 32, width, height);
                ASSERT_TRUE(src.p != nullptr && dst.p != nullptr);
                ASSERT_GE(src->pitchLine, words * 4);
                for (int i = 0; i < height; ++i)
                    for (int k = 0; k < src->pitchLine; ++k)
                    {
                        const uint32_t r = random();
                        // Bits 8 and 9 pick the kind of byte: a quarter become 0, a quarter 255,
                        // and the rest take the low random byte. The many extremes push the sums
                        // past both ends of the clamp.
                        src->ptrBuffer[i * src->pitchLine + k] = (r & 0x300) == 0       ? 0
                                                                 : (r & 0x300) == 0x100 ? 255
                                                                                        : (uint8_t)r;
                    }
                ASSERT_EQ(0, kglConvertImageBuffer(dst, src, 0, 0, nullptr));
                for (int i = 0; i < height; ++i)
                    for (int j = 0; j < width; ++j)
                    {
                        const uint8_t *w = src->ptrBuffer + i * src->pitchLine + 4 * (j / 2);
                        // Odd pixels take the second luma of their group and even ones the first;
                        // pixel 5 uses the group at byte 8 and its Y1.
                        const int Y = (j & 1) ? w[layout.iY1] : w[layout.iY0], U = w[layout.iU], V = w[layout.iV];
                        // The rounding is part of the rule: the shifts round down, so V = 127
                        // gives -3 >> 1 = -2, where a division would give -1. With Y = 100, U =
                        // 100 and V = 200, e is 108 and the result is red 208, green 57, blue 51.
                        const int e = (3 * V - 384) >> 1;
                        const uint32_t want = clamp(Y + ((7 * U - 896) >> 2)) |
                                              clamp(Y - ((3 * U - 384) >> 3) - (e >> 1)) << 8 | clamp(Y + e) << 16 |
                                              0xFF000000u;
                        uint32_t got;
                        std::memcpy(&got, dst->ptrBuffer + i * dst->pitchLine + 4 * j, 4);
                        ASSERT_EQ(want, got) << i << "," << j;
                    }
            }
}

TEST(PixelConversion, RoundTripErrorsOverTheCube)
{
    int premultiply = 0, yuv = 0, hsb = 0;
    // Largest difference in any of the three low channels; alpha is ignored.
    auto worst = [](uint32_t a, uint32_t b) {
        int w = 0;
        for (int ch = 0; ch < 3; ++ch)
            w = std::max(w, std::abs((int)((a >> (8 * ch)) & 0xFF) - (int)((b >> (8 * ch)) & 0xFF)));
        return w;
    };
    for (int r = 0; r <= 255; r += 5)
        for (int g = 0; g <= 255; g += 5)
            for (int b = 0; b <= 255; b += 5)
            {
                const uint32_t rgb = 0xFF000000u | (r << 16) | (g << 8) | b;
                uint32_t there = ConvertOne(formatYUV, formatRGB, rgb);
                yuv = std::max(yuv, worst(rgb, ConvertOne(formatRGB, formatYUV, there)));
                there = ConvertOne(formatHSB, formatRGB, rgb);
                hsb = std::max(hsb, worst(rgb, ConvertOne(formatRGB, formatHSB, there)));
                // Straight colour under an alpha of at least the channels.
                const uint32_t a = (uint32_t)std::max(r, std::max(g, b)) | 1;
                const uint32_t straight = (a << 24) | (rgb & 0xFFFFFF);
                uint32_t pre = ConvertOne(formatARGB, formatARGB | formatFlagNoProductOfAlpha, straight);
                uint32_t back = ConvertOne(formatARGB | formatFlagNoProductOfAlpha, formatARGB, pre);
                // Under a small alpha the premultiplied channel has few levels left, so the way
                // back is coarse. At alpha 32 one level already stands for about 255 / 32, or 8,
                // which is the size of the limit below.
                if (a >= 32)
                    premultiply = std::max(premultiply, worst(straight, back));
            }
    // The measured errors go into the test report and the output even when the limits hold, so a
    // gradual loss of accuracy can be seen.
    RecordProperty("premultiply_max_error", premultiply);
    RecordProperty("yuv_max_error", yuv);
    RecordProperty("hsb_max_error", hsb);
    std::printf("round-trip max errors: premultiply %d (alpha >= 32), YUV %d, HSB %d\n", premultiply, yuv, hsb);
    EXPECT_LE(premultiply, 8);
    EXPECT_LE(yuv, 8);
    EXPECT_LE(hsb, 16);
}

// The exchange happens in place and also changes the buffer's format field, so the pixels keep
// their meaning. 16-bit RGB and 32-bit grey are refused with code 3.
TEST(PixelConversion, SwapRedBlue)
{
    Buffer b(formatRGB, 24, 2, 1);
    b->ptrBuffer[0] = 1;
    b->ptrBuffer[2] = 3;
    ASSERT_EQ(kglSwapRedBlue(b), 0);
    EXPECT_EQ(b->format, (uint32_t)formatBGR);
    EXPECT_EQ(b->ptrBuffer[0], 3);
    EXPECT_EQ(b->ptrBuffer[2], 1);
    Buffer b16(formatRGB, 16, 2, 1), gray(formatGray, 32, 2, 1);
    EXPECT_EQ(kglSwapRedBlue(b16), 3);
    EXPECT_EQ(kglSwapRedBlue(gray), 3);
}

TEST(DXT1, BlockCases)
{
    uint8_t block[8];
    uint32_t pixels[16];
    // Sixteen equal pixels: three-colour mode, equal endpoints, indices 0.
    for (auto &p : pixels)
        p = 0xFF336699;
    kglCompressDXT1Block(block, pixels, false, kglDiffusionCarry);
    uint16_t c0 = (uint16_t)(block[0] | block[1] << 8), c1 = (uint16_t)(block[2] | block[3] << 8);
    EXPECT_EQ(c0, c1);
    EXPECT_EQ(c0, kglPackColor565(0x336699));
    for (int j = 0; j < 16; ++j)
        EXPECT_EQ(IndexOf(block, j), 0);

    // Every pixel excluded (transparent in alpha mode, near black without):
    // both endpoints black, every index 3.
    for (bool alpha : {true, false})
    {
        // In the alpha pass the colours vary but alpha stays at 0x7F, which must count as
        // transparent. In the other pass the pixels are opaque with blue from 0 to 3.
        for (int j = 0; j < 16; ++j)
            pixels[j] = alpha ? (0x7F000000u | (j * 0x0F0F0F)) : 0xFF000000u | (j & 3);
        kglCompressDXT1Block(block, pixels, alpha, kglDiffusionNone);
        EXPECT_EQ(block[0] | block[1] | block[2] | block[3], 0);
        for (int j = 0; j < 16; ++j)
            EXPECT_EQ(IndexOf(block, j), 3);
    }

    // Alpha mode, 14 opaque colours and 2 transparent pixels: the
    // transparent ones must stay transparent (three-colour mode, index 3).
    for (int j = 0; j < 16; ++j)
        pixels[j] = 0xFF000000u | ((uint32_t)(j * 16) << 16) | ((uint32_t)(255 - j * 16) << 8);
    pixels[5] = 0x00000000;
    // White with a low alpha: it must be dropped for its alpha, not for a dark colour like pixel
    // 5.
    pixels[10] = 0x20FFFFFF;
    kglCompressDXT1Block(block, pixels, true, kglDiffusionCarry);
    c0 = (uint16_t)(block[0] | block[1] << 8);
    c1 = (uint16_t)(block[2] | block[3] << 8);
    // Three-colour mode is the one in which index 3 means transparent, so the endpoint order
    // matters as much as the indices.
    EXPECT_LE(c0, c1);
    EXPECT_EQ(IndexOf(block, 5), 3);
    EXPECT_EQ(IndexOf(block, 10), 3);
    uint32_t decoded[16];
    DecodeDXT1(block, decoded);
    for (int j = 0; j < 16; ++j)
    {
        // An opaque pixel given index 3 would decode with alpha 0, so this catches holes punched
        // into the solid part.
        if (j != 5 && j != 10)
        {
            EXPECT_EQ(decoded[j] >> 24, 0xFFu) << j;
        }
    }

    // The same colours all opaque: four-colour mode.
    pixels[5] = 0xFF808080;
    // Alpha mode stays on for this call, so the switch to four colours must come from the pixels
    // having no transparent one among them.
    pixels[10] = 0xFF404040;
    kglCompressDXT1Block(block, pixels, true, kglDiffusionCarry);
    c0 = (uint16_t)(block[0] | block[1] << 8);
    c1 = (uint16_t)(block[2] | block[3] << 8);
    EXPECT_GT(c0, c1);
}

// The bytes of the density search on 6,000 blocks of six kinds (noise,
// near colours, two colours, near black, ramps, transparent holes), in both
// modes with every diffusion: the coder's output is a stored format, and
// any rewrite of the search must keep every byte.
TEST(DXT1, OutputOverManyBlocksIsPinned)
{
    // The generator is a xorshift, whose state must not be zero or it would stay there. The digest
    // is FNV-1a, which depends on byte order, so the order of the loops and the number of next()
    // calls are pinned along with the coder.
    uint32_t x = 0x9E3779B9u, digest = 2166136261u;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (int i = 0; i < 6000; ++i)
    {
        uint32_t pixels[16];
        const int kind = i % 6;
        // Drawn for every block, even for the kinds that ignore it; skipping it there would shift
        // all later random values and change the digest.
        const uint32_t base = next();
        for (int j = 0; j < 16; ++j)
        {
            const uint32_t r = next();
            switch (kind)
            {
            case 0:
                pixels[j] = r;
                break;
            case 1:
                // Flips just the low four bits of each byte, so every channel stays within 15 of
                // the base.
                pixels[j] = base ^ (r & 0x0F0F0F0Fu);
                break;
            case 2:
                pixels[j] = (r & 1) ? base : ~base;
                break;
            case 3:
                // Limits red to 3, green to 7 and blue to 15, while alpha stays fully random.
                pixels[j] = r & 0xFF03070Fu;
                break;
            case 4:
                pixels[j] = base + (uint32_t)j * 0x010101u;
                break;
            default:
                // About a third of the pixels become fully transparent. The others keep the base
                // colour with the top alpha bit flipped at random, so their alpha falls on either
                // side of 128.
                pixels[j] = r % 3 == 0 ? 0 : base ^ (r & 0x80000000u);
                break;
            }
        }
        for (bool alpha : {false, true})
            for (int diffusion = 0; diffusion < 4; ++diffusion)
            {
                uint8_t block[8];
                kglCompressDXT1Block(block, pixels, alpha, diffusion);
                for (uint8_t b : block)
                    digest = (digest ^ b) * 16777619u;
            }
    }
    EXPECT_EQ(digest, 0xE30F68A7u);
}

TEST(DXT1, ImageBlocksLandAtTheirRows)
{
    Buffer src(formatARGB, 32, 8, 8);
    // Of the four blocks just the lower left one is red, so a mistake in the row or column step
    // puts the wrong colour where the checks look.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            SetPixel(src, x, y, (x < 4 && y >= 4) ? 0xFFFF0000u : 0xFF0000FFu);
    KGLImageInfo info = Info(formatRGB | formatTypeDXT1, 4, 8, 8, 1, 4);
    KGLImageBuffer *dst = kglCreateImageBuffer(&info, 0, 0);
    ASSERT_NE(dst, nullptr);
    // At 4 bits per pixel a row of 8 pixels takes 4 bytes. A block row covers four such rows,
    // which gives the 16 bytes that hold two 8-byte blocks.
    EXPECT_EQ(dst->pitchLine, 4);
    ASSERT_EQ(kglCompressImageBufferDXT1(dst, src, kglDiffusionNone), 0);
    // Block (0, 1) is red: it starts 4 x 1 x pitchLine = 16 bytes in.
    const uint8_t *red = dst->ptrBuffer + 16;
    EXPECT_EQ(red[0] | (red[1] << 8), 0xF800);
    EXPECT_EQ(dst->ptrBuffer[0] | (dst->ptrBuffer[1] << 8), 0x001F);
    Buffer b24(formatRGB, 24, 8, 8);
    // A 24-bit source is refused with code 1; the 32-bit one above was accepted.
    EXPECT_EQ(kglCompressImageBufferDXT1(dst, b24, 0), 1);
    kglReleaseImageBuffer(dst);
}

TEST(DXT1, QualityAgainstStb)
{
    const int W = 64, H = 64;
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> noise(0, 255), small(-12, 12);
    auto clamp = [](double v) { return (uint32_t)std::min(255.0, std::max(0.0, v)); };
    struct Fixture
    {
        const char *name;
        std::vector<uint32_t> pixels;
    } fixtures[3] = {{"gradient", {}}, {"noise", {}}, {"photo-like", {}}};
    // The gradient changes smoothly, the noise has unrelated channels, and the photo-like image
    // derives its channels from one wave between 48 and 208 plus up to 12 of noise, so they rise
    // and fall together.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
        {
            fixtures[0].pixels.push_back(0xFF000000u | (clamp(x * 4.0) << 16) | (clamp(y * 4.0) << 8) |
                                         clamp(255 - x * 2.0));
            fixtures[1].pixels.push_back(0xFF000000u | (noise(rng) << 16) | (noise(rng) << 8) | noise(rng));
            double base = 128 + 80 * std::sin(x * 0.15) * std::cos(y * 0.11);
            fixtures[2].pixels.push_back(0xFF000000u | (clamp(base + 40 + small(rng)) << 16) |
                                         (clamp(base + small(rng)) << 8) | clamp(base * 0.6 + small(rng)));
        }
    for (const Fixture &f : fixtures)
    {
        std::vector<uint32_t> ours(W * H), stb(W * H);
        for (int by = 0; by < H / 4; ++by)
            for (int bx = 0; bx < W / 4; ++bx)
            {
                uint32_t block[16];
                uint8_t rgba[64];
                for (int j = 0; j < 16; ++j)
                {
                    // Maps pixel j of block (bx, by) to its place in the image: for bx = 1, by =
                    // 2, j = 6 that is row 9, column 6. The decoded pixels are written back with
                    // the same formula.
                    uint32_t p = f.pixels[(4 * by + j / 4) * W + 4 * bx + j % 4];
                    block[j] = p;
                    // stb_dxt reads bytes in the order red, green, blue, alpha, while the kgl
                    // coder takes whole 0xAARRGGBB words, so the same pixel is stored twice.
                    rgba[4 * j] = (uint8_t)(p >> 16);
                    rgba[4 * j + 1] = (uint8_t)(p >> 8);
                    rgba[4 * j + 2] = (uint8_t)p;
                    rgba[4 * j + 3] = (uint8_t)(p >> 24);
                }
                uint8_t code[8], codeStb[8];
                uint32_t decoded[16], decodedStb[16];
                kglCompressDXT1Block(code, block, false, kglDiffusionNone);
                stb_compress_dxt_block(codeStb, rgba, 0, STB_DXT_NORMAL);
                // Both results go through the same decoder, so any difference in PSNR comes from
                // the coders alone.
                DecodeDXT1(code, decoded);
                DecodeDXT1(codeStb, decodedStb);
                for (int j = 0; j < 16; ++j)
                {
                    ours[(4 * by + j / 4) * W + 4 * bx + j % 4] = decoded[j];
                    stb[(4 * by + j / 4) * W + 4 * bx + j % 4] = decodedStb[j];
                }
            }
        const double psnrOurs =
            nolvix_test::CompareImages(nolvix_test::WordsOf(f.pixels), nolvix_test::WordsOf(ours)).psnr;
        const double psnrStb =
            nolvix_test::CompareImages(nolvix_test::WordsOf(f.pixels), nolvix_test::WordsOf(stb)).psnr;
        std::printf("DXT1 PSNR %s: ours %.2f dB, stb_dxt %.2f dB\n", f.name, psnrOurs, psnrStb);
        RecordProperty(std::string("psnr_") + f.name, std::to_string(psnrOurs) + " / " + std::to_string(psnrStb));
        // The kgl coder may fall behind by less than 3 dB, which is roughly twice the mean squared
        // error of stb_dxt.
        EXPECT_GT(psnrOurs, psnrStb - 3.0) << f.name;
    }
}
