// The arithmetic encoders' register restart: a second code written after a
// restart carries the first code's models, and a decoder that keeps its
// models and re-reads its registers at the second code decodes it.  A
// restarted code differs from a freshly prepared one only by those models.
#include "codec/kgl_qorda_context.h"
#include "codec/qorda_decode_context.h"
#include "codec/qorda_encode_context.h"

#include "tests/support/codec/code_stream_helpers.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using CodecTest::MemoryInput;
using CodecTest::MemoryOutput;

class PieceEncodeContext : public QordaEncodeContext
{
public:
    PieceEncodeContext() : QordaEncodeContext(64) {}
    uint32_t WriteNextData(const void *pBuffer, uint32_t nSize) override { return m_output.Write(pBuffer, nSize); }
    MemoryOutput m_output;
};

std::vector<int16_t> Values(int seed)
{
    std::vector<int16_t> v(700);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<int16_t>((i * (seed + 3)) % 11 == 0 ? (i * 37 + seed) % 900 - 450 : (i + seed) % 5 - 2);
    return v;
}

// Decodes two codes with the newer decoder: the first prepared, the second
// after a register restart over the carried models.
void ExpectBothDecode(const std::vector<uint8_t> &first, const std::vector<uint8_t> &second)
{
    const std::vector<int16_t> a = Values(1), b = Values(2);
    MemoryInput firstInput(first), secondInput(second);
    Qorda::KGLDecodeBitStream firstBits(64), secondBits(64);
    firstBits.AttachInputStream(&firstInput);
    secondBits.AttachInputStream(&secondInput);
    Qorda::KGLQordaDecodeContext decoder(&firstBits);
    ASSERT_EQ(0, decoder.PrepareDecoder());
    std::vector<int16_t> got(a.size());
    ASSERT_EQ(a.size(), decoder.DecodeQordaCodeWords(got.data(), static_cast<uint32_t>(got.size())));
    EXPECT_EQ(a, got);
    decoder.AttachBitStream(&secondBits);
    decoder.ResetArithmeticCode();
    ASSERT_EQ(b.size(), decoder.DecodeQordaCodeWords(got.data(), static_cast<uint32_t>(got.size())));
    EXPECT_EQ(b, got);
}

TEST(ArithmeticRestart, SecondCodeCarriesTheModels)
{
    const std::vector<int16_t> a = Values(1), b = Values(2);
    // The newer encoder.
    MemoryOutput firstOutput, secondOutput, freshOutput;
    Qorda::KGLEncodeBitStream firstBits(64), secondBits(64), freshBits(64);
    firstBits.m_pOutputStream = &firstOutput;
    secondBits.m_pOutputStream = &secondOutput;
    freshBits.m_pOutputStream = &freshOutput;
    Qorda::KGLQordaEncodeContext encoder(&firstBits);
    ASSERT_EQ(0, encoder.PrepareEncoder());
    ASSERT_EQ(a.size(), encoder.EncodeQordaCodeWords(a.data(), static_cast<uint32_t>(a.size())));
    ASSERT_EQ(0, encoder.Flush());
    encoder.AttachBitStream(&secondBits);
    encoder.RestartArithmeticCode();
    ASSERT_EQ(b.size(), encoder.EncodeQordaCodeWords(b.data(), static_cast<uint32_t>(b.size())));
    ASSERT_EQ(0, encoder.Flush());
    ExpectBothDecode(firstOutput.m_data, secondOutput.m_data);
    // A freshly prepared code of the same values differs: the models count.
    Qorda::KGLQordaEncodeContext fresh(&freshBits);
    ASSERT_EQ(0, fresh.PrepareEncoder());
    ASSERT_EQ(b.size(), fresh.EncodeQordaCodeWords(b.data(), static_cast<uint32_t>(b.size())));
    ASSERT_EQ(0, fresh.Flush());
    EXPECT_NE(freshOutput.m_data, secondOutput.m_data);

    // The previous generation writes the same two codes.
    PieceEncodeContext legacy;
    ASSERT_EQ(0, legacy.PrepareArithmeticEncoder());
    ASSERT_EQ(a.size(), legacy.EncodeQordaCodeWords(a.data(), static_cast<uint32_t>(a.size())));
    ASSERT_EQ(0, legacy.Finish());
    EXPECT_EQ(firstOutput.m_data, legacy.m_output.m_data);
    legacy.m_output.m_data.clear();
    legacy.RestartArithmeticCode();
    ASSERT_EQ(b.size(), legacy.EncodeQordaCodeWords(b.data(), static_cast<uint32_t>(b.size())));
    ASSERT_EQ(0, legacy.Finish());
    EXPECT_EQ(secondOutput.m_data, legacy.m_output.m_data);
}

} // namespace
