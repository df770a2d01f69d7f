// The stock thread pool of KThread.
#include "win32/kovara/ksys_thread.h"

#include "base/nsl_spin_wait.h"
#include "base/nsl_win32.h"
#include "base/nsl_word_wait.h"
#include "common/kovara/ksys_performance_timer.h"
#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_trace.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_platform.h"
#include "win32/kovara/ksys_startup.h"

#include <new>

namespace KSystem {

KThread::StockThreadProcedure *KThread::m_pStockThread = nullptr;
int32_t KThread::m_countStockedThread = 0;
int32_t KThread::m_countRunningStockThread = 0;
double KThread::m_timeThreadSwitching = 0.0;

namespace {

// How long an idle stock thread polls for its next job before it blocks on
// its wake event: parallel procedures run in quick succession (a frame's
// bands, one row after another), and a wake-up through the kernel costs
// more than their pieces.
constexpr uint32_t kStockThreadPollMicroseconds = 250;

// The values of a record's hand-over word (see m_nHandOver).
constexpr int32_t kHandOverIdle = 0;
constexpr int32_t kHandOverPolling = 1;
constexpr int32_t kHandOverHanded = 2;
constexpr int32_t kHandOverEnded = 3;
constexpr int32_t kHandOverSignalled = 4;

// How long the pool waits for a thread it asked to end.
long long s_nStockThreadEndPatience = KThread::DefaultStockThreadPatience;

// Records of threads that have ended, or were asked to, that nobody could
// wait for: freeing one while its thread still runs would take the thread
// object and the wake event from under it.  Each is deleted once its
// thread has ended, found so by the next hand-over (without waiting) or by
// StopAllStockThreads.  Linked through m_pNext, under g_csmutexGlobal.
KThread::StockThreadProcedure *s_pEndedRecords = nullptr;

void KeepEndedRecord(KThread::StockThreadProcedure *pRecord)
{
    LockGlobalCriticalSection();
    pRecord->m_pNext = s_pEndedRecords;
    s_pEndedRecords = pRecord;
    UnlockGlobalCriticalSection();
}

// Deletes the record once its thread has ended, waiting for it up to
// nPatience ms; true when it was deleted, else it is kept.
bool DeleteEndedRecordWithin(KThread::StockThreadProcedure *pRecord, long long nPatience)
{
    if (pRecord->m_pThread->Wait(nPatience) == 0)
    {
        delete pRecord;
        return true;
    }
    KeepEndedRecord(pRecord);
    return false;
}

// The same for a thread the pool asked to end: waits the pool's patience,
// and a thread still running then keeps its record, which is traced.
bool DeleteEndedRecord(KThread::StockThreadProcedure *pRecord)
{
    const long long nPatience = __atomic_load_n(&s_nStockThreadEndPatience, __ATOMIC_ACQUIRE);
    const unsigned nThread = static_cast<unsigned>(pRecord->m_pThread->GetThreadId());
    if (DeleteEndedRecordWithin(pRecord, nPatience))
        return true;
    Trace("StockThread %u did not end within %d ms; its record is kept\n", nThread, static_cast<int>(nPatience));
    return false;
}

// Deletes the kept records (taken off the list) whose threads have ended
// within nPatience ms each; the others are kept again.
void DeleteKeptRecords(KThread::StockThreadProcedure *pRecords, long long nPatience)
{
    while (pRecords != nullptr)
    {
        KThread::StockThreadProcedure *const pNext = pRecords->m_pNext;
        pRecords->m_pNext = nullptr;
        if (DeleteEndedRecordWithin(pRecords, nPatience))
            Trace("delete StockThread\n");
        pRecords = pNext;
    }
}

// Queued to a stock thread asleep on a wake event that cannot be set: it
// ends the thread's wait, and the thread finds its word saying it is to end.
void __stdcall RouseStockThread(ULONG_PTR) {}

// The job that ends a retiring stock thread's life: its argument is the
// record of the thread, which ends as soon as it has handed this job over.
void RetireStockThread(void *pArgument)
{
    if (DeleteEndedRecord(static_cast<KThread::StockThreadProcedure *>(pArgument)))
        Trace("delete StockThread\n");
}

// Library shut-down ends the idle stock threads.
struct StockThreadStartupHooks
{
    StockThreadStartupHooks() { SetStartupHook(hookStopStockThreads, &KThread::StopAllStockThreads); }
} s_stockThreadStartupHooks;

} // namespace

long long KThread::SetStockThreadPatience(long long nMilliseconds)
{
    return __atomic_exchange_n(&s_nStockThreadEndPatience, nMilliseconds, __ATOMIC_ACQ_REL);
}

KThread::StockThreadProcedure::StockThreadProcedure()
    : m_pNext(nullptr), m_pThread(new KThread), m_pfnJob(nullptr), m_pArgument(nullptr), m_nHandOver(0),
      m_bCreated(false), m_bWordWait(nslCanWaitOnWord())
{
    // A thread that sleeps on its hand-over word needs no wake event.
    m_bCreated = m_pThread != nullptr && (m_bWordWait || m_eventWake.Create(false) == 0);
}

KThread::StockThreadProcedure::~StockThreadProcedure()
{
    m_eventWake.Close();
    delete m_pThread;
}

bool KThread::StockThreadProcedure::Wake()
{
    if (m_bWordWait)
    {
        // Polling or asleep on the word, the thread finds the job by it; an
        // ended thread never looks again, and its word goes back to saying
        // so.
        const int32_t nBefore = __atomic_exchange_n(&m_nHandOver, kHandOverHanded, __ATOMIC_ACQ_REL);
        if (nBefore == kHandOverEnded)
        {
            __atomic_store_n(&m_nHandOver, kHandOverEnded, __ATOMIC_RELEASE);
            return false;
        }
        if (nBefore == kHandOverIdle)
            nslWakeWordWaiter(&m_nHandOver);
        return true;
    }
    if (nslHandOverToPoller(&m_nHandOver))
        return true;
    // Off the idle list the word leaves 0 only for 3, when the thread ends.
    int32_t nIdle = kHandOverIdle;
    if (!__atomic_compare_exchange_n(&m_nHandOver, &nIdle, kHandOverSignalled, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
        return false;
    if (m_eventWake.SetSignal() != 0)
        return true;
    // The event does not wake the thread: the job is taken back unless the
    // thread has taken it meanwhile (its wait ended by itself), and the word
    // says the thread is to end.  A call queued to the thread ends its
    // wait, so that it does end (and its record can go) rather than sleep
    // for good; only a thread that cannot be roused so keeps sleeping, and
    // its record waits on the kept list.
    const unsigned nThread = static_cast<unsigned>(m_pThread->GetThreadId());
    Trace("StockThread %u could not be woken\n", nThread);
    int32_t nSignalled = kHandOverSignalled;
    if (!__atomic_compare_exchange_n(&m_nHandOver, &nSignalled, kHandOverEnded, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
        return true;
    HANDLE hThread = static_cast<HANDLE>(m_pThread->m_hWait);
    if (hThread == nullptr || ::QueueUserAPC(&RouseStockThread, hThread, 0) == 0)
        Trace("StockThread %u could not be roused to end\n", nThread);
    return false;
}

bool KThread::StockThreadProcedure::AwaitJob(bool *pbHanded)
{
    // Only a thread back on the idle list polls; a new one goes straight to
    // its wait, unless the word already brought its job.
    const int32_t nWord = __atomic_load_n(&m_nHandOver, __ATOMIC_ACQUIRE);
    *pbHanded = nWord == kHandOverHanded ||
                (nWord == kHandOverPolling && nslPollForHandOver(&m_nHandOver, kStockThreadPollMicroseconds));
    if (*pbHanded)
        return true;
    if (m_bWordWait)
    {
        // Asleep (0) until Wake stores 2; a wake-up without it sleeps again.
        while (__atomic_load_n(&m_nHandOver, __ATOMIC_ACQUIRE) != kHandOverHanded)
            nslWaitOnWord(&m_nHandOver, kHandOverIdle);
        *pbHanded = true;
        return true;
    }
    // A job that came through the event is the thread's once it moves the
    // word from 4 to 0 itself: a waker whose event could not be set takes it
    // back by moving the word to 3 first, and rouses the thread with a
    // queued call, which ends the wait without the event.  A wake-up with
    // nothing handed over (the event left set by a hand-over the word
    // already brought, or a queued call) looks again before it sleeps.
    for (;;)
    {
        int32_t nWord = kHandOverSignalled;
        if (__atomic_compare_exchange_n(&m_nHandOver, &nWord, kHandOverIdle, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return true;
        if (nWord == kHandOverEnded)
            return false;
        const int nWait = m_eventWake.WaitAlertable(-1);
        if (nWait == 0)
        {
            m_eventWake.ResetSignal();
            continue;
        }
        if (nWait == statusTimeout)
            continue;
        Trace("StockThread %u could not wait for a job\n", static_cast<unsigned>(m_pThread->GetThreadId()));
        // Ends unless a job was handed over meanwhile: that one still runs
        // (the word tells of it), and the next failed wait ends the thread.
        int32_t nIdle = kHandOverIdle;
        if (__atomic_compare_exchange_n(&m_nHandOver, &nIdle, kHandOverEnded, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return false;
    }
}

int KThread::StockThreadProcedure::Execute()
{
    const int32_t nLimit = 2 * static_cast<int32_t>(GetLogicalProcessorCount()) + 8;
    for (;;)
    {
        bool bHanded = false;
        if (!AwaitJob(&bHanded))
        {
            EndAfterFailedWait();
            return 0;
        }
        __atomic_store_n(&m_nHandOver, kHandOverIdle, __ATOMIC_RELEASE);
        const KProcedureFunction pfnJob = m_pfnJob;
        void *const pArgument = m_pArgument;
        if (pfnJob == nullptr)
            return 0;
        // Reset before the job runs, so that the next hand-over finds it so.
        if (!bHanded)
            m_eventWake.ResetSignal();
        try
        {
            pfnJob(pArgument);
        }
        catch (...)
        {
            // The job ends; the thread goes on serving the pool.
            TraceUncaughtException();
        }
        __atomic_sub_fetch(&m_countRunningStockThread, 1, __ATOMIC_ACQ_REL);
        m_pfnJob = nullptr;
        m_pArgument = nullptr;

        LockGlobalCriticalSection();
        if (m_countStockedThread >= nLimit)
        {
            UnlockGlobalCriticalSection();
            // Another stock thread waits for this one to end and deletes its
            // record.
            if (BeginStockThread(&RetireStockThread, this) != nullptr)
                return 0;
            LockGlobalCriticalSection();
        }
        m_pNext = m_pStockThread;
        m_pStockThread = this;
        ++m_countStockedThread;
        // Polling starts while the record is listed, before anyone can take
        // it, so a job handed over at once finds it polling.
        __atomic_store_n(&m_nHandOver, kHandOverPolling, __ATOMIC_RELEASE);
        UnlockGlobalCriticalSection();
    }
}

void KThread::StockThreadProcedure::EndAfterFailedWait()
{
    LockGlobalCriticalSection();
    bool bListed = false;
    for (StockThreadProcedure **ppScan = &m_pStockThread; *ppScan != nullptr; ppScan = &(*ppScan)->m_pNext)
    {
        if (*ppScan == this)
        {
            *ppScan = m_pNext;
            m_pNext = nullptr;
            --m_countStockedThread;
            bListed = true;
            break;
        }
    }
    UnlockGlobalCriticalSection();
    // Nobody else can reach the record now; it cannot be deleted by the
    // thread that uses it, and without another thread to wait for this one
    // it waits on the kept list.
    if (bListed && BeginStockThread(&RetireStockThread, this) == nullptr)
    {
        Trace("StockThread %u ended; its record is kept\n", static_cast<unsigned>(m_pThread->GetThreadId()));
        KeepEndedRecord(this);
    }
}

KThread *KThread::BeginStockThread(KProcedureFunction pfnFunction, void *pArgument)
{
    for (;;)
    {
        LockGlobalCriticalSection();
        // An idle thread still polling for a job is preferred: it takes the
        // job without a kernel wake-up.
        StockThreadProcedure **ppLink = &m_pStockThread;
        for (StockThreadProcedure **ppScan = &m_pStockThread; *ppScan != nullptr; ppScan = &(*ppScan)->m_pNext)
        {
            if (__atomic_load_n(&(*ppScan)->m_nHandOver, __ATOMIC_ACQUIRE) == kHandOverPolling)
            {
                ppLink = ppScan;
                break;
            }
        }
        StockThreadProcedure *pRecord = *ppLink;
        if (pRecord != nullptr)
        {
            *ppLink = pRecord->m_pNext;
            pRecord->m_pNext = nullptr;
            --m_countStockedThread;
        }
        StockThreadProcedure *const pKept = s_pEndedRecords;
        s_pEndedRecords = nullptr;
        UnlockGlobalCriticalSection();
        // Kept records whose threads have ended go now; the others wait on.
        DeleteKeptRecords(pKept, 0);

        // Off the list the record is this caller's alone: the thread is made
        // and woken outside the engine-wide lock, since both go through the
        // kernel (a wake-up of a blocked thread, or a new thread, can take a
        // millisecond or more) and every other hand-over and every thread
        // returning to the pool would wait for it.
        const bool bNew = pRecord == nullptr;
        if (bNew)
        {
            Trace("new StockThread\n");
            pRecord = new (std::nothrow) StockThreadProcedure;
            if (pRecord == nullptr || !pRecord->IsCreated() || pRecord->m_pThread->Begin(pRecord) != 0)
            {
                delete pRecord;
                return nullptr;
            }
        }
        // A thread woken without a job only ends: it runs nothing.
        if (pfnFunction != nullptr)
            __atomic_add_fetch(&m_countRunningStockThread, 1, __ATOMIC_ACQ_REL);
        pRecord->m_pfnJob = pfnFunction;
        pRecord->m_pArgument = pArgument;
        if (pRecord->Wake())
        {
            if (pfnFunction != nullptr)
                return pRecord->m_pThread;
            DeleteEndedRecord(pRecord);
            return nullptr;
        }

        // The thread ended (or could not be woken) before the job reached
        // it.  A thread asked to end counts as ended so; any other job goes
        // to another thread, unless the thread was new (threads cannot wait
        // here), and the caller is told it did not run.  The record goes
        // once its thread has ended, on another stock thread when one can
        // be had, else from the kept list, so that this caller does not
        // wait for it.
        Trace("StockThread %u had ended before its job came\n", static_cast<unsigned>(pRecord->m_pThread->GetThreadId()));
        if (pfnFunction == nullptr)
        {
            DeleteEndedRecord(pRecord);
            return nullptr;
        }
        __atomic_sub_fetch(&m_countRunningStockThread, 1, __ATOMIC_ACQ_REL);
        if (BeginStockThread(&RetireStockThread, pRecord) == nullptr)
            DeleteEndedRecordWithin(pRecord, 0);
        if (bNew)
            return nullptr;
    }
}

void KThread::StopAllStockThreads()
{
    for (;;)
    {
        LockGlobalCriticalSection();
        StockThreadProcedure *pRecord = m_pStockThread;
        if (pRecord == nullptr)
        {
            StockThreadProcedure *const pKept = s_pEndedRecords;
            s_pEndedRecords = nullptr;
            UnlockGlobalCriticalSection();
            // The kept records whose threads have ended go too; the others
            // had their patience already, and shut-down does not wait again.
            DeleteKeptRecords(pKept, 0);
            return;
        }
        m_pStockThread = pRecord->m_pNext;
        pRecord->m_pNext = nullptr;
        pRecord->m_pfnJob = nullptr;
        pRecord->m_pArgument = nullptr;
        pRecord->Wake();
        --m_countStockedThread;
        UnlockGlobalCriticalSection();
        // Outside the lock: the thread may need it on its way out.
        DeleteEndedRecord(pRecord);
    }
}

//
// Measuring thread switches
//

namespace {

// Shared by the measuring thread and its jobs.  Each cycle k the measuring
// thread opens gate k mod 2 (after closing the other one, which every job
// has passed by then) and waits until every job has answered.  The number of
// jobs is fixed before the first gate opens.
struct SwitchingContext
{
    KSignalEvent m_eventGate[2];
    KSignalEvent m_eventAnswered;
    int32_t m_nAnswers;
    int32_t m_nJobs;
    uint8_t m_bStop;
};

void SwitchingJob(void *pArgument)
{
    SwitchingContext *pContext = static_cast<SwitchingContext *>(pArgument);
    for (unsigned k = 0;; ++k)
    {
        const bool bGateOpen = pContext->m_eventGate[k & 1].Wait(-1) == 0;
        const bool bStop = !bGateOpen || __atomic_load_n(&pContext->m_bStop, __ATOMIC_ACQUIRE) != 0;
        // Everything is read before answering: once the last job has
        // answered the stop cycle, the context is gone.
        const int32_t nJobs = __atomic_load_n(&pContext->m_nJobs, __ATOMIC_ACQUIRE);
        KSignalEvent *pAnswered = &pContext->m_eventAnswered;
        if (__atomic_add_fetch(&pContext->m_nAnswers, 1, __ATOMIC_ACQ_REL) == nJobs)
            pAnswered->SetSignal();
        if (bStop)
            return;
    }
}

// Runs one cycle: every job is woken through the gate and answers.
void RunCycle(SwitchingContext &context, unsigned k)
{
    __atomic_store_n(&context.m_nAnswers, 0, __ATOMIC_RELEASE);
    context.m_eventAnswered.ResetSignal();
    context.m_eventGate[(k + 1) & 1].ResetSignal();
    context.m_eventGate[k & 1].SetSignal();
    context.m_eventAnswered.Wait(-1);
}

} // namespace

double KThread::MeasureThreadSwitching()
{
    int32_t nJobs = static_cast<int32_t>(GetLogicalProcessorCount());
    if (nJobs < 1)
        nJobs = 1;
    SwitchingContext context;
    if (context.m_eventGate[0].Create(false) != 0 || context.m_eventGate[1].Create(false) != 0 ||
        context.m_eventAnswered.Create(false) != 0)
        return m_timeThreadSwitching;
    context.m_nAnswers = 0;
    context.m_nJobs = 0;
    context.m_bStop = 0;

    int32_t nStarted = 0;
    while (nStarted < nJobs && BeginStockThread(&SwitchingJob, &context) != nullptr)
        ++nStarted;
    if (nStarted == 0)
        return m_timeThreadSwitching;
    __atomic_store_n(&context.m_nJobs, nStarted, __ATOMIC_RELEASE);
    // The first cycle, untimed, returns once every job is ready.
    unsigned k = 0;
    RunCycle(context, k++);

    KPerformanceTimer timer;
    int nCycles = 0;
    double dElapsed = 0.0;
    do
    {
        RunCycle(context, k++);
        ++nCycles;
        dElapsed = timer.GetTimeAsDouble();
    } while (nCycles < 10000 && dElapsed < 50.0);

    // The last cycle sends the jobs back to the pool; they answer once more
    // and no longer touch the context afterwards.
    __atomic_store_n(&context.m_bStop, 1, __ATOMIC_RELEASE);
    RunCycle(context, k);

    Trace("switching thread %d times, %f [ms].\n", nCycles, dElapsed);
    const double dPerSwitch = dElapsed / nCycles;
    Trace("%f [ms] per thread switching\n", dPerSwitch);
    m_timeThreadSwitching = dPerSwitch;
    return dPerSwitch;
}

} // namespace KSystem
