// Procedures and threads: the lifetime of a handed-over KSyncProcedure in
// every order of release, wait and completion; starting threads, their
// registration and named storage; frame-driven threads; exceptions at a
// thread routine's boundary.
#include "win32/kovara/ksys_thread.h"

#include "base/nsl_heap.h"
#include "tests/support/counting_allocator.h"
#include "tests/kovara/thread_test_support.h"

#include <gtest/gtest.h>
#include <atomic>
#include <stdexcept>
#include <utility>
#include <vector>

using KSystem::KProcedure;
using KSystem::KSignalEvent;
using KSystem::KSyncProcedure;
using KSystem::KThread;
using ThreadTest::Patience;

namespace {

// Allocated through the raw allocator, so that the counting allocator sees
// every one of them freed, and counted when destroyed.
template <class T> struct RawAllocated
{
    // Found through the dynamic type: the destructor is virtual, so a delete through a KProcedure
    // pointer still reaches the matching operator delete below. An object on the stack bypasses
    // both.
    static void *operator new(size_t nSize) { return nsl_stub_malloc(nSize); }
    static void operator delete(void *pBlock) { nsl_stub_free(pBlock); }
};

// An inner procedure that may be held inside Execute until its gate opens.
class GatedInner : public KProcedure, public RawAllocated<GatedInner>
{
public:
    // Without a gate Execute returns at once; with one, the test decides when the procedure may
    // finish. The gate is borrowed and must outlive the run.
    explicit GatedInner(KSignalEvent *pGate = nullptr) : m_pGate(pGate) {}
    ~GatedInner() override { ++s_nDeleted; }
    int Execute() override
    {
        ++s_nExecuted;
        if (m_pGate != nullptr)
            m_pGate->Wait(Patience);
        return 0;
    }
    void OnEnd() override { ++s_nEnded; }

    KSignalEvent *m_pGate;
    // Static because the tests read them after the object is gone, and atomic because the runner
    // thread counts while the test thread looks.
    static inline std::atomic<int> s_nDeleted{0}, s_nExecuted{0}, s_nEnded{0};
};

class CountedSync : public KSyncProcedure
{
public:
    using KSyncProcedure::KSyncProcedure;
    ~CountedSync() override { ++s_nDeleted; }
    // Copies the count under the wrapper's own lock, as another thread may be entering or leaving
    // Wait. The answer can be out of date once the lock is released, so the test polls it.
    int Waiters()
    {
        m_csSync.Lock();
        const int n = m_nWaiters;
        m_csSync.Unlock();
        return n;
    }
    static void *operator new(size_t nSize) { return nsl_stub_malloc(nSize); }
    static void operator delete(void *pBlock) { nsl_stub_free(pBlock); }
    static inline std::atomic<int> s_nDeleted{0};
};

class SyncProcedure : public ThreadTest::LibraryStarted<CountingAllocatorTest>
{
protected:
    // The counters outlive each test and must start from zero. A failed gate creation is fatal
    // here, and GoogleTest then skips the test body.
    void SetUp() override
    {
        CountingAllocatorTest::SetUp();
        GatedInner::s_nDeleted = GatedInner::s_nExecuted = GatedInner::s_nEnded = 0;
        CountedSync::s_nDeleted = 0;
        ASSERT_EQ(0, m_gate.Create(false));
    }

    KSignalEvent m_gate;
};

// Who comes last, the caller or the runner, decides who deletes the wrapper. Each order makes a
// different party the last one.
enum SyncOrder
{
    releaseBeforeRun,      // released before the runner starts: the runner deletes it
    releaseAfterEnd,       // released after OnEnd: deleted inside Release
    timeOutThenRelease,    // Wait(0) gives 4, Release, then the runner finishes
    waitThenCallerDeletes, // Wait gives 0 and the caller deletes it
    waitAfterRelease,      // another thread waits while the caller releases
};

// Runs every order against a fresh wrapper and fresh threads, then applies the same closing
// checks: the inner procedure ran, ended and was deleted once, the wrapper was deleted once, and
// no raw block is left.
TEST_F(SyncProcedure, LastOfCallerAndRunnerDeletesTheWrapperOnce)
{
    for (SyncOrder order : {releaseBeforeRun, releaseAfterEnd, timeOutThenRelease, waitThenCallerDeletes,
                            waitAfterRelease})
    {
        SCOPED_TRACE(order);
        GatedInner::s_nDeleted = GatedInner::s_nExecuted = GatedInner::s_nEnded = 0;
        CountedSync::s_nDeleted = 0;
        m_gate.ResetSignal();
        // Only these two orders need the runner held inside Execute: one to see a time-out, the
        // other so that the second thread can enter Wait before completion.
        const bool bGated = order == timeOutThenRelease || order == waitAfterRelease;
        // The second argument hands the inner procedure over to the wrapper, so deleting the
        // wrapper must delete it too.
        CountedSync *pSync = new CountedSync(new GatedInner(bGated ? &m_gate : nullptr), true);
        KThread runner;

        // Must come before Begin: from then on the runner may delete the wrapper at any moment, so
        // this order does not use the object again.
        if (order == releaseBeforeRun)
            pSync->Release();
        ASSERT_EQ(0, runner.Begin(pSync));
        // A value that neither completion (0) nor a time-out (4) gives, so an unwritten result
        // shows.
        int nWaiterResult = -1;
        KThread waiter;
        std::pair<CountedSync *, int *> waitArgs(pSync, &nWaiterResult);
        switch (order)
        {
        case releaseBeforeRun:
            break;
        case releaseAfterEnd:
            // With the thread ended, a deletion by the runner would already be counted, so the
            // zero below is conclusive.
            ASSERT_EQ(0, runner.Wait(Patience));
            EXPECT_EQ(0, CountedSync::s_nDeleted) << "wanted until released";
            EXPECT_TRUE(pSync->IsFinished());
            pSync->Release();
            break;
        case timeOutThenRelease:
            // The gate is still closed, so a wait of zero milliseconds times out with 4. That
            // leaves the wrapper with the caller, who must still release it.
            EXPECT_EQ(4, pSync->Wait(0));
            EXPECT_EQ(0, CountedSync::s_nDeleted);
            pSync->Release();
            EXPECT_EQ(0, CountedSync::s_nDeleted) << "still running";
            // Lets the inner procedure return. The runner is now the last party and deletes the
            // wrapper, which the checks after the switch see once the thread has ended.
            m_gate.SetSignal();
            break;
        case waitThenCallerDeletes:
            // A result of 0 makes the wrapper the caller's to delete. Waiting for the runner as
            // well shows that it finished without deleting the wrapper itself.
            ASSERT_EQ(0, pSync->Wait(Patience));
            ASSERT_EQ(0, runner.Wait(Patience));
            EXPECT_EQ(0, CountedSync::s_nDeleted);
            delete pSync;
            break;
        case waitAfterRelease:
            {
                // Lives on the stack of this block, so the waiter thread has to end before the
                // block does; the wait at its end sees to that.
                KSystem::KProcedureCaller caller(
                    [](void *p) {
                        // The lambda captures nothing, so the wrapper and the place for the result
                        // travel together through the context pointer.
                        auto *pArgs = static_cast<std::pair<CountedSync *, int *> *>(p);
                        *pArgs->second = pArgs->first->Wait(Patience);
                    },
                    &waitArgs);
                ASSERT_EQ(0, waiter.Begin(&caller));
                // Execution has begun and the closed gate holds it there, so the wrapper cannot
                // complete before the waiter arrives.
                ASSERT_TRUE(ThreadTest::WaitUntil([] { return GatedInner::s_nExecuted == 1; }));
                // Released only once the other thread is inside Wait: from
                // then on the wrapper is the waiter's to delete.
                ASSERT_TRUE(ThreadTest::WaitUntil([&] { return pSync->Waiters() == 1; }));
                // Release comes before the gate opens, so the waiter is still inside Wait when the
                // caller gives the wrapper up. Opening the gate first could let the wait end
                // before the release.
                pSync->Release();
                m_gate.SetSignal();
                ASSERT_EQ(0, waiter.Wait(Patience));
            }
            // The waiter's Wait ended by completion, not by a time-out, which would have left 4
            // here.
            EXPECT_EQ(0, nWaiterResult);
            break;
        }
        // Two orders have already waited for this thread; waiting again for a finished one still
        // gives 0. For the others this is what makes the counters final.
        ASSERT_EQ(0, runner.Wait(Patience));
        EXPECT_EQ(1, GatedInner::s_nExecuted);
        EXPECT_EQ(1, GatedInner::s_nEnded);
        EXPECT_EQ(1, GatedInner::s_nDeleted) << "owned inner procedure";
        EXPECT_EQ(1, CountedSync::s_nDeleted) << "wrapper";
        // Checked inside the loop, so that a leaked block is reported under the order that caused
        // it.
        EXPECT_EQ(0, s_nLive);
    }
}

// The counterpart of the owning case: with false as second argument, deleting the wrapper must not
// touch the inner procedure, which here is a stack object and could not be deleted at all.
TEST_F(SyncProcedure, InnerProcedureNotOwnedIsLeftAlone)
{
    GatedInner inner;
    CountedSync *pSync = new CountedSync(&inner, false);
    KThread runner;
    ASSERT_EQ(0, runner.Begin(pSync));
    // A time of -1 waits without limit. After it the wrapper is complete, so the later Release is
    // the last step and deletes it within the call.
    ASSERT_EQ(0, pSync->Wait(-1));
    ASSERT_EQ(0, runner.Wait(Patience));
    pSync->Release();
    EXPECT_EQ(1, CountedSync::s_nDeleted);
    EXPECT_EQ(0, GatedInner::s_nDeleted);
    EXPECT_EQ(1, GatedInner::s_nExecuted);
}

//
// Threads
//

class RecordingProcedure : public KProcedure
{
public:
    // Both queries answer for the calling thread, so they are made here and their results kept for
    // the test, which reads them only after waiting for the thread.
    int Execute() override
    {
        m_pCurrentThread = KThread::GetCurrentThread();
        m_pCurrentProcedure = KThread::GetCurrentProcedure();
        if (m_pGate != nullptr)
            m_pGate->Wait(Patience);
        return 0;
    }

    KSignalEvent *m_pGate = nullptr;
    KThread *m_pCurrentThread = nullptr;
    KProcedure *m_pCurrentProcedure = nullptr;
};

using Thread = ThreadTest::LibraryStarted<>;

// Follows one KThread from unused through running and finished to reused, checking the state
// queries at each stage.
TEST_F(Thread, BeginRegistersTheThreadAndRefusesASecondProcedure)
{
    EXPECT_EQ(nullptr, KThread::GetCurrentThread()) << "the main thread is not registered";
    EXPECT_EQ(nullptr, KThread::GetCurrentProcedure());

    KThread thread;
    // With no procedure attached the answer is 1, distinct from 4 for a time-out and 0 for a
    // finished thread.
    EXPECT_EQ(1, thread.Wait(0)) << "never started";
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_FALSE(thread.IsFinished());

    KSignalEvent gate;
    ASSERT_EQ(0, gate.Create(false));
    RecordingProcedure procedure, second;
    // Holds the first run open, so the checks below meet a running thread. The second procedure
    // has no gate and ends by itself.
    procedure.m_pGate = &gate;
    ASSERT_EQ(0, thread.Begin(&procedure));
    EXPECT_EQ(1, thread.Begin(&second));
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_FALSE(thread.IsCurrentThread());
    EXPECT_EQ(4, thread.Wait(0));
    gate.SetSignal();
    ASSERT_EQ(0, thread.Wait(Patience));
    EXPECT_TRUE(thread.IsFinished());
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(&thread, procedure.m_pCurrentThread);
    EXPECT_EQ(&procedure, procedure.m_pCurrentProcedure);
    // Finishing does not detach the procedure. Begin keeps answering 1 until Close, after which
    // the same object can start another thread.
    EXPECT_EQ(1, thread.Begin(&second)) << "still attached until Close";

    thread.Close();
    ASSERT_EQ(0, thread.Begin(&second));
    ASSERT_EQ(0, thread.Wait(Patience));
    EXPECT_EQ(&thread, second.m_pCurrentThread);
    EXPECT_STREQ("KSystem::KThread", thread.GetClassName());
    EXPECT_TRUE(thread.IsKindOf(&KSystem::KSynchronism::m_RuntimeClass));
}

class ThreadStorage : public ThreadTest::LibraryStarted<CountingAllocatorTest>
{
public:
    // Lets StorageProcedure, which is no fixture, read the count of live blocks from inside its
    // thread.
    static int LiveBlocks() { return s_nLive; }
};

// Named storage on a thread of its own.
class StorageProcedure : public KProcedure
{
public:
    // Storing "b" before "a" makes the second name sort ahead of the first, and storing "b" again
    // replaces a value. The lookups of "ab" and the empty name must not match on a common prefix.
    int Execute() override
    {
        m_bEmptyAtStart = KThread::GetLocalStorageAs(L"b") == nullptr;
        // SetLocalStorageAs returns what the name held before: null for the first "b" and for "a",
        // then m_a when m_c takes its place.
        m_pFirst = KThread::SetLocalStorageAs(L"b", &m_a);
        m_pSecond = KThread::SetLocalStorageAs(L"a", &m_b);
        m_pReplaced = KThread::SetLocalStorageAs(L"b", &m_c);
        m_pGotA = KThread::GetLocalStorageAs(L"a");
        m_pGotB = KThread::GetLocalStorageAs(L"b");
        m_pGotMissing = KThread::GetLocalStorageAs(L"ab");
        m_pGotPrefix = KThread::GetLocalStorageAs(L"");
        // Taken while the names are stored. Only a count above zero here gives the zero after the
        // thread's end a meaning.
        m_nLiveWhileStored = ThreadStorage::LiveBlocks();
        return 0;
    }

    // The stored objects are members, so the store may drop its pointers but must not delete them.
    NSLObject m_a, m_b, m_c;
    bool m_bEmptyAtStart = false;
    // Each result starts with a value the test does not expect, non-null where null is wanted and
    // the reverse, so a step that never ran cannot pass.
    NSLObject *m_pFirst = &m_a, *m_pSecond = &m_a, *m_pReplaced = nullptr;
    NSLObject *m_pGotA = nullptr, *m_pGotB = nullptr, *m_pGotMissing = &m_a, *m_pGotPrefix = &m_a;
    int m_nLiveWhileStored = 0;
};

TEST_F(ThreadStorage, ReplacesInsertsAnswersNullAndIsReleasedAtThreadEnd)
{
    StorageProcedure procedure;
    KThread thread;
    ASSERT_EQ(0, thread.Begin(&procedure));
    ASSERT_EQ(0, thread.Wait(Patience));
    EXPECT_TRUE(procedure.m_bEmptyAtStart);
    EXPECT_EQ(nullptr, procedure.m_pFirst);
    EXPECT_EQ(nullptr, procedure.m_pSecond);
    EXPECT_EQ(&procedure.m_a, procedure.m_pReplaced);
    EXPECT_EQ(&procedure.m_b, procedure.m_pGotA);
    EXPECT_EQ(&procedure.m_c, procedure.m_pGotB);
    EXPECT_EQ(nullptr, procedure.m_pGotMissing);
    EXPECT_EQ(nullptr, procedure.m_pGotPrefix);
    EXPECT_GT(procedure.m_nLiveWhileStored, 0);
    // The thread's end released the names and the store: TearDown finds
    // every raw block freed.

    // The main thread's own store is released by LeaveThread.
    EXPECT_EQ(nullptr, KThread::GetLocalStorageAs(L"x"));
    EXPECT_EQ(nullptr, KThread::SetLocalStorageAs(L"x", &procedure.m_a));
    EXPECT_EQ(&procedure.m_a, KThread::GetLocalStorageAs(L"x"));
    EXPECT_GT(s_nLive, 0);
    // Called by hand because the main thread does not end during the test. The lookup afterwards
    // must answer null, not reach into the released store.
    KThread::LeaveThread();
    EXPECT_EQ(nullptr, KThread::GetLocalStorageAs(L"x"));
    EXPECT_EQ(0, s_nLive);
}

// The shut-down of the library releases the calling thread's storage.
class ThreadStorageShutDown : public CountingAllocatorTest
{
protected:
    // Starts and stops the library for each test instead of using LibraryStarted, because the test
    // body itself shuts it down. TearDown undoes the two steps in reverse order.
    void SetUp() override
    {
        ASSERT_EQ(KSystem::TlsNotAllocated, KSystem::g_tlsStorage) << "the library is already started";
        KSystem::Initialize();
        CountingAllocatorTest::SetUp();
    }
    void TearDown() override
    {
        CountingAllocatorTest::TearDown();
        KSystem::Finalize();
    }
};

// Leaves a name stored on the calling thread and expects Finalize alone, without LeaveThread, to
// free its blocks.
TEST_F(ThreadStorageShutDown, FinalizeReleasesTheCallersStorage)
{
    NSLObject object;
    EXPECT_EQ(nullptr, KThread::SetLocalStorageAs(L"library", &object));
    EXPECT_GT(s_nLive, 0);
    KSystem::Finalize();
    EXPECT_EQ(0, s_nLive);
    // Without the slots nothing is stored.
    EXPECT_EQ(nullptr, KThread::SetLocalStorageAs(L"library", &object));
    // A null from the store call is also the answer for a new name, so this lookup and the count
    // below are what show that nothing was kept.
    EXPECT_EQ(nullptr, KThread::GetLocalStorageAs(L"library"));
    EXPECT_EQ(0, s_nLive);
    // Balances the Finalize above, so that TearDown finds a started library to shut down.
    KSystem::Initialize();
}

//
// Frame-driven threads
//

class FrameProcedure : public KProcedure
{
public:
    // The marks show how far the routine has come: 1 before the first sleep, 2 and 3 after each
    // sleep, and 4 from the completion step.
    int Execute() override
    {
        m_marks.push_back(1);
        KThread::WaitFrames(3);
        m_marks.push_back(2);
        KThread::WaitFrames(1);
        m_marks.push_back(3);
        return 0;
    }
    void OnEnd() override { m_marks.push_back(4); }
    // Not locked: the frame thread writes it only while awake, so the test reads it after
    // WaitFrameThread has returned and before a continue that wakes the thread.
    std::vector<int> m_marks;
};

using FrameThread = ThreadTest::LibraryStarted<>;

// Drives the routine frame by frame. In the answers 6 means the thread was set running, 5 that it
// sleeps for frames, 0 that it finished and 1 that there is nothing to drive.
TEST_F(FrameThread, WaitFramesSleepsForTheGivenFrames)
{
    FrameProcedure procedure;
    KThread thread;
    EXPECT_EQ(1, thread.ContinueFrameThread()) << "no procedure";
    ASSERT_EQ(6, thread.BeginFrameThread(&procedure));
    EXPECT_EQ(1, thread.BeginFrameThread(&procedure));
    EXPECT_EQ(5, thread.WaitFrameThread());
    EXPECT_EQ((std::vector<int>{1}), procedure.m_marks);
    // WaitFrames(3) takes three continues: the first two only count down and answer 5, the third
    // wakes the thread and answers 6. WaitFrames(1) further down needs just one.
    EXPECT_EQ(5, thread.ContinueFrameThread());
    EXPECT_EQ(5, thread.ContinueFrameThread());
    EXPECT_EQ((std::vector<int>{1}), procedure.m_marks);
    EXPECT_EQ(6, thread.ContinueFrameThread());
    EXPECT_EQ(5, thread.WaitFrameThread());
    EXPECT_EQ((std::vector<int>{1, 2}), procedure.m_marks);
    EXPECT_EQ(6, thread.ContinueFrameThread());
    EXPECT_EQ(0, thread.WaitFrameThread());
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), procedure.m_marks);
    // The procedure has finished, so there is nothing left to wake or to throw into, though the
    // thread itself can still be waited for.
    EXPECT_EQ(1, thread.ContinueFrameThread()) << "finished";
    EXPECT_EQ(1, thread.ThrowFrameException(L"late"));
    EXPECT_EQ(0, thread.Wait(Patience));
}

class ThrowCatcher : public KProcedure
{
public:
    // The sleep is the point where the exception is to surface, so the flag behind it stays false
    // if it does.
    int Execute() override
    {
        KThread::WaitFrames(1);
        m_bPassed = true;
        return 0;
    }
    bool m_bPassed = false;
};

// The exception is handed over while the thread sleeps, and the next continue wakes the thread
// with it. The wait then answers 0 for finished, where an ordinary wake-up would have run on and
// set the flag.
TEST_F(FrameThread, ThrowFrameExceptionRaisesOnTheFrameThread)
{
    ThreadTest::TraceCapture capture;
    ThrowCatcher procedure;
    KThread thread;
    ASSERT_EQ(6, thread.BeginFrameThread(&procedure));
    EXPECT_EQ(5, thread.WaitFrameThread());
    EXPECT_EQ(0, thread.ThrowFrameException(L"frame failure テスト"));
    EXPECT_EQ(6, thread.ContinueFrameThread());
    EXPECT_EQ(0, thread.WaitFrameThread());
    EXPECT_EQ(0, thread.Wait(Patience));
    EXPECT_FALSE(procedure.m_bPassed);
    // The wide message must arrive as narrow text with its Japanese characters intact, under a
    // heading that names a frame-driven thread.
    EXPECT_EQ(1, capture.Count("処理されない例外がフレーム駆動スレッドで投げられました\nframe failure テスト\n"));
}

// Nobody continues these threads, so a WaitFrames that really slept would never return: tried on
// the main thread and on a standard thread.
TEST_F(FrameThread, WaitFramesOutsideAFrameThreadReturnsAtOnce)
{
    KThread::WaitFrames(5);
    KThread thread;
    KSystem::KProcedureCaller caller([](void *) { KThread::WaitFrames(100); }, nullptr);
    ASSERT_EQ(0, thread.Begin(&caller));
    EXPECT_EQ(0, thread.Wait(Patience));
}

//
// Exceptions at the boundary of a standard thread
//

class Thrower : public KProcedure
{
public:
    // 0 throws the library's own exception, 1 a standard one, and any other value an int, which
    // carries no message.
    explicit Thrower(int nKind) : m_nKind(nKind) {}
    int Execute() override
    {
        if (m_nKind == 0)
            throw KSystem::KException(L"standard failure");
        if (m_nKind == 1)
            throw std::runtime_error("runtime failure");
        throw 42;
    }
    void OnEnd() override { m_bEnded = true; }
    int m_nKind;
    bool m_bEnded = false;
};

// Covers the three kinds in turn, each with its own capture so that a count of 1 belongs to that
// kind alone. The thread must still end normally, with a wait result of 0.
TEST_F(Thread, AnExceptionEndsTheProcedureNotTheProcess)
{
    // Indexed by kind. The thrown int of kind 2 has no text of its own, so a fixed phrase stands
    // in the trace.
    const char *const expected[] = {"standard failure", "runtime failure", "unknown exception"};
    for (int nKind = 0; nKind < 3; ++nKind)
    {
        ThreadTest::TraceCapture capture;
        Thrower procedure(nKind);
        KThread thread;
        ASSERT_EQ(0, thread.Begin(&procedure));
        ASSERT_EQ(0, thread.Wait(Patience));
        // The completion step runs all the same.
        EXPECT_TRUE(procedure.m_bEnded);
        EXPECT_EQ(1, capture.Count(std::string("処理されない例外がスレッドで投げられました\n") + expected[nKind] + "\n"))
            << capture.Text();
    }
}

TEST_F(Thread, AThrowingProcedureHandedOverStillSignalsItsWaiter)
{
    ThreadTest::TraceCapture capture;
    KSyncProcedure *pSync = new KSyncProcedure(new Thrower(1), true);
    KThread thread;
    ASSERT_EQ(0, thread.Begin(pSync));
    ASSERT_EQ(0, thread.Wait(Patience));
    // The runner is gone: only its completion step can have set the wrapper
    // done, so a look without waiting tells (and does not hang when it did
    // not happen).
    ASSERT_EQ(0, pSync->Wait(0));
    // The caller's own wait, without time-out, then returns at once.
    EXPECT_EQ(0, pSync->Wait(-1));
    // The successful wait left the wrapper to the caller, and deleting it takes the owned Thrower
    // along.
    delete pSync;
    EXPECT_EQ(1, capture.Count("処理されない例外がスレッドで投げられました\nruntime failure\n"));
}

TEST(Exception, CarriesItsMessage)
{
    KSystem::KException exception(L"メッセージ");
    KSystem::KException copy(exception);
    EXPECT_EQ(0, copy.GetErrorMessage().Compare(L"メッセージ"));
    // A null message is accepted and reads as an empty string.
    EXPECT_EQ(0, KSystem::KException(nullptr).GetErrorMessage().GetLength());
    EXPECT_STREQ("KSystem::KException", copy.GetClassName());
}

TEST(Procedure, ClassFunctionsAndCallerFace)
{
    int nCalls = 0;
    KSystem::KProcedureCaller caller([](void *p) { ++*static_cast<int *>(p); }, &nCalls);
    EXPECT_EQ(0, caller.Execute());
    EXPECT_EQ(1, nCalls);
    EXPECT_STREQ("KProcedureCaller", caller.GetClassName());
    // The cast must yield the KProcedure part of the caller object, the same address as the static
    // conversion compared below.
    KProcedure *pFace = static_cast<KProcedure *>(caller.DynamicCast(&KProcedure::m_RuntimeClass));
    EXPECT_EQ(static_cast<KProcedure *>(&caller), pFace);
    // Asked through this face, the object answers as KProcedure and not as the caller class it
    // belongs to. It is no NSLObject either, and cannot be cast back to KProcedureCaller.
    EXPECT_STREQ("KSystem::KProcedure", pFace->GetClassName());
    EXPECT_TRUE(pFace->IsKindOf(&KProcedure::m_RuntimeClass));
    EXPECT_FALSE(pFace->IsKindOf(&NSLObject::m_RuntimeClass));
    EXPECT_EQ(pFace, pFace->DynamicCast(&KProcedure::m_RuntimeClass));
    EXPECT_EQ(nullptr, pFace->DynamicCast(&KSystem::KProcedureCaller::m_RuntimeClass));
    // Only its class name is asked for: it is never executed, so it needs no inner procedure.
    KSyncProcedure sync(nullptr, false);
    EXPECT_STREQ("KSyncProcedure", sync.GetClassName());
}

} // namespace
