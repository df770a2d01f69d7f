// The memory stream of linked blocks: block layouts after writes, joined
// views, reads and discards; loading from and saving to file objects; the
// Base64 decoder and its round trip with the string's encoder.
#include "base/ngen_string.h"
#include "base/nsl_heap.h"
#include "base/nstream_buffer.h"
#include "base/system/nsl_file_object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// The filled count covers unread bytes only: a block of 4096 that took 64 bytes and gave back 16
// shows as {4096, 48}.
typedef std::vector<std::pair<uint32_t, uint32_t>> Layout; // {size, filled} per block

// Shows the chain of blocks: their sizes and filled counts, and whether the
// last-block pointer really is the end of the chain.
class ProbeStream : public NStreamBuffer
{
public:
    using NStreamBuffer::NStreamBuffer;

    Layout Blocks() const
    {
        Layout layout;
        for (const Block *p = m_pFirstBlock; p != nullptr; p = p->m_pNext)
            layout.emplace_back(p->m_nSize, p->m_nFilled);
        return layout;
    }
    bool ChainIsSound() const
    {
        const Block *pLast = nullptr;
        uint32_t nSum = 0;
        for (const Block *p = m_pFirstBlock; p != nullptr; p = p->m_pNext) {
            // The unread bytes start at the read offset, so offset plus filled is where the
            // block's data ends and must lie within the block. Block sizes are whole pages of
            // 4096.
            if (p->m_nReadOffset + p->m_nFilled > p->m_nSize || p->m_nSize % 4096 != 0)
                return false;
            nSum += p->m_nFilled;
            pLast = p;
        }
        // On an empty chain pLast stays null, so this also demands a null last-block pointer and a
        // length of 0.
        return pLast == m_pLastBlock && nSum == GetLength();
    }
};

// Bytes that differ from their neighbours, so that a misplaced copy shows.
std::vector<uint8_t> Pattern(uint32_t n, uint32_t seed = 0)
{
    std::vector<uint8_t> bytes(n);
    // Different seeds give different sequences, so bytes from two writes cannot be mistaken for
    // each other.
    uint32_t x = 0x9E3779B9u ^ seed;
    for (uint32_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so the byte is taken from
        // bits 16 to 23.
        bytes[i] = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

std::vector<uint8_t> Concat(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    std::vector<uint8_t> r(a);
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

// Reading consumes the stream, so the contents can be compared only once and block layouts have to
// be checked before this call.
std::vector<uint8_t> ReadAll(NStreamBuffer &stream)
{
    std::vector<uint8_t> bytes(stream.GetLength());
    if (!bytes.empty()) {
        EXPECT_EQ(bytes.size(), stream.Read(bytes.data(), static_cast<uint32_t>(bytes.size())));
    }
    return bytes;
}

// A file object that hands out its bytes in short reads after a given
// count, as a failing device would, and accepts at most a given number of
// written bytes.
class LimitedFile : public NSLFileObject
{
public:
    // nReadable must not exceed the number of bytes given, or Read would copy from beyond them.
    LimitedFile(std::vector<uint8_t> bytes, uint32_t nReadable, uint32_t nWritable)
        : m_bytes(std::move(bytes)), m_nReadable(nReadable), m_nWritable(nWritable)
    {
    }
    NSLFileObject *Duplicate() override { return nullptr; }
    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        // The position never passes m_nReadable, so the subtraction cannot wrap. At the limit each
        // further read returns 0, as at the end of a file.
        uint32_t n = std::min<uint32_t>(nBytes, m_nReadable - m_nPosition);
        std::memcpy(pBuffer, m_bytes.data() + m_nPosition, n);
        m_nPosition += n;
        return n;
    }
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override
    {
        // Returns less than asked once the limit is near and 0 when it is reached; the part that
        // was accepted is kept in m_written.
        uint32_t n = std::min<uint32_t>(nBytes, m_nWritable - static_cast<uint32_t>(m_written.size()));
        const uint8_t *p = static_cast<const uint8_t *>(pBuffer);
        m_written.insert(m_written.end(), p, p + n);
        return n;
    }
    // The full length, including bytes that Read will not hand out. This difference is what marks
    // a read as broken off.
    uint32_t GetLength() override { return static_cast<uint32_t>(m_bytes.size()); }
    // Does not move the position, so reads simply go on from where the last one stopped.
    uint32_t Seek(int32_t, int32_t) override { return m_nPosition; }
    uint32_t GetPosition() override { return m_nPosition; }

    std::vector<uint8_t> m_bytes;
    std::vector<uint8_t> m_written;
    uint32_t m_nPosition = 0;
    uint32_t m_nReadable;
    uint32_t m_nWritable;
};

} // namespace

// A write that does not fit into the last block goes whole into a new one, and the room left
// behind stays unused. After 3000 bytes a block has 1096 free, so a second 3000 opens another
// block; 9000 bytes need three pages, 12288.
TEST(StreamBuffer, WritesShareBlocksOfWholePages)
{
    const struct
    {
        std::vector<uint32_t> writes;
        Layout layout;
    } cases[] = {
        {{5000}, {{8192, 5000}}},
        {{3000, 3000}, {{4096, 3000}, {4096, 3000}}},
        {{1000, 1000, 2096}, {{4096, 4096}}},
        {{4096, 1}, {{4096, 4096}, {4096, 1}}},
        {{10, 9000}, {{4096, 10}, {12288, 9000}}},
    };
    for (const auto &c : cases) {
        ProbeStream stream;
        std::vector<uint8_t> expected;
        for (size_t i = 0; i < c.writes.size(); ++i) {
            std::vector<uint8_t> bytes = Pattern(c.writes[i], static_cast<uint32_t>(i));
            EXPECT_EQ(c.writes[i], stream.Write(bytes.data(), c.writes[i]));
            expected = Concat(expected, bytes);
        }
        // The layout has to be looked at before ReadAll, which drops the blocks as it empties
        // them.
        EXPECT_EQ(c.layout, stream.Blocks()) << c.writes.size() << " writes, first " << c.writes[0];
        EXPECT_EQ(expected.size(), stream.GetLength());
        EXPECT_TRUE(stream.ChainIsSound());
        EXPECT_EQ(expected, ReadAll(stream));
        EXPECT_TRUE(stream.Blocks().empty());
    }
}

TEST(StreamBuffer, ConstructorsStartWithACopy)
{
    const std::vector<uint8_t> bytes = Pattern(300);
    ProbeStream fromPointer(bytes.data(), 300);
    ProbeStream fromRange(NStreamBuffer::Range{bytes.data(), 300});
    EXPECT_EQ(bytes, ReadAll(fromPointer));
    EXPECT_EQ(bytes, ReadAll(fromRange));
    EXPECT_STREQ("NStreamBuffer", fromPointer.GetClassName());
    // The runtime class record links to that of the base class, so the type chain can be followed
    // from NStreamBuffer to NSLObject.
    EXPECT_EQ(&NSLObject::m_RuntimeClass, NStreamBuffer::m_RuntimeClass.m_pBaseClass);
}

TEST(StreamBuffer, PutAndCommitCountOnlyWhatTheBlockHolds)
{
    ProbeStream stream;
    // PutBuffer only makes room at the end and returns its address. The caller fills it and then
    // states with CommitBuffer how much was used, which may be less than was asked for.
    uint8_t *p = stream.PutBuffer(100);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, stream.GetLength()); // nothing counts before the commit
    std::memset(p, 'x', 60);
    stream.CommitBuffer(60);
    EXPECT_EQ(60u, stream.GetLength());

    // A commit beyond the block's room counts only the room.
    ASSERT_NE(nullptr, stream.PutBuffer(10));
    // The block has 4096 - 60 = 4036 bytes of room, so only those count and the length becomes
    // 4096.
    stream.CommitBuffer(5000);
    EXPECT_EQ(4096u, stream.GetLength());
    EXPECT_EQ((Layout{{4096, 4096}}), stream.Blocks());
    EXPECT_TRUE(stream.ChainIsSound());
}

TEST(StreamBuffer, ReserveInTheLastBlockMovesItsUnreadBytesToTheStart)
{
    ProbeStream stream;
    const std::vector<uint8_t> first = Pattern(3000, 1);
    const std::vector<uint8_t> second = Pattern(3000, 2);
    stream.Write(first.data(), 3000);
    std::vector<uint8_t> head(2000);
    // This leaves 1000 unread bytes in the middle of the block with only 1096 free behind them,
    // too few for the next write until they are moved to the front.
    EXPECT_EQ(2000u, stream.Read(head.data(), 2000));
    // Room is counted against the filled bytes: 4096 - 1000 leaves 3096.
    EXPECT_EQ(3000u, stream.Write(second.data(), 3000));
    // One block with 1000 + 3000 bytes: the write found its room without opening a second block.
    EXPECT_EQ((Layout{{4096, 4000}}), stream.Blocks());
    EXPECT_EQ(Concat(std::vector<uint8_t>(first.begin() + 2000, first.end()), second), ReadAll(stream));
}

TEST(StreamBuffer, ReadTakesFromTheFrontAndDropsEmptiedBlocks)
{
    ProbeStream stream;
    const std::vector<uint8_t> bytes = Pattern(40);
    stream.Write(bytes.data(), 40);
    std::vector<uint8_t> out(100);
    EXPECT_EQ(0u, stream.Read(out.data(), 0));
    // Asking for more than there is returns what there is.
    EXPECT_EQ(40u, stream.Read(out.data(), 100));
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), out.begin()));
    EXPECT_EQ(0u, stream.GetLength());
    EXPECT_TRUE(stream.Blocks().empty());
    EXPECT_EQ(0u, stream.Read(out.data(), 100));

    // Across blocks, in order, keeping the rest of a partly read block.
    const std::vector<uint8_t> a = Pattern(3000, 3), b = Pattern(3000, 4);
    stream.Write(a.data(), 3000);
    stream.Write(b.data(), 3000);
    std::vector<uint8_t> part(3500);
    // Takes the whole first block and 500 bytes of the second. The first is dropped and 2500 bytes
    // remain in the other.
    EXPECT_EQ(3500u, stream.Read(part.data(), 3500));
    const std::vector<uint8_t> all = Concat(a, b);
    EXPECT_EQ(std::vector<uint8_t>(all.begin(), all.begin() + 3500), part);
    EXPECT_EQ((Layout{{4096, 2500}}), stream.Blocks());
    EXPECT_TRUE(stream.ChainIsSound());
}

TEST(StreamBuffer, GetBufferJoinsTheFrontIntoOneBlock)
{
    // 6000 asks for exactly what is stored, 0 means everything, and 100000 is cut down to what is
    // there. The three give the same view.
    for (uint32_t request : {6000u, 0u, 100000u}) {
        ProbeStream stream;
        const std::vector<uint8_t> a = Pattern(3000, 5), b = Pattern(3000, 6);
        stream.Write(a.data(), 3000);
        stream.Write(b.data(), 3000);
        // Starts at a value that is not expected, so it shows that the call really sets it.
        uint32_t nSize = 1;
        const uint8_t *p = stream.GetBuffer(request, &nSize);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(6000u, nSize) << request;
        EXPECT_EQ(Concat(a, b), std::vector<uint8_t>(p, p + nSize));
        // The 6000 bytes span two blocks and must lie in one piece for the view, so they now share
        // a block of two pages.
        EXPECT_EQ((Layout{{8192, 6000}}), stream.Blocks());
        // A view consumes nothing; bytes leave the stream only through ReleaseBuffer or a read.
        EXPECT_EQ(6000u, stream.GetLength());
        EXPECT_TRUE(stream.ChainIsSound());
    }
}

TEST(StreamBuffer, GetBufferInsideTheFirstBlockAndRelease)
{
    ProbeStream stream;
    uint32_t nSize = 7;
    // An empty stream gives null and sets the size to 0.
    EXPECT_EQ(nullptr, stream.GetBuffer(10, &nSize));
    EXPECT_EQ(0u, nSize);

    const std::vector<uint8_t> a = Pattern(3000, 7), b = Pattern(2000, 8);
    stream.Write(a.data(), 3000);
    stream.Write(b.data(), 2000);
    const uint8_t *p = stream.GetBuffer(1000, &nSize);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(1000u, nSize);
    EXPECT_EQ(0, std::memcmp(p, a.data(), 1000));
    EXPECT_EQ((Layout{{4096, 3000}, {4096, 2000}}), stream.Blocks()); // nothing joined

    // ReleaseBuffer drops bytes from the front, by a count that may be smaller than the view.
    // Releasing 0 keeps the stream as it is.
    stream.ReleaseBuffer(0);
    EXPECT_EQ(5000u, stream.GetLength());
    stream.ReleaseBuffer(1000);
    EXPECT_EQ(4000u, stream.GetLength());
    // The first block holds exactly these 2000 bytes, so the view still needs no joining.
    p = stream.GetBuffer(2000, &nSize);
    EXPECT_EQ(0, std::memcmp(p, a.data() + 1000, 2000));
    stream.ReleaseBuffer(2000);
    // The emptied first block stays until a read removes it.
    EXPECT_EQ((Layout{{4096, 0}, {4096, 2000}}), stream.Blocks());
    p = stream.GetBuffer(0, &nSize);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(2000u, nSize);
    EXPECT_EQ(b, std::vector<uint8_t>(p, p + nSize));
    // The request for everything passed over the emptied block and removed it, leaving the second
    // block as the only one.
    EXPECT_EQ((Layout{{4096, 2000}}), stream.Blocks());
    EXPECT_TRUE(stream.ChainIsSound());
}

TEST(StreamBuffer, GetBufferAtViewsAnyRangeInPlace)
{
    {
        // Inside a block that was partly read: stream positions 10 to 29
        // are the block's bytes 26 to 45.
        ProbeStream stream;
        const std::vector<uint8_t> bytes = Pattern(64);
        stream.Write(bytes.data(), 64);
        uint8_t head[16];
        stream.Read(head, 16);
        // Positions count from the first unread byte, so the 16 bytes already read are added: 10 +
        // 16 = 26.
        const uint8_t *p = stream.GetBufferAt(10, 20);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0, std::memcmp(p, bytes.data() + 26, 20));
        EXPECT_EQ((Layout{{4096, 48}}), stream.Blocks());
    }
    {
        // Across a block end: the block takes what it needs from the next.
        ProbeStream stream;
        const std::vector<uint8_t> a = Pattern(3000, 1), b = Pattern(3000, 2);
        stream.Write(a.data(), 3000);
        stream.Write(b.data(), 3000);
        const std::vector<uint8_t> all = Concat(a, b);
        const uint8_t *p = stream.GetBufferAt(2990, 20);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0, std::memcmp(p, all.data() + 2990, 20));
        // The range ends at 2990 + 20 = 3010, 10 bytes past the first block's data. Those 10 move
        // over from the second block, and the total stays 6000.
        EXPECT_EQ((Layout{{4096, 3010}, {4096, 2990}}), stream.Blocks());
        EXPECT_EQ(6000u, stream.GetLength());
        // In the second block, by the offset that remains.
        p = stream.GetBufferAt(5000, 1000);
        // The first block now holds 3010 bytes, so position 5000 is offset 1990 in the second.
        // 1990 + 1000 is exactly its 2990 bytes.
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0, std::memcmp(p, all.data() + 5000, 1000));
        // A position at the end of the stream has no byte to point to, so even a length of 0 gives
        // null.
        EXPECT_EQ(nullptr, stream.GetBufferAt(6000, 0));
        // 5990 + 11 is 6001, one byte more than the stream holds.
        EXPECT_EQ(nullptr, stream.GetBufferAt(5990, 11));
        // The sum wraps to 0x10 in 32 bits and would seem to lie inside the stream if it were
        // tested as it stands.
        EXPECT_EQ(nullptr, stream.GetBufferAt(0xFFFFFFF0u, 0x20));
        EXPECT_TRUE(stream.ChainIsSound());
        EXPECT_EQ(all, ReadAll(stream));
    }
    {
        // Taking a whole last block makes the taker the last block, and
        // later writes go after it.
        ProbeStream stream;
        const std::vector<uint8_t> a = Pattern(3000, 3), b = Pattern(100, 4), c = Pattern(50, 5);
        stream.Write(a.data(), 3000);
        stream.Write(b.data(), 100);
        // The range reaches the end at 3100, so the first block takes all 100 bytes of the second,
        // which is then removed.
        const uint8_t *p = stream.GetBufferAt(2950, 150);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ((Layout{{4096, 3100}}), stream.Blocks());
        EXPECT_TRUE(stream.ChainIsSound());
        // This write goes through the last-block pointer, which has to have moved back to the
        // first block by now.
        stream.Write(c.data(), 50);
        EXPECT_EQ(Concat(Concat(a, b), c), ReadAll(stream));
    }
}

TEST(StreamBuffer, DiscardEndDropsBytesFromTheBack)
{
    const struct
    {
        // A block is removed only when more bytes are to go than it holds. 3000 empties the last
        // block but keeps it, 3500 removes it and takes 500 from the first, and 6001 is one too
        // many for the first block as well.
        uint32_t discard;
        Layout layout;
    } cases[] = {
        {0, {{4096, 3000}, {4096, 3000}}},
        {100, {{4096, 3000}, {4096, 2900}}},
        {3000, {{4096, 3000}, {4096, 0}}},
        {3500, {{4096, 2500}}},
        {6000, {{4096, 0}}},
        {6001, {}},
        {0xFFFFFFFFu, {}},
    };
    for (const auto &c : cases) {
        ProbeStream stream;
        const std::vector<uint8_t> a = Pattern(3000, 1), b = Pattern(3000, 2);
        stream.Write(a.data(), 3000);
        stream.Write(b.data(), 3000);
        stream.DiscardEnd(c.discard);
        EXPECT_EQ(c.layout, stream.Blocks()) << c.discard;
        EXPECT_TRUE(stream.ChainIsSound()) << c.discard;
        // Discarding more than is stored empties the stream; without this test the subtraction
        // would wrap for 0xFFFFFFFF.
        const uint32_t nKept = c.discard >= 6000 ? 0 : 6000 - c.discard;
        EXPECT_EQ(nKept, stream.GetLength());
        // The stream stays usable: a new write lands after what is kept.
        const std::vector<uint8_t> tail = Pattern(10, 9);
        // Covers writing after an emptied block that was kept as well as into a stream with no
        // block left.
        stream.Write(tail.data(), 10);
        const std::vector<uint8_t> all = Concat(a, b);
        const std::vector<uint8_t> expected(all.begin(), all.begin() + nKept);
        EXPECT_EQ(Concat(expected, tail), ReadAll(stream)) << c.discard;
    }
}

TEST(StreamBuffer, DeleteFreesEverything)
{
    ProbeStream stream;
    const std::vector<uint8_t> bytes = Pattern(9000);
    stream.Write(bytes.data(), 9000);
    // The first block has 12288 - 9000 = 3288 bytes free, so this opens a second block and Delete
    // has a chain to free.
    stream.Write(bytes.data(), 9000);
    stream.Delete();
    EXPECT_EQ(0u, stream.GetLength());
    EXPECT_TRUE(stream.Blocks().empty());
    EXPECT_TRUE(stream.ChainIsSound());
    stream.Write(bytes.data(), 100);
    EXPECT_EQ((Layout{{4096, 100}}), stream.Blocks());
}

TEST(StreamBuffer, RefusedMemoryChangesNothing)
{
    // The flag is global to the process, so it is saved here and put back for the tests that
    // follow.
    const uint32_t nSavedFlag = nslHeapGetGlobalFlag();
    // With this flag a refused allocation comes back to the caller as a failure, which the stream
    // passes on as null or 0.
    nslHeapSetGlobalFlag(NSL_HEAP_FAIL_SILENTLY);
    ProbeStream stream;
    const std::vector<uint8_t> bytes = Pattern(100);
    stream.Write(bytes.data(), 100);
    EXPECT_EQ(nullptr, stream.PutBuffer(0x50000000));
    // Rounded up to whole pages, this size no longer fits into 32 bits.
    EXPECT_EQ(nullptr, stream.PutBuffer(0xFFFFFFFFu));
    // The refusal has to come before any copying, since the source holds only 100 bytes.
    EXPECT_EQ(0u, stream.Write(bytes.data(), 0xFFFFFFFFu));
    nslHeapSetGlobalFlag(nSavedFlag);
    EXPECT_EQ((Layout{{4096, 100}}), stream.Blocks());
    EXPECT_EQ(bytes, ReadAll(stream));
}

TEST(StreamBuffer, ReadFromFileLoadsPiecesOf8192Bytes)
{
    std::vector<uint8_t> bytes = Pattern(20000);
    NMemoryFile file;
    ASSERT_EQ(0, file.Attach(bytes.data(), 20000));
    ProbeStream stream;
    EXPECT_EQ(0, stream.ReadFromFile(&file));
    // 20000 is 8192 + 8192 + 3616. Each piece gets a block of 8192 because the one before it is
    // full.
    EXPECT_EQ((Layout{{8192, 8192}, {8192, 8192}, {8192, 3616}}), stream.Blocks());
    EXPECT_EQ(bytes, ReadAll(stream));

    // From the current position on.
    file.Seek(19000, NSLFileObject::FromBegin);
    // Loads the 1000 bytes from position 19000 to the end into the stream, which ReadAll had
    // emptied.
    EXPECT_EQ(0, stream.ReadFromFile(&file));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 19000, bytes.end()), ReadAll(stream));

    EXPECT_EQ(1, stream.ReadFromFile(nullptr));
}

TEST(StreamBuffer, ReadFromFileReportsAReadThatStopsBeforeTheEnd)
{
    // The file is 20000 bytes long but its reads stop after 9000.
    LimitedFile file(Pattern(20000), 9000, 0);
    ProbeStream stream;
    // The file claims 20000 bytes but delivers 9000, and the loss is reported. A caller that gets
    // 1 may therefore find part of the data in the stream.
    EXPECT_EQ(1, stream.ReadFromFile(&file));
    // What was read stays.
    EXPECT_EQ(std::vector<uint8_t>(file.m_bytes.begin(), file.m_bytes.begin() + 9000), ReadAll(stream));
}

TEST(StreamBuffer, WriteToFileEmptiesTheStream)
{
    const std::vector<uint8_t> a = Pattern(3000, 1), b = Pattern(20000, 2);
    ProbeStream stream;
    stream.Write(a.data(), 3000);
    stream.Write(b.data(), 20000);
    NMemoryFile file;
    ASSERT_EQ(0, file.Create(0));
    // The bytes leave the stream as the file accepts them, so after a full success nothing is
    // left.
    EXPECT_EQ(0, stream.WriteToFile(&file));
    EXPECT_EQ(0u, stream.GetLength());
    const std::vector<uint8_t> all = Concat(a, b);
    ASSERT_EQ(all.size(), file.GetLength());
    std::vector<uint8_t> written(all.size());
    // Writing left the position at the end of the file, so it has to go back to the start before
    // the contents can be read.
    file.Seek(0, NSLFileObject::FromBegin);
    file.Read(written.data(), static_cast<uint32_t>(written.size()));
    EXPECT_EQ(all, written);
    EXPECT_EQ(0, stream.WriteToFile(&file)); // an empty stream writes nothing
}

TEST(StreamBuffer, WriteToFileKeepsWhatTheFileRefused)
{
    const std::vector<uint8_t> bytes = Pattern(20000);
    // The file stops accepting at different points, from nothing at all to the middle of the data.
    for (uint32_t nAccepted : {0u, 100u, 8192u, 12000u}) {
        ProbeStream stream(bytes.data(), 20000);
        LimitedFile file({}, 0, nAccepted);
        EXPECT_EQ(1, stream.WriteToFile(&file)) << nAccepted;
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + nAccepted), file.m_written);
        // Only accepted bytes leave the stream. With 12000 accepted, the last 8000 are still there
        // in order, so a later call could go on without losing or repeating any.
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + nAccepted, bytes.end()), ReadAll(stream));
    }
}

TEST(StreamBuffer, DecodeBase64AppendsTheBytes)
{
    const struct
    {
        // Blanks, tabs and line ends are skipped between groups of four characters but are a fault
        // inside one, so "YWJj YWI=" decodes and "YW Jj" does not.
        const char *text;
        // What the text adds to the stream. A group counts only when it is complete: "YWJjYW"
        // yields "abc" and nothing from the two characters left over.
        std::string bytes;
        NSLResult result;
    } cases[] = {
        {"YWJj YWI=", "abcab", 0},
        {"YW*j", "", 1},
        {"", "", 0},
        {"  \r\n", "", 0},
        {"YWJ", "", 1},
        {"\r\nYWJj\tYQ==\r\n", "abca", 0},
        // Padding ends the text; what follows is not read.
        {"YWJjZA==trailing", "abcd", 0},
        {"YWI=YWJj", "ab", 0},
        // The bytes before the fault stay.
        {"YWJjYW", "abc", 1},
        {"YWJjYW!j", "abc", 1},
        {"YW Jj", "", 1},
        {"+/+/", "\xFB\xFF\xBF", 0},
    };
    for (const auto &c : cases) {
        ProbeStream stream;
        // One byte is already in the stream, so the comparison shows that decoding appends and
        // that a fault leaves earlier contents alone.
        stream.Write("<", 1);
        EXPECT_EQ(c.result, stream.DecodeBase64(c.text)) << c.text;
        const std::vector<uint8_t> out = ReadAll(stream);
        // In the last case the characters stand for 62, 63, 62 and 63; their 24 bits, 111110
        // 111111 111110 111111, regroup into FB FF BF.
        EXPECT_EQ("<" + c.bytes, std::string(out.begin(), out.end())) << c.text;
    }
    ProbeStream stream;
    // Null is a failure, unlike an empty text, which decodes to nothing and succeeds.
    EXPECT_EQ(1, stream.DecodeBase64(nullptr));
    EXPECT_EQ(0u, stream.GetLength());
}

TEST(StreamBuffer, Base64RoundTripsWithTheStringEncoder)
{
    // The lengths leave 0, 1 and 2 bytes over after whole groups of three, so each form of padding
    // occurs. 57 bytes make 76 characters, the usual line length in MIME, and 58 and 59 go just
    // past it.
    for (uint32_t n : {0u, 1u, 2u, 3u, 4u, 5u, 57u, 58u, 59u, 4095u, 10000u}) {
        const std::vector<uint8_t> bytes = Pattern(n, n);
        NString text;
        text.EncodeBase64(bytes.data(), n);
        ProbeStream stream;
        const char *pszText = text;
        // An empty string may convert to a null pointer, which DecodeBase64 would refuse, so the
        // case of 0 bytes passes "" instead.
        EXPECT_EQ(0, stream.DecodeBase64(pszText != nullptr ? pszText : "")) << n;
        EXPECT_EQ(bytes, ReadAll(stream)) << n;
    }
}
