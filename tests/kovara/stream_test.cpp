// Byte streams: string records (their bytes, the empty and -1 counts,
// truncated and corrupted records, absurd counts), short writes, and encoded
// text in the five character sets with the byte-order mark at the start of
// a file only.
#include "common/kovara/ksys_stream.h"

#include "common/kovara/ksys_memory_reference_file.h"
#include "common/kovara/ksys_string.h"
#include "tests/kovara/file_test_support.h"

#include <gtest/gtest.h>
#include <vector>

using FileTestSupport::KByteSink;
using FileTestSupport::KByteSource;
using FileTestSupport::Text;
using KSystem::KString;

namespace {

typedef std::vector<uint8_t> Bytes;

TEST(StreamString, WritesCountThenUnitsLittleEndian)
{
    struct Case
    {
        const wchar_t *pwszText;
        Bytes bytes;
    } cases[] = {
        {L"", {0, 0, 0, 0}},
        {L"AB", {2, 0, 0, 0, 'A', 0, 'B', 0}},
        {L"\x3042", {1, 0, 0, 0, 0x42, 0x30}},
    };
    for (const Case &c : cases)
    {
        KByteSink sink;
        EXPECT_EQ(0, sink.WriteString(KString(c.pwszText)));
        EXPECT_EQ(c.bytes, sink.m_bytes) << Text(c.pwszText);

        KByteSource source(sink.m_bytes);
        KString str(L"old");
        EXPECT_EQ(0, source.ReadString(str));
        EXPECT_EQ(std::wstring(c.pwszText), Text(str));
        EXPECT_EQ(sink.m_bytes.size(), source.m_nPosition);
    }
}

TEST(StreamString, ShortWriteIsReported)
{
    for (size_t nLimit : {0u, 3u, 4u, 7u})
    {
        KByteSink sink(nLimit);
        EXPECT_EQ(1, sink.WriteString(KString(L"AB"))) << nLimit;
    }
}

TEST(StreamString, CountMinusOneReadsAsReleasedEmptyString)
{
    KByteSource source({0xFF, 0xFF, 0xFF, 0xFF, 'x'});
    KString str(L"old");
    EXPECT_EQ(0, source.ReadString(str));
    EXPECT_EQ(0u, str.GetLength());
    EXPECT_EQ(nullptr, str.GetBuffer());
    EXPECT_EQ(4u, source.m_nPosition);
}

TEST(StreamString, TruncatedRecordsFail)
{
    // Inside the count: the string stays as it was.
    {
        KByteSource source({2, 0, 0});
        KString str(L"old");
        EXPECT_EQ(1, source.ReadString(str));
        EXPECT_EQ(L"old", Text(str));
    }
    // Inside the units: the string is left empty.
    for (size_t nBytes : {4u, 5u, 7u})
    {
        Bytes bytes = {2, 0, 0, 0, 'A', 0, 'B', 0};
        bytes.resize(nBytes);
        KByteSource source(bytes);
        KString str(L"old");
        EXPECT_EQ(1, source.ReadString(str)) << nBytes;
        EXPECT_EQ(0u, str.GetLength());
    }
}

TEST(StreamString, AbsurdAndNegativeCountsFailCleanly)
{
    const int32_t counts[] = {-2, INT32_MIN, 0x7FFFFFFF, 0x40000000, 0x10001};
    for (int32_t nCount : counts)
    {
        const uint32_t u = (uint32_t)nCount;
        KByteSource source({(uint8_t)u, (uint8_t)(u >> 8), (uint8_t)(u >> 16), (uint8_t)(u >> 24), 'A', 0, 'B', 0});
        KString str(L"old");
        EXPECT_EQ(1, source.ReadString(str)) << nCount;
        EXPECT_EQ(0u, str.GetLength()) << nCount;
    }
}

// Every truncation and every single-byte change of a valid record either
// fails or yields a string whose length is the count the bytes now hold.
TEST(StreamString, MutatedRecordsNeverMisread)
{
    KByteSink sink;
    ASSERT_EQ(0, sink.WriteString(KString(L"record")));
    const Bytes record = sink.m_bytes;
    for (size_t nCut = 0; nCut < record.size(); ++nCut)
    {
        KByteSource source(Bytes(record.begin(), record.begin() + nCut));
        KString str;
        EXPECT_EQ(1, source.ReadString(str)) << nCut;
    }
    for (size_t i = 0; i < record.size(); ++i)
    {
        for (int nValue : {0x00, 0x01, 0x7F, 0x80, 0xFF})
        {
            Bytes bytes = record;
            bytes[i] = (uint8_t)nValue;
            KByteSource source(bytes);
            KString str;
            const int32_t nCount = (int32_t)(bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | ((uint32_t)bytes[3] << 24));
            const int nResult = source.ReadString(str);
            if (nResult == 0)
            {
                EXPECT_TRUE(nCount == -1 || (nCount >= 0 && 4 + 2 * (size_t)nCount <= bytes.size())) << i;
                EXPECT_EQ(nCount == -1 ? 0u : (uint32_t)nCount, str.GetLength());
            }
            else
            {
                EXPECT_EQ(1, nResult);
                EXPECT_TRUE(nCount < -1 || 4 + 2 * (int64_t)nCount > (int64_t)bytes.size()) << i;
            }
        }
    }
}

TEST(StreamText, FiveEncodingsAndTheUTF8Default)
{
    // 'A' and HIRAGANA LETTER A.
    const wchar_t *pwszText = L"A\x3042";
    struct Case
    {
        int nEncoding;
        Bytes bytes;
    } cases[] = {
        {0, {'A', 0x82, 0xA0}},
        {1, {'A', 0xE3, 0x81, 0x82}},
        {2, {'A', 0x1B, '$', 'B', 0x24, 0x22, 0x1B, '(', 'B'}},
        {3, {'A', 0xA4, 0xA2}},
        {4, {0xFF, 0xFE, 'A', 0, 0x42, 0x30}},
        {9, {'A', 0xE3, 0x81, 0x82}},
        {-1, {'A', 0xE3, 0x81, 0x82}},
    };
    for (const Case &c : cases)
    {
        KByteSink sink;
        EXPECT_EQ(c.bytes.size(), sink.WriteText(pwszText, -1, c.nEncoding)) << c.nEncoding;
        EXPECT_EQ(c.bytes, sink.m_bytes) << c.nEncoding;
        EXPECT_EQ(1, sink.m_nCalls) << "one Write per call";
    }
    // A length counts units; the string form takes the string's own.
    KByteSink sink;
    EXPECT_EQ(1u, sink.WriteText(pwszText, 1, 1));
    EXPECT_EQ(4u, sink.WriteText(KString(pwszText), 1));
    EXPECT_EQ((Bytes{'A', 'A', 0xE3, 0x81, 0x82}), sink.m_bytes);
}

TEST(StreamText, ResultIsTheWriteResult)
{
    KByteSink sink(2);
    EXPECT_EQ(2u, sink.WriteText(L"abcd", -1, 1));
}

TEST(StreamText, ByteOrderMarkOnlyAtTheStartOfAFile)
{
    uint8_t block[16] = {};
    KSystem::KMemoryReferenceFile file;
    file.AttachMemory(block, sizeof(block));
    EXPECT_EQ(4u, file.WriteText(L"A", -1, 4));
    EXPECT_EQ(2u, file.WriteText(L"B", -1, 4));
    EXPECT_EQ(0u, file.WriteText(L"", -1, 4));
    EXPECT_EQ((Bytes{0xFF, 0xFE, 'A', 0, 'B', 0}), Bytes(block, block + 6));

    // Back at the start the mark is written again; an empty text is the mark.
    file.Seek(0, 0);
    EXPECT_EQ(2u, file.WriteText(L"", -1, 4));
    EXPECT_EQ(2u, file.GetPosition());

    // A stream that is not a file has no position: each call starts a text.
    KByteSink sink;
    sink.WriteText(L"A", -1, 4);
    sink.WriteText(L"B", -1, 4);
    EXPECT_EQ((Bytes{0xFF, 0xFE, 'A', 0, 0xFF, 0xFE, 'B', 0}), sink.m_bytes);
}

} // namespace
