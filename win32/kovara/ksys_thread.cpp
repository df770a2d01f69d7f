#include "win32/kovara/ksys_thread.h"

#include "base/nsl_heap.h"
#include "base/nsl_win32.h"
#include "common/kovara/ksys_str_sort_array.h"
#include "common/kovara/ksys_trace.h"
#include "win32/kovara/ksys_startup.h"

#include <objbase.h>
#include <process.h>

#include <exception>
#include <new>

namespace KSystem {

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KThread, KSystem::KSynchronism)

namespace {

// The trace lines of an exception that reached a thread routine's boundary.
const char *const UncaughtStandardFormat = "処理されない例外がスレッドで投げられました\n%s\n";
const char *const UncaughtFrameFormat = "処理されない例外がフレーム駆動スレッドで投げられました\n%s\n";

// The per-thread named storage: names to objects it does not own.  The
// store itself lives on the default engine heap.
typedef KStrSortArray<NSLObject *> KLocalStorage;

KLocalStorage *NewLocalStorage()
{
    void *pBlock = nslHeapAllocate(nullptr, sizeof(KLocalStorage), 0);
    return pBlock != nullptr ? new (pBlock) KLocalStorage : nullptr;
}

void DeleteLocalStorage(KLocalStorage *pStorage)
{
    pStorage->~KLocalStorage();
    nslHeapFree(nullptr, pStorage, 0);
}

void *GetSlot(uint32_t nIndex)
{
    return nIndex != TlsNotAllocated ? ::TlsGetValue(nIndex) : nullptr;
}

bool SetSlot(uint32_t nIndex, void *pValue)
{
    return nIndex != TlsNotAllocated && ::TlsSetValue(nIndex, pValue) != FALSE;
}

KLocalStorage *CurrentStorage()
{
    return static_cast<KLocalStorage *>(GetSlot(g_tlsStorage));
}

bool LoadFlag(const uint8_t &bFlag)
{
    return __atomic_load_n(&bFlag, __ATOMIC_ACQUIRE) != 0;
}

void StoreFlag(uint8_t &bFlag, bool bValue)
{
    __atomic_store_n(&bFlag, bValue ? 1 : 0, __ATOMIC_RELEASE);
}

// A thread's whole run of its procedure (none when null).  *pEndDue is set
// while OnEnd has yet to run.
void RunProcedure(KProcedure *pProcedure, bool *pEndDue = nullptr)
{
    if (pProcedure == nullptr)
        return;
    if (pEndDue != nullptr)
        *pEndDue = true;
    pProcedure->OnBegin();
    pProcedure->Execute();
    if (pEndDue != nullptr)
        *pEndDue = false;
    pProcedure->OnEnd();
}

// Library shut-down releases the calling thread's named storage.
struct ThreadStartupHooks
{
    ThreadStartupHooks() { SetStartupHook(hookReleaseThreadStorage, &KThread::LeaveThread); }
} s_threadStartupHooks;

} // namespace

KThread::KThread()
    : m_pProcedure(nullptr), m_dwThreadId(0), m_bFinished(1), m_bExceptionPending(0), m_nFramesToSkip(0)
{
}

KThread::~KThread()
{
    KThread::Close();
}

void KThread::Close()
{
    m_eventYield.Close();
    m_eventResume.Close();
    KSynchronism::Close();
    m_pProcedure = nullptr;
}

bool KThread::IsFinished()
{
    return m_hWait != nullptr && ::WaitForSingleObject(static_cast<HANDLE>(m_hWait), 0) == WAIT_OBJECT_0;
}

bool KThread::IsRunning()
{
    return m_hWait != nullptr && ::WaitForSingleObject(static_cast<HANDLE>(m_hWait), 0) != WAIT_OBJECT_0;
}

bool KThread::IsCurrentThread() const
{
    return m_dwThreadId != 0 && m_dwThreadId == static_cast<uint32_t>(::GetCurrentThreadId());
}

int KThread::StartThread(unsigned(__stdcall *pfnRoutine)(void *))
{
    // A handle left from an ended run (Close was not called) goes first.
    KSynchronism::Close();
    // Created suspended, so that the handle and the id are in place before
    // the thread can look at them.  _beginthreadex lets the C runtime set up
    // its per-thread state.
    unsigned nThreadId = 0;
    const uintptr_t hThread = ::_beginthreadex(nullptr, 0, pfnRoutine, this, CREATE_SUSPENDED, &nThreadId);
    if (hThread == 0)
        return 1;
    m_hWait = reinterpret_cast<void *>(hThread);
    m_dwThreadId = nThreadId;
    if (::ResumeThread(reinterpret_cast<HANDLE>(hThread)) == static_cast<DWORD>(-1))
    {
        // The thread never ran a line of its own.
        ::TerminateThread(reinterpret_cast<HANDLE>(hThread), 1);
        KSynchronism::Close();
        m_dwThreadId = 0;
        return 1;
    }
    return 0;
}

int KThread::Begin(KProcedure *pProcedure)
{
    if (m_pProcedure != nullptr)
        return 1;
    m_pProcedure = pProcedure;
    return StartThread(&KThread::StandardRoutine);
}

void KThread::TraceUncaughtException(const char *pszFormat)
{
    if (pszFormat == nullptr)
        pszFormat = UncaughtStandardFormat;
    try
    {
        throw;
    }
    catch (const KException &exception)
    {
        KArray<char> arrayText;
        const char *pszText = exception.GetErrorMessage().ToMultiByte(arrayText);
        Trace(pszFormat, pszText != nullptr ? pszText : "");
    }
    catch (const std::exception &exception)
    {
        Trace(pszFormat, exception.what());
    }
    catch (...)
    {
        Trace(pszFormat, "unknown exception");
    }
}

unsigned __stdcall KThread::StandardRoutine(void *pParameter)
{
    KThread *pThread = static_cast<KThread *>(pParameter);
    KProcedure *pProcedure = pThread->m_pProcedure;
    bool fEndDue = false;
    try
    {
        pThread->EnterThread();
        RunProcedure(pProcedure, &fEndDue);
    }
    catch (...)
    {
        // An exception cannot unwind into the system's thread start: it ends
        // the procedure, and the thread ends normally.
        TraceUncaughtException(UncaughtStandardFormat);
        // The completion step still runs, so that a handed-over procedure
        // tells its waiter that it ended.
        if (fEndDue)
        {
            try
            {
                pProcedure->OnEnd();
            }
            catch (...)
            {
                TraceUncaughtException(UncaughtStandardFormat);
            }
        }
    }
    LeaveThread();
    return 0;
}

unsigned __stdcall KThread::FrameRoutine(void *pParameter)
{
    KThread *pThread = static_cast<KThread *>(pParameter);
    KProcedure *pProcedure = pThread->m_pProcedure;
    try
    {
        pThread->EnterThread();
        pThread->m_eventYield.SetSignal();
        pThread->m_eventResume.Wait(-1);
        pThread->m_eventResume.ResetSignal();
        RunProcedure(pProcedure);
    }
    catch (...)
    {
        TraceUncaughtException(UncaughtFrameFormat);
    }
    StoreFlag(pThread->m_bFinished, true);
    pThread->m_eventYield.SetSignal();
    LeaveThread();
    return 0;
}

KThread *KThread::GetCurrentThread()
{
    return static_cast<KThread *>(GetSlot(g_tlsThread));
}

KProcedure *KThread::GetCurrentProcedure()
{
    KThread *pThread = GetCurrentThread();
    return pThread != nullptr ? pThread->m_pProcedure : nullptr;
}

void KThread::EnterThread()
{
    m_dwThreadId = static_cast<uint32_t>(::GetCurrentThreadId());
    SetSlot(g_tlsThread, this);
    // A thread registered before starts with an empty storage as well.
    LeaveThread();
    // The result is not examined: a thread whose COM is already set up in
    // another mode keeps it.  COM stays initialised for the thread's life.
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
}

void KThread::LeaveThread()
{
    KLocalStorage *pStorage = CurrentStorage();
    if (pStorage == nullptr)
        return;
    SetSlot(g_tlsStorage, nullptr);
    DeleteLocalStorage(pStorage);
}

NSLObject *KThread::GetLocalStorageAs(const wchar_t *pwszName)
{
    KLocalStorage *pStorage = CurrentStorage();
    if (pStorage == nullptr)
        return nullptr;
    NSLObject **ppObject = pStorage->Find(pwszName);
    return ppObject != nullptr ? *ppObject : nullptr;
}

NSLObject *KThread::SetLocalStorageAs(const wchar_t *pwszName, NSLObject *pObject)
{
    if (g_tlsStorage == TlsNotAllocated)
        return nullptr;
    KLocalStorage *pStorage = CurrentStorage();
    if (pStorage == nullptr)
    {
        pStorage = NewLocalStorage();
        if (pStorage == nullptr)
            return nullptr;
        if (!SetSlot(g_tlsStorage, pStorage))
        {
            DeleteLocalStorage(pStorage);
            return nullptr;
        }
    }
    if (NSLObject **ppObject = pStorage->Find(pwszName))
    {
        NSLObject *pPrevious = *ppObject;
        *ppObject = pObject;
        return pPrevious;
    }
    pStorage->SetAs(pwszName, pObject);
    return nullptr;
}

//
// Frame mode
//

int KThread::BeginFrameThread(KProcedure *pProcedure)
{
    if (m_pProcedure != nullptr)
        return 1;
    // Without both events the two sides could not hand frames over.
    if (m_eventYield.Create(false) != 0 || m_eventResume.Create(false) != 0)
    {
        m_eventYield.Close();
        m_eventResume.Close();
        return 1;
    }
    m_pProcedure = pProcedure;
    __atomic_store_n(&m_nFramesToSkip, 0, __ATOMIC_RELEASE);
    StoreFlag(m_bExceptionPending, false);
    StoreFlag(m_bFinished, false);
    if (StartThread(&KThread::FrameRoutine) != 0)
    {
        StoreFlag(m_bFinished, true);
        return 1;
    }
    // The new thread yields once it is registered.
    m_eventYield.Wait(-1);
    m_eventYield.ResetSignal();
    m_eventResume.SetSignal();
    return frameResumed;
}

int KThread::ContinueFrameThread()
{
    if (m_pProcedure == nullptr || LoadFlag(m_bFinished))
        return 1;
    if (__atomic_load_n(&m_nFramesToSkip, __ATOMIC_ACQUIRE) > 0 &&
        __atomic_sub_fetch(&m_nFramesToSkip, 1, __ATOMIC_ACQ_REL) > 0)
        return frameSleeping;
    m_eventResume.SetSignal();
    return frameResumed;
}

int KThread::WaitFrameThread()
{
    if (m_hWait == nullptr)
        return 1;
    while (!LoadFlag(m_bFinished))
    {
        if (__atomic_load_n(&m_nFramesToSkip, __ATOMIC_ACQUIRE) != 0)
            return frameSleeping;
        if (m_eventYield.Wait(10) == 0)
            m_eventYield.ResetSignal();
    }
    return 0;
}

int KThread::ThrowFrameException(const wchar_t *pwszMessage)
{
    if (m_pProcedure == nullptr || LoadFlag(m_bFinished))
        return 1;
    m_strExceptionMessage.InitString(pwszMessage);
    StoreFlag(m_bExceptionPending, true);
    __atomic_store_n(&m_nFramesToSkip, 1, __ATOMIC_RELEASE);
    m_eventResume.SetSignal();
    return 0;
}

void KThread::WaitFrames(int nFrames)
{
    KThread *pThread = GetCurrentThread();
    // Only a running frame thread yields: any other thread has no
    // controller that would ever resume it.
    if (pThread == nullptr || LoadFlag(pThread->m_bFinished))
        return;
    __atomic_add_fetch(&pThread->m_nFramesToSkip, nFrames, __ATOMIC_ACQ_REL);
    pThread->m_eventYield.SetSignal();
    while (__atomic_load_n(&pThread->m_nFramesToSkip, __ATOMIC_ACQUIRE) > 0)
    {
        if (pThread->m_eventResume.Wait(10) == 0)
            pThread->m_eventResume.ResetSignal();
    }
    if (LoadFlag(pThread->m_bExceptionPending))
    {
        // Raised once: a procedure that catches it may go on yielding.
        StoreFlag(pThread->m_bExceptionPending, false);
        throw KException(pThread->m_strExceptionMessage.GetBuffer());
    }
}

} // namespace KSystem
