// The owning array on the raw allocator: its buffer goes through the raw
// allocator routines, replacing and removing elements deletes them, and
// destruction deletes the rest and frees the buffer there too.
#include "base/system/nraw_obj_array.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

int g_nRawAllocations = 0;
int g_nRawFrees = 0;
int g_nDeleted = 0;

void *CountingMalloc(size_t size)
{
    ++g_nRawAllocations;
    return std::malloc(size);
}
void *CountingRealloc(void *block, size_t size)
{
    return std::realloc(block, size);
}
void CountingFree(void *block)
{
    ++g_nRawFrees;
    std::free(block);
}

struct Counted
{
    explicit Counted(int value) : m_nValue(value) {}
    ~Counted() { ++g_nDeleted; }
    int m_nValue;
};

TEST(RawObjArray, BuffersComeFromTheRawAllocatorAndElementsAreDeleted)
{
    void *(*oldMalloc)(size_t) = nsl_stub_malloc;
    void *(*oldRealloc)(void *, size_t) = nsl_stub_relloc;
    void (*oldFree)(void *) = nsl_stub_free;
    nsl_stub_malloc = CountingMalloc;
    nsl_stub_relloc = CountingRealloc;
    nsl_stub_free = CountingFree;
    g_nRawAllocations = g_nRawFrees = g_nDeleted = 0;
    {
        NRawObjArray<Counted> array;
        for (int i = 0; i < 6; ++i)
            ASSERT_TRUE(array.SetAt(static_cast<uint32_t>(i), new Counted(i)));
        EXPECT_EQ(g_nRawAllocations, 1);
        // Past the count the array grows, with null entries in the gap.
        ASSERT_TRUE(array.SetAt(9, new Counted(9)));
        EXPECT_EQ(array.GetSize(), 10u);
        EXPECT_EQ(array.GetAt(7), nullptr);
        EXPECT_EQ(array.GetAt(50), nullptr);
        // Replacing deletes the element replaced.
        ASSERT_TRUE(array.SetAt(2, new Counted(20)));
        EXPECT_EQ(g_nDeleted, 1);
        EXPECT_EQ(array.GetAt(2)->m_nValue, 20);
        // A range removal deletes what it removes and closes the gap.
        array.RemoveRange(3, 2);
        EXPECT_EQ(g_nDeleted, 3);
        EXPECT_EQ(array.GetSize(), 8u);
        EXPECT_EQ(array.GetAt(3)->m_nValue, 5);
        array.RemoveRange(6, 0xFFFFFFFF);
        EXPECT_EQ(array.GetSize(), 6u);
        EXPECT_EQ(g_nDeleted, 4);
        array.RemoveRange(40, 1);
        EXPECT_EQ(array.GetSize(), 6u);
    }
    // Elements 0, 1, 20 and 5 were left, then the buffer went back.
    EXPECT_EQ(g_nDeleted, 8);
    EXPECT_EQ(g_nRawFrees, 1);
    nsl_stub_malloc = oldMalloc;
    nsl_stub_relloc = oldRealloc;
    nsl_stub_free = oldFree;
}

} // namespace
