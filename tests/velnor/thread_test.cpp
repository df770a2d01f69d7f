// Script threads on a real machine: Thread with native run methods, join,
// sleep, currentThread, exceptions leaving run, the end of a thread object;
// the machine's thread list, the shared/exclusive lock, ClearClasses with
// running threads, the bounded stop and the heap after a whole machine.
#include "machine_fixture.h"
#include "support/worker_call.h"

#include "base/nsl_heap.h"
#include "common/kovara/ksys_performance_timer.h"
#include "velnor/system/vn_thread.h"

#include "base/nsl_win32.h"

#include <atomic>

namespace VelnorTest {

namespace {

// What the native run methods of the test classes do and saw.
struct Script
{
    // These members are atomic because run writes them on the script thread while the test thread
    // polls them.
    std::atomic<int> nRuns{0};
    std::atomic<uint32_t> nRunThreadId{0};
    std::atomic<bool> bSawAbort{false};
    std::atomic<bool> bLeft{false};
    std::atomic<int> nMode{0};
    std::atomic<int> nSleepMilliseconds{0};
    // Plain members, unlike the atomics: run writes them before it sets bLeft, and a test reads
    // them only after a join or a stop has ended the thread. This one carries the reference that
    // currentThread returned, and the test that asked for it has to release it.
    VNObject *pCurrentThread = nullptr;
    int64_t nSleptMilliseconds = 0;
    // Needed by modeIgnoreAbort only. The test creates the event before it starts the thread and
    // closes it after the thread has ended.
    HANDLE hRelease = nullptr;
};
Script g_script;

enum Mode
{
    // Has no case in TestRun and takes the default branch: the run is counted, its thread id
    // noted, and it ends at once.
    modeCount,
    modeUntilAbort,
    modeSleep,
    modeCurrentThread,
    modeThrow,
    modeIgnoreAbort,
    modeDropSelf,
};

// Calls a static function of the script class Thread. A null pArgument means a call without
// arguments, not a call with a null argument. The caller releases the result.
VNObject *CallStatic(VNContext *pContext, const wchar_t *pwszName, VNObject *pArgument)
{
    VNClass *pThread = pContext->FindClass(L"Thread");
    VNObject *apArguments[1] = {pArgument};
    return pThread->CallStaticFunction(pContext, pwszName, apArguments, pArgument != nullptr ? 1 : 0, 0);
}

// The native body of every run method defined here. The mode is read once on entry, so it has to
// be set before the thread starts. The count goes up before the mode's work begins: a test that
// sees nRuns == 1 knows that run was entered, not how far it has come.
VNObject *TestRun(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    g_script.nRuns++;
    g_script.nRunThreadId = ::GetCurrentThreadId();
    switch (g_script.nMode.load())
    {
    case modeUntilAbort:
        // Native code has to look at the control state itself; a stop request shows as any state
        // other than normal and is noticed within about 2 ms.
        while (pContext->GetControlState() == VNContext::controlNormal)
            ::Sleep(2);
        g_script.bSawAbort = true;
        break;
    case modeSleep: {
        VNObject *pTime = pContext->NewInteger(g_script.nSleepMilliseconds, VNInteger::kindInt64);
        KSystem::KPerformanceTimer timer;
        pContext->ReleaseObject(CallStatic(pContext, L"sleep", pTime));
        // Taken before pTime is released and before bLeft is set, so the measured time covers the
        // sleep call alone.
        g_script.nSleptMilliseconds = timer.GetTime();
        pContext->ReleaseObject(pTime);
        break;
    }
    case modeCurrentThread:
        g_script.pCurrentThread = CallStatic(pContext, L"currentThread", nullptr);
        break;
    case modeThrow:
        pContext->ThrowException(L"boom from run");
        break;
    case modeIgnoreAbort:
        // Released by the test; the bound only keeps a broken run from
        // holding the thread for ever.
        ::WaitForSingleObject(g_script.hRelease, 100000);
        // Read only after the wait, so it tells whether a stop was requested at some time while
        // the thread was not listening.
        g_script.bSawAbort = pContext->GetControlState() != VNContext::controlNormal;
        break;
    case modeDropSelf:
        // The script drops the last reference to its own thread object.
        pContext->ReleaseObject(pThis);
        break;
    default:
        break;
    }
    // Set last, so true means that the work of the mode is finished. It goes to the global and not
    // through pThis, which modeDropSelf has already released.
    g_script.bLeft = true;
    return nullptr;
}

// A class of the machine with a native run: a Thread subclass, or a plain
// class whose objects serve as targets.
VNClass *DefineRunClass(VNVirtualMachine *pMachine, VNContext *pContext, const wchar_t *pwszName, bool bThread)
{
    // The order matters to the callers: the base class is set before Define, the interface and the
    // run method are added to the defined class, and only the complete class is registered with
    // the machine.
    VNClass *pClass = new VNClass(pMachine->FindClass(L"Class"), pwszName);
    if (bThread)
        pClass->SetBaseClass(pContext, pMachine->FindClass(L"Thread"));
    pClass->Define(pContext);
    if (!bThread)
        pClass->AddInterface(pContext, pMachine->FindClass(L"Runnable"));
    VNFunctionPrototype *pRun = new VNFunctionPrototype();
    pRun->m_pfnNative = &TestRun;
    // Gives the class its own run. For a Thread subclass this one is called instead of the run of
    // Thread, so such a thread needs no target.
    pClass->AddMethod(pContext, L"run", pRun, true);
    pMachine->RegisterClass(pClass, true);
    return pClass;
}

// Call this before the thread starts, since a running one would have its results wiped.
// nSleepMilliseconds and hRelease keep their values and are set by the tests that need them.
// pCurrentThread is only cleared, not released.
void ResetScript(int nMode)
{
    g_script.nRuns = 0;
    g_script.nRunThreadId = 0;
    g_script.bSawAbort = false;
    g_script.bLeft = false;
    g_script.nMode = nMode;
    g_script.pCurrentThread = nullptr;
    g_script.nSleptMilliseconds = 0;
}

// Polls the test every 5 ms until it holds or the time, read from the
// clock, has run out.
bool WaitUntil(const std::function<bool()> &test, int nMilliseconds = VelnorTest::kEventPatience)
{
    // With a limit of 200 ms and a clock at 1000 the deadline is 1200. The 64-bit tick count does
    // not wrap in practice, so a plain comparison is enough.
    const ULONGLONG nDeadline = ::GetTickCount64() + static_cast<ULONGLONG>(nMilliseconds);
    while (!test())
    {
        // The test is asked once more at the deadline, so a condition that came true during the
        // last sleep still counts.
        if (::GetTickCount64() >= nDeadline)
            return test();
        ::Sleep(5);
    }
    return true;
}

// Adds two script classes with a native run to the machine of the base fixture, and helpers for
// making and joining threads.
class VelnorThreadTest : public MachineFixture
{
protected:
    void SetUp() override
    {
        // Has to come first: the two definitions below use the machine and the context of the base
        // fixture.
        MachineFixture::SetUp();
        m_pWorker = DefineRunClass(m_pMachine, m_pContext, L"Worker", true);
        m_pJob = DefineRunClass(m_pMachine, m_pContext, L"Job", false);
        EXPECT_FALSE(m_pContext->HasException());
    }
    // Makes the object without calling <init>; a test that wants a target calls <init> itself. The
    // caller owns the reference and gives it back with Free, unless the test hands it to the
    // thread.
    VNThread *NewThread(VNClass *pClass)
    {
        VNObject *pValue = m_pContext->NewInstance(pClass);
        return KSystem::TypedCast<VNThread>(pValue);
    }
    VNObject *Millis(int64_t n) { return m_pContext->NewInteger(n, VNInteger::kindInt64); }
    // Joins through the script method and returns the elapsed milliseconds. A null pMillis calls
    // join without an argument, which waits for the end of the thread.
    int64_t TimedJoin(VNObject *pThread, VNObject *pMillis)
    {
        KSystem::KPerformanceTimer timer;
        if (pMillis != nullptr)
            Free(Call(pThread, L"join", {pMillis}));
        else
            Free(Call(pThread, L"join"));
        return timer.GetTime();
    }

    // A Thread subclass whose own run is TestRun.
    VNClass *m_pWorker = nullptr;
    // A Runnable that is no Thread: its objects are handed to threads as targets.
    VNClass *m_pJob = nullptr;
};

} // namespace

TEST_F(VelnorThreadTest, AThreadWithoutTargetOrRunRunsAndEnds)
{
    ResetScript(modeCount);
    VNThread *pThread = NewThread(Find(L"Thread"));
    ASSERT_NE(nullptr, pThread);
    EXPECT_NE(nullptr, pThread->GetContext());
    // The procedure face answers the type questions.
    EXPECT_TRUE(pThread->IsKindOf(&KSystem::KProcedure::m_RuntimeClass));
    EXPECT_TRUE(pThread->IsKindOf(&KSystem::KObject::m_RuntimeClass));
    // The expected value is the address of the KProcedure part of the object, which static_cast
    // works out and which may differ from the address of the thread object itself.
    EXPECT_EQ(static_cast<KSystem::KProcedure *>(pThread), pThread->DynamicCast(&KSystem::KProcedure::m_RuntimeClass));
    Free(Call(pThread, L"start"));
    TimedJoin(pThread, nullptr);
    EXPECT_FALSE(pThread->IsRunning());
    EXPECT_EQ(nullptr, pThread->GetContext()) << "an ended thread has no context";
    // A plain Thread does not reach TestRun, so the script saw nothing although the thread was
    // started and ended.
    EXPECT_EQ(0, g_script.nRuns.load());
    EXPECT_EQ(0u, m_pMachine->GetScriptThreadCount());
    Free(pThread);
}

TEST_F(VelnorThreadTest, StartRunsOnceAndRunCalledDirectlyRunsTheTargetHere)
{
    // The script is reset only once, so the counts below add up: 1 after the two starts, still 1
    // after the start of the ended thread, and 2 after the direct call of run.
    ResetScript(modeCount);
    VNThread *pThread = NewThread(Find(L"Thread"));
    VNObject *pJob = m_pContext->NewInstance(m_pJob);
    Free(Call(pThread, L"<init>", {pJob}));
    EXPECT_EQ(pJob, pThread->GetTarget());
    Free(Call(pThread, L"start"));
    // The second start has to do nothing, whether the first run is still going or already over.
    Free(Call(pThread, L"start"));
    TimedJoin(pThread, nullptr);
    EXPECT_EQ(1, g_script.nRuns.load());
    EXPECT_NE(::GetCurrentThreadId(), g_script.nRunThreadId.load());
    EXPECT_EQ(nullptr, pThread->GetTarget()) << "released at the end";
    Free(Call(pThread, L"start"));
    EXPECT_EQ(1, g_script.nRuns.load()) << "an ended thread does not start again";
    VNThread *pDirect = NewThread(Find(L"Thread"));
    Free(Call(pDirect, L"<init>", {pJob}));
    // Without start no thread is made: run calls the target on the calling thread, which the
    // thread id below confirms.
    Free(Call(pDirect, L"run"));
    EXPECT_EQ(2, g_script.nRuns.load());
    EXPECT_EQ(::GetCurrentThreadId(), g_script.nRunThreadId.load());
    // The receiver checks.
    VNObject *pPlain = m_pContext->NewInstance(Find(L"Object"));
    // The function is taken from Thread but called on a plain Object. The call returns null and
    // leaves an exception, which TakePending removes so that the next check begins without one.
    EXPECT_EQ(nullptr, CallOn(Find(L"Thread"), pPlain, L"start"));
    EXPECT_EQ(L"Thread.start の this が Thread ではありません", TakePending());
    EXPECT_EQ(nullptr, CallOn(Find(L"Thread"), pPlain, L"join"));
    EXPECT_EQ(L"Thread.join の this が Thread ではありません", TakePending());
    EXPECT_EQ(nullptr, CallOn(Find(L"Thread"), pPlain, L"<init>", {pJob}));
    EXPECT_EQ(L"Thread.<init> の this が Thread ではありません", TakePending());
    for (VNObject *p : {pPlain, (VNObject *)pDirect, pJob, (VNObject *)pThread})
        Free(p);
}

TEST_F(VelnorThreadTest, JoinWaitsWithoutLimitOrForItsTime)
{
    // Zero and negative times both mean no limit, so each join has to last until run has left.
    for (int64_t nMillis : {0, -5})
    {
        ResetScript(modeSleep);
        g_script.nSleepMilliseconds = 150;
        VNThread *pThread = NewThread(m_pWorker);
        Free(Call(pThread, L"start"));
        VNObject *pMillis = Millis(nMillis);
        int64_t nWaited = TimedJoin(pThread, pMillis);
        EXPECT_TRUE(g_script.bLeft.load()) << nMillis;
        // The run sleeps 150 ms, but it may have begun before the timer of the join did; the bound
        // of 100 allows for that head start.
        EXPECT_GE(nWaited, 100) << nMillis;
        Free(pMillis);
        Free(pThread);
    }
    ResetScript(modeUntilAbort);
    VNThread *pThread = NewThread(m_pWorker);
    Free(Call(pThread, L"start"));
    // The thread runs until it is stopped, so a join that waited for its end
    // instead of its time would not return; the stop below ends such a join.
    VNObject *pFifty = Millis(50);
    // Stays at -1 if the join never comes back, and then fails the lower bound checked below.
    int64_t nWaited = -1;
    {
        WorkerCall join([&] { nWaited = TimedJoin(pThread, pFifty); });
        EXPECT_TRUE(join.ReturnsWithin()) << "a join of 50 ms waited for the end of the thread";
        EXPECT_TRUE(pThread->IsRunning());
        EXPECT_TRUE(pThread->StopAndWait());
    }
    // Five milliseconds below the requested 50, as room for the rounding of clocks and timers.
    EXPECT_GE(nWaited, 45);
    EXPECT_TRUE(g_script.bSawAbort.load());
    Free(pFifty);
    Free(pThread);
    // A thread never started is joined at once.
    VNThread *pIdle = NewThread(Find(L"Thread"));
    {
        WorkerCall join([&] { TimedJoin(pIdle, nullptr); });
        const bool bReturned = join.ReturnsWithin();
        EXPECT_TRUE(bReturned) << "the join of a thread never started waited";
        // TimedJoin calls through the fixture's context, so an abort of that context is what can
        // end a join that hangs.
        if (!bReturned)
            m_pContext->Abort();
        EXPECT_TRUE(join.ReturnsWithin());
    }
    // Clears the state an abort may have left, since the same context is used again for the
    // cleanup.
    m_pContext->SetControlState(VNContext::controlNormal);
    Free(pIdle);
}

TEST_F(VelnorThreadTest, SleepTakesItsTimeAndEndsOnAStopRequest)
{
    KSystem::KPerformanceTimer timer;
    VNObject *pTime = Millis(25);
    Free(CallStatic(m_pContext, L"sleep", pTime));
    EXPECT_GE(timer.GetTime(), 25);
    Free(pTime);
    // No time and a negative time return at once: the call ends within the
    // patience (a negative time taken as endless would not), and a stop
    // request ends it otherwise.
    for (int64_t nMillis : {0, -100})
    {
        VNObject *pQuick = Millis(nMillis);
        WorkerCall sleep([&] { Free(CallStatic(m_pContext, L"sleep", pQuick)); });
        const bool bReturned = sleep.ReturnsWithin();
        EXPECT_TRUE(bReturned) << nMillis;
        if (!bReturned)
            m_pContext->Abort();
        EXPECT_TRUE(sleep.ReturnsWithin()) << nMillis;
        // Sets the state back after a possible abort, so the next round starts from a normal
        // context.
        m_pContext->SetControlState(VNContext::controlNormal);
        Free(pQuick);
    }
    // A stop request ends a long sleep before its time.
    ResetScript(modeSleep);
    // One minute, far longer than the test should take, so only the stop request can explain an
    // early return. It is set after ResetScript, which leaves it alone.
    g_script.nSleepMilliseconds = 60000;
    VNThread *pThread = NewThread(m_pWorker);
    Free(Call(pThread, L"start"));
    // run counts itself before it calls sleep, so the short pause after this wait gives the thread
    // time to get into the sleep.
    ASSERT_TRUE(WaitUntil([&] { return g_script.nRuns.load() == 1; }));
    ::Sleep(30);
    EXPECT_TRUE(pThread->StopAndWait());
    EXPECT_TRUE(g_script.bLeft.load());
    // A plain member, but readable here: StopAndWait has returned, so the script thread no longer
    // writes it.
    EXPECT_LT(g_script.nSleptMilliseconds, g_script.nSleepMilliseconds) << "the sleep took its whole time";
    Free(pThread);
}

TEST_F(VelnorThreadTest, CurrentThreadAnswersTheThreadOfTheContext)
{
    VNObject *pMain = CallStatic(m_pContext, L"currentThread", nullptr);
    // The fixture's context was not made for a script thread and has no thread object to give.
    EXPECT_EQ(nullptr, pMain);
    ResetScript(modeCurrentThread);
    VNThread *pThread = NewThread(m_pWorker);
    Free(Call(pThread, L"start"));
    TimedJoin(pThread, nullptr);
    EXPECT_EQ(pThread, g_script.pCurrentThread);
    // Gives back the reference that run received from currentThread; Free below then gives back
    // the one from NewThread.
    VNObject::Release(g_script.pCurrentThread);
    Free(pThread);
    // The machine's own contexts hold its main thread object.
    EXPECT_EQ(m_pMachine->GetMainThread(), m_pMachine->GetPrimaryContext()->GetCurrentThread());
}

TEST_F(VelnorThreadTest, AnExceptionLeavingRunGoesToTheTrace)
{
    ResetScript(modeThrow);
    // Made before the thread starts, so that the text written at its end is caught.
    TraceReader trace;
    VNThread *pThread = NewThread(m_pWorker);
    Free(Call(pThread, L"start"));
    TimedJoin(pThread, nullptr);
    EXPECT_FALSE(pThread->IsRunning());
    EXPECT_NE(std::string::npos, trace.Text().find("boom from run")) << trace.Text();
    EXPECT_FALSE(m_pContext->HasException()) << "it does not cross threads";
    Free(pThread);
}

TEST_F(VelnorThreadTest, DroppingTheLastReferenceStopsAndWaits)
{
    ResetScript(modeUntilAbort);
    VNThread *pThread = NewThread(m_pWorker);
    Free(Call(pThread, L"start"));
    // Without this wait the stop could arrive before run was entered, and nobody would be there to
    // see the abort.
    ASSERT_TRUE(WaitUntil([&] { return g_script.nRuns.load() == 1; }));
    Free(pThread);
    // Read without another wait: Free has to return only after run has left, and a flag still
    // false here means it did not wait.
    EXPECT_TRUE(g_script.bSawAbort.load());
    EXPECT_TRUE(g_script.bLeft.load());
    EXPECT_EQ(0u, m_pMachine->GetScriptThreadCount());
}

TEST_F(VelnorThreadTest, TheLastReferenceDroppedOnItsOwnThreadDefersTheDeletion)
{
    ResetScript(modeDropSelf);
    // The thread object cannot be asked once it may be deleted, so the test watches the machine
    // instead. If the count is 5 here, it is 7 while the thread and its context hold the machine,
    // and has to come back to 5.
    int32_t nMachineCount = m_pMachine->GetReferenceCount();
    VNThread *pThread = NewThread(m_pWorker);
    EXPECT_EQ(nMachineCount + 2, m_pMachine->GetReferenceCount()) << "the thread and its context";
    // The script's only reference goes to the thread, which drops it.
    Free(Call(pThread, L"start"));
    // pThread may already be deleted and is not used any more. The test does not free it either,
    // as run released that reference.
    ASSERT_TRUE(WaitUntil([&] { return m_pMachine->GetReferenceCount() == nMachineCount; }))
        << "the object and its context were deleted once, at the end";
    EXPECT_TRUE(g_script.bLeft.load());
    EXPECT_EQ(0u, m_pMachine->GetScriptThreadCount());
}

TEST_F(VelnorThreadTest, RunnableProcedureRunsTheTargetWhereItIsExecuted)
{
    ResetScript(modeCount);
    VNObject *pJob = m_pContext->NewInstance(m_pJob);
    KSystem::KThread thread;
    // The test keeps no pointer to the procedure; it can tell only from the reference count of the
    // target that the procedure let go.
    ASSERT_EQ(0, thread.Begin(new VNThread::RunnableProcedure(m_pMachine, nullptr, pJob)));
    EXPECT_EQ(0, thread.Wait(60000));
    EXPECT_EQ(1, g_script.nRuns.load());
    EXPECT_NE(::GetCurrentThreadId(), g_script.nRunThreadId.load());
    EXPECT_EQ(1, pJob->GetReferenceCount()) << "the procedure let go of its target";
    // Without a target the raised exception goes with the procedure's
    // context.
    KSystem::KThread second;
    // Here pJob is the second argument and the target is null. The run count therefore stays at 1,
    // and the count of pJob has to be back at the test's own reference.
    ASSERT_EQ(0, second.Begin(new VNThread::RunnableProcedure(m_pMachine, pJob, nullptr)));
    EXPECT_EQ(0, second.Wait(60000));
    EXPECT_EQ(1, g_script.nRuns.load());
    EXPECT_EQ(1, pJob->GetReferenceCount());
    Free(pJob);
}

TEST_F(VelnorThreadTest, DumpStackWritesTheFramesToTheTrace)
{
    TraceReader trace;
    // Puts a frame on the stack first, so that the dump has something to write.
    m_pContext->PushFrame(nullptr, m_pContext->NewLocalScope(), 0, true, nullptr);
    Free(CallStatic(m_pContext, L"dumpStack", nullptr));
    m_pContext->PopFrame();
    std::string text = trace.Text();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ('\n', text.back());
    EXPECT_FALSE(m_pContext->HasException());
}

// The machine's threads and locks ------------------------------------------------------------------

TEST_F(VelnorThreadTest, ClearClassesStopsEveryScriptThread)
{
    ResetScript(modeUntilAbort);
    // A machine of its own, because ClearClasses would take the classes from under the fixture.
    // The worker class is defined again for it, since m_pWorker belongs to the other machine.
    VNVirtualMachine *pMachine = new VNVirtualMachine();
    pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
    VNContext *pContext = new VNContext(pMachine);
    VNClass *pWorker = DefineRunClass(pMachine, pContext, L"Worker", true);
    VNObject *apThreads[2];
    // A reference to the array element, so the loop fills the array itself.
    for (VNObject *&pThread : apThreads)
    {
        pThread = pContext->NewInstance(pWorker);
        pContext->ReleaseObject(pContext->CallMethodByName(pThread, pThread->GetClass(), L"start", nullptr, 0, 0));
    }
    ASSERT_TRUE(WaitUntil([&] { return pMachine->GetScriptThreadCount() == 2; }));
    // Each running script thread counts as one user of the machine.
    EXPECT_EQ(2, pMachine->GetUserCount());
    pMachine->ClearClasses();
    EXPECT_EQ(0u, pMachine->GetScriptThreadCount());
    EXPECT_EQ(2, g_script.nRuns.load());
    for (VNObject *pThread : apThreads)
    {
        // The array still holds a reference to each thread, so the objects outlive ClearClasses
        // and can be asked.
        EXPECT_FALSE(static_cast<VNThread *>(pThread)->IsRunning());
        VNObject::Release(pThread);
    }
    EXPECT_TRUE(g_script.bSawAbort.load());
    delete pContext;
    VNObject::Release(pMachine);
}

TEST_F(VelnorThreadTest, SharedAndExclusiveLocks)
{
    // The user count goes 1, 1, 2, 1, 0 through the steps below: each LockShared adds one, the
    // refused LockExclusive changes nothing, and each UnlockShared takes one away.
    EXPECT_EQ(0, m_pMachine->LockShared(-1));
    EXPECT_EQ(1, m_pMachine->GetUserCount());
    // The exclusive lock is refused even though the shared one is held by this same thread. With a
    // time of 0 the call does not wait.
    EXPECT_EQ(4, m_pMachine->LockExclusive(0));
    EXPECT_EQ(1, m_pMachine->GetUserCount()) << "the counters are not touched";
    EXPECT_EQ(0, m_pMachine->LockShared(100));
    EXPECT_EQ(0, m_pMachine->UnlockShared());
    EXPECT_FALSE(m_pMachine->IsFree());
    EXPECT_EQ(0, m_pMachine->UnlockShared());
    EXPECT_TRUE(m_pMachine->IsFree());
    EXPECT_EQ(0, m_pMachine->LockExclusive(0));
    EXPECT_EQ(0, m_pMachine->UnlockExclusive());
    // LockMachine hands out a context that is not the primary one, and needs its UnlockMachine.
    VNContext *pParse = m_pMachine->LockMachine();
    EXPECT_NE(nullptr, pParse);
    EXPECT_NE(m_pMachine->GetPrimaryContext(), pParse);
    m_pMachine->UnlockMachine();
}

namespace {

// Kernel and user time of all threads of the process together. FILETIME counts in units of 100 ns,
// so dividing by 10000 gives milliseconds: 2500000 units are 250 ms.
int64_t ProcessCpuMilliseconds()
{
    FILETIME created, exited, kernel, user;
    ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
    // The high half is widened before the shift; shifting a 32-bit value by 32 is undefined.
    auto value = [](const FILETIME &t) { return ((int64_t)t.dwHighDateTime << 32) | t.dwLowDateTime; };
    return (value(kernel) + value(user)) / 10000;
}

} // namespace

TEST_F(VelnorThreadTest, LockExclusiveBlocksWhileAScriptThreadRuns)
{
    ResetScript(modeIgnoreAbort);
    g_script.hRelease = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    VNThread *pThread = NewThread(m_pWorker);
    Free(Call(pThread, L"start"));
    ASSERT_TRUE(WaitUntil([&] { return m_pMachine->GetScriptThreadCount() == 1; }));
    EXPECT_FALSE(m_pMachine->IsFree());
    // A wait that spins through its 200 ms would use about as much processor time, well over the
    // bound of 100 below; a blocking wait uses next to none.
    int64_t nCpu = ProcessCpuMilliseconds();
    KSystem::KPerformanceTimer timer;
    EXPECT_EQ(4, m_pMachine->LockExclusive(200));
    int64_t nWall = timer.GetTime();
    int64_t nUsed = ProcessCpuMilliseconds() - nCpu;
    EXPECT_GE(nWall, 180);
    EXPECT_LT(nWall, 1500);
    EXPECT_LT(nUsed, 100) << "the wait blocks instead of polling";
    ::SetEvent(g_script.hRelease);
    // Comes after SetEvent because this run does not look at the stop request until the event lets
    // it go.
    EXPECT_TRUE(pThread->StopAndWait());
    EXPECT_TRUE(m_pMachine->IsFree());
    EXPECT_EQ(0, m_pMachine->GetUserCount());
    EXPECT_EQ(0, m_pMachine->LockExclusive(0));
    m_pMachine->UnlockExclusive();
    Free(pThread);
    ::CloseHandle(g_script.hRelease);
}

TEST_F(VelnorThreadTest, AThreadThatIgnoresTheStopIsLeftAfterTheBound)
{
    ResetScript(modeIgnoreAbort);
    g_script.hRelease = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The patience is static and so holds for every machine. The old value is kept and set back at
    // the end for the tests that follow.
    int64_t nOld = VNVirtualMachine::SetThreadStopPatience(200);
    VNVirtualMachine *pMachine = new VNVirtualMachine();
    pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
    VNContext *pContext = new VNContext(pMachine);
    VNClass *pWorker = DefineRunClass(pMachine, pContext, L"Worker", true);
    VNThread *pThread = KSystem::TypedCast<VNThread>(pContext->NewInstance(pWorker));
    pContext->ReleaseObject(pContext->CallMethodByName(pThread, pWorker, L"start", nullptr, 0, 0));
    ASSERT_TRUE(WaitUntil([&] { return pMachine->GetScriptThreadCount() == 1; }));
    delete pContext;
    {
        TraceReader trace;
        KSystem::KPerformanceTimer timer;
        pMachine->ClearClasses();
        // Left while the thread is still held: the clearing did not wait
        // for its end.
        EXPECT_FALSE(g_script.bLeft.load());
        // Somewhat below the patience of 200 ms: the clearing has to give the thread its time
        // before it leaves it behind.
        EXPECT_GE(timer.GetTime(), 150);
        char szAddress[32];
        // Formatted with %p so that it can be compared as text with the address in the trace
        // message.
        snprintf(szAddress, sizeof(szAddress), "%p", (void *)pThread);
        EXPECT_NE(std::string::npos, trace.Text().find(std::string("script thread did not stop: ") + szAddress))
            << trace.Text();
    }
    EXPECT_TRUE(pThread->IsRunning());
    EXPECT_NE(nullptr, pThread->GetContext()) << "the running thread keeps its context";
    EXPECT_EQ(1u, pMachine->GetScriptThreadCount());
    EXPECT_EQ(1, pMachine->GetUserCount()) << "still a user while it runs";
    ::SetEvent(g_script.hRelease);
    // The thread ends on its own after the event. The reference held by the test keeps pThread
    // valid for this polling and for the checks below.
    ASSERT_TRUE(WaitUntil([&] { return !pThread->IsRunning(); }));
    EXPECT_TRUE(g_script.bSawAbort.load());
    EXPECT_EQ(nullptr, pThread->GetContext()) << "deleted by the thread itself";
    EXPECT_EQ(0u, pMachine->GetScriptThreadCount());
    EXPECT_EQ(0, pMachine->GetUserCount());
    VNObject::Release(pThread);
    VNObject::Release(pMachine);
    VNVirtualMachine::SetThreadStopPatience(nOld);
    ::CloseHandle(g_script.hRelease);
}

namespace {

// Receives each piece of the dump; pContext is the string that was passed along with the hook.
void AppendDump(const char *pszText, void *pContext)
{
    static_cast<std::string *>(pContext)->append(pszText);
}

} // namespace

// Uses no fixture, since the machine of a fixture would be made before the heap is exchanged and
// would not be counted.
TEST(VelnorMachineHeapTest, AWholeMachineGivesEveryBlockBack)
{
    NSLHEAP heap = nslHeapCreate(0, 0, 0, nullptr);
    ASSERT_NE(nullptr, heap);
    // From here to the exchange back, global allocations come from the new heap, so whatever the
    // machine leaves behind can be found there.
    NSLHEAP previous = nslHeapReplaceGlobalHeap(heap);
    {
        VNVirtualMachine *pMachine = new VNVirtualMachine();
        pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
        VNContext *pContext = new VNContext(pMachine);
        VNObject *pMap = pContext->NewInstance(pMachine->GetHashMapClass(pMachine->FindClass(L"Integer")));
        VNObject *pKey = pContext->NewString(L"k");
        VNObject *pValue = pContext->NewInteger(5, VNInteger::kindInt64);
        VNObject *apArguments[2] = {pKey, pValue};
        pContext->ReleaseObject(pContext->CallMethodByName(pMap, pMap->GetClass(), L"put", apArguments, 2, 0));
        // Lives on the stack inside the inner block, so it is destroyed while the test heap is
        // still the global one.
        VNFunctionPrototype prototype;
        prototype.AddArgument(pMachine->FindClass(L"String"), L"s");
        pMachine->GetFunctionClass(&prototype);
        // The map, function and array classes are asked for so that classes made on demand are
        // part of the count as well.
        pMachine->GetArrayClass(pMachine->FindClass(L"int"), 3);
        VNObject *pThread = pContext->NewInstance(pMachine->FindClass(L"Thread"));
        pContext->ReleaseObject(pContext->CallMethodByName(pThread, pThread->GetClass(), L"start", nullptr, 0, 0));
        pContext->ReleaseObject(pContext->CallMethodByName(pThread, pThread->GetClass(), L"join", nullptr, 0, 0));
        for (VNObject *p : {pThread, pValue, pKey, pMap})
            pContext->ReleaseObject(p);
        delete pContext;
        pMachine->ClearClasses();
        VNObject::Release(pMachine);
    }
    nslHeapReplaceGlobalHeap(previous);
    // Made after the old heap is back, so its own memory cannot show up in the dump. A heap
    // without blocks writes nothing, which is why the text has to be empty.
    std::string strDump;
    NSLDebugOutputHook pfnPrevious = nslSetDebugOutputHook(AppendDump, &strDump);
    nslHeapDump(heap, 20);
    nslSetDebugOutputHook(pfnPrevious, nullptr);
    EXPECT_EQ("", strDump) << "blocks left on the heap";
    nslHeapDestroy(heap);
}

// A parse in a context of its own holds the machine's VM lock, not the
// engine-wide one: while a long text is held in the middle of its parse (by
// its error report), another thread's statements, which write the members of
// a map under the engine-wide lock, run to their end.
TEST_F(VelnorThreadTest, ALongParseLeavesOtherThreadsRunning)
{
    struct HeldReport : public KSystem::KParserErrorInterface
    {
        void OnError(KSystem::KStringParser *, const wchar_t *) override
        {
            // Only the first error holds the parse; further ones pass at once, so the release is
            // needed only once.
            if (m_bHeld)
                return;
            m_bHeld = true;
            m_reached.Set();
            m_release.WaitWithin();
        }
        bool m_bHeld = false;
        TestEvent m_reached;
        TestEvent m_release;
    } report;

    // The loop writes h.v = i + 1 and returns the last value: with n = 1000 the last i is 999 and
    // the result is 1000.
    VNFunctionObject *pWork = KSystem::TypedCast<VNFunctionObject>(
        Eval(L"function (n) { var h = {}; for (var i = 0; i < n; i++) h.v = i + 1; return h.v; }"));
    ASSERT_NE(nullptr, pWork);
    std::wstring strText;
    for (int i = 0; i < 20000; i++)
        strText += L"x = 1; ";
    // The open parenthesis at the very end is the error that calls the report, after 20000 valid
    // statements.
    strText += L"(";

    // One context for each of the two threads, so that they share the machine but no context.
    VNContext *pParsing = new VNContext(m_pMachine);
    VNContext *pRunning = new VNContext(m_pMachine);
    VNObject *pResult = nullptr;
    {
        WorkerCall parse([&] { pParsing->ReleaseObject(pParsing->EvaluateText(strText.c_str(), &report)); });
        EXPECT_TRUE(report.m_reached.WaitWithin()) << "the parse reported no error";
        WorkerCall statements([&] {
            VNObject *pCount = pRunning->NewInteger(1000, VNInteger::kindInt64);
            pResult = pRunning->CallFunction(pWork, nullptr, &pCount, 1, 0, nullptr);
            pRunning->ReleaseObject(pCount);
        });
        // Checked before the release, while the parse still sits in OnError. Statements that
        // needed the lock of the parse could not return here.
        EXPECT_TRUE(statements.ReturnsWithin()) << "the statements waited for the parse";
        report.m_release.Set();
        EXPECT_TRUE(parse.ReturnsWithin());
        // Asked again after the release, so that statements that did wait can finish and pResult
        // is written before it is read.
        EXPECT_TRUE(statements.ReturnsWithin());
    }
    EXPECT_EQ(L"1000", TextOf(pResult));
    pRunning->ReleaseObject(pResult);
    pRunning->ReleaseObject(pWork);
    delete pRunning;
    delete pParsing;
}

// The VM lock comes before the make-and-define lock: a typed map made on
// demand parses the declarations of its methods while it holds that lock,
// and does so without waiting for the VM lock that a parse under way on
// another thread holds (that parse may be waiting for the make-and-define
// lock itself).
TEST_F(VelnorThreadTest, AClassMadeOnDemandDoesNotWaitForAParseUnderWay)
{
    // The test needs an element class whose map has not been made yet, since only a new map class
    // gets its methods parsed.
    VNClass *pElement = Find(L"short");
    ASSERT_NE(nullptr, pElement);
    VNClass *pMap = nullptr;
    // Taken on the test thread while the class is made on another, so a definition that asks for
    // the VM lock has to wait and is found out.
    m_pMachine->LockMachine();
    {
        WorkerCall make([&] { pMap = m_pMachine->GetHashMapClass(pElement); });
        EXPECT_TRUE(make.ReturnsWithin()) << "the definition waited for the VM lock";
        // Released inside the block, so that even a definition that waited can finish and pMap is
        // set before it is checked.
        m_pMachine->UnlockMachine();
    }
    ASSERT_NE(nullptr, pMap);
    // Finding put shows that the methods were really declared while the VM lock was held
    // elsewhere.
    EXPECT_NE(nullptr, pMap->FindMethod(L"put"));
}

} // namespace VelnorTest
