// The Windows half of the processor and the VM: start-up of the processor's
// locks and events, the global lock that stops every running context, the
// VM lock and the platform services of nxs_platform.h.
#include "base/nsl_win32.h"
#include "base/nsl_word_wait.h"
#include "common/kovaragl/kgl_startup.h"
#include "common/qvxxs/nxs_platform.h"
#include "common/qvxxs/nxs_processor.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_message_box.h"
#include "win32/kovara/ksys_platform.h"
#include "win32/kovara/ksys_startup.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovara/ksys_thread.h"

#include <new>

#include <cstring>

namespace NXSKovara2Processor {

void Initialize()
{
    KSystem::Initialize();
    if (mutexGlobalAtomic == nullptr)
        mutexGlobalAtomic = new KSystem::KCriticalSection;
    if (mutexQuickLock == nullptr)
        mutexQuickLock = new KSystem::KCriticalSection;
    if (signalLeave == nullptr)
        signalLeave = KSystem::NewSignalEvent(false);
    if (signalUnlocked == nullptr)
        signalUnlocked = KSystem::NewSignalEvent(false);
    // The intrinsics sorted by name (selection sort), so that lookup can
    // bisect.
    uint32_t nCount = 0;
    while (entrySysCall[nCount].pszName != nullptr)
        ++nCount;
    for (uint32_t i = 0; i + 1 < nCount; ++i)
    {
        uint32_t nLeast = i;
        for (uint32_t j = i + 1; j < nCount; ++j)
            if (strcmp(entrySysCall[j].pszName, entrySysCall[nLeast].pszName) < 0)
                nLeast = j;
        if (nLeast != i)
        {
            const SYSCALL_ENTRY entry = entrySysCall[i];
            entrySysCall[i] = entrySysCall[nLeast];
            entrySysCall[nLeast] = entry;
        }
    }
    countSysCall = nCount;
}

void Close()
{
    delete mutexGlobalAtomic;
    mutexGlobalAtomic = nullptr;
    delete mutexQuickLock;
    mutexQuickLock = nullptr;
    delete signalLeave;
    signalLeave = nullptr;
    delete signalUnlocked;
    signalUnlocked = nullptr;
}

void InstallStartupHook()
{
    static const KovaraGL::KGLStartupHook s_hook = {&Initialize, &Close};
    KovaraGL::SetStartupHook(KovaraGL::startupProcessor, &s_hook);
}

void LockGlobal()
{
    if (signalUnlocked != nullptr)
        signalUnlocked->ResetSignal();
    __atomic_fetch_or(&maskGlobalInterrupt, interruptGlobalLock, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(&countRuningContext, __ATOMIC_SEQ_CST) != 0)
    {
        if (signalLeave == nullptr)
            ::Sleep(1);
        else if (signalLeave->Wait(10) == 0)
            signalLeave->ResetSignal();
        if (signalUnlocked != nullptr)
            signalUnlocked->ResetSignal();
        __atomic_fetch_or(&maskGlobalInterrupt, interruptGlobalLock, __ATOMIC_SEQ_CST);
    }
    __atomic_add_fetch(&countAssertLocked, 1, __ATOMIC_SEQ_CST);
    NotePreparedStateChange();
}

void UnlockGlobal()
{
    NotePreparedStateChange();
    if (__atomic_sub_fetch(&countAssertLocked, 1, __ATOMIC_SEQ_CST) == 0)
    {
        __atomic_fetch_and(&maskGlobalInterrupt, ~static_cast<uint32_t>(interruptGlobalLock), __ATOMIC_SEQ_CST);
        if (signalUnlocked != nullptr)
            signalUnlocked->SetSignal();
    }
}

namespace Platform {

void SignalLeave()
{
    if (signalLeave != nullptr)
        signalLeave->SetSignal();
}

void LockEngine()
{
    KSystem::LockGlobalCriticalSection();
}

void UnlockEngine()
{
    KSystem::UnlockGlobalCriticalSection();
}

void LockGlobalMutex()
{
    KSystem::LockGlobalMutex(-1);
}

void UnlockGlobalMutex()
{
    KSystem::UnlockGlobalMutex();
}

KSystem::KSynchronismInterface *GetUnlockedSignal()
{
    return signalUnlocked;
}

int WaitOn(KSystem::KSynchronismInterface *pWaitable, uint32_t nMilliseconds)
{
    return pWaitable != nullptr ? pWaitable->Wait(nMilliseconds) : 1;
}

void Sleep(uint32_t nMilliseconds)
{
    KSystem::Sleep(nMilliseconds);
}

void *GetProgramExport(const wchar_t *pwszName)
{
    return KSystem::GetOwnProcAddress(pwszName);
}

void ShowReportBox(const wchar_t *pwszText, const wchar_t *pwszCaption)
{
    KSystem::ShowSystemMessageBox(pwszText, pwszCaption, KSystem::boxOK, KSystem::GetFirstWindowHandle());
}

void *NewObjectLock()
{
    return new KSystem::KCriticalSection; // null when memory ran out
}

void DeleteObjectLock(void *pLock)
{
    delete static_cast<KSystem::KCriticalSection *>(pLock);
}

void HoldObjectLock(void *pLock)
{
    if (pLock != nullptr)
        static_cast<KSystem::KCriticalSection *>(pLock)->Lock();
}

void ReleaseObjectLock(void *pLock)
{
    if (pLock != nullptr)
        static_cast<KSystem::KCriticalSection *>(pLock)->Unlock();
}

KSystem::KSynchronismInterface *NewSignal()
{
    return KSystem::NewSignalEvent(false);
}

void SetSignal(KSystem::KSynchronismInterface *pSignal, bool bSignaled)
{
    KSystem::KSignalEvent *pEvent = static_cast<KSystem::KSignalEvent *>(pSignal);
    if (pEvent == nullptr)
        return;
    if (bSignaled)
        pEvent->SetSignal();
    else
        pEvent->ResetSignal();
}

void DeleteSignal(KSystem::KSynchronismInterface *pSignal)
{
    delete static_cast<KSystem::KSignalEvent *>(pSignal);
}

namespace {

// A system-library thread with the procedure it runs.
struct HostThread
{
    HostThread(void (*pfnRoutine)(void *), void *pArgument) : procedure(pfnRoutine, pArgument) {}
    KSystem::KThread thread;
    KSystem::KProcedureCaller procedure;
};

} // namespace

void *NewHostThread(void (*pfnRoutine)(void *), void *pArgument)
{
    return new (std::nothrow) HostThread(pfnRoutine, pArgument);
}

void DeleteHostThread(void *pThread)
{
    delete static_cast<HostThread *>(pThread);
}

int BeginHostThread(void *pThread)
{
    HostThread *pHost = static_cast<HostThread *>(pThread);
    return pHost != nullptr && pHost->thread.Begin(&pHost->procedure) == 0 ? 0 : 1;
}

KSystem::KSynchronismInterface *GetHostThreadWaitable(void *pThread)
{
    return pThread != nullptr ? &static_cast<HostThread *>(pThread)->thread : nullptr;
}

bool IsHostThreadRunning(void *pThread)
{
    return pThread != nullptr && static_cast<HostThread *>(pThread)->thread.IsRunning();
}

bool IsCurrentHostThread(void *pThread)
{
    return pThread != nullptr && static_cast<HostThread *>(pThread)->thread.IsCurrentThread();
}

} // namespace Platform

} // namespace NXSKovara2Processor

namespace NXSKovara2 {

namespace {

// The VM lock.  Compiled code takes it twice for each structure element it
// reaches (the bind of the element's pointer and its release), so its cost
// is that of a field store: taken and left free, it is one locked exchange
// each way on a word of its own, the blocked threads waiting on that word
// through the system's address waits.  Recursive, recording its owner; a
// leave by a thread that does not hold it does nothing, as with the
// critical section.  Where the system has no address waits (asked once, at
// the VM's creation) it is the critical section it derives from.
class VMSection : public KSystem::KCriticalSection
{
public:
    VMSection() : m_bWords(nslCanWaitOnWord()), m_nState(stateFree), m_dwOwner(0), m_nDepth(0) {}

    void Enter()
    {
        if (!m_bWords)
        {
            Lock();
            return;
        }
        const uint32_t dwThread = ::GetCurrentThreadId();
        // Only this thread ever writes its own id here.
        if (__atomic_load_n(&m_dwOwner, __ATOMIC_RELAXED) == dwThread)
        {
            ++m_nDepth;
            return;
        }
        int32_t nSeen = stateFree;
        if (!__atomic_compare_exchange_n(&m_nState, &nSeen, stateHeld, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        {
            // Taken: mark it as waited for, then wait until a leave frees
            // it.  A thread that takes it after a wait keeps the mark, so
            // its leave wakes the next waiter too.
            if (nSeen != stateWaited)
                nSeen = __atomic_exchange_n(&m_nState, stateWaited, __ATOMIC_ACQUIRE);
            while (nSeen != stateFree)
            {
                nslWaitOnWord(&m_nState, stateWaited);
                nSeen = __atomic_exchange_n(&m_nState, stateWaited, __ATOMIC_ACQUIRE);
            }
        }
        __atomic_store_n(&m_dwOwner, dwThread, __ATOMIC_RELAXED);
        m_nDepth = 1;
    }

    void Leave()
    {
        if (!m_bWords)
        {
            Unlock();
            return;
        }
        if (__atomic_load_n(&m_dwOwner, __ATOMIC_RELAXED) != ::GetCurrentThreadId())
            return;
        if (--m_nDepth != 0)
            return;
        __atomic_store_n(&m_dwOwner, 0u, __ATOMIC_RELAXED);
        if (__atomic_exchange_n(&m_nState, stateFree, __ATOMIC_RELEASE) == stateWaited)
            nslWakeWordWaiter(&m_nState);
    }

private:
    enum : int32_t
    {
        stateFree = 0,
        stateHeld = 1,
        stateWaited = 2,
    };
    const bool m_bWords;
    volatile int32_t m_nState;
    volatile uint32_t m_dwOwner;
    uint32_t m_nDepth;
};

} // namespace

VirtualMachine::VirtualMachine() : m_pVMLock(new VMSection) {}

VirtualMachine::~VirtualMachine()
{
    delete m_pVMLock;
}

void VirtualMachine::LockVM()
{
    static_cast<VMSection *>(m_pVMLock)->Enter();
}

void VirtualMachine::UnlockVM()
{
    static_cast<VMSection *>(m_pVMLock)->Leave();
}

} // namespace NXSKovara2
