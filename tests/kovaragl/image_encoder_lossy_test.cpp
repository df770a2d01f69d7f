// The QDI encoder's lossy frames: the frame bytes against an independent
// writer of the encoder's own coefficient data, quality floors per preset,
// both transforms over the pixel layouts, scale codes, the size target,
// refusals, and motion estimation with difference frames decoded serially,
// by rows and in place.
#include "common/kovaragl/kgl_image_encoder.h"

#include "win32/kovara/ksys_startup.h"

#include "tests/support/kovaragl/qdi_test_support.h"
#include "tests/support/image_compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

using Qorda::KGLImageDecoder;
using Qorda::KGLImageEncoder;

// A photo-like picture: smooth gradients, a soft disc, fine texture and an
// edge, 4 bytes a pixel (byte 3 a gentle alpha ramp).
std::vector<uint8_t> PhotoLike(int width, int height, uint32_t seed)
{
    // The generator is seeded and its raw output is reduced with % 5 below, not with a library
    // distribution, whose results may differ between standard libraries. The same seed therefore
    // gives the same noise wherever the measured floors are checked.
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double dx = x - width * 0.6, dy = y - height * 0.4;
            // A Gaussian fall-off centred at 60% of the width and 40% of the height. Its spread
            // follows the area, so the disc keeps its relative size: a 64 x 48 picture divides the
            // squared distance by 153.6.
            const double disc = std::exp(-(dx * dx + dy * dy) / (width * height * 0.05));
            uint8_t *p = &bytes[(static_cast<size_t>(y) * width + x) * 4];
            for (int k = 0; k < 3; ++k) {
                double v = 40 + 120.0 * x / width * (k == 0 ? 1 : 0.5) + 60.0 * y / height * (k == 2 ? 1 : 0.3);
                v += 70 * disc * (k == 1 ? 1.2 : 0.6) + 6 * std::sin(x * 0.9 + k) * std::cos(y * 0.7);
                // The step is tested in whole pixels: at width 64 the limit is 48, so columns 49
                // to 63 are brighter by 35. This is the sharp edge the transforms have to carry.
                if (x > width * 3 / 4)
                    v += 35;
                // The remainder is unsigned, so it is cast before 2 is subtracted; otherwise 0 - 2
                // would wrap to a huge value. The noise runs from -2 to 2.
                v += static_cast<int>(random() % 5) - 2;
                // Clamped before the cast because converting a double outside the range of uint8_t
                // is undefined, and gradient, disc and edge together can pass 255.
                p[k] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
            }
            // The ramp loses 2 per row from 255, so row 28 holds 199, and it would stay at 0 from
            // row 128 on.
            p[3] = static_cast<uint8_t>(std::clamp(255 - 2 * y, 0, 255));
        }
    return bytes;
}

// PSNR over the first `planes` bytes of two pictures of `pitch` bytes a pixel.
double Psnr(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, int pitch, int planes)
{
    // Callers with 32-bit RGB pictures pass a pitch of 4 and 3 planes, which keeps the alpha ramp
    // in byte 3 out of the measure.
    return nolvix_test::CompareImages(nolvix_test::RowOf(a, pitch), nolvix_test::RowOf(b, pitch), planes).psnr;
}

// Initialises a decoder as a machine of cpus logical processors would.
int InitializeOn(KGLImageDecoder &decoder, const QDIImageInfo &header, uint32_t cpus)
{
    // The processor count is a process-wide global, so it is replaced only around Initialize and
    // put back before returning. The decoding that follows runs with the real count restored, and
    // later tests see the machine's own value.
    const uint32_t saved = KSystem::g_cpuLogicalCount;
    KSystem::g_cpuLogicalCount = cpus;
    const int initialized = decoder.Initialize(header);
    KSystem::g_cpuLogicalCount = saved;
    return initialized;
}

// Headers for the lossy tests start from the gamma architecture, because the encoder refuses the
// Huffman and arithmetic ones for these frames, as the refusal test checks.
QDIImageInfo LossyHeader(int32_t width, int32_t height, uint32_t transform, uint32_t sampling, uint32_t format,
                         uint32_t bits)
{
    QDIImageInfo info = QDILossyHeader(width, height, transform, sampling, format, bits);
    info.architecture = qdiArchitectureGamma;
    return info;
}

// Encodes pixels (a packed source of the header's size) and decodes the
// frame into a packed destination of the same layout.
struct RoundTrip
{
    std::vector<uint8_t> frame, decoded;
    // Both results start at -1, so a stage that was not reached cannot pass for success: callers
    // compare them with 0.
    int encoded = -1, decodedResult = -1;
};

// The encoder comes from the caller, who can set parameters before the call and read coefficients,
// scale codes and block counts after it. An Initialize that fails returns early with the results
// still at -1. The same flags go to the encoder and the decoder.
RoundTrip EncodeAndDecode(KGLImageEncoder &encoder, const QDIImageInfo &header, const std::vector<uint8_t> &pixels,
                          uint32_t format, uint32_t depth, uint32_t flags = 0)
{
    RoundTrip r;
    // A negative header height selects the bottom-up row order, while the buffer layout needs a
    // plain line count. Only the header keeps the sign.
    const int32_t height = std::abs(header.height);
    const KovaraGL::KGLImageInfo layout = QDIDestination(header.width, height, format, depth);
    if (encoder.Initialize(header) != 0)
        return r;
    r.frame = QDIEncode(encoder, layout, pixels.data(), flags, &r.encoded);
    KGLImageDecoder decoder;
    if (decoder.Initialize(header) != 0)
        return r;
    r.decoded.assign(pixels.size(), 0);
    // The decode is attempted whatever the encoder returned, so callers must check encoded before
    // they trust decodedResult or the pixels.
    r.decodedResult = QDIDecode(decoder, r.frame, layout, r.decoded.data(), flags);
    return r;
}

// The frame an independent writer makes of the encoder's own coefficient
// bytes, scale codes and base tables.
std::vector<uint8_t> RewriteFrame(const KGLImageEncoder &encoder, bool lot, uint8_t flags = 0)
{
    // Reads the buffers the encoder filled during its last encode, so it must run after that
    // encode and before the encoder is initialised or used again.
    QDILossyFrame f;
    f.override = lot ? 0 : 1;
    f.flags = flags;
    std::memcpy(f.base, encoder.GetBaseTables(), 128);
    // With lot set, the counts are the encoder's own and include the extra column and row of a
    // lapped frame: a 24 x 24 image is written as 3 x 3 macroblocks, not 2 x 2.
    f.across = encoder.blocksAcross - (encoder.info.transformation == qdiTransformLot && !lot ? 1 : 0);
    f.down = encoder.blocksDown - (encoder.info.transformation == qdiTransformLot && !lot ? 1 : 0);
    f.perMacroblock = encoder.blocksPerMacroblock;
    // Two scale codes are stored for each macroblock, so a 2 x 2 frame copies eight.
    f.scales.assign(encoder.GetScaleCodes(), encoder.GetScaleCodes() + 2 * f.across * f.down);
    const int8_t *bytes = encoder.GetCoefficientBytes();
    const int per = f.perMacroblock;
    const int across = f.across;
    // The encoder interleaves the blocks of a macroblock: coefficient k of all blocks lies
    // together, then coefficient k + 1. With 4 blocks per macroblock, coefficient 2 of block 1 is
    // at 2 * 4 + 1 = 9, and the next macroblock starts 256 bytes on. The lambda holds a bare
    // pointer into the encoder, which is enough because Write runs before this function returns.
    f.coefficient = [bytes, per, across](int mx, int my, int b, int k) -> int8_t {
        return bytes[(static_cast<size_t>(my) * across + mx) * per * 64 + k * per + b];
    };
    std::vector<uint8_t> frame = f.Write();
    // The fourth header byte the encoder writes is 8.
    if (frame.size() > 3)
        frame[3] = 8;
    return frame;
}

// The two checks cover different errors. The byte comparison tests how coefficients are packed
// into the frame, but both sides start from the same coefficients, so a wrong transform would pass
// it; the PSNR floor against the source catches that.
TEST(ImageEncoderLossy, KeyFramesAreTheEncodersOwnCoefficientData)
{
    // 16 x 16 fills one macroblock exactly, while 40 x 23 leaves the last column and row of
    // macroblocks partly outside the picture.
    const int sizes[][2] = {{16, 16}, {40, 23}};
    for (uint32_t transform : {uint32_t(qdiTransformDct), uint32_t(qdiTransformLot)})
        for (uint32_t sampling : {uint32_t(qdiSampling444), uint32_t(qdiSampling411)})
            for (const auto &size : sizes) {
                SCOPED_TRACE(testing::Message() << transform << ' ' << std::hex << sampling << std::dec << ' '
                                                << size[0] << 'x' << size[1]);
                const std::vector<uint8_t> picture = PhotoLike(size[0], size[1], 7);
                KGLImageEncoder encoder;
                const QDIImageInfo header =
                    LossyHeader(size[0], size[1], transform, sampling, KovaraGL::formatRGB, 32);
                const RoundTrip r = EncodeAndDecode(encoder, header, picture, KovaraGL::formatRGB, 32);
                ASSERT_EQ(r.encoded, 0);
                ASSERT_EQ(r.decodedResult, 0);
                const std::vector<uint8_t> rewritten = RewriteFrame(encoder, transform == qdiTransformLot);
                EXPECT_EQ(r.frame, rewritten);
                EXPECT_GT(Psnr(picture, r.decoded, 4, 3), 30.0);
            }
}

// The floors are indexed by preset level. If kPresetCount grew without a new entry here, the
// missing floor would be zero and would demand almost nothing of that preset.
TEST(ImageEncoderLossy, PresetsKeepTheirQualityFloors)
{
    // Measured on this picture: 39.1, 34.9, 35.0, 37.7, 36.8, 33.4 and
    // 33.4 dB; the floors keep a margin of about 1.5 dB.
    const double floors[KGLImageEncoder::kPresetCount] = {37.5, 33.5, 33.5, 36, 35.5, 32, 32};
    // One picture serves every level, so the frame sizes of neighbouring presets can be compared.
    const std::vector<uint8_t> picture = PhotoLike(64, 48, 11);
    size_t previousSize = 0;
    for (int level = 0; level < KGLImageEncoder::kPresetCount; ++level) {
        SCOPED_TRACE(level);
        KGLImageEncoder::Parameters parameters;
        QDIImageInfo header = LossyHeader(64, 48, qdiTransformDct, qdiSampling444, KovaraGL::formatRGB, 32);
        // The preset is loaded against the finished header, and the parameters are set before
        // EncodeAndDecode initialises the encoder.
        parameters.LoadPreset(level, header);
        KGLImageEncoder encoder;
        encoder.SetParameters(parameters);
        const RoundTrip r = EncodeAndDecode(encoder, header, picture, KovaraGL::formatRGB, 32);
        ASSERT_EQ(r.encoded, 0);
        ASSERT_EQ(r.decodedResult, 0);
        const nolvix_test::ImageView expected{picture.data(), 64, 48}, decoded{r.decoded.data(), 64, 48};
        const double psnr = nolvix_test::CompareImages(expected, decoded).psnr;
        std::printf("preset %d: %zu bytes, %.2f dB\n", level, r.frame.size(), psnr);
        EXPECT_TRUE(
            nolvix_test::ImagesClose(expected, decoded, 3, floors[level], -1, "lossy-preset-" + std::to_string(level)));
        // Sizes need not fall from preset to preset; a frame only has to stay under twice the one
        // before it. After a 1000-byte frame, 1999 bytes pass and 2000 fail. Level 0 has no
        // predecessor.
        if (level > 0) {
            EXPECT_LT(r.frame.size(), previousSize * 2);
        }
        previousSize = r.frame.size();
    }
}

// 37 x 29 is no multiple of a block in either direction, and a packed 24-bit row of it is 111
// bytes, so partial macroblocks and rows that are not a multiple of four bytes are met in each
// combination.
TEST(ImageEncoderLossy, BothTransformsAcrossLayoutsAndRowOrders)
{
    struct Layout
    {
        uint32_t format, depth;
        int planes;
    } layouts[] = {{KovaraGL::formatRGB, 24, 3}, {KovaraGL::formatBGR, 24, 3}, {KovaraGL::formatARGB, 32, 4},
                   {KovaraGL::formatABGR, 32, 4}, {KovaraGL::formatGray, 8, 1}};
    const std::vector<uint8_t> photo = PhotoLike(37, 29, 3);
    for (uint32_t transform : {uint32_t(qdiTransformDct), uint32_t(qdiTransformLot)})
        for (const Layout &layout : layouts)
            for (int32_t sign : {1, -1}) {
                SCOPED_TRACE(testing::Message() << transform << ' ' << std::hex << layout.format << std::dec << ' '
                                                << sign);
                const int pitch = static_cast<int>(layout.depth / 8);
                std::vector<uint8_t> picture(37 * 29 * pitch);
                // Bytes are copied by position, not by colour, so RGB and BGR sources hold
                // identical bytes and differ only in which channel the encoder takes them for. The
                // one-plane layout takes byte 1 of the photo.
                for (size_t i = 0; i < 37 * 29; ++i)
                    for (int k = 0; k < pitch; ++k)
                        picture[i * pitch + k] = photo[i * 4 + (layout.planes == 1 ? 1 : k)];
                KGLImageEncoder encoder;
                // The four-plane layouts run under 4:4:4 and the others under 4:1:1. The sign goes
                // into the header height only; the picture bytes stay in the same order.
                const QDIImageInfo header = LossyHeader(37, 29 * sign, transform,
                                                        layout.planes == 4 ? qdiSampling444 : qdiSampling411,
                                                        layout.format, layout.depth);
                const RoundTrip r = EncodeAndDecode(encoder, header, picture, layout.format, layout.depth);
                ASSERT_EQ(r.encoded, 0);
                ASSERT_EQ(r.decodedResult, 0);
                // For the four-plane layouts the alpha ramp counts towards the PSNR too, so a lost
                // or constant alpha would lower it.
                EXPECT_GT(Psnr(picture, r.decoded, pitch, layout.planes), 29.0);
                EXPECT_EQ(r.frame, RewriteFrame(encoder, transform == qdiTransformLot));
            }
}

// A one-plane picture has the same four luminance blocks under either
// sampling, so its lapped frame is the same bytes under 4:4:4 and 4:1:1 and
// decodes to the same pixels: both samplings lag one macroblock.
TEST(ImageEncoderLossy, LappedGreyFramesAgreeUnderBothSamplings)
{
    const std::vector<uint8_t> photo = PhotoLike(40, 23, 9);
    std::vector<uint8_t> grey(40 * 23);
    for (size_t i = 0; i < grey.size(); ++i)
        grey[i] = photo[i * 4 + 1];
    const uint32_t samplings[2] = {qdiSampling444, qdiSampling411};
    RoundTrip results[2];
    // Each sampling gets its own encoder, so nothing kept from the first run can make the second
    // frame agree.
    for (int k = 0; k < 2; ++k)
    {
        KGLImageEncoder encoder;
        const QDIImageInfo header = LossyHeader(40, 23, qdiTransformLot, samplings[k], KovaraGL::formatGray, 8);
        results[k] = EncodeAndDecode(encoder, header, grey, KovaraGL::formatGray, 8);
        ASSERT_EQ(results[k].encoded, 0);
        ASSERT_EQ(results[k].decodedResult, 0);
    }
    EXPECT_EQ(results[0].frame, results[1].frame);
    EXPECT_EQ(results[0].decoded, results[1].decoded);
    // One quality check is enough, since the line above has shown both decoded pictures to be
    // equal.
    EXPECT_GT(Psnr(grey, results[0].decoded, 1, 1), 29.0);
}

TEST(ImageEncoderLossy, ScaleCodesAndMacroblockCounts)
{
    // With the default step 2 of entry 0, a flat grey macroblock of value v has the scaled DC 2 v: 150, 200
    // and 300 raise the scale code by 1, 2 and 3.
    const struct
    {
        uint8_t value;
        int8_t code;
    } cases[] = {{40, 0}, {75, 1}, {100, 2}, {150, 3}};
    // The picture is a single macroblock, so entry 0 of the scale codes belongs to it. Value 40
    // gives a scaled DC of 80 and keeps code 0, which shows that the code rises only when the DC
    // demands it.
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.value));
        const std::vector<uint8_t> flat(16 * 16, c.value);
        KGLImageEncoder encoder;
        const QDIImageInfo header = LossyHeader(16, 16, qdiTransformDct, qdiSampling444, KovaraGL::formatGray, 8);
        const RoundTrip r = EncodeAndDecode(encoder, header, flat, KovaraGL::formatGray, 8);
        ASSERT_EQ(r.encoded, 0);
        ASSERT_EQ(r.decodedResult, 0);
        EXPECT_EQ(encoder.GetScaleCodes()[0], c.code);
        for (uint8_t v : r.decoded)
            ASSERT_NEAR(v, c.value, 2);
    }
    // A 24 x 24 lapped 4:4:4 image has 3 x 3 macroblocks.
    KGLImageEncoder encoder;
    // The counts are set by Initialize alone, so no frame is encoded. 24 pixels need two 16-pixel
    // macroblocks, and the lapped transform adds one more in each direction.
    ASSERT_EQ(encoder.Initialize(LossyHeader(24, 24, qdiTransformLot, qdiSampling444, KovaraGL::formatRGB, 24)), 0);
    EXPECT_EQ(encoder.blocksAcross, 3);
    EXPECT_EQ(encoder.blocksDown, 3);
}

TEST(ImageEncoderLossy, SizeTargetSecondPass)
{
    const std::vector<uint8_t> picture = PhotoLike(64, 48, 5);
    const QDIImageInfo header = LossyHeader(64, 48, qdiTransformDct, qdiSampling411, KovaraGL::formatRGB, 32);
    // The encode with default parameters is the yardstick: its estimate sets the targets below,
    // and its frame size and PSNR are what the second pass has to move away from.
    KGLImageEncoder plain;
    const RoundTrip base = EncodeAndDecode(plain, header, picture, KovaraGL::formatRGB, 32);
    ASSERT_EQ(base.encoded, 0);
    // Runs the encoder's gamma length estimate over the whole coefficient buffer, 64 values for
    // each block of each macroblock. Dividing by 8.0 and not 8 keeps the fraction, so small
    // changes still show in the comparison.
    const auto Estimate = [](const KGLImageEncoder &e) {
        const uint32_t count = static_cast<uint32_t>(e.blocksAcross * e.blocksDown * e.blocksPerMacroblock * 64);
        return Qorda::KGLGammaEncodeContext::EstimateGammaCodeBytes(e.GetCoefficientBytes(), count) / 8.0;
    };
    const double baseEstimate = Estimate(plain);
    // One factor asks for a smaller frame and one for a larger, so the second pass has to correct
    // in both directions.
    for (const double factor : {0.4, 3.0}) {
        SCOPED_TRACE(factor);
        KGLImageEncoder encoder;
        KGLImageEncoder::Parameters parameters;
        parameters.SetDefault();
        // The limits lie a tenth to either side of the target. A base estimate of 1000 with factor
        // 0.4 gives a target of 400 and limits of 360 and 440.
        const uint32_t target = static_cast<uint32_t>(baseEstimate * factor);
        parameters.minFrameBytes = target - target / 10;
        parameters.maxFrameBytes = target + target / 10;
        encoder.SetParameters(parameters);
        const RoundTrip r = EncodeAndDecode(encoder, header, picture, KovaraGL::formatRGB, 32);
        ASSERT_EQ(r.encoded, 0);
        ASSERT_EQ(r.decodedResult, 0);
        // One second pass moves the estimated size (the gamma length of the
        // coefficient bytes) towards the target, and the frame with it.
        const auto distance = [target](double size) { return std::abs(size - target); };
        const double estimate = Estimate(encoder);
        // The test asks only that the estimate comes closer, not that it lands between the limits,
        // because a single correction need not reach them.
        EXPECT_LT(distance(estimate), distance(baseEstimate));
        // Size and quality must move together: a smaller frame has to cost PSNR and a larger one
        // has to gain it. A frame that grew without gaining would mean wasted bytes.
        if (factor < 1) {
            EXPECT_LT(r.frame.size(), base.frame.size());
            EXPECT_LT(Psnr(picture, r.decoded, 4, 3), Psnr(picture, base.decoded, 4, 3));
        } else {
            EXPECT_GT(r.frame.size(), base.frame.size());
            EXPECT_GT(Psnr(picture, r.decoded, 4, 3), Psnr(picture, base.decoded, 4, 3));
        }
        // The coefficient buffer and scale codes must describe the frame that was returned, so
        // after a second pass they have to be the second pass's data.
        EXPECT_EQ(r.frame, RewriteFrame(encoder, false));
    }
}

TEST(ImageEncoderLossy, RefusalsAndAbsurdParameters)
{
    // One encoder takes all the refused headers in turn and must still accept the good one
    // afterwards, so a refusal may not leave it unusable.
    KGLImageEncoder encoder;
    QDIImageInfo header = LossyHeader(20, 20, qdiTransformDct, qdiSampling444, KovaraGL::formatRGB, 24);
    for (int32_t architecture : {qdiArchitectureHuffman, qdiArchitectureArithmetic}) {
        QDIImageInfo h = header;
        h.architecture = architecture;
        EXPECT_EQ(encoder.Initialize(h), 1);
    }
    // Each refusal starts again from the good header and changes a single field, so the result can
    // only come from that field.
    QDIImageInfo h = header;
    h.blockingDegree = 4;
    EXPECT_EQ(encoder.Initialize(h), 1);
    h = header;
    h.samplingFlags = 0x00040202;
    EXPECT_EQ(encoder.Initialize(h), 1);
    // Whole-frame coefficients beyond the working-buffer cap.
    EXPECT_EQ(encoder.Initialize(LossyHeader(8192, 8192, qdiTransformDct, qdiSampling444, KovaraGL::formatARGB, 32)), 1);

    const std::vector<uint8_t> picture = PhotoLike(20, 20, 1);
    ASSERT_EQ(encoder.Initialize(header), 0);
    int result = 0;
    // The source layout may differ in depth from the header, which says 24 bits here. What is
    // refused is 19 lines for a header of 20, and below it a depth of 12.
    QDIEncode(encoder, QDIDestination(20, 19, KovaraGL::formatRGB, 32), picture.data(), 0, &result);
    EXPECT_EQ(result, 1); // too few lines
    QDIEncode(encoder, QDIDestination(20, 20, KovaraGL::formatRGB, 12), picture.data(), 0, &result);
    EXPECT_EQ(result, 1); // no loader
    int32_t error = 0;
    KovaraGL::KGLImageBuffer a, b;
    // Assigning through the base reference sets only the layout part of the buffer; the pixel
    // pointer is set separately below.
    static_cast<KovaraGL::KGLImageInfo &>(a) = QDIDestination(20, 20, KovaraGL::formatRGB, 32);
    static_cast<KovaraGL::KGLImageInfo &>(b) = QDIDestination(20, 16, KovaraGL::formatRGB, 32);
    // Copies are handed over because EstimateMotion works in the current picture's own pixels. The
    // comparison at the end shows that a refusal comes before the first write.
    std::vector<uint8_t> pa(picture), pb(picture);
    a.ptrBuffer = pa.data();
    b.ptrBuffer = pb.data();
    EXPECT_EQ(encoder.EstimateMotion(&a, &b, error), 1);
    // With the heights now equal, only the depth differs, so the second refusal tests the depth
    // check and not the height check again.
    b.height = 20;
    b.depth = 24;
    EXPECT_EQ(encoder.EstimateMotion(&a, &b, error), 1);
    EXPECT_EQ(pa, picture); // untouched

    // Absurd words encode and decode without harm.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The entries are positional, so adding or moving a field in Parameters silently changes what
    // these words set. They cover zeros, NaN, huge floats, negative and oversized integers and
    // extreme values in the last two fields.
    const KGLImageEncoder::Parameters absurd[] = {
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 64, 0, 1, 1, 0, 0},
        {0, nan, nan, nan, nan, nan, nan, 0, 0, 64, 64, 0, 1, 1, 0, 0},
        {0, 1e30f, 1e30f, 1e30f, 1e30f, 1e30f, 1e30f, 0, 0, 64, 64, 0, 1, 1, 0, 0},
        {1, -1, -1, 0.5f, 0.5f, 0.5f, 0.5f, 1000000, -1000000, -5, 1000, 0, 1, 1, 0, 0},
        {0, 0.5f, 0.3f, 0.25f, 0.2f, 0.25f, 0.2f, 3, 3, 64, 64, 0, 1, 1, 0xFFFFFFFF, 0},
        {0, 0.5f, 0.3f, 0.25f, 0.2f, 0.25f, 0.2f, 0, 0, 64, 64, 0, 1, 1, 2, 1},
    };
    for (const KGLImageEncoder::Parameters &p : absurd) {
        KGLImageEncoder e;
        e.SetParameters(p);
        // The header is 24-bit, so 1200 of the picture's 1600 bytes are read as packed pixels.
        // Quality is not checked here, only that both directions return 0.
        const RoundTrip r = EncodeAndDecode(e, header, picture, KovaraGL::formatRGB, 24);
        EXPECT_EQ(r.encoded, 0);
        EXPECT_EQ(r.decodedResult, 0);
    }
}

// Records the rectangle of each macroblock reported during an encode and can break the encode off
// at a chosen one. The count includes the current report, so a stopAt of 2 stops at the second;
// the default 0 never matches because at least one rectangle is stored by then. 7 is an arbitrary
// nonzero code that the test can recognise.
class StoppingEncoder : public KGLImageEncoder
{
public:
    int OnEncodedBlock(const KovaraGL::KGLImageRect &rect) override
    {
        rects.push_back(rect);
        return static_cast<int>(rects.size()) == stopAt ? 7 : 0;
    }
    std::vector<KovaraGL::KGLImageRect> rects;
    int stopAt = 0;
};

TEST(ImageEncoderLossy, ProgressReportsMacroblocksAndStops)
{
    // 20 x 20 pixels: 2 x 2 DCT macroblocks, 3 x 3 lapped ones whose extra
    // column and row report rectangles clipped to the image (empty).
    const std::vector<uint8_t> picture = PhotoLike(20, 20, 2);
    for (uint32_t transform : {uint32_t(qdiTransformDct), uint32_t(qdiTransformLot)}) {
        SCOPED_TRACE(transform);
        StoppingEncoder encoder;
        ASSERT_EQ(encoder.Initialize(LossyHeader(20, 20, transform, qdiSampling444, KovaraGL::formatRGB, 32)), 0);
        QDIEncode(encoder, QDIDestination(20, 20, KovaraGL::formatRGB, 32), picture.data(), 0);
        // The lapped transform adds one column and one row to the 2 x 2 macroblocks of a DCT
        // frame, which makes 9 reports instead of 4.
        const size_t count = transform == qdiTransformDct ? 4 : 9;
        ASSERT_EQ(encoder.rects.size(), count);
        // Reports come row by row, so entry 1 is the second macroblock of the top row. It starts
        // at 16 and keeps 20 - 16 = 4 pixels of width.
        EXPECT_EQ(encoder.rects[1].x, 16);
        EXPECT_EQ(encoder.rects[1].w, 4);
        if (transform == qdiTransformLot) {
            // Entry 2 is the extra column, which would start at 32, past the 20-pixel image, so
            // its width is clipped to 0. Entry 8 is the last one, in the extra row, and has no
            // height.
            EXPECT_EQ(encoder.rects[2].w, 0);
            EXPECT_EQ(encoder.rects[8].h, 0);
        }
        // The rectangles must be cleared first, because stopAt is compared with their count. The
        // second run uses the same initialised encoder.
        encoder.rects.clear();
        encoder.stopAt = 2;
        int result = 0;
        QDIEncode(encoder, QDIDestination(20, 20, KovaraGL::formatRGB, 32), picture.data(), 0, &result);
        // The callback's code has to come back as the result of the encode, and a count of exactly
        // 2 shows that no macroblock was reported after the stop.
        EXPECT_EQ(result, 7);
        EXPECT_EQ(encoder.rects.size(), 2u);
    }
}

// A picture shifted by (sx, sy) half pixels from PhotoLike's, built the way
// the decoder predicts (averages rounding up), edge reads clamped.
std::vector<uint8_t> Shifted(const std::vector<uint8_t> &from, int width, int height, int sx, int sy)
{
    std::vector<uint8_t> out(from.size());
    auto at = [&](int x, int y, int k) {
        x = std::clamp(x, 0, width - 1);
        y = std::clamp(y, 0, height - 1);
        return from[(static_cast<size_t>(y) * width + x) * 4 + k];
    };
    // Splits a half-pixel shift into a whole part rounded down and a half-pixel bit. 7 gives 3
    // with the bit set, -10 gives -5 without it. Mode bit 0 is the horizontal half and bit 1 the
    // vertical half.
    const int fx = sx >> 1, fy = sy >> 1, mode = (sx & 1) | ((sy & 1) << 1);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int k = 0; k < 4; ++k) {
                const int a = at(x + fx, y + fy, k), b = at(x + fx + 1, y + fy, k), c = at(x + fx, y + fy + 1, k),
                          d = at(x + fx + 1, y + fy + 1, k);
                // The diagonal case averages two rounded averages, which is not the same as
                // rounding the sum of four. With a = 0, b = 1 and c = d = 0 it gives 1, while (a +
                // b + c + d + 2) >> 2 would give 0.
                int v = a;
                if (mode == 1)
                    v = (a + b + 1) >> 1;
                else if (mode == 2)
                    v = (a + c + 1) >> 1;
                else if (mode == 3)
                    v = (((a + b + 1) >> 1) + ((c + d + 1) >> 1) + 1) >> 1;
                out[(static_cast<size_t>(y) * width + x) * 4 + k] = static_cast<uint8_t>(v);
            }
    return out;
}

// The buffer only points into the vector, so the vector must outlive it and must not be resized
// meanwhile.
KovaraGL::KGLImageBuffer BufferOf(std::vector<uint8_t> &pixels, int width, int height)
{
    KovaraGL::KGLImageBuffer b;
    static_cast<KovaraGL::KGLImageInfo &>(b) = QDIDestination(width, height, KovaraGL::formatRGB, 32);
    b.ptrBuffer = pixels.data();
    return b;
}

// The summed vector of macroblock m from the stored differences.
std::vector<int> SumVectors(const int8_t *stored, int across, int down)
{
    std::vector<int8_t> v(stored, stored + 4 * across * down);
    // Four bytes belong to each macroblock, the first two being the forward vector. Adding down
    // the columns and then along the rows undoes differences taken in both directions. Each sum is
    // cut back to 8 bits on purpose: a step from -100 to 100 is stored as -56, and -100 - 56 =
    // -156 wraps to 100 again.
    for (int my = 1; my < down; ++my)
        for (int i = 0; i < 4 * across; ++i)
            v[my * across * 4 + i] = static_cast<int8_t>(v[my * across * 4 + i] + v[(my - 1) * across * 4 + i]);
    for (int my = 0; my < down; ++my)
        for (int mx = 1; mx < across; ++mx)
            for (int k = 0; k < 4; ++k)
                v[(my * across + mx) * 4 + k] = static_cast<int8_t>(v[(my * across + mx) * 4 + k] + v[(my * across + mx - 1) * 4 + k]);
    // Widened to int so that the tests can do arithmetic on the values and failures print numbers
    // instead of characters.
    return std::vector<int>(v.begin(), v.end());
}

TEST(ImageEncoderLossy, MotionShiftsAndDifferenceFramesDecodeAlike)
{
    // The size is an exact multiple of 16, so 5 x 4 macroblocks cover it without partial ones.
    const int W = 80, H = 64, across = 5, down = 4;
    const std::vector<uint8_t> reference = PhotoLike(W, H, 21);
    // Half pixels: (3, -1), (3.5, 1), (-5, 3) and (3, -2).  The search
    // tries odd offsets and then half a pixel towards the best neighbour,
    // so an even offset such as -2 is found to within half a pixel.
    const int shifts[][2] = {{6, -2}, {7, 2}, {-10, 6}, {6, -4}};
    for (const auto &shift : shifts)
        for (int32_t sign : {1, -1}) {
            SCOPED_TRACE(testing::Message() << shift[0] << ',' << shift[1] << ' ' << sign);
            // In bottom-up frames the frame's rows run from the buffer's
            // last line, so the shift is built in that order.
            std::vector<uint8_t> flippedReference(reference);
            if (sign < 0)
                for (int y = 0; y < H; ++y)
                    std::memcpy(&flippedReference[y * W * 4], &reference[(H - 1 - y) * W * 4], W * 4);
            std::vector<uint8_t> current = Shifted(flippedReference, W, H, shift[0], shift[1]);
            // Turns the shifted picture back into buffer order, so current and reference reach the
            // encoder in the same line order whichever way the frame runs.
            if (sign < 0) {
                std::vector<uint8_t> back(current);
                for (int y = 0; y < H; ++y)
                    std::memcpy(&current[y * W * 4], &back[(H - 1 - y) * W * 4], W * 4);
            }
            // Kept because EstimateMotion replaces the pixels of current with what is to be coded.
            // The final PSNR needs the picture as it was before.
            const std::vector<uint8_t> original(current);
            const QDIImageInfo header = LossyHeader(W, H * sign, qdiTransformDct, qdiSampling411, KovaraGL::formatRGB, 32);
            KGLImageEncoder encoder;
            ASSERT_EQ(encoder.Initialize(header), 0);
            std::vector<uint8_t> ref(reference);
            KovaraGL::KGLImageBuffer cur = BufferOf(current, W, H), fwd = BufferOf(ref, W, H);
            // Starts at -1 so that an error value that was never written fails the check below.
            int32_t error = -1;
            ASSERT_EQ(encoder.EstimateMotion(&cur, &fwd, error), 0);
            EXPECT_GE(error, 0);
            EXPECT_LT(error, 64);
            const std::vector<int> vectors = SumVectors(encoder.motionVectors, across, down);
            // Inner macroblocks (whose search area stays in the image) find the shift.
            for (int my = 1; my < down - 1; ++my)
                for (int mx = 1; mx < across - 1; ++mx) {
                    const int m = my * across + mx;
                    EXPECT_EQ(encoder.macroblockTypes[m], qdiMacroblockForward) << m;
                    for (int k = 0; k < 2; ++k) {
                        // Only -4 among these shifts is an even number of whole pixels, so for it
                        // -5 and -3 are both accepted. All the others must be found exactly.
                        if (shift[k] % 4 == 0 && shift[k] != 0)
                            EXPECT_EQ(std::abs(vectors[m * 4 + k] - shift[k]), 1) << m;
                        else
                            EXPECT_EQ(vectors[m * 4 + k], shift[k]) << m;
                    }
                }
            const std::vector<uint8_t> frame = QDIEncode(encoder, QDIDestination(W, H, KovaraGL::formatRGB, 32),
                                                         current.data(), qdiDecodeDifference);
            // Must stop the test here, since the next check reads the frame's second byte.
            ASSERT_FALSE(frame.empty());
            EXPECT_EQ(frame[1] & 1, 1); // motion data present
            EXPECT_EQ(encoder.motionMacroblocks, 0);
            // Serially, by rows on eight workers, and in place.
            std::vector<uint8_t> results[3];
            for (int way = 0; way < 3; ++way) {
                KGLImageDecoder decoder;
                ASSERT_EQ(InitializeOn(decoder, header, way == 1 ? 8 : 1), 0);
                const KovaraGL::KGLImageInfo layout = QDIDestination(W, H, KovaraGL::formatRGB, 32);
                // The first two ways decode into a zeroed picture and read a separate reference.
                // The third sets no reference and starts with the previous picture in the
                // destination itself.
                if (way < 2) {
                    decoder.SetReferenceImages(&layout, reference.data(), nullptr, nullptr);
                    results[way].assign(reference.size(), 0);
                } else {
                    results[way] = reference;
                }
                ASSERT_EQ(QDIDecode(decoder, frame, layout, results[way].data(), qdiDecodeDifference), 0);
            }
            // The ways must agree to the byte. In place, a macroblock can overwrite pixels that a
            // later one still predicts from, and with several workers the rows can finish in
            // another order; either mistake would show here.
            EXPECT_EQ(results[0], results[1]);
            EXPECT_EQ(results[0], results[2]);
            EXPECT_GT(Psnr(original, results[0], 4, 3), 33.0);
        }
}

TEST(ImageEncoderLossy, IntraAndBackwardMacroblocks)
{
    const int W = 48, H = 48;
    const std::vector<uint8_t> a = PhotoLike(W, H, 31);
    // Random bytes resemble no part of the photo, so no offset in the search gives a usable match.
    std::mt19937 random(8);
    std::vector<uint8_t> noise(a.size());
    for (uint8_t &v : noise)
        v = static_cast<uint8_t>(random());
    const QDIImageInfo header = LossyHeader(W, H, qdiTransformDct, qdiSampling444, KovaraGL::formatRGB, 32);
    const KovaraGL::KGLImageInfo layout = QDIDestination(W, H, KovaraGL::formatRGB, 32);
    {
        // A badly matching forward reference: every macroblock intra, its
        // pixels halved.
        KGLImageEncoder encoder;
        ASSERT_EQ(encoder.Initialize(header), 0);
        std::vector<uint8_t> current(a), ref(noise);
        KovaraGL::KGLImageBuffer cur = BufferOf(current, W, H), fwd = BufferOf(ref, W, H);
        int32_t error = 0;
        ASSERT_EQ(encoder.EstimateMotion(&cur, &fwd, error), 0);
        // The largest error value reports that no macroblock found a match worth predicting from.
        EXPECT_EQ(error, INT32_MAX);
        for (int m = 0; m < 9; ++m)
            EXPECT_EQ(encoder.macroblockTypes[m], qdiMacroblockIntra);
        // The halving covers all four bytes of a pixel, byte 3 included, and drops the low bit:
        // 255 becomes 127.
        for (size_t i = 0; i < a.size(); ++i)
            ASSERT_EQ(current[i], a[i] >> 1);
        const std::vector<uint8_t> frame = QDIEncode(encoder, layout, current.data(), qdiDecodeDifference);
        KGLImageDecoder decoder;
        ASSERT_EQ(decoder.Initialize(header), 0);
        // The decoder is given the noise as its reference, yet the result must resemble the photo,
        // so intra macroblocks may take nothing from the reference.
        decoder.SetReferenceImages(&layout, noise.data(), nullptr, nullptr);
        std::vector<uint8_t> decoded(a.size());
        ASSERT_EQ(QDIDecode(decoder, frame, layout, decoded.data(), qdiDecodeDifference), 0);
        EXPECT_GT(Psnr(a, decoded, 4, 3), 30.0);
    }
    {
        // A backward reference that matches while the forward one does not:
        // backward macroblocks, forward vectors zero, two references used.
        KGLImageEncoder encoder;
        ASSERT_EQ(encoder.Initialize(header), 0);
        // The backward picture is an exact copy of the current one, which is why an error of
        // exactly 0 is expected below.
        std::vector<uint8_t> current(a), ref(noise), back(a);
        KovaraGL::KGLImageBuffer cur = BufferOf(current, W, H), fwd = BufferOf(ref, W, H), bwd = BufferOf(back, W, H);
        int32_t error = 0;
        ASSERT_EQ(encoder.EstimateMotion(&cur, &fwd, error, &bwd), 0);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(encoder.referencesUsed, 2);
        const std::vector<int> vectors = SumVectors(encoder.motionVectors, 3, 3);
        for (int m = 0; m < 9; ++m) {
            EXPECT_EQ(encoder.macroblockTypes[m], qdiMacroblockBackward) << m;
            EXPECT_EQ(vectors[m * 4], 0);
            EXPECT_EQ(vectors[m * 4 + 1], 0);
        }
        const std::vector<uint8_t> frame = QDIEncode(encoder, layout, current.data(), qdiDecodeDifference);
        // With a second reference in use both low bits of this byte are set; the motion test above
        // checks just the lowest.
        EXPECT_EQ(frame[1] & 3, 3);
        KGLImageDecoder decoder;
        ASSERT_EQ(decoder.Initialize(header), 0);
        // The references are given in the order forward, backward, as in the estimate. Swapping
        // them would predict from the noise.
        decoder.SetReferenceImages(&layout, noise.data(), &layout, a.data());
        std::vector<uint8_t> decoded(a.size());
        ASSERT_EQ(QDIDecode(decoder, frame, layout, decoded.data(), qdiDecodeDifference), 0);
        // The floor is higher than the 30 dB of the intra case because the prediction is exact and
        // leaves no difference to code.
        EXPECT_GT(Psnr(a, decoded, 4, 3), 40.0);
    }
}

// 48 x 64 gives four rows of macroblocks, so a decoder set up for eight processors has several
// rows to share out. One frame is decoded both ways, and the pixels must be identical, not merely
// close.
TEST(ImageEncoderLossy, KeyFrameDecodesAlikeSeriallyAndInParallel)
{
    const std::vector<uint8_t> picture = PhotoLike(48, 64, 9);
    const QDIImageInfo header = LossyHeader(48, 64, qdiTransformDct, qdiSampling411, KovaraGL::formatRGB, 32);
    KGLImageEncoder encoder;
    ASSERT_EQ(encoder.Initialize(header), 0);
    const KovaraGL::KGLImageInfo layout = QDIDestination(48, 64, KovaraGL::formatRGB, 32);
    const std::vector<uint8_t> frame = QDIEncode(encoder, layout, picture.data(), 0);
    std::vector<uint8_t> results[2];
    for (int i = 0; i < 2; ++i) {
        KGLImageDecoder decoder;
        ASSERT_EQ(InitializeOn(decoder, header, i == 0 ? 1 : 8), 0);
        results[i].assign(picture.size(), 0);
        ASSERT_EQ(QDIDecode(decoder, frame, layout, results[i].data(), 0), 0);
    }
    EXPECT_EQ(results[0], results[1]);
}

} // namespace
