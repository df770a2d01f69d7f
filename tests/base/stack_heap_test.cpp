// Stack heaps: 16-byte steps, chunk growth, marks and emptying.
#include "base/nsl_stack_heap.h"

#include "base/nsl_win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

// Owns one heap for the length of a scope, so the heap is destroyed even when a failed ASSERT
// leaves the test early. Copying is deleted because two owners would destroy the same heap twice.
class ScopedStackHeap
{
public:
    ScopedStackHeap(uint32_t initialSize, uint32_t growSize)
        : m_Heap(nslStackHeapCreate(initialSize, growSize, 0))
    {
    }
    // The handle is null when creation failed; nslStackHeapDestroy accepts that and returns 0.
    ~ScopedStackHeap() { nslStackHeapDestroy(m_Heap); }
    ScopedStackHeap(const ScopedStackHeap &) = delete;
    ScopedStackHeap &operator=(const ScopedStackHeap &) = delete;

    // Lets the object be passed straight to the heap functions. Inside ASSERT_NE and Query a cast
    // is still needed, since no conversion to the handle type is asked for there.
    operator NSLSTACKHEAP() const { return m_Heap; }

private:
    NSLSTACKHEAP m_Heap;
};

MEMORY_BASIC_INFORMATION Query(const void *address)
{
    // Zeroed first, so a failed query matches none of the states or protections the tests expect.
    MEMORY_BASIC_INFORMATION info = {};
    ::VirtualQuery(address, &info, sizeof info);
    return info;
}

uint8_t *Bytes(void *p)
{
    return static_cast<uint8_t *>(p);
}

uintptr_t Address(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}

// The data area of a chunk starts 32 bytes after it.
uint8_t *DataArea(NSLSTACKHEAP heap)
{
    // The handle is the address of the first chunk itself, so this is where the first allocation
    // lands.
    return reinterpret_cast<uint8_t *>(heap) + 32;
}

TEST(StackHeapTest, TopAdvancesInSixteenByteSteps)
{
    const struct
    {
        uint32_t size;
        intptr_t advance;
    } cases[] = {{0, 0}, {1, 16}, {15, 16}, {16, 16}, {17, 32}, {100, 112}};
    ScopedStackHeap heap(0, 0);
    ASSERT_NE(static_cast<NSLSTACKHEAP>(heap), nullptr);
    // A request for 0 bytes returns the current top without moving it. The tests use this to look
    // at the top.
    uint8_t *top = Bytes(nslStackHeapAllocate(heap, 0));
    EXPECT_EQ(top, DataArea(heap));
    for (const auto &c : cases) {
        uint8_t *p = Bytes(nslStackHeapAllocate(heap, c.size));
        EXPECT_EQ(p, top) << c.size;
        EXPECT_EQ(Address(p) & 15, 0u) << c.size;
        top = Bytes(nslStackHeapAllocate(heap, 0));
        // Sizes round up to a multiple of 16: 17 becomes (17 + 15) & ~15 = 32, and 100 becomes
        // 112.
        EXPECT_EQ(top - p, c.advance) << c.size;
    }
}

TEST(StackHeapTest, ChunksAreOpenedWhenTheCurrentOneIsFull)
{
    const struct
    {
        uint32_t initialSize;
        uint32_t growSize;
        uint32_t first;   // request that stays in the first chunk
        uint32_t second;  // request that opens the second chunk
        // The larger of the grow size and the request plus 32, rounded up to whole pages of 4096.
        // For example 100000 + 32 = 100032 needs 25 pages, 102400 bytes, and 5000 + 32 needs two,
        // 8192.
        SIZE_T chunkSize; // of the second chunk
    } cases[] = {
        {0, 0, 65504, 16, 65536},      // 65504 fills the first chunk exactly
        {0, 0, 16, 100000, 102400},    // bigger than the grow size: its own size
        {4096, 4096, 4064, 5000, 8192},
        {1, 0, 4000, 100, 65536},      // initial size rounded up to a page
    };
    for (const auto &c : cases) {
        ScopedStackHeap heap(c.initialSize, c.growSize);
        ASSERT_NE(static_cast<NSLSTACKHEAP>(heap), nullptr);
        EXPECT_EQ(Query(static_cast<NSLSTACKHEAP>(heap)).Protect, static_cast<DWORD>(PAGE_READWRITE));
        uint8_t *p = Bytes(nslStackHeapAllocate(heap, c.first));
        EXPECT_EQ(p, DataArea(heap)) << c.second;
        // Writing the whole request would fault if any of its pages were not committed.
        std::fill(p, p + c.first, 0x5A);

        uint8_t *q = Bytes(nslStackHeapAllocate(heap, c.second));
        ASSERT_NE(q, nullptr);
        const MEMORY_BASIC_INFORMATION info = Query(q);
        // The second chunk is an allocation of its own, with the same 32 bytes before its data
        // area.
        EXPECT_EQ(Address(info.AllocationBase), Address(q) - 32) << c.second;
        // The region is counted from the page that holds q, which is the chunk's first page, so it
        // spans the whole chunk.
        EXPECT_EQ(info.RegionSize, c.chunkSize) << c.second;
        EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_READWRITE)) << c.second;
        std::fill(q, q + c.second, 0xA5);

        // Allocation goes on in the new chunk and never looks back.
        uint8_t *r = Bytes(nslStackHeapAllocate(heap, 16));
        EXPECT_EQ(r, q + ((c.second + 15) & ~15u)) << c.second;
    }
}

TEST(StackHeapTest, LeaveReturnsToMarksOfTheCurrentChunkOnly)
{
    // a (32 bytes), b (48), c (16), then the top.
    const struct
    {
        const char *name;
        // Picks the address handed to nslStackHeapLeave; expected then names where the next
        // allocation must land.
        std::function<void *(uint8_t *a, uint8_t *b, uint8_t *top)> mark;
        std::function<uint8_t *(uint8_t *a, uint8_t *b, uint8_t *top)> expected;
    } cases[] = {
        {"an earlier allocation", [](uint8_t *, uint8_t *b, uint8_t *) { return b; },
         [](uint8_t *, uint8_t *b, uint8_t *) { return b; }},
        {"the first allocation", [](uint8_t *a, uint8_t *, uint8_t *) { return a; },
         [](uint8_t *a, uint8_t *, uint8_t *) { return a; }},
        {"a misaligned address", [](uint8_t *, uint8_t *b, uint8_t *) { return b + 8; },
         [](uint8_t *, uint8_t *, uint8_t *top) { return top; }},
        {"the top itself", [](uint8_t *, uint8_t *, uint8_t *top) { return top; },
         [](uint8_t *, uint8_t *, uint8_t *top) { return top; }},
        {"below the data area", [](uint8_t *a, uint8_t *, uint8_t *) { return a - 16; },
         [](uint8_t *, uint8_t *, uint8_t *top) { return top; }},
        {"null", [](uint8_t *, uint8_t *, uint8_t *) { return nullptr; },
         [](uint8_t *, uint8_t *, uint8_t *top) { return top; }},
    };
    for (const auto &c : cases) {
        // Each case needs a fresh heap because an accepted mark moves the top.
        ScopedStackHeap heap(0, 0);
        uint8_t *a = Bytes(nslStackHeapAllocate(heap, 32));
        uint8_t *b = Bytes(nslStackHeapAllocate(heap, 48));
        nslStackHeapAllocate(heap, 16);
        uint8_t *top = Bytes(nslStackHeapAllocate(heap, 0));
        ASSERT_EQ(top, a + 96);
        nslStackHeapLeave(heap, c.mark(a, b, top));
        // After an accepted mark the allocation lands on the mark itself, for b at a + 32. After a
        // refused one it lands on the old top, a + 96.
        EXPECT_EQ(Bytes(nslStackHeapAllocate(heap, 16)), c.expected(a, b, top)) << c.name;
    }

    // A mark taken before the heap moved to a new chunk releases nothing.
    ScopedStackHeap heap(4096, 4096);
    uint8_t *early = Bytes(nslStackHeapAllocate(heap, 1000));
    // A 4096-byte chunk has 4064 bytes of room. The first request took 1008 of them, and the 3056
    // left cannot hold 4000.
    uint8_t *later = Bytes(nslStackHeapAllocate(heap, 4000)); // second chunk
    ASSERT_EQ(Address(later), Address(Query(later).AllocationBase) + 32);
    uint8_t *top = Bytes(nslStackHeapAllocate(heap, 0));
    nslStackHeapLeave(heap, early);
    EXPECT_EQ(Bytes(nslStackHeapAllocate(heap, 0)), top);
    // A mark at the start of the current chunk empties that chunk but does not lead back to the
    // one before.
    nslStackHeapLeave(heap, later);
    EXPECT_EQ(Bytes(nslStackHeapAllocate(heap, 0)), later);
}

TEST(StackHeapTest, FreeKeepsOnlyTheFirstChunkAndDestroyReleasesIt)
{
    NSLSTACKHEAP heap = nslStackHeapCreate(4096, 4096, 0);
    ASSERT_NE(heap, nullptr);
    std::vector<uintptr_t> later;
    for (int i = 0; i < 3; ++i) {
        // Two requests of 4000 do not fit into 4064 bytes, so each pass after the first opens a
        // chunk. Only those later chunks are noted.
        uint8_t *p = Bytes(nslStackHeapAllocate(heap, 4000));
        ASSERT_NE(p, nullptr);
        if (i > 0)
            later.push_back(Address(p) - 32);
    }
    nslStackHeapFree(heap);
    // The later chunks go back to the system at once; the first is kept and its top reset, as the
    // next allocations show.
    for (uintptr_t chunk : later)
        EXPECT_EQ(Query(reinterpret_cast<void *>(chunk)).State, static_cast<DWORD>(MEM_FREE));
    EXPECT_EQ(Bytes(nslStackHeapAllocate(heap, 100)), DataArea(heap));
    EXPECT_EQ(Bytes(nslStackHeapAllocate(heap, 16)), DataArea(heap) + 112);

    // Freeing twice, and destroying, leave nothing behind.
    nslStackHeapFree(heap);
    EXPECT_EQ(Bytes(nslStackHeapAllocate(heap, 16)), DataArea(heap));
    EXPECT_NE(nslStackHeapDestroy(heap), 0);
    // The handle serves only as an address here; the memory behind it is gone.
    EXPECT_EQ(Query(heap).State, static_cast<DWORD>(MEM_FREE));
    EXPECT_EQ(nslStackHeapDestroy(nullptr), 0);
}

TEST(StackHeapTest, SizesThatCannotBeMetLeaveTheHeapAsItWas)
{
    // Rounded to a page, these pass 32 bits.
    EXPECT_EQ(nslStackHeapCreate(0xFFFFFFFF, 0, 0), nullptr);
    // The smallest size that fails this way: rounded up to 4096 it becomes 0x100000000, which is 0
    // in 32 bits.
    EXPECT_EQ(nslStackHeapCreate(0xFFFFF001, 0, 0), nullptr);

    ScopedStackHeap heap(0, 0);
    uint8_t *top = Bytes(nslStackHeapAllocate(heap, 48));
    top += 48;
    // 0xFFFFFFF1 rounded up to 16 wraps to 0 and would look like a request for nothing. 0xFFFFFFE0
    // survives the rounding but wraps once the 32 bytes before the data are added. 0x80000000
    // wraps in neither step and is still refused.
    for (uint32_t size : {0xFFFFFFFFu, 0xFFFFFFF1u, 0xFFFFFFE0u, 0x80000000u}) {
        EXPECT_EQ(nslStackHeapAllocate(heap, size), nullptr) << size;
        EXPECT_EQ(Bytes(nslStackHeapAllocate(heap, 0)), top) << size;
    }

    // A null heap is refused without a fault.
    EXPECT_EQ(nslStackHeapAllocate(nullptr, 16), nullptr);
    nslStackHeapLeave(nullptr, top);
    nslStackHeapFree(nullptr);
}

} // namespace
