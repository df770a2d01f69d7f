// Code-word bit streams: word padding of short reads, bit reads across word
// boundaries, left-aligned puts, flushing, and the encoder's refusal to go
// on after a short write.
#include "codec/kgl_code_context.h"
#include "tests/support/codec/code_stream_helpers.h"

#include <gtest/gtest.h>

namespace {

using CodecTest::BitText;
using CodecTest::MemoryInput;
using CodecTest::MemoryOutput;

// A decode context whose Read is not used: the bit reads under test are the
// base class's.
class BitReader : public Qorda::KGLAbstractDecodeContext
{
public:
    using KGLAbstractDecodeContext::KGLAbstractDecodeContext;
    uint32_t Read(void *, uint32_t) override { return 0; }
};

TEST(DecodeBitStreamTest, FiveBytesMakeTwoWords)
{
    MemoryInput input({0x12, 0x34, 0x56, 0x78, 0x9A});
    Qorda::KGLDecodeBitStream bits(5);
    EXPECT_EQ(bits.m_dwBufferSize, 8u);
    bits.AttachInputStream(&input);
    BitReader reader(&bits);
    EXPECT_EQ(reader.ReadBits(32), 0x12345678u);
    EXPECT_EQ(reader.ReadBits(8), 0x9Au);
    EXPECT_EQ(reader.ReadBits(24), 0u);
    EXPECT_EQ(bits.m_nBitCount, 0);
    // The end: ReadBit answers 1 and ReadBits what it gathered (nothing).
    EXPECT_EQ(reader.ReadBit(), 1);
    EXPECT_EQ(reader.ReadBits(8), 0u);
}

TEST(DecodeBitStreamTest, EmptySource)
{
    MemoryInput input({});
    Qorda::KGLDecodeBitStream bits(16);
    bits.AttachInputStream(&input);
    BitReader reader(&bits);
    EXPECT_EQ(reader.ReadBit(), 1);
    EXPECT_EQ(reader.ReadBits(7), 0u);
}

TEST(DecodeBitStreamTest, BitsAcrossWordBoundaries)
{
    // Pieces of 3 bytes: every read is padded, so the words are
    // A1 B2 C3 00 and D4 E5 F6 00.
    MemoryInput input({0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}, 3);
    Qorda::KGLDecodeBitStream bits(4);
    bits.AttachInputStream(&input);
    BitReader reader(&bits);
    EXPECT_EQ(reader.ReadBit(), -1);
    EXPECT_EQ(reader.ReadBit(), 0);
    EXPECT_EQ(reader.ReadBits(25), (0xA1B2C300u << 2) >> 7);
    // 5 bits left (0 0 0 0 0), then the top 3 bits of D4.
    EXPECT_EQ(bits.m_nBitCount, 5);
    EXPECT_EQ(reader.ReadBits(8), 0x06u);
    EXPECT_EQ(reader.ReadBits(29), 0x14E5F600u & 0x1FFFFFFFu);
    EXPECT_EQ(reader.ReadBit(), 1);
}

TEST(DecodeBitStreamTest, WholeWordAfterFetch)
{
    MemoryInput input({0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04});
    Qorda::KGLDecodeBitStream bits(64);
    bits.AttachInputStream(&input);
    BitReader reader(&bits);
    EXPECT_EQ(reader.ReadBits(32), 0xDEADBEEFu);
    EXPECT_EQ(reader.ReadBits(32), 0x01020304u);
}

TEST(EncodeBitStreamTest, PutsAndFlushes)
{
    MemoryOutput output;
    Qorda::KGLEncodeBitStream bits(5);
    EXPECT_EQ(bits.m_dwBufferSize, 8u);
    bits.m_pOutputStream = &output;
    EXPECT_EQ(bits.PutBits(0xFFFFFFFFu, 0), 0);
    EXPECT_EQ(bits.m_nBitCount, 0);
    // 33 bits: one whole word, then the 33rd bit and 31 zeros.
    EXPECT_EQ(bits.PutBits(0xA0000000u, 3), 0);
    EXPECT_EQ(bits.PutBits(0x12345678u, 30), 0);
    EXPECT_EQ(output.m_nWrites, 0);
    EXPECT_EQ(bits.Flush(), 0);
    ASSERT_EQ(output.m_data.size(), 8u);
    EXPECT_EQ(BitText(output.m_data), "101" "000100100011010001010110011110" "0000000000000000000000000000000");
}

TEST(EncodeBitStreamTest, FlushOfNothingWritesZeroBytes)
{
    MemoryOutput output;
    Qorda::KGLEncodeBitStream bits(16);
    bits.m_pOutputStream = &output;
    EXPECT_EQ(bits.Flush(), 0);
    EXPECT_EQ(output.m_nWrites, 1);
    EXPECT_TRUE(output.m_data.empty());
}

TEST(EncodeBitStreamTest, FullBuffersGoOutAsTheyFill)
{
    MemoryOutput output;
    Qorda::KGLEncodeBitStream bits(8);
    bits.m_pOutputStream = &output;
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(bits.PutBits(0x01020304u * (i + 1), 32), 0);
    EXPECT_EQ(output.m_nWrites, 2);
    EXPECT_EQ(output.m_data.size(), 16u);
    EXPECT_EQ(bits.Flush(), 0);
    EXPECT_EQ(output.m_data.size(), 20u);
    EXPECT_EQ(output.m_data[16], 0x05);
}

// An encode bit stream over an output that accepts nLimit bytes in all.
struct LimitedSink
{
    MemoryOutput output;
    Qorda::KGLEncodeBitStream bits;
    LimitedSink(uint32_t dwBufferSize, size_t nLimit) : bits(dwBufferSize)
    {
        output.m_nLimit = nLimit;
        bits.m_pOutputStream = &output;
    }
};

TEST(EncodeBitStreamTest, ShortWriteStopsTheStream)
{
    LimitedSink sink(8, 6);
    Qorda::KGLEncodeBitStream &bits = sink.bits;
    MemoryOutput &output = sink.output;
    EXPECT_EQ(bits.PutBits(0xFFFFFFFFu, 32), 0);
    EXPECT_EQ(bits.PutBits(0xFFFFFFFFu, 32), 1);
    EXPECT_TRUE(bits.HasFailed());
    const int nWrites = output.m_nWrites;
    // Nothing more is stored or written, whatever is asked.
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(bits.PutBits(0xFFFFFFFFu, 32), 1);
    EXPECT_EQ(bits.PutBits(0x80000000u, 1), 1);
    EXPECT_EQ(bits.m_dwBytesUsed, 8u);
    EXPECT_EQ(bits.Flush(), 1);
    EXPECT_EQ(output.m_nWrites, nWrites);
}

TEST(EncodeBitStreamTest, ShortFinalWriteFails)
{
    LimitedSink sink(64, 2);
    EXPECT_EQ(sink.bits.PutBits(0xABCD0000u, 16), 0);
    EXPECT_EQ(sink.bits.Flush(), 1);
    EXPECT_TRUE(sink.bits.HasFailed());
}

TEST(CoderClassTest, RecordsAndKindTests)
{
    Qorda::KGLDecodeBitStream decodeBits(16);
    Qorda::KGLEncodeBitStream encodeBits(16);
    EXPECT_STREQ(decodeBits.GetClassName(), "Qorda::KGLDecodeBitStream");
    EXPECT_STREQ(encodeBits.GetClassName(), "Qorda::KGLEncodeBitStream");
    BitReader reader(&decodeBits);
    EXPECT_TRUE(reader.IsKindOf(&Qorda::KGLAbstractDecodeContext::m_RuntimeClass));
    EXPECT_TRUE(reader.IsKindOf(&KSystem::KInputStream::m_RuntimeClass));
    EXPECT_TRUE(reader.IsKindOf(&NSLObject::m_RuntimeClass));
    EXPECT_FALSE(reader.IsKindOf(&KSystem::KOutputStream::m_RuntimeClass));
}

} // namespace
