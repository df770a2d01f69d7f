// The scenario kernel: frames, thread ids, dispatch and its caches, the time
// budget, changes of the thread list during a frame, saving and restoring.
#include <gtest/gtest.h>

#include "common/calvoria/cgl_kernel.h"
#include "common/kovara/ksys_performance_timer.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "support/scenario_host.h"

#include <memory>
#include <new>

using namespace CalvoriaGL;
using CalvoriaTest::ScenarioHost;
using CalvoriaTest::TestProcessor;

namespace {

// The cast is unchecked. It holds because the handlers here are registered only in the lists of
// TestLists, and those lists are given to TestProcessor objects.
TestProcessor *Owner(CGLLumicProcessor *pProcessor)
{
    return static_cast<TestProcessor *>(pProcessor);
}

// Logs the processor's name: "1" or "2".
int Ping(CGLLumicProcessor *pProcessor, CGLThread *, CGLCode *)
{
    Owner(pProcessor)->m_strLog += pProcessor->GetProcessorName();
    // The handlers steer the thread by their result: after 1 it goes on to the next element in the
    // same frame, after 3 it stops for this frame and calls the same element again in the next.
    // One ping therefore logs once a frame.
    return 3;
}

// One step that takes a millisecond of the frame-step clock.
int Step(CGLLumicProcessor *pProcessor, CGLThread *, CGLCode *)
{
    Owner(pProcessor)->m_strLog += L"s";
    // The clock is moved by hand, so a frame's length depends on the number of steps alone: 11
    // steps are exactly 11 ms on any machine.
    KSystem::AdvanceFrameStepClock(1);
    return 1;
}

// Logs the thread's name (first visit) or its name and "*" (then waits).
int Visit(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *)
{
    Owner(pProcessor)->m_strLog += std::wstring(CGLTextOf(pThread->GetName())) + L" ";
    return 1;
}
int Hold(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *)
{
    Owner(pProcessor)->m_strLog += std::wstring(CGLTextOf(pThread->GetName())) + L"* ";
    return 3;
}

// "remove" the thread named by "target", or "insert" a new thread named by
// "target" running n.xmlcgl, at the front or just after the running one.
int Op(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode)
{
    CGLKernel *pKernel = pProcessor->GetKernel();
    const KSystem::KString strTarget = pCode->GetAttrString(L"target");
    if (pCode->GetAttrString(L"do") == L"remove")
    {
        pKernel->RemoveThread(pKernel->FindThreadByName(CGLTextOf(strTarget)));
        return 1;
    }
    // The thread is handed to the kernel below and not deleted here; from then on the kernel
    // decides when it goes.
    CGLThread *pNew = new CGLThread(pThread->GetModuleManager(), nullptr);
    pNew->SetName(CGLTextOf(strTarget));
    pNew->Jump(L"n.xmlcgl", nullptr, CGLThread::flagThread);
    // Index 0 is the front of the list, the place used unless "at" is "next"; then the index
    // becomes one past the running thread's.
    uint32_t index = 0;
    if (pCode->GetAttrString(L"at") == L"next")
    {
        for (uint32_t i = 0; i < pKernel->GetThreadCount(); ++i)
            if (pKernel->GetThreadAt(i) == pThread)
                index = i + 1;
    }
    pKernel->InsertThread(index, pNew);
    return 1;
}

// Tries to change the processor list from inside a frame.
int Meddle(CGLLumicProcessor *pProcessor, CGLThread *, CGLCode *)
{
    CGLKernel *pKernel = pProcessor->GetKernel();
    // The null pointer does no harm because the call has to be refused before the processor is
    // used. Both calls return 1 during a frame, so the log reads "11".
    const int nAdd = pKernel->AddProcessor(nullptr);
    const int nRemove = pKernel->RemoveProcessor(pProcessor);
    Owner(pProcessor)->m_strLog += std::to_wstring(nAdd) + std::to_wstring(nRemove);
    return 1;
}

// A thread that tells when it is deleted.
class WatchedThread : public CGLThread
{
public:
    // The flag is written from the destructor, so it has to outlive the thread, which the kernel
    // may delete later than the caller expects.
    WatchedThread(CGLModuleManager *pManager, bool *pfDeleted) : CGLThread(pManager, nullptr), m_pfDeleted(pfDeleted) {}
    ~WatchedThread() override { *m_pfDeleted = true; }
    bool *m_pfDeleted;
};

// A global, since Check is a plain function and gets nothing of the test's own. The test sets it
// to false before it starts the thread.
bool g_fSelfDeleted = false;

// Removes its own thread, which must live on to the end of the frame.
int Leave(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *)
{
    pProcessor->GetKernel()->RemoveThread(pThread);
    // The thread is still used after its removal: the kernel no longer lists it, which logs "out
    // ", but the object has to stay valid for the rest of this frame.
    Owner(pProcessor)->m_strLog += pProcessor->GetKernel()->ContainsThread(pThread) ? L"in " : L"out ";
    return 1;
}
int Check(CGLLumicProcessor *pProcessor, CGLThread *, CGLCode *)
{
    Owner(pProcessor)->m_strLog += g_fSelfDeleted ? L"deleted " : L"alive ";
    return 1;
}

// Tag records keep their handler as an untyped pointer, so the function pointer is converted here
// once for the tables below.
const void *H(CGLTagHandler pfn)
{
    return reinterpret_cast<const void *>(pfn);
}

// Lists of the test processors, made once.
struct Lists
{
    CGLTagRecord m_first[7] = {
        {L"ping", H(&Ping), nullptr},   {L"step", H(&Step), nullptr}, {L"visit", H(&Visit), nullptr},
        {L"hold", H(&Hold), nullptr},   {L"op", H(&Op), nullptr},     {L"meddle", H(&Meddle), nullptr},
        {L"leave", H(&Leave), nullptr},
    };
    CGLTagRecord m_second[2] = {{L"ping", H(&Ping), nullptr}, {L"check", H(&Check), nullptr}};
    CGLTagRecord *m_pFirst = nullptr;
    CGLTagRecord *m_pSecond = nullptr;
    Lists()
    {
        for (CGLTagRecord &record : m_first)
            RegisterTag(m_pFirst, record);
        for (CGLTagRecord &record : m_second)
            RegisterTag(m_pSecond, record);
    }
};

const Lists &TestLists()
{
    // Built at the first call and kept to the end of the program, so the records are registered
    // once and the list heads stay valid for the processors of every test.
    static Lists lists;
    return lists;
}

class ScenarioKernel : public ::testing::Test
{
protected:
    // The mode belongs to the whole process, so TearDown switches it off again for tests that do
    // not expect it.
    void SetUp() override { KSystem::SetFrameStepMode(true); }
    void TearDown() override { KSystem::SetFrameStepMode(false); }

    CGLThread *Start(const char *pszCode, const wchar_t *pwszName = L"")
    {
        // A new number for each call gives every module its own name, so code loaded for an
        // earlier Start cannot be taken for this one.
        const std::wstring strName = L"m" + std::to_wstring(m_nModules++) + L".xmlcgl";
        m_host.WriteModule(strName, pszCode);
        KSystem::KSmartReference<CGLThread> ref =
            m_host.Kernel().CreateThread(strName.c_str(), nullptr, nullptr, pwszName);
        // The reference ends with this method. The pointer stays good only while the kernel keeps
        // the thread, so it must not be used after the thread has ended or been removed and a
        // frame has passed.
        return ref.Get();
    }

    ScenarioHost m_host;
    TestProcessor m_first{TestLists().m_pFirst, L"1"};
    TestProcessor m_second{TestLists().m_pSecond, L"2"};
    int m_nModules = 0;
};

} // namespace

TEST_F(ScenarioKernel, AFrameWithoutThreadsCallsEveryProcessor)
{
    CGLKernel &kernel = m_host.Kernel();
    kernel.AddProcessor(&m_first);
    kernel.AddProcessor(&m_second);
    EXPECT_EQ(&kernel, m_first.GetKernel());
    EXPECT_EQ(CGLKernel::frameNoThreads, kernel.ExecuteFrame());
    EXPECT_EQ(1, m_first.m_nFrames);
    EXPECT_EQ(1, m_second.m_nFrames);
}

TEST_F(ScenarioKernel, ThreadIdsWrapTo100)
{
    CGLKernel &kernel = m_host.Kernel();
    for (uint32_t nExpected = 1; nExpected <= 3; ++nExpected)
        EXPECT_EQ(nExpected, kernel.CreateThread(L"none.xmlcgl", nullptr, nullptr, nullptr)->GetThreadID());
    // The highest id is still given out; the one after it is 100, not 0 or 1, so a wrap does not
    // hand out the ids below 100 again.
    kernel.SetNextThreadID(0xFFFFFFFFu);
    EXPECT_EQ(0xFFFFFFFFu, kernel.CreateThread(L"none.xmlcgl", nullptr, nullptr, nullptr)->GetThreadID());
    EXPECT_EQ(100u, kernel.CreateThread(L"none.xmlcgl", nullptr, nullptr, nullptr)->GetThreadID());
    EXPECT_NE(nullptr, kernel.FindThread(100));
    // Threads without a position halt at their first run.
    EXPECT_EQ(CGLKernel::frameNoThreads, kernel.ExecuteFrame());
}

TEST_F(ScenarioKernel, TheFirstProcessorAddedWinsATag)
{
    m_host.Kernel().AddProcessor(&m_second);
    m_host.Kernel().AddProcessor(&m_first);
    Start("<ping/>");
    m_host.RunFrames(3);
    // The logs are joined so that a single call of the other processor would show: three frames
    // give "222" and nothing from "1".
    EXPECT_EQ(L"222", m_second.m_strLog + m_first.m_strLog);
}

TEST_F(ScenarioKernel, TheBudgetIsComparedAfterEvery11Steps)
{
    m_host.Kernel().AddProcessor(&m_first);
    std::string strCode;
    for (int i = 0; i < 30; ++i)
        strCode += "<step/>";
    // Each step takes 1 ms. With budget 0 the time is first compared after step 11, so 11 steps
    // run although the budget was gone after the first. With budget 21 the comparison after step
    // 11 passes (11 ms) and the one after step 22 stops the thread (22 ms).
    const struct
    {
        const wchar_t *pwszName;
        int64_t nBudget;
        const wchar_t *pwszLog;
        const wchar_t *pwszOutput;
    } cases[] = {
        {L"named", 0, L"sssssssssss", L"Calvoria script frame timeout 11 [ms] (thread:named)\n"},
        {L"", 0, L"sssssssssss", L"Calvoria script frame timeout 11 [ms]\n"},
        {L"", 21, L"ssssssssssssssssssssss", L"Calvoria script frame timeout 22 [ms]\n"},
    };
    for (const auto &c : cases)
    {
        m_first.m_strLog.clear();
        m_host.Errors().m_lines.clear();
        CGLThread *pThread = Start(strCode.c_str(), c.pwszName);
        pThread->SetFrameTimeout(c.nBudget);
        EXPECT_EQ(CGLThread::threadExecute, m_host.Kernel().ExecuteThread(pThread));
        EXPECT_EQ(c.pwszLog, m_first.m_strLog);
        EXPECT_EQ(c.pwszOutput, m_host.Output());
        // A timeout only interrupts the thread. It stays in the state of execution and could go on
        // in a later frame, so it has to be removed before the next case.
        EXPECT_EQ(CGLThread::threadExecute, pThread->GetStatus());
        m_host.Kernel().RemoveThread(pThread);
    }
    // Within the budget the thread runs to its end in one frame.
    m_first.m_strLog.clear();
    m_host.Errors().m_lines.clear();
    // No budget is set here, so the thread's default has to allow the 11 ms and 22 ms found at the
    // two comparisons for all 30 steps to run.
    Start(strCode.c_str());
    EXPECT_EQ(CGLKernel::frameNoThreads, m_host.Kernel().ExecuteFrame());
    EXPECT_EQ(30u, m_first.m_strLog.size());
    EXPECT_EQ(L"", m_host.Output());
}

TEST_F(ScenarioKernel, TextNodesAndUnknownTagsArePassed)
{
    m_host.Kernel().AddProcessor(&m_first);
    Start("some text<unknown/><step/>more");
    EXPECT_EQ(CGLKernel::frameNoThreads, m_host.RunFrames(1));
    EXPECT_EQ(L"s", m_first.m_strLog);
}

TEST_F(ScenarioKernel, AThreadRemovingItselfLivesToTheEndOfTheFrame)
{
    m_host.Kernel().AddProcessor(&m_first);
    m_host.Kernel().AddProcessor(&m_second);
    // The first processor has "leave" and "hold", only the second has "check". The code after the
    // removal thus runs through both processors, still on the removed thread.
    m_host.WriteModule(L"self.xmlcgl", "<leave/><check/><hold/>");
    g_fSelfDeleted = false;
    WatchedThread *pThread = new WatchedThread(&m_host.Manager(), &g_fSelfDeleted);
    pThread->Jump(L"self.xmlcgl", nullptr, CGLThread::flagThread);
    m_host.Kernel().AddThread(pThread);
    EXPECT_EQ(CGLKernel::frameNoThreads, m_host.RunFrames(1));
    // Only the first four letters are compared, because the "hold" that follows may add its own
    // entry to the same log.
    EXPECT_EQ(L"out ", m_first.m_strLog.substr(0, 4));
    EXPECT_EQ(L"alive ", m_second.m_strLog);
    // The test never deletes the thread: AddThread gave it to the kernel, which has let go of it
    // by the time the frame is over.
    EXPECT_TRUE(g_fSelfDeleted);
}

TEST_F(ScenarioKernel, TheWalkSurvivesChangesOfTheThreadList)
{
    m_host.Kernel().AddProcessor(&m_first);
    m_host.WriteModule(L"n.xmlcgl", "<visit/><hold/>");
    // A is running at the front when it puts N0 before itself. The walk has passed that place, so
    // N0 first runs in the next frame.
    Start("<visit/><op do='insert' target='N0' at='front'/><hold/>", L"A");
    Start("<visit/><op do='remove' target='A'/><hold/>", L"B");
    // C removes itself and still logs "C* ", as a removed thread finishes its turn. The removal
    // moves D to C's place, and D must not be left out.
    Start("<visit/><op do='remove' target='C'/><hold/>", L"C");
    // E is removed before its turn and never runs. N1 goes in just after D, ahead of the walk, and
    // so runs in this same frame.
    Start("<visit/><op do='remove' target='E'/><op do='insert' target='N1' at='next'/><hold/>", L"D");
    Start("<visit/><hold/>", L"E");
    EXPECT_EQ(0, m_host.RunFrames(1));
    EXPECT_EQ(L"A A* B B* C C* D D* N1 N1* ", m_first.m_strLog);
    m_first.m_strLog.clear();
    EXPECT_EQ(0, m_host.RunFrames(1));
    // The list is now N0, B, D, N1. N0 makes its first visit here; the others are waiting at their
    // "hold" and log only the name with the star.
    EXPECT_EQ(L"N0 N0* B* D* N1* ", m_first.m_strLog);
    EXPECT_EQ(4u, m_host.Kernel().GetThreadCount());
}

TEST_F(ScenarioKernel, ARemovedProcessorIsNeverCalledThroughACache)
{
    CGLKernel &kernel = m_host.Kernel();
    kernel.AddProcessor(&m_first);
    kernel.AddProcessor(&m_second);
    Start("<ping/>");
    m_host.RunFrames(1);
    // The first frame has looked up "ping" and may have remembered the handler with the code.
    // After the removal that memory must not be used, and the second frame has to find the other
    // processor.
    EXPECT_EQ(0, kernel.RemoveProcessor(&m_first));
    m_host.RunFrames(1);
    EXPECT_EQ(L"1", m_first.m_strLog);
    EXPECT_EQ(L"2", m_second.m_strLog);
}

TEST_F(ScenarioKernel, AKernelAtAFreedKernelsAddressUsesNoOldCache)
{
    m_host.WriteModule(L"reuse.xmlcgl", "<ping/>");
    // Both kernels are built in this storage, one after the other, so they have the same address.
    // The module comes from the shared manager and outlives the first kernel, so a cache that knew
    // its kernel by address alone would call the wrong processor.
    alignas(CGLKernel) static unsigned char s_abStorage[sizeof(CGLKernel)];
    for (TestProcessor *pProcessor : {&m_first, &m_second})
    {
        CGLKernel *pKernel = new (s_abStorage) CGLKernel;
        pKernel->SetModuleManager(&m_host.Manager());
        pKernel->AddProcessor(pProcessor);
        pKernel->CreateThread(L"reuse.xmlcgl", nullptr, nullptr, nullptr);
        pKernel->ExecuteFrame();
        // The storage is static, so the destructor is called by hand and nothing is freed.
        pKernel->~CGLKernel();
    }
    EXPECT_EQ(L"1", m_first.m_strLog);
    EXPECT_EQ(L"2", m_second.m_strLog);
}

TEST_F(ScenarioKernel, ProcessorsDoNotChangeWhileAFrameRuns)
{
    CGLKernel &kernel = m_host.Kernel();
    kernel.AddProcessor(&m_first);
    Start("<meddle/>");
    m_host.RunFrames(1);
    EXPECT_EQ(L"11", m_first.m_strLog);
    EXPECT_EQ(1u, kernel.GetProcessorCount());
    EXPECT_EQ(0, kernel.AddProcessor(&m_second));
    EXPECT_EQ(0, kernel.RemoveProcessor(&m_second));
}

TEST_F(ScenarioKernel, SavedThreadsAndProcessors)
{
    CGLKernel &kernel = m_host.Kernel();
    kernel.AddProcessor(&m_first);
    kernel.AddProcessor(&m_second);
    Start("<hold/>", L"one");
    Start("<hold/>", L"two");
    m_host.RunFrames(2);
    KSystem::KXMLDocument saved;
    ASSERT_EQ(0, kernel.SaveState(&saved, &kernel));
    // One element for the threads comes first, then one for each processor in the order added,
    // with the processor's name as its tag.
    ASSERT_EQ(3u, saved.GetChildCount());
    EXPECT_EQ(L"threads", saved.GetChildAt(0)->GetTag());
    EXPECT_EQ(L"1", saved.GetChildAt(1)->GetTag());
    EXPECT_EQ(L"2", saved.GetChildAt(2)->GetTag());
    EXPECT_EQ(3, saved.GetChildAt(0)->GetAttrInteger(L"next_thread_id"));
    EXPECT_EQ(2u, saved.GetChildAt(0)->GetChildCount());

    // Skipping the thread state keeps the running threads.
    CGLThread *pRunning = kernel.GetThreadAt(0);
    kernel.SetSkipThreadState(1);
    // Set to 0 so that the 2 found after restoring can only come from the save, which was made
    // after two frames.
    m_first.m_nFrames = 0;
    ASSERT_EQ(0, kernel.RestoreState(&saved, &kernel));
    EXPECT_EQ(pRunning, kernel.GetThreadAt(0));
    EXPECT_EQ(1, m_first.m_nRestores);
    EXPECT_EQ(2, m_first.m_nFrames);
    KSystem::KXMLDocument processorsOnly;
    kernel.SaveState(&processorsOnly, &kernel);
    EXPECT_EQ(nullptr, processorsOnly.GetChild(L"threads"));

    kernel.SetSkipThreadState(0);
    // This third thread is not in the save. Restoring has to replace the thread list, not add to
    // it, so two threads are left and the next id is 3 again.
    kernel.CreateThread(L"none.xmlcgl", nullptr, nullptr, L"three");
    ASSERT_EQ(0, kernel.RestoreState(&saved, &kernel));
    ASSERT_EQ(2u, kernel.GetThreadCount());
    EXPECT_EQ(L"one", kernel.GetThreadAt(0)->GetName());
    EXPECT_EQ(2u, kernel.GetThreadAt(1)->GetThreadID());
    EXPECT_EQ(&kernel, kernel.GetThreadAt(1)->GetKernel());
    EXPECT_EQ(3u, kernel.GetNextThreadID());
    EXPECT_EQ(0, kernel.OnRestored(&kernel));
    EXPECT_EQ(0, m_host.RunFrames(1));
}

TEST_F(ScenarioKernel, ASavedKernelStreamLoadsBackIntoAFreshKernel)
{
    CGLKernel &kernel = m_host.Kernel();
    kernel.AddProcessor(&m_first);
    Start("<hold/>", L"one");
    m_host.RunFrames(2);
    KSystem::KSmartBuffer stream;
    ASSERT_EQ(0, kernel.SaveObject(&stream));

    CGLKernel fresh;
    // It has the same name as the saved processor, since the processor's state is stored under
    // that name.
    TestProcessor first{TestLists().m_pFirst, L"1"};
    fresh.SetModuleManager(&m_host.Manager());
    fresh.AddProcessor(&first);
    // Saving leaves the stream at its end, so it is wound back before it is read.
    stream.Seek(0, KSystem::KFileInterface::seekBegin);
    ASSERT_EQ(0, fresh.LoadObject(&stream));
    ASSERT_EQ(1u, fresh.GetThreadCount());
    EXPECT_EQ(L"one", fresh.GetThreadAt(0)->GetName());
    EXPECT_EQ(2, first.m_nFrames);
    fresh.RemoveAllThreads();
    fresh.ExecuteFrame();
}
