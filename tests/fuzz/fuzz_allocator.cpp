/*
 * Wraps the C runtime heap so that blocks made between BeginInput and EndInput can be checked and
 * counted. Allocate lays out a header, the caller's bytes and a guard, and links the block into a
 * circular list while counting is on. Release finds the header just below the pointer, checks the
 * guard, unlinks a listed block, then spoils and frees it. The list, byte total, cap and report
 * are shared by all threads and changed under one spin lock; EndInput empties the list for the
 * next input.
 */
#include "fuzz_allocator.h"

#include "base/nsl_heap.h"
#include "base/nsl_win32.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Fuzz {

namespace {

// 16 bytes, so blocks keep the C runtime's alignment.
struct BlockHeader
{
    BlockHeader *pPrev;
    BlockHeader *pNext;
    // The caller's size, without header or guard; GuardIntact uses it to find the guard.
    uint32_t nSize;
    uint32_t nMagic;
};

constexpr uint32_t kMagic = 0x5A17B10Cu;
// Marks a block that is in g_list, so Release knows whether to unlink it.
constexpr uint32_t kListedMagic = 0x5A17B10Du;
constexpr size_t kGuardBytes = 8;
constexpr uint8_t kGuard = 0xFD;
constexpr uint8_t kFresh = 0xCD;
constexpr uint8_t kFreed = 0xDD;

// A spin lock: zero-initialised, so it works before any constructor runs
// (operator new is called by the C++ runtime's own start-up).
// It holds the owner's thread id (0 when free).
std::atomic<DWORD> g_lock{0};
// Not recursive: a thread that takes it twice spins for ever, so Allocate closes its first scope
// before locking again.
struct Lock
{
    Lock()
    {
        const DWORD nSelf = ::GetCurrentThreadId();
        DWORD nFree = 0;
        while (!g_lock.compare_exchange_weak(nFree, nSelf, std::memory_order_acquire)) {
            // A failed exchange stores the owner's id in nFree; without the reset, the next try
            // would match that id and take a held lock.
            nFree = 0;
            ::Sleep(0);
        }
    }
    ~Lock() { g_lock.store(0, std::memory_order_release); }
};

bool g_bCounting = false;
size_t g_nCap = 0;
size_t g_nListedBytes = 0;
// The list head points at itself when empty, so linking and unlinking need no null checks.
BlockHeader g_list = {&g_list, &g_list, 0, 0};
Allocator::Report g_report;

bool GuardIntact(const BlockHeader *p)
{
    const uint8_t *pGuard = reinterpret_cast<const uint8_t *>(p + 1) + p->nSize;
    for (size_t i = 0; i < kGuardBytes; ++i)
        if (pGuard[i] != kGuard)
            return false;
    return true;
}

// The caller holds the lock, and p must be listed, or the byte total goes wrong.
void Unlink(BlockHeader *p)
{
    p->pPrev->pNext = p->pNext;
    p->pNext->pPrev = p->pPrev;
    p->pPrev = p->pNext = nullptr;
    g_nListedBytes -= p->nSize;
}

} // namespace

bool Allocator::IsBusy()
{
    return g_lock.load() != 0;
}

void Allocator::ReleaseAbandonedLock()
{
    DWORD nSelf = ::GetCurrentThreadId();
    // Succeeds only if the lock holds this thread's id, so another thread's lock stays held.
    g_lock.compare_exchange_strong(nSelf, 0);
}

void Allocator::Install()
{
    nsl_stub_malloc = &Allocate;
    nsl_stub_relloc = &Reallocate;
    nsl_stub_free = &Release;
}

void Allocator::BeginInput(size_t nCap)
{
    Lock lock;
    g_report = Report();
    g_nCap = nCap;
    g_bCounting = true;
}

Allocator::Report Allocator::EndInput()
{
    Lock lock;
    g_bCounting = false;
    Report report = g_report;
    while (g_list.pNext != &g_list) {
        BlockHeader *p = g_list.pNext;
        ++report.nLeaks;
        report.nLeakedBytes += p->nSize;
        if (!GuardIntact(p))
            ++report.nDamaged;
        Unlink(p);
        // No longer listed, so a later Release frees it without touching the list.
        p->nMagic = kMagic;
    }
    g_nListedBytes = 0;
    return report;
}

void *Allocator::Allocate(size_t nSize)
{
    {
        Lock lock;
        // With a cap of 1000 and 900 bytes listed, 100 more pass and 101 are refused. The first
        // test catches a huge size even where the sum would wrap.
        if (g_bCounting && (nSize > g_nCap || g_nListedBytes + nSize > g_nCap)) {
            ++g_report.nRefused;
            if (nSize > g_report.nLargestRefused)
                g_report.nLargestRefused = nSize;
            return nullptr;
        }
    }
    // Keeps the total within 0x7FFFFFFF and the size within nSize's 32 bits; a refusal here is not
    // counted in the report.
    if (nSize > 0x7FFFFFFFu - sizeof(BlockHeader) - kGuardBytes)
        return nullptr;
    BlockHeader *p = static_cast<BlockHeader *>(std::malloc(sizeof(BlockHeader) + nSize + kGuardBytes));
    if (p == nullptr)
        return nullptr;
    p->nSize = static_cast<uint32_t>(nSize);
    std::memset(p + 1, kFresh, nSize);
    std::memset(reinterpret_cast<uint8_t *>(p + 1) + nSize, kGuard, kGuardBytes);
    Lock lock;
    if (g_bCounting) {
        p->nMagic = kListedMagic;
        p->pNext = &g_list;
        p->pPrev = g_list.pPrev;
        g_list.pPrev->pNext = p;
        g_list.pPrev = p;
        g_nListedBytes += nSize;
    } else {
        p->nMagic = kMagic;
        p->pPrev = p->pNext = nullptr;
    }
    return p + 1;
}

void *Allocator::Reallocate(void *pBlock, size_t nSize)
{
    if (pBlock == nullptr)
        return Allocate(nSize);
    // Always moves, and spoils the old block, so that code that keeps using
    // a buffer it has just grown fails every time.
    const BlockHeader *pOld = static_cast<const BlockHeader *>(pBlock) - 1;
    if (pOld->nMagic != kMagic && pOld->nMagic != kListedMagic)
        return std::realloc(pBlock, nSize); // made by the C runtime before Install
    // Old and new blocks exist together, so under a cap of 1000 a listed block of 600 cannot grow
    // to 700. On failure the old block stays valid.
    void *pNew = Allocate(nSize);
    if (pNew == nullptr)
        return nullptr;
    std::memcpy(pNew, pBlock, pOld->nSize < nSize ? pOld->nSize : nSize);
    Release(pBlock);
    return pNew;
}

void Allocator::Release(void *pBlock)
{
    if (pBlock == nullptr)
        return;
    BlockHeader *p = static_cast<BlockHeader *>(pBlock) - 1;
    {
        Lock lock;
        if (p->nMagic != kMagic && p->nMagic != kListedMagic) {
            // While an input runs, a damaged header: the block is kept, not
            // freed.  Otherwise a block the C runtime made before Install.
            if (g_bCounting) {
                ++g_report.nDamaged;
                return;
            }
            std::free(pBlock);
            return;
        }
        if (!GuardIntact(p) && g_bCounting)
            ++g_report.nDamaged;
        // Decided by the block's own mark, not by g_bCounting: a block made before the input may
        // be released during it.
        if (p->nMagic == kListedMagic)
            Unlink(p);
        p->nMagic = 0;
    }
    std::memset(pBlock, kFreed, p->nSize);
    std::free(p);
}

} // namespace Fuzz

// Every C++ allocation of the process.
void *operator new(size_t nSize)
{
    void *p = Fuzz::Allocator::Allocate(nSize);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
void *operator new[](size_t nSize)
{
    return ::operator new(nSize);
}
void *operator new(size_t nSize, const std::nothrow_t &) noexcept
{
    // A refused request comes back as null here, where the plain form throws std::bad_alloc.
    return Fuzz::Allocator::Allocate(nSize);
}
void *operator new[](size_t nSize, const std::nothrow_t &) noexcept
{
    return Fuzz::Allocator::Allocate(nSize);
}
void operator delete(void *p) noexcept
{
    Fuzz::Allocator::Release(p);
}
void operator delete[](void *p) noexcept
{
    Fuzz::Allocator::Release(p);
}
void operator delete(void *p, size_t) noexcept
{
    Fuzz::Allocator::Release(p);
}
void operator delete[](void *p, size_t) noexcept
{
    Fuzz::Allocator::Release(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept
{
    Fuzz::Allocator::Release(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept
{
    Fuzz::Allocator::Release(p);
}
