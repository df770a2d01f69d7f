// Scenario threads: walks through blocks, returns, microcodes, interrupts and
// jumps over small fixture modules, and the balance of module counts.
#include "support/scenario_host.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace CalvoriaTest {

namespace {

using CalvoriaGL::CGLCode;
using CalvoriaGL::CGLModule;
using CalvoriaGL::CGLThread;

std::wstring TagOf(CGLCode *pCode)
{
    if (pCode == nullptr)
        return L"<null>";
    const KSystem::KString &strTag = pCode->GetTag();
    return strTag.GetBuffer() != nullptr ? std::wstring(strTag.GetBuffer(), strTag.GetLength()) : L"";
}

class ScenarioThread : public ::testing::Test
{
protected:
    std::unique_ptr<CGLThread> Start(const std::wstring &strName, const std::string &strCode)
    {
        m_strPath = m_host.WriteModule(strName + L".xmlcgl", strCode);
        return std::unique_ptr<CGLThread>(m_host.StartThread(m_strPath));
    }

    // Enters the block of the element the thread stands on, as block tags
    // do: the frame after it pushed, the block's start made current.
    static void Enter(CGLThread &thread, uint32_t nFlags = 0)
    {
        CGLCode *pCode = thread.GetCurrentCode();
        ASSERT_NE(nullptr, pCode);
        CGLModule::CodeBlock *pBlock = thread.GetModule()->FindBlock(pCode);
        ASSERT_NE(nullptr, pBlock);
        ASSERT_EQ(0, thread.PushFrame(1));
        ASSERT_EQ(0, thread.SetPosition(pBlock, 0, nFlags));
    }

    ScenarioHost m_host;
    std::wstring m_strPath;
};

} // namespace

// A block's end goes back to the frame that pushed it, at the index it
// saved, with no further increment; the bottom frame's end halts.
TEST_F(ScenarioThread, BlockEndsReturnAndTheBottomHalts)
{
    auto pThread = Start(L"walk", "<a/><if><x/><y/></if><b/>");
    ASSERT_NE(nullptr, pThread);
    CGLModule *pModule = pThread->GetModule();
    EXPECT_EQ(1, CountOf(pModule));
    EXPECT_EQ((uint32_t)CGLThread::flagThread, pThread->GetCtrlFlags());
    EXPECT_EQ(L"a", TagOf(pThread->GetCurrentCode()));
    pThread->Advance();
    EXPECT_EQ(L"if", TagOf(pThread->GetCurrentCode()));
    Enter(*pThread);
    EXPECT_EQ(2, CountOf(pModule));
    EXPECT_EQ(1u, pThread->GetStackDepth());
    EXPECT_EQ(L"x", TagOf(pThread->GetCurrentCode()));
    pThread->Advance();
    EXPECT_EQ(L"y", TagOf(pThread->GetCurrentCode()));
    pThread->Advance();
    EXPECT_EQ(L"b", TagOf(pThread->GetCurrentCode()));
    EXPECT_EQ(0u, pThread->GetStackDepth());
    EXPECT_EQ((uint32_t)CGLThread::flagThread, pThread->GetCtrlFlags());
    EXPECT_EQ(1, CountOf(pModule));
    pThread->Advance();
    EXPECT_EQ(CGLThread::threadHalt, pThread->GetStatus());
    EXPECT_EQ(nullptr, pThread->GetCurrentCode());
    EXPECT_EQ(nullptr, pThread->GetModule());
    EXPECT_EQ(0, CountOf(pModule));
    EXPECT_EQ(1u, m_host.Manager().GetIdleCount());
}

TEST_F(ScenarioThread, ReturnToPopsUpToTheMask)
{
    auto pThread = Start(L"loop", "<while><if><x/></if><z/></while><after/>");
    ASSERT_NE(nullptr, pThread);
    CGLModule *pModule = pThread->GetModule();
    Enter(*pThread, CGLThread::flagLoop);
    Enter(*pThread);
    EXPECT_EQ(L"x", TagOf(pThread->GetCurrentCode()));
    EXPECT_EQ(3, CountOf(pModule));
    EXPECT_EQ(0, pThread->ReturnTo(CGLThread::flagLoop));
    EXPECT_EQ(L"after", TagOf(pThread->GetCurrentCode()));
    EXPECT_EQ(0u, pThread->GetStackDepth());
    EXPECT_EQ(1, CountOf(pModule));

    // A mask no frame has returns until the thread halts.
    pThread.reset(m_host.StartThread(m_strPath));
    ASSERT_NE(nullptr, pThread);
    Enter(*pThread, CGLThread::flagLoop);
    Enter(*pThread);
    EXPECT_EQ(3, CountOf(pModule));
    EXPECT_EQ(0, pThread->ReturnTo(0x100));
    EXPECT_EQ(CGLThread::threadHalt, pThread->GetStatus());
    EXPECT_EQ(0, CountOf(pModule));
}

// Queued microcodes run before the scenario element; the index moves only
// once the queue is empty, and a microcode whose frame ended runs again.
TEST_F(ScenarioThread, MicrocodesRunFirst)
{
    auto pThread = Start(L"micro", "<a/><b/><c/>");
    ASSERT_NE(nullptr, pThread);
    pThread->PushMicrocode(L"m1", L"n", (int64_t)5);
    pThread->PushMicrocode(L"m2", L"t", L"text", L"u", L"more");
    EXPECT_EQ(L"m1", TagOf(pThread->GetCurrentCode()));
    EXPECT_EQ(1, pThread->m_nMicrocodeRunning);
    EXPECT_EQ(L"m1", TagOf(pThread->GetCurrentCode()));
    EXPECT_EQ(5, pThread->GetCurrentCode()->GetAttrInteger(L"n"));
    pThread->Advance();
    EXPECT_EQ(0, pThread->m_nMicrocodeRunning);
    CGLCode *pSecond = pThread->GetCurrentCode();
    EXPECT_EQ(L"m2", TagOf(pSecond));
    EXPECT_EQ(L"more", std::wstring(pSecond->GetAttrString(L"u").GetTerminatedText()));
    pThread->Advance();
    EXPECT_EQ(0u, pThread->GetCodeIndex());
    EXPECT_EQ(L"a", TagOf(pThread->GetCurrentCode()));
    pThread->Advance();
    EXPECT_EQ(L"b", TagOf(pThread->GetCurrentCode()));
    // Pushed while an element runs: the element's Advance consumes nothing
    // (no microcode was handed out), the index moves, the microcode is next.
    pThread->PushMicrocode(L"m3");
    pThread->Advance();
    EXPECT_EQ(2u, pThread->GetCodeIndex());
    EXPECT_EQ(L"m3", TagOf(pThread->GetCurrentCode()));
    pThread->ClearMicrocodes();
    EXPECT_EQ(L"c", TagOf(pThread->GetCurrentCode()));
    EXPECT_EQ(0u, pThread->GetMicrocodeCount());
}

// Interrupts: refused while disabled; a calling one pushes a frame and
// jumps with "called", and comes back when its jump fails; a plain one jumps.
TEST_F(ScenarioThread, InterruptsCallAndJump)
{
    const std::wstring strHandler = m_host.WriteModule(L"handler.xmlcgl", "<h0/><label id=\"on\"/><h2/>");
    auto pThread = Start(L"main", "<a/><b/><c/>");
    ASSERT_NE(nullptr, pThread);
    CGLModule *pMain = pThread->GetModule();
    pThread->GetLocalStorage(L"wait")->SetAttribute(L"left", L"3");

    pThread->SetInterruptDisabled(true);
    EXPECT_EQ(1, pThread->RequestInterrupt(strHandler.c_str(), L"on", 1));
    EXPECT_FALSE(pThread->CheckInterrupt());
    pThread->SetInterruptDisabled(false);
    EXPECT_EQ(0, pThread->RequestInterrupt(strHandler.c_str(), L"on", 1));
    pThread->PushMicrocode(L"pending");
    pThread->SetInterruptDisabled(true);
    EXPECT_FALSE(pThread->CheckInterrupt());
    pThread->SetInterruptDisabled(false);
    EXPECT_TRUE(pThread->CheckInterrupt());
    EXPECT_EQ(0u, pThread->GetMicrocodeCount());
    EXPECT_EQ(0u, pThread->GetLocalStorageElement().GetChildCount());
    EXPECT_EQ(1u, pThread->GetStackDepth());
    EXPECT_EQ((uint32_t)CGLThread::flagCalled, pThread->GetCtrlFlags());
    EXPECT_EQ(L"label", TagOf(pThread->GetCurrentCode()));
    EXPECT_EQ(std::wstring(L"handler.xmlcgl"), pThread->GetModuleName());
    EXPECT_EQ(std::wstring(L"handler"), pThread->GetModuleTitle());
    CGLModule *pHandler = pThread->GetModule();
    EXPECT_EQ(1, CountOf(pHandler));
    EXPECT_EQ(1, CountOf(pMain));
    // Leaving the handler returns to the element that was running.
    pThread->Advance();
    EXPECT_EQ(L"h2", TagOf(pThread->GetCurrentCode()));
    pThread->Advance();
    EXPECT_EQ(L"a", TagOf(pThread->GetCurrentCode()));
    EXPECT_EQ(0, CountOf(pHandler));

    // A calling interrupt whose jump fails leaves the thread where it was.
    EXPECT_EQ(0, pThread->RequestInterrupt(L"absent_module", L"on", 1));
    EXPECT_TRUE(pThread->CheckInterrupt());
    EXPECT_EQ(0u, pThread->GetStackDepth());
    EXPECT_EQ(L"a", TagOf(pThread->GetCurrentCode()));
    EXPECT_EQ((uint32_t)CGLThread::flagThread, pThread->GetCtrlFlags());
    EXPECT_EQ(1, CountOf(pMain));

    // A plain interrupt taken by Advance jumps, and Advance then moves on
    // from the label.
    EXPECT_EQ(0, pThread->RequestInterrupt(strHandler.c_str(), L"on", 0));
    pThread->Advance();
    EXPECT_EQ(L"h2", TagOf(pThread->GetCurrentCode()));
    EXPECT_EQ(0u, pThread->GetStackDepth());
    EXPECT_EQ(0, CountOf(pMain));
}

TEST_F(ScenarioThread, JumpsThatFailKeepThePosition)
{
    const std::wstring strOther = m_host.WriteModule(L"other.xmlcgl", "<o0/><o1/>");
    m_host.WriteFile(L"nocode.xmlcgl", "<cglx_script/>");
    auto pThread = Start(L"jumps", "<a/><label id=\"here\"/><b/>");
    ASSERT_NE(nullptr, pThread);
    CGLModule *pModule = pThread->GetModule();
    EXPECT_EQ(1, pThread->Jump(L"missing_module", L"", 0));
    EXPECT_EQ(1, pThread->Jump((m_host.Folder() + L"nocode.xmlcgl").c_str(), L"", 0));
    EXPECT_EQ(1, pThread->Jump(nullptr, L"nowhere", 0));
    EXPECT_EQ(1, pThread->JumpToLabel(L"nowhere", 4));
    EXPECT_EQ(L"a", TagOf(pThread->GetCurrentCode()));
    EXPECT_EQ((uint32_t)CGLThread::flagThread, pThread->GetCtrlFlags());
    EXPECT_EQ(1, CountOf(pModule));
    EXPECT_EQ(0, pThread->Jump(L"", L"here", 4));
    EXPECT_EQ(L"label", TagOf(pThread->GetCurrentCode()));
    EXPECT_EQ((uint32_t)(CGLThread::flagThread | CGLThread::flagLoop), pThread->GetCtrlFlags());
    // A missing label in another module starts at its index 0.
    EXPECT_EQ(0, pThread->Jump(strOther.c_str(), L"nowhere", 0));
    EXPECT_EQ(L"o0", TagOf(pThread->GetCurrentCode()));
    EXPECT_EQ(0, CountOf(pModule));
    EXPECT_EQ(1, CountOf(pThread->GetModule()));
}

TEST(ScenarioThreadState, SkipsStatusAndLocalStorage)
{
    ScenarioHost host;
    CGLThread thread(&host.Manager(), nullptr);
    for (int nKind = 0; nKind < 32; ++nKind)
        EXPECT_TRUE(thread.IsSkippable(nKind));
    thread.ProhibitSkip(0x1f);
    EXPECT_FALSE(thread.IsSkippable(0));
    EXPECT_FALSE(thread.IsSkippable(4));
    EXPECT_TRUE(thread.IsSkippable(5));
    thread.PermitSkipKind(2);
    EXPECT_TRUE(thread.IsSkippable(2));
    thread.ProhibitSkipKind(5);
    EXPECT_FALSE(thread.IsSkippable(5));
    thread.PermitSkip(0x21);
    EXPECT_EQ(0xFFFFFFE5u, thread.GetSkippable());

    EXPECT_EQ(CGLThread::threadExecute, thread.GetStatus());
    thread.Resume();
    EXPECT_EQ(CGLThread::threadExecute, thread.GetStatus());
    thread.Suspend();
    EXPECT_EQ(CGLThread::threadSuspend, thread.GetStatus());
    EXPECT_EQ(nullptr, thread.GetCurrentCode());
    thread.Resume();
    EXPECT_EQ(CGLThread::threadExecute, thread.GetStatus());
    // No position: nothing to run, nothing to push.
    EXPECT_EQ(nullptr, thread.GetCurrentCode());
    EXPECT_EQ(1, thread.PushFrame(1));
    EXPECT_EQ(1, thread.JumpToLabel(L"x", 0));

    KSystem::KXMLDocument *pFirst = thread.GetLocalStorage(L"first");
    EXPECT_EQ(pFirst, thread.GetLocalStorage(L"first"));
    thread.GetLocalStorage(L"second")->SetAttribute(L"k", L"v");
    thread.RemoveLocalStorage(L"first");
    ASSERT_EQ(1u, thread.GetLocalStorageElement().GetChildCount());
    EXPECT_EQ(L"v", std::wstring(thread.GetLocalStorage(L"second")->GetAttrString(L"k").GetTerminatedText()));
    thread.RemoveLocalStorage(thread.GetLocalStorage(L"second"));
    EXPECT_EQ(0u, thread.GetLocalStorageElement().GetChildCount());
    thread.GetLocalStorage(L"third");
    thread.ClearLocalStorage();
    EXPECT_EQ(0u, thread.GetLocalStorageElement().GetChildCount());
}

// Jumping round a ring of modules leaves each one idle once left; the
// destructor gives back the count of every frame it still holds.
TEST(ScenarioThreadCounts, JumpsAndDestructionBalanceCounts)
{
    ScenarioHost host;
    const int nModules = 100;
    std::vector<std::wstring> paths;
    for (int i = 0; i < nModules; ++i)
        paths.push_back(host.WriteModule(L"ring" + std::to_wstring(i) + L".xmlcgl", "<step/><label id=\"in\"/>"));
    std::unique_ptr<CGLThread> pThread(host.StartThread(paths[0]));
    ASSERT_NE(nullptr, pThread);
    for (int nRound = 0; nRound < 10; ++nRound)
    {
        for (int i = 0; i < nModules; ++i)
            ASSERT_EQ(0, pThread->Jump(paths[(size_t)((i + 1) % nModules)].c_str(), L"in", 0));
    }
    EXPECT_EQ(1, CountOf(pThread->GetModule()));
    pThread->Return();
    EXPECT_EQ(CGLThread::threadHalt, pThread->GetStatus());
    for (int i = 0; i < nModules; ++i)
    {
        CGLModule *pModule = host.Manager().FindModule(paths[(size_t)i].c_str());
        if (pModule == nullptr)
            continue;
        EXPECT_EQ(1, CountOf(pModule)) << i;
        host.Manager().ReleaseModule(pModule);
    }
    EXPECT_LE(host.Manager().GetIdleCount(), 64u);
    EXPECT_EQ(64u, host.Manager().GetIdleCount());

    // Three saved frames and the current one: four counts, all given back.
    const std::wstring strNest = host.WriteModule(L"nest.xmlcgl", "<a><b><c><d/></c></b></a>");
    pThread.reset(host.StartThread(strNest));
    ASSERT_NE(nullptr, pThread);
    CGLModule *pNest = pThread->GetModule();
    for (int i = 0; i < 3; ++i)
    {
        CGLModule::CodeBlock *pBlock = pNest->FindBlock(pThread->GetCurrentCode());
        ASSERT_NE(nullptr, pBlock);
        pThread->PushFrame(1);
        pThread->SetPosition(pBlock, 0, 0);
    }
    EXPECT_EQ(L"d", TagOf(pThread->GetCurrentCode()));
    EXPECT_EQ(4, CountOf(pNest));
    pThread.reset();
    EXPECT_EQ(0, CountOf(pNest));
}

} // namespace CalvoriaTest
