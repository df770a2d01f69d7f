// The stream one thread writes while another reads: waiting readers and
// seekers released by writes or by the end, spilled blocks read back, copies
// taken while writing, spill files that fail, and the 32-bit end.  Every
// wait for a thread is bounded; a reader still waiting then is released by
// finishing the stream.
#include "base/system/nsync_stream_file.h"

#include "base/nsl_win32.h"
#include "base/system/nsl_thread.h"
#include "faulty_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

namespace {

constexpr uint32_t kBlock = NSyncStreamFile::kBlockSize;
constexpr uint32_t kThreadWait = 20000;

// The factor 31 is odd, so 256 neighbouring positions give 256 different bytes, and the shifted
// term adds one more every 2048 bytes. Positions 0 and 256 both give 0, but 2048 gives 1, so data
// taken from the wrong 2048-byte stretch shows up. The pattern repeats after 0x80000 bytes, which
// is more than any test here writes.
uint8_t ByteAt(uint32_t position)
{
    return static_cast<uint8_t>(position * 31 + (position >> 11));
}

std::vector<uint8_t> Bytes(uint32_t from, uint32_t n)
{
    std::vector<uint8_t> bytes(n);
    for (uint32_t i = 0; i < n; ++i)
        bytes[i] = ByteAt(from + i);
    return bytes;
}

// Opens the base class's protected state to the tests, so they can see which blocks still hold
// memory and can set the written count directly.
class ProbeSyncStream : public NSyncStreamFile
{
public:
    const NBuffer *Block(uint32_t n) const { return m_Blocks.GetAt(n); }
    uint32_t BlockCount() const { return m_Blocks.GetSize(); }
    // Changes the count alone and stores no data, which brings a test close to the 32-bit limit
    // without writing gigabytes.
    void PretendWritten(uint32_t nWritten) { m_nWritten = nWritten; }
};

// Runs a function on a second thread; Join waits a bounded time and, when
// the thread is still blocked, finishes the stream to release it.
class Worker
{
public:
    // The thread starts in the constructor's body, when the function and the stream reference are
    // already set, because Entry uses them at once. The thread keeps a pointer to this object, so
    // the object must stay where it is until the thread ends.
    template <class F> Worker(NSyncStreamFile &stream, F function) : m_Stream(stream), m_Function(function)
    {
        m_bStarted = m_Thread.Begin(0, 0, &Worker::Entry, reinterpret_cast<uintptr_t>(this)) == 0;
    }
    // Joins before the members go. A test must declare the stream and all captured variables ahead
    // of its Worker, so that they outlive the thread even when a failed ASSERT leaves the test
    // early.
    ~Worker() { Join(); }
    // True when the thread ended within the bound.
    bool Join()
    {
        if (!m_bStarted)
            return false;
        if (m_Thread.Wait(kThreadWait) == 0)
            return true;
        // Finishing releases a reader or seeker that waits for more bytes. The result stays false
        // even if the thread then ends, so the test still fails. This path can take twice
        // kThreadWait.
        m_Stream.Finish();
        m_Thread.Wait(kThreadWait);
        return false;
    }
    // A wait of zero only polls; 4 is the result for a thread that has not ended yet.
    bool Running() { return m_bStarted && m_Thread.Wait(0) == 4; }
    bool m_bStarted = false;

private:
    static uint32_t Entry(NSLThread *, uintptr_t argument)
    {
        // Keeps an exception from the function inside the thread and turns it into exit code 1.
        try {
            reinterpret_cast<Worker *>(argument)->m_Function();
        } catch (...) {
            return 1;
        }
        return 0;
    }
    NSyncStreamFile &m_Stream;
    std::function<void()> m_Function;
    NSLThread m_Thread;
};

TEST(SyncStreamFile, AReadShortOfTheEndReturnsWhatWasWritten)
{
    NSyncStreamFile stream;
    ASSERT_EQ(stream.Open(NSyncStreamFile::kUnknownLength, nullptr), 0u);
    EXPECT_EQ(stream.GetOpenFlags(), 7u);
    uint32_t got = 0;
    std::vector<uint8_t> buffer(100);
    {
        // Asks for 100 bytes when at most 40 will come, so the read can return only after Finish.
        // The inner scope and Join make sure the thread has ended before got and buffer are
        // examined.
        Worker reader(stream, [&] { got = stream.Read(buffer.data(), 100); });
        ASSERT_TRUE(reader.m_bStarted);
        const std::vector<uint8_t> bytes = Bytes(0, 40);
        EXPECT_EQ(stream.Write(bytes.data(), 40), 40u);
        ::Sleep(30);
        stream.Finish();
        EXPECT_TRUE(reader.Join());
    }
    EXPECT_EQ(got, 40u);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 40), Bytes(0, 40));
    EXPECT_EQ(stream.GetOpenFlags(), 2u);
    EXPECT_EQ(stream.GetLength(), 40u);
    // The position is now 40, the end of a finished stream, so a further read gives 0 at once
    // instead of waiting.
    EXPECT_EQ(stream.Read(buffer.data(), 10), 0u);
    EXPECT_EQ(stream.Read(buffer.data(), 0), 0u);
}

TEST(SyncStreamFile, LengthIsTheExpectedOneUntilMoreIsWritten)
{
    NSyncStreamFile stream;
    stream.Open(1000, nullptr);
    EXPECT_EQ(stream.GetLength(), 1000u);
    const std::vector<uint8_t> bytes = Bytes(0, 1200);
    stream.Write(bytes.data(), 1000);
    EXPECT_EQ(stream.GetLength(), 1000u);
    // Writing beyond the expected 1000 is allowed, and the length then follows the written count:
    // 1000 + 200 = 1200.
    stream.Write(bytes.data(), 200);
    EXPECT_EQ(stream.GetLength(), 1200u);
    // Seeks from the end count from the expected length.
    NSyncStreamFile other;
    other.Open(1000, nullptr);
    other.Write(bytes.data(), 1000);
    EXPECT_EQ(other.Seek(-10, NSLFileObject::FromEnd), 990u);
    // From 990, going back 2000 would pass the start, so the position stops at 0.
    EXPECT_EQ(other.Seek(-2000, NSLFileObject::FromCurrent), 0u);
    EXPECT_EQ(other.Seek(5, 9), 0u);
    EXPECT_EQ(other.SetEndOfFile(), 0u);
    // The expected 1000 bytes are all written, so a seek to 5000 gives 0 without waiting, although
    // Finish was not called. A wait here would hang, as no other thread could end it.
    EXPECT_EQ(other.Seek(5000, NSLFileObject::FromBegin), 0u);
}

TEST(SyncStreamFile, FullBlocksSpillAndReadBackInTurn)
{
    FaultyFile spill;
    ProbeSyncStream stream;
    stream.Open(NSyncStreamFile::kUnknownLength, &spill);
    const std::vector<uint8_t> bytes = Bytes(0, 4 * kBlock);
    EXPECT_EQ(stream.Write(bytes.data(), 4 * kBlock), 4 * kBlock);
    ASSERT_EQ(stream.BlockCount(), 4u);
    // A spilled block keeps its entry in the array but gives up its memory. The last block stays
    // in memory although it is full too.
    for (uint32_t n = 0; n < 3; ++n)
        EXPECT_EQ(stream.Block(n)->m_pMemory, nullptr) << n;
    EXPECT_NE(stream.Block(3)->m_pMemory, nullptr);
    EXPECT_TRUE(spill.Content() == Bytes(0, 3 * kBlock));

    std::vector<uint8_t> piece(kBlock);
    for (uint32_t n = 0; n < 4; ++n) {
        const uint32_t readsBefore = spill.m_nReads;
        ASSERT_EQ(stream.Read(piece.data(), kBlock), kBlock);
        EXPECT_TRUE(piece == Bytes(n * kBlock, kBlock)) << n;
        // Each spilled block costs exactly one read of the spill file, and the fourth, still in
        // memory, costs none.
        EXPECT_EQ(spill.m_nReads - readsBefore, n < 3 ? 1u : 0u) << n;
    }
    // Without this, the one-byte read at the end of the written data would wait for a writer that
    // never comes.
    stream.Finish();
    EXPECT_EQ(stream.Read(piece.data(), 1), 0u);
}

TEST(SyncStreamFile, SpillFilesThatFailLoseNothingAndNeverHang)
{
    // Refused spill writes keep the blocks in memory.
    FaultyFile refusesWrites;
    refusesWrites.m_bFailWrites = true;
    ProbeSyncStream keeps;
    keeps.Open(NSyncStreamFile::kUnknownLength, &refusesWrites);
    const std::vector<uint8_t> bytes = Bytes(0, 3 * kBlock);
    keeps.Write(bytes.data(), 3 * kBlock);
    EXPECT_NE(keeps.Block(0)->m_pMemory, nullptr);
    std::vector<uint8_t> back(3 * kBlock);
    EXPECT_EQ(keeps.Read(back.data(), 3 * kBlock), 3 * kBlock);
    EXPECT_TRUE(back == bytes);

    // A refused spill read ends the read with what it delivered.
    FaultyFile refusesReads;
    NSyncStreamFile stops;
    stops.Open(NSyncStreamFile::kUnknownLength, &refusesReads);
    stops.Write(bytes.data(), 3 * kBlock);
    // Set only after the write, so that the first blocks are already in the spill file and reading
    // must go there.
    refusesReads.m_bFailReads = true;
    EXPECT_EQ(stops.Read(back.data(), 3 * kBlock), 0u);
    EXPECT_EQ(stops.GetPosition(), 0u);
    // A copy needs the spilled bytes as well, so it is refused as a whole rather than returned
    // incomplete.
    EXPECT_EQ(stops.Duplicate(), nullptr);
    refusesReads.m_bFailReads = false;
    // The failed read left the position at 0 and the blocks intact, so the same request now
    // delivers everything.
    EXPECT_EQ(stops.Read(back.data(), 3 * kBlock), 3 * kBlock);
    EXPECT_TRUE(back == bytes);
}

TEST(SyncStreamFile, TheWrittenCountNeverPassesItsLimit)
{
    ProbeSyncStream stream;
    stream.Open(NSyncStreamFile::kUnknownLength, nullptr);
    stream.PretendWritten(0xFFFFFFF0);
    const std::vector<uint8_t> bytes = Bytes(0, 32);
    // From 0xFFFFFFF0 there is room for 15 bytes up to 0xFFFFFFFF, so 15 of the 32 are taken and
    // the next write takes none.
    EXPECT_EQ(stream.Write(bytes.data(), 32), 15u);
    EXPECT_EQ(stream.Write(bytes.data(), 1), 0u);
    EXPECT_EQ(stream.GetLength(), 0xFFFFFFFFu);
    EXPECT_EQ(stream.Block(0), nullptr);
}

TEST(SyncStreamFile, ASeekerPastTheWrittenBytesWaitsUntilFinish)
{
    NSyncStreamFile stream;
    stream.Open(NSyncStreamFile::kUnknownLength, nullptr);
    const std::vector<uint8_t> bytes = Bytes(0, 100);
    stream.Write(bytes.data(), 10);
    // A start value that Seek would not return, so the later 0 is known to come from the seek.
    uint32_t position = 12345;
    Worker seeker(stream, [&] { position = stream.Seek(1000, NSLFileObject::FromBegin); });
    ASSERT_TRUE(seeker.m_bStarted);
    // Brings the written count to 30, still short of 1000, so the seeker must check again and go
    // on waiting.
    stream.Write(bytes.data(), 20); // wakes it, but not far enough
    ::Sleep(50);
    EXPECT_TRUE(seeker.Running());
    stream.Finish();
    EXPECT_TRUE(seeker.Join());
    // The stream ended at 30, so the target was never reached; the seek gives 0 and does not stop
    // at the end.
    EXPECT_EQ(position, 0u);
    EXPECT_EQ(stream.GetPosition(), 0u);
}

TEST(SyncStreamFile, DuplicateWhileWritingCopiesWhatWasWritten)
{
    FaultyFile spill;
    NSyncStreamFile stream;
    stream.Open(NSyncStreamFile::kUnknownLength, &spill);
    const std::vector<uint8_t> bytes = Bytes(0, 0x9000);
    stream.Write(bytes.data(), 0x9000);
    std::vector<uint8_t> head(0x10);
    stream.Read(head.data(), 0x10);
    // The copy is a separate memory file that takes over the read position, 0x10, and belongs to
    // the caller, who deletes it.
    NSLFileObject *copy = stream.Duplicate();
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->IsKindOf(&NMemoryFile::m_RuntimeClass));
    EXPECT_EQ(copy->GetLength(), 0x9000u);
    EXPECT_EQ(copy->GetPosition(), 0x10u);
    copy->Seek(0, NSLFileObject::FromBegin);
    std::vector<uint8_t> all(0x9000);
    EXPECT_EQ(copy->Read(all.data(), 0x9000), 0x9000u);
    EXPECT_TRUE(all == bytes);
    delete copy;
    // The stream goes on as before.
    std::vector<uint8_t> rest(0x9000 - 0x10);
    // Reads on from 0x10, which shows that neither making the copy nor seeking in it moved the
    // stream's own position. The request is exactly what remains, so it does not wait for Finish.
    EXPECT_EQ(stream.Read(rest.data(), static_cast<uint32_t>(rest.size())), rest.size());
    EXPECT_TRUE(rest == Bytes(0x10, 0x9000 - 0x10));
}

TEST(SyncStreamFile, DuplicateDuringAWriterThreadCopiesAConsistentPrefix)
{
    constexpr uint32_t kTotal = 0x30000;
    FaultyFile spill;
    NSyncStreamFile stream;
    stream.Open(NSyncStreamFile::kUnknownLength, &spill);
    const std::vector<uint8_t> bytes = Bytes(0, kTotal);
    // Writes 48 pieces of 0x1000 bytes and pauses after every fourth, so that the copies below can
    // fall between writes.
    Worker writer(stream, [&] {
        for (uint32_t at = 0; at < kTotal; at += 0x1000) {
            stream.Write(bytes.data() + at, 0x1000);
            if (at % 0x4000 == 0)
                ::Sleep(1);
        }
    });
    ASSERT_TRUE(writer.m_bStarted);
    uint32_t lastLength = 0;
    for (int i = 0; i < 5; ++i) {
        ::Sleep(2);
        NSLFileObject *copy = stream.Duplicate();
        ASSERT_NE(copy, nullptr);
        const uint32_t length = copy->GetLength();
        EXPECT_GE(length, lastLength);
        EXPECT_LE(length, kTotal);
        std::vector<uint8_t> all(length);
        // Nothing has been read from the stream, so each copy starts at position 0 and needs no
        // seek. Its length may be anything from 0 to kTotal, but the bytes must match the pattern
        // up to that length.
        EXPECT_EQ(copy->Read(all.data(), length), length);
        EXPECT_TRUE(all == Bytes(0, length)) << length;
        lastLength = length;
        delete copy;
    }
    EXPECT_TRUE(writer.Join());
    stream.Finish();
    std::vector<uint8_t> all(kTotal);
    EXPECT_EQ(stream.Read(all.data(), kTotal), kTotal);
    EXPECT_TRUE(all == bytes);
}

// A writer of random-sized pieces and a reader that seeks and reads random
// sizes, on two threads, with and without a spill file.
TEST(SyncStreamFile, TwoThreadsSeeTheExactBytes)
{
    constexpr uint32_t kTotal = 0x50000;
    for (int withSpill = 0; withSpill < 2; ++withSpill) {
        FaultyFile spill;
        NSyncStreamFile stream;
        stream.Open(NSyncStreamFile::kUnknownLength, withSpill ? &spill : nullptr);
        uint32_t mismatches = 0, readTotal = 0;
        Worker reader(stream, [&] {
            // Each thread has its own generator with a fixed seed, so sizes and seeks repeat from
            // run to run while the interleaving of the threads may differ.
            std::mt19937 random(7 + withSpill);
            std::vector<uint8_t> buffer(40000);
            uint32_t position = 0;
            for (;;) {
                const uint32_t choice = random() % 8;
                // The position must not be 0 here, as it is the divisor. The step back is at most
                // position - 1, so the seek never passes the start.
                if (choice == 0 && position > 0) {
                    position = stream.Seek(-static_cast<int32_t>(random() % position), NSLFileObject::FromCurrent);
                } else if (choice == 1) {
                    // May aim up to 29999 bytes ahead of the position, often past what is written
                    // so far, which makes the seek wait for the writer. Taking the position from
                    // the result keeps the comparison below in step with the stream.
                    position = stream.Seek(static_cast<int32_t>(random() % 30000), NSLFileObject::FromCurrent);
                }
                const uint32_t want = 1 + random() % static_cast<uint32_t>(buffer.size());
                const uint32_t got = stream.Read(buffer.data(), want);
                for (uint32_t i = 0; i < got; ++i)
                    mismatches += buffer[i] != ByteAt(position + i);
                position += got;
                readTotal += got;
                // A read waits for its full size while the stream is open, so a short one means
                // the end was reached. That is why the final position must be kTotal.
                if (got < want)
                    break;
            }
        });
        ASSERT_TRUE(reader.m_bStarted);
        std::mt19937 random(3 + withSpill);
        const std::vector<uint8_t> bytes = Bytes(0, kTotal);
        uint32_t written = 0;
        while (written < kTotal) {
            uint32_t piece = 1 + random() % 20000;
            if (piece > kTotal - written)
                piece = kTotal - written;
            ASSERT_EQ(stream.Write(bytes.data() + written, piece), piece);
            written += piece;
            if (random() % 4 == 0)
                ::Sleep(1);
        }
        // Lets the reader's last, short read return; the counters are looked at only after Join.
        stream.Finish();
        EXPECT_TRUE(reader.Join());
        EXPECT_EQ(mismatches, 0u) << withSpill;
        // Zero mismatches would also hold for a reader that received nothing, so some bytes must
        // have arrived.
        EXPECT_GT(readTotal, 0u);
        EXPECT_EQ(stream.GetPosition(), kTotal);
    }
}

} // namespace
