#include "win32/kovara/ksys_synchronism.h"

#include "base/nsl_debug_output.h"
#include "base/nsl_win32.h"
#include "win32/kovara/ksys_critical_section.h"

#include <cstddef>
#include <winternl.h>

#include <cstdio>
#include <new>

namespace KSystem {

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KSynchronismInterface, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KSynchronism, KSystem::KSynchronismInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KSignalEvent, KSystem::KSynchronism)
NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KSemaphore, KSystem::KSynchronism)
NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KMutex, KSystem::KSynchronism)
NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KSharableMutex, KSystem::KMutex)

namespace {

enum
{
    WaitAcquired = 0,
    WaitFailed = 1,
    WaitTimedOut = 4,
};

uint32_t CurrentThread()
{
    return static_cast<uint32_t>(::GetCurrentThreadId());
}

// A number no other thread of the process ever gets (thread ids are reused
// once a thread ends; these are not), 0 meaning none.
uint32_t s_nLastThreadSerial = 0;
thread_local uint32_t t_nThreadSerial = 0;
// The serial is kept in a Win32 thread slot of its own: reading one is a
// load from the thread's block, where a thread_local variable goes through
// the runtime's locked key look-up, which a nested hold of the owner would
// pay several times.
DWORD s_nSerialSlot = TLS_OUT_OF_INDEXES;
constexpr uint32_t kTlsSlotsOffset = offsetof(TEB, TlsSlots);
static_assert(kTlsSlotsOffset == 0xE10, "the thread block's slot array of a 32-bit thread");

DWORD SerialSlot()
{
    const DWORD nSlot = __atomic_load_n(&s_nSerialSlot, __ATOMIC_ACQUIRE);
    if (nSlot != TLS_OUT_OF_INDEXES)
        return nSlot;
    const DWORD nNew = ::TlsAlloc();
    DWORD nExpected = TLS_OUT_OF_INDEXES;
    if (nNew == TLS_OUT_OF_INDEXES ||
        __atomic_compare_exchange_n(&s_nSerialSlot, &nExpected, nNew, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return nNew;
    // Another thread allocated the slot first.
    ::TlsFree(nNew);
    return nExpected;
}

uint32_t CurrentThreadSerial()
{
    const DWORD nSlot = SerialSlot();
    if (nSlot == TLS_OUT_OF_INDEXES)
    {
        if (t_nThreadSerial == 0)
            t_nThreadSerial = __atomic_add_fetch(&s_nLastThreadSerial, 1, __ATOMIC_RELAXED);
        return t_nThreadSerial;
    }
    // The first 64 slots stand in the thread's own block, which FS points
    // at on this 32-bit target.
    if (nSlot < TLS_MINIMUM_AVAILABLE)
    {
        uint32_t nValue;
        __asm__("movl %%fs:(%1), %0" : "=r"(nValue) : "r"(kTlsSlotsOffset + 4 * nSlot));
        if (nValue != 0)
            return nValue;
    }
    // TlsGetValue and TlsSetValue clear the thread's last error; callers
    // keep theirs.
    const DWORD dwError = ::GetLastError();
    uint32_t nSerial = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(::TlsGetValue(nSlot)));
    if (nSerial == 0)
    {
        nSerial = __atomic_add_fetch(&s_nLastThreadSerial, 1, __ATOMIC_RELAXED);
        ::TlsSetValue(nSlot, reinterpret_cast<void *>(static_cast<uintptr_t>(nSerial)));
    }
    ::SetLastError(dwError);
    return nSerial;
}

// Maps a Win32 wait result to the engine's.  A mutex whose owner thread
// ended without releasing it is handed to the waiter with WAIT_ABANDONED:
// the waiter does own it then, so it counts as acquired; the owner
// bookkeeping of the mutex mends the dead thread's levels (KMutex::OnWaited).
int WaitResult(HANDLE hWait, DWORD dwResult)
{
    switch (dwResult) {
    case WAIT_OBJECT_0:
        return WaitAcquired;
    case WAIT_ABANDONED: {
        char szText[128];
        std::snprintf(szText, sizeof(szText),
                      "KSystem: mutex %p was abandoned by its owner; thread %u takes it over\n",
                      static_cast<void *>(hWait), static_cast<unsigned>(CurrentThread()));
        nslWriteDebugOutput(szText);
        return WaitAcquired;
    }
    case WAIT_TIMEOUT:
        return WaitTimedOut;
    default:
        return WaitFailed;
    }
}

// Time-outs from 2147483647 ms up, and -1, mean without limit; other negative
// values pass their low 32 bits as an unsigned count.
bool IsUnlimited(long long nMilliseconds)
{
    return nMilliseconds == -1 || nMilliseconds >= 2147483647LL;
}

DWORD WaitMilliseconds(long long nMilliseconds)
{
    return static_cast<DWORD>(static_cast<unsigned long long>(nMilliseconds) & 0xFFFFFFFFULL);
}

} // namespace

//
// KSynchronism
//

KSynchronism::KSynchronism() : m_hWait(nullptr), m_nState(0)
{
}

KSynchronism::~KSynchronism()
{
    KSynchronism::Close();
}

int KSynchronism::Wait(long long nMilliseconds)
{
    HANDLE hWait = static_cast<HANDLE>(m_hWait);
    if (hWait == nullptr)
        return WaitFailed;
    DWORD dwResult;
    if (IsUnlimited(nMilliseconds)) {
        // A short first wait catches the common case of an object that is
        // already signalled or becomes so at once.
        dwResult = ::WaitForSingleObject(hWait, 10);
        if (dwResult == WAIT_TIMEOUT)
            dwResult = ::WaitForSingleObject(hWait, INFINITE);
    } else {
        dwResult = ::WaitForSingleObject(hWait, WaitMilliseconds(nMilliseconds));
    }
    const int nResult = WaitResult(hWait, dwResult);
    if (nResult == WaitAcquired)
        OnWaited();
    return nResult;
}

void KSynchronism::OnWaited()
{
}

void KSynchronism::Close()
{
    if (m_hWait != nullptr) {
        ::CloseHandle(static_cast<HANDLE>(m_hWait));
        m_hWait = nullptr;
    }
}

int KSynchronism::GetValue()
{
    return __atomic_load_n(&m_nState, __ATOMIC_RELAXED);
}

//
// KSignalEvent
//

KSignalEvent::KSignalEvent()
{
}

KSignalEvent::~KSignalEvent()
{
}

int KSignalEvent::Create(bool bSignaled)
{
    Close();
    m_hWait = ::CreateEventW(nullptr, TRUE, bSignaled ? TRUE : FALSE, nullptr);
    __atomic_store_n(&m_nState, bSignaled ? 1 : 0, __ATOMIC_RELAXED);
    return m_hWait != nullptr ? 0 : 1;
}

bool KSignalEvent::IsSignaled()
{
    return m_hWait != nullptr && ::WaitForSingleObject(static_cast<HANDLE>(m_hWait), 0) == WAIT_OBJECT_0;
}

int KSignalEvent::GetValue()
{
    return IsSignaled() ? 1 : 0;
}

int KSignalEvent::SetSignal()
{
    __atomic_store_n(&m_nState, 1, __ATOMIC_RELAXED);
    if (m_hWait == nullptr)
        return 0;
    return ::SetEvent(static_cast<HANDLE>(m_hWait));
}

int KSignalEvent::ResetSignal()
{
    __atomic_store_n(&m_nState, 0, __ATOMIC_RELAXED);
    if (m_hWait == nullptr)
        return 0;
    return ::ResetEvent(static_cast<HANDLE>(m_hWait));
}

int KSignalEvent::WaitAlertable(long long nMilliseconds)
{
    HANDLE hWait = static_cast<HANDLE>(m_hWait);
    if (hWait == nullptr)
        return WaitFailed;
    DWORD dwResult;
    if (IsUnlimited(nMilliseconds))
    {
        // As in Wait, a short first wait for an event set at once.
        dwResult = ::WaitForSingleObjectEx(hWait, 10, TRUE);
        if (dwResult == WAIT_TIMEOUT)
            dwResult = ::WaitForSingleObjectEx(hWait, INFINITE, TRUE);
    }
    else
    {
        dwResult = ::WaitForSingleObjectEx(hWait, WaitMilliseconds(nMilliseconds), TRUE);
    }
    if (dwResult == WAIT_IO_COMPLETION)
        return WaitTimedOut;
    const int nResult = WaitResult(hWait, dwResult);
    if (nResult == WaitAcquired)
        OnWaited();
    return nResult;
}

//
// KSemaphore
//

KSemaphore::KSemaphore()
{
}

KSemaphore::~KSemaphore()
{
}

int KSemaphore::Create(int nCount)
{
    Close();
    // The system refuses a maximum below 1; the handle then stays null.
    if (nCount >= 1)
        m_hWait = ::CreateSemaphoreW(nullptr, nCount, nCount, nullptr);
    __atomic_store_n(&m_nState, nCount, __ATOMIC_RELAXED);
    return m_hWait != nullptr ? 0 : 1;
}

int KSemaphore::Release()
{
    if (m_hWait == nullptr)
        return -1;
    LONG nPrevious = 0;
    if (!::ReleaseSemaphore(static_cast<HANDLE>(m_hWait), 1, &nPrevious))
        return -1;
    const int nCount = static_cast<int>(nPrevious) + 1;
    __atomic_store_n(&m_nState, nCount, __ATOMIC_RELAXED);
    return nCount;
}

//
// KMutex
//

KMutex::KMutex() : m_dwOwner(0), m_nCount(0)
{
}

KMutex::~KMutex()
{
}

int KMutex::Create()
{
    Close();
    m_hWait = ::CreateMutexW(nullptr, FALSE, nullptr);
    __atomic_store_n(&m_nState, 1, __ATOMIC_RELAXED);
    __atomic_store_n(&m_dwOwner, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&m_nCount, 0, __ATOMIC_RELAXED);
    return m_hWait != nullptr ? 0 : 1;
}

void KMutex::OnWaited()
{
    const uint32_t dwSelf = CurrentThread();
    // The caller owns the Win32 mutex now.  When the record names another
    // thread, that thread gave the mutex up completely (count 0) or ended
    // while holding it (abandoned): either way none of its levels remain.
    if (__atomic_load_n(&m_dwOwner, __ATOMIC_RELAXED) != dwSelf)
        __atomic_store_n(&m_nCount, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&m_dwOwner, dwSelf, __ATOMIC_RELAXED);
    __atomic_add_fetch(&m_nCount, 1, __ATOMIC_ACQ_REL);
    __atomic_store_n(&m_nState, 0, __ATOMIC_RELAXED);
}

int KMutex::Release()
{
    // A thread that is not the recorded owner cannot hold the mutex (the
    // record is written after every acquisition), so it changes nothing.
    if (m_hWait == nullptr || __atomic_load_n(&m_dwOwner, __ATOMIC_RELAXED) != CurrentThread())
        return 1;
    const int32_t nOld = __atomic_fetch_sub(&m_nCount, 1, __ATOMIC_ACQ_REL);
    const int32_t nOldState = __atomic_load_n(&m_nState, __ATOMIC_RELAXED);
    if (nOld == 1)
        __atomic_store_n(&m_nState, 1, __ATOMIC_RELAXED);
    if (!::ReleaseMutex(static_cast<HANDLE>(m_hWait))) {
        __atomic_add_fetch(&m_nCount, 1, __ATOMIC_ACQ_REL);
        __atomic_store_n(&m_nState, nOldState, __ATOMIC_RELAXED);
        return 1;
    }
    return 0;
}

int KMutex::GetLockCount()
{
    HANDLE hWait = static_cast<HANDLE>(m_hWait);
    if (hWait == nullptr || __atomic_load_n(&m_dwOwner, __ATOMIC_RELAXED) != CurrentThread())
        return 0;
    // Only the real owner re-enters at once; the record alone may be stale.
    const DWORD dwResult = ::WaitForSingleObject(hWait, 0);
    if (dwResult == WAIT_OBJECT_0) {
        const int nCount = __atomic_load_n(&m_nCount, __ATOMIC_ACQUIRE);
        ::ReleaseMutex(hWait);
        return nCount;
    }
    if (dwResult == WAIT_ABANDONED) {
        // The probe took over a mutex left by a dead thread, so the caller
        // held nothing; give back what the probe took.
        ::ReleaseMutex(hWait);
    }
    return 0;
}

int KMutex::Lock(long long nMilliseconds)
{
    return Wait(nMilliseconds);
}

int KMutex::Unlock()
{
    return Release();
}

//
// KSharableMutex
//

KSharableMutex::KSharableMutex() : m_nShared(0), m_nHolder(0)
{
    for (SHARE_ENTRY &entry : m_share) {
        entry.m_dwThread = 0;
        entry.m_nCount = 0;
    }
}

KSharableMutex::~KSharableMutex()
{
}

// The table helpers run under g_csmutexGlobal.
int KSharableMutex::FindEntry(uint32_t dwThread) const
{
    for (uint32_t i = 0; i < m_nShared; ++i) {
        if (m_share[i].m_dwThread == dwThread)
            return static_cast<int>(i);
    }
    return -1;
}

void KSharableMutex::RemoveEntry(int nIndex)
{
    for (uint32_t i = static_cast<uint32_t>(nIndex); i + 1 < m_nShared; ++i)
        m_share[i] = m_share[i + 1];
    m_nShared -= 1;
    m_share[m_nShared].m_dwThread = 0;
    m_share[m_nShared].m_nCount = 0;
}

void KSharableMutex::InsertOwnerEntry(uint32_t dwThread)
{
    if (m_nShared >= MaxShared)
        return;
    for (uint32_t i = m_nShared; i > 0; --i)
        m_share[i] = m_share[i - 1];
    m_share[0].m_dwThread = dwThread;
    m_share[0].m_nCount = 1;
    m_nShared += 1;
}

bool KSharableMutex::HoldsHandle() const
{
    return __atomic_load_n(&m_nHolder, __ATOMIC_RELAXED) == CurrentThreadSerial();
}

int KSharableMutex::AcquireHandle(unsigned long dwMilliseconds)
{
    // The Win32 mutex is held once, at the outermost level; the levels
    // inside it are counted here only.
    if (HoldsHandle())
    {
        OnWaited();
        return WaitAcquired;
    }
    HANDLE hWait = static_cast<HANDLE>(m_hWait);
    if (hWait == nullptr)
        return WaitFailed;
    const int nResult = WaitResult(hWait, ::WaitForSingleObject(hWait, dwMilliseconds));
    if (nResult == WaitAcquired)
        OnWaited();
    return nResult;
}

int KSharableMutex::ReleaseLevel()
{
    // Only the real holder gives a level back: a recorded owner that does
    // not hold the handle changes nothing.
    if (m_hWait == nullptr || __atomic_load_n(&m_dwOwner, __ATOMIC_RELAXED) != CurrentThread() || !HoldsHandle())
        return 1;
    const int32_t nOld = __atomic_fetch_sub(&m_nCount, 1, __ATOMIC_ACQ_REL);
    if (nOld > 1)
        return 0;
    const int32_t nOldState = __atomic_load_n(&m_nState, __ATOMIC_RELAXED);
    __atomic_store_n(&m_nState, 1, __ATOMIC_RELAXED);
    __atomic_store_n(&m_nHolder, 0u, __ATOMIC_RELAXED);
    if (!::ReleaseMutex(static_cast<HANDLE>(m_hWait)))
    {
        __atomic_store_n(&m_nHolder, CurrentThreadSerial(), __ATOMIC_RELAXED);
        __atomic_add_fetch(&m_nCount, 1, __ATOMIC_ACQ_REL);
        __atomic_store_n(&m_nState, nOldState, __ATOMIC_RELAXED);
        return 1;
    }
    return 0;
}

bool KSharableMutex::IsOwnerEntryHolder(uint32_t dwSelf) const
{
    // While the caller holds the Win32 mutex and entry 0 is its own, no other
    // thread writes entry 0 nor the level count: others append or remove
    // entries behind it, and only a thread that takes the Win32 mutex inserts
    // before it or resets the count.  The owner's nested levels may then be
    // counted without the table lock and without locked instructions.
    return m_hWait != nullptr && __atomic_load_n(&m_dwOwner, __ATOMIC_RELAXED) == dwSelf &&
           __atomic_load_n(&m_nShared, __ATOMIC_ACQUIRE) > 0 &&
           __atomic_load_n(&m_share[0].m_dwThread, __ATOMIC_RELAXED) == dwSelf && HoldsHandle();
}

int KSharableMutex::Wait(long long nMilliseconds)
{
    if (IsOwnerEntryHolder(CurrentThread()))
    {
        // A nested hold by the owner: the levels OnWaited would count.
        __atomic_store_n(&m_nCount, __atomic_load_n(&m_nCount, __ATOMIC_RELAXED) + 1, __ATOMIC_RELEASE);
        __atomic_store_n(&m_nState, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&m_share[0].m_nCount, __atomic_load_n(&m_share[0].m_nCount, __ATOMIC_RELAXED) + 1,
                         __ATOMIC_RELAXED);
        return WaitAcquired;
    }
    if (m_hWait != nullptr && AcquireHandle(0) == WaitAcquired)
        return WaitAcquired;
    // A thread let in by the owner passes without the Win32 mutex.
    const uint32_t dwSelf = CurrentThread();
    LockGlobalCriticalSection();
    const int nIndex = FindEntry(dwSelf);
    if (nIndex >= 0) {
        m_share[nIndex].m_nCount += 1;
        UnlockGlobalCriticalSection();
        return WaitAcquired;
    }
    UnlockGlobalCriticalSection();
    // The table lock is never held across a blocking wait.
    return KSynchronism::Wait(nMilliseconds);
}

void KSharableMutex::OnWaited()
{
    const uint32_t dwSelf = CurrentThread();
    const uint32_t dwPreviousOwner = __atomic_load_n(&m_dwOwner, __ATOMIC_RELAXED);
    const int32_t nPreviousCount = __atomic_load_n(&m_nCount, __ATOMIC_ACQUIRE);
    // Fresh: the caller did not hold the Win32 mutex before this wait.
    const bool bFresh = dwPreviousOwner != dwSelf || nPreviousCount <= 0;
    // Abandoned: the previous owner ended while holding it.
    const bool bAbandoned = dwPreviousOwner != dwSelf && nPreviousCount > 0;
    KMutex::OnWaited();
    __atomic_store_n(&m_nHolder, CurrentThreadSerial(), __ATOMIC_RELAXED);

    LockGlobalCriticalSection();
    if (bAbandoned && m_nShared > 0 && m_share[0].m_dwThread == dwPreviousOwner)
        RemoveEntry(0);
    if (m_nShared == 0) {
        m_share[0].m_dwThread = dwSelf;
        m_share[0].m_nCount = 1;
        m_nShared = 1;
    } else if (m_share[0].m_dwThread == dwSelf) {
        m_share[0].m_nCount += 1;
    } else if (bFresh) {
        // The caller owns the Win32 mutex while the table still holds threads
        // let in earlier: the owner's entry is always entry 0.
        InsertOwnerEntry(dwSelf);
    }
    UnlockGlobalCriticalSection();
}

int KSharableMutex::Release()
{
    if (__atomic_load_n(&m_nShared, __ATOMIC_RELAXED) == 0)
        return 1;
    const uint32_t dwSelf = CurrentThread();
    // The owner giving back an inner level keeps its entry and the Win32
    // mutex: no table lock.
    if (IsOwnerEntryHolder(dwSelf))
    {
        const int32_t nEntry = __atomic_load_n(&m_share[0].m_nCount, __ATOMIC_RELAXED);
        const int32_t nLevels = __atomic_load_n(&m_nCount, __ATOMIC_RELAXED);
        if (nEntry > 1 && nLevels > 1)
        {
            __atomic_store_n(&m_share[0].m_nCount, nEntry - 1, __ATOMIC_RELAXED);
            __atomic_store_n(&m_nCount, nLevels - 1, __ATOMIC_RELEASE);
            return 0;
        }
    }
    LockGlobalCriticalSection();
    const int nIndex = FindEntry(dwSelf);
    if (nIndex < 0) {
        UnlockGlobalCriticalSection();
        return 1;
    }
    m_share[nIndex].m_nCount -= 1;
    if (m_share[nIndex].m_nCount <= 0)
        RemoveEntry(nIndex);
    UnlockGlobalCriticalSection();
    // Only the owner's entry stands for holds of the Win32 mutex.
    if (nIndex == 0)
        return ReleaseLevel();
    return 0;
}

int KSharableMutex::ShareLock()
{
    if (m_hWait == nullptr)
        return 1;
    const int nResult = AcquireHandle(0);
    if (nResult == WaitAcquired) {
        // Nobody owned it (or the caller did): the caller now does.
        return 0;
    }
    if (nResult != WaitTimedOut)
        return 1;
    const uint32_t dwSelf = CurrentThread();
    LockGlobalCriticalSection();
    const int nIndex = FindEntry(dwSelf);
    if (nIndex >= 0) {
        m_share[nIndex].m_nCount += 1;
    } else if (m_nShared >= MaxShared) {
        UnlockGlobalCriticalSection();
        return 1;
    } else {
        m_share[m_nShared].m_dwThread = dwSelf;
        m_share[m_nShared].m_nCount = 1;
        m_nShared += 1;
    }
    UnlockGlobalCriticalSection();
    return 0;
}

int KSharableMutex::ReleaseShare()
{
    return Release();
}

int KSharableMutex::GetLockCount()
{
    const uint32_t dwSelf = CurrentThread();
    LockGlobalCriticalSection();
    const int nIndex = FindEntry(dwSelf);
    const int nCount = nIndex >= 0 ? m_share[nIndex].m_nCount : 0;
    UnlockGlobalCriticalSection();
    return nCount;
}

int KSharableMutex::ReleaseAll()
{
    HANDLE hWait = static_cast<HANDLE>(m_hWait);
    const uint32_t dwSelf = CurrentThread();
    // The proof: the caller holds the handle (the record alone may be stale).
    if (hWait == nullptr || __atomic_load_n(&m_dwOwner, __ATOMIC_RELAXED) != dwSelf || !HoldsHandle())
        return 0;
    // Without its entry the table would still name the caller as the owner,
    // and a thread taking the mutex meanwhile would get no entry of its own.
    LockGlobalCriticalSection();
    if (m_nShared > 0 && m_share[0].m_dwThread == dwSelf)
        RemoveEntry(0);
    UnlockGlobalCriticalSection();
    // Every recorded level goes; the Win32 mutex itself is held once.
    const int nReleased = __atomic_exchange_n(&m_nCount, 0, __ATOMIC_ACQ_REL);
    __atomic_store_n(&m_nHolder, 0u, __ATOMIC_RELAXED);
    if (!::ReleaseMutex(hWait))
    {
        __atomic_store_n(&m_nHolder, CurrentThreadSerial(), __ATOMIC_RELAXED);
        __atomic_store_n(&m_nCount, nReleased, __ATOMIC_RELEASE);
        return 0;
    }
    return nReleased;
}

int KSharableMutex::ReleaseAllIfSole()
{
    const uint32_t dwSelf = CurrentThread();
    int nReleased = 0;
    LockGlobalCriticalSection();
    if (m_nShared == 1) {
        if (m_share[0].m_dwThread == dwSelf)
            RemoveEntry(0);
        // ReleaseAll polls with a zero time-out only, so the table lock may
        // stay held around it.
        nReleased = ReleaseAll();
    }
    UnlockGlobalCriticalSection();
    return nReleased;
}

int KSharableMutex::Relock(int nCount)
{
    for (int i = 0; i < nCount; ++i) {
        if (AcquireHandle(INFINITE) != WaitAcquired)
            return 1;
    }
    return 0;
}

//
// Allocation on the engine heap
//

KSignalEvent *NewSignalEvent(bool bSignaled)
{
    KSignalEvent *pEvent = new KSignalEvent;
    if (pEvent != nullptr && pEvent->Create(bSignaled) != 0) {
        delete pEvent;
        pEvent = nullptr;
    }
    return pEvent;
}

KSemaphore *NewSemaphore(int nCount)
{
    KSemaphore *pSemaphore = new KSemaphore;
    if (pSemaphore != nullptr && pSemaphore->Create(nCount) != 0) {
        delete pSemaphore;
        pSemaphore = nullptr;
    }
    return pSemaphore;
}

KMutex *NewMutex()
{
    return new KMutex;
}

//
// The engine-wide sharable mutex
//

KSharableMutex *g_mutexGlobal = nullptr;

namespace {

// Storage of its own, so that the mutex outlasts every engine heap.
alignas(KSharableMutex) unsigned char s_globalMutexStorage[sizeof(KSharableMutex)];
// 0 not built, 1 being built by one thread, 2 built.
int s_globalMutexState = 0;

} // namespace

KSharableMutex *CreateGlobalMutex()
{
    for (;;) {
        KSharableMutex *pMutex = __atomic_load_n(&g_mutexGlobal, __ATOMIC_ACQUIRE);
        if (pMutex != nullptr)
            return pMutex;
        int nExpected = 0;
        if (__atomic_compare_exchange_n(&s_globalMutexState, &nExpected, 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            pMutex = new (static_cast<void *>(s_globalMutexStorage)) KSharableMutex;
            // A failed creation leaves a mutex without handle whose waits
            // report failure, as for any uncreated mutex.
            pMutex->Create();
            __atomic_store_n(&g_mutexGlobal, pMutex, __ATOMIC_RELEASE);
            __atomic_store_n(&s_globalMutexState, 2, __ATOMIC_RELEASE);
            return pMutex;
        }
        // Another thread is constructing it; that takes a moment only.
        ::Sleep(0);
    }
}

void DeleteGlobalMutex()
{
    KSharableMutex *pMutex = __atomic_exchange_n(&g_mutexGlobal, nullptr, __ATOMIC_ACQ_REL);
    if (pMutex == nullptr)
        return;
    if (static_cast<void *>(pMutex) == static_cast<void *>(s_globalMutexStorage)) {
        pMutex->~KSharableMutex();
        __atomic_store_n(&s_globalMutexState, 0, __ATOMIC_RELEASE);
    } else {
        // Someone installed a mutex of their own from the engine heap.
        delete pMutex;
    }
}

int LockGlobalMutex(long long nMilliseconds)
{
    return CreateGlobalMutex()->Wait(nMilliseconds);
}

int UnlockGlobalMutex()
{
    KSharableMutex *pMutex = __atomic_load_n(&g_mutexGlobal, __ATOMIC_ACQUIRE);
    return pMutex != nullptr ? pMutex->Release() : 1;
}

int UnlockGlobalMutexAll()
{
    KSharableMutex *pMutex = __atomic_load_n(&g_mutexGlobal, __ATOMIC_ACQUIRE);
    return pMutex != nullptr ? pMutex->ReleaseAllIfSole() : 0;
}

int RelockGlobalMutex(int nCount)
{
    return CreateGlobalMutex()->Relock(nCount);
}

int GetGlobalMutexLockCount()
{
    KSharableMutex *pMutex = __atomic_load_n(&g_mutexGlobal, __ATOMIC_ACQUIRE);
    return pMutex != nullptr ? pMutex->GetLockCount() : 0;
}

} // namespace KSystem
