// The debugger's stepping decisions, fed directly and through running
// scripts, its breakpoint list and line arithmetic, and the context's
// notifications to a recording listener.
#include "script_fixture.h"
#include "velnor/vn_debugger.h"

#include <vector>

namespace VelnorTest {
namespace {

// What the hooks were told: "stop", "report" or "breakpoint" with the place.
struct Stop
{
    // The word depends on the hook: OnBreakpoint gives "breakpoint", and OnBreak gives "stop" when
    // bStop is true and "report" when it is false.
    std::string m_strKind;
    VNScript *m_pScript;
    int32_t m_nPosition;
};

// Overrides the hooks to write down each call in m_stops instead of waiting for a user. The
// stepping decisions stay in the base class, so the order of the recorded kinds shows what it
// decided.
class RecordingDebugger : public VNDebugger
{
public:
    void OnBreakpoint(VNContext *, const Breakpoint &breakpoint) override
    {
        m_stops.push_back({"breakpoint", breakpoint.m_pScript, breakpoint.m_nPosition});
    }
    void OnBreak(VNContext *, bool bStop, VNScript *pScript, int32_t nPosition) override
    {
        m_stops.push_back({bStop ? "stop" : "report", pScript, nPosition});
        // Arming the next step from inside the hook makes a running script stop at its next
        // statement too. Only a real stop does this; a report on the way must not restart the
        // count.
        if (bStop && m_bStepEveryStatement)
            StepCount(1);
    }
    // The flag stays set until a test clears it, so while it is true the request stands for later
    // statements as well.
    bool IsBreakRequested() override { return m_bBreakRequested; }

    // The kinds in order, space-separated.
    std::string Kinds() const
    {
        std::string str;
        for (const Stop &stop : m_stops)
            str += (str.empty() ? "" : " ") + stop.m_strKind;
        return str;
    }

    std::vector<Stop> m_stops;
    bool m_bBreakRequested = false;
    bool m_bStepEveryStatement = false;
};

// Made-up addresses that serve as identities only. Nothing may read through them, so they suit
// calls that store and compare scripts, but not GetLineOfPosition, which needs a real script.
VNScript *const kScript = reinterpret_cast<VNScript *>(0x1000);
VNScript *const kOtherScript = reinterpret_cast<VNScript *>(0x2000);

TEST(DebuggerTest, AFreshDebuggerStopsAtTheFirstStatementThenOnlyOnRequest)
{
    RecordingDebugger debugger;
    debugger.OnStatement(nullptr, kScript, 10);
    debugger.OnStatement(nullptr, kScript, 20);
    EXPECT_EQ("stop", debugger.Kinds());
    EXPECT_EQ(10, debugger.m_stops[0].m_nPosition);
    EXPECT_EQ(kScript, debugger.m_stops[0].m_pScript);
    // The first stop has used up the count. Without a new step, the statement at 20 passes
    // silently.
    EXPECT_EQ(0u, debugger.GetStepCount());
    debugger.m_bBreakRequested = true;
    debugger.OnStatement(nullptr, kScript, 30);
    EXPECT_EQ("stop stop", debugger.Kinds());
    EXPECT_EQ(30, debugger.m_stops[1].m_nPosition);
}

TEST(DebuggerTest, ACountedStepReportsOnTheWayAndStopsAtTheLast)
{
    RecordingDebugger debugger;
    debugger.StepCount(3);
    // Positions 0 to 4 are fed with a count of 3: 0 and 1 are reports, 2 is the stop, and 3 and 4
    // leave no entry.
    for (int32_t i = 0; i < 5; i++)
        debugger.OnStatement(nullptr, kScript, i);
    EXPECT_EQ("report report stop", debugger.Kinds());
    EXPECT_EQ(2, debugger.m_stops[2].m_nPosition);
}

TEST(DebuggerTest, ALevelStepPassesOverCalledFunctionsExceptAtBreakpoints)
{
    RecordingDebugger debugger;
    debugger.AddBreakpoint(kScript, 55);
    debugger.StepOver();
    EXPECT_EQ(VNDebugger::stepLevel, debugger.GetStepMode());
    // Into a call, and a call inside it.
    debugger.OnEnterFunction(nullptr, nullptr);
    // The depth is 1 here and 2 at position 60, so neither statement ends a step that began at
    // depth 0.
    debugger.OnStatement(nullptr, kScript, 50);
    debugger.OnEnterFunction(nullptr, nullptr);
    debugger.OnStatement(nullptr, kScript, 60);
    debugger.OnLeaveFunction(nullptr, kScript, 51);
    // Still one call deep, so the level step itself would pass this statement; the entry comes
    // from the breakpoint at 55 alone.
    debugger.OnStatement(nullptr, kScript, 55);
    EXPECT_EQ("breakpoint", debugger.Kinds());
    EXPECT_EQ(1u, debugger.GetCallDepth());
    debugger.OnLeaveFunction(nullptr, kScript, 5);
    // The first statement after the return stops.
    debugger.OnStatement(nullptr, kScript, 6);
    // The breakpoint met on the way did not use up the level step, which ends only here, back at
    // depth 0.
    EXPECT_EQ("breakpoint stop", debugger.Kinds());
    EXPECT_EQ(6, debugger.m_stops[1].m_nPosition);
    // The depth never goes below 0; StepOver starts it anew.
    debugger.OnLeaveFunction(nullptr, kScript, 7);
    EXPECT_EQ(0u, debugger.GetCallDepth());
    debugger.OnEnterFunction(nullptr, nullptr);
    // The depth is 1 after the enter above. StepOver makes the current level the new 0, whatever
    // calls were counted before.
    debugger.StepOver();
    EXPECT_EQ(0u, debugger.GetCallDepth());
    // Run: breakpoints only.
    debugger.Run();
    debugger.OnStatement(nullptr, kScript, 8);
    debugger.OnStatement(nullptr, kScript, 55);
    EXPECT_EQ("breakpoint stop breakpoint", debugger.Kinds());
}

TEST(DebuggerTest, BreakpointsAreAPlainListOfPairs)
{
    VNDebugger debugger;
    EXPECT_EQ(0, debugger.AddBreakpoint(kScript, 4));
    // The same pair added again gets an index of its own; duplicates are not merged.
    EXPECT_EQ(1, debugger.AddBreakpoint(kScript, 4));
    EXPECT_EQ(2, debugger.AddBreakpoint(kOtherScript, 9));
    EXPECT_EQ(3, debugger.AddBreakpoint(kScript, 12));
    EXPECT_EQ(4u, debugger.GetBreakpointCount());
    EXPECT_EQ(0, debugger.FindBreakpoint(kScript, 4));
    EXPECT_EQ(-1, debugger.FindBreakpoint(kScript, 9));
    // The end of the range is excluded. The breakpoint at 12 is found in 5 to 13 but not in 5 to
    // 12, and the one at 9 is skipped because it belongs to the other script.
    EXPECT_EQ(3, debugger.FindBreakpointInRange(kScript, 5, 13));
    EXPECT_EQ(-1, debugger.FindBreakpointInRange(kScript, 5, 12));
    EXPECT_EQ(2, debugger.FindBreakpointInRange(kOtherScript, 0, 100));
    EXPECT_EQ(nullptr, debugger.GetBreakpoint(-1));
    // With four entries the last valid index is 3, so 4 is the first one past the end.
    EXPECT_EQ(nullptr, debugger.GetBreakpoint(4));
    ASSERT_NE(nullptr, debugger.GetBreakpoint(2));
    EXPECT_EQ(9, debugger.GetBreakpoint(2)->m_nPosition);

    // One removal of a pair added twice leaves the other.
    VNDebugger::Breakpoint pair = {kScript, 4};
    // The list goes from (script, 4), (script, 4), (other, 9), (script, 12) to one pair fewer.
    // Removing index 0 then leaves (other, 9), (script, 12), since later entries move down.
    debugger.RemoveBreakpoint(pair);
    EXPECT_EQ(3u, debugger.GetBreakpointCount());
    EXPECT_EQ(0, debugger.FindBreakpoint(kScript, 4));
    debugger.RemoveBreakpointAt(0);
    EXPECT_EQ(-1, debugger.FindBreakpoint(kScript, 4));
    debugger.RemoveBreakpoint(pair);
    // Neither the absent pair nor the index past the end changes the list, so the count stays at
    // 2.
    debugger.RemoveBreakpointAt(7);
    EXPECT_EQ(2u, debugger.GetBreakpointCount());
    EXPECT_EQ(kOtherScript, debugger.GetBreakpoint(0)->m_pScript);
    debugger.RemoveAllBreakpoints();
    EXPECT_EQ(0u, debugger.GetBreakpointCount());
}

class DebuggerScriptTest : public ScriptFixture
{};

TEST_F(DebuggerScriptTest, LinesOfPositionsCountEveryKindOfLineEnd)
{
    // "1;" then CR, "2;" then LF, "3;" then CR LF, "4;".
    VNScript *pScript = Run(L"1;\r2;\n3;\r\n4;\n\n", L"lines.vn");
    ASSERT_NE(nullptr, pScript);
    struct Case
    {
        int32_t m_nPosition;
        int m_nLine;
    };
    const Case aCases[] = {{0, 1}, {2, 1},  {3, 2},  {5, 2},  {6, 3},    {8, 3},
                           {9, 3}, {10, 4}, {13, 5}, {14, 6}, {1000, 6}, {-5, 1}};
    for (const Case &c : aCases)
        EXPECT_EQ(c.m_nLine, VNDebugger::GetLineOfPosition(pScript, c.m_nPosition)) << c.m_nPosition;
    // Lines count from 1, so 0 is free to mean that there is no script.
    EXPECT_EQ(0, VNDebugger::GetLineOfPosition(nullptr, 3));
}

TEST_F(DebuggerScriptTest, ADebuggerStepsThroughARunningScript)
{
    // Set before the run, because the statement markers go in when the text is parsed.
    m_pMachine->SetDebugMode(true);
    RecordingDebugger debugger;
    debugger.m_bStepEveryStatement = true;
    m_pContext->SetDebugListener(&debugger);
    VNScript *pScript = Run(L"print(1);\rprint(2);\r\n\nprint(3);", L"steps.vn");
    // Taken off before the ASSERTs below, which return from the test on a failure while the
    // debugger is a local.
    m_pContext->RemoveDebugListener(&debugger);
    ASSERT_NE(nullptr, pScript);
    EXPECT_EQ(L"1\n2\n3\n", Printed());
    ASSERT_EQ("stop stop stop", debugger.Kinds());
    const int anLines[] = {1, 2, 4};
    for (int i = 0; i < 3; i++)
    {
        EXPECT_EQ(pScript, debugger.m_stops[(size_t)i].m_pScript);
        EXPECT_EQ(anLines[i], VNDebugger::GetLineOfPosition(pScript, debugger.m_stops[(size_t)i].m_nPosition));
    }
}

TEST_F(DebuggerScriptTest, ABreakpointInAFunctionStopsAtEachCall)
{
    m_pMachine->SetDebugMode(true);
    const wchar_t *pwszText = L"function f(x) {\n  return x + 1;\n}";
    // This run only defines f, before a listener is set, so its own statement adds nothing to the
    // stops. Debug mode is already on, so that the body carries markers.
    VNScript *pScript = Run(pwszText, L"breaks.vn");
    ASSERT_NE(nullptr, pScript);
    ASSERT_FALSE(m_pContext->HasException()) << TakePending();
    const int32_t nReturn = (int32_t)std::wstring(pwszText).find(L"return");
    RecordingDebugger debugger;
    // Cancels the stop at the first statement that a fresh debugger makes; only the breakpoint is
    // left to stop.
    debugger.Run();
    debugger.AddBreakpoint(pScript, nReturn);
    m_pContext->SetDebugListener(&debugger);
    ASSERT_NE(nullptr, Run(L"print(f(1));\nprint(f(10));", L"caller.vn"));
    m_pContext->RemoveDebugListener(&debugger);
    EXPECT_EQ(L"2\n11\n", Printed());
    ASSERT_EQ("breakpoint breakpoint", debugger.Kinds());
    EXPECT_EQ(nReturn, debugger.m_stops[0].m_nPosition);
    EXPECT_EQ(pScript, debugger.m_stops[1].m_pScript);
    EXPECT_EQ(2, VNDebugger::GetLineOfPosition(pScript, nReturn));
}

// Every notification as a line: "statement <file>@<position>", "enter",
// "leave <file>".
class RecordingListener : public VNContext::DebugListener
{
public:
    void OnStatement(VNContext *, void *pScript, int32_t nPosition) override
    {
        m_lines.push_back(L"statement " + FileOf(pScript) + L"@" + std::to_wstring(nPosition));
    }
    void OnEnterFunction(VNContext *, VNFunctionPrototype *pPrototype) override
    {
        m_lines.push_back(pPrototype != nullptr ? L"enter" : L"enter without prototype");
    }
    // The script is the one returned to, not the one left, as the "leave plain.vn" of the test
    // below shows.
    void OnLeaveFunction(VNContext *, void *pScript, int32_t) override
    {
        m_lines.push_back(L"leave " + FileOf(pScript));
    }

    static std::wstring FileOf(void *pScript)
    {
        return pScript != nullptr ? Text(static_cast<VNScript *>(pScript)->GetFileName()) : L"(none)";
    }
    std::wstring Lines() const
    {
        std::wstring str;
        for (const std::wstring &strLine : m_lines)
            str += strLine + L"\n";
        return str;
    }
    std::vector<std::wstring> m_lines;
};

TEST_F(DebuggerScriptTest, EachMarkedStatementAndEachCallIsReportedOnce)
{
    const std::wstring strText = L"function f(x) { return x + 1; }\nvar a = f(1);\nprint(f(a));";
    auto At = [&](const wchar_t *pwszWord, size_t nFrom) { return std::to_wstring(strText.find(pwszWord, nFrom)); };
    const std::wstring strReturn = At(L"return", 0);
    RecordingListener listener;
    m_pContext->SetDebugListener(&listener);
    m_pMachine->SetDebugMode(true);
    ASSERT_NE(nullptr, Run(strText.c_str(), L"marked.vn"));
    EXPECT_FALSE(m_pContext->HasException()) << TakePending();
    EXPECT_EQ(L"3\n", Printed());
    // The function declaration is a statement too, at 0. Each call of f gives enter, its return
    // statement and leave, between the statement that calls it and the next one. The calls of
    // print add no enter of their own.
    EXPECT_EQ(L"statement marked.vn@0\n"
              L"statement marked.vn@" +
                  At(L"var", 0) +
                  L"\n"
                  L"enter\nstatement marked.vn@" +
                  strReturn +
                  L"\nleave marked.vn\n"
                  L"statement marked.vn@" +
                  At(L"print", 0) +
                  L"\n"
                  L"enter\nstatement marked.vn@" +
                  strReturn + L"\nleave marked.vn\n",
              listener.Lines());

    // A script without statement markers reports only its calls; the body
    // of f keeps the markers it was parsed with.
    listener.m_lines.clear();
    m_pMachine->SetDebugMode(false);
    ASSERT_NE(nullptr, Run(L"print(f(5));", L"plain.vn"));
    // The return statement is still reported under marked.vn, while the leave names plain.vn, the
    // script that made the call.
    EXPECT_EQ(L"enter\nstatement marked.vn@" + strReturn + L"\nleave plain.vn\n", listener.Lines());
    EXPECT_EQ(L"6\n", Printed());
    m_pContext->RemoveDebugListener(&listener);
}

TEST_F(DebuggerScriptTest, StatementsOfAnImportedScriptNameTheirOwnScript)
{
    MemoryScripts files;
    files.Put(L"lib.vn", "print(\"lib\");");
    m_pMachine->AddFileInterface(&files);
    RecordingListener listener;
    m_pContext->SetDebugListener(&listener);
    m_pMachine->SetDebugMode(true);
    ASSERT_NE(nullptr, Run(L"import \"lib.vn\"; print(\"main\");", L"main.vn"));
    m_pContext->RemoveDebugListener(&listener);
    EXPECT_EQ(L"lib\nmain\n", Printed());
    // The import is itself a statement at 0, and the library's statement runs inside it, with a
    // position counted in its own text. The second print begins at 17 of the main text. An import
    // gives no enter or leave.
    EXPECT_EQ(L"statement main.vn@0\nstatement lib.vn@0\nstatement main.vn@17\n", listener.Lines());
    m_pMachine->RemoveFileInterface(&files);
}

TEST_F(DebuggerScriptTest, AnExceptionInACallReportsNoLeave)
{
    RecordingListener listener;
    ASSERT_NE(nullptr, Run(L"function g() { return missing(); }", L"raise.vn"));
    m_pContext->SetDebugListener(&listener);
    // Run returns a script even though the call raises, so the exception has to be asked for
    // separately.
    EXPECT_NE(nullptr, Run(L"g();", L"raise2.vn"));
    m_pContext->RemoveDebugListener(&listener);
    EXPECT_TRUE(m_pContext->HasException());
    m_pContext->ClearException();
    // Enters and leaves are therefore not sure to pair up, and a listener that counts depth from
    // them stays one too deep after this. Starting the count anew in StepOver gets round that. No
    // statement line appears, as g was parsed without debug mode.
    EXPECT_EQ(L"enter\n", listener.Lines());
}

} // namespace
} // namespace VelnorTest
