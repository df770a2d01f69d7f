// The checksum streams: sums over data passed in any split, short reads and
// writes counted only for the bytes moved, null streams and empty counts,
// and the kind tests and casts of the stream records.
#include "codec/kcl_crc32_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using KovaraCL::CRC32Context;
using KovaraCL::CRC32InputStream;
using KovaraCL::CRC32OutputStream;
using KovaraCL::XOR32Context;

// Delivers its bytes in pieces of at most m_nPiece, then nothing.
class PieceSource : public KSystem::KInputStream
{
public:
    // Copies the bytes, so the caller's buffer need not outlive the source.
    PieceSource(const void *pBytes, size_t n, uint32_t nPiece)
        : m_bytes(static_cast<const uint8_t *>(pBytes), static_cast<const uint8_t *>(pBytes) + n), m_nPiece(nPiece)
    {
    }
    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        // Counted even when nothing is delivered, so a test can tell whether a stream reached its
        // source at all.
        ++m_nCalls;
        uint32_t n = std::min<uint32_t>(nBytes, m_nPiece);
        // Limits the count to what is left, so m_nAt never passes the end and reads there return
        // 0.
        n = std::min<uint32_t>(n, static_cast<uint32_t>(m_bytes.size() - m_nAt));
        std::memcpy(pBuffer, m_bytes.data() + m_nAt, n);
        m_nAt += n;
        return n;
    }
    std::vector<uint8_t> m_bytes;
    size_t m_nAt = 0;
    uint32_t m_nPiece;
    int m_nCalls = 0;
};

// Accepts at most m_nRoom bytes in all.
class LimitedSink : public KSystem::KOutputStream
{
public:
    explicit LimitedSink(size_t nRoom) : m_nRoom(nRoom) {}
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override
    {
        // The stored size never exceeds m_nRoom, so the subtraction cannot wrap. A write that only
        // partly fits is cut short, and later ones get 0.
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(nBytes, m_nRoom - m_bytes.size()));
        m_bytes.insert(m_bytes.end(), static_cast<const uint8_t *>(pBuffer), static_cast<const uint8_t *>(pBuffer) + n);
        return n;
    }
    std::vector<uint8_t> m_bytes;
    size_t m_nRoom;
};

TEST(CRC32StreamTest, InputSumsOverAnySplit)
{
    const char *const text = "123456789";
    // Pieces of 3 give reads of 3, 3 and 3. From 4 upwards the request is the limit and the reads
    // are 4, 4 and 1.
    for (uint32_t nPiece = 1; nPiece <= 10; ++nPiece) {
        PieceSource source(text, 9, nPiece);
        CRC32InputStream stream(&source);
        EXPECT_EQ(0xFFFFFFFFu, stream.m_nCRC32);
        // The last read starts at offset 9 and asks for 4 more bytes, so 13 bytes have to fit.
        char buffer[16];
        uint32_t nTotal = 0;
        for (uint32_t n; (n = stream.Read(buffer + nTotal, 4)) != 0;)
            nTotal += n;
        EXPECT_EQ(9u, nTotal);
        EXPECT_EQ(0xCBF43926u, ~stream.m_nCRC32) << nPiece;
        // At the end of the source the sums stay as they are.
        const uint32_t nXor = stream.m_nXOR32;
        EXPECT_EQ(0u, stream.Read(buffer, 4));
        EXPECT_EQ(0xCBF43926u, ~stream.m_nCRC32);
        EXPECT_EQ(nXor, stream.m_nXOR32);
    }
    const uint8_t sample[5] = {1, 2, 3, 4, 5};
    PieceSource source(sample, 5, 1);
    CRC32InputStream stream(&source);
    uint8_t buffer[5];
    // One byte per call: the stream has to carry the XOR32 lane from read to read. Starting again
    // at lane 0 each time would fold all five bytes into the lowest byte.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(1u, stream.Read(buffer + i, 1));
    EXPECT_EQ(0x04030204u, stream.m_nXOR32);
}

TEST(CRC32StreamTest, OutputSumsCoverOnlyAcceptedBytes)
{
    std::mt19937 random(11);
    std::vector<uint8_t> data(3000);
    for (auto &b : data)
        b = static_cast<uint8_t>(random());
    LimitedSink sink(1234);
    CRC32OutputStream stream(&sink);
    size_t nAt = 0, nAccepted = 0;
    while (nAt < data.size()) {
        const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(data.size() - nAt), 1 + random() % 300);
        // The write that fills the sink usually fits only in part, and its returned count is what
        // goes into the total.
        nAccepted += stream.Write(data.data() + nAt, n);
        // Moves on by the full piece, even when less was accepted; otherwise the loop would never
        // end once the sink is full. The sink takes everything until its room runs out, so the
        // accepted bytes are exactly the first 1234.
        nAt += n;
    }
    EXPECT_EQ(1234u, nAccepted);
    EXPECT_EQ(CRC32Context::Checksum(data.data(), 1234), ~stream.m_nCRC32);
    XOR32Context reference;
    reference.Update(data.data(), 1234);
    EXPECT_EQ(reference.m_nXOR32, stream.m_nXOR32);
}

TEST(CRC32StreamTest, NullStreamsAndEmptyCountsMoveNothing)
{
    uint8_t buffer[4] = {};
    CRC32InputStream input(nullptr);
    EXPECT_EQ(0u, input.Read(buffer, 4));
    CRC32OutputStream output(nullptr);
    EXPECT_EQ(0u, output.Write("abcd", 4));
    // A complement of 0 means the register still holds its start value 0xFFFFFFFF, so the four
    // refused bytes were not summed.
    EXPECT_EQ(0u, ~output.m_nCRC32);
    EXPECT_EQ(0u, output.m_nXOR32);
    PieceSource source("abc", 3, 3);
    CRC32InputStream counted(&source);
    EXPECT_EQ(0u, counted.Read(buffer, 0));
    // A count of 0 is answered by the stream itself, without a call to the source.
    EXPECT_EQ(0, source.m_nCalls);
}

TEST(CRC32StreamTest, KindTestsAndCasts)
{
    CRC32InputStream input(nullptr);
    CRC32OutputStream output(nullptr);
    // Unlike the static test of the contexts, IsKindOf also answers for the bases, on both the
    // stream side and the checksum side.
    const NSLRuntimeClass *const kAnswered[] = {&CRC32InputStream::m_RuntimeClass, &KSystem::KInputStream::m_RuntimeClass,
                                                &NSLObject::m_RuntimeClass, &CRC32Context::m_RuntimeClass};
    for (const NSLRuntimeClass *pClass : kAnswered)
        EXPECT_TRUE(input.IsKindOf(pClass)) << pClass->m_pszClassName;
    // The stream has an XOR32 sum, yet it does not answer for the XOR32Context record, and the
    // cast below gives null accordingly.
    EXPECT_FALSE(input.IsKindOf(&XOR32Context::m_RuntimeClass));
    EXPECT_FALSE(input.IsKindOf(&KSystem::KOutputStream::m_RuntimeClass));
    EXPECT_TRUE(output.IsKindOf(&KSystem::KOutputStream::m_RuntimeClass));
    EXPECT_TRUE(output.IsKindOf(&CRC32Context::m_RuntimeClass));
    // The CRC32Context part can lie at another address than the stream object, so the cast has to
    // return the adjusted pointer, the same one static_cast gives.
    EXPECT_EQ(static_cast<CRC32Context *>(&input), input.DynamicCast(&CRC32Context::m_RuntimeClass));
    EXPECT_EQ(static_cast<CRC32Context *>(&output), output.DynamicCast(&CRC32Context::m_RuntimeClass));
    EXPECT_EQ(nullptr, input.DynamicCast(&XOR32Context::m_RuntimeClass));
    EXPECT_STREQ("KovaraCL::CRC32InputStream", input.GetClassName());
}

} // namespace
