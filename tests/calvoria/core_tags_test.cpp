// The core control tags, run by a kernel over fixture modules; the trace
// lines a scenario writes are the expected output.
#include <gtest/gtest.h>

#include "common/calvoria/cgl_kernel.h"
#include "common/calvoria/cgl_lumic_core_processor.h"
#include "common/kovara/ksys_performance_timer.h"
#include "support/scenario_host.h"
#include "velnor/vn_class.h"
#include "velnor/vn_context.h"

#include <memory>

using namespace CalvoriaGL;
using CalvoriaTest::ErrorCollector;
using CalvoriaTest::ScenarioHost;

namespace {

// Answers skip requests for the kinds of its mask and counts the skipped
// waits it is told of.
class SkipProcessor : public CalvoriaTest::TestProcessor
{
public:
    SkipProcessor() : CalvoriaTest::TestProcessor(nullptr, L"skip") {}
    // Kind n is asked for by bit n of the mask, so a request for kind 3 is the mask 8. Kinds must
    // stay below 32 for the shift to be defined.
    bool IsSkipRequested(int nKind) override { return (m_nRequests & (1u << nKind)) != 0; }
    // The log keeps the order of the calls: one skipped wait of kind 3 leaves "skipped3;".
    void OnWaitSkipped(int nKind) override { m_strLog += L"skipped" + std::to_wstring(nKind) + L";"; }
    // Zero asks for no skip at all, so tests that leave it alone see their waits run to the end.
    uint32_t m_nRequests = 0;
};

class ScenarioCoreTags : public ::testing::Test
{
protected:
    // Frame-step mode is switched on before a test creates its first thread, so waits are measured
    // on a clock that moves only when a test advances it, and the frame counts below are exact.
    void SetUp() override
    {
        KSystem::SetFrameStepMode(true);
        SetUpKernel(m_host.Kernel(), m_core);
    }
    // The mode is global rather than part of the fixture, so it is turned off again for the tests
    // that follow.
    void TearDown() override { KSystem::SetFrameStepMode(false); }

    // The core processor, then the skip processor; a map as the default
    // object, so that scenarios keep values in "this".
    void SetUpKernel(CGLKernel &kernel, CGLLumicCoreProcessor &core)
    {
        // The order of the two calls matters: EnterBlockAndProcessorLookUps expects the core
        // processor at the first position and the skip processor after it.
        kernel.AddProcessor(&core);
        kernel.AddProcessor(&m_skip);
        Velnor::VNContext *pContext = kernel.GetContext();
        Velnor::VNClass *pMapClass = pContext->GetClassAt(Velnor::VNContext::classHashMap);
        Velnor::VNObject *pMap = pMapClass->Construct(pContext, nullptr);
        kernel.SetDefaultObject(pMap);
        // Drops only the reference got from Construct. The map lives on as the kernel's default
        // object, which scenarios reach as "this".
        Velnor::VNObject::Release(pMap);
    }

    // A kernel of the host's machine and manager besides the host's own.
    void SetUpOwnKernel(CGLKernel &kernel, CGLLumicCoreProcessor &core, ErrorCollector &errors)
    {
        // Machine, manager and error sink come first, because SetUpKernel already builds the
        // default map in the kernel's context.
        kernel.SetVirtualMachine(m_host.Machine());
        kernel.SetModuleManager(&m_host.Manager());
        kernel.SetErrorInterface(&errors);
        SetUpKernel(kernel, core);
    }

    // Writes the code to a module of its own and creates a thread on it, without running a frame.
    // Modules are numbered from 0 in each test, so the first call writes c0.xmlcgl, a name the
    // restore test relies on.
    CGLThread *Start(const char *pszCode, const wchar_t *pwszName = nullptr)
    {
        const std::wstring strName = L"c" + std::to_wstring(m_nModules++) + L".xmlcgl";
        m_host.WriteModule(strName, pszCode);
        // The caller gets a plain pointer and no reference, so it should be used only while the
        // kernel still keeps the thread.
        return m_host.Kernel().CreateThread(strName.c_str(), nullptr, nullptr, pwszName).Get();
    }

    ScenarioHost m_host;
    CGLLumicCoreProcessor m_core;
    SkipProcessor m_skip;
    int m_nModules = 0;
};

} // namespace

TEST(ScenarioCoreProcessor, IsRegisteredWithItsTwentyTwoTags)
{
    // Walks the linked list by m_pNext to its null end, so a record that is left out of the chain
    // or linked in twice changes the count.
    uint32_t nCount = 0;
    for (const CGLTagRecord *p = CGLLumicCoreProcessor::s_pTagList; p != nullptr; p = p->m_pNext)
        ++nCount;
    EXPECT_EQ((uint32_t)CGLLumicCoreProcessor::tagCount, nCount);
    ASSERT_NE(nullptr, CGLLumicCoreProcessor::s_pTagList);
    EXPECT_STREQ(L"nop", CGLLumicCoreProcessor::s_pTagList->m_pwszTagName);

    for (const wchar_t *pwszClass : {L"CalvoriaGL::CGLLumicCoreProcessor", L"CalvoriaGL::CGLKernel"})
    {
        // The lookup yields a pointer to the stored function pointer, hence the null check before
        // the double use in (*pfnNew)(). The created object belongs to the caller.
        KovaraGL::NewObjectFunc *pfnNew = KovaraGL::KGLObject::FindNewObjectFunc(pwszClass);
        ASSERT_NE(nullptr, pfnNew) << CGLTextOf(KSystem::KString(pwszClass));
        std::unique_ptr<NSLObject> pObject((*pfnNew)());
        ASSERT_NE(nullptr, pObject);
        EXPECT_STREQ(CGLTextOf(KSystem::KString(pwszClass)),
                     CGLTextOf(KSystem::KString(pObject->GetRuntimeClass()->m_pszClassName)));
    }
    // This processor was never added to a kernel, so the handlers must be found from the tag table
    // alone.
    CGLLumicCoreProcessor core;
    EXPECT_STREQ(L"core", core.GetProcessorName());
    for (const CGLTagRecord &record : CGLLumicCoreProcessor::s_aTagRecords)
        EXPECT_EQ(HandlerOf(record), core.FindTagHandler(record.m_pwszTagName));
}

TEST_F(ScenarioCoreTags, ControlFlow)
{
    // The trace before the label is a probe: a call to 'entry' that started at the top of the
    // module would write "top;" as well.
    m_host.WriteModule(L"sub.xmlcgl", "<trace text='top;'/><label id='entry'/><trace text='sub;'/><return/>");
    // An if without cond counts as false, and any tag between if and else, even nop, breaks the
    // chain so that the else is passed over. A jump that finds no target writes one error line and
    // the thread goes on with the next tag; a jump whose cond is false is not tried and writes
    // nothing. In the last case none of the bare tags takes up a frame, and terminate without a
    // name does not end its own thread.
    const struct
    {
        const char *pszCode;
        const wchar_t *pwszOutput;
    } cases[] = {
        {"<if><trace text='A;'/></if><else><trace text='B;'/></else><trace text='end;'/>", L"B;end;"},
        {"<if cond='1==1'><trace text='A;'/></if><elseif cond='1==1'><trace text='X;'/></elseif>"
         "<else><trace text='Y;'/></else><trace text='end;'/>",
         L"A;end;"},
        {"<if cond='1==2'><trace text='A;'/></if><elseif cond='2==2'><trace text='E;'/></elseif>"
         "<else><trace text='Y;'/></else><trace text='end;'/>",
         L"E;end;"},
        {"<if cond='1==2'><trace text='A;'/></if><nop/><else><trace text='Y;'/></else><trace text='end;'/>", L"end;"},
        {"<call label='sub'/><trace text='back;'/><return/><label id='sub'/><trace text='in;'/><return/>", L"in;back;"},
        {"<call file='sub.xmlcgl' label='entry'/><trace text='back;'/>", L"sub;back;"},
        {"<trace text='a;'/><return/><trace text='b;'/>", L"a;"},
        {"<eval src='this.n = 0'/><while cond='this.n &lt; 5'><eval src='this.n = this.n + 1'/>"
         "<if cond='this.n == 3'><break/></if><trace text='%(this.n);'/></while><trace text='end%(this.n);'/>",
         L"1;2;end3;"},
        {"<eval src='this.n = 0'/><while cond='this.n &lt; 4'><eval src='this.n = this.n + 1'/>"
         "<if cond='this.n == 2'><continue/></if><trace text='%(this.n);'/></while>",
         L"1;3;4;"},
        {"<eval src='this.n = 5; this.n = this.n * 2;'/><trace text='%(this.n)%%;'/>", L"10%;"},
        {"<jump cond='1==2' label='x'/><jump label='nowhere'/><trace text='after;'/>",
         L"failed to .jump: #nowhere\nafter;"},
        {"<jump file='missing.xmlcgl' label='x'/>", L"failed to .jump: missing.xmlcgl#x\n"},
        {"<jump label='on'/><trace text='skipped;'/><label id='on'/><trace text='on;'/>", L"on;"},
        {"<wait time='0'/><wait/><wait_timer/><terminate/><trace/><trace text='x;'/>", L"x;"},
    };
    for (const auto &c : cases)
    {
        // All cases share one host, and Output is compared as a whole, so the lines of the case
        // before have to go.
        m_host.Errors().m_lines.clear();
        Start(c.pszCode);
        // Each scenario must finish within one frame. The answer also proves that no thread is
        // left over to write into the next case.
        EXPECT_EQ(CGLKernel::frameNoThreads, m_host.RunFrames(1)) << c.pszCode;
        EXPECT_EQ(c.pwszOutput, m_host.Output()) << c.pszCode;
    }
}

// An endless loop on the frame-step clock, which nothing in it advances,
// still ends its frame at the budget and goes on in the next one.
TEST_F(ScenarioCoreTags, AnEndlessLoopGivesEachFrameBack)
{
    Start("<while cond='1==1'><eval src='this.k = 1'/></while>");
    for (int frame = 0; frame < 2; ++frame)
    {
        // Cleared in each round, so the second timeout line must come from the second frame.
        m_host.Errors().m_lines.clear();
        // Zero means that threads remain: the budget interrupts the loop but does not kill its
        // thread.
        EXPECT_EQ(0, m_host.RunFrames(1));
        EXPECT_NE(std::wstring::npos, m_host.Output().find(L"Calvoria script frame timeout")) << m_host.Output();
    }
    // The loop would never end by itself, so its thread is removed by hand.
    m_host.Kernel().RemoveAllThreads();
}

TEST_F(ScenarioCoreTags, WaitsCountTheThreadsClock)
{
    // A frame is 16 ms and the wait starts in frame 1. In frame 63 it has lasted 62 * 16 = 992 ms,
    // in frame 64 it reaches 1008 ms and ends.
    Start("<trace text='s;'/><wait time='1000'/><trace text='e;'/>");
    m_host.RunFrames(63);
    EXPECT_EQ(L"s;", m_host.Output());
    EXPECT_EQ(CGLKernel::frameNoThreads, m_host.RunFrames(1));
    EXPECT_EQ(L"s;e;", m_host.Output());

    // Both timer waits measure from one start: 100 ms after 16, then 200.
    m_host.Errors().m_lines.clear();
    // The timer starts in frame 1. Frame 7 is 96 ms later and frame 8 is 112 ms, which ends the
    // first wait; frame 13 is at 192 ms and frame 14 at 208 ms, which ends the second. Counted
    // from the end of the first wait, the second would take 13 more frames instead of 6.
    Start("<start_timer/><wait_timer time='100'/><trace text='a;'/><wait_timer time='200'/><trace text='b;'/>");
    m_host.RunFrames(7);
    EXPECT_EQ(L"", m_host.Output());
    m_host.RunFrames(1);
    EXPECT_EQ(L"a;", m_host.Output());
    m_host.RunFrames(5);
    EXPECT_EQ(L"a;", m_host.Output());
    EXPECT_EQ(CGLKernel::frameNoThreads, m_host.RunFrames(1));
    EXPECT_EQ(L"a;b;", m_host.Output());
}

TEST_F(ScenarioCoreTags, SkipsCutWaitsOfTheirKind)
{
    // Three waits in a row: an event wait with a timeout, a time wait and a wait on a condition.
    // The timeouts are far longer than the frames run here, so only a skip can end the first two.
    CGLThread *pThread = Start("<wait_for timeout='100000'/><trace text='for;'/><wait time='100000'/>"
                               "<trace text='time;'/><wait_for cond='this.go == 1'/><trace text='cond;'/>");
    m_host.RunFrames(2);
    // A request for another kind must leave the event wait alone.
    m_skip.m_nRequests = 1u << CGLLumicProcessor::waitTime;
    m_host.RunFrames(1);
    EXPECT_EQ(L"", m_host.Output());
    m_skip.m_nRequests = 1u << CGLLumicProcessor::waitEvent;
    m_host.RunFrames(1);
    EXPECT_EQ(L"for;", m_host.Output());
    // Exactly one entry: the earlier request for time waits was not reported as a skip.
    EXPECT_EQ(L"skipped3;", m_skip.m_strLog);
    // A thread that does not permit time skips waits on.
    pThread->ProhibitSkip(1);
    m_skip.m_nRequests = 1u << CGLLumicProcessor::waitTime;
    m_host.RunFrames(2);
    EXPECT_EQ(L"for;", m_host.Output());
    // The argument is a mask, and 1 is the bit of time waits. The request is still standing, so
    // the wait is cut in the next frame.
    pThread->PermitSkip(1);
    m_host.RunFrames(1);
    EXPECT_EQ(L"for;time;", m_host.Output());
    m_skip.m_nRequests = 0;
    m_host.RunFrames(2);
    // Only the first nine characters, the length of "for;time;", are compared here; the whole
    // output is checked at the end.
    EXPECT_EQ(L"for;time;", m_host.Output().substr(0, 9));
    Velnor::VNObject *pDefault = m_host.Kernel().GetDefaultObject().m_pValue;
    // The member is set from outside on the default map, the same object the scenario reads as
    // "this", so the condition holds when it is next looked at.
    ASSERT_EQ(0, pDefault->SetIntegerMember(m_host.Kernel().GetContext(), L"go", 1));
    EXPECT_EQ(CGLKernel::frameNoThreads, m_host.RunFrames(1));
    EXPECT_EQ(L"for;time;cond;", m_host.Output());
}

TEST_F(ScenarioCoreTags, SkipPermissionsAndInterrupts)
{
    const struct
    {
        const char *pszCode;
        // A set bit means that waits of this kind may be skipped, and a new thread has all bits
        // set. 'all' covers bits 0 to 4: prohibiting it leaves 0xFFFFFFE0, and permitting time and
        // message gives bits 0 and 1 back, 0xFFFFFFE3. Prohibiting event clears bit 3, 0xFFFFFFF7.
        uint32_t nSkippable;
        int nInterrupt;
    } cases[] = {
        {"<prohibit_skip flags='all'/><permit_skip flags='time|message'/><fwait/><nop/>", 0xFFFFFFE3u | 3u, 0},
        {"<prohibit_skip flags='all'/><permit_skip flags='all'/><prohibit_skip flags='event'/><fwait/>", 0xFFFFFFF7u,
         0},
        {"<dis_interrupt/><fwait/>", 0xFFFFFFFFu, 1},
        {"<dis_interrupt flag='0'/><fwait/>", 0xFFFFFFFFu, 0},
    };
    for (const auto &c : cases)
    {
        CGLThread *pThread = Start(c.pszCode);
        // The fwait in each case ends the frame with the thread still alive, so its state can be
        // read.
        m_host.RunFrames(1);
        EXPECT_EQ(c.nSkippable, pThread->GetSkippable()) << c.pszCode;
        EXPECT_EQ(c.nInterrupt, pThread->RequestInterrupt(L"", L"x", 0)) << c.pszCode;
        // The thread is only paused at its fwait and would go on running in the next case.
        m_host.Kernel().RemoveThread(pThread);
    }
}

TEST_F(ScenarioCoreTags, ThreadsStartAndTerminate)
{
    m_host.WriteModule(L"other.xmlcgl", "<trace text='o;'/><fwait/><trace text='o2;'/>");
    // The parent carries a name so that it can aim a terminate at itself.
    CGLThread *pParent = Start("<thread name='kid'><trace text='k;'/><fwait/><trace text='k2;'/></thread>"
                               "<thread file='other.xmlcgl' name='other'/><trace text='p;'/><fwait/>"
                               "<terminate name='kid'/><trace text='p2;'/><terminate name='me'/><trace text='p3;'/>",
                               L"me");
    EXPECT_EQ(0, m_host.RunFrames(1));
    // New threads wait for their creator to give up the frame, then run in the same frame in the
    // order of their creation.
    EXPECT_EQ(L"p;k;o;", m_host.Output());
    ASSERT_EQ(3u, m_host.Kernel().GetThreadCount());
    EXPECT_EQ(pParent, m_host.Kernel().GetThreadAt(0));
    // Threads started by a tag begin with no kind of wait skippable, unlike those created through
    // the kernel, which begin with all.
    EXPECT_EQ(0u, m_host.Kernel().FindThreadByName(L"kid")->GetSkippable());
    EXPECT_EQ(0u, m_host.Kernel().FindThreadByName(L"other")->GetSkippable());
    EXPECT_EQ(CGLKernel::frameNoThreads, m_host.RunFrames(1));
    // The parent runs first and ends 'kid' before its turn, so "k2;" never appears. Terminating
    // itself by name does not stop it at once: "p3;" is still written.
    EXPECT_EQ(L"p;k;o;p2;p3;o2;", m_host.Output());
}

// A scenario saved in the middle of its waits and restored into a new
// kernel goes on to the trace an uninterrupted run writes.
TEST_F(ScenarioCoreTags, ARestoredScenarioContinuesItsTrace)
{
    const char *pszCode = "<trace text='a;'/><start_timer/><wait time='100'/><trace text='b;'/>"
                          "<wait_timer time='300'/><trace text='c;'/><fwait/><trace text='d;'/>";
    Start(pszCode);
    // The timer wait ends in frame 20, 19 * 16 = 304 ms after the start, and "d;" follows one
    // frame later, so 40 frames are ample.
    m_host.RunFrames(40);
    const std::wstring strGolden = m_host.Output();
    EXPECT_EQ(L"a;b;c;d;", strGolden);

    // One collector serves both kernels, so the lines written before the save and after the
    // restore join into one trace.
    ErrorCollector errors;
    std::wstring strOutput;
    KSystem::KXMLDocument saved;
    {
        CGLKernel kernel;
        CGLLumicCoreProcessor core;
        SetUpOwnKernel(kernel, core, errors);
        // This is the module that Start wrote above, as the first one of this test.
        kernel.CreateThread(L"c0.xmlcgl", nullptr, nullptr, nullptr);
        // Three frames put the save 32 ms into the 100 ms wait, with "a;" written and the timer
        // running.
        for (int i = 0; i < 3; ++i)
        {
            KSystem::AdvanceFrameStepClock(16);
            kernel.ExecuteFrame();
        }
        ASSERT_EQ(0, kernel.SaveState(&saved, &kernel));
        kernel.Close();
    }
    CGLKernel kernel;
    CGLLumicCoreProcessor core;
    SetUpOwnKernel(kernel, core, errors);
    // The kernel has its processors and default object before the state is read, and OnRestored
    // follows only after a successful read.
    ASSERT_EQ(0, kernel.RestoreState(&saved, &kernel));
    ASSERT_EQ(0, kernel.OnRestored(&kernel));
    EXPECT_EQ(L"a;", std::wstring(errors.m_lines.empty() ? L"" : errors.m_lines[0]));
    int nResult = 0;
    // With the three frames before the save this makes 40, the length of the uninterrupted run.
    for (int i = 0; i < 37 && nResult == 0; ++i)
    {
        KSystem::AdvanceFrameStepClock(16);
        nResult = kernel.ExecuteFrame();
    }
    EXPECT_EQ(CGLKernel::frameNoThreads, nResult);
    for (const std::wstring &strLine : errors.m_lines)
        strOutput += strLine;
    // Equality also rules out a repeated "a;", which a restart from the top would write.
    EXPECT_EQ(strGolden, strOutput);
}

TEST_F(ScenarioCoreTags, EnterBlockAndProcessorLookUps)
{
    CGLThread *pThread = Start("<a><b/></a><c/>");
    // No frame has run, so the current code is still the first tag, <a>.
    CGLCode *pA = pThread->GetCurrentCode();
    ASSERT_NE(nullptr, pA);
    CGLCode *pB = pA->GetCodeAt(0);
    ASSERT_NE(nullptr, pB);
    // <b/> has no children, so there is no block to enter and the thread is told to advance. With
    // 0 as the third argument the call moves the thread itself, without a stack entry.
    EXPECT_EQ(tagAdvance, CGLLumicCoreProcessor::EnterBlock(pThread, pB, 1, 0));
    EXPECT_EQ(tagMoved, CGLLumicCoreProcessor::EnterBlock(pThread, pB, 0, 0));
    EXPECT_EQ(0u, pThread->GetStackDepth());
    // Entering a block that has children pushes one entry, takes over the given flags and stops at
    // the first child.
    EXPECT_EQ(tagMoved, CGLLumicCoreProcessor::EnterBlock(pThread, pA, 1, CGLThread::flagLoop));
    EXPECT_EQ(1u, pThread->GetStackDepth());
    EXPECT_EQ((uint32_t)CGLThread::flagLoop, pThread->GetCtrlFlags());
    EXPECT_EQ(pB, pThread->GetCurrentCode());
    // A thread with no code started answers tagAdvance where the same zero argument moved the
    // running thread above.
    CGLThread lone(&m_host.Manager(), nullptr);
    EXPECT_EQ(tagAdvance, CGLLumicCoreProcessor::EnterBlock(&lone, pA, 0, 0));

    CGLKernel &kernel = m_host.Kernel();
    EXPECT_EQ(&m_core, kernel.FindProcessor(&CGLLumicCoreProcessor::m_RuntimeClass));
    // The position is read and written: each find leaves it just behind the processor found, so
    // repeated calls walk through all matches and end with null.
    uint32_t nPosition = 0;
    EXPECT_EQ(&m_core, kernel.FindNextProcessor(&CGLLumicFuncProcessor::m_RuntimeClass, nPosition));
    EXPECT_EQ(1u, nPosition);
    EXPECT_EQ(&m_skip, kernel.FindNextProcessor(&CGLLumicFuncProcessor::m_RuntimeClass, nPosition));
    EXPECT_EQ(nullptr, kernel.FindNextProcessor(&CGLLumicFuncProcessor::m_RuntimeClass, nPosition));
    // Neither processor changes wait times or asks for a skip here, so the kernel passes the value
    // through.
    EXPECT_EQ(250, kernel.AdjustWaitTime(250, CGLLumicProcessor::waitEffect));
    EXPECT_FALSE(kernel.IsSkipRequested(CGLLumicProcessor::waitMessage));
}
