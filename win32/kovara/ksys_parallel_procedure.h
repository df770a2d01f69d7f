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
// itself while no token is free.  Starting a stock thread that sleeps in
// the kernel can hold its starter for a millisecond or more, so the caller
// starts only two workers before its first piece and every worker starts up
// to two more before its own: the start-up spreads as a tree over the
// threads already working.  Once every piece has been handed out, nobody
// starts workers any more, and the caller withdraws the workers that have
// not begun yet instead of waiting for them (and lets go of workers still
// busy starting another, which then return without a piece).  No
// allocation per call: a worker's record comes from an engine-wide table
// (never from a stack), and its job carries the record's generation.  A
// withdrawn worker's record and token are given back at once, so a job that
// begins late finds its record free or taken again and returns without
// touching it or the procedure, and one that never begins costs nothing
// lasting.  Stock threads asleep are woken, and a
// caller that has to block for workers still in their pieces sleeps, on a
// word where the system has address waits (setting a kernel object goes
// through the system's server, which can stall the setter for
// milliseconds while every processor is busy); otherwise a kernel object
// is made only when the caller has to block.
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
    // it is done: 0, or statusInvalidParameter without a context record
    // (nothing runs).  Workers whose threads cannot be started or never
    // begin leave their pieces to the threads at work, the caller always
    // among them.  An exception thrown by one of the caller's pieces is
    // passed on once the caller has taken the pieces left (a second one is
    // traced and ends its part) and every worker has finished; one thrown
    // on a worker is traced and ends that worker.
    int Execute(void **ppContexts, unsigned int nCount);

    // Hands a worker's job to a thread, and sets *pbHandedOver (false on
    // entry) as soon as a thread has it.  The flag alone says whether the
    // job was handed over, also when the starter throws afterwards (the
    // exception is traced): a job handed over belongs to its thread, which
    // runs it, begins it late or, lost, never; one not handed over never
    // runs.
    typedef void (*WorkerStarter)(void (*pfnJob)(void *), void *pArgument, bool *pbHandedOver);
    // Replaces, for every procedure, how workers are handed to threads
    // (null: stock threads, as by default) and returns the one before.
    // Tests make thread starts fail or hold jobs back with it.
    static WorkerStarter SetWorkerStarter(WorkerStarter pfnStarter);
    // Moves every free engine-wide worker record to the generation (cut to
    // the bits a generation has: ~0u gives the last before it comes round
    // to 0), except one that would pass the round's end with a job still
    // out, and returns the generation set.  Tests reach the round's end
    // without 2^24 takes of a record.
    static uint32_t SetFreeRecordGenerations(uint32_t nGeneration);

    // Run-time class functions, as for KProcedure.
    const NSLRuntimeClass *GetRuntimeClass() const { return &m_RuntimeClass; }
    const char *GetClassName() const { return m_RuntimeClass.m_pszClassName; }
    bool IsKindOf(const NSLRuntimeClass *pClass) const { return pClass == &m_RuntimeClass; }
    void *DynamicCast(const NSLRuntimeClass *pClass);

protected:
    // Which engine-wide worker record serves a part, and the record's state
    // word when it was handed to that part's thread.
    struct LaunchRecord
    {
        uint32_t m_nSlot;
        uint32_t m_nState;
    };

    // The stock-thread job of a worker; the argument is a ticket naming its
    // engine-wide record and the generation the record had when handed out.
    static void WorkerFunction(void *pTicket);
    // Starts workers while the calling thread may, then takes and performs
    // pieces until none is left; nSlot and nWord name a worker's own
    // engine-wide record (for the caller, nSlot is the table size).  False when the caller
    // detached the worker while it started another: it must not touch the
    // procedure any more.
    bool Participate(void *pContext, uint32_t nSlot, uint32_t nWord);
    // NextWork under the section (left again when it throws).
    bool TakeWork(void *pContext);
    // Starts workers for the parts not yet started while tokens last, work
    // is left and *pnBudget allows; false when detached (as Participate).
    bool StartWorkers(unsigned int *pnBudget, uint32_t nOwnSlot, uint32_t nOwnWord);
    // Ends the starting of workers, withdraws those that have not begun and
    // detaches those still starting another.
    void WithdrawIdleWorkers();
    // A worker has finished: running - 1, the done event when it was the last.
    void WorkerFinished();
    // Waits until no worker runs: polls briefly, then blocks on the done
    // event.
    void WaitForWorkers();

    KCriticalSection m_csWork;
    // Workers started and neither finished nor withdrawn.
    int32_t m_nRunning;
    // Set by the last worker to finish while the caller blocks on it
    // (m_bCallerWaiting, under m_csWork).  Created by the first wait that
    // needs it: a caller whose workers finish within its poll never touches
    // the kernel.  Where the system has address waits (m_bWordWait, fixed
    // for the call) the caller sleeps on m_nRunning instead.
    KSignalEvent m_eventDone;
    bool m_bCallerWaiting;
    bool m_bDoneEventReady;
    bool m_bWordWait;
    // The current Execute, under m_csWork (the flags and the next part are
    // also read without it, as hints): its context records, the first part
    // without a thread, whether workers may still be started (cleared once
    // NextWork has answered false, or the caller withdraws), and the record
    // of every part started.
    void **m_ppContexts;
    uint32_t m_nParts;
    uint32_t m_nNextPart;
    bool m_bStarting;
    LaunchRecord m_launched[MaxParts];
};

} // namespace KSystem
