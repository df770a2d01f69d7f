#include "win32/kovara/ksys_procedure_queue.h"

#include "common/kovara/ksys_trace.h"
#include "win32/kovara/ksys_platform.h"
#include "win32/kovara/ksys_thread.h"

#include <new>

namespace KSystem {

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KProcedureQueue, KSystem::KCriticalSection)


KProcedureQueue::KProcedureQueue()
    : m_pFirst(nullptr), m_pLast(nullptr), m_nInFlight(0), m_nAbortCode(0), m_bAborted(0), m_bBlocked(0)
{
    m_eventStarted.Create(false);
    m_eventWork.Create(false);
    m_eventIdle.Create(true);
    m_eventNoWorkers.Create(true);
}

KProcedureQueue::~KProcedureQueue()
{
    AbortAll(1);
    // The events, the worker records and the lock are the workers' to use
    // until they have left: wait for every one of them, however long a
    // procedure takes to return.
    int nResult = m_eventNoWorkers.Wait(1000);
    if (nResult == 4)
    {
        Lock();
        const int nWorkers = static_cast<int>(m_workers.GetLength());
        Unlock();
        Trace("KSystem::KProcedureQueue: %d worker(s) still running after 1000 ms; waiting for them\n", nWorkers);
        nResult = m_eventNoWorkers.Wait(-1);
    }
    if (nResult != 0)
    {
        // No event to wait on: watch the worker table instead.
        for (;;)
        {
            Lock();
            const bool bNone = m_workers.GetLength() == 0;
            Unlock();
            if (bNone)
                break;
            Sleep(10);
        }
    }
    // A worker that has just detached leaves the lock before this passes.
    Lock();
    Unlock();
    m_eventStarted.Close();
    m_eventWork.Close();
    m_eventIdle.Close();
    m_eventNoWorkers.Close();
    for (uint32_t i = 0; i < m_workers.GetLength(); ++i)
        delete m_workers[i];
    m_workers.RemoveAll();
    DeleteEntries();
}

void KProcedureQueue::UpdateIdle()
{
    if (m_nInFlight <= 0 && (m_pFirst == nullptr || m_bAborted))
        m_eventIdle.SetSignal();
    else
        m_eventIdle.ResetSignal();
}

void KProcedureQueue::DeleteEntries()
{
    Entry *pEntry = m_pFirst;
    while (pEntry != nullptr)
    {
        Entry *pNext = pEntry->m_pNext;
        if (pEntry->m_record.m_bOwned)
            delete pEntry->m_record.m_pProcedure;
        delete pEntry;
        pEntry = pNext;
    }
    m_pFirst = nullptr;
    m_pLast = nullptr;
}

KProcedureQueue::EntryHandle KProcedureQueue::AddProcedure(KProcedure *pProcedure, KSignalEvent *pDoneEvent,
                                                           bool bOwned, bool bExclusive)
{
    Entry *pEntry = new (std::nothrow) Entry;
    if (pEntry == nullptr)
        return nullptr;
    pEntry->m_pNext = nullptr;
    pEntry->m_record.m_pProcedure = pProcedure;
    pEntry->m_record.m_pDoneEvent = pDoneEvent;
    pEntry->m_record.m_bOwned = bOwned;
    pEntry->m_record.m_bExclusive = bExclusive;
    Lock();
    pEntry->m_pPrevious = m_pLast;
    if (m_pLast != nullptr)
        m_pLast->m_pNext = pEntry;
    else
        m_pFirst = pEntry;
    m_pLast = pEntry;
    UpdateIdle();
    if (!m_bBlocked)
        m_eventWork.SetSignal();
    Unlock();
    return &pEntry->m_record.m_pProcedure;
}

bool KProcedureQueue::RemoveProcedure(EntryHandle hEntry)
{
    if (hEntry == nullptr)
        return false;
    Lock();
    for (Entry *pEntry = m_pLast; pEntry != nullptr; pEntry = pEntry->m_pPrevious)
    {
        if (&pEntry->m_record.m_pProcedure != hEntry)
            continue;
        (pEntry->m_pPrevious != nullptr ? pEntry->m_pPrevious->m_pNext : m_pFirst) = pEntry->m_pNext;
        (pEntry->m_pNext != nullptr ? pEntry->m_pNext->m_pPrevious : m_pLast) = pEntry->m_pPrevious;
        delete pEntry;
        // Waiting workers must not be woken for nothing.
        if (m_pFirst == nullptr && !m_bAborted)
            m_eventWork.ResetSignal();
        UpdateIdle();
        Unlock();
        return true;
    }
    Unlock();
    return false;
}

void KProcedureQueue::SetLastExclusive()
{
    Lock();
    if (m_pLast != nullptr)
        m_pLast->m_record.m_bExclusive = true;
    Unlock();
}

void KProcedureQueue::PickProcedure(ENTRY_RECORD &record)
{
    record.m_pProcedure = nullptr;
    record.m_pDoneEvent = nullptr;
    record.m_bOwned = false;
    record.m_bExclusive = false;
    Lock();
    // An entry with neither procedure nor event has nothing to run: it is
    // dropped, so that it neither ends a drain early nor blocks the queue.
    while (!m_bBlocked && m_pFirst != nullptr && record.IsEmpty())
    {
        Entry *pEntry = m_pFirst;
        record = pEntry->m_record;
        m_pFirst = pEntry->m_pNext;
        if (m_pFirst != nullptr)
            m_pFirst->m_pPrevious = nullptr;
        else
            m_pLast = nullptr;
        delete pEntry;
        if (!record.IsEmpty())
        {
            m_bBlocked = record.m_bExclusive;
            ++m_nInFlight;
        }
    }
    if (!m_bAborted && (m_bBlocked || m_pFirst == nullptr))
        m_eventWork.ResetSignal();
    UpdateIdle();
    Unlock();
}

void KProcedureQueue::WaitProcedure(ENTRY_RECORD &record)
{
    PickProcedure(record);
    while (record.IsEmpty() && !IsAborted())
    {
        m_eventWork.Wait(-1);
        PickProcedure(record);
    }
}

bool KProcedureQueue::IsEmpty()
{
    Lock();
    const bool bEmpty = m_pFirst == nullptr;
    Unlock();
    return bEmpty;
}

bool KProcedureQueue::IsAborted()
{
    Lock();
    const bool bAborted = m_bAborted != 0;
    Unlock();
    return bAborted;
}

KProcedureQueue::Worker *KProcedureQueue::AttachWorker()
{
    Worker *pWorker = new (std::nothrow) Worker;
    if (pWorker == nullptr)
        return nullptr;
    pWorker->m_pQueue = this;
    pWorker->m_pCurrent = nullptr;
    pWorker->m_nAbortCode = 0;
    pWorker->m_bAborted = false;
    Lock();
    if (m_workers.Add(pWorker) < 0)
    {
        Unlock();
        delete pWorker;
        return nullptr;
    }
    UpdateIdle();
    // Reset before the started event wakes BeginThread, which does not take
    // the lock: its caller must find a worker attached.
    m_eventNoWorkers.ResetSignal();
    m_eventStarted.SetSignal();
    Unlock();
    return pWorker;
}

void KProcedureQueue::DetachWorker(Worker *pWorker)
{
    Lock();
    for (uint32_t i = 0; i < m_workers.GetLength(); ++i)
    {
        if (m_workers[i] == pWorker)
        {
            m_workers.RemoveOneAt(i);
            break;
        }
    }
    delete pWorker;
    if (m_workers.GetLength() == 0)
        m_eventNoWorkers.SetSignal();
    UpdateIdle();
    Unlock();
}

void KProcedureQueue::RunEntry(Worker *pWorker, ENTRY_RECORD &record)
{
    if (KProcedure *pProcedure = record.m_pProcedure)
    {
        // The caller may hold the queue's lock itself (it is recursive):
        // only the levels taken here are given back after an exception.
        const int nDepth = GetLockCount();
        try
        {
            pProcedure->OnBegin();
            Lock();
            pWorker->m_pCurrent = &record;
            if (pWorker->m_bAborted)
                pProcedure->Abort(pWorker->m_nAbortCode);
            Unlock();
            pProcedure->Execute();
            Lock();
            pWorker->m_pCurrent = nullptr;
            Unlock();
            pProcedure->OnEnd();
        }
        catch (...)
        {
            while (GetLockCount() > nDepth)
                Unlock();
            Lock();
            pWorker->m_pCurrent = nullptr;
            Unlock();
            // The procedure counts as run: its event is signalled and an
            // owned one deleted, and the worker goes on.
            KThread::TraceUncaughtException();
        }
    }
    if (record.m_pDoneEvent != nullptr)
        record.m_pDoneEvent->SetSignal();
    if (record.m_bOwned)
        delete record.m_pProcedure;
    FinishEntry(record);
}

void KProcedureQueue::FinishEntry(const ENTRY_RECORD &record)
{
    Lock();
    --m_nInFlight;
    if (record.m_bExclusive)
    {
        m_bBlocked = false;
        if (m_pFirst != nullptr)
            m_eventWork.SetSignal();
    }
    UpdateIdle();
    Unlock();
}

void KProcedureQueue::ServeQueue()
{
    Serve(nullptr);
}

void KProcedureQueue::Serve(ServeStart *pStart)
{
    Worker *pWorker = AttachWorker();
    if (pStart != nullptr)
    {
        // The starter's record is not touched after this: it goes as soon
        // as the event is set.
        pStart->m_nResult = pWorker != nullptr ? 0 : 1;
        pStart->m_eventAttached.SetSignal();
    }
    if (pWorker == nullptr)
    {
        Trace("KSystem::KProcedureQueue: no memory for a worker record\n");
        return;
    }
    while (!IsAborted())
    {
        ENTRY_RECORD record;
        WaitProcedure(record);
        if (!record.IsEmpty())
            RunEntry(pWorker, record);
    }
    DetachWorker(pWorker);
}

int KProcedureQueue::ExecuteAll()
{
    Worker *pWorker = AttachWorker();
    if (pWorker == nullptr)
    {
        Trace("KSystem::KProcedureQueue: no memory for a worker record\n");
        return 0;
    }
    int nCount = 0;
    ENTRY_RECORD record;
    PickProcedure(record);
    while (!record.IsEmpty())
    {
        RunEntry(pWorker, record);
        ++nCount;
        PickProcedure(record);
    }
    DetachWorker(pWorker);
    return nCount;
}

int KProcedureQueue::Run()
{
    ServeQueue();
    return ExecuteAll();
}

void KProcedureQueue::AbortAll(int nCode)
{
    Lock();
    for (uint32_t i = 0; i < m_workers.GetLength(); ++i)
    {
        Worker *pWorker = m_workers[i];
        if (pWorker->m_pCurrent != nullptr && pWorker->m_pCurrent->m_pProcedure != nullptr)
        {
            try
            {
                pWorker->m_pCurrent->m_pProcedure->Abort(nCode);
            }
            catch (...)
            {
                // The other workers must still hear of the abort.
                KThread::TraceUncaughtException();
            }
        }
        pWorker->m_nAbortCode = nCode;
        pWorker->m_bAborted = true;
    }
    m_nAbortCode = nCode;
    m_bAborted = 1;
    m_eventWork.SetSignal();
    UpdateIdle();
    Unlock();
}

int KProcedureQueue::WaitForIdle(long long nMilliseconds)
{
    return m_eventIdle.Wait(nMilliseconds);
}

int KProcedureQueue::WaitForWorkers(long long nMilliseconds)
{
    return m_eventNoWorkers.Wait(nMilliseconds);
}

void KProcedureQueue::Reset()
{
    AbortAll(1);
    m_eventNoWorkers.Wait(-1);
    Lock();
    DeleteEntries();
    m_eventStarted.ResetSignal();
    m_eventWork.ResetSignal();
    m_eventIdle.SetSignal();
    m_eventNoWorkers.SetSignal();
    m_nInFlight = 0;
    m_bAborted = 0;
    m_bBlocked = 0;
    Unlock();
}

int KProcedureQueue::BeginThread()
{
    // The wait is for this very worker (the started event may be set by an
    // earlier one), so that the queue is never destroyed before the worker
    // this call started has attached to it.
    ServeStart start;
    start.m_pQueue = this;
    start.m_nResult = 1;
    if (start.m_eventAttached.Create(false) != 0)
        return 1;
    if (KThread::BeginStockThread(&KProcedureQueue::ServeQueueJob, &start) == nullptr)
        return 1;
    const int nResult = start.m_eventAttached.Wait(-1);
    return nResult != 0 ? nResult : start.m_nResult;
}

void KProcedureQueue::ServeQueueJob(void *pStart)
{
    ServeStart *pServeStart = static_cast<ServeStart *>(pStart);
    pServeStart->m_pQueue->Serve(pServeStart);
}

} // namespace KSystem
