// The compiled call: compiled functions run through the context's
// CallPrototype on its machine thread (defaults, too many arguments, the
// heap block of long parameter lists, the stack guard, a compiled call
// nested in a native of compiled code), a fault of the machine unwinding
// the frames' release records into a script exception at its statement,
// the machine's answers as the execution VM's exception handler, the map
// from code addresses to source places, and the machine thread's end with
// its context or with the execution VM's detachment.
#include "support/compiler_fixture.h"

#include "base/nsl_prompt.h"
#include "velnor/bridge/vn_bridge_support.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_typed_memory.h"

#include <mutex>

namespace VelnorTest {
namespace {

// Counts the report boxes shown while it lives (the VM's report of an
// exception nothing handled ends in one).
class ReportBoxes
{
public:
    ReportBoxes() { m_pfnPrevious = nslSetPromptHook(&ReportBoxes::Hook, this); }
    ~ReportBoxes() { nslSetPromptHook(m_pfnPrevious, nullptr); }
    ReportBoxes(const ReportBoxes &) = delete;
    ReportBoxes &operator=(const ReportBoxes &) = delete;
    std::vector<std::wstring> Texts()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_texts;
    }

private:
    static int32_t Hook(NSLPromptRequest *pRequest, void *pContext)
    {
        ReportBoxes *pSelf = static_cast<ReportBoxes *>(pContext);
        std::lock_guard<std::mutex> lock(pSelf->m_mutex);
        pSelf->m_texts.push_back(pRequest->pwszText != nullptr ? pRequest->pwszText : L"");
        return 1;
    }
    NSLPromptHook m_pfnPrevious;
    std::mutex m_mutex;
    std::vector<std::wstring> m_texts;
};

// A function of two arguments that makes three release records on its
// frame (the first argument's object, the second's, and a raw-pointer
// record that owns nothing), links them from yp and divides by zero.
const char c_szFaultingCode[] = ".function fault\n"
                                "push bp,2\n"
                                "move bp,sp\n"
                                "add.sp -72\n"
                                "load.64 r16,[bp+24]\n"
                                "store.64 [bp-24],yp\n"
                                "store.64 [bp-16],#one\n"
                                "store.64 [bp-8],r16\n"
                                "add yp,bp,-24\n"
                                "load.64 r16,[bp+32]\n"
                                "store.64 [bp-48],yp\n"
                                "store.64 [bp-40],#one\n"
                                "store.64 [bp-32],r16\n"
                                "add yp,bp,-48\n"
                                "store.64 [bp-72],yp\n"
                                "store.64 [bp-64],#zero\n"
                                "store.64 [bp-56],#zero\n"
                                "add yp,bp,-72\n";
const char c_szFaultingEnd[] = "move r2,0\n"
                               "div r1,r2\n"
                               "move acc,#zero\n"
                               "move sp,bp\n"
                               "pop bp,2\n"
                               "ret\n"
                               ".end\n";

// The native of the nesting test: runs a compiled function through
// CallPrototype on the context of the calling thread, which is the same
// machine thread, and checks that its own registers come back.
struct Reentry
{
    VNFunctionPrototype *pInner = nullptr;
    bool bRegistersKept = false;
    bool bRunning = false;
    bool bCalled = false;
};
Reentry g_reentry;

const wchar_t *ReenterNative(NXSKovara2Processor::Context *pContext, void *)
{
    VNContext *pScript = Velnor::Bridge::ContextOf(pContext);
    if (pScript == nullptr)
        return L"no context";
    uint64_t anBefore[16];
    std::memcpy(anBefore, pContext->m_registers, sizeof(anBefore));
    const uint64_t nIP = pContext->m_ip;
    VNObject *pInner = pScript->CallPrototype(g_reentry.pInner, nullptr, nullptr, 0, 0);
    g_reentry.bCalled = true;
    g_reentry.bRegistersKept =
        std::memcmp(&anBefore[1], &pContext->m_registers[1], 14 * 8) == 0 && nIP == pContext->m_ip;
    g_reentry.bRunning = pContext->m_nRunState == NXSKovara2Processor::runRunning;
    pContext->m_registers[NXSKovara2Processor::registerAcc] =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pInner));
    return nullptr;
}

// Uses up the host stack until the script stack guard has no room left,
// then calls the prototype.
VNObject *CallWithoutRoom(VNContext *pContext, VNFunctionPrototype *pPrototype, int nDepth)
{
    volatile char acPad[8192];
    acPad[0] = static_cast<char>(nDepth);
    if (nDepth < 100000 && VNStackGuard::HasRoom())
    {
        VNObject *pResult = CallWithoutRoom(pContext, pPrototype, nDepth + 1);
        acPad[1] = acPad[0];
        return pResult;
    }
    return pContext->CallPrototype(pPrototype, nullptr, nullptr, 0, 0);
}

class CompiledCallTest : public CompiledRunFixture
{
protected:
    VNObject *Call(VNFunctionPrototype *pPrototype, std::vector<VNObject *> arguments, VNContext *pContext = nullptr)
    {
        return (pContext != nullptr ? pContext : m_pContext)
            ->CallPrototype(pPrototype, nullptr, arguments.data(), static_cast<uint32_t>(arguments.size()), 0);
    }
    VNObject *Long(int64_t n) { return m_pContext->NewInteger(n, VNInteger::kindInt64); }
    // The first prototype of the function of the name (kept by the
    // machine's namespace).
    VNFunctionPrototype *PrototypeOf(const wchar_t *pwszName)
    {
        VNObject *pMember = m_pMachine->GetMember(m_pContext, pwszName);
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMember);
        VNFunctionPrototype *pPrototype = pFunction != nullptr ? pFunction->GetPrototypeAt(0) : nullptr;
        Free(pMember);
        return pPrototype;
    }
    // The hand-written module (taken over) installed as the prototype's
    // code under the symbol.
    bool InstallCode(const std::string &text, const wchar_t *pwszSymbol, VNFunctionPrototype *pPrototype,
                     NXSKovara2::ExecutableModuleMaker *pMaker = nullptr)
    {
        m_driver.Open(m_pMachine);
        if (pMaker == nullptr)
            pMaker = new NXSKovara2::ExecutableModuleMaker();
        pMaker->InitializeHeader();
        std::string strError;
        if (!qvxxs_test::Assemble(*pMaker, text, &strError))
        {
            ADD_FAILURE() << strError;
            delete pMaker;
            return false;
        }
        return m_driver.Install(pMaker, pwszSymbol, pPrototype);
    }
    // The pending exception's message and the script line it is placed
    // at; the exception is cleared.
    void ExpectExceptionAt(const wchar_t *pwszMessage, int32_t nLine, const wchar_t *pwszLine, const std::string &where)
    {
        EXPECT_EQ(pwszMessage, Pending()) << where;
        KSystem::KString strFile, strLine;
        int32_t nPosition = 0, nFound = 0;
        EXPECT_EQ(0, m_pContext->GetExceptionPosition(strFile, strLine, nPosition, nFound)) << where;
        EXPECT_EQ(nLine, nFound) << where;
        EXPECT_EQ(pwszLine, Text(strLine)) << where;
        m_pContext->ClearException();
    }
    bool IsInVM(NXSKovara2::ThreadObject *pThread, uint32_t nHandle)
    {
        NXSKovara2::StandardVM *pVM = m_driver.GetVM();
        NXSKovara2::VMLock lock(pVM);
        return pVM->LookupObject(nHandle) == static_cast<NXSKovara2::Object *>(pThread);
    }
};

TEST_F(CompiledCallTest, MissingArgumentsTakeTheirDefaultsAndTooManyAreRefused)
{
    VNFunctionPrototype *pF = CompileInto(L"long f(long a, long b = 2) { return a * 10 + b; }", L"f");
    ASSERT_NE(nullptr, pF);
    VNObject *p4 = Long(4), *p5 = Long(5), *p6 = Long(6);
    VNObject *pResult = Call(pF, {p4});
    EXPECT_EQ(L"42", TextOf(pResult));
    EXPECT_EQ(L"", TakePending());
    Free(pResult);
    // Compiled code ran: the context has its machine thread, whose user
    // word names the context.
    NXSKovara2::ThreadObject *pThread = m_pContext->GetMachineThread();
    ASSERT_NE(nullptr, pThread);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m_pContext), pThread->GetUserWord());
    EXPECT_TRUE(m_pMachine->IsMachineThread(pThread));
    pResult = Call(pF, {p4, p5});
    EXPECT_EQ(L"45", TextOf(pResult));
    Free(pResult);
    EXPECT_EQ(pThread, m_pContext->GetMachineThread()) << "one thread for every call";

    pResult = Call(pF, {p4, p5, p6});
    EXPECT_EQ(nullptr, pResult);
    EXPECT_EQ(L"引数が多すぎます", TakePending());

    // Past 32 parameters the argument block lives on the heap; the last two
    // take their defaults there.
    std::wstring strText = L"long g(";
    for (int i = 0; i < 34; i++)
        strText += L"long a" + std::to_wstring(i) + (i >= 32 ? L" = " + std::to_wstring(i * 100) : L"") +
                   (i < 33 ? L", " : L"");
    strText += L") { return a0 + a1 * 2 + a31 * 3 + a32 + a33; }";
    VNFunctionPrototype *pG = CompileInto(strText.c_str(), L"g");
    ASSERT_NE(nullptr, pG);
    std::vector<VNObject *> arguments;
    for (int i = 0; i < 32; i++)
        arguments.push_back(Long(i + 1));
    pResult = Call(pG, arguments);
    EXPECT_EQ(std::to_wstring(1 + 2 * 2 + 32 * 3 + 3200 + 3300), TextOf(pResult));
    EXPECT_EQ(L"", TakePending());
    Free(pResult);
    for (VNObject *p : arguments)
        Free(p);
    Free(p4);
    Free(p5);
    Free(p6);
}

TEST_F(CompiledCallTest, AFailureInsideIsPositionedAtItsStatement)
{
    struct Row
    {
        const wchar_t *pwszText;
        const wchar_t *pwszName;
        std::vector<const wchar_t *> arguments;
        const wchar_t *pwszMessage;
        int32_t nLine;
        const wchar_t *pwszLine;
    } rows[] = {
        {L"long c(a) {\n  long m = 1;\n  long n = a;\n  return n + m;\n}",
         L"c",
         {L"new Object()"},
         L"整数へ変換できません",
         3,
         L"  long n = a;"},
        {L"double r(a, b) {\n  double x = a;\n  double y = b;\n  return x + y;\n}",
         L"r",
         {L"1.5", L"[1]"},
         L"数値へ変換できません",
         3,
         L"  double y = b;"},
        {L"long d(long a, long b) {\n  long c = a;\n  c = c / b;\n  return c;\n}",
         L"d",
         {L"7", L"0"},
         L"零除算エラー",
         3,
         L"  c = c / b;"},
        {L"int m(int a, int b) {\n  int c = a;\n  int e = 1;\n  e = c % b;\n  return e;\n}",
         L"m",
         {L"7", L"0"},
         L"零除算エラー",
         4,
         L"  e = c % b;"},
    };
    for (const Row &row : rows)
    {
        VNFunctionPrototype *pPrototype = CompileInto(row.pwszText, row.pwszName);
        ASSERT_NE(nullptr, pPrototype) << Narrow(row.pwszText);
        std::vector<VNObject *> arguments;
        for (const wchar_t *pwszArgument : row.arguments)
            arguments.push_back(Eval(pwszArgument));
        void *pNode = m_pContext->GetCurrentNode();
        VNObject *pResult = Call(pPrototype, arguments);
        EXPECT_EQ(nullptr, pResult) << Narrow(row.pwszText);
        ExpectExceptionAt(row.pwszMessage, row.nLine, row.pwszLine, Narrow(row.pwszText));
        EXPECT_EQ(pNode, m_pContext->GetCurrentNode()) << "the caller's place comes back";
        for (VNObject *p : arguments)
            Free(p);
    }
}

TEST_F(CompiledCallTest, AMachineFaultReleasesTheRecordsAndBecomesAScriptException)
{
    const wchar_t c_wszText[] = L"function h(a, b) {\n  a;\n  b;\n}";
    RunScript(c_wszText);
    VNFunctionPrototype *pH = PrototypeOf(L"h");
    ASSERT_NE(nullptr, pH);
    // The mark of the faulting statement (line 3) begins at the division.
    const std::string strHead = std::string(c_szFaultingCode).substr(std::strlen(".function fault\n"));
    const uint32_t nFaultAt = static_cast<uint32_t>(qvxxs_test::AssembleCode(strHead).size());
    ASSERT_NE(0u, nFaultAt);
    NXSKovara2::ExecutableModuleMaker *pMaker = new NXSKovara2::ExecutableModuleMaker();
    const uint32_t nLine3 = static_cast<uint32_t>(std::wstring(c_wszText).find(L"b;"));
    pMaker->AddSourceMark(0, pH->m_pBody, 0);
    pMaker->AddSourceMark(nFaultAt, pH->m_pBody, nLine3);
    ASSERT_TRUE(InstallCode(std::string(c_szFaultingCode) + c_szFaultingEnd, L"fault", pH, pMaker));

    ReportBoxes boxes;
    TraceReader trace;
    VNObject *pA = Str(L"a");
    VNObject *pB = Str(L"b");
    // The records own one count of each.
    pA->AddRef();
    pB->AddRef();
    VNObject *pResult = Call(pH, {pA, pB});
    EXPECT_EQ(nullptr, pResult);
    EXPECT_EQ(1, pA->GetReferenceCount());
    EXPECT_EQ(1, pB->GetReferenceCount());
    ExpectExceptionAt(L"ゼロ除算例外が発生しました", 3, L"  b;", "fault");
    // The machine handled it: no report.
    EXPECT_TRUE(boxes.Texts().empty());
    EXPECT_EQ(std::string::npos, trace.Text().find("unhandle exception error"));

    // The thread runs compiled code again afterwards.
    VNFunctionPrototype *pF = CompileInto(L"long f(long a) { return a + 1; }", L"f");
    ASSERT_NE(nullptr, pF);
    VNObject *p1 = Long(1);
    pResult = Call(pF, {p1});
    EXPECT_EQ(L"2", TextOf(pResult));
    EXPECT_EQ(L"", TakePending());
    Free(pResult);
    Free(p1);
    Free(pA);
    Free(pB);
}

TEST_F(CompiledCallTest, AReleaseRecordThatLinksToItselfIsReleasedOnce)
{
    RunScript(L"function k(a) { }");
    VNFunctionPrototype *pK = PrototypeOf(L"k");
    ASSERT_NE(nullptr, pK);
    // A damaged chain: the record's next link is its own address.
    ASSERT_TRUE(InstallCode(".function loop\n"
                            "push bp,2\n"
                            "move bp,sp\n"
                            "add.sp -24\n"
                            "load.64 r16,[bp+24]\n"
                            "add r17,bp,-24\n"
                            "store.64 [bp-24],r17\n"
                            "store.64 [bp-16],#one\n"
                            "store.64 [bp-8],r16\n"
                            "move yp,r17\n"
                            "move r2,0\n"
                            "div r1,r2\n"
                            "move sp,bp\n"
                            "pop bp,2\n"
                            "ret\n"
                            ".end\n",
                            L"loop", pK));
    VNObject *pA = Str(L"a");
    pA->AddRef();
    EXPECT_EQ(nullptr, Call(pK, {pA}));
    EXPECT_EQ(1, pA->GetReferenceCount());
    EXPECT_EQ(L"ゼロ除算例外が発生しました", TakePending());
    Free(pA);
}

TEST_F(CompiledCallTest, AnUncheckedAccessPastItsBufferReleasesTheObjectVariables)
{
    RunScript(L"struct S { int x; int y; }");
    const wchar_t c_wszText[] = L"int f(S p, a, b) {\n  var u = a;\n  var w = b;\n  return p[1000].x;\n}";
    VNFunctionPrototype *pF = CompileInto(c_wszText, L"f", 1 | VNCompiler::optionUncheckedStructures);
    ASSERT_NE(nullptr, pF);
    VNObject *pS = Eval(L"new S()");
    VNTypedArrayPointer *pPointer =
        KSystem::TypedCast<VNTypedArrayPointer>(pS != nullptr ? pS->Dereference() : nullptr);
    ASSERT_NE(nullptr, pPointer);
    ASSERT_NE(nullptr, pPointer->GetBuffer());
    const int32_t nBufferCount = pPointer->GetBuffer()->GetReferenceCount();
    VNObject *pA = Str(L"a");
    VNObject *pB = Str(L"b");
    ReportBoxes boxes;
    TraceReader trace;
    VNObject *pResult = Call(pF, {pS, pA, pB});
    EXPECT_EQ(nullptr, pResult);
    // Both variables' references went back; the pointer's mapper went too.
    EXPECT_EQ(1, pA->GetReferenceCount());
    EXPECT_EQ(1, pB->GetReferenceCount());
    EXPECT_EQ(nBufferCount, pPointer->GetBuffer()->GetReferenceCount());
    ExpectExceptionAt(L"メモリ読み込み例外が発生しました", 4, L"  return p[1000].x;", "past the buffer");
    EXPECT_TRUE(boxes.Texts().empty());
    Free(pA);
    Free(pB);
    Free(pS);
}

TEST_F(CompiledCallTest, TheHandlerTakesOnlyReportsOfTheContextsMachineThreads)
{
    RunScript(L"function h(a, b) { }");
    VNFunctionPrototype *pH = PrototypeOf(L"h");
    ASSERT_TRUE(InstallCode(std::string(c_szFaultingCode) + c_szFaultingEnd, L"fault", pH));
    NXSKovara2::StandardVM *pVM = m_driver.GetVM();
    EXPECT_EQ(static_cast<NXSKovara2::ExceptionHandler *>(m_pMachine), pVM->GetExceptionHandler());

    ReportBoxes boxes;
    TraceReader trace;
    // The fault on the machine thread: handled.
    VNObject *pResult = Call(pH, {nullptr, nullptr});
    EXPECT_EQ(nullptr, pResult);
    EXPECT_EQ(L"ゼロ除算例外が発生しました", TakePending());
    NXSKovara2::ThreadObject *pMachineThread = m_pContext->GetMachineThread();
    ASSERT_NE(nullptr, pMachineThread);
    EXPECT_TRUE(m_pMachine->OnUnhandledException(pVM, pMachineThread, L"x"));

    // A VM thread of no context on the same execution VM: reported as usual.
    NXSKovara2::ThreadObject *pPlain = new NXSKovara2::ThreadObject();
    ASSERT_EQ(0, pPlain->InitializeThread(pVM));
    EXPECT_FALSE(m_pMachine->OnUnhandledException(pVM, pPlain, L"x"));
    const uint64_t nEntry = pH->m_nEntryAddress;
    const uint64_t anSlots[2] = {0, 0};
    EXPECT_NE(nullptr,
              pPlain->CallFunction(static_cast<uint32_t>(nEntry), static_cast<uint32_t>(nEntry >> 32), anSlots, 2));
    // A thread whose user word names the context but that is not its
    // machine thread is no machine thread either.
    pPlain->SetUserWord(reinterpret_cast<uintptr_t>(m_pContext));
    EXPECT_FALSE(m_pMachine->OnUnhandledException(pVM, pPlain, L"x"));
    EXPECT_FALSE(m_pMachine->OnUnhandledException(pVM, nullptr, L"x"));

    // The report seam saw exactly the plain thread's report.
    std::vector<std::wstring> texts = boxes.Texts();
    ASSERT_EQ(1u, texts.size());
    EXPECT_NE(std::wstring::npos, texts[0].find(L"ゼロ除算例外が発生しました"));
    EXPECT_FALSE(m_pContext->HasException()) << "the plain thread's fault raised nothing in the context";
}

TEST_F(CompiledCallTest, CodePositionsComeFromTheNearestMarkAtOrBelow)
{
    std::string strText = ".function marks\n";
    for (int i = 0; i < 12; i++)
        strText += "move r1,r2\n";
    strText += "ret\n.end\n";
    static int s_anNodes[2];
    NXSKovara2::ExecutableModuleMaker *pMaker = new NXSKovara2::ExecutableModuleMaker();
    pMaker->AddSourceMark(4, &s_anNodes[0], 1);
    pMaker->AddSourceMark(10, &s_anNodes[0], 2);
    pMaker->AddSourceMark(20, &s_anNodes[1], 3);
    ASSERT_TRUE(InstallCode(strText, L"marks", nullptr, pMaker));
    const uint32_t nHandle = pMaker->GetCodeImage().GetHandle();
    ASSERT_NE(0u, nHandle);
    struct Row
    {
        uint32_t nOffset;
        void *pNode;
        uint32_t nPosition;
    } rows[] = {
        {0, &s_anNodes[0], 1},  {4, &s_anNodes[0], 1},  {9, &s_anNodes[0], 1},    {10, &s_anNodes[0], 2},
        {19, &s_anNodes[0], 2}, {20, &s_anNodes[1], 3}, {5000, &s_anNodes[1], 3},
    };
    for (const Row &row : rows)
    {
        VNVirtualMachine::CodePosition position = {nullptr, 0};
        EXPECT_TRUE(m_pMachine->LookupCodePosition(position, row.nOffset, nHandle)) << row.nOffset;
        EXPECT_EQ(row.pNode, position.pNode) << row.nOffset;
        EXPECT_EQ(row.nPosition, position.nPosition) << row.nOffset;
    }
    VNVirtualMachine::CodePosition position = {nullptr, 0};
    // No module of the execution VM has these code images.
    EXPECT_FALSE(m_pMachine->LookupCodePosition(position, 4, nHandle + 77));
    EXPECT_FALSE(m_pMachine->LookupCodePosition(position, 4, 0));
    // A module without marks.
    NXSKovara2::ExecutableModuleMaker *pBare = new NXSKovara2::ExecutableModuleMaker();
    ASSERT_TRUE(InstallCode(".function bare\nret\n.end\n", L"bare", nullptr, pBare));
    EXPECT_FALSE(m_pMachine->LookupCodePosition(position, 0, pBare->GetCodeImage().GetHandle()));
    // A machine without an execution VM.
    VNVirtualMachine *pOther = new VNVirtualMachine();
    EXPECT_FALSE(pOther->LookupCodePosition(position, 4, nHandle));
    VNObject::Release(pOther);
}

TEST_F(CompiledCallTest, AContextsEndRemovesItsMachineThread)
{
    VNFunctionPrototype *pF = CompileInto(L"long f(long a) { return a * 2; }", L"f");
    ASSERT_NE(nullptr, pF);
    VNContext *pOther = new VNContext(m_pMachine);
    VNObject *p3 = Long(3);
    VNObject *pResult = Call(pF, {p3}, pOther);
    EXPECT_EQ(L"6", TextOf(pResult));
    pOther->ReleaseObject(pResult);
    NXSKovara2::ThreadObject *pThread = pOther->GetMachineThread();
    ASSERT_NE(nullptr, pThread);
    EXPECT_NE(m_pContext->GetMachineThread(), pThread);
    const uint32_t nHandle = pThread->GetHandle();
    EXPECT_TRUE(IsInVM(pThread, nHandle));
    delete pOther;
    EXPECT_FALSE(IsInVM(pThread, nHandle));
    EXPECT_FALSE(m_pMachine->IsMachineThread(pThread));

    // Detaching the execution VM takes the remaining machine threads from
    // it; attached again, the context makes a new one.
    pResult = Call(pF, {p3});
    Free(pResult);
    pThread = m_pContext->GetMachineThread();
    ASSERT_NE(nullptr, pThread);
    const uint32_t nMain = pThread->GetHandle();
    NXSKovara2::StandardVM *pVM = m_driver.GetVM();
    m_pMachine->AttachExecutionVM(nullptr);
    EXPECT_EQ(nullptr, m_pContext->GetMachineThread());
    EXPECT_EQ(nullptr, pVM->GetExceptionHandler());
    EXPECT_FALSE(IsInVM(pThread, nMain));
    // Without an execution VM the prototype runs interpreted.
    pResult = Call(pF, {p3});
    EXPECT_EQ(L"6", TextOf(pResult));
    Free(pResult);
    EXPECT_EQ(nullptr, m_pContext->GetMachineThread());
    m_pMachine->AttachExecutionVM(pVM);
    pResult = Call(pF, {p3});
    EXPECT_EQ(L"6", TextOf(pResult));
    Free(pResult);
    EXPECT_NE(nullptr, m_pContext->GetMachineThread());
    Free(p3);
}

TEST_F(CompiledCallTest, ACompiledCallInsideANativeOfCompiledCodeKeepsTheOuterRun)
{
    VNFunctionPrototype *pInner = CompileInto(L"long inner() { return 5 * 8; }", L"inner");
    ASSERT_NE(nullptr, pInner);
    RunScript(L"function outer() { }");
    VNFunctionPrototype *pOuter = PrototypeOf(L"outer");
    m_driver.GetVM()->RegisterNative(L"nxs_nakedcall_Test_Reenter", reinterpret_cast<void *>(&ReenterNative));
    ASSERT_TRUE(InstallCode(".function outer\n"
                            "push bp,2\n"
                            "move bp,sp\n"
                            "move r5,7\n"
                            "move tp,r5\n"
                            "move r13,r5\n"
                            "move yp,r5\n"
                            ".native Test_Reenter\n"
                            "move r13,#zero\n"
                            "move yp,#zero\n"
                            "move sp,bp\n"
                            "pop bp,2\n"
                            "ret\n"
                            ".end\n",
                            L"outer", pOuter));
    g_reentry = Reentry();
    g_reentry.pInner = pInner;
    VNObject *pResult = Call(pOuter, {});
    EXPECT_TRUE(g_reentry.bCalled);
    EXPECT_TRUE(g_reentry.bRegistersKept);
    EXPECT_TRUE(g_reentry.bRunning);
    EXPECT_EQ(L"40", TextOf(pResult));
    EXPECT_EQ(L"", TakePending());
    Free(pResult);

    // A nested call that faults: its fault becomes the context's script
    // exception, and the outer run still finishes normally.
    RunScript(L"function z() { }");
    VNFunctionPrototype *pZ = PrototypeOf(L"z");
    ASSERT_TRUE(InstallCode(std::string(".function divide\npush bp,2\nmove bp,sp\n") + c_szFaultingEnd, L"divide", pZ));
    ReportBoxes boxes;
    TraceReader trace;
    g_reentry = Reentry();
    g_reentry.pInner = pZ;
    pResult = Call(pOuter, {});
    EXPECT_TRUE(g_reentry.bCalled);
    EXPECT_TRUE(g_reentry.bRegistersKept);
    EXPECT_TRUE(g_reentry.bRunning);
    EXPECT_EQ(nullptr, pResult);
    EXPECT_EQ(L"ゼロ除算例外が発生しました", TakePending());
    EXPECT_TRUE(boxes.Texts().empty());
    // Nothing was left behind on the machine thread: the next call runs.
    g_reentry.pInner = pInner;
    pResult = Call(pOuter, {});
    EXPECT_EQ(L"40", TextOf(pResult));
    EXPECT_EQ(L"", TakePending());
    Free(pResult);
}

TEST_F(CompiledCallTest, TheStackGuardStopsACompiledCallWithoutRoom)
{
    VNFunctionPrototype *pF = CompileInto(L"long f() { return 1; }", L"f");
    ASSERT_NE(nullptr, pF);
    VNObject *pResult = CallWithoutRoom(m_pContext, pF, 0);
    EXPECT_EQ(nullptr, pResult);
    EXPECT_EQ(L"再帰呼び出しが深すぎます", TakePending());
    pResult = Call(pF, {});
    EXPECT_EQ(L"1", TextOf(pResult));
    Free(pResult);
}

} // namespace
} // namespace VelnorTest
