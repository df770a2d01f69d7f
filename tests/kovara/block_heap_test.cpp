// Block heap inside a caller's region: set-up, splitting, merging in every
// free order, reallocation in place and by moving, rejected offsets, the
// saved free-list state and the dump.
#include "common/kovara/ksys_block_heap.h"

#include "base/nsl_debug_output.h"
#include "tests/kovara/startup_trace_support.h"
#include "tests/kovara/memory_stream_support.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace BlockHeapTest {

using KSystem::KBlockHeap;
using MemoryStreamSupport::KVectorInput;
using MemoryStreamSupport::KVectorOutput;

// A region of its own (8-byte aligned) with a heap over it.
struct Region
{
    explicit Region(uint32_t nBytes) : m_words((nBytes + 7) / 8 + 1, 0) { m_heap.Initialize(Base(), nBytes); }
    unsigned char *Base() { return reinterpret_cast<unsigned char *>(m_words.data()); }
    uint32_t Header(int32_t nOffset)
    {
        uint32_t n;
        std::memcpy(&n, Base() + nOffset - 8, 4);
        return n;
    }
    uint32_t PreviousUnits(int32_t nOffset)
    {
        uint32_t n;
        std::memcpy(&n, Base() + nOffset - 4, 4);
        return n;
    }
    std::vector<uint64_t> m_words;
    KBlockHeap m_heap;
};

// The whole region is one free block again: a request for all of it fits
// at the first data offset.
void ExpectWhole(Region &region, uint32_t nRegionBytes)
{
    EXPECT_TRUE(region.m_heap.IsEmpty());
    EXPECT_EQ(0xF0000000u | ((nRegionBytes - 8) / 8), region.Header(8));
    const int32_t nOffset = region.m_heap.Allocate(nRegionBytes - 8);
    EXPECT_EQ(8, nOffset);
    region.m_heap.Free(nOffset);
}

TEST(BlockHeap, InitializeMakesOneFreeBlock)
{
    Region region(1000);
    EXPECT_EQ(1000u, region.m_heap.GetSize());
    EXPECT_TRUE(region.m_heap.IsEmpty());
    EXPECT_EQ(0xF0000000u | (992 / 8), region.Header(8));
    EXPECT_EQ(0u, region.PreviousUnits(8));

    // Sizes round down to 8; a region too small for a block holds none.
    Region odd(1003);
    EXPECT_EQ(1000u, odd.m_heap.GetSize());
    Region tiny(15);
    EXPECT_EQ(0u, tiny.m_heap.GetSize());
    EXPECT_TRUE(tiny.m_heap.IsEmpty());
    EXPECT_EQ(-1, tiny.m_heap.Allocate(0));
}

TEST(BlockHeap, AllocationSplitsAtTheEnd)
{
    // region bytes, request -> data size handed out, its offset, data size
    // left in the front block (0: the whole block went).
    struct Case
    {
        uint32_t nRegion, nRequest, nSize;
        int32_t nOffset;
        uint32_t nFront;
    };
    const Case cases[] = {
        {72, 40, 64, 8, 0},    // leftover 24 < 40: the whole block
        {72, 16, 16, 56, 40},  // leftover 48: cut 16 from the end
        {72, 24, 24, 48, 32},  // leftover exactly 40 is split
        {72, 0, 8, 64, 48},    // 0 bytes take one unit
        {72, 1, 8, 64, 48},
        {72, 64, 64, 8, 0},    // an exact fit
        {72, 65, 0, -1, 56},   // too large: nothing changes
        {1000, 992, 992, 8, 0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.nRegion << " / " << c.nRequest);
        Region region(c.nRegion);
        const int32_t nOffset = region.m_heap.Allocate(c.nRequest);
        EXPECT_EQ(c.nOffset, nOffset);
        if (nOffset < 0)
        {
            EXPECT_TRUE(region.m_heap.IsEmpty());
            continue;
        }
        EXPECT_EQ(c.nSize, region.m_heap.GetBlockSize(nOffset));
        EXPECT_FALSE(region.m_heap.IsEmpty());
        if (c.nFront != 0)
        {
            EXPECT_EQ(0xB0000000u | (c.nFront / 8), region.Header(8)) << "free, first, marker";
            EXPECT_EQ(0x50000000u | (c.nSize / 8), region.Header(nOffset)) << "last, marker";
            EXPECT_EQ(c.nFront / 8, region.PreviousUnits(nOffset));
        }
        else
            EXPECT_EQ(0x70000000u | (c.nSize / 8), region.Header(nOffset));
        region.m_heap.Free(nOffset);
        ExpectWhole(region, c.nRegion);
    }
}

TEST(BlockHeap, EveryFreeOrderEndsEmpty)
{
    const uint32_t sizes[] = {8, 100, 24, 300, 40};
    const uint32_t nRegion = 1024;
    std::vector<int> order = {0, 1, 2, 3, 4};
    int nOrders = 0;
    do
    {
        SCOPED_TRACE(nOrders);
        Region region(nRegion);
        int32_t offsets[5];
        for (int i = 0; i < 5; ++i)
        {
            offsets[i] = region.m_heap.Allocate(sizes[i]);
            ASSERT_GE(offsets[i], 8);
            std::memset(region.Base() + offsets[i], 0x40 + i, sizes[i]);
        }
        for (size_t k = 0; k < order.size(); ++k)
        {
            EXPECT_FALSE(region.m_heap.IsEmpty());
            // The blocks not yet freed keep their bytes through the merges.
            for (size_t j = k; j < order.size(); ++j)
            {
                const int i = order[j];
                EXPECT_EQ(0x40 + i, region.Base()[offsets[i]]);
                EXPECT_EQ(0x40 + i, region.Base()[offsets[i] + sizes[i] - 1]);
            }
            region.m_heap.Free(offsets[order[k]]);
        }
        ExpectWhole(region, nRegion);
        ++nOrders;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(120, nOrders);
}

TEST(BlockHeap, RandomAllocationsKeepTheirBytes)
{
    std::mt19937 random(12345);
    const uint32_t nRegion = 32768;
    Region region(nRegion);
    struct Live
    {
        int32_t nOffset;
        uint32_t nSize;
        unsigned char nFill;
    };
    std::vector<Live> live;
    for (int nStep = 0; nStep < 20000; ++nStep)
    {
        const uint32_t nAction = random() % 3;
        if (nAction == 0 || live.empty())
        {
            const uint32_t nSize = random() % 600;
            const int32_t nOffset = region.m_heap.Allocate(nSize);
            if (nOffset < 0)
                continue;
            ASSERT_EQ(0, nOffset % 8);
            ASSERT_GE(region.m_heap.GetBlockSize(nOffset), nSize);
            const unsigned char nFill = (unsigned char)random();
            std::memset(region.Base() + nOffset, nFill, nSize);
            live.push_back({nOffset, nSize, nFill});
        }
        else
        {
            const size_t i = random() % live.size();
            Live &block = live[i];
            for (uint32_t b = 0; b < block.nSize; ++b)
                ASSERT_EQ(block.nFill, region.Base()[block.nOffset + b]) << "step " << nStep;
            if (nAction == 1)
            {
                region.m_heap.Free(block.nOffset);
                live.erase(live.begin() + i);
            }
            else
            {
                const uint32_t nSize = random() % 900;
                const int32_t nOffset = region.m_heap.Reallocate(block.nOffset, nSize);
                if (nOffset < 0)
                    continue;
                const uint32_t nKept = std::min(nSize, block.nSize);
                for (uint32_t b = 0; b < nKept; ++b)
                    ASSERT_EQ(block.nFill, region.Base()[nOffset + b]);
                std::memset(region.Base() + nOffset, block.nFill, nSize);
                block.nOffset = nOffset;
                block.nSize = nSize;
            }
        }
    }
    for (const Live &block : live)
        region.m_heap.Free(block.nOffset);
    ExpectWhole(region, nRegion);
}

TEST(BlockHeap, ReallocationInPlaceAndMoved)
{
    Region region(1024);
    KBlockHeap &heap = region.m_heap;
    // Cut from the end: c lies lowest, then b, then a at the end.
    const int32_t a = heap.Allocate(64);
    const int32_t b = heap.Allocate(64);
    const int32_t c = heap.Allocate(64);
    std::memset(region.Base() + b, 0x5B, 64);

    // Smaller or equal: the same offset and the same size.
    EXPECT_EQ(b, heap.Reallocate(b, 10));
    EXPECT_EQ(64u, heap.GetBlockSize(b));

    // Its successor a is in use: the block moves, with its bytes.
    const int32_t b2 = heap.Reallocate(b, 100);
    ASSERT_GE(b2, 0);
    EXPECT_NE(b, b2);
    EXPECT_EQ(0u, heap.GetBlockSize(b)) << "the old block is freed";
    EXPECT_EQ(0x5B, region.Base()[b2]);
    EXPECT_EQ(0x5B, region.Base()[b2 + 63]);

    // c's successor (the old b) is free now: c grows in place, and what is
    // left of the absorbed block (64 + 8 + 64 - 80 - 8 = 48 bytes) stays
    // free.
    EXPECT_EQ(c, heap.Reallocate(c, 80));
    EXPECT_EQ(80u, heap.GetBlockSize(c));
    const int32_t nRest = c + 80 + 8;
    EXPECT_EQ(0x90000000u | (48 / 8), region.Header(nRest));
    EXPECT_EQ(80u / 8, region.PreviousUnits(nRest));
    EXPECT_EQ(48u / 8, region.PreviousUnits(a)) << "the follower knows the rest's size";

    // Growing into the rest when less than 32 bytes would be left takes all
    // of it.
    EXPECT_EQ(c, heap.Reallocate(c, 100));
    EXPECT_EQ(136u, heap.GetBlockSize(c));
    EXPECT_EQ(136u / 8, region.PreviousUnits(a));

    // No room anywhere: -1 and the block unchanged.
    EXPECT_EQ(-1, heap.Reallocate(a, 2000));
    EXPECT_EQ(64u, heap.GetBlockSize(a));

    for (int32_t n : {a, b2, c})
        heap.Free(n);
    ExpectWhole(region, 1024);
}

TEST(BlockHeap, GrowingTheLastBlockIntoTheEnd)
{
    // The front block is free and the handed-out block is the last one: it
    // cannot grow in place, so it moves to the front block.
    Region region(200);
    const int32_t nLast = region.m_heap.Allocate(16);
    std::memset(region.Base() + nLast, 0x77, 16);
    const int32_t nMoved = region.m_heap.Reallocate(nLast, 100);
    ASSERT_GE(nMoved, 0);
    EXPECT_NE(nLast, nMoved);
    EXPECT_EQ(0x77, region.Base()[nMoved + 15]);
    region.m_heap.Free(nMoved);
    ExpectWhole(region, 200);
}

TEST(BlockHeap, OffsetsThatAreNotAllocatedBlocksChangeNothing)
{
    Region region(512);
    KBlockHeap &heap = region.m_heap;
    const int32_t a = heap.Allocate(32);
    const int32_t b = heap.Allocate(32);
    heap.Free(b);
    const std::vector<uint64_t> before = region.m_words;
    for (int32_t n : {b, 8, 16, a + 8, a + 3, -8, -1, 0, 4, 512, 100000, (int32_t)0x80000000})
    {
        SCOPED_TRACE(n);
        EXPECT_EQ(0u, heap.GetBlockSize(n));
        heap.Free(n);
        EXPECT_EQ(-1, heap.Reallocate(n, 8));
        EXPECT_EQ(before, region.m_words);
    }
    EXPECT_EQ(32u, heap.GetBlockSize(a));
}

TEST(BlockHeap, PointerAndOffsetConversions)
{
    Region region(256);
    KBlockHeap &heap = region.m_heap;
    EXPECT_EQ(region.Base(), heap.PointerFromOffset(0));
    EXPECT_EQ(region.Base() + 255, heap.PointerFromOffset(255));
    EXPECT_EQ(nullptr, heap.PointerFromOffset(256));
    EXPECT_EQ(nullptr, heap.PointerFromOffset(-1));
    EXPECT_EQ(0, heap.OffsetFromPointer(region.Base()));
    EXPECT_EQ(255, heap.OffsetFromPointer(region.Base() + 255));
    EXPECT_EQ(-1, heap.OffsetFromPointer(region.Base() + 256));
    EXPECT_EQ(-1, heap.OffsetFromPointer(region.Base() - 1));
}

std::vector<unsigned char> Record(uint32_t nHead, uint32_t nSecond)
{
    std::vector<unsigned char> bytes;
    for (uint32_t n : {nHead, nSecond})
        for (int i = 0; i < 4; ++i)
            bytes.push_back((unsigned char)(n >> (8 * i)));
    return bytes;
}

TEST(BlockHeap, StateWrittenAndReadBack)
{
    // No free block: -1 and 0; reading that back empties the free list.
    Region full(72);
    const int32_t nAll = full.m_heap.Allocate(64);
    KVectorOutput none;
    EXPECT_EQ(0, full.m_heap.WriteState(none));
    EXPECT_EQ(Record(0xFFFFFFFFu, 0), none.m_bytes);
    full.m_heap.Free(nAll);
    KVectorInput noneIn(none.m_bytes);
    EXPECT_EQ(0, full.m_heap.ReadState(noneIn));
    EXPECT_EQ(-1, full.m_heap.Allocate(8)) << "the free list is empty";

    // A heap saved with its region and loaded at another address behaves
    // as the original.
    Region source(2048);
    const int32_t a = source.m_heap.Allocate(100);
    const int32_t b = source.m_heap.Allocate(200);
    source.m_heap.Allocate(50);
    source.m_heap.Free(b);
    std::memset(source.Base() + a, 0xA5, 100);
    KVectorOutput state;
    ASSERT_EQ(0, source.m_heap.WriteState(state));
    EXPECT_EQ(Record(b, 0), state.m_bytes) << "the last freed block heads the list";

    Region copy(2048);
    std::memcpy(copy.Base(), source.Base(), 2048);
    KVectorInput stateIn(state.m_bytes);
    ASSERT_EQ(0, copy.m_heap.ReadState(stateIn));
    EXPECT_EQ(104u, copy.m_heap.GetBlockSize(a));
    EXPECT_EQ(0xA5, copy.Base()[a + 99]);
    EXPECT_EQ(source.m_heap.Allocate(150), copy.m_heap.Allocate(150));
    EXPECT_EQ(source.m_words, copy.m_words);
}

TEST(BlockHeap, BadStateIsRefused)
{
    Region region(512);
    const int32_t a = region.m_heap.Allocate(32);
    KVectorOutput good;
    region.m_heap.WriteState(good);
    struct Case
    {
        const char *pszWhat;
        std::vector<unsigned char> bytes;
    };
    const Case cases[] = {
        {"short record", std::vector<unsigned char>(good.m_bytes.begin(), good.m_bytes.begin() + 7)},
        {"empty stream", {}},
        {"an allocated block", Record(a, 0)},
        {"misaligned", Record(12, 0)},
        {"outside the region", Record(4096, 0)},
        {"the region's first bytes", Record(0, 0)},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.pszWhat);
        KVectorInput input(c.bytes);
        EXPECT_EQ(1, region.m_heap.ReadState(input));
    }
    // The heap still has its own free list.
    const int32_t b = region.m_heap.Allocate(32);
    EXPECT_GE(b, 8);

    // A sink that takes fewer bytes is a failed write.
    KVectorOutput shortSink;
    shortSink.m_nLimit = 4;
    EXPECT_EQ(1, region.m_heap.WriteState(shortSink));
}

TEST(BlockHeap, DumpWritesOneLinePerAllocatedBlock)
{
    Region region(512);
    KBlockHeap &heap = region.m_heap;
    const int32_t a = heap.Allocate(40);
    const int32_t b = heap.Allocate(4);
    std::memcpy(region.Base() + a, "Hello, 100%\x01\x7F\x80", 14);
    std::memset(region.Base() + a + 14, 'z', 26);
    std::memcpy(region.Base() + b, "ab\0c", 4);
    std::memset(region.Base() + b + 4, 0, 4);

    std::string strText;
    NSLDebugOutputHook pfnPrevious = nslSetDebugOutputHook(&StartupTest::CollectTrace, &strText);
    const int nNone = heap.Dump(0);
    const std::string strNone = strText;
    const int nOne = heap.Dump(1);
    const std::string strOne = strText;
    strText.clear();
    const int nAll = heap.Dump(10);
    nslSetDebugOutputHook(pfnPrevious, nullptr);

    EXPECT_EQ(0, nNone);
    EXPECT_EQ("", strNone);
    EXPECT_EQ(1, nOne);
    EXPECT_EQ(2, nAll);

    // Walked from the region's start: b (cut later) lies below a.
    char szHead[64];
    std::snprintf(szHead, sizeof szHead, "[%08X] (%08X) ", (unsigned)(uintptr_t)(region.Base() + b), 8u);
    std::string strB = szHead;
    for (int ch : {0x61, 0x62, 0, 0x63, 0, 0, 0, 0})
    {
        char sz[8];
        std::snprintf(sz, sizeof sz, " %02X", ch);
        strB += sz;
    }
    strB += std::string(24 * 3, ' ') + "  ab.c....\n";
    std::snprintf(szHead, sizeof szHead, "[%08X] (%08X) ", (unsigned)(uintptr_t)(region.Base() + a), 40u);
    std::string strA = szHead;
    for (int i = 0; i < 32; ++i)
    {
        char sz[8];
        std::snprintf(sz, sizeof sz, " %02X", region.Base()[a + i]);
        strA += sz;
    }
    strA += "  Hello, 100%.\x7F.zzzzzzzzzzzzzzzzzz\n";
    EXPECT_EQ(strB + strA, strText);
}

} // namespace BlockHeapTest
