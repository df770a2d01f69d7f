// Byte buffer and queue buffer: reads, writes and seeks clamped to the
// length, whole-stream and whole-file reading, queue block capacities, the
// back reservation and the front lock with its merging, and a randomized
// run of the queue against a plain byte list.
#include "common/kovara/ksys_byte_buffer.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_queue_buffer.h"

#include "tests/support/counting_allocator.h"
#include "tests/kovara/memory_stream_support.h"

#include <cstring>
#include <deque>
#include <string>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <vector>

namespace ByteQueueBufferTest {

using KSystem::KByteBuffer;
using KSystem::KFileInterface;
using KSystem::KQueueBuffer;
using MemoryStreamSupport::KVectorInput;

// Checks two in-memory files: a byte buffer, whose reads, writes and seeks stay within a length
// that writing never changes, and a queue buffer, which takes bytes at the back and gives them up
// at the front. Generated sequences go in directly or through KVectorInput, which can hand them
// out in small pieces, and are compared with what comes out. The allocation tests use a counting
// fixture to check how room is taken, not just the bytes. In the queue tests, direct access is a
// pair of calls: a Get call opens a back reservation or front lock, and the matching Release call
// says how many bytes were filled or consumed.
std::vector<uint8_t> Bytes(const KByteBuffer &buffer)
{
    const uint8_t *p = buffer.GetBuffer();
    return std::vector<uint8_t>(p, p + buffer.KSystem::KArray<uint8_t>::GetLength());
}

// Steps of 7 modulo 256 visit each value once before repeating, so shifted data shows up. Long
// sequences therefore contain 0x1A: starting from 1 it turns up at index 223, which is why the
// text tests replace it.
std::vector<uint8_t> Sequence(uint32_t n, uint8_t nFirst = 0)
{
    std::vector<uint8_t> bytes(n);
    for (uint32_t i = 0; i < n; ++i)
        bytes[i] = (uint8_t)(nFirst + i * 7);
    return bytes;
}

// A byte buffer holding the given bytes.
void Fill(KByteBuffer &buffer, const std::vector<uint8_t> &bytes)
{
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(0, buffer.Resize((uint32_t)bytes.size()));
    if (!bytes.empty())
        std::memcpy(buffer.GetBuffer(), bytes.data(), bytes.size());
}

TEST(ByteBuffer, ReadsAndWritesStayInsideTheLength)
{
    // position, count -> bytes moved, position after
    const struct
    {
        // The case {9, 0xFFFFFFFF} guards the clamp: position plus count would wrap to 8 in 32
        // bits, while the room left, 10 - 9, gives the right answer of 1.
        uint32_t nPosition, nCount, nMoved, nAfter;
    } cases[] = {{8, 5, 2, 10}, {10, 5, 0, 10}, {0, 10, 10, 10}, {0, 4, 4, 4}, {3, 0, 0, 3}, {9, 0xFFFFFFFFu, 1, 10}};
    for (const auto &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.nPosition << " / " << c.nCount);
        KByteBuffer buffer;
        Fill(buffer, Sequence(10));
        uint8_t out[16] = {};
        ASSERT_EQ(c.nPosition, buffer.Seek(c.nPosition, KFileInterface::seekBegin));
        EXPECT_EQ(c.nMoved, buffer.Read(out, c.nCount));
        EXPECT_EQ(c.nAfter, buffer.GetPosition());
        EXPECT_EQ(0, std::memcmp(out, Sequence(10).data() + c.nPosition, c.nMoved));

        const std::vector<uint8_t> source(16, 0xEE);
        buffer.Seek(c.nPosition, KFileInterface::seekBegin);
        // The source holds only 16 bytes, so larger counts are cut to that. Sixteen still runs
        // past the end from any position in the table.
        EXPECT_EQ(c.nMoved, buffer.Write(source.data(), c.nCount < 16 ? c.nCount : 16));
        EXPECT_EQ(c.nAfter, buffer.GetPosition());
        EXPECT_EQ(10u, buffer.GetLength()) << "writing never grows the array";
    }

    // At an offset, without moving the position.
    KByteBuffer buffer;
    Fill(buffer, Sequence(10));
    buffer.Seek(3, KFileInterface::seekBegin);
    uint8_t out[8] = {};
    // Only 10 - 7 = 3 bytes lie behind the offset; at offset 10 there are none.
    EXPECT_EQ(3u, buffer.ReadAt(7, out, 8));
    EXPECT_EQ(Sequence(10)[7], out[0]);
    EXPECT_EQ(0u, buffer.ReadAt(10, out, 8));
    // Bytes 8 and 9 take 'x' and 'y', and 'z' is dropped because the array doesn't grow.
    EXPECT_EQ(2u, buffer.WriteAt(8, "xyz", 3));
    EXPECT_EQ('y', buffer.GetBuffer()[9]);
    EXPECT_EQ(0u, buffer.WriteAt(12, "xyz", 3));
    // The calls at an offset leave the position where the seek put it.
    EXPECT_EQ(3u, buffer.GetPosition());
}

TEST(ByteBuffer, SeekClampsToTheLength)
{
    // With these extremes, adding the offset to position 5 or to the length could overflow 64
    // bits; the result must still clamp to 0 or 10.
    const int64_t nMax = std::numeric_limits<int64_t>::max();
    const int64_t nMin = std::numeric_limits<int64_t>::min();
    // start position, offset, origin -> position
    const MemoryStreamSupport::SeekCase cases[] = {
        {0, -3, 2, 7}, {0, 5, 2, 10}, {5, -20, 1, 0}, {5, 2, 1, 7}, {5, 4, 0, 4},  {5, -1, 0, 0},
        {5, 11, 0, 10}, {5, 3, 9, 3}, {5, nMax, 1, 10}, {5, nMin, 2, 0}, {5, nMax, 0, 10}, {0, 0, 2, 10},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.nStart << " " << c.nOffset << " " << c.nOrigin);
        KByteBuffer buffer;
        Fill(buffer, Sequence(10));
        buffer.Seek(c.nStart, KFileInterface::seekBegin);
        // Origin 2 counts from the end, so -3 gives 7, and origin 1 from the position, so 5 + 2
        // gives 7. The unknown origin 9 acts like the beginning: offset 3 gives 3.
        EXPECT_EQ(c.nResult, buffer.Seek(c.nOffset, c.nOrigin));
        EXPECT_EQ(c.nResult, buffer.GetPosition());
    }

    KByteBuffer buffer;
    Fill(buffer, Sequence(10));
    EXPECT_TRUE(buffer.IsSeekable());
    buffer.Seek(4, KFileInterface::seekBegin);
    // The array is cut at the current position, leaving the first 4 of its 10 bytes.
    EXPECT_EQ(0, buffer.SetEndOfFile());
    EXPECT_EQ(4u, buffer.GetLength());
    EXPECT_EQ(Sequence(4), Bytes(buffer));
}

TEST(ByteBuffer, KindAndDuplicate)
{
    KByteBuffer buffer;
    Fill(buffer, Sequence(300));
    buffer.Seek(123, KFileInterface::seekBegin);
    EXPECT_STREQ("KSystem::KByteBuffer", buffer.GetClassName());
    for (const NSLRuntimeClass *pClass :
         {&KByteBuffer::m_RuntimeClass, &KSystem::KFileInterface::m_RuntimeClass, &KSystem::KFileOpener::m_RuntimeClass,
          &KSystem::KObject::m_RuntimeClass, &NSLObject::m_RuntimeClass, &KSystem::KInputStream::m_RuntimeClass,
          &KSystem::KOutputStream::m_RuntimeClass})
        EXPECT_TRUE(buffer.IsKindOf(pClass)) << pClass->m_pszClassName;
    EXPECT_FALSE(buffer.IsKindOf(&KQueueBuffer::m_RuntimeClass));
    EXPECT_EQ(&buffer, buffer.DynamicCast(&KByteBuffer::m_RuntimeClass));
    // With several base classes, the input stream part may sit at another address than the object,
    // so the result must be the adjusted pointer that static_cast gives.
    EXPECT_EQ(static_cast<KSystem::KInputStream *>(&buffer), buffer.DynamicCast(&KSystem::KInputStream::m_RuntimeClass));

    KFileInterface *pCopy = buffer.Duplicate();
    ASSERT_NE(nullptr, pCopy);
    KByteBuffer *pBytes = KSystem::TypedCast<KByteBuffer>(pCopy);
    ASSERT_NE(nullptr, pBytes);
    EXPECT_EQ(Sequence(300), Bytes(*pBytes));
    // The copy takes over the position as well as the bytes.
    EXPECT_EQ(123u, pBytes->GetPosition());
    // The copy is independent.
    pBytes->GetBuffer()[0] = 0xFF;
    // The first byte of the sequence is 0, so a shared array would show the 0xFF here.
    EXPECT_EQ(0u, buffer.GetBuffer()[0]);
    delete pCopy;
}

// Gives the tests below the fixture's call counter and its switch for making allocations fail.
class ByteBufferMemory : public CountingAllocatorTest
{
};

// A file of the operating system is read into room taken once for what is
// left of it (or the count), not into a buffer grown piece by piece; other
// seekable files, whose lengths may come from their own data, still grow
// with what arrives.
TEST_F(ByteBufferMemory, SystemFilesAreReadIntoRoomTakenOnce)
{
    wchar_t wszTemp[MAX_PATH];
    ASSERT_NE(0u, ::GetTempPathW(MAX_PATH, wszTemp));
    // The process id keeps test runs that go on side by side from using the same file.
    const std::wstring strPath =
        std::wstring(wszTemp) + L"NolvixTest-ByteBuffer-" + std::to_wstring(::GetCurrentProcessId()) + L".bin";
    std::vector<uint8_t> data = Sequence(300000, 1);
    for (uint8_t &b : data)
        if (b == 0x1A)
            b = 0x1B;
    // Chance marks were replaced above, so this is the only one, and the text case must stop
    // exactly here.
    data[250000] = 0x1A;
    {
        KByteBuffer source;
        Fill(source, data);
        KSystem::KFile *pOut = KSystem::KFile::NewOpen(strPath.c_str(), KSystem::KFileOpener::openCreate |
                                                                            KSystem::KFileOpener::openWrite);
        ASSERT_NE(nullptr, pOut);
        EXPECT_EQ(300000u, pOut->Write(source.GetBuffer(), 300000));
        // The writing object is deleted before the same path is opened for reading.
        delete pOut;
    }
    KSystem::KFile *pFile = KSystem::KFile::NewOpen(strPath.c_str(), KSystem::KFileOpener::openRead);
    ASSERT_NE(nullptr, pFile);
    KSystem::KInputStream &stream = *pFile->GetInputStream();

    // offset, count (-1 none), stop at 0x1A -> bytes kept
    struct Case
    {
        uint64_t nOffset;
        // A count of -1 reads to the end, and one larger than the file, such as 0x7FFFFFFF, must
        // not inflate the room taken.
        int nCount;
        bool bText;
        uint32_t nKept;
    };
    const Case cases[] = {
        {0, -1, false, 300000},       {100000, -1, false, 200000},    {299999, -1, false, 1},
        {40000, 50000, false, 50000}, {0, 0x7FFFFFFF, false, 300000}, {0, -1, true, 250000},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << "offset " << c.nOffset << ", count " << c.nCount);
        // The stream belongs to the file and reads from its position, so each case has to set its
        // own start.
        pFile->Seek((int64_t)c.nOffset, KFileInterface::seekBegin);
        KByteBuffer buffer;
        // The counter keeps running over all the cases, so only the difference belongs to this
        // read.
        const int nCallsBefore = s_nCalls;
        const uint32_t nRead = c.bText ? buffer.ReadTextFromStream(stream) : buffer.ReadFromStream(stream, c.nCount);
        EXPECT_EQ(1, s_nCalls - nCallsBefore) << "one block, never grown";
        ASSERT_EQ(c.nKept, nRead);
        EXPECT_EQ(
            std::vector<uint8_t>(data.begin() + (ptrdiff_t)c.nOffset, data.begin() + (ptrdiff_t)(c.nOffset + c.nKept)),
            Bytes(buffer));
        const uint64_t nRest = 300000 - c.nOffset;
        // The smaller of count and remainder: offset 40000 with count 50000 gives 50000, and
        // offset 100000 without a count gives 200000.
        const uint64_t nRoom = c.nCount >= 0 && (uint64_t)c.nCount < nRest ? (uint64_t)c.nCount : nRest;
        // The capacity is that room plus 65536, so 200000 becomes 265536. The text case also
        // reserves for all 300000 bytes, though it keeps 250000.
        EXPECT_EQ(nRoom + 0x10000, buffer.GetCapacity());
    }
    // At the end nothing is reserved and nothing is read.
    pFile->Seek(0, KFileInterface::seekEnd);
    KByteBuffer atEnd;
    EXPECT_EQ(0u, atEnd.ReadFromStream(stream, -1));
    // The file object goes first, since an open handle could keep Windows from deleting the file.
    delete pFile;
    EXPECT_TRUE(::DeleteFileW(strPath.c_str()));

    // A seekable file that is not the system's claims a length it does not
    // hold: the room grows with the bytes that arrive.
    struct KClaimingFile : public KByteBuffer
    {
        // Claims 1.75 GiB while holding 1000 bytes; reserving by this figure would show in the
        // largest block.
        uint64_t GetLength() override { return 0x70000000u; }
    } claiming;
    Fill(claiming, Sequence(1000));
    KByteBuffer buffer;
    {
        LargestBlockWatch watch;
        EXPECT_EQ(1000u, buffer.ReadFromStream(*claiming.GetInputStream(), -1));
        // No single block may exceed 128 KiB, however large the claimed length.
        EXPECT_LE(watch.Largest(), (size_t)0x20000);
    }
    EXPECT_EQ(Sequence(1000), Bytes(buffer));
}

TEST_F(ByteBufferMemory, DuplicateWithoutMemoryIsNull)
{
    KByteBuffer buffer;
    Fill(buffer, Sequence(100));
    s_bFail = true;
    // EXPECT rather than ASSERT, so that a failure here still reaches the line that lets
    // allocations succeed again.
    EXPECT_EQ(nullptr, buffer.Duplicate());
    s_bFail = false;
}

TEST(ByteBuffer, ReadingWholeStreams)
{
    // count, stream bytes, piece size of the stream -> bytes kept
    KByteBuffer buffer;
    KVectorInput three(Sequence(3));
    // The length follows the 3 bytes that arrived, not the 5 asked for.
    EXPECT_EQ(3u, buffer.ReadFromStream(three, 5));
    EXPECT_EQ(Sequence(3), Bytes(buffer));

    KVectorInput big(Sequence(200000), 777);
    // Each read replaces what the buffer held, so one buffer serves all of these cases.
    EXPECT_EQ(200000u, buffer.ReadFromStream(big, -1));
    EXPECT_EQ(Sequence(200000), Bytes(buffer));

    KVectorInput capped(Sequence(5000), 100);
    // Puts the position at 200000, so the shorter content that follows has to pull it back to
    // 1000.
    buffer.Seek(0, KFileInterface::seekEnd);
    EXPECT_EQ(1000u, buffer.ReadFromStream(capped, 1000));
    EXPECT_EQ(Sequence(1000), Bytes(buffer));
    EXPECT_EQ(1000u, buffer.GetPosition()) << "the position stays inside the new length";

    // A count far beyond the stream takes no more than the stream holds.
    KVectorInput small(Sequence(10));
    EXPECT_EQ(10u, buffer.ReadFromStream(small, 0x7FFFFFFF));

    KVectorInput text({'A', 'B', 0x1A, 'C', 'D'});
    // The mark ends the text and is not kept, so the length is 2.
    EXPECT_EQ(2u, buffer.ReadTextFromStream(text));
    EXPECT_EQ((std::vector<uint8_t>{'A', 'B'}), Bytes(buffer));
    std::vector<uint8_t> longText = Sequence(3000, 1);
    for (uint8_t &b : longText)
        if (b == 0x1A)
            b = 0x1B;
    longText[2500] = 0x1A;
    // In pieces of 1024 bytes the mark at 2500 arrives in the third, at its byte 452, so later
    // pieces must be searched too.
    KVectorInput longIn(longText, 1024);
    EXPECT_EQ(2500u, buffer.ReadTextFromStream(longIn));
    // Holds no mark, so the end of the stream ends the text.
    KVectorInput noEnd(Sequence(3, 'a'));
    EXPECT_EQ(3u, buffer.ReadTextFromStream(noEnd));
}

// A stream that delivers at most nPiece bytes a call and then scribbles over
// the rest of the room it was handed, as a source may that decodes into its
// destination: the scribbles never join the buffer.
class KScribblingInput : public KVectorInput
{
public:
    using KVectorInput::KVectorInput;
    // The base class reads first because its count marks where the real data ends; from there to
    // the end of the room everything is overwritten.
    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        const uint32_t n = KVectorInput::Read(pBuffer, nBytes);
        std::memset(static_cast<uint8_t *>(pBuffer) + n, 0xEE, nBytes - n);
        return n;
    }
};

TEST(ByteBuffer, OnlyTheBytesAStreamDeliversJoinTheLength)
{
    std::vector<uint8_t> text = Sequence(150000, 1);
    // 0xEE is replaced as well as the mark, so any 0xEE found later can only be a scribble.
    for (uint8_t &b : text)
        if (b == 0x1A || b == 0xEE)
            b = 0x1B;
    std::vector<uint8_t> stopped = text;
    stopped[100000] = 0x1A;
    // stream bytes, piece size, count (-1 none), stop at 0x1A -> bytes kept
    const struct
    {
        // Points at one of the two vectors above instead of copying 150000 bytes for each case.
        const std::vector<uint8_t> *pBytes;
        uint32_t nPiece;
        int nCount;
        bool bText;
        uint32_t nKept;
    } cases[] = {
        {&text, 0xFFFFFFFFu, -1, false, 150000}, {&text, 777, -1, false, 150000}, {&text, 1, 300, false, 300},
        {&text, 50000, 120000, false, 120000},   {&stopped, 4096, -1, true, 100000}, {&text, 3, 0x7FFFFFFF, false, 150000},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(testing::Message() << "piece " << c.nPiece << ", count " << c.nCount);
        KScribblingInput input(*c.pBytes, c.nPiece);
        KByteBuffer buffer;
        const uint32_t nRead = c.bText ? buffer.ReadTextFromStream(input) : buffer.ReadFromStream(input, c.nCount);
        ASSERT_EQ(c.nKept, nRead);
        EXPECT_EQ(std::vector<uint8_t>(c.pBytes->begin(), c.pBytes->begin() + c.nKept), Bytes(buffer));
        // Growing the buffer afterwards shows zeroes, never the scribbles.
        ASSERT_EQ(0, buffer.Resize(c.nKept + 0x20000));
        // The scribbles landed in spare room past the length, so bytes that join the length later
        // must be cleared when they join, not assumed to be zero already.
        EXPECT_EQ(std::vector<uint8_t>(0x20000, 0), std::vector<uint8_t>(buffer.GetBuffer() + c.nKept,
                                                                         buffer.GetBuffer() + c.nKept + 0x20000));
    }
}

// A file that reports no length but delivers its bytes.
class KLengthlessFile : public KFileInterface
{
public:
    // Delivers in pieces of 300, so 5000 bytes take 17 reads and one successful read can't be
    // taken for the whole file.
    explicit KLengthlessFile(std::vector<uint8_t> bytes) : m_input(std::move(bytes), 300) {}
    uint32_t Read(void *p, uint32_t n) override { return m_input.Read(p, n); }
    uint32_t Write(const void *, uint32_t) override { return 0; }
    KFileInterface *Duplicate() override { return nullptr; }
    bool IsSeekable() override { return false; }
    // Zero here means that the length is unknown, not that the file is empty.
    uint64_t GetLength() override { return 0; }
    uint64_t Seek(int64_t, int) override { return 0; }
    uint64_t GetPosition() override { return 0; }
    int SetEndOfFile() override { return 1; }
    KVectorInput m_input;
};

TEST(ByteBuffer, ReadingWholeFiles)
{
    KByteBuffer buffer;
    KLengthlessFile lengthless(Sequence(5000));
    // With a reported length of 0, the bytes can only be found by reading until none come.
    EXPECT_EQ(5000u, buffer.ReadFromFile(lengthless, -1));
    EXPECT_EQ(Sequence(5000), Bytes(buffer));

    KByteBuffer file;
    Fill(file, Sequence(3, 9));
    // Unlike ReadFromStream, which shrinks to what arrived, this returns 3 but leaves a length of
    // 5, so callers must go by the return value.
    EXPECT_EQ(3u, buffer.ReadFromFile(file, 5));
    EXPECT_EQ(5u, buffer.GetLength()) << "the array keeps the count asked for";
    EXPECT_EQ(0, std::memcmp(Sequence(3, 9).data(), buffer.GetBuffer(), 3));

    // The read before this one used the file up, so it has to start over.
    file.Seek(0, KFileInterface::seekBegin);
    EXPECT_EQ(3u, buffer.ReadFromFile(file, -1));
    EXPECT_EQ(Sequence(3, 9), Bytes(buffer));

    // A count of 0 is taken literally and empties the buffer; only -1 means everything.
    EXPECT_EQ(0u, buffer.ReadFromFile(file, 0));
    EXPECT_EQ(0u, buffer.GetLength());
}

TEST(QueueBuffer, BlockCapacities)
{
    KQueueBuffer queue;
    const std::vector<uint8_t> data = Sequence(3000);
    EXPECT_EQ(3000u, queue.Write(data.data(), 3000));
    ASSERT_EQ(1u, queue.GetBlockCount());
    // A long write gets a block close to its own size, while the 10-byte write below gets one of
    // 1024.
    EXPECT_EQ(3008u, queue.GetBlock(0)->m_arrayBytes.GetCapacity());
    EXPECT_EQ(3000u, queue.GetLength());

    KQueueBuffer small;
    small.Write(data.data(), 10);
    ASSERT_EQ(1u, small.GetBlockCount());
    EXPECT_EQ(1024u, small.GetBlock(0)->m_arrayBytes.GetCapacity());
    // 10 + 1000 bytes leave 14 of the 1024 free, which sets up the split in the next write.
    small.Write(data.data() + 10, 1000);
    EXPECT_EQ(1u, small.GetBlockCount()) << "the same block takes the next write";
    // Beyond the spare capacity the rest goes to a new block.
    small.Write(data.data() + 1010, 100);
    ASSERT_EQ(2u, small.GetBlockCount());
    EXPECT_EQ(1024u, small.GetBlock(0)->m_arrayBytes.GetLength());
    // Of the 100 bytes, 14 filled the first block and 86 went into the second.
    EXPECT_EQ(86u, small.GetBlock(1)->m_nAvailable);
    std::vector<uint8_t> out(1200);
    // One read runs across both blocks, 1024 + 86 bytes, and blocks that have been emptied are
    // removed.
    EXPECT_EQ(1110u, small.Read(out.data(), 1200));
    EXPECT_EQ(0, std::memcmp(data.data(), out.data(), 1110));
    EXPECT_EQ(0u, small.GetBlockCount());
    EXPECT_EQ(0u, small.Read(out.data(), 10)) << "an empty queue reads nothing";
}

TEST(QueueBuffer, FrontBufferMergesBlocks)
{
    KQueueBuffer queue;
    const std::vector<uint8_t> data = Sequence(60);
    queue.Write(data.data(), 20);
    // While the front is locked, every back reservation gets a new block.
    uint32_t nLocked = 5;
    // The locked bytes are in use through a bare pointer, so nothing may be added to their block
    // meanwhile.
    ASSERT_NE(nullptr, queue.GetFrontBuffer(nLocked));
    for (int k = 1; k <= 2; ++k)
    {
        uint8_t *pBack = queue.GetBackBuffer(20);
        ASSERT_NE(nullptr, pBack);
        std::memcpy(pBack, data.data() + 20 * k, 20);
        queue.ReleaseBackBuffer(20);
    }
    // Ends the lock without consuming anything, so all 60 bytes stay queued in three blocks of 20.
    queue.ReleaseFrontBuffer(0);
    ASSERT_EQ(3u, queue.GetBlockCount());
    EXPECT_EQ(60u, queue.GetLength());

    uint32_t nWanted = 100;
    const uint8_t *pFront = queue.GetFrontBuffer(nWanted);
    ASSERT_NE(nullptr, pFront);
    // The count goes in as the wish and comes back as what is there: 100 asked for, 60 given.
    EXPECT_EQ(60u, nWanted);
    // The caller needs one unbroken run of bytes, so the three blocks have been joined into one.
    EXPECT_EQ(1u, queue.GetBlockCount());
    EXPECT_EQ(0, std::memcmp(data.data(), pFront, 60));

    // Releasing more than was locked consumes only the lock.
    queue.ReleaseFrontBuffer(1000);
    // The lock covered 60 bytes, so a release of 1000 consumes 60.
    EXPECT_EQ(0u, queue.GetLength());
    EXPECT_EQ(0u, queue.GetBlockCount());
    uint32_t nEmpty = 10;
    EXPECT_EQ(nullptr, queue.GetFrontBuffer(nEmpty));
    // With nothing queued, the count comes back as 0 along with the null pointer.
    EXPECT_EQ(0u, nEmpty);
}

TEST(QueueBuffer, FrontBufferAfterPartialReads)
{
    KQueueBuffer queue;
    const std::vector<uint8_t> data = Sequence(2000);
    // Exactly fills a block of 1024, so the 976 bytes that follow need a second one.
    queue.Write(data.data(), 1024);
    queue.Write(data.data() + 1024, 976);
    ASSERT_EQ(2u, queue.GetBlockCount());
    uint8_t skip[100];
    ASSERT_EQ(100u, queue.Read(skip, 100));

    // Within the front block: no copy, the first unread byte.
    uint32_t n = 50;
    const uint8_t *p = queue.GetFrontBuffer(n);
    EXPECT_EQ(50u, n);
    // The read only moved the start of the unread bytes on by 100; the block's contents did not
    // move.
    EXPECT_EQ(queue.GetBlock(0)->m_arrayBytes.GetBuffer() + 100, p);
    // A count of -1 consumes the whole lock: 2000 - 100 - 50 leaves 1850.
    queue.ReleaseFrontBuffer(-1);
    EXPECT_EQ(1850u, queue.GetLength());

    // Across blocks: the consumed bytes are dropped and the next block
    // joins.
    n = 1000;
    p = queue.GetFrontBuffer(n);
    EXPECT_EQ(1000u, n);
    EXPECT_EQ(0, std::memcmp(data.data() + 150, p, 1000));
    EXPECT_EQ(1u, queue.GetBlockCount());
    // Only 10 of the 1000 locked bytes are consumed, so the next read starts at byte 160.
    queue.ReleaseFrontBuffer(10);
    std::vector<uint8_t> out(2000);
    EXPECT_EQ(1840u, queue.Read(out.data(), 2000));
    EXPECT_EQ(0, std::memcmp(data.data() + 160, out.data(), 1840));
}

TEST(QueueBuffer, BackReservations)
{
    KQueueBuffer queue;
    EXPECT_EQ(nullptr, queue.GetBackBuffer(0));
    uint8_t *p = queue.GetBackBuffer(100);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, queue.GetLength()) << "reserved bytes are not queued yet";
    std::memcpy(p, "abcdef", 6);
    // Commits the 6 bytes that were filled; the other 94 reserved ones never join the queue.
    queue.ReleaseBackBuffer(6);
    EXPECT_EQ(6u, queue.GetLength());

    // At most the reservation is committed.
    p = queue.GetBackBuffer(2);
    std::memcpy(p, "gh", 2);
    // The reservation was for 2 bytes, so a release of 50 adds 2 and the length is 8.
    queue.ReleaseBackBuffer(50);
    EXPECT_EQ(8u, queue.GetLength());

    // A write commits an open reservation as if it were filled.
    p = queue.GetBackBuffer(2);
    std::memcpy(p, "ij", 2);
    // The open reservation is closed at its full size before the new bytes go in, which gives 8 +
    // 2 + 2.
    queue.Write("kl", 2);
    EXPECT_EQ(12u, queue.GetLength());

    // A reservation that is never committed is given up by the next read,
    // and later writes still follow the queued bytes.
    p = queue.GetBackBuffer(3);
    std::memcpy(p, "???", 3);
    char out[32] = {};
    // The three question marks were never committed, so they don't count and must not show up in
    // the output.
    EXPECT_EQ(4u, queue.Read(out, 4));
    queue.Write("mn", 2);
    // After 4 of the 12 bytes were read, 8 are left and "mn" makes 10.
    EXPECT_EQ(10u, queue.Read(out + 4, 32));
    // The array started out as zeroes, so the 14 characters read are followed by a terminator.
    EXPECT_STREQ("abcdefghijklmn", out);
}

TEST(QueueBuffer, ReadingStreams)
{
    KQueueBuffer queue;
    KVectorInput input(Sequence(5000), 333);
    // 3000 isn't a multiple of 333, so the last read has to ask for just 3 bytes; taking a full
    // piece would leave fewer than 2000 for the next call.
    EXPECT_EQ(3000u, queue.ReadFromStream(input, 3000));
    EXPECT_EQ(3000u, queue.GetLength());
    // New bytes join those already queued, unlike the byte buffer, which replaces its content.
    EXPECT_EQ(2000u, queue.ReadFromStream(input, -1));
    EXPECT_EQ(0u, queue.ReadFromStream(input, -1));
    KVectorInput none(Sequence(10));
    EXPECT_EQ(0u, queue.ReadFromStream(none, 0));
    std::vector<uint8_t> out(6000);
    EXPECT_EQ(5000u, queue.Read(out.data(), 6000));
    out.resize(5000);
    EXPECT_EQ(Sequence(5000), out);

    std::vector<uint8_t> text = Sequence(3000, 1);
    for (uint8_t &b : text)
        if (b == 0x1A)
            b = 0x1B;
    text[1500] = 0x1A;
    KVectorInput textIn(text);
    // The queue was drained above, so its length is just the 1500 bytes before the mark, which is
    // dropped.
    EXPECT_EQ(1500u, queue.ReadTextFromStream(textIn));
    EXPECT_EQ(1500u, queue.GetLength());
}

TEST(QueueBuffer, FileFaceAndKind)
{
    KQueueBuffer queue;
    queue.Write("data", 4);
    EXPECT_FALSE(queue.IsSeekable());
    // A queue has no position to move: the seek reports 0, and SetEndOfFile reports failure with 1
    // and drops nothing.
    EXPECT_EQ(0u, queue.Seek(2, KFileInterface::seekBegin));
    EXPECT_EQ(0u, queue.GetPosition());
    EXPECT_EQ(1, queue.SetEndOfFile());
    EXPECT_EQ(4u, queue.GetLength());
    // The duplicate is a new, empty queue that the caller must delete.
    KFileInterface *pCopy = queue.Duplicate();
    ASSERT_NE(nullptr, pCopy);
    EXPECT_EQ(0u, pCopy->GetLength()) << "the content is not copied";
    EXPECT_STREQ("KSystem::KQueueBuffer", pCopy->GetClassName());
    delete pCopy;
    EXPECT_TRUE(queue.IsKindOf(&KSystem::KOutputStream::m_RuntimeClass));
    EXPECT_FALSE(queue.IsKindOf(&KByteBuffer::m_RuntimeClass));
    queue.RemoveAll();
    EXPECT_EQ(0u, queue.GetLength());
    EXPECT_EQ(0u, queue.GetBlockCount());
}

TEST(QueueBuffer, RandomUseAgainstAByteList)
{
    // A fixed seed repeats the same steps in each run, so the step number in a failure message can
    // be reproduced.
    std::mt19937 random(2024);
    KQueueBuffer queue;
    std::deque<uint8_t> shadow;
    // Runs on through all writes and wraps at 256, so lost, repeated or swapped bytes break the
    // order.
    uint8_t nNext = 0;
    std::vector<uint8_t> scratch(5000);
    for (int nStep = 0; nStep < 20000; ++nStep)
    {
        switch (random() % 5)
        {
        case 0: // write
        {
            // About one write in eight is long, 1000 to 3999 bytes, and the others are under 200,
            // so both new blocks and shared ones occur. The scratch area of 5000 holds the
            // largest.
            const uint32_t n = random() % 8 == 0 ? 1000 + random() % 3000 : random() % 200;
            for (uint32_t i = 0; i < n; ++i)
                scratch[i] = nNext++;
            ASSERT_EQ(n, queue.Write(scratch.data(), n));
            shadow.insert(shadow.end(), scratch.begin(), scratch.begin() + n);
            break;
        }
        case 1: // fill in place
        {
            const uint32_t n = 1 + random() % 1500;
            uint8_t *p = queue.GetBackBuffer(n);
            ASSERT_NE(nullptr, p);
            // Anything from none to all of the reservation is committed, and only those bytes
            // enter the shadow list.
            const uint32_t nUsed = random() % (n + 1);
            for (uint32_t i = 0; i < nUsed; ++i)
            {
                p[i] = nNext;
                shadow.push_back(nNext++);
            }
            queue.ReleaseBackBuffer(nUsed);
            break;
        }
        case 2: // read
        {
            const uint32_t n = random() % 2500;
            const uint32_t nRead = queue.Read(scratch.data(), n);
            // A read may ask for more than is queued and must then return just what is there.
            ASSERT_EQ(std::min<size_t>(n, shadow.size()), nRead);
            for (uint32_t i = 0; i < nRead; ++i)
            {
                ASSERT_EQ(shadow.front(), scratch[i]) << "step " << nStep;
                shadow.pop_front();
            }
            break;
        }
        // Takes two of the five random values, 3 and 4, so it runs about twice as often as each
        // other case.
        default: // look at the front in place
        {
            uint32_t n = random() % 3000;
            const uint32_t nAsked = n;
            const uint8_t *p = queue.GetFrontBuffer(n);
            ASSERT_EQ(std::min<size_t>(nAsked, shadow.size()), n);
            // Null is expected only when the queue is empty. If 0 bytes are asked of a filled
            // queue, the pointer isn't checked and the loop has nothing to compare.
            if (shadow.empty())
            {
                ASSERT_EQ(nullptr, p);
                break;
            }
            for (uint32_t i = 0; i < n; ++i)
                ASSERT_EQ(shadow[i], p[i]) << "step " << nStep;
            // Drawn from the count that came back, not the one asked for, so no more is released
            // than was locked.
            const uint32_t nUsed = random() % (n + 1);
            queue.ReleaseFrontBuffer((int)nUsed);
            shadow.erase(shadow.begin(), shadow.begin() + nUsed);
            break;
        }
        }
        // Checked after each step, so a wrong count shows at the call that caused it and not at
        // some later read.
        ASSERT_EQ(shadow.size(), queue.GetLength()) << "step " << nStep;
    }
}

} // namespace ByteQueueBufferTest
