// Compiled code that holds script objects: object and pointer variables
// with their unwind records, boxing and unboxing, returned objects and the
// references every way out of a function gives back.
#include "support/compiler_fixture.h"
#include "velnor/system/vn_typed_memory.h"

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
        VNFunctionPrototype *pPrototype = pFunction->GetPrototypeAt(0);
        Free(pMember);
        m_driver.Open(m_pMachine);
        const std::wstring strSymbol = m_driver.FreeSymbol(pwszName);
        NXSKovara2::ExecutableModuleMaker *pMaker = new NXSKovara2::ExecutableModuleMaker();
        pMaker->InitializeHeader();
        pMaker->BeginFunction(strSymbol.c_str());
        ScopedCompiler compiler(m_pContext, pMaker);
        compiler.m_nMode = nMode;
        compiler.m_nOffset = m_nOffset;
        bool bCompiled = compiler.Compile(pPrototype);
        EXPECT_TRUE(bCompiled);
        if (!bCompiled)
        {
            delete pMaker;
            return nullptr;
        }
        std::vector<uint8_t> code(pMaker->GetPosition() - compiler.m_nLastStatement);
        pMaker->GetCodeStream().ReadAt(compiler.m_nLastStatement, code.data(), (uint32_t)code.size());
        m_lastStatement = qvxxs_test::ListCode(code.data(), (uint32_t)code.size());
        pMaker->EndFunction();
        EXPECT_TRUE(m_driver.Install(pMaker, strSymbol, pPrototype));
        VNObject *pResult = m_pContext->CallPrototype(pPrototype, nullptr, arguments.data(),
                                                      static_cast<uint32_t>(arguments.size()), 0);
        pPrototype->m_nEntryAddress = ~0ull;
        return pResult;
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

// The forms of boxing, ownership and variable stores, read back through the
// machine's listing of what one compiler emitted into a fresh maker (so the
// import indexes of the natives count from 0 in order of first use).
class CompilerObjectFormsTest : public CompilerFixture
{
protected:
    class FormCompiler : public VNCompiler
    {
    public:
        using VNCompiler::VNCompiler;
        void SetPlace(void *pSource, int32_t nLine)
        {
            m_pSource = pSource;
            m_nSourceLine = nLine;
        }
    };
    void SetUp() override
    {
        CompilerFixture::SetUp();
        m_pCompiler.reset(new FormCompiler(m_pContext, &m_maker));
        m_pCompiler->PushScope();
    }
    void TearDown() override
    {
        m_pCompiler.reset();
        CompilerFixture::TearDown();
    }
    std::string Listing(uint32_t nMark = 0)
    {
        std::vector<uint8_t> code(m_maker.GetPosition() - nMark);
        if (!code.empty())
            m_maker.GetCodeStream().ReadAt(nMark, code.data(), (uint32_t)code.size());
        return qvxxs_test::ListCode(code.data(), (uint32_t)code.size());
    }
    static std::string Immediate(const void *p)
    {
        char buffer[32];
        snprintf(buffer, sizeof(buffer), "0x%016llX", (unsigned long long)(int64_t)(intptr_t)p);
        return buffer;
    }
    VNClass *ClassAt(int n) { return m_pContext->GetClassAt(n); }
    // An operand of the class in a new temporary.
    void InRegister(VNCompiler::Operand &operand, int nClass)
    {
        operand.pClass = ClassAt(nClass);
        operand.nType = m_pCompiler->GetTypeCode(operand.pClass, &operand.bPointer);
        operand.nRegister = m_pCompiler->NewTemporary();
        operand.bInRegister = true;
    }

    NXSKovara2::ExecutableModuleMaker m_maker;
    std::unique_ptr<FormCompiler> m_pCompiler;
};

TEST_F(CompilerObjectFormsTest, NumbersAndPointersAreBoxedIntoOwnedObjects)
{
    VNCompiler::Operand number(m_pCompiler.get());
    InRegister(number, VNContext::classInt);
    VNCompiler::Operand real(m_pCompiler.get());
    InRegister(real, VNContext::classDouble);
    VNCompiler::Operand pointer(m_pCompiler.get());
    InRegister(pointer, VNContext::classUint16Pointer);
    pointer.nDisplacement = 6;
    ASSERT_TRUE(m_pCompiler->BoxOperand(number));
    ASSERT_TRUE(m_pCompiler->BoxOperand(real));
    uint32_t nMark = m_maker.GetPosition();
    ASSERT_TRUE(m_pCompiler->BoxOperand(pointer));
    EXPECT_EQ("push r16\nsyscall 0\nadd.sp 8\nmove r16,acc\n"
              "push r17\nsyscall 1\nadd.sp 8\nmove r17,acc\n",
              Listing().substr(0, Listing().size() - Listing(nMark).size()));
    // How the pointer was had (0: no more than its address tells), the
    // pointer with its displacement applied, then its class.
    std::string expected = "move acc,0x0000000000000000\npush acc\nadd acc,r18,6\npush acc\nmove acc," +
                           Immediate(ClassAt(VNContext::classUint16Pointer)) +
                           "\npush acc\nsyscall 2\nadd.sp 24\nmove r18,acc\n";
    EXPECT_EQ(expected, Listing(nMark).substr(0, expected.size()));
    for (const VNCompiler::Operand *p : {&number, &real, &pointer})
    {
        EXPECT_EQ(VNCompiler::typeObject, p->nType);
        EXPECT_FALSE(p->bPointer);
        EXPECT_EQ(p->nRegister, p->nOwnedRegister);
        EXPECT_FALSE(p->bOwnedPointer);
    }
    // An object stays as it is.
    nMark = m_maker.GetPosition();
    ASSERT_TRUE(m_pCompiler->BoxOperand(number));
    EXPECT_EQ("", Listing(nMark));
}

TEST_F(CompilerObjectFormsTest, ANativeUsedThreeTimesIsImportedOnce)
{
    // Arguments pushed first to last: push-n for an ascending run, else one
    // push each from the last.
    m_pCompiler->PushArguments({16, 17});
    m_pCompiler->EmitNative(L"add_ref", 16);
    m_pCompiler->PushArguments({18, 16});
    m_pCompiler->EmitNative(L"release_ref", 16);
    m_pCompiler->PushArguments({20});
    m_pCompiler->EmitNative(L"add_ref", 8);
    m_pCompiler->EmitNative(L"add_ref");
    EXPECT_EQ("push r16,2\nsyscall 0\nadd.sp 16\npush r16\npush r18\nsyscall 1\nadd.sp 16\n"
              "push r20\nsyscall 0\nadd.sp 8\nsyscall 0\n",
              Listing());
    ASSERT_EQ(2u, m_maker.GetNativeNames().GetLength());
    EXPECT_EQ(0, m_maker.GetNativeNames().Find(L"__nvn_add_ref", 13));
    // Every call site is on the list for linking.
    EXPECT_EQ(4u, m_maker.GetNativeReferences().GetLength());
}

TEST_F(CompilerObjectFormsTest, OwnershipAddsAReferenceOrCopiesThePointer)
{
    VNCompiler::Operand object(m_pCompiler.get());
    InRegister(object, VNContext::classString);
    VNCompiler::Operand pointer(m_pCompiler.get());
    InRegister(pointer, VNContext::classInt32Pointer);
    ASSERT_TRUE(m_pCompiler->TakeOwnership(object));
    ASSERT_TRUE(m_pCompiler->TakeOwnership(pointer));
    EXPECT_EQ("push r16\nsyscall 0\nadd.sp 8\n"
              "push r17\nsyscall 1\nadd.sp 8\nmove r18,r17\n",
              Listing());
    EXPECT_EQ(16, object.nOwnedRegister);
    EXPECT_FALSE(object.bOwnedPointer);
    EXPECT_EQ(18, pointer.nOwnedRegister);
    EXPECT_TRUE(pointer.bOwnedPointer);
    // Owning already: nothing more.
    uint32_t nMark = m_maker.GetPosition();
    ASSERT_TRUE(m_pCompiler->TakeOwnership(object));
    EXPECT_EQ("", Listing(nMark));
    // Releasing the pointer operand drops its pointer reference with the
    // temporaries saved around the native.
    nMark = m_maker.GetPosition();
    m_pCompiler->ReleaseOperand(pointer);
    EXPECT_EQ("push r16,3\npush r18\nsyscall 2\nadd.sp 8\npop r16,3\n", Listing(nMark));
    EXPECT_EQ(1, m_pCompiler->GetTemporaryCount());
}

TEST_F(CompilerObjectFormsTest, AnObjectOfAPointerClassIsRealisedAndChecked)
{
    // An owned object of static class Uint8Pointer: realised into a new
    // temporary, the object released, then the exception check, whose
    // epilogue releases the realised pointer from its saved copy.
    VNCompiler::Operand value(m_pCompiler.get());
    value.pClass = ClassAt(VNContext::classUint8Pointer);
    value.nType = VNCompiler::typeObject;
    value.nRegister = m_pCompiler->NewTemporary();
    value.bInRegister = true;
    value.nOwnedRegister = value.nRegister;
    ASSERT_TRUE(m_pCompiler->UnboxOperand(value));
    EXPECT_TRUE(value.bPointer);
    EXPECT_EQ(VNCompiler::typeUint8, value.nType);
    EXPECT_EQ(17, value.nRegister);
    EXPECT_EQ(17, value.nOwnedRegister);
    EXPECT_TRUE(value.bOwnedPointer);
    EXPECT_EQ("push r16\nsyscall 0\nadd.sp 8\nmove r17,acc\n"
              "push r16,2\npush r16\nsyscall 1\nadd.sp 8\npop r16,2\n"
              "syscall 2\ncnjump acc,+39\nmove acc,#zero\n"
              "push acc\npush r16,2\nload.64 acc,[sp+8]\npush acc\nsyscall 3\nadd.sp 8\npop r16,2\n"
              "pop acc\nmove sp,bp\npop bp,2\nret\n",
              Listing());
}

TEST_F(CompilerObjectFormsTest, StoresIntoObjectAndPointerVariables)
{
    // v: value bp-32, link bp-24, kind bp-16, owned bp-8; p: bp-64 to bp-40.
    VNCompiler::LocalVariable *v = m_pCompiler->DefineVariable(L"v", ClassAt(VNContext::classString));
    VNCompiler::LocalVariable *p = m_pCompiler->DefineVariable(L"p", ClassAt(VNContext::classUint8Pointer));
    m_pCompiler->InitialiseVariable(v);
    m_pCompiler->InitialiseVariable(p);
    EXPECT_EQ("move r7,#zero\nstore.64 [bp-8],#zero\nstore.64 [bp-24],yp\nstore.64 [bp-16],#one\n"
              "add yp,bp,-24\n"
              "move r6,#zero\nstore.64 [bp-40],#zero\nstore.64 [bp-56],yp\nstore.64 [bp-48],#zero\n"
              "add yp,bp,-56\n",
              Listing());
    // An object: written back, the new value's reference taken before the
    // old one is released, then the value and the owned slot.
    VNCompiler::Operand object(m_pCompiler.get());
    InRegister(object, VNContext::classString);
    uint32_t nMark = m_maker.GetPosition();
    m_pCompiler->StoreObjectVariable(v, object);
    EXPECT_EQ("store.64 [bp-64],r6\nstore.64 [bp-32],r7\n"
              "push r16\nsyscall 0\nadd.sp 8\n"
              "load.64 acc,[bp-8]\nmove r17,acc\ncmp.eq r17,#zero\ncjump r17,+25\nstore.64 [bp-8],#zero\n"
              "push r16,1\npush acc\nsyscall 1\nadd.sp 8\npop r16,1\n"
              "move r7,r16\nstore.64 [bp-8],r16\n",
              Listing(nMark));
    m_pCompiler->ReleaseOperand(object);
    // A pointer that owns nothing, displaced by 4: the moved address is
    // guarded (null beyond 2^31 bytes of its handle), and the variable takes
    // a reference unless it owns the value's mapper already.
    VNCompiler::Operand pointer(m_pCompiler.get());
    InRegister(pointer, VNContext::classUint8Pointer);
    pointer.nDisplacement = 4;
    nMark = m_maker.GetPosition();
    m_pCompiler->StorePointerVariable(p, pointer);
    EXPECT_EQ("add r18,r16,-2147483648\nadd r17,r16,4\nadd r19,r17,-2147483648\nxor r18,r19\nsrl r18,r18,32\n"
              "cmp.eq r18,#zero\nand r17,r18\nmove r6,r17\n"
              "sll r18,#ffffffff,32\nload.64 acc,[bp-40]\nand acc,r18\nand r18,r17\ncmp.eq acc,r18\n"
              "cjump acc,+91\npush r18\nsyscall 2\nadd.sp 8\n"
              "load.64 acc,[bp-40]\nmove r19,acc\ncmp.eq r19,#zero\ncjump r19,+53\n"
              "store.64 [bp-64],r6\nstore.64 [bp-32],r7\nstore.64 [bp-40],#zero\n"
              "push r16,3\npush acc\nsyscall 3\nadd.sp 8\npop r16,3\nload.64 r6,[bp-64]\nload.64 r7,[bp-32]\n"
              "store.64 [bp-40],r18\n",
              Listing(nMark));
    m_pCompiler->ReleaseOperand(pointer);
    // A pointer that owns its reference hands it to the variable.
    VNCompiler::Operand owned(m_pCompiler.get());
    InRegister(owned, VNContext::classUint8Pointer);
    owned.nOwnedRegister = owned.nRegister;
    owned.bOwnedPointer = true;
    m_pCompiler->WriteBack(false);
    nMark = m_maker.GetPosition();
    m_pCompiler->StorePointerVariable(p, owned);
    EXPECT_EQ(-1, owned.nOwnedRegister);
    const std::string listing = Listing(nMark);
    EXPECT_EQ("move r6,r16\n", listing.substr(0, 12));
    EXPECT_EQ("store.64 [bp-40],r16\n", listing.substr(listing.size() - 21));
    EXPECT_EQ(std::string::npos, listing.find("syscall 2")) << listing;
}

TEST_F(CompilerObjectFormsTest, ClosingAScopeReleasesAndUnlinksItsVariables)
{
    m_pCompiler->PushScope();
    VNCompiler::LocalVariable *v = m_pCompiler->DefineVariable(L"v", ClassAt(VNContext::classString));
    VNCompiler::LocalVariable *n = m_pCompiler->DefineVariable(L"n", ClassAt(VNContext::classInt));
    m_pCompiler->InitialiseVariable(v);
    m_pCompiler->CacheWrite(n, VNCompiler::regOne);
    uint32_t nMark = m_maker.GetPosition();
    m_pCompiler->CloseScope();
    // The number variable needs nothing; the object's release keeps the
    // cache valid on both paths; one record unlinked.
    // n comes first in the table, so its entry is forgotten before v's
    // release writes the cache back.
    EXPECT_EQ("load.64 acc,[bp-8]\nmove r16,acc\ncmp.eq r16,#zero\ncjump r16,+33\n"
              "store.64 [bp-32],r7\nstore.64 [bp-8],#zero\n"
              "push acc\nsyscall 0\nadd.sp 8\nload.64 r7,[bp-32]\n"
              "load.64 yp,[yp]\n",
              Listing(nMark));
    EXPECT_EQ(nullptr, m_pCompiler->GetCacheEntry(7).pVariable);
    EXPECT_EQ(nullptr, m_pCompiler->GetCacheEntry(6).pVariable);
    // The next scope takes the same frame slots again.
    m_pCompiler->PushScope();
    EXPECT_EQ(-32, m_pCompiler->DefineVariable(L"w", ClassAt(VNContext::classString))->nValueOffset);
}

TEST_F(CompilerObjectFormsTest, ThePositionBeforeScriptCallsAndTheAlignmentCheck)
{
    void *pSource = reinterpret_cast<void *>(0x1234);
    m_pCompiler->SetPlace(pSource, 7);
    int r = m_pCompiler->NewTemporary();
    m_pCompiler->EmitAlignmentCheck(r, 1);
    EXPECT_EQ("", Listing());
    m_pCompiler->EmitAlignmentCheck(r, 2);
    std::string listing = Listing();
    EXPECT_EQ("cnjump r16,+76\nmove r17," + Immediate(pSource) +
                  "\nadd r18,#zero,7\npush r17,2\nsyscall 0\nadd.sp 16\n",
              listing.substr(0, listing.find("move r17,", 30)));
    EXPECT_NE(std::string::npos, listing.find("move r18,#zero\npush r17,2\nsyscall 1\nadd.sp 16\nmove acc,#zero\n"));
    // Wider elements: the low bits through the lane test, jumped over when
    // they are all clear.
    uint32_t nMark = m_maker.GetPosition();
    m_pCompiler->EmitAlignmentCheck(r, 8);
    listing = Listing(nMark);
    EXPECT_EQ("add acc,#zero,7\nand acc,r16\npcmp.ne.sd acc,#zero\ncnjump acc,+76\n",
              listing.substr(0, listing.find("move r17,")));
    // Before script calls: the cache written back and the place set from the
    // registers above the temporaries.
    VNCompiler::LocalVariable *v = m_pCompiler->DefineVariable(L"n", ClassAt(VNContext::classLong));
    m_pCompiler->CacheWrite(v, r);
    nMark = m_maker.GetPosition();
    m_pCompiler->EmitCurrentPosition();
    EXPECT_EQ("store.64 [bp-8],r7\nmove r17," + Immediate(pSource) +
                  "\nadd r18,#zero,7\npush r17,2\nsyscall 0\nadd.sp 16\n",
              Listing(nMark));
    EXPECT_EQ(nullptr, m_pCompiler->GetCacheEntry(7).pVariable);
}

TEST_F(CompilerObjectFormsTest, DeclarationsOfObjectVariablesFailWithTheirMessages)
{
    const struct
    {
        const wchar_t *pwszText;
        const wchar_t *pwszName;
        const wchar_t *pwszMessage;
    } rows[] = {
        {L"function e1() { String ; }", L"e1", L"定義名が記述されていません"},
        {L"function e2() { var ; }", L"e2", L"定義名が記述されていません"},
        {L"function e3() { String s, ; }", L"e3", L"変数定義で、',' の後に変数名がありません"},
        {L"function e4() { static String s; }", L"e4", L"static は不正な修飾です"},
        {L"function e5() { var s; String s; }", L"e5", L"s は二重定義です"},
        {L"function e6() { int[3] a; }", L"e6", L"配列型の記述に配列長が含まれています"},
        {L"function e7() { String s = \"a\" -> t; }", L"e7", L"変数の初期値と次の変数が ',' で区切られていません"},
        {L"function e8() { const 1; }", L"e8", L"アクセス修飾子が無効です"},
        {L"function e9() { const void v; }", L"e9", L"void 変数は定義できません"},
        {L"function e10() { const else; }", L"e10", L"予約語が無効です"},
        // The first message of a function stays.
        {L"function e11() { var a; var a; static var b; }", L"e11", L"a は二重定義です"},
        // synchronized among modifiers is one of them.
        {L"function e13() { public synchronized (this) { } }", L"e13", L"アクセス修飾子が無効です"},
        // Declared functions, and modifiers before a statement that is not
        // compiled, leave the function interpreted without a message.
        {L"function e12() { String g() { } }", L"e12", nullptr},
        {L"function e14() { const try { } }", L"e14", nullptr},
    };
    for (const auto &row : rows)
    {
        bool bCompiled = true;
        std::string result = Compile(row.pwszText, row.pwszName, &bCompiled);
        EXPECT_FALSE(bCompiled) << Narrow(row.pwszText);
        EXPECT_EQ(row.pwszMessage != nullptr ? Narrow(row.pwszMessage) : std::string("declined"), result)
            << Narrow(row.pwszText);
    }
    // Modifiers, synchronized among them, before class names and var.
    const wchar_t *apwszCompiled[] = {
        L"function c1() { const String s = \"a\"; private var v = s; }",
        L"function c2() { protected synchronized var v; public String[] a; }",
    };
    for (const wchar_t *pwszText : apwszCompiled)
    {
        bool bCompiled = false;
        std::wstring name(pwszText + 9, wcschr(pwszText, L'(') - (pwszText + 9));
        Compile(pwszText, name.c_str(), &bCompiled);
        EXPECT_TRUE(bCompiled) << Narrow(pwszText);
    }
}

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
        // String literals in variables, copies between them.
        {L"String o18() { String s = \"ab\"; return s; }", L"o18", {}, L"ab"},
        {L"function o19() { var v = \"x\"; var w = v; return w; }", L"o19", {}, L"x"},
        {L"function o20(a) { Object o = a; return o; }", L"o20", {L"[7]"}, nullptr},
        // Values converted on their way into a variable or out of the
        // function: realised numbers, checked casts, boxed Integers.
        {L"double o21(a) { return a; }", L"o21", {L"2"}, L"2"},
        {L"function o22(a) { int i = a; return i; }", L"o22", {L"12"}, L"12"},
        {L"String o23(a) { String s = a; return s; }", L"o23", {L"\"cd\""}, L"cd"},
        {L"function o24(long a) { Integer i = a; return i; }", L"o24", {L"5"}, L"5"},
        // A null pointer constant, and an object variable overwritten.
        {L"function o26(Uint8Pointer p) { Uint8Pointer q = null; return q; }",
         L"o26",
         {L"new Uint8Pointer(2)"},
         nullptr},
        {L"function o27(a) { var v = a; v = \"z\"; return v; }", L"o27", {L"[1]"}, L"z"},
        // A failing conversion while variables hold references.
        {L"function o28(a) { var x = a; long n = x; return x; }", L"o28", {L"[1]"}, nullptr},
        // Several names in one declaration: those without a value start as
        // null.
        {L"function o31() { var a, b = \"x\"; return a; }", L"o31", {}, nullptr},
        {L"function o32() { String a = \"p\", b; return b; }", L"o32", {}, nullptr},
        {L"function o33() { String a = \"p\", b = a; return b; }", L"o33", {}, L"p"},
        // A pointer boxed into a var variable keeps its class.
        {L"function o17(Uint16Pointer p) { var v = p; return v; }", L"o17", {L"new Uint16Pointer(3)"}, nullptr},
    };
    for (const DifferentialCase &row : rows)
        ExpectSameAsInterpreted(row);
}

TEST_F(CompilerObjectsTest, StructurePointerVariablesMatchTheInterpreter)
{
    RunScript(L"struct SV { int a; int b; }");
    const wchar_t *pwszArgument = L"(function() { var s = new SV(2); s[1].b = 9; return s; })()";
    const DifferentialCase rows[] = {
        {L"function sv1(SV p) { SV q = p; return q; }", L"sv1", {pwszArgument}, nullptr},
        {L"int sv2(SV p) { SV q = p; SV r = q; return r[1].b; }", L"sv2", {pwszArgument}, L"9"},
        {L"function sv3(SV p) { SV q; var v = p; return q; }", L"sv3", {pwszArgument}, nullptr},
    };
    for (const DifferentialCase &row : rows)
        ExpectSameAsInterpreted(row);
}

TEST_F(CompilerObjectsTest, AReturnedValueThatDoesNotConvertStaysWithTheException)
{
    // The interpreter raises the message and hands back the value it could
    // not convert; compiled code does the same.
    VNObject *pArgument = Eval(L"\"no\"");
    VNObject *pResult = RunCompiled(L"int o25(String s) { return s; }", L"o25", {pArgument});
    EXPECT_EQ(L"no", TextOf(pResult));
    std::wstring strCompiled = TakePending();
    EXPECT_NE(L"", strCompiled);
    VNObject *pMember = m_pMachine->GetMember(m_pContext, L"o25");
    VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMember);
    ASSERT_NE(nullptr, pFunction);
    VNObject *pInterpreted = m_pContext->CallPrototype(pFunction->GetPrototypeAt(0), nullptr, &pArgument, 1, 0);
    EXPECT_EQ(L"no", TextOf(pInterpreted));
    EXPECT_EQ(TakePending(), strCompiled);
    Free(pInterpreted);
    Free(pMember);
    Free(pResult);
    Free(pArgument);
}

TEST_F(CompilerObjectsTest, AVariableGivenItsOwnValueKeepsIt)
{
    // The new reference is taken before the old one goes, so a variable
    // that holds the only reference survives v = v.  (The interpreter's
    // v = v leaves v null, so these run compiled only.)
    VNObject *pResult = RunCompiled(L"function s1() { var v = \"ab\"; v = v; return v; }", L"s1", {});
    EXPECT_EQ(L"ab", TextOf(pResult));
    EXPECT_EQ(1, pResult != nullptr ? pResult->GetReferenceCount() : 0);
    Free(pResult);
    VNObject *pPointer = Eval(L"new Uint8Pointer(3)");
    const int32_t nBefore = pPointer->GetReferenceCount();
    pResult = RunCompiled(L"function s2(Uint8Pointer p) { Uint8Pointer q = p; q = q; return q; }", L"s2", {pPointer});
    EXPECT_EQ(L"Uint8Pointer", pResult != nullptr ? std::wstring(pResult->GetScriptClassName()) : std::wstring());
    EXPECT_EQ(L"", TakePending());
    Free(pResult);
    EXPECT_EQ(nBefore, pPointer->GetReferenceCount());
    Free(pPointer);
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
        {L"function r7(Uint8Pointer p) { Uint8Pointer q; q = p; q = p; return 1; }", L"r7", L"new Uint8Pointer(8)"},
        {L"function r8(Int32Pointer p) { var v = p; var w = v; Int32Pointer q = p; return w; }", L"r8",
         L"new Int32Pointer(2)"},
        {L"function r6(a) { var x = a; String s = \"lit\"; var y = x; y = s; return y; }", L"r6", L"[5]"},
    };
    for (const auto &row : rows)
    {
        VNObject *pArgument = Eval(row.pwszArgument);
        ASSERT_NE(nullptr, pArgument);
        const int32_t nBefore = pArgument->GetReferenceCount();
        // A pointer's memory is held by the buffer's count: every pointer
        // reference a realised or copied pointer took must be given back.
        VNTypedArrayPointer *pPointer = KSystem::TypedCast<VNTypedArrayPointer>(pArgument);
        VNObject *pBuffer = pPointer != nullptr ? pPointer->GetBuffer() : nullptr;
        const int32_t nBufferBefore = pBuffer != nullptr ? pBuffer->GetReferenceCount() : 0;
        VNObject *pResult = RunCompiled(row.pwszText, row.pwszName, {pArgument});
        EXPECT_EQ(L"", TakePending()) << Narrow(row.pwszText);
        EXPECT_NE(nullptr, pResult) << Narrow(row.pwszText);
        Free(pResult);
        EXPECT_EQ(nBefore, pArgument->GetReferenceCount()) << Narrow(row.pwszText);
        if (pBuffer != nullptr)
        {
            EXPECT_EQ(nBufferBefore, pBuffer->GetReferenceCount()) << Narrow(row.pwszText);
        }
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
