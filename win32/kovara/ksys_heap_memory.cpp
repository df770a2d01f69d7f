/*
 * Serves the engine's allocation stubs from pages obtained with VirtualAlloc, each page being a
 * block heap of its own. Small requests share normal pages and a large request gets a page to
 * itself; a block's page is found through a directory of 64 KB address slots, backed by a sorted
 * table. InstallHeapMemory publishes the heap and points the stubs at it; RemoveHeapMemory puts
 * the C runtime back but can keep a heap whose blocks are still in use. When the system refuses
 * memory, kept regions are given up first, then the registered callbacks run.
 */
#include "win32/kovara/ksys_heap_memory.h"

#include "base/nsl_heap.h"
#include "base/nsl_win32.h"
#include "common/kovara/ksys_trace.h"
#include "win32/kovara/ksys_message_box.h"
#include "win32/kovara/ksys_startup.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

namespace KSystem {

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KHeapMemory, NSLObject)

namespace {

// An address shifted right by 16 gives its slot: 0x00412345 lies in slot 0x41. The 0x10000 slots
// cover a 32-bit address space, and VirtualAlloc starts regions on 64 KB boundaries, so two
// regions do not share a slot.
constexpr uint32_t SlotShift = 16;
constexpr uint32_t DirectoryEntries = 0x10000;

// Process-lifetime state in static storage: installation runs before any
// engine heap or lock may exist.
SRWLOCK s_lockInstall = SRWLOCK_INIT;
KHeapMemory *s_pHeapMemory = nullptr;
// Heaps removed while blocks of theirs were still in use.
KHeapMemory *s_pRetired[KHeapMemory::MaxRetiredHeaps] = {};
int s_nRetired = 0;
// Every live page heap, so that a shortage anywhere reaches their kept
// regions; guarded by s_lockHeaps, which is never waited for while a heap
// lock is wanted.
SRWLOCK s_lockHeaps = SRWLOCK_INIT;
KHeapMemory *s_pFirstHeap = nullptr;

struct LowMemoryEntry
{
    LowMemoryEntry *m_pNext;
    KLowMemoryCallback m_pfnCallback;
    void *m_pUserValue;
};

// Guarded by g_csmutexGlobal.  Entries come from the C runtime, so that the
// list works whichever allocator the stubs name.
LowMemoryEntry *s_pLowMemoryList = nullptr;

void *SystemAllocate(uint32_t nBytes)
{
    // With a null address MEM_COMMIT reserves the range as well, so one MEM_RELEASE in SystemFree
    // gives everything back.
    return ::VirtualAlloc(nullptr, nBytes, MEM_COMMIT, PAGE_READWRITE);
}

void SystemFree(void *p)
{
    if (p != nullptr)
        ::VirtualFree(p, 0, MEM_RELEASE);
}

// Rounds up to a multiple of nUnit: 5000 with unit 4096 gives 8192. The sum is made in 64 bits so
// that a result above 32 bits shows and becomes 0, which AllocateLarge takes as a size that cannot
// be served.
uint32_t RoundUp(uint64_t n, uint32_t nUnit)
{
    const uint64_t r = (n + nUnit - 1) / nUnit * nUnit;
    return r > 0xFFFFFFFFu ? 0 : (uint32_t)r;
}

// The address of the named export of the program's main module when it is
// a data symbol (it lies in a section that is not executable), else null.
void *FindExportedData(const char *pszName)
{
    HMODULE hModule = ::GetModuleHandleW(nullptr);
    if (hModule == nullptr)
        return nullptr;
    void *pAddress = reinterpret_cast<void *>(::GetProcAddress(hModule, pszName));
    if (pAddress == nullptr)
        return nullptr;
    // The module handle is the address where the image is mapped, so the headers are read from
    // memory and section addresses are offsets from it, like nRva. The section test subtracts only
    // after it knows that nRva is not below the section's start, so the difference cannot wrap.
    const unsigned char *pImage = reinterpret_cast<const unsigned char *>(hModule);
    const IMAGE_DOS_HEADER *pDos = reinterpret_cast<const IMAGE_DOS_HEADER *>(pImage);
    const IMAGE_NT_HEADERS *pNt = reinterpret_cast<const IMAGE_NT_HEADERS *>(pImage + pDos->e_lfanew);
    const IMAGE_SECTION_HEADER *pSection = IMAGE_FIRST_SECTION(pNt);
    const uint32_t nRva = (uint32_t)(static_cast<const unsigned char *>(pAddress) - pImage);
    for (unsigned i = 0; i < pNt->FileHeader.NumberOfSections; ++i, ++pSection)
    {
        const uint32_t nSize = pSection->Misc.VirtualSize != 0 ? pSection->Misc.VirtualSize : pSection->SizeOfRawData;
        if (nRva >= pSection->VirtualAddress && nRva - pSection->VirtualAddress < nSize)
            return (pSection->Characteristics & (IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_CNT_CODE)) == 0 ? pAddress
                                                                                                   : nullptr;
    }
    return nullptr;
}

// A stub that the main module exports elsewhere takes the pointer stored
// there: a host program imposes its own allocator so.
template <class T> void ImportExportedStub(const char *pszName, T &stub)
{
    void *pExport = FindExportedData(pszName);
    // When the main module's export is this very variable, there is nothing to take. A stored null
    // is ignored too, since a stub must stay callable.
    if (pExport == nullptr || pExport == static_cast<void *>(&stub))
        return;
    T value;
    std::memcpy(&value, pExport, sizeof value);
    if (value != nullptr)
        stub = value;
}

void InstallHook()
{
    InstallHeapMemory();
}

void RemoveHook()
{
    RemoveHeapMemory();
}

// The library's start-up and shut-down install and remove the page heap and
// clear the callbacks.
struct StartupHooks
{
    StartupHooks()
    {
        SetStartupHook(hookInstallPageHeap, &InstallHook);
        SetStartupHook(hookClearLowMemoryCallbacks, &ClearLowMemoryCallbacks);
        SetStartupHook(hookRemovePageHeap, &RemoveHook);
    }
} s_startupHooks;

} // namespace

KHeapMemory::KHeapMemory()
    : m_nSystemPageSize(0), m_nPageBlockSize(NormalPageSize), m_nAllocatedBytes(0), m_nPeakBytes(0),
      m_pNormalPages(nullptr), m_pLargePages(nullptr), m_pSparePage(nullptr), m_ppDirectory(nullptr),
      m_ppTable(nullptr), m_nTableCount(0), m_nTableCapacity(0), m_nTableBytes(0), m_pKept{}, m_nKeptSize{},
      m_nKeptCount(0), m_nKeptBytes(0), m_bKeepRegions(true), m_pPrevHeap(nullptr), m_pNextHeap(nullptr)
{
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    m_nSystemPageSize = info.dwPageSize != 0 ? info.dwPageSize : static_cast<DWORD>(NormalPageSize);
    if (m_nSystemPageSize > 0xFFFF)
        m_nPageBlockSize = m_nSystemPageSize;
    // Fresh committed pages read as zeros.
    m_ppDirectory = static_cast<Page **>(
        SystemAllocate(RoundUp((uint64_t)DirectoryEntries * sizeof(Page *), m_nSystemPageSize)));
    // The table starts as one system page: 4096 bytes hold 1024 pointers of 4 bytes. A failed
    // allocation leaves capacity 0, and IsReady has to be tested before the heap is used, as
    // Allocate and InstallHeapMemory do.
    m_nTableBytes = m_nSystemPageSize;
    m_ppTable = static_cast<Page **>(SystemAllocate(m_nTableBytes));
    m_nTableCapacity = m_ppTable != nullptr ? m_nTableBytes / sizeof(Page *) : 0;
    ::AcquireSRWLockExclusive(&s_lockHeaps);
    m_pNextHeap = s_pFirstHeap;
    if (s_pFirstHeap != nullptr)
        s_pFirstHeap->m_pPrevHeap = this;
    s_pFirstHeap = this;
    ::ReleaseSRWLockExclusive(&s_lockHeaps);
}

KHeapMemory::~KHeapMemory()
{
    // Off the list first: a shortage on another thread no longer reaches
    // this heap once it is gone.
    ::AcquireSRWLockExclusive(&s_lockHeaps);
    if (m_pPrevHeap != nullptr)
        m_pPrevHeap->m_pNextHeap = m_pNextHeap;
    else
        s_pFirstHeap = m_pNextHeap;
    if (m_pNextHeap != nullptr)
        m_pNextHeap->m_pPrevHeap = m_pPrevHeap;
    ::ReleaseSRWLockExclusive(&s_lockHeaps);
    // Called after s_lockHeaps is released, because it takes the heap lock. The tables go last:
    // the loop still reads page addresses from m_ppTable.
    ReleaseKeptRegions();
    // The table holds every page: the listed ones and the spare.
    for (uint32_t i = 0; i < m_nTableCount; ++i)
        SystemFree(m_ppTable[i]);
    SystemFree(m_ppTable);
    SystemFree(m_ppDirectory);
}

void KHeapMemory::PushFront(Page *&pHead, Page *pPage)
{
    pPage->LinkBefore(pHead);
    pHead = pPage;
}

void KHeapMemory::RemoveFromList(Page *&pHead, Page *pPage)
{
    if (pHead == pPage)
        pHead = static_cast<Page *>(pPage->m_pNext);
    pPage->Unlink();
}

// Binary search for the number of pages that start at or below the address. With pages at 0x10000,
// 0x30000 and 0x50000, address 0x30010 gives 2, so the page that may hold it is at index 1. The
// same number is where RegisterPage inserts a new page and, less one, where UnregisterPage finds
// an old one.
uint32_t KHeapMemory::TablePosition(const void *pAddress) const
{
    uint32_t nLow = 0, nHigh = m_nTableCount;
    while (nLow < nHigh)
    {
        const uint32_t nMiddle = (nLow + nHigh) / 2;
        if ((const void *)m_ppTable[nMiddle] <= pAddress)
            nLow = nMiddle + 1;
        else
            nHigh = nMiddle;
    }
    return nLow;
}

bool KHeapMemory::RegisterPage(Page *pPage)
{
    if (m_nTableCount == m_nTableCapacity)
    {
        // Each new table is one system page larger than the old one.
        uint32_t nBytes = 0;
        for (uint64_t k = 2;; ++k)
        {
            // With 4096-byte system pages and a full table of 1024 pointers, k = 2 gives (4096 +
            // 8192 - 1) / 4096 * 4096 = 8192 bytes, room for 2048.
            const uint64_t n = ((uint64_t)m_nTableCapacity * sizeof(Page *) + k * m_nSystemPageSize - 1) /
                               m_nSystemPageSize * m_nSystemPageSize;
            if (n > 0xFFFFFFFFu)
                return false;
            if (n / sizeof(Page *) > m_nTableCapacity)
            {
                nBytes = (uint32_t)n;
                break;
            }
        }
        Page **ppTable = static_cast<Page **>(SystemAllocate(nBytes));
        if (ppTable == nullptr)
            return false;
        // The old table is freed only after the copy and the switch, so a failure above leaves the
        // heap unchanged.
        std::memcpy(ppTable, m_ppTable, m_nTableCount * sizeof(Page *));
        Page **ppOld = m_ppTable;
        m_ppTable = ppTable;
        m_nTableBytes = nBytes;
        m_nTableCapacity = nBytes / sizeof(Page *);
        SystemFree(ppOld);
    }
    const uint32_t nPosition = TablePosition(pPage);
    std::memmove(m_ppTable + nPosition + 1, m_ppTable + nPosition, (m_nTableCount - nPosition) * sizeof(Page *));
    m_ppTable[nPosition] = pPage;
    ++m_nTableCount;

    // A region can span several slots: one of 0x28000 bytes at 0x00400000 fills slots 0x40 to
    // 0x42. The end is inclusive (- 1), or a region ending on a slot boundary would claim the next
    // slot as well.
    const uintptr_t nFirst = (uintptr_t)pPage >> SlotShift;
    const uintptr_t nLast = ((uintptr_t)pPage + pPage->m_nRegionSize - 1) >> SlotShift;
    for (uintptr_t nSlot = nFirst; nSlot <= nLast; ++nSlot)
        if (m_ppDirectory[nSlot] == nullptr)
            m_ppDirectory[nSlot] = pPage;
    return true;
}

void KHeapMemory::UnregisterPage(Page *pPage)
{
    const uintptr_t nFirst = (uintptr_t)pPage >> SlotShift;
    const uintptr_t nLast = ((uintptr_t)pPage + pPage->m_nRegionSize - 1) >> SlotShift;
    // Only slots naming this page are cleared. A stale entry would send FindPage into memory
    // already given back, so ReleaseRegion and KeepOrReleaseRegion come here before the region
    // leaves the heap.
    for (uintptr_t nSlot = nFirst; nSlot <= nLast; ++nSlot)
        if (m_ppDirectory[nSlot] == pPage)
            m_ppDirectory[nSlot] = nullptr;
    const uint32_t nPosition = TablePosition(pPage);
    if (nPosition != 0 && m_ppTable[nPosition - 1] == pPage)
    {
        std::memmove(m_ppTable + nPosition - 1, m_ppTable + nPosition,
                     (m_nTableCount - nPosition) * sizeof(Page *));
        --m_nTableCount;
    }
}

KHeapMemory::Page *KHeapMemory::FindPage(const void *pAddress)
{
    if (pAddress == nullptr || m_ppDirectory == nullptr)
        return nullptr;
    const uintptr_t nSlot = (uintptr_t)pAddress >> SlotShift;
    // The common case needs no lock. A page that holds a block in use is not given back, so for a
    // live block the page read here stays; OffsetFromPointer then confirms that the address lies
    // inside it.
    Page *pPage = __atomic_load_n(&m_ppDirectory[nSlot], __ATOMIC_ACQUIRE);
    if (pPage != nullptr && pPage->OffsetFromPointer(pAddress) >= 0)
        return pPage;
    // The table moves when it grows: it is searched under the lock.
    m_lock.Lock();
    Page *pFound = nullptr;
    const uint32_t nPosition = TablePosition(pAddress);
    if (nPosition != 0 && m_ppTable[nPosition - 1]->OffsetFromPointer(pAddress) >= 0)
        pFound = m_ppTable[nPosition - 1];
    else if (nPosition < m_nTableCount && m_ppTable[nPosition]->OffsetFromPointer(pAddress) >= 0)
        pFound = m_ppTable[nPosition];
    if (pFound != nullptr)
        __atomic_store_n(&m_ppDirectory[nSlot], pFound, __ATOMIC_RELEASE);
    m_lock.Unlock();
    return pFound;
}

// Called with the heap lock held; however many levels there are, all are given up and the same
// number is taken back. Meanwhile other threads may change the page lists, the spare page and the
// kept regions, so a caller must not carry any of those across this call.
void KHeapMemory::ReportFailure(uint32_t nBytes)
{
    Trace("Failed to AllocatePage(%d) by thread #%08X\n", (int)nBytes, (unsigned)::GetCurrentThreadId());
    // The box waits for the user: other threads must be able to free
    // memory meanwhile, so the heap lock is given up around it.
    const int nLevels = m_lock.ReleaseAll();
    ShowMessageBox(L"メモリを確保できませんでした", L"エラー", boxOK, nullptr);
    m_lock.Relock(nLevels);
}

// Asks the system up to three times a round: at once, after this heap's kept regions are released,
// and after the callbacks have run. With bReportEachRound, memory freed by other threads while the
// message box waits can make a later round succeed. Called with the heap lock held.
void *KHeapMemory::TakeRegion(uint32_t nBytes, bool bReportEachRound)
{
    for (uint32_t nRound = 0; nRound < RegionAttempts; ++nRound)
    {
        void *pRegion = SystemAllocate(nBytes);
        if (pRegion == nullptr && m_nKeptCount != 0)
        {
            // The kept regions are the first memory to give up.
            ReleaseKeptRegions();
            pRegion = SystemAllocate(nBytes);
        }
        if (pRegion == nullptr)
        {
            CallLowMemoryCallbacks();
            pRegion = SystemAllocate(nBytes);
        }
        if (pRegion != nullptr)
            return pRegion;
        if (bReportEachRound)
            ReportFailure(nBytes);
    }
    // A normal page fails quietly until the last round; the failure of the
    // request is then reported once.
    if (!bReportEachRound)
        ReportFailure(nBytes);
    return nullptr;
}

void KHeapMemory::ReleaseRegion(Page *pPage)
{
    // The order matters: pPage is the start of the region, so its header and m_nRegionSize are
    // gone once SystemFree has run.
    UnregisterPage(pPage);
    m_nAllocatedBytes -= pPage->m_nRegionSize;
    SystemFree(pPage);
}

void KHeapMemory::KeepOrReleaseRegion(Page *pPage)
{
    const uint32_t nRegion = pPage->m_nRegionSize;
    if (nRegion > KeptRegionBytes || !m_bKeepRegions)
    {
        ReleaseRegion(pPage);
        return;
    }
    UnregisterPage(pPage);
    m_nAllocatedBytes -= nRegion;
    // The oldest kept regions make room.
    uint32_t nDrop = 0;
    uint32_t nBytes = m_nKeptBytes;
    // Index 0 is the oldest. Regions are dropped until there is a free entry and the new size
    // fits; at the latest that holds when none is left, since nRegion alone is within
    // KeptRegionBytes.
    while (nDrop < m_nKeptCount && (m_nKeptCount - nDrop == KeptRegionCount || nBytes + nRegion > KeptRegionBytes))
    {
        nBytes -= m_nKeptSize[nDrop];
        SystemFree(m_pKept[nDrop++]);
    }
    for (uint32_t i = nDrop; i < m_nKeptCount; ++i)
    {
        m_pKept[i - nDrop] = m_pKept[i];
        m_nKeptSize[i - nDrop] = m_nKeptSize[i];
    }
    m_nKeptCount -= nDrop;
    m_pKept[m_nKeptCount] = pPage;
    m_nKeptSize[m_nKeptCount++] = nRegion;
    m_nKeptBytes = nBytes + nRegion;
}

void *KHeapMemory::TakeKeptRegion(uint32_t nBytes, uint32_t nMost, uint32_t &nRegion)
{
    // Best fit: the smallest kept region from nBytes to nMost, with m_nKeptCount standing for
    // none. With 64, 128 and 80 KB kept, a request for 70 to 90 KB takes the 80 KB one. The
    // entries behind it move down, so the order by age stays.
    uint32_t nBest = m_nKeptCount;
    for (uint32_t i = 0; i < m_nKeptCount; ++i)
        if (m_nKeptSize[i] >= nBytes && m_nKeptSize[i] <= nMost &&
            (nBest == m_nKeptCount || m_nKeptSize[i] < m_nKeptSize[nBest]))
            nBest = i;
    if (nBest == m_nKeptCount)
        return nullptr;
    void *pRegion = m_pKept[nBest];
    nRegion = m_nKeptSize[nBest];
    m_nKeptBytes -= nRegion;
    for (uint32_t i = nBest + 1; i < m_nKeptCount; ++i)
    {
        m_pKept[i - 1] = m_pKept[i];
        m_nKeptSize[i - 1] = m_nKeptSize[i];
    }
    --m_nKeptCount;
    return pRegion;
}

void KHeapMemory::ReleaseKeptRegions()
{
    // TakeRegion comes here with the lock already held, so this relies on the lock being
    // recursive.
    m_lock.Lock();
    for (uint32_t i = 0; i < m_nKeptCount; ++i)
        SystemFree(m_pKept[i]);
    m_nKeptCount = 0;
    m_nKeptBytes = 0;
    m_lock.Unlock();
}

void KHeapMemory::ReleaseKeptRegionsOfAllHeaps()
{
    ::AcquireSRWLockShared(&s_lockHeaps);
    // TryLock is used because the calling thread may hold the lock of its own heap, and two
    // threads short of memory could otherwise wait for each other's heaps. A busy heap is passed
    // over.
    for (KHeapMemory *pHeap = s_pFirstHeap; pHeap != nullptr; pHeap = pHeap->m_pNextHeap)
        if (pHeap->m_lock.TryLock())
        {
            if (pHeap->m_nKeptCount != 0)
                pHeap->ReleaseKeptRegions();
            pHeap->m_lock.Unlock();
        }
    ::ReleaseSRWLockShared(&s_lockHeaps);
}

void KHeapMemory::StopKeepingRegions()
{
    m_lock.Lock();
    // Clearing the flag and emptying the list under one lock leaves no gap in which another
    // thread's free could keep one more region.
    m_bKeepRegions = false;
    ReleaseKeptRegions();
    m_lock.Unlock();
}

bool KHeapMemory::SetUpPage(Page *pPage, uint32_t nRegion, uint8_t bLarge)
{
    // The header is built anew inside the region itself, because a region from the kept list still
    // holds an old page's data. Blocks start PageHeaderSize bytes in, and the space is cut down to
    // a multiple of 8.
    new (pPage) Page;
    pPage->m_nRegionSize = nRegion;
    pPage->m_bLarge = bLarge;
    pPage->Initialize(reinterpret_cast<unsigned char *>(pPage) + PageHeaderSize, (nRegion - PageHeaderSize) & ~7u);
    if (!RegisterPage(pPage))
    {
        SystemFree(pPage);
        return false;
    }
    m_nAllocatedBytes += nRegion;
    if (m_nAllocatedBytes > m_nPeakBytes)
        m_nPeakBytes = m_nAllocatedBytes;
    return true;
}

void *KHeapMemory::AllocateLarge(uint32_t nBytes)
{
    // Rounds up to 16 and adds 64, then goes up to whole system pages: 100000 bytes become 100064
    // and, with 4096-byte pages, a region of 102400. The single block is asked for with nRegion -
    // 64 = 102336 bytes.
    const uint64_t nWanted = (((uint64_t)nBytes + 15) & ~15ull) + 64;
    uint32_t nRegion = RoundUp(nWanted, m_nSystemPageSize);
    // The block's size must fit the 28-bit field of its header; a request
    // beyond that can never be served and is not retried.
    const uint64_t nLimit = (uint64_t)KBlockHeap::blockSizeMask * 8 + 40;
    m_lock.Lock();
    if (nRegion == 0 || nRegion > nLimit)
    {
        ReportFailure(nRegion != 0 ? nRegion : 0xFFFFFFFFu);
        m_lock.Unlock();
        return nullptr;
    }
    uint32_t nKept = 0;
    // A kept region may be up to an eighth larger: for 102400 bytes any up to 115200 will do.
    // nRegion then takes the true size, because the page, the counters and the block are built
    // from it.
    Page *pPage = static_cast<Page *>(TakeKeptRegion(nRegion, nRegion + nRegion / 8, nKept));
    if (pPage != nullptr)
        nRegion = nKept;
    else if ((pPage = static_cast<Page *>(TakeRegion(nRegion, true))) == nullptr)
    {
        m_lock.Unlock();
        return nullptr;
    }
    if (!SetUpPage(pPage, nRegion, 1))
    {
        m_lock.Unlock();
        return nullptr;
    }
    PushFront(m_pLargePages, pPage);
    const int32_t nOffset = pPage->Allocate(nRegion - 64);
    void *pBlock = pPage->PointerFromOffset(nOffset);
    m_lock.Unlock();
    return pBlock;
}

void *KHeapMemory::Allocate(uint32_t nBytes)
{
    if (!IsReady())
        return nullptr;
    // The margin has to leave room for a page's own bookkeeping: the last Allocate below counts on
    // a request that passes this test fitting an empty normal page.
    if (nBytes > m_nPageBlockSize - LargeRequestMargin)
        return AllocateLarge(nBytes);

    m_lock.Lock();
    // The most recently used page comes first, since FreeInPage and new pages go to the front.
    // Every listed page is tried before another one is taken.
    for (Page *pPage = m_pNormalPages; pPage != nullptr; pPage = static_cast<Page *>(pPage->m_pNext))
    {
        const int32_t nOffset = pPage->Allocate(nBytes);
        if (nOffset >= 0)
        {
            void *pBlock = pPage->PointerFromOffset(nOffset);
            m_lock.Unlock();
            return pBlock;
        }
    }

    // The spare page is empty but still registered and counted, so it only has to go back on the
    // list. Without one, a kept region of exactly the normal size or a new one is set up.
    Page *pPage = m_pSparePage;
    if (pPage != nullptr)
        m_pSparePage = nullptr;
    else
    {
        const uint32_t nRegion = RoundUp(m_nPageBlockSize, m_nSystemPageSize);
        uint32_t nKept = 0;
        pPage = static_cast<Page *>(TakeKeptRegion(nRegion, nRegion, nKept));
        if (pPage == nullptr && (pPage = static_cast<Page *>(TakeRegion(nRegion, false))) == nullptr)
        {
            m_lock.Unlock();
            return nullptr;
        }
        if (!SetUpPage(pPage, nRegion, 0))
        {
            m_lock.Unlock();
            return nullptr;
        }
    }
    PushFront(m_pNormalPages, pPage);
    pPage->m_bLarge = 0;
    void *pBlock = pPage->PointerFromOffset(pPage->Allocate(nBytes));
    m_lock.Unlock();
    return pBlock;
}

void KHeapMemory::FreeInPage(Page *pPage, void *pBlock)
{
    m_lock.Lock();
    const int32_t nOffset = pPage->OffsetFromPointer(pBlock);
    // Anything but an in-use block is ignored; the spare page in particular
    // must not be given back twice.
    if (pPage->GetBlockSize(nOffset) == 0)
    {
        m_lock.Unlock();
        return;
    }
    pPage->Free(nOffset);
    if (pPage->IsEmpty())
    {
        if (pPage->m_bLarge)
        {
            RemoveFromList(m_pLargePages, pPage);
            KeepOrReleaseRegion(pPage);
        }
        else
        {
            // The first normal page to run empty becomes the spare and stays registered, so
            // repeated frees and allocations around a page's last block do not go to the system
            // each time. With a spare in place, further empty pages are kept or released.
            RemoveFromList(m_pNormalPages, pPage);
            if (m_pSparePage == nullptr)
                m_pSparePage = pPage;
            else
                KeepOrReleaseRegion(pPage);
        }
    }
    else
    {
        Page *&pHead = pPage->m_bLarge ? m_pLargePages : m_pNormalPages;
        if (pHead != pPage)
        {
            RemoveFromList(pHead, pPage);
            PushFront(pHead, pPage);
        }
    }
    m_lock.Unlock();
}

void KHeapMemory::Free(void *pBlock)
{
    if (pBlock == nullptr)
        return;
    if (Page *pPage = FindPage(pBlock))
        FreeInPage(pPage, pBlock);
}

void *KHeapMemory::ReallocateInPage(Page *pPage, void *pBlock, uint32_t nBytes)
{
    m_lock.Lock();
    const int32_t nOffset = pPage->OffsetFromPointer(pBlock);
    const uint32_t nOldSize = pPage->GetBlockSize(nOffset);
    if (nOldSize == 0)
    {
        m_lock.Unlock();
        return nullptr;
    }
    const int32_t nNewOffset = pPage->Reallocate(nOffset, nBytes);
    if (nNewOffset >= 0)
    {
        void *pResult = pPage->PointerFromOffset(nNewOffset);
        m_lock.Unlock();
        return pResult;
    }
    // The lock is given up here because Allocate takes its own and may wait on a message box. When
    // Allocate returns null the caller still owns the old block, as with realloc.
    m_lock.Unlock();

    // Another page: the old block stays intact until its bytes are copied.
    void *pNew = Allocate(nBytes);
    if (pNew == nullptr)
        return nullptr;
    m_lock.Lock();
    std::memcpy(pNew, pBlock, nOldSize < nBytes ? nOldSize : nBytes);
    FreeInPage(pPage, pBlock);
    m_lock.Unlock();
    return pNew;
}

void *KHeapMemory::Reallocate(void *pBlock, uint32_t nBytes)
{
    if (pBlock == nullptr)
        return Allocate(nBytes);
    Page *pPage = FindPage(pBlock);
    return pPage != nullptr ? ReallocateInPage(pPage, pBlock, nBytes) : nullptr;
}

uint32_t KHeapMemory::GetBlockSize(const void *pBlock)
{
    Page *pPage = FindPage(pBlock);
    if (pPage == nullptr)
        return 0;
    m_lock.Lock();
    const uint32_t nSize = pPage->GetBlockSize(pPage->OffsetFromPointer(pBlock));
    m_lock.Unlock();
    return nSize;
}

// Large pages come first, and both lists share one budget: each page is offered only what
// nMaxBlocks still leaves.
int KHeapMemory::Dump(int nMaxBlocks)
{
    m_lock.Lock();
    int nTraced = 0;
    for (Page *pList : {m_pLargePages, m_pNormalPages})
        for (Page *pPage = pList; pPage != nullptr && nTraced < nMaxBlocks;
             pPage = static_cast<Page *>(pPage->m_pNext))
            nTraced += pPage->KBlockHeap::Dump(nMaxBlocks - nTraced);
    m_lock.Unlock();
    return nTraced;
}

void *KHeapMemory::StubAllocate(size_t nBytes)
{
    KHeapMemory *pHeap = __atomic_load_n(&s_pHeapMemory, __ATOMIC_ACQUIRE);
    if (pHeap == nullptr)
        return std::malloc(nBytes);
    return pHeap->Allocate((uint32_t)nBytes);
}

KHeapMemory *KHeapMemory::FindRetiredOwner(const void *pBlock, Page *&pPage)
{
    // A newly removed heap's entry is written before the count is stored with release, so this
    // acquire load sees it complete. The page found comes back through pPage, which saves the
    // caller a second search.
    const int nRetired = __atomic_load_n(&s_nRetired, __ATOMIC_ACQUIRE);
    for (int i = 0; i < nRetired; ++i)
        if ((pPage = s_pRetired[i]->FindPage(pBlock)) != nullptr)
            return s_pRetired[i];
    return nullptr;
}

void *KHeapMemory::MoveOutOfPage(Page *pPage, void *pBlock, uint32_t nBytes, KHeapMemory *pTarget)
{
    // Called on the heap that owns the block. When no memory is found, the old block stays with
    // its owner and null is returned.
    const uint32_t nOldSize = GetBlockSize(pBlock);
    void *pNew = pTarget != nullptr ? pTarget->Allocate(nBytes) : std::malloc(nBytes);
    if (pNew == nullptr)
        return nullptr;
    std::memcpy(pNew, pBlock, nOldSize < nBytes ? nOldSize : nBytes);
    FreeInPage(pPage, pBlock);
    return pNew;
}

void *KHeapMemory::StubReallocate(void *pBlock, size_t nBytes)
{
    KHeapMemory *pHeap = __atomic_load_n(&s_pHeapMemory, __ATOMIC_ACQUIRE);
    if (pBlock == nullptr)
        return pHeap != nullptr ? pHeap->Allocate((uint32_t)nBytes) : std::malloc(nBytes);
    // The order decides who owns the block: the heap in force, then the removed heaps, and only
    // what neither knows goes to the C runtime, whose realloc must not see a page block. StubFree
    // asks in the same order.
    Page *pPage = pHeap != nullptr ? pHeap->FindPage(pBlock) : nullptr;
    if (pPage != nullptr)
        return pHeap->ReallocateInPage(pPage, pBlock, (uint32_t)nBytes);
    // A block of a removed heap moves to the allocator in force.
    if (KHeapMemory *pOwner = FindRetiredOwner(pBlock, pPage))
        return pOwner->MoveOutOfPage(pPage, pBlock, (uint32_t)nBytes, pHeap);
    // A block of the C runtime from before the installation stays there.
    return std::realloc(pBlock, nBytes);
}

void KHeapMemory::StubFree(void *pBlock)
{
    if (pBlock == nullptr)
        return;
    KHeapMemory *pHeap = __atomic_load_n(&s_pHeapMemory, __ATOMIC_ACQUIRE);
    Page *pPage = pHeap != nullptr ? pHeap->FindPage(pBlock) : nullptr;
    if (pPage != nullptr)
        pHeap->FreeInPage(pPage, pBlock);
    else if (KHeapMemory *pOwner = FindRetiredOwner(pBlock, pPage))
        pOwner->FreeInPage(pPage, pBlock);
    else
        std::free(pBlock);
}

KHeapMemory *GetHeapMemory()
{
    return __atomic_load_n(&s_pHeapMemory, __ATOMIC_ACQUIRE);
}

void InstallHeapMemory()
{
    ::AcquireSRWLockExclusive(&s_lockInstall);
    if (s_pHeapMemory == nullptr)
    {
        // The heap object itself comes from the C runtime: it is what the
        // engine's other allocators may come to stand on.
        void *pMemory = std::malloc(sizeof(KHeapMemory));
        KHeapMemory *pHeap = pMemory != nullptr ? new (pMemory) KHeapMemory : nullptr;
        if (pHeap != nullptr && pHeap->IsReady())
        {
            __atomic_store_n(&s_pHeapMemory, pHeap, __ATOMIC_RELEASE);
            nsl_stub_malloc = &KHeapMemory::StubAllocate;
            nsl_stub_relloc = &KHeapMemory::StubReallocate;
            nsl_stub_free = &KHeapMemory::StubFree;
            // These come after the heap's own stubs, so a pointer exported by the host replaces
            // them one by one; a stub the host does not export keeps the heap.
            ImportExportedStub("nsl_stub_malloc", nsl_stub_malloc);
            ImportExportedStub("nsl_stub_relloc", nsl_stub_relloc);
            ImportExportedStub("nsl_stub_free", nsl_stub_free);
        }
        else
        {
            // The stubs stay on the C runtime, which serves just as well.
            Trace("KSystem::InstallHeapMemory: no memory for the page directory\n");
            if (pHeap != nullptr)
                pHeap->~KHeapMemory();
            std::free(pMemory);
        }
    }
    ::ReleaseSRWLockExclusive(&s_lockInstall);
}

void RemoveHeapMemory()
{
    ::AcquireSRWLockExclusive(&s_lockInstall);
    KHeapMemory *pHeap = s_pHeapMemory;
    if (pHeap != nullptr)
    {
        // Clearing the pointer and the allocation stub first sends new requests to malloc; what
        // the heap still holds are blocks from before.
        __atomic_store_n(&s_pHeapMemory, nullptr, __ATOMIC_RELEASE);
        nsl_stub_malloc = &std::malloc;
        pHeap->StopKeepingRegions();
        // Kept heaps whose last blocks have gone since are deleted now.
        int nKept = 0;
        for (int i = 0; i < s_nRetired; ++i)
        {
            KHeapMemory *pRetired = s_pRetired[i];
            // Empty lists mean that no block is in use. A spare page is on neither list, and the
            // destructor frees it through the table.
            if (pRetired->GetNormalPages() == nullptr && pRetired->GetLargePages() == nullptr)
            {
                pRetired->~KHeapMemory();
                std::free(pRetired);
            }
            else
                s_pRetired[nKept++] = pRetired;
        }
        if (pHeap->GetNormalPages() == nullptr && pHeap->GetLargePages() == nullptr)
        {
            pHeap->~KHeapMemory();
            std::free(pHeap);
        }
        else if (nKept < (int)KHeapMemory::MaxRetiredHeaps)
        {
            // Blocks are still in use (a static object's string, say):
            // giving their pages back would leave them dangling, and the C
            // runtime cannot free them.  The heap stays, for them alone,
            // until they are gone; the stubs send them back to it.
            Trace("KSystem::RemoveHeapMemory: %u bytes of pages still in use are kept\n",
                  (unsigned)pHeap->GetAllocatedBytes());
            s_pRetired[nKept++] = pHeap;
        }
        else
            Trace("KSystem::RemoveHeapMemory: %u bytes of pages still in use are leaked\n",
                  (unsigned)pHeap->GetAllocatedBytes());
        __atomic_store_n(&s_nRetired, nKept, __ATOMIC_RELEASE);
        // The C runtime's own routines again, unless kept heaps still hold
        // blocks.
        nsl_stub_relloc = nKept == 0 ? &std::realloc : &KHeapMemory::StubReallocate;
        nsl_stub_free = nKept == 0 ? &std::free : &KHeapMemory::StubFree;
    }
    ::ReleaseSRWLockExclusive(&s_lockInstall);
}

void AddLowMemoryCallback(KLowMemoryCallback pfnCallback, void *pUserValue)
{
    // Allocated before the lock is taken, so the global lock is held only for the two link steps.
    // New entries go to the front, so callbacks run newest first.
    LowMemoryEntry *pEntry = static_cast<LowMemoryEntry *>(std::malloc(sizeof(LowMemoryEntry)));
    if (pEntry == nullptr)
    {
        Trace("KSystem::AddLowMemoryCallback: no memory for the entry\n");
        return;
    }
    pEntry->m_pfnCallback = pfnCallback;
    pEntry->m_pUserValue = pUserValue;
    LockGlobalCriticalSection();
    pEntry->m_pNext = s_pLowMemoryList;
    s_pLowMemoryList = pEntry;
    UnlockGlobalCriticalSection();
}

void RemoveLowMemoryCallback(KLowMemoryCallback pfnCallback, void *pUserValue)
{
    LockGlobalCriticalSection();
    // The walk holds the address of a link, not an entry, so the head and later entries are
    // unlinked alike. After a removal the same link names the next entry and is tested again; only
    // the else branch advances.
    for (LowMemoryEntry **ppEntry = &s_pLowMemoryList; *ppEntry != nullptr;)
    {
        LowMemoryEntry *pEntry = *ppEntry;
        if (pEntry->m_pfnCallback == pfnCallback || pEntry->m_pUserValue == pUserValue)
        {
            *ppEntry = pEntry->m_pNext;
            std::free(pEntry);
        }
        else
            ppEntry = &pEntry->m_pNext;
    }
    UnlockGlobalCriticalSection();
}

void ClearLowMemoryCallbacks()
{
    LockGlobalCriticalSection();
    // The whole list is detached under the lock and freed outside it; entries added meanwhile
    // start a new list and are not touched.
    LowMemoryEntry *pEntry = s_pLowMemoryList;
    s_pLowMemoryList = nullptr;
    UnlockGlobalCriticalSection();
    while (pEntry != nullptr)
    {
        LowMemoryEntry *pNext = pEntry->m_pNext;
        std::free(pEntry);
        pEntry = pNext;
    }
}

void CallLowMemoryCallbacks()
{
    // The kept regions are memory no one uses: the first to give up.
    KHeapMemory::ReleaseKeptRegionsOfAllHeaps();
    LockGlobalCriticalSection();
    // The callbacks run with the global lock held, and m_pNext is read after each one returns, so
    // an entry must live through its own call.
    for (LowMemoryEntry *pEntry = s_pLowMemoryList; pEntry != nullptr; pEntry = pEntry->m_pNext)
        if (pEntry->m_pfnCallback != nullptr)
            pEntry->m_pfnCallback(pEntry->m_pUserValue, 0);
    UnlockGlobalCriticalSection();
}

} // namespace KSystem
