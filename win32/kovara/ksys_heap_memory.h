// The page heap: the process-wide allocator behind the raw allocator
// pointers nsl_stub_malloc, nsl_stub_relloc and nsl_stub_free.
//
// Memory comes from the system in 64 KB pages; the blocks inside each page
// are managed by a KBlockHeap over the page's area.  A request too large for
// a page (above the page block size less 80 bytes) gets a region of its own,
// a large page.  One empty normal page is kept as the spare to avoid giving
// memory back and taking it again.  Likewise the regions of freed large
// pages, and of empty normal pages beyond the spare, are kept, up to
// KeptRegionCount of them and KeptRegionBytes in all (the oldest go back
// first), for later large requests of their size or up to an eighth less,
// and for new normal pages of exactly theirs: work that frees and takes big
// arrays or many blocks over and over then reuses pages it has already
// touched instead of faulting in fresh ones.
// They go back when a region cannot be had, when memory runs short anywhere
// in the process (CallLowMemoryCallbacks gives back the kept regions of
// every page heap before it calls the callbacks), when the heap is removed,
// and with the heap.  A directory with one entry per 64 KB
// slot of the address space finds the page of a pointer with one read; a
// table of all pages sorted by address answers when the directory does not.
//
// When the system refuses memory, the registered low-memory callbacks are
// asked to give some back and the request is tried again, a bounded number
// of times; a request that still fails is traced, reported to the user with
// a message box (shown without the heap lock held) and answered with null.
//
// The page heap is installed the first time InstallHeapMemory runs (the
// library's start-up, or anything that needs it earlier, such as static
// initialisers) and removed by RemoveHeapMemory at shut-down.  A block the
// stubs receive that no page holds was made by the C runtime before the
// installation and is handed back to it.  A heap removed while blocks of it
// are still in use keeps their pages until the process ends, and the stubs
// keep serving those blocks from it.
#pragma once

#include "base/nsl_object.h"
#include "common/kovara/ksys_block_heap.h"
#include "win32/kovara/ksys_critical_section.h"

namespace KSystem {

class NSL_EXPORT KHeapMemory : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KHeapMemory)

public:
    // The record in the first 32 bytes of every region taken from the
    // system; the block area follows it.
    struct NSL_EXPORT Page : public KChainedBlockHeap
    {
        uint8_t m_bLarge;
        uint32_t m_nRegionSize;
        uint32_t m_nReserved;
    };

    enum : uint32_t
    {
        PageHeaderSize = 32,
        NormalPageSize = 0x10000,
        // A request above the page block size less this gets a large page.
        LargeRequestMargin = 80,
        // Tries of a region before a request fails (the low-memory callbacks
        // run between two tries).
        RegionAttempts = 3,
        // Removed heaps kept for the blocks still in use when they went.
        MaxRetiredHeaps = 16,
        // Bounds of the regions of freed large pages kept for reuse.
        KeptRegionCount = 32,
        KeptRegionBytes = 16u << 20,
    };

    // Takes the directory and the first page table from the system; check
    // IsReady before use.
    KHeapMemory();
    // Gives every page, the directory and the table back.
    virtual ~KHeapMemory();
    KHeapMemory(const KHeapMemory &) = delete;
    KHeapMemory &operator=(const KHeapMemory &) = delete;

    // False when the directory or the page table could not be had.
    bool IsReady() const { return m_ppDirectory != nullptr && m_ppTable != nullptr; }

    // A block of at least nBytes bytes (8 for 0), or null when the system
    // keeps refusing memory (after the trace and the box).
    void *Allocate(uint32_t nBytes);
    // Null allocates.  Grows in place or within the page when it can,
    // otherwise moves the contents to a new block and frees the old one.
    // Null when no block can be had (the old one then unchanged) or when the
    // pointer is not an in-use block of this heap.
    void *Reallocate(void *pBlock, uint32_t nBytes);
    // Null and pointers that are not in-use blocks of this heap are ignored.
    void Free(void *pBlock);
    // Data size of an in-use block, else 0.
    uint32_t GetBlockSize(const void *pBlock);

    // The bytes of the pages (the spare included; kept regions are not
    // pages and are counted apart, GetKeptRegionBytes).
    uint32_t GetAllocatedBytes() const { return m_nAllocatedBytes; }
    uint32_t GetPeakBytes() const { return m_nPeakBytes; }
    uint32_t GetSystemPageSize() const { return m_nSystemPageSize; }
    uint32_t GetPageBlockSize() const { return m_nPageBlockSize; }

    // Traces at most nMaxBlocks in-use blocks, large pages first; returns
    // how many were traced.
    int Dump(int nMaxBlocks);
    // The page whose area holds the pointer, or null.
    Page *FindPage(const void *pAddress);

    // What the page lists hold, for diagnostics and tests.
    Page *GetNormalPages() const { return m_pNormalPages; }
    Page *GetLargePages() const { return m_pLargePages; }
    Page *GetSparePage() const { return m_pSparePage; }
    uint32_t GetPageCount() const { return m_nTableCount; }
    // The freed large regions kept for reuse: how many, and their bytes.
    uint32_t GetKeptRegionCount() const { return m_nKeptCount; }
    uint32_t GetKeptRegionBytes() const { return m_nKeptBytes; }
    // Gives every kept region back to the system.
    void ReleaseKeptRegions();
    // Gives the kept regions back and keeps none from now on (a removed
    // heap that stays for blocks still in use).
    void StopKeepingRegions();
    // Gives back the kept regions of every page heap of the process.  A heap
    // whose lock another thread holds at that moment is passed over (it is
    // busy, and waiting for it could deadlock with a thread short of memory
    // inside it); a later shortage reaches it.
    static void ReleaseKeptRegionsOfAllHeaps();

    // The routines put into the stubs.
    static void *StubAllocate(size_t nBytes);
    static void *StubReallocate(void *pBlock, size_t nBytes);
    static void StubFree(void *pBlock);

protected:
    void *AllocateLarge(uint32_t nBytes);
    // A region of nBytes from the system, with the low-memory callbacks
    // between bounded tries; the trace and the box follow each failed round
    // when bReport is set.  Called with the lock held once.
    void *TakeRegion(uint32_t nBytes, bool bReportEachRound);
    // The trace and the box of a failed request, without the heap lock.
    void ReportFailure(uint32_t nBytes);
    // Lays the page record and its block heap over a new region, registers
    // it and counts it; false (the region given back) when the page table
    // cannot grow.
    bool SetUpPage(Page *pPage, uint32_t nRegion, uint8_t bLarge);
    void ReleaseRegion(Page *pPage);
    // A freed large page's region: kept for reuse within the bounds, else
    // given back.
    void KeepOrReleaseRegion(Page *pPage);
    // The smallest kept region of nBytes to nMost bytes, taken off the list
    // with its size in nRegion; null when there is none.
    void *TakeKeptRegion(uint32_t nBytes, uint32_t nMost, uint32_t &nRegion);
    bool RegisterPage(Page *pPage);
    void UnregisterPage(Page *pPage);
    // Position of the first page above the address in the table.
    uint32_t TablePosition(const void *pAddress) const;
    void FreeInPage(Page *pPage, void *pBlock);
    void *ReallocateInPage(Page *pPage, void *pBlock, uint32_t nBytes);

    // Moves a block of this heap to pTarget (the C runtime for null) and
    // frees it here.
    void *MoveOutOfPage(Page *pPage, void *pBlock, uint32_t nBytes, KHeapMemory *pTarget);
    // The removed heap whose page holds the block, or null.
    static KHeapMemory *FindRetiredOwner(const void *pBlock, Page *&pPage);

    static void PushFront(Page *&pHead, Page *pPage);
    static void RemoveFromList(Page *&pHead, Page *pPage);

    KCriticalSection m_lock;
    uint32_t m_nSystemPageSize;
    uint32_t m_nPageBlockSize;
    uint32_t m_nAllocatedBytes;
    uint32_t m_nPeakBytes;
    Page *m_pNormalPages;
    Page *m_pLargePages;
    Page *m_pSparePage;
    // 65,536 entries, one per 64 KB slot (bits 16-31 of an address).
    Page **m_ppDirectory;
    // Every page, sorted by address.
    Page **m_ppTable;
    uint32_t m_nTableCount;
    uint32_t m_nTableCapacity;
    uint32_t m_nTableBytes;
    // The kept regions, oldest first, with their sizes.
    void *m_pKept[KeptRegionCount];
    uint32_t m_nKeptSize[KeptRegionCount];
    uint32_t m_nKeptCount;
    uint32_t m_nKeptBytes;
    bool m_bKeepRegions;
    // The process's list of live page heaps.
    KHeapMemory *m_pPrevHeap;
    KHeapMemory *m_pNextHeap;
};

static_assert(sizeof(KHeapMemory::Page) == 32, "the page record fills the first 32 bytes");

// The installed page heap, or null.
NSL_EXPORT KHeapMemory *GetHeapMemory();
// Creates the page heap and points the stubs at it when there is none; then
// a stub that the program's main module exports as data elsewhere than in
// this very variable takes the pointer stored there.  Safe before start-up
// and from several threads.
NSL_EXPORT void InstallHeapMemory();
// Deletes the page heap and points the stubs back at the C runtime; a heap
// with blocks still in use is kept for them (the stubs then free and grow
// them there) and traced.
NSL_EXPORT void RemoveHeapMemory();

// Called with (user value, 0) when memory runs short, to give some back.
typedef void (*KLowMemoryCallback)(void *pUserValue, int nReserved);
// Adds an entry at the front of the list.
NSL_EXPORT void AddLowMemoryCallback(KLowMemoryCallback pfnCallback, void *pUserValue);
// Removes every entry whose function or whose user value is the given one.
NSL_EXPORT void RemoveLowMemoryCallback(KLowMemoryCallback pfnCallback, void *pUserValue);
NSL_EXPORT void ClearLowMemoryCallbacks();
// Gives back the kept regions of every page heap, then calls every entry,
// newest first: the signal of a part of the process that is short of memory.
NSL_EXPORT void CallLowMemoryCallbacks();

} // namespace KSystem
