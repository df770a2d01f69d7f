// KSystem::KParallelProcedure: row- or band-parallel work split over the
// calling thread and stock threads.
//
// A subclass hands out the pieces of work one at a time (NextWork, called
// under the procedure's own critical section, so it needs no lock of its
// own) and performs a piece (DoWork, with no lock held, on up to 32 threads
// at once: it must touch only the data of its piece).  Every participating
// thread pulls pieces until none is left, so fast threads take more of them.
//
// Worker threads are bounded engine-wide by tokens, one less than the
// logical processors, shared by every parallel procedure running at the
// same time; the calling thread always works too, and does everything
// itself while no token is free.  No allocation per call: worker records
// live on the caller's stack and threads come from the stock pool, and a
// kernel object is made only when the caller has to block for its workers.
#pragma once

#include "base/nsl_object.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_synchronism.h"

namespace KSystem {

class NSL_EXPORT KParallelProcedure
{
    NSL_DECLARE_INTERFACE_CLASS(KParallelProcedure)

public:
    enum
    {
        MaxParts = 32
    };

    KParallelProcedure();
    virtual ~KParallelProcedure();
    KParallelProcedure(const KParallelProcedure &) = delete;
    KParallelProcedure &operator=(const KParallelProcedure &) = delete;

    // Describes the next piece of work in the context record and returns
    // true, or returns false when no work is left.  Called with the
    // procedure's critical section held.
    virtual bool NextWork(void *pContext) = 0;
    // Performs the piece described by the context record, with no lock held.
    virtual void DoWork(void *pContext) = 0;

    // Runs the work over min(nCount, 32) context records (the caller's and
    // the subclass's: one per participating thread) and returns when all of
    // it is done.  An exception thrown by the caller's own pieces is passed
    // on once every worker has finished; one thrown on a worker is traced
    // and ends that worker.
    void Execute(void **ppContexts, unsigned int nCount);

    // Run-time class functions, as for KProcedure.
    const NSLRuntimeClass *GetRuntimeClass() const { return &m_RuntimeClass; }
    const char *GetClassName() const { return m_RuntimeClass.m_pszClassName; }
    bool IsKindOf(const NSLRuntimeClass *pClass) const { return pClass == &m_RuntimeClass; }
    void *DynamicCast(const NSLRuntimeClass *pClass);

protected:
    struct WorkerRecord
    {
        KParallelProcedure *m_pProcedure;
        void *m_pContext;
    };

    // The stock-thread job of a worker; the argument is its WorkerRecord.
    static void WorkerFunction(void *pRecord);
    // NextWork under the section (left again when it throws).
    bool TakeWork(void *pContext);
    // Starts workers for the parts from *pnNext on while tokens last.
    void StartWorkers(void **ppContexts, unsigned int nParts, unsigned int *pnNext, WorkerRecord *pRecords);
    // A worker has finished: running - 1, the done event when it was the last.
    void WorkerFinished();
    // Waits until no worker runs: polls briefly, then blocks on the done
    // event.
    void WaitForWorkers();

    KCriticalSection m_csWork;
    // Worker threads started and not yet finished.
    int32_t m_nRunning;
    // Set by the last worker to finish while the caller blocks on it
    // (m_bCallerWaiting, under m_csWork).  Created by the first wait that
    // needs it: a caller whose workers finish within its poll never touches
    // the kernel.
    KSignalEvent m_eventDone;
    bool m_bCallerWaiting;
    bool m_bDoneEventReady;
};

} // namespace KSystem
