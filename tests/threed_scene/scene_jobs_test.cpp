// The scene's worker jobs: the queue-or-run rule, counters and groups, the
// workers (a failed start, a full sharing table), a large tree updated with
// several worker limits, and the deferred deletion of removed items.
#include "scene_test_support.h"

#include "base/nsl_win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

using namespace KovaraGL;
using namespace scene_test;

namespace {

// A start that always fails keeps worker threads out of a test, so queued jobs stay where they are
// until this thread takes them and their order can be checked.
KSystem::KThread *FailingStart(KSystem::KProcedureFunction, void *)
{
    return nullptr;
}

// Counts its updates and preparations and records the threads.
class CountingItem : public K3DScene::Item
{
public:
    CountingItem() { ModifyFlags(flagUpdated, 0); }
    void Update(K3DScene *, uint32_t ms) override
    {
        ++m_nUpdates;
        m_nElapsed += ms;
        m_dwThread = ::GetCurrentThreadId();
    }
    void PrepareRender(K3DScene *, int32_t) override { ++m_nPrepared; }
    int m_nUpdates = 0, m_nPrepared = 0;
    uint32_t m_nElapsed = 0;
    unsigned long m_dwThread = 0;
};

// Logs its update by name and the thread it ran on; optionally locks the
// scene while it runs.
class LoggingSpace : public K3DScene::Space
{
public:
    LoggingSpace(std::vector<std::string> *pLog, const char *pszName, bool bLocks = false)
        : m_pLog(pLog), m_name(pszName), m_bLocks(bLocks)
    {}
    void Update(K3DScene *pScene, uint32_t ms) override
    {
        if (m_bLocks)
            LockScene(-1);
        m_dwThread = ::GetCurrentThreadId();
        // The log is a plain vector without a lock, so tests that let real workers run pass null
        // here and judge by m_bDone and the thread instead.
        if (m_pLog != nullptr)
            m_pLog->push_back(m_name);
        K3DScene::Space::Update(pScene, ms);
        if (m_bLocks)
            UnlockScene();
        // Set last: the flag is atomic, so a thread that sees it true also sees the thread id
        // written above and knows the scene lock has been given back.
        m_bDone = true;
    }
    std::vector<std::string> *m_pLog;
    std::string m_name;
    bool m_bLocks;
    unsigned long m_dwThread = 0;
    std::atomic<bool> m_bDone{false};
};

// Waits, within a bound, for a condition other threads make true.
template <class F> bool WaitFor(F condition)
{
    // Up to 20000 sleeps of 1 ms bound the wait at 20 seconds or somewhat more; the check after
    // the loop catches a change during the final sleep.
    for (int i = 0; i < 20000; ++i)
    {
        if (condition())
            return true;
        ::Sleep(1);
    }
    return condition();
}

} // namespace

TEST(SceneJobs, QueueOrRunRule)
{
    SystemScope system;
    K3DScene scene;
    scene.SetWorkerStartRoutine(&FailingStart);
    std::vector<std::string> log;
    LoggingSpace spaces[5] = {{&log, "a"}, {&log, "b"}, {&log, "c"}, {&log, "d"}, {&log, "e"}};

    // Outside an update every call runs at once.
    scene.QueueSpaceUpdate(&spaces[0], 1);
    EXPECT_EQ(log, std::vector<std::string>({"a"}));
    log.clear();

    // Limit 4: four jobs wait, the fifth runs at once; EndUpdate takes the
    // four last in, first out, on this thread.
    scene.SetMaxWorkers(4);
    scene.BeginUpdate();
    for (LoggingSpace &space : spaces)
        scene.QueueSpaceUpdate(&space, 1);
    EXPECT_EQ(log, std::vector<std::string>({"e"}));
    EXPECT_EQ(scene.GetWorkerCount(), 0);
    scene.EndUpdate();
    EXPECT_EQ(log, std::vector<std::string>({"e", "d", "c", "b", "a"}));
    for (LoggingSpace &space : spaces)
        EXPECT_EQ(space.m_dwThread, ::GetCurrentThreadId());

    // Limit 0: nothing is queued, no worker starts.
    log.clear();
    scene.SetWorkerStartRoutine(nullptr);
    scene.SetMaxWorkers(0);
    scene.BeginUpdate();
    for (LoggingSpace &space : spaces)
        scene.QueueSpaceUpdate(&space, 1);
    EXPECT_EQ(log, std::vector<std::string>({"a", "b", "c", "d", "e"}));
    EXPECT_EQ(scene.GetWorkerCount(), 0);
    scene.EndUpdate();
    // Each BeginUpdate must have been matched by its EndUpdate; a leftover lock level would show
    // here.
    EXPECT_EQ(scene.GetLockCount(), 0);
}

// Waiting on a counter also gives it back to the pool: the next acquire returns the same pointer,
// and while that one is held a second acquire has to return another. Waiting on null is accepted
// and returns.
TEST(SceneJobs, CountersReturnToThePool)
{
    K3DScene scene;
    scene.WaitJobCounter(nullptr);
    K3DScene::JobCounter *pCounter = scene.AcquireJobCounter();
    ASSERT_NE(pCounter, nullptr);
    EXPECT_EQ(pCounter->m_nCount, 0);
    scene.WaitJobCounter(pCounter);
    EXPECT_EQ(scene.AcquireJobCounter(), pCounter);
    K3DScene::JobCounter *pOther = scene.AcquireJobCounter();
    EXPECT_NE(pOther, pCounter);
    scene.WaitJobCounter(pOther);
    scene.WaitJobCounter(pCounter);
}

TEST(SceneJobs, WaitJobCounterRunsItsOwnJobs)
{
    K3DScene scene;
    scene.SetWorkerStartRoutine(&FailingStart);
    scene.SetMaxWorkers(4);
    std::vector<std::string> log;
    LoggingSpace a(&log, "a"), b(&log, "b"), c(&log, "c");
    scene.BeginUpdate();
    scene.QueueSpaceUpdate(&a, 1);
    // a is queued before the group opens and is not counted; b and c raise the count to 2. Ending
    // the group runs just those two, oldest first, whereas EndUpdate takes jobs from the top of
    // the stack; a is left for it.
    K3DScene::JobCounter *pGroup = scene.BeginJobGroup();
    ASSERT_NE(pGroup, nullptr);
    scene.QueueSpaceUpdate(&b, 1);
    scene.QueueSpaceUpdate(&c, 1);
    EXPECT_EQ(pGroup->m_nCount, 2);
    scene.EndJobGroup(pGroup);
    // The group's jobs, from the bottom of the stack; a is not the group's.
    EXPECT_EQ(log, std::vector<std::string>({"b", "c"}));
    scene.EndUpdate();
    EXPECT_EQ(log, std::vector<std::string>({"b", "c", "a"}));
}

TEST(SceneJobs, FailedWorkerStartLeavesTheJobsToEndUpdate)
{
    SystemScope system;
    K3DScene scene;
    // With a limit of 7 the three jobs stay below it, so they are queued rather than run at once,
    // which is why the log is still empty before EndUpdate. A start that failed must not count as
    // a worker.
    scene.SetMaxWorkers(7);
    scene.SetWorkerStartRoutine(&FailingStart);
    std::vector<std::string> log;
    LoggingSpace spaces[3] = {{&log, "a"}, {&log, "b"}, {&log, "c"}};
    scene.BeginUpdate();
    for (LoggingSpace &space : spaces)
        scene.QueueSpaceUpdate(&space, 1);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(scene.GetWorkerCount(), 0);
    scene.EndUpdate();
    EXPECT_EQ(log.size(), 3u);
}

namespace {

// Queues its children as a group and checks they are all done when the
// group ends.
class GroupSpace : public K3DScene::Space
{
public:
    // Leaves out the base Update, so the children are updated solely by the jobs queued here.
    // EndJobGroup must not return before all of them have finished, on whichever thread; otherwise
    // the check right after it could find a flag still false.
    void Update(K3DScene *pScene, uint32_t ms) override
    {
        K3DScene::JobCounter *pGroup = pScene->BeginJobGroup();
        for (uint32_t i = 0; i < GetSpaceCount(); ++i)
            pScene->QueueSpaceUpdate(GetSpaceAt(i), ms);
        pScene->EndJobGroup(pGroup);
        m_bChildrenDone = true;
        for (uint32_t i = 0; i < GetSpaceCount(); ++i)
            m_bChildrenDone = m_bChildrenDone && static_cast<LoggingSpace *>(GetSpaceAt(i))->m_bDone;
        m_dwThread = ::GetCurrentThreadId();
    }
    bool m_bChildrenDone = false;
    unsigned long m_dwThread = 0;
};

} // namespace

TEST(SceneJobs, AGroupWaitsForTheJobsItsThreadQueues)
{
    SystemScope system;
    K3DScene scene;
    scene.SetMaxWorkers(3);
    // Two groups of four children can be open on different threads at once, and each must wait for
    // its own jobs. Twenty rounds give the threads a chance to interleave differently.
    for (int round = 0; round < 20; ++round)
    {
        GroupSpace groups[2];
        std::vector<std::unique_ptr<LoggingSpace>> children;
        for (GroupSpace &g : groups)
            for (int i = 0; i < 4; ++i)
            {
                children.push_back(std::make_unique<LoggingSpace>(nullptr, "child"));
                g.AddSpace(children.back().get());
            }
        scene.BeginUpdate();
        for (GroupSpace &g : groups)
            scene.QueueSpaceUpdate(&g, 1);
        scene.EndUpdate();
        for (GroupSpace &g : groups)
            EXPECT_TRUE(g.m_bChildrenDone) << round;
    }
}

TEST(SceneJobs, LargeTreeGivesTheSameStatesForEveryWorkerLimit)
{
    SystemScope system;
    const int nRounds = 200;
    std::map<int, std::vector<int>> results;
    for (int nLimit : {0, 1, 7})
    {
        K3DScene scene;
        scene.SetMaxWorkers(nLimit);
        // 8 spaces under the root, 7 under each: 64 spaces of 16 items.
        std::vector<std::unique_ptr<K3DScene::Space>> spaces;
        std::vector<std::unique_ptr<CountingItem>> items;
        for (int i = 0; i < 64; ++i)
        {
            spaces.push_back(std::make_unique<K3DScene::Space>());
            // The parent index is smaller than i, so that space already exists: i = 8 to 14 go
            // under space 0, and i = 63 gives 55 / 7 = 7, the last of the first eight.
            K3DScene::Space *pParent = i < 8 ? &scene.GetRootSpace() : spaces[(size_t)(i - 8) / 7].get();
            pParent->AddSpace(spaces.back().get());
            for (int k = 0; k < 16; ++k)
            {
                items.push_back(std::make_unique<CountingItem>());
                spaces.back()->AddItem(items.back().get());
            }
        }
        // Done once after the whole tree is built, since nothing is added or removed during the
        // rounds.
        K3DScene::RecomputeClassBits(&scene.GetRootSpace(), true);
        for (int round = 0; round < nRounds; ++round)
        {
            scene.BeginUpdate();
            scene.GetRootSpace().Update(&scene, (uint32_t)(round % 5));
            scene.EndUpdate();
            scene.BeginUpdate();
            scene.GetRootSpace().PrepareRender(&scene, 9);
            scene.EndUpdate();
        }
        EXPECT_EQ(scene.GetWorkerCount(), 0);
        std::vector<int> &states = results[nLimit];
        for (const auto &item : items)
        {
            states.push_back(item->m_nUpdates);
            states.push_back(item->m_nPrepared);
            states.push_back((int)item->m_nElapsed);
            if (nLimit == 0)
            {
                EXPECT_EQ(item->m_dwThread, ::GetCurrentThreadId());
            }
        }
        EXPECT_EQ(states[0], nRounds);
        EXPECT_EQ(states[1], nRounds);
        // Five rounds pass 0 + 1 + 2 + 3 + 4 = 10 ms, and 200 rounds hold 40 such runs, giving
        // 400.
        EXPECT_EQ(states[2], 400);
    }
    EXPECT_EQ(results[1], results[0]);
    EXPECT_EQ(results[7], results[0]);
}

TEST(SceneJobs, AWorkerWithoutAShareOfTheLockRunsNoJob)
{
    SystemScope system;
    K3DScene scene;
    KSystem::KSharableMutex *pMutex = scene.GetMutex();
    scene.SetMaxWorkers(2);
    scene.BeginUpdate();

    // Fill the sharing table: the owner holds entry 0, helpers the rest.
    std::atomic<int> nShared{0}, nRefused{0};
    std::atomic<bool> bRelease{false};
    std::vector<std::thread> helpers;
    for (int i = 1; i < KSystem::KSharableMutex::MaxShared; ++i)
        helpers.emplace_back([&] {
            if (pMutex->ShareLock() != 0)
            {
                ++nRefused;
                return;
            }
            ++nShared;
            while (!bRelease)
                ::Sleep(1);
            pMutex->ReleaseShare();
        });
    // Refusals are counted as well, so a helper that gets no share cannot keep this waiting until
    // the bound runs out.
    ASSERT_TRUE(WaitFor([&] { return nShared + nRefused == KSystem::KSharableMutex::MaxShared - 1; }));
    ASSERT_EQ(nRefused, 0);
    // One more thread asks for a share and is refused, which proves the table is full. Without
    // that, jobs left undone below would say nothing about workers that lack a share.
    std::thread probe([&] { nRefused += pMutex->ShareLock() != 0 ? 1 : 0; });
    probe.join();
    ASSERT_EQ(nRefused, 1);

    // Jobs that lock the scene: a worker running them without its share
    // would block on the mutex this thread holds.
    LoggingSpace a(nullptr, "a", true), b(nullptr, "b", true);
    scene.QueueSpaceUpdate(&a, 1);
    scene.QueueSpaceUpdate(&b, 1);
    // The workers get no share and end, and the jobs stay queued. EndUpdate then runs them here,
    // where LockScene does not block because this thread already holds the mutex.
    EXPECT_TRUE(WaitFor([&] { return scene.GetWorkerCount() == 0; }));
    EXPECT_FALSE(a.m_bDone || b.m_bDone);
    scene.EndUpdate();
    EXPECT_TRUE(a.m_bDone && b.m_bDone);
    EXPECT_EQ(a.m_dwThread, ::GetCurrentThreadId());
    EXPECT_EQ(b.m_dwThread, ::GetCurrentThreadId());
    bRelease = true;
    // The helpers use the scene's mutex, so they must be joined before the scene goes out of
    // scope.
    for (std::thread &t : helpers)
        t.join();
}

namespace {

class CountedItem : public K3DScene::Item
{
public:
    explicit CountedItem(std::atomic<int> &nDeaths) : m_nDeaths(nDeaths) {}
    // The count is atomic because the removal thread may run this destructor; the counter is held
    // by reference and must outlive each item.
    ~CountedItem() override { ++m_nDeaths; }
    std::atomic<int> &m_nDeaths;
};

} // namespace

TEST(SceneJobs, DeferredDeletionDeletesEveryItemOnce)
{
    SystemScope system;
    for (bool bThread : {false, true})
    {
        // Declared outside the scene's block so that it can still be read after the scene is gone,
        // to show that destroying the scene deletes nothing again.
        std::atomic<int> nDeaths{0};
        {
            K3DScene scene;
            if (bThread)
            {
                ASSERT_EQ(scene.StartRemovalThread(), 0);
                // A second start while the thread runs is refused with 6.
                EXPECT_EQ(scene.StartRemovalThread(), 6);
                EXPECT_TRUE(scene.IsRemovalThreadRunning());
            }
            K3DScene::Space space;
            scene.GetRootSpace().AddSpace(&space);
            for (int round = 0; round < 5; ++round)
            {
                for (int i = 0; i < 10; ++i)
                {
                    CountedItem *pItem = new CountedItem(nDeaths);
                    space.AddItem(pItem);
                    space.DeleteItem(pItem);
                }
                // DeleteItem puts the item on the space's list; this call empties the list,
                // deleting the items before it returns or leaving them to the removal thread if
                // one runs. That is why the threaded case waits for the queue before it counts 5 *
                // 10 = 50 deaths.
                scene.DeleteRemovedItems(&space);
                EXPECT_EQ(space.GetItemsToDelete().GetLength(), 0u);
            }
            if (bThread)
            {
                EXPECT_EQ(scene.WaitRemovalQueue(20000), 0);
                EXPECT_EQ(nDeaths, 50);
                EXPECT_EQ(scene.StopRemovalThread(), 0);
            }
            else
                EXPECT_EQ(nDeaths, 50);
            scene.GetRootSpace().RemoveSpace(&space);
        }
        EXPECT_EQ(nDeaths, 50) << bThread;
    }
}
