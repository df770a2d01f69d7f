// The previous generation's QDI coder pair on lossy pictures: key frames
// under both transforms and samplings with quality bounds per preset row,
// read-ahead on and off giving the same bytes, the streams crossing with
// the newer coders, difference frames and the decoder's lossy edge cases.
#include "codec/qdi_encoder_presets.h"
#include "codec/qorda_huffman_tree.h"
#include "codec/kernels/qdi_frame_image.h"
#include "tests/support/kovaragl/qdi_test_support.h"
#include "tests/support/legacy/qdi_coding_helpers.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace LegacyQdiTest;

namespace {

struct Size2
{
    int32_t w, h;
};

struct LossyDepth
{
    const char *name;
    uint32_t format;
    uint32_t bitsPerPixel;
    int32_t compared;
};

const LossyDepth kLossyDepths[] = {
    {"grey", 2, 8, 1}, {"24", 1, 24, 3}, {"32", 1, 32, 3}, {"32 alpha", 0x04000001, 32, 4}};

// A picture decoded by a decoder of its own.
struct Decoded
{
    NSLResult result;
    Picture picture;
};

Decoded DecodeFresh(const QDIImageInfo &info, const Bytes &stream, const LossyDepth &depth, int32_t w, int32_t h,
                    uint32_t flags = 0)
{
    Decoded out{1, Picture(depth.format, w, h, depth.bitsPerPixel)};
    QordaDecoder decoder;
    EXPECT_EQ(0, decoder.Prepare(MakeHeader(info)));
    out.result = Decode(decoder, stream, out.picture, flags);
    return out;
}

} // namespace

// Every lossy case runs with the read-ahead thread forced off (one
// processor) and on (four); both runs must decode the same bytes.
class QordaLossyTest : public testing::TestWithParam<int32_t>
{
protected:
    void SetUp() override
    {
        QordaDecoder::OverrideProcessorCount(GetParam());
        DecodeDigest() = 0xCBF29CE484222325ull;
    }
    void TearDown() override
    {
        QordaDecoder::OverrideProcessorCount(-1);
        static std::map<std::string, uint64_t> s_digests;
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        name = name.substr(0, name.find('/'));
        const auto other = s_digests.find(name);
        if (other == s_digests.end())
            s_digests[name] = DecodeDigest();
        else
            EXPECT_EQ(other->second, DecodeDigest()) << "read-ahead on and off decoded different bytes";
    }
};

INSTANTIATE_TEST_SUITE_P(ReadAhead, QordaLossyTest, testing::Values(1, 4));

// Key frames of every preset row, transform, sampling and depth decode
// within the row's PSNR bound (measured once and fixed here), with
// read-ahead on and off giving the same bytes.
TEST_P(QordaLossyTest, KeyFramesMeetThePresetBounds)
{
    // Bounds per preset row (dB) over the smooth test picture.
    const double kBound[kQDIEncoderPresetCount] = {32.5, 30.5, 30, 31.5, 31, 21.5, 21.5};
    const Size2 sizes[] = {{64, 64}, {33, -31}, {24, 20}};
    for (int32_t row = 0; row < kQDIEncoderPresetCount; ++row)
        for (uint32_t transformation : {qdiTransformDct, qdiTransformLot})
            for (uint32_t sampling : {qdiSampling444, qdiSampling411})
                for (const LossyDepth &depth : kLossyDepths)
                    for (const Size2 &size : sizes)
                    {
                        const QDIImageInfo info =
                            LossyInfo(transformation, sampling, depth.format, size.w, size.h, depth.bitsPerPixel);
                        const int32_t h = std::abs(size.h);
                        Picture source(depth.format, size.w, h, depth.bitsPerPixel);
                        FillSmooth(source, depth.bitsPerPixel == 32 ? 4 : depth.bitsPerPixel / 8);
                        QordaEncoder encoder;
                        QordaEncoder::CODING_PARAMS params;
                        ASSERT_TRUE(QordaEncoder::GetPresetParameters(row, params));
                        encoder.SetParameters(params);
                        ASSERT_EQ(0, encoder.Prepare(MakeHeader(info)));
                        Bytes stream;
                        ASSERT_EQ(0, Encode(encoder, source, 0, stream));
                        Decoded decoded = DecodeFresh(info, stream, depth, size.w, h);
                        ASSERT_EQ(0, decoded.result);
                        const Difference d = Compare(source, decoded.picture, depth.compared);
                        EXPECT_GE(d.psnr, kBound[row])
                            << "row " << row << " transformation " << transformation << " sampling " << std::hex
                            << sampling << std::dec << " " << depth.name << " " << size.w << "x" << size.h;
                        EXPECT_TRUE(decoded.picture.GuardsIntact());
                    }
}

namespace {

// A lossy stream written by hand: quantisation bytes 0, scale codes 0, the
// given modes and vectors (absolute; coded here as the decoder expects)
// and all coefficients zero, so a difference frame decodes to its
// prediction exactly.
Bytes CraftLossy(uint32_t b0, uint32_t b1, uint32_t b2, uint32_t macroblocks, uint32_t coefficientBytes,
                 std::vector<int8_t> modes = {}, std::vector<int8_t> vectors = {}, int32_t mapAcross = 0)
{
    MemoryEncodeContext context;
    context.PutBits((b0 << 24) | (b1 << 16) | (b2 << 8) | 8, 32);
    context.PutBits(0, 1);
    QordaHuffmanTree tree;
    tree.Initialize();
    context.PrepareHuffmanTrees(0);
    for (int i = 0; i < 128; ++i)
        context.PutHuffmanCode(&tree, 0);
    const std::vector<int8_t> scales(2 * macroblocks, 0);
    context.EncodeGammaCodeBytes(scales.data(), static_cast<uint32_t>(scales.size()));
    if (b1 & 1)
    {
        QordaEncoder::CodeVectorDifferences(vectors.data(), mapAcross, static_cast<int32_t>(modes.size()) / mapAcross);
        context.EncodeGammaCodeBytes(modes.data(), static_cast<uint32_t>(modes.size()));
        context.EncodeGammaCodeBytes(vectors.data(), static_cast<uint32_t>(vectors.size()));
    }
    const Bytes zero(coefficientBytes, 0);
    context.EncodeSymbols(zero.data(), coefficientBytes);
    context.Finish();
    return context.m_data;
}

Bytes EncodeWith(const QDIImageInfo &info, const Picture &source, uint32_t flags = 0,
                 const QordaEncoder::CODING_PARAMS *params = nullptr, float *scale = nullptr)
{
    QordaEncoder encoder;
    if (params != nullptr)
        encoder.SetParameters(*params);
    EXPECT_EQ(0, encoder.Prepare(MakeHeader(info)));
    Bytes stream;
    EXPECT_EQ(0, Encode(encoder, source, flags, stream));
    if (scale != nullptr)
        *scale = encoder.GetLastScale();
    return stream;
}

} // namespace

// Lossy key frames cross-decode with the newer coders in both directions
// within a mean difference measured once (the chroma upsampling and the
// integer transforms round differently), lapped 4:4:4 frames included: both
// generations place their blocks one macroblock back.
TEST_P(QordaLossyTest, KeyFramesCrossDecodeWithTheNewerCoders)
{
    for (uint32_t transformation : {qdiTransformDct, qdiTransformLot})
        for (uint32_t sampling : {qdiSampling444, qdiSampling411})
            for (const LossyDepth &depth : kLossyDepths)
            {
                SCOPED_TRACE(testing::Message() << transformation << " " << std::hex << sampling << " " << depth.name);
                const QDIImageInfo info = LossyInfo(transformation, sampling, depth.format, 48, 40, depth.bitsPerPixel);
                Picture source(depth.format, 48, 40, depth.bitsPerPixel);
                FillSmooth(source, depth.bitsPerPixel == 32 ? 4 : depth.bitsPerPixel / 8);
                const KovaraGL::KGLImageInfo newerInfo = NewerLayout(source);

                // The legacy stream through both decoders.
                const Bytes legacy = EncodeWith(info, source);
                Picture own(depth.format, 48, 40, depth.bitsPerPixel), other(depth.format, 48, 40, depth.bitsPerPixel);
                QordaDecoder decoder;
                ASSERT_EQ(0, decoder.Prepare(MakeHeader(info)));
                ASSERT_EQ(0, Decode(decoder, legacy, own, 0));
                {
                    Qorda::KGLImageDecoder newer;
                    ASSERT_EQ(0, newer.Initialize(info));
                    ASSERT_EQ(0, QDIDecode(newer, legacy, newerInfo, other.view.pixels, 0));
                }
                EXPECT_LE(Compare(own, other, depth.compared).mean, 3.0);

                // The newer encoder's stream through both decoders.
                Qorda::KGLImageEncoder newerEncoder;
                ASSERT_EQ(0, newerEncoder.Initialize(info));
                const Bytes newerStream = QDIEncode(newerEncoder, newerInfo, source.view.pixels, 0);
                Picture ownOfNewer(depth.format, 48, 40, depth.bitsPerPixel);
                Picture otherOfNewer(depth.format, 48, 40, depth.bitsPerPixel);
                ASSERT_EQ(0, decoder.Prepare(MakeHeader(info)));
                ASSERT_EQ(0, Decode(decoder, newerStream, ownOfNewer, 0));
                {
                    Qorda::KGLImageDecoder newer;
                    ASSERT_EQ(0, newer.Initialize(info));
                    ASSERT_EQ(0, QDIDecode(newer, newerStream, newerInfo, otherOfNewer.view.pixels, 0));
                }
                EXPECT_LE(Compare(ownOfNewer, otherOfNewer, depth.compared).mean, 3.0);
            }
}

// The stream's head: a first byte other than 40 fails; a third byte of 1
// under a LOT header decodes with the DCT; a difference frame under a LOT
// header is coded with the DCT and says so.
TEST_P(QordaLossyTest, StreamHeadSelectsTheTransform)
{
    const QDIImageInfo dct = LossyInfo(qdiTransformDct, qdiSampling444, 2, 32, 32, 8);
    const QDIImageInfo lot = LossyInfo(qdiTransformLot, qdiSampling444, 2, 32, 32, 8);
    const LossyDepth grey = kLossyDepths[0];
    QordaDecoder decoder;
    ASSERT_EQ(0, decoder.Prepare(MakeHeader(dct)));
    Picture out(2, 32, 32, 8);
    EXPECT_EQ(1, Decode(decoder, CraftLossy(41, 0, 1, 4, 4 * 256), out, 0));
    EXPECT_EQ(0, Decode(decoder, CraftLossy(40, 0, 1, 4, 4 * 256), out, 0));

    Picture source(2, 32, 32, 8);
    FillSmooth(source, 1);
    const Bytes stream = EncodeWith(dct, source);
    ASSERT_EQ(1, stream[2]);
    const Decoded underDct = DecodeFresh(dct, stream, grey, 32, 32);
    const Decoded underLot = DecodeFresh(lot, stream, grey, 32, 32);
    ASSERT_EQ(0, underLot.result);
    EXPECT_EQ(underDct.picture.storage, underLot.picture.storage);
    // The LOT header's own transformation comes back for the next picture.
    QordaDecoder lotDecoder;
    ASSERT_EQ(0, lotDecoder.Prepare(MakeHeader(lot)));
    Picture first(2, 32, 32, 8), second(2, 32, 32, 8);
    ASSERT_EQ(0, Decode(lotDecoder, stream, first, 0));
    ASSERT_EQ(0, Decode(lotDecoder, EncodeWith(lot, source), second, 0));
    EXPECT_GE(Compare(source, second, 1).psnr, 35.0);

    // A difference frame under the LOT header: DCT, b2 = 1.
    Picture colour(1, 32, 32, 32), reference(1, 32, 32, 32);
    FillSmooth(colour, 3, 1, 0);
    FillSmooth(reference, 3);
    const QDIImageInfo lotColour = LossyInfo(qdiTransformLot, qdiSampling444, 1, 32, 32, 32);
    QordaEncoder encoder;
    ASSERT_EQ(0, encoder.Prepare(MakeHeader(lotColour)));
    int32_t peak = 0;
    ASSERT_EQ(0, encoder.AnalyzeMotion(&colour.view, &reference.view, &peak, nullptr));
    Bytes difference;
    ASSERT_EQ(0, Encode(encoder, colour, QordaEncoder::ENCODE_DIFFERENCE, difference));
    EXPECT_EQ(40, difference[0]);
    EXPECT_EQ(1, difference[1] & 1);
    EXPECT_EQ(1, difference[2]);
}

// Rate control: equal bounds do nothing; a picture far above the upper
// bound is requantised once at the smallest scale; an all-black picture
// (the smallest first-pass size) takes the largest scale and stays black.
TEST_P(QordaLossyTest, RateControlScalesOnce)
{
    const QDIImageInfo info = LossyInfo(qdiTransformDct, qdiSampling444, 1, 64, 64, 24);
    Picture noise(1, 64, 64, 24);
    Fill(noise, kNoise, 3);
    QordaEncoder::CODING_PARAMS params;
    QordaEncoder::GetDefaultParameters(params);
    float scale = 0;
    params.m_nMinBytes = params.m_nMaxBytes = 100;
    const Bytes equal = EncodeWith(info, noise, 0, &params, &scale);
    EXPECT_EQ(1.0f, scale);
    QordaEncoder::GetDefaultParameters(params);
    EXPECT_EQ(EncodeWith(info, noise, 0, &params), equal);

    params.m_nMinBytes = 10;
    params.m_nMaxBytes = 20;
    const Bytes small = EncodeWith(info, noise, 0, &params, &scale);
    EXPECT_EQ(0.125f, scale);
    EXPECT_LT(small.size(), equal.size());

    Picture black(1, 64, 64, 24);
    params.m_nMinBytes = 100000;
    params.m_nMaxBytes = 200000;
    const Bytes dark = EncodeWith(info, black, 0, &params, &scale);
    EXPECT_EQ(32.0f, scale);
    QordaDecoder decoder;
    ASSERT_EQ(0, decoder.Prepare(MakeHeader(info)));
    Picture out(1, 64, 64, 24);
    Fill(out, kFlat, 3);
    ASSERT_EQ(0, Decode(decoder, dark, out, 0));
    EXPECT_TRUE(SamePixels(out, black, 3));
}

namespace {

// Runs AnalyzeMotion and the difference frame through the pair: the
// decoded frame, with the modes the analysis chose.
struct DifferenceRun
{
    NSLResult result;
    Picture decoded;
    std::vector<int8_t> modes;
};

DifferenceRun RunDifference(uint32_t bitsPerPixel, const Picture &current, const Picture &first, const Picture *second,
                            uint32_t decodeFlags, const NGL_IMAGE_INFO *smoothing = nullptr)
{
    const QDIImageInfo info =
        LossyInfo(qdiTransformDct, qdiSampling444, 1, current.view.width, current.view.height, bitsPerPixel);
    QordaEncoder encoder;
    EXPECT_EQ(0, encoder.Prepare(MakeHeader(info)));
    Picture difference(current);
    int32_t peak = 0;
    EXPECT_EQ(0,
              encoder.AnalyzeMotion(&difference.view, &first.view, &peak, second != nullptr ? &second->view : nullptr));
    DifferenceRun run{1, Picture(1, current.view.width, current.view.height, bitsPerPixel), {}};
    run.modes.assign(encoder.GetModes(), encoder.GetModes() + encoder.GetMotionBlocks());
    Bytes stream;
    EXPECT_EQ(0, Encode(encoder, difference, QordaEncoder::ENCODE_DIFFERENCE, stream));
    EXPECT_EQ(0, encoder.GetMotionBlocks()) << "the frame consumes its motion data";
    QordaDecoder decoder;
    EXPECT_EQ(0, decoder.Prepare(MakeHeader(info)));
    decoder.SetReferenceImages(&first.view, second != nullptr ? &second->view : nullptr);
    decoder.SetSmoothingTarget(smoothing);
    run.result = Decode(decoder, stream, run.decoded, QordaDecoder::DECODE_DIFFERENCE | decodeFlags);
    return run;
}

bool HasMode(const std::vector<int8_t> &modes, int8_t mode)
{
    return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

} // namespace

// Difference frames against one and two references reach the frame within
// a bound measured once, using modes 1, 2 and -1, under each decode flag.
TEST_P(QordaLossyTest, DifferenceFramesRebuildTheFrame)
{
    for (uint32_t bpp : {24u, 32u})
    {
        SCOPED_TRACE(bpp);
        Picture current(1, 64, 48, bpp), first(1, 64, 48, bpp), second(1, 64, 48, bpp);
        FillSmooth(current, 3);
        FillSmooth(first, 3, 3, -5);
        for (uint32_t flags : {0u, 0x100u, 0x300u, 0x400u})
        {
            const DifferenceRun one = RunDifference(bpp, current, first, nullptr, flags);
            ASSERT_EQ(0, one.result);
            EXPECT_TRUE(HasMode(one.modes, 1));
            EXPECT_GE(Compare(current, one.decoded, 3).psnr, 34.0) << flags;
            EXPECT_TRUE(one.decoded.GuardsIntact());
        }
        // Two references: one a pixel to each side in the top half (their
        // average predicts best), the second exact in the bottom half.
        FillSmooth(first, 3, 1, 0);
        FillSmooth(second, 3, -1, 0);
        for (int32_t y = 24; y < 48; ++y)
            std::memcpy(second.Row(y), current.Row(y), 64 * bpp / 8);
        const DifferenceRun two = RunDifference(bpp, current, first, &second, 0);
        ASSERT_EQ(0, two.result);
        EXPECT_TRUE(HasMode(two.modes, 2));
        EXPECT_TRUE(HasMode(two.modes, -1));
        EXPECT_GE(Compare(current, two.decoded, 3).psnr, 34.0);

        // 0x800 smooths the frame into the target, whatever the stream says.
        Picture target(1, 64, 48, 32);
        const DifferenceRun smoothed = RunDifference(bpp, current, first, &second, 0x800, &target.view);
        ASSERT_EQ(0, smoothed.result);
        if (bpp == 32)
        {
            Picture expected(1, 64, 48, 32);
            qdiSmoothImage(&expected.view, &smoothed.decoded.view, nullptr);
            EXPECT_EQ(expected.storage, target.storage);
        }
    }
}

// A motion vector is checked against the reference it addresses: a 32 x 32
// reference under a 64 x 64 frame, vectors reaching its far edge, and
// blocks wholly beyond it.  Out of range a block predicts from its own
// position in whole pixels, or from nothing when that too lies outside.
TEST_P(QordaLossyTest, MotionVectorsStayInsideTheirReference)
{
    const QDIImageInfo info = LossyInfo(qdiTransformDct, qdiSampling444, 1, 64, 64, 32);
    Picture reference(1, 32, 32, 32);
    Fill(reference, kNoise, 4, 9);
    const int32_t across = 4;
    std::vector<int8_t> modes(16, 1), vectors(64, 0);
    auto set = [&](int32_t c, int32_t r, int8_t x, int8_t y) {
        vectors[(r * across + c) * 4] = x;
        vectors[(r * across + c) * 4 + 1] = y;
    };
    set(0, 0, 16, 0);  // (8, 0): inside
    set(1, 0, 30, 0);  // (31, 0): past the right edge
    set(1, 1, 1, 0);   // half a pixel at the right edge: needs column 32
    set(0, 1, 16, 16); // (8, 24): past the bottom edge
    set(2, 0, -2, 0);  // (31, 0) from a block beyond the reference
    {
        QordaDecoder decoder;
        ASSERT_EQ(0, decoder.Prepare(MakeHeader(info)));
        decoder.SetReferenceImages(&reference.view, nullptr);
        Picture out(1, 64, 64, 32);
        Fill(out, kFlat, 4);
        const Bytes stream = CraftLossy(40, 1, 1, 16, 16 * 12 * 64, modes, vectors, across);
        ASSERT_EQ(0, Decode(decoder, stream, out, QordaDecoder::DECODE_DIFFERENCE | QordaDecoder::DECODE_NO_SMOOTHING));
        EXPECT_TRUE(out.GuardsIntact());
        for (int32_t y = 0; y < 64; ++y)
            for (int32_t x = 0; x < 64; ++x)
            {
                int32_t sx = x, sy = y;
                if (x < 16 && y < 16)
                    sx = x + 8;
                const bool inside = sx < 32 && sy < 32;
                for (int32_t k = 0; k < 3; ++k)
                {
                    const uint8_t expected = inside ? reference.Row(sy)[sx * 4 + k] : 0;
                    ASSERT_EQ(expected, out.Row(y)[x * 4 + k]) << x << "," << y;
                }
            }
    }
}

// A destination 8 pixels narrower and 8 lines shorter than the header, or
// 8 larger, gets exactly the part both have; nothing outside is touched.
TEST_P(QordaLossyTest, DestinationsOfAnotherSizeGetTheCommonPart)
{
    struct Case
    {
        QDIImageInfo info;
        uint32_t format, bpp;
    };
    const Case cases[] = {
        {LossyInfo(qdiTransformDct, qdiSampling411, 1, 64, 64, 32), 1, 32},
        {LossyInfo(qdiTransformLot, qdiSampling444, 2, 64, -64, 8), 2, 8},
        {LosslessInfo(0x00020200, -4, 1, 64, 64, 24, 4), 1, 24},
        {LosslessInfo(0x00020100, -1, 0x04000001, 64, -64, 32, 3), 0x04000001, 32},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.info.transformation);
        Picture source(c.format, 64, 64, c.bpp);
        Fill(source, kGradient, c.bpp / 8);
        const Bytes stream = EncodeWith(c.info, source);
        QordaDecoder decoder;
        ASSERT_EQ(0, decoder.Prepare(MakeHeader(c.info)));
        Picture whole(c.format, 64, 64, c.bpp);
        ASSERT_EQ(0, Decode(decoder, stream, whole, 0));
        // Picture line l lands on line l, or from the last line up when
        // the header's height is negative.
        const bool flipped = c.info.height < 0;
        const int32_t bytes = static_cast<int32_t>(c.bpp / 8);
        for (int32_t size : {56, 72})
        {
            Picture part(c.format, size, size, c.bpp);
            ASSERT_EQ(0, Decode(decoder, stream, part, 0));
            EXPECT_TRUE(part.GuardsIntact()) << size;
            const int32_t common = std::min(size, 64);
            for (int32_t l = 0; l < size; ++l)
            {
                const uint8_t *line = part.Row(flipped ? size - 1 - l : l);
                if (l < common)
                {
                    ASSERT_EQ(0, std::memcmp(line, whole.Row(flipped ? 63 - l : l), common * bytes))
                        << size << " line " << l;
                }
                for (int32_t x = l < common ? common : 0; x < size; ++x)
                    ASSERT_EQ(0, line[x * bytes]) << "outside the picture at " << x << ", line " << l;
            }
        }
        // A side-by-side flag whose pitch holds only one width writes one.
        Picture single(c.format | NGL_FORMAT_FLAG_SIDE_BY_SIDE, 40, 40, c.bpp);
        ASSERT_EQ(0, Decode(decoder, stream, single, 0));
        EXPECT_TRUE(single.GuardsIntact());
        Picture pair(c.format | NGL_FORMAT_FLAG_SIDE_BY_SIDE, 32, 64, c.bpp, 32 * c.bpp / 8);
        ASSERT_EQ(0, Decode(decoder, stream, pair, 0));
        EXPECT_TRUE(pair.GuardsIntact());
        for (int32_t y = 0; y < 64; ++y)
            ASSERT_EQ(0, std::memcmp(pair.Row(y), whole.Row(y), 64 * bytes)) << "side by side, line " << y;
    }
}

// AnalyzeMotion reads the second reference as it reads the first: one of
// another size or depth is refused, the current frame untouched.
TEST_P(QordaLossyTest, AnalyzeMotionRefusesMismatchedReferences)
{
    const QDIImageInfo info = LossyInfo(qdiTransformDct, qdiSampling444, 1, 64, 48, 32);
    QordaEncoder encoder;
    ASSERT_EQ(0, encoder.Prepare(MakeHeader(info)));
    Picture current(1, 64, 48, 32), first(1, 64, 48, 32);
    FillSmooth(current, 3);
    FillSmooth(first, 3, 2, 1);
    const Picture before(current);
    int32_t peak = 0;
    Picture smaller(1, 32, 32, 32), shallower(1, 64, 48, 24), shorter(1, 64, 47, 32);
    for (const Picture *second : {&smaller, &shallower, &shorter})
    {
        EXPECT_EQ(1, encoder.AnalyzeMotion(&current.view, &first.view, &peak, &second->view));
        EXPECT_EQ(before.storage, current.storage);
    }
    EXPECT_EQ(1, encoder.AnalyzeMotion(&current.view, &smaller.view, &peak, nullptr));
    EXPECT_EQ(0, encoder.AnalyzeMotion(&current.view, &first.view, &peak, &first.view));
}
