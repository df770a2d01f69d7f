// Buffered files: the buffer's read and write paths, positions and lengths,
// line-buffered text, line reading in 8-bit and UTF-16 text, numbers, lost
// output, the synchronised form across threads and the standard streams.
#include <gtest/gtest.h>

#include "common/kovara/ksys_buffered_file.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_text_encoding.h"

#include <string>
#include <thread>
#include <vector>

namespace {

using KSystem::KBufferedFile;
using KSystem::KString;
using KSystem::KSyncBufferedFile;

// Drives KBufferedFile over an in-memory file that logs the size of each write request and can cap
// what it accepts or delivers. The tests compare what the buffered object reports, the sizes in
// m_writes and the bytes from Content(), which shows when data leaves the buffer as well as
// whether it arrives intact. Where a test keeps both on the stack, the file is declared before the
// buffered object so that it outlives it, or is detached by hand. The last test borrows the
// process-wide KovaraGL::cout and has to hand it back without a file.
typedef std::vector<uint8_t> Bytes;

// An in-memory file that records the size of every write it is handed,
// takes at most m_nBudget bytes in all and delivers at most m_nPiece bytes a
// read.
class KRecordingFile : public KSystem::KSmartBuffer
{
public:
    explicit KRecordingFile(const Bytes &bytes = Bytes())
    {
        // The tests that read straight after construction expect the first byte first, so this
        // fill has to leave the position at 0.
        if (!bytes.empty())
            WriteAt(0, bytes.data(), (uint32_t)bytes.size());
    }
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override
    {
        // The size asked for is logged, not the size accepted, so a write that falls short still
        // shows as one full request.
        m_writes.push_back(nBytes);
        // The budget runs down across writes. With 100 left, a request for 300 stores 100 and
        // leaves 0, after which further writes return 0.
        const uint32_t n = nBytes < m_nBudget ? nBytes : m_nBudget;
        m_nBudget -= n;
        return KSmartBuffer::Write(pBuffer, n);
    }
    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        // Unlike the budget, this cap applies afresh to each read, so a reader sees short reads
        // but can still get through the whole file.
        return KSmartBuffer::Read(pBuffer, nBytes < m_nPiece ? nBytes : m_nPiece);
    }
    // Takes its snapshot with ReadAt, because the write-after-read test calls it between a flush
    // and a further read and relies on the file position staying put.
    Bytes Content()
    {
        Bytes bytes((size_t)GetLength());
        if (!bytes.empty())
            ReadAt(0, bytes.data(), (uint32_t)bytes.size());
        return bytes;
    }

    std::vector<uint32_t> m_writes;
    uint32_t m_nBudget = 0xFFFFFFFFu;
    uint32_t m_nPiece = 0xFFFFFFFFu;
};

// Values wrap after 255, so byte 256 is first again; below 256 bytes with first at 0, each value
// equals its own index.
Bytes Pattern(size_t n, uint8_t first = 0)
{
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = (uint8_t)(first + i);
    return bytes;
}

// Copies exactly the number of bytes EncodeText returned, so the result's size can be compared
// with what a reader consumes.
Bytes Encoded(int nEncoding, const wchar_t *pwszText)
{
    KSystem::KArray<uint8_t> array;
    const uint32_t n = KSystem::EncodeText(array, nEncoding, pwszText, -1);
    return Bytes(array.GetBuffer(), array.GetBuffer() + n);
}

// A string without a buffer becomes an empty wstring, because std::wstring must not be built from
// a null pointer.
std::wstring Text(const KString &str)
{
    return str.GetBuffer() != nullptr ? std::wstring(str.GetBuffer(), str.GetLength()) : std::wstring();
}

// With nothing waiting, 300 bytes go out as one request. With 10 waiting, sending the new data
// straight out would overtake them, so 246 of the 300 bytes first fill the buffer.
TEST(BufferedFile, LongWritesGoStraightAndShortOnesWaitForTheBuffer)
{
    const Bytes data = Pattern(310);
    {
        KRecordingFile file;
        KBufferedFile buffered(nullptr, &file, false);
        EXPECT_EQ(300u, buffered.Write(data.data(), 300));
        EXPECT_EQ(std::vector<uint32_t>{300}, file.m_writes);
        EXPECT_EQ(300u, file.GetLength());
    }
    KRecordingFile file;
    KBufferedFile buffered(nullptr, &file, false);
    EXPECT_EQ(10u, buffered.Write(data.data(), 10));
    EXPECT_TRUE(file.m_writes.empty());
    EXPECT_EQ(300u, buffered.Write(data.data() + 10, 300));
    // The buffer is completed to 256 bytes and flushed; 54 bytes wait.
    EXPECT_EQ(std::vector<uint32_t>{256}, file.m_writes);
    // Both figures count the 256 bytes in the file plus the 54 still waiting.
    EXPECT_EQ(310u, buffered.GetPosition());
    EXPECT_EQ(310u, buffered.GetLength());
    EXPECT_EQ(256u, file.GetLength());
    EXPECT_EQ(0, buffered.Flush());
    EXPECT_EQ((std::vector<uint32_t>{256, 54}), file.m_writes);
    EXPECT_EQ(data, file.Content());
}

TEST(BufferedFile, PendingOutputCountsInLengthAndPosition)
{
    KRecordingFile file;
    KBufferedFile buffered(nullptr, &file, false);
    const Bytes data = Pattern(100);
    buffered.Write(data.data(), 100);
    EXPECT_EQ(100u, buffered.GetLength());
    EXPECT_EQ(0u, file.GetLength());
    // Seeking flushes first.
    EXPECT_EQ(40u, buffered.Seek(40, KSystem::KFileInterface::seekBegin));
    EXPECT_EQ(100u, file.GetLength());
    // The file is cut at the position the seek set, so 100 bytes become 40.
    EXPECT_EQ(0, buffered.SetEndOfFile());
    EXPECT_EQ(40u, file.GetLength());
}

TEST(BufferedFile, ReadEndsAfterTheEndOfFileMark)
{
    KRecordingFile file(Bytes{'a', 'b', 0x1A, 'c', 'd'});
    KBufferedFile buffered(nullptr, &file, false);
    uint8_t out[10] = {};
    // The read stops at the mark although more bytes and room are left, and the mark itself is
    // delivered. It is no lasting end: the next read goes on with 'c'.
    ASSERT_EQ(3u, buffered.Read(out, sizeof out));
    EXPECT_EQ(0x1A, out[2]);
    ASSERT_EQ(2u, buffered.Read(out, sizeof out));
    EXPECT_EQ('c', out[0]);
    EXPECT_EQ(0u, buffered.Read(out, sizeof out));
}

TEST(BufferedFile, WriteAfterReadingLandsWhereTheReaderStopped)
{
    KRecordingFile file(Pattern(20));
    KBufferedFile buffered(nullptr, &file, false);
    uint8_t out[10];
    ASSERT_EQ(10u, buffered.Read(out, 10));
    // The buffer read ahead to the end of the file, but the caller's position is 20 less the 10
    // bytes still unread. The write has to go back to 10, or XY would land at 20.
    EXPECT_EQ(20u, file.GetPosition());
    EXPECT_EQ(10u, buffered.GetPosition());
    EXPECT_EQ(2u, buffered.Write("XY", 2));
    EXPECT_EQ(0, buffered.Flush());
    Bytes expected = Pattern(20);
    expected[10] = 'X';
    expected[11] = 'Y';
    EXPECT_EQ(expected, file.Content());
    // A read after the write continues behind it.
    ASSERT_EQ(8u, buffered.Read(out, 10));
    EXPECT_EQ(12, out[0]);
}

// The lines include their terminators and together make up the whole text, which the byte total in
// the test depends on.
struct LineCase
{
    int nEncoding;
    std::wstring text;
    std::vector<std::wstring> lines;
};

TEST(BufferedFile, ReadLineKeepsTerminatorsInEveryEncoding)
{
    // U+010A is the bytes 0A 01 in UTF-16: no line feed.  The long line
    // crosses several buffers.
    const std::wstring strLong(300, L'x');
    const LineCase cases[] = {
        {KSystem::charsetUTF8, L"ab\r\ncd", {L"ab\r\n", L"cd"}},
        {KSystem::charsetShiftJIS, L"一\n\n二\r\n", {L"一\n", L"\n", L"二\r\n"}},
        {KSystem::charsetUTF16, L"aĊb\r\nc\nd", {L"aĊb\r\n", L"c\n", L"d"}},
        {KSystem::charsetUTF16, strLong + L"\n" + strLong, {strLong + L"\n", strLong}},
        {KSystem::charsetUTF8, strLong + L"\r\n", {strLong + L"\r\n"}},
    };
    for (const LineCase &c : cases)
    {
        // The odd sizes 255 and 7 split UTF-16 units between two reads, and 7 also breaks up short
        // lines.
        for (uint32_t nPiece : {0xFFFFFFFFu, 255u, 7u})
        {
            SCOPED_TRACE(testing::Message() << "encoding " << c.nEncoding << ", pieces of " << nPiece);
            const Bytes bytes = Encoded(c.nEncoding, c.text.c_str());
            KRecordingFile file(bytes);
            file.m_nPiece = nPiece;
            KBufferedFile buffered(nullptr, &file, false);
            buffered.m_nEncoding = c.nEncoding;
            uint32_t nTotal = 0;
            for (const std::wstring &line : c.lines)
            {
                KString str;
                // The return value counts encoded bytes, terminator included, so the sum over the
                // lines must equal the size of the file.
                const uint32_t n = buffered.ReadLine(str);
                EXPECT_EQ(line, Text(str));
                nTotal += n;
            }
            EXPECT_EQ(bytes.size(), nTotal);
            // Starts with text in it to show that a read at the end empties the string instead of
            // leaving the old line.
            KString str(L"left");
            EXPECT_EQ(0u, buffered.ReadLine(str));
            EXPECT_EQ(0u, str.GetLength());
        }
    }
}

TEST(BufferedFile, TextReachesTheFileAtEachLineBreak)
{
    KRecordingFile file;
    KBufferedFile buffered(nullptr, &file, false);
    EXPECT_EQ(3u, buffered.WriteText(L"abc"));
    EXPECT_EQ(0u, file.GetLength());
    buffered << L"d\r";
    // A lone carriage return counts as a line break and also takes out the "abc" that was waiting.
    EXPECT_EQ((Bytes{'a', 'b', 'c', 'd', '\r'}), file.Content());
    buffered << (int64_t)-42 << L" " << 7 << L" " << 0.25 << L" " << 1e20 << L" ";
    // The ten characters are "3-x| 2.50" and the line feed, with 2.50 padded to a width of five.
    // The line feed also sends out the numbers written before it.
    EXPECT_EQ(10u, buffered.Printf(L"%d-%s|%5.2f\n", 3, L"x", 2.5));
    const std::string expected = "abcd\r-42 7 0.25 1.E+20 3-x| 2.50\n";
    EXPECT_EQ(Bytes(expected.begin(), expected.end()), file.Content());
    EXPECT_EQ(0u, buffered.Printf(nullptr));

    // UTF-16 lines carry the byte-order mark only at the start of the file.
    KRecordingFile wide;
    KBufferedFile bufferedWide(nullptr, &wide, false);
    bufferedWide.m_nEncoding = KSystem::charsetUTF16;
    bufferedWide << L"a\n" << KString(L"b\n");
    EXPECT_EQ((Bytes{0xFF, 0xFE, 'a', 0, '\n', 0, 'b', 0, '\n', 0}), wide.Content());
    // The reader shares this file, whose position stands at the end after the writes. The first
    // line it returns comes without the byte-order mark.
    wide.Seek(0, KSystem::KFileInterface::seekBegin);
    KBufferedFile reader(nullptr, &wide, false);
    reader.m_nEncoding = KSystem::charsetUTF16;
    KString line;
    reader >> line;
    EXPECT_EQ(L"a\n", Text(line));
    reader >> line;
    EXPECT_EQ(L"b\n", Text(line));
}

TEST(BufferedFile, LostOutputIsReportedAndKept)
{
    const Bytes data = Pattern(300);
    {
        // A direct write that falls short.
        KRecordingFile file;
        file.m_nBudget = 100;
        KBufferedFile buffered(nullptr, &file, false);
        EXPECT_EQ(100u, buffered.Write(data.data(), 300));
        EXPECT_TRUE(buffered.HasError());
        EXPECT_EQ(1, buffered.Flush());
        // The error sticks: once output has been lost, even a short write that would fit the
        // buffer is refused.
        EXPECT_EQ(0u, buffered.Write(data.data(), 5));
    }
    {
        // A flush inside a write that falls short: of the 246 bytes this
        // call put into the buffer only 90 reached the file, and the rest
        // of the call goes nowhere.
        KRecordingFile file;
        file.m_nBudget = 100;
        KBufferedFile buffered(nullptr, &file, false);
        EXPECT_EQ(10u, buffered.Write(data.data(), 10));
        // The flush passes on 256 bytes and the file takes 100. The first 10 belong to the earlier
        // call, so this one is credited with 90.
        EXPECT_EQ(90u, buffered.Write(data.data() + 10, 290));
        EXPECT_EQ(100u, file.GetLength());
        EXPECT_EQ(1, buffered.Flush());
    }
    {
        // Pending output that the final flush cannot write.
        KRecordingFile file;
        file.m_nBudget = 4;
        KBufferedFile buffered(nullptr, &file, false);
        EXPECT_EQ(10u, buffered.Write(data.data(), 10));
        // The buffer accepted all 10 bytes, so the loss can't show before the flush.
        EXPECT_FALSE(buffered.HasError());
        EXPECT_EQ(1, buffered.Flush());
        EXPECT_EQ(0u, buffered.Write(data.data(), 5));
        EXPECT_EQ(4u, file.GetLength());
        // A line that is lost when its line break flushes it.
        EXPECT_EQ(0u, buffered.WriteText(L"lost\n"));
    }
    // Without a file nothing is accepted; attaching one clears the error.
    KBufferedFile buffered;
    EXPECT_EQ(0u, buffered.Write(data.data(), 5));
    EXPECT_EQ(1, buffered.Flush());
    KRecordingFile file;
    buffered.AttachFile(&file, false);
    EXPECT_FALSE(buffered.HasError());
    EXPECT_EQ(5u, buffered.Write(data.data(), 5));
    EXPECT_EQ(0, buffered.Flush());
    EXPECT_EQ(5u, file.GetLength());
    // Locals are destroyed in reverse order, so this file goes before the buffered object, which
    // must let go of it first.
    buffered.DetachFile();
}

// Records of 100 bytes don't divide the 256-byte buffer evenly: the third one covers bytes 200 to
// 299 and straddles a flush, where a missing lock could let another thread in.
TEST(BufferedFile, SynchronisedWritesAreNeverSplit)
{
    KRecordingFile file;
    KSyncBufferedFile buffered(nullptr, &file, false);
    const int kThreads = 4;
    const int kRecords = 200;
    const uint32_t kRecord = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back([&buffered, t] {
            const Bytes record(kRecord, (uint8_t)('A' + t));
            for (int i = 0; i < kRecords; ++i)
                buffered.Write(record.data(), kRecord);
        });
    }
    // All writers must have finished before the flush and the snapshot, since the file itself has
    // no lock.
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(0, buffered.Flush());
    const Bytes content = file.Content();
    ASSERT_EQ((size_t)kThreads * kRecords * kRecord, content.size());
    // Each slot of 100 bytes must repeat its first letter; the order of the threads' records is
    // left open.
    for (size_t i = 0; i < content.size(); i += kRecord)
        ASSERT_EQ(Bytes(kRecord, content[i]), Bytes(content.begin() + i, content.begin() + i + kRecord)) << i;
}

TEST(BufferedFile, StandardOutputHoldsShortTextsUntilALineBreak)
{
    EXPECT_EQ(KSystem::charsetUTF8, KovaraGL::cout.m_nEncoding);
    EXPECT_EQ(nullptr, KovaraGL::cout.GetFile());
    EXPECT_EQ(nullptr, KovaraGL::cin.GetFile());
    KRecordingFile console;
    KovaraGL::cout.AttachFile(&console, false);
    KovaraGL::cout << L"abc";
    EXPECT_EQ(0u, console.GetLength());
    KovaraGL::cout << L"de\nf";
    // The "f" after the line break must have reached the console by the end of the detach, which
    // also keeps the global from pointing at a local that is about to go.
    KovaraGL::cout.DetachFile();
    const std::string expected = "abcde\nf";
    EXPECT_EQ(Bytes(expected.begin(), expected.end()), console.Content());
}

} // namespace
