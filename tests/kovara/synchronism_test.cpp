// Synchronisation objects: waits and time-outs, events (also the alertable
// wait) and semaphores, recursive mutexes and critical sections under
// contention, abandoned mutexes, and the sharable mutex's sharing protocol
// and table limit.
// Every wait that another thread must end has a time limit, and threads
// that could block give up after it, so a fault fails a test instead of
// hanging the run.
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_synchronism.h"

#include "base/nsl_debug_output.h"
#include "base/nsl_win32.h"

#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

using KSystem::KCriticalSection;
using KSystem::KMutex;
using KSystem::KSemaphore;
using KSystem::KSharableMutex;
using KSystem::KSignalEvent;

namespace SynchronismTest {

const long long Patience = 60000; // ms a test waits for another thread (long for a loaded machine)

// Runs the routine on a thread of its own and waits for it; the routine's
// own waits are bounded.  An exception ends the routine and is reported.
template <class Routine> bool RunOnThread(Routine routine)
{
    bool bThrew = false;
    std::thread thread([&routine, &bThrew] {
        try {
            routine();
        } catch (...) {
            bThrew = true;
        }
    });
    thread.join();
    return !bThrew;
}

class KProbeSharable : public KSharableMutex
{
public:
    int Shared() const
    {
        KSystem::LockGlobalCriticalSection();
        const int n = static_cast<int>(m_nShared);
        KSystem::UnlockGlobalCriticalSection();
        return n;
    }
};

void CollectTrace(const char *pszText, void *pContext)
{
    static_cast<std::string *>(pContext)->append(pszText);
}

TEST(Synchronism, EventWaitsAndTimeOuts)
{
    KSignalEvent event;
    EXPECT_EQ(1, event.Wait(0)) << "no handle yet";
    EXPECT_EQ(1, event.Wait(-1));
    ASSERT_EQ(0, event.Create(false));
    EXPECT_EQ(4, event.Wait(0));
    EXPECT_EQ(4, event.Wait(20));
    EXPECT_FALSE(event.IsSignaled());
    EXPECT_EQ(0, event.GetValue());

    EXPECT_NE(0, event.SetSignal());
    // Every unlimited form returns at once on a signalled event, and a
    // manual-reset event stays signalled.
    for (long long nTimeOut : {0LL, -1LL, 2147483647LL, 2147483648LL, 5000000000LL})
        EXPECT_EQ(0, event.Wait(nTimeOut)) << nTimeOut;
    EXPECT_TRUE(event.IsSignaled());
    EXPECT_EQ(1, event.GetValue());

    EXPECT_NE(0, event.ResetSignal());
    EXPECT_EQ(4, event.Wait(0));

    // Signalled by another thread while waiting without limit.
    std::thread setter([&event] {
        try {
            ::Sleep(50);
            event.SetSignal();
        } catch (...) {
            // Nothing here throws; the boundary only keeps the process alive.
        }
    });
    EXPECT_EQ(0, event.Wait(-1));
    setter.join();

    ASSERT_EQ(0, event.Create(true));
    EXPECT_EQ(0, event.Wait(0));

    KSignalEvent *pEvent = KSystem::NewSignalEvent(false);
    ASSERT_NE(nullptr, pEvent);
    EXPECT_EQ(4, pEvent->Wait(0));
    EXPECT_TRUE(pEvent->IsKindOf(&KSystem::KSynchronism::m_RuntimeClass));
    EXPECT_STREQ("KSystem::KSignalEvent", pEvent->GetClassName());
    delete pEvent;
}

// The alertable wait ends as the plain one does, and also, with 4, when a
// call is queued to the waiting thread (another thread rousing it without
// the event); the event stays as it was.
void __stdcall QueuedCall(ULONG_PTR nCalls)
{
    ++*reinterpret_cast<std::atomic<int> *>(nCalls);
}

TEST(Synchronism, AlertableEventWaitEndsOnAQueuedCall)
{
    KSignalEvent event;
    EXPECT_EQ(1, event.WaitAlertable(0)) << "no handle yet";
    ASSERT_EQ(0, event.Create(false));
    EXPECT_EQ(4, event.WaitAlertable(20));
    std::atomic<int> nCalls{0};
    std::atomic<int> nResult{-1};
    std::atomic<DWORD> dwWaiter{0};
    std::thread waiter([&] {
        dwWaiter = ::GetCurrentThreadId();
        nResult = event.WaitAlertable(-1);
    });
    while (dwWaiter.load() == 0)
        ::Sleep(1);
    HANDLE hWaiter = ::OpenThread(THREAD_SET_CONTEXT, FALSE, dwWaiter.load());
    if (hWaiter == nullptr)
        event.SetSignal();
    ::Sleep(30);
    EXPECT_NE(nullptr, hWaiter);
    if (hWaiter != nullptr)
    {
        EXPECT_NE(0u, ::QueueUserAPC(&QueuedCall, hWaiter, reinterpret_cast<ULONG_PTR>(&nCalls)));
        ::CloseHandle(hWaiter);
    }
    const ULONGLONG nDeadline = ::GetTickCount64() + 60000;
    while (nResult.load() == -1 && ::GetTickCount64() < nDeadline)
        ::Sleep(1);
    // A waiter the call did not reach is let go before the join.
    if (nResult.load() == -1)
        event.SetSignal();
    waiter.join();
    EXPECT_EQ(4, nResult.load());
    EXPECT_EQ(1, nCalls.load());
    EXPECT_FALSE(event.IsSignaled());
    EXPECT_NE(0, event.SetSignal());
    EXPECT_EQ(0, event.WaitAlertable(-1));
}

TEST(Synchronism, SemaphoreCountsUnits)
{
    KSemaphore semaphore;
    ASSERT_EQ(0, semaphore.Create(2));
    EXPECT_EQ(2, semaphore.GetValue());
    EXPECT_EQ(0, semaphore.Wait(0));
    EXPECT_EQ(0, semaphore.Wait(-1));
    EXPECT_EQ(4, semaphore.Wait(0));
    EXPECT_EQ(1, semaphore.Release());
    EXPECT_EQ(2, semaphore.Release());
    // The maximum is the initial count: the system refuses, nothing changes.
    EXPECT_EQ(-1, semaphore.Release());
    EXPECT_EQ(2, semaphore.GetValue());

    EXPECT_EQ(1, semaphore.Create(0));
    EXPECT_EQ(1, semaphore.Wait(0));
    EXPECT_EQ(-1, semaphore.Release());
    EXPECT_EQ(nullptr, KSystem::NewSemaphore(0));
    KSemaphore *pSemaphore = KSystem::NewSemaphore(3);
    ASSERT_NE(nullptr, pSemaphore);
    EXPECT_EQ(3, pSemaphore->GetValue());
    delete pSemaphore;
}

TEST(Synchronism, MutexCountsRecursionAndIgnoresReleaseByOthers)
{
    KMutex mutex;
    EXPECT_EQ(1, mutex.Wait(0));
    EXPECT_EQ(1, mutex.Release());
    ASSERT_EQ(0, mutex.Create());
    EXPECT_EQ(1, mutex.GetValue());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(0, mutex.Wait(-1));
    EXPECT_EQ(3, mutex.GetLockCount());
    EXPECT_EQ(0, mutex.GetValue());

    int nOtherCount = -1, nOtherWait = -1, nOtherRelease = -1;
    EXPECT_TRUE(RunOnThread([&] {
        nOtherCount = mutex.GetLockCount();
        nOtherWait = mutex.Wait(30);
        nOtherRelease = mutex.Release();
    }));
    EXPECT_EQ(0, nOtherCount);
    EXPECT_EQ(4, nOtherWait);
    EXPECT_EQ(1, nOtherRelease);
    EXPECT_EQ(3, mutex.GetLockCount());
    EXPECT_EQ(0, mutex.GetValue());

    EXPECT_EQ(0, mutex.Unlock());
    EXPECT_EQ(0, mutex.Release());
    EXPECT_EQ(0, mutex.GetValue());
    EXPECT_EQ(0, mutex.Release());
    EXPECT_EQ(1, mutex.GetValue());
    EXPECT_EQ(0, mutex.GetLockCount());
    // One release too many fails and changes nothing.
    EXPECT_EQ(1, mutex.Release());
    EXPECT_EQ(1, mutex.GetValue());

    EXPECT_TRUE(RunOnThread([&] {
        nOtherWait = mutex.Lock(0);
        nOtherCount = mutex.GetLockCount();
        nOtherRelease = mutex.Unlock();
    }));
    EXPECT_EQ(0, nOtherWait);
    EXPECT_EQ(1, nOtherCount);
    EXPECT_EQ(0, nOtherRelease);
}

TEST(Synchronism, MutexUnderContention)
{
    KMutex mutex;
    ASSERT_EQ(0, mutex.Create());
    const int nThreads = 4, nRounds = 300;
    int nShared = 0; // guarded by the mutex only
    std::atomic<int> nFaults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; ++t) {
        threads.emplace_back([&] {
            try {
                for (int i = 0; i < nRounds; ++i) {
                    if (mutex.Wait(Patience) != 0 || mutex.Wait(0) != 0) {
                        ++nFaults;
                        return;
                    }
                    if (mutex.GetLockCount() != 2)
                        ++nFaults;
                    const int nSeen = nShared;
                    ::Sleep(0);
                    nShared = nSeen + 1;
                    if (mutex.Release() != 0 || mutex.GetLockCount() != 1 || mutex.Release() != 0)
                        ++nFaults;
                }
            } catch (...) {
                ++nFaults;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(0, nFaults.load());
    EXPECT_EQ(nThreads * nRounds, nShared);
    EXPECT_EQ(1, mutex.GetValue());
}

TEST(Synchronism, AbandonedMutexCountsAsAcquired)
{
    std::string strTrace;
    NSLDebugOutputHook pfnPrevious = nslSetDebugOutputHook(&CollectTrace, &strTrace);

    KMutex mutex;
    ASSERT_EQ(0, mutex.Create());
    int nTaken = -1;
    // The thread ends while it holds the mutex twice.
    EXPECT_TRUE(RunOnThread([&] { nTaken = mutex.Wait(0) + mutex.Wait(0); }));
    EXPECT_EQ(0, nTaken);
    EXPECT_EQ(0, mutex.Wait(Patience));
    EXPECT_EQ(1, mutex.GetLockCount()) << "the dead owner's levels are gone";
    EXPECT_EQ(0, mutex.GetValue());
    EXPECT_NE(std::string::npos, strTrace.find("abandoned")) << strTrace;
    EXPECT_EQ(0, mutex.Release());
    EXPECT_EQ(1, mutex.GetValue());
    int nOther = -1;
    EXPECT_TRUE(RunOnThread([&] {
        nOther = mutex.Wait(0);
        mutex.Release();
    }));
    EXPECT_EQ(0, nOther);

    // The same for the sharable mutex: its table names the new owner.
    KProbeSharable sharable;
    ASSERT_EQ(0, sharable.Create());
    EXPECT_TRUE(RunOnThread([&] { nTaken = sharable.Wait(0); }));
    EXPECT_EQ(0, nTaken);
    strTrace.clear();
    EXPECT_EQ(0, sharable.Wait(Patience));
    EXPECT_NE(std::string::npos, strTrace.find("abandoned")) << strTrace;
    EXPECT_EQ(1, sharable.GetLockCount());
    EXPECT_EQ(1, sharable.Shared());
    EXPECT_EQ(0, sharable.Release());
    EXPECT_EQ(0, sharable.Shared());
    EXPECT_TRUE(RunOnThread([&] {
        nOther = sharable.Wait(0);
        sharable.Release();
    }));
    EXPECT_EQ(0, nOther);

    nslSetDebugOutputHook(pfnPrevious, nullptr);
}

// Nested holds of the owner are counted on one hold of the Win32 mutex: every
// level must be given back before another thread gets in, all levels go with
// ReleaseAll or with an owner that ends, and Relock takes them all back.
TEST(Synchronism, SharableMutexNestedLevelsHoldTheMutexUntilTheLast)
{
    std::string strTrace;
    NSLDebugOutputHook pfnPrevious = nslSetDebugOutputHook(&CollectTrace, &strTrace);
    KProbeSharable sharable;
    ASSERT_EQ(0, sharable.Create());
    int nOther = -1;
    auto otherTakes = [&] {
        nOther = -1;
        EXPECT_TRUE(RunOnThread([&] {
            nOther = sharable.Wait(0);
            if (nOther == 0)
                sharable.Release();
        }));
        return nOther == 0;
    };
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(0, sharable.Wait(0));
    EXPECT_EQ(3, sharable.GetLockCount());
    EXPECT_EQ(0, sharable.Release());
    EXPECT_EQ(0, sharable.Release());
    EXPECT_FALSE(otherTakes()) << "one level is still held";
    EXPECT_EQ(1, sharable.GetLockCount());
    EXPECT_EQ(0, sharable.Release());
    EXPECT_EQ(1, sharable.Release()) << "no level is left";
    EXPECT_TRUE(otherTakes());

    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(0, sharable.Wait(0));
    EXPECT_EQ(4, sharable.ReleaseAll());
    EXPECT_EQ(0, sharable.GetLockCount());
    EXPECT_TRUE(otherTakes()) << "ReleaseAll gave the mutex up";
    EXPECT_EQ(0, sharable.Relock(4));
    EXPECT_EQ(4, sharable.GetLockCount());
    EXPECT_FALSE(otherTakes());
    EXPECT_EQ(4, sharable.ReleaseAllIfSole());
    EXPECT_TRUE(otherTakes());

    // An owner that ends inside three levels leaves none of them behind.
    int nTaken = -1;
    EXPECT_TRUE(RunOnThread([&] { nTaken = sharable.Wait(0) + sharable.Wait(0) + sharable.Wait(0); }));
    EXPECT_EQ(0, nTaken);
    EXPECT_EQ(0, sharable.Wait(Patience));
    EXPECT_EQ(1, sharable.GetLockCount());
    EXPECT_EQ(0, sharable.Release());
    EXPECT_TRUE(otherTakes());
    nslSetDebugOutputHook(pfnPrevious, nullptr);
}

TEST(Synchronism, CriticalSectionReleaseAllAndRelock)
{
    KCriticalSection section;
    section.Lock();
    section.Lock();
    section.Lock();
    EXPECT_EQ(3, section.GetLockCount());

    int nOtherCount = -1;
    EXPECT_TRUE(RunOnThread([&] {
        nOtherCount = section.GetLockCount();
        // Leaving a section one does not hold changes nothing.
        section.Unlock();
    }));
    EXPECT_EQ(0, nOtherCount);
    EXPECT_EQ(3, section.GetLockCount());

    EXPECT_EQ(3, section.ReleaseAll());
    EXPECT_EQ(0, section.GetLockCount());
    EXPECT_EQ(0, section.ReleaseAll());

    // The section is free: another thread enters and leaves it.
    KSignalEvent entered;
    ASSERT_EQ(0, entered.Create(false));
    std::thread other([&] {
        try {
            section.Lock();
            nOtherCount = section.GetLockCount();
            section.Unlock();
            entered.SetSignal();
        } catch (...) {
            // Reported through the unset event.
        }
    });
    const int nEntered = entered.Wait(Patience);
    if (nEntered != 0)
        section.ReleaseAll(); // let a blocked thread finish before joining
    other.join();
    EXPECT_EQ(0, nEntered);
    EXPECT_EQ(1, nOtherCount);

    section.Relock(3);
    EXPECT_EQ(3, section.GetLockCount());
    section.Unlock();
    section.Unlock();
    section.Unlock();
    EXPECT_EQ(0, section.GetLockCount());
}

// TryLock enters a free section and the owner's own again, never one
// another thread holds, and counts levels as Lock does.
TEST(Synchronism, CriticalSectionTryLockEntersOnlyWhatNoOtherThreadHolds)
{
    KCriticalSection section;
    EXPECT_TRUE(section.TryLock());
    EXPECT_TRUE(section.TryLock());
    EXPECT_EQ(2, section.GetLockCount());
    bool bOtherEntered = true;
    EXPECT_TRUE(RunOnThread([&] { bOtherEntered = section.TryLock(); }));
    EXPECT_FALSE(bOtherEntered);
    EXPECT_EQ(2, section.ReleaseAll());
    // Free again: another thread enters it and leaves it.
    int nOtherCount = 0;
    EXPECT_TRUE(RunOnThread([&] {
        if (section.TryLock())
        {
            nOtherCount = section.GetLockCount();
            section.Unlock();
        }
    }));
    EXPECT_EQ(1, nOtherCount);
    EXPECT_EQ(0, section.GetLockCount());
}

TEST(Synchronism, CriticalSectionLockHoldsForItsScope)
{
    KCriticalSection section;
    {
        KSystem::KCriticalSectionLock outer(&section);
        EXPECT_EQ(1, section.GetLockCount());
        {
            KSystem::KCriticalSectionLock inner(&section);
            EXPECT_EQ(2, section.GetLockCount());
        }
        EXPECT_EQ(1, section.GetLockCount());
        // Given null it does nothing.
        KSystem::KCriticalSectionLock none(nullptr);
        EXPECT_EQ(1, section.GetLockCount());
    }
    EXPECT_EQ(0, section.GetLockCount());
}

TEST(Synchronism, CriticalSectionUnderContention)
{
    KCriticalSection section;
    const int nThreads = 4, nRounds = 2000;
    int nShared = 0;
    std::atomic<int> nFaults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; ++t) {
        threads.emplace_back([&] {
            try {
                for (int i = 0; i < nRounds; ++i) {
                    section.Lock();
                    KSystem::LockGlobalCriticalSection();
                    section.Lock();
                    if (section.GetLockCount() != 2)
                        ++nFaults;
                    nShared += 1;
                    section.Unlock();
                    KSystem::UnlockGlobalCriticalSection();
                    if (section.GetLockCount() != 1)
                        ++nFaults;
                    section.Unlock();
                }
            } catch (...) {
                ++nFaults;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(0, nFaults.load());
    EXPECT_EQ(nThreads * nRounds, nShared);
    EXPECT_EQ(0, KSystem::g_csmutexGlobal->GetLockCount());
}

TEST(Synchronism, SharersPassThroughTheOwnersMutex)
{
    KProbeSharable mutex;
    ASSERT_EQ(0, mutex.Create());
    ASSERT_EQ(0, mutex.Wait(-1));
    EXPECT_EQ(0, mutex.Wait(0));
    EXPECT_EQ(2, mutex.GetLockCount());

    int nShare = -1, nNested = -1, nCountInside = -1, nRelease = -1, nCountAfter = -1;
    int nLeave = -1, nLeaveAgain = -1, nStrayRelease = -1, nOutsider = -1;
    EXPECT_TRUE(RunOnThread([&] {
        nShare = mutex.ShareLock();
        nNested = mutex.Wait(0); // passes, although the owner holds it
        nCountInside = mutex.GetLockCount();
        nRelease = mutex.Release();
        nCountAfter = mutex.GetLockCount();
        nLeave = mutex.ReleaseShare();
        nLeaveAgain = mutex.ReleaseShare();
        nStrayRelease = mutex.Release();
    }));
    EXPECT_EQ(0, nShare);
    EXPECT_EQ(0, nNested);
    EXPECT_EQ(2, nCountInside);
    EXPECT_EQ(0, nRelease);
    EXPECT_EQ(1, nCountAfter);
    EXPECT_EQ(0, nLeave);
    EXPECT_EQ(1, nLeaveAgain);
    EXPECT_EQ(1, nStrayRelease);
    EXPECT_EQ(2, mutex.GetLockCount());
    EXPECT_EQ(1, mutex.Shared());

    // A thread that was not let in waits as usual.
    EXPECT_TRUE(RunOnThread([&] { nOutsider = mutex.Wait(30); }));
    EXPECT_EQ(4, nOutsider);

    EXPECT_EQ(0, mutex.Release());
    EXPECT_EQ(0, mutex.Release());
    EXPECT_EQ(0, mutex.Shared());
    EXPECT_EQ(1, mutex.Release());
    EXPECT_TRUE(RunOnThread([&] {
        nOutsider = mutex.Wait(0);
        mutex.Release();
    }));
    EXPECT_EQ(0, nOutsider);

    // ShareLock on a free mutex simply takes it.
    EXPECT_EQ(0, mutex.ShareLock());
    EXPECT_EQ(1, mutex.GetLockCount());
    EXPECT_EQ(0, mutex.ReleaseShare());

    KSharableMutex uncreated;
    EXPECT_EQ(1, uncreated.ShareLock());
    EXPECT_EQ(1, uncreated.Wait(0));
}

// The owner's inner levels are counted apart from the table lock: they must
// agree with the table while a sharer is in it, and leave the thread's last
// error alone.
TEST(Synchronism, OwnersInnerLevelsBesideASharer)
{
    KProbeSharable mutex;
    ASSERT_EQ(0, mutex.Create());
    ASSERT_EQ(0, mutex.Wait(-1));
    std::atomic<int> nStep{0};
    // Bounded waits for the other thread's step.
    auto reach = [&](int n) {
        for (int i = 0; i < 20000 && nStep.load() != n; ++i)
            ::Sleep(1);
        return nStep.load() == n;
    };
    int nShareCount = -1;
    std::thread sharer([&] {
        EXPECT_EQ(0, mutex.ShareLock());
        nStep = 1;
        EXPECT_TRUE(reach(2));
        nShareCount = mutex.GetLockCount();
        EXPECT_EQ(0, mutex.ReleaseShare());
        nStep = 3;
    });
    ASSERT_TRUE(reach(1));
    ::SetLastError(1234);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(0, mutex.Wait(0));
    EXPECT_EQ(1234u, ::GetLastError());
    EXPECT_EQ(6, mutex.GetLockCount());
    EXPECT_EQ(2, mutex.Shared());
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(0, mutex.Release());
    EXPECT_EQ(1234u, ::GetLastError());
    EXPECT_EQ(3, mutex.GetLockCount());
    nStep = 2;
    EXPECT_TRUE(reach(3));
    sharer.join();
    EXPECT_EQ(1, nShareCount);
    EXPECT_EQ(1, mutex.Shared());
    EXPECT_EQ(3, mutex.ReleaseAll());
    EXPECT_EQ(0, mutex.Shared());
    EXPECT_EQ(1, mutex.Release());
}

TEST(Synchronism, SharingTableHoldsSixtyFourThreads)
{
    KProbeSharable mutex;
    ASSERT_EQ(0, mutex.Create());
    ASSERT_EQ(0, mutex.Wait(-1)); // the owner's entry is one of the 64

    const int nSharers = KSharableMutex::MaxShared - 1;
    KSignalEvent allIn, leave;
    ASSERT_EQ(0, allIn.Create(false));
    ASSERT_EQ(0, leave.Create(false));
    std::atomic<int> nIn{0};
    std::vector<int> first(nSharers, -1), again(nSharers, -1), left(nSharers, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < nSharers; ++t) {
        threads.emplace_back([&, t] {
            try {
                first[t] = mutex.ShareLock();
                if (++nIn == nSharers)
                    allIn.SetSignal();
                leave.Wait(Patience);
                // Already in the full table: always let in.
                again[t] = mutex.ShareLock();
                left[t] = mutex.ReleaseShare() + mutex.ReleaseShare();
            } catch (...) {
                // Reported through the unset results.
            }
        });
    }
    const int nAllIn = allIn.Wait(Patience);
    EXPECT_EQ(0, nAllIn);
    EXPECT_EQ(KSharableMutex::MaxShared, mutex.Shared());

    int nExtra = -1, nExtraLeave = -1;
    EXPECT_TRUE(RunOnThread([&] {
        nExtra = mutex.ShareLock();
        nExtraLeave = mutex.ReleaseShare();
    }));
    EXPECT_EQ(1, nExtra);
    EXPECT_EQ(1, nExtraLeave);
    EXPECT_EQ(KSharableMutex::MaxShared, mutex.Shared());

    leave.SetSignal();
    for (std::thread &thread : threads)
        thread.join();
    for (int t = 0; t < nSharers; ++t) {
        EXPECT_EQ(0, first[t]) << t;
        EXPECT_EQ(0, again[t]) << t;
        EXPECT_EQ(0, left[t]) << t;
    }
    EXPECT_EQ(1, mutex.Shared());
    EXPECT_EQ(1, mutex.GetLockCount());
    EXPECT_EQ(0, mutex.Release());
}

TEST(Synchronism, ReleaseAllIfSoleAndRelock)
{
    KProbeSharable mutex;
    ASSERT_EQ(0, mutex.Create());
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(0, mutex.Wait(-1));

    // While another thread shares it nothing is released.
    KSignalEvent shared, done;
    ASSERT_EQ(0, shared.Create(false));
    ASSERT_EQ(0, done.Create(false));
    int nShare = -1;
    std::thread sharer([&] {
        try {
            nShare = mutex.ShareLock();
            shared.SetSignal();
            done.Wait(Patience);
            mutex.ReleaseShare();
        } catch (...) {
            // Reported through the unset result.
        }
    });
    EXPECT_EQ(0, shared.Wait(Patience));
    EXPECT_EQ(0, mutex.ReleaseAllIfSole());
    EXPECT_EQ(3, mutex.GetLockCount());
    int nOutsider = -1;
    EXPECT_TRUE(RunOnThread([&] { nOutsider = mutex.Wait(0); }));
    EXPECT_EQ(4, nOutsider);
    done.SetSignal();
    sharer.join();
    EXPECT_EQ(0, nShare);

    // Alone in the table: everything is given up, and taken back.
    EXPECT_EQ(3, mutex.ReleaseAllIfSole());
    EXPECT_EQ(0, mutex.GetLockCount());
    EXPECT_EQ(0, mutex.Shared());
    int nOtherCount = -1, nOtherRelease = -1;
    EXPECT_TRUE(RunOnThread([&] {
        nOutsider = mutex.Wait(Patience);
        nOtherCount = mutex.GetLockCount();
        nOtherRelease = mutex.Release();
    }));
    EXPECT_EQ(0, nOutsider);
    EXPECT_EQ(1, nOtherCount);
    EXPECT_EQ(0, nOtherRelease);
    EXPECT_EQ(0, mutex.Relock(3));
    EXPECT_EQ(3, mutex.GetLockCount());
    EXPECT_TRUE(RunOnThread([&] { nOutsider = mutex.Wait(0); }));
    EXPECT_EQ(4, nOutsider);

    // ReleaseAll hands the mutex over the same way while the owner waits
    // for another thread that needs it.
    EXPECT_EQ(3, mutex.ReleaseAll());
    EXPECT_EQ(0, mutex.GetLockCount());
    EXPECT_TRUE(RunOnThread([&] {
        nOutsider = mutex.Wait(Patience);
        nOtherCount = mutex.GetLockCount();
        nOtherRelease = mutex.Release();
    }));
    EXPECT_EQ(0, nOutsider);
    EXPECT_EQ(1, nOtherCount);
    EXPECT_EQ(0, nOtherRelease);
    EXPECT_EQ(0, mutex.Relock(3));
    EXPECT_EQ(3, mutex.GetLockCount());
    int nNotOwner = -1;
    EXPECT_TRUE(RunOnThread([&] { nNotOwner = mutex.ReleaseAll(); }));
    EXPECT_EQ(0, nNotOwner);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(0, mutex.Release());
    EXPECT_EQ(0, mutex.Shared());
    EXPECT_EQ(1, mutex.GetValue());
}

TEST(Synchronism, ThreadTakingTheMutexWhileOthersShareItBecomesTheOwner)
{
    // The owner gives everything up while a sharer is still in the table; a
    // third thread that takes the mutex meanwhile must get the owner's entry,
    // or its release would leave the mutex held.
    KProbeSharable mutex;
    ASSERT_EQ(0, mutex.Create());
    ASSERT_EQ(0, mutex.Wait(-1));
    KSignalEvent shared, done;
    ASSERT_EQ(0, shared.Create(false));
    ASSERT_EQ(0, done.Create(false));
    int nShare = -1, nLeave = -1;
    std::thread sharer([&] {
        try {
            nShare = mutex.ShareLock();
            shared.SetSignal();
            done.Wait(Patience);
            nLeave = mutex.ReleaseShare();
        } catch (...) {
            // Reported through the unset results.
        }
    });
    EXPECT_EQ(0, shared.Wait(Patience));
    EXPECT_EQ(1, mutex.ReleaseAll());
    EXPECT_EQ(1, mutex.Shared());

    int nTaken = -1, nCount = -1, nRelease = -1;
    EXPECT_TRUE(RunOnThread([&] {
        nTaken = mutex.Wait(Patience);
        nCount = mutex.GetLockCount();
        nRelease = mutex.Release();
    }));
    EXPECT_EQ(0, nTaken);
    EXPECT_EQ(1, nCount);
    EXPECT_EQ(0, nRelease);
    EXPECT_EQ(1, mutex.Shared());

    EXPECT_EQ(0, mutex.Relock(1));
    EXPECT_EQ(1, mutex.GetLockCount());
    EXPECT_EQ(2, mutex.Shared());
    done.SetSignal();
    sharer.join();
    EXPECT_EQ(0, nShare);
    EXPECT_EQ(0, nLeave);
    EXPECT_EQ(0, mutex.Release());
    EXPECT_EQ(0, mutex.Shared());
    int nAfter = -1;
    EXPECT_TRUE(RunOnThread([&] {
        nAfter = mutex.Wait(0);
        mutex.Release();
    }));
    EXPECT_EQ(0, nAfter);
}

TEST(Synchronism, EngineWideLocks)
{
    ASSERT_NE(nullptr, KSystem::CreateGlobalCriticalSection());
    KSystem::LockGlobalCriticalSection();
    KSystem::g_csmutexGlobal->Lock();
    EXPECT_EQ(2, KSystem::g_csmutexGlobal->GetLockCount());
    KSystem::UnlockGlobalCriticalSection();
    KSystem::g_csmutexGlobal->Unlock();
    EXPECT_EQ(0, KSystem::g_csmutexGlobal->GetLockCount());

    EXPECT_EQ(0, KSystem::LockGlobalMutex(-1));
    ASSERT_NE(nullptr, KSystem::g_mutexGlobal);
    EXPECT_EQ(0, KSystem::LockGlobalMutex(0));
    EXPECT_EQ(2, KSystem::GetGlobalMutexLockCount());
    int nOther = -1;
    EXPECT_TRUE(RunOnThread([&] { nOther = KSystem::LockGlobalMutex(20); }));
    EXPECT_EQ(4, nOther);
    EXPECT_EQ(2, KSystem::UnlockGlobalMutexAll());
    EXPECT_EQ(0, KSystem::GetGlobalMutexLockCount());
    EXPECT_EQ(0, KSystem::RelockGlobalMutex(2));
    EXPECT_EQ(2, KSystem::GetGlobalMutexLockCount());
    EXPECT_EQ(0, KSystem::UnlockGlobalMutex());
    EXPECT_EQ(0, KSystem::UnlockGlobalMutex());
    EXPECT_EQ(1, KSystem::UnlockGlobalMutex());
    EXPECT_EQ(0, KSystem::GetGlobalMutexLockCount());
    EXPECT_TRUE(RunOnThread([&] {
        nOther = KSystem::LockGlobalMutex(0);
        KSystem::UnlockGlobalMutex();
    }));
    EXPECT_EQ(0, nOther);
}

} // namespace SynchronismTest
