// The procedure queue: draining, exclusive entries for every kind of worker,
// marker entries, removal, aborting waiting and running workers, reset,
// throwing procedures, and a destructor that waits for a worker still
// inside Execute.
#include "win32/kovara/ksys_procedure_queue.h"

#include "tests/kovara/thread_test_support.h"

#include <gtest/gtest.h>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using KSystem::KProcedure;
using KSystem::KProcedureQueue;
using KSystem::KSignalEvent;
using ThreadTest::Patience;
using ThreadTest::WaitUntil;

namespace {

// Appends its number to a shared log; may be held in Execute until its gate
// opens, and may stop early when aborted.
class Step : public KProcedure
{
public:
    // The log and its mutex are borrowed and must outlive the step, which may append from a worker
    // thread.
    Step(int nNumber, std::vector<int> *pLog, std::mutex *pMutex) : m_nNumber(nNumber), m_pLog(pLog), m_pMutex(pMutex) {}
    // Counting deletions lets the tests tell who deleted a procedure: the queue for owned entries,
    // the test for the others.
    ~Step() override { ++s_nDeleted; }

    int Execute() override
    {
        // Set before the wait at the gate, so a test can wait until the step is really inside
        // Execute.
        m_bStarted = true;
        if (m_pGate != nullptr)
        {
            // An abortable step returns as soon as it is asked to.
            const uint64_t nEnd = KSystem::GetMilliseconds() + Patience;
            // Waits in slices of 1 ms and leaves when the gate opens, when an abortable step has
            // received a code of 0 or more, or when Patience has run out. The step writes its log
            // entry in all three cases, so a log entry alone does not prove that the gate was
            // opened.
            while (m_pGate->Wait(1) != 0 && !(m_bAbortable && m_nAbortCode >= 0) &&
                   KSystem::GetMilliseconds() < nEnd)
            {
            }
        }
        if (m_pMarker != nullptr)
            m_bMarkerSetBefore = m_pMarker->IsSignaled();
        // Steps may run on several workers at once, and all of them append to the same log.
        std::lock_guard<std::mutex> lock(*m_pMutex);
        m_pLog->push_back(m_nNumber);
        m_bFinished = true;
        return 0;
    }
    // Only stores the code; the loop in Execute picks it up. The call comes from another thread
    // while Execute is running, so the field is atomic.
    void Abort(int nCode) override { m_nAbortCode = nCode; }

    int m_nNumber;
    std::vector<int> *m_pLog;
    std::mutex *m_pMutex;
    // The gate, the marker and the abortable flag are plain fields, so they have to be set before
    // a worker can get hold of the step.
    KSignalEvent *m_pGate = nullptr;
    KSignalEvent *m_pMarker = nullptr;
    bool m_bAbortable = false;
    std::atomic<bool> m_bStarted{false}, m_bFinished{false};
    // -1 means not aborted, which leaves 0 free as a real abort code.
    std::atomic<int> m_nAbortCode{-1};
    bool m_bMarkerSetBefore = false;
    // Shared by all steps of the program, so SetUp puts it back to zero for each test.
    static inline std::atomic<int> s_nDeleted{0};
};

class ProcedureQueue : public ThreadTest::LibraryStarted<>
{
protected:
    void SetUp() override
    {
        Step::s_nDeleted = 0;
        ASSERT_EQ(0, m_gate.Create(false));
    }
    // Waits for the worker threads to go, so that none of them runs on into the next test.
    void TearDown() override { EXPECT_TRUE(WaitUntil([] { return ThreadTest::RunningStockThreads() == 0; })); }

    // Returns a copy made under the lock, because a worker may append while the test compares.
    std::vector<int> Log()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_log;
    }
    // The third argument of AddProcedure decides who deletes the step: with true the queue does,
    // with false the test has to.
    Step *NewStep(int n) { return new Step(n, &m_log, &m_mutex); }

    std::vector<int> m_log;
    std::mutex m_mutex;
    KSignalEvent m_gate;
};

TEST_F(ProcedureQueue, ExecuteAllRunsEverythingInOrderAndGoesIdle)
{
    KProcedureQueue queue;
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_EQ(0, queue.WaitForIdle(0));
    EXPECT_EQ(0, queue.ExecuteAll());
    EXPECT_EQ(0, queue.WaitForIdle(0)) << "draining an empty queue leaves it idle";
    for (int i = 1; i <= 3; ++i)
        ASSERT_NE(nullptr, queue.AddProcedure(NewStep(i), nullptr, true));
    EXPECT_FALSE(queue.IsEmpty());
    // With a timeout of 0 the wait is a mere query: 4 says that entries are still outstanding, 0
    // that the queue is idle. No worker is attached here, so nothing can run before ExecuteAll.
    EXPECT_EQ(4, queue.WaitForIdle(0));
    EXPECT_EQ(3, queue.ExecuteAll());
    EXPECT_EQ(0, queue.WaitForIdle(0));
    EXPECT_EQ(0, queue.WaitForWorkers(0));
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_EQ((std::vector<int>{1, 2, 3}), Log());
    EXPECT_EQ(3, Step::s_nDeleted) << "owned procedures are deleted after they ran";
    EXPECT_STREQ("KSystem::KProcedureQueue", queue.GetClassName());
}

TEST_F(ProcedureQueue, ExclusiveEntryHoldsBackTheNextForEveryWorker)
{
    for (bool bServe : {false, true})
    {
        SCOPED_TRACE(bServe ? "ServeQueue" : "ExecuteAll");
        m_log.clear();
        // The first pass left the gate open. Without the reset, the exclusive step of the second
        // pass would run straight through and hold nothing back.
        m_gate.ResetSignal();
        KProcedureQueue queue;
        Step *pExclusive = NewStep(1);
        pExclusive->m_pGate = &m_gate;
        KSignalEvent secondDone;
        ASSERT_EQ(0, secondDone.Create(false));
        ASSERT_NE(nullptr, queue.AddProcedure(pExclusive, nullptr, true));
        // Applies to the entry added last, so the call has to stand between the two AddProcedure
        // calls.
        queue.SetLastExclusive();
        ASSERT_NE(nullptr, queue.AddProcedure(NewStep(2), &secondDone, true));

        // -1 can't be mistaken for a count, so a drainer that never got a result is noticed.
        std::atomic<int> nDrained{-1};
        std::thread drainer;
        if (bServe)
            ASSERT_EQ(0, queue.BeginThread());
        else
            drainer = std::thread([&] {
                try
                {
                    nDrained = queue.ExecuteAll();
                }
                catch (...)
                {
                    // ExecuteAll catches the procedures' exceptions itself.
                }
            });
        // The exclusive step must be running before the test drains too. Otherwise the ExecuteAll
        // below could pick it up on this thread and wait at a gate that only this thread opens.
        ASSERT_TRUE(WaitUntil([&] { return pExclusive->m_bStarted.load(); }));
        // Another thread finds nothing to hand out while it runs.
        EXPECT_EQ(0, queue.ExecuteAll());
        KProcedureQueue::ENTRY_RECORD record;
        // Step 2 is still queued, so the empty record means that it is held back and not that the
        // queue has run out.
        queue.PickProcedure(record);
        EXPECT_TRUE(record.IsEmpty());
        // 4 is the timeout: the second step has not run within 20 ms.
        EXPECT_EQ(4, secondDone.Wait(20));
        EXPECT_EQ((std::vector<int>{}), Log());
        m_gate.SetSignal();
        EXPECT_EQ(0, secondDone.Wait(Patience));
        EXPECT_EQ((std::vector<int>{1, 2}), Log());
        if (bServe)
        {
            // A serving worker goes on waiting for entries after the last one, so it must be told
            // to leave. The draining thread returns by itself.
            queue.AbortAll(0);
            EXPECT_EQ(0, queue.WaitForWorkers(Patience));
        }
        else
        {
            drainer.join();
            // Both steps fell to the drainer, as the test's own ExecuteAll got 0. The value is
            // read after the join, when it is final.
            EXPECT_EQ(2, nDrained);
        }
    }
}

TEST_F(ProcedureQueue, MarkerEntryOnlySignals)
{
    KProcedureQueue queue;
    KSignalEvent marker;
    ASSERT_EQ(0, marker.Create(false));
    Step *pBefore = NewStep(1), *pAfter = NewStep(2);
    // The step after the marker records whether the event was already set when it ran, which
    // proves the order and not just the final state.
    pAfter->m_pMarker = &marker;
    queue.AddProcedure(pBefore, nullptr, false);
    queue.AddProcedure(nullptr, &marker);
    queue.AddProcedure(pAfter, nullptr, false);
    // An entry with neither procedure nor event is dropped unrun.
    queue.AddProcedure(nullptr, nullptr);
    // Two steps and the marker make 3; the entry with neither procedure nor event is not counted.
    EXPECT_EQ(3, queue.ExecuteAll());
    EXPECT_TRUE(marker.IsSignaled());
    EXPECT_TRUE(pAfter->m_bMarkerSetBefore);
    EXPECT_EQ((std::vector<int>{1, 2}), Log());
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_EQ(0, queue.WaitForIdle(0));
    delete pBefore;
    delete pAfter;
}

TEST_F(ProcedureQueue, RemoveProcedureOnlyTakesQueuedEntries)
{
    KProcedureQueue queue;
    Step *pFirst = NewStep(1), *pSecond = NewStep(2), *pThird = NewStep(3);
    KProcedureQueue::EntryHandle hFirst = queue.AddProcedure(pFirst, nullptr, true);
    KProcedureQueue::EntryHandle hSecond = queue.AddProcedure(pSecond, nullptr, true);
    KProcedureQueue::EntryHandle hThird = queue.AddProcedure(pThird, nullptr, true);
    ASSERT_NE(nullptr, hFirst);
    // A handle points to the queued procedure pointer, so dereferencing it gives the procedure
    // back.
    EXPECT_EQ(pSecond, *hSecond);
    KProcedureQueue::ENTRY_RECORD record;
    // Picking takes the first entry out of the queue without running it, so its handle can no
    // longer remove anything.
    queue.PickProcedure(record);
    EXPECT_EQ(pFirst, record.m_pProcedure);
    EXPECT_TRUE(record.m_bOwned);
    EXPECT_FALSE(queue.RemoveProcedure(hFirst)) << "already picked";
    EXPECT_TRUE(queue.RemoveProcedure(hThird));
    EXPECT_FALSE(queue.RemoveProcedure(hThird));
    EXPECT_FALSE(queue.RemoveProcedure(nullptr));
    EXPECT_EQ(0, Step::s_nDeleted) << "a removed procedure is not deleted, even when owned";
    EXPECT_EQ(1, queue.ExecuteAll());
    EXPECT_EQ((std::vector<int>{2}), Log());
    // The first step was picked but not run and the third was removed, so the queue deletes
    // neither, although both were added as owned.
    delete pFirst;
    delete pThird;
}

TEST_F(ProcedureQueue, AbortAllWakesWaitingWorkersAndAbortsTheRunningProcedure)
{
    KProcedureQueue queue;
    // A worker waiting on the empty queue wakes and leaves.
    ASSERT_EQ(0, queue.BeginThread());
    // 4 means that the worker is still attached, here waiting on the empty queue.
    EXPECT_EQ(4, queue.WaitForWorkers(0));
    queue.AbortAll(7);
    EXPECT_EQ(0, queue.WaitForWorkers(Patience));
    EXPECT_TRUE(queue.IsAborted());
    EXPECT_EQ(0, queue.WaitForIdle(0));
    // Takes back the abort, so that the worker started below serves entries again.
    queue.Reset();
    EXPECT_FALSE(queue.IsAborted());

    // A running procedure is asked to stop with the code.
    Step *pRunning = NewStep(1);
    pRunning->m_pGate = &m_gate;
    pRunning->m_bAbortable = true;
    ASSERT_EQ(0, queue.BeginThread());
    queue.AddProcedure(pRunning, nullptr, false);
    ASSERT_TRUE(WaitUntil([&] { return pRunning->m_bStarted.load(); }));
    // Added while the only worker is held in the first step, so it is still queued when the abort
    // arrives.
    queue.AddProcedure(NewStep(2), nullptr, true);
    queue.AbortAll(9);
    EXPECT_EQ(0, queue.WaitForWorkers(Patience));
    // 9 is the code of this abort; the earlier 7 was given while no procedure was running.
    EXPECT_EQ(9, pRunning->m_nAbortCode);
    EXPECT_TRUE(pRunning->m_bFinished);
    EXPECT_FALSE(queue.IsEmpty()) << "entries stay queued";
    EXPECT_EQ((std::vector<int>{1}), Log());
    // Draining an aborted queue runs them.
    EXPECT_EQ(1, queue.ExecuteAll());
    EXPECT_EQ((std::vector<int>{1, 2}), Log());
    delete pRunning;
}

TEST_F(ProcedureQueue, SeveralWorkersServeOneQueue)
{
    KProcedureQueue *pQueue = new KProcedureQueue;
    // Each BeginThread returns once its own worker has attached, so the
    // queue may go right after them.
    ASSERT_EQ(0, pQueue->BeginThread());
    ASSERT_EQ(0, pQueue->BeginThread());
    ASSERT_EQ(0, pQueue->BeginThread());
    KSignalEvent marker;
    ASSERT_EQ(0, marker.Create(false));
    for (int i = 0; i < 20; ++i)
        pQueue->AddProcedure(NewStep(i), nullptr, true);
    // The marker is handed out after every step; idle follows once the
    // steps still running on other workers have finished.
    pQueue->AddProcedure(nullptr, &marker);
    // Both waits are needed: the marker alone may be signaled while another worker is still inside
    // a step, and the log could then be one entry short. Only the size is compared, because three
    // workers may finish in any order.
    EXPECT_EQ(0, marker.Wait(Patience));
    EXPECT_EQ(0, pQueue->WaitForIdle(Patience));
    EXPECT_EQ(20u, Log().size());
    delete pQueue;
    EXPECT_EQ(20, Step::s_nDeleted);

    // The same without any entries: the queue is destroyed right after its workers have started.
    pQueue = new KProcedureQueue;
    ASSERT_EQ(0, pQueue->BeginThread());
    ASSERT_EQ(0, pQueue->BeginThread());
    delete pQueue;
}

TEST_F(ProcedureQueue, ResetDeletesOwnedProceduresUnrun)
{
    KProcedureQueue queue;
    Step *pNotOwned = NewStep(3);
    queue.AddProcedure(NewStep(1), nullptr, true);
    queue.AddProcedure(NewStep(2), nullptr, true);
    queue.AddProcedure(pNotOwned, nullptr, false);
    queue.Reset();
    // Two of the three were added as owned. The third is left alone, and the test deletes it
    // below.
    EXPECT_EQ(2, Step::s_nDeleted);
    EXPECT_TRUE(Log().empty());
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_FALSE(queue.IsAborted());
    EXPECT_EQ(0, queue.WaitForIdle(0));
    EXPECT_EQ(0, queue.ExecuteAll());
    delete pNotOwned;
}

class ThrowingStep : public KProcedure
{
public:
    int Execute() override { throw std::runtime_error("queued failure"); }
};

TEST_F(ProcedureQueue, AThrowingProcedureCountsAsRun)
{
    // Must exist before the first throw so that it catches the message traced for it.
    ThreadTest::TraceCapture capture;
    KProcedureQueue queue;
    KSignalEvent done;
    ASSERT_EQ(0, done.Create(false));
    queue.AddProcedure(new ThrowingStep, &done, true, true);
    queue.AddProcedure(NewStep(1), nullptr, true);
    // The throwing procedure counts like any other, so 1 + 1 gives 2, and the step behind it still
    // runs.
    EXPECT_EQ(2, queue.ExecuteAll());
    EXPECT_TRUE(done.IsSignaled());
    EXPECT_EQ((std::vector<int>{1}), Log());
    EXPECT_EQ(1, capture.Count("処理されない例外がスレッドで投げられました\nqueued failure\n"));
    // On a served queue the worker goes on as well.
    ASSERT_EQ(0, queue.BeginThread());
    // The drain above has set the event, so without the reset the wait below would succeed at once
    // and prove nothing.
    done.ResetSignal();
    queue.AddProcedure(new ThrowingStep, nullptr, true);
    // The marker is reached only if the worker survives the exception in front of it; otherwise
    // the wait below times out.
    queue.AddProcedure(nullptr, &done);
    EXPECT_EQ(0, done.Wait(Patience));
    queue.AbortAll(1);
    EXPECT_EQ(0, queue.WaitForWorkers(Patience));
}

TEST_F(ProcedureQueue, DestructorWaitsForAWorkerStillInExecute)
{
    ThreadTest::TraceCapture capture;
    KProcedureQueue *pQueue = new KProcedureQueue;
    // The procedure ignores the abort and returns only when its gate opens,
    // a little after the destructor's first second.
    Step *pStubborn = NewStep(1);
    // m_bAbortable stays false, so Execute ignores the abort code and keeps waiting at the gate.
    pStubborn->m_pGate = &m_gate;
    ASSERT_EQ(0, pQueue->BeginThread());
    pQueue->AddProcedure(pStubborn, nullptr, true);
    ASSERT_TRUE(WaitUntil([&] { return pStubborn->m_bStarted.load(); }));
    // The destructor blocks this thread, so the gate has to be opened from another one. 1100 ms
    // lies just behind the first 1000 ms, which is why the message is expected exactly once.
    std::thread opener([this] {
        try
        {
            KSystem::Sleep(1100);
            m_gate.SetSignal();
        }
        catch (...)
        {
            // Nothing here throws; the boundary only keeps the process alive.
        }
    });
    // Returns only after the worker has left Execute, so the counter and the log can be checked
    // right away.
    delete pQueue;
    EXPECT_EQ(1, Step::s_nDeleted) << "the worker finished its entry before the queue went";
    EXPECT_EQ((std::vector<int>{1}), Log());
    EXPECT_EQ(1, capture.Count("still running after 1000 ms"));
    opener.join();
}

} // namespace
