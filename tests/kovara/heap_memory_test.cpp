// The page heap: the request sizes that decide between normal and large
// pages, the spare page, the freed large regions kept for reuse, reallocation in place and across pages, the page
// lookup, the bounded failure path with its trace and box (given without the
// heap lock), the low-memory callbacks (which give back every heap's kept
// regions first), installation behind the stubs, and a
// randomized run of arrays and strings on the installed heap.
#include "base/nsl_prompt.h"
#include "win32/kovara/ksys_heap_memory.h"

#include "base/nsl_debug_output.h"
#include "tests/kovara/startup_trace_support.h"
#include "base/nsl_heap.h"
#include "base/nsl_win32.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "win32/kovara/ksys_message_box.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace HeapMemoryTest {

using KSystem::KHeapMemory;
typedef KHeapMemory::Page Page;

int CountPages(Page *pList)
{
    int n = 0;
    for (; pList != nullptr; pList = static_cast<Page *>(pList->m_pNext))
        ++n;
    return n;
}

TEST(HeapMemory, RequestSizesChooseTheKindOfPage)
{
    KHeapMemory heap;
    ASSERT_TRUE(heap.IsReady());
    ASSERT_EQ(0x10000u, heap.GetPageBlockSize());
    const uint32_t nSystemPage = heap.GetSystemPageSize();

    // request -> large page?, data size handed out, bytes of its region
    struct Case
    {
        uint32_t nRequest;
        bool bLarge;
        uint32_t nSize, nRegion;
    };
    const auto Large = [nSystemPage](uint32_t n) {
        return (uint32_t)(((((uint64_t)n + 15) & ~15ull) + 64 + nSystemPage - 1) / nSystemPage * nSystemPage);
    };
    const Case cases[] = {
        {0, false, 8, 0x10000},
        {1, false, 8, 0x10000},
        {65456, false, 65456, 0x10000},
        {65457, true, Large(65457) - 40, Large(65457)},
        {100000, true, Large(100000) - 40, Large(100000)},
        {1000000, true, Large(1000000) - 40, Large(1000000)},
    };
    EXPECT_EQ(0x10000u, Large(65457)) << "65,457 bytes take exactly one 64 KB region";
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.nRequest);
        // The spare page of an earlier case stays in the count.
        const uint32_t nBefore = heap.GetAllocatedBytes();
        void *p = heap.Allocate(c.nRequest);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0u, (uintptr_t)p % 8);
        EXPECT_EQ(c.nSize, heap.GetBlockSize(p));
        Page *pPage = heap.FindPage(p);
        ASSERT_NE(nullptr, pPage);
        EXPECT_EQ(c.bLarge ? 1 : 0, pPage->m_bLarge);
        EXPECT_EQ(c.nRegion, pPage->m_nRegionSize);
        EXPECT_EQ(c.bLarge ? pPage : nullptr, heap.GetLargePages());
        EXPECT_EQ(c.bLarge ? nullptr : pPage, heap.GetNormalPages());
        EXPECT_EQ(c.bLarge ? nBefore + c.nRegion : 0x10000u, heap.GetAllocatedBytes());
        std::memset(p, 0x3C, c.nRequest);

        heap.Free(p);
        EXPECT_EQ(nullptr, heap.GetLargePages());
        EXPECT_EQ(nullptr, heap.GetNormalPages());
        if (c.bLarge)
        {
            // A large page's region goes back at once.
            EXPECT_EQ(nBefore, heap.GetAllocatedBytes());
            EXPECT_EQ(nullptr, heap.FindPage(p));
            EXPECT_EQ(nBefore / 0x10000, heap.GetPageCount());
        }
        else
        {
            // An empty normal page stays as the spare.
            EXPECT_EQ(pPage, heap.GetSparePage());
            EXPECT_EQ(0x10000u, heap.GetAllocatedBytes());
            EXPECT_EQ(1u, heap.GetPageCount());
        }
    }
    EXPECT_EQ(0x10000u + Large(1000000), heap.GetPeakBytes());
}

TEST(HeapMemory, SparePageKeptOrReleased)
{
    KHeapMemory heap;
    ASSERT_TRUE(heap.IsReady());
    // Two blocks of 40,000 bytes cannot share a page.
    void *a = heap.Allocate(40000);
    void *b = heap.Allocate(40000);
    Page *pPageA = heap.FindPage(a);
    Page *pPageB = heap.FindPage(b);
    ASSERT_NE(pPageA, pPageB);
    EXPECT_EQ(pPageB, heap.GetNormalPages()) << "a new page goes to the front";
    EXPECT_EQ(2, CountPages(heap.GetNormalPages()));
    EXPECT_EQ(0x20000u, heap.GetAllocatedBytes());

    // The first empty page is kept, still registered.
    heap.Free(a);
    EXPECT_EQ(pPageA, heap.GetSparePage());
    EXPECT_EQ(1, CountPages(heap.GetNormalPages()));
    EXPECT_EQ(2u, heap.GetPageCount());
    EXPECT_EQ(0x20000u, heap.GetAllocatedBytes());
    // Freeing into the spare page again is ignored.
    heap.Free(a);
    EXPECT_EQ(pPageA, heap.GetSparePage());

    // The second one is released.
    heap.Free(b);
    EXPECT_EQ(pPageA, heap.GetSparePage());
    EXPECT_EQ(nullptr, heap.GetNormalPages());
    EXPECT_EQ(1u, heap.GetPageCount());
    EXPECT_EQ(0x10000u, heap.GetAllocatedBytes());
    EXPECT_EQ(0x20000u, heap.GetPeakBytes());

    // The next page needed is the spare.
    void *c = heap.Allocate(40000);
    EXPECT_EQ(pPageA, heap.FindPage(c));
    EXPECT_EQ(nullptr, heap.GetSparePage());
    EXPECT_EQ(0x10000u, heap.GetAllocatedBytes());
    heap.Free(c);
}

TEST(HeapMemory, FreedLargeRegionsAreKeptWithinBoundsForReuse)
{
    KHeapMemory heap;
    ASSERT_TRUE(heap.IsReady());
    const uint32_t nSystemPage = heap.GetSystemPageSize();
    const auto Region = [nSystemPage](uint32_t n) {
        return (uint32_t)(((((uint64_t)n + 15) & ~15ull) + 64 + nSystemPage - 1) / nSystemPage * nSystemPage);
    };

    // A freed large page's region is kept, no longer a page of the heap.
    void *p = heap.Allocate(1000000);
    ASSERT_NE(nullptr, p);
    std::memset(p, 0x5A, 1000000);
    heap.Free(p);
    EXPECT_EQ(nullptr, heap.FindPage(p));
    EXPECT_EQ(0u, heap.GetAllocatedBytes());
    EXPECT_EQ(1u, heap.GetKeptRegionCount());
    EXPECT_EQ(Region(1000000), heap.GetKeptRegionBytes());

    // A request of its size, or up to an eighth smaller, takes it again;
    // a smaller one, or a larger one, does not.
    void *q = heap.Allocate(200000);
    EXPECT_EQ(1u, heap.GetKeptRegionCount());
    void *r = heap.Allocate(1100000);
    EXPECT_EQ(1u, heap.GetKeptRegionCount());
    void *s = heap.Allocate(900000);
    EXPECT_EQ(p, s) << "the region comes back at the same place";
    EXPECT_EQ(0u, heap.GetKeptRegionCount());
    EXPECT_EQ(Region(1000000) - 40, heap.GetBlockSize(s)) << "the block spans the whole region";
    EXPECT_EQ(Region(200000) + Region(1100000) + Region(1000000), heap.GetAllocatedBytes());
    // The block works as a fresh one: it grows, shrinks and is freed.
    s = heap.Reallocate(s, 950000);
    ASSERT_NE(nullptr, s);
    for (void *b : {q, r, s})
        heap.Free(b);
    EXPECT_EQ(0u, heap.GetAllocatedBytes());
    EXPECT_EQ(3u, heap.GetKeptRegionCount());

    // The oldest go first beyond the byte bound; a region above it is not
    // kept at all.
    std::vector<void *> blocks;
    const uint32_t nEach = KHeapMemory::KeptRegionBytes / 5;
    for (int i = 0; i < 6; ++i)
        blocks.push_back(heap.Allocate(nEach));
    for (void *b : blocks)
    {
        ASSERT_NE(nullptr, b);
        heap.Free(b);
    }
    EXPECT_EQ(4u, heap.GetKeptRegionCount());
    EXPECT_EQ(4 * Region(nEach), heap.GetKeptRegionBytes());
    EXPECT_LE(heap.GetKeptRegionBytes(), (uint32_t)KHeapMemory::KeptRegionBytes);
    void *pHuge = heap.Allocate(KHeapMemory::KeptRegionBytes + 1);
    ASSERT_NE(nullptr, pHuge);
    heap.Free(pHuge);
    EXPECT_EQ(4u, heap.GetKeptRegionCount());

    // Beyond the count bound the oldest go as well.
    heap.ReleaseKeptRegions();
    blocks.clear();
    for (uint32_t i = 0; i < KHeapMemory::KeptRegionCount + 3; ++i)
        blocks.push_back(heap.Allocate(70000));
    for (void *b : blocks)
        heap.Free(b);
    EXPECT_EQ((uint32_t)KHeapMemory::KeptRegionCount, heap.GetKeptRegionCount());
    EXPECT_EQ(KHeapMemory::KeptRegionCount * Region(70000), heap.GetKeptRegionBytes());

    // An empty normal page beyond the spare is kept in the same way, and a
    // new normal page takes a kept region of exactly its size.
    heap.ReleaseKeptRegions();
    void *a = heap.Allocate(40000);
    void *b = heap.Allocate(40000);
    Page *pPageB = heap.FindPage(b);
    heap.Free(a);
    heap.Free(b);
    EXPECT_EQ(1u, heap.GetKeptRegionCount());
    EXPECT_EQ(0x10000u, heap.GetKeptRegionBytes());
    EXPECT_EQ(1u, heap.GetPageCount()) << "only the spare is still a page";
    void *c = heap.Allocate(40000);
    void *d = heap.Allocate(40000);
    EXPECT_EQ(pPageB, heap.FindPage(d));
    EXPECT_EQ(0u, heap.GetKeptRegionCount());
    EXPECT_EQ(0x20000u, heap.GetAllocatedBytes());
    heap.Free(c);
    heap.Free(d);

    // A heap that stops keeping gives them back and keeps no more.
    heap.StopKeepingRegions();
    EXPECT_EQ(0u, heap.GetKeptRegionCount());
    EXPECT_EQ(0u, heap.GetKeptRegionBytes());
    heap.Free(heap.Allocate(100000));
    EXPECT_EQ(0u, heap.GetKeptRegionCount());
    EXPECT_EQ(0x10000u, heap.GetAllocatedBytes()) << "only the spare page is left";
}

TEST(HeapMemory, PagesWithFreedSpaceMoveToTheFront)
{
    KHeapMemory heap;
    ASSERT_TRUE(heap.IsReady());
    void *a1 = heap.Allocate(30000);
    void *a2 = heap.Allocate(30000);
    void *b1 = heap.Allocate(30000);
    Page *pPageA = heap.FindPage(a1);
    ASSERT_EQ(pPageA, heap.FindPage(a2));
    ASSERT_NE(pPageA, heap.FindPage(b1));
    EXPECT_NE(pPageA, heap.GetNormalPages());
    heap.Free(a1);
    EXPECT_EQ(pPageA, heap.GetNormalPages());
    // The freed room is used first now.
    void *a3 = heap.Allocate(30000);
    EXPECT_EQ(pPageA, heap.FindPage(a3));
    for (void *p : {a2, a3, b1})
        heap.Free(p);
    EXPECT_EQ(nullptr, heap.GetNormalPages());
}

TEST(HeapMemory, ReallocationKeepsOrMovesTheBlock)
{
    KHeapMemory heap;
    ASSERT_TRUE(heap.IsReady());
    void *p = heap.Reallocate(nullptr, 100);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(104u, heap.GetBlockSize(p));
    std::memset(p, 0x11, 100);
    // Smaller: the same block.
    EXPECT_EQ(p, heap.Reallocate(p, 10));
    // The block was cut from the end of the page's free block and is last:
    // it cannot grow in place and moves within the page.
    void *q = heap.Reallocate(p, 200);
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(heap.FindPage(p), heap.FindPage(q));
    EXPECT_EQ(0x11, static_cast<unsigned char *>(q)[99]);
    // The old place is free now and lies behind q: q grows in place into it.
    void *r = heap.Reallocate(q, 300);
    EXPECT_EQ(q, r);
    EXPECT_EQ(0x11, static_cast<unsigned char *>(r)[99]);

    // Beyond what a page holds: another (large) page, contents kept, old
    // block freed (its page becomes the spare).
    Page *pOld = heap.FindPage(r);
    void *s = heap.Reallocate(r, 70000);
    ASSERT_NE(nullptr, s);
    Page *pNew = heap.FindPage(s);
    ASSERT_NE(nullptr, pNew);
    EXPECT_EQ(1, pNew->m_bLarge);
    EXPECT_EQ(0x11, static_cast<unsigned char *>(s)[0]);
    EXPECT_EQ(0x11, static_cast<unsigned char *>(s)[99]);
    EXPECT_EQ(pOld, heap.GetSparePage());
    EXPECT_EQ(0u, heap.GetBlockSize(r));

    // A large block grows into a new large page; shrinking keeps it.
    std::memset(s, 0x22, 70000);
    void *t = heap.Reallocate(s, 200000);
    ASSERT_NE(nullptr, t);
    EXPECT_NE(s, t);
    EXPECT_EQ(0x22, static_cast<unsigned char *>(t)[69999]);
    EXPECT_EQ(1, CountPages(heap.GetLargePages()));
    EXPECT_EQ(t, heap.Reallocate(t, 5));

    // Null frees nothing; pointers of no page are refused.
    heap.Free(nullptr);
    int nLocal = 0;
    EXPECT_EQ(nullptr, heap.Reallocate(&nLocal, 8));
    heap.Free(&nLocal);
    heap.Free(t);
    EXPECT_EQ(nullptr, heap.GetLargePages());
}

// One thread's share of the concurrent run: its own blocks, each filled
// with its own byte, checked before it is freed or grown.
struct ThreadWork
{
    KHeapMemory *m_pHeap;
    uint32_t m_nSeed;
    bool m_bIntact;
};

DWORD WINAPI RunThreadWork(void *pContext)
{
    ThreadWork &work = *static_cast<ThreadWork *>(pContext);
    std::mt19937 random(work.m_nSeed);
    struct Block
    {
        unsigned char *p;
        uint32_t n;
        unsigned char fill;
    };
    std::vector<Block> blocks(64, Block{nullptr, 0, 0});
    work.m_bIntact = true;
    for (int nStep = 0; nStep < 20000 && work.m_bIntact; ++nStep)
    {
        Block &block = blocks[random() % blocks.size()];
        for (uint32_t k = 0; k < block.n && work.m_bIntact; k += 61)
            work.m_bIntact = block.p[k] == block.fill;
        const uint32_t n = random() % 16 == 0 ? 60000 + random() % 40000 : random() % 700;
        const unsigned char fill = (unsigned char)random();
        if (block.p == nullptr || random() % 2 == 0)
        {
            work.m_pHeap->Free(block.p);
            block.p = static_cast<unsigned char *>(work.m_pHeap->Allocate(n));
        }
        else
            block.p = static_cast<unsigned char *>(work.m_pHeap->Reallocate(block.p, n));
        if (block.p == nullptr)
        {
            work.m_bIntact = false;
            break;
        }
        std::memset(block.p, fill, n);
        block.n = n;
        block.fill = fill;
    }
    for (Block &block : blocks)
        work.m_pHeap->Free(block.p);
    return 0;
}

TEST(HeapMemory, ThreadsShareTheHeap)
{
    KHeapMemory heap;
    ASSERT_TRUE(heap.IsReady());
    ThreadWork work[4];
    HANDLE threads[4];
    for (int i = 0; i < 4; ++i)
    {
        work[i] = {&heap, 1000u + i, false};
        threads[i] = ::CreateThread(nullptr, 0, &RunThreadWork, &work[i], 0, nullptr);
        ASSERT_NE(nullptr, threads[i]);
    }
    for (int i = 0; i < 4; ++i)
    {
        ::WaitForSingleObject(threads[i], INFINITE);
        ::CloseHandle(threads[i]);
        EXPECT_TRUE(work[i].m_bIntact) << "thread " << i;
    }
    EXPECT_EQ(nullptr, heap.GetNormalPages());
    EXPECT_EQ(nullptr, heap.GetLargePages());
    EXPECT_LE(heap.GetAllocatedBytes(), 0x10000u);
}

TEST(HeapMemory, PageLookup)
{
    KHeapMemory heap;
    ASSERT_TRUE(heap.IsReady());
    void *p = heap.Allocate(64);
    Page *pPage = heap.FindPage(p);
    ASSERT_NE(nullptr, pPage);
    unsigned char *pRegion = reinterpret_cast<unsigned char *>(pPage);
    EXPECT_EQ(pPage, heap.FindPage(pRegion + KHeapMemory::PageHeaderSize));
    EXPECT_EQ(pPage, heap.FindPage(pRegion + pPage->m_nRegionSize - 1));
    // The page record itself is not in the area.
    EXPECT_EQ(nullptr, heap.FindPage(pRegion));
    EXPECT_EQ(nullptr, heap.FindPage(pRegion + pPage->m_nRegionSize));
    EXPECT_EQ(nullptr, heap.FindPage(nullptr));
    int nLocal = 0;
    EXPECT_EQ(nullptr, heap.FindPage(&nLocal));
    EXPECT_EQ(0u, heap.GetBlockSize(nullptr));

    // Many pages: every block is found on its own page.
    std::vector<void *> blocks;
    // More pages than the first page table holds (1,024 entries).
    for (int i = 0; i < 1100; ++i)
        blocks.push_back(heap.Allocate(i % 2 == 0 ? 50000 : 70000));
    for (void *b : blocks)
    {
        Page *pFound = heap.FindPage(b);
        ASSERT_NE(nullptr, pFound);
        EXPECT_GE(pFound->GetBlockSize(pFound->OffsetFromPointer(b)), 50000u);
    }
    // The first block of 50,000 bytes shares p's page.
    EXPECT_EQ(1100u, heap.GetPageCount());
    for (void *b : blocks)
        heap.Free(b);
    heap.Free(p);
    EXPECT_EQ(1u, heap.GetPageCount()) << "only the spare page is left";
}

TEST(HeapMemory, DumpTracesLargePagesFirst)
{
    KHeapMemory heap;
    ASSERT_TRUE(heap.IsReady());
    void *a = heap.Allocate(24);
    void *b = heap.Allocate(40);
    void *pLarge = heap.Allocate(100000);
    std::string strTrace;
    NSLDebugOutputHook pfnPrevious = nslSetDebugOutputHook(&StartupTest::CollectTrace, &strTrace);
    const int nNone = heap.Dump(0);
    const int nTwo = heap.Dump(2);
    const std::string strTwo = strTrace;
    strTrace.clear();
    const int nAll = heap.Dump(100);
    nslSetDebugOutputHook(pfnPrevious, nullptr);

    EXPECT_EQ(0, nNone);
    EXPECT_EQ(2, nTwo);
    EXPECT_EQ(3, nAll);
    char szLarge[32];
    std::snprintf(szLarge, sizeof szLarge, "[%08X] ", (unsigned)(uintptr_t)pLarge);
    EXPECT_EQ(0u, strTwo.find(szLarge)) << strTwo;
    EXPECT_EQ(2, (int)std::count(strTwo.begin(), strTwo.end(), '\n'));
    EXPECT_EQ(3, (int)std::count(strTrace.begin(), strTrace.end(), '\n'));
    for (void *p : {a, b, pLarge})
        heap.Free(p);
}

// What the failure box saw, and whether another thread could use the heap
// while it was up.
struct FailureSeam
{
    KHeapMemory *m_pHeap = nullptr;
    int m_nBoxes = 0;
    std::string m_strText;
    std::string m_strCaption;
    uint32_t m_nType = 0;
    bool m_bOtherThreadServed = true;
};

DWORD WINAPI AllocateOnOtherThread(void *pContext)
{
    KHeapMemory *pHeap = static_cast<KHeapMemory *>(pContext);
    void *p = pHeap->Allocate(16);
    pHeap->Free(p);
    return p != nullptr ? 0 : 1;
}

int32_t AnswerFailureBox(NSLPromptRequest *pRequest, void *pContext)
{
    FailureSeam &seam = *static_cast<FailureSeam *>(pContext);
    if (pRequest->nKind != NSL_PROMPT_MESSAGE_BOX)
        return 0;
    ++seam.m_nBoxes;
    seam.m_strText = pRequest->pszText != nullptr ? pRequest->pszText : "";
    seam.m_strCaption = pRequest->pszCaption != nullptr ? pRequest->pszCaption : "";
    seam.m_nType = pRequest->nType;
    HANDLE hThread = ::CreateThread(nullptr, 0, &AllocateOnOtherThread, seam.m_pHeap, 0, nullptr);
    if (hThread == nullptr || ::WaitForSingleObject(hThread, 10000) != WAIT_OBJECT_0)
        seam.m_bOtherThreadServed = false;
    if (hThread != nullptr)
    {
        // A thread that timed out ends once the lock is given up below.
        ::WaitForSingleObject(hThread, INFINITE);
        ::CloseHandle(hThread);
    }
    return IDOK;
}

void CountCall(void *pUserValue, int nReserved)
{
    EXPECT_EQ(0, nReserved);
    ++*static_cast<int *>(pUserValue);
}

TEST(HeapMemory, RefusedMemoryFailsVisiblyAfterBoundedTries)
{
    KHeapMemory heap;
    ASSERT_TRUE(heap.IsReady());
    FailureSeam seam;
    seam.m_pHeap = &heap;
    int nCallbackCalls = 0;
    KSystem::AddLowMemoryCallback(&CountCall, &nCallbackCalls);
    NSLPromptHook pfnPreviousBox = nslSetPromptHook(&AnswerFailureBox, &seam);
    std::string strTrace;
    NSLDebugOutputHook pfnPreviousTrace = nslSetDebugOutputHook(&StartupTest::CollectTrace, &strTrace);

    // Nearly 2 GB in one piece: the 32-bit address space never has it.
    void *p = heap.Allocate(0x7FF00000u);
    const int nBoxesRefused = seam.m_nBoxes;
    const int nCallsRefused = nCallbackCalls;
    const std::string strTraceRefused = strTrace;
    // Beyond what a block header describes: refused at once, without tries.
    strTrace.clear();
    void *q = heap.Allocate(0xFFFFFF00u);
    const int nCallsImpossible = nCallbackCalls - nCallsRefused;

    nslSetDebugOutputHook(pfnPreviousTrace, nullptr);
    nslSetPromptHook(pfnPreviousBox, nullptr);
    KSystem::RemoveLowMemoryCallback(&CountCall, &nCallbackCalls);

    EXPECT_EQ(nullptr, p);
    EXPECT_EQ((int)KHeapMemory::RegionAttempts, nBoxesRefused);
    EXPECT_EQ((int)KHeapMemory::RegionAttempts, nCallsRefused);
    char szLine[96];
    std::snprintf(szLine, sizeof szLine, "Failed to AllocatePage(%d) by thread #%08X\n", 0x7FF01000,
                  (unsigned)::GetCurrentThreadId());
    std::string strExpected;
    for (uint32_t i = 0; i < KHeapMemory::RegionAttempts; ++i)
        strExpected += szLine;
    EXPECT_EQ(strExpected, strTraceRefused);
    EXPECT_TRUE(seam.m_bOtherThreadServed) << "the heap lock was held while the box was up";
    EXPECT_EQ((uint32_t)(MB_OK | MB_ICONINFORMATION), seam.m_nType);

    EXPECT_EQ(nullptr, q);
    EXPECT_EQ(nBoxesRefused + 1, seam.m_nBoxes);
    EXPECT_EQ(0, nCallsImpossible);
    EXPECT_NE(std::string::npos, strTrace.find("Failed to AllocatePage("));
    // Only the page of the other thread's block is left, as the spare.
    EXPECT_EQ(nullptr, heap.GetLargePages());
    EXPECT_EQ(0x10000u, heap.GetAllocatedBytes());

    if (::GetACP() == 932)
    {
        // Shift-JIS literals, as the engine's sources are compiled.
        EXPECT_EQ("メモリを確保できませんでした", seam.m_strText);
        EXPECT_EQ("エラー", seam.m_strCaption);
    }
}

TEST(HeapMemory, KeptRegionsGoBackBeforeARequestFails)
{
    KHeapMemory heap;
    ASSERT_TRUE(heap.IsReady());
    heap.Free(heap.Allocate(1000000));
    ASSERT_EQ(1u, heap.GetKeptRegionCount());
    FailureSeam seam;
    seam.m_pHeap = &heap;
    int nCallbackCalls = 0;
    KSystem::AddLowMemoryCallback(&CountCall, &nCallbackCalls);
    NSLPromptHook pfnPreviousBox = nslSetPromptHook(&AnswerFailureBox, &seam);
    std::string strTrace;
    NSLDebugOutputHook pfnPreviousTrace = nslSetDebugOutputHook(&StartupTest::CollectTrace, &strTrace);
    void *p = heap.Allocate(0x7FF00000u);
    const uint32_t nKeptAfter = heap.GetKeptRegionCount();
    nslSetDebugOutputHook(pfnPreviousTrace, nullptr);
    nslSetPromptHook(pfnPreviousBox, nullptr);
    KSystem::RemoveLowMemoryCallback(&CountCall, &nCallbackCalls);
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(0u, nKeptAfter) << "the kept region was not given back";
    EXPECT_EQ((int)KHeapMemory::RegionAttempts, nCallbackCalls) << "the callbacks run as before";
    EXPECT_EQ(0u, heap.GetKeptRegionBytes());
}

// A heap whose lock a test can hold from another thread.
struct LockableHeap : KHeapMemory
{
    using KHeapMemory::m_lock;
};

struct HeldLock
{
    LockableHeap *m_pHeap;
    HANDLE m_hHeld;
    HANDLE m_hRelease;
};

DWORD WINAPI HoldHeapLock(void *pContext)
{
    HeldLock &held = *static_cast<HeldLock *>(pContext);
    held.m_pHeap->m_lock.Lock();
    ::SetEvent(held.m_hHeld);
    ::WaitForSingleObject(held.m_hRelease, 10000);
    held.m_pHeap->m_lock.Unlock();
    return 0;
}

TEST(HeapMemory, AShortageAnywhereTakesBackTheKeptRegionsOfEveryHeap)
{
    LockableHeap other;
    ASSERT_TRUE(other.IsReady());
    const auto Keep = [&other]() {
        other.Free(other.Allocate(1000000));
        return other.GetKeptRegionCount();
    };
    int nCallbackCalls = 0;
    KSystem::AddLowMemoryCallback(&CountCall, &nCallbackCalls);

    // Whatever part of the process is short of memory signals it so: the
    // kept regions go back, and the callbacks run as before.
    ASSERT_EQ(1u, Keep());
    {
        // A heap gone before the signal is no longer visited.
        KHeapMemory gone;
        gone.Free(gone.Allocate(1000000));
    }
    KSystem::CallLowMemoryCallbacks();
    EXPECT_EQ(0u, other.GetKeptRegionCount());
    EXPECT_EQ(0u, other.GetKeptRegionBytes());
    EXPECT_EQ(1, nCallbackCalls);

    // Another page heap refused a region.
    ASSERT_EQ(1u, Keep());
    {
        KHeapMemory refused;
        FailureSeam seam;
        seam.m_pHeap = &refused;
        NSLPromptHook pfnPreviousBox = nslSetPromptHook(&AnswerFailureBox, &seam);
        std::string strTrace;
        NSLDebugOutputHook pfnPreviousTrace = nslSetDebugOutputHook(&StartupTest::CollectTrace, &strTrace);
        void *p = refused.Allocate(0x7FF00000u);
        nslSetDebugOutputHook(pfnPreviousTrace, nullptr);
        nslSetPromptHook(pfnPreviousBox, nullptr);
        EXPECT_EQ(nullptr, p);
    }
    EXPECT_EQ(0u, other.GetKeptRegionCount()) << "another heap's shortage left the regions held";

    // A heap whose lock another thread holds is passed over, not waited for.
    ASSERT_EQ(1u, Keep());
    HeldLock held = {&other, ::CreateEventW(nullptr, TRUE, FALSE, nullptr),
                     ::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    HANDLE hThread = ::CreateThread(nullptr, 0, &HoldHeapLock, &held, 0, nullptr);
    ASSERT_NE(nullptr, hThread);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(held.m_hHeld, 10000));
    KSystem::CallLowMemoryCallbacks();
    const uint32_t nKeptWhileBusy = other.GetKeptRegionCount();
    ::SetEvent(held.m_hRelease);
    ::WaitForSingleObject(hThread, INFINITE);
    for (HANDLE h : {hThread, held.m_hHeld, held.m_hRelease})
        ::CloseHandle(h);
    EXPECT_EQ(1u, nKeptWhileBusy);
    KSystem::CallLowMemoryCallbacks();
    EXPECT_EQ(0u, other.GetKeptRegionCount());

    KSystem::RemoveLowMemoryCallback(&CountCall, &nCallbackCalls);
}

TEST(HeapMemory, LowMemoryCallbacks)
{
    // Each callback appends its tag, so the order of the calls shows.
    static std::string s_strCalls;
    struct Tag
    {
        static void First(void *p, int) { s_strCalls += *static_cast<const char *>(p); }
        static void Second(void *p, int) { s_strCalls += (char)(*static_cast<const char *>(p) - 'a' + 'A'); }
    };
    static const char a = 'a', b = 'b', c = 'c';
    KSystem::ClearLowMemoryCallbacks();

    KSystem::AddLowMemoryCallback(&Tag::First, (void *)&a);
    KSystem::AddLowMemoryCallback(&Tag::Second, (void *)&b);
    KSystem::AddLowMemoryCallback(&Tag::First, (void *)&c);
    s_strCalls.clear();
    KSystem::CallLowMemoryCallbacks();
    EXPECT_EQ("cBa", s_strCalls) << "newest first";

    // Removal matches the function or the user value.
    KSystem::RemoveLowMemoryCallback(&Tag::Second, (void *)&a);
    s_strCalls.clear();
    KSystem::CallLowMemoryCallbacks();
    EXPECT_EQ("c", s_strCalls);

    KSystem::AddLowMemoryCallback(&Tag::Second, (void *)&b);
    KSystem::ClearLowMemoryCallbacks();
    s_strCalls.clear();
    KSystem::CallLowMemoryCallbacks();
    EXPECT_EQ("", s_strCalls);
}

// Installs the page heap for the test when it is not installed yet, and
// removes it again afterwards.
class InstalledHeap
{
public:
    InstalledHeap() : m_bOwn(KSystem::GetHeapMemory() == nullptr)
    {
        if (m_bOwn)
            KSystem::InstallHeapMemory();
    }
    ~InstalledHeap()
    {
        if (m_bOwn)
            KSystem::RemoveHeapMemory();
    }
    const bool m_bOwn;
};

TEST(HeapMemory, InstallationPointsTheStubs)
{
    // A block of the C runtime from before the installation.
    void *pEarly = nullptr;
    if (KSystem::GetHeapMemory() == nullptr)
    {
        pEarly = nsl_stub_malloc(40);
        ASSERT_NE(nullptr, pEarly);
        std::memset(pEarly, 0x5E, 40);
    }
    {
        InstalledHeap installed;
        KHeapMemory *pHeap = KSystem::GetHeapMemory();
        ASSERT_NE(nullptr, pHeap);
        EXPECT_STREQ("KSystem::KHeapMemory", pHeap->GetClassName());
        // The program exports the stubs themselves, so nothing is imported.
        EXPECT_EQ(&KHeapMemory::StubAllocate, nsl_stub_malloc);
        EXPECT_EQ(&KHeapMemory::StubReallocate, nsl_stub_relloc);
        EXPECT_EQ(&KHeapMemory::StubFree, nsl_stub_free);
        EXPECT_NE(nullptr, ::GetProcAddress(::GetModuleHandleW(nullptr), "nsl_stub_malloc"));
        // A second installation changes nothing.
        KSystem::InstallHeapMemory();
        EXPECT_EQ(pHeap, KSystem::GetHeapMemory());

        void *p = nsl_stub_malloc(100);
        EXPECT_EQ(104u, pHeap->GetBlockSize(p));
        p = nsl_stub_relloc(p, 1000);
        EXPECT_EQ(1000u, pHeap->GetBlockSize(p));
        nsl_stub_free(p);
        nsl_stub_free(nullptr);
        void *pNew = nsl_stub_relloc(nullptr, 8);
        EXPECT_NE(nullptr, pHeap->FindPage(pNew));
        nsl_stub_free(pNew);

        if (pEarly != nullptr)
        {
            // The C runtime's block stays the C runtime's.
            EXPECT_EQ(nullptr, pHeap->FindPage(pEarly));
            pEarly = nsl_stub_relloc(pEarly, 4000);
            ASSERT_NE(nullptr, pEarly);
            EXPECT_EQ(nullptr, pHeap->FindPage(pEarly));
            EXPECT_EQ(0x5E, static_cast<unsigned char *>(pEarly)[39]);
            nsl_stub_free(pEarly);
        }
        if (!installed.m_bOwn)
            return;
    }
    EXPECT_EQ(nullptr, KSystem::GetHeapMemory());
    EXPECT_EQ(&std::malloc, nsl_stub_malloc);
    EXPECT_EQ(&std::realloc, nsl_stub_relloc);
    EXPECT_EQ(&std::free, nsl_stub_free);
}

TEST(HeapMemory, RemovalKeepsBlocksStillInUse)
{
    if (KSystem::GetHeapMemory() != nullptr)
        GTEST_SKIP() << "the page heap was installed before the test";
    KSystem::InstallHeapMemory();
    KHeapMemory *pHeap = KSystem::GetHeapMemory();
    ASSERT_NE(nullptr, pHeap);
    KSystem::KArray<uint32_t> array;
    for (uint32_t i = 0; i < 100; ++i)
        array.Add(i);
    void *pOther = nsl_stub_malloc(5000);
    ASSERT_NE(nullptr, pHeap->FindPage(array.GetBuffer()));

    std::string strTrace;
    NSLDebugOutputHook pfnPrevious = nslSetDebugOutputHook(&StartupTest::CollectTrace, &strTrace);
    KSystem::RemoveHeapMemory();
    nslSetDebugOutputHook(pfnPrevious, nullptr);
    EXPECT_EQ(nullptr, KSystem::GetHeapMemory());
    EXPECT_NE(std::string::npos, strTrace.find("still in use are kept"));
    EXPECT_EQ(&std::malloc, nsl_stub_malloc);
    EXPECT_EQ(&KHeapMemory::StubFree, nsl_stub_free);

    // Growing moves the block to the C runtime with its values; the kept
    // heap frees its own blocks.
    for (uint32_t i = 100; i < 5000; ++i)
        array.Add(i);
    EXPECT_EQ(nullptr, pHeap->FindPage(array.GetBuffer()));
    for (uint32_t i = 0; i < 5000; ++i)
        ASSERT_EQ(i, array[i]);
    array.RemoveAll();
    nsl_stub_free(pOther);
    EXPECT_EQ(nullptr, pHeap->GetNormalPages());

    // The next removal finds it empty and the stubs are the C runtime's.
    KSystem::InstallHeapMemory();
    KSystem::RemoveHeapMemory();
    EXPECT_EQ(&std::realloc, nsl_stub_relloc);
    EXPECT_EQ(&std::free, nsl_stub_free);
}

TEST(HeapMemory, ArraysAndStringsAgainstAShadowCopy)
{
    InstalledHeap installed;
    KHeapMemory *pHeap = KSystem::GetHeapMemory();
    ASSERT_NE(nullptr, pHeap);
    std::mt19937 random(4711);
    const int nSlots = 64;
    {
        std::vector<KSystem::KArray<uint32_t>> arrays(nSlots);
        std::vector<std::vector<uint32_t>> arrayShadows(nSlots);
        std::vector<KSystem::KString> strings(nSlots);
        std::vector<std::vector<wchar_t>> stringShadows(nSlots);

        for (int nStep = 0; nStep < 30000; ++nStep)
        {
            const int i = (int)(random() % nSlots);
            KSystem::KArray<uint32_t> &array = arrays[i];
            std::vector<uint32_t> &arrayShadow = arrayShadows[i];
            KSystem::KString &str = strings[i];
            std::vector<wchar_t> &strShadow = stringShadows[i];
            switch (random() % 8)
            {
            case 0: // append a run of values, sometimes a large one
            {
                const uint32_t n = random() % 16 == 0 ? 5000 + random() % 30000 : random() % 40;
                for (uint32_t k = 0; k < n; ++k)
                {
                    const uint32_t v = (uint32_t)random();
                    ASSERT_GE(array.Add(v), 0);
                    arrayShadow.push_back(v);
                }
                break;
            }
            case 1: // insert inside
                if (!arrayShadow.empty())
                {
                    const uint32_t k = random() % arrayShadow.size();
                    ASSERT_GE(array.InsertAt(k, 0xABCD0000u | k), 0);
                    arrayShadow.insert(arrayShadow.begin() + k, 0xABCD0000u | k);
                }
                break;
            case 2: // cut or clear
                if (random() % 4 == 0)
                {
                    array.RemoveAll();
                    arrayShadow.clear();
                }
                else if (!arrayShadow.empty())
                {
                    const uint32_t k = random() % arrayShadow.size();
                    const uint32_t n = random() % (arrayShadow.size() - k + 1);
                    array.RemoveBetween(k, n);
                    arrayShadow.erase(arrayShadow.begin() + k, arrayShadow.begin() + k + n);
                }
                break;
            case 3: // copy another array
            {
                const int j = (int)(random() % nSlots);
                array = arrays[j];
                arrayShadow = arrayShadows[j];
                break;
            }
            case 4: // append text
            {
                std::vector<wchar_t> piece;
                const uint32_t n = random() % 8 == 0 ? 2000 + random() % 40000 : random() % 30;
                for (uint32_t k = 0; k < n; ++k)
                    piece.push_back((wchar_t)(0x20 + random() % 0x3000));
                piece.push_back(0);
                str.AppendText(piece.data(), (int)n);
                strShadow.insert(strShadow.end(), piece.begin(), piece.end() - 1);
                break;
            }
            case 5: // insert and remove units
                if (!strShadow.empty())
                {
                    const int k = (int)(random() % strShadow.size());
                    str.Insert(k, L'#');
                    strShadow.insert(strShadow.begin() + k, L'#');
                    const int m = (int)(random() % strShadow.size());
                    str.RemoveAt(m);
                    strShadow.erase(strShadow.begin() + m);
                }
                break;
            case 6: // replace or free
                if (random() % 3 == 0)
                {
                    str.FreeString();
                    strShadow.clear();
                }
                else
                {
                    const int j = (int)(random() % nSlots);
                    str = strings[j];
                    strShadow = stringShadows[j];
                }
                break;
            default: // check one slot completely
                ASSERT_EQ(arrayShadow.size(), array.GetLength()) << "step " << nStep;
                for (size_t k = 0; k < arrayShadow.size(); ++k)
                    ASSERT_EQ(arrayShadow[k], array[(uint32_t)k]) << "step " << nStep;
                ASSERT_EQ(strShadow.size(), str.GetLength()) << "step " << nStep;
                ASSERT_TRUE(strShadow.empty() ||
                            std::memcmp(strShadow.data(), str.GetBuffer(), strShadow.size() * sizeof(wchar_t)) == 0)
                    << "step " << nStep;
                break;
            }
            // Every buffer lives in a page of the installed heap.
            if (array.GetBuffer() != nullptr)
            {
                ASSERT_NE(nullptr, pHeap->FindPage(array.GetBuffer()));
            }
        }
        for (int i = 0; i < nSlots; ++i)
        {
            ASSERT_EQ(arrayShadows[i].size(), arrays[i].GetLength());
            EXPECT_TRUE(arrayShadows[i].empty() || std::memcmp(arrayShadows[i].data(), arrays[i].GetBuffer(),
                                                              arrayShadows[i].size() * sizeof(uint32_t)) == 0);
            ASSERT_EQ(stringShadows[i].size(), strings[i].GetLength());
            EXPECT_TRUE(stringShadows[i].empty() || std::memcmp(stringShadows[i].data(), strings[i].GetBuffer(),
                                                               stringShadows[i].size() * sizeof(wchar_t)) == 0);
        }
    }
    if (installed.m_bOwn)
    {
        // Everything went back: at most the spare page is left.
        EXPECT_EQ(nullptr, pHeap->GetNormalPages());
        EXPECT_EQ(nullptr, pHeap->GetLargePages());
        EXPECT_LE(pHeap->GetAllocatedBytes(), pHeap->GetPageBlockSize());
    }
}

} // namespace HeapMemoryTest
