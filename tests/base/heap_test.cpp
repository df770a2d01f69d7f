// Engine heaps: block lengths, chunk placement, release, resize, failure
// handling, child heaps, locking, the leak dump and the chain check.
#include "base/nsl_heap.h"

#include "base/nsl_debug_output.h"
#include "base/nsl_guard.h"
#include "base/nsl_prompt.h"
#include "base/nsl_win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// A heap destroyed at the end of the scope.  Declare children after their
// parent so that they go first.
class ScopedHeap
{
public:
    ScopedHeap(uint32_t initialSize, uint32_t growSize, uint32_t flags, NSLHEAP parent = nullptr)
        : m_Heap(nslHeapCreate(initialSize, growSize, flags, parent))
    {
    }
    ~ScopedHeap() { nslHeapDestroy(m_Heap); }
    ScopedHeap(const ScopedHeap &) = delete;
    ScopedHeap &operator=(const ScopedHeap &) = delete;

    operator NSLHEAP() const { return m_Heap; }
    // Gives up ownership (the test destroys the heap itself).
    NSLHEAP Release()
    {
        NSLHEAP heap = m_Heap;
        m_Heap = nullptr;
        return heap;
    }

private:
    NSLHEAP m_Heap;
};

// Collects everything written to the debugger output while it exists.
class DebugCapture
{
public:
    DebugCapture() { nslSetDebugOutputHook(&DebugCapture::Receive, this); }
    ~DebugCapture() { nslSetDebugOutputHook(nullptr, nullptr); }

    std::vector<std::string> m_Texts;

private:
    static void Receive(const char *text, void *context)
    {
        static_cast<DebugCapture *>(context)->m_Texts.push_back(text);
    }
};

// The no-memory hook of the tests: records the argument of every call and
// answers from a script (1, "give up", once the script is used up).
std::vector<int> g_HookCalls;
std::vector<int> g_HookAnswers;

int ScriptedHook(int callsSoFar)
{
    g_HookCalls.push_back(callsSoFar);
    const size_t index = g_HookCalls.size() - 1;
    // A runaway retry loop ends here instead of hanging the test.
    if (index >= 64)
        return 1;
    return index < g_HookAnswers.size() ? g_HookAnswers[index] : 1;
}

MEMORY_BASIC_INFORMATION Query(const void *address)
{
    MEMORY_BASIC_INFORMATION info = {};
    ::VirtualQuery(address, &info, sizeof info);
    return info;
}

uintptr_t Address(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}

uint8_t *Bytes(void *p)
{
    return static_cast<uint8_t *>(p);
}

// The 4096-byte chunk (one page) that holds an address.
uintptr_t PageOf(const void *p)
{
    return Address(p) & ~static_cast<uintptr_t>(4095);
}

void Fill(void *p, size_t count, uint8_t seed)
{
    for (size_t i = 0; i < count; ++i)
        Bytes(p)[i] = static_cast<uint8_t>(seed + i * 7);
}

bool HasFill(const void *p, size_t count, uint8_t seed)
{
    for (size_t i = 0; i < count; ++i)
        if (static_cast<const uint8_t *>(p)[i] != static_cast<uint8_t>(seed + i * 7))
            return false;
    return true;
}

bool IsZero(const void *p, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (static_cast<const uint8_t *>(p)[i] != 0)
            return false;
    return true;
}

// An address that is certainly not mapped: a page reserved and given back.
void *GoneAddress()
{
    void *pages = ::VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    ::VirtualFree(pages, 0, MEM_RELEASE);
    return Bytes(pages) + 64;
}

std::string BlockLine(const void *data, int length, const std::vector<uint8_t> &firstBytes)
{
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "block %08XH (%d bytes) :",
                  static_cast<unsigned>(Address(data)), length);
    std::string line = prefix;
    for (uint8_t byte : firstBytes) {
        char hex[8];
        std::snprintf(hex, sizeof hex, " %02X", byte);
        line += hex;
    }
    return line + "\n";
}

const char kHeading[] = "NSL の解放されていないメモリブロックがあります\n";

// Every test starts with no hook and the global flag word at fail-silently:
// no test may ever reach the message box.
class HeapTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_SavedFlag = nslHeapGetGlobalFlag();
        nslHeapSetGlobalFlag(NSL_HEAP_FAIL_SILENTLY);
        nslHeapHookNoMemory(nullptr);
        g_HookCalls.clear();
        g_HookAnswers.clear();
    }
    void TearDown() override
    {
        nslHeapHookNoMemory(nullptr);
        nslHeapSetGlobalFlag(m_SavedFlag);
    }

    // Allocates blocks until the heap has served a good number of requests,
    // checks that none of them overlaps the given live blocks (which hold
    // Fill(seed) patterns) or each other, and frees them again.
    void ExpectUsable(NSLHEAP heap, const std::vector<std::pair<void *, uint8_t>> &live,
                      size_t liveLength)
    {
        std::vector<void *> fresh;
        for (int i = 0; i < 120; ++i) {
            void *p = nslHeapAllocate(heap, 64, 0);
            ASSERT_NE(p, nullptr);
            Fill(p, 64, static_cast<uint8_t>(100 + i));
            fresh.push_back(p);
        }
        for (size_t i = 0; i < fresh.size(); ++i)
            EXPECT_TRUE(HasFill(fresh[i], 64, static_cast<uint8_t>(100 + i))) << "new block " << i;
        for (const auto &block : live)
            EXPECT_TRUE(HasFill(block.first, liveLength, block.second)) << "a live block changed";
        for (void *p : fresh)
            nslHeapFree(heap, p, 0);
        EXPECT_EQ(nslVerifyHeapChain(heap), 0);
    }

    uint32_t m_SavedFlag = 0;
};

TEST_F(HeapTest, LengthsAreRequestsRoundedUpToEightBytes)
{
    ScopedHeap heap(0, 0, 0);
    const struct
    {
        uint32_t request;
        int32_t length;
    } cases[] = {{0, 8}, {1, 8}, {7, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 24}, {100, 104}};
    std::vector<void *> blocks;
    for (const auto &c : cases) {
        void *p = nslHeapAllocate(heap, c.request, 0);
        ASSERT_NE(p, nullptr) << c.request;
        EXPECT_EQ(nslHeapGetLength(heap, p), c.length) << c.request;
        EXPECT_EQ(Address(p) & 7, 0u) << c.request;
        Fill(p, c.length, static_cast<uint8_t>(blocks.size()));
        blocks.push_back(p);
    }
    for (size_t i = 0; i < blocks.size(); ++i)
        EXPECT_TRUE(HasFill(blocks[i], cases[i].length, static_cast<uint8_t>(i))) << i;
}

TEST_F(HeapTest, BigRequestsGetAChunkOfTheirOwnThatGoesBackAtOnce)
{
    ScopedHeap heap(0, 0, 0);
    // The heap's own chunk: 65536 bytes, readable and writable, not executable.
    const MEMORY_BASIC_INFORMATION first = Query(static_cast<NSLHEAP>(heap));
    EXPECT_EQ(first.RegionSize, 65536u);
    EXPECT_EQ(first.Protect, static_cast<DWORD>(PAGE_READWRITE));

    const struct
    {
        uint32_t request;
        int32_t length;
        uint32_t chunkSize; // 0: cut from the heap's own chunk
    } cases[] = {
        {32760, 32760, 0},
        {32761, 36736, 36864},
        {32768, 36736, 36864},
        {40000, 40832, 40960},
    };
    for (const auto &c : cases) {
        void *p = nslHeapAllocate(heap, c.request, 0);
        ASSERT_NE(p, nullptr) << c.request;
        EXPECT_EQ(nslHeapGetLength(heap, p), c.length) << c.request;
        if (c.chunkSize == 0) {
            EXPECT_GE(Address(p), Address(static_cast<NSLHEAP>(heap))) << c.request;
            EXPECT_LT(Address(p), Address(static_cast<NSLHEAP>(heap)) + 65536) << c.request;
            nslHeapFree(heap, p, 0);
            continue;
        }
        const uintptr_t chunk = Address(p) - 128;
        const MEMORY_BASIC_INFORMATION info = Query(p);
        EXPECT_EQ(Address(info.AllocationBase), chunk) << c.request;
        EXPECT_EQ(info.RegionSize, c.chunkSize) << c.request;
        EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_READWRITE)) << c.request;
        Fill(p, std::max(nslHeapGetLength(heap, p), 0), 3);
        nslHeapFree(heap, p, 0);
        EXPECT_EQ(Query(reinterpret_cast<void *>(chunk)).State, static_cast<DWORD>(MEM_FREE))
            << c.request;
        EXPECT_EQ(nslVerifyHeapChain(heap), 0) << c.request;
    }
}

TEST_F(HeapTest, FreeBlockIsTakenWholeWhenTheRestWouldBeTooSmall)
{
    const struct
    {
        uint32_t request;
        intptr_t offset; // from the free block's address; -1: served elsewhere
        int32_t length;
    } cases[] = {
        {40, 0, 64},  // 24 bytes to spare: taken whole, length stays 64
        {56, 0, 64},  // 8 to spare
        {32, 32, 32}, // 32 to spare: cut from the free block's end
        {57, -1, 64}, // does not fit: the heap grows
    };
    for (const auto &c : cases) {
        // One page: the head block keeps 4008 bytes.  Two blocks of 64 and
        // a filler leave the head block 24 bytes; freeing the middle block
        // leaves one free block of 64 between two live ones.
        ScopedHeap heap(4096, 0, 0);
        void *top = nslHeapAllocate(heap, 64, 0);
        void *middle = nslHeapAllocate(heap, 64, 0);
        void *filler = nslHeapAllocate(heap, 3832, 0);
        ASSERT_NE(filler, nullptr);
        ASSERT_EQ(PageOf(filler), Address(static_cast<NSLHEAP>(heap)));
        Fill(top, 64, 1);
        nslHeapFree(heap, middle, 0);

        void *p = nslHeapAllocate(heap, c.request, 0);
        ASSERT_NE(p, nullptr) << c.request;
        if (c.offset < 0) {
            EXPECT_NE(PageOf(p), Address(static_cast<NSLHEAP>(heap))) << c.request;
        } else {
            EXPECT_EQ(Bytes(p), Bytes(middle) + c.offset) << c.request;
        }
        EXPECT_EQ(nslHeapGetLength(heap, p), c.length) << c.request;
        Fill(p, std::max(nslHeapGetLength(heap, p), 0), 9);
        EXPECT_TRUE(HasFill(top, 64, 1)) << c.request;
        EXPECT_EQ(nslVerifyHeapChain(heap), 0) << c.request;
    }
}

TEST_F(HeapTest, ChunksThatCannotServeAreSkippedOnlyUntilTheyCan)
{
    // One page: two blocks of 64 and a filler leave the head block 56 bytes,
    // which serve a request of 24 (56 = 24 + 32) but not one of 40.
    ScopedHeap heap(4096, 0, 0);
    void *top = nslHeapAllocate(heap, 64, 0);
    void *middle = nslHeapAllocate(heap, 64, 0);
    void *filler = nslHeapAllocate(heap, 3800, 0);
    ASSERT_NE(top, nullptr);
    ASSERT_NE(filler, nullptr);
    ASSERT_EQ(PageOf(filler), Address(static_cast<NSLHEAP>(heap)));

    void *grown = nslHeapAllocate(heap, 40, 0);
    ASSERT_NE(grown, nullptr);
    EXPECT_NE(PageOf(grown), Address(static_cast<NSLHEAP>(heap)));
    // The failed search must not keep the first chunk from smaller requests.
    void *small = nslHeapAllocate(heap, 24, 0);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(PageOf(small), Address(static_cast<NSLHEAP>(heap)));
    EXPECT_EQ(Bytes(small) + 24, Bytes(filler) - 8); // cut from the end of the head block
    // A release there makes it serve the larger request again.
    nslHeapFree(heap, middle, 0);
    void *again = nslHeapAllocate(heap, 40, 0);
    EXPECT_EQ(again, middle);
    EXPECT_EQ(nslHeapGetLength(heap, again), 64);
    EXPECT_EQ(nslVerifyHeapChain(heap), 0);
}

TEST_F(HeapTest, AddressesThatAreNotLiveBlocksAreRejected)
{
    ScopedHeap heap(0, 0, 0);
    void *keep = nslHeapAllocate(heap, 64, 0);
    void *freed = nslHeapAllocate(heap, 64, 0);
    void *guard = nslHeapAllocate(heap, 64, 0);
    ASSERT_NE(guard, nullptr);
    std::memset(keep, 0, 64);
    nslHeapFree(heap, freed, 0);

    void *const cases[] = {
        nullptr,
        Bytes(keep) + 1,                             // odd
        Bytes(keep) + 8,                             // inside a block (zero "header")
        freed,                                       // released
        Bytes(static_cast<NSLHEAP>(heap)) + 80 + 8, // the head block's data
    };
    for (void *address : cases) {
        EXPECT_EQ(nslHeapGetLength(heap, address), -1) << address;
        if (address != nullptr) {
            EXPECT_EQ(nslHeapReallocate(heap, address, 16, 0), nullptr) << address;
        }
        nslHeapFree(heap, address, 0);
    }
    EXPECT_EQ(nslHeapGetLength(heap, keep), 64);
    EXPECT_EQ(nslHeapGetLength(heap, guard), 64);
    EXPECT_EQ(nslVerifyHeapChain(heap), 0);

    // A block handed to another heap is not one of that heap's blocks:
    // "guard" follows the head block, "keep" does not.
    ScopedHeap other(0, 0, 0);
    void *others = nslHeapAllocate(other, 64, 0);
    for (void *address : {keep, guard}) {
        nslHeapFree(other, address, 0);
        EXPECT_EQ(nslHeapReallocate(other, address, 200, 0), nullptr);
        EXPECT_EQ(nslHeapGetLength(heap, address), 64);
    }
    nslHeapFree(heap, others, 0);
    EXPECT_EQ(nslHeapGetLength(other, others), 64);
    EXPECT_EQ(nslVerifyHeapChain(other), 0);
    Fill(keep, 64, 21);
    Fill(guard, 64, 22);
    ExpectUsable(heap, {{keep, 21}, {guard, 22}}, 64);
}

TEST_F(HeapTest, SecondReleaseOfAMergedBlockIsIgnored)
{
    // Blocks are cut from the top down: in address order the head block,
    // then d, c, b, a.  Each scenario frees some blocks so that one of them
    // is swallowed by a merge, then releases that one again.
    enum Block { A, B, C, D };
    const struct
    {
        const char *name;
        std::vector<Block> frees;
        Block again;
        bool growDIntoC; // reallocate d so that it absorbs the free c
    } cases[] = {
        {"merged into the head block", {D}, D, false},
        {"merged into a preceding free block", {B, A}, A, false},
        {"absorbed as the following free block", {C, D}, C, false},
        {"absorbed by a reallocation", {C}, C, true},
    };
    for (const auto &c : cases) {
        ScopedHeap heap(0, 0, 0);
        void *blocks[4];
        for (int i = 0; i < 4; ++i) {
            blocks[i] = nslHeapAllocate(heap, 64, 0);
            ASSERT_NE(blocks[i], nullptr);
            Fill(blocks[i], 64, static_cast<uint8_t>(10 * i));
        }
        bool live[4] = {true, true, true, true};
        for (Block b : c.frees) {
            nslHeapFree(heap, blocks[b], 0);
            live[b] = false;
        }
        if (c.growDIntoC) {
            // A growth of at least half the free block's length takes all of it.
            ASSERT_EQ(nslHeapReallocate(heap, blocks[D], 128, 0), blocks[D]) << c.name;
            EXPECT_EQ(nslHeapGetLength(heap, blocks[D]), 136) << c.name;
        }
        EXPECT_EQ(nslHeapGetLength(heap, blocks[c.again]), -1) << c.name;
        nslHeapFree(heap, blocks[c.again], 0);
        EXPECT_EQ(nslHeapReallocate(heap, blocks[c.again], 16, 0), nullptr) << c.name;
        EXPECT_EQ(nslVerifyHeapChain(heap), 0) << c.name;

        std::vector<std::pair<void *, uint8_t>> keep;
        for (int i = 0; i < 4; ++i)
            if (live[i])
                keep.push_back({blocks[i], static_cast<uint8_t>(10 * i)});
        SCOPED_TRACE(c.name);
        ExpectUsable(heap, keep, 64);
    }
}

// What the calls on a null handle answer about a block whose memory is gone.
struct GoneBlockCalls
{
    void *block;
    int32_t length;
    void *resized;
};

void CallOnGoneBlock(void *argument)
{
    GoneBlockCalls *calls = static_cast<GoneBlockCalls *>(argument);
    nslHeapFree(nullptr, calls->block, 0);
    calls->length = nslHeapGetLength(nullptr, calls->block);
    calls->resized = nslHeapReallocate(nullptr, calls->block, 16, 0);
    nslHeapDump(nullptr, 10);
    nslHeapUnlock(nullptr);
}

TEST_F(HeapTest, NullHandleWithoutGlobalHeapNeverReadsTheBlock)
{
    NSLHEAP saved = nslHeapReplaceGlobalHeap(nullptr);

    // Reading the block's header would fault: the guard turns that into a
    // failure instead of the end of the test program.
    GoneBlockCalls calls = {GoneAddress(), 0, &calls};
    {
        DebugCapture capture;
        EXPECT_EQ(nslGuardedCall(&CallOnGoneBlock, &calls), 0u);
        EXPECT_TRUE(capture.m_Texts.empty());
    }
    EXPECT_EQ(calls.length, -1);
    EXPECT_EQ(calls.resized, nullptr);
    EXPECT_EQ(nslHeapReplaceGlobalHeap(nullptr), nullptr) << "no call created a global heap";

    // Allocating on the null handle still brings a global heap into being.
    void *p = nslHeapAllocate(nullptr, 16, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(nslHeapGetLength(nullptr, p), 16);
    NSLHEAP created = nslHeapReplaceGlobalHeap(saved);
    ASSERT_NE(created, nullptr);
    EXPECT_GE(Address(p), Address(created));
    EXPECT_LT(Address(p), Address(created) + 65536);
    nslHeapDestroy(created);
}

TEST_F(HeapTest, GlobalHeapComesOnDemandAndIsForgottenWhenDestroyed)
{
    NSLHEAP saved = nslHeapReplaceGlobalHeap(nullptr);

    NSLHEAP global = nslGetGlobalHeap();
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(nslGetGlobalHeap(), global);
    nslHeapDestroy(global);
    EXPECT_EQ(nslHeapReplaceGlobalHeap(nullptr), nullptr);

    // The library close: at most 100 block lines (after the heading), then
    // the heap is gone and blocks of it are no longer looked at.
    std::vector<void *> blocks;
    for (int i = 0; i < 150; ++i)
        blocks.push_back(nslHeapAllocate(nullptr, 8, NSL_HEAP_ZERO_FILL));
    ASSERT_NE(blocks.back(), nullptr);
    {
        DebugCapture capture;
        nslFreeGlobalHeap();
        ASSERT_EQ(capture.m_Texts.size(), 101u);
        EXPECT_EQ(capture.m_Texts[0], kHeading);
    }
    EXPECT_EQ(nslHeapGetLength(nullptr, blocks[0]), -1);
    nslHeapFree(nullptr, blocks[0], 0);
    EXPECT_EQ(nslHeapReplaceGlobalHeap(saved), nullptr);
}

TEST_F(HeapTest, ReallocateToTheSameRoundedLengthKeepsTheAddress)
{
    ScopedHeap heap(0, 0, 0);
    void *p = nslHeapAllocate(heap, 20, 0);
    ASSERT_NE(p, nullptr);
    for (uint32_t size : {17u, 24u, 20u, 21u})
        EXPECT_EQ(nslHeapReallocate(heap, p, size, 0), p) << size;
    EXPECT_EQ(nslHeapGetLength(heap, p), 24);
}

TEST_F(HeapTest, ShrinkingTheLastBlockOfAChunkMovesOnlyASmallRemainder)
{
    const struct
    {
        uint32_t growSize;
        uint32_t size;
        uint32_t newSize;
        bool moves;
    } cases[] = {
        {65536, 300, 256, true},
        {2048, 1000, 256, true},
        {2048, 1000, 264, false},
        {4096, 1000, 256, true},
        {4096, 1000, 264, false},   // above 256 and above 4096 / 16
        {65536, 8000, 4096, true},  // one sixteenth of the grow size
        {65536, 8000, 4104, false},
    };
    for (const auto &c : cases) {
        ScopedHeap heap(0, c.growSize, 0);
        // The first block cut from a fresh chunk is its last one.
        void *p = nslHeapAllocate(heap, c.size, 0);
        ASSERT_NE(p, nullptr);
        Fill(p, c.size, 5);
        void *q = nslHeapReallocate(heap, p, c.newSize, 0);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q != p, c.moves) << c.size << " -> " << c.newSize;
        EXPECT_TRUE(HasFill(q, c.newSize, 5)) << c.newSize;
        EXPECT_EQ(nslHeapGetLength(heap, q),
                  static_cast<int32_t>(c.moves ? (c.newSize + 7) & ~7u : (c.size + 7) & ~7u));
        if (c.moves) {
            EXPECT_EQ(nslHeapGetLength(heap, p), -1);
        }
        EXPECT_EQ(nslVerifyHeapChain(heap), 0);
    }
}

// Layout of the resize tests: a one-page heap with block "next" (1000 bytes)
// at the top, "block" (1000 bytes) below it and a filler that leaves the head
// block 24 bytes; "next" is then freed, so "block" is followed by a free
// block of 1000 bytes that nothing else can use first.
struct ResizeLayout
{
    void *next;
    void *block;
    void *filler;
};

ResizeLayout MakeResizeLayout(NSLHEAP heap)
{
    ResizeLayout layout;
    layout.next = nslHeapAllocate(heap, 1000, 0);
    layout.block = nslHeapAllocate(heap, 1000, 0);
    layout.filler = nslHeapAllocate(heap, 1960, 0);
    Fill(layout.next, 1000, 77);
    Fill(layout.block, 1000, 33);
    nslHeapFree(heap, layout.next, 0);
    return layout;
}

TEST_F(HeapTest, ResizeInPlaceMovesTheBoundaryWithTheFollowingFreeBlock)
{
    const struct
    {
        uint32_t newSize;
        int32_t length;     // of the block afterwards
        uint32_t freeAfter; // length of the free block behind it; 0: none left
    } cases[] = {
        {200, 200, 1800},  // shrink: the free block grows downward
        {1200, 1200, 800}, // growth under half the free block: boundary moves up
        {1496, 1496, 504}, // growth just under half
        {1504, 2008, 0},   // growth of half or more: the free block is absorbed
        {1800, 2008, 0},
    };
    for (const auto &c : cases) {
        ScopedHeap heap(4096, 0, NSL_HEAP_ZERO_FILL);
        ResizeLayout layout = MakeResizeLayout(heap);
        ASSERT_EQ(PageOf(layout.filler), Address(static_cast<NSLHEAP>(heap)));

        EXPECT_EQ(nslHeapReallocate(heap, layout.block, c.newSize, 0), layout.block) << c.newSize;
        EXPECT_EQ(nslHeapGetLength(heap, layout.block), c.length) << c.newSize;
        const uint32_t kept = c.newSize < 1000 ? c.newSize : 1000;
        EXPECT_TRUE(HasFill(layout.block, kept, 33)) << c.newSize;
        // Zero-fill: everything past the old content (or past the new size)
        // up to the block's length is zero.
        EXPECT_TRUE(IsZero(Bytes(layout.block) + kept, c.length - kept)) << c.newSize;

        if (c.freeAfter != 0) {
            // The free block now starts right behind the block and has the
            // expected length: a request that takes it whole lands there.
            void *p = nslHeapAllocate(heap, c.freeAfter - 8, 0);
            EXPECT_EQ(Bytes(p), Bytes(layout.block) + c.length + 8) << c.newSize;
            EXPECT_EQ(nslHeapGetLength(heap, p), static_cast<int32_t>(c.freeAfter)) << c.newSize;
        } else {
            // Absorbed: the block is now the chunk's last, so a small shrink moves it.
            EXPECT_NE(nslHeapReallocate(heap, layout.block, 16, 0), layout.block);
        }
        EXPECT_EQ(nslVerifyHeapChain(heap), 0);
    }
}

TEST_F(HeapTest, ResizeMovesWhenItCannotGrowInPlaceAndKeepsBlocksBeforeUsedOnes)
{
    ScopedHeap heap(4096, 0, NSL_HEAP_ZERO_FILL);
    ResizeLayout layout = MakeResizeLayout(heap);

    // "filler" is followed by the used "block": shrinking keeps it whole,
    // with the bytes past the new size zeroed.
    Fill(layout.filler, 1960, 44);
    EXPECT_EQ(nslHeapReallocate(heap, layout.filler, 1000, 0), layout.filler);
    EXPECT_EQ(nslHeapGetLength(heap, layout.filler), 1960);
    EXPECT_TRUE(HasFill(layout.filler, 1000, 44));
    EXPECT_TRUE(IsZero(Bytes(layout.filler) + 1000, 960));

    // The block and the free block after it hold 2008 bytes: 2009 must move.
    void *moved = nslHeapReallocate(heap, layout.block, 2009, 0);
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved, layout.block);
    EXPECT_EQ(nslHeapGetLength(heap, moved), 2016);
    EXPECT_TRUE(HasFill(moved, 1000, 33));
    EXPECT_TRUE(IsZero(Bytes(moved) + 1000, 1016));
    EXPECT_EQ(nslHeapGetLength(heap, layout.block), -1);
    EXPECT_EQ(nslVerifyHeapChain(heap), 0);

    // A null address allocates afresh.
    void *fresh = nslHeapReallocate(heap, nullptr, 40, 0);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(nslHeapGetLength(heap, fresh), 40);
    EXPECT_TRUE(IsZero(fresh, 40));
}

TEST_F(HeapTest, ZeroFillComesFromTheHeapTheCallOrTheGlobalFlag)
{
    const struct
    {
        uint32_t heapFlags;
        uint32_t callFlags;
        uint32_t globalFlags;
    } cases[] = {
        {NSL_HEAP_ZERO_FILL, 0, 0},
        {0, NSL_HEAP_ZERO_FILL, 0},
        {0, 0, NSL_HEAP_ZERO_FILL},
    };
    for (const auto &c : cases) {
        ScopedHeap heap(0, 0, c.heapFlags);
        nslHeapSetGlobalFlag(NSL_HEAP_FAIL_SILENTLY | c.globalFlags);
        // A released block merges back into the head block, and the same
        // request is cut from the same place again: dirty memory.
        void *dirty = nslHeapAllocate(heap, 100, 0);
        ASSERT_NE(dirty, nullptr);
        std::memset(dirty, 0xEE, 104);
        nslHeapFree(heap, dirty, 0);
        void *p = nslHeapAllocate(heap, 100, c.callFlags);
        ASSERT_EQ(p, dirty);
        EXPECT_TRUE(IsZero(p, 104)) << c.heapFlags << c.callFlags << c.globalFlags;
        nslHeapSetGlobalFlag(NSL_HEAP_FAIL_SILENTLY);
    }
}

TEST_F(HeapTest, RequestsThatCannotBeMetReturnNullAndLeaveTheHeapIntact)
{
    ScopedHeap parent(0, 0, 0);
    ScopedHeap plain(0, 0, 0);
    ScopedHeap hugeGrow(0, 0xFFFFFFFF, 0);
    ScopedHeap child(0, 0, 0, parent);
    const NSLHEAP heaps[] = {plain, hugeGrow, child};
    // Beyond the 30-bit length field, wrapping when rounded, or needing a
    // chunk whose head block the length field could not describe.
    const uint32_t sizes[] = {0x3FFFFFF8, 0x40000000, 0x7FFFFFFF, 0xFFFFFFF9, 0xFFFFFFFF};
    for (NSLHEAP heap : heaps) {
        ASSERT_NE(heap, nullptr);
        void *keep = nslHeapAllocate(heap, 48, 0);
        Fill(keep, 48, 8);
        for (uint32_t size : sizes) {
            EXPECT_EQ(nslHeapAllocate(heap, size, 0), nullptr) << size;
            EXPECT_EQ(nslHeapReallocate(heap, keep, size, 0), nullptr) << size;
        }
        EXPECT_EQ(nslHeapGetLength(heap, keep), 48);
        EXPECT_TRUE(HasFill(keep, 48, 8));
        EXPECT_EQ(nslVerifyHeapChain(heap), 0);
        void *p = nslHeapAllocate(heap, 48, 0);
        EXPECT_NE(p, nullptr);
        nslHeapFree(heap, p, 0);
        nslHeapFree(heap, keep, 0);
    }

    // A grow size that rounds past 32 bits: the growth chunk cannot be had.
    EXPECT_EQ(nslHeapAllocate(hugeGrow, 70000, 0), nullptr);
    EXPECT_EQ(nslVerifyHeapChain(hugeGrow), 0);

    // Creation: sizes that round past 32 bits or past the largest chunk.
    EXPECT_EQ(nslHeapCreate(0xFFFFFFFF, 0, 0, nullptr), nullptr);
    EXPECT_EQ(nslHeapCreate(0x40001000, 0, 0, nullptr), nullptr);
    EXPECT_EQ(nslHeapCreate(0xFFFFFFFF, 0, 0, parent), nullptr);

    // Fail-silently from the call or from the heap, with the global word clear.
    nslHeapSetGlobalFlag(0);
    EXPECT_EQ(nslHeapAllocate(plain, 0x40000000, NSL_HEAP_FAIL_SILENTLY), nullptr);
    ScopedHeap silent(0, 0, NSL_HEAP_FAIL_SILENTLY);
    EXPECT_EQ(nslHeapAllocate(silent, 0x40000000, 0), nullptr);
    EXPECT_EQ(nslHeapCreate(0x40001000, 0, NSL_HEAP_FAIL_SILENTLY, nullptr), nullptr);
}

TEST_F(HeapTest, NoMemoryHookDecidesAboutEveryRetry)
{
    const struct
    {
        std::vector<int> answers;
        std::vector<int> calls;
    } cases[] = {
        {{1}, {0}},
        {{-1}, {0}},
        {{0, 0, 0, 1}, {0, 1, 2, 3}},
        {{6, 0, 2}, {0, 1, 2}},
    };
    ScopedHeap heap(0, 0, 0);
    ScopedHeap child(0, 0, 0, heap);
    void *block = nslHeapAllocate(heap, 32, 0);
    ASSERT_NE(block, nullptr);
    // Every path that needs fresh memory asks the hook: a big block, a
    // growth chunk of a child heap, a resize that has to move, a new heap.
    const std::function<void *()> requests[] = {
        [&] { return nslHeapAllocate(heap, 0x40000000, 0); },
        [&] { return nslHeapAllocate(child, 0x40000000, 0); },
        [&] { return nslHeapReallocate(heap, block, 0x40000000, 0); },
        [&] { return static_cast<void *>(nslHeapCreate(0x40001000, 0, 0, nullptr)); },
    };
    nslHeapHookNoMemory(&ScriptedHook);
    for (const auto &c : cases) {
        for (size_t r = 0; r < std::size(requests); ++r) {
            g_HookCalls.clear();
            g_HookAnswers = c.answers;
            EXPECT_EQ(requests[r](), nullptr) << r;
            EXPECT_EQ(g_HookCalls, c.calls) << "request " << r;
        }
    }
    // Removing the hook: the fixture's fail-silently word answers again.
    nslHeapHookNoMemory(nullptr);
    g_HookCalls.clear();
    EXPECT_EQ(nslHeapAllocate(heap, 0x40000000, 0), nullptr);
    EXPECT_TRUE(g_HookCalls.empty());
    EXPECT_EQ(nslHeapGetLength(heap, block), 32);
}

// Blocks of 1500 bytes in a heap of one-page chunks: two fit a chunk.
TEST_F(HeapTest, OneEmptyChunkStaysAsASpareInSecondPlace)
{
    ScopedHeap heap(4096, 4096, 0);
    void *blocks[6];
    for (void *&p : blocks) {
        p = nslHeapAllocate(heap, 1500, 0);
        ASSERT_NE(p, nullptr);
    }
    const uintptr_t first = Address(static_cast<NSLHEAP>(heap));
    const uintptr_t older = PageOf(blocks[2]); // third in the list
    const uintptr_t newer = PageOf(blocks[4]); // inserted in second place
    ASSERT_EQ(PageOf(blocks[0]), first);
    ASSERT_EQ(PageOf(blocks[1]), first);
    ASSERT_EQ(PageOf(blocks[3]), older);
    ASSERT_EQ(PageOf(blocks[5]), newer);
    ASSERT_NE(older, newer);
    // A growth chunk goes to second place: the first chunk's first word (its
    // successor) names the newer one.
    EXPECT_EQ(*reinterpret_cast<void **>(first), reinterpret_cast<void *>(newer));

    // Emptied in second place: stays allocated.
    nslHeapFree(heap, blocks[4], 0);
    nslHeapFree(heap, blocks[5], 0);
    EXPECT_EQ(Query(reinterpret_cast<void *>(newer)).State, static_cast<DWORD>(MEM_COMMIT));

    // Another chunk empties: it takes second place and the old spare goes.
    nslHeapFree(heap, blocks[2], 0);
    nslHeapFree(heap, blocks[3], 0);
    EXPECT_EQ(Query(reinterpret_cast<void *>(newer)).State, static_cast<DWORD>(MEM_FREE));
    EXPECT_EQ(Query(reinterpret_cast<void *>(older)).State, static_cast<DWORD>(MEM_COMMIT));
    EXPECT_EQ(nslVerifyHeapChain(heap), 0);

    // The spare serves the next requests.
    void *again = nslHeapAllocate(heap, 1500, 0);
    EXPECT_EQ(PageOf(again), older);
}

// A block that does not follow its chunk's head block is found by address;
// the chunk found last is tried first.  That chunk may later go back to the
// system (here as the spare, released when another chunk empties): a later
// search for a block above its address must not read its header any more.
TEST_F(HeapTest, ChunkFoundByAddressIsForgottenWhenReleased)
{
    ScopedHeap heap(4096, 4096, 0);
    void *blocks[6];
    for (void *&p : blocks) {
        p = nslHeapAllocate(heap, 1500, 0);
        ASSERT_NE(p, nullptr);
    }
    // Blocks 2 and 3 in one chunk, 4 and 5 in the one in second place; in
    // each, the first block lies behind the second and, while that is in
    // use, is found by address.
    const uintptr_t older = PageOf(blocks[2]);
    const uintptr_t newer = PageOf(blocks[4]);
    ASSERT_NE(older, newer);
    // The chunk at the lower address is found by address and empties first;
    // the other then empties through frees that follow its head block, so
    // that the lower one is released while it is the one found last.
    const bool bNewerLower = newer < older;
    const int order[4] = {bNewerLower ? 4 : 2, bNewerLower ? 5 : 3, bNewerLower ? 3 : 5, bNewerLower ? 2 : 4};
    for (int i : order)
        nslHeapFree(heap, blocks[i], 0);
    const uintptr_t released = bNewerLower ? newer : older;
    const uintptr_t kept = bNewerLower ? older : newer;
    ASSERT_EQ(Query(reinterpret_cast<void *>(released)).State, static_cast<DWORD>(MEM_FREE));
    // Two blocks in the kept chunk; the first is found by address.
    void *a = nslHeapAllocate(heap, 1500, 0);
    void *b = nslHeapAllocate(heap, 1500, 0);
    ASSERT_EQ(PageOf(a), kept);
    ASSERT_EQ(PageOf(b), kept);
    nslHeapFree(heap, a, 0);
    EXPECT_EQ(nslHeapGetLength(heap, a), -1);
    EXPECT_EQ(nslHeapGetLength(heap, b), 1504);
    nslHeapFree(heap, b, 0);
    nslHeapFree(heap, blocks[0], 0);
    nslHeapFree(heap, blocks[1], 0);
    EXPECT_EQ(nslVerifyHeapChain(heap), 0);
}

// Blocks of 1000 bytes in one-page chunks: three fit a chunk.
TEST_F(HeapTest, ChunksWithMoreFreeBytesMoveTowardTheFront)
{
    ScopedHeap heap(4096, 4096, 0);
    void *blocks[9];
    for (void *&p : blocks) {
        p = nslHeapAllocate(heap, 1000, 0);
        ASSERT_NE(p, nullptr);
    }
    // List: first chunk (0-2), newer chunk (6-8), older chunk (3-5).
    const uintptr_t older = PageOf(blocks[3]);
    const uintptr_t newer = PageOf(blocks[6]);
    ASSERT_NE(older, newer);
    ASSERT_EQ(PageOf(blocks[5]), older);
    ASSERT_EQ(PageOf(blocks[8]), newer);

    nslHeapFree(heap, blocks[6], 0); // newer: 1984 free
    nslHeapFree(heap, blocks[3], 0); // older: 1984 free, not more: stays
    nslHeapFree(heap, blocks[4], 0); // older: 2992 free, passes the newer one
    EXPECT_EQ(nslVerifyHeapChain(heap), 0);

    // Both chunks could serve this; the one in front now is the older one.
    void *p = nslHeapAllocate(heap, 992, 0);
    EXPECT_EQ(PageOf(p), older);
}

TEST_F(HeapTest, ChildHeapsTakeTheirChunksFromTheParentAndHoldItAlive)
{
    for (bool parentFirst : {true, false}) {
        SCOPED_TRACE(parentFirst ? "parent destroyed first" : "child destroyed first");
        NSLHEAP parent = nslHeapCreate(0, 0, 0, nullptr);
        ASSERT_NE(parent, nullptr);
        NSLHEAP child = nslHeapCreate(4096, 0, 0, parent);
        ASSERT_NE(child, nullptr);

        // The child's first chunk is a 4112-byte block of the parent.
        EXPECT_EQ(Address(child) & 15, 0u);
        const int32_t length = nslHeapGetLength(parent, child) == 4112
                                   ? 4112
                                   : nslHeapGetLength(parent, Bytes(child) - 8);
        EXPECT_EQ(length, 4112);
        EXPECT_GE(Address(child), Address(parent));
        EXPECT_LT(Address(child), Address(parent) + 65536);

        // A child has no big-block chunks: 40000 bytes come from a growth
        // chunk of 40960 bytes, which is a big block of the parent.
        void *big = nslHeapAllocate(child, 40000, 0);
        ASSERT_NE(big, nullptr);
        EXPECT_EQ(nslHeapGetLength(child, big), 40000);
        const uintptr_t bigChunk = Address(Query(big).AllocationBase);
        EXPECT_EQ(nslHeapGetLength(parent, reinterpret_cast<void *>(bigChunk + 128)), 44928);
        Fill(big, 40000, 2);

        const uintptr_t parentChunk = Address(parent);
        if (parentFirst) {
            nslHeapDestroy(parent);
            // Still alive for the child.
            EXPECT_EQ(Query(reinterpret_cast<void *>(parentChunk)).State,
                      static_cast<DWORD>(MEM_COMMIT));
            void *p = nslHeapAllocate(child, 3000, 0);
            EXPECT_NE(p, nullptr);
            nslHeapFree(child, p, 0);
            EXPECT_TRUE(HasFill(big, 40000, 2));
            nslHeapDestroy(child);
        } else {
            nslHeapDestroy(child);
            // Every block the child held in the parent is back.
            DebugCapture capture;
            nslHeapDump(parent, 10);
            EXPECT_TRUE(capture.m_Texts.empty());
            EXPECT_EQ(Query(reinterpret_cast<void *>(bigChunk)).State,
                      static_cast<DWORD>(MEM_FREE));
            nslHeapDestroy(parent);
        }
        EXPECT_EQ(Query(reinterpret_cast<void *>(parentChunk)).State,
                  static_cast<DWORD>(MEM_FREE));
        EXPECT_EQ(Query(reinterpret_cast<void *>(bigChunk)).State, static_cast<DWORD>(MEM_FREE));
    }
}

TEST_F(HeapTest, GrandchildKeepsTheWholeLineAlive)
{
    NSLHEAP root = nslHeapCreate(0, 0, 0, nullptr);
    NSLHEAP middle = nslHeapCreate(8192, 0, 0, root);
    NSLHEAP leaf = nslHeapCreate(4096, 0, 0, middle);
    ASSERT_NE(leaf, nullptr);
    const uintptr_t rootChunk = Address(root);
    nslHeapDestroy(root);
    nslHeapDestroy(middle);
    void *p = nslHeapAllocate(leaf, 2000, 0);
    ASSERT_NE(p, nullptr);
    Fill(p, 2000, 1);
    EXPECT_EQ(Query(reinterpret_cast<void *>(rootChunk)).State, static_cast<DWORD>(MEM_COMMIT));
    nslHeapDestroy(leaf);
    EXPECT_EQ(Query(reinterpret_cast<void *>(rootChunk)).State, static_cast<DWORD>(MEM_FREE));
}

TEST_F(HeapTest, LockKeepsOtherThreadsOutUntilUnlocked)
{
    ScopedHeap heap(0, 0, 0);
    nslHeapLock(heap);
    nslHeapLock(heap); // recursive
    std::atomic<bool> done{false};
    std::thread other([&] {
        void *p = nslHeapAllocate(heap, 16, 0);
        nslHeapFree(heap, p, 0);
        done = true;
    });
    ::Sleep(50);
    EXPECT_FALSE(done);
    nslHeapUnlock(heap);
    ::Sleep(20);
    EXPECT_FALSE(done);
    nslHeapUnlock(heap);
    other.join();
    EXPECT_TRUE(done);

    // A heap without a lock ignores both calls.
    ScopedHeap unlocked(0, 0, NSL_HEAP_NO_LOCK);
    nslHeapLock(unlocked);
    std::thread user([&] { nslHeapFree(unlocked, nslHeapAllocate(unlocked, 16, 0), 0); });
    user.join();
    nslHeapUnlock(unlocked);
    EXPECT_EQ(nslVerifyHeapChain(unlocked), 0);
}

TEST_F(HeapTest, ThreadsShareOneHeap)
{
    ScopedHeap heap(4096, 8192, 0);
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&heap, &faults, t] {
            std::mt19937 random(100 + t);
            std::vector<std::pair<void *, uint32_t>> live;
            for (int i = 0; i < 1500; ++i) {
                if (live.size() < 40 && (live.empty() || random() % 3 != 0)) {
                    const uint32_t size = 1 + random() % 600;
                    void *p = nslHeapAllocate(heap, size, 0);
                    if (p == nullptr) {
                        ++faults;
                        continue;
                    }
                    Fill(p, size, static_cast<uint8_t>(t * 50 + size));
                    live.push_back({p, size});
                } else {
                    const size_t k = random() % live.size();
                    if (!HasFill(live[k].first, live[k].second,
                                 static_cast<uint8_t>(t * 50 + live[k].second)))
                        ++faults;
                    nslHeapFree(heap, live[k].first, 0);
                    live[k] = live.back();
                    live.pop_back();
                }
            }
            for (const auto &block : live)
                nslHeapFree(heap, block.first, 0);
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(faults, 0);
    EXPECT_EQ(nslVerifyHeapChain(heap), 0);
    DebugCapture capture;
    nslHeapDump(heap, 10);
    EXPECT_TRUE(capture.m_Texts.empty());
}

TEST_F(HeapTest, DumpListsLiveBlocksInAddressOrder)
{
    ScopedHeap heap(0, 0, 0);
    {
        DebugCapture capture;
        nslHeapDump(heap, 100);
        void *p = nslHeapAllocate(heap, 24, 0);
        nslHeapFree(heap, p, 0);
        nslHeapDump(heap, 100);
        EXPECT_TRUE(capture.m_Texts.empty()) << "no live block: not even the heading";
    }

    // Cut from the top down, so the dump shows them in reverse order.
    void *a = nslHeapAllocate(heap, 4, 0);   // 8 bytes
    void *b = nslHeapAllocate(heap, 20, 0);  // 24 bytes: 16 shown
    void *c = nslHeapAllocate(heap, 16, 0);  // 16 bytes
    void *gone = nslHeapAllocate(heap, 8, 0);
    std::vector<uint8_t> bytesA, bytesB, bytesC;
    for (int i = 0; i < 8; ++i)
        bytesA.push_back(static_cast<uint8_t>(0xA0 + i));
    for (int i = 0; i < 24; ++i)
        bytesB.push_back(static_cast<uint8_t>(0x10 * (i % 16) + i / 16));
    for (int i = 0; i < 16; ++i)
        bytesC.push_back(static_cast<uint8_t>(0xFF - i));
    std::memcpy(a, bytesA.data(), 8);
    std::memcpy(b, bytesB.data(), 24);
    std::memcpy(c, bytesC.data(), 16);
    nslHeapFree(heap, gone, 0);
    bytesB.resize(16);

    const std::string lineA = BlockLine(a, 8, bytesA);
    const std::string lineB = BlockLine(b, 24, bytesB);
    const std::string lineC = BlockLine(c, 16, bytesC);
    const struct
    {
        int maxLines;
        std::vector<std::string> texts;
    } cases[] = {
        {100, {kHeading, lineC, lineB, lineA}},
        {3, {kHeading, lineC, lineB, lineA}},
        {2, {kHeading, lineC, lineB}}, // the heading is not one of the lines
        {1, {kHeading, lineC}},
        {0, {}},
        {-5, {}},
    };
    for (const auto &c : cases) {
        DebugCapture capture;
        nslHeapDump(heap, c.maxLines);
        EXPECT_EQ(capture.m_Texts, c.texts) << c.maxLines;
    }

    // The heading is the 8-bit (Shift-JIS) text.
    const std::string heading = kHeading;
    ASSERT_GE(heading.size(), 6u);
    EXPECT_EQ(heading.substr(0, 4), "NSL ");
    EXPECT_EQ(static_cast<uint8_t>(heading[4]), 0x82); // の
    EXPECT_EQ(static_cast<uint8_t>(heading[5]), 0xCC);
    EXPECT_EQ(heading.back(), '\n');
}

TEST_F(HeapTest, DumpLineEndsEarlyWhereTheBlockCannotBeRead)
{
    // Two pages: a 4096-byte block cut from the top has its header at the
    // end of the first page and its data filling the second.
    ScopedHeap heap(8192, 0, 0);
    void *p = nslHeapAllocate(heap, 4096, 0);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(Address(p), Address(static_cast<NSLHEAP>(heap)) + 4096);
    DWORD previous = 0;
    ASSERT_TRUE(::VirtualProtect(p, 4096, PAGE_NOACCESS, &previous));
    std::vector<std::string> texts;
    {
        DebugCapture capture;
        nslHeapDump(heap, 10);
        texts = capture.m_Texts;
    }
    ASSERT_TRUE(::VirtualProtect(p, 4096, previous, &previous));
    const std::vector<std::string> expected = {kHeading, BlockLine(p, 4096, {})};
    EXPECT_EQ(texts, expected);
}

TEST_F(HeapTest, ChainCheckFindsABrokenListAndTheDumpStopsThere)
{
    // Blocks of 1500 bytes in one-page chunks: a and b in the first chunk,
    // c in the second.
    ScopedHeap heap(4096, 4096, 0);
    EXPECT_EQ(nslVerifyHeapChain(heap), 0);
    void *a = nslHeapAllocate(heap, 1500, 0);
    void *b = nslHeapAllocate(heap, 1500, 0);
    void *c = nslHeapAllocate(heap, 1500, 0);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(PageOf(b), Address(static_cast<NSLHEAP>(heap)));
    ASSERT_NE(PageOf(c), Address(static_cast<NSLHEAP>(heap)));
    EXPECT_EQ(nslVerifyHeapChain(heap), 0);
    std::vector<std::string> lines = {kHeading};
    for (void *p : {b, a, c}) {
        const uint8_t seed = static_cast<uint8_t>(Address(p) >> 4);
        Fill(p, 1500, seed);
        std::vector<uint8_t> first;
        for (int i = 0; i < 16; ++i)
            first.push_back(static_cast<uint8_t>(seed + i * 7));
        lines.push_back(BlockLine(p, 1504, first));
    }

    // The chunk header starts with the next and the previous chunk.
    void **second = reinterpret_cast<void **>(PageOf(c));
    ASSERT_EQ(second[1], static_cast<void *>(static_cast<NSLHEAP>(heap)));

    void *const savedPrevious = second[1];
    second[1] = second; // the back pointer no longer names the first chunk
    EXPECT_EQ(nslVerifyHeapChain(heap), 1);
    second[1] = savedPrevious;
    EXPECT_EQ(nslVerifyHeapChain(heap), 0);

    // The seventh word of the first chunk names the last chunk.
    void **first = reinterpret_cast<void **>(static_cast<NSLHEAP>(heap));
    ASSERT_EQ(first[6], static_cast<void *>(second));
    first[6] = first;
    EXPECT_EQ(nslVerifyHeapChain(heap), 1);
    first[6] = second;
    EXPECT_EQ(nslVerifyHeapChain(heap), 0);

    // A successor in unmapped memory: broken, and the dump lists what it
    // reached before the damage.
    void *const savedNext = second[0];
    second[0] = Bytes(GoneAddress()) - 64;
    EXPECT_EQ(nslVerifyHeapChain(heap), 1);
    std::vector<std::string> texts;
    {
        DebugCapture capture;
        nslHeapDump(heap, 10);
        texts = capture.m_Texts;
    }
    second[0] = savedNext;
    EXPECT_EQ(texts, lines);
    EXPECT_EQ(nslVerifyHeapChain(heap), 0);
}

// Random allocate, resize and release against shadow copies of every block.
TEST_F(HeapTest, RandomWorkMatchesShadowCopies)
{
    const struct
    {
        const char *name;
        uint32_t initialSize;
        uint32_t growSize;
        uint32_t flags;
        bool child;
    } configs[] = {
        {"default heap", 0, 0, 0, false},
        {"small chunks, zero-fill", 4096, 8192, NSL_HEAP_ZERO_FILL, false},
        {"child heap", 8192, 16384, 0, true},
        {"no lock", 0, 16384, NSL_HEAP_NO_LOCK, false},
    };
    for (const auto &config : configs) {
        SCOPED_TRACE(config.name);
        ScopedHeap parent(0, 0, 0);
        ScopedHeap heap(config.initialSize, config.growSize, config.flags,
                        config.child ? static_cast<NSLHEAP>(parent) : nullptr);
        ASSERT_NE(heap, nullptr);
        const bool zeroFill = (config.flags & NSL_HEAP_ZERO_FILL) != 0;

        struct Live
        {
            uint8_t *data;
            std::vector<uint8_t> content;
        };
        std::vector<Live> live;
        std::mt19937 random(2024);
        auto pickSize = [&random]() -> uint32_t {
            const uint32_t kind = random() % 100;
            if (kind < 80)
                return random() % 300;
            if (kind < 97)
                return random() % 3000;
            return 20000 + random() % 30000;
        };
        auto refill = [&random](Live &block) {
            const uint32_t seed = random();
            for (size_t i = 0; i < block.content.size(); ++i)
                block.content[i] = static_cast<uint8_t>(seed + i * (seed >> 24 | 1) + (i >> 8));
            if (!block.content.empty())
                std::memcpy(block.data, block.content.data(), block.content.size());
        };
        auto intact = [](const Live &block) {
            return block.content.empty() ||
                   std::memcmp(block.data, block.content.data(), block.content.size()) == 0;
        };

        for (int op = 0; op < 2500; ++op) {
            const uint32_t action = random() % 100;
            if (live.empty() || action < 45) {
                Live block;
                const uint32_t size = pickSize();
                block.data = Bytes(nslHeapAllocate(heap, size, 0));
                ASSERT_NE(block.data, nullptr) << op;
                const int32_t length = nslHeapGetLength(heap, block.data);
                ASSERT_GE(length, static_cast<int32_t>(size)) << op;
                ASSERT_EQ(length % 8, 0) << op;
                if (zeroFill) {
                    ASSERT_TRUE(IsZero(block.data, length)) << op;
                }
                block.content.resize(size);
                refill(block);
                live.push_back(std::move(block));
            } else if (action < 70) {
                Live &block = live[random() % live.size()];
                ASSERT_TRUE(intact(block)) << op;
                const size_t oldLength = nslHeapGetLength(heap, block.data);
                const uint32_t size = pickSize();
                uint8_t *data = Bytes(nslHeapReallocate(heap, block.data, size, 0));
                ASSERT_NE(data, nullptr) << op;
                const int32_t length = nslHeapGetLength(heap, data);
                ASSERT_GE(length, static_cast<int32_t>(size)) << op;
                const size_t kept = std::min<size_t>(size, block.content.size());
                ASSERT_EQ(std::memcmp(data, block.content.data(), kept), 0) << op;
                // Zero-fill covers what lies beyond the block's old length.
                if (zeroFill && size > oldLength) {
                    ASSERT_TRUE(IsZero(data + oldLength, size - oldLength)) << op;
                }
                block.data = data;
                block.content.resize(size);
                refill(block);
            } else {
                const size_t k = random() % live.size();
                ASSERT_TRUE(intact(live[k])) << op;
                nslHeapFree(heap, live[k].data, 0);
                live[k] = std::move(live.back());
                live.pop_back();
            }
            if (op % 250 == 249) {
                for (const Live &block : live)
                    ASSERT_TRUE(intact(block)) << op;
                ASSERT_EQ(nslVerifyHeapChain(heap), 0) << op;
            }
        }
        for (const Live &block : live) {
            ASSERT_TRUE(intact(block));
            nslHeapFree(heap, block.data, 0);
        }
        EXPECT_EQ(nslVerifyHeapChain(heap), 0);
        DebugCapture capture;
        nslHeapDump(heap, 10);
        EXPECT_TRUE(capture.m_Texts.empty());
    }
}

TEST(HeapStubTest, RawAllocatorPointersStartAsTheRuntimeRoutines)
{
    EXPECT_EQ(nsl_stub_malloc, &std::malloc);
    EXPECT_EQ(nsl_stub_relloc, &std::realloc);
    EXPECT_EQ(nsl_stub_free, &std::free);
}

} // namespace

namespace {

// The prompt seam's side of the no-memory box: each request is recorded and
// answered from the script (No once it runs out).
struct BoxScript
{
    std::vector<int32_t> answers;
    std::vector<std::string> texts;
    std::vector<std::string> captions;
    std::vector<uint32_t> types;
};

int32_t AnswerNoMemoryBox(NSLPromptRequest *pRequest, void *pContext)
{
    BoxScript &script = *static_cast<BoxScript *>(pContext);
    if (pRequest->nKind != NSL_PROMPT_MESSAGE_BOX)
        return 0;
    const size_t n = script.texts.size();
    script.texts.push_back(pRequest->pszText != nullptr ? pRequest->pszText : "");
    script.captions.push_back(pRequest->pszCaption != nullptr ? pRequest->pszCaption : "");
    script.types.push_back(pRequest->nType);
    return n < script.answers.size() ? script.answers[n] : IDNO;
}

} // namespace

// Without hook and without fail-silently, the box asks: Yes tries again, No
// (or a box that cannot be shown) fails the request, after exactly one more
// box.
TEST_F(HeapTest, NoMemoryBoxRetriesOnYesAndFailsOnceOnNo)
{
    const char kText[] = "メモリ確保に失敗しました。\n"
                         "他のアプリケーションで使用しているメモリを解放してください。\n"
                         "メモリ確保を再実行しますか？";
    const struct
    {
        std::vector<int32_t> answers;
        size_t nBoxes;
    } cases[] = {
        {{IDNO}, 1},
        {{0}, 1},
        {{IDYES, IDYES, IDNO}, 3},
    };
    ScopedHeap heap(0, 0, 0);
    nslHeapSetGlobalFlag(0);
    for (const auto &c : cases) {
        BoxScript script;
        script.answers = c.answers;
        const NSLPromptHook pfnPrevious = nslSetPromptHook(&AnswerNoMemoryBox, &script);
        void *pBlock = nslHeapAllocate(heap, 0x40000000, 0);
        nslSetPromptHook(pfnPrevious, nullptr);
        EXPECT_EQ(pBlock, nullptr);
        ASSERT_EQ(script.texts.size(), c.nBoxes);
        for (size_t i = 0; i < c.nBoxes; ++i) {
            EXPECT_EQ(script.texts[i], kText);
            EXPECT_EQ(script.captions[i], "◆ NSL メモリアロケーション ◆");
            EXPECT_EQ(script.types[i], static_cast<uint32_t>(MB_YESNO | MB_ICONWARNING));
        }
    }
    // The heap still serves ordinary requests.
    void *pBlock = nslHeapAllocate(heap, 64, 0);
    EXPECT_NE(pBlock, nullptr);
    nslHeapFree(heap, pBlock, 0);
}
