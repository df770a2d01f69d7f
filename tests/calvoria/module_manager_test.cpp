// The module cache: idle modules kept and revived, the bounded idle list,
// releases of uncached modules, replacement while a thread runs the old
// module, purging; and the counted module pointer.
#include "support/scenario_host.h"

#include "common/kovara/ksys_memory_reference_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace CalvoriaTest {

namespace {

using CalvoriaGL::CGLModule;
using CalvoriaGL::CGLModulePtr;

// Reads null once the module it watches is deleted.
class Watch
{
public:
    explicit Watch(CGLModule *pModule) : m_reference(pModule) {}
    bool Alive() const { return m_reference.GetReference() != nullptr; }

private:
    // Watching adds no count to the module: after a watch is set, a release still takes the count
    // to 0. A watch therefore never keeps alive the module it reports on.
    KSystem::KSyncReference m_reference;
};

class ScenarioCache : public ::testing::Test
{
protected:
    // Writes the module under the name plus ".xmlcgl" and loads it by path, so later lookups must
    // use the name with its extension. The module comes back with a count of one, which the caller
    // has to give back.
    CGLModule *Load(const std::wstring &strName, const std::string &strCode = "<msg/>")
    {
        return m_host.Manager().LoadModule(m_host.WriteModule(strName + L".xmlcgl", strCode).c_str());
    }

    ScenarioHost m_host;
};

} // namespace

TEST_F(ScenarioCache, IdleModulesStayAndRevive)
{
    CalvoriaGL::CGLModuleManager &manager = m_host.Manager();
    CGLModule *pModule = Load(L"idle");
    ASSERT_NE(nullptr, pModule);
    Watch watch(pModule);
    // The 0 says that the module is cached; it is not the count left. The concurrent load test
    // below gets 0 as well while a second count is still held.
    EXPECT_EQ(0, manager.ReleaseModule(pModule));
    EXPECT_EQ(0, CountOf(pModule));
    EXPECT_TRUE(manager.ContainsModule(pModule));
    EXPECT_EQ(1u, manager.GetIdleCount());
    // The lookup ignores case. It also takes a count and removes the module from the idle list,
    // hence count 1 and no idle entry afterwards.
    EXPECT_EQ(pModule, manager.FindModule(L"IDLE.xmlcgl"));
    EXPECT_EQ(1, CountOf(pModule));
    EXPECT_EQ(0u, manager.GetIdleCount());
    EXPECT_EQ(nullptr, manager.FindModule(L"absent.xmlcgl"));

    // PurgeIdle deletes idle modules only; RemoveAll every one.
    CGLModule *pOther = Load(L"other");
    ASSERT_NE(nullptr, pOther);
    Watch watchOther(pOther);
    EXPECT_EQ(0, manager.ReleaseModule(pOther));
    manager.PurgeIdle();
    EXPECT_FALSE(watchOther.Alive());
    // The first module survives the purge because the FindModule above still holds its count.
    // RemoveAll further down deletes it in spite of that count.
    EXPECT_TRUE(watch.Alive());
    EXPECT_EQ(0u, manager.GetIdleCount());
    manager.RemoveAll();
    EXPECT_FALSE(watch.Alive());
}

TEST_F(ScenarioCache, TheSixtyFifthIdleModuleEvictsTheOldest)
{
    CalvoriaGL::CGLModuleManager &manager = m_host.Manager();
    EXPECT_EQ(64, manager.m_nMaxIdle);
    std::vector<CGLModule *> modules;
    // All 65 modules, m0 to m64, stay loaded while they are in use: the limit of 64 bounds the
    // idle list, not the cache.
    for (int i = 0; i < 65; ++i)
    {
        modules.push_back(Load(L"m" + std::to_wstring(i)));
        ASSERT_NE(nullptr, modules.back());
    }
    // The watches have to be set before the releases, since modules[0] dangles once the module is
    // evicted.
    Watch oldest(modules[0]);
    Watch second(modules[1]);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(0, manager.ReleaseModule(modules[(size_t)i]));
    EXPECT_EQ(64u, manager.GetIdleCount());
    EXPECT_TRUE(oldest.Alive());
    // This release would make 65 idle entries, so m0, the first one released, is deleted and the
    // list stays at 64.
    EXPECT_EQ(0, manager.ReleaseModule(modules[64]));
    EXPECT_FALSE(oldest.Alive());
    EXPECT_TRUE(second.Alive());
    EXPECT_EQ(64u, manager.GetIdleCount());
    EXPECT_EQ(nullptr, manager.FindModule(L"m0.xmlcgl"));
}

TEST_F(ScenarioCache, ReleasingAnUncachedModuleAnswersOne)
{
    CGLModule module;
    ASSERT_EQ(0, module.LoadFile(m_host.WriteModule(L"loose.xmlcgl", "<msg/>").c_str()));
    // The module lives on the stack, so the manager must not delete it or list it as idle. It only
    // drops the count and answers 1 instead of 0.
    EXPECT_EQ(1, m_host.Manager().ReleaseModule(&module));
    EXPECT_EQ(0, CountOf(&module));
    EXPECT_FALSE(m_host.Manager().ContainsModule(&module));
    // LoadFile also tries the path with ".xmlcgl" and keys on the path given.
    CGLModule bare;
    const std::wstring strPath = m_host.Folder() + L"loose";
    EXPECT_EQ(0, bare.LoadFile(strPath.c_str()));
    EXPECT_EQ(strPath, std::wstring(bare.m_strName.GetBuffer(), bare.m_strName.GetLength()));
    CGLModule missing;
    EXPECT_NE(0, missing.LoadFile((m_host.Folder() + L"loose.txt").c_str()));
}

// Replacing a module a thread stands in keeps the old one until the thread
// has left it; an idle module is replaced at once.
TEST_F(ScenarioCache, ReplacementWaitsForTheRunningThread)
{
    CalvoriaGL::CGLModuleManager &manager = m_host.Manager();
    const std::wstring strPath = m_host.WriteModule(L"story.xmlcgl", "<first/><second/>");
    std::unique_ptr<CalvoriaGL::CGLThread> pThread(m_host.StartThread(strPath));
    ASSERT_NE(nullptr, pThread);
    CGLModule *pOld = pThread->GetModule();
    Watch watch(pOld);

    KSystem::KMemoryReferenceFile file;
    const std::string strNew = ScenarioHost::Module("<replaced/>");
    file.AttachMemory((void *)strNew.data(), (uint32_t)strNew.size());
    // The content comes from the stream, while the path only supplies the key. That is how new
    // text replaces the cached module without the file changing.
    CGLModule *pNew = manager.LoadModuleFrom(&file, strPath.c_str());
    ASSERT_NE(nullptr, pNew);
    EXPECT_NE(pOld, pNew);
    EXPECT_EQ(1, CountOf(pNew));
    EXPECT_TRUE(watch.Alive());
    EXPECT_FALSE(manager.ContainsModule(pOld));
    EXPECT_EQ(1u, manager.GetRetiredCount());
    ASSERT_NE(nullptr, pThread->GetCurrentCode());
    EXPECT_EQ(L"first", std::wstring(pThread->GetCurrentCode()->GetTag().GetBuffer()));
    // The thread stands on "first". This step takes it to "second", still in the old module; the
    // next one runs past the end, halts the thread and drops the last hold on the retired module.
    pThread->Advance();
    EXPECT_TRUE(watch.Alive());
    pThread->Advance();
    EXPECT_EQ(CalvoriaGL::CGLThread::threadHalt, pThread->GetStatus());
    EXPECT_FALSE(watch.Alive());
    EXPECT_EQ(0u, manager.GetRetiredCount());

    // Jumping in again finds the new module.
    pThread.reset(m_host.StartThread(strPath));
    ASSERT_NE(nullptr, pThread);
    EXPECT_EQ(pNew, pThread->GetModule());
    // One count comes from LoadModuleFrom and one from the thread, which gives its own back when
    // it is destroyed.
    EXPECT_EQ(2, CountOf(pNew));
    pThread.reset();
    EXPECT_EQ(1, CountOf(pNew));

    // An idle module goes at once.
    EXPECT_EQ(0, manager.ReleaseModule(pNew));
    Watch watchNew(pNew);
    // The first load has read the stream, so it must be rewound before it can be loaded again.
    file.Seek(0, 0);
    CGLModule *pThird = manager.LoadModuleFrom(&file, strPath.c_str());
    ASSERT_NE(nullptr, pThird);
    EXPECT_FALSE(watchNew.Alive());
    EXPECT_EQ(0u, manager.GetIdleCount());
    EXPECT_EQ(0u, manager.GetRetiredCount());
    // A stream that does not load changes nothing.
    KSystem::KMemoryReferenceFile junk;
    junk.AttachMemory((void *)"<x/>", 4);
    EXPECT_EQ(nullptr, manager.LoadModuleFrom(&junk, strPath.c_str()));
    EXPECT_TRUE(manager.ContainsModule(pThird));
}

// Two threads loading one new path at once share one module and one entry.
TEST_F(ScenarioCache, ConcurrentLoadsOfANewPathShareOneModule)
{
    CalvoriaGL::CGLModuleManager &manager = m_host.Manager();
    for (int round = 0; round < 100; ++round)
    {
        // Each round needs a path of its own, because a path already cached would be found at once
        // and the two loads would not race.
        const std::wstring strPath = m_host.WriteModule(L"race" + std::to_wstring(round) + L".xmlcgl", "<msg/>");
        std::atomic<int> nReady{0};
        CGLModule *aLoaded[2] = {nullptr, nullptr};
        auto load = [&](int n) {
            // Each thread reports in and spins until both have, so that the two loads start as
            // close together as possible.
            nReady.fetch_add(1);
            while (nReady.load() < 2)
                std::this_thread::yield();
            aLoaded[n] = manager.LoadModule(strPath.c_str());
        };
        std::thread other(load, 1);
        load(0);
        other.join();
        ASSERT_NE(nullptr, aLoaded[0]);
        ASSERT_EQ(aLoaded[0], aLoaded[1]) << "round " << round;
        // The module is shared but the counts are not: each load took one, so two releases are
        // due.
        EXPECT_EQ(2, CountOf(aLoaded[0]));
        EXPECT_EQ(0, manager.ReleaseModule(aLoaded[0]));
        EXPECT_EQ(0, manager.ReleaseModule(aLoaded[1]));
    }
}

// A module taken up again between a release's count and its lock is never
// listed as idle, so a later eviction cannot delete it under its user.
TEST_F(ScenarioCache, AModuleTakenUpDuringItsReleaseStaysCached)
{
    CalvoriaGL::CGLModuleManager &manager = m_host.Manager();
    // With room for a single idle module, one surplus entry in the list is enough to force an
    // eviction, which the loop then sees as a failed lookup.
    manager.m_nMaxIdle = 1;
    CGLModule *pModule = Load(L"shared");
    ASSERT_NE(nullptr, pModule);
    ASSERT_EQ(0, manager.ReleaseModule(pModule));
    std::atomic<bool> bLost{false};
    auto churn = [&]() {
        for (int i = 0; i < 50000 && !bLost.load(); ++i)
        {
            CGLModule *pFound = manager.FindModule(L"shared.xmlcgl");
            if (pFound == nullptr)
            {
                bLost.store(true);
                return;
            }
            manager.ReleaseModule(pFound);
        }
    };
    std::thread other(churn);
    churn();
    other.join();
    EXPECT_FALSE(bLost.load());
    // Count 1 after this lookup shows that the takes and releases of both threads balanced out.
    EXPECT_EQ(pModule, manager.FindModule(L"shared.xmlcgl"));
    EXPECT_EQ(1, CountOf(pModule));
    EXPECT_EQ(0, manager.ReleaseModule(pModule));
    EXPECT_EQ(1u, manager.GetIdleCount());
}

TEST_F(ScenarioCache, ModulePointerCounts)
{
    CalvoriaGL::CGLModuleManager &manager = m_host.Manager();
    CGLModule *pModule = Load(L"counted");
    ASSERT_NE(nullptr, pModule);
    CGLModule *pOther = Load(L"other");
    ASSERT_NE(nullptr, pOther);
    {
        // The pointer takes over the count that Load returned instead of adding one, so the count
        // stays at 1.
        CGLModulePtr first(pModule, &manager);
        EXPECT_EQ(1, CountOf(pModule));
        EXPECT_TRUE(first.IsKindOf(&CGLModule::m_RuntimeClass));
        EXPECT_EQ(pModule, first.GetModule());
        {
            CGLModulePtr copy(first);
            EXPECT_EQ(2, CountOf(pModule));
            CGLModulePtr other(pOther, &manager);
            // Assignment gives back the count on pOther, which drops to 0, and adds one to
            // pModule, which goes from 2 to 3.
            other = copy;
            EXPECT_EQ(0, CountOf(pOther));
            EXPECT_EQ(3, CountOf(pModule));
            other = other;
            EXPECT_EQ(3, CountOf(pModule));
            other.Reset();
            EXPECT_EQ(2, CountOf(pModule));
            EXPECT_EQ(nullptr, other.GetModule());
            // The first Reset cleared the pointer, so a second one has no count to give back.
            other.Reset();
            EXPECT_EQ(2, CountOf(pModule));
        }
        EXPECT_EQ(1, CountOf(pModule));
    }
    EXPECT_EQ(0, CountOf(pModule));
    EXPECT_TRUE(manager.ContainsModule(pModule));
    // A pointer whose module was deleted under it gives nothing back.
    CGLModulePtr stale(manager.FindModule(L"counted.xmlcgl"), &manager);
    // RemoveAll deletes the module although stale holds a count. The pointer must notice this, or
    // Reset and its destructor would release a deleted module.
    manager.RemoveAll();
    EXPECT_EQ(nullptr, stale.GetModule());
    stale.Reset();
}

} // namespace CalvoriaTest
