// The previous generation's QDI coder pair on lossless pictures: exact round
// trips over every coder, depth and search flag, the streams crossing with
// the newer coders, and the decoder's edge cases and refusals.
#include "codec/kgl_bit_stream.h"
#include "common/kovara/ksys_stream.h"
#include "common/kovaragl/kgl_image_decoder.h"
#include "common/kovaragl/kgl_image_encoder.h"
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
    {"grey", 2, 8, 1},         {"palette", 1, 8, 1}, {"555", 1, 16, 2},
    {"24", 1, 24, 3},          {"32", 1, 32, 3},     {"32 alpha", 0x04000001, 32, 4},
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

class BytesIn : public KSystem::KInputStream
{
public:
    explicit BytesIn(const Bytes &data) : m_data(data) {}
    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(nBytes, m_data.size() - m_position));
        std::memcpy(pBuffer, m_data.data() + m_position, n);
        m_position += n;
        return n;
    }

private:
    const Bytes &m_data;
    size_t m_position = 0;
};

class BytesOut : public KSystem::KOutputStream
{
public:
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override
    {
        const uint8_t *p = static_cast<const uint8_t *>(pBuffer);
        m_data.insert(m_data.end(), p, p + nBytes);
        return nBytes;
    }
    Bytes m_data;
};

KovaraGL::KGLImageInfo NewerInfo(const Picture &p)
{
    KovaraGL::KGLImageInfo info;
    info.format = p.view.format;
    info.depth = p.view.bitsPerPixel;
    info.width = p.view.width;
    info.height = p.view.height;
    info.pitchPixel = p.Step();
    info.pitchLine = p.view.bytesPerLine;
    return info;
}

int NewerDecode(const QDIImageInfo &info, const Bytes &stream, Picture &out)
{
    Qorda::KGLImageDecoder decoder;
    if (decoder.Initialize(info) != 0)
        return -1;
    BytesIn input(stream);
    Qorda::KGLDecodeBitStream bits(0x1000);
    bits.AttachInputStream(&input);
    return decoder.DecodeImage(NewerInfo(out), out.view.pixels, &bits, 0);
}

int NewerEncode(const QDIImageInfo &info, const Picture &source, Bytes &stream)
{
    Qorda::KGLImageEncoder encoder;
    if (encoder.Initialize(info) != 0)
        return -1;
    BytesOut output;
    Qorda::KGLEncodeBitStream bits(0x1000);
    bits.m_pOutputStream = &output;
    const int result = encoder.EncodeImage(NewerInfo(source), source.view.pixels, &bits, 0);
    stream = output.m_data;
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
                for (int32_t sign : {1, -1}) {
                    const uint32_t flags = kFlags[n % 4];
                    const uint32_t degree = 1 + n % 5;
                    const Pattern pattern = static_cast<Pattern>(n % 4);
                    ++n;
                    const QDIImageInfo info = LosslessInfo(coder.version, coder.architecture, depth.format, size.width,
                                                           sign * size.height, depth.bitsPerPixel, degree);
                    SCOPED_TRACE(testing::Message() << depth.name << " " << size.width << "x" << sign * size.height
                                                    << " arch " << coder.architecture << " version " << std::hex
                                                    << coder.version << " flags " << flags << std::dec << " degree "
                                                    << degree);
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
            for (const Size &size : {Size{33, 31}, Size{64, 64}}) {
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
