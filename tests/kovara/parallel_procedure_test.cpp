// Parallel procedures: at most 32 parts, every piece done once under
// contention and over runs in quick succession, a procedure without work, the caller working alone while
// another procedure holds every worker token and taking workers as tokens
// come back, workers begun after the last piece never reaching the
// procedure, the engine-wide bound on workers, exceptions, workers whose
// threads cannot be started or never begin, jobs that begin after their
// records were handed out again, and starts that throw before or after
// handing their jobs over.
#include "win32/kovara/ksys_parallel_procedure.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_status.h"
#include "tests/kovara/thread_test_support.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

using KSystem::KParallelProcedure;
using KSystem::KSignalEvent;
using ThreadTest::Patience;
using ThreadTest::WaitUntil;

namespace {

// A context record: which part it is, and the piece it was given.
struct Part
{
    int m_nIndex;
    int m_nPiece;
};

// Hands out pieces 0 .. n-1 and records who did each of them.  Pieces run
// for about nSpin microseconds of busy work; a gated procedure holds every
// piece until its gate opens.
class RecordingProcedure : public KParallelProcedure
{
public:
    RecordingProcedure(int nPieces, int nSpin = 0) : m_done(nPieces), m_threads(nPieces), m_nPieces(nPieces), m_nSpin(nSpin)
    {
        for (auto &n : m_done)
            n = 0;
    }

    bool NextWork(void *pContext) override
    {
        // Runs under the procedure's section: no two threads at once.
        if (++m_nInNextWork != 1)
            m_bOverlap = true;
        m_asked.insert(static_cast<Part *>(pContext)->m_nIndex);
        bool bWork = m_nNext < m_nPieces;
        if (bWork)
            static_cast<Part *>(pContext)->m_nPiece = m_nNext++;
        --m_nInNextWork;
        return bWork;
    }

    void DoWork(void *pContext) override
    {
        Part *pPart = static_cast<Part *>(pContext);
        const bool bWorker = ::GetCurrentThreadId() != m_dwCaller;
        int nLive = 0;
        if (bWorker)
        {
            nLive = ++*m_pLiveWorkers;
            for (int nMax = *m_pMaxWorkers; nLive > nMax && !m_pMaxWorkers->compare_exchange_weak(nMax, nLive);)
            {
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_parts.insert(pPart->m_nIndex);
            m_threads[pPart->m_nPiece] = ::GetCurrentThreadId();
        }
        ++m_done[pPart->m_nPiece];
        ++m_nStartedPieces;
        if (m_pGate != nullptr)
            m_pGate->Wait(Patience);
        Spin();
        if (m_pfnAfterPiece != nullptr)
            m_pfnAfterPiece(this, pPart->m_nPiece);
        if (bWorker)
            --*m_pLiveWorkers;
    }

    void Spin()
    {
        const uint64_t nStart = KSystem::GetPerformanceCounter();
        const uint64_t nTicks = KSystem::GetPerformanceFrequency() * m_nSpin / 1000000;
        while (KSystem::GetPerformanceCounter() - nStart < nTicks)
        {
        }
    }

    // Runs Execute over n parts from the calling thread.
    int Run(int nParts)
    {
        m_dwCaller = ::GetCurrentThreadId();
        std::vector<Part> parts(nParts);
        std::vector<void *> pointers(nParts);
        for (int i = 0; i < nParts; ++i)
        {
            parts[i].m_nIndex = i;
            parts[i].m_nPiece = -1;
            pointers[i] = &parts[i];
        }
        return Execute(pointers.data(), static_cast<unsigned>(nParts));
    }

    std::vector<std::atomic<int>> m_done;
    std::vector<DWORD> m_threads;
    std::set<int> m_parts;
    std::set<int> m_asked; // parts that asked for work, under the section
    std::mutex m_mutex;
    int m_nPieces;
    int m_nSpin;
    int m_nNext = 0;
    int m_nInNextWork = 0;
    bool m_bOverlap = false;
    std::atomic<int> m_nStartedPieces{0};
    DWORD m_dwCaller = 0;
    KSignalEvent *m_pGate = nullptr;
    void (*m_pfnAfterPiece)(RecordingProcedure *, int) = nullptr;
    std::atomic<int> m_nOwnLive{0}, m_nOwnMax{0};
    std::atomic<int> *m_pLiveWorkers = &m_nOwnLive;
    std::atomic<int> *m_pMaxWorkers = &m_nOwnMax;
};

int Processors()
{
    return static_cast<int>(KSystem::GetLogicalProcessorCount());
}

class ParallelProcedure : public ThreadTest::LibraryStarted<>
{
protected:
    void TearDown() override { EXPECT_TRUE(WaitUntil([] { return ThreadTest::RunningStockThreads() == 0; })); }
};

TEST_F(ParallelProcedure, EveryPieceOnceAndOnlyTheFirst32Parts)
{
    RecordingProcedure procedure(600, 50);
    procedure.Run(40);
    for (int i = 0; i < 600; ++i)
        ASSERT_EQ(1, procedure.m_done[i]) << "piece " << i;
    EXPECT_FALSE(procedure.m_bOverlap);
    EXPECT_FALSE(procedure.m_parts.empty());
    EXPECT_LE(*procedure.m_parts.rbegin(), 31);
    // The caller always takes part: it asks for work on part 0, though fast
    // workers may have taken every piece by the time it has started them.
    EXPECT_EQ(1u, procedure.m_asked.count(0)) << "the caller always works";
    std::set<DWORD> threads(procedure.m_threads.begin(), procedure.m_threads.end());
    EXPECT_LE(static_cast<int>(threads.size()), Processors() > 1 ? Processors() : 1);
    EXPECT_LE(procedure.m_nOwnMax, Processors() - 1);

    // The same procedure type over fewer parts than processors.
    RecordingProcedure two(100, 20);
    two.Run(2);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(1, two.m_done[i]);
    EXPECT_LE(*two.m_parts.rbegin(), 1);
}

// Runs in quick succession find the workers of the run before still
// polling; pauses let them block again, and pieces that outlast the
// caller's poll make it block (on the running count, or its done event).
// Every run does every piece once
// and returns only after its last worker has left its piece.
void RunBackToBack()
{
    const int nParts = std::min(Processors(), 8);
    for (int run = 0; run < 200; ++run)
    {
        RecordingProcedure procedure(2 * nParts, run % 25 == 0 ? 2000 : 0);
        procedure.Run(nParts);
        for (int piece = 0; piece < 2 * nParts; ++piece)
            ASSERT_EQ(1, procedure.m_done[piece].load()) << run << " " << piece;
        ASSERT_EQ(0, procedure.m_pLiveWorkers->load()) << run;
        ASSERT_FALSE(procedure.m_bOverlap);
        if (run % 10 == 9)
            ::Sleep(3);
    }
}

TEST_F(ParallelProcedure, BackToBackRunsAndSlowPiecesDoEveryPieceOnce)
{
    RunBackToBack();
}

// Without address waits the caller blocks on its done event, and stock
// threads made meanwhile sleep on their wake events.
TEST_F(ParallelProcedure, BackToBackRunsWithoutAddressWaitsDoEveryPieceOnce)
{
    ThreadTest::WithoutWordWaits off;
    RunBackToBack();
}

TEST_F(ParallelProcedure, NoWorkFinishesWithoutDoWork)
{
    RecordingProcedure procedure(0);
    procedure.Run(8);
    EXPECT_EQ(0, procedure.m_nStartedPieces);
    // Without a context record nothing can run: an error, and nothing done.
    RecordingProcedure none(1);
    EXPECT_EQ(KSystem::statusInvalidParameter, none.Execute(nullptr, 0));
    EXPECT_EQ(KSystem::statusInvalidParameter, none.Execute(nullptr, 4));
    Part part{0, -1};
    void *pContext = &part;
    EXPECT_EQ(KSystem::statusInvalidParameter, none.Execute(&pContext, 0));
    EXPECT_TRUE(none.m_asked.empty());
}

// Runs a procedure's Execute on a thread of its own.
struct Runner : KSystem::KProcedure
{
    RecordingProcedure *m_pProcedure;
    int m_nParts;
    int Execute() override
    {
        (void)m_pProcedure->Run(m_nParts);
        return 0;
    }
};

// Takes every token: a procedure of one piece per processor, run on a thread
// of its own, whose caller and processors - 1 workers each sit on a piece
// until the gate opens.  Start answers whether every piece began.
struct TokenHolder
{
    TokenHolder() : m_holder(Processors()) {}
    bool Start()
    {
        if (m_gate.Create(false) != 0)
            return false;
        m_holder.m_pGate = &m_gate;
        m_runner.m_pProcedure = &m_holder;
        m_runner.m_nParts = Processors();
        if (m_thread.Begin(&m_runner) != 0)
            return false;
        return WaitUntil([&] { return m_holder.m_nStartedPieces == Processors(); });
    }
    KSignalEvent m_gate;
    RecordingProcedure m_holder;
    Runner m_runner;
    KSystem::KThread m_thread;
};

// Every record and token came back: processors - 1 workers sit on gated
// pieces of a procedure of their own, and then let go.
void ExpectEveryTokenBack()
{
    TokenHolder tokens;
    EXPECT_TRUE(tokens.Start());
    tokens.m_gate.SetSignal();
    ASSERT_EQ(0, tokens.m_thread.Wait(Patience));
}

// A procedure whose pieces are all done before its workers can begin: the
// caller takes the only piece at once.  Workers that begin after Execute
// has returned (started from sleep) must never reach the procedure, which
// the caller may reuse or destroy by then; every token comes back, so a
// procedure afterwards still gets every worker.
TEST_F(ParallelProcedure, WorkersBegunAfterTheLastPieceNeverTouchTheProcedure)
{
    struct Watched : RecordingProcedure
    {
        Watched() : RecordingProcedure(1) {}
        bool NextWork(void *pContext) override
        {
            if (m_bReturned.load())
                m_nLateCalls.fetch_add(1);
            return RecordingProcedure::NextWork(pContext);
        }
        std::atomic<bool> m_bReturned{false};
        std::atomic<int> m_nLateCalls{0};
    };
    const int nParts = std::min(Processors(), 32);
    for (int run = 0; run < 100; ++run)
    {
        if (run % 10 == 0)
            ::Sleep(3); // the stock threads go back to sleep in the kernel
        Watched procedure;
        procedure.Run(nParts);
        procedure.m_bReturned = true;
        ASSERT_EQ(1, procedure.m_done[0].load()) << run;
        ASSERT_TRUE(WaitUntil([] { return ThreadTest::RunningStockThreads() == 0; })) << run;
        ASSERT_EQ(0, procedure.m_nLateCalls.load()) << run;
    }
    if (Processors() < 2)
        return;
    ExpectEveryTokenBack();
}

TEST_F(ParallelProcedure, CallerWorksAloneWhileTokensAreHeldAndTakesThemBack)
{
    if (Processors() < 2)
        GTEST_SKIP() << "one logical processor: there are no tokens to hold";
    // The holder takes every token: its caller and processors - 1 workers
    // each sit on a piece until the gate opens.
    TokenHolder tokens;
    ASSERT_TRUE(tokens.Start());
    KSignalEvent &gate = tokens.m_gate;
    KSystem::KThread &thread = tokens.m_thread;

    // The second procedure's caller opens the gate after its third piece.
    static KSignalEvent *s_pGate;
    s_pGate = &gate;
    RecordingProcedure procedure(300, 200);
    procedure.m_pfnAfterPiece = [](RecordingProcedure *, int nPiece) {
        if (nPiece == 2)
            s_pGate->SetSignal();
    };
    procedure.Run(Processors());
    ASSERT_EQ(0, thread.Wait(Patience));

    const DWORD dwMain = ::GetCurrentThreadId();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(dwMain, procedure.m_threads[i]) << "piece " << i << " while every token was held";
    std::set<DWORD> later(procedure.m_threads.begin() + 3, procedure.m_threads.end());
    EXPECT_GT(later.size(), 1u) << "workers started as the tokens came back";
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(1, procedure.m_done[i]);
}

TEST_F(ParallelProcedure, TwoAtOnceNeverExceedTheTokens)
{
    std::atomic<int> nLive{0}, nMax{0};
    RecordingProcedure first(400, 100), second(400, 100);
    for (RecordingProcedure *p : {&first, &second})
    {
        p->m_pLiveWorkers = &nLive;
        p->m_pMaxWorkers = &nMax;
    }
    Runner runner;
    runner.m_pProcedure = &first;
    runner.m_nParts = 32;
    KSystem::KThread thread;
    ASSERT_EQ(0, thread.Begin(&runner));
    second.Run(32);
    ASSERT_EQ(0, thread.Wait(Patience));
    for (int i = 0; i < 400; ++i)
    {
        ASSERT_EQ(1, first.m_done[i]);
        ASSERT_EQ(1, second.m_done[i]);
    }
    EXPECT_LE(nMax, Processors() > 1 ? Processors() - 1 : 0);
    if (Processors() > 1)
    {
        EXPECT_GE(nMax, 1);
    }
}

// Throws once, on the first piece of the caller or of a worker.
class FailingProcedure : public RecordingProcedure
{
public:
    explicit FailingProcedure(bool bCallerThrows) : RecordingProcedure(200, 50), m_bCallerThrows(bCallerThrows) {}
    void DoWork(void *pContext) override
    {
        const bool bCaller = ::GetCurrentThreadId() == m_dwCaller;
        // When the caller is to throw, workers hold back (for a bounded time)
        // until it has a piece: fast workers could otherwise take every piece
        // while the caller is still starting them.
        if (m_bCallerThrows && !bCaller)
        {
            for (const ULONGLONG nGiveUp = ::GetTickCount64() + 60000;
                 !m_bCallerWorked && ::GetTickCount64() < nGiveUp;)
                ::Sleep(1);
        }
        else if (bCaller)
        {
            m_bCallerWorked = true;
        }
        RecordingProcedure::DoWork(pContext);
        if (bCaller == m_bCallerThrows && m_nThrows++ == 0)
            throw std::runtime_error("piece failure");
    }
    bool m_bCallerThrows;
    std::atomic<bool> m_bCallerWorked{false};
    std::atomic<int> m_nThrows{0};
};

TEST_F(ParallelProcedure, ExceptionsStopOneThreadAndTheOthersFinish)
{
    for (bool bCallerThrows : {true, false})
    {
        SCOPED_TRACE(bCallerThrows ? "caller" : "worker");
        if (!bCallerThrows && Processors() < 2)
            continue;
        ThreadTest::TraceCapture capture;
        FailingProcedure procedure(bCallerThrows);
        // The caller's exception comes out of Execute once every worker has
        // stopped; a worker's is traced and the rest goes on.
        if (bCallerThrows)
            EXPECT_THROW(procedure.Run(4), std::runtime_error);
        else
            EXPECT_NO_THROW(procedure.Run(4));
        EXPECT_TRUE(WaitUntil([] { return ThreadTest::RunningStockThreads() == 0; }));
        if (Processors() > 1)
        {
            int nDone = 0;
            for (int i = 0; i < 200; ++i)
                nDone += procedure.m_done[i];
            EXPECT_EQ(200, nDone);
        }
        EXPECT_EQ(bCallerThrows ? 0 : 1, capture.Count("処理されない例外がスレッドで投げられました\npiece failure\n"));
    }
    // The procedure type is reusable: its section is free and its event works.
    RecordingProcedure again(50, 10);
    again.Run(4);
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(1, again.m_done[i]);
}

// Stands in for the stock threads: a start that fails, one that takes the
// job and never runs it (a thread that never begins) until the test lets
// it, one that takes it and drops it (a thread lost with its job), or one
// that starts the first job on a stock thread and fails after.
class StarterSeam
{
public:
    enum Mode
    {
        fails,
        holds,
        drops,
        firstOnly
    };
    explicit StarterSeam(Mode mode)
    {
        s_mode = mode;
        s_nStarts = 0;
        m_pfnPrevious = KParallelProcedure::SetWorkerStarter(&Start);
    }
    ~StarterSeam()
    {
        KParallelProcedure::SetWorkerStarter(m_pfnPrevious);
        RunHeld();
    }
    // Lets the held jobs begin, each on a thread of its own, and waits for
    // them: they give their records and tokens back.
    static void RunHeld()
    {
        std::vector<std::pair<void (*)(void *), void *>> jobs;
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            jobs.swap(s_held);
        }
        std::vector<std::thread> threads;
        for (const auto &job : jobs)
            threads.emplace_back([job] { job.first(job.second); });
        for (std::thread &thread : threads)
            thread.join();
    }
    static void Start(void (*pfnJob)(void *), void *pArgument, bool *pbHandedOver)
    {
        const int nStart = ++s_nStarts;
        switch (s_mode)
        {
        case fails:
            return;
        case holds:
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            s_held.emplace_back(pfnJob, pArgument);
            *pbHandedOver = true;
            return;
        }
        case drops:
            *pbHandedOver = true;
            return;
        case firstOnly:
            *pbHandedOver = nStart == 1 && KSystem::KThread::BeginStockThread(pfnJob, pArgument) != nullptr;
            return;
        }
    }
    static inline Mode s_mode = fails;
    static inline std::atomic<int> s_nStarts{0};
    static inline std::mutex s_mutex;
    static inline std::vector<std::pair<void (*)(void *), void *>> s_held;

private:
    KParallelProcedure::WorkerStarter m_pfnPrevious;
};

// Workers that cannot be started, or whose threads never begin (late, or
// never at all), leave every piece to the threads at work: the caller
// alone, or with the one worker that did start.  A thread whose start
// failed asks for no more, workers that begin late never reach the
// procedure, and every record and token comes back even for jobs that
// never run.
TEST_F(ParallelProcedure, WorkersThatCannotStartOrNeverBeginLeaveTheWorkToTheOthers)
{
    struct Case
    {
        const char *pszName;
        StarterSeam::Mode mode;
    };
    const Case cases[] = {
        {"every start fails", StarterSeam::fails},
        {"no started thread begins before the end", StarterSeam::holds},
        {"every started thread is lost with its job", StarterSeam::drops},
        {"only the first start succeeds", StarterSeam::firstOnly},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        RecordingProcedure procedure(200, 10);
        {
            StarterSeam seam(c.mode);
            ASSERT_EQ(KSystem::statusSuccess, procedure.Run(8));
            for (int i = 0; i < 200; ++i)
                ASSERT_EQ(1, procedure.m_done[i].load()) << i;
            if (c.mode != StarterSeam::firstOnly)
            {
                for (int i = 0; i < 200; ++i)
                    ASSERT_EQ(procedure.m_dwCaller, procedure.m_threads[i]) << i;
            }
            if (c.mode == StarterSeam::fails && Processors() > 1)
            {
                EXPECT_EQ(1, StarterSeam::s_nStarts.load()) << "a failed start is not tried again for every piece";
            }
            if (c.mode == StarterSeam::firstOnly && Processors() > 2)
            {
                EXPECT_LE(StarterSeam::s_nStarts.load(), 4);
            }
        }
        // The held workers have begun (the seam let them) and returned.
        EXPECT_EQ(1u, procedure.m_asked.count(0));
        if (c.mode != StarterSeam::firstOnly)
        {
            EXPECT_EQ(1u, procedure.m_asked.size()) << "only the caller reached the procedure";
        }
        EXPECT_TRUE(WaitUntil([] { return ThreadTest::RunningStockThreads() == 0; }));
    }
    if (Processors() < 2)
        return;
    ExpectEveryTokenBack();
}

// Holds every job back.  Past the first kHeldStarts starts, each start
// first lets every job of the runs already ended begin, on the starting
// thread.
struct LateSeam
{
    static void Start(void (*pfnJob)(void *), void *pArgument, bool *pbHandedOver)
    {
        std::vector<std::pair<void (*)(void *), void *>> late;
        if (++s_nStarts > kHeldStarts)
            late.swap(s_ended);
        for (const auto &job : late)
            job.first(job.second);
        s_held.emplace_back(pfnJob, pArgument);
        *pbHandedOver = true;
    }
    // After a run: its jobs begin late from now on.
    static void EndRun()
    {
        s_ended.insert(s_ended.end(), s_held.begin(), s_held.end());
        s_held.clear();
    }
    // More than the engine-wide table holds, so records come round again.
    static constexpr int kHeldStarts = 300;
    // Only the caller's thread starts workers: no job held here ever runs
    // during its own run.
    static inline int s_nStarts = 0;
    static inline std::vector<std::pair<void (*)(void *), void *>> s_held, s_ended;
};

// Jobs that begin late, after their records were given back and handed out
// again to other workers, never take those over: more jobs are held back
// than there are worker records, and past that every start first lets all
// of them begin, on the starting thread, while its own record waits for its
// job.  Only each run's caller reaches its procedure, and every token comes
// back.
TEST_F(ParallelProcedure, LateJobsNeverTakeOverTheirRecordsHandedOutAgain)
{
    if (Processors() < 2)
        GTEST_SKIP() << "one logical processor: no worker is ever started";
    const KParallelProcedure::WorkerStarter pfnPrevious = KParallelProcedure::SetWorkerStarter(&LateSeam::Start);
    for (int run = 0; run < 1000 && LateSeam::s_nStarts < LateSeam::kHeldStarts + 20; ++run)
    {
        RecordingProcedure procedure(16);
        ASSERT_EQ(KSystem::statusSuccess, procedure.Run(8)) << run;
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(1, procedure.m_done[i].load()) << run << " " << i;
        LateSeam::EndRun();
        ASSERT_EQ(std::set<int>{0}, procedure.m_asked) << "run " << run << ": a late job took part";
    }
    KParallelProcedure::SetWorkerStarter(pfnPrevious);
    EXPECT_GE(LateSeam::s_nStarts, LateSeam::kHeldStarts + 20);
    for (const auto &job : LateSeam::s_ended)
        job.first(job.second);
    LateSeam::s_ended.clear();
    ExpectEveryTokenBack();
}

// Holds every job back, none ever running during its own run; once let
// go, each start first lets every job of the runs already ended begin, on
// the starting thread.
struct RoundSeam
{
    static void Start(void (*pfnJob)(void *), void *pArgument, bool *pbHandedOver)
    {
        ++s_nStarts;
        std::vector<std::pair<void (*)(void *), void *>> late;
        if (s_bLetGo)
            late.swap(s_ended);
        for (const auto &job : late)
            job.first(job.second);
        s_held.emplace_back(pfnJob, pArgument);
        *pbHandedOver = true;
    }
    static void EndRun()
    {
        s_ended.insert(s_ended.end(), s_held.begin(), s_held.end());
        s_held.clear();
    }
    static inline int s_nStarts = 0;
    static inline bool s_bLetGo = false;
    static inline std::vector<std::pair<void (*)(void *), void *>> s_held, s_ended;
};

// A record's generation comes round to 0 after 2^24 takes, and a job that
// begins late must not take for its own a record handed out again with the
// generation its ticket names: jobs of generation 0 are held back on every
// record (each taken at the end of a round), every record is then moved to
// the end of the next round, and later runs let the held jobs begin while
// their own records wait.  Only each run's caller reaches its procedure,
// and every token comes back.
TEST_F(ParallelProcedure, LateJobsNeverMatchARecordWhoseGenerationCameRound)
{
    if (Processors() < 2)
        GTEST_SKIP() << "one logical processor: no worker is ever started";
    const KParallelProcedure::WorkerStarter pfnPrevious = KParallelProcedure::SetWorkerStarter(&RoundSeam::Start);
    EXPECT_EQ(0xFFFFFFu, KParallelProcedure::SetFreeRecordGenerations(~0u));
    // Many more starts than records, so every record is taken.
    for (int run = 0; run < 4000 && RoundSeam::s_nStarts < 800; ++run)
    {
        RecordingProcedure procedure(16);
        ASSERT_EQ(KSystem::statusSuccess, procedure.Run(8)) << run;
        RoundSeam::EndRun();
        ASSERT_EQ(std::set<int>{0}, procedure.m_asked) << "run " << run;
    }
    EXPECT_GE(RoundSeam::s_nStarts, 800);
    // As after 2^24 - 1 more takes of every record.
    KParallelProcedure::SetFreeRecordGenerations(~0u);
    RoundSeam::s_bLetGo = true;
    for (int run = 0; run < 20; ++run)
    {
        RecordingProcedure procedure(16);
        ASSERT_EQ(KSystem::statusSuccess, procedure.Run(8)) << run;
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(1, procedure.m_done[i].load()) << run << " " << i;
        RoundSeam::EndRun();
        ASSERT_EQ(std::set<int>{0}, procedure.m_asked) << "run " << run << ": a late job took part";
    }
    KParallelProcedure::SetWorkerStarter(pfnPrevious);
    for (const auto &job : RoundSeam::s_ended)
        job.first(job.second);
    RoundSeam::s_ended.clear();
    ExpectEveryTokenBack();
}

// A first start that throws: before handing its job over, after handing it
// over to be held back, or once the job's stock thread is at work on its
// part.  Later starts go to stock threads.
struct ThrowingSeam
{
    enum Mode
    {
        throwsBefore,
        holdsThenThrows,
        startsThenThrows
    };
    static void Start(void (*pfnJob)(void *), void *pArgument, bool *pbHandedOver)
    {
        if (++s_nStarts > 1)
        {
            *pbHandedOver = KSystem::KThread::BeginStockThread(pfnJob, pArgument) != nullptr;
            return;
        }
        switch (s_mode)
        {
        case throwsBefore:
            break;
        case holdsThenThrows:
            s_held = {pfnJob, pArgument};
            *pbHandedOver = true;
            break;
        case startsThenThrows: {
            *pbHandedOver = KSystem::KThread::BeginStockThread(pfnJob, pArgument) != nullptr;
            // Busy waiting: the throw comes while the worker is still at its
            // first pieces.
            const ULONGLONG nDeadline = ::GetTickCount64() + Patience;
            while (*pbHandedOver && s_pProcedure->m_nStartedPieces.load() == 0 && ::GetTickCount64() < nDeadline)
            {}
            break;
        }
        }
        throw std::runtime_error("start failure");
    }
    static inline Mode s_mode = throwsBefore;
    static inline int s_nStarts = 0;
    static inline RecordingProcedure *s_pProcedure = nullptr;
    static inline std::pair<void (*)(void *), void *> s_held{nullptr, nullptr};
};

// Holds every job back; a start whose ticket is the one of the late job
// lets that job begin first, on the starting thread, while the record
// taken waits for its own job.
struct ReissueSeam
{
    static void Start(void (*pfnJob)(void *), void *pArgument, bool *pbHandedOver)
    {
        ++s_nStarts;
        if (pArgument == s_late.second && s_late.first != nullptr)
        {
            ++s_nReissued;
            const auto late = s_late;
            s_late.first = nullptr;
            late.first(late.second);
        }
        s_held.emplace_back(pfnJob, pArgument);
        *pbHandedOver = true;
    }
    static inline int s_nStarts = 0;
    static inline int s_nReissued = 0;
    static inline std::pair<void (*)(void *), void *> s_late{nullptr, nullptr};
    static inline std::vector<std::pair<void (*)(void *), void *>> s_held;
};

// Tells when two threads are in a piece of one part at once: they share
// the part's context record.
struct SharingWatch : RecordingProcedure
{
    SharingWatch() : RecordingProcedure(200, 50) {}
    void DoWork(void *pContext) override
    {
        const int nPart = static_cast<Part *>(pContext)->m_nIndex;
        if (m_inPiece[nPart].fetch_add(1) != 0)
            m_bShared = true;
        RecordingProcedure::DoWork(pContext);
        m_inPiece[nPart].fetch_sub(1);
    }
    std::atomic<int> m_inPiece[2] = {};
    std::atomic<bool> m_bShared{false};
};

// A start that throws counts as its flag says.  A job handed over first is
// its thread's: the part is not started a second time (two threads on one
// context record do some pieces twice and others never), and the job stays
// counted out on its record until it begins, so that the record's
// generation cannot come round to the job's ticket meanwhile (the record is
// moved to the generation before it, as at a round's end, and taken again
// for more than every record).  A job not handed over leaves its part to
// the caller.
TEST_F(ParallelProcedure, AStartThatThrowsAfterHandingItsJobOverLeavesItToItsThread)
{
    if (Processors() < 2)
        GTEST_SKIP() << "one logical processor: no worker is ever started";
    struct Case
    {
        const char *pszName;
        ThrowingSeam::Mode mode;
    };
    const Case cases[] = {
        {"thrown before the job was handed over", ThrowingSeam::throwsBefore},
        {"thrown with the job handed over and not begun", ThrowingSeam::holdsThenThrows},
        {"thrown with the job's thread at work on the part", ThrowingSeam::startsThenThrows},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        ThreadTest::TraceCapture capture;
        SharingWatch procedure;
        ThrowingSeam::s_mode = c.mode;
        ThrowingSeam::s_nStarts = 0;
        ThrowingSeam::s_pProcedure = &procedure;
        ThrowingSeam::s_held = {nullptr, nullptr};
        const KParallelProcedure::WorkerStarter pfnPrevious =
            KParallelProcedure::SetWorkerStarter(&ThrowingSeam::Start);
        ASSERT_EQ(KSystem::statusSuccess, procedure.Run(2));
        KParallelProcedure::SetWorkerStarter(pfnPrevious);
        EXPECT_FALSE(procedure.m_bShared.load()) << "the part was started a second time";
        for (int i = 0; i < 200; ++i)
            ASSERT_EQ(1, procedure.m_done[i].load()) << i;
        EXPECT_EQ(1, capture.Count("start failure\n")) << capture.Text();
        if (c.mode != ThrowingSeam::startsThenThrows)
        {
            EXPECT_EQ(std::set<int>{0}, procedure.m_asked);
        }
        if (c.mode == ThrowingSeam::holdsThenThrows)
        {
            ASSERT_NE(nullptr, ThrowingSeam::s_held.first);
            const uintptr_t nTicket = reinterpret_cast<uintptr_t>(ThrowingSeam::s_held.second);
            KParallelProcedure::SetFreeRecordGenerations(static_cast<uint32_t>(nTicket >> 8) - 1);
            ReissueSeam::s_nStarts = 0;
            ReissueSeam::s_nReissued = 0;
            ReissueSeam::s_late = ThrowingSeam::s_held;
            KParallelProcedure::SetWorkerStarter(&ReissueSeam::Start);
            for (int run = 0; run < 4000 && ReissueSeam::s_nStarts < 600; ++run)
            {
                RecordingProcedure later(16);
                ASSERT_EQ(KSystem::statusSuccess, later.Run(8)) << run;
                ASSERT_EQ(std::set<int>{0}, later.m_asked) << "run " << run << ": the late job took part";
            }
            KParallelProcedure::SetWorkerStarter(pfnPrevious);
            EXPECT_GE(ReissueSeam::s_nStarts, 600);
            EXPECT_EQ(0, ReissueSeam::s_nReissued) << "a record was handed out again under the late job's ticket";
            if (ReissueSeam::s_late.first != nullptr)
                ReissueSeam::s_late.first(ReissueSeam::s_late.second);
            for (const auto &job : ReissueSeam::s_held)
                job.first(job.second);
            ReissueSeam::s_held.clear();
        }
        EXPECT_TRUE(WaitUntil([] { return ThreadTest::RunningStockThreads() == 0; }));
    }
    ExpectEveryTokenBack();
}

// Throws on the caller's first n pieces.
class CallerThrowingProcedure : public RecordingProcedure
{
public:
    explicit CallerThrowingProcedure(int nThrows) : RecordingProcedure(200, 10), m_nThrows(nThrows) {}
    void DoWork(void *pContext) override
    {
        RecordingProcedure::DoWork(pContext);
        if (::GetCurrentThreadId() == m_dwCaller && m_nThrown < m_nThrows)
        {
            ++m_nThrown;
            throw std::runtime_error("caller piece failure");
        }
    }
    int m_nThrows;
    int m_nThrown = 0;
};

// The caller's piece throws while no worker thread ever begins: Execute
// still returns (it used to wait for those workers for ever) and passes the
// exception on, the caller having done the pieces left; a second failure
// ends its part, traced, and still nothing waits.
TEST_F(ParallelProcedure, CallerFailureWhileNoWorkerEverBeginsStillReturns)
{
    struct Case
    {
        int nThrows;
        int nDone;
        int nTraced;
    };
    for (const Case &c : {Case{1, 200, 0}, Case{2, 2, 1}})
    {
        SCOPED_TRACE(c.nThrows);
        ThreadTest::TraceCapture capture;
        CallerThrowingProcedure procedure(c.nThrows);
        struct ThrowCatcher : KSystem::KProcedure
        {
            CallerThrowingProcedure *m_pProcedure;
            std::atomic<bool> m_bThrown{false};
            int Execute() override
            {
                try
                {
                    (void)m_pProcedure->Run(8);
                }
                catch (const std::runtime_error &)
                {
                    m_bThrown = true;
                }
                return 0;
            }
        } catcher;
        catcher.m_pProcedure = &procedure;
        {
            StarterSeam seam(StarterSeam::holds);
            KSystem::KThread thread;
            ASSERT_EQ(0, thread.Begin(&catcher));
            const int nWait = thread.Wait(Patience);
            // A caller left waiting is let go by letting its workers begin.
            if (nWait != 0)
                StarterSeam::RunHeld();
            const int nEnd = thread.Wait(Patience);
            ASSERT_EQ(0, nWait) << "the caller waited for workers that never began";
            ASSERT_EQ(0, nEnd);
        }
        EXPECT_TRUE(catcher.m_bThrown.load());
        int nDone = 0;
        for (int i = 0; i < 200; ++i)
            nDone += procedure.m_done[i].load();
        EXPECT_EQ(c.nDone, nDone);
        EXPECT_EQ(c.nTraced, capture.Count("処理されない例外がスレッドで投げられました\ncaller piece failure\n"));
    }
}

} // namespace
