// Compiled code that holds script objects: object and pointer variables
// with their unwind records, boxing and unboxing, returned objects and the
// references every way out of a function gives back.
#include "support/compiler_fixture.h"

namespace VelnorTest {
namespace {

class CompilerObjectsTest : public CompiledRunFixture
{};

// A compiler whose driver can open a scope at an empty statement (so that
// code runs inside nested scopes before the statements that make them
// exist), or check the alignment of the first parameter there.
class ScopedCompiler : public VNCompiler
{
public:
    using VNCompiler::VNCompiler;

    // 0: an empty statement opens a scope; n > 0: it checks the first
    // parameter (a pointer) for an alignment of n bytes.
    int m_nMode = 0;
    // The bytes the checked pointer is moved on by first.
    int32_t m_nOffset = 0;
    uint32_t m_nLastStatement = 0;

    bool Compile(VNFunctionPrototype *pFunction)
    {
        ResetFunctionState();
        m_pContext->PushCallFrame(nullptr, pFunction);
        EmitPrologue(nullptr, pFunction);
        m_pFunction = pFunction;
        m_pSource = pFunction->m_pBody;
        VNCodeStream body(static_cast<VNParenthesis *>(pFunction->m_pBody));
        while (!m_bFailed && !body.AtEnd())
        {
            m_nLastStatement = m_pMaker->GetPosition();
            if (body.TakeOperator(VNCode::operatorSemicolon) == nullptr)
            {
                CompileStatement(body);
                continue;
            }
            if (m_nMode == 0)
            {
                PushScope();
                continue;
            }
            Operand pointer(this);
            pointer.bLvalue = pointer.bVariable = pointer.bPointer = true;
            pointer.pVariable = FindVariable(pFunction->GetArgumentName(0));
            pointer.nType = pointer.pVariable->nType;
            pointer.pClass = pointer.pVariable->pClass;
            LoadOperand(pointer, true);
            m_pMaker->EmitAddImmediate(pointer.nRegister, pointer.nRegister, m_nOffset);
            EmitAlignmentCheck(pointer.nRegister, m_nMode);
            ReleaseOperand(pointer);
            ForgetTemporaries();
        }
        m_pMaker->EmitMove(regAcc, regZero);
        EmitEpilogue(regAcc);
        m_pMaker->PatchWord(m_nFrameSizePosition, (uint32_t)-m_nFrameSize);
        ClearScopes();
        m_pContext->PopCallFrame();
        return !m_bFailed;
    }
};

class CompilerScopesTest : public CompiledRunFixture
{
protected:
    // Defines the text, compiles its function with the scoped driver and
    // runs it with the (borrowed) arguments; the result (counted) or null.
    VNObject *RunScoped(const wchar_t *pwszText, const wchar_t *pwszName, int nMode, std::vector<VNObject *> arguments)
    {
        RunScript(pwszText);
        VNObject *pMember = m_pMachine->GetMember(m_pContext, pwszName);
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMember);
        EXPECT_NE(nullptr, pFunction);
        if (pFunction == nullptr)
            return nullptr;
        NXSKovara2::ExecutableModuleMaker *pMaker = new NXSKovara2::ExecutableModuleMaker();
        m_makers.push_back(pMaker);
        pMaker->InitializeHeader();
        pMaker->BeginFunction(pwszName);
        ScopedCompiler compiler(m_pContext, pMaker);
        compiler.m_nMode = nMode;
        compiler.m_nOffset = m_nOffset;
        bool bCompiled = compiler.Compile(pFunction->GetPrototypeAt(0));
        Free(pMember);
        EXPECT_TRUE(bCompiled);
        if (!bCompiled)
            return nullptr;
        std::vector<uint8_t> code(pMaker->GetPosition() - compiler.m_nLastStatement);
        pMaker->GetCodeStream().ReadAt(compiler.m_nLastStatement, code.data(), (uint32_t)code.size());
        m_lastStatement = qvxxs_test::ListCode(code.data(), (uint32_t)code.size());
        pMaker->EndFunction();
        EXPECT_EQ(0, pMaker->Finish());
        const int nIndex = m_pVM->AttachModule(pMaker);
        std::vector<uint64_t> slots;
        for (VNObject *pArgument : arguments)
            slots.push_back(reinterpret_cast<uintptr_t>(pArgument));
        m_pThread->m_registers[NXSKovara2Processor::registerTP] = 0;
        EXPECT_EQ(nullptr, m_pThread->CallFunction(0, 0x01000000u | static_cast<uint32_t>(nIndex), slots.data(),
                                                   static_cast<int>(slots.size())));
        return reinterpret_cast<VNObject *>(
            static_cast<uintptr_t>(static_cast<uint32_t>(m_pThread->m_registers[NXSKovara2Processor::registerAcc])));
    }
    // The frame offsets of the owned slots that "load.64 acc,[bp-N]" reads,
    // in listing order.
    static std::vector<int> OwnedSlotLoads(const std::string &listing)
    {
        std::vector<int> offsets;
        const std::string key = "load.64 acc,[bp-";
        for (size_t at = listing.find(key); at != std::string::npos; at = listing.find(key, at + 1))
            offsets.push_back(-atoi(listing.c_str() + at + key.size()));
        return offsets;
    }

    std::string m_lastStatement;
    int32_t m_nOffset = 0;
};

TEST_F(CompilerObjectsTest, ObjectVariablesAndReturnedObjectsMatchTheInterpreter)
{
    const DifferentialCase rows[] = {
        // var variables: null without a value, a boxed number, an argument.
        {L"function o1() { var v; return v; }", L"o1", {}, nullptr},
        {L"function o2() { var v = 7; return v; }", L"o2", {}, L"7"},
        {L"function o3() { var v = 2.5; return v; }", L"o3", {}, L"2.5"},
        {L"function o4(a) { var v = a; return v; }", L"o4", {L"\"ab\""}, L"ab"},
        {L"function o5(a, b) { var x = a, y = b; return y; }", L"o5", {L"1", L"\"cd\""}, L"cd"},
        {L"function o6(a) { var x = a; var y = x; var z = y; return z; }", L"o6", {L"[1, 2]"}, nullptr},
        // An untyped parameter returned as it is, a number kept as a var.
        {L"function o7(a) { return a; }", L"o7", {L"\"ef\""}, L"ef"},
        {L"long o8(long a) { var v = a; return a + 1; }", L"o8", {L"41"}, L"42"},
        {L"function o9(long a) { var v = a; return v; }", L"o9", {L"-9"}, L"-9"},
        // String variables: a String argument, returned from a String
        // function.
        {L"String o10(String s) { String t = s; return t; }", L"o10", {L"\"gh\""}, L"gh"},
        {L"function o11(String s) { String t = s, u = t; return u; }", L"o11", {L"\"ij\""}, L"ij"},
        {L"function o12(String s) { String t; return t; }", L"o12", {L"\"kl\""}, nullptr},
        // A modifier before a class name.
        {L"function o13(String s) { const String t = s; return t; }", L"o13", {L"\"mn\""}, L"mn"},
        // Typed pointers: a parameter, a copy into a variable, returned.
        {L"function o14(Uint8Pointer p) { Uint8Pointer q = p; return q; }", L"o14", {L"new Uint8Pointer(4)"}, nullptr},
        {L"Int32Pointer o15(Int32Pointer p) { return p; }", L"o15", {L"new Int32Pointer(2)"}, nullptr},
        {L"function o16(Uint16Pointer p) { Uint16Pointer q; return q; }", L"o16", {L"new Uint16Pointer(2)"}, nullptr},
        // A pointer boxed into a var variable keeps its class.
        {L"function o17(Uint16Pointer p) { var v = p; return v; }", L"o17", {L"new Uint16Pointer(3)"}, nullptr},
    };
    for (const DifferentialCase &row : rows)
        ExpectSameAsInterpreted(row);
}

TEST_F(CompilerObjectsTest, ReferenceCountsAreBackAfterEveryCall)
{
    // Variables that copy the argument, a returned copy and a boxed pointer:
    // after the result is dropped the argument's count is where it was.
    const struct
    {
        const wchar_t *pwszText;
        const wchar_t *pwszName;
        const wchar_t *pwszArgument;
    } rows[] = {
        {L"function r1(a) { var x = a; var y = a; var z = x; return 1; }", L"r1", L"[3]"},
        {L"function r2(a) { var x = a; return x; }", L"r2", L"[4]"},
        {L"function r3(String s) { String t = s; String u = t; return u; }", L"r3", L"\"str\""},
        {L"function r4(Uint8Pointer p) { Uint8Pointer q = p; var v = q; return v; }", L"r4", L"new Uint8Pointer(8)"},
        {L"function r5(Uint8Pointer p) { Uint8Pointer q = p; Uint8Pointer w = q; return 0; }", L"r5",
         L"new Uint8Pointer(8)"},
    };
    for (const auto &row : rows)
    {
        VNObject *pArgument = Eval(row.pwszArgument);
        ASSERT_NE(nullptr, pArgument);
        const int32_t nBefore = pArgument->GetReferenceCount();
        VNObject *pResult = RunCompiled(row.pwszText, row.pwszName, {pArgument});
        EXPECT_EQ(L"", TakePending()) << Narrow(row.pwszText);
        EXPECT_NE(nullptr, pResult) << Narrow(row.pwszText);
        Free(pResult);
        EXPECT_EQ(nBefore, pArgument->GetReferenceCount()) << Narrow(row.pwszText);
        Free(pArgument);
    }
}

TEST_F(CompilerScopesTest, AReturnInNestedScopesReleasesEveryOpenScopeInnermostFirst)
{
    // x in the function's scope, y and z in two nested scopes; the return
    // releases z, then y, then the function's scope (a, this, x in name
    // order), and the argument's count is back afterwards.
    VNObject *pArgument = Eval(L"[5, 6]");
    const int32_t nBefore = pArgument->GetReferenceCount();
    VNObject *pResult =
        RunScoped(L"function n1(a) { var x = a; ; var y = a; ; var z = a; return y; }", L"n1", 0, {pArgument});
    EXPECT_EQ(pArgument, pResult);
    EXPECT_EQ(L"", TakePending());
    // this -32 (owned -8), a -64 (-40), x -96 (-72), y -128 (-104),
    // z -160 (-136).
    std::vector<int> loads = OwnedSlotLoads(m_lastStatement);
    ASSERT_GE(loads.size(), 5u) << m_lastStatement;
    EXPECT_EQ((std::vector<int>{-136, -104, -40, -8, -72}), std::vector<int>(loads.begin(), loads.begin() + 5))
        << m_lastStatement;
    Free(pResult);
    EXPECT_EQ(nBefore, pArgument->GetReferenceCount());
    Free(pArgument);
}

TEST_F(CompilerScopesTest, TheAlignmentCheckRaisesOnlyForMisalignedPointers)
{
    // The first parameter moved on by 0 to 3 bytes and checked for an
    // alignment of 1, 2 and 4 bytes.
    VNObject *pPointer = Eval(L"new Uint8Pointer(16)");
    ASSERT_NE(nullptr, pPointer);
    int nFunction = 0;
    for (int nSize : {1, 2, 4})
    {
        for (int nOffset = 0; nOffset < 4; ++nOffset)
        {
            std::wstring name = L"al" + std::to_wstring(nFunction++);
            std::wstring text = L"function " + name + L"(Uint8Pointer p) { ; return 1; }";
            m_nOffset = nOffset;
            VNObject *pResult = RunScoped(text.c_str(), name.c_str(), nSize, {pPointer});
            const bool bMisaligned = nOffset % nSize != 0;
            EXPECT_EQ(bMisaligned ? L"" : L"1", pResult != nullptr ? TextOf(pResult) : std::wstring())
                << nSize << " " << nOffset;
            EXPECT_EQ(bMisaligned ? L"アライメントエラー" : L"", TakePending()) << nSize << " " << nOffset;
            Free(pResult);
        }
    }
    Free(pPointer);
}

} // namespace
} // namespace VelnorTest
