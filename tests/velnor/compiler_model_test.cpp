// The compiler's machine model: temporaries, the register cache, scopes and
// variables, narrowing and the shared epilogue, read back through the
// machine's listing of the emitted code.
#include "machine_fixture.h"
#include "support/k2_assembler.h"
#include "velnor/compiler/vn_compiler.h"

#include "common/qvxxs/nxs_module_maker.h"

#include <memory>

namespace VelnorTest {
namespace {

// These tests call the compiler's building blocks directly, without any script source, and read
// back what each call appended to the code stream.
class CompilerModelTest : public MachineFixture
{
protected:
    void SetUp() override
    {
        // The base fixture comes first because the compiler takes m_pContext at construction.
        MachineFixture::SetUp();
        m_pCompiler.reset(new VNCompiler(m_pContext, &m_maker));
        // Variables are defined in the innermost open scope, so one is opened here for the tests
        // that define some straight away.
        m_pCompiler->PushScope();
    }
    void TearDown() override
    {
        // The compiler was given the context's pointer, so it goes before the base fixture takes
        // the machine down.
        m_pCompiler.reset();
        MachineFixture::TearDown();
    }
    VNClass *ClassAt(int n) { return m_pContext->GetClassAt(n); }
    // The listing of the code emitted since the mark.
    std::string ListingFrom(uint32_t nMark)
    {
        // The mark must be a position taken earlier from the same maker, since the length is an
        // unsigned difference. Jumps are listed as relative distances, such as +19, so a slice
        // reads the same wherever it starts.
        std::vector<uint8_t> code(m_maker.GetPosition() - nMark);
        if (!code.empty())
            m_maker.GetCodeStream().ReadAt(nMark, code.data(), (uint32_t)code.size());
        return qvxxs_test::ListCode(code.data(), (uint32_t)code.size());
    }
    std::string Message()
    {
        return m_pContext->HasException() ? Narrow(TextOf(m_pContext->GetException())) : std::string();
    }
    static std::string Narrow(const std::wstring &text)
    {
        std::string out;
        for (wchar_t c : text)
            out += c < 0x80 ? (char)c : '?';
        return out;
    }

    // Declared before the compiler, which keeps its address: members are destroyed in reverse
    // order, so the maker outlives the compiler.
    NXSKovara2::ExecutableModuleMaker m_maker;
    std::unique_ptr<VNCompiler> m_pCompiler;

    // Eight long variables a0 to a7 at bp-8 to bp-64.
    void DefineLongs(VNCompiler::LocalVariable **ppVariables, int n)
    {
        // Each long takes 8 bytes downwards from bp, so variable i lies at -8 * (i + 1): a0 at
        // bp-8, a7 at bp-64. The array passed in must have room for n pointers.
        for (int i = 0; i < n; ++i)
        {
            // The name has a single digit, which limits n to 10.
            wchar_t name[4] = {L'a', (wchar_t)(L'0' + i), 0};
            ppVariables[i] = m_pCompiler->DefineVariable(name, ClassAt(VNContext::classLong));
        }
    }
    // Counts lines from the end: 0 is the last one, 1 the one before it. A listing with too few
    // lines gives an empty string rather than an error.
    std::string LastLine(const std::string &listing, int nBack = 0)
    {
        std::vector<std::string> lines;
        size_t at = 0;
        while (at < listing.size())
        {
            size_t end = listing.find('\n', at);
            // A last line without a newline is taken up to the end of the text.
            if (end == std::string::npos)
                end = listing.size();
            lines.push_back(listing.substr(at, end - at));
            at = end + 1;
        }
        return (int)lines.size() > nBack ? lines[lines.size() - 1 - nBack] : std::string();
    }
};

TEST_F(CompilerModelTest, TemporariesAreTakenInStackOrder)
{
    // Temporaries start at r16 and the count is the height of a stack, so the next one is 16 plus
    // the count.
    int r16 = m_pCompiler->NewTemporary();
    int r17 = m_pCompiler->NewTemporary();
    int r18 = m_pCompiler->NewTemporary();
    EXPECT_EQ(16, r16);
    EXPECT_EQ(18, r18);
    // Not the topmost: the count stays.
    m_pCompiler->ReleaseTemporary(r17);
    EXPECT_EQ(3, m_pCompiler->GetTemporaryCount());
    // The topmost: the count falls past the free r17.
    m_pCompiler->ReleaseTemporary(r18);
    EXPECT_EQ(1, m_pCompiler->GetTemporaryCount());
    // With the count back at 1 the next register is 16 + 1, so the hole left by r17 is used again.
    EXPECT_EQ(17, m_pCompiler->NewTemporary());
    m_pCompiler->ReleaseTemporary(17);
    m_pCompiler->ReleaseTemporary(r16);
    EXPECT_EQ(0, m_pCompiler->GetTemporaryCount());
    // With no temporary in use, a block of two starts at the bottom, and its first register is
    // returned.
    EXPECT_EQ(16, m_pCompiler->ReserveArguments(2));
    EXPECT_FALSE(m_pCompiler->HasFailed());
}

TEST_F(CompilerModelTest, TheHundredAndThirteenthTemporaryIsTooComplex)
{
    // The 112 temporaries are r16 to r127. The next request returns -1 instead of a register and
    // marks the compilation as failed, so callers have to be ready for a negative number.
    for (int i = 0; i < 112; ++i)
        ASSERT_EQ(16 + i, m_pCompiler->NewTemporary());
    EXPECT_FALSE(m_pCompiler->HasFailed());
    EXPECT_EQ(-1, m_pCompiler->NewTemporary());
    EXPECT_TRUE(m_pCompiler->HasFailed());
    EXPECT_EQ(L"数式が複雑すぎます", TextOf(m_pContext->GetException()));
}

TEST_F(CompilerModelTest, SavingTemporariesPushesAndPopsTheWholeBlock)
{
    m_pCompiler->NewTemporary();
    m_pCompiler->NewTemporary();
    // Releasing r16 under a live r17 leaves a hole but keeps the count at 2, so the save has to
    // cover both registers.
    m_pCompiler->ReleaseTemporary(16);
    uint32_t nMark = m_maker.GetPosition();
    m_pCompiler->SaveTemporaries();
    // After the save the count is 0 and code emitted in between starts again at r16, which it may
    // overwrite because the old value is on the stack. The restore brings back the count of 2
    // along with the values.
    EXPECT_EQ(0, m_pCompiler->GetTemporaryCount());
    EXPECT_EQ(16, m_pCompiler->NewTemporary());
    m_pCompiler->ReleaseTemporary(16);
    m_pCompiler->RestoreTemporaries();
    EXPECT_EQ(2, m_pCompiler->GetTemporaryCount());
    EXPECT_EQ("push r16,2\npop r16,2\n", ListingFrom(nMark));
}

TEST_F(CompilerModelTest, AnEighthVariableEvictsTheLeastRecentlyUsedCleanEntry)
{
    // Eight variables compete for the seven cache registers, so the last read must push one out.
    VNCompiler::LocalVariable *v[8];
    DefineLongs(v, 8);
    // The highest free entry first: a0 in r7 ... a6 in r1.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(7 - i, m_pCompiler->CacheRead(v[i]));
    // A hit loads nothing and renews the age of a0.
    uint32_t nMark = m_maker.GetPosition();
    EXPECT_EQ(7, m_pCompiler->CacheRead(v[0]));
    EXPECT_EQ("", ListingFrom(nMark));
    // a1 in r6 is now the oldest.
    EXPECT_EQ(6, m_pCompiler->CacheRead(v[7]));
    // a1 had been read and not written, so its frame slot is still current and the register is
    // reloaded without a store first.
    EXPECT_EQ("load.64 r6,[bp-64]\n", ListingFrom(nMark));
}

TEST_F(CompilerModelTest, WithSevenDirtyEntriesTheOldestIsStoredFirst)
{
    VNCompiler::LocalVariable *v[8];
    DefineLongs(v, 8);
    // A write puts the value in a cache register and marks it dirty without touching the frame,
    // which leaves seven entries that cannot simply be dropped.
    for (int i = 0; i < 7; ++i)
        m_pCompiler->CacheWrite(v[i], VNCompiler::regAcc);
    uint32_t nMark = m_maker.GetPosition();
    // a0 in r7 is the oldest. Its value exists nowhere but in that register, so it must reach bp-8
    // before a7 is loaded over it.
    EXPECT_EQ(7, m_pCompiler->CacheRead(v[7]));
    EXPECT_EQ("store.64 [bp-8],r7\nload.64 r7,[bp-64]\n", ListingFrom(nMark));
    // The entry now holds a7 as just read from the frame, so the dirty mark of a0 must not stay
    // behind.
    EXPECT_FALSE(m_pCompiler->GetCacheEntry(7).bDirty);
    // The write-back stores the six still dirty, keeping them dirty on request.
    nMark = m_maker.GetPosition();
    m_pCompiler->WriteBack(true);
    // Entries are written in ascending register order, which puts r6, holding a1, last now that r7
    // is clean.
    EXPECT_EQ("store.64 [bp-16],r6", LastLine(ListingFrom(nMark)));
    // With true the values are in the frame but still count as dirty, so a later write-back stores
    // them again; with false the marks are cleared.
    EXPECT_TRUE(m_pCompiler->GetCacheEntry(1).bDirty);
    m_pCompiler->WriteBack(false);
    EXPECT_FALSE(m_pCompiler->GetCacheEntry(1).bDirty);
}

TEST_F(CompilerModelTest, WithSevenLockedEntriesTheVariableLoadsFromTheFrame)
{
    VNCompiler::LocalVariable *v[8];
    DefineLongs(v, 8);
    // A locked register may not be evicted, because code being built still refers to it by number.
    // With all seven locked no entry can be given up.
    for (int i = 0; i < 7; ++i)
        m_pCompiler->LockRegister(m_pCompiler->CacheRead(v[i]));
    uint32_t nMark = m_maker.GetPosition();
    // The -1 tells the caller that the cache has no room, and nothing is emitted for it: the
    // listing below holds the one load made by LoadVariableInto, which puts the value in a
    // temporary instead.
    EXPECT_EQ(-1, m_pCompiler->CacheRead(v[7]));
    m_pCompiler->LoadVariableInto(v[7], 16);
    EXPECT_EQ("load.64 r16,[bp-64]\n", ListingFrom(nMark));
    // A write with no entry to be had goes to the frame slot.
    nMark = m_maker.GetPosition();
    m_pCompiler->CacheWrite(v[7], 16);
    EXPECT_EQ("store.64 [bp-64],r16\n", ListingFrom(nMark));
}

TEST_F(CompilerModelTest, VariablesLoadAndStoreWithTheirWidthAndFloatsKeepDoubles)
{
    struct Row
    {
        int nClass;
        const char *pszLoad;
    } rows[] = {
        {VNContext::classByte, "load.int8 r7,[bp-8]\n"},   {VNContext::classShort, "load.int16 r7,[bp-8]\n"},
        {VNContext::classChar, "load.uint16 r7,[bp-8]\n"}, {VNContext::classInt, "load.int32 r7,[bp-8]\n"},
        {VNContext::classFloat, "load.64 r7,[bp-8]\n"},    {VNContext::classDouble, "load.64 r7,[bp-8]\n"},
        {VNContext::classInteger, "load.64 r7,[bp-8]\n"},
    };
    for (const Row &row : rows)
    {
        // Starting over for each row puts v at bp-8 and in r7 again and avoids a duplicate name.
        // The reset also calls for a new outer scope, as in SetUp.
        m_pCompiler->ResetFunctionState();
        m_pCompiler->PushScope();
        VNCompiler::LocalVariable *v = m_pCompiler->DefineVariable(L"v", ClassAt(row.nClass));
        // Every class in the table gets a full 8-byte slot, even byte; the width shows in the load
        // instruction. Float loads all 64 bits because its variable holds a double.
        EXPECT_EQ(8, v->nSize);
        uint32_t nMark = m_maker.GetPosition();
        m_pCompiler->CacheRead(v);
        EXPECT_EQ(row.pszLoad, ListingFrom(nMark)) << row.nClass;
    }
}

TEST_F(CompilerModelTest, NarrowingFollowsTheWidthOfEachIntegerCode)
{
    // The index is the type code. Codes 0 to 5 are pairs of signed and unsigned for 8, 16 and 32
    // bits: the signed one extends the sign, the unsigned one masks. The last three, 64-bit
    // integers and the two real types, need no instruction. A new code below typeDouble needs its
    // entry here, since the loop indexes by code.
    const char *const expected[] = {
        "mov.sx.bq r3,r3\n",
        "and r3,#ff\n",
        "mov.sx.wq r3,r3\n",
        "and r3,#ffff\n",
        "mov.sx.dq r3,r3\n",
        "and r3,#ffffffff\n",
        "",
        "",
        "",
    };
    for (int nType = 0; nType <= VNCompiler::typeDouble; ++nType)
    {
        uint32_t nMark = m_maker.GetPosition();
        m_pCompiler->NarrowRegister(3, nType);
        EXPECT_EQ(expected[nType], ListingFrom(nMark)) << nType;
    }
}

TEST_F(CompilerModelTest, TypeCodesOfClasses)
{
    // Several classes share a code: the primitive boolean counts as 0 like byte, Integer as 6 like
    // long, and Number as 8 like double. A pointer class gives the code of its element and sets
    // the flag, so the flag is needed to tell a pointer to 16-bit integers from a short. Classes
    // without number arithmetic, such as String, give -1.
    struct Row
    {
        int nClass;
        int nType;
        bool bPointer;
    } rows[] = {
        {VNContext::classPrimitiveBoolean, 0, false},
        {VNContext::classByte, 0, false},
        {VNContext::classShort, 2, false},
        {VNContext::classChar, 3, false},
        {VNContext::classInt, 4, false},
        {VNContext::classLong, 6, false},
        {VNContext::classFloat, 7, false},
        {VNContext::classDouble, 8, false},
        {VNContext::classInteger, 6, false},
        {VNContext::classNumber, 8, false},
        {VNContext::classUint8Pointer, 1, true},
        {VNContext::classInt16Pointer, 2, true},
        {VNContext::classUint32Pointer, 5, true},
        {VNContext::classFloat32Pointer, 7, true},
        {VNContext::classFloat64Pointer, 8, true},
        {VNContext::classString, -1, false},
        {VNContext::classObject, -1, false},
    };
    for (const Row &row : rows)
    {
        // Preset to the opposite of the expected value, so a call that forgets to write the flag
        // fails the row.
        bool bPointer = !row.bPointer;
        EXPECT_EQ(row.nType, m_pCompiler->GetTypeCode(ClassAt(row.nClass), &bPointer)) << row.nClass;
        EXPECT_EQ(row.bPointer, bPointer) << row.nClass;
    }
    bool bPointer = true;
    // A null class is accepted and treated like one with no number form: -1, with the flag
    // cleared.
    EXPECT_EQ(-1, m_pCompiler->GetTypeCode(nullptr, &bPointer));
    EXPECT_FALSE(bPointer);
}

TEST_F(CompilerModelTest, FramesOfNestedScopesAndADuplicateName)
{
    VNCompiler::LocalVariable *a = m_pCompiler->DefineVariable(L"a", ClassAt(VNContext::classLong));
    VNCompiler::LocalVariable *o = m_pCompiler->DefineVariable(L"o", ClassAt(VNContext::classObject));
    EXPECT_EQ(-8, a->nValueOffset);
    // An object variable takes 32 bytes: after the 8 of a, its value starts at bp-40 and its owned
    // field lies 24 bytes higher, at bp-16.
    EXPECT_EQ(-40, o->nValueOffset);
    EXPECT_EQ(-16, o->nOwnedOffset);
    m_pCompiler->PushScope();
    // The same name is allowed in an inner scope, where it hides the outer one until the scope is
    // popped.
    VNCompiler::LocalVariable *b = m_pCompiler->DefineVariable(L"a", ClassAt(VNContext::classInt));
    EXPECT_EQ(-48, b->nValueOffset);
    EXPECT_EQ(b, m_pCompiler->FindVariable(L"a"));
    m_pCompiler->PopScope();
    EXPECT_EQ(a, m_pCompiler->FindVariable(L"a"));
    // The size is 8 + 32 + 8 and does not shrink with the pop, since the one frame must hold the
    // deepest nesting the function reaches.
    EXPECT_EQ(48, m_pCompiler->GetFrameSize());
    // The scope reuses the popped bytes; the frame keeps its largest extent.
    m_pCompiler->PushScope();
    EXPECT_EQ(-48, m_pCompiler->DefineVariable(L"c", ClassAt(VNContext::classDouble))->nValueOffset);
    EXPECT_FALSE(m_pCompiler->HasFailed());
    // Within one scope a second definition of a name is an error, unlike the inner a above.
    m_pCompiler->DefineVariable(L"c", ClassAt(VNContext::classDouble));
    EXPECT_TRUE(m_pCompiler->HasFailed());
    EXPECT_EQ(L"c は二重定義です", TextOf(m_pContext->GetException()));
    // A second error keeps the first message.
    m_pCompiler->ReportError(L"数式が複雑すぎます");
    EXPECT_EQ(L"c は二重定義です", TextOf(m_pContext->GetException()));
}

TEST_F(CompilerModelTest, TheEpilogueReleasesEveryOpenScopeInnermostFirst)
{
    VNCompiler::LocalVariable *o = m_pCompiler->DefineVariable(L"o", ClassAt(VNContext::classObject));
    m_pCompiler->InitialiseVariable(o);
    m_pCompiler->PushScope();
    VNCompiler::LocalVariable *p = m_pCompiler->DefineVariable(L"p", ClassAt(VNContext::classUint8Pointer));
    m_pCompiler->InitialiseVariable(p);
    // Values written by the initialisation are flushed and the cache is emptied before the mark,
    // so the listing below holds the epilogue alone.
    m_pCompiler->WriteBack(false);
    m_pCompiler->ResetCache();
    int t = m_pCompiler->NewTemporary();
    uint32_t nMark = m_maker.GetPosition();
    m_pCompiler->EmitEpilogue(t);
    // The result is pushed first, then the live temporaries, which frees r16 for the null tests.
    // For each variable the owned field is loaded, skipped when it is null, and set to zero before
    // the native that releases it is called. The pointer and the object use different natives, 0
    // and 1. The result comes back into acc last, because the releases use acc too.
    const char *const expected = "push r16\n"
                                 "push r16,1\n"
                                 // p (value at bp-64, owned at bp-40) first.
                                 "load.64 acc,[bp-40]\n"
                                 "move r16,acc\n"
                                 "cmp.eq r16,#zero\n"
                                 "cjump r16,+19\n"
                                 "store.64 [bp-40],#zero\n"
                                 "push acc\n"
                                 "syscall 0\n"
                                 "add.sp 8\n"
                                 "load.64 yp,[yp]\n"
                                 // then o (owned at bp-8).
                                 "load.64 acc,[bp-8]\n"
                                 "move r16,acc\n"
                                 "cmp.eq r16,#zero\n"
                                 "cjump r16,+19\n"
                                 "store.64 [bp-8],#zero\n"
                                 "push acc\n"
                                 "syscall 1\n"
                                 "add.sp 8\n"
                                 "load.64 yp,[yp]\n"
                                 "pop r16,1\n"
                                 "pop acc\n"
                                 "move sp,bp\n"
                                 "pop bp,2\n"
                                 "ret\n";
    EXPECT_EQ(expected, ListingFrom(nMark));
    // The compile-time state goes on unchanged after the return.
    EXPECT_EQ(1, m_pCompiler->GetTemporaryCount());
    // A return can stand in the middle of a body, so the scopes must stay open and the temporary
    // stay taken for the statements compiled after it.
    EXPECT_EQ(m_pCompiler->FindVariable(L"p"), p);
    // Two natives, each imported once.
    ASSERT_EQ(2u, m_maker.GetNativeNames().GetLength());
}

TEST_F(CompilerModelTest, NumberConstantsLoadWithTheShortestFormAndNearPiKeepsItsBits)
{
    // bReal picks whether nValue or rValue makes the constant. 2147483647 is added to zero as an
    // immediate, whereas -2147483648 takes the full 64-bit form. Minus zero must not become #zero,
    // as that would lose its sign bit, and 3.14159265358979 must not become #pi, as its low bits
    // differ.
    struct Row
    {
        int nClass;
        bool bReal;
        int64_t nValue;
        double rValue;
        const char *pszListing;
    } rows[] = {
        {VNContext::classLong, false, 0, 0, "move r16,#zero\n"},
        {VNContext::classLong, false, 1, 0, "move r16,#one\n"},
        {VNContext::classInt, false, -1, 0, "move r16,#fill\n"},
        {VNContext::classInt, false, 2147483647, 0, "add r16,#zero,2147483647\n"},
        {VNContext::classLong, false, INT64_C(-2147483648), 0, "move r16,0xFFFFFFFF80000000\n"},
        {VNContext::classDouble, true, 0, 0.0, "move r16,#zero\n"},
        {VNContext::classDouble, true, 0, -0.0, "move r16,0x8000000000000000\n"},
        {VNContext::classDouble, true, 0, 1.0, "move r16,#1.0\n"},
        {VNContext::classDouble, true, 0, 3.141592653589793, "move r16,#pi\n"},
        {VNContext::classDouble, true, 0, 3.14159265358979, "move r16,0x400921FB54442D11\n"},
    };
    for (const Row &row : rows)
    {
        VNObject *pValue =
            row.bReal ? m_pContext->NewNumber(row.rValue) : m_pContext->NewInteger(row.nValue, VNInteger::kindInt64);
        VNCompiler::Operand operand(m_pCompiler.get());
        operand.nType = m_pCompiler->GetTypeCode(ClassAt(row.nClass), &operand.bPointer);
        operand.pConstant = pValue;
        uint32_t nMark = m_maker.GetPosition();
        EXPECT_TRUE(m_pCompiler->LoadNumberConstant(operand, 16));
        EXPECT_EQ(row.pszListing, ListingFrom(nMark)) << row.nValue << " " << row.rValue;
        // Loading also updates the operand, so later steps use the register instead of the
        // constant.
        EXPECT_TRUE(operand.bInRegister);
        m_pContext->ReleaseObject(pValue);
    }
}

TEST_F(CompilerModelTest, IntegerDivisionTestsForZeroAndRaisesTheScriptException)
{
    // r16 and r17 are taken first so that they count as live: the raise path then has to save both
    // around its native call.
    m_pCompiler->NewTemporary();
    m_pCompiler->NewTemporary();
    m_pCompiler->EmitIntegerDivision(16, 17, false);
    m_pCompiler->EmitIntegerDivision(16, 17, true);
    // The divisor is compared with zero, and cnjump skips the raise when it is not. Otherwise the
    // message address and a zero are pushed as two 8-byte arguments, which add.sp 16 drops after
    // the call. If the second native then answers nonzero, the function returns null through an
    // epilogue. That epilogue has an empty push and pop of the temporaries, as no variable is open
    // to be released.
    const char *const pszDivision = "move acc,r17\n"
                                    "cmp.eq acc,#zero\n"
                                    "cnjump acc,+63\n"
                                    "push r16,2\n"
                                    "move r16,%s\n"
                                    "move r17,#zero\n"
                                    "push r16,2\n"
                                    "syscall 0\n"
                                    "add.sp 16\n"
                                    "pop r16,2\n"
                                    "syscall 1\n"
                                    "cnjump acc,+20\n"
                                    "move acc,#zero\n"
                                    "push acc\n"
                                    "push r16,2\n"
                                    "pop r16,2\n"
                                    "pop acc\n"
                                    "move sp,bp\n"
                                    "pop bp,2\n"
                                    "ret\n"
                                    "%s r16,r17\n";
    char expected[2048];
    char second[1024];
    // The host address of the message text.
    std::string strText;
    {
        std::string listing = ListingFrom(0);
        size_t at = listing.find("move r16,0x");
        ASSERT_NE(std::string::npos, at);
        // The address changes from run to run, so it is read out of the listing: "move r16," is 9
        // characters, and "0x" with sixteen digits makes 18. Using it for both halves also checks
        // that division and remainder pass the same text.
        strText = listing.substr(at + 9, 18);
    }
    snprintf(second, sizeof(second), pszDivision, strText.c_str(), "mod");
    // The second half is formatted first because its length limits this one: leaving
    // strlen(second) bytes free keeps the strcat within the 2048 bytes.
    snprintf(expected, sizeof(expected) - strlen(second), pszDivision, strText.c_str(), "div");
    strcat(expected, second);
    EXPECT_EQ(expected, ListingFrom(0));
    // Nothing in the constant image; each native imported once.
    EXPECT_EQ(0u, m_maker.GetRelocations(2).GetLength());
    EXPECT_EQ(2u, m_maker.GetNativeNames().GetLength());
}

TEST_F(CompilerModelTest, ShiftsByARegisterCountUseTheLowEightBits)
{
    m_pCompiler->NewTemporary();
    m_pCompiler->NewTemporary();
    // r18 becomes a mask telling whether the count, cut to 8 bits, is below 64. The two logical
    // and left shifts use it to clear the result for larger counts. The arithmetic shift replaces
    // such a count by 63, so that only the sign remains: -8 shifted by 70 gives -1.
    const char *const pszCount = "and r17,#ff\n"
                                 "add acc,#zero,64\n"
                                 "move r18,r17\n"
                                 "cmp.lt r18,acc\n";
    struct Row
    {
        int nOperator;
        const char *pszShift;
    } rows[] = {
        {VNCompiler::operatorShiftRight, "srl r16,r17\nand r16,r18\n"},
        {VNCompiler::operatorShiftLeft, "sll r16,r17\nand r16,r18\n"},
        {VNCompiler::operatorShiftRightArithmetic, "add acc,#zero,63\nmaskmove acc,r17,r18\nsra r16,acc\n"},
    };
    for (const Row &row : rows)
    {
        uint32_t nMark = m_maker.GetPosition();
        EXPECT_TRUE(m_pCompiler->EmitRegisterShift(16, 17, row.nOperator));
        EXPECT_EQ(std::string(pszCount) + row.pszShift, ListingFrom(nMark));
        // The mask register r18 is given back, so the caller's two temporaries are again the whole
        // stack.
        EXPECT_EQ(2, m_pCompiler->GetTemporaryCount());
    }
    // A constant count: the immediate form with the count's low byte.
    uint32_t nMark = m_maker.GetPosition();
    // The count is 456, and its low byte is 200, the last of the four bytes compared below.
    m_pCompiler->EmitImmediateShift(16, 200 + 256, VNCompiler::operatorShiftLeft);
    std::vector<uint8_t> code(4);
    m_maker.GetCodeStream().ReadAt(nMark, code.data(), 4);
    EXPECT_EQ((std::vector<uint8_t>{0x96, 16, 16, 200}), code);
}

TEST_F(CompilerModelTest, NumbersWrittenToVariablesAreNarrowedFirst)
{
    VNCompiler::LocalVariable *b = m_pCompiler->DefineVariable(L"b", ClassAt(VNContext::classByte));
    VNCompiler::LocalVariable *ch = m_pCompiler->DefineVariable(L"ch", ClassAt(VNContext::classChar));
    VNCompiler::LocalVariable *l = m_pCompiler->DefineVariable(L"l", ClassAt(VNContext::classLong));
    uint32_t nMark = m_maker.GetPosition();
    // The value is narrowed in r16 itself and then copied to the cache, so the source register is
    // changed too. The second call therefore works on what the first one left there, and the long
    // is copied as it is.
    m_pCompiler->WriteNumberToVariable(b, 16);
    m_pCompiler->WriteNumberToVariable(ch, 16);
    m_pCompiler->WriteNumberToVariable(l, 16);
    EXPECT_EQ("mov.sx.bq r16,r16\nmove r7,r16\nand r16,#ffff\nmove r6,r16\nmove r5,r16\n", ListingFrom(nMark));
    // Evicted, the slot keeps the same narrowed value.
    nMark = m_maker.GetPosition();
    m_pCompiler->WriteBack(false);
    // The stores follow the register order, so l in r5 comes first, and each uses the width of its
    // variable.
    EXPECT_EQ("store.64 [bp-24],r5\nstore.uint16 [bp-16],r6\nstore.int8 [bp-8],r7\n", ListingFrom(nMark));
}

} // namespace
} // namespace VelnorTest
