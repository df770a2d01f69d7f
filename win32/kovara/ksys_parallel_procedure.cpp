#include "win32/kovara/ksys_parallel_procedure.h"

#include "common/kovara/ksys_status.h"

#include "base/nsl_spin_wait.h"
#include "base/nsl_word_wait.h"
#include "win32/kovara/ksys_platform.h"
#include "win32/kovara/ksys_thread.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>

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

// The worker records of every parallel procedure.  A record is taken
// together with a worker token and given back before the token, so the
// table never runs short while the tokens are capped at its size.  Its
// state word holds a generation (raised each time it is taken) above the
// state: a part keeps the word it was handed, and so does the job handed to
// a thread (its argument is a ticket naming the record and the generation),
// so a record long since given back and taken again never matches either.
// A job handed over but not begun when the caller withdraws it has its
// record and token given back by the caller at once: nothing waits on a job
// that begins late or never.  The generation has only the bits a ticket
// leaves and comes round to 0 once in 2^24 takes of a record, so a record
// counts the jobs handed out for it that have not begun (nor been refused
// by their starter), and is not taken into a new round while one is out: a
// late job's generation never comes back while the job can still begin.
constexpr uint32_t kWorkerRecords = 256;
constexpr uint32_t kRecordFree = 0;
constexpr uint32_t kRecordPending = 1;  // handed to a thread that has not begun
constexpr uint32_t kRecordClaimed = 2;  // its thread takes part in the work
constexpr uint32_t kRecordStarting = 3; // its thread is starting another
constexpr uint32_t kRecordDetached = 4; // its thread returns once started it
constexpr uint32_t kRecordStateMask = 7;
constexpr uint32_t kRecordGeneration = 8;
// A ticket is a pointer-sized word: the record's index in its low byte, the
// generation above it, so the generation keeps the bits a ticket has room
// for.
constexpr uint32_t kTicketGenerationShift = 8;
constexpr uint32_t kRecordGenerationMask =
    static_cast<uint32_t>((static_cast<uint64_t>(UINTPTR_MAX) >> kTicketGenerationShift) * kRecordGeneration);
static_assert(kWorkerRecords == 1u << kTicketGenerationShift, "a ticket's low byte names the record");

// How many workers each participating thread starts: the start-up spreads
// as a binary tree.
constexpr unsigned int kWorkersStartedByEach = 2;

struct alignas(64) WorkerRecord
{
    uint32_t m_nState;
    // Jobs handed to a thread for the record that have not begun.
    int32_t m_nJobsOut;
    KParallelProcedure *m_pProcedure;
    void *m_pContext;
};

WorkerRecord s_records[kWorkerRecords];
uint32_t s_nNextRecord = 0;

// A stock thread is returned only once it has the job, and nothing throws
// after that: a throw comes before any hand-over.
void StartOnStockThread(KProcedureFunction pfnJob, void *pArgument, bool *pbHandedOver)
{
    *pbHandedOver = KThread::BeginStockThread(pfnJob, pArgument) != nullptr;
}

KParallelProcedure::WorkerStarter s_pfnStarter = &StartOnStockThread;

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

// Takes a free record for a new worker and answers its index (its pending
// state word in *pnState), or kWorkerRecords when none is found.
uint32_t TakeRecord(uint32_t *pnState)
{
    const uint32_t nStart = __atomic_fetch_add(&s_nNextRecord, 1, __ATOMIC_RELAXED);
    for (uint32_t i = 0; i < kWorkerRecords; ++i)
    {
        const uint32_t nSlot = (nStart + i) % kWorkerRecords;
        uint32_t nState = __atomic_load_n(&s_records[nSlot].m_nState, __ATOMIC_ACQUIRE);
        if ((nState & kRecordStateMask) != kRecordFree)
            continue;
        const uint32_t nGeneration = (nState + kRecordGeneration) & kRecordGenerationMask;
        // Only the record's own takers hand jobs out for it, so a free
        // record's count can only fall: read before the take, it holds.
        if (nGeneration == 0 && __atomic_load_n(&s_records[nSlot].m_nJobsOut, __ATOMIC_ACQUIRE) != 0)
            continue;
        const uint32_t nPending = nGeneration | kRecordPending;
        if (__atomic_compare_exchange_n(&s_records[nSlot].m_nState, &nState, nPending, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
        {
            *pnState = nPending;
            return nSlot;
        }
    }
    return kWorkerRecords;
}

// Moves a record of the generation in nWord from state nFrom to nTo; false
// when it is in another state or was given back (and maybe taken again).
bool MoveRecord(uint32_t nSlot, uint32_t nWord, uint32_t nFrom, uint32_t nTo)
{
    uint32_t nExpected = (nWord & ~kRecordStateMask) | nFrom;
    return __atomic_compare_exchange_n(&s_records[nSlot].m_nState, &nExpected, (nWord & ~kRecordStateMask) | nTo, false,
                                       __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// The job argument for a record taken with the pending word nPending, and
// back: the record and its pending word.
void *MakeTicket(uint32_t nSlot, uint32_t nPending)
{
    const uintptr_t nGeneration = (nPending & kRecordGenerationMask) / kRecordGeneration;
    return reinterpret_cast<void *>((nGeneration << kTicketGenerationShift) | nSlot);
}

uint32_t ReadTicket(void *pTicket, uint32_t *pnPending)
{
    const uintptr_t nTicket = reinterpret_cast<uintptr_t>(pTicket);
    *pnPending = static_cast<uint32_t>(nTicket >> kTicketGenerationShift) * kRecordGeneration | kRecordPending;
    return static_cast<uint32_t>(nTicket % kWorkerRecords);
}

// For the record's owner: its thread, once done with it.
void GiveRecordBack(uint32_t nSlot)
{
    const uint32_t nState = __atomic_load_n(&s_records[nSlot].m_nState, __ATOMIC_ACQUIRE);
    __atomic_store_n(&s_records[nSlot].m_nState, (nState & ~kRecordStateMask) | kRecordFree, __ATOMIC_RELEASE);
}

} // namespace

// How long a thread asking for work polls the section before it blocks.
constexpr uint32_t kTakeWorkPollMicroseconds = 500;

// Every piece is taken under the section for a few instructions: a thread
// that finds it held spins rather than sleeping in the kernel.
constexpr uint32_t kWorkSectionSpins = 4000;

KParallelProcedure::KParallelProcedure()
    : m_nRunning(0), m_bCallerWaiting(false), m_bDoneEventReady(false), m_bWordWait(false), m_ppContexts(nullptr),
      m_nParts(0), m_nNextPart(0), m_bStarting(false), m_launched()
{
    m_csWork.SetSpinCount(kWorkSectionSpins);
}

KParallelProcedure::~KParallelProcedure()
{
    m_eventDone.Close();
}

KParallelProcedure::WorkerStarter KParallelProcedure::SetWorkerStarter(WorkerStarter pfnStarter)
{
    return __atomic_exchange_n(&s_pfnStarter, pfnStarter != nullptr ? pfnStarter : &StartOnStockThread,
                               __ATOMIC_ACQ_REL);
}

uint32_t KParallelProcedure::SetFreeRecordGenerations(uint32_t nGeneration)
{
    const uint32_t nWord = (nGeneration * kRecordGeneration) & kRecordGenerationMask;
    for (WorkerRecord &record : s_records)
    {
        // A record with a job out never passes the end of the round (as a
        // take would not).
        uint32_t nState = __atomic_load_n(&record.m_nState, __ATOMIC_ACQUIRE);
        const bool bBackwards = nWord < (nState & kRecordGenerationMask);
        if (bBackwards && __atomic_load_n(&record.m_nJobsOut, __ATOMIC_ACQUIRE) != 0)
            continue;
        while ((nState & kRecordStateMask) == kRecordFree &&
               !__atomic_compare_exchange_n(&record.m_nState, &nState, nWord | kRecordFree, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE))
        {}
    }
    return nWord / kRecordGeneration;
}

void *KParallelProcedure::DynamicCast(const NSLRuntimeClass *pClass)
{
    if (pClass == nullptr || pClass->m_pszClassName == nullptr)
        return nullptr;
    return std::strcmp(pClass->m_pszClassName, m_RuntimeClass.m_pszClassName) == 0 ? this : nullptr;
}

bool KParallelProcedure::TakeWork(void *pContext)
{
    // A thread asking for work waits for the section by polling it: once
    // two threads block on a section, every hand-over of it goes through the
    // kernel, which under a long NextWork (a row decoded in order) puts a
    // kernel round trip between every two pieces.
    const auto entered = [this] { return m_csWork.TryLock(); };
    if (!nslSpinUntil(entered, kTakeWorkPollMicroseconds))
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
    // No work left: a worker started now would only find none.
    if (!bWork)
        __atomic_store_n(&m_bStarting, false, __ATOMIC_RELEASE);
    m_csWork.Unlock();
    return bWork;
}

void KParallelProcedure::WorkerFinished()
{
    m_csWork.Lock();
    if (__atomic_sub_fetch(&m_nRunning, 1, __ATOMIC_ACQ_REL) == 0 && m_bCallerWaiting)
    {
        if (m_bWordWait)
            nslWakeWordWaiter(&m_nRunning);
        else
            m_eventDone.SetSignal();
    }
    m_csWork.Unlock();
}

bool KParallelProcedure::Participate(void *pContext, uint32_t nSlot, uint32_t nWord)
{
    unsigned int nBudget = kWorkersStartedByEach;
    for (;;)
    {
        if (nBudget != 0 && !StartWorkers(&nBudget, nSlot, nWord))
            return false;
        if (!TakeWork(pContext))
            return true;
        DoWork(pContext);
    }
}

void KParallelProcedure::WorkerFunction(void *pTicket)
{
    uint32_t nState = 0;
    const uint32_t nSlot = ReadTicket(pTicket, &nState);
    WorkerRecord &record = s_records[nSlot];
    // A job whose record was withdrawn finds it free, or taken again in
    // another generation, and touches nothing: the record and its token are
    // no longer its own.
    const bool bClaimed = MoveRecord(nSlot, nState, kRecordPending, kRecordClaimed);
    // Counted out until its generation is compared, so the record cannot
    // come round to it meanwhile.
    __atomic_sub_fetch(&record.m_nJobsOut, 1, __ATOMIC_ACQ_REL);
    if (!bClaimed)
        return;
    // Claimed: the caller waits for this worker before it returns, unless it
    // detaches it while it starts another.
    KParallelProcedure *pProcedure = record.m_pProcedure;
    bool bAttached = true;
    try
    {
        bAttached = pProcedure->Participate(record.m_pContext, nSlot, nState);
    }
    catch (...)
    {
        // The worker stops; the other threads take the pieces that are left.
        KThread::TraceUncaughtException();
        // Thrown while it started another worker: detached or not, as the
        // caller decided.
        (void)MoveRecord(nSlot, nState, kRecordStarting, kRecordClaimed);
        bAttached = (__atomic_load_n(&record.m_nState, __ATOMIC_ACQUIRE) & kRecordStateMask) != kRecordDetached;
    }
    // Detached: the procedure may be gone already and is not touched.
    if (bAttached)
        pProcedure->WorkerFinished();
    GiveRecordBack(nSlot);
    GiveTokenBack();
}

bool KParallelProcedure::StartWorkers(unsigned int *pnBudget, uint32_t nOwnSlot, uint32_t nOwnWord)
{
    while (*pnBudget != 0)
    {
        // Hints read without the section; decided again under it.
        if (!__atomic_load_n(&m_bStarting, __ATOMIC_ACQUIRE) ||
            __atomic_load_n(&m_nNextPart, __ATOMIC_ACQUIRE) >= m_nParts)
            return true;
        if (!TakeToken())
            return true;
        uint32_t nState = 0;
        const uint32_t nSlot = TakeRecord(&nState);
        if (nSlot == kWorkerRecords)
        {
            GiveTokenBack();
            return true;
        }
        m_csWork.Lock();
        const uint32_t nPart = m_nNextPart;
        if (!m_bStarting || nPart >= m_nParts)
        {
            m_csWork.Unlock();
            GiveRecordBack(nSlot);
            GiveTokenBack();
            return true;
        }
        s_records[nSlot].m_pProcedure = this;
        s_records[nSlot].m_pContext = m_ppContexts[nPart];
        m_launched[nPart].m_nSlot = nSlot;
        m_launched[nPart].m_nState = nState;
        __atomic_store_n(&m_nNextPart, nPart + 1, __ATOMIC_RELEASE);
        __atomic_add_fetch(&m_nRunning, 1, __ATOMIC_ACQ_REL);
        m_csWork.Unlock();
        // A worker (not the caller) marks itself starting: a caller done
        // with every piece meanwhile need not wait out this hand-over, which
        // can take a millisecond or more in the kernel.  Once it detaches
        // the worker, it also withdraws the new record unless its thread
        // has claimed it or a failed start has taken it back first.
        const bool bWorker = nOwnSlot != kWorkerRecords;
        if (bWorker)
            (void)MoveRecord(nOwnSlot, nOwnWord, kRecordClaimed, kRecordStarting);
        const WorkerStarter pfnStart = __atomic_load_n(&s_pfnStarter, __ATOMIC_ACQUIRE);
        bool bStarted = false;
        __atomic_add_fetch(&s_records[nSlot].m_nJobsOut, 1, __ATOMIC_ACQ_REL);
        try
        {
            pfnStart(&KParallelProcedure::WorkerFunction, MakeTicket(nSlot, nState), &bStarted);
        }
        catch (...)
        {
            // Traced; the start counts as what its flag says.  A job handed
            // over before the throw is its thread's (the thread counts it in
            // when it begins and may already be at work on the part); one
            // not handed over is taken back below like any failed start, so
            // the record is not left pending for a thread that does not
            // exist.
            KThread::TraceUncaughtException();
        }
        if (!bStarted)
            __atomic_sub_fetch(&s_records[nSlot].m_nJobsOut, 1, __ATOMIC_ACQ_REL);
        const bool bAttached = !bWorker || MoveRecord(nOwnSlot, nOwnWord, kRecordStarting, kRecordClaimed);
        if (!bStarted)
        {
            // No thread runs the record.  The part is left to another thread
            // to start while it is the last one started.  This thread starts
            // no more: a system refusing threads would otherwise be asked
            // again for every piece.
            *pnBudget = 0;
            if (bAttached)
            {
                m_csWork.Lock();
                if (m_nNextPart == nPart + 1)
                    __atomic_store_n(&m_nNextPart, nPart, __ATOMIC_RELEASE);
                m_csWork.Unlock();
            }
            // Whoever moves the record from pending (this thread, or a caller
            // withdrawing it meanwhile) gives it back with its token and takes
            // back its count.  Until then the count keeps the caller waiting,
            // so the procedure is still there even for a detached thread.
            if (MoveRecord(nSlot, nState, kRecordPending, kRecordFree))
            {
                GiveTokenBack();
                WorkerFinished();
            }
            return bAttached;
        }
        if (!bAttached)
            return false;
        --*pnBudget;
    }
    return true;
}

void KParallelProcedure::WithdrawIdleWorkers()
{
    m_csWork.Lock();
    __atomic_store_n(&m_bStarting, false, __ATOMIC_RELEASE);
    const uint32_t nStarted = m_nNextPart;
    m_csWork.Unlock();
    // No part is started any more: the records below nStarted are final.
    for (uint32_t nPart = 1; nPart < nStarted; ++nPart)
    {
        const LaunchRecord &launched = m_launched[nPart];
        // A job not begun is let go with its record and token: it may begin
        // late, or (its thread lost) never.
        if (MoveRecord(launched.m_nSlot, launched.m_nState, kRecordPending, kRecordFree))
        {
            GiveTokenBack();
            __atomic_sub_fetch(&m_nRunning, 1, __ATOMIC_ACQ_REL);
        }
        else if (MoveRecord(launched.m_nSlot, launched.m_nState, kRecordStarting, kRecordDetached))
            __atomic_sub_fetch(&m_nRunning, 1, __ATOMIC_ACQ_REL);
    }
}

void KParallelProcedure::WaitForWorkers()
{
    const auto finished = [this] { return __atomic_load_n(&m_nRunning, __ATOMIC_ACQUIRE) == 0; };
    nslSpinUntil(finished, kWorkerPollMicroseconds);
    // The section also waits out the last worker's WorkerFinished: no worker
    // touches this object once it is left with none running.
    m_csWork.Lock();
    if (!finished() && m_bWordWait)
    {
        // The last worker wakes the caller through the running count.
        m_bCallerWaiting = true;
        m_csWork.Unlock();
        for (int32_t nRunning; (nRunning = __atomic_load_n(&m_nRunning, __ATOMIC_ACQUIRE)) != 0;)
            nslWaitOnWord(&m_nRunning, nRunning);
        m_csWork.Lock();
        m_bCallerWaiting = false;
    }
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

int KParallelProcedure::Execute(void **ppContexts, unsigned int nCount)
{
    if (ppContexts == nullptr || nCount == 0)
        return statusInvalidParameter;
    LockGlobalCriticalSection();
    if (s_nLogicalProcessors == 0)
    {
        // A count that cannot be read is looked up again next time.
        const int32_t nProcessors = static_cast<int32_t>(GetLogicalProcessorCount());
        s_nLogicalProcessors = nProcessors;
        // At most one token a worker record.
        if (nProcessors > 1)
            __atomic_store_n(&s_nWorkerTokens, std::min<int32_t>(nProcessors - 1, kWorkerRecords), __ATOMIC_RELEASE);
    }
    UnlockGlobalCriticalSection();

    const unsigned int nParts =
        nCount < static_cast<unsigned int>(MaxParts) ? nCount : static_cast<unsigned int>(MaxParts);
    // Workers of an earlier call are gone or withdrawn (those never touch
    // this object again), so the call's state starts afresh.
    m_csWork.Lock();
    m_ppContexts = ppContexts;
    m_nParts = nParts;
    m_bWordWait = nslCanWaitOnWord();
    __atomic_store_n(&m_nNextPart, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&m_bStarting, nParts > 1, __ATOMIC_RELEASE);
    m_csWork.Unlock();
    // A worker handed to a thread may never begin (its thread may fail to
    // start), so the caller never waits for one that has not begun: after
    // a piece of its own throws it still takes the pieces left, and only
    // then withdraws the workers not begun and waits for those at work.
    std::exception_ptr pThrown;
    try
    {
        (void)Participate(ppContexts[0], kWorkerRecords, 0);
    }
    catch (...)
    {
        pThrown = std::current_exception();
    }
    if (pThrown != nullptr)
    {
        try
        {
            while (TakeWork(ppContexts[0]))
                DoWork(ppContexts[0]);
        }
        catch (...)
        {
            // A second failure ends the caller's part, as one ends a
            // worker's; the first is the one passed on.
            KThread::TraceUncaughtException();
        }
    }
    // Every piece is handed out (or the caller failed twice): workers that
    // have not begun are not needed.
    WithdrawIdleWorkers();
    WaitForWorkers();
    if (pThrown != nullptr)
        std::rethrow_exception(pThrown);
    return statusSuccess;
}

} // namespace KSystem
