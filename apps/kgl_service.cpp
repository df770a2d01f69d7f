/*
 * Runs a listener's callbacks and a one-shot alarm on a background thread, and supplies a standard
 * listener with a saved profile and a task list. StartService creates the procedure and the
 * thread, which reports initialization and start, checks the alarm until the shutdown event is
 * set, and then reports the end. Listener calls are made while the block's lock is held, so
 * changing the listener or destroying the service from another thread waits for a running call.
 * The task list uses a different, global lock.
 */
#include "apps/kgl_service.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovaragl/kgl_startup.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovara/ksys_thread.h"

#include <atomic>

NSL_IMPLEMENT_INTERFACE_CLASS(KovaraGL::KGLServiceListener)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLService, KSystem::KObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLStdServiceListener, KSystem::KObject, KovaraGL::KGLServiceListener)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLStdServiceListener::EventTask, KSystem::KObject)

namespace KovaraGL {

namespace {

// Set by a successful start, or by SetListener when no service is current; cleared when that
// service is destroyed.
KGLService *g_pCurrentService = nullptr;
std::atomic<int32_t> g_nFreedBlocks{0};

const wchar_t kServiceProfileName[] = L"qvx4serice.profile";

} // namespace

// What the service and its running thread share.  The service holds one
// share for its whole life, a running thread another; the last to let go
// frees the block.  m_pService is changed and read only under m_lock, so
// the thread never calls into a service that is being destroyed.
struct KGLService::SharedBlock
{
    // Starts at 1 for the service's own share; StartService adds the one for the thread.
    std::atomic<int32_t> m_nShares{1};
    KSystem::KThread m_thread;
    ServiceProc *m_pProcedure = nullptr;
    KSystem::KSignalEvent m_eventShutdown;
    KSystem::KCriticalSection m_lock;
    KGLServiceListener *m_pListener = nullptr;
    KGLService *m_pService = nullptr;
    // There is one alarm slot: flag, time and text belong together and change under m_lock.
    bool m_bAlarmArmed = false;
    KSystem::KDateTime m_timeAlarm = {};
    KSystem::KString m_strAlarmText;

    void AddShare() { ++m_nShares; }
    // The procedure goes first, while the block is still valid. After the block deletes itself,
    // only the global counter may be touched.
    void Release()
    {
        if (--m_nShares == 0)
        {
            delete m_pProcedure;
            m_pProcedure = nullptr;
            delete this;
            ++g_nFreedBlocks;
        }
    }
};

// ---- Listener interface ----------------------------------------------------------

void KGLServiceListener::OnInitializeService(KGLService *) {}
void KGLServiceListener::OnStartService(KGLService *) {}
void KGLServiceListener::OnShutdownService(KGLService *) {}
void KGLServiceListener::OnAlarm(KGLService *, const wchar_t *) {}

// ---- The service thread ----------------------------------------------------------

int KGLService::ServiceProc::Execute()
{
    SharedBlock *pBlock = m_pBlock;
    KovaraGL::Initialize();
    // Each step runs under the lock and only while the service exists.
    const auto notify = [pBlock](void (KGLService::*pfn)()) {
        KSystem::KCriticalSectionLock hold(&pBlock->m_lock);
        if (pBlock->m_pService != nullptr)
            (pBlock->m_pService->*pfn)();
    };
    notify(&KGLService::OnInitializeService);
    notify(&KGLService::OnStartService);
    // A result of 4 means the interval passed without a signal, so the alarm is checked. Any other
    // result ends the loop, which lets a shutdown take effect without waiting out the second.
    while (pBlock->m_eventShutdown.Wait(CheckInterval) == 4)
    {
        KSystem::KCriticalSectionLock hold(&pBlock->m_lock);
        if (pBlock->m_pService == nullptr || !pBlock->m_bAlarmArmed)
            continue;
        KSystem::KDateTime now;
        now.SetCurrentTime();
        // An alarm fires at the first check at or after its time, so up to about a second late. A
        // time already past when it is set fires at the next check.
        if (now.Compare(pBlock->m_timeAlarm) < 0)
            continue;
        // Disarmed before the call, so a listener that sets a new alarm from its callback does not
        // have it cleared afterwards.
        pBlock->m_bAlarmArmed = false;
        if (pBlock->m_pListener != nullptr)
        {
            // A copy, because the callback may call SetAlarm and replace the stored text while it
            // is still using this one.
            const KSystem::KString strText = pBlock->m_strAlarmText;
            pBlock->m_pService->OnAlarm(strText.GetBuffer() != nullptr ? strText.GetBuffer() : L"");
        }
    }
    notify(&KGLService::OnShutdownService);
    KovaraGL::Finalize();
    return 0;
}

void KGLService::ServiceProc::OnEnd()
{
    // May free the block and this procedure: nothing follows.
    m_pBlock->Release();
}

// ---- KGLService ------------------------------------------------------------------

KGLService::KGLService() : m_pBlock(new SharedBlock)
{
    m_pBlock->m_pService = this;
}

// Asks the thread to end first, then detaches under the lock, which waits for a callback running
// on another thread. The lock is let go before the share is dropped, since dropping it may free
// the block and the lock inside it.
KGLService::~KGLService()
{
    ShutdownService();
    {
        KSystem::KCriticalSectionLock hold(&m_pBlock->m_lock);
        m_pBlock->m_pService = nullptr;
        m_pBlock->m_pListener = nullptr;
    }
    if (g_pCurrentService == this)
        g_pCurrentService = nullptr;
    m_pBlock->Release();
    m_pBlock = nullptr;
}

void KGLService::OnInitializeService()
{
    // The service thread already holds this lock when it calls here, so the lock must allow the
    // same thread to enter again.
    KSystem::KCriticalSectionLock hold(&m_pBlock->m_lock);
    if (m_pBlock->m_pListener != nullptr)
        m_pBlock->m_pListener->OnInitializeService(this);
}

void KGLService::OnStartService()
{
    KSystem::KCriticalSectionLock hold(&m_pBlock->m_lock);
    if (m_pBlock->m_pListener != nullptr)
        m_pBlock->m_pListener->OnStartService(this);
}

void KGLService::OnShutdownService()
{
    KSystem::KCriticalSectionLock hold(&m_pBlock->m_lock);
    if (m_pBlock->m_pListener != nullptr)
        m_pBlock->m_pListener->OnShutdownService(this);
}

void KGLService::OnAlarm(const wchar_t *pwszText)
{
    // The block, not this object, after the listener's call: the listener
    // may have destroyed the service.
    SharedBlock *pBlock = m_pBlock;
    KSystem::KCriticalSectionLock hold(&pBlock->m_lock);
    if (pBlock->m_pListener != nullptr)
        pBlock->m_pListener->OnAlarm(this, pwszText);
}

int KGLService::StartService()
{
    SharedBlock *pBlock = m_pBlock;
    if (pBlock->m_pProcedure != nullptr)
        return 1;
    pBlock->m_pProcedure = new ServiceProc(pBlock);
    pBlock->m_eventShutdown.Close();
    if (pBlock->m_eventShutdown.Create(false) != 0)
        return 1;
    // Taken before the thread begins, because a short-lived thread could otherwise drop its share
    // before it was counted.
    pBlock->AddShare();
    if (pBlock->m_thread.Begin(pBlock->m_pProcedure) != 0)
    {
        // The procedure stays: the service counts as started until a
        // shutdown or the destructor frees it.
        pBlock->Release();
        return 1;
    }
    g_pCurrentService = this;
    return 0;
}

// Signals the thread and waits up to 10 seconds for it. The procedure is deleted only after that
// wait, or when no thread began; on the early returns it stays, because the thread is still
// executing it.
int KGLService::ShutdownService()
{
    SharedBlock *pBlock = m_pBlock;
    if (pBlock->m_pProcedure == nullptr)
        return 0;
    pBlock->m_eventShutdown.SetSignal();
    // The thread cannot wait for itself. It leaves its loop once the current callback returns, and
    // the service counts as started until a later shutdown cleans up.
    if (pBlock->m_thread.IsCurrentThread())
    {
        KSystem::Trace("call ShutdownService on service thread\n");
        return 0;
    }
    if (pBlock->m_thread.GetThreadId() != 0 && pBlock->m_thread.Wait(ShutdownWait) == 4)
    {
        KSystem::Trace("timeout KGLService::ShutdownService\n");
        return 0;
    }
    pBlock->m_thread.Close();
    pBlock->m_eventShutdown.Close();
    delete pBlock->m_pProcedure;
    // Null again, so that StartService can start a new thread.
    pBlock->m_pProcedure = nullptr;
    KSystem::KCriticalSectionLock hold(&pBlock->m_lock);
    pBlock->m_strAlarmText = nullptr;
    return 0;
}

// Replaces an alarm already set, even one that has not fired yet. Setting works before the service
// is started, since the block exists from construction.
int KGLService::SetAlarm(const KSystem::KDateTime &time, const wchar_t *pwszText)
{
    KSystem::KCriticalSectionLock hold(&m_pBlock->m_lock);
    m_pBlock->m_bAlarmArmed = true;
    m_pBlock->m_timeAlarm = time;
    m_pBlock->m_strAlarmText = pwszText;
    return 0;
}

// Disarms only when both time and text match, so a caller cannot cancel an alarm that has since
// replaced its own. The result is 0 even when nothing matched.
int KGLService::CancelAlarm(const KSystem::KDateTime &time, const wchar_t *pwszText)
{
    KSystem::KCriticalSectionLock hold(&m_pBlock->m_lock);
    const KSystem::KString strText = pwszText;
    if (m_pBlock->m_bAlarmArmed && m_pBlock->m_timeAlarm.Compare(time) == 0 &&
        m_pBlock->m_strAlarmText.Compare(strText) == 0)
        m_pBlock->m_bAlarmArmed = false;
    return 0;
}

// When another thread calls this, the old listener gets no further calls once it returns. The
// service does not delete the listener.
void KGLService::SetListener(KGLServiceListener *pListener)
{
    KSystem::KCriticalSectionLock hold(&m_pBlock->m_lock);
    m_pBlock->m_pListener = pListener;
    if (g_pCurrentService == nullptr)
        g_pCurrentService = this;
}

KGLServiceListener *KGLService::GetListener() const
{
    KSystem::KCriticalSectionLock hold(&m_pBlock->m_lock);
    return m_pBlock->m_pListener;
}

// Tells whether a procedure exists, not whether the thread is running: it stays true after a
// shutdown that timed out.
bool KGLService::IsStarted() const
{
    return m_pBlock->m_pProcedure != nullptr;
}

bool KGLService::IsAlarmArmed() const
{
    KSystem::KCriticalSectionLock hold(&m_pBlock->m_lock);
    return m_pBlock->m_bAlarmArmed;
}

KGLService *KGLService::GetCurrentService()
{
    return g_pCurrentService;
}

int32_t KGLService::GetFreedBlockCount()
{
    return g_nFreedBlocks.load();
}

// ---- KGLStdServiceListener -------------------------------------------------------

KGLStdServiceListener::EventTask::EventTask(const wchar_t *pwszName) : m_strName(pwszName), m_nValue(0) {}

KGLStdServiceListener::EventTask::EventTask(const EventTask &task)
    : KSystem::KObject(), m_strName(task.m_strName), m_nValue(task.m_nValue)
{}

KGLStdServiceListener::EventTask::~EventTask() {}

void KGLStdServiceListener::EventTask::Execute() {}

KGLStdServiceListener::KGLStdServiceListener() {}

KGLStdServiceListener::~KGLStdServiceListener() {}

// Gives an empty directory; a derived listener overrides this to choose where the profile is kept.
KSystem::KString &KGLStdServiceListener::GetServiceDirectory(KSystem::KString &strDir)
{
    strDir = nullptr;
    return strDir;
}

KSystem::KString &KGLStdServiceListener::GetServiceProfilePath(KSystem::KString &strPath)
{
    KSystem::KString strDir;
    GetServiceDirectory(strDir);
    // Without a directory the path is the bare file name.
    if (strDir.GetLength() == 0)
        strPath = kServiceProfileName;
    else
        strPath = strDir.OffsetFilePath(kServiceProfileName, L'/');
    return strPath;
}

// Tries the profile, then its mirror, then creates a new one. The mirror is used only when the
// main file is there but does not load; a missing main file leads straight to a new profile.
void KGLStdServiceListener::OnInitializeService(KGLService *)
{
    KSystem::KString strPath;
    GetServiceProfilePath(strPath);
    if (strPath.GetLength() == 0)
        return;
    if (m_profile.LoadProfile(strPath.GetBuffer(), L"") == 0)
        return;
    KSystem::FILE_STATE state;
    if (KSystem::KFile::System::QueryFileState(strPath.GetBuffer(), &state) == 0)
    {
        const KSystem::KString strMirror = strPath + L".mir";
        if (m_profile.LoadProfile(strMirror.GetBuffer(), L"") == 0)
        {
            // Points the profile back at the main file. Otherwise the next save would write to the
            // mirror's path and make a mirror of the mirror.
            m_profile.SetPath(strPath.GetBuffer());
            return;
        }
    }
    m_profile.CreateProfile(strPath.GetBuffer());
}

void KGLStdServiceListener::OnShutdownService(KGLService *)
{
    SaveServiceProfile();
}

void KGLStdServiceListener::SaveServiceProfile()
{
    const KSystem::KString strPath = m_profile.GetPath();
    if (strPath.GetLength() == 0)
        return;
    // Failures are not reported: the next save tries again.
    m_profile.SaveProfile(strPath.GetBuffer(), L"");
    const KSystem::KString strMirror = strPath + L".mir";
    m_profile.SaveProfile(strMirror.GetBuffer(), L"");
}

void KGLStdServiceListener::AddTask(EventTask *pTask)
{
    if (pTask == nullptr)
        return;
    KSystem::KCriticalSectionLock hold(KSystem::CreateGlobalCriticalSection());
    m_tasks.Add(pTask);
}

// Compares pointers, not names, and removes the first match only; a task added twice stays in the
// list once.
void KGLStdServiceListener::RemoveTask(EventTask *pTask)
{
    KSystem::KCriticalSectionLock hold(KSystem::CreateGlobalCriticalSection());
    for (uint32_t i = 0; i < m_tasks.GetLength(); ++i)
        if (m_tasks[i] == pTask)
        {
            m_tasks.RemoveAt(i, 1);
            return;
        }
}

void KGLStdServiceListener::RemoveTasksByName(const wchar_t *pwszName)
{
    KSystem::KCriticalSectionLock hold(KSystem::CreateGlobalCriticalSection());
    const KSystem::KString strName = pwszName;
    // Runs from the end, so a removal shifts only entries already checked. For names A, B, A and a
    // search for A, it removes index 2, keeps 1 and removes 0. The test before the decrement also
    // handles an empty list without wrapping the unsigned index.
    for (uint32_t i = m_tasks.GetLength(); i-- > 0;)
        if (m_tasks[i]->m_strName.Compare(strName) == 0)
            m_tasks.RemoveAt(i, 1);
}

// Testing for an empty list and taking the first task happen under one lock, so two threads cannot
// get the same entry. Null means the list was empty.
KGLStdServiceListener::EventTask *KGLStdServiceListener::PopTask()
{
    KSystem::KCriticalSectionLock hold(KSystem::CreateGlobalCriticalSection());
    if (m_tasks.GetLength() == 0)
        return nullptr;
    EventTask *pTask = m_tasks[0];
    m_tasks.RemoveBetween(0, 1);
    return pTask;
}

// The answer may be out of date once the lock is released; a caller that wants a task should test
// PopTask's result for null.
bool KGLStdServiceListener::HasTasks()
{
    KSystem::KCriticalSectionLock hold(KSystem::CreateGlobalCriticalSection());
    return m_tasks.GetLength() != 0;
}

} // namespace KovaraGL
