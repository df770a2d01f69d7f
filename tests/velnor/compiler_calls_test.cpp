// Compiled calls: overloads chosen at compile time, defaults filled in by
// the call natives, const this, structure methods, function values, virtual
// calls by name, super( ... ) and super.name, and the messages of calls
// that cannot be compiled; each run compiled against the interpreter.
#include "support/compiler_fixture.h"

namespace VelnorTest {
namespace {

class CompilerCallsTest : public CompiledRunFixture
{
protected:
    // A function of the text called by a script expression.
    struct RunCase
    {
        const wchar_t *pwszText;
        const wchar_t *pwszName;
        const wchar_t *pwszCall;
        const wchar_t *pwszExpected;
    };
    // Compiles the method (first overload) of the class into a module of
    // its own; its prototype, or null.
    VNFunctionPrototype *CompileMethodInto(const wchar_t *pwszClass, const wchar_t *pwszMethod)
    {
        VNClass *pClass = m_pContext->FindClass(pwszClass);
        EXPECT_NE(nullptr, pClass) << Narrow(pwszClass);
        if (pClass == nullptr)
            return nullptr;
        VNObject *pMethod = pwszMethod[0] == L'<' ? pClass->GetConstructor() : pClass->FindMethod(pwszMethod);
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMethod);
        EXPECT_NE(nullptr, pFunction) << Narrow(pwszMethod);
        if (pFunction == nullptr)
            return nullptr;
        VNFunctionPrototype *pPrototype = pFunction->GetPrototypeAt(0);
        if (pwszMethod[0] != L'<')
            Free(pMethod);
        KSystem::KParserErrorLogger errors;
        const bool bCompiled = m_driver.Compile(m_pContext, pClass, pPrototype, pwszMethod, 1, &errors);
        EXPECT_TRUE(bCompiled) << Narrow(pwszClass) << "." << Narrow(pwszMethod) << ": "
                               << (errors.GetErrorCount() != 0 ? Narrow(Text(errors.GetErrorAt(0)->strMessage))
                                                               : std::string("declined"));
        return bCompiled ? pPrototype : nullptr;
    }
    // The message (or "declined") of compiling the function (a method of
    // the class when one is named, "<init>" its constructor), or its
    // listing followed by one line ".native NAME" per imported native.
    std::string Listing(VNClass *pClass, const wchar_t *pwszName)
    {
        VNObject *pMember = pClass == nullptr     ? m_pMachine->GetMember(m_pContext, pwszName)
                            : pwszName[0] == L'<' ? pClass->GetConstructor()->AddRef()
                                                  : pClass->FindMethod(pwszName);
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMember);
        EXPECT_NE(nullptr, pFunction) << Narrow(pwszName);
        if (pFunction == nullptr)
        {
            Free(pMember);
            return "no function";
        }
        NXSKovara2::ExecutableModuleMaker maker;
        VNCompiler compiler(m_pContext, &maker);
        KSystem::KParserErrorLogger errors;
        bool bCompiled = compiler.CompileFunction(pClass, pFunction->GetPrototypeAt(0), &errors);
        Free(pMember);
        if (!bCompiled)
            return errors.GetErrorCount() == 0 ? "declined" : Narrow(Text(errors.GetErrorAt(0)->strMessage));
        std::vector<uint8_t> code(maker.GetPosition());
        maker.GetCodeStream().ReadAt(0, code.data(), (uint32_t)code.size());
        std::string listing = qvxxs_test::ListCode(code.data(), (uint32_t)code.size());
        const auto &names = maker.GetNativeNames();
        for (uint32_t i = 0; i < names.GetLength(); ++i)
            listing += ".native " + Narrow(Text(*names.GetAt(i))) + "\n";
        return listing;
    }
    std::string CompileMethod(const wchar_t *pwszClass, const wchar_t *pwszMethod)
    {
        VNClass *pClass = m_pContext->FindClass(pwszClass);
        EXPECT_NE(nullptr, pClass);
        return pClass != nullptr ? Listing(pClass, pwszMethod) : "no class";
    }
    std::string CompileText(const wchar_t *pwszText, const wchar_t *pwszName)
    {
        RunScript(pwszText);
        return Listing(nullptr, pwszName);
    }
    // Runs log(expression) interpreted (the compiled functions it calls
    // run compiled): the logged text without its line end, or "! " and the
    // pending message.
    std::wstring Run(const std::wstring &strExpression)
    {
        std::wstring strError;
        std::wstring strLog = RunScript((L"log(" + strExpression + L");").c_str(), &strError);
        if (!strError.empty())
            return L"! " + strError;
        if (!strLog.empty() && strLog.back() == L'\n')
            strLog.pop_back();
        return strLog;
    }
    // Defines the text, runs log(call) with the function of the name
    // compiled, compiled to x86 code and interpreted: all give the same
    // text or message, the compiled run the expected text (null: not
    // checked).
    void ExpectSameRun(const wchar_t *pwszText, const wchar_t *pwszName, const wchar_t *pwszCall,
                       const wchar_t *pwszExpected)
    {
        RunScript(pwszText);
        VNObject *pMember = m_pMachine->GetMember(m_pContext, pwszName);
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMember);
        ASSERT_NE(nullptr, pFunction) << Narrow(pwszName);
        VNFunctionPrototype *pPrototype = pFunction->GetPrototypeAt(0);
        Free(pMember);
        KSystem::KParserErrorLogger errors;
        ASSERT_TRUE(m_driver.Compile(m_pContext, nullptr, pPrototype, pwszName, 1, &errors)) << Narrow(pwszText);
        const std::wstring strCompiled = Run(pwszCall);
        // Once more as x86 code.
        pPrototype->m_nEntryAddress = ~0ull;
        ASSERT_TRUE(m_driver.Compile(m_pContext, nullptr, pPrototype, pwszName, 1, &errors));
        m_driver.GetLastModule()->CompileNative(0, 0xFFFFFFFF, 0xFFFFFFFF);
        const std::wstring strNative = Run(pwszCall);
        pPrototype->m_nEntryAddress = ~0ull;
        const std::wstring strInterpreted = Run(pwszCall);
        EXPECT_EQ(strInterpreted, strCompiled) << Narrow(pwszText);
        EXPECT_EQ(strInterpreted, strNative) << Narrow(pwszText) << " (x86 code)";
        if (pwszExpected != nullptr)
        {
            EXPECT_EQ(pwszExpected, strCompiled) << Narrow(pwszText);
        }
    }
    static int Count(const std::string &text, const std::string &part)
    {
        int n = 0;
        for (size_t i = text.find(part); i != std::string::npos; i = text.find(part, i + 1))
            ++n;
        return n;
    }
};

TEST_F(CompilerCallsTest, PlainNameCallsRunAsInterpreted)
{
    RunScript(L"var ga = new Array(); ga.push(7); var gp = new Int32Pointer(4); gp[2] = 9; gp[3] = 5;");
    const RunCase rows[] = {
        {L"int sq(int a) { return a * a; } int c1(int x) { return sq(x) + sq(2); }", L"c1", L"c1(3)", L"13"},
        // Defaults of the callee fill the missing arguments.
        {L"int d2(int a, int b = 2) { return a * 10 + b; } int c2() { return d2(1) + d2(3, 4); }", L"c2", L"c2()",
         L"46"},
        // Arguments of every kind: numbers, strings, objects, pointers,
        // nested calls.
        {L"function j3(a, b, c) { return \"\" + a + b + c; } function c3(double d) { return j3(d, \"s\", j3(1, 2, "
         L"3)); }",
         L"c3", L"c3(1.5)", L"1.5s123"},
        {L"function id4(x) { return x; } function c4(Array a) { return id4(a)[0]; }", L"c4", L"c4(ga)", L"7"},
        {L"int e5(Int32Pointer p, int i) { return p[i]; } int c5(Int32Pointer p) { return e5(p, 2) + e5(p + 1, 2); "
         L"}",
         L"c5", L"c5(gp)", L"14"},
        // A callee's exception leaves the caller at once.
        {L"function t6() { throw \"t6\"; } function c6() { t6(); log(\"after\"); return 1; }", L"c6", L"c6()", nullptr},
        // A void callee gives null.
        {L"void v7() {} function c7() { return v7(); }", L"c7", L"c7()", L"<none>"},
        // Variadic callees take the extra arguments.
        {L"function v8(a, ...) { return a; } function c8() { return v8(1, 2, 3); }", L"c8", L"c8()", L"1"},
        // Methods of an object argument and of a literal.
        {L"function c9(String s) { return s.length() + \"ab\".length(); }", L"c9", L"c9(\"xyz\")", L"5"},
        // Calls on a number, on a call's result and on an element.
        {L"function c12(int x, double d) { return x.toString() + d.toString(); }", L"c12", L"c12(4, 0.5)", L"40.5"},
        {L"String s13() { return \"abc\"; } function c13() { return s13().length() * 10 + s13().indexOf(\"c\"); "
         L"}",
         L"c13", L"c13()", L"32"},
        {L"function c14(String[] a) { return a[1].length(); }", L"c14", L"c14([\"a\", \"bcd\"])", L"3"},
        // Calls in the branches of &&, || and ?:, and object results as
        // operands.
        {L"boolean p15(int i) { return i % 2 == 0; } String w15(int i) { return \"<\" + i + \">\"; }"
         L"function c15() { String s = \"\"; for (int i = 0; i < 6; i++) { if (i > 1 && p15(i) || i == w15(i)"
         L".length()) s += i; s = s + (p15(i) ? w15(i) : \"-\") + w15(i).length(); } return s; }",
         L"c15", L"c15()", nullptr},
        // The result's class converts as the callee declares it.
        {L"double h10() { return 2; } int c10() { int i = h10() * 3; return i; }", L"c10", L"c10()", L"6"},
        // Calls in conditions and loops.
        {L"boolean p11(int i) { return i % 3 == 0; } int c11() { int n = 0; for (int i = 0; i < 10; i++) { if "
         L"(p11(i)) n += i; } return n; }",
         L"c11", L"c11()", L"18"},
    };
    for (const auto &row : rows)
        ExpectSameRun(row.pwszText, row.pwszName, row.pwszCall, row.pwszExpected);
}

TEST_F(CompilerCallsTest, OverloadsAreChosenByStaticClassesInDeclarationOrder)
{
    RunScript(L"class OV { String f(int a) { return \"int\"; } String f(String s) { return \"str\"; }"
              L"function g(x) { return f(x); } function h() { return f(\"abc\"); }"
              L"function k() { return f(2); } function m(double d) { return f(d); } } var ov = new OV();");
    for (const wchar_t *pwszName : {L"g", L"h", L"k", L"m"})
        EXPECT_NE(nullptr, CompileMethodInto(L"OV", pwszName));
    EXPECT_EQ(L"int", Run(L"ov.g(1)"));
    EXPECT_EQ(L"str", Run(L"ov.h()"));
    EXPECT_EQ(L"int", Run(L"ov.k()"));
    // The first overload is chosen at compile time; where the static class
    // does not show that the value fits (a double for int, an untyped
    // value), the call tests the value as the interpreter's choice does:
    // a double is refused, a string or null runs f(String).
    EXPECT_EQ(L"! " + std::wstring(L"関数の呼び出しで引数がプロトタイプに一致しません"), Run(L"ov.m(2.5)"));
    EXPECT_EQ(L"str", Run(L"ov.g(\"abc\")"));
    EXPECT_EQ(L"str", Run(L"ov.g(null)"));
}

TEST_F(CompilerCallsTest, PrototypeMismatchAndConstThisAreReported)
{
    EXPECT_EQ(Narrow(L"f2 関数の呼び出しで引数がプロトタイプに一致しません"),
              CompileText(L"function f2(int a, int b) { return a + b; } function m2() { return f2(1); }", L"m2"));
    // f(1) against a default for b compiles.
    EXPECT_NE(std::string::npos,
              CompileText(L"function f3(int a, int b = 2) { return a + b; } function m3() { return f3(1); }", L"m3")
                  .find(".native __nvn_call_function_proto"));
    // A string where only an int is taken, a pointer where a number is
    // taken, too many arguments.
    const struct
    {
        const wchar_t *pwszText;
        const wchar_t *pwszName;
    } rows[] = {
        {L"function n4(int a) { return a; } function m4() { return n4(\"s\"); }", L"m4"},
        {L"function m5(Int32Pointer p) { return n4(p); }", L"m5"},
        {L"function m6() { return n4(1, 2); }", L"m6"},
        {L"function m7(Array a) { return n4(a); }", L"m7"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(Narrow(L"n4 関数の呼び出しで引数がプロトタイプに一致しません"),
                  CompileText(row.pwszText, row.pwszName))
            << Narrow(row.pwszText);
    RunScript(L"class CM { void h() {} const int g() { h(); return 1; } const int ok() { return k(); } const int k() "
              L"{ return 2; } }");
    EXPECT_EQ(Narrow(L"const ポインタから非 const な関数を呼び出しています"), CompileMethod(L"CM", L"g"));
    EXPECT_NE(std::string::npos, CompileMethod(L"CM", L"ok").find(".native __nvn_call_function_virtual"));
}

TEST_F(CompilerCallsTest, MethodCallsAreVirtualByName)
{
    RunScript(L"class VA { int k = 0; int m() { k = k + 1; return 1; } int n() { this.m(); return m() * 10 + k; } "
              L"int o(VA x) { return x.m() + 100; } }"
              L"class VB extends VA { int m() { k = k + 5; return 2; } }");
    // A method named alone, one through this (a statement of its own) and
    // one reached through a typed variable find the override of the
    // run-time class, as interpreted.
    const wchar_t *const apCalls[] = {L"new VA().n()", L"new VB().n()", L"new VA().o(new VB())",
                                      L"new VB().o(new VA())"};
    const wchar_t *const apResults[] = {L"12", L"30", L"102", L"101"};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(apResults[i], Run(apCalls[i])) << "interpreted";
    VNFunctionPrototype *pN = CompileMethodInto(L"VA", L"n");
    VNFunctionPrototype *pO = CompileMethodInto(L"VA", L"o");
    ASSERT_TRUE(pN != nullptr && pO != nullptr);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(apResults[i], Run(apCalls[i])) << "compiled";
}

TEST_F(CompilerCallsTest, StructureMethodsSeeThisAsTheirStructure)
{
    RunScript(L"struct SB { int a; int get() { return a; } } struct SD extends SB { int b; int sum() { "
              L"return get() * 10 + b; } } var gd = new SD(); gd.b = 4;");
    // The method is called directly with this cast to its structure.
    const std::string listing = CompileMethod(L"SD", L"sum");
    EXPECT_NE(std::string::npos, listing.find(".native __nvn_call_function_proto")) << listing;
    EXPECT_EQ(std::string::npos, listing.find(".native __nvn_call_function_virtual")) << listing;
    ASSERT_NE(nullptr, CompileMethodInto(L"SD", L"sum"));
    EXPECT_EQ(L"4", Run(L"gd.sum()"));
    ExpectSameRun(L"function sf(SD d) { d.a = 5; return d.get() + d.sum(); }", L"sf", L"sf(gd)", L"59");
}

TEST_F(CompilerCallsTest, FunctionValuesAreCalledThroughTheirValue)
{
    RunScript(L"var gm = function(a, b) { return a * b; };");
    const RunCase rows[] = {
        {L"int tw(int a) { return a * 2; } function fv(int x) { Function f = tw; return f(x) + 1; }", L"fv", L"fv(4)",
         L"9"},
        {L"function fw(Function f) { return f(3, 4); }", L"fw", L"fw(gm)", L"12"},
    };
    for (const auto &row : rows)
        ExpectSameRun(row.pwszText, row.pwszName, row.pwszCall, row.pwszExpected);
    // A null value raises the call native's message.
    RunScript(L"function fn(Function f) { return f(1); }");
    ASSERT_TRUE(CompileInto(L"", L"fn"));
    EXPECT_EQ(L"! " + std::wstring(L"関数ではありません"), Run(L"fn(null)"));
    // An untyped value is no function class.
    EXPECT_EQ(Narrow(L"関数ではないオブジェクトの関数呼び出しです"),
              CompileText(L"function fu(x) { return x(1); }", L"fu"));
}

TEST_F(CompilerCallsTest, SuperCallsTheBaseDirectly)
{
    RunScript(L"class PA { int x = 0; PA(int v) { x = v; } int m() { return 1; } }"
              L"class PB extends PA { PB() { super(7); } int m() { return 2; } int n() { return super.m() * 10 + m(); "
              L"} }"
              L"class PC extends PB { int m() { return 3; } }"
              L"class PN { } class PO extends PN { PO() { super(); } }"
              L"class PQ extends PA { int w() { super(1); return 0; } }");
    ASSERT_NE(nullptr, CompileMethodInto(L"PB", L"<init>"));
    ASSERT_NE(nullptr, CompileMethodInto(L"PB", L"n"));
    EXPECT_EQ(L"7", Run(L"new PB().x"));
    EXPECT_EQ(L"12", Run(L"new PB().n()"));
    // super.m stays PA's in a PC; m is PC's.
    EXPECT_EQ(L"13", Run(L"new PC().n()"));
    EXPECT_EQ(Narrow(L"super クラスにコンストラクタは存在しません"), CompileMethod(L"PO", L"<init>"));
    EXPECT_EQ(Narrow(L"super() がコンストラクタ外で呼び出されています"), CompileMethod(L"PQ", L"w"));
}

TEST_F(CompilerCallsTest, SuperInAStructureConstructorRealisesThisAgain)
{
    // A new structure is null until the constructor of Structure gives it
    // memory: the fields written after super( ... ) need this realised
    // again.
    RunScript(L"struct SA { int a; SA(int n) { super(n); a = 3; } } struct SC extends SA { int c; SC() { super(2); "
              L"c = a + 1; this[1].a = 7; } } var gc = new SC();");
    const std::string listing = CompileMethod(L"SC", L"<init>");
    // The saved this is read for the call and once more to realise it.
    EXPECT_EQ(2, Count(listing, ",[bp+8]\n")) << listing;
    EXPECT_NE(std::string::npos, listing.find(".native __nvn_release_ptr_ref")) << listing;
    const std::wstring strInterpreted = Run(L"gc.a, gc.c, new SC()[1].a");
    EXPECT_EQ(L"3|4|7", strInterpreted);
    ASSERT_NE(nullptr, CompileMethodInto(L"SA", L"<init>"));
    ASSERT_NE(nullptr, CompileMethodInto(L"SC", L"<init>"));
    EXPECT_EQ(strInterpreted, Run(L"(gc = new SC()).a, gc.c, new SC()[1].a"));
}

TEST_F(CompilerCallsTest, EndlessCompiledRecursionRaisesAsInterpreted)
{
    ExpectSameRun(L"function rr(int n) { return rr(n + 1); }", L"rr", L"rr(0)",
                  (L"! " + std::wstring(L"再帰呼び出しが深すぎます")).c_str());
}

TEST_F(CompilerCallsTest, ASwitchOnACallCallsItOnce)
{
    ExpectSameRun(L"var gn = 0; int next() { gn = gn + 1; return 9; }"
                  L"function sw() { int b = gn; switch (next()) { case 1: return -1; case 2: return -2; case 3: "
                  L"return -3; } return gn - b; }",
                  L"sw", L"sw()", L"1");
    ExpectSameRun(L"var gs = \"\"; String word() { gs = gs + \"w\"; return \"c\"; }"
                  L"function sx() { gs = \"\"; switch (word()) { case \"a\": return 1; case \"b\": return 2; case "
                  L"\"c\": return gs; } return 0; }",
                  L"sx", L"sx()", L"w");
}

TEST_F(CompilerCallsTest, CallsGiveBackEveryReference)
{
    RunScript(L"class RO { int v = 1; } var go = new RO(); var gq = new Int32Pointer(2);"
              L"function keep(x) { return x; } function drop(x, y) { }"
              L"function rc(RO o, Int32Pointer q) { for (int i = 0; i < 50; i++) { drop(keep(o), q); keep(q + 1); "
              L"keep(\"s\"); keep(i); } return keep(o) == o; }");
    VNObject *pMember = m_pMachine->GetMember(m_pContext, L"go");
    VNObject *pObject = pMember->Dereference();
    pObject->AddRef();
    Free(pMember);
    const int nBefore = pObject->GetReferenceCount();
    ASSERT_TRUE(CompileInto(L"", L"rc"));
    EXPECT_EQ(L"true", Run(L"rc(go, gq)"));
    EXPECT_EQ(nBefore, pObject->GetReferenceCount());
    // An exception in the middle of the arguments gives back the ones
    // made so far.
    ExpectSameRun(L"function boom() { throw \"b\"; } function rx(RO o) { return drop(keep(o), boom()); }", L"rx",
                  L"rx(go)", nullptr);
    EXPECT_EQ(nBefore, pObject->GetReferenceCount());
    Free(pObject);
}

TEST_F(CompilerCallsTest, PointersInCacheRegistersSurviveACall)
{
    // p[0] waits in p's cache register while the call empties the cache and
    // q is cached after it.
    ExpectSameRun(L"var gp = new Int32Pointer(2); gp[0] = 1; var gq = new Int32Pointer(2); gq[0] = 10;"
                  L"int hundred() { return 100; }"
                  L"int pc(Int32Pointer p, Int32Pointer q) { return p[0] + (hundred() + q[0]); }",
                  L"pc", L"pc(gp, gq)", L"111");
    ExpectSameRun(L"int pd(Int32Pointer p, Int32Pointer q, boolean b) { return p[0] + (b ? q[0] : 1000); }", L"pd",
                  L"pd(gp, gq, true)", L"11");
}

TEST_F(CompilerCallsTest, AFailingCalleeKeepsItsPlace)
{
    RunScript(L"function inner(String s) {\n  return s.length();\n}\nfunction outer() {\n  return inner(null);\n}");
    ASSERT_TRUE(CompileInto(L"", L"outer"));
    std::wstring strCompiled = Run(L"outer()");
    VNObject *pMember = m_pMachine->GetMember(m_pContext, L"outer");
    KSystem::TypedCast<VNFunctionObject>(pMember)->GetPrototypeAt(0)->m_nEntryAddress = ~0ull;
    Free(pMember);
    EXPECT_EQ(Run(L"outer()"), strCompiled);
}

} // namespace
} // namespace VelnorTest
