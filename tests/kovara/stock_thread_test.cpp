// The stock thread pool: reuse of idle threads (handed a job while polling
// or through the wake event), the idle limit and retiring,
// the null job, stopping the idle threads while others run jobs, a thread
// whose wait for a job fails, a job that throws, the shut-down hook and the
// thread-switch measurement.  Each test starts from an empty pool.
#include "win32/kovara/ksys_thread.h"

#include "base/nsl_win32.h"
#include "tests/kovara/thread_test_support.h"

#include <gtest/gtest.h>
#include <atomic>
#include <cstdio>
#include <string>
#include <stdexcept>
#include <vector>

using KSystem::KSignalEvent;
using KSystem::KThread;
using ThreadTest::IdleStockThreads;
using ThreadTest::Patience;
using ThreadTest::RunningStockThreads;
using ThreadTest::WaitUntil;

namespace {

// Jobs that may be held until a gate opens.
struct JobContext
{
    KSignalEvent m_gate;
    std::atomic<int> m_nStarted{0};
    std::atomic<int> m_nFinished{0};
    bool m_bGated = false;

    JobContext(bool bGated) : m_bGated(bGated)
    {
        m_gate.Create(false);
    }
};

void Job(void *pArgument)
{
    JobContext *pContext = static_cast<JobContext *>(pArgument);
    ++pContext->m_nStarted;
    if (pContext->m_bGated)
        pContext->m_gate.Wait(Patience);
    ++pContext->m_nFinished;
}

class StockThread : public ThreadTest::LibraryStarted<>
{
protected:
    void SetUp() override { ASSERT_TRUE(ThreadTest::EmptyStockPool()); }
    void TearDown() override { EXPECT_TRUE(ThreadTest::EmptyStockPool()); }
};

TEST_F(StockThread, SequentialJobsReuseOneThread)
{
    ThreadTest::TraceCapture capture;
    JobContext context(false);
    KThread *pFirst = nullptr;
    for (int i = 1; i <= 3; ++i)
    {
        KThread *pThread = KThread::BeginStockThread(&Job, &context);
        ASSERT_NE(nullptr, pThread);
        if (pFirst == nullptr)
            pFirst = pThread;
        EXPECT_EQ(pFirst, pThread);
        ASSERT_TRUE(WaitUntil([&] { return context.m_nFinished == i && IdleStockThreads() == 1; }));
        EXPECT_EQ(0, RunningStockThreads());
    }
    EXPECT_EQ(1, capture.Count("new StockThread\n"));
}

// Jobs handed over at once, while the idle thread still polls for one, and
// after a pause, when it sleeps again (on its hand-over word, or its wake
// event), each run once on the same thread; stopping the pool right after a
// job ends the polling thread.
void HandJobsToOneThread()
{
    ThreadTest::TraceCapture capture;
    JobContext context(false);
    KThread *pFirst = nullptr;
    for (int i = 1; i <= 40; ++i)
    {
        KThread *pThread = KThread::BeginStockThread(&Job, &context);
        ASSERT_NE(nullptr, pThread);
        if (pFirst == nullptr)
            pFirst = pThread;
        EXPECT_EQ(pFirst, pThread);
        // Busy waiting, so the next job finds the thread still polling.
        const ULONGLONG nDeadline = ::GetTickCount64() + Patience;
        while (!(context.m_nFinished == i && IdleStockThreads() == 1) && ::GetTickCount64() < nDeadline)
        {}
        ASSERT_EQ(i, context.m_nFinished.load());
        if (i % 4 == 0)
            ::Sleep(5);
    }
    EXPECT_EQ(40, context.m_nStarted.load());
    EXPECT_EQ(1, capture.Count("new StockThread\n"));
    KThread::StopAllStockThreads();
    EXPECT_EQ(0, IdleStockThreads());
}

TEST_F(StockThread, JobsReachAPollingAndABlockedThreadAlike)
{
    HandJobsToOneThread();
}

// A thread made while address waits are off sleeps on its wake event for
// its whole life.
TEST_F(StockThread, JobsReachAThreadOnItsWakeEventWithoutAddressWaits)
{
    ThreadTest::WithoutWordWaits off;
    HandJobsToOneThread();
}

TEST_F(StockThread, ThreadFindingTheIdleListFullRetires)
{
    const int nLimit = 2 * static_cast<int>(KSystem::GetLogicalProcessorCount()) + 8;
    ThreadTest::TraceCapture capture;
    JobContext context(true);
    // One more job than the list may hold, all at once: each gets a thread
    // of its own.
    for (int i = 0; i <= nLimit; ++i)
        ASSERT_NE(nullptr, KThread::BeginStockThread(&Job, &context));
    ASSERT_TRUE(WaitUntil([&] { return context.m_nStarted == nLimit + 1; }));
    EXPECT_EQ(nLimit + 1, RunningStockThreads());
    EXPECT_EQ(nLimit + 1, capture.Count("new StockThread\n"));
    context.m_gate.SetSignal();
    ASSERT_TRUE(WaitUntil([&] {
        return capture.Count("delete StockThread\n") >= 1 && RunningStockThreads() == 0;
    }));
    EXPECT_LE(IdleStockThreads(), nLimit);
    // The retiring job ran on an idle thread: no thread was made for it.
    EXPECT_EQ(nLimit + 1, capture.Count("new StockThread\n"));
}

TEST_F(StockThread, NullJobRetiresAThread)
{
    ThreadTest::TraceCapture capture;
    // Empty pool: a thread is started and ends at once.
    EXPECT_EQ(nullptr, KThread::BeginStockThread(nullptr, nullptr));
    EXPECT_EQ(1, capture.Count("new StockThread\n"));
    EXPECT_EQ(0, IdleStockThreads());
    EXPECT_EQ(0, RunningStockThreads());

    JobContext context(false);
    ASSERT_NE(nullptr, KThread::BeginStockThread(&Job, &context));
    ASSERT_TRUE(WaitUntil([] { return IdleStockThreads() == 1; }));
    EXPECT_EQ(nullptr, KThread::BeginStockThread(nullptr, nullptr));
    EXPECT_EQ(0, IdleStockThreads());
    EXPECT_EQ(2, capture.Count("new StockThread\n"));
    EXPECT_EQ(0, RunningStockThreads());
}

TEST_F(StockThread, StopAllLeavesRunningJobsAlone)
{
    JobContext idle(false), busy(true);
    ASSERT_NE(nullptr, KThread::BeginStockThread(&Job, &idle));
    ASSERT_TRUE(WaitUntil([] { return IdleStockThreads() == 1; }));
    KThread *pBusy = KThread::BeginStockThread(&Job, &busy);
    ASSERT_NE(nullptr, pBusy);
    ASSERT_TRUE(WaitUntil([&] { return busy.m_nStarted == 1; }));
    // The idle thread was taken for the busy job.
    EXPECT_EQ(0, IdleStockThreads());
    JobContext second(false);
    ASSERT_NE(nullptr, KThread::BeginStockThread(&Job, &second));
    ASSERT_TRUE(WaitUntil([] { return IdleStockThreads() == 1; }));

    KThread::StopAllStockThreads();
    EXPECT_EQ(0, IdleStockThreads());
    EXPECT_TRUE(pBusy->IsRunning());
    EXPECT_EQ(1, RunningStockThreads());
    busy.m_gate.SetSignal();
    ASSERT_TRUE(WaitUntil([] { return IdleStockThreads() == 1 && RunningStockThreads() == 0; }));
    EXPECT_EQ(1, busy.m_nFinished);
}

TEST_F(StockThread, AThreadThatOutlivesThePatienceKeepsItsRecord)
{
    ThreadTest::TraceCapture capture;
    const long long nPrevious = KThread::SetStockThreadPatience(100);
    JobContext context(false);
    KThread *pThread = KThread::BeginStockThread(&Job, &context);
    ASSERT_NE(nullptr, pThread);
    ASSERT_TRUE(WaitUntil([] { return IdleStockThreads() == 1; }));
    // Held where it waits for work, it cannot end when asked to: it is
    // retired with a null job, and the pool gives up on it after the
    // patience without freeing what the thread still uses.
    HANDLE hThread = ::OpenThread(THREAD_SUSPEND_RESUME | SYNCHRONIZE, FALSE, pThread->GetThreadId());
    ASSERT_NE(nullptr, hThread);
    ASSERT_NE((DWORD)-1, ::SuspendThread(hThread));
    EXPECT_EQ(nullptr, KThread::BeginStockThread(nullptr, nullptr));
    KThread::SetStockThreadPatience(nPrevious);
    const std::string strKept = "StockThread " + std::to_string(pThread->GetThreadId()) +
                                " did not end within 100 ms; its record is kept\n";
    EXPECT_EQ(1, capture.Count(strKept)) << capture.Text();
    EXPECT_EQ(0, IdleStockThreads());
    // Let go, it finds no job and ends; the record kept for it goes with
    // the next hand-over, which does not wait for it.
    ::ResumeThread(hThread);
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(hThread, (DWORD)Patience));
    ::CloseHandle(hThread);
    EXPECT_EQ(1, context.m_nFinished);
    EXPECT_EQ(0, capture.Count("delete StockThread\n"));
    JobContext later(false);
    ASSERT_NE(nullptr, KThread::BeginStockThread(&Job, &later));
    EXPECT_EQ(1, capture.Count("delete StockThread\n")) << "the kept record was never deleted";
    EXPECT_TRUE(WaitUntil([&] { return later.m_nFinished == 1; }));
}

// The handle of a synchronism object (tests give an event a handle that
// may only be waited on).
struct HandleAccess : KSystem::KSynchronism
{
    static void *&Of(KSystem::KSynchronism &object) { return object.*(&HandleAccess::m_hWait); }
};

// A thread asleep on a wake event that cannot be set (its handle may only
// be waited on) never keeps a job handed to it: the job is taken back and
// runs on another thread at once, and the sleeper, roused without its
// event, runs nothing, ends by itself and has its record deleted, so that
// no later hand-over pays for it.
TEST_F(StockThread, AThreadWhoseEventCannotBeSetLosesNoJobAndEnds)
{
    ThreadTest::WithoutWordWaits off;
    ThreadTest::TraceCapture capture;
    JobContext first(false);
    KThread *pThread = KThread::BeginStockThread(&Job, &first);
    ASSERT_NE(nullptr, pThread);
    auto *pRecord = static_cast<KThread::StockThreadProcedure *>(pThread->GetProcedure());
    // Back on the idle list and done polling: it sleeps on its event.
    ASSERT_TRUE(WaitUntil([&] {
        return first.m_nFinished == 1 && IdleStockThreads() == 1 &&
               __atomic_load_n(&pRecord->m_nHandOver, __ATOMIC_ACQUIRE) == 0;
    }));
    const DWORD dwThread = pThread->GetThreadId();
    HANDLE hThread = ::OpenThread(SYNCHRONIZE, FALSE, dwThread);
    ASSERT_NE(nullptr, hThread);
    // The record closes the wait-only handle when it goes; the test closes
    // the event's own handle, which the sleeper waits on.
    void *&hEvent = HandleAccess::Of(pRecord->m_eventWake);
    HANDLE hOwn = hEvent;
    HANDLE hWaitOnly = nullptr;
    ASSERT_TRUE(
        ::DuplicateHandle(::GetCurrentProcess(), hOwn, ::GetCurrentProcess(), &hWaitOnly, SYNCHRONIZE, FALSE, 0));
    hEvent = hWaitOnly;

    // The record may go from here on.
    JobContext second(false);
    KThread *pSecond = KThread::BeginStockThread(&Job, &second);
    EXPECT_NE(nullptr, pSecond);
    EXPECT_NE(pThread, pSecond);
    EXPECT_TRUE(WaitUntil([&] { return second.m_nFinished == 1; })) << "the job handed over was lost";
    const std::string strNotWoken = "StockThread " + std::to_string(dwThread) + " could not be woken\n";
    EXPECT_EQ(1, capture.Count(strNotWoken)) << capture.Text();
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(hThread, (DWORD)Patience))
        << "the thread whose event could not be set sleeps on";
    ::CloseHandle(hThread);
    EXPECT_TRUE(WaitUntil([&] { return capture.Count("delete StockThread\n") == 1; })) << capture.Text();
    EXPECT_EQ(0, capture.Count("its record is kept\n")) << capture.Text();
    ::CloseHandle(hOwn);
    EXPECT_EQ(1, second.m_nStarted.load());
    EXPECT_EQ(1, first.m_nStarted.load());
}

// A thread whose wait for its next job fails (here its wake event is
// closed while it runs a job) reports it and ends, but never with a job
// handed to it: one handed over while it still polls runs on it, and one
// that comes after it has ended goes to another thread.  Its record leaves
// the idle list and is deleted.
TEST_F(StockThread, AThreadThatCannotWaitForJobsLosesNone)
{
    struct Case
    {
        const char *pszName;
        bool bAtOnce;
    };
    const Case cases[] = {
        {"the next job comes once the thread has ended", false},
        {"the next job comes while the thread still polls", true},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        ASSERT_TRUE(ThreadTest::EmptyStockPool());
        // Only a wait on the wake event can fail.
        ThreadTest::WithoutWordWaits off;
        ThreadTest::TraceCapture capture;
        JobContext first(true);
        KThread *pThread = KThread::BeginStockThread(&Job, &first);
        ASSERT_NE(nullptr, pThread);
        ASSERT_TRUE(WaitUntil([&] { return first.m_nStarted == 1; }));
        const DWORD dwThread = pThread->GetThreadId();
        HANDLE hThread = ::OpenThread(SYNCHRONIZE, FALSE, dwThread);
        ASSERT_NE(nullptr, hThread);
        static_cast<KThread::StockThreadProcedure *>(pThread->GetProcedure())->m_eventWake.Close();
        first.m_gate.SetSignal();

        JobContext second(false);
        if (c.bAtOnce)
        {
            const ULONGLONG nDeadline = ::GetTickCount64() + Patience;
            while (!(first.m_nFinished == 1 && IdleStockThreads() == 1) && ::GetTickCount64() < nDeadline)
            {}
        }
        else
        {
            ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(hThread, (DWORD)Patience));
        }
        ASSERT_NE(nullptr, KThread::BeginStockThread(&Job, &second));
        EXPECT_TRUE(WaitUntil([&] { return second.m_nFinished == 1; })) << "the job handed over was lost";
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(hThread, (DWORD)Patience));
        ::CloseHandle(hThread);
        const std::string strFailed = "StockThread " + std::to_string(dwThread) + " could not wait for a job\n";
        EXPECT_GE(capture.Count(strFailed), 1) << capture.Text();
        EXPECT_TRUE(WaitUntil([&] { return capture.Count("delete StockThread\n") == 1; })) << capture.Text();
        // The pool goes on serving jobs.
        JobContext third(false);
        ASSERT_NE(nullptr, KThread::BeginStockThread(&Job, &third));
        EXPECT_TRUE(WaitUntil([&] { return third.m_nFinished == 1 && RunningStockThreads() == 0; }));
    }
}

void ThrowingJob(void *pArgument)
{
    ++*static_cast<std::atomic<int> *>(pArgument);
    throw std::runtime_error("stock job failure");
}

TEST_F(StockThread, AJobThatThrowsLeavesTheThreadInThePool)
{
    ThreadTest::TraceCapture capture;
    std::atomic<int> nCalls{0};
    ASSERT_NE(nullptr, KThread::BeginStockThread(&ThrowingJob, &nCalls));
    ASSERT_TRUE(WaitUntil([] { return IdleStockThreads() == 1 && RunningStockThreads() == 0; }));
    ASSERT_NE(nullptr, KThread::BeginStockThread(&ThrowingJob, &nCalls));
    ASSERT_TRUE(WaitUntil([&] { return nCalls == 2 && IdleStockThreads() == 1 && RunningStockThreads() == 0; }));
    EXPECT_EQ(2, capture.Count("処理されない例外がスレッドで投げられました\nstock job failure\n"));
    EXPECT_EQ(1, capture.Count("new StockThread\n"));
}

TEST_F(StockThread, ShutDownStopsTheIdleThreadsThroughItsHooks)
{
    const KSystem::KStartupHookFunc pfnStop = KSystem::SetStartupHook(KSystem::hookStopStockThreads, nullptr);
    KSystem::SetStartupHook(KSystem::hookStopStockThreads, pfnStop);
    EXPECT_EQ(&KThread::StopAllStockThreads, pfnStop);
    const KSystem::KStartupHookFunc pfnRelease = KSystem::SetStartupHook(KSystem::hookReleaseThreadStorage, nullptr);
    KSystem::SetStartupHook(KSystem::hookReleaseThreadStorage, pfnRelease);
    EXPECT_EQ(&KThread::LeaveThread, pfnRelease);

    JobContext context(false);
    ASSERT_NE(nullptr, KThread::BeginStockThread(&Job, &context));
    ASSERT_TRUE(WaitUntil([] { return IdleStockThreads() == 1; }));
    // The suite holds the library started: this pair is the outermost one
    // only when the suite's start is undone first.
    KSystem::Finalize();
    EXPECT_EQ(0, IdleStockThreads());
    EXPECT_EQ(nullptr, KThread::m_pStockThread);
    KSystem::Initialize();
}

TEST_F(StockThread, MeasureThreadSwitchingTracesItsTwoLines)
{
    ThreadTest::TraceCapture capture;
    const double dPerSwitch = KThread::MeasureThreadSwitching();
    EXPECT_EQ(dPerSwitch, KThread::m_timeThreadSwitching);
    const std::string strText = capture.Text();
    const size_t nFirst = strText.find("switching thread ");
    ASSERT_NE(std::string::npos, nFirst) << strText;
    int nCycles = 0;
    double dElapsed = -1;
    ASSERT_EQ(2, std::sscanf(strText.c_str() + nFirst, "switching thread %d times, %lf [ms].\n", &nCycles, &dElapsed));
    EXPECT_GE(nCycles, 1);
    EXPECT_LE(nCycles, 10000);
    EXPECT_TRUE(nCycles == 10000 || dElapsed >= 50.0) << nCycles << " " << dElapsed;
    const size_t nSecond = strText.find(" [ms] per thread switching\n", nFirst);
    ASSERT_NE(std::string::npos, nSecond) << strText;
    // The jobs went back to the pool.
    EXPECT_TRUE(WaitUntil([] { return RunningStockThreads() == 0; }));
    EXPECT_GE(IdleStockThreads(), 1);
}

} // namespace
