// The paged byte space: transfers across page ends, ranges in place and
// through scratch, cutting the end, eviction against a model, write-back to
// the backing file, and backing files and positions that must fail cleanly.
#include "base/system/nfile_mapped_buffer.h"

#include "faulty_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr uint32_t kPage = NFileMappedBuffer::kPageSize;

class ProbeMappedBuffer : public NFileMappedBuffer
{
public:
    uint32_t PageCount() const { return m_Pages.GetSize(); }
    const BUFFER *Page(uint32_t n) const { return m_Pages.GetAt(n); }
    bool Loaded(uint32_t n) const { return Page(n) != nullptr && Page(n)->m_bLoaded != 0; }
};

// A buffer whose commits fail once a number of them have succeeded.  After
// 64 failures in a row one goes through, so that a retry loop that never
// gives up still ends.
class FailingCommitBuffer : public ProbeMappedBuffer
{
public:
    int32_t m_nCommitsLeft = -1; // -1: every commit succeeds
    uint32_t m_nAttempts = 0;

protected:
    uint8_t *CommitPage() override
    {
        ++m_nAttempts;
        if (m_nCommitsLeft == 0 && ++m_nFailures % 64 != 0)
            return nullptr;
        if (m_nCommitsLeft > 0)
            --m_nCommitsLeft;
        return NFileMappedBuffer::CommitPage();
    }

private:
    uint32_t m_nFailures = 0;
};

std::vector<uint8_t> Pattern(uint32_t n, uint8_t seed)
{
    std::vector<uint8_t> bytes(n);
    for (uint32_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
    return bytes;
}

TEST(FileMappedBuffer, WriteAcrossAPageEndTouchesBothPages)
{
    ProbeMappedBuffer buffer;
    const uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(buffer.SeekLarge(0x3FFFC, NSLFileObject::FromBegin), 0x3FFFCu);
    EXPECT_EQ(buffer.Write(bytes, 10), 10u);
    EXPECT_EQ(buffer.GetLargeLength(), 0x40006u);
    EXPECT_EQ(buffer.PageCount(), 2u);
    EXPECT_TRUE(buffer.Loaded(0) && buffer.Loaded(1));
    EXPECT_TRUE(buffer.Page(0)->m_bModified && buffer.Page(1)->m_bModified);
    buffer.Seek(0x3FFFC, NSLFileObject::FromBegin);
    uint8_t back[16] = {};
    EXPECT_EQ(buffer.Read(back, 16), 10u);
    EXPECT_EQ(std::memcmp(back, bytes, 10), 0);
    EXPECT_EQ(buffer.Read(back, 16), 0u);
    EXPECT_EQ(buffer.Write(back, 0), 0u);
}

TEST(FileMappedBuffer, SeeksFollowTheirOrigins)
{
    NFileMappedBuffer buffer;
    const std::vector<uint8_t> bytes = Pattern(100, 3);
    buffer.Write(bytes.data(), 100);
    EXPECT_EQ(buffer.SeekLarge(-10, NSLFileObject::FromEnd), 90u);
    EXPECT_EQ(buffer.SeekLarge(5, NSLFileObject::FromCurrent), 95u);
    EXPECT_EQ(buffer.SeekLarge(-500, NSLFileObject::FromCurrent), 0u);
    EXPECT_EQ(buffer.SeekLarge(0x123456789, NSLFileObject::FromBegin), 0x123456789u);
    EXPECT_EQ(buffer.GetPosition(), 0x23456789u);
    EXPECT_EQ(buffer.SeekLarge(7, 9), 0x123456789u);
    // The 32-bit form sign-extends its distance.
    EXPECT_EQ(buffer.Seek(-1, NSLFileObject::FromEnd), 99u);
    EXPECT_EQ(buffer.GetLargePosition(), 99u);
}

TEST(FileMappedBuffer, ReadRangeInPlaceOrThroughScratch)
{
    ProbeMappedBuffer buffer;
    const std::vector<uint8_t> bytes = Pattern(kPage + 0x100, 5);
    buffer.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));

    uint32_t size = 16;
    const uint8_t *inPlace = buffer.LockReadRange(kPage - 16, &size);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(inPlace, buffer.Page(0)->m_pMemory + kPage - 16);
    EXPECT_EQ(buffer.UnlockRange(0), 0u);

    size = 32;
    const uint8_t *scratch = buffer.LockReadRange(kPage - 16, &size);
    ASSERT_NE(scratch, nullptr);
    EXPECT_EQ(size, 32u);
    EXPECT_NE(scratch, buffer.Page(0)->m_pMemory + kPage - 16);
    EXPECT_EQ(std::memcmp(scratch, bytes.data() + kPage - 16, 32), 0);
    buffer.UnlockRange(0);

    // Cut to the length; nothing at or past it.
    size = 0x1000;
    scratch = buffer.LockReadRange(kPage - 16, &size);
    EXPECT_EQ(size, 16u + 0x100u);
    EXPECT_EQ(std::memcmp(scratch, bytes.data() + kPage - 16, size), 0);
    buffer.UnlockRange(0);
    size = 8;
    buffer.LockReadRange(bytes.size(), &size);
    EXPECT_EQ(size, 0u);
    buffer.UnlockRange(0);
}

TEST(FileMappedBuffer, WriteRangeAcrossAPageEndFillsBothPages)
{
    ProbeMappedBuffer buffer;
    uint8_t *range = buffer.LockWriteRange(kPage - 0x10, 0x20);
    ASSERT_NE(range, nullptr);
    for (int i = 0; i < 0x20; ++i)
        range[i] = static_cast<uint8_t>(0x40 + i);
    EXPECT_EQ(buffer.UnlockRange(0x20), 0u);
    EXPECT_EQ(buffer.GetLargeLength(), kPage + 0x10u);
    ASSERT_EQ(buffer.PageCount(), 2u);
    EXPECT_TRUE(buffer.Page(0)->m_bModified && buffer.Page(1)->m_bModified);
    EXPECT_EQ(buffer.Page(0)->m_pMemory[kPage - 0x10], 0x40);
    EXPECT_EQ(buffer.Page(1)->m_pMemory[0x0F], 0x5F);

    // In place: only what is committed counts, at most the range's size.
    range = buffer.LockWriteRange(kPage + 0x100, 0x10);
    ASSERT_EQ(range, buffer.Page(1)->m_pMemory + 0x100);
    buffer.UnlockRange(0x40);
    EXPECT_EQ(buffer.GetLargeLength(), kPage + 0x110u);
}

TEST(FileMappedBuffer, SetEndOfFileFreesLaterPagesAndCutsTheBackingFile)
{
    FaultyFile backing;
    ProbeMappedBuffer buffer;
    buffer.Attach(&backing);
    const std::vector<uint8_t> bytes = Pattern(4 * kPage, 9);
    buffer.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(buffer.GetLoadedPages(), 4u);
    buffer.SeekLarge(0x50000, NSLFileObject::FromBegin);
    EXPECT_EQ(buffer.SetEndOfFile(), 0u);
    EXPECT_EQ(buffer.PageCount(), 2u);
    EXPECT_EQ(buffer.GetLoadedPages(), 2u);
    EXPECT_EQ(buffer.GetLargeLength(), 0x50000u);
    EXPECT_EQ(backing.GetLength(), 0x50000u);
    // Growing again shows zeros, not the bytes cut off.
    buffer.SeekLarge(0x60000, NSLFileObject::FromBegin);
    buffer.Write("z", 1);
    uint8_t gap[16] = {1};
    buffer.SeekLarge(0x50000, NSLFileObject::FromBegin);
    EXPECT_EQ(buffer.Read(gap, 16), 16u);
    EXPECT_EQ(std::vector<uint8_t>(gap, gap + 16), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(buffer.Close(), 0u);
}

// Eviction compared with a model of the rule: among loaded pages the least
// recently used that is not modified, else the least recently used, ties to
// the higher page.  The backing file must equal a shadow copy at the end.
TEST(FileMappedBuffer, EvictionFollowsTheModelAndCloseWritesBack)
{
    constexpr uint32_t kPages = 6;
    for (uint32_t limit = 1; limit <= 4; ++limit) {
        FaultyFile backing;
        std::vector<uint8_t> shadow = Pattern(kPages * kPage, static_cast<uint8_t>(limit));
        backing.SetContent(shadow);
        ProbeMappedBuffer buffer;
        ASSERT_EQ(buffer.Attach(&backing), 0u);
        buffer.SetPageLimit(limit);

        std::vector<uint32_t> lastUse(kPages, 0);
        std::vector<bool> loaded(kPages, false), modified(kPages, false);
        uint32_t counter = 0, loadedCount = 0;
        std::mt19937 random(limit);
        for (int step = 0; step < 60; ++step) {
            const uint32_t page = random() % kPages;
            const bool write = random() % 2 == 0;
            const uint32_t offset = random() % kPage;
            // The model.
            lastUse[page] = counter++;
            if (!loaded[page]) {
                if (loadedCount >= limit) {
                    int best = -1;
                    for (uint32_t n = 0; n < kPages; ++n) {
                        if (!loaded[n])
                            continue;
                        if (best < 0 || (modified[best] && !modified[n]) ||
                            (modified[n] == modified[best] &&
                             counter - lastUse[n] >= counter - lastUse[best]))
                            best = static_cast<int>(n);
                    }
                    loaded[best] = false;
                    modified[best] = false;
                    --loadedCount;
                }
                loaded[page] = true;
                ++loadedCount;
            }
            // The buffer.
            buffer.SeekLarge(static_cast<int64_t>(page) * kPage + offset, NSLFileObject::FromBegin);
            uint8_t byte = static_cast<uint8_t>(step);
            if (write) {
                modified[page] = true;
                shadow[page * kPage + offset] = byte;
                ASSERT_EQ(buffer.Write(&byte, 1), 1u);
            } else {
                ASSERT_EQ(buffer.Read(&byte, 1), 1u);
                ASSERT_EQ(byte, shadow[page * kPage + offset]);
            }
            for (uint32_t n = 0; n < kPages; ++n)
                ASSERT_EQ(buffer.Loaded(n), loaded[n]) << "limit " << limit << " step " << step << " page " << n;
            ASSERT_EQ(buffer.GetLoadedPages(), loadedCount);
        }
        EXPECT_EQ(buffer.Close(), 0u);
        EXPECT_TRUE(backing.Content() == shadow) << "limit " << limit;
    }
}

TEST(FileMappedBuffer, ABackingFileThatRefusesWritesLosesNoDataSilently)
{
    FaultyFile backing;
    backing.SetContent(Pattern(2 * kPage, 1));
    ProbeMappedBuffer buffer;
    buffer.Attach(&backing);
    buffer.SetPageLimit(1);
    backing.m_bFailWrites = true;
    const std::vector<uint8_t> bytes = Pattern(100, 77);
    ASSERT_EQ(buffer.Write(bytes.data(), 100), 100u);
    // Page 0 cannot be written back, so page 1 cannot be loaded.
    buffer.SeekLarge(kPage, NSLFileObject::FromBegin);
    uint8_t byte = 0;
    EXPECT_EQ(buffer.Read(&byte, 1), 0u);
    EXPECT_TRUE(buffer.Loaded(0));
    EXPECT_TRUE(buffer.Page(0)->m_bModified);
    std::vector<uint8_t> back(100);
    buffer.SeekLarge(0, NSLFileObject::FromBegin);
    EXPECT_EQ(buffer.Read(back.data(), 100), 100u);
    EXPECT_EQ(back, bytes);
    // Once the file takes writes again the page goes out and the load works.
    backing.m_bFailWrites = false;
    buffer.SeekLarge(kPage, NSLFileObject::FromBegin);
    EXPECT_EQ(buffer.Read(&byte, 1), 1u);
    EXPECT_FALSE(buffer.Loaded(0));
    EXPECT_EQ(std::memcmp(backing.Content().data(), bytes.data(), 100), 0);

    // A close that cannot write back says so.
    buffer.SeekLarge(kPage + 5, NSLFileObject::FromBegin);
    buffer.Write("q", 1);
    backing.m_bFailWrites = true;
    EXPECT_EQ(buffer.Close(), 1u);
}

// With a backing file a failed commit gives up a loaded page and tries
// again; once no page is left to give up, the transfer ends with what it
// moved, after one try for each page given up.
TEST(FileMappedBuffer, AFailedCommitWithNothingToEvictEndsTheTransferShort)
{
    FaultyFile backing;
    const std::vector<uint8_t> original = Pattern(2 * kPage, 5);
    backing.SetContent(original);
    FailingCommitBuffer buffer;
    buffer.Attach(&backing);
    const std::vector<uint8_t> bytes = Pattern(100, 9);

    buffer.m_nCommitsLeft = 0;
    EXPECT_EQ(buffer.Write(bytes.data(), 100), 0u);
    uint8_t read[100];
    EXPECT_EQ(buffer.Read(read, 100), 0u);
    EXPECT_EQ(buffer.m_nAttempts, 2u);
    EXPECT_EQ(buffer.GetLargePosition(), 0u);
    EXPECT_EQ(buffer.GetLoadedPages(), 0u);

    // Page 0 commits; page 1 does not, and page 0 is written back and given
    // up for its second try.
    buffer.m_nCommitsLeft = 1;
    buffer.m_nAttempts = 0;
    buffer.SeekLarge(kPage - 50, NSLFileObject::FromBegin);
    EXPECT_EQ(buffer.Write(bytes.data(), 100), 50u);
    EXPECT_EQ(buffer.m_nAttempts, 3u);
    EXPECT_EQ(buffer.GetLargePosition(), kPage - 50 + 50u);
    EXPECT_EQ(buffer.GetLoadedPages(), 0u);
    std::vector<uint8_t> expected = original;
    std::memcpy(&expected[kPage - 50], bytes.data(), 50);
    EXPECT_TRUE(backing.Content() == expected);

    // Commits that work again load the pages as usual.
    buffer.m_nCommitsLeft = -1;
    EXPECT_EQ(buffer.Write(bytes.data() + 50, 50), 50u);
    buffer.SeekLarge(kPage - 50, NSLFileObject::FromBegin);
    EXPECT_EQ(buffer.Read(read, 100), 100u);
    EXPECT_EQ(std::memcmp(read, bytes.data(), 100), 0);
}

TEST(FileMappedBuffer, ABackingFileThatRefusesReadsFailsTheTransfer)
{
    FaultyFile backing;
    backing.SetContent(Pattern(kPage + 10, 4));
    NFileMappedBuffer buffer;
    buffer.Attach(&backing);
    backing.m_bFailReads = true;
    uint8_t bytes[16];
    EXPECT_EQ(buffer.Read(bytes, 16), 0u);
    uint32_t size = 16;
    EXPECT_EQ(buffer.LockReadRange(0, &size), nullptr);
    EXPECT_EQ(size, 0u);
    buffer.UnlockRange(0);
    EXPECT_EQ(buffer.LockWriteRange(0, 4), nullptr);
    backing.m_bFailReads = false;
    EXPECT_EQ(buffer.Read(bytes, 16), 16u);
    EXPECT_EQ(std::memcmp(bytes, Pattern(16, 4).data(), 16), 0);
}

TEST(FileMappedBuffer, PositionsPastTheIndexablePagesFailCleanly)
{
    const uint64_t positions[] = {0x7FFFFFFFFFFFFFF0ull, uint64_t(NPtrArray::kMaxCapacity) * kPage,
                                  uint64_t(NPtrArray::kMaxCapacity) * kPage - 4};
    for (uint64_t position : positions) {
        ProbeMappedBuffer buffer;
        buffer.SeekLarge(static_cast<int64_t>(position), NSLFileObject::FromBegin);
        const uint8_t bytes[8] = {};
        EXPECT_EQ(buffer.Write(bytes, 8), 0u) << std::hex << position;
        EXPECT_EQ(buffer.GetLargeLength(), 0u);
        EXPECT_EQ(buffer.LockWriteRange(position, 8), nullptr);
        EXPECT_EQ(buffer.PageCount(), 0u);
    }
}

TEST(FileMappedBuffer, DuplicateSeesTheBackingFile)
{
    FaultyFile backing;
    backing.SetContent(Pattern(64, 2));
    NFileMappedBuffer buffer;
    buffer.Attach(&backing);
    buffer.Write("XXXX", 4);
    NSLFileObject *copy = buffer.Duplicate();
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->IsKindOf(&NFileMappedBuffer::m_RuntimeClass));
    EXPECT_EQ(copy->GetLength(), 64u);
    uint8_t first = 0;
    EXPECT_EQ(copy->Read(&first, 1), 1u);
    EXPECT_EQ(first, Pattern(1, 2)[0]);
    delete copy;
    NFileMappedBuffer empty;
    copy = empty.Duplicate();
    EXPECT_EQ(copy->GetLength(), 0u);
    delete copy;
}

} // namespace
