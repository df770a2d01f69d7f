// The memory reference file: reads and writes inside the window, clamped
// seeks, shrinking, a window made shorter under the position, duplicates,
// and the type answers of a file interface.
#include "common/kovara/ksys_memory_reference_file.h"

#include "common/kovara/ksys_smart_file.h"

#include <gtest/gtest.h>
#include <vector>

using KSystem::KMemoryReferenceFile;

namespace {

// Pins down how KMemoryReferenceFile moves its position and limits its transfers over a caller's
// buffer. Most tests start from a fresh Window, whose 100 bytes each hold their own index, so a
// byte read back tells the offset it came from. Tests share no state and can run in any order.
struct Window
{
    Window()
    {
        for (int i = 0; i < 100; ++i)
            block[i] = (uint8_t)i;
        file.AttachMemory(block, sizeof(block));
    }
    uint8_t block[100];
    KMemoryReferenceFile file;
};

TEST(MemoryReferenceFile, NewFileIsEmpty)
{
    KMemoryReferenceFile file;
    uint8_t byte = 0;
    EXPECT_EQ(0u, file.GetLength());
    EXPECT_EQ(0u, file.GetPosition());
    EXPECT_EQ(0u, file.Read(&byte, 1));
    EXPECT_EQ(0u, file.Write(&byte, 1));
    EXPECT_TRUE(file.IsSeekable());
}

TEST(MemoryReferenceFile, ReadsAndWritesStopAtTheEnd)
{
    Window w;
    uint8_t buffer[10] = {};
    w.file.Seek(95, 0);
    // From 95 a request for 10 bytes crosses the end at 100, so the count returned is 5 and the
    // next read gives 0.
    EXPECT_EQ(5u, w.file.Read(buffer, 10));
    EXPECT_EQ(95, buffer[0]);
    EXPECT_EQ(0u, w.file.Read(buffer, 10));

    const uint8_t ten[10] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9};
    w.file.Seek(95, 0);
    EXPECT_EQ(5u, w.file.Write(ten, 10));
    EXPECT_EQ(100u, w.file.GetPosition());
    EXPECT_EQ(100u, w.file.GetLength());
    // ten[0] to ten[4] land at 95 to 99, so the last byte is 0xA4; byte 94 shows that nothing
    // before the position was touched.
    EXPECT_EQ(0xA4, w.block[99]);
    EXPECT_EQ(94, w.block[94]);
    EXPECT_EQ(0u, w.file.Write(ten, 10));
}

TEST(MemoryReferenceFile, SeeksAreClamped)
{
    Window w;
    // Origin 0 counts from the start, 1 from the position, 2 from the end; the unknown origin 9
    // acts as 0. The INT64 rows catch a sum that overflows before it is clamped.
    struct Case
    {
        int64_t nOffset;
        int nOrigin;
        uint64_t nExpected;
    } cases[] = {
        {-1, 0, 0},        {1, 2, 100},         {-10, 2, 90},        {5, 1, 95},       {30, 0, 30},
        {7, 9, 7},         {INT64_MIN, 1, 0},   {INT64_MAX, 1, 100}, {INT64_MAX, 2, 100}, {INT64_MIN, 2, 0},
        {-91, 1, 0},       {-90, 1, 0},         {11, 1, 100},        {-100, 2, 0},     {-101, 2, 0},
    };
    for (const Case &c : cases)
    {
        // Each row starts again from 90, so {11, 1} aims at 101 and gives 100, while {-91, 1} aims
        // at -1 and gives 0.
        w.file.Seek(90, 0);
        EXPECT_EQ(c.nExpected, w.file.Seek(c.nOffset, c.nOrigin)) << c.nOffset << " " << c.nOrigin;
        EXPECT_EQ(c.nExpected, w.file.GetPosition());
    }
}

TEST(MemoryReferenceFile, SetEndOfFileShrinksTheWindow)
{
    Window w;
    w.file.Seek(40, 0);
    EXPECT_EQ(0, w.file.SetEndOfFile());
    EXPECT_EQ(40u, w.file.GetLength());
    EXPECT_EQ(40u, w.file.Seek(0, 2));
    EXPECT_EQ(40u, w.file.Seek(50, 0));
}

TEST(MemoryReferenceFile, ShorterWindowUnderThePosition)
{
    Window w;
    w.file.Seek(80, 0);
    // Attaching keeps the position, leaving 80 beyond the new length of 50. An unsigned 50 - 80
    // would wrap to a huge remainder, hence the zero counts below.
    w.file.AttachMemory(w.block, 50);
    uint8_t byte = 0;
    EXPECT_EQ(80u, w.file.GetPosition());
    EXPECT_EQ(0u, w.file.Read(&byte, 1));
    EXPECT_EQ(0u, w.file.Write(&byte, 1));
    // The end can't be set past the window, so the call returns 1 until a seek by 0 clamps the
    // position to 50.
    EXPECT_EQ(1, w.file.SetEndOfFile());
    EXPECT_EQ(50u, w.file.Seek(0, 1));
    EXPECT_EQ(0, w.file.SetEndOfFile());
}

TEST(MemoryReferenceFile, DuplicateSharesMemoryWithItsOwnPosition)
{
    Window w;
    w.file.Seek(10, 0);
    // The caller owns the duplicate and deletes it below.
    KSystem::KFileInterface *pCopy = w.file.Duplicate();
    ASSERT_NE(nullptr, pCopy);
    EXPECT_EQ(10u, pCopy->GetPosition());
    EXPECT_EQ(100u, pCopy->GetLength());
    uint8_t a = 0, b = 0;
    EXPECT_EQ(1u, pCopy->Read(&a, 1));
    EXPECT_EQ(1u, w.file.Read(&b, 1));
    EXPECT_EQ(10, a);
    EXPECT_EQ(a, b);
    pCopy->Seek(0, 0);
    // One read moved the original from 10 to 11; rewinding the copy leaves that alone.
    EXPECT_EQ(11u, w.file.GetPosition());
    delete pCopy;

    KMemoryReferenceFile copy(w.file);
    EXPECT_EQ(11u, copy.GetPosition());
    EXPECT_EQ(w.block, copy.GetMemory());
}

TEST(MemoryReferenceFile, TypeAnswersOfAFileInterface)
{
    KMemoryReferenceFile file;
    KSystem::KFileOpener *pOpener = &file;
    KSystem::KInputStream *pInput = &file;
    KSystem::KOutputStream *pOutput = &file;
    EXPECT_EQ(&file, KSystem::TypedCast<KMemoryReferenceFile>(pInput));
    EXPECT_EQ(static_cast<KSystem::KFileInterface *>(&file), KSystem::TypedCast<KSystem::KFileInterface>(pOutput));
    EXPECT_EQ(pInput, KSystem::TypedCast<KSystem::KInputStream>(pOpener));
    EXPECT_EQ(pOutput, KSystem::TypedCast<KSystem::KOutputStream>(pInput));
    // The expected pointer is the NSLObject reached through KFileOpener, even though the cast
    // starts at the output stream.
    EXPECT_EQ(static_cast<NSLObject *>(pOpener), KSystem::TypedCast<NSLObject>(pOutput));
    EXPECT_EQ(static_cast<KSystem::KObject *>(&file), KSystem::TypedCast<KSystem::KObject>(pInput));
    EXPECT_TRUE(pOutput->IsKindOf(&KSystem::KFileOpener::m_RuntimeClass));
    EXPECT_EQ(nullptr, KSystem::TypedCast<KSystem::KSmartFile>(pOpener));
    EXPECT_EQ(&file, file.GetFileInterface());
}

} // namespace
