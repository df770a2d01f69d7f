// The previous generation's QDI coder pair on lossless pictures: exact round
// trips over every coder, depth and search flag, the streams crossing with
// the newer coders, and the decoder's edge cases and refusals.
#include "codec/qorda_huffman_tree.h"
#include "tests/support/kovaragl/qdi_test_support.h"
#include "tests/support/legacy/qdi_coding_helpers.h"

#include <gtest/gtest.h>

using namespace LegacyQdiTest;

namespace {

struct Depth
{
    const char *name;
    uint32_t format;
    uint32_t bitsPerPixel;
    int32_t compared; // bytes of a pixel the round trip must keep
};

const Depth kDepths[] = {
    {"grey", 2, 8, 1}, {"palette", 1, 8, 1}, {"555", 1, 16, 2},
    {"24", 1, 24, 3},  {"32", 1, 32, 3},     {"32 alpha", 0x04000001, 32, 4},
};

struct Size
{
    int32_t width, height;
};

const Size kSizes[] = {{1, 1}, {15, 17}, {16, 16}, {33, 31}, {64, 64}, {257, 3}};

// The source's pixels for a depth: 5-5-5 words keep bit 15 clear.
Picture Source(const Depth &depth, Size size, Pattern pattern, uint32_t seed)
{
    Picture p(depth.format, size.width, size.height, depth.bitsPerPixel);
    Fill(p, pattern, depth.bitsPerPixel == 32 ? 4 : static_cast<int32_t>(depth.bitsPerPixel / 8), seed);
    if (depth.bitsPerPixel == 16)
        for (int32_t y = 0; y < size.height; ++y)
            for (int32_t x = 0; x < size.width; ++x)
                p.Row(y)[2 * x + 1] &= 0x7F;
    return p;
}

int NewerDecode(const QDIImageInfo &info, const Bytes &stream, Picture &out)
{
    Qorda::KGLImageDecoder decoder;
    if (decoder.Initialize(info) != 0)
        return -1;
    return QDIDecode(decoder, stream, NewerLayout(out), out.view.pixels, 0);
}

int NewerEncode(const QDIImageInfo &info, const Picture &source, Bytes &stream)
{
    Qorda::KGLImageEncoder encoder;
    if (encoder.Initialize(info) != 0)
        return -1;
    int result = 1;
    stream = QDIEncode(encoder, NewerLayout(source), source.view.pixels, 0, &result);
    return result;
}

struct Coder
{
    uint32_t version;
    int32_t architecture;
};

const Coder kCoders[] = {{0x00020100, -1}, {0x00020200, -1}, {0x00020200, -4}, {0x00020200, -16}};

} // namespace

// Every coder, depth, size, height sign and search flag gives back the
// source's bytes, and the newer decoder reads the same stream to them too.
TEST(QordaLosslessTest, RoundTripsExactlyAndCrossesToTheNewerDecoder)
{
    const uint32_t kFlags[] = {0, 0x10, 0x20, 0x30};
    int32_t n = 0;
    for (const Coder &coder : kCoders)
        for (const Depth &depth : kDepths)
            for (const Size &size : kSizes)
                for (int32_t sign : {1, -1})
                {
                    const uint32_t flags = kFlags[n % 4];
                    const uint32_t degree = 1 + n % 5;
                    const Pattern pattern = static_cast<Pattern>(n % 4);
                    ++n;
                    const QDIImageInfo info = LosslessInfo(coder.version, coder.architecture, depth.format, size.width,
                                                           sign * size.height, depth.bitsPerPixel, degree);
                    SCOPED_TRACE(testing::Message()
                                 << depth.name << " " << size.width << "x" << sign * size.height << " arch "
                                 << coder.architecture << " version " << std::hex << coder.version << " flags " << flags
                                 << std::dec << " degree " << degree);
                    const Picture source = Source(depth, size, pattern, n);
                    QordaEncoder encoder;
                    ASSERT_EQ(0, encoder.Prepare(MakeHeader(info)));
                    Bytes stream;
                    ASSERT_EQ(0, Encode(encoder, source, flags, stream));
                    QordaDecoder decoder;
                    ASSERT_EQ(0, decoder.Prepare(MakeHeader(info)));
                    Picture decoded(depth.format, size.width, size.height, depth.bitsPerPixel);
                    ASSERT_EQ(0, Decode(decoder, stream, decoded, 0));
                    EXPECT_TRUE(SamePixels(source, decoded, depth.compared));
                    EXPECT_TRUE(decoded.GuardsIntact());

                    Picture newer(depth.format, size.width, size.height, depth.bitsPerPixel);
                    ASSERT_EQ(0, NewerDecode(info, stream, newer));
                    EXPECT_TRUE(SamePixels(source, newer, depth.compared));
                }
}

// The newer encoder's lossless streams decode here to the same bytes.
TEST(QordaLosslessTest, DecodesTheNewerEncodersStreams)
{
    int32_t n = 0;
    for (const Coder &coder : kCoders)
        for (const Depth &depth : kDepths)
            for (const Size &size : {Size{33, 31}, Size{64, 64}})
            {
                const QDIImageInfo info = LosslessInfo(coder.version, coder.architecture, depth.format, size.width,
                                                       size.height, depth.bitsPerPixel, 2 + n % 3);
                SCOPED_TRACE(testing::Message() << depth.name << " arch " << coder.architecture);
                const Picture source = Source(depth, size, static_cast<Pattern>(n % 4), n);
                ++n;
                Bytes stream;
                ASSERT_EQ(0, NewerEncode(info, source, stream));
                QordaDecoder decoder;
                ASSERT_EQ(0, decoder.Prepare(MakeHeader(info)));
                Picture decoded(depth.format, size.width, size.height, depth.bitsPerPixel);
                ASSERT_EQ(0, Decode(decoder, stream, decoded, 0));
                EXPECT_TRUE(SamePixels(source, decoded, depth.compared));
            }
}

// Headers the decoder must refuse before it sizes anything: blocking
// degrees outside 1 to 8 (a degree of 16 would ask for C x 2^32 bytes, 31
// shifts past the word), a height that makes the block table too large, an
// unknown version or coder, and version 0x00020100 with an adaptive coder.
TEST(QordaLosslessTest, PrepareRefusesHeadersItCannotHold)
{
    struct Case
    {
        const char *name;
        QDIImageInfo info;
    };
    QDIImageInfo huge = LosslessInfo(0x00020100, -1, 1, 1, -(1 << 30), 24, 1);
    QDIImageInfo version = LosslessInfo(0x00020300, -1, 1, 16, 16, 24);
    QDIImageInfo coder = LosslessInfo(0x00020200, -2, 1, 16, 16, 24);
    QDIImageInfo format = LosslessInfo(0x00020200, -1, 3, 16, 16, 24);
    QDIImageInfo lossy = LossyInfo(qdiTransformDct, 0x00040202, 1, 16, 16, 24);
    const Case cases[] = {
        {"degree 0", LosslessInfo(0x00020200, -1, 1, 16, 16, 24, 0)},
        {"degree 9", LosslessInfo(0x00020200, -1, 1, 16, 16, 24, 9)},
        {"degree 16", LosslessInfo(0x00020200, -1, 1, 16, 16, 24, 16)},
        {"degree 31", LosslessInfo(0x00020200, -1, 1, 16, 16, 24, 31)},
        {"width 1, height -2^30", huge},
        {"version", version},
        {"coder", coder},
        {"format", format},
        {"Huffman under 0x00020100", LosslessInfo(0x00020100, -4, 1, 16, 16, 24)},
        {"arithmetic under 0x00020100", LosslessInfo(0x00020100, -16, 1, 16, 16, 24)},
        {"sampling", lossy},
    };
    for (const Case &c : cases)
    {
        QordaDecoder decoder;
        EXPECT_EQ(1, decoder.Prepare(MakeHeader(c.info))) << c.name;
        QordaEncoder encoder;
        EXPECT_EQ(1, encoder.Prepare(MakeHeader(c.info))) << c.name;
        // A refused header leaves nothing to decode with.
        Picture out(1, 16, 16, 24);
        MemoryDecodeContext context;
        context.SetPacket(Bytes(64, 0));
        EXPECT_EQ(1, decoder.DecodeTo(&out.view, &context, 0)) << c.name;
    }
    // The encoder's lossy streams are gamma-coded only.
    QDIImageInfo adaptive = LossyInfo(qdiTransformDct, qdiSampling444, 1, 16, 16, 24);
    adaptive.architecture = -4;
    QordaEncoder encoder;
    EXPECT_EQ(1, encoder.Prepare(MakeHeader(adaptive)));
    QordaDecoder decoder;
    EXPECT_EQ(0, decoder.Prepare(MakeHeader(adaptive)));
}

// Thumbnail decoding of a 64 x 64 picture in 8 x 8 blocks writes each
// block's top-left pixel into an 8 x 8 destination.
TEST(QordaLosslessTest, ThumbnailTakesEachBlocksTopLeftPixel)
{
    for (int32_t architecture : {-1, -4})
    {
        const QDIImageInfo info = LosslessInfo(0x00020200, architecture, 1, 64, 64, 24, 3);
        Picture source(1, 64, 64, 24);
        Fill(source, kNoise, 3, 5);
        QordaEncoder encoder;
        ASSERT_EQ(0, encoder.Prepare(MakeHeader(info)));
        Bytes stream;
        ASSERT_EQ(0, Encode(encoder, source, 0, stream));
        QordaDecoder decoder;
        ASSERT_EQ(0, decoder.Prepare(MakeHeader(info)));
        Picture thumbnail(1, 8, 8, 24);
        ASSERT_EQ(0, Decode(decoder, stream, thumbnail, QordaDecoder::DECODE_THUMBNAIL));
        EXPECT_TRUE(thumbnail.GuardsIntact());
        for (int32_t y = 0; y < 8; ++y)
            for (int32_t x = 0; x < 8; ++x)
                ASSERT_EQ(0, std::memcmp(thumbnail.Row(y) + 3 * x, source.Row(8 * y) + 24 * x, 3)) << x << "," << y;
    }
}

// A lossless difference frame starts from a copy of its first reference
// (which it then drops) and adds; a second one adds to the destination.
// A reference of another size than the destination is refused.
TEST(QordaLosslessTest, DifferenceFramesAddToTheirReference)
{
    const QDIImageInfo info = LosslessInfo(0x00020200, -16, 1, 33, 31, 32, 3);
    Picture reference(1, 33, 31, 32), delta(1, 33, 31, 32);
    Fill(reference, kGradient, 4);
    Fill(delta, kNoise, 4, 3);
    QordaEncoder encoder;
    ASSERT_EQ(0, encoder.Prepare(MakeHeader(info)));
    Bytes stream;
    ASSERT_EQ(0, Encode(encoder, delta, 0, stream));
    QordaDecoder decoder;
    ASSERT_EQ(0, decoder.Prepare(MakeHeader(info)));
    decoder.SetReferenceImages(&reference.view, nullptr);
    Picture out(1, 33, 31, 32);
    Fill(out, kFlat, 4);
    ASSERT_EQ(0, Decode(decoder, stream, out, QordaDecoder::DECODE_DIFFERENCE));
    for (int32_t round = 1; round <= 2; ++round)
    {
        for (int32_t y = 0; y < 31; ++y)
            for (int32_t x = 0; x < 33 * 4; ++x)
            {
                // The fourth byte is not coded in a picture without alpha.
                const uint8_t expected = x % 4 == 3
                                             ? reference.Row(y)[x]
                                             : static_cast<uint8_t>(reference.Row(y)[x] + round * delta.Row(y)[x]);
                ASSERT_EQ(expected, out.Row(y)[x]) << "round " << round << " at " << x << "," << y;
            }
        ASSERT_EQ(0, Decode(decoder, stream, out, QordaDecoder::DECODE_DIFFERENCE));
    }

    Picture smaller(1, 32, 31, 32);
    Picture target(1, 33, 31, 32);
    decoder.SetReferenceImages(&smaller.view, nullptr);
    EXPECT_EQ(1, Decode(decoder, stream, target, QordaDecoder::DECODE_DIFFERENCE));
    EXPECT_TRUE(target.GuardsIntact());
}

// With 0x30 and the gamma coder every operation code is 0xC0, written as
// four 0 bits after the stream head; without the flags a colourful block
// finds a channel operation.
TEST(QordaLosslessTest, SearchFlagsFixTheOperationCode)
{
    const QDIImageInfo info = LosslessInfo(0x00020100, -1, 1, 16, 16, 24, 4);
    Picture source(1, 16, 16, 24);
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 16; ++x)
        {
            const uint8_t v = static_cast<uint8_t>((x * 37 + y * 11) & 0xFF);
            uint8_t *p = source.Row(y) + 3 * x;
            p[0] = v;
            p[1] = static_cast<uint8_t>(v + 1);
            p[2] = static_cast<uint8_t>(v + 2);
        }
    auto firstCode = [&](uint32_t flags) {
        QordaEncoder encoder;
        EXPECT_EQ(0, encoder.Prepare(MakeHeader(info)));
        Bytes stream;
        EXPECT_EQ(0, Encode(encoder, source, flags, stream));
        EXPECT_EQ(0x01, stream[0]);
        // 32 head bits, one 0 bit, then the four bits of the first code.
        return (stream[4] >> 3) & 0x0F;
    };
    EXPECT_EQ(0, firstCode(0x30));
    EXPECT_NE(0, firstCode(0));
}

namespace {

// Stops at one block and counts the blocks it saw.
class StoppingDecoder : public QordaDecoder
{
public:
    int32_t m_nStopRow = 0, m_nStopColumn = 0, m_nCalls = 0;
    NSLResult NotifyBlockDecoded(int32_t nRow, int32_t nColumn, const void *) override
    {
        ++m_nCalls;
        return nRow == m_nStopRow && nColumn == m_nStopColumn ? 7 : 0;
    }
};

} // namespace

// DecodeTo returns what NotifyBlockDecoded answered, right after the block
// it answered for, in both kinds of stream.
TEST(QordaLosslessTest, NotifyBlockDecodedStopsAfterItsBlock)
{
    const QDIImageInfo infos[] = {LosslessInfo(0x00020200, -4, 1, 40, 40, 24, 3),
                                  LossyInfo(qdiTransformDct, qdiSampling411, 1, 40, 40, 24)};
    const int32_t across[] = {5, 3};
    for (const QDIImageInfo &info : infos)
    {
        const int32_t n = info.IsLossless() ? across[0] : across[1];
        Picture source(1, 40, 40, 24);
        Fill(source, kText, 3);
        QordaEncoder encoder;
        ASSERT_EQ(0, encoder.Prepare(MakeHeader(info)));
        Bytes stream;
        ASSERT_EQ(0, Encode(encoder, source, 0, stream));
        // Lossy streams stop the same with the read-ahead thread running.
        for (int32_t processors : {1, 4})
        {
            QordaDecoder::OverrideProcessorCount(processors);
            StoppingDecoder decoder;
            ASSERT_EQ(0, decoder.Prepare(MakeHeader(info)));
            decoder.m_nStopRow = 1;
            decoder.m_nStopColumn = 1;
            Picture out(1, 40, 40, 24);
            EXPECT_EQ(7, Decode(decoder, stream, out, 0));
            EXPECT_EQ(n + 2, decoder.m_nCalls);
        }
        QordaDecoder::OverrideProcessorCount(-1);
    }
}

// A stream that announces an operation-code table (which this encoder
// never writes) is read with it: codes for every block first, then the
// blocks, under the gamma and the Huffman coder.
TEST(QordaLosslessTest, ReadsAnOperationCodeTable)
{
    Picture source(1, 16, 16, 24);
    Fill(source, kNoise, 3, 11);
    for (int32_t architecture : {-1, -4})
    {
        SCOPED_TRACE(architecture);
        const QDIImageInfo info = LosslessInfo(0x00020200, architecture, 1, 16, 16, 24, 3);
        MemoryEncodeContext context;
        context.PutBits(architecture == -1 ? 0x01000100u : 0x08000108u, 32);
        QordaHuffmanTree tree;
        tree.Initialize();
        if (architecture == -4)
        {
            ASSERT_EQ(0, context.PrepareHuffmanTrees(1));
        }
        // Code 0xC0 (both running sums) for the four blocks; the gamma
        // coder writes four 0 bits each.
        for (int32_t i = 0; i < 4; ++i)
        {
            if (architecture == -1)
                context.PutBits(0, 4);
            else
                context.PutHuffmanCode(&tree, 0xC0);
        }
        context.PutBits(0, 1);
        if (architecture == -1)
        {
            context.PrepareGammaCode();
        }
        else
        {
            ASSERT_EQ(0, context.PrepareHuffmanTrees(1));
        }
        // The blocks as plain planes after both difference steps, in one
        // run of symbols (a table's gamma runs go on across blocks).
        Bytes all;
        uint8_t line[2][3][8] = {};
        for (int32_t by = 0; by < 2; ++by)
        {
            uint8_t left[3][8] = {};
            for (int32_t bx = 0; bx < 2; ++bx)
            {
                uint8_t symbols[3 * 64];
                for (int32_t p = 0; p < 3; ++p)
                    for (int32_t y = 0; y < 8; ++y)
                        for (int32_t x = 0; x < 8; ++x)
                        {
                            const auto at = [&](int32_t yy, int32_t xx) {
                                return source.Row(8 * by + yy)[3 * (8 * bx + xx) + p];
                            };
                            const uint8_t above = y > 0 ? at(y - 1, x) : line[bx][p][x];
                            const uint8_t vertical = static_cast<uint8_t>(at(y, x) - above);
                            const uint8_t leftValue =
                                x > 0 ? static_cast<uint8_t>(at(y, x - 1) -
                                                             (y > 0 ? at(y - 1, x - 1) : line[bx][p][x - 1]))
                                      : left[p][y];
                            symbols[p * 64 + y * 8 + x] = static_cast<uint8_t>(vertical - leftValue);
                        }
                for (int32_t p = 0; p < 3; ++p)
                    for (int32_t y = 0; y < 8; ++y)
                        left[p][y] = static_cast<uint8_t>(
                            source.Row(8 * by + y)[3 * (8 * bx + 7) + p] -
                            (y > 0 ? source.Row(8 * by + y - 1)[3 * (8 * bx + 7) + p] : line[bx][p][7]));
                for (int32_t p = 0; p < 3; ++p)
                    for (int32_t x = 0; x < 8; ++x)
                        line[bx][p][x] = source.Row(8 * by + 7)[3 * (8 * bx + x) + p];
                all.insert(all.end(), symbols, symbols + sizeof(symbols));
            }
        }
        ASSERT_EQ(all.size(), context.EncodeBytes(all.data(), static_cast<uint32_t>(all.size())));
        ASSERT_EQ(0, context.Finish());
        QordaDecoder decoder;
        ASSERT_EQ(0, decoder.Prepare(MakeHeader(info)));
        Picture decoded(1, 16, 16, 24);
        ASSERT_EQ(0, Decode(decoder, context.m_data, decoded, 0));
        EXPECT_TRUE(SamePixels(source, decoded, 3));
    }
}
