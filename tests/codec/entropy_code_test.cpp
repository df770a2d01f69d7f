// Exact bit strings and model states of the gamma, Huffman, Qorda and
// Qorda-N codes at the cases that fix their formats.
#include "codec/kgl_huffman_context.h"
#include "codec/kgl_qorda_context.h"
#include "tests/support/codec/code_stream_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using CodecTest::BitText;
using CodecTest::DecodeRig;
using CodecTest::EncodeRig;
using Qorda::KGLQordaSymbolStatistics;

typedef std::vector<uint8_t> Bytes;

// Count of a symbol in a table.
int CountOf(const KGLQordaSymbolStatistics *pTable, int nSymbol)
{
    const int i = pTable->IndexOf(nSymbol);
    return i < 0 ? 0 : pTable->m_entries[i].m_wCount;
}

// A bit sink that keeps the bits as text, for the coder cores.
struct TextSink
{
    std::string m_bits;
    int PutBits(uint32_t v, int n)
    {
        for (int i = 0; i < n; ++i)
            m_bits += (v >> (31 - i)) & 1 ? '1' : '0';
        return 0;
    }
    bool HasFailed() const { return false; }
};

TEST(GammaCodeTest, CodesOfSmallValues)
{
    const struct
    {
        uint32_t value;
        const char *bits;
    } cases[] = {{1, "0"}, {2, "100"}, {3, "110"}, {4, "10100"}, {7, "11110"}, {5, "10110"}};
    for (const auto &c : cases) {
        TextSink sink;
        ASSERT_EQ(Qorda::Core::PutGammaCode(sink, c.value), 0);
        EXPECT_EQ(sink.m_bits, c.bits) << c.value;
        EXPECT_EQ(Qorda::KGLGammaEncodeContext::GetGammaCodeLength(c.value), sink.m_bits.size());
    }
    EXPECT_EQ(Qorda::KGLGammaEncodeContext::GetGammaCodeLength(0), 1u);
    EXPECT_EQ(Qorda::KGLGammaEncodeContext::GetGammaCodeLength(255), 15u);
    EXPECT_EQ(Qorda::KGLGammaEncodeContext::GetGammaCodeLength(256), 17u);
    EXPECT_EQ(Qorda::KGLGammaEncodeContext::GetGammaCodeLength(0xFFFFFFFFu), 63u);
}

TEST(GammaCodeTest, ValuesOfEveryWidthRoundTrip)
{
    const std::vector<uint32_t> values = {1,     2,     3,     4,       7,          8,           15,
                                          16,    17,    31,    255,     256,        32767,       32768,
                                          65535, 65536, 0x12345, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
    EncodeRig<Qorda::KGLGammaEncodeContext> enc;
    uint32_t dwBits = 0;
    for (uint32_t v : values) {
        ASSERT_EQ(enc.coder.PutGammaCode(v), 0);
        dwBits += Qorda::KGLGammaEncodeContext::GetGammaCodeLength(v);
    }
    ASSERT_EQ(enc.coder.Flush(), 0);
    EXPECT_EQ(enc.output.m_data.size(), (dwBits + 31) / 32 * 4);

    // The source hands out 8 bytes a read into a buffer of 12.
    DecodeRig<Qorda::KGLGammaDecodeContext> dec(enc.output.m_data, 12, 8);
    for (uint32_t v : values)
        EXPECT_EQ(dec.coder.GetGammaCode(), v);
}

TEST(GammaCodeTest, OverlongAndTruncatedCodesGiveZero)
{
    // 33 pairs with their flag set: longer than any 32-bit value.
    DecodeRig<Qorda::KGLGammaDecodeContext> dec(Bytes(12, 0xFF), 16);
    EXPECT_EQ(dec.coder.GetGammaCode(), 0u);
    // A code still running when the data ends.
    CodecTest::MemoryInput cut({0xFF, 0xFF, 0xFF, 0xFF});
    dec.bits.AttachInputStream(&cut);
    EXPECT_EQ(dec.coder.GetGammaCode(), 0u);
    // A fresh source after the failure: 1 1 1 1 0 is the code of 7.
    CodecTest::MemoryInput seven({0xF0, 0, 0, 0});
    dec.bits.AttachInputStream(&seven);
    EXPECT_EQ(dec.coder.GetGammaCode(), 7u);
}

TEST(GammaCodeTest, RunLengthBlockSample)
{
    const int8_t values[] = {0, 0, 5, -3, 0};
    EncodeRig<Qorda::KGLGammaEncodeContext> enc(16);
    EXPECT_EQ(enc.coder.Write(values, 5), 5u);
    ASSERT_EQ(enc.coder.Flush(), 0);
    const std::string expected = std::string("0") + "100" + "100" + "0" + "10110" + "1" + "110" + "0";
    EXPECT_EQ(BitText(enc.output.m_data), expected + std::string(32 - expected.size(), '0'));
    EXPECT_EQ(Qorda::KGLGammaEncodeContext::EstimateGammaCodeBytes(values, 5), expected.size());

    DecodeRig<Qorda::KGLGammaDecodeContext> dec(enc.output.m_data, 16);
    dec.coder.StartRunLength();
    int8_t decoded[5] = {};
    EXPECT_EQ(dec.coder.Read(decoded, 5), 5u);
    EXPECT_EQ(std::vector<int8_t>(decoded, decoded + 5), std::vector<int8_t>(values, values + 5));
}

TEST(GammaCodeTest, PartialReadsOfARun)
{
    // A block of ten zeros then 1: a read of 3 leaves 7 zeros owed and the
    // run kind unchanged.
    std::vector<int8_t> values(10, 0);
    values.push_back(1);
    EncodeRig<Qorda::KGLGammaEncodeContext> enc(16);
    ASSERT_EQ(enc.coder.Write(values.data(), 11), 11u);
    ASSERT_EQ(enc.coder.Flush(), 0);

    DecodeRig<Qorda::KGLGammaDecodeContext> dec(enc.output.m_data, 16);
    dec.coder.StartRunLength();
    int8_t buffer[16];
    EXPECT_EQ(dec.coder.Read(buffer, 3), 3u);
    const int nBitsLeft = dec.bits.m_nBitCount;
    EXPECT_EQ(dec.coder.Read(buffer, 0), 0u);
    EXPECT_EQ(dec.bits.m_nBitCount, nBitsLeft);
    EXPECT_EQ(dec.coder.Read(buffer, 7), 7u);
    EXPECT_EQ(dec.coder.Read(buffer, 1), 1u);
    EXPECT_EQ(buffer[0], 1);
}

TEST(GammaCodeTest, WordBlocksCarryFullMagnitudes)
{
    const int16_t values[] = {-32768, 32767, 0, 0, 0, 300, -1, 0};
    EncodeRig<Qorda::KGLGammaEncodeContext> enc(16);
    EXPECT_EQ(enc.coder.EncodeGammaCodes(values, 8), 8u);
    ASSERT_EQ(enc.coder.Flush(), 0);
    DecodeRig<Qorda::KGLGammaDecodeContext> dec(enc.output.m_data, 16);
    dec.coder.StartRunLength();
    int16_t decoded[8] = {};
    EXPECT_EQ(dec.coder.DecodeGammaCodeWords(decoded, 8), 8u);
    EXPECT_EQ(std::vector<int16_t>(decoded, decoded + 8), std::vector<int16_t>(values, values + 8));
}

Bytes HuffmanEncode(const Bytes &data, int nMode)
{
    EncodeRig<Qorda::KGLHuffmanEncodeContext> enc;
    EXPECT_EQ(enc.coder.PrepareHuffmanTrees(nMode), 0);
    EXPECT_EQ(enc.coder.Write(data.data(), static_cast<uint32_t>(data.size())), data.size());
    EXPECT_EQ(enc.coder.Flush(), 0);
    return enc.output.m_data;
}

TEST(HuffmanCodeTest, NewSymbolsCostEightBitsThenTheEscape)
{
    // Mode 0: one shared tree.  'A' enters the empty tree as 8 bits; 'B'
    // costs the escape ("1": the escape sits at node 511) and 8 bits.
    EXPECT_EQ(BitText(HuffmanEncode({'A', 'B'}, 0), 17), std::string("01000001") + "1" + "01000010");
    // A lone zero: 8 bits into the empty tree 0, then the run length 1 as a
    // bare gamma code into the empty length tree.
    EXPECT_EQ(BitText(HuffmanEncode({0}, 1), 9), std::string("00000000") + "0");
}

TEST(HuffmanCodeTest, SharedTreeStopsCountingAt3FFF)
{
    const Bytes data = CodecTest::TextBytes(40000);
    EncodeRig<Qorda::KGLHuffmanEncodeContext> enc;
    ASSERT_EQ(enc.coder.PrepareHuffmanTrees(0), 0);
    EXPECT_EQ(enc.coder.GetTree(1), enc.coder.GetTree(0));
    EXPECT_NE(enc.coder.GetTree(256), enc.coder.GetTree(0));
    ASSERT_EQ(enc.coder.Write(data.data(), 40000), 40000u);
    EXPECT_EQ(enc.coder.GetTree(0)->m_nodes[512].m_wWeight, 0x3FFF);
    ASSERT_EQ(enc.coder.Flush(), 0);

    DecodeRig<Qorda::KGLHuffmanDecodeContext> dec(enc.output.m_data, 1000);
    ASSERT_EQ(dec.coder.PrepareHuffmanTrees(0), 0);
    Bytes decoded(40000);
    EXPECT_EQ(dec.coder.Read(decoded.data(), 40000), 40000u);
    EXPECT_EQ(decoded, data);
    EXPECT_EQ(dec.coder.GetTree(0)->m_nodes[512].m_wWeight, 0x3FFF);
}

TEST(HuffmanCodeTest, ManyDistinctRunLengthsRecycleLeaves)
{
    // 300 distinct zero-run lengths fill the length tree and recycle it.
    Bytes data;
    for (int n = 1; n <= 300; ++n) {
        data.insert(data.end(), static_cast<size_t>(n), 0);
        data.push_back(static_cast<uint8_t>(n | 1));
    }
    for (int n = 300; n >= 1; n -= 7) {
        data.insert(data.end(), static_cast<size_t>(n), 0);
        data.push_back(9);
    }
    DecodeRig<Qorda::KGLHuffmanDecodeContext> dec(HuffmanEncode(data, 1), 256);
    ASSERT_EQ(dec.coder.PrepareHuffmanTrees(1), 0);
    Bytes decoded(data.size());
    EXPECT_EQ(dec.coder.Read(decoded.data(), static_cast<uint32_t>(data.size())), data.size());
    EXPECT_EQ(decoded, data);
    EXPECT_EQ(dec.coder.GetTree(256)->m_nTopIndex, 0);
}

TEST(HuffmanCodeTest, TreeHeldApartInterleavesWithTheSetAndKeepsCounting)
{
    // Symbols of a separate tree between runs of the set's bytes; 40000
    // symbols carry the tree past its rescale, and the decoder's tree must
    // follow it exactly.
    QordaHuffmanTree encodeTree, decodeTree;
    Qorda::KGLHuffmanEncodeContext::ResetTree(&encodeTree);
    Qorda::KGLHuffmanDecodeContext::ResetTree(&decodeTree);
    const Bytes data = CodecTest::TextBytes(40000);
    EncodeRig<Qorda::KGLHuffmanEncodeContext> enc;
    ASSERT_EQ(enc.coder.PrepareHuffmanTrees(1), 0);
    for (size_t i = 0; i < data.size(); ++i) {
        ASSERT_EQ(enc.coder.EncodeSymbol(&encodeTree, static_cast<uint8_t>(data[i] ^ 0x55)), 0);
        if (i % 97 == 0) {
            ASSERT_EQ(enc.coder.EncodeSymbols(&data[i], 3), 3u);
        }
    }
    EXPECT_LT(encodeTree.m_nodes[QordaHuffmanTree::rootNode].m_wWeight, QordaHuffmanTree::rescaleWeight);
    ASSERT_EQ(enc.coder.Flush(), 0);

    DecodeRig<Qorda::KGLHuffmanDecodeContext> dec(enc.output.m_data, 256);
    ASSERT_EQ(dec.coder.PrepareHuffmanTrees(1), 0);
    for (size_t i = 0; i < data.size(); ++i) {
        ASSERT_EQ(dec.coder.DecodeSymbol(&decodeTree), static_cast<uint32_t>(data[i] ^ 0x55)) << i;
        if (i % 97 == 0) {
            uint8_t three[3];
            ASSERT_EQ(dec.coder.Read(three, 3), 3u);
            ASSERT_EQ(Bytes(three, three + 3), Bytes(&data[i], &data[i] + 3));
        }
    }
    ASSERT_EQ(decodeTree.m_nTopIndex, encodeTree.m_nTopIndex);
    const int32_t top = encodeTree.m_nTopIndex;
    EXPECT_EQ(std::memcmp(decodeTree.m_nodes + top, encodeTree.m_nodes + top,
                          sizeof(QordaHuffmanNode) * static_cast<size_t>(QordaHuffmanTree::nodeCount - top)),
              0);

    // The first byte into an empty tree is 8 raw bits; a reset tree is empty.
    EncodeRig<Qorda::KGLHuffmanEncodeContext> first;
    Qorda::KGLHuffmanEncodeContext::ResetTree(&encodeTree);
    EXPECT_TRUE(encodeTree.IsEmpty());
    ASSERT_EQ(first.coder.EncodeSymbol(&encodeTree, 'A'), 0);
    ASSERT_EQ(first.coder.EncodeSymbol(&encodeTree, 'B'), 0);
    ASSERT_EQ(first.coder.Flush(), 0);
    EXPECT_EQ(BitText(first.output.m_data, 17), std::string("01000001") + "1" + "01000010");
}

TEST(QordaCodeTest, ZeroRunsUseTheThirdTable)
{
    EncodeRig<Qorda::KGLQordaEncodeContext> enc;
    const Qorda::KGLQordaTableSet &tables = enc.coder.GetTables();
    ASSERT_EQ(enc.coder.PrepareEncoder(), 0);
    const uint8_t zeros[3] = {};
    EXPECT_EQ(enc.coder.Write(zeros, 3), 3u);
    EXPECT_EQ(CountOf(enc.coder.GetTable(0), 0), 2);
    EXPECT_EQ(CountOf(tables.m_pThirdAux, 2), 2);
    EXPECT_EQ(tables.m_pThirdAux->m_dwTotal, 258u);

    // 300 zeros: a zero and 255 more, then a zero of its own and 43 more.
    ASSERT_EQ(enc.coder.PrepareEncoder(), 0);
    const Bytes many(300, 0);
    EXPECT_EQ(enc.coder.Write(many.data(), 300), 300u);
    EXPECT_EQ(CountOf(enc.coder.GetTable(0), 0), 3);
    EXPECT_EQ(CountOf(tables.m_pThirdAux, 255), 2);
    EXPECT_EQ(CountOf(tables.m_pThirdAux, 43), 2);
    EXPECT_EQ(tables.m_pThirdAux->m_dwTotal, 259u);
}

TEST(QordaCodeTest, WordsEscapeBeyondSignedBytes)
{
    EncodeRig<Qorda::KGLQordaEncodeContext> enc;
    const Qorda::KGLQordaTableSet &tables = enc.coder.GetTables();
    ASSERT_EQ(enc.coder.PrepareEncoder(), 0);
    const int16_t values[] = {127, -128, 128, -129, 0, 0, 0x1234, 5};
    EXPECT_EQ(enc.coder.EncodeQordaCodeWords(values, 2), 2u);
    // Plain symbols: 127 in table 0, -128 (0x80) in table 127.
    EXPECT_EQ(CountOf(enc.coder.GetTable(0), 127), 2);
    EXPECT_EQ(CountOf(enc.coder.GetTable(127), 0x80), 2);
    EXPECT_EQ(tables.m_pFirstAux->m_dwTotal, 257u);
    EXPECT_EQ(enc.coder.EncodeQordaCodeWords(values + 2, 6), 6u);
    // 128 and -129 (0xFF7F) through the escape and the two byte tables.
    EXPECT_EQ(CountOf(enc.coder.GetTable(0x80), -1), 2);
    EXPECT_EQ(CountOf(tables.m_pSecondAux, 0x00), 2);
    EXPECT_EQ(CountOf(tables.m_pSecondAux, 0xFF), 2);
    EXPECT_EQ(CountOf(tables.m_pFirstAux, 0x80), 2);
    EXPECT_EQ(CountOf(tables.m_pFirstAux, 0x7F), 2);
    ASSERT_EQ(enc.coder.Flush(), 0);

    DecodeRig<Qorda::KGLQordaDecodeContext> dec(enc.output.m_data);
    ASSERT_EQ(dec.coder.PrepareDecoder(), 0);
    int16_t decoded[8] = {};
    EXPECT_EQ(dec.coder.DecodeQordaCodeWords(decoded, 3), 3u);
    EXPECT_EQ(dec.coder.DecodeQordaCodeWords(decoded + 3, 5), 5u);
    EXPECT_EQ(std::vector<int16_t>(decoded, decoded + 8), std::vector<int16_t>(values, values + 8));
    EXPECT_EQ(dec.coder.GetTailBitCount(), 0u);
}

TEST(QordaCodeTest, CarryTurnsHeldBitsOver)
{
    // A held 0 and three 1s ("0111") with H and L at their top: the carry
    // of the next interval makes them "1000", of which the last 0 stays held.
    TextSink sink;
    Qorda::Core::ArithmeticEncoder enc;
    Qorda::Core::ResetEncoderRegisters(enc);
    enc.m_dwLow = 0xFFF0;
    enc.m_dwCarry = 0xFFFF;
    enc.m_nPending = 3;
    KGLQordaSymbolStatistics table;
    table.Initialize();
    // Entry 256 starts at 256/257 of the range: L overflows.
    Qorda::Core::EncodeIndex(sink, enc, table, 256, 256);
    ASSERT_GE(sink.m_bits.size(), 3u);
    EXPECT_EQ(sink.m_bits.substr(0, 3), "100");
    EXPECT_EQ(enc.m_dwCarry & 0xFFFF0000u, 0u);
}

TEST(QordaCodeTest, CompleteStreamsNeedNoTailAndCutOnesStopAfter255)
{
    const Bytes data = CodecTest::TextBytes(5000);
    EncodeRig<Qorda::KGLQordaEncodeContext> enc;
    ASSERT_EQ(enc.coder.PrepareEncoder(), 0);
    ASSERT_EQ(enc.coder.Write(data.data(), 5000), 5000u);
    ASSERT_EQ(enc.coder.Flush(), 0);
    Bytes code = enc.output.m_data;
    {
        DecodeRig<Qorda::KGLQordaDecodeContext> dec(code);
        ASSERT_EQ(dec.coder.PrepareDecoder(), 0);
        Bytes decoded(5000);
        EXPECT_EQ(dec.coder.Read(decoded.data(), 5000), 5000u);
        EXPECT_EQ(decoded, data);
        EXPECT_EQ(dec.coder.GetTailBitCount(), 0u);
    }
    // Cut in half: the decoder goes on with zero bits, then stops.
    code.resize(code.size() / 2 / 4 * 4);
    DecodeRig<Qorda::KGLQordaDecodeContext> dec(code);
    ASSERT_EQ(dec.coder.PrepareDecoder(), 0);
    Bytes decoded(5001, 0xEE);
    const uint32_t n = dec.coder.Read(decoded.data(), 5000);
    EXPECT_LT(n, 5000u);
    EXPECT_GT(n, 1000u);
    EXPECT_EQ(dec.coder.GetTailBitCount(), 255u);
    EXPECT_EQ(decoded[5000], 0xEE);
    EXPECT_EQ(dec.coder.Read(decoded.data(), 5000), 0u);
}

Bytes QordaNEncode(const Bytes &data, uint32_t dwFlags, bool bEndMark)
{
    EncodeRig<Qorda::KGLQordaNEncodeContext> enc;
    EXPECT_EQ(enc.coder.PrepareEncoder(), 0);
    EXPECT_EQ(enc.coder.GetFlags(), 1u);
    enc.coder.SetFlags(dwFlags);
    EXPECT_EQ(enc.coder.Write(data.data(), static_cast<uint32_t>(data.size())), data.size());
    if (bEndMark)
        enc.coder.EncodeQordaNEnd();
    EXPECT_EQ(enc.coder.Flush(), 0);
    return enc.output.m_data;
}

TEST(QordaNCodeTest, LeadingZerosCopyFromTheEmptyWindow)
{
    EncodeRig<Qorda::KGLQordaNEncodeContext> enc;
    const Qorda::KGLQordaTableSet &tables = enc.coder.GetTables();
    ASSERT_EQ(enc.coder.PrepareEncoder(), 0);
    const Bytes zeros(255, 0);
    EXPECT_EQ(enc.coder.Write(zeros.data(), 255), 255u);
    // One copy: the root's escape, index 1, length 255; no literal, no node.
    EXPECT_EQ(CountOf(tables.m_pSecondAux, 1), 2);
    EXPECT_EQ(tables.m_pSecondAux->m_dwTotal, 258u);
    EXPECT_EQ(CountOf(tables.m_pFirstAux, 255), 2);
    EXPECT_EQ(tables.m_pThirdAux->m_dwTotal, 257u);
    EXPECT_EQ(enc.coder.GetNodeCount(), 0u);
}

TEST(QordaNCodeTest, FirstLiteralCreatesTheFirstNode)
{
    DecodeRig<Qorda::KGLQordaNDecodeContext> dec(QordaNEncode({'A'}, 1, false));
    ASSERT_EQ(dec.coder.PrepareDecoder(), 0);
    uint8_t b = 0;
    EXPECT_EQ(dec.coder.Read(&b, 1), 1u);
    EXPECT_EQ(b, 'A');
    EXPECT_EQ(dec.coder.GetNodeCount(), 1u);
    EXPECT_EQ(dec.coder.GetTailBitCount(), 0u);
}

TEST(QordaNCodeTest, EndMarkStopsTheDecoder)
{
    const Bytes data = CodecTest::TextBytes(3000);
    DecodeRig<Qorda::KGLQordaNDecodeContext> dec(QordaNEncode(data, 1, true));
    ASSERT_EQ(dec.coder.PrepareDecoder(), 0);
    Bytes decoded(4000);
    EXPECT_EQ(dec.coder.Read(decoded.data(), 4000), 3000u);
    EXPECT_TRUE(dec.coder.IsEndOfCode());
    decoded.resize(3000);
    EXPECT_EQ(decoded, data);
    EXPECT_EQ(dec.coder.Read(decoded.data(), 10), 0u);
}

TEST(QordaNCodeTest, NodeTablesStopAt2048)
{
    const Bytes data = CodecTest::RandomBytes(150000, 7);
    DecodeRig<Qorda::KGLQordaNDecodeContext> dec(QordaNEncode(data, 1, false), 4096);
    ASSERT_EQ(dec.coder.PrepareDecoder(), 0);
    Bytes decoded(data.size());
    EXPECT_EQ(dec.coder.Read(decoded.data(), static_cast<uint32_t>(data.size())), data.size());
    EXPECT_EQ(decoded, data);
    EXPECT_EQ(dec.coder.GetNodeCount(), 2048u);
    EXPECT_EQ(dec.coder.GetTailBitCount(), 0u);
}

TEST(QordaNCodeTest, RunsOfTheLastByteDecode)
{
    Bytes data = CodecTest::TextBytes(2000);
    data.insert(data.end(), 600, 'x');
    data.insert(data.end(), 3, 'y');
    const Bytes withRuns = QordaNEncode(data, 3, false);
    EXPECT_NE(withRuns, QordaNEncode(data, 1, false));
    DecodeRig<Qorda::KGLQordaNDecodeContext> dec(withRuns);
    ASSERT_EQ(dec.coder.PrepareDecoder(), 0);
    Bytes decoded(data.size());
    EXPECT_EQ(dec.coder.Read(decoded.data(), static_cast<uint32_t>(data.size())), data.size());
    EXPECT_EQ(decoded, data);
}

// With runs on (flags 3), where the last byte both runs on and can be copied
// from the window, the cheaper of the two is coded.  The run fixture: the
// second block of 'x' after "m" is a run of 99 or a copy of 99 from the first
// block; the run's tables were used by the first block, so the run is
// cheaper.  The copy fixture: at the second "aa" of the third block a run of
// 2 or a copy of 62 from the earlier blocks; copies of that index and length
// were coded before, so the copy is cheaper.  Choosing the other one gives
// other bytes (and longer ones).
TEST(QordaNCodeTest, RunOrCopyOfTheLastByteTakesTheCheaper)
{
    std::string s;
    for (int i = 0; i < 60; ++i)
        s += static_cast<char>('b' + (i * 7) % 25);
    const std::string block = "aaa" + s;
    const std::string runText = "k" + std::string(100, 'x') + "m" + std::string(100, 'x');
    const std::string copyText = "1" + block + "2" + block + "3" + block;
    const struct
    {
        const std::string &text;
        Bytes code;
    } cases[] = {
        {runText, {0x00, 0x00, 0x6B, 0x0D, 0x94, 0x06, 0x60, 0x58, 0xBF, 0xE8, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {copyText, {0x00, 0x00, 0x31, 0x2F, 0xDE, 0xF6, 0x82, 0x26, 0x63, 0x74, 0xBF, 0x1E, 0xAE, 0x9C, 0x6A, 0x50,
                    0xA1, 0x0B, 0x2B, 0x3C, 0xAC, 0xF7, 0xD3, 0x82, 0x43, 0xE9, 0x3A, 0x51, 0x21, 0x0F, 0x44, 0xA3,
                    0x80, 0xB0, 0xB6, 0x68, 0x32, 0x82, 0xF4, 0x59, 0x13, 0xEF, 0xE2, 0x99, 0xCD, 0x00, 0xF6, 0xB1,
                    0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto &c : cases) {
        const Bytes data(c.text.begin(), c.text.end());
        const Bytes code = QordaNEncode(data, 3, false);
        EXPECT_EQ(code, c.code) << c.text.substr(0, 12);
        DecodeRig<Qorda::KGLQordaNDecodeContext> dec(code);
        ASSERT_EQ(dec.coder.PrepareDecoder(), 0);
        Bytes decoded(data.size());
        EXPECT_EQ(dec.coder.Read(decoded.data(), static_cast<uint32_t>(data.size())), data.size());
        EXPECT_EQ(decoded, data);
    }
}

TEST(QordaNCodeTest, ClassNames)
{
    Qorda::KGLDecodeBitStream decodeBits(16);
    Qorda::KGLEncodeBitStream encodeBits(16);
    Qorda::KGLQordaNDecodeContext qordaN(&decodeBits);
    Qorda::KGLGammaEncodeContext gamma(&encodeBits);
    Qorda::KGLHuffmanEncodeContext huffman(&encodeBits);
    EXPECT_STREQ(qordaN.GetClassName(), "KGLQordaNDecodeContext");
    EXPECT_STREQ(gamma.GetClassName(), "KGLGammaEncodeContext");
    EXPECT_STREQ(huffman.GetClassName(), "Qorda::KGLHuffmanEncodeContext");
    EXPECT_TRUE(qordaN.IsKindOfName("Qorda::KGLQordaDecodeContext"));
    EXPECT_TRUE(qordaN.IsKindOf(&KSystem::KInputStream::m_RuntimeClass));
    EXPECT_TRUE(huffman.IsKindOfName("KGLGammaEncodeContext"));
    EXPECT_TRUE(huffman.IsKindOf(&KSystem::KOutputStream::m_RuntimeClass));
}

} // namespace
