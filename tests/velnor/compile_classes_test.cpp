// Compiling a machine's script functions into Kovara2 modules: the symbol
// names, what is skipped and what declined, errors against warnings, the
// module loaded (or not) and the entry addresses given, runs compiled to x86
// code, later runs, the module records that keep what the code names, the
// detachment of the modules when the machine is cleared, and what faults and
// host exceptions leave behind in compiled and interpreted calls and in the
// expression evaluator.
#include "script_fixture.h"
#include "snippet_fixture.h"

#include "base/nsl_debug_output.h"
#include "base/nsl_heap.h"
#include "common/kovara/ksys_parser_error.h"
#include "common/qvxxs/nxs_context_shell.h"
#include "common/qvxxs/nxs_module_maker.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "velnor/bridge/vn_bridge_natives.h"
#include "velnor/system/vn_array.h"
#include "velnor/vn_compiled_module.h"
#include "velnor/vn_expression_evaluator.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace VelnorTest {
namespace {

class CompileClassesTest : public SnippetFixture
{
protected:
    void SetUp() override
    {
        SnippetFixture::SetUp();
        m_bGlobal = true;
        m_pVM = new NXSKovara2::StandardVM();
        m_pMachine->AttachExecutionVM(m_pVM);
    }
    void TearDown() override
    {
        // The context's machine thread goes with it, the modules with the
        // machine's clearing; the Kovara2 machine is the application's.
        SnippetFixture::TearDown();
        delete m_pVM;
    }

    int CompileAll(bool bNative = false, bool bOption = false)
    {
        m_logger.ClearAll();
        return m_pMachine->CompileClasses(bOption, bNative, &m_logger);
    }

    // The function object of a global name or of "Class.name" (a method or
    // a static member), not counted (the machine or the class keeps it).
    VNFunctionObject *Function(const wchar_t *pwszPath)
    {
        std::wstring path(pwszPath);
        const size_t nDot = path.find(L'.');
        VNObject *pFound = nullptr;
        if (nDot == std::wstring::npos)
            pFound = m_pMachine->GetMember(m_pContext, pwszPath);
        else
        {
            VNObject *pOwner = m_pMachine->GetMember(m_pContext, path.substr(0, nDot).c_str());
            VNClass *pClass = KSystem::TypedCast<VNClass>(pOwner);
            const std::wstring name = path.substr(nDot + 1);
            if (pClass != nullptr)
            {
                pFound = pClass->FindMethod(name.c_str());
                if (pFound == nullptr)
                    pFound = pClass->GetMember(m_pContext, name.c_str());
            }
            Free(pOwner);
        }
        VNFunctionObject *pFunction =
            KSystem::TypedCast<VNFunctionObject>(pFound != nullptr ? pFound->Dereference() : nullptr);
        Free(pFound);
        return pFunction;
    }
    VNFunctionPrototype *Prototype(const wchar_t *pwszPath, uint32_t nIndex = 0)
    {
        VNFunctionObject *pFunction = Function(pwszPath);
        EXPECT_NE(nullptr, pFunction) << std::wstring(pwszPath);
        return pFunction != nullptr ? pFunction->GetPrototypeAt(nIndex) : nullptr;
    }
    static bool HasEntry(const VNFunctionPrototype *pPrototype)
    {
        return pPrototype != nullptr && pPrototype->m_nEntryAddress != ~0ull;
    }
    // Every function record of every module of the machine, sorted.
    std::vector<std::wstring> Symbols()
    {
        std::vector<std::wstring> symbols;
        for (uint32_t i = 0; i < m_pMachine->GetModuleCount(); i++)
        {
            const NXSKovara2::FunctionTable &table = m_pMachine->GetModuleAt(i)->GetMaker()->GetFunctions();
            for (uint32_t k = 0; k < table.GetLength(); k++)
                symbols.push_back(Text(table.GetAt(k)->name));
        }
        std::sort(symbols.begin(), symbols.end());
        return symbols;
    }
    // The symbol the latest run gave the prototype, or "".
    std::wstring SymbolOf(const VNFunctionPrototype *pPrototype)
    {
        const int nIndex = m_pMachine->FindCompiledPrototype(pPrototype);
        return nIndex >= 0 ? Text(m_pMachine->GetCompiledPrototypeAt((uint32_t)nIndex)->m_strSymbol) : L"";
    }
    static std::wstring Text(const KSystem::KString &text)
    {
        return std::wstring(text.GetBuffer() != nullptr ? text.GetBuffer() : L"", text.GetLength());
    }
    std::vector<std::wstring> Warnings()
    {
        std::vector<std::wstring> texts;
        for (uint32_t i = 0; i < m_logger.GetWarningCount(); i++)
            texts.push_back(Text(m_logger.GetWarningAt(i)->strMessage));
        return texts;
    }
    std::vector<std::wstring> Errors()
    {
        std::vector<std::wstring> texts;
        for (uint32_t i = 0; i < m_logger.GetErrorCount(); i++)
            texts.push_back(Text(m_logger.GetErrorAt(i)->strMessage));
        return texts;
    }
    // The prototype called with this (borrowed) and integer arguments; the
    // result's text ("null" for none), or "!" and the message of the
    // exception it left.
    std::wstring Run(VNFunctionPrototype *pPrototype, VNObject *pThis = nullptr, std::vector<int> arguments = {})
    {
        if (pPrototype == nullptr)
            return L"no prototype";
        std::vector<VNObject *> values;
        for (int n : arguments)
            values.push_back(Eval(std::to_wstring(n).c_str()));
        VNObject *pResult =
            m_pContext->CallPrototype(pPrototype, pThis, values.data(), static_cast<uint32_t>(values.size()), 0);
        for (VNObject *pValue : values)
            Free(pValue);
        std::wstring text = m_pContext->HasException() ? L"!" + TakePending()
                            : pResult == nullptr       ? L"null"
                                                       : TextOf(pResult);
        Free(pResult);
        return text;
    }
    // A new instance of the class by its constructor without arguments.
    VNObject *New(const wchar_t *pwszClass) { return Eval((std::wstring(L"new ") + pwszClass + L"()").c_str()); }

    NXSKovara2::StandardVM *m_pVM = nullptr;
    KSystem::KParserErrorLogger m_logger;
};

// Without a Kovara2 machine nothing is compiled and the run fails.
TEST_F(CompileClassesTest, WithoutExecutionVMReturnsOne)
{
    RunScript(L"int f() { return 1; }");
    m_pMachine->AttachExecutionVM(nullptr);
    EXPECT_EQ(1, CompileAll());
    EXPECT_FALSE(HasEntry(Prototype(L"f")));
    EXPECT_FALSE(Prototype(L"f")->m_bCompileAttempted);
    EXPECT_EQ(0u, m_pMachine->GetModuleCount());
    m_pMachine->AttachExecutionVM(m_pVM);
}

// An empty body compiles and returns null; each compiled prototype gets the
// address of its symbol in the module loaded into the execution VM.
TEST_F(CompileClassesTest, CompiledFunctionsGetEntriesAndRun)
{
    RunScript(L"function empty() {} int twice(int n) { return n * 2; }"
              L" class A { int k; A() { k = 5; } int get(int d) { return k + d; } }");
    EXPECT_EQ(0, CompileAll());
    EXPECT_EQ(std::vector<std::wstring>{}, Errors());
    ASSERT_EQ(1u, m_pMachine->GetModuleCount());
    NXSKovara2::ExecutableModuleMaker *pMaker = m_pMachine->GetModuleAt(0)->GetMaker();
    EXPECT_GE(m_pVM->FindModuleIndex(pMaker), 0);
    for (const wchar_t *pwszName : {L"empty", L"twice", L"A.get"})
    {
        VNFunctionPrototype *pPrototype = Prototype(pwszName);
        ASSERT_TRUE(HasEntry(pPrototype)) << std::wstring(pwszName);
        EXPECT_TRUE(pPrototype->m_bCompileAttempted);
        const NXSKovara2::Address entry = m_pVM->FindFunction(SymbolOf(pPrototype).c_str(), nullptr);
        EXPECT_EQ((uint64_t)entry.nHandle << 32 | entry.nOffset, pPrototype->m_nEntryAddress);
    }
    EXPECT_EQ(L"null", Run(Prototype(L"empty")));
    EXPECT_EQ(L"42", Run(Prototype(L"twice"), nullptr, {21}));
    VNObject *pA = New(L"A");
    EXPECT_EQ(L"7", Run(Prototype(L"A.get"), pA, {2}));
    Free(pA);
}

// Symbols: the owning class's full name and the function's name, free
// names by appended numbers, "function" for functions without a name.
TEST_F(CompileClassesTest, SymbolNames)
{
    RunScript(L"class A { int f(int a) { return 1; } int f(String s) { return 2; } int f(int a, int b) { return 3; }"
              L" int run() { return 4; } class In { int g() { return 5; } } }"
              L" class B { int run() { return 6; } }"
              L" var u = function() { return 7; }; var v = function(a) { return 8; };");
    EXPECT_EQ(0, CompileAll());
    EXPECT_EQ(L"A.f", SymbolOf(Prototype(L"A.f", 0)));
    EXPECT_EQ(L"A.f0", SymbolOf(Prototype(L"A.f", 1)));
    EXPECT_EQ(L"A.f1", SymbolOf(Prototype(L"A.f", 2)));
    EXPECT_EQ(L"A.run", SymbolOf(Prototype(L"A.run")));
    EXPECT_EQ(L"B.run", SymbolOf(Prototype(L"B.run")));
    std::vector<std::wstring> symbols = Symbols();
    EXPECT_NE(symbols.end(), std::find(symbols.begin(), symbols.end(), L"A.In.g"));
    EXPECT_NE(symbols.end(), std::find(symbols.begin(), symbols.end(), L"function"));
    EXPECT_NE(symbols.end(), std::find(symbols.begin(), symbols.end(), L"function0"));
    EXPECT_EQ(L"7", Run(Prototype(L"u")));
    EXPECT_EQ(L"8", Run(Prototype(L"v"), nullptr, {1}));
    EXPECT_EQ(L"2", Run(Prototype(L"A.f", 1)));
}

// Declined bodies (try) lose their record, log nothing and run interpreted;
// natives and prototypes that already have an entry address are skipped.
TEST_F(CompileClassesTest, DeclinedAndSkippedFunctions)
{
    RunScript(L"int guarded() { try { return 1; } catch (e) { return 2; } } int plain() { return 3; }"
              L" int given() { return 4; }");
    VNFunctionPrototype *pGiven = Prototype(L"given");
    pGiven->m_nEntryAddress = 0x0100000012345678ull;
    EXPECT_EQ(0, CompileAll());
    EXPECT_EQ(std::vector<std::wstring>{}, Warnings());
    EXPECT_EQ(std::vector<std::wstring>{}, Errors());
    EXPECT_EQ((std::vector<std::wstring>{L"plain"}), Symbols());
    EXPECT_FALSE(HasEntry(Prototype(L"guarded")));
    EXPECT_TRUE(Prototype(L"guarded")->m_bCompileAttempted);
    EXPECT_EQ(L"1", Run(Prototype(L"guarded")));
    EXPECT_FALSE(pGiven->m_bCompileAttempted);
    EXPECT_EQ(0x0100000012345678ull, pGiven->m_nEntryAddress);
    pGiven->m_nEntryAddress = ~0ull;
    // The machine's native "log" was never tried.
    EXPECT_FALSE(Prototype(L"log")->m_bCompileAttempted);
}

// A function with a compile error stays interpreted with its message as a
// warning; the module is loaded and the other function runs compiled.
TEST_F(CompileClassesTest, FailingFunctionBecomesAWarning)
{
    RunScript(L"class C { int bad() { break; return 1; } int good() { return 2; } }");
    EXPECT_EQ(0, CompileAll());
    EXPECT_EQ(std::vector<std::wstring>{}, Errors());
    EXPECT_EQ((std::vector<std::wstring>{L"break 文に対応する反復文がありません"}), Warnings());
    EXPECT_EQ(1u, m_pMachine->GetModuleCount());
    EXPECT_FALSE(HasEntry(Prototype(L"C.bad")));
    ASSERT_TRUE(HasEntry(Prototype(L"C.good")));
    VNObject *pC = New(L"C");
    EXPECT_EQ(L"2", Run(Prototype(L"C.good"), pC));
    Free(pC);
    EXPECT_EQ((std::vector<std::wstring>{L"C.good"}), Symbols());
}

// A run in which nothing compiles loads no module; functions defined later
// are compiled by the next run, the ones already tried are not again.
TEST_F(CompileClassesTest, LaterRunsCompileWhatIsNew)
{
    RunScript(L"int first() { try { } catch (e) { } return 1; }");
    EXPECT_EQ(0, CompileAll());
    EXPECT_EQ(0u, m_pMachine->GetModuleCount());
    EXPECT_EQ(0u, m_pMachine->GetCompiledPrototypeCount());
    RunScript(L"int second() { return 2; }");
    EXPECT_EQ(0, CompileAll());
    ASSERT_EQ(1u, m_pMachine->GetModuleCount());
    EXPECT_TRUE(HasEntry(Prototype(L"second")));
    RunScript(L"int third() { return 3; }");
    EXPECT_EQ(0, CompileAll());
    ASSERT_EQ(2u, m_pMachine->GetModuleCount());
    EXPECT_EQ(1u, m_pMachine->GetCompiledPrototypeCount());
    EXPECT_EQ(L"third", SymbolOf(Prototype(L"third")));
    EXPECT_EQ(L"2", Run(Prototype(L"second")));
    EXPECT_EQ(L"3", Run(Prototype(L"third")));
    EXPECT_FALSE(HasEntry(Prototype(L"first")));
}

// With the native-code flag the module is compiled to x86 code before the
// entry addresses are given, and the functions run so.
TEST_F(CompileClassesTest, NativeCodeRuns)
{
    RunScript(L"int sum(int n) { int s = 0; for (int i = 1; i <= n; i++) s += i; return s; }"
              L" double half(double x) { return x / 2; }");
    EXPECT_EQ(0, CompileAll(true));
    ASSERT_EQ(1u, m_pMachine->GetModuleCount());
    EXPECT_TRUE(HasEntry(Prototype(L"sum")));
    EXPECT_EQ(L"5050", Run(Prototype(L"sum"), nullptr, {100}));
    EXPECT_EQ(L"3.5", Run(Prototype(L"half"), nullptr, {7}));
}

// The option flag asks the compiler for unchecked structure access: the
// structure pointer is not bound at run time.
TEST_F(CompileClassesTest, OptionFlagLeavesStructuresUnchecked)
{
    // The element is bound where it is used as a pointer, not where only a
    // number field of it is reached.
    RunScript(L"struct PS { int a; int b; } int checked(PS p) { PS e = p[2]; return e.b; }");
    EXPECT_EQ(0, CompileAll());
    RunScript(L"int unchecked(PS p) { PS e = p[2]; return e.b; }");
    EXPECT_EQ(0, CompileAll(false, true));
    ASSERT_EQ(2u, m_pMachine->GetModuleCount());
    EXPECT_GE(m_pMachine->GetModuleAt(0)->GetMaker()->GetNativeNames().Find(L"__nvn_bound_pointer", 19), 0);
    EXPECT_LT(m_pMachine->GetModuleAt(1)->GetMaker()->GetNativeNames().Find(L"__nvn_bound_pointer", 19), 0);
    VNObject *pArgument = Eval(L"(function() { var s = new PS(3); s[2].b = 21; return s; })()");
    const wchar_t *apwszNames[] = {L"checked", L"unchecked"};
    for (const wchar_t *pwszName : apwszNames)
    {
        VNFunctionPrototype *pPrototype = Prototype(pwszName);
        ASSERT_TRUE(HasEntry(pPrototype)) << std::wstring(pwszName);
        VNObject *pResult = m_pContext->CallPrototype(pPrototype, nullptr, &pArgument, 1, 0);
        EXPECT_EQ(L"21", TextOf(pResult)) << std::wstring(pwszName);
        Free(pResult);
    }
    Free(pArgument);
}

// A class reachable from itself through a static member is walked once.
TEST_F(CompileClassesTest, ClassHoldingItselfIsWalkedOnce)
{
    RunScript(L"class S { static var self; int f() { return 1; } } S.self = S;");
    EXPECT_EQ(0, CompileAll());
    EXPECT_EQ((std::vector<std::wstring>{L"S.f"}), Symbols());
}

// Compiled call sites name prototypes and classes by address.  A replaced
// prototype that compiled code names is retired, linked to its replacement:
// a compiled call runs the replacement, as the interpreter's lookup by name
// does; a class defined again stays alive for the code that names it.
TEST_F(CompileClassesTest, CompiledCallsSurviveRedefinitions)
{
    RunScript(L"class B { static int g(int n) { return n + 1; } int m(int n) { return n + 10; } }"
              L" class A { static int f(int n) { return B.g(n); }"
              L" static int fm(int n) { B b = new B(); return b.m(n); } }");
    EXPECT_EQ(0, CompileAll());
    VNFunctionPrototype *pF = Prototype(L"A.f");
    VNFunctionPrototype *pFm = Prototype(L"A.fm");
    ASSERT_TRUE(HasEntry(pF));
    ASSERT_TRUE(HasEntry(pFm));
    EXPECT_EQ(L"2", Run(pF, nullptr, {1}));
    EXPECT_EQ(L"11", Run(pFm, nullptr, {1}));

    // The new bodies come from a second script; the application puts them
    // in place of B's with the same signatures.
    RunScript(L"class C { static int g(int n) { return n * 100; } int m(int n) { return n * 1000; }"
              L" static int g2(int n) { return n * 7; } }");
    VNClass *pB = Find(L"B");
    ASSERT_NE(nullptr, pB);
    auto Copy = [&](const wchar_t *pwszPath) {
        VNFunctionPrototype *pCopy = new VNFunctionPrototype(*Prototype(pwszPath));
        pCopy->m_pOwnerClass = pB;
        return pCopy;
    };
    VNFunctionPrototype *pOldG = Prototype(L"B.g");
    Function(L"B.g")->AddPrototype(Copy(L"C.g"), true);
    pB->AddMethod(m_pContext, L"m", Copy(L"C.m"), true);
    EXPECT_TRUE(pOldG->m_bRetired);
    EXPECT_EQ(2u, m_pMachine->GetRetiredPrototypeCount());
    EXPECT_EQ(L"100", Run(pF, nullptr, {1}));
    EXPECT_EQ(L"1000", Run(pFm, nullptr, {1}));
    // A replacement replaced in turn: the chain ends at the latest.
    VNFunctionPrototype *pG2 = Copy(L"C.g2");
    pG2->m_nFlags = Prototype(L"B.g")->m_nFlags;
    Function(L"B.g")->AddPrototype(pG2, true);
    EXPECT_EQ(L"7", Run(pF, nullptr, {1}));
    // The interpreter gives the same.
    const uint64_t nEntry = pF->m_nEntryAddress;
    pF->m_nEntryAddress = ~0ull;
    EXPECT_EQ(L"7", Run(pF, nullptr, {1}));
    pF->m_nEntryAddress = nEntry;

    // B defined again under its name: the code keeps naming the class it
    // was compiled against, which its module keeps alive.
    Free(m_pMachine->RemoveMember(m_pContext, L"B"));
    RunScript(L"class B { static int g(int n) { return -n; } int m(int n) { return -n; } }");
    EXPECT_EQ(L"7", Run(pF, nullptr, {1}));
    EXPECT_EQ(L"1000", Run(pFm, nullptr, {1}));
}

// A function compiled again under a symbol that an earlier module also
// defines gets the address in the new module, not the old body's.
TEST_F(CompileClassesTest, ARecompiledSymbolTakesTheNewModulesAddress)
{
    RunScript(L"class B { static int g(int n) { return n + 1; } } class C { static int g(int n) { return n * 3; } }");
    EXPECT_EQ(0, CompileAll());
    VNFunctionPrototype *pCopy = new VNFunctionPrototype(*Prototype(L"C.g"));
    pCopy->m_pOwnerClass = Find(L"B");
    pCopy->m_nEntryAddress = ~0ull;
    pCopy->m_bCompileAttempted = false;
    Function(L"B.g")->AddPrototype(pCopy, true);
    EXPECT_EQ(0, CompileAll());
    ASSERT_EQ(2u, m_pMachine->GetModuleCount());
    EXPECT_EQ(L"B.g", SymbolOf(pCopy));
    ASSERT_TRUE(HasEntry(pCopy));
    EXPECT_EQ(L"6", Run(pCopy, nullptr, {2}));
    EXPECT_EQ((uint32_t)m_pVM->FindModuleIndex(m_pMachine->GetModuleAt(1)->GetMaker()),
              (uint32_t)(pCopy->m_nEntryAddress >> 32) & 0xFFFFFF);
}

// The heap's dump of at most nBlocks blocks (empty when it holds none).
std::string HeapDump(NSLHEAP heap, int nBlocks)
{
    std::string strDump;
    NSLDebugOutputHook pfnPrevious = nslSetDebugOutputHook(
        [](const char *pszText, void *pContext) { static_cast<std::string *>(pContext)->append(pszText); }, &strDump);
    nslHeapDump(heap, nBlocks);
    nslSetDebugOutputHook(pfnPrevious, nullptr);
    return strDump;
}

// ClearClasses detaches the modules from the execution VM, deletes them and
// the retired prototypes, and gives back every reference the records held:
// the engine heap holds nothing of the machine afterwards, also after a run
// of the module compiled to x86 code.
TEST(CompileClassesHeapTest, ClearClassesDetachesTheModulesAndFreesEverything)
{
    NSLHEAP heap = nslHeapCreate(0, 0, 0, nullptr);
    ASSERT_NE(nullptr, heap);
    NSLHEAP previous = nslHeapReplaceGlobalHeap(heap);
    {
        NXSKovara2::StandardVM *pVM = new NXSKovara2::StandardVM();
        VNVirtualMachine *pMachine = new VNVirtualMachine();
        pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
        pMachine->AttachExecutionVM(pVM);
        VNContext *pContext = new VNContext(pMachine);
        VNScript *pScript =
            pMachine->ParseScript(pContext,
                                  L"class B { static int g(int n) { return n + 1; } }"
                                  L" class A { static int f(int n) { return B.g(n); } String s() { return \"t\"; } }",
                                  L"heap.vn");
        ASSERT_NE(nullptr, pScript);
        KSystem::KParserErrorLogger logger;
        EXPECT_EQ(0, pMachine->CompileClasses(false, true, &logger));
        EXPECT_EQ(1u, pMachine->GetModuleCount());
        VNClass *pB = pMachine->FindClass(L"B");
        ASSERT_NE(nullptr, pB);
        VNObject *pG = pB->GetMember(pContext, L"g");
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pG != nullptr ? pG->Dereference() : nullptr);
        ASSERT_NE(nullptr, pFunction);
        VNFunctionPrototype *pCopy = new VNFunctionPrototype(*pFunction->GetPrototypeAt(0));
        pCopy->m_nEntryAddress = ~0ull;
        pFunction->AddPrototype(pCopy, true);
        pContext->ReleaseObject(pG);
        EXPECT_EQ(1u, pMachine->GetRetiredPrototypeCount());
        // The compiled A.f runs, as x86 code, through the retired B.g.
        VNObject *pResult = pContext->EvaluateText(L"A.f(2)", nullptr);
        EXPECT_EQ(L"3", TextOf(pResult));
        pContext->ReleaseObject(pResult);
        delete pContext;
        pMachine->ClearClasses();
        EXPECT_EQ(0u, pMachine->GetModuleCount());
        EXPECT_EQ(0u, pMachine->GetRetiredPrototypeCount());
        EXPECT_EQ(nullptr, pMachine->GetExecutionVM());
        for (uint32_t i = 0; i < pVM->GetModuleCount(); i++)
            EXPECT_EQ(nullptr, pVM->GetModuleAt(i));
        VNObject::Release(pMachine);
        delete pVM;
    }
    nslHeapReplaceGlobalHeap(previous);
    EXPECT_EQ("", HeapDump(heap, 20)) << "blocks left on the heap";
    nslHeapDestroy(heap);
}

// A returned value the declared class refuses stays the result, with the
// cast's exception, and one the class accepts is replaced by its cast; an
// element of typed memory returned untyped is a reference to the memory.
// Run by the machine and as x86 code, the references balance and the engine
// heap holds nothing once the machine is cleared.
TEST(CompileClassesHeapTest, ReturnedValuesKeptOrCastFreeEverything)
{
    struct Call
    {
        const wchar_t *pwszText;
        const wchar_t *pwszResult;
        bool bRefused;
    };
    const Call calls[] = {
        {L"R.r1(\"abc\")", L"abc", true},
        {L"R.r1(7)", L"7", false},
        {L"R.r1(1.5)", L"1.5", true},
        {L"R.r2(300)", L"300", true},
        {L"R.r2(5)", L"5", false},
        {L"R.r3(\"x\")", L"x", true},
        {L"R.r3(7)", L"true", false},
        {L"R.r4()", L"300", true},
        {L"R.r5()", L"5", false},
        {L"R.r6(0)", L"q0", true},
        {L"R.r6(2.5)", L"2.5", true},
        {L"R.r6(4)", L"4", false},
        {L"R.t7(\"s\")", L"<none>", true},
        {L"R.e8(new Int64Pointer(2))", L"3", false},
        {L"R.t9()", L"4", false},
        {L"R.n10(300)", L"300", true},
        {L"R.n10(5)", L"5", false},
        {L"R.n11(new Int32Pointer(1), 1000)", L"1000", true},
        {L"R.n11(new Int32Pointer(1), -7)", L"-7", false},
        {L"R.n12(new Float64Pointer(1))", L"1.5", true},
    };
    for (bool bNative : {false, true})
    {
        SCOPED_TRACE(bNative ? "x86 code" : "machine code");
        NSLHEAP heap = nslHeapCreate(0, 0, 0, nullptr);
        ASSERT_NE(nullptr, heap);
        NSLHEAP previous = nslHeapReplaceGlobalHeap(heap);
        {
            NXSKovara2::StandardVM *pVM = new NXSKovara2::StandardVM();
            VNVirtualMachine *pMachine = new VNVirtualMachine();
            pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
            pMachine->AttachExecutionVM(pVM);
            VNContext *pContext = new VNContext(pMachine);
            VNScript *pScript =
                pMachine->ParseScript(pContext,
                                      L"class R { static long r1(v) { return v; }"
                                      L" static byte r2(v) { return v; }"
                                      L" static boolean r3(v) { return v; }"
                                      L" static int g4() { return 300; } static byte r4() { return g4(); }"
                                      L" static int g5() { return 5; } static byte r5() { return g5(); }"
                                      L" static long r6(v) { String s = \"q\" + v; var w = v;"
                                      L" if (w) return w; return s; }"
                                      L" static long t7(v) { var a = r1(v); return a; }"
                                      L" static var e8(Int64Pointer q) { q[1] = 3; return q[1]; }"
                                      L" static var t9() { var r = e8(new Int64Pointer(2));"
                                      L" return r + 1; }"
                                      L" static byte n10(int i) { return i; }"
                                      L" static byte n11(Int32Pointer p, int i) { p[0] = i; return p[0]; }"
                                      L" static long n12(Float64Pointer p) { p[0] = 1.5; return p[0]; }"
                                      L" static var e13(Int32Pointer q, int i) { return q[i]; } }",
                                      L"returns.vn");
            ASSERT_NE(nullptr, pScript);
            KSystem::KParserErrorLogger logger;
            EXPECT_EQ(0, pMachine->CompileClasses(false, bNative, &logger));
            EXPECT_EQ(15u, pMachine->GetCompiledPrototypeCount());
            // An element past the end raises the interpreter's text for its
            // index.
            const struct
            {
                const wchar_t *pwszText;
                const wchar_t *pwszResult;
                const wchar_t *pwszException;
            } reads[] = {
                {L"R.e13(new Int32Pointer(2), 1)", L"0", L""},
                {L"R.e13(new Int32Pointer(2), 2)", L"<none>", L"指標が範囲外です"},
                {L"R.e13(new Int32Pointer(2), 3)", L"<none>", L"指標が範囲を超えています"},
            };
            for (const auto &read : reads)
            {
                SCOPED_TRACE(testing::Message() << std::string(read.pwszText, read.pwszText + wcslen(read.pwszText)));
                VNObject *pResult = pContext->EvaluateText(read.pwszText, nullptr);
                EXPECT_EQ(read.pwszResult, TextOf(pResult));
                VNObject *pException = pContext->GetException();
                EXPECT_EQ(read.pwszException, pException != nullptr ? TextOf(pException) : std::wstring());
                pContext->ClearException();
                pContext->ReleaseObject(pResult);
            }
            for (const Call &call : calls)
            {
                SCOPED_TRACE(testing::Message() << std::string(call.pwszText, call.pwszText + wcslen(call.pwszText)));
                VNObject *pResult = pContext->EvaluateText(call.pwszText, nullptr);
                if (call.pwszResult != nullptr)
                {
                    EXPECT_EQ(call.pwszResult, TextOf(pResult));
                }
                VNObject *pException = pContext->GetException();
                EXPECT_EQ(call.bRefused, pException != nullptr) << (pException != nullptr ? TextOf(pException) : L"");
                pContext->ClearException();
                pContext->ReleaseObject(pResult);
            }
            delete pContext;
            pMachine->ClearClasses();
            VNObject::Release(pMachine);
            delete pVM;
        }
        nslHeapReplaceGlobalHeap(previous);
        EXPECT_EQ("", HeapDump(heap, 20)) << "blocks left on the heap";
        nslHeapDestroy(heap);
    }
}

// The blocks the heap holds now (one line of its dump each).
size_t HeapBlockCount(NSLHEAP heap)
{
    const std::string strDump = HeapDump(heap, 1000000);
    return (size_t)std::count(strDump.begin(), strDump.end(), '\n');
}

// Runs the warm calls once (their natives resolved, their results kept),
// then the calls that throw three rounds: each ends with no result and an
// exception, which check(pException, nRound) sees; a C++ exception leaving
// the run fails the test.  The engine heap's blocks stay steady over the
// rounds, and the warm calls give the same results again afterwards.
template <size_t nWarm, size_t nCalls, class Check>
void RunWarmThenThrowingCalls(VNContext *pContext, NSLHEAP heap, const wchar_t *const (&warm)[nWarm],
                              const wchar_t *const (&calls)[nCalls], Check check)
{
    std::vector<std::wstring> before;
    for (const wchar_t *pwszCall : warm)
    {
        VNObject *pResult = pContext->EvaluateText(pwszCall, nullptr);
        before.push_back(TextOf(pResult != nullptr ? pResult->Dereference() : nullptr));
        pContext->ReleaseObject(pResult);
        EXPECT_EQ(nullptr, pContext->GetException()) << std::string(pwszCall, pwszCall + wcslen(pwszCall));
    }
    size_t nBlocks = 0;
    bool bEscaped = false;
    for (int nRound = 0; nRound < 3 && !bEscaped; ++nRound)
    {
        for (const wchar_t *pwszCall : calls)
        {
            SCOPED_TRACE(testing::Message() << std::string(pwszCall, pwszCall + wcslen(pwszCall)));
            VNObject *pResult = nullptr;
            try
            {
                pResult = pContext->EvaluateText(pwszCall, nullptr);
            }
            catch (...)
            {
                ADD_FAILURE() << "the C++ exception left the run";
                bEscaped = true;
                break;
            }
            EXPECT_EQ(nullptr, pResult);
            check(pContext->GetException(), nRound);
            pContext->ClearException();
            pContext->ReleaseObject(pResult);
        }
        if (nRound == 0)
            nBlocks = HeapBlockCount(heap);
    }
    EXPECT_EQ(nBlocks, HeapBlockCount(heap)) << "blocks left by the throws";
    // The context runs the same functions to their end afterwards.
    for (size_t i = 0; i < nWarm && !bEscaped; ++i)
    {
        VNObject *pResult = pContext->EvaluateText(warm[i], nullptr);
        EXPECT_EQ(before[i], TextOf(pResult != nullptr ? pResult->Dereference() : nullptr));
        EXPECT_EQ(nullptr, pContext->GetException());
        pContext->ReleaseObject(pResult);
    }
}

// An access that faults while a pointer is held only by an intermediate
// value (a call's result, a bound element, the pointer an element or field
// is reached through) gives that value's reference back in the unwind, as
// the exception check's way out does: typed elements read and written,
// bound elements, number fields reached in place (read, written, changed
// and counted) and a fresh pointer indexed at once.  The exception is the
// fault's own, the same by the machine and as x86 code, and the engine heap
// holds nothing once the machine is cleared.
TEST(CompileClassesHeapTest, FaultsThroughIntermediatePointersFreeEverything)
{
    const wchar_t *const calls[] = {
        L"F.t1(new Int32Pointer(2), 5)",
        L"F.t2(new Int32Pointer(2), -3)",
        L"F.t3(new Int32Pointer(2), 9)",
        L"F.b1(new OS(2), 4)",
        L"F.b2(new OS(2), 7)",
        L"F.f1(new OS(2), 2)",
        L"F.f2(new OS(2), 3)",
        L"F.f3(new OS(2), 6)",
        L"F.f4(new OS(2), -1)",
        L"F.c1(8)",
        L"F.c2(3)",
        L"F.c3(5)",
    };
    std::vector<std::wstring> texts[4];
    for (int nRun = 0; nRun < 4; ++nRun)
    {
        // Checked and unchecked structure access, by the machine and as x86
        // code.
        const bool bNative = (nRun & 1) != 0, bUnchecked = (nRun & 2) != 0;
        SCOPED_TRACE(testing::Message() << (bNative ? "x86 code" : "machine code")
                                        << (bUnchecked ? ", unchecked structures" : ""));
        NSLHEAP heap = nslHeapCreate(0, 0, 0, nullptr);
        ASSERT_NE(nullptr, heap);
        NSLHEAP previous = nslHeapReplaceGlobalHeap(heap);
        {
            NXSKovara2::StandardVM *pVM = new NXSKovara2::StandardVM();
            VNVirtualMachine *pMachine = new VNVirtualMachine();
            pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
            pMachine->AttachExecutionVM(pVM);
            VNContext *pContext = new VNContext(pMachine);
            VNScript *pScript = pMachine->ParseScript(
                pContext,
                L"struct IN { int x; int y; } struct OS { int a; int b; IN s; }"
                L" class F { static OS os(OS p) { return p; }"
                L" static Int32Pointer ids(Int32Pointer p) { return p; }"
                L" static Int32Pointer mk() { return new Int32Pointer(2); }"
                L" static OS mks() { return new OS(2); }"
                L" static int t1(Int32Pointer p, int i) { return ids(p)[i]; }"
                L" static int t2(Int32Pointer p, int i) { ids(p)[i] = 5; return 0; }"
                L" static int t3(Int32Pointer p, int i) { ids(p)[i] += 5; return 0; }"
                L" static int b1(OS p, int i) { return os(p)[i].s.y; }"
                L" static int b2(OS p, int i) { os(p)[i].s.x = 4; return 0; }"
                L" static int f1(OS p, int i) { return os(p)[i].b; }"
                L" static int f2(OS p, int i) { os(p)[i].b = 3; return 0; }"
                L" static int f3(OS p, int i) { os(p)[i].b *= 3; return 0; }"
                L" static int f4(OS p, int i) { return os(p)[i].b++; }"
                L" static int c1(int i) { return mk()[i]; }"
                L" static int c2(int i) { return mks()[i].a; }"
                L" static int c3(int i) { return mks()[i].s.x; } }",
                L"faults.vn");
            ASSERT_NE(nullptr, pScript);
            KSystem::KParserErrorLogger logger;
            EXPECT_EQ(0, pMachine->CompileClasses(bUnchecked, bNative, &logger));
            EXPECT_EQ(16u, pMachine->GetCompiledPrototypeCount());
            // The blocks the heap holds after a first round of the calls and
            // after two more: the first makes what the machine keeps for
            // good, any growth is what the faults left.
            size_t nBlocks = 0;
            for (int nRound = 0; nRound < 3; ++nRound)
            {
                for (const wchar_t *pwszCall : calls)
                {
                    SCOPED_TRACE(testing::Message() << std::string(pwszCall, pwszCall + wcslen(pwszCall)));
                    VNObject *pResult = pContext->EvaluateText(pwszCall, nullptr);
                    VNObject *pException = pContext->GetException();
                    EXPECT_NE(nullptr, pException);
                    if (nRound == 0)
                        texts[nRun].push_back(pException != nullptr ? TextOf(pException->Dereference()) : L"");
                    pContext->ClearException();
                    pContext->ReleaseObject(pResult);
                }
                if (nRound == 0)
                    nBlocks = HeapBlockCount(heap);
            }
            EXPECT_EQ(nBlocks, HeapBlockCount(heap)) << "blocks left by the faults";
            delete pContext;
            pMachine->ClearClasses();
            VNObject::Release(pMachine);
            delete pVM;
        }
        nslHeapReplaceGlobalHeap(previous);
        EXPECT_EQ("", HeapDump(heap, 20)) << "blocks left on the heap";
        nslHeapDestroy(heap);
    }
    // A read that faults and a write that does, as the machine reports them.
    const std::wstring strRead = L"\x30E1\x30E2\x30EA\x8AAD\x307F\x8FBC\x307F\x4F8B\x5916\x304C\x767A\x751F\x3057\x307E\x3057\x305F";
    const std::wstring strWrite = L"\x30E1\x30E2\x30EA\x66F8\x304D\x51FA\x3057\x4F8B\x5916\x304C\x767A\x751F\x3057\x307E\x3057\x305F";
    const std::vector<std::wstring> expected = {strRead, strWrite, strRead, strRead, strWrite, strRead,
                                                strWrite, strRead, strRead, strRead, strRead, strRead};
    for (const std::vector<std::wstring> &run : texts)
        EXPECT_EQ(expected, run);
}

// The boxing of an integer as a native that throws a C++ exception for one
// value: the run stops just past its call.  The first form is marked to
// run in place by x86 code; the second goes through the run loop on every
// path (x86 code and the machine's own interpreter).
const int64_t c_nThrowingValue = 777777;

const wchar_t *ThrowingNewInteger(NXSKovara2Processor::Context *pContext, void *pArguments)
{
    int64_t nValue = 0;
    memcpy(&nValue, pArguments, sizeof(nValue));
    if (nValue == c_nThrowingValue)
        throw std::runtime_error("thrown by the native");
    return nxs_nakedcall___nvn_new_integer(pContext, pArguments);
}

const wchar_t *ThrowingNewIntegerInTheLoop(NXSKovara2Processor::Context *pContext, void *pArguments)
{
    int64_t nValue = 0;
    memcpy(&nValue, pArguments, sizeof(nValue));
    if (nValue == c_nThrowingValue)
        throw std::runtime_error("thrown by the native");
    return nxs_nakedcall___nvn_new_integer(pContext, pArguments);
}

// Runs calls whose boxing throws while temporaries own references (an
// object made just before, a call's result, a pointer and its boxed
// object), three rounds, with the boxing native pfnNative and the classes
// compiled to x86 code (bNative) or left to the machine's interpreter.
// Each call ends with an exception and no result; the engine heap's blocks
// stay steady over rounds and the heap is empty after; the calls that do
// not throw give the same results before and after.  The texts the script
// saw in the first round go to *pTexts.
void RunThrowingBoxing(NXSKovara2Processor::NativeFunction pfnNative, bool bNative, std::vector<std::wstring> *pTexts)
{
    const wchar_t *const calls[] = {
        L"F.n1(\"a\", 111111)", L"F.n2(\"b\", 111111)", L"F.n3(\"c\", 111111)",
        L"F.n4(new Int32Pointer(2), 111111)", L"F.n5(new OS(2), 111111)",
    };
    const wchar_t *const warm[] = {
        L"F.n1(\"a\", 1)", L"F.n2(\"b\", 1)", L"F.n3(\"c\", 1)", L"F.n4(new Int32Pointer(2), 1)",
        L"F.n5(new OS(2), 1)",
    };
    NSLHEAP heap = nslHeapCreate(0, 0, 0, nullptr);
    ASSERT_NE(nullptr, heap);
    NSLHEAP previous = nslHeapReplaceGlobalHeap(heap);
    {
        NXSKovara2::StandardVM *pVM = new NXSKovara2::StandardVM();
        pVM->RegisterNative(L"nxs_nakedcall___nvn_new_integer", reinterpret_cast<void *>(pfnNative));
        VNVirtualMachine *pMachine = new VNVirtualMachine();
        pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
        pMachine->AttachExecutionVM(pVM);
        VNContext *pContext = new VNContext(pMachine);
        VNScript *pScript = pMachine->ParseScript(
            pContext,
            L"struct OS { int a; int b; }"
            L" class F { static Int32Pointer ids(Int32Pointer p) { return p; }"
            L" static OS os(OS p) { return p; }"
            L" static String str(String s) { return s; }"
            L" static Object n1(String s, int i) { return (s + \"x\") + (i * 7); }"
            L" static Object n2(String s, int i) { return str(s + \"y\") + (i * 7); }"
            L" static Object n3(String s, int i) { return (s + \"x\") + (str(s) + (i * 7)); }"
            L" static Object n4(Int32Pointer p, int i) { return ids(p) == i * 7; }"
            L" static Object n5(OS p, int i) { return os(p)[0] == i * 7; } }",
            L"throws.vn");
        ASSERT_NE(nullptr, pScript);
        KSystem::KParserErrorLogger logger;
        EXPECT_EQ(0, pMachine->CompileClasses(false, bNative, &logger));
        EXPECT_EQ(8u, pMachine->GetCompiledPrototypeCount());
        // A first run of each resolves its natives through the run loop,
        // which then lets x86 code call a direct native in place.
        RunWarmThenThrowingCalls(pContext, heap, warm, calls, [&](VNObject *pException, int nRound) {
            EXPECT_NE(nullptr, pException);
            if (nRound == 0)
                pTexts->push_back(pException != nullptr ? TextOf(pException->Dereference()) : L"");
        });
        delete pContext;
        pMachine->ClearClasses();
        VNObject::Release(pMachine);
        delete pVM;
    }
    nslHeapReplaceGlobalHeap(previous);
    EXPECT_EQ("", HeapDump(heap, 20)) << "blocks left on the heap";
    nslHeapDestroy(heap);
}

// Run in place by x86 code, the throw stops the run with the invalid-
// instruction fault past the call; the unwind gives back what the
// temporaries own there as it does at a faulting access.
TEST(CompileClassesHeapTest, ANativeThatThrowsFreesWhatTheTemporariesOwn)
{
    NXSKovara2::StandardVM::MarkDirectNative(&ThrowingNewInteger);
    std::vector<std::wstring> texts;
    RunThrowingBoxing(&ThrowingNewInteger, true, &texts);
    // The machine's own text for the stop, the same for every call.
    ASSERT_EQ(5u, texts.size());
    EXPECT_NE(L"", texts[0]);
    for (const std::wstring &text : texts)
        EXPECT_EQ(texts[0], text);
}

// Through the run loop, from x86 code or the machine's interpreter, the
// throw stops the run the same way, with the same text the script sees.
TEST(CompileClassesHeapTest, ANativeThatThrowsInTheRunLoopFreesWhatTheTemporariesOwn)
{
    const std::wstring fault(NXSKovara2Processor::ContextShell::GetBitMessage(NXSKovara2Processor::interruptInvalidInstruction));
    for (bool bNative : {true, false})
    {
        SCOPED_TRACE(bNative ? "x86 code" : "interpreter");
        std::vector<std::wstring> texts;
        RunThrowingBoxing(&ThrowingNewIntegerInTheLoop, bNative, &texts);
        EXPECT_EQ(std::vector<std::wstring>(5, fault), texts);
    }
}

// A host function that throws a C++ exception for one argument and gives
// null for any other.  Called by compiled code through the call natives,
// the throw stops the run just past the call, while the temporaries the
// caller saved around the call sit on the stack.
const int64_t c_nThrowingArgument = 777778;

// The argument the host function throws for (0: none).
int64_t &ThrowingHostFunctionArgument()
{
    static int64_t s_nArgument = c_nThrowingArgument;
    return s_nArgument;
}

VNObject *ThrowingHostFunction(VNContext *, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    int64_t nValue = 0;
    if (nArguments != 0 && ppArguments[0] != nullptr && ppArguments[0]->Dereference() != nullptr &&
        ppArguments[0]->Dereference()->AsInteger(nValue) && nValue == ThrowingHostFunctionArgument() && nValue != 0)
        throw std::runtime_error("thrown by the host function");
    return nullptr;
}

// A value whose * throws a C++ exception, as a host class's operator may.
class ThrowingOperand : public VNObject
{
public:
    ThrowingOperand() : VNObject(nullptr, typeOther) {}
    VNObject *OperatorMul(VNContext *, VNObject *) override { throw std::runtime_error("thrown by the operator"); }
    VNObject *CloneDeep(VNContext *) override { return new ThrowingOperand(); }
};

// A host object whose member and element reads, comparison, text and *,
// unary - and ++ throw a C++ exception.
class ThrowingHostObject : public VNObject
{
public:
    ThrowingHostObject() : VNObject(nullptr, typeOther) {}
    VNObject *GetMember(VNContext *, const wchar_t *) override { throw std::runtime_error("thrown by a member read"); }
    VNObject *GetElementAt(VNContext *, uint32_t) override { throw std::runtime_error("thrown by an element read"); }
    uint32_t GetElementLimit() override { return 8; }
    bool Equals(VNObject *) override { throw std::runtime_error("thrown by the comparison"); }
    bool ToString(KSystem::KString &) override { throw std::runtime_error("thrown by the text"); }
    VNObject *OperatorMul(VNContext *, VNObject *) override { throw std::runtime_error("thrown by the operator"); }
    VNObject *OperatorNegate(VNContext *) override { throw std::runtime_error("thrown by the operator"); }
    VNObject *OperatorIncrement(VNContext *) override { throw std::runtime_error("thrown by the operator"); }
    VNObject *CloneDeep(VNContext *) override { return new ThrowingHostObject(); }
};

// The host object F.obj(2) gives (counted), when one is set.
VNObject *&HeldHostObject()
{
    static VNObject *s_pObject = nullptr;
    return s_pObject;
}

// F.obj(i): a new ThrowingHostObject for 1, the held one for 2, else null.
VNObject *HostObjectFunction(VNContext *, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    int64_t nValue = 0;
    if (nArguments == 0 || ppArguments[0] == nullptr || ppArguments[0]->Dereference() == nullptr ||
        !ppArguments[0]->Dereference()->AsInteger(nValue))
        return nullptr;
    if (nValue == 1)
        return new ThrowingHostObject();
    if (nValue == 2 && HeldHostObject() != nullptr)
        return HeldHostObject()->AddRef();
    return nullptr;
}

// F.operand(i): a ThrowingOperand for the throwing argument, else i.
VNObject *OperandFunction(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    int64_t nValue = 0;
    if (nArguments == 0 || ppArguments[0] == nullptr || ppArguments[0]->Dereference() == nullptr ||
        !ppArguments[0]->Dereference()->AsInteger(nValue))
        return nullptr;
    if (nValue == c_nThrowingArgument)
        return new ThrowingOperand();
    return pContext->NewInteger(nValue, VNInteger::kindInt64);
}

// Each call native the compiler emits (a function by its prototype, a
// method by name, a function value) and an object operator native, with a
// string made before the call and boxed arguments owned on the stack across
// it: the call stops with the machine's fault and the heap keeps no block of what they owned, by x86
// code and by the machine's interpreter; calls that do not throw give the
// same results before and after.  The n functions nest the throwing call in
// an argument of another call (prototype, method, function value) inside an
// operator whose left side is held, in an operator inside an argument, and
// in a compiled callee of such an argument, so that strings of every
// enclosing level are held across the throw.
TEST(CompileClassesHeapTest, AHostFunctionThatThrowsFreesTheTemporariesSavedAcrossTheCall)
{
    const std::wstring fault(
        NXSKovara2Processor::ContextShell::GetBitMessage(NXSKovara2Processor::interruptInvalidInstruction));
    const wchar_t *const calls[] = {
        L"F.p1(\"a\", 111111)",         L"F.p2(new G(), \"b\", 111111)",
        L"F.p3(F.boom, \"c\", 111111)", L"F.p4(\"d\", 111111)",
        L"F.p5(\"e\", 111111)",         L"F.n1(\"f\", 111111)",
        L"F.n2(\"g\", 111111)",         L"F.n3(new G(), \"h\", 111111)",
        L"F.n4(\"i\", 111111)",         L"F.n5(F.boom, F.q, \"j\", 111111)",
        L"F.n6(\"k\", 111111)",
    };
    const wchar_t *const warm[] = {
        L"F.p1(\"a\", 1)",         L"F.p2(new G(), \"b\", 1)",
        L"F.p3(F.boom, \"c\", 1)", L"F.p4(\"d\", 1)",
        L"F.p5(\"e\", 777778)",    L"F.n1(\"f\", 1)",
        L"F.n2(\"g\", 1)",         L"F.n3(new G(), \"h\", 1)",
        L"F.n4(\"i\", 1)",         L"F.n5(F.boom, F.q, \"j\", 1)",
        L"F.n6(\"k\", 1)",
    };
    for (bool bNative : {true, false})
    {
        SCOPED_TRACE(bNative ? "x86 code" : "interpreter");
        NSLHEAP heap = nslHeapCreate(0, 0, 0, nullptr);
        ASSERT_NE(nullptr, heap);
        NSLHEAP previous = nslHeapReplaceGlobalHeap(heap);
        {
            NXSKovara2::StandardVM *pVM = new NXSKovara2::StandardVM();
            VNVirtualMachine *pMachine = new VNVirtualMachine();
            pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
            pMachine->AttachExecutionVM(pVM);
            VNContext *pContext = new VNContext(pMachine);
            VNScript *pScript = pMachine->ParseScript(
                pContext,
                L"class G { Object vb(int i) { return null; } Object vb2(a, b) { return a; } }"
                L" class F { static Object boom(int i) { return null; }"
                L" static Object p1(String s, int i) { return (s + \"x\") + (boom(i * 7 + 1) == null); }"
                L" static Object p2(G g, String s, int i) { return (s + \"x\") + (g.vb(i * 7 + 1) == null); }"
                L" static Object p3(Function f, String s, int i) { return (s + \"x\") + (f(i * 7 + 1) == null); }"
                L" static Object p4(String s, int i) { return (s + \"x\") + (s + boom(i * 7 + 1)); }"
                L" static Object operand(int i) { return null; }"
                L" static Object p5(String s, int i) { return (s + \"x\") + (operand(i * 7 + 1) * 2); }"
                L" static Object q(a, b) { return a; }"
                L" static Object n1(String s, int i) { return (s + \"x\") + q(s + \"y\", boom(i * 7 + 1)); }"
                L" static Object n2(String s, int i) { return (s + \"x\") + ((s + \"y\") + (s + boom(i * 7 + 1))); }"
                L" static Object n3(G g, String s, int i) {"
                L" return (s + \"x\") + g.vb2(s + \"y\", q(s + \"z\", g.vb(i * 7 + 1))); }"
                L" static Object n4(String s, int i) {"
                L" return (s + \"x\") + q(s + \"y\", (s + \"z\") + (operand(i * 7 + 1) * 2)); }"
                L" static Object n5(Function f, Function g, String s, int i) {"
                L" return (s + \"x\") + g(s + \"y\", (s + \"z\") + (f(i * 7 + 1) == null)); }"
                L" static Object r(String s, int i) { return (s + \"r\") + (boom(i) == null); }"
                L" static Object n6(String s, int i) { return (s + \"x\") + q(s + \"y\", r(s + \"z\", i * 7 + 1)); } }",
                L"hostthrows.vn");
            ASSERT_NE(nullptr, pScript);
            {
                TraceReader trace;
                EXPECT_EQ(0, pMachine->BindNativeFunction(pContext, L"F.boom", &ThrowingHostFunction, 0));
                EXPECT_EQ(0, pMachine->BindNativeFunction(pContext, L"G.vb", &ThrowingHostFunction, 0));
                EXPECT_EQ(0, pMachine->BindNativeFunction(pContext, L"F.operand", &OperandFunction, 0));
            }
            KSystem::KParserErrorLogger logger;
            EXPECT_EQ(0, pMachine->CompileClasses(false, bNative, &logger));
            EXPECT_EQ(14u, pMachine->GetCompiledPrototypeCount());
            RunWarmThenThrowingCalls(pContext, heap, warm, calls, [&](VNObject *pException, int) {
                EXPECT_EQ(fault, pException != nullptr ? TextOf(pException->Dereference()) : L"");
            });
            delete pContext;
            pMachine->ClearClasses();
            VNObject::Release(pMachine);
            delete pVM;
        }
        nslHeapReplaceGlobalHeap(previous);
        EXPECT_EQ("", HeapDump(heap, 20)) << "blocks left on the heap";
        nslHeapDestroy(heap);
    }
}

// A machine with the classes of calls whose host function throws a C++
// exception, over the execution VM when one is given.  F.boom(777778)
// throws, F.many(777778, ...) too (any count of arguments) and the method
// G.h(777778); G.m and F's d functions are script bodies that reach F.boom;
// F.obj gives host objects (HostObjectFunction).  K2's constructor, H2's
// (through super) and F.kf reach F.boom; S's functions hold values across
// F.boom (each takes an object, a host object for S.s11, S.s13 and S.s15, a
// script name for S.s14, and the argument; S.s15 reads a catch clause's type
// through the host object, which throws while the exception is held).
struct HostThrowMachine
{
    VNVirtualMachine *pMachine = nullptr;
    VNContext *pContext = nullptr;
    VNClass *pF = nullptr;
    VNClass *pG = nullptr;
    VNClass *pS = nullptr;

    bool Make()
    {
        pMachine = new VNVirtualMachine();
        pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
        pContext = new VNContext(pMachine);
        VNScript *pScript = pMachine->ParseScript(
            pContext,
            L"class G { int n; const Object m(k) { String t = \"m\" + k; return F.boom(777778); }"
            L" Object h(int i) { return null; } }"
            L" class F { static Object boom(int i) { return null; }"
            L" static Object many(int i, ...) { return null; }"
            L" static Object d1(s, o) { String t = s + \"x\"; if (t != null) { String u = t + \"y\";"
            L" for (int k = 0; k < 2; k++) { String w = u + k; boom(777778 + k); } } return t; }"
            L" static Object d2(a, ...) { String t = \"v\" + a; return boom(777778); }"
            L" static Object obj(int i) { return null; } static Object kf(f) { f(777778); } }"
            L" class K { K(a, b) { } } class K2 { K2(int k) { F.boom(k); } }"
            L" class B2 { B2(a, b) { } } class H2 extends B2 { H2(int k) { super(new G(), F.boom(k)); } }"
            L" class S {"
            L" static Object s1(g, int k) { synchronized (g) { F.boom(k); } return null; }"
            L" static Object s2(g, int k) { with (g) { F.boom(k); } return null; }"
            L" static Object s3(g, int k) { for (x in [g, 2]) { F.boom(k); } return null; }"
            L" static Object s4(g, int k) { for (int i = 0; i < 3 && F.boom(k + i - 1) == null; i++) {} return g; }"
            L" static Object s5(g, int k) { int i = 0; while (i < 3 && F.boom(k + i - 1) == null) { i++; } return g; }"
            L" static Object s6(g, int k) { int i = 0; do { i++; } while (i < 3 && F.boom(k + i - 1) == null);"
            L" return g; }"
            L" static Object s7(g, int k) { switch (g) { case F.boom(k): break; } return null; }"
            L" static Object s8(g, int k) { try { throw g; } catch (G) { F.boom(k); } return null; }"
            L" static Object s9(g, int k) { try { throw g; } finally { F.boom(k); } return null; }"
            L" static Object s10(g, int k) { try { return g; } finally { F.boom(k); } return null; }"
            L" static Object s11(o, int k) { o.x = k; return null; }"
            L" static Object s12(g, int k) { G a = F.many(k, g); return null; }"
            L" static Object s13(o, int k) { switch (o) { case 1: break; } return null; }"
            L" static Object s14(g, int k) { import g; return null; }"
            L" static Object s15(o, int k) { try { throw o; } catch (o.T e) { } return null; } }",
            L"hostthrows.vn");
        TraceReader trace;
        const int nBound = pMachine->BindNativeFunction(pContext, L"F.boom", &ThrowingHostFunction, 0) +
                           pMachine->BindNativeFunction(pContext, L"F.many", &ThrowingHostFunction, 0) +
                           pMachine->BindNativeFunction(pContext, L"G.h", &ThrowingHostFunction, 0) +
                           pMachine->BindNativeFunction(pContext, L"F.obj", &HostObjectFunction, 0);
        pF = pContext->FindClass(L"F");
        pG = pContext->FindClass(L"G");
        pS = pContext->FindClass(L"S");
        return pScript != nullptr && nBound == 0 && pF != nullptr && pG != nullptr && pS != nullptr;
    }
    void Clear()
    {
        delete pContext;
        pMachine->ClearClasses();
        VNObject::Release(pMachine);
    }
    // The static function or method by name, counted.
    VNObject *Find(const wchar_t *pwszName, bool bMethod)
    {
        return bMethod ? pG->FindMethod(pwszName) : pF->GetMember(pContext, pwszName);
    }
};

// Calls pFunction through CallFunction (pArray null) or
// CallFunctionWithArray: 1 when the host exception came out, else 0.
int CallCatching(VNContext *pContext, VNObject *pFound, VNObject *pThis, VNObject **ppArguments, uint32_t nCount,
                 VNObject *pArray)
{
    VNFunctionObject *pFunction =
        KSystem::TypedCast<VNFunctionObject>(pFound != nullptr ? pFound->Dereference() : nullptr);
    VNObject *pResult = nullptr;
    int nCaught = 0;
    try
    {
        pResult = pArray != nullptr ? pContext->CallFunctionWithArray(pFunction, pThis, pArray, 0, nullptr)
                                    : pContext->CallFunction(pFunction, pThis, ppArguments, nCount, 0, nullptr);
    }
    catch (const std::runtime_error &)
    {
        nCaught = 1;
    }
    pContext->ReleaseObject(pResult);
    return nCaught;
}

// A host function's C++ exception passing through an interpreted call on
// its way to the host (a body with a block and a loop, a const method, a
// variadic function): the host gets it; the context's frames, current node,
// position and class and the value the caller kept stored are as before the
// call, and the call's this and arguments are held no longer.  The same
// calls then run to their end.  (What the expression evaluator itself holds
// across the host function's call, such as that call's argument values, is
// checked by the expression evaluator's own tests below.)
TEST(InterpretedCallTest, AHostExceptionThroughAnInterpretedBodyLeavesTheContextAsItWas)
{
    HostThrowMachine machine;
    ASSERT_TRUE(machine.Make());
    VNContext *pContext = machine.pContext;
    VNObject *pInstance = pContext->EvaluateText(L"new G()", nullptr);
    ASSERT_NE(nullptr, pInstance);
    VNObject *apArguments[2] = {pContext->NewString(L"a"), pContext->NewString(L"b")};
    struct Case
    {
        const char *pszName;
        const wchar_t *pwszFunction;
        bool bMethod;
        uint32_t nCount;
    };
    const Case cases[] = {
        {"a block and a loop", L"d1", false, 2},
        {"const method", L"m", true, 1},
        {"variadic", L"d2", false, 2},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        VNObject *pFound = machine.Find(c.pwszFunction, c.bMethod);
        ASSERT_NE(nullptr, pFound);
        // A value the caller keeps stored (as a return inside a finally
        // block does).
        VNObject *pKept = pContext->NewString(L"kept");
        pContext->SetReturnValue(pKept->AddRef());
        const uint32_t nFrames = pContext->GetFrameCount();
        void *pNode = pContext->GetCurrentNode();
        const int32_t nPosition = pContext->GetCurrentNodePosition();
        VNClass *pClass = pContext->GetCurrentClass();
        const int32_t nThisCount = pInstance->GetReferenceCount();
        VNObject *pThis = c.bMethod ? pInstance : nullptr;
        EXPECT_EQ(1, CallCatching(pContext, pFound, pThis, apArguments, c.nCount, nullptr))
            << "the host gets the exception";
        EXPECT_EQ(nFrames, pContext->GetFrameCount());
        EXPECT_EQ(pNode, pContext->GetCurrentNode());
        EXPECT_EQ(nPosition, pContext->GetCurrentNodePosition());
        EXPECT_EQ(pClass, pContext->GetCurrentClass());
        EXPECT_EQ(pKept, pContext->GetReturnValue());
        EXPECT_EQ(nThisCount, pInstance->GetReferenceCount());
        for (VNObject *pArgument : apArguments)
            EXPECT_EQ(1, pArgument->GetReferenceCount());
        pContext->ReleaseObject(pContext->TakeReturnValue());
        EXPECT_EQ(1, pKept->GetReferenceCount());
        pContext->ReleaseObject(pKept);
        pContext->ClearException();
        pContext->ReleaseObject(pFound);
    }
    // The bodies run to their end once the host function gives null.
    ThrowingHostFunctionArgument() = 0;
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        VNObject *pFound = machine.Find(c.pwszFunction, c.bMethod);
        EXPECT_EQ(0, CallCatching(pContext, pFound, c.bMethod ? pInstance : nullptr, apArguments, c.nCount, nullptr));
        VNObject *pException = pContext->GetException();
        EXPECT_EQ(L"", pException != nullptr ? TextOf(pException->Dereference()) : L"");
        pContext->ClearException();
        pContext->ReleaseObject(pFound);
    }
    ThrowingHostFunctionArgument() = c_nThrowingArgument;
    for (VNObject *pArgument : apArguments)
        pContext->ReleaseObject(pArgument);
    pContext->ReleaseObject(pInstance);
    machine.Clear();
}

// CallFunctionWithArray's copies of the array's elements, and their heap
// block past its fixed room, go back when a host function throws: three
// and forty arguments, three rounds; the elements are held by the array
// alone after each call, the heap's blocks stay steady and the heap is empty
// at the end.
TEST(InterpretedCallHeapTest, CallFunctionWithArrayGivesBackItsCopiesWhenAHostFunctionThrows)
{
    NSLHEAP heap = nslHeapCreate(0, 0, 0, nullptr);
    ASSERT_NE(nullptr, heap);
    NSLHEAP previous = nslHeapReplaceGlobalHeap(heap);
    {
        HostThrowMachine machine;
        ASSERT_TRUE(machine.Make());
        VNContext *pContext = machine.pContext;
        VNObject *pFound = machine.Find(L"many", false);
        ASSERT_NE(nullptr, pFound);
        size_t nBlocks = 0;
        for (int nRound = 0; nRound < 3; ++nRound)
        {
            for (uint32_t nCount : {3u, 40u})
            {
                SCOPED_TRACE(testing::Message() << nCount << " arguments");
                VNObject *pArray = pContext->NewArray(VNArray::noLimit, nullptr);
                ASSERT_NE(nullptr, pArray);
                std::vector<VNObject *> elements;
                for (uint32_t i = 0; i < nCount; ++i)
                {
                    VNObject *pElement = i == 0 ? pContext->NewInteger(c_nThrowingArgument, VNInteger::kindInt64)
                                                : pContext->NewString(L"e");
                    elements.push_back(pElement);
                    pContext->ReleaseObject(pArray->SetElementAt(pContext, i, pElement->AddRef()));
                }
                const int32_t nHeld = elements[1]->GetReferenceCount();
                EXPECT_EQ(1, CallCatching(pContext, pFound, nullptr, nullptr, 0, pArray));
                for (VNObject *pElement : elements)
                    EXPECT_EQ(nHeld, pElement->GetReferenceCount());
                for (VNObject *pElement : elements)
                    pContext->ReleaseObject(pElement);
                pContext->ReleaseObject(pArray);
                pContext->ClearException();
            }
            if (nRound == 0)
                nBlocks = HeapBlockCount(heap);
        }
        EXPECT_EQ(nBlocks, HeapBlockCount(heap)) << "blocks left by the exceptions";
        pContext->ReleaseObject(pFound);
        machine.Clear();
    }
    nslHeapReplaceGlobalHeap(previous);
    EXPECT_EQ("", HeapDump(heap, 20)) << "blocks left on the heap";
    nslHeapDestroy(heap);
}

// Texts whose host function throws inside the expression evaluator: a plain
// call, values held while a later argument's call throws, values lent to the
// call, a method with its receiver, a function value and a call of more
// arguments than the evaluator lists on the stack.  "this" stands for the
// receiver object the caller gives (or a new G).
std::vector<std::wstring> HostThrowTexts()
{
    std::wstring many(L"F.many(777778");
    for (int i = 0; i < 31; ++i)
        many += L", this";
    many += L")";
    return {L"F.boom(777778)",
            L"F.many(1, this, F.boom(777778))",
            L"F.many(777778, this, this)",
            L"this.h(777778)",
            L"[F.boom][0](777778)",
            many};
}

// Evaluates pwszText by one entry of the evaluator (0 EvaluateText, 1
// EvaluateSource, 2 a VNExpressionEvaluator, 3 an expression script): 1 when
// the host exception came out, else 0.
int EvaluateCatching(HostThrowMachine &machine, VNExpressionEvaluator &evaluator, int nEntry, const wchar_t *pwszText,
                     VNObject *pThis)
{
    VNContext *pContext = machine.pContext;
    int nCaught = 0;
    try
    {
        if (nEntry == 3)
            delete machine.pMachine->NewExpressionScript(pwszText, nullptr);
        else if (nEntry == 2)
            evaluator.GetContext()->ReleaseObject(evaluator.Evaluate(machine.pMachine, pwszText, pThis, nullptr));
        else
            pContext->ReleaseObject(nEntry == 1 ? pContext->EvaluateSource(pwszText, pThis, nullptr)
                                                : pContext->EvaluateText(pwszText, nullptr));
    }
    catch (const std::runtime_error &)
    {
        nCaught = 1;
    }
    pContext->ClearException();
    if (evaluator.GetContext() != nullptr)
        evaluator.ClearException();
    return nCaught;
}

// A host function's C++ exception passing through the expression evaluator
// reaches the host as thrown, and what the evaluator held across the call is
// given back: the values of the call's arguments, its receiver and the
// function called are held no longer, and the frame that EvaluateSource or
// a VNExpressionEvaluator pushed for "this" is gone, with the current this
// as before.  The same texts then run to their end.
TEST(InterpretedCallTest, AHostExceptionThroughTheExpressionEvaluatorGivesBackWhatItHeld)
{
    HostThrowMachine machine;
    ASSERT_TRUE(machine.Make());
    VNContext *pContext = machine.pContext;
    VNObject *pInstance = pContext->EvaluateText(L"new G()", nullptr);
    ASSERT_NE(nullptr, pInstance);
    // Its context goes before the machine is cleared.
    std::unique_ptr<VNExpressionEvaluator> owned(new VNExpressionEvaluator());
    VNExpressionEvaluator &evaluator = *owned;
    pContext->ReleaseObject(evaluator.Evaluate(machine.pMachine, L"1", nullptr, nullptr));
    ASSERT_NE(nullptr, evaluator.GetContext());
    VNObject *const apFunctions[] = {machine.Find(L"boom", false), machine.Find(L"many", false),
                                     machine.Find(L"h", true)};
    for (VNObject *pFunction : apFunctions)
        ASSERT_NE(nullptr, pFunction);
    for (int64_t nThrowing : {c_nThrowingArgument, (int64_t)0})
    {
        ThrowingHostFunctionArgument() = nThrowing;
        for (int nEntry : {1, 2})
        {
            VNContext *pEntryContext = nEntry == 2 ? evaluator.GetContext() : pContext;
            for (const std::wstring &text : HostThrowTexts())
            {
                SCOPED_TRACE(testing::Message() << (nEntry == 1 ? "EvaluateSource: " : "evaluator: ")
                                                << std::string(text.begin(), text.end()));
                const uint32_t nFrames = pEntryContext->GetFrameCount();
                VNObject *pCurrentThis = pEntryContext->GetCurrentThis();
                const int32_t nThisCount = pInstance->GetReferenceCount();
                std::vector<int32_t> counts;
                for (VNObject *pFunction : apFunctions)
                    counts.push_back(pFunction->GetReferenceCount());
                EXPECT_EQ(nThrowing != 0 ? 1 : 0,
                          EvaluateCatching(machine, evaluator, nEntry, text.c_str(), pInstance));
                EXPECT_EQ(nFrames, pEntryContext->GetFrameCount());
                EXPECT_EQ(pCurrentThis, pEntryContext->GetCurrentThis());
                EXPECT_EQ(nThisCount, pInstance->GetReferenceCount()) << "the arguments and the receiver";
                for (size_t i = 0; i < counts.size(); ++i)
                    EXPECT_EQ(counts[i], apFunctions[i]->GetReferenceCount()) << "function " << i;
            }
        }
    }
    ThrowingHostFunctionArgument() = c_nThrowingArgument;
    owned.reset();
    for (VNObject *pFunction : apFunctions)
        pContext->ReleaseObject(pFunction);
    pContext->ReleaseObject(pInstance);
    machine.Clear();
}

// Texts whose host function throws while the evaluator holds other values:
// "$" stands for a value held (an object the test keeps, or a new G), "#"
// for a host object (the kept one, or a new one).
struct HeldCase
{
    const char *pszName;
    const wchar_t *pwszText;
};
const HeldCase c_aHeldTexts[] = {
    {"the left operand while the right side throws", L"$ == F.boom(777778)"},
    {"the operands of a host class's operator", L"# * $"},
    {"a postfix step's operand and copy", L"#++"},
    {"a prefix operator's operand", L"-#"},
    {"the class while the cast operand throws", L"(G) F.many(777778, $)"},
    {"the value while its index throws", L"[$][F.boom(777778)]"},
    {"a host object's element read", L"#[0]"},
    {"a host object's member read by key", L"#[\"k\"]"},
    {"a host object's member read with the receiver pending", L"#.x"},
    {"an array literal's elements", L"[$, F.boom(777778)]"},
    {"a hash literal's members", L"{a: $, b: F.boom(777778)}"},
    {"a hash literal's key, whose text throws", L"{a: $, (#): 1}"},
    {"new: the type and the arguments", L"new K($, F.boom(777778))"},
    {"new: the array length", L"new int[F.many(777778, $)]"},
    {"new: the object a constructor makes", L"new K2(777778)"},
    {"super: the constructor's arguments", L"new H2(777778)"},
    {"new: the object a function makes", L"new F.kf(F.boom)"},
};

// A held text with "$" and "#" replaced.
std::wstring HeldText(const wchar_t *pwszText, const wchar_t *pwszValue, const wchar_t *pwszHost)
{
    std::wstring text;
    for (const wchar_t *p = pwszText; *p != 0; ++p)
        text += *p == L'$' ? std::wstring(pwszValue) : *p == L'#' ? std::wstring(pwszHost) : std::wstring(1, *p);
    return text;
}

// The statement functions of S: each holds a value across F.boom, the
// first argument (a host object when bHost) given by the caller.
struct StatementCase
{
    const char *pszName;
    const wchar_t *pwszFunction;
    bool bHost;
};
const StatementCase c_aStatementCases[] = {
    {"synchronized", L"s1", false},
    {"with", L"s2", false},
    {"for in", L"s3", false},
    {"for", L"s4", false},
    {"while", L"s5", false},
    {"do", L"s6", false},
    {"switch", L"s7", false},
    {"catch", L"s8", false},
    {"finally, raised", L"s9", false},
    {"finally, returned", L"s10", false},
    {"a statement's hand-over", L"s11", true},
    {"a variable's initial value", L"s12", false},
    {"switch, a host object's comparison", L"s13", true},
    {"catch, the type read through a host object", L"s15", true},
};

// Calls S's function with the object (and the throwing argument): 1 when
// the host exception came out, else 0.
int CallStatementCase(HostThrowMachine &machine, const StatementCase &c, VNObject *pObject)
{
    VNContext *pContext = machine.pContext;
    VNObject *pFound = machine.pS->GetMember(pContext, c.pwszFunction);
    VNObject *apArguments[2] = {pObject, pContext->NewInteger(c_nThrowingArgument, VNInteger::kindInt64)};
    const int nCaught = CallCatching(pContext, pFound, nullptr, apArguments, 2, nullptr);
    pContext->ReleaseObject(apArguments[1]);
    pContext->ReleaseObject(pFound);
    pContext->ClearException();
    return nCaught;
}

// Runs a script entry: 0 ExecuteScript for pObject, 1 the machine's
// ParseScript (whose top-level variables would be the machine's), 2
// CallFunctionReporting of S.s12 with pObject.  1 when the host exception
// came out, else 0.
int RunScriptEntry(HostThrowMachine &machine, int nEntry, VNObject *pObject)
{
    VNContext *pContext = machine.pContext;
    // The function the statements define holds their scope.
    const wchar_t *pwszText = nEntry == 1 ? L"F.many(777778, new G());"
                                          : L"var a = new G(); function f() { return a; } F.many(777778, a, this);";
    int nCaught = 0;
    VNScript script;
    if (nEntry == 0)
        script.ParseText(pContext, pwszText, nullptr);
    VNObject *pFound = nEntry == 2 ? machine.pS->GetMember(pContext, L"s12") : nullptr;
    VNObject *apArguments[2] = {pObject, pContext->NewInteger(c_nThrowingArgument, VNInteger::kindInt64)};
    try
    {
        if (nEntry == 0)
        {
            VNCodeStream stream(&script);
            pContext->ExecuteScript(stream, pObject);
        }
        else if (nEntry == 1)
            machine.pMachine->ParseScript(pContext, pwszText, L"toplevel.vn");
        else
            pContext->ReleaseObject(pContext->CallFunctionReporting(
                KSystem::TypedCast<VNFunctionObject>(pFound->Dereference()), nullptr, apArguments, 2, nullptr));
    }
    catch (const std::runtime_error &)
    {
        nCaught = 1;
    }
    pContext->ReleaseObject(apArguments[1]);
    pContext->ReleaseObject(pFound);
    pContext->ClearException();
    if (nEntry == 0)
        pContext->ForgetPlacesIn(&script);
    return nCaught;
}

// A host function's C++ exception passing through operands, literals,
// "new", statements and the script entries reaches the host as thrown, and
// what was held across it is given back: a kept object's count (the
// operand, element, member, receiver, argument or statement value), the
// classes' and F.kf's counts, no receiver left pending, no monitor held, and
// the frames, the current node and this as before.
TEST(InterpretedCallTest, AHostExceptionThroughOperandsAndStatementsGivesBackWhatWasHeld)
{
    HostThrowMachine machine;
    ASSERT_TRUE(machine.Make());
    VNContext *pContext = machine.pContext;
    VNObject *pHost = new ThrowingHostObject();
    HeldHostObject() = pHost;
    VNObject *pInstance = pContext->EvaluateText(L"new G()", nullptr);
    ASSERT_NE(nullptr, pInstance);
    VNObject *pKF = machine.Find(L"kf", false);
    ASSERT_NE(nullptr, pKF);
    std::vector<VNObject *> counted = {pContext->FindClass(L"G"), pContext->FindClass(L"K"), pContext->FindClass(L"K2"),
                                       pContext->FindClass(L"H2"), pKF->Dereference()};
    for (VNObject *pCounted : counted)
        ASSERT_NE(nullptr, pCounted);
    struct State
    {
        uint32_t nFrames;
        void *pNode;
        VNObject *pThis;
        std::vector<int32_t> counts;
    };
    auto Take = [&] {
        State state = {pContext->GetFrameCount(), pContext->GetCurrentNode(), pContext->GetCurrentThis(), {}};
        for (VNObject *pObject : {pHost, pInstance})
            state.counts.push_back(pObject->GetReferenceCount());
        for (VNObject *pCounted : counted)
            state.counts.push_back(pCounted->GetReferenceCount());
        return state;
    };
    auto ExpectAsBefore = [&](const State &before) {
        const State after = Take();
        EXPECT_EQ(before.nFrames, after.nFrames);
        EXPECT_EQ(before.pNode, after.pNode);
        EXPECT_EQ(before.pThis, after.pThis);
        EXPECT_EQ(nullptr, pContext->GetPendingReceiver());
        EXPECT_EQ(nullptr, pHost->GetMonitorOwner());
        EXPECT_EQ(nullptr, pInstance->GetMonitorOwner());
        for (size_t i = 0; i < before.counts.size(); ++i)
            EXPECT_EQ(before.counts[i], after.counts[i]) << "count " << i;
    };
    VNExpressionEvaluator evaluator;
    for (int nEntry : {0, 1})
    {
        for (const HeldCase &c : c_aHeldTexts)
        {
            SCOPED_TRACE(testing::Message() << (nEntry == 0 ? "EvaluateText: " : "EvaluateSource: ") << c.pszName);
            const std::wstring text = HeldText(c.pwszText, L"F.obj(2)", L"F.obj(2)");
            const State before = Take();
            EXPECT_EQ(1, EvaluateCatching(machine, evaluator, nEntry, text.c_str(), nullptr));
            ExpectAsBefore(before);
        }
    }
    for (const StatementCase &c : c_aStatementCases)
    {
        SCOPED_TRACE(c.pszName);
        const State before = Take();
        EXPECT_EQ(1, CallStatementCase(machine, c, c.bHost ? pHost : pInstance));
        ExpectAsBefore(before);
    }
    {
        // An imported script's host exception (a script is imported once,
        // so this runs here only).
        SCOPED_TRACE("import");
        MemoryScripts files;
        files.Put(L"lib14.vn", "F.boom(777778);");
        machine.pMachine->AddFileInterface(&files);
        VNObject *pName = pContext->NewString(L"lib14.vn");
        const State before = Take();
        EXPECT_EQ(1, CallStatementCase(machine, {"import", L"s14", false}, pName));
        ExpectAsBefore(before);
        EXPECT_EQ(1, pName->GetReferenceCount());
        pContext->ReleaseObject(pName);
        machine.pMachine->RemoveFileInterface(&files);
    }
    for (int nEntry : {0, 1, 2})
    {
        SCOPED_TRACE(testing::Message() << "script entry " << nEntry);
        const State before = Take();
        EXPECT_EQ(1, RunScriptEntry(machine, nEntry, pInstance));
        ExpectAsBefore(before);
    }
    HeldHostObject() = nullptr;
    counted.clear();
    pContext->ReleaseObject(pKF);
    pContext->ReleaseObject(pInstance);
    pContext->ReleaseObject(pHost);
    machine.Clear();
}

// The same texts by every entry of the expression evaluator, with new
// objects for "this", and the held texts with new objects, the statement
// functions, ExecuteScript and CallFunctionReporting with a new G (or a new
// host object), three rounds: the engine heap's blocks stay steady and
// the heap is empty at the end (the parsed texts, the evaluation frames and
// the values held across the calls go back).
TEST(InterpretedCallHeapTest, TheExpressionEvaluatorGivesBackWhatItHeldWhenAHostFunctionThrows)
{
    NSLHEAP heap = nslHeapCreate(0, 0, 0, nullptr);
    ASSERT_NE(nullptr, heap);
    NSLHEAP previous = nslHeapReplaceGlobalHeap(heap);
    {
        HostThrowMachine machine;
        ASSERT_TRUE(machine.Make());
        std::vector<std::wstring> texts;
        for (std::wstring text : HostThrowTexts())
        {
            for (size_t n = text.find(L"this"); n != std::wstring::npos; n = text.find(L"this", n))
                text.replace(n, 4, L"new G()");
            texts.push_back(text);
        }
        for (const HeldCase &c : c_aHeldTexts)
            texts.push_back(HeldText(c.pwszText, L"new G()", L"F.obj(1)"));
        {
            VNExpressionEvaluator evaluator;
            size_t nBlocks = 0;
            for (int nRound = 0; nRound < 3; ++nRound)
            {
                for (int nEntry = 0; nEntry < 4; ++nEntry)
                {
                    for (const std::wstring &text : texts)
                    {
                        SCOPED_TRACE(testing::Message()
                                     << "entry " << nEntry << ": " << std::string(text.begin(), text.end()));
                        EXPECT_EQ(1, EvaluateCatching(machine, evaluator, nEntry, text.c_str(), nullptr));
                    }
                }
                for (const StatementCase &c : c_aStatementCases)
                {
                    SCOPED_TRACE(c.pszName);
                    VNObject *pObject =
                        c.bHost ? new ThrowingHostObject() : machine.pContext->EvaluateText(L"new G()", nullptr);
                    EXPECT_EQ(1, CallStatementCase(machine, c, pObject));
                    machine.pContext->ReleaseObject(pObject);
                }
                // A script the machine parses again under its name parks the
                // one before, which stays to the machine's end.
                for (int nEntry : {0, 2})
                {
                    SCOPED_TRACE(testing::Message() << "script entry " << nEntry);
                    VNObject *pObject = machine.pContext->EvaluateText(L"new G()", nullptr);
                    EXPECT_EQ(1, RunScriptEntry(machine, nEntry, pObject));
                    machine.pContext->ReleaseObject(pObject);
                }
                if (nRound == 0)
                    nBlocks = HeapBlockCount(heap);
            }
            EXPECT_EQ(nBlocks, HeapBlockCount(heap)) << "blocks left by the exceptions";
        }
        machine.Clear();
    }
    nslHeapReplaceGlobalHeap(previous);
    EXPECT_EQ("", HeapDump(heap, 20)) << "blocks left on the heap";
    nslHeapDestroy(heap);
}

} // namespace
} // namespace VelnorTest
