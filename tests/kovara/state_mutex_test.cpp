// State and read-write mutexes on real threads, and the event-signal
// notifier.  Waits that another thread must end are bounded.
#include "win32/kovara/ksys_event_signal_notifier.h"
#include "win32/kovara/ksys_state_mutex.h"

#include "tests/kovara/thread_test_support.h"

#include <gtest/gtest.h>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using KSystem::KReadWriteMutex;
using KSystem::KSignalEvent;
using KSystem::KStateMutex;
using ThreadTest::Patience;
using ThreadTest::WaitUntil;

namespace {

// A thread that runs one step at a time when asked and reports its result.
class Actor
{
public:
    Actor() : m_thread([this] { Loop(); }) {}
    ~Actor()
    {
        Post([] { return 0; }, true);
        m_thread.join();
    }

    // Hands the step over; the result is read with Result.
    void Post(std::function<int()> step, bool bQuit = false)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_step = std::move(step);
        m_bQuit = bQuit;
        m_bDone = false;
        m_bPosted = true;
        m_cv.notify_all();
    }
    // Waits up to the time for the step's result; -100 when it has not ended.
    int Result(long long nMilliseconds = Patience)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::milliseconds(nMilliseconds), [this] { return m_bDone; });
        return m_bDone ? m_nResult : -100;
    }
    int Run(std::function<int()> step)
    {
        Post(std::move(step));
        return Result();
    }

private:
    void Loop()
    {
        for (;;)
        {
            std::function<int()> step;
            bool bQuit;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cv.wait(lock, [this] { return m_bPosted; });
                m_bPosted = false;
                step = m_step;
                bQuit = m_bQuit;
            }
            int nResult = -1;
            try
            {
                nResult = step();
            }
            catch (...)
            {
                // Steps do not throw; the boundary only keeps the process alive.
            }
            std::unique_lock<std::mutex> lock(m_mutex);
            m_nResult = nResult;
            m_bDone = true;
            m_cv.notify_all();
            if (bQuit)
                return;
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::function<int()> m_step;
    bool m_bPosted = false, m_bDone = false, m_bQuit = false;
    int m_nResult = 0;
    std::thread m_thread;
};

using StateMutex = ThreadTest::LibraryStarted<>;

TEST_F(StateMutex, ReadersShareAndAWriterWaitsForThemAll)
{
    KReadWriteMutex mutex;
    Actor reader1, reader2, writer;
    EXPECT_EQ(0, reader1.Run([&] { return mutex.ReadLock(0); }));
    EXPECT_EQ(0, reader2.Run([&] { return mutex.ReadLock(0); }));
    EXPECT_EQ(4, writer.Run([&] { return mutex.WriteLock(0); }));
    writer.Post([&] { return mutex.WriteLock(-1); });
    EXPECT_EQ(-100, writer.Result(30));
    reader1.Run([&] {
        mutex.Unlock();
        return 0;
    });
    EXPECT_EQ(-100, writer.Result(30)) << "one reader is still in";
    reader2.Run([&] {
        mutex.Unlock();
        return 0;
    });
    EXPECT_EQ(0, writer.Result());
    // Readers now wait for the writer.
    EXPECT_EQ(4, reader1.Run([&] { return mutex.ReadLock(0); }));
    EXPECT_EQ(4, reader1.Run([&] { return mutex.ReadLock(20); }));
    writer.Run([&] {
        mutex.Unlock();
        return 0;
    });
    EXPECT_EQ(0, reader1.Run([&] { return mutex.ReadLock(0); }));
    reader1.Run([&] {
        mutex.Unlock();
        return 0;
    });
}

TEST_F(StateMutex, WriterReentersAndCannotSwitchTheState)
{
    KReadWriteMutex mutex;
    Actor other;
    EXPECT_EQ(0, mutex.WriteLock(0));
    EXPECT_EQ(0, mutex.WriteLock(0)) << "the holder enters again";
    // Asking for another state while holding it fails at once, even without
    // a time limit.
    EXPECT_EQ(4, mutex.ReadLock(-1));
    EXPECT_EQ(4, other.Run([&] { return mutex.WriteLock(0); }));
    mutex.Unlock();
    EXPECT_EQ(4, other.Run([&] { return mutex.WriteLock(0); })) << "held twice, left once";
    mutex.Unlock();
    EXPECT_EQ(0, other.Run([&] { return mutex.WriteLock(0); }));
    other.Run([&] {
        mutex.Unlock();
        return 0;
    });
}

TEST_F(StateMutex, ReaderAskingToWriteWhileAnotherReaderEnteredAfterItTimesOut)
{
    KReadWriteMutex mutex;
    Actor first, second;
    EXPECT_EQ(0, first.Run([&] { return mutex.ReadLock(0); }));
    EXPECT_EQ(0, second.Run([&] { return mutex.ReadLock(0); }));
    EXPECT_EQ(4, first.Run([&] { return mutex.WriteLock(30); }));
    // The last reader to enter cannot switch either.
    EXPECT_EQ(4, second.Run([&] { return mutex.WriteLock(-1); }));
    first.Run([&] {
        mutex.Unlock();
        return 0;
    });
    second.Run([&] {
        mutex.Unlock();
        return 0;
    });
    EXPECT_EQ(0, mutex.WriteLock(0));
    mutex.Unlock();
}

TEST_F(StateMutex, WaitJoinsTheCurrentState)
{
    KReadWriteMutex mutex;
    Actor other;
    // A fresh lock is in the write state: Wait is WriteLock.
    EXPECT_EQ(0, mutex.Wait(0));
    EXPECT_EQ(4, other.Run([&] { return mutex.ReadLock(0); }));
    EXPECT_EQ(4, other.Run([&] { return mutex.Wait(0); }));
    mutex.Unlock();

    // In a shared state Wait joins the holders.
    KStateMutex state;
    EXPECT_EQ(0, state.Lock(5, 1, 0));
    EXPECT_EQ(0, other.Run([&] { return state.Wait(0); }));
    EXPECT_EQ(4, other.Run([&] { return state.Lock(6, 1, 0); }));
    other.Run([&] {
        state.Unlock();
        return 0;
    });
    state.Unlock();
    // An extra Unlock keeps the count at 0.
    state.Unlock();
    EXPECT_EQ(0, other.Run([&] { return state.Lock(6, 0, 0); }));
    EXPECT_EQ(4, state.Lock(6, 0, 0));
    other.Run([&] {
        state.Unlock();
        return 0;
    });
    EXPECT_STREQ("KSystem::KReadWriteMutex", mutex.GetClassName());
    EXPECT_TRUE(mutex.IsKindOf(&KSystem::KSynchronismInterface::m_RuntimeClass));
}

// Counts its SetSignal calls.
class CountingEvent : public KSignalEvent
{
public:
    CountingEvent() { Create(false); }
    int SetSignal() override
    {
        ++m_nSets;
        return KSignalEvent::SetSignal();
    }
    int m_nSets = 0;
};

TEST(EventSignalNotifier, SignalAllSetsEachEventOnceAndEmptiesTheList)
{
    KSystem::KEventSignalNotifier notifier;
    notifier.SignalAll();
    CountingEvent a, b, c, late;
    notifier.AddEvent(&a);
    notifier.AddEvent(nullptr);
    notifier.AddEvent(&b);
    notifier.AddEvent(&c);
    notifier.RemoveEvent(&b);
    notifier.SignalAll();
    EXPECT_EQ(1, a.m_nSets);
    EXPECT_EQ(0, b.m_nSets);
    EXPECT_EQ(1, c.m_nSets);
    EXPECT_TRUE(a.IsSignaled());
    notifier.AddEvent(&late);
    EXPECT_EQ(0, late.m_nSets) << "waits for the next call";
    notifier.SignalAll();
    EXPECT_EQ(1, late.m_nSets);
    EXPECT_EQ(1, a.m_nSets);
    notifier.AddEvent(&a);
    notifier.ClearEvents();
    notifier.SignalAll();
    EXPECT_EQ(1, a.m_nSets);
    EXPECT_STREQ("KSystem::KEventSignalNotifier", notifier.GetClassName());
}

} // namespace
