#include "win32/kovara/ksys_parallel_procedure.h"

#include "base/nsl_spin_wait.h"
#include "win32/kovara/ksys_platform.h"
#include "win32/kovara/ksys_thread.h"

#include <cstring>

namespace KSystem {

NSL_IMPLEMENT_INTERFACE_CLASS(KSystem::KParallelProcedure)

namespace {

// Engine-wide, shared by every parallel procedure: the logical processors
// (0 until the first Execute finds them) and the free worker tokens.
int32_t s_nLogicalProcessors = 0;
int32_t s_nWorkerTokens = 0;

// How long the caller polls for its last workers before it blocks: the
// pieces are handed out one at a time, so the workers finish close to the
// caller, and a kernel wake-up costs more than the wait.
constexpr uint32_t kWorkerPollMicroseconds = 250;

bool TakeToken()
{
    if (__atomic_sub_fetch(&s_nWorkerTokens, 1, __ATOMIC_ACQ_REL) >= 0)
        return true;
    __atomic_add_fetch(&s_nWorkerTokens, 1, __ATOMIC_ACQ_REL);
    return false;
}

void GiveTokenBack()
{
    __atomic_add_fetch(&s_nWorkerTokens, 1, __ATOMIC_ACQ_REL);
}

} // namespace

// Every piece is taken under the section for a few instructions: a thread
// that finds it held spins rather than sleeping in the kernel.
constexpr uint32_t kWorkSectionSpins = 4000;

KParallelProcedure::KParallelProcedure() : m_nRunning(0), m_bCallerWaiting(false), m_bDoneEventReady(false)
{
    m_csWork.SetSpinCount(kWorkSectionSpins);
}

KParallelProcedure::~KParallelProcedure()
{
    m_eventDone.Close();
}

void *KParallelProcedure::DynamicCast(const NSLRuntimeClass *pClass)
{
    if (pClass == nullptr || pClass->m_pszClassName == nullptr)
        return nullptr;
    return std::strcmp(pClass->m_pszClassName, m_RuntimeClass.m_pszClassName) == 0 ? this : nullptr;
}

bool KParallelProcedure::TakeWork(void *pContext)
{
    m_csWork.Lock();
    bool bWork;
    try
    {
        bWork = NextWork(pContext);
    }
    catch (...)
    {
        m_csWork.Unlock();
        throw;
    }
    m_csWork.Unlock();
    return bWork;
}

void KParallelProcedure::WorkerFinished()
{
    m_csWork.Lock();
    if (__atomic_sub_fetch(&m_nRunning, 1, __ATOMIC_ACQ_REL) == 0 && m_bCallerWaiting)
        m_eventDone.SetSignal();
    m_csWork.Unlock();
}

void KParallelProcedure::WorkerFunction(void *pArgument)
{
    // The record lives on the caller's stack until every worker finished.
    const WorkerRecord *pRecord = static_cast<const WorkerRecord *>(pArgument);
    KParallelProcedure *pProcedure = pRecord->m_pProcedure;
    void *pContext = pRecord->m_pContext;
    try
    {
        while (pProcedure->TakeWork(pContext))
            pProcedure->DoWork(pContext);
    }
    catch (...)
    {
        // The worker stops; the other threads take the pieces that are left.
        KThread::TraceUncaughtException();
    }
    pProcedure->WorkerFinished();
    GiveTokenBack();
}

void KParallelProcedure::StartWorkers(void **ppContexts, unsigned int nParts, unsigned int *pnNext,
                                      WorkerRecord *pRecords)
{
    while (*pnNext < nParts)
    {
        if (!TakeToken())
            return;
        WorkerRecord &record = pRecords[*pnNext];
        record.m_pProcedure = this;
        record.m_pContext = ppContexts[*pnNext];
        m_csWork.Lock();
        __atomic_add_fetch(&m_nRunning, 1, __ATOMIC_ACQ_REL);
        m_csWork.Unlock();
        if (KThread::BeginStockThread(&KParallelProcedure::WorkerFunction, &record) == nullptr)
        {
            // This part is tried again after the caller's next piece.
            GiveTokenBack();
            WorkerFinished();
            return;
        }
        ++*pnNext;
    }
}

void KParallelProcedure::WaitForWorkers()
{
    const auto finished = [this] { return __atomic_load_n(&m_nRunning, __ATOMIC_ACQUIRE) == 0; };
    nslSpinUntil(finished, kWorkerPollMicroseconds);
    // The section also waits out the last worker's WorkerFinished: no worker
    // touches this object once it is left with none running.
    m_csWork.Lock();
    if (!finished())
    {
        if (!m_bDoneEventReady)
            m_bDoneEventReady = m_eventDone.Create(false) == 0;
        if (m_bDoneEventReady)
        {
            m_bCallerWaiting = true;
            m_eventDone.ResetSignal();
            m_csWork.Unlock();
            m_eventDone.Wait(-1);
            m_csWork.Lock();
            m_bCallerWaiting = false;
        }
        // Without an event, or after a failed wait, the workers are polled
        // for: they use records on the caller's stack until they finish.
        while (!finished())
        {
            m_csWork.Unlock();
            ::Sleep(1);
            m_csWork.Lock();
        }
    }
    m_csWork.Unlock();
}

void KParallelProcedure::Execute(void **ppContexts, unsigned int nCount)
{
    if (ppContexts == nullptr || nCount == 0)
        return;
    LockGlobalCriticalSection();
    if (s_nLogicalProcessors == 0)
    {
        // A count that cannot be read is looked up again next time.
        const int32_t nProcessors = static_cast<int32_t>(GetLogicalProcessorCount());
        s_nLogicalProcessors = nProcessors;
        if (nProcessors > 1)
            __atomic_store_n(&s_nWorkerTokens, nProcessors - 1, __ATOMIC_RELEASE);
    }
    UnlockGlobalCriticalSection();

    const unsigned int nParts =
        nCount < static_cast<unsigned int>(MaxParts) ? nCount : static_cast<unsigned int>(MaxParts);
    WorkerRecord records[MaxParts];
    unsigned int nNext = 1;
    try
    {
        for (;;)
        {
            StartWorkers(ppContexts, nParts, &nNext, records);
            if (!TakeWork(ppContexts[0]))
                break;
            DoWork(ppContexts[0]);
        }
    }
    catch (...)
    {
        // The workers finish the rest; they must be gone before the records
        // on this stack are.
        WaitForWorkers();
        throw;
    }
    WaitForWorkers();
}

} // namespace KSystem
