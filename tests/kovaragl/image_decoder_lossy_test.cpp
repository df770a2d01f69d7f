// The QDI decoder's lossy path on frames written here with the Huffman and
// gamma coders: dequantisation and DC prediction, colour conversion, the
// macroblock geometry of both transforms, motion-compensated prediction,
// the half-pixel companion, row-parallel decoding and damaged frames.
#include "common/kovaragl/kgl_image_decoder.h"

#include "codec/kgl_huffman_context.h"
#include "win32/kovara/ksys_startup.h"

#include "tests/support/codec/code_stream_helpers.h"
#include "tests/support/kovaragl/qdi_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace {

using Qorda::KGLImageDecoder;



using LossyFrame = QDILossyFrame;

// The geometry test uses this to see how often, and with which rectangle, the decoder reports
// finished output: each call is appended to rects in order. The list grows across decodes, so a
// test that decodes twice with one object has to clear it in between.
class RecordingDecoder : public KGLImageDecoder
{
public:
    int OnDecodedBlock(const KovaraGL::KGLImageRect &rect) override
    {
        rects.push_back(rect);
        // Zero lets the decoding go on; a nonzero value would end the frame early and come back as
        // the decode result.
        return 0;
    }
    std::vector<KovaraGL::KGLImageRect> rects;
};

// Each case changes only the first scale code, so the samples show the factor it applies to a DC
// of 100: 1 gives 150 (times 1.5), 2 doubles, -1 gives 75, -2 halves, and 4 would give 400, which
// saturates at 255. The second part leaves the scale codes out and looks at DC prediction alone.
TEST(ImageDecoderLossy, ScaleCodesAndDcPrediction)
{
    // A 16 x 16 gray frame: base 3 makes the step 4, and a DC of d yields
    // about d / 4 in every sample, so the samples show the scaled DC byte.
    struct Case
    {
        int8_t scale;
        int expected;
    } cases[] = {{0, 100}, {1, 150}, {-1, 75}, {-2, 50}, {2, 200}, {4, 255}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.scale));
        KGLImageDecoder decoder;
        ASSERT_EQ(decoder.Initialize(QDILossyHeader(16, 16, qdiTransformDct, qdiSampling444, KovaraGL::formatGray, 8)), 0);
        // A gray macroblock of 16 x 16 samples is four 8 x 8 blocks and has no colour blocks. The
        // frame's perMacroblock has to agree with this count, or the decoder would read the
        // coefficients out of step.
        ASSERT_EQ(decoder.blocksPerMacroblock, 4);
        LossyFrame f;
        f.across = f.down = 1;
        f.perMacroblock = 4;
        std::memset(f.base, 3, 64);
        // A macroblock has two scale codes; the gray samples must follow the first one.
        f.scales = {c.scale, 0};
        // Blocks 2 to 4 code their DC against block 1's: 0 keeps 100.
        f.coefficient = [](int, int, int b, int k) -> int8_t { return k == 0 && b == 0 ? 100 : 0; };
        // The filler 0xEE is 238, more than 1 away from every expected value, so a sample the
        // decoder never stores fails the comparison.
        std::vector<uint8_t> pixels(256, 0xEE);
        ASSERT_EQ(QDIDecode(decoder, f.Write(), QDIDestination(16, 16, KovaraGL::formatGray, 8), pixels.data(), 0), 0);
        for (int i = 0; i < 256; ++i)
            ASSERT_NEAR(pixels[i], c.expected, 1) << i;
    }
    // DC bytes 100 in all four: the later three become 100 + 100 = -56.
    KGLImageDecoder decoder;
    ASSERT_EQ(decoder.Initialize(QDILossyHeader(16, 16, qdiTransformDct, qdiSampling444, KovaraGL::formatGray, 8)), 0);
    LossyFrame f;
    f.across = f.down = 1;
    f.perMacroblock = 4;
    std::memset(f.base, 3, 64);
    // Every block carries the DC 100. If the prediction ran from block to block, the DCs would be
    // 100, -56, 44 and -112, and the third block would show about 44. Zeros in all three later
    // blocks prove that each one adds to block 1 instead.
    f.coefficient = [](int, int, int, int k) -> int8_t { return k == 0 ? 100 : 0; };
    std::vector<uint8_t> pixels(256, 0xEE);
    ASSERT_EQ(QDIDecode(decoder, f.Write(), QDIDestination(16, 16, KovaraGL::formatGray, 8), pixels.data(), 0), 0);
    // A DC of -56 leads to samples below the range, which clamp to 0; only the top left 8 x 8
    // block keeps its 100.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            ASSERT_NEAR(pixels[y * 16 + x], x < 8 && y < 8 ? 100 : 0, 1) << x << ',' << y;
}

TEST(ImageDecoderLossy, KeyFrameColourConversionAndStores)
{
    // Step 8: Y DC 64 gives samples of 128; U DC 64 saturates to 127.
    auto frameOf = [](int8_t y, int8_t u) {
        LossyFrame f;
        f.across = f.down = 1;
        f.perMacroblock = 12;
        std::memset(f.base, 7, 128);
        f.coefficient = [y, u](int, int, int b, int k) -> int8_t {
            if (k != 0 || (b % 4) != 0)
                return 0;
            return b == 0 ? y : b == 4 ? u : 0;
        };
        return f.Write();
    };
    // With Y at 0 and U at 127, blue becomes about 127 * 1.75 = 222, while the negative green
    // clamps to 0. formatRGB puts blue in byte 0 and formatBGR puts it in byte 2. The fourth byte
    // is 255 for the formats without alpha, but 0 for formatARGB, because a three-plane frame
    // brings no alpha.
    struct Case
    {
        int8_t y, u;
        uint32_t format, depth;
        std::vector<uint8_t> pixel;
    } cases[] = {
        {64, 0, KovaraGL::formatRGB, 32, {128, 128, 128, 255}},
        {0, 64, KovaraGL::formatRGB, 32, {222, 0, 0, 255}},
        {0, 64, KovaraGL::formatBGR, 32, {0, 0, 222, 255}},
        {0, 64, KovaraGL::formatBGR, 24, {0, 0, 222}},
        {0, 64, KovaraGL::formatRGB, 24, {222, 0, 0}},
        {0, 64, KovaraGL::formatARGB, 32, {222, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.y) << ' ' << int(c.u) << ' ' << std::hex << c.format << ' ' << c.depth);
        KGLImageDecoder decoder;
        // The header stays at 24-bit formatRGB for every case: the store function follows the
        // destination's format and depth, not the header's.
        ASSERT_EQ(decoder.Initialize(QDILossyHeader(16, 16, qdiTransformDct, qdiSampling444, KovaraGL::formatRGB, 24)), 0);
        const size_t bytes = c.depth / 8;
        std::vector<uint8_t> pixels(256 * bytes, 0xEE);
        ASSERT_EQ(QDIDecode(decoder, frameOf(c.y, c.u), QDIDestination(16, 16, c.format, c.depth), pixels.data(), 0), 0);
        for (int i = 0; i < 256; ++i)
            for (size_t k = 0; k < bytes; ++k)
                ASSERT_NEAR(pixels[i * bytes + k], c.pixel[k], 2) << i << ' ' << k;
    }
    KGLImageDecoder decoder;
    ASSERT_EQ(decoder.Initialize(QDILossyHeader(16, 16, qdiTransformDct, qdiSampling444, KovaraGL::formatRGB, 24)), 0);
    // Lossy frames have no store function for 16 bits a pixel. The lookup gives null, and the
    // decode below has to turn that into the result 1.
    EXPECT_EQ(decoder.GetLossyOutputFunction(KovaraGL::formatRGB, 16, 0), nullptr);
    std::vector<uint8_t> pixels(256 * 2);
    EXPECT_EQ(QDIDecode(decoder, frameOf(0, 0), QDIDestination(16, 16, KovaraGL::formatRGB, 16), pixels.data(), 0), 1);
}

TEST(ImageDecoderLossy, MacroblockGeometryOfBothTransforms)
{
    // 17 x 17 DCT: 2 x 2 macroblocks, the second row stores one line.
    {
        // The recording decoder gives the number of store steps as well as the pixels.
        RecordingDecoder decoder;
        ASSERT_EQ(decoder.Initialize(QDILossyHeader(17, 17, qdiTransformDct, qdiSampling411, KovaraGL::formatRGB, 24)), 0);
        // 17 samples need two macroblocks of 16 in each direction, since 17 / 16 is rounded up.
        EXPECT_EQ(decoder.blocksAcross, 2);
        EXPECT_EQ(decoder.blocksDown, 2);
        LossyFrame f;
        f.across = f.down = 2;
        // With 4:1:1 sampling a macroblock has four Y blocks but a single block each for U and V,
        // so 6 in place of the 12 of 4:4:4. No coefficients are set, which makes the whole picture
        // black.
        f.perMacroblock = 6;
        // The 16 bytes after the last pixel keep their filler only if the second row and column of
        // macroblocks are clipped to the one line and one pixel that are left.
        std::vector<uint8_t> pixels(17 * 17 * 4 + 16, 0xEE);
        ASSERT_EQ(QDIDecode(decoder, f.Write(), QDIDestination(17, 17, KovaraGL::formatRGB, 32), pixels.data(), 0), 0);
        // The decoder reports once per macroblock row, not once per macroblock: four macroblocks
        // make two rectangles, the second clipped to 17 x 1.
        ASSERT_EQ(decoder.rects.size(), 2u);
        EXPECT_EQ(decoder.rects[1].y, 16);
        EXPECT_EQ(decoder.rects[1].w, 17);
        EXPECT_EQ(decoder.rects[1].h, 1);
        for (size_t i = 0; i < 17 * 17 * 4; ++i)
            ASSERT_EQ(pixels[i], i % 4 == 3 ? 255 : 0) << i;
        for (size_t i = 17 * 17 * 4; i < pixels.size(); ++i)
            ASSERT_EQ(pixels[i], 0xEE);
    }
    // 16 x 16 LOT: 2 x 2 macroblocks, stored in one piece after the last row.
    {
        RecordingDecoder decoder;
        ASSERT_EQ(decoder.Initialize(QDILossyHeader(16, 16, qdiTransformLot, qdiSampling444, KovaraGL::formatRGB, 24)), 0);
        // The lapped transform overlaps neighbouring blocks, so it needs one macroblock more in
        // each direction than the 16 / 16 = 1 that the DCT would use.
        EXPECT_EQ(decoder.blocksAcross, 2);
        EXPECT_EQ(decoder.blocksDown, 2);
        LossyFrame f;
        f.across = f.down = 2;
        f.perMacroblock = 12;
        std::vector<uint8_t> pixels(16 * 16 * 4, 0xEE);
        ASSERT_EQ(QDIDecode(decoder, f.Write(), QDIDestination(16, 16, KovaraGL::formatRGB, 32), pixels.data(), 0), 0);
        ASSERT_EQ(decoder.rects.size(), 1u);
        EXPECT_EQ(decoder.rects[0].y, 0);
        for (size_t i = 0; i < pixels.size(); ++i)
            ASSERT_EQ(pixels[i], i % 4 == 3 ? 255 : 0) << i;
        // Forced to the DCT, the frame has one macroblock.
        f.override = 1;
        // The override belongs to the frame while the decoder keeps its LOT header, so the
        // macroblock counts have to be worked out again for each frame. The frame must then carry
        // one macroblock, not four.
        f.across = f.down = 1;
        // Without this the rectangle of the first decode would still be counted below.
        decoder.rects.clear();
        ASSERT_EQ(QDIDecode(decoder, f.Write(), QDIDestination(16, 16, KovaraGL::formatRGB, 32), pixels.data(), 0), 0);
        EXPECT_EQ(decoder.rects.size(), 1u);
    }
    // A destination larger than the header's padded size is refused;
    // smaller ones take what fits.
    KGLImageDecoder decoder;
    // 17 x 17 pads to 32 x 32, which is the largest destination the decoder may accept.
    ASSERT_EQ(decoder.Initialize(QDILossyHeader(17, 17, qdiTransformDct, qdiSampling444, KovaraGL::formatRGB, 24)), 0);
    LossyFrame f;
    f.across = f.down = 2;
    f.perMacroblock = 12;
    // Room for 40 x 40 pixels keeps even a 33-pixel destination inside the vector, should it be
    // accepted by mistake.
    std::vector<uint8_t> pixels(40 * 40 * 4, 0xEE);
    EXPECT_EQ(QDIDecode(decoder, f.Write(), QDIDestination(33, 32, KovaraGL::formatRGB, 32), pixels.data(), 0), 1);
    EXPECT_EQ(QDIDecode(decoder, f.Write(), QDIDestination(32, 33, KovaraGL::formatRGB, 32), pixels.data(), 0), 1);
    // The refusal has to come before anything is stored, so the first pixel still holds the
    // filler.
    EXPECT_EQ(pixels[0], 0xEE);
    EXPECT_EQ(QDIDecode(decoder, f.Write(), QDIDestination(32, 32, KovaraGL::formatRGB, 32), pixels.data(), 0), 0);
}

// A 32 x 32 reference of distinct pixels (B, G, R, A).
std::vector<uint8_t> Reference32()
{
    std::vector<uint8_t> r(32 * 32 * 4);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            // Byte 1 tells the row (5y + 3, from 3 to 158) and byte 0 then tells the column (7x +
            // y, at most 248). Neither wraps, so a prediction that is off by a single pixel can't
            // match by chance. Byte 2 does wrap at 256.
            uint8_t *p = &r[(y * 32 + x) * 4];
            p[0] = static_cast<uint8_t>(x * 7 + y);
            p[1] = static_cast<uint8_t>(y * 5 + 3);
            p[2] = static_cast<uint8_t>(x * y);
            p[3] = static_cast<uint8_t>(x + 2 * y);
        }
    return r;
}

const uint8_t *At(const std::vector<uint8_t> &image, int x, int y)
{
    // Coordinates outside the 32 x 32 image repeat its edge pixels; the size is fixed, so this
    // works only on images made by Reference32.
    x = std::clamp(x, 0, 31);
    y = std::clamp(y, 0, 31);
    return &image[(y * 32 + x) * 4];
}

TEST(ImageDecoderLossy, MotionCompensatedPrediction)
{
    const std::vector<uint8_t> reference = Reference32();
    const KovaraGL::KGLImageInfo info = QDIDestination(32, 32, KovaraGL::formatARGB, 32);
    // Decodes a frame without coefficients as a difference frame, so the result is the bare
    // prediction. Vectors come four to a macroblock, as differences, and the first two of the four
    // drive the prediction checked here. withFlags says whether types and vectors are present in
    // the frame at all. Four planes of four blocks make 16 blocks a macroblock.
    auto decode = [&](std::vector<int8_t> types, std::vector<int8_t> vectors, bool withFlags) {
        KGLImageDecoder decoder;
        EXPECT_EQ(decoder.Initialize(QDILossyHeader(32, 32, qdiTransformDct, qdiSampling444, KovaraGL::formatARGB, 32)), 0);
        decoder.SetReferenceImages(&info, reference.data(), nullptr, nullptr);
        LossyFrame f;
        f.flags = withFlags ? 1 : 0;
        f.types = std::move(types);
        f.vectors = std::move(vectors);
        f.across = f.down = 2;
        f.perMacroblock = 16;
        std::vector<uint8_t> pixels(32 * 32 * 4, 0xEE);
        EXPECT_EQ(QDIDecode(decoder, f.Write(), info, pixels.data(), qdiDecodeDifference), 0);
        return pixels;
    };
    // No side information: every macroblock copies the reference.
    EXPECT_EQ(decode({}, {}, false), reference);
    // Macroblock (0, 1) moves by (3, -2) (vectors in half pixels); its right
    // neighbour inherits the vector, which would leave the image there, so
    // it predicts unmoved; (0, 0) asks to read above the image: unmoved.
    {
        // The vectors are coded against a neighbour's. Macroblock (0, 1) starts its row and adds
        // (6, 4) to the (0, -8) above it: (6, -4) half pixels, or 3 right and 2 up. The vector of
        // (0, 0) counts for this even though it was not used there.
        const std::vector<uint8_t> out = decode({1, 1, 1, 1}, {0, -8, 0, 0, 0, 0, 0, 0, 6, 4, 0, 0, 0, 0, 0, 0}, true);
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                // For example, pixel (0, 16) must come from (3, 14), while pixel (16, 16) must
                // come from its own position.
                const bool moved = x < 16 && y >= 16;
                ASSERT_EQ(0, std::memcmp(&out[(y * 32 + x) * 4], At(reference, moved ? x + 3 : x, moved ? y - 2 : y), 4))
                    << x << ',' << y;
            }
    }
    // Half a pixel right and down on macroblock (0, 0): the average of the
    // two horizontal averages, rounding up; intra macroblocks predict nothing.
    {
        // The second macroblock's differences -1, -1, 1, 1 cancel the first one's vectors. Types 0
        // mark the intra macroblocks.
        const std::vector<uint8_t> out = decode({1, 0, 0, 0}, {1, 1, -1, -1, -1, -1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}, true);
        // Rounding up at each stage is not the same as one rounded mean: samples 0, 1, 0, 0 give 1
        // and 0, then 1, whereas (0 + 1 + 0 + 0 + 2) / 4 is 0.
        auto avg = [](int a, int b) { return (a + b + 1) / 2; };
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                for (int k = 0; k < 4; ++k) {
                    const int top = avg(At(reference, x, y)[k], At(reference, x + 1, y)[k]);
                    const int bottom = avg(At(reference, x, y + 1)[k], At(reference, x + 1, y + 1)[k]);
                    ASSERT_EQ(out[(y * 32 + x) * 4 + k], avg(top, bottom)) << x << ',' << y << ' ' << k;
                }
        // Macroblock (1, 0) is intra and has no coefficients, so it must be written as 0 and not
        // keep the filler 0xEE.
        EXPECT_EQ(out[(0 * 32 + 16) * 4], 0);
    }
    // Without a forward reference the destination's pixels as they were
    // before the frame predict: (0, 0) moves one pixel right, (0, 1) and
    // (1, 1) read 4 lines up, into lines the first row has already rewritten.
    KGLImageDecoder decoder;
    ASSERT_EQ(decoder.Initialize(QDILossyHeader(32, 32, qdiTransformDct, qdiSampling444, KovaraGL::formatARGB, 32)), 0);
    LossyFrame f;
    f.flags = 1;
    f.types = {1, 1, 1, 1};
    // Macroblock (0, 1) adds (-2, -8) to the (2, 0) above it, which leaves (0, -8): 4 lines up.
    // (1, 1) codes zeros and inherits that from its left neighbour. (1, 0) inherits (2, 0), which
    // would leave the image on the right, so it stays unmoved.
    f.vectors = {2, 0, 0, 0, 0, 0, 0, 0, -2, -8, 0, 0, 0, 0, 0, 0};
    f.across = f.down = 2;
    f.perMacroblock = 16;
    // The destination starts out as the reference and is overwritten during the decode. Pixel (0,
    // 16) must become the old (0, 12); if the decoder read the live buffer, it would find the old
    // (1, 12) there.
    std::vector<uint8_t> pixels = reference;
    ASSERT_EQ(QDIDecode(decoder, f.Write(), info, pixels.data(), qdiDecodeDifference), 0);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const int sx = y < 16 && x < 16 ? x + 1 : x;
            const int sy = y >= 16 ? y - 4 : y;
            ASSERT_EQ(0, std::memcmp(&pixels[(y * 32 + x) * 4], At(reference, sx, sy), 4)) << x << ',' << y;
        }
}

TEST(ImageDecoderLossy, HalfPelCompanion)
{
    const std::vector<uint8_t> reference = Reference32();
    const KovaraGL::KGLImageInfo info = QDIDestination(32, 32, KovaraGL::formatARGB, 32);
    const KovaraGL::KGLImageInfo companionInfo = QDIDestination(32, 32, KovaraGL::formatABGR, 32);
    LossyFrame f;
    f.across = f.down = 2;
    f.perMacroblock = 16;
    const std::vector<uint8_t> frame = f.Write();
    // Only the force flag on its own may fill the companion. Without it nothing is written, and
    // together with the no-half-pel flag the latter wins.
    for (uint32_t flags : {0u, uint32_t(qdiDecodeForceHalfPel), uint32_t(qdiDecodeForceHalfPel | qdiDecodeNoHalfPel)}) {
        SCOPED_TRACE(flags);
        KGLImageDecoder decoder;
        ASSERT_EQ(decoder.Initialize(QDILossyHeader(32, 32, qdiTransformDct, qdiSampling444, KovaraGL::formatARGB, 32)), 0);
        decoder.SetReferenceImages(&info, reference.data(), nullptr, nullptr);
        std::vector<uint8_t> companion(32 * 32 * 4, 0xEE);
        decoder.SetHalfPelImage(&companionInfo, companion.data());
        std::vector<uint8_t> pixels(32 * 32 * 4, 0);
        ASSERT_EQ(QDIDecode(decoder, frame, info, pixels.data(), qdiDecodeDifference | flags), 0);
        // The companion is an extra output: the decoded picture is the same with every flag
        // combination.
        ASSERT_EQ(pixels, reference);
        if (flags != qdiDecodeForceHalfPel) {
            EXPECT_EQ(companion, std::vector<uint8_t>(companion.size(), 0xEE));
            continue;
        }
        auto avg = [](int a, int b) { return (a + b + 1) / 2; };
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x)
                for (int k = 0; k < 4; ++k) {
                    // The last row and the last column have no neighbour to average with, so the
                    // companion takes those pixels unchanged.
                    int expected = At(reference, x, y)[k];
                    // The vertical pairs are averaged first here, unlike in the motion test, and
                    // rounding up makes the order matter. Samples 1, 1 above 2, 0 give 2 and 1,
                    // then 2, this way, but 1 and 1, then 1, with horizontal pairs first.
                    if (x < 31 && y < 31)
                        expected = avg(avg(At(reference, x, y)[k], At(reference, x, y + 1)[k]),
                                       avg(At(reference, x + 1, y)[k], At(reference, x + 1, y + 1)[k]));
                    // The companion's colour order differs: bytes 0 and 2 exchanged.
                    const int stored = k == 0 ? 2 : k == 2 ? 0 : k;
                    ASSERT_EQ(companion[(y * 32 + x) * 4 + stored], expected) << x << ',' << y << ' ' << k;
                }
    }
}

// Random coefficients, scales and side information.
LossyFrame RandomFrame(int across, int down, int perMacroblock, uint32_t seed, bool difference)
{
    LossyFrame f;
    std::mt19937 random(seed);
    f.across = across;
    f.down = down;
    f.perMacroblock = perMacroblock;
    // Base entries of 0 to 23 give steps of 1 to 24.
    for (uint8_t &b : f.base)
        b = static_cast<uint8_t>(random() % 24);
    // Two scale codes per macroblock, each from -3 to 3. The cast to int comes before the
    // subtraction so that small values turn negative and don't wrap as unsigned ones.
    for (int i = 0; i < 2 * across * down; ++i)
        f.scales.push_back(static_cast<int8_t>(static_cast<int>(random() % 7) - 3));
    if (difference) {
        f.flags = 1;
        for (int i = 0; i < across * down; ++i) {
            // The types come out as 0, 1 or -1, and the vector differences as -4 to 4 half pixels.
            // The differences add up from one macroblock to the next, so some vectors point
            // outside the image.
            const int t = random() % 3;
            f.types.push_back(static_cast<int8_t>(t == 2 ? -1 : t));
            for (int k = 0; k < 4; ++k)
                f.vectors.push_back(static_cast<int8_t>(static_cast<int>(random() % 9) - 4));
        }
    }
    // The value depends only on the seed and the position, not on the order or number of calls, so
    // the same frame can be written again. The seed is captured by value because the function
    // outlives this call.
    f.coefficient = [seed](int mx, int my, int b, int k) -> int8_t {
        const uint32_t h = (seed * 2654435761u) ^ static_cast<uint32_t>(((mx * 31 + my) * 17 + b) * 64 + k) * 40503u;
        // The first six coefficients span -60 to 60 and the rest -6 to 6, so the energy sits at
        // the front of each block.
        const int range = k < 6 ? 60 : 6;
        return static_cast<int8_t>(static_cast<int>((h >> 7) % (2 * range + 1)) - range);
    };
    return f;
}

TEST(ImageDecoderLossy, ParallelRowsEqualSerialDecoding)
{
    const std::vector<uint8_t> reference = [] {
        std::vector<uint8_t> r(48 * 64 * 4);
        for (size_t i = 0; i < r.size(); ++i)
            r[i] = static_cast<uint8_t>(i * 13 + (i >> 7));
        return r;
    }();
    const KovaraGL::KGLImageInfo info = QDIDestination(48, 64, KovaraGL::formatRGB, 32);
    // The processor count is a global that other tests see too, so it is put back after use.
    const uint32_t saved = KSystem::g_cpuLogicalCount;
    for (uint32_t sampling : {uint32_t(qdiSampling411), uint32_t(qdiSampling444)})
        for (bool difference : {false, true}) {
            SCOPED_TRACE(testing::Message() << std::hex << sampling << ' ' << difference);
            // 48 x 64 pixels are 3 x 4 macroblocks, which gives the parallel decoder four rows to
            // share out.
            const LossyFrame f = RandomFrame(3, 4, sampling == qdiSampling411 ? 6 : 12, 99, difference);
            const std::vector<uint8_t> frame = f.Write();
            std::vector<uint8_t> results[2];
            int index = 0;
            for (uint32_t cpus : {1u, 8u}) {
                // The count matters only while the decoder is constructed and initialised. It is
                // restored before the first assertion, so a failure can't leave the changed value
                // behind.
                KSystem::g_cpuLogicalCount = cpus;
                KGLImageDecoder decoder;
                const int initialized =
                    decoder.Initialize(QDILossyHeader(48, 64, qdiTransformDct, sampling, KovaraGL::formatRGB, 24));
                KSystem::g_cpuLogicalCount = saved;
                ASSERT_EQ(initialized, 0);
                decoder.SetReferenceImages(&info, reference.data(), &info, reference.data() + 4 * 48);
                results[index] = std::vector<uint8_t>(48 * 64 * 4, 0x5A);
                ASSERT_EQ(QDIDecode(decoder, frame, info, results[index].data(), difference ? uint32_t(qdiDecodeDifference) : 0u), 0);
                ++index;
            }
            EXPECT_EQ(results[0], results[1]);
            // Two decodes that both stored nothing would also be equal; this rules that out.
            EXPECT_NE(results[0], std::vector<uint8_t>(results[0].size(), 0x5A));
        }
    KSystem::g_cpuLogicalCount = saved;
}

TEST(ImageDecoderLossy, DamagedFramesFailCleanly)
{
    // Random and mutated frames (bounded here; behind valid headers) decode
    // or fail with 1, never writing outside the destination.
    const int count = std::getenv("QDI_LONG_FUZZ") != nullptr ? 10000 : 80;
    std::mt19937 random(4321);
    const std::vector<uint8_t> reference = Reference32();
    const KovaraGL::KGLImageInfo refInfo = QDIDestination(32, 32, KovaraGL::formatRGB, 32);
    // extra is the additional macroblock in each direction that the lapped transform needs: 30 x
    // 27 pixels take 2 x 2 macroblocks with the DCT and 3 x 3 with the LOT.
    struct Kind
    {
        uint32_t transform, sampling;
        int perMacroblock, extra;
    } kinds[] = {{qdiTransformDct, qdiSampling411, 6, 0},
                 {qdiTransformDct, qdiSampling444, 12, 0},
                 {qdiTransformLot, qdiSampling411, 6, 1},
                 {qdiTransformLot, qdiSampling444, 12, 1}};
    for (int trial = 0; trial < count; ++trial) {
        const Kind &kind = kinds[trial % 4];
        const bool difference = trial % 3 == 0;
        const LossyFrame f = RandomFrame(2 + kind.extra, 2 + kind.extra, kind.perMacroblock, trial, difference);
        std::vector<uint8_t> frame = f.Write();
        if (trial % 5 == 0) {
            frame = CodecTest::RandomBytes(1 + random() % 400, static_cast<uint32_t>(trial));
            // 40 is the marker a lossy frame starts with; without it random bytes would be refused
            // at once and never reach the later stages.
            frame[0] = 40;
        } else {
            // Bits are flipped only from byte 4 on, so the four header bytes stay valid and the
            // damage falls on the coded data.
            for (int m = 0; m < 1 + trial % 6; ++m)
                frame[4 + random() % (frame.size() - 4)] ^= static_cast<uint8_t>(1u << (random() % 8));
            // The new length runs from 0 to one less than the old, so an empty frame is possible.
            if (trial % 7 == 0)
                frame.resize(random() % frame.size());
        }
        KGLImageDecoder decoder;
        ASSERT_EQ(decoder.Initialize(QDILossyHeader(30, trial % 2 ? -27 : 27, kind.transform, kind.sampling,
                                                 KovaraGL::formatRGB, 24)),
                  0);
        // Trials divisible by 6 are also difference frames. The other difference frames run
        // without references and predict from the destination.
        if (trial % 6 == 0)
            decoder.SetReferenceImages(&refInfo, reference.data(), &refInfo, reference.data());
        const size_t size = 30 * 27 * 4;
        // 32 filler bytes lie on each side of the picture, because rows stored in inverted order
        // could also run out before its start.
        std::vector<uint8_t> pixels(size + 64, 0xEE);
        const int result = QDIDecode(decoder, frame, QDIDestination(30, 27, KovaraGL::formatRGB, 32), pixels.data() + 32,
                                  difference ? qdiDecodeDifference | qdiDecodeInvertRows : 0);
        ASSERT_TRUE(result == 0 || result == 1) << trial;
        for (size_t i = 0; i < 32; ++i)
            ASSERT_EQ(pixels[i], 0xEE) << trial;
        for (size_t i = 32 + size; i < pixels.size(); ++i)
            ASSERT_EQ(pixels[i], 0xEE) << trial;
    }
    // A wrong marker and a first bit of 1.
    KGLImageDecoder decoder;
    ASSERT_EQ(decoder.Initialize(QDILossyHeader(16, 16, qdiTransformDct, qdiSampling444, KovaraGL::formatRGB, 24)), 0);
    LossyFrame f;
    f.across = f.down = 1;
    f.perMacroblock = 12;
    std::vector<uint8_t> frame = f.Write();
    std::vector<uint8_t> pixels(16 * 16 * 4);
    frame[0] = 41;
    EXPECT_EQ(QDIDecode(decoder, frame, QDIDestination(16, 16, KovaraGL::formatRGB, 32), pixels.data(), 0), 1);
    // The marker is put back, so the second refusal is due to the flipped bit alone: the top bit
    // of byte 4 is the first one after the header.
    frame[0] = 40;
    frame[4] |= 0x80;
    EXPECT_EQ(QDIDecode(decoder, frame, QDIDestination(16, 16, KovaraGL::formatRGB, 32), pixels.data(), 0), 1);
}

} // namespace
