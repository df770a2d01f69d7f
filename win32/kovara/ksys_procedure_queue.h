// KSystem::KProcedureQueue: a first-in first-out queue of procedures run by
// one or more workers: a stock thread started by the queue itself
// (BeginThread), or any thread that serves the queue (ServeQueue) or drains
// it (ExecuteAll).
//
// Each entry can signal an event when it has run, can be owned (its
// procedure is deleted after it ran) and can be exclusive (no other entry is
// handed out until it has run).  An entry with an event and no procedure is
// a marker: it only signals that everything queued before it has run.
//
// AbortAll asks every running procedure to stop with a code and makes the
// workers leave; the entries stay queued.  Reset brings the queue back to
// running with an empty list.  The owner of a queue aborts it and lets its
// workers leave before destroying it; the destructor waits for them.
//
// Every field changes under the queue's own recursive lock (the queue is
// its critical section); procedures run without it.  A procedure that
// throws is traced and counts as run.
#pragma once

#include "common/kovara/ksys_array.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_procedure.h"
#include "win32/kovara/ksys_synchronism.h"

namespace KSystem {

class NSL_EXPORT KProcedureQueue : public KCriticalSection
{
    NSL_DECLARE_RUNTIME_CLASS(KProcedureQueue)

public:
    // What an entry holds; also the copy a worker picks.  Empty when it has
    // neither procedure nor event.
    struct ENTRY_RECORD
    {
        KProcedure *m_pProcedure;
        KSignalEvent *m_pDoneEvent;
        bool m_bOwned;
        bool m_bExclusive;

        bool IsEmpty() const { return m_pProcedure == nullptr && m_pDoneEvent == nullptr; }
    };

    // The handle of a queued entry: the address of its procedure field.
    typedef KProcedure **EntryHandle;

    // One attached worker: the entry it is running (null between entries)
    // and the abort request it got.
    struct Worker
    {
        KProcedureQueue *m_pQueue;
        ENTRY_RECORD *m_pCurrent;
        int32_t m_nAbortCode;
        // Once set it stays set.
        bool m_bAborted;
    };

    KProcedureQueue();
    // Aborts with code 1 and waits until every worker has left.
    virtual ~KProcedureQueue();

    // Appends an entry and wakes a waiting worker; null when the entry
    // cannot be allocated (nothing is queued then).
    EntryHandle AddProcedure(KProcedure *pProcedure, KSignalEvent *pDoneEvent = nullptr, bool bOwned = false,
                             bool bExclusive = false);
    // Takes a queued entry out (searching from the last one backwards); its
    // procedure is not deleted, even when owned.  False when the handle is
    // not queued (never was, or already picked).
    bool RemoveProcedure(EntryHandle hEntry);
    // The last queued entry, if any, becomes exclusive.
    void SetLastExclusive();

    // Hands out the next entry without waiting; the record is empty when
    // none can be handed out (the queue is empty or an exclusive entry is in
    // flight).
    void PickProcedure(ENTRY_RECORD &record);
    // Picks, waiting for an entry while the queue is not aborted.
    void WaitProcedure(ENTRY_RECORD &record);

    bool IsEmpty();
    bool IsAborted();

    // Starts a worker that serves the queue on a stock thread and waits
    // until that worker has attached: the wait's result, or 1 when no stock
    // thread could be started or the worker could not attach.
    int BeginThread();
    // Serves the queue on the calling thread until it is aborted.
    void ServeQueue();
    // Runs queued entries on the calling thread until none can be handed
    // out; never waits for new ones.  Returns how many ran.
    int ExecuteAll();
    // ServeQueue, then ExecuteAll; returns the latter's count.
    int Run();
    // Asks every running procedure to stop with the code, marks the queue
    // aborted and wakes the waiting workers, which leave.
    void AbortAll(int nCode);
    // The idle event: set when no entry is in flight and the queue is empty
    // or aborted.  Wait results 0 / 4 / 1.
    int WaitForIdle(long long nMilliseconds);
    // The no-workers event: set while no worker is attached.
    int WaitForWorkers(long long nMilliseconds);
    // Aborts with code 1, waits until every worker has left, deletes the
    // procedures of owned entries unrun, empties the queue and clears the
    // abort state.
    void Reset();

protected:
    struct Entry
    {
        Entry *m_pPrevious;
        Entry *m_pNext;
        ENTRY_RECORD m_record;
    };

    Worker *AttachWorker();
    void DetachWorker(Worker *pWorker);
    // Runs a picked, non-empty entry on the worker, then finishes it.
    void RunEntry(Worker *pWorker, ENTRY_RECORD &record);
    void FinishEntry(const ENTRY_RECORD &record);
    // Sets or resets the idle event by its rule (under the lock).
    void UpdateIdle();
    // Frees every entry, deleting owned procedures (under the lock).
    void DeleteEntries();
    // What BeginThread hands its worker: the queue, and the event through
    // which the worker says it has attached (result 0) or could not (1).
    struct ServeStart
    {
        KProcedureQueue *m_pQueue;
        KSignalEvent m_eventAttached;
        int m_nResult;
    };
    // ServeQueue, telling the starter (when there is one) once attached.
    void Serve(ServeStart *pStart);
    static void ServeQueueJob(void *pStart);

    Entry *m_pFirst;
    Entry *m_pLast;
    KPointerArray<Worker> m_workers;
    KSignalEvent m_eventStarted;
    KSignalEvent m_eventWork;
    KSignalEvent m_eventIdle;
    KSignalEvent m_eventNoWorkers;
    // Entries handed out and not yet finished.
    int32_t m_nInFlight;
    int32_t m_nAbortCode;
    uint8_t m_bAborted;
    // An exclusive entry is in flight.
    uint8_t m_bBlocked;
};

} // namespace KSystem
