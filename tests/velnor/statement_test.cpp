// Statements, definitions, interpreted calls and function values run from
// script text on a started machine, with a native that records its
// arguments: the statement forms and their messages, class, structure,
// function and variable definitions, overloads, defaults, const methods,
// return classes, closures, "new" on script functions, synchronized
// methods on two threads, and deep recursion as a script exception.
#include "snippet_fixture.h"

#include "velnor/system/vn_thread.h"
#include "velnor/vn_function_classes.h"
#include "base/nsl_debug_output.h"
#include "base/nsl_heap.h"
#include "base/nsl_win32.h"

#include <atomic>
#include <thread>

namespace VelnorTest {

std::mutex SnippetFixture::s_mutexLog;
std::wstring SnippetFixture::s_strLog;

namespace {

struct SnippetCase
{
    const wchar_t *pwszSource;
    const wchar_t *pwszLog;
    const wchar_t *pwszException;
};

class StatementTest : public SnippetFixture
{
protected:
    void RunCases(const SnippetCase *pCases, size_t nCount)
    {
        for (size_t i = 0; i < nCount; i++)
        {
            std::wstring strException;
            std::wstring strLog = RunScript(pCases[i].pwszSource, &strException);
            EXPECT_EQ(std::wstring(pCases[i].pwszLog), strLog) << "script: " << pCases[i].pwszSource;
            EXPECT_EQ(std::wstring(pCases[i].pwszException), strException) << "script: " << pCases[i].pwszSource;
        }
    }
};

} // namespace

TEST_F(StatementTest, StatementFormsRunAsWritten)
{
    static const SnippetCase s_aCases[] = {
        // A false "if" passes over the whole return statement, its call
        // included.
        {L"function f() { log(\"f\"); return 1; } if (false) return f(); log(\"after\");", L"after\n", L""},
        {L"if (1 > 2) log(\"a\"); else log(\"b\"); if (2 > 1) { log(\"c\"); } else log(\"d\");", L"b\nc\n", L""},
        {L"var i = 0; while (i < 3) i++; log(i);", L"3\n", L""},
        {L"while (false) {} log(\"x\");", L"x\n", L""},
        {L"var n = 0; for (;;) { n++; if (n == 5) break; } log(n);", L"5\n", L""},
        {L"for (int i = 0; i < 3; i++) log(i); var s = 0; for (s = 10; s < 12; s += 1) { log(s); }",
         L"0\n1\n2\n10\n11\n", L""},
        {L"var k = 0; do { k++; if (k == 2) continue; log(k); } while (k < 4);", L"1\n3\n4\n", L""},
        // A "for" condition that is a cast ends after the cast's operand.
        {L"var n = 0; for (int i = 0; (int) i < 3; i++) n++; log(n);", L"3\n", L""},
        // A name defined in a body lives for one iteration.
        {L"for (var i = 0; i < 2; i++) { var t = i * 10; log(t); }", L"0\n10\n", L""},
        // Member names arrive as Strings; a member added by the body extends
        // the loop.
        {L"var o = {a: 1, b: 2}; for (k in o) { log(k + \"!\"); if (k == \"a\") o.c = 3; }", L"a!\nb!\nc!\n", L""},
        // Case values are evaluated up to the first match only; statements
        // fall through the later labels until a break.
        {L"function c(v) { log(\"c\" + v); return v; }"
         L"switch (2) { case c(1): log(\"one\"); case c(2): log(\"two\"); case c(3): log(\"three\"); break;"
         L" case c(4): log(\"four\"); }",
         L"c1\nc2\ntwo\nthree\n", L""},
        {L"switch (3) { default: log(\"d\"); case 3: log(\"3\"); }", L"3\n", L""},
        {L"switch (9) { case 1: log(\"1\"); default: log(\"d\"); case 2: log(\"2\"); }", L"d\n2\n", L""},
        {L"switch (\"b\") { case \"a\": log(\"A\"); break; case \"b\": log(\"B\"); break; } log(\"end\");", L"B\nend\n",
         L""},
        // break ends only the switch; continue goes on with the loop.
        {L"for (var i = 0; i < 3; i++) { switch (i) { case 1: continue; default: log(\"s\" + i); break; }"
         L" log(\"e\" + i); }",
         L"s0\ne0\ns2\ne2\n", L""},
        {L"class W { var v = 4; } var o = new W(); with (o) { log(v); v = 5; } log(o.v);", L"4\n5\n", L""},
        {L"var o = {}; synchronized (o) { log(\"in\"); } log(\"out\");", L"in\nout\n", L""},
        {L"class T { var m = 2; function g() { this.m = 5; log(this.m); } } var t = new T(); t.g();", L"5\n", L""},
    };
    RunCases(s_aCases, sizeof(s_aCases) / sizeof(s_aCases[0]));
}

TEST_F(StatementTest, TryCatchFinallyAndThrow)
{
    static const SnippetCase s_aCases[] = {
        // Not matched by the typed clause: raised again after finally.
        {L"class A {} try { try { throw \"x\"; } catch (A e) { log(\"A\"); } finally { log(\"fin\"); } }"
         L" catch (e) { log(\"outer \" + e); }",
         L"fin\nouter x\n", L""},
        // A raising finally replaces the exception.
        {L"try { try { throw \"x\"; } finally { throw \"y\"; } } catch (e) { log(e); }", L"y\n", L""},
        // A finally runs after a catch that raises, and the new exception
        // goes on.
        {L"try { try { throw \"x\"; } catch (e) { throw e + \"2\"; } finally { log(\"fin\"); } }"
         L" catch (e) { log(e); }",
         L"fin\nx2\n", L""},
        // A thrown Number is caught by an untyped clause.
        {L"try { throw 42; } catch (e) { log(e + 1); }", L"43\n", L""},
        {L"try { log(\"t\"); } catch (e) { log(\"never\"); } log(\"after\");", L"t\nafter\n", L""},
        // return inside a finally after a normal try does not end the
        // function; its value stays the result.
        {L"function g() { try { log(\"t\"); } finally { return 5; } log(\"after\"); } log(g());", L"t\nafter\n5\n",
         L""},
        // The value stays through later calls that return nothing.
        {L"function n() {} function g2() { try { } finally { return 5; } n(); } log(g2());", L"5\n", L""},
        // A return in the try survives a normal finally.
        {L"function h() { try { return 1; } finally { log(\"fin\"); } log(\"no\"); } log(h());", L"fin\n1\n", L""},
        {L"function r() { for (var i = 0; i < 5; i++) { try { if (i == 2) return i; } finally { log(i); } } }"
         L" log(r());",
         L"0\n1\n2\n2\n", L""},
        {L"throw \"plain\";", L"", L"plain"},
    };
    RunCases(s_aCases, sizeof(s_aCases) / sizeof(s_aCases[0]));
}

TEST_F(StatementTest, EveryStatementMessage)
{
    static const SnippetCase s_aCases[] = {
        {L"import \"nowhere/none\";", L"", L"nowhere/none を読み込めませんでした"},
        {L"for; log(1);", L"", L"for 文の構文エラーです"},
        {L"var o = {}; for (1 in o) {}", L"", L"for in 文の反復変数名が不正です"},
        {L"while; log(1);", L"", L"while 文の構文エラーです"},
        {L"do { log(1); } ;", L"", L"do ～ while 文の構文エラーです"},
        {L"do { log(1); } while;", L"", L"do ～ while 文の反復条件がありません"},
        {L"do { log(1); } while (false)", L"", L"do ～ while 文末のセミコロンがありません"},
        {L"if; log(1);", L"", L"if 文の条件式がありません"},
        {L"switch; log(1);", L"", L"switch 文評価式がありません"},
        {L"switch (1); log(1);", L"", L"switch 文ブロックがありません"},
        {L"function v() {} switch (1) { case v(): log(1); }", L"", L"case 値を評価できません"},
        {L"try { throw 1; } catch { log(1); }", L"", L"catch 文が不正です"},
        {L"with; log(1);", L"", L"with 文が不正です"},
        {L"synchronized (null) { log(1); }", L"", L"synchronized 文に null が指定されています"},
        {L"else log(1);", L"", L"予約語が無効です"},
        {L"extends;", L"", L"予約語が無効です"},
        {L"implements;", L"", L"予約語が無効です"},
        {L"catch (e) {}", L"", L"予約語が無効です"},
        {L"finally {}", L"", L"予約語が無効です"},
        {L"function b() { break; } b(); log(1);", L"", L"break 文が反復文の内側にありません"},
        {L"function c() { continue; } c();", L"", L"continue 文が反復文の内側にありません"},
    };
    RunCases(s_aCases, sizeof(s_aCases) / sizeof(s_aCases[0]));
}

// Definitions ---------------------------------------------------------------------------

namespace {

VNObject *NativeF(VNContext *pContext, uint32_t nData, VNObject *, VNObject **, uint32_t nArguments)
{
    return pContext->NewInteger((int64_t)nData * 100 + nArguments, 4);
}

} // namespace

TEST_F(StatementTest, Definitions)
{
    VNVirtualMachine::NativeFunction native = {&NativeF, 7};
    m_pMachine->AddNativeFunction(L"A.B.f", native);
    static const SnippetCase s_aCases[] = {
        {L"class A; class A { var x = 1; } class A; log(new A().x);", L"1\n", L""},
        {L"class A {} class A {}", L"", L"A クラスが二重定義されています"},
        {L"class A {} var a = new A(); log(a instanceof Object);", L"true\n", L""},
        // Same parameter classes replace; others overload.
        {L"class B { void f(int a) { log(\"1\"); } void f(int a) { log(\"2\"); } void f(String s) { log(\"s\"); } }"
         L" var b = new B(); b.f(1); b.f(\"x\");",
         L"2\ns\n", L""},
        // A native method of a nested class binds by its qualified name.
        {L"class A { class B { native int f(a, b); } } var b = new A.B(); log(b.f(1, 2));", L"702\n", L""},
        // Initial values go through the type's assignment.
        {L"int i = 2.7; log(i); int j = 3, k = j + 1; log(j, k);", L"3\n3|4\n", L""},
        {L"var v = \"s\"; v = 5; log(v); var w; log(w == null);", L"5\ntrue\n", L""},
        // A statement starting with a class name defines; one starting with
        // a variable is an expression.
        {L"class C {} C c; log(c == null); var x = 1; x = 2; log(x);", L"true\n2\n", L""},
        {L"class P { static int n = 4; static int twice(int a) { return a * 2; } } log(P.n, P.twice(P.n));", L"4|8\n",
         L""},
        {L"class Q { int v; Q(int a) { v = a; } } var q = new Q(9); log(q.v);", L"9\n", L""},
        {L"class D { private int h = 1; public int get() { return h; } } log(new D().get());", L"1\n", L""},
        {L"struct S { int a[4]; int b = 3; } var s = new S(); log(s.b);", L"3\n", L""},
        {L"function g(int a, b) { return a + b; } log(g(1, 2));", L"3\n", L""},
        // A real place keeps an integer wider than 32 bits as its value; an
        // integer place keeps the 64 bits of a real, narrowed to its kind.
        {L"double d = 5000000000; Number n = -4294967297; float f; f = 4294967296; log(d, n, f);",
         L"5000000000.|-4294967297.|4294967296.\n", L""},
        {L"function h(double a) { return a; } log(h(5000000000), (double) 5000000000, Number(5000000000));",
         L"5000000000.|5000000000.|5000000000.\n", L""},
        {L"long l = 1e10; Integer k = -1e10; int i = 1e10; long m; m = 4294967301.0; log(l, k, i, m, long(1e10));",
         L"10000000000|-10000000000|1410065408|4294967301|10000000000\n", L""},
        // Values within 32 bits keep their integer form.
        {L"double d = 3; long l = 2.5; log(d, l, (double) -2147483648);", L"3|2|-2147483648\n", L""},
    };
    RunCases(s_aCases, sizeof(s_aCases) / sizeof(s_aCases[0]));
}

// A member read that no call takes leaves its receiver pending; the frame
// that made it drops it, before the frame's scope (which holds the class of
// the receiver) goes.
TEST_F(StatementTest, AReceiverNoCallTookGoesWithItsFrame)
{
    EXPECT_EQ(L"1\n", RunScript(L"class A { var x = 1; } log(new A().x);"));
    EXPECT_EQ(nullptr, m_pContext->TakePendingReceiver());
    EXPECT_EQ(L"2\n", RunScript(L"class A { var x = 2; } var a = new A(); log(a.x);"));
}

TEST_F(StatementTest, EveryDefinitionMessage)
{
    static const SnippetCase s_aCases[] = {
        {L"class;", L"", L"クラス名が指定されていません"},
        {L"var N = 1; class N {}", L"", L"N はクラスではありません"},
        {L"class O; class O.;", L"", L"クラス名が指定されていません"},
        {L"class O { var m = 1; } class U; var U2 = 1;", L"", L""},
        {L"class O; class O.I {}", L"", L"クラス宣言の文末に ';' がありません"},
        {L"class O; class O.I; class O.I.J; class O; log(1);", L"1\n", L""},
        {L"class E extends 1 {}", L"", L"派生元クラスの指定が不正です"},
        // A class derived from itself, named directly or through its outer
        // class, after a chain of sound derivations.
        {L"class X extends X { } log(1);", L"", L"派生元クラスが循環しています"},
        {L"class A {} class B extends A {} class C extends B { class D extends C.D {} } log(1);", L"",
         L"派生元クラスが循環しています"},
        {L"struct S { int a; } class E extends S {}", L"", L"クラスが構造体から派生しています"},
        {L"class E implements 1 {}", L"", L"実装インターフェースの指定が不正です"},
        {L"class E", L"", L"クラス実装がありません"},
        {L"struct;", L"", L"構造体名が指定されていません"},
        {L"var N = 1; struct N {}", L"", L"N は構造体ではありません"},
        {L"struct S { int a; } struct S { int a; }", L"", L"S 構造体が二重定義されています"},
        {L"struct S extends 1 { int a; }", L"", L"派生元構造体が不正です"},
        {L"struct S", L"", L"構造体実装がありません"},
        {L"function 1 f() {}", L"", L"関数の評価型が不正です"},
        {L"function () {}", L"", L"関数の評価型が不正です"},
        {L"function int () {}", L"", L"関数名がありません"},
        {L"function f(int) {}", L"", L"引数名が指定されていません"},
        {L"function f(a b) {}", L"", L"引数が ',' で区切られていません"},
        {L"class K { K(a b) {} }", L"", L"引数が ',' で区切られていません"},
        {L"function f();", L"", L"関数の実装がありません"},
        {L"int;", L"", L"定義名が記述されていません"},
        {L"class K { var f; static void f() {} }", L"", L""},
        {L"class K { static var f; static void f() {} }", L"", L"関数名が重複しています"},
        {L"void v;", L"", L"void 変数は定義できません"},
        {L"static int x;", L"", L"static は不正な修飾です"},
        {L"struct S { int a[\"x\"]; }", L"", L"構造体メンバの配列長が不正です"},
        {L"struct S { int a[2][2]; }", L"", L"構造体メンバに多次元配列は使用できません"},
        {L"struct S { int a[2] = 1; }", L"", L"構造体メンバの初期値が記述されています"},
        {L"int a, ;", L"", L"変数定義で、',' の後に変数名がありません"},
        {L"int a b;", L"", L"変数の初期値と次の変数が ',' で区切られていません"},
        {L"int[2] a;", L"", L"配列型の記述に配列長が含まれています"},
        {L"public 1;", L"", L"アクセス修飾子が無効です"},
        {L"class M { var a; var a; }", L"", L"a は二重定義です"},
    };
    RunCases(s_aCases, sizeof(s_aCases) / sizeof(s_aCases[0]));
}

// A comment before a definition describes what it defines: its text is
// the annotation word of the variable, the prototype or the class.
TEST_F(StatementTest, CommentsBecomeAnnotationsOfDefinitions)
{
    m_bGlobal = true;
    EXPECT_EQ(L"", RunScript(L"/** first */ int a, /** second */ b, c;\n/** the class */ class K {}\n"
                             L"/** the function */ int f() { return 1; }"));
    auto TextOfWord = [](uint32_t nWord) {
        const KSystem::KString *pText = reinterpret_cast<const KSystem::KString *>((uintptr_t)nWord);
        return pText != nullptr ? Text(*pText) : std::wstring(L"<none>");
    };
    auto Annotation = [&](const wchar_t *pwszName) {
        VNObject *pValue = m_pMachine->GetMember(m_pContext, pwszName);
        uint32_t nWord = pValue != nullptr ? pValue->GetAuxiliary() : 0;
        Free(pValue);
        return TextOfWord(nWord);
    };
    EXPECT_NE(std::wstring::npos, Annotation(L"a").find(L"first"));
    EXPECT_NE(std::wstring::npos, Annotation(L"b").find(L"second"));
    EXPECT_EQ(L"<none>", Annotation(L"c"));
    VNObject *pClass = m_pMachine->GetMember(m_pContext, L"K");
    ASSERT_NE(nullptr, pClass);
    EXPECT_NE(std::wstring::npos,
              TextOfWord(static_cast<VNClass *>(pClass->Dereference())->m_nAnnotation).find(L"the class"));
    Free(pClass);
    VNObject *pFunction = m_pMachine->GetMember(m_pContext, L"f");
    VNFunctionObject *pObject =
        KSystem::TypedCast<VNFunctionObject>(pFunction != nullptr ? pFunction->Dereference() : nullptr);
    ASSERT_NE(nullptr, pObject);
    EXPECT_NE(std::wstring::npos, TextOfWord(pObject->GetPrototypeAt(0)->m_nAnnotation).find(L"the function"));
    Free(pFunction);
}

// A qualified declaration through a member that is not a class.
TEST_F(StatementTest, QualifiedPartThatIsNoClass)
{
    m_bGlobal = true;
    EXPECT_EQ(L"", RunScript(L"class O;"));
    VNObject *pClass = m_pMachine->GetMember(m_pContext, L"O");
    ASSERT_NE(nullptr, pClass);
    Free(pClass->Dereference()->DefineMember(m_pContext, L"x", m_pContext->NewInteger(1, VNInteger::kindInt64)));
    Free(pClass);
    std::wstring strException;
    EXPECT_EQ(L"", RunScript(L"class O.x;", &strException));
    EXPECT_EQ(L"x はクラス名ではありません", strException);
}

// Function<void, C, int> names the Function class of a prototype with no
// return class, "this" of class C and one int parameter "a0"; without the
// closing ">" the name stands for the plain Function class.
TEST_F(StatementTest, FunctionTypeArguments)
{
    m_bGlobal = true;
    EXPECT_EQ(L"", RunScript(L"class C {} Function<void, C, int> fn;"));
    VNObject *pVariable = m_pMachine->GetMember(m_pContext, L"fn");
    ASSERT_NE(nullptr, pVariable);
    VNPointer *pPointer = KSystem::TypedCast<VNPointer>(pVariable);
    VNFunctionClass *pClass =
        KSystem::TypedCast<VNFunctionClass>(pPointer != nullptr ? pPointer->GetDeclaredClass() : nullptr);
    ASSERT_NE(nullptr, pClass);
    VNFunctionPrototype *pPrototype = pClass->GetPrototype();
    ASSERT_NE(nullptr, pPrototype);
    EXPECT_EQ(nullptr, pPrototype->m_pReturnClass);
    EXPECT_EQ(L"C", Text(pPrototype->m_pOwnerClass->GetName()));
    ASSERT_EQ(1u, pPrototype->GetArgumentCount());
    EXPECT_EQ(L"int", Text(pPrototype->GetArgumentClass(0)->GetName()));
    EXPECT_EQ(std::wstring(L"a0"), pPrototype->GetArgumentName(0));
    Free(pVariable);
    KSystem::KParserErrorLogger errors;
    VNScript script;
    ASSERT_EQ(0, script.ParseText(m_pContext, L"Function<void, C, int x", &errors));
    VNCodeStream stream(&script);
    m_pContext->PushFrame(nullptr, m_pMachine->AddRef(), 0, true, nullptr);
    EXPECT_EQ(Find(L"Function"), m_pContext->ParseTypeSpec(stream));
    EXPECT_EQ(1u, stream.GetCursor());
    m_pContext->PopFrame();
    m_pContext->ForgetPlacesIn(&script);
}

// Calls -------------------------------------------------------------------------------------

TEST_F(StatementTest, CallsBindArgumentsAndConvertResults)
{
    static const SnippetCase s_aCases[] = {
        // The first acceptable overload wins, an untyped one before a typed
        // one.
        {L"class K { void f(a) { log(\"any\"); } void f(int a) { log(\"int\"); } } new K().f(1);", L"any\n", L""},
        // An override keeps its place; the base class's own call stays its.
        {L"class P { void f(int a) { log(\"P\"); } } class Q extends P { void f(int a) { log(\"Q\"); } }"
         L" new Q().f(1); new P().f(1);",
         L"Q\nP\n", L""},
        {L"function d(a, b = 2) { log(a + b); } d(1); d(1, 5);", L"3\n6\n", L""},
        {L"function v(a, ...) { log(\"v\" + a); } v(1); v(1, 2, 3);", L"v1\nv1\n", L""},
        {L"function d(a, b = 2) {} d(1, 2, 3);", L"", L"関数の呼び出しで引数がプロトタイプに一致しません"},
        // Typed parameters get copies; untyped ones share the argument.
        {L"function t(int a) { a = 9; } var x = 1; t(x); log(x);", L"1\n", L""},
        {L"class M { const void g() { log(\"g\"); } void h() { log(\"h\"); } } const M m = new M(); m.g(); m.h();",
         L"g\n", L"const ポインタから非 const な関数を呼び出しています"},
        {L"int r() { return \"s\"; } r();", L"", L"String から int へキャストできません"},
        {L"Number r() { return 2.5; } log(r());", L"2.5\n", L""},
        {L"function f(int a) {} f();", L"", L"関数の呼び出しで引数がプロトタイプに一致しません"},
    };
    RunCases(s_aCases, sizeof(s_aCases) / sizeof(s_aCases[0]));
    // A missing method with the out flag: no exception.
    VNObject *pObject = Eval(L"new Object()");
    bool bFound = true;
    EXPECT_EQ(nullptr,
              m_pContext->CallMethodByName(pObject, pObject->Dereference()->GetClass(), L"zz", nullptr, 0, 0, &bFound));
    EXPECT_FALSE(bFound);
    EXPECT_EQ(L"", TakePending());
    EXPECT_EQ(nullptr, m_pContext->CallMethodChecked(pObject, L"zz", nullptr, 0, 0));
    EXPECT_EQ(L"zz メソッドが見つかりません", TakePending());
    Free(pObject);
}

// A number that a typed variable holds leaves it as a value: the untyped
// variable, parameter, element or member it goes to keeps what it was
// given, while the variable's own updates stay in place and objects stay
// shared.
TEST_F(StatementTest, NumbersLeaveTypedVariablesAsCopies)
{
    static const SnippetCase s_aCases[] = {
        {L"var a = []; for (int i = 0; i < 3; i++) a.push(i); log(a);", L"[0,1,2]\n", L""},
        {L"var a = []; int i = 0; while (i < 3) { a.add(i); a.unshift(i); i++; } log(a);", L"[2,1,0,0,1,2]\n", L""},
        {L"var a = []; int i = 5; a.push(i); i = 7; log(a);", L"[5]\n", L""},
        {L"int x = 5; var y = x; x = 7; log(y);", L"5\n", L""},
        {L"int x = 5; var y = x; y++; log(x, y);", L"5|6\n", L""},
        {L"int i = 5; var y = i; i += 2; log(y, i);", L"5|7\n", L""},
        {L"double d = 1.5; boolean b = true; var e = d; var c = b; d = 2.5; b = false; log(e, c);", L"1.5|true\n", L""},
        // The copy keeps the integer form: the division stays an integer
        // one.
        {L"int w = 3; var q = w; log(q / 2);", L"1\n", L""},
        {L"int x = 1; Object y = x; x = 7; log(y);", L"1\n", L""},
        // An untyped variable takes what the assigned variable holds, not
        // the variable: it does not follow the variable's later assignments.
        {L"var x = 5; var y = x; var z = y; y = 9; log(x, y, z);", L"5|9|5\n", L""},
        {L"String s = \"a\"; var y = s; s = \"b\"; log(y);", L"a\n", L""},
        // Arguments: the untyped parameter gets its own number.
        {L"function f(v) { v++; log(v); } int i = 5; f(i); log(i);", L"6\n5\n", L""},
        {L"var keep = []; function f(v) { keep.push(v); } for (int i = 0; i < 3; i++) f(i); log(keep);", L"[0,1,2]\n",
         L""},
        {L"class K { var m; K(v) { m = v; } } int i = 1; var k = new K(i); i = 2; log(k.m);", L"1\n", L""},
        {L"int x = 1; function h() { return x; } var y = h(); x = 2; log(y);", L"1\n", L""},
        // Elements and members, stored and written as literals.
        {L"var a = []; int i = 4; a[0] = i; i++; log(a, i);", L"[4]|5\n", L""},
        {L"int i = 4; var a = [i, i]; i++; log(a);", L"[4,4]\n", L""},
        {L"var o = {}; int i = 4; o.p = i; i++; var h = {q: i}; i++; log(o.p, h.q, i);", L"4|5|6\n", L""},
        {L"var a = [0, 0]; int i = 4; a[1] = i; ++i; log(a);", L"[0,4]\n", L""},
        // The variable's own updates stay in place.
        {L"int i = 1; i++; i += 2; ++i; log(i); var o = i++; log(o, i);", L"5\n5|6\n", L""},
        // An untyped variable's number is copied by the same rule: what took
        // it keeps its value when the variable is stepped or assigned.
        {L"var x = 5; var y = x; x++; log(y, x); ++y; --x; log(y, x); x = 7; log(y);", L"5|6\n6|5\n6\n", L""},
        {L"var x = 5; var a = [x]; var h = {m: x}; var b = []; b.push(x); b[1] = x; x++; log(a, h.m, b, x);",
         L"[5]|5|[5,5]|6\n", L""},
        {L"var x = 1; var o = {m: x}; o.m++; function f(v) { v--; } f(x); log(x, o.m);", L"1|2\n", L""},
        // Objects stay shared.
        {L"var b = [1]; var c = b; c.push(2); log(b);", L"[1,2]\n", L""},
        {L"var p = {n: 1}; function g(o) { o.n++; } g(p); log(p.n);", L"2\n", L""},
    };
    RunCases(s_aCases, sizeof(s_aCases) / sizeof(s_aCases[0]));
}

TEST_F(StatementTest, LoopBodiesStepsAndCallsKeepTheirValues)
{
    static const SnippetCase s_aCases[] = {
        // Each run of a body has a scope of its own: functions made in it
        // keep their run's variables, and a name defined in one run is not
        // there at the start of the next.
        {L"var fs = []; for (var i = 0; i < 3; i++) { var t = i * 2; fs.push(function() { return t; }); }"
         L" log(fs[0](), fs[1](), fs[2]());",
         L"0|2|4\n", L""},
        {L"var n = 0; while (n < 3) { n++; if (n == 2) log(m); var m = n; }", L"", L"未定義シンボル 'm'"},
        {L"var k = 0; do { k++; } while (k < 3); var j; for (j = 0; j < 4; j++) {} log(k, j);", L"3|4\n", L""},
        // A postfix step gives the old value wherever the value is used; a
        // statement or update part that ends with it only steps.
        {L"var i = 1; var x = 0; x = i++; log(x, i); i++; log(i); log(i++, i); int q = 7; q--; log(q);",
         L"1|2\n3\n3|4\n6\n", L""},
        {L"int a = 5; int b = a++ + 1; a++ ; log(a, b); var c = [a++]; log(c, a);", L"7|6\n[7]|8\n", L""},
        // Arguments computed by expressions, missing and many.
        {L"function f(v) { v++; return v; } var a = 1; log(f(a + 1), a, f(a) + f(a));", L"3|1|4\n", L""},
        {L"function g(a, b, c, d, e, f, h, i, j, k) { return a + b + c + d + e + f + h + i + j + k; }"
         L" log(g(1, 2, 3, 4, 5, 6, 7, 8, 9, 10));",
         L"55\n", L""},
        {L"function h(x) { return x; } log(h(null)); h();", L"<none>\n",
         L"関数の呼び出しで引数がプロトタイプに一致しません"},
        {L"function r(n) { return n < 1 ? 0 : 1 + r(n - 1); } log(r(200));", L"200\n", L""},
    };
    RunCases(s_aCases, sizeof(s_aCases) / sizeof(s_aCases[0]));
}

TEST_F(StatementTest, FunctionValues)
{
    static const SnippetCase s_aCases[] = {
        // A function expression keeps the scope it was made in.
        {L"function mk() { var n = 0; return function() { n++; return n; }; } var c = mk(); var d = mk();"
         L" c(); c(); d(); log(c(), d());",
         L"3|2\n", L""},
        {L"var sq = function(x) { return x * x; }; log(sq(7));", L"49\n", L""},
        // "new" builds from a deep copy of the "prototype" member; a result
        // replaces the object.
        {L"function P(x) { this.x = x; } P.prototype.y = 7; var p = new P(5); var q = new P(6);"
         L" q.y = 1; log(p.x, p.y, q.x, q.y);",
         L"5|7|6|1\n", L""},
        {L"function R() { return {z: 1}; } var r = new R(); log(r.z);", L"1\n", L""},
        {L"var f = function(a; { };", L"", L"引数が ',' で区切られていません"},
        {L"var f = function;", L"", L"関数に引数がありません"},
        {L"var f = function(a);", L"", L"関数の実装がありません"},
    };
    RunCases(s_aCases, sizeof(s_aCases) / sizeof(s_aCases[0]));
}

TEST_F(StatementTest, SmallPrograms)
{
    static const SnippetCase s_aCases[] = {
        {L"function fib(n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); } log(fib(15));", L"610\n", L""},
        {L"int fact(int n) { return n <= 1 ? 1 : n * fact(n - 1); } log(fact(10));", L"3628800\n", L""},
        {L"function even(n) { if (n == 0) return true; return odd(n - 1); }"
         L" function odd(n) { if (n == 0) return false; return even(n - 1); } log(even(10), odd(7));",
         L"true|true\n", L""},
        {L"function g(x) { if (x < 0) log(\"neg\"); else if (x == 0) log(\"zero\"); else log(\"pos\"); }"
         L" g(-1); g(0); g(1);",
         L"neg\nzero\npos\n", L""},
        {L"var s = \"\"; for (var i = 0; i < 4; i++) s = s + i; log(s, s.length());", L"0123|4\n", L""},
        {L"var a = [3, 1, 2]; var t = 0; for (var i = 0; i < a.length(); i++) t += a[i]; a.push(4); log(t, "
         L"a.length());",
         L"6|4\n", L""},
        {L"var h = new HashMap(); h.put(\"a\", 1); h.put(\"b\", 2); log(h.get(\"b\"));", L"2\n", L""},
        {L"class A { var n; A(int v) { n = v; } int get() { return n; } }"
         L" class B extends A { B() { super(5); } int get() { return super.get() * 2; } } log(new B().get());",
         L"10\n", L""},
        {L"class S { static var count = 0; S() { S.count++; } } new S(); new S(); log(S.count);", L"2\n", L""},
        {L"function apply(f, v) { return f(v); } log(apply(function(x) { return x + 1; }, 1));", L"2\n", L""},
        {L"long x = 9223372036854775807; x++; log(x);", L"-9223372036854775808\n", L""},
    };
    RunCases(s_aCases, sizeof(s_aCases) / sizeof(s_aCases[0]));
}

// Threads and recursion ---------------------------------------------------------------------

TEST_F(StatementTest, SynchronizedMethodKeepsCounterExactOnTwoThreads)
{
    // Defined in the machine's namespace, so that other contexts find them.
    m_bGlobal = true;
    EXPECT_EQ(L"", RunScript(L"class Counter { var n = 0; synchronized void add() { n = n + 1; } }"
                             L" var counter = new Counter();"
                             L" function work() { for (var i = 0; i < 10000; i++) counter.add(); }"));
    // Each thread runs the function in a context of its own.
    std::wstring astrErrors[2];
    auto Work = [&](int nIndex) {
        VNContext context(m_pMachine);
        astrErrors[nIndex] = RunIn(&context, L"work();");
    };
    std::thread first(Work, 0), second(Work, 1);
    first.join();
    second.join();
    EXPECT_EQ(L"", astrErrors[0]);
    EXPECT_EQ(L"", astrErrors[1]);
    EXPECT_EQ(L"20000\n", RunScript(L"log(counter.n);"));
}

namespace {

VNObject *ThreadId(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return pContext->NewInteger((int64_t)::GetCurrentThreadId(), VNInteger::kindInt64);
}

} // namespace

// The thread calls the script's own run on the new thread.
TEST_F(StatementTest, ScriptSubclassOfThreadRunsItsOwnRun)
{
    m_bGlobal = true;
    KSystem::KParserErrorTracer tracer;
    m_pMachine->DefineNativeFunction(m_pContext, &tracer, L"threadId", L"long", L"", &ThreadId);
    EXPECT_EQ(L"run true\njoined\n",
              RunScript(L"var main = threadId(); class T extends Thread { void run() { log(\"run \" +"
                        L" (threadId() != main)); } } var t = new T(); t.start(); t.join(); log(\"joined\");"));
    // Endless recursion on the script thread ends as an exception there.
    EXPECT_EQ(L"deep 再帰呼び出しが深すぎます\n",
              RunScript(L"function deep() { deep(); } class D extends Thread { void run() { try { deep(); }"
                        L" catch (e) { log(\"deep \" + e); } } } var d = new D(); d.start(); d.join();"));
}

TEST_F(StatementTest, EndlessRecursionRaisesCatchableException)
{
    std::wstring strException;
    EXPECT_EQ(L"", RunScript(L"function f() { f(); } f(); log(\"not reached\");", &strException));
    EXPECT_EQ(L"再帰呼び出しが深すぎます", strException);
    EXPECT_EQ(L"caught 再帰呼び出しが深すぎます\nafter\n",
              RunScript(L"function g(n) { return g(n + 1); } try { g(0); } catch (e) { log(\"caught \" + e); }"
                        L" log(\"after\");"));
    // Statements nested deeper than the stack allows stop the same way.
    std::wstring strNested;
    for (int i = 0; i < 100000; i++)
        strNested += L"if (true) ";
    strNested += L"log(2);";
    EXPECT_EQ(L"", RunScript(strNested.c_str(), &strException));
    EXPECT_EQ(L"再帰呼び出しが深すぎます", strException);
    std::wstring strBlocks = L"for (;;) ";
    for (int i = 0; i < 100000; i++)
        strBlocks += L"{ while (true) ";
    strBlocks += L"break;";
    for (int i = 0; i < 100000; i++)
        strBlocks += L" }";
    EXPECT_EQ(L"", RunScript(strBlocks.c_str(), &strException));
    EXPECT_EQ(L"再帰呼び出しが深すぎます", strException);
    // The context goes on as before.
    EXPECT_EQ(L"1\n", RunScript(L"log(1);"));
}

} // namespace VelnorTest

namespace VelnorTest {

namespace {

void AppendDump(const char *pszText, void *pContext)
{
    static_cast<std::string *>(pContext)->append(pszText);
}

// Parses and runs the text with the machine's namespace as scope; the
// pending message, cleared.  The script is deleted after the machine.
std::wstring RunGlobal(VNVirtualMachine *pMachine, VNContext *pContext, VNScript *pScript, const wchar_t *pwszText)
{
    KSystem::KParserErrorLogger errors;
    if (pScript->ParseText(pContext, pwszText, &errors) != 0)
        return L"<parse error>";
    pContext->PushFrame(nullptr, pMachine->AddRef(), 0, true, nullptr);
    VNCodeStream stream(pScript);
    pContext->ExecuteStatements(stream, nullptr);
    pContext->PopFrame();
    VNObject *pException = pContext->TakeException();
    std::wstring strMessage = pException != nullptr ? TextOf(pException->Dereference()) : std::wstring();
    pContext->ReleaseObject(pException);
    pContext->ForgetPlacesIn(pScript);
    return strMessage;
}

} // namespace

// The recursion ends as a script exception, and everything the scripts
// made is given back once the machine is cleared.
TEST(VelnorStatementHeapTest, DeepRecursionAndDefinitionsGiveEveryBlockBack)
{
    NSLHEAP heap = nslHeapCreate(0, 0, 0, nullptr);
    ASSERT_NE(nullptr, heap);
    NSLHEAP previous = nslHeapReplaceGlobalHeap(heap);
    {
        VNVirtualMachine *pMachine = new VNVirtualMachine();
        pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
        VNContext *pContext = new VNContext(pMachine);
        VNScript *apScripts[2] = {new VNScript(), new VNScript()};
        EXPECT_EQ(L"再帰呼び出しが深すぎます",
                  RunGlobal(pMachine, pContext, apScripts[0], L"function f() { f(); } f();"));
        EXPECT_EQ(L"", RunGlobal(pMachine, pContext, apScripts[1],
                                 L"class A { var n = 1; int get() { return n; } } class B extends A { B() { n = 2; } }"
                                 L" var b = new B(); var s = 0; for (var i = 0; i < 10; i++) { s += b.get(); }"
                                 L" try { throw \"x\"; } catch (e) { s = s + e; } finally { s = s + 1; }"
                                 L" struct S { int a[2]; } var t = new S();"
                                 // Functions defined in a call's scope or a
                                 // loop body, and a closure that keeps its
                                 // scope while it is held.
                                 L" function outer(n) { function inner() { return n; } function twice() {"
                                 L" return inner() * 2; } return twice(); } for (var i = 0; i < 5; i++) {"
                                 L" function each() { return i; } s += outer(i) + each(); }"
                                 L" function mk() { var c = 0; return function() { c++; return c; }; }"
                                 L" var st = mk(); st(); if (st() != 2) throw \"closure\";"));
        delete pContext;
        pMachine->ClearClasses();
        VNObject::Release(pMachine);
        for (VNScript *pScript : apScripts)
            delete pScript;
    }
    nslHeapReplaceGlobalHeap(previous);
    std::string strDump;
    NSLDebugOutputHook pfnPrevious = nslSetDebugOutputHook(AppendDump, &strDump);
    nslHeapDump(heap, 20);
    nslSetDebugOutputHook(pfnPrevious, nullptr);
    EXPECT_EQ("", strDump) << "blocks left on the heap";
    nslHeapDestroy(heap);
}

// Functions that a script run through ExecuteScript defines go with its
// scope.
TEST(VelnorStatementHeapTest, ExecuteScriptGivesItsFunctionsBack)
{
    NSLHEAP heap = nslHeapCreate(0, 0, 0, nullptr);
    ASSERT_NE(nullptr, heap);
    NSLHEAP previous = nslHeapReplaceGlobalHeap(heap);
    {
        VNVirtualMachine *pMachine = new VNVirtualMachine();
        pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
        VNContext *pContext = new VNContext(pMachine);
        VNScript *pScript = new VNScript();
        EXPECT_EQ(
            0, pScript->ParseText(pContext, L"function f() { return 1; } function g() { return f(); } g();", nullptr));
        VNCodeStream stream(pScript);
        pContext->ExecuteScript(stream, nullptr);
        EXPECT_FALSE(pContext->HasException());
        delete pContext;
        pMachine->ClearClasses();
        VNObject::Release(pMachine);
        delete pScript;
    }
    nslHeapReplaceGlobalHeap(previous);
    std::string strDump;
    NSLDebugOutputHook pfnPrevious = nslSetDebugOutputHook(AppendDump, &strDump);
    nslHeapDump(heap, 20);
    nslSetDebugOutputHook(pfnPrevious, nullptr);
    EXPECT_EQ("", strDump) << "blocks left on the heap";
    nslHeapDestroy(heap);
}

TEST_F(StatementTest, EndlessLoopStopsWhenAbortedFromAnotherThread)
{
    VNContext context(m_pMachine);
    std::atomic<bool> bDone(false);
    std::wstring strException;
    std::thread runner([&] {
        strException = RunIn(&context, L"var n = 0; while (true) { n++; }");
        bDone = true;
    });
    ::Sleep(50);
    EXPECT_FALSE(bDone.load());
    context.Abort();
    // A generous bound: the loop looks at the state before every statement.
    for (const ULONGLONG nDeadline = ::GetTickCount64() + 60000; !bDone.load() && ::GetTickCount64() < nDeadline;)
        ::Sleep(10);
    EXPECT_TRUE(bDone.load());
    runner.join();
    EXPECT_EQ(L"", strException);
}

} // namespace VelnorTest
