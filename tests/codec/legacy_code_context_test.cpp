// The previous generation's decode and encode contexts: every code the
// newer contexts write decodes here and the reverse, chained encoders
// (Qorda-N into the block-shuffle cipher), the end-of-data values of this
// generation, output errors, and the read-ahead worker.
#include "codec/kgl_huffman_context.h"
#include "codec/kgl_qorda_context.h"
#include "codec/qorda_decode_context.h"
#include "codec/qorda_encode_context.h"
#include "base/nsl_win32.h"
#include "base/system/nsl_file_object.h"

#include "tests/support/codec/code_stream_helpers.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

using namespace CodecTest;

namespace {

// A decoder whose input is a byte vector handed out in pieces.
class MemoryDecodeContext : public QordaDecodeContext
{
public:
    explicit MemoryDecodeContext(std::vector<uint8_t> code, uint32_t nPiece = 0xFFFFFFFFu)
        : m_input(std::move(code), nPiece)
    {
    }
    uint32_t ReadNextData(void *pBuffer, uint32_t nSize) override { return m_input.Read(pBuffer, nSize); }
    MemoryInput m_input;
};

// An encoder whose output is a byte vector that may refuse bytes.
class MemoryEncodeContext : public QordaEncodeContext
{
public:
    explicit MemoryEncodeContext(uint32_t dwBufferSize = 64) : QordaEncodeContext(dwBufferSize) {}
    uint32_t WriteNextData(const void *pBuffer, uint32_t nSize) override { return m_output.Write(pBuffer, nSize); }
    MemoryOutput m_output;
};

enum Code
{
    codeHuffmanShared,
    codeHuffmanOwn,
    codeArithmetic,
    codeQordaN
};
const Code kCodes[] = {codeHuffmanShared, codeHuffmanOwn, codeArithmetic, codeQordaN};

std::vector<uint8_t> Corpus()
{
    std::vector<uint8_t> data = TextBytes(6000);
    const std::vector<uint8_t> noise = RandomBytes(1500, 7);
    data.insert(data.end(), noise.begin(), noise.end());
    data.insert(data.end(), 700, 0);
    return data;
}

// The code written by the newer encoder for the code.
std::vector<uint8_t> NewerEncode(Code code, const std::vector<uint8_t> &data)
{
    MemoryOutput output;
    Qorda::KGLEncodeBitStream bits(256);
    bits.m_pOutputStream = &output;
    if (code == codeHuffmanShared || code == codeHuffmanOwn) {
        Qorda::KGLHuffmanEncodeContext coder(&bits);
        EXPECT_EQ(coder.PrepareHuffmanTrees(code == codeHuffmanOwn ? 1 : 0), 0);
        EXPECT_EQ(coder.Write(data.data(), static_cast<uint32_t>(data.size())), data.size());
        EXPECT_EQ(coder.Flush(), 0);
    } else if (code == codeArithmetic) {
        Qorda::KGLQordaEncodeContext coder(&bits);
        EXPECT_EQ(coder.PrepareEncoder(), 0);
        EXPECT_EQ(coder.Write(data.data(), static_cast<uint32_t>(data.size())), data.size());
        EXPECT_EQ(coder.Flush(), 0);
    } else {
        Qorda::KGLQordaNEncodeContext coder(&bits);
        EXPECT_EQ(coder.PrepareEncoder(), 0);
        EXPECT_EQ(coder.Write(data.data(), static_cast<uint32_t>(data.size())), data.size());
        EXPECT_EQ(coder.Flush(), 0);
    }
    return output.m_data;
}

std::vector<uint8_t> NewerDecode(Code code, const std::vector<uint8_t> &bytes, size_t nWanted)
{
    MemoryInput input(bytes);
    Qorda::KGLDecodeBitStream bits(256);
    bits.AttachInputStream(&input);
    std::vector<uint8_t> out(nWanted);
    uint32_t n = 0;
    if (code == codeHuffmanShared || code == codeHuffmanOwn) {
        Qorda::KGLHuffmanDecodeContext coder(&bits);
        EXPECT_EQ(coder.PrepareHuffmanTrees(code == codeHuffmanOwn ? 1 : 0), 0);
        n = coder.Read(out.data(), static_cast<uint32_t>(nWanted));
    } else if (code == codeArithmetic) {
        Qorda::KGLQordaDecodeContext coder(&bits);
        EXPECT_EQ(coder.PrepareDecoder(), 0);
        n = coder.Read(out.data(), static_cast<uint32_t>(nWanted));
    } else {
        Qorda::KGLQordaNDecodeContext coder(&bits);
        EXPECT_EQ(coder.PrepareDecoder(), 0);
        n = coder.Read(out.data(), static_cast<uint32_t>(nWanted));
    }
    out.resize(n);
    return out;
}

// Prepares a legacy context for the code through its own Prepare
// operations.
template <class Context>
void PrepareFor(Context &context, Code code, int (Context::*pfnArithmetic)(), int (Context::*pfnQordaN)())
{
    if (code == codeHuffmanShared || code == codeHuffmanOwn)
        ASSERT_EQ(context.PrepareHuffmanTrees(code == codeHuffmanOwn ? 1 : 0), 0);
    else
        ASSERT_EQ((context.*(code == codeArithmetic ? pfnArithmetic : pfnQordaN))(), 0);
}

void PrepareDecoder(QordaDecodeContext &context, Code code)
{
    PrepareFor(context, code, &QordaDecodeContext::PrepareArithmeticDecoder, &QordaDecodeContext::PrepareQordaNDecoder);
}

void PrepareEncoder(QordaEncodeContext &context, Code code)
{
    PrepareFor(context, code, &QordaEncodeContext::PrepareArithmeticEncoder, &QordaEncodeContext::PrepareQordaNEncoder);
}

// Decodes in calls of varying size.
std::vector<uint8_t> DecodeAll(QordaDecodeContext &context, size_t nWanted)
{
    std::vector<uint8_t> out(nWanted);
    size_t nDone = 0;
    for (uint32_t nStep = 1; nDone < nWanted; nStep = nStep * 3 % 1000 + 1) {
        const uint32_t nAsk = static_cast<uint32_t>(std::min<size_t>(nStep, nWanted - nDone));
        const uint32_t n = context.DecodeBytes(out.data() + nDone, nAsk);
        nDone += n;
        if (n < nAsk)
            break;
    }
    out.resize(nDone);
    return out;
}

} // namespace

TEST(LegacyCodeContextTest, NewerCodesDecodeHereAndBack)
{
    const std::vector<uint8_t> data = Corpus();
    for (Code code : kCodes) {
        const std::vector<uint8_t> newer = NewerEncode(code, data);
        MemoryDecodeContext decoder(newer);
        PrepareDecoder(decoder, code);
        EXPECT_EQ(DecodeAll(decoder, data.size()), data) << "code " << code;

        // The legacy encoder writes the same bits for the same calls (a
        // Qorda-N copy never spans two calls, so the call pattern counts),
        // and the newer decoder reads them.
        MemoryEncodeContext encoder(128);
        PrepareEncoder(encoder, code);
        EXPECT_EQ(encoder.EncodeBytes(data.data(), static_cast<uint32_t>(data.size())), data.size());
        EXPECT_EQ(encoder.Finish(), 0);
        EXPECT_EQ(encoder.m_output.m_data, newer) << "code " << code;
        EXPECT_EQ(NewerDecode(code, encoder.m_output.m_data, data.size()), data) << "code " << code;
    }
}

TEST(LegacyCodeContextTest, GammaBlocksBothWays)
{
    const int8_t block1[] = {0, 0, 3, -4, 0, 0, 0, 127, -127, 1};
    const int8_t block2[] = {5, 5, 0, -1};
    MemoryOutput output;
    Qorda::KGLEncodeBitStream bits(64);
    bits.m_pOutputStream = &output;
    Qorda::KGLGammaEncodeContext newer(&bits);
    EXPECT_EQ(newer.Write(block1, sizeof(block1)), sizeof(block1));
    EXPECT_EQ(newer.Write(block2, sizeof(block2)), sizeof(block2));
    EXPECT_EQ(newer.Flush(), 0);

    MemoryDecodeContext decoder(output.m_data);
    decoder.PrepareGammaCode();
    int8_t got[16];
    decoder.StartRunLength();
    ASSERT_EQ(decoder.DecodeBytes(got, sizeof(block1)), sizeof(block1));
    EXPECT_EQ(0, std::memcmp(got, block1, sizeof(block1)));
    decoder.StartRunLength();
    ASSERT_EQ(decoder.DecodeBytes(got, sizeof(block2)), sizeof(block2));
    EXPECT_EQ(0, std::memcmp(got, block2, sizeof(block2)));

    MemoryEncodeContext encoder;
    encoder.PrepareGammaCode();
    EXPECT_EQ(encoder.EncodeBytes(block1, sizeof(block1)), sizeof(block1));
    EXPECT_EQ(encoder.EncodeBytes(block2, sizeof(block2)), sizeof(block2));
    EXPECT_EQ(encoder.Finish(), 0);
    EXPECT_EQ(encoder.m_output.m_data, output.m_data);
}

TEST(LegacyCodeContextTest, EndOfDataValuesOfThisGeneration)
{
    // One word: 0x80000001.
    MemoryDecodeContext decoder({0x80, 0x00, 0x00, 0x01});
    EXPECT_EQ(decoder.ReadBit(), -1);
    EXPECT_EQ(decoder.ReadBits(30), 0u);
    // One bit left: ReadBits(4) fails with 0 and leaves it.
    EXPECT_EQ(decoder.ReadBits(4), 0u);
    EXPECT_EQ(decoder.ReadBit(), -1);
    EXPECT_EQ(decoder.ReadBit(), 1);
    EXPECT_EQ(decoder.GetGammaCode(), 0xFFFFFFFFu);

    // A truncated arithmetic code fails where the data ends: no tail bits.
    const std::vector<uint8_t> data = TextBytes(3000);
    std::vector<uint8_t> code = NewerEncode(codeArithmetic, data);
    code.resize(code.size() / 2 & ~static_cast<size_t>(3)); // whole words: no padding bits
    MemoryDecodeContext cut(code);
    ASSERT_EQ(cut.PrepareArithmeticDecoder(), 0);
    const std::vector<uint8_t> got = DecodeAll(cut, data.size());
    EXPECT_LT(got.size(), data.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    EXPECT_EQ(NewerDecode(codeArithmetic, code, data.size()).size() >= got.size(), true);

    // Nothing prepared: nothing decoded.
    MemoryDecodeContext idle({1, 2, 3, 4});
    uint8_t b[4];
    EXPECT_EQ(idle.DecodeBytes(b, 4), 0u);
}

TEST(LegacyCodeContextTest, BlockShuffleThroughTheContexts)
{
    // One byte makes one block.
    MemoryEncodeContext encoder;
    ASSERT_EQ(encoder.PrepareBshfCode("key"), 0);
    const uint8_t one = 0x5C;
    EXPECT_EQ(encoder.EncodeBytes(&one, 1), 1u);
    EXPECT_EQ(encoder.Finish(), 0);
    ASSERT_EQ(encoder.m_output.m_data.size(), 32u);
    MemoryDecodeContext decoder(encoder.m_output.m_data, 5);
    ASSERT_EQ(decoder.PrepareBshfCode("key"), 0);
    uint8_t got[40];
    EXPECT_EQ(decoder.DecodeBytes(got, 40), 32u);
    EXPECT_EQ(got[0], one);

    // An incomplete last block is not deciphered.
    std::vector<uint8_t> cut = encoder.m_output.m_data;
    cut.resize(31);
    MemoryDecodeContext short_(cut);
    ASSERT_EQ(short_.PrepareBshfCode("key"), 0);
    EXPECT_EQ(short_.DecodeBytes(got, 1), 0u);
}

namespace {

// Qorda-N coding into the block-shuffle cipher, which writes to its own
// destination; the inner encoder finishes first, then the cipher.
void EncodeChain(QordaEncodeContext &cipher, const char *pszKey, const std::vector<uint8_t> &data)
{
    ASSERT_EQ(cipher.PrepareBshfCode(pszKey), 0);
    QordaEncodeContext compressor(200);
    compressor.AttachOutputContext(&cipher);
    ASSERT_EQ(compressor.PrepareQordaNEncoder(), 0);
    EXPECT_EQ(compressor.EncodeBytes(data.data(), static_cast<uint32_t>(data.size())), data.size());
    EXPECT_EQ(compressor.Finish(), 0);
    EXPECT_EQ(cipher.Finish(), 0);
}

// The reverse: deciphering from the decoder's input into Qorda-N decoding.
std::vector<uint8_t> DecodeChain(QordaDecodeContext &decipher, const char *pszKey, size_t nWanted)
{
    EXPECT_EQ(decipher.PrepareBshfCode(pszKey), 0);
    QordaDecodeContext decompressor;
    decompressor.AttachInputContext(&decipher);
    EXPECT_EQ(decompressor.PrepareQordaNDecoder(), 0);
    return DecodeAll(decompressor, nWanted);
}

} // namespace

TEST(LegacyCodeContextTest, QordaNIntoBlockShuffleIntoAFile)
{
    const std::vector<uint8_t> data = Corpus();
    MemoryEncodeContext cipher(96);
    EncodeChain(cipher, nullptr, data);
    EXPECT_EQ(cipher.m_output.m_data.size() % 32, 0u);
    MemoryDecodeContext decipher(cipher.m_output.m_data, 1000);
    EXPECT_EQ(DecodeChain(decipher, "", data.size()), data); // empty and null: the same default key
}

// The same chain with the cipher writing into a file object and reading it
// back from one.
TEST(LegacyCodeContextTest, ChainedCodesThroughFileObjects)
{
    const std::vector<uint8_t> data = Corpus();
    NMemoryFile file;
    ASSERT_EQ(file.Create(4096), 0);
    {
        QordaEncodeContext cipher;
        cipher.AttachOutputFile(&file);
        EncodeChain(cipher, "file key", data);
    }
    ASSERT_GT(file.GetLength(), 0u);
    EXPECT_EQ(file.GetLength() % 32, 0u);
    file.Seek(0, 0);
    QordaDecodeContext decipher;
    decipher.AttachInputFile(&file);
    EXPECT_EQ(DecodeChain(decipher, "file key", data.size()), data);
}

TEST(LegacyCodeContextTest, RefusedOutputStopsTheEncoders)
{
    const std::vector<uint8_t> data = RandomBytes(5000, 3);
    {
        MemoryEncodeContext encoder(64);
        encoder.m_output.m_nLimit = 100;
        ASSERT_EQ(encoder.PrepareHuffmanTrees(1), 0);
        EXPECT_LT(encoder.EncodeBytes(data.data(), 5000), 5000u);
        EXPECT_TRUE(encoder.HasFailed());
        EXPECT_EQ(encoder.PutBits(0, 1), 1);
        EXPECT_EQ(encoder.Finish(), 1);
    }
    {
        MemoryEncodeContext encoder(64);
        encoder.m_output.m_nLimit = 100;
        ASSERT_EQ(encoder.PrepareBshfCode("k"), 0);
        const uint32_t n = encoder.EncodeBytes(data.data(), 5000);
        EXPECT_LT(n, 5000u);
        EXPECT_LE(n, 100u);
        EXPECT_EQ(encoder.Finish(), 1);
    }
}

TEST(LegacyCodeContextTest, ReadAheadDeliversWhatWasAsked)
{
    const std::vector<uint8_t> data = TextBytes(4000);
    MemoryDecodeContext decoder(NewerEncode(codeQordaN, data));
    ASSERT_EQ(decoder.PrepareQordaNDecoder(), 0);
    ASSERT_EQ(decoder.StartReadAhead(), 0);
    ASSERT_TRUE(decoder.IsReadAheadActive());

    std::vector<uint8_t> out(data.size());
    // Nothing requested yet: the bytes are decoded directly, not reported
    // as the end of the data.
    ASSERT_EQ(decoder.DecodeBytes(out.data(), 50), 50u);
    decoder.RequestReadAhead(100);
    ASSERT_EQ(decoder.DecodeBytes(out.data() + 50, 150), 150u); // 100 read ahead, 50 directly
    decoder.RequestReadAhead(1000);
    decoder.RequestReadAhead(500); // waits for the first request
    ASSERT_EQ(decoder.DecodeBytes(out.data() + 200, 700), 700u);
    ASSERT_EQ(decoder.DecodeBytes(out.data() + 900, 3100), 3100u);
    EXPECT_EQ(out, data);
}

// Requests reach the worker whether it still polls for one (asked at once)
// or waits for its thread message again (asked after a pause), and the owner
// gets its bytes whether they are ready at once or only after it blocked
// (a large request read straight after asking).
TEST(LegacyCodeContextTest, ReadAheadHandsOverWithAndWithoutPauses)
{
    const std::vector<uint8_t> data = TextBytes(200000);
    MemoryDecodeContext decoder(NewerEncode(codeQordaN, data));
    ASSERT_EQ(decoder.PrepareQordaNDecoder(), 0);
    ASSERT_EQ(decoder.StartReadAhead(), 0);
    std::vector<uint8_t> out(data.size());
    uint32_t done = 0;
    for (int round = 0; done < data.size(); ++round) {
        const uint32_t n = std::min<uint32_t>(round % 3 == 2 ? 40000 : 500, uint32_t(data.size()) - done);
        decoder.RequestReadAhead(n);
        if (round % 4 == 1)
            ::Sleep(5);
        ASSERT_EQ(decoder.DecodeBytes(out.data() + done, n), n) << round;
        done += n;
    }
    EXPECT_EQ(out, data);
}
