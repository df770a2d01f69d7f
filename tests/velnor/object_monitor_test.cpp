// Object monitors across two script contexts on two threads: waiting
// without limit, the wait list after a time-out, entering that a stop does
// not end, and taking the monitor back after a stopped wait without
// spending the processor.
#include "velnor_fixture.h"

#include "base/nsl_win32.h"
#include "velnor/vn_generic_object.h"
#include "win32/kovara/ksys_critical_section.h"

#include <atomic>
#include <thread>
#include <vector>

namespace VelnorTest {

namespace {

// A script object whose wait list the test can read.
class ListedObject : public VNGenericObject
{
public:
    ListedObject() : VNGenericObject(nullptr) {}
    // The kinds of the listed nodes, newest first.
    std::vector<int32_t> Kinds()
    {
        std::vector<int32_t> kinds;
        KSystem::LockGlobalCriticalSection();
        for (Monitor *pNode = m_pMonitorWaiters; pNode != nullptr; pNode = pNode->m_pNext)
            kinds.push_back(pNode->m_nKind);
        KSystem::UnlockGlobalCriticalSection();
        return kinds;
    }
    size_t CountWaiters() { return Kinds().size(); }
};

// Polls until the predicate holds, for at most half a minute by the clock:
// what it waits for comes at once unless the machine is loaded.
template <class Predicate> bool WaitUntil(Predicate predicate)
{
    const ULONGLONG nDeadline = ::GetTickCount64() + 30000;
    while (!predicate() && ::GetTickCount64() < nDeadline)
        ::Sleep(1);
    return predicate();
}

// User and kernel time of the process, in milliseconds.
double ProcessMilliseconds()
{
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user))
        return -1;
    auto toMs = [](const FILETIME &t) { return (((uint64_t)t.dwHighDateTime << 32) | t.dwLowDateTime) / 10000.0; };
    return toMs(kernel) + toMs(user);
}

// A context on a thread of its own that takes the monitor, waits in it with
// the time-out and gives the monitor back; the result stays -1 until then.
struct Waiter
{
    Waiter(VNVirtualMachine *pMachine, VNObject *pObject, int64_t nTimeout) : m_context(pMachine)
    {
        m_thread = std::thread([this, pObject, nTimeout] {
            VNObject::MonitorOwner record = {};
            pObject->EnterMonitor(&record, &m_context);
            pObject->EnterMonitor(&record, &m_context);
            m_bHolding = true;
            int nResult = pObject->WaitMonitor(&m_context, nTimeout);
            m_bOwnedAfter = pObject->GetMonitorOwner() == &record && record.m_nCount == 2;
            pObject->ExitMonitor(&m_context);
            pObject->ExitMonitor(&m_context);
            m_nResult = nResult;
        });
    }
    ~Waiter()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    VNContext m_context;
    std::thread m_thread;
    std::atomic<bool> m_bHolding{false};
    std::atomic<bool> m_bOwnedAfter{false};
    std::atomic<int> m_nResult{-1};
};

} // namespace

class ObjectMonitorTest : public VelnorFixture
{
protected:
    // Starts a waiter and returns once it is parked inside wait (the monitor
    // can then be had by another context).
    Waiter *StartWaiter(VNObject *pObject, int64_t nTimeout)
    {
        Waiter *pWaiter = new Waiter(m_pMachine, pObject, nTimeout);
        EXPECT_TRUE(WaitUntil([&] { return pWaiter->m_bHolding.load(); }));
        VNObject::MonitorOwner mine = {};
        EXPECT_EQ(0, pObject->EnterMonitor(&mine, m_pContext));
        pObject->ExitMonitor(m_pContext);
        return pWaiter;
    }
};

TEST_F(ObjectMonitorTest, WaitWithoutLimitOutlastsEverySlice)
{
    ListedObject *pObject = new ListedObject();
    Waiter *pWaiter = StartWaiter(pObject, 0);
    ::Sleep(250);
    EXPECT_EQ(-1, pWaiter->m_nResult.load()) << "a time-out of 0 never times out";
    EXPECT_EQ(std::vector<int32_t>{VNObject::Monitor::kindWait}, pObject->Kinds());
    pObject->NotifyMonitor();
    EXPECT_TRUE(WaitUntil([&] { return pWaiter->m_nResult.load() == 0; }));
    delete pWaiter;
    EXPECT_TRUE(pObject->Kinds().empty());
    Free(pObject);
}

TEST_F(ObjectMonitorTest, TimedOutWaiterLeavesTheListAndTheOthersStay)
{
    ListedObject *pObject = new ListedObject();
    Waiter *pFirst = StartWaiter(pObject, 0);
    Waiter *pTimed = StartWaiter(pObject, 150);
    Waiter *pLast = StartWaiter(pObject, 0);
    EXPECT_TRUE(WaitUntil([&] { return pTimed->m_nResult.load() == 4; }));
    EXPECT_TRUE(pTimed->m_bOwnedAfter.load()) << "the monitor comes back with its count";
    EXPECT_EQ(2u, pObject->CountWaiters());
    EXPECT_EQ(-1, pFirst->m_nResult.load());
    EXPECT_EQ(-1, pLast->m_nResult.load());

    // The next notify wakes the newest, the earliest stays queued.
    pObject->NotifyMonitor();
    EXPECT_TRUE(WaitUntil([&] { return pLast->m_nResult.load() == 0; }));
    EXPECT_EQ(-1, pFirst->m_nResult.load());
    EXPECT_EQ(1u, pObject->CountWaiters());
    pObject->NotifyMonitorAll(VNObject::Monitor::kindWait);
    EXPECT_TRUE(WaitUntil([&] { return pFirst->m_nResult.load() == 0; }));
    for (Waiter *p : {pFirst, pTimed, pLast})
        delete p;
    EXPECT_EQ(nullptr, pObject->GetMonitorOwner());
    Free(pObject);
}

TEST_F(ObjectMonitorTest, EnteringIsNotEndedByAStop)
{
    ListedObject *pObject = new ListedObject();
    VNContext other(m_pMachine);
    VNObject::MonitorOwner mine = {};
    ASSERT_EQ(0, pObject->EnterMonitor(&mine, m_pContext));
    std::atomic<int> nResult{-1};
    std::thread competitor([&] {
        VNObject::MonitorOwner record = {};
        int n = pObject->EnterMonitor(&record, &other);
        nResult = n;
        if (n == 0)
            pObject->ExitMonitor(&other);
    });
    EXPECT_TRUE(WaitUntil([&] { return pObject->CountWaiters() == 1; }));
    other.Abort();
    ::Sleep(100);
    EXPECT_EQ(-1, nResult.load()) << "still waiting to enter";
    EXPECT_TRUE(pObject->ExitMonitor(m_pContext));
    competitor.join();
    EXPECT_EQ(0, nResult.load());
    EXPECT_TRUE(pObject->Kinds().empty());
    Free(pObject);
}

TEST_F(ObjectMonitorTest, StoppedWaiterTakesTheMonitorBackWithoutSpinning)
{
    ListedObject *pObject = new ListedObject();
    Waiter *pWaiter = StartWaiter(pObject, 0);

    // Hold the monitor while the waiter is stopped: its wait ends at once,
    // and it must wait for the monitor for as long as it is held.
    VNObject::MonitorOwner mine = {};
    ASSERT_EQ(0, pObject->EnterMonitor(&mine, m_pContext));
    pWaiter->m_context.Abort();
    EXPECT_TRUE(WaitUntil([&] {
        std::vector<int32_t> kinds = pObject->Kinds();
        return kinds.size() == 1 && kinds[0] == VNObject::Monitor::kindEnter;
    })) << "the waiter queues to enter";
    double rBefore = ProcessMilliseconds();
    ::Sleep(1000);
    double rSpent = ProcessMilliseconds() - rBefore;
    EXPECT_EQ(-1, pWaiter->m_nResult.load());
    EXPECT_GE(rBefore, 0.0);
    EXPECT_LT(rSpent, 250.0) << "processor time while the monitor was held for 1 s";
    EXPECT_TRUE(pObject->ExitMonitor(m_pContext));
    EXPECT_TRUE(WaitUntil([&] { return pWaiter->m_nResult.load() == 2; }));
    EXPECT_TRUE(pWaiter->m_bOwnedAfter.load()) << "owned again, with its count, before wait returned";
    delete pWaiter;
    EXPECT_EQ(nullptr, pObject->GetMonitorOwner());
    Free(pObject);
}

} // namespace VelnorTest
