// The memory file and what every file object inherits from NSLFileObject:
// reads, writes and seeks on owned and borrowed blocks, growth, copies,
// the 64-bit forms of the base, forwarding to the parent file, and the path
// combination of relative opens.
#include "base/nsl_heap.h"
#include "base/system/nsl_file_object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Shows the memory file's block and capacity.
class ProbeMemoryFile : public NMemoryFile
{
public:
    // Capacity is the size of the block, which may exceed GetLength. The growth tests compare the
    // two, since a refused growth must leave both in step.
    uint32_t Capacity() const { return m_nCapacity; }
    const uint8_t *Block() const { return m_pBlock; }
};

// Each byte depends only on its index and the seed, so Pattern(10) equals the first ten bytes of
// Pattern(20). A different seed gives content that a test can tell apart from the first.
std::vector<uint8_t> Pattern(uint32_t n, uint8_t seed = 1)
{
    std::vector<uint8_t> bytes(n);
    // i * 7 alone repeats after 256 bytes; the i >> 8 term shifts each further run by one. With
    // seed 1, byte 0 is 1 and byte 256 is 2, so data that lands 256 bytes off does not compare
    // equal.
    for (uint32_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return bytes;
}

// Reads from the current position, so callers seek to the start first. The result is cut to the
// count that Read returned, and callers ask for more than they expect so that a wrong length shows
// up as a wrong size.
std::vector<uint8_t> ReadRest(NSLFileObject &file, uint32_t nMax)
{
    std::vector<uint8_t> bytes(nMax);
    bytes.resize(file.Read(bytes.data(), nMax));
    return bytes;
}

// A file object that only records what reaches it.
class RecordingFile : public NSLFileObject
{
public:
    NSLFileObject *Duplicate() override { return nullptr; }
    uint32_t Read(void *, uint32_t) override { return 0; }
    uint32_t Write(const void *, uint32_t) override { return 0; }
    // This length and the position below have the top bit set, so widening them through a signed
    // 32-bit type would fill the high word with ones and be noticed.
    uint32_t GetLength() override { return 0xFFFFFFF0u; }
    // Returns the distance unchanged and ignores the origin, so a test sees exactly what the base
    // class passed down after narrowing.
    uint32_t Seek(int32_t nDistance, int32_t) override
    {
        m_nLastDistance = nDistance;
        return static_cast<uint32_t>(nDistance);
    }
    uint32_t GetPosition() override { return 0x80000001u; }
    // The null result looks the same as no forwarding at all; the recorded name and flags are what
    // prove that the call arrived.
    NSLFileObject *OpenRelativeFile(const wchar_t *pszFileName, uint32_t nOpenFlags) override
    {
        m_strLastName = pszFileName;
        m_nLastFlags = nOpenFlags;
        return nullptr;
    }

    int32_t m_nLastDistance = 0;
    std::wstring m_strLastName;
    uint32_t m_nLastFlags = 0;
};

// Tests that make the heap refuse memory set it to fail silently, so that
// no refusal ever asks the user.
class FailSilently
{
public:
    // The old flag is read in the initialiser list, before the body replaces it; the destructor
    // puts it back even when an ASSERT leaves the test early.
    FailSilently() : m_nSaved(nslHeapGetGlobalFlag()) { nslHeapSetGlobalFlag(NSL_HEAP_FAIL_SILENTLY); }
    ~FailSilently() { nslHeapSetGlobalFlag(m_nSaved); }

private:
    uint32_t m_nSaved;
};

} // namespace

TEST(MemoryFile, CreateAttachAndCloseSetTheFlags)
{
    // The kind test and the class name work on temporaries that were never given a block.
    EXPECT_TRUE(NMemoryFile().IsKindOf(&NSLFileObject::m_RuntimeClass));
    EXPECT_EQ(&NSLObject::m_RuntimeClass, NSLFileObject::m_RuntimeClass.m_pBaseClass);
    EXPECT_STREQ("NMemoryFile", NMemoryFile().GetClassName());

    ProbeMemoryFile file;
    EXPECT_EQ(0u, file.GetOpenFlags());
    EXPECT_EQ(0, file.Create(64));
    EXPECT_EQ(7u, file.GetOpenFlags());
    // Create takes the capacity as asked, 64 here; the rounding to pages appears only when a write
    // has to grow the block. The length stays 0 until something is written or a seek extends it.
    EXPECT_EQ(64u, file.Capacity());
    EXPECT_EQ(0u, file.GetLength());

    uint8_t memory[100] = {};
    // Attach on a file that already owns a block replaces that block. The length is at once the
    // full 100 bytes, and the flags drop from 7 to 2 because the memory is borrowed.
    EXPECT_EQ(0, file.Attach(memory, 100));
    EXPECT_EQ(2u, file.GetOpenFlags());
    EXPECT_EQ(100u, file.GetLength());
    EXPECT_EQ(static_cast<const uint8_t *>(memory), file.Block());
    // A null block is refused with 1 even though a length is given, and the earlier attachment is
    // gone too: the flags are 0, as for a closed file.
    EXPECT_EQ(1, file.Attach(nullptr, 10));
    EXPECT_EQ(0u, file.GetOpenFlags());

    EXPECT_EQ(0, file.Create(10));
    file.Write("abcdef", 6);
    file.Close();
    EXPECT_EQ(0u, file.GetOpenFlags());
    EXPECT_EQ(nullptr, file.Block());
    // A closed file has nothing to read or write.
    EXPECT_EQ(0u, file.GetLength());
    uint8_t out[4];
    EXPECT_EQ(0u, file.Read(out, 4));
    EXPECT_EQ(0u, file.Write("x", 1));
    EXPECT_EQ(1, file.SetEndOfFile());
}

TEST(MemoryFile, ReadsStopAtTheLength)
{
    const std::vector<uint8_t> bytes = Pattern(100);
    NMemoryFile file;
    // Attach takes a pointer to writable memory, hence the cast; this test only reads, so the
    // const vector is not modified.
    file.Attach(const_cast<uint8_t *>(bytes.data()), 100);
    const struct
    {
        // Each row gives the seek target, the bytes asked for, the bytes expected and the position
        // afterwards. From 95, a request for 10 gets 100 - 95 = 5 and ends at 100; from 150 it
        // gets none, and the position stays at 150 instead of falling back to the length.
        int32_t position;
        uint32_t request;
        uint32_t got;
        uint32_t after;
    } cases[] = {
        {95, 10, 5, 100}, {100, 10, 0, 100}, {0, 100, 100, 100},
        {0, 0, 0, 0},     {40, 30, 30, 70},  {150, 1, 0, 150},
    };
    for (const auto &c : cases) {
        file.Seek(c.position, NSLFileObject::FromBegin);
        // The extra byte keeps the vector from being empty when the request is 0, so data() has
        // real storage to point to.
        std::vector<uint8_t> out(c.request + 1);
        EXPECT_EQ(c.got, file.Read(out.data(), c.request)) << c.position << " " << c.request;
        EXPECT_EQ(c.after, file.GetPosition());
        // When nothing was read the comparison starts at offset 0, because position 150 would form
        // a pointer beyond the 100-byte source.
        EXPECT_EQ(0, std::memcmp(out.data(), bytes.data() + (c.got ? c.position : 0), c.got));
    }
    file.Seek(95, NSLFileObject::FromBegin);
    uint8_t out[10];
    EXPECT_EQ(5u, file.Read(out, 10));
    EXPECT_EQ(0u, file.Read(out, 10));
}

TEST(MemoryFile, SeekOnBorrowedAndOwnedBlocks)
{
    const struct
    {
        // The same seek differs by ownership. 50 past the end of 100 bytes gives position 150 in
        // both cases, but an owned file lengthens to 150 while a borrowed one stays at 100.
        bool owned;
        int32_t start;
        int32_t distance;
        // Origins 3 and -1 are not among the defined ones; the seek then leaves the position at
        // the start value of 10. A target below zero, such as 10 - 11, becomes 0.
        int32_t origin;
        uint32_t position;
        uint32_t length;
    } cases[] = {
        {false, 10, -5, NSLFileObject::FromBegin, 0, 100},
        {true, 10, -5, NSLFileObject::FromBegin, 0, 100},
        {false, 10, 50, NSLFileObject::FromEnd, 150, 100},
        {true, 10, 50, NSLFileObject::FromEnd, 150, 150},
        {false, 10, -30, NSLFileObject::FromEnd, 70, 100},
        {false, 10, 20, NSLFileObject::FromCurrent, 30, 100},
        {false, 10, -11, NSLFileObject::FromCurrent, 0, 100},
        {false, 10, 20, 3, 10, 100},
        {true, 10, 20, -1, 10, 100},
        // A position past 2 GiB counts as negative and becomes 0.
        {false, 10, INT32_MAX, NSLFileObject::FromCurrent, 0, 100},
    };
    const std::vector<uint8_t> bytes = Pattern(100);
    for (const auto &c : cases) {
        // Each case borrows its own copy, so no case can depend on what an earlier one did to the
        // memory.
        std::vector<uint8_t> memory(bytes);
        NMemoryFile file;
        if (c.owned) {
            file.Create(100);
            file.Write(bytes.data(), 100);
        } else {
            file.Attach(memory.data(), 100);
        }
        file.Seek(c.start, NSLFileObject::FromBegin);
        EXPECT_EQ(c.position, file.Seek(c.distance, c.origin))
            << c.owned << " " << c.distance << " " << c.origin;
        EXPECT_EQ(c.position, file.GetPosition());
        EXPECT_EQ(c.length, file.GetLength()) << c.owned << " " << c.distance << " " << c.origin;
    }
}

TEST(MemoryFile, WritesGrowAnOwnedBlockInWholePages)
{
    ProbeMemoryFile file;
    // Starting from capacity 0 makes the first write allocate, so the growth rule is seen from its
    // lowest input.
    file.Create(0);
    const std::vector<uint8_t> bytes = Pattern(5000);
    EXPECT_EQ(100u, file.Write(bytes.data(), 100));
    EXPECT_EQ(4096u, file.Capacity()); // (100 + 100 + 0 + 4095) & ~4095
    EXPECT_EQ(100u, file.GetLength());
    EXPECT_EQ(100u, file.GetPosition());
    // 100 + 3900 = 4000 still fits in 4096, so this write must not reallocate.
    EXPECT_EQ(3900u, file.Write(bytes.data() + 100, 3900));
    EXPECT_EQ(4096u, file.Capacity());
    // The end would be 4200, beyond 4096, so the block grows. The sum is 10543, which rounds down
    // to 8192; its 2048 term equals half of the capacity held before, and in the first growth that
    // term was 0.
    EXPECT_EQ(200u, file.Write(bytes.data() + 4000, 200));
    EXPECT_EQ(8192u, file.Capacity()); // (4200 + 200 + 2048 + 4095) & ~4095
    EXPECT_EQ(4200u, file.GetLength());

    // Overwriting inside the file keeps the length.
    file.Seek(10, NSLFileObject::FromBegin);
    EXPECT_EQ(5u, file.Write("ABCDE", 5));
    EXPECT_EQ(4200u, file.GetLength());
    EXPECT_EQ(15u, file.GetPosition());

    std::vector<uint8_t> expected(bytes.begin(), bytes.begin() + 4200);
    std::memcpy(expected.data() + 10, "ABCDE", 5);
    file.Seek(0, NSLFileObject::FromBegin);
    // Asking for 10000 bytes checks the length as well: the read has to stop at 4200 for the
    // vectors to be equal.
    EXPECT_EQ(expected, ReadRest(file, 10000));
}

TEST(MemoryFile, ASeekPastTheCapacityIsCoveredBeforeAnyRead)
{
    ProbeMemoryFile file;
    file.Create(16);
    const std::vector<uint8_t> bytes = Pattern(16);
    file.Write(bytes.data(), 16);
    // On an owned file the seek itself extends the length and the block. Were only the length
    // moved, the read below would run beyond the 16 bytes that Create reserved.
    EXPECT_EQ(10000u, file.Seek(10000, NSLFileObject::FromBegin));
    EXPECT_EQ(10000u, file.GetLength());
    EXPECT_GE(file.Capacity(), 10000u);
    file.Seek(0, NSLFileObject::FromBegin);
    const std::vector<uint8_t> all = ReadRest(file, 20000);
    // This has to be an ASSERT, because the iterator arithmetic below needs at least 16 bytes to
    // be valid.
    ASSERT_EQ(10000u, all.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), all.begin()));
    // Bytes 16 to 9999 were never written and must read as zeros, not as whatever the heap block
    // held.
    EXPECT_EQ(std::vector<uint8_t>(10000 - 16, 0), std::vector<uint8_t>(all.begin() + 16, all.end()));

    // Bytes cut off by SetEndOfFile do not come back when the file is
    // lengthened again: the gap reads as zeros.
    file.Seek(8, NSLFileObject::FromBegin);
    EXPECT_EQ(0, file.SetEndOfFile());
    EXPECT_EQ(8u, file.GetLength());
    // Bytes 8 to 11 held 57, 64, 71 and 78 before the cut. All are non-zero, so any that survived
    // in the block would break the comparison with zeros.
    file.Seek(12, NSLFileObject::FromBegin);
    EXPECT_EQ(12u, file.GetLength());
    file.Seek(0, NSLFileObject::FromBegin);
    std::vector<uint8_t> expected(bytes.begin(), bytes.begin() + 8);
    expected.resize(12, 0);
    EXPECT_EQ(expected, ReadRest(file, 100));
}

TEST(MemoryFile, RefusedGrowthNeverReachesPastTheBlock)
{
    // Declared before the file, so it is destroyed after it and the file is released while the
    // silent setting still holds.
    FailSilently failSilently;
    ProbeMemoryFile file;
    file.Create(0);
    const std::vector<uint8_t> bytes = Pattern(100);
    file.Write(bytes.data(), 100);
    const uint32_t nCapacity = file.Capacity();

    // The heap cannot give a block this big: the position moves, the
    // length stays, and neither a read nor a write goes past the block.
    EXPECT_EQ(0x50000000u, file.Seek(0x50000000, NSLFileObject::FromBegin));
    EXPECT_EQ(100u, file.GetLength());
    EXPECT_EQ(nCapacity, file.Capacity());
    uint8_t out[16];
    EXPECT_EQ(0u, file.Read(out, 16));
    EXPECT_EQ(0u, file.Write(bytes.data(), 16));
    // The position lies beyond the block and the block cannot grow, so the end cannot be set
    // there; the call reports 1 and the length remains 100.
    EXPECT_EQ(1, file.SetEndOfFile());
    EXPECT_EQ(100u, file.GetLength());

    // A write the heap cannot grow for writes what the block holds (only
    // the first ten bytes of the source are read).
    file.Seek(static_cast<int32_t>(nCapacity - 10), NSLFileObject::FromBegin);
    EXPECT_EQ(nCapacity - 10, file.GetLength());
    EXPECT_EQ(10u, file.Write(bytes.data(), 0x50000000));
    EXPECT_EQ(nCapacity, file.GetLength());
    EXPECT_EQ(nCapacity, file.Capacity());
    file.Seek(0, NSLFileObject::FromBegin);
    const std::vector<uint8_t> all = ReadRest(file, nCapacity + 100);
    ASSERT_EQ(nCapacity, all.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), all.begin()));
    // The stretch between the first 100 bytes and the last 10 was opened by the seek alone and
    // must have been zeroed.
    EXPECT_TRUE(std::all_of(all.begin() + 100, all.end() - 10, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 10, all.end() - 10));
}

TEST(MemoryFile, WritesIntoABorrowedBlockStopAtItsEnd)
{
    std::vector<uint8_t> memory(116, 0xEE); // 100 bytes and a guard
    NMemoryFile file;
    file.Attach(memory.data(), 100);
    file.Seek(90, NSLFileObject::FromBegin);
    // Only 100 - 90 = 10 of the 20 bytes fit. The temporary pattern lives until the end of the
    // full expression, which covers the call.
    EXPECT_EQ(10u, file.Write(Pattern(20).data(), 20));
    EXPECT_EQ(100u, file.GetLength());
    EXPECT_EQ(100u, file.GetPosition());
    EXPECT_EQ(0u, file.Write("x", 1));
    // The position becomes 120, inside the guard bytes. A write that checked the count but not the
    // start would damage them.
    file.Seek(20, NSLFileObject::FromEnd);
    EXPECT_EQ(0u, file.Write("x", 1));
    EXPECT_EQ(std::vector<uint8_t>(16, 0xEE), std::vector<uint8_t>(memory.begin() + 100, memory.end()));
    const std::vector<uint8_t> pattern = Pattern(10);
    EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), memory.begin() + 90));

    // SetEndOfFile cannot lengthen a borrowed block past its end.
    file.Seek(120, NSLFileObject::FromBegin);
    EXPECT_EQ(1, file.SetEndOfFile());
    EXPECT_EQ(100u, file.GetLength());
    file.Seek(30, NSLFileObject::FromBegin);
    // Shortening a borrowed file is allowed: the length becomes the position, 30.
    EXPECT_EQ(0, file.SetEndOfFile());
    EXPECT_EQ(30u, file.GetLength());
}

TEST(MemoryFile, DuplicateIsAnOwnedCopyAtTheStart)
{
    std::vector<uint8_t> memory = Pattern(100);
    const std::vector<uint8_t> original(memory);
    NMemoryFile file;
    file.Attach(memory.data(), 100);
    file.Seek(40, NSLFileObject::FromBegin);
    // The caller owns the duplicate, so it goes straight into a unique_ptr.
    std::unique_ptr<NSLFileObject> copy(file.Duplicate());
    ASSERT_NE(nullptr, copy);
    EXPECT_TRUE(copy->IsKindOf(&NMemoryFile::m_RuntimeClass));
    // The source is attached and has flags 2, while the copy shows the 7 that Create sets. It also
    // starts at position 0, although the source stands at 40.
    EXPECT_EQ(7u, copy->GetOpenFlags());
    EXPECT_EQ(0u, copy->GetPosition());
    EXPECT_EQ(100u, copy->GetLength());
    // The copy grows; the borrowed memory is untouched.
    copy->Seek(0, NSLFileObject::FromEnd);
    // Appending 5000 bytes to the 100 copied ones forces a growth, which a copy that still shared
    // the borrowed block could not do.
    EXPECT_EQ(5000u, copy->Write(Pattern(5000, 9).data(), 5000));
    EXPECT_EQ(5100u, copy->GetLength());
    copy->Seek(0, NSLFileObject::FromBegin);
    EXPECT_EQ(original, ReadRest(*copy, 100));
    EXPECT_EQ(original, memory);
    EXPECT_EQ(40u, file.GetPosition());

    // A closed file gives an empty owned copy.
    NMemoryFile closed;
    std::unique_ptr<NSLFileObject> empty(closed.Duplicate());
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(0u, empty->GetLength());
    EXPECT_EQ(7u, empty->GetOpenFlags());
}

TEST(MemoryFile, LargeFormsOfTheBaseUseTheLow32Bits)
{
    std::vector<uint8_t> memory = Pattern(100);
    NMemoryFile file;
    file.Attach(memory.data(), 100);
    // 0x100000010 keeps only its low half, 0x10, so a target beyond 4 GiB wraps instead of
    // failing.
    EXPECT_EQ(0x10u, file.SeekLarge(0x100000010ll, NSLFileObject::FromBegin));
    EXPECT_EQ(0x10u, file.GetLargePosition());
    EXPECT_EQ(100u, file.GetLargeLength());

    // The widened results have a zero high word, whatever the low word.
    RecordingFile recorder;
    EXPECT_EQ(0xFFFFFFF0ull, recorder.GetLargeLength());
    EXPECT_EQ(0x80000001ull, recorder.GetLargePosition());
    // The low 32 bits are all ones, which is -1 as a signed distance. The recorder returns that as
    // 0xFFFFFFFF, and the widened result must not turn into 64 one bits.
    EXPECT_EQ(0xFFFFFFFFull, recorder.SeekLarge(0x7FFFFFFFFFFFFFFFll, NSLFileObject::FromBegin));
    EXPECT_EQ(-1, recorder.m_nLastDistance);
    // The recorder does not override SetEndOfFile, so this 1 is the answer of the base class
    // itself.
    EXPECT_EQ(1, recorder.SetEndOfFile());
}

TEST(MemoryFile, RelativeOpensGoToTheParentFile)
{
    NMemoryFile file;
    EXPECT_EQ(nullptr, file.GetParentFile());
    // Without a parent there is nobody to ask, so the open gives null.
    EXPECT_EQ(nullptr, file.OpenRelativeFile(L"x.bin", 2));

    RecordingFile parent;
    file.SetParentFile(&parent);
    EXPECT_EQ(nullptr, file.OpenRelativeFile(L"sub\\x.bin", 0x12));
    EXPECT_EQ(L"sub\\x.bin", parent.m_strLastName);
    EXPECT_EQ(0x12u, parent.m_nLastFlags);

    // A file that is its own parent does not forward for ever.
    file.SetParentFile(&file);
    // Without that check the call would recurse until the stack ran out.
    EXPECT_EQ(nullptr, file.OpenRelativeFile(L"x.bin", 2));
}

TEST(MemoryFile, TheLockIsRecursive)
{
    NMemoryFile file;
    file.Create(10);
    // A lock that is not recursive would hang or fail at the second call on the same thread. The
    // write runs while both levels are held, and each Lock has its own Unlock.
    file.Lock();
    file.Lock();
    EXPECT_EQ(3u, file.Write("abc", 3));
    file.Unlock();
    file.Unlock();
    EXPECT_EQ(3u, file.GetLength());
}

TEST(FilePath, CombinePathAndDrivePrefix)
{
    const struct
    {
        // A separator is inserted only if the folder lacks one. A name starting with a separator
        // keeps only the drive of the folder and its own slash style, so "/b.bin" under
        // "C:\game\data\" gives "C:/b.bin".
        const wchar_t *folder;
        const wchar_t *relative;
        const wchar_t *result;
    } cases[] = {
        {L"C:\\game\\data\\", L"b.bin", L"C:\\game\\data\\b.bin"},
        {L"C:\\game\\data\\", L"\\b.bin", L"C:\\b.bin"},
        {L"C:\\game\\data\\", L"D:\\b.bin", L"D:\\b.bin"},
        {L"C:\\game\\data\\", L"sub\\b.bin", L"C:\\game\\data\\sub\\b.bin"},
        {L"C:\\game\\data", L"b.bin", L"C:\\game\\data\\b.bin"},
        {L"C:/game/data/", L"b.bin", L"C:/game/data/b.bin"},
        {L"C:\\game\\data\\", L"/b.bin", L"C:/b.bin"},
        {L"C:\\game\\data\\", L"", L"C:\\game\\data\\"},
        {L"C:\\game\\data\\", nullptr, L"C:\\game\\data\\"},
        {L"", L"b.bin", L"b.bin"},
        {nullptr, L"b.bin", L"b.bin"},
        {L"C:", L"b.bin", L"C:\\b.bin"},
        // A colon after a separator does not make the name absolute.
        {L"C:\\game\\", L"sub\\x:y", L"C:\\game\\sub\\x:y"},
        {L"C:\\game\\", L"x:y", L"x:y"},
        // A UNC folder has no drive prefix; a UNC name is complete.
        {L"\\\\server\\share\\", L"\\b.bin", L"\\b.bin"},
        {L"\\\\server\\share\\", L"b.bin", L"\\\\server\\share\\b.bin"},
        {L"C:\\game\\", L"\\\\server\\share\\b.bin", L"\\\\server\\share\\b.bin"},
    };
    for (const auto &c : cases) {
        const NWideString result = CombinePath(c.folder, c.relative);
        // The string may convert to a null pointer, and building a std::wstring from null is
        // undefined, so null is compared as an empty string.
        const wchar_t *p = result;
        EXPECT_EQ(std::wstring(c.result), std::wstring(p != nullptr ? p : L""))
            << (c.folder ? c.folder : L"(null)") << " + " << (c.relative ? c.relative : L"(null)");
    }

    const struct
    {
        // The prefix runs through a colon that comes before any separator and is not limited to
        // one letter: "ab:c\d" gives "ab:", while "game\C:" gives nothing.
        const wchar_t *path;
        const wchar_t *prefix;
    } prefixes[] = {
        {L"C:\\game", L"C:"}, {L"C:", L"C:"},      {L"game\\C:", L""}, {L"\\\\srv\\x:", L""},
        {L"", L""},           {L"abc", L""},       {L"ab:c\\d", L"ab:"},
    };
    for (const auto &c : prefixes) {
        const NWideString prefix = DrivePrefixOf(c.path);
        const wchar_t *p = prefix;
        EXPECT_EQ(std::wstring(c.prefix), std::wstring(p != nullptr ? p : L"")) << c.path;
    }
    const NWideString none = DrivePrefixOf(nullptr);
    EXPECT_TRUE(none.IsEmpty());
}
