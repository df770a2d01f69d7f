// Compiled control flow: if, while, do, for, switch, break and continue run
// compiled against the interpreter, their compile errors, the statements
// that leave a function interpreted, and the shape of a compiled loop.
#include "support/compiler_fixture.h"

#include "bench/velnor_eval_programs.h"

#include "common/qvxxs/nxs_instruction.h"

#include <cstdlib>
#include <map>

namespace VelnorTest {
namespace {

class CompilerControlTest : public CompiledRunFixture
{
protected:
    // The first error's line when the function fails to compile, else 0.
    int32_t ErrorLine(const wchar_t *pwszText, const wchar_t *pwszName)
    {
        RunScript(pwszText);
        VNObject *pMember = m_pMachine->GetMember(m_pContext, pwszName);
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMember);
        EXPECT_NE(nullptr, pFunction);
        if (pFunction == nullptr)
            return 0;
        NXSKovara2::ExecutableModuleMaker maker;
        VNCompiler compiler(m_pContext, &maker);
        KSystem::KParserErrorLogger errors;
        bool bCompiled = compiler.CompileFunction(nullptr, pFunction->GetPrototypeAt(0), &errors);
        Free(pMember);
        EXPECT_FALSE(bCompiled);
        return errors.GetErrorCount() > 0 ? errors.GetErrorAt(0)->nLine : 0;
    }
    // A function of one argument run compiled with a fresh array: its
    // result, no message, and the array's count where it was.
    struct CountedCase
    {
        const wchar_t *pwszText;
        const wchar_t *pwszName;
        const wchar_t *pwszResult;
    };
    void ExpectReferencesBack(const CountedCase &row)
    {
        VNObject *pArgument = Eval(L"[1, 2]");
        ASSERT_NE(nullptr, pArgument);
        const int32_t nBefore = pArgument->GetReferenceCount();
        VNObject *pResult = RunCompiled(row.pwszText, row.pwszName, {pArgument});
        EXPECT_EQ(L"", TakePending()) << Narrow(row.pwszText);
        EXPECT_EQ(row.pwszResult, TextOf(pResult)) << Narrow(row.pwszText);
        Free(pResult);
        EXPECT_EQ(nBefore, pArgument->GetReferenceCount()) << Narrow(row.pwszText);
        Free(pArgument);
    }
};

TEST_F(CompilerControlTest, LoopsAndBranchesRunAsInterpreted)
{
    const DifferentialCase rows[] = {
        // if and else, chained, with a single statement or a block.
        {L"int f1(int n) { int r = 0; if (n > 3) r = 1; else if (n > 1) { r = 2; } else r = 3; return r; }",
         L"f1",
         {L"2"},
         L"2"},
        {L"int f2(int n) { int r = 7; if (n) r = 1; return r; }", L"f2", {L"0"}, L"7"},
        {L"int f3(double d) { if (d < 0.5) { if (d < 0.25) return 1; return 2; } return 3; }", L"f3", {L"0.3"}, L"2"},
        // while with break and continue in the body and in nested blocks.
        {L"long f4(long n) { long s = 0; long i = 0; while (i < n) { i++; if (i % 2 == 0) continue; s += i; } "
         L"return s; }",
         L"f4",
         {L"10"},
         L"25"},
        {L"long f5(long n) { long s = 0; while (true) { s++; if (s >= n) { if (s > 0) { break; } } } return s; }",
         L"f5",
         {L"6"},
         L"6"},
        {L"int f6(int n) { int i = 0; while (i < n) i++; return i; }", L"f6", {L"4"}, L"4"},
        {L"int f7(int n) { int i = 9; while (i < n) i++; return i; }", L"f7", {L"4"}, L"9"},
        // do runs its body once before the first test; continue goes to
        // the test.
        {L"int f8(int n) { int i = 0; do { i++; } while (i < n); return i; }", L"f8", {L"0"}, L"1"},
        {L"int f9(int n) { int i = 0, s = 0; do { i++; if (i == 3) continue; if (i > n) break; s += i; } while "
         L"(i < 100); return s * 1000 + i; }",
         L"f9",
         {L"5"},
         L"12006"},
        {L"int f10() { int i = 0; do i += 2; while (i < 7); return i; }", L"f10", {}, L"8"},
        // for with every part, without a condition, with empty parts.
        {L"long f11(long n) { long s = 0; for (long i = 0; i < n; i++) s = s + i * i; return s; }",
         L"f11",
         {L"100"},
         L"328350"},
        {L"int f12(int n) { int s = 0; for (int i = 0; ; i++) { if (i == n) break; if (i % 3 == 0) continue; s += "
         L"i; } return s; }",
         L"f12",
         {L"10"},
         L"27"},
        {L"int f13() { int i = 0; for (;;) { if (++i > 4) break; } return i; }", L"f13", {}, L"5"},
        {L"int f14() { int i = 3; for (; i > 0;) i--; return i; }", L"f14", {}, L"0"},
        {L"int f15() { int s = 0; for (int i = 0; i < 3; i++) for (int j = 0; j < 3; j++) s = s * 10 + i * 3 + "
         L"j; return s; }",
         L"f15",
         {},
         L"12345678"},
        // break and continue bind to the innermost loop, at every depth.
        {L"int f16(int n) { int s = 0; for (int i = 0; i < n; i++) { int j = 0; while (true) { j++; if (j > i) "
         L"break; if (j == 2) continue; s += j; } if (i == 4) break; } return s; }",
         L"f16",
         {L"9"},
         L"14"},
        {L"int f17() { int s = 0; int i = 0; do { i++; for (int j = 0; j < 5; j++) { if (j == i) continue; if "
         L"(j > 3) break; s++; } if (i > 6) continue; s += 100; } while (i < 8); return s; }",
         L"f17",
         {},
         L"629"},
        {L"int f18() { int s = 0; for (int i = 0; i < 4; i++) { for (int j = 0; j < 4; j++) { for (int k = 0; k "
         L"< 4; k++) { if (k == j) break; if (k == i) continue; s++; } } } return s; }",
         L"f18",
         {},
         L"18"},
        // Variables declared in a loop body start at 0 each round.
        {L"int f19() { int s = 0; for (int i = 0; i < 3; i++) { int a, b = 2; s = s * 100 + a * 10 + b; a = 5; "
         L"b = 7; } return s; }",
         L"f19",
         {},
         L"20202"},
        // switch: fall through, default, no match, break inside a loop.
        {L"int f20(int n) { int r = 0; switch (n) { case 1: r += 1; case 2: r += 10; break; case 3: r += 100; "
         L"default: r += 1000; } return r; }",
         L"f20",
         {L"1"},
         L"11"},
        {L"int f21(int n) { int r = 0; switch (n) { case 1: r += 1; case 2: r += 10; break; case 3: r += 100; "
         L"default: r += 1000; } return r; }",
         L"f21",
         {L"3"},
         L"1100"},
        {L"int f22(int n) { int r = 0; switch (n) { default: r = 5; break; case 1: r = 1; } return r; }",
         L"f22",
         {L"8"},
         L"5"},
        {L"int f23(int n) { int r = 4; switch (n) { case 1: r = 1; break; case 2: r = 2; break; case 3: r = 3; } "
         L"return r; }",
         L"f23",
         {L"9"},
         L"4"},
        {L"int f24(double d) { int r = 0; switch (d) { case 1: r = 1; break; case 2.5: r = 2; break; } return r; "
         L"}",
         L"f24",
         {L"2.5"},
         L"2"},
        {L"int f25() { int s = 0; for (int i = 0; i < 6; i++) { switch (i % 3) { case 0: s += 1; break; case 1: "
         L"if (i > 3) break; s += 10; break; default: for (;;) { s += 100; break; } } } return s; }",
         L"f25",
         {},
         L"212"},
        {L"int f26(int n) { int s = 0; while (true) { switch (n) { case 0: s = -1; break; } if (s < 0) break; "
         L"n--; s++; } return s; }",
         L"f26",
         {L"3"},
         L"-1"},
        // Conditions on objects.
        {L"function f28(a) { if (a) return 1; return 2; }", L"f28", {L"\"x\""}, L"1"},
        {L"function f29(a) { if (a) return 1; else return 2; }", L"f29", {L"null"}, L"2"},
        {L"function f30(a) { long n = 0; var v = a; while (v) { n++; v = n < 3; } return n; }", L"f30", {L"1"}, L"3"},
        {L"function f31(a) { long n = 0; do n++; while (n < a); return n; }", L"f31", {L"4"}, L"4"},
        // A declaration after the last label.
        {L"int f27(int n) { switch (n) { case 1: n = 8; break; case 2: int y = 3; n = y * y; } return n; }",
         L"f27",
         {L"2"},
         L"9"},
    };
    for (const DifferentialCase &row : rows)
        ExpectSameAsInterpreted(row);
}

TEST_F(CompilerControlTest, TheSwitchValueIsEvaluatedOnce)
{
    // Three cases and no match: the expression runs once, as interpreted.
    const DifferentialCase rows[] = {
        {L"int g1() { int i = 0; switch (i++) { case 7: i += 10; case 8: i += 20; case 9: i += 30; } return i; }",
         L"g1",
         {},
         L"1"},
        // The case values run in order up to the match.
        {L"int g2() { int i = 0, k = 0; switch (i++) { case k++ + 5: i = 10; case k++ - 1: i += 20; break; case "
         L"k++ : i = 30; } return i * 10 + k; }",
         L"g2",
         {},
         L"212"},
    };
    for (const DifferentialCase &row : rows)
        ExpectSameAsInterpreted(row);
}

TEST_F(CompilerControlTest, SwitchOverObjects)
{
    const DifferentialCase rows[] = {
        {L"function s1(s) { switch (s) { case \"a\": return 1; case \"b\": return 2; default: return 3; } }",
         L"s1",
         {L"\"b\""},
         L"2"},
        {L"function s2(s) { switch (s) { case \"a\": return 1; case \"b\": return 2; default: return 3; } }",
         L"s2",
         {L"\"c\""},
         L"3"},
        {L"function s3(String s) { long r = 0; switch (s) { case \"x\": r = 1; case \"y\": r += 10; break; } "
         L"return r; }",
         L"s3",
         {L"\"x\""},
         L"11"},
        {L"function s4(a) { long r = 0; switch (a) { case 1: r = 10; break; case 2.5: r = 20; } return r; }",
         L"s4",
         {L"2.5"},
         L"20"},
        {L"int s5(int n) { switch (n) { case \"1\": return 5; case 1: return 6; } return 0; }", L"s5", {L"1"}, nullptr},
    };
    for (const DifferentialCase &row : rows)
        ExpectSameAsInterpreted(row);

    // The value's own reference is given back on the way to a label and
    // when nothing matches.
    const CountedCase counts[] = {
        {L"function c1(a) { var b = a; switch (a) { case 1: return 1; case b: return 2; } return 0; }", L"c1", L"2"},
        {L"function c2(a) { switch (a) { case 1: return 1; case 2: return 2; } return 0; }", L"c2", L"0"},
        {L"function c3(a) { var b = a; long r = 0; switch (b) { case a: r = 3; break; } return r; }", L"c3", L"3"},
    };
    for (const CountedCase &row : counts)
        ExpectReferencesBack(row);
}

TEST_F(CompilerControlTest, ControlStatementErrors)
{
    struct Row
    {
        const wchar_t *pwszText;
        const wchar_t *pwszMessage;
    } rows[] = {
        {L"function e1() { if 1; }", L"if 文の条件式がありません"},
        {L"function e2() { while 1; }", L"while 文の構文エラーです"},
        {L"function e3() { do { } ; }", L"do ～ while 文の構文エラーです"},
        {L"function e4() { do { } while; }", L"do ～ while 文の反復条件がありません"},
        {L"function e5() { do { } while (0) }", L"do ～ while 文末のセミコロンがありません"},
        {L"function e6() { for ; }", L"for 文の構文エラーです"},
        {L"function e7() { switch { } }", L"switch 文評価式がありません"},
        {L"function e8() { switch (1) ; }", L"switch 文ブロックがありません"},
        {L"function e9() { break; }", L"break 文に対応する反復文がありません"},
        {L"function e10() { if (1) { continue; } }", L"continue 文に対応する反復文がありません"},
        {L"function e11() { while (0) { switch (1) { case 1: continue; } } }",
         L"switch 文ブロックで continue 文は無効です"},
        {L"function e12() { switch (1) { case 1: int x = 0; case 2: break; } }",
         L"case 文で初期化されない変数があります"},
        {L"function e13() { switch (1) { case 1: int x = 0; default: break; } }",
         L"default 文で初期化されない変数があります"},
        // The first error of a function stays.
        {L"function e14() { while (1) { break; } continue; break; }", L"continue 文に対応する反復文がありません"},
        {L"function e15() { for (int i = 0; i < 2; i++) { int ; } }", L"定義名が記述されていません"},
    };
    for (const Row &row : rows)
    {
        // The function's name: the word after "function ".
        std::wstring text = row.pwszText;
        std::wstring name = text.substr(9, text.find(L'(') - 9);
        EXPECT_EQ(Narrow(row.pwszMessage), Compile(row.pwszText, name.c_str())) << Narrow(row.pwszText);
    }
}

TEST_F(CompilerControlTest, TheCaseErrorIsAtTheSecondLabel)
{
    EXPECT_EQ(3, ErrorLine(L"function h(n) {\n"
                           L"  switch (n) { case 1: int x = 0;\n"
                           L"  case 2: break; }\n"
                           L"}",
                           L"h"));
}

TEST_F(CompilerControlTest, StatementsLeftToTheInterpreter)
{
    // No message: the functions run interpreted.
    EXPECT_EQ("declined", Compile(L"function d1() { try { } catch (e) { } }", L"d1"));
    EXPECT_EQ("declined", Compile(L"function d2(list) { for (x in list) { } }", L"d2"));
    EXPECT_EQ("declined",
              Compile(L"int d3() { for (int i = 0; i < 3; i++) { try { } catch (e) { } } return 1; }", L"d3"));
    EXPECT_EQ("declined", Compile(L"int d4() { int i = 0; switch (i) { case 1: throw 1; } return i; }", L"d4"));
}

TEST_F(CompilerControlTest, LeavingScopesReleasesTheirObjectVariables)
{
    // break, continue and return from nested bodies, and the ends of
    // bodies, give back every reference the scopes they leave hold.
    const CountedCase rows[] = {
        {L"function b1(a) { while (1) { var x = a; if (true) { var y = a; if (true) { var z = y; break; } } } return "
         L"1; }",
         L"b1", L"1"},
        {L"function b2(a) { long i = 0; while (i < 3) { i++; var x = a; if (i > 0) { var y = x; if (i < 3) continue; } "
         L"} "
         L"return i; }",
         L"b2", L"3"},
        {L"function b3(a) { long n = 0; for (var v = a; n < 5; n++) { var w = v; if (n == 2) break; } return n; }",
         L"b3", L"2"},
        {L"function b4(a) { long n = 0; for (var v = a; n < 5; n++) { var w = v; if (true) { var u = w; continue; } } "
         L"return n; }",
         L"b4", L"5"},
        {L"function b5(a) { long i = 0; do { var x = a; i++; if (i < 4) { var y = x; continue; } } while (i < 5); "
         L"return i; }",
         L"b5", L"5"},
        {L"function b6(a) { long i = 0; switch (i) { case 0: var x = a; if (true) { var y = x; break; } } return 6; }",
         L"b6", L"6"},
        {L"function b7(a) { long i = 0; while (true) { var x = a; switch (i++) { case 3: var y = x; break; } if (i "
         L"> 4) { var z = x; break; } } return i; }",
         L"b7", L"5"},
        {L"function b8(a) { while (1) { var x = a; if (true) { var y = x; for (;;) { var z = y; return 8; } } } }",
         L"b8", L"8"},
        {L"function b9(a) { long i = 1; if (i) { var x = a; } else { var y = a; } if (!i) { var z = a; } else { var "
         L"w = a; } return 9; }",
         L"b9", L"9"},
    };
    for (const CountedCase &row : rows)
        ExpectReferencesBack(row);
}

TEST_F(CompilerControlTest, AnExceptionInsideControlFlowGivesBackEveryReference)
{
    // A zero divisor in a nested body of a loop and in a case value of a
    // switch over an object: the exception of the interpreter, and the
    // variables' and the switch value's references given back.
    const struct
    {
        const wchar_t *pwszText;
        const wchar_t *pwszName;
    } rows[] = {
        {L"function x1(a) { long i = 1; while (true) { var x = a; if (i > 0) { var y = x; i = 5 / (i - 1); } } }",
         L"x1"},
        {L"function x2(a) { long z = 0; switch (a) { case 1: return 1; case 5 / z: return 2; } return 0; }", L"x2"},
        {L"function x3(a) { for (var v = a; ; ) { long z = 0; do { var w = v; z = z / z; } while (true); } }", L"x3"},
    };
    for (const auto &row : rows)
    {
        VNObject *pArgument = Eval(L"[1, 2]");
        ASSERT_NE(nullptr, pArgument);
        const int32_t nBefore = pArgument->GetReferenceCount();
        VNObject *pResult = RunCompiled(row.pwszText, row.pwszName, {pArgument});
        EXPECT_EQ(nullptr, pResult) << Narrow(row.pwszText);
        std::wstring compiled = TakePending();
        EXPECT_NE(std::wstring::npos, compiled.find(L"零除算エラー")) << Narrow(row.pwszText);
        Free(pResult);
        EXPECT_EQ(nBefore, pArgument->GetReferenceCount()) << Narrow(row.pwszText);
        // The prototype runs interpreted now: the same message.
        VNObject *pMember = m_pMachine->GetMember(m_pContext, row.pwszName);
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMember);
        ASSERT_NE(nullptr, pFunction);
        Free(m_pContext->CallPrototype(pFunction->GetPrototypeAt(0), nullptr, &pArgument, 1, 0));
        EXPECT_EQ(TakePending(), compiled) << Narrow(row.pwszText);
        EXPECT_EQ(nBefore, pArgument->GetReferenceCount()) << Narrow(row.pwszText);
        Free(pMember);
        Free(pArgument);
    }
}

TEST_F(CompilerControlTest, AFailureInsideControlFlowIsAtItsStatementsLine)
{
    // The tests and updates compiled after a body belong to their loop's
    // line again, a case value to its label's line.
    const struct
    {
        const wchar_t *pwszText;
        const wchar_t *pwszName;
        int32_t nLine;
    } rows[] = {
        {L"long p1(long n) {\n  long s = 0;\n  for (long i = 0; i < 3; i = i / n)\n    s++;\n  return s;\n}", L"p1", 3},
        {L"long p2(long n) {\n  long i = 2;\n  while (6 / i > n)\n    i--;\n  return i;\n}", L"p2", 3},
        {L"long p3(long n) {\n  long i = 2;\n  do {\n    i--;\n  } while (6 / i > n);\n  return i;\n}", L"p3", 5},
        {L"long p4(long n) {\n  long i = 2;\n  while (i > n) {\n    i = i - 1;\n    i = 4 / i;\n  }\n  return "
         L"i;\n}",
         L"p4", 5},
        {L"long p5(long n) {\n  switch (n) {\n  case 1:\n    return 1;\n  case 1 / n:\n    return 2;\n  }\n  "
         L"return 0;\n}",
         L"p5", 5},
    };
    for (const auto &row : rows)
    {
        VNFunctionPrototype *pPrototype = CompileInto(row.pwszText, row.pwszName);
        ASSERT_NE(nullptr, pPrototype) << Narrow(row.pwszText);
        VNObject *pArgument = Eval(L"0");
        VNObject *pResult = m_pContext->CallPrototype(pPrototype, nullptr, &pArgument, 1, 0);
        EXPECT_EQ(nullptr, pResult) << Narrow(row.pwszText);
        KSystem::KString strFile, strLine;
        int32_t nPosition = 0, nLine = 0;
        EXPECT_EQ(0, m_pContext->GetExceptionPosition(strFile, strLine, nPosition, nLine)) << Narrow(row.pwszText);
        EXPECT_EQ(row.nLine, nLine) << Narrow(row.pwszText);
        EXPECT_EQ(L"零除算エラー", TakePending()) << Narrow(row.pwszText);
        pPrototype->m_nEntryAddress = ~0ull;
        Free(pResult);
        Free(pArgument);
    }
}

TEST_F(CompilerControlTest, DeepNestingStaysInterpretedWithoutOverflow)
{
    // Bodies nested beyond the host stack's room leave the function to the
    // interpreter instead of overflowing the stack while compiling.
    std::wstring text = L"function deep() { long n = 0; ";
    const int nDepth = 30000;
    for (int i = 0; i < nDepth; ++i)
        text += L"if (n == 0) { ";
    text += L"n = 1; ";
    for (int i = 0; i < nDepth; ++i)
        text += L"} ";
    text += L"return n; }";
    bool bCompiled = true;
    EXPECT_EQ("declined", Compile(text.c_str(), L"deep", &bCompiled));
    EXPECT_FALSE(bCompiled);
}

// Random functions of nested control flow over long variables: bounded
// for, while and do loops with break and continue at every depth, if chains
// and switch blocks with fall-through.  Every loop ends: a for counts its own
// variable, which nothing else writes, and while and do bodies step their
// counter first, so a continue cannot skip it.
class StatementGenerator
{
public:
    // With objects, a third parameter o is copied into var variables of
    // the bodies.
    StatementGenerator(uint64_t nSeed, bool bObjects)
        : m_nState(nSeed * 0x9E3779B97F4A7C15ull + 1), m_bObjects(bObjects)
    {}

    std::wstring Function(const std::wstring &name)
    {
        std::wstring text = L"long " + name + (m_bObjects ? L"(long a, long b, o)" : L"(long a, long b)") +
                            L" { long c = a - b; long s = 0; ";
        m_nStatements = 0;
        m_nCounters = 0;
        m_counters.clear();
        m_breakable.clear();
        uint32_t n = 3 + Next(4);
        for (uint32_t i = 0; i < n; ++i)
            text += Statement(4);
        text += L"return s * 7 + a * 3 + b + c; }";
        return text;
    }

private:
    uint32_t Next(uint32_t n)
    {
        m_nState ^= m_nState << 13;
        m_nState ^= m_nState >> 7;
        m_nState ^= m_nState << 17;
        return (uint32_t)(m_nState % n);
    }
    std::wstring Variable()
    {
        static const wchar_t *const names[] = {L"a", L"b", L"c", L"s"};
        uint32_t n = 4 + (uint32_t)m_counters.size();
        uint32_t k = Next(n);
        return k < 4 ? names[k] : m_counters[k - 4];
    }
    std::wstring Expression(int nDepth)
    {
        if (nDepth <= 0 || Next(3) == 0)
            return Next(3) == 0 ? std::to_wstring((int)Next(12) - 3) : Variable();
        static const wchar_t *const operators[] = {L" + ", L" - ", L" * ", L" & ", L" | ", L" ^ ", L" % 5 + "};
        return L"(" + Expression(nDepth - 1) + operators[Next(7)] + Expression(nDepth - 1) + L")";
    }
    std::wstring Condition()
    {
        static const wchar_t *const comparisons[] = {L" < ", L" <= ", L" == ", L" != ", L" > ", L" >= "};
        std::wstring text = Expression(1) + comparisons[Next(6)] + Expression(1);
        // With objects, o itself is a truth value.
        if (m_bObjects && Next(6) == 0)
            text = L"o";
        if (Next(4) == 0)
            text = L"(" + text + (Next(2) ? L") && (" : L") || (") + Condition() + L")";
        return text;
    }
    // An assignment to one of a, b, c and s (never a loop counter).
    std::wstring Assignment()
    {
        static const wchar_t *const targets[] = {L"a", L"b", L"c", L"s"};
        static const wchar_t *const forms[] = {L" = ", L" += ", L" -= ", L" ^= "};
        return std::wstring(targets[Next(4)]) + forms[Next(4)] + Expression(2) + L"; ";
    }
    std::wstring Jump()
    {
        bool bLoop = !m_breakable.empty() && m_breakable.back();
        std::wstring jump = bLoop && Next(2) ? L"continue; " : L"break; ";
        return Next(3) ? L"if (" + Condition() + L") " + jump : jump;
    }
    std::wstring Body(int nDepth)
    {
        // Without braces only forms that are one statement.
        if (Next(4) == 0)
            return !m_breakable.empty() && Next(2) ? Jump() : Assignment();
        return L"{ " + Statements(nDepth) + L"} ";
    }
    std::wstring Counter() { return L"i" + std::to_wstring(m_nCounters++); }
    std::wstring Loop(int nDepth)
    {
        std::wstring counter = Counter();
        std::wstring bound = std::to_wstring(1 + Next(4));
        std::wstring text;
        m_breakable.push_back(true);
        switch (Next(3))
        {
        case 0:
            m_counters.push_back(counter);
            text = L"for (long " + counter + L" = 0; " + counter + L" < " + bound + L"; " + counter + L"++) " +
                   Body(nDepth - 1);
            m_counters.pop_back();
            break;
        case 1:
            text = L"long " + counter + L" = 0; while (" + counter + L" < " + bound + L") { " + counter + L"++; ";
            m_counters.push_back(counter);
            text += Statements(nDepth - 1) + L"} ";
            m_counters.pop_back();
            break;
        default:
            text = L"long " + counter + L" = 0; do { " + counter + L"++; ";
            m_counters.push_back(counter);
            text += Statements(nDepth - 1) + L"} while (" + counter + L" < " + bound + L"); ";
            m_counters.pop_back();
            break;
        }
        m_breakable.pop_back();
        // The counter's declaration stays in the enclosing block.
        return text;
    }
    std::wstring Switch(int nDepth)
    {
        // With objects, some switches compare o itself with the numbers.
        std::wstring text = m_bObjects && Next(4) == 0 ? L"switch (o) { " : L"switch (" + Expression(1) + L" % 4) { ";
        m_breakable.push_back(false);
        uint32_t nCases = 1 + Next(4);
        bool bDefault = false;
        for (uint32_t i = 0; i < nCases; ++i)
        {
            if (!bDefault && Next(4) == 0)
            {
                text += L"default: ";
                bDefault = true;
            }
            else
            {
                text += L"case " + std::to_wstring((int)Next(6) - 2) + L": ";
            }
            // Statements of a case declare nothing directly in the block.
            uint32_t n = Next(3);
            for (uint32_t k = 0; k < n; ++k)
                text += Next(3) ? Assignment() : L"if (true) { " + Statements(nDepth - 1) + L"} ";
            if (Next(2))
                text += Jump();
        }
        m_breakable.pop_back();
        return text + L"} ";
    }
    std::wstring Statement(int nDepth)
    {
        ++m_nStatements;
        uint32_t k = nDepth > 0 && m_nStatements < 40 ? Next(10) : Next(3);
        switch (k)
        {
        case 0:
        case 1:
        case 2:
            return Assignment();
        case 3:
        case 4:
            return Loop(nDepth);
        case 5: {
            std::wstring text = L"if (" + Condition() + L") " + Body(nDepth - 1);
            if (Next(2))
                text += L"else " + Body(nDepth - 1);
            return text;
        }
        case 6:
            return Switch(nDepth);
        case 7:
            return m_breakable.empty() ? Assignment() : Jump();
        case 8:
            return L"if (" + Condition() + L") return s + " + Expression(1) + L"; ";
        default: {
            std::wstring name = L"t" + std::to_wstring(m_nCounters++);
            if (m_bObjects && Next(2))
                return L"var " + name + L" = o; var " + name + L"c = " + name + L"; ";
            return L"long " + name + L" = " + Expression(2) + L"; s += " + name + L"; ";
        }
        }
    }
    std::wstring Statements(int nDepth)
    {
        std::wstring text;
        uint32_t n = 1 + Next(3);
        for (uint32_t i = 0; i < n; ++i)
            text += Statement(nDepth);
        return text;
    }

    uint64_t m_nState;
    bool m_bObjects;
    int m_nStatements = 0;
    int m_nCounters = 0;
    std::vector<std::wstring> m_counters;
    // The enclosing breakable statements, innermost last: true for a loop,
    // false for a switch.
    std::vector<bool> m_breakable;
};

TEST_F(CompilerControlTest, RandomControlFlowRunsAsInterpreted)
{
    // VELNOR_CONTROL_COUNT sets the number of functions (a longer run) and
    // VELNOR_CONTROL_FIRST the index of the first: a run's cost grows faster
    // than its count, as every function stays defined in the one machine, so
    // a long run goes in pieces.
    const char *pszCount = std::getenv("VELNOR_CONTROL_COUNT");
    const int nCount = pszCount != nullptr ? atoi(pszCount) : 300;
    const int nFirst = static_cast<int>(EnvironmentNumber("VELNOR_CONTROL_FIRST", 0));
    const uint64_t nMasterSeed = 0x5EED0144ull;
    for (int i = nFirst; i < nFirst + nCount; ++i)
    {
        const uint64_t nSeed = nMasterSeed + (uint64_t)i;
        StatementGenerator generator(nSeed, false);
        std::wstring name = L"r" + std::to_wstring(i);
        std::wstring text = generator.Function(name);
        SCOPED_TRACE("seed " + std::to_string(nSeed));
        const wchar_t *apwszArguments[][2] = {{L"3", L"-2"}, {L"0", L"5"}, {L"-7", L"1"}};
        const wchar_t *const *pArguments = apwszArguments[i % 3];
        ExpectSameAsInterpreted({text.c_str(), name.c_str(), {pArguments[0], pArguments[1]}, nullptr});
        if (HasFailure())
            break;
    }
}

TEST_F(CompilerControlTest, RandomControlFlowGivesBackTheReferencesOfItsVariables)
{
    // A third of the count, from a third of the first index.
    const char *pszCount = std::getenv("VELNOR_CONTROL_COUNT");
    const int nCount = pszCount != nullptr ? atoi(pszCount) / 3 : 100;
    const int nFirst = static_cast<int>(EnvironmentNumber("VELNOR_CONTROL_FIRST", 0) / 3);
    const uint64_t nMasterSeed = 0x0B1EC7ull;
    for (int i = nFirst; i < nFirst + nCount; ++i)
    {
        const uint64_t nSeed = nMasterSeed + (uint64_t)i;
        StatementGenerator generator(nSeed, true);
        std::wstring name = L"q" + std::to_wstring(i);
        std::wstring text = generator.Function(name);
        SCOPED_TRACE("seed " + std::to_string(nSeed) + ": " + Narrow(text));
        std::vector<VNObject *> arguments = {Eval(i % 2 ? L"4" : L"-3"), Eval(L"2"), Eval(L"[1, 2]")};
        const int32_t nBefore = arguments[2]->GetReferenceCount();
        VNObject *pCompiled = RunCompiled(text.c_str(), name.c_str(), arguments);
        std::wstring compiledError = TakePending();
        EXPECT_EQ(nBefore, arguments[2]->GetReferenceCount());
        // The prototype runs interpreted now.
        VNObject *pMember = m_pMachine->GetMember(m_pContext, name.c_str());
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMember);
        ASSERT_NE(nullptr, pFunction);
        VNObject *pInterpreted =
            m_pContext->CallPrototype(pFunction->GetPrototypeAt(0), nullptr, arguments.data(), 3, 0);
        EXPECT_EQ(TakePending(), compiledError);
        EXPECT_EQ(TextOf(pInterpreted), TextOf(pCompiled));
        Free(pInterpreted);
        Free(pCompiled);
        Free(pMember);
        EXPECT_EQ(nBefore, arguments[2]->GetReferenceCount());
        for (VNObject *p : arguments)
            Free(p);
        if (HasFailure())
            break;
    }
}

// Loads and stores of frame slots ([bp-N]) in the code of one compiled
// round: from the target of the loop's backward jump to the jump.
struct FrameTraffic
{
    std::map<std::string, int> loads;
    std::map<std::string, int> stores;
    bool bFound = false;
};

FrameTraffic TrafficOfLoop(const std::vector<uint8_t> &code)
{
    using namespace NXSKovara2Processor;
    std::vector<uint32_t> starts;
    std::vector<InstructionInfo> infos;
    FrameTraffic traffic;
    uint32_t nFrom = 0, nTo = 0;
    for (uint32_t nAt = 0; nAt < code.size();)
    {
        InstructionInfo info = {};
        info.nFlags = InstructionInfo::flagText;
        DecodeBounded(&info, code.data() + nAt, (uint32_t)code.size() - nAt);
        starts.push_back(nAt);
        infos.push_back(info);
        uint8_t nOpcode = code[nAt];
        if (nOpcode == 0xD3 || nOpcode == 0xD0)
        {
            int32_t nDisplacement = 0;
            memcpy(&nDisplacement, code.data() + nAt + (nOpcode == 0xD0 ? 1 : 2), 4);
            uint32_t nEnd = nAt + (uint32_t)info.nLength;
            if (nDisplacement < 0 && !traffic.bFound)
            {
                nFrom = nEnd + (uint32_t)nDisplacement;
                nTo = nEnd;
                traffic.bFound = true;
            }
        }
        nAt += (uint32_t)info.nLength;
    }
    for (size_t i = 0; i < infos.size(); ++i)
    {
        if (starts[i] < nFrom || starts[i] >= nTo)
            continue;
        std::string mnemonic = infos[i].szMnemonic;
        std::string operands = infos[i].szOperands;
        size_t nSlot = operands.find("[bp-");
        if (nSlot == std::string::npos)
            continue;
        std::string slot = operands.substr(nSlot, operands.find(']', nSlot) - nSlot + 1);
        if (mnemonic.compare(0, 4, "load") == 0)
            ++traffic.loads[slot];
        else if (mnemonic.compare(0, 5, "store") == 0)
            ++traffic.stores[slot];
    }
    return traffic;
}

TEST_F(CompilerControlTest, ACountingLoopTouchesEachSlotOncePerRound)
{
    // The frame slots read and written in one round, each once.
    const struct
    {
        const wchar_t *pwszText;
        const wchar_t *pwszName;
        size_t nLoads;
        size_t nStores;
    } rows[] = {
        // s, i and n are each read from the frame once; s and i written once.
        {L"long f(long n) { long s = 0; for (long i = 0; i < n; i++) s = s + i * i; return s; }", L"f", 3, 2},
        // The same for while and do over the same variables.
        {L"long w(long n) { long s = 0; long i = 0; while (i < n) { s = s + i; i++; } return s; }", L"w", 3, 2},
        {L"long d(long n) { long s = 0; long i = 0; do { s = s + i; i++; } while (i < n); return s; }", L"d", 3, 2},
        // The benchmark's int-loop, whose bound is a constant: s and i.
        {VelnorBench::kIntLoop, L"intLoop", 2, 2},
    };
    for (const auto &row : rows)
    {
        bool bCompiled = false;
        Compile(row.pwszText, row.pwszName, &bCompiled);
        ASSERT_TRUE(bCompiled) << Narrow(row.pwszText);
        const FrameTraffic traffic = TrafficOfLoop(m_code);
        ASSERT_TRUE(traffic.bFound) << Narrow(row.pwszText);
        EXPECT_EQ(row.nLoads, traffic.loads.size()) << Narrow(row.pwszText);
        for (const auto &entry : traffic.loads)
            EXPECT_EQ(1, entry.second) << entry.first << " " << Narrow(row.pwszText);
        EXPECT_EQ(row.nStores, traffic.stores.size()) << Narrow(row.pwszText);
        for (const auto &entry : traffic.stores)
            EXPECT_EQ(1, entry.second) << entry.first << " " << Narrow(row.pwszText);
    }
}

} // namespace
} // namespace VelnorTest
