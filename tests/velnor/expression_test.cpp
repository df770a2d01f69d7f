// Expressions evaluated from source text: precedence, associativity, member
// and element access, calls, casts, literals, "new", the failure messages,
// argument lists and type names read from text, exception places and deep
// nests.
#include "velnor_fixture.h"

#include "common/kovara/ksys_parser_error.h"
#include "velnor/system/vn_array.h"
#include "velnor/vn_code.h"
#include "velnor/vn_code_stream.h"
#include "base/nsl_win32.h"

#include <string>
#include <vector>

namespace VelnorTest {

namespace {

// Counts the runs of CountCall. SetUp and each table case reset it, so a case can prove that an
// operand was skipped even when the result would be the same either way.
int g_nCalls = 0;

// Returns true, so it can stand as an operand of && and || as well as count its own runs.
VNObject *CountCall(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    g_nCalls++;
    return pContext->NewBoolean(true);
}

// Returns a missing value, a null pointer and not a script null object. The tests use it to
// compare a missing value with null, and as a constructor that leaves the new object in place.
VNObject *GiveNothing(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return nullptr;
}

// The native data word, as an Integer.
VNObject *GiveData(VNContext *pContext, uint32_t nData, VNObject *, VNObject **, uint32_t)
{
    // The word is the nData given to DefineNative, so one function serves "four" with 4 and
    // "replacer" with 8.
    return pContext->NewInteger(nData, VNInteger::kindInt64);
}

// Operators that give nothing and raise nothing.
class Silent : public VNObject
{
public:
    // Since the operators stay silent, the message expected for "-silent" and "silent - 1" has to
    // come from the evaluator, which must notice the missing result itself.
    Silent() : VNObject(nullptr, typeOther) {}
    VNObject *CloneDeep(VNContext *) override { return new Silent(); }
    VNObject *OperatorNegate(VNContext *) override { return nullptr; }
    VNObject *OperatorSub(VNContext *, VNObject *) override { return nullptr; }
};

// A class whose construction gives nothing and raises nothing: "new" on it
// is a missing value.
class Vanishing : public VNClass
{
public:
    explicit Vanishing(VNClass *pMeta) : VNClass(pMeta, L"Vanishing") { SetDefined(true); }
    VNObject *Construct(VNContext *, VNObject *) override { return nullptr; }
};

// Carries the context and script into the thread and the outcome back. RunNest writes the results
// and the test reads them after waiting for the thread, so no lock is needed.
struct NestRun
{
    VNContext *pContext;
    VNScript *pScript;
    std::wstring strEvaluated;
    std::wstring strSkipped;
    bool bSkippedAll;
};

// Takes the exception out of the context, so the next step starts with nothing pending. The text
// is read before the release, and an empty string means nothing was raised.
std::wstring TakeMessage(VNContext *pContext)
{
    VNObject *pException = pContext->TakeException();
    std::wstring str = pException != nullptr ? TextOf(pException) : std::wstring();
    pContext->ReleaseObject(pException);
    return str;
}

// Reads the same tree twice on the small stack, first evaluating and then skipping. Each pass has
// its own stream, starting at the beginning, and the message is taken between them so that an
// evaluation failure is not mistaken for a skipping one.
DWORD WINAPI RunNest(void *pParameter)
{
    NestRun *pRun = static_cast<NestRun *>(pParameter);
    VNCodeStream stream(pRun->pScript);
    pRun->pContext->ReleaseObject(pRun->pContext->Evaluate(stream, 0));
    pRun->strEvaluated = TakeMessage(pRun->pContext);
    VNCodeStream again(pRun->pScript);
    pRun->pContext->SkipExpression(again, 0);
    pRun->strSkipped = TakeMessage(pRun->pContext);
    pRun->bSkippedAll = again.AtEnd();
    return 0;
}

class ExpressionTest : public VelnorFixture
{
protected:
    void SetUp() override
    {
        VelnorFixture::SetUp();
        g_nCalls = 0;
        // Gives the test a local scope of its own for the natives and variables defined below.
        // TearDown pops it before the base fixture goes down.
        m_pContext->PushFrame(nullptr, m_pContext->NewLocalScope(), 0, true, nullptr);
        DefineNative(L"count", CountCall, 0);
        DefineNative(L"nothing", GiveNothing, 0);
        DefineNative(L"four", GiveData, 4);
        // The common starting values. h has a number n and a function f, so member access and
        // member calls can both be tried on it, and arr has two stored elements. The first Run
        // also creates the variables, so this line may assign to them.
        Run(L"a = 1, b = 2, c = 3, h = {n: 5, f: four}, arr = [10, 20]");
        EXPECT_EQ(L"", TakePending());
    }
    void TearDown() override
    {
        m_pContext->PopFrame();
        VelnorFixture::TearDown();
    }

    // The prototype is variadic, so the natives take whatever argument list a test text gives them
    // without declaring arguments.
    void DefineNative(const wchar_t *pwszName, VNNativeMethod pfnNative, uint32_t nData)
    {
        VNFunctionPrototype *pPrototype = new VNFunctionPrototype();
        pPrototype->m_nFlags = VNFunctionPrototype::flagVariadic;
        pPrototype->m_pfnNative = pfnNative;
        pPrototype->m_nNativeData = nData;
        m_pContext->DefineVariable(pwszName, new VNFunctionObject(pPrototype, ClassAt(VNContext::classFunction)));
    }
    // Names that are not defined yet become variables when assigned.
    void DefineVariables(const wchar_t *const *ppNames, size_t nCount)
    {
        // Each name gets a new empty box of its own, so assigning to one variable does not touch
        // another.
        for (size_t i = 0; i < nCount; i++)
            m_pContext->DefineVariable(ppNames[i], m_pContext->NewPointer(nullptr, nullptr));
    }
    // The text's value as text ("<none>" without one); an exception stays
    // pending.
    std::wstring Run(const wchar_t *pwszText)
    {
        // The names are defined at the first call for each fixture object, which SetUp makes.
        // Later calls in the same test see the values that earlier texts left, so a text that
        // depends on x or y sets it first.
        static const wchar_t *const s_apwszNames[] = {L"a", L"b", L"c", L"h", L"arr", L"x", L"y", L"k", L"h2", L"o"};
        if (m_bFirst)
        {
            DefineVariables(s_apwszNames, sizeof(s_apwszNames) / sizeof(s_apwszNames[0]));
            m_bFirst = false;
        }
        VNObject *pValue = m_pContext->EvaluateText(pwszText, nullptr);
        // The text must be taken before Free, which may drop the last reference to the value.
        std::wstring str = TextOf(pValue);
        Free(pValue);
        return str;
    }

    bool m_bFirst = true;
};

} // namespace

// The cases run in order in one scope and share their variables. The second leaves a, b and c at
// 3, for example, so the third assigns 10, 4 and 3 again before testing that a - b - c groups from
// the left: (10 - 4) - 3 = 3, where the other grouping would give 9.
TEST_F(ExpressionTest, OperatorsMembersCallsAndLiterals)
{
    struct Case
    {
        const wchar_t *pwszText;
        const wchar_t *pwszValue;
        // How often count() must run. "true || count()" and "0 || count()" both give true, and
        // this number tells the skipped call from the one made.
        int nCalls;
    };
    // Some results differ from C or need working out. "7 & 3 | 8 ^ 1" goes from left to right: 3,
    // then 3 | 8 = 11, then 11 ^ 1 = 10, where C gives 11. "(int) 2.75" gives 3, so the cast does
    // not truncate. Shifts work on 64 bits: -8 >>> 60 leaves the top four one bits, 15, and -1
    // >>>= 62 leaves 3. They bind looser than +, so 1 + 8 >> 1 is 9 >> 1 = 4. In the map literal a
    // bare k is the key "k" while (k) is its value "z", giving 100 + 20 + 3.
    static const Case s_aCases[] = {
        {L"1 + 2 * 3", L"7", 0},
        {L"(a = b = c, a * 100 + b * 10 + c)", L"333", 0},
        {L"(a = 10, b = 4, c = 3, a - b - c)", L"3", 0},
        {L"-h.f()", L"-4", 0},
        {L"-h.n * 2", L"-10", 0},
        {L"(x = 5, y = x++, y * 10 + x)", L"56", 0},
        {L"(x = 5, y = ++x, y * 10 + x)", L"66", 0},
        {L"false && count()", L"false", 0},
        {L"true && count()", L"true", 1},
        {L"true || count()", L"true", 0},
        {L"0 || count()", L"true", 1},
        {L"(int) 2.75", L"3", 0},
        {L"(2) * 3", L"6", 0},
        {L"(nothing()) === null", L"true", 0},
        {L"null === nothing()", L"true", 0},
        {L"null !== h", L"true", 0},
        {L"h === h", L"true", 0},
        {L"h[\"n\"]", L"5", 0},
        {L"(arr[2] = 30, arr[2] + arr[1])", L"50", 0},
        // Indexes up to the element limit: past the stored elements of a
        // growing array, and the defaults of a fresh typed one.
        {L"(arr[4] = 7, arr[4])", L"7", 0},
        {L"(new int[3])[2]", L"0", 0},
        {L"(x = new int[3], x[2] = 9, x[1] + x[2])", L"9", 0},
        {L"null[0] === null", L"true", 0},
        {L"(k = \"z\", h2 = {k: 1, (k): 2, \"q\" + 1: 3}, h2.k * 100 + h2.z * 10 + h2.q1)", L"123", 0},
        {L"[1, 2, 3][1]", L"2", 0},
        {L"1, 2", L"2", 0},
        {L"1 ? 2 : 3", L"2", 0},
        {L"0 ? count() : 3", L"3", 0},
        {L"1 ? 2 : count()", L"2", 0},
        // A cast in an operand that is not evaluated is skipped whole.
        {L"true || (boolean) count()", L"true", 0},
        {L"false && (boolean) count()", L"false", 0},
        {L"false && (int) -count() > 0 || 1", L"true", 0},
        {L"false && (int) !count() || (boolean) count()", L"true", 1},
        {L"true ? 1 : (short) count()", L"1", 0},
        {L"false ? (short) (int) count() : 2", L"2", 0},
        {L"(x = 5, false && (int) ++x, x)", L"5", 0},
        {L"(x = 5, true || (x)++ > 0, x)", L"5", 0},
        {L"7 & 3 | 8 ^ 1", L"10", 0},
        {L"1 + 8 >> 1", L"4", 0},
        {L"1 << 3 + 1", L"16", 0},
        {L"-8 >>> 60", L"15", 0},
        {L"-8 >> 1 > -5", L"true", 0},
        {L"(x = 1, x <<= 4, y = 256, y >>= 2, x + y)", L"80", 0},
        {L"(x = -1, x >>>= 62, x)", L"3", 0},
        {L"false && 1 >> 2 >>> 3 << 4 || 2 > 1", L"true", 0},
        {L"(x = 6, x += 2, x *= 3, x)", L"24", 0},
        {L"!0 && !false", L"true", 0},
        {L"~5", L"-6", 0},
        {L"1 < 2 && 2 >= 2 && 3 != 4", L"true", 0},
        {L"Object === Object && h instanceof HashMap", L"true", 0},
    };
    for (const Case &c : s_aCases)
    {
        SCOPED_TRACE(c.pwszText);
        // Reset for each case, as the expected counts are per text and not running totals.
        g_nCalls = 0;
        EXPECT_EQ(c.pwszValue, Run(c.pwszText));
        // Checked apart from the value, because a skipped operand could still raise something
        // without changing the result.
        EXPECT_EQ(L"", TakePending());
        EXPECT_EQ(c.nCalls, g_nCalls);
    }
}

TEST_F(ExpressionTest, ValuesKeepTheirIdentityAndClass)
{
    // x++ must hand back the value from before the increment. Comparing the dereferenced objects
    // looks past the variable's box: if the old value were the variable's own number, both would
    // read 6.
    VNObject *pOld = m_pContext->EvaluateText(L"(x = 5, x++)", nullptr);
    VNObject *pNow = m_pContext->EvaluateText(L"x", nullptr);
    ASSERT_NE(nullptr, pOld);
    ASSERT_NE(nullptr, pNow);
    EXPECT_NE(pOld->Dereference(), pNow->Dereference()) << "the old value is a copy";
    EXPECT_EQ(L"5", TextOf(pOld));
    EXPECT_EQ(L"6", TextOf(pNow));
    Free(pOld);
    Free(pNow);

    VNObject *pArray = m_pContext->EvaluateText(L"[1, 2]", nullptr);
    ASSERT_NE(nullptr, pArray);
    // Elements of one class, here Integer, give the literal that class's one-dimensional array
    // class. The mixed literal below must not get it.
    VNClass *pIntegerArray = m_pMachine->GetArrayClass(ClassAt(VNContext::classInteger), 1);
    EXPECT_EQ(pIntegerArray, pArray->GetClass()) << "one common class gives its array class";
    Free(pArray);
    VNObject *pMixed = m_pContext->EvaluateText(L"[1, \"a\"]", nullptr);
    ASSERT_NE(nullptr, pMixed);
    EXPECT_NE(pIntegerArray, pMixed->GetClass());
    Free(pMixed);

    VNObject *pInstance = m_pContext->EvaluateText(L"new Object()", nullptr);
    ASSERT_NE(nullptr, pInstance);
    EXPECT_NE(nullptr, pInstance->InstanceOf(ClassAt(VNContext::classObject)));
    // The instance keeps the text's script and deletes it when it goes: the
    // context's current place is not left in it.
    VNGenericObject *pOwner = KSystem::TypedCast<VNGenericObject>(pInstance);
    ASSERT_NE(nullptr, pOwner);
    VNParenthesis *pKept = KSystem::TypedCast<VNParenthesis>(static_cast<VNScriptOwner *>(pOwner)->GetScript());
    ASSERT_NE(nullptr, pKept);
    // This check has to come before Free(pInstance), which deletes the tree that pKept points
    // into. A current node still inside that tree would dangle afterwards.
    EXPECT_FALSE(m_pContext->GetCurrentNode() != nullptr &&
                 VNParenthesis::IsInside(static_cast<VNCode *>(m_pContext->GetCurrentNode()), pKept));
    Free(pInstance);
    // "new" on a function: a copy of its prototype member is "this"; a
    // value the call gives replaces it.
    DefineNative(L"maker", GiveNothing, 0);
    // The two functions differ in what they return: maker gives nothing, so "new" yields the
    // copied prototype, while replacer gives 8, which becomes the result of "new".
    DefineNative(L"replacer", GiveData, 8);
    const wchar_t *const apwszMakers[] = {L"maker", L"replacer"};
    for (const wchar_t *pwszMaker : apwszMakers)
    {
        VNObject *pFunction = m_pContext->LookupSymbol(pwszMaker);
        VNObject *pPrototype = m_pContext->EvaluateText(L"{v: 9}", nullptr);
        // DefineMember returns a value that must be freed. pPrototype itself is handed to the
        // function and is not freed here.
        Free(pFunction->DefineMember(m_pContext, L"prototype", pPrototype));
        Free(pFunction);
    }
    EXPECT_EQ(L"9", Run(L"new maker().v"));
    EXPECT_EQ(L"9", Run(L"maker.prototype.v")) << "the prototype itself is not the object";
    // Writing 18 to the new object must leave the prototype at 9: 18 + 9 - 9 = 18. If both were
    // one object the sum would be 18 + 18 - 9 = 27.
    EXPECT_EQ(L"18", Run(L"(o = new maker(), o.v = 18, o.v + maker.prototype.v - 9)"));
    EXPECT_EQ(L"8", Run(L"new replacer()"));
    VNObject *pSized = m_pContext->EvaluateText(L"new int[3]", nullptr);
    ASSERT_NE(nullptr, pSized);
    // The bracketed number becomes the element limit of the array, and the named type becomes its
    // element class.
    EXPECT_EQ(3u, pSized->GetElementLimit());
    EXPECT_EQ(ClassAt(VNContext::classInt), static_cast<VNArray *>(pSized)->GetElementClass());
    Free(pSized);
    EXPECT_EQ(L"", TakePending());
}

// What a place keeps of a value handed to it: a number someone else holds
// is copied with its form, kind and class; a number only the caller holds,
// objects, references and const boxes are kept as they are; a variable's
// box gives its target.
TEST_F(ExpressionTest, KeptValuesCopyOnlySharedNumbers)
{
    VNNumber *pInt = static_cast<VNNumber *>(m_pContext->NewNumberFromInt32(7));
    // The class is changed from what NewNumberFromInt32 gave it, so that the copy below can be
    // seen to keep the number's own class.
    pInt->SetClass(ClassAt(VNContext::classInt));
    // The result counts as a reference of its own even when it is the same object, so it is freed
    // and pInt stays usable.
    VNObject *pAlone = m_pContext->CopyIfShared(pInt);
    EXPECT_EQ(pInt, pAlone) << "a number the caller holds alone is not copied";
    Free(pAlone);
    // The second reference makes the number shared, and the same call now has to copy it.
    pInt->AddRef();
    VNObject *pCopy = m_pContext->CopyIfShared(pInt);
    ASSERT_NE(nullptr, pCopy);
    EXPECT_NE(pInt, pCopy);
    EXPECT_TRUE(static_cast<VNNumber *>(pCopy)->IsIntegerForm());
    EXPECT_EQ(ClassAt(VNContext::classInt), pCopy->GetClass());
    EXPECT_EQ(L"7", TextOf(pCopy));
    Free(pCopy);
    VNObject *pReal = m_pContext->NewNumber(2.5);
    pReal->AddRef();
    pCopy = m_pContext->CopyIfShared(pReal);
    EXPECT_NE(pReal, pCopy);
    EXPECT_FALSE(static_cast<VNNumber *>(pCopy)->IsIntegerForm());
    EXPECT_EQ(L"2.5", TextOf(pCopy));
    Free(pCopy);
    // -1 kept as an unsigned 16-bit kind reads 65535. A copy that lost the kind would not show
    // this text.
    VNObject *pWord = m_pContext->NewInteger(-1, VNInteger::kindUint16);
    pWord->AddRef();
    pCopy = m_pContext->CopyIfShared(pWord);
    EXPECT_NE(pWord, pCopy);
    EXPECT_EQ(L"65535", TextOf(pCopy));
    Free(pCopy);
    VNObject *pTrue = m_pContext->NewBoolean(true);
    pTrue->AddRef();
    pCopy = m_pContext->CopyIfShared(pTrue);
    EXPECT_NE(pTrue, pCopy);
    EXPECT_EQ(L"true", TextOf(pCopy));
    Free(pCopy);

    // Objects and explicit references are shared, numbers behind them too.
    VNObject *pArray = m_pContext->NewArray(0x7FFFFFFF, nullptr);
    pArray->AddRef();
    VNObject *pKept = m_pContext->KeepValue(pArray);
    EXPECT_EQ(pArray, pKept);
    Free(pKept);
    VNObject *pReference = m_pContext->NewReference(pInt);
    pKept = m_pContext->KeepValue(pReference);
    EXPECT_EQ(pReference, pKept);
    Free(pKept);
    // A variable's box gives its target; a const box stays a box.
    VNObject *pBox = m_pContext->NewPointer(pArray, nullptr);
    pKept = m_pContext->KeepValue(pBox);
    EXPECT_EQ(pArray, pKept);
    Free(pKept);
    // The same box as before with one attribute added, so the different outcome, box instead of
    // target, comes from the attribute alone.
    pBox->SetAttributes(VNObject::attrConstant);
    pKept = m_pContext->KeepValue(pBox);
    EXPECT_EQ(pBox, pKept);
    Free(pKept);
    Free(pBox);
    Free(pReference);
    // The frees match the references taken: pTrue, pWord and pReal were each given a second one.
    // pArray and pInt are freed once, since their second references went into pBox and pReference.
    Free(pTrue);
    Free(pTrue);
    Free(pWord);
    Free(pWord);
    Free(pReal);
    Free(pReal);
    Free(pArray);
    Free(pInt);
    EXPECT_EQ(L"", TakePending());
}

// Each text must raise exactly the message beside it. TakePending takes the exception away, so no
// case inherits the one before it.
TEST_F(ExpressionTest, FailuresRaiseTheirMessages)
{
    VNObject *pConstant = m_pContext->NewInteger(1, VNInteger::kindInt64);
    pConstant->SetAttributes(VNObject::attrConstant);
    m_pContext->DefineVariable(L"K", pConstant);
    // An object that is neither a number nor a string, used below as an array index and as a map
    // key, where both uses must be refused.
    m_pContext->DefineVariable(L"probe", new Probe());
    m_pContext->DefineVariable(L"silent", new Silent());
    m_pContext->DefineVariable(L"Vanishing", new Vanishing(m_pClass));
    struct Case
    {
        const wchar_t *pwszText;
        const wchar_t *pwszMessage;
    };
    // The index cases show two range checks. The evaluator lets an index equal to the element
    // limit through and refuses a greater one: with a limit of 3, index 4 gets its message while
    // index 3 reaches the array, which refuses it with a message of its own. The null value has
    // limit 0, so null[1] fails here while null[0] in the earlier table reads as null. "8 > > 1"
    // shows that a shift split by a space is two operators, the second without a left side.
    static const Case s_aCases[] = {
        {L"1 +", L"数式の解釈中に文末に到達しました"},
        {L"this", L"this は存在しません"},
        {L"1 + while", L"数式中に不正な予約語が含まれています"},
        {L"* 2", L"* 演算子には左辺が必要です"},
        {L"(int) h", L"HashMap から int へキャストできません"},
        {L"nosuch + 1", L"未定義シンボル 'nosuch'"},
        {L"1 ~ 2", L"数式の書式エラー：二項演算子の用法が不正です"},
        {L"h . (1)", L"数式の書式エラー：メンバが指定されていません"},
        {L"1 ? 2", L"数式の書式エラー：? に対応する : が見つかりません"},
        {L"(1).q", L"q メンバが見つかりません"},
        {L"null.x", L"null ポインタに対して x メンバを参照しています"},
        {L"null()", L"null を関数として呼び出そうとしています"},
        {L"(1)(2)", L"関数ではないオブジェクトの関数の呼び出しです"},
        // Only a missing value has no elements; the null value's limit is 0.
        {L"new Vanishing()[0]", L"null の要素を参照しようとしています"},
        {L"null[1]", L"指標が範囲を超えています"},
        {L"(y = null, y[1])", L"指標が範囲を超えています"},
        {L"arr[probe]", L"要素の参照で指標型が不正です"},
        {L"arr[-1]", L"指標が範囲を超えています"},
        {L"(new int[3])[4]", L"指標が範囲を超えています"},
        // At the limit the array itself refuses the typed read.
        {L"(new int[3])[3]", L"配列の指標が範囲を超えています"},
        {L"1 {}", L"数式の書式エラー：{} 括弧が不正です"},
        {L"1 2", L"数式の書式エラー：項間に演算子がありません"},
        {L"K++", L"const オブジェクトへのインクリメントです"},
        {L"--K", L"const オブジェクトへのデクリメントです"},
        {L"K = 2", L"const オブジェクトへの代入です"},
        {L"-silent", L"- 単項演算子は評価されませんでした"},
        {L"silent - 1", L"- 演算子は評価されませんでした"},
        {L"1 : 2", L": は定義されない二項演算子です"},
        {L"8 > > 1", L"> 演算子には左辺が必要です"},
        {L"1 instanceof 2", L"instanceof の右辺が型指定ではありません"},
        {L"four(1 -> 2)", L"引数の書式が不正です"},
        {L"[1 -> 2]", L"配列要素が ',' が区切られていません"},
        {L"{(probe): 1}", L"連想配列キーを評価できません"},
        {L"{a 1}", L"連想配列キーが ':' で値と区切られていません"},
        {L"{a: 1 -> 2}", L"連想配列要素が ',' が区切られていません"},
        {L"new 1", L"new 演算子の型指定が不正です"},
        {L"new h[2]", L"new で配列型の指定が不正です"},
    };
    for (const Case &c : s_aCases)
    {
        SCOPED_TRACE(c.pwszText);
        Run(c.pwszText);
        EXPECT_EQ(c.pwszMessage, TakePending());
    }

    // A member of null raises the null-pointer class.
    Run(L"null.x");
    // GetException leaves the exception pending and its pointer is not freed here. ClearException
    // ends it, so pException must not be used after that call.
    VNObject *pException = m_pContext->GetException();
    ASSERT_NE(nullptr, pException);
    EXPECT_NE(nullptr, pException->InstanceOfName(L"NullPointerException"));
    m_pContext->ClearException();

    // Operator application outside the evaluator.
    struct Direct
    {
        bool bUnary;
        int32_t nOperator;
        bool bMissingLeft;
        const wchar_t *pwszMessage;
    };
    // The messages show which operator each number selects: 2 is *, 38 is ., 8 is ~ and 0 is +.
    // The tilde is refused as a binary operator and the asterisk as a unary one, while + is a
    // valid binary operator that fails for want of a left operand.
    static const Direct s_aDirect[] = {
        {true, 2, false, L"内部エラー：* は定義されない単項演算子です"},
        {false, 38, false, L"内部エラー：. は定義されない二項演算子です"},
        {false, 8, false, L"~ は定義されない二項演算子です"},
        {false, 0, true, L"null への演算子 + は定義されていません"},
    };
    // One operand serves every direct call, which works because the functions borrow their
    // operands. The check of its text at the end confirms that it survived unchanged.
    VNObject *pOne = Int(1);
    for (const Direct &d : s_aDirect)
    {
        SCOPED_TRACE(d.pwszMessage);
        VNObject *pResult =
            d.bUnary ? m_pContext->EvaluateUnaryConstant(pOne, d.nOperator)
                     : m_pContext->EvaluateBinaryConstant(d.bMissingLeft ? nullptr : pOne, pOne, d.nOperator);
        EXPECT_EQ(nullptr, pResult);
        EXPECT_EQ(d.pwszMessage, TakePending());
    }
    VNObject *pSame = m_pContext->EvaluateBinaryConstant(nullptr, nullptr, 20);
    EXPECT_EQ(L"true", TextOf(pSame)) << "two missing values are the same";
    Free(pSame);
    EXPECT_EQ(L"1", TextOf(pOne)) << "borrowed operands stay";
    Free(pOne);
}

// "super" depends on the context's current class and not on the object: the same pThis is passed
// each time while the class changes. Base has no base class, so there "super" does not exist. In
// Derived it does, but it must be followed by a call or a member, which is why "super + 1" fails.
TEST_F(ExpressionTest, SuperAndPrimitiveKeywords)
{
    VNClass *pBase = NewClass(L"Base");
    m_pMachine->RegisterClass(pBase);
    VNClass *pDerived = NewClass(L"Derived");
    m_pMachine->RegisterClass(pDerived);
    pDerived->SetBaseClass(m_pContext, pBase);
    VNObject *pThis = new Probe(pDerived);
    struct Case
    {
        VNClass *pClass;
        const wchar_t *pwszText;
        const wchar_t *pwszMessage;
    };
    const Case aCases[] = {
        {pBase, L"super", L"super は存在しません"},
        {pDerived, L"super(1)", L"super クラスにコンストラクタは存在しません"},
        {pDerived, L"super.zz", L"zz メンバが見つかりません"},
        {pDerived, L"super + 1", L"super メンバが指定されていません"},
    };
    for (const Case &c : aCases)
    {
        SCOPED_TRACE(c.pwszText);
        m_pContext->SetCurrentClass(c.pClass);
        Free(m_pContext->EvaluateSource(c.pwszText, pThis, nullptr));
        EXPECT_EQ(c.pwszMessage, TakePending());
    }
    // The current class is cleared before the plain "this" test, so the later evaluations do not
    // run as if inside Derived.
    m_pContext->SetCurrentClass(nullptr);
    VNObject *pSelf = m_pContext->EvaluateSource(L"this", pThis, nullptr);
    EXPECT_EQ(pThis, pSelf);
    // The evaluation returned a reference of its own to the same object, so pSelf and pThis are
    // both freed.
    Free(pSelf);
    Free(pThis);

    // A context whose table has no double class.
    int nDouble = VNVirtualMachine::BuiltinIndexOf(VNContext::classDouble);
    VNClass *pDouble = m_pMachine->GetBuiltinClass(nDouble);
    // The slot is empty just while the new context is built and is refilled right after. pBare
    // still lacks the class, which shows that a context takes its table of built-in classes when
    // it is constructed.
    m_pMachine->SetBuiltinClass(nDouble, nullptr);
    VNContext *pBare = new VNContext(m_pMachine);
    m_pMachine->SetBuiltinClass(nDouble, pDouble);
    Free(pBare->EvaluateText(L"double", nullptr));
    VNObject *pException = pBare->TakeException();
    EXPECT_EQ(L"double は定義されていない基本型です", TextOf(pException));
    pBare->ReleaseObject(pException);
    // The int class is still found, so one empty slot does not affect its neighbours. Values made
    // by pBare are released through it before it is deleted.
    VNObject *pInt = pBare->EvaluateText(L"int", nullptr);
    EXPECT_EQ(ClassAt(VNContext::classInt), pInt);
    pBare->ReleaseObject(pInt);
    delete pBare;
}

// A successful parse returns 0 and its list is checked by writing it out again. A failing one
// returns 1 and must log exactly one error.
TEST_F(ExpressionTest, ArgumentListsFromText)
{
    struct Case
    {
        const wchar_t *pwszText;
        int nResult;
        const wchar_t *pwszMessage;
        uint32_t nArguments;
        // "..." sets this flag and is not counted as an argument, so "int a, ..." has one
        // argument.
        bool bVariadic;
        const wchar_t *pwszForm;
    };
    // "void" stands for an empty list when alone and is an error with a name after it. A lone word
    // is taken as a name without a type when it is x, but "int" is a type and still lacks its
    // name.
    static const Case s_aCases[] = {
        {L"void", 0, nullptr, 0, false, L""},
        {L"void x", 1, L"void 指定の書式が不正です", 0, false, nullptr},
        {L"int a, ...", 0, nullptr, 1, true, L"int a, ..."},
        {L"...", 0, nullptr, 0, true, L"..."},
        {L"int nMargin = 1", 0, nullptr, 1, false, L"int nMargin = 1"},
        {L"String file, boolean f", 0, nullptr, 2, false, L"String file, boolean f"},
        {L"int[] list, x", 0, nullptr, 2, false, L"int[] list, x"},
        {L"..., int a", 1, L"引数が ... で終わっていません", 0, false, nullptr},
        {L"int", 1, L"引数名が指定されていません", 0, false, nullptr},
        {L"int a int b", 1, L"引数が ',' で区切られていません", 0, false, nullptr},
    };
    for (const Case &c : s_aCases)
    {
        SCOPED_TRACE(c.pwszText);
        KSystem::KParserErrorLogger errors;
        VNFunctionPrototype prototype;
        // An argument from before the parse, which must be gone after it: "int a, ..." has to give
        // a count of 1, not 2.
        prototype.AddArgument(nullptr, L"old");
        EXPECT_EQ(c.nResult, prototype.ParseArguments(m_pContext, c.pwszText, &errors));
        if (c.pwszMessage != nullptr)
        {
            // ASSERT and not EXPECT, because the next line reads record 0 and must not run without
            // one.
            ASSERT_EQ(1u, errors.GetErrorCount());
            EXPECT_EQ(c.pwszMessage, Text(errors.GetErrorAt(0)->strMessage));
            continue;
        }
        EXPECT_EQ(0u, errors.GetErrorCount());
        EXPECT_EQ(c.nArguments, prototype.GetArgumentCount());
        EXPECT_EQ(c.bVariadic, (prototype.m_nFlags & VNFunctionPrototype::flagVariadic) != 0);
        KSystem::KString strForm;
        prototype.FormatArguments(strForm);
        EXPECT_EQ(c.pwszForm, Text(strForm));
    }
    VNFunctionPrototype prototype;
    EXPECT_EQ(0, prototype.ParseArguments(m_pContext, L"int nMargin = 1", nullptr));
    EXPECT_EQ(L"1", TextOf(prototype.GetArgumentDefault(0)));
    EXPECT_EQ(ClassAt(VNContext::classInt), prototype.GetArgumentClass(0));
    EXPECT_TRUE(prototype.Accepts(nullptr, 0)) << "the only argument has a default";
    // The same prototype still holds nMargin here, so the count of 0 below shows that a null text
    // empties the list and succeeds.
    EXPECT_EQ(0, prototype.ParseArguments(m_pContext, nullptr, nullptr));
    EXPECT_EQ(0u, prototype.GetArgumentCount()) << "no text, no arguments";
}

TEST_F(ExpressionTest, TypeNamesFromText)
{
    VNClass *pOuter = NewClass(L"A");
    m_pMachine->RegisterClass(pOuter);
    VNClass *pInner = NewClass(L"B");
    // B is defined as a member of A and is not registered with the machine, so the text has to go
    // through A to find it.
    Free(pOuter->DefineMember(m_pContext, L"B", pInner));
    // Parses and reads one type text. The script goes away on return while the class is still
    // used, so the class must not depend on it. The results are not freed by the callers.
    auto TypeOf = [&](const wchar_t *pwszText) {
        VNScript script;
        script.ParseText(m_pContext, pwszText, nullptr);
        VNCodeStream stream(&script);
        VNClass *pClass = m_pContext->ParseTypeSpec(stream);
        EXPECT_TRUE(stream.AtEnd()) << "the whole text is read";
        return pClass;
    };
    VNClass *pInts = TypeOf(L"int[]");
    ASSERT_NE(nullptr, pInts);
    EXPECT_EQ(L"int[]", Text(pInts->GetName()));
    VNClass *pStrings = TypeOf(L"String[][]");
    ASSERT_NE(nullptr, pStrings);
    EXPECT_EQ(L"String[][]", Text(pStrings->GetName()));
    EXPECT_EQ(pStrings, TypeOf(L"String[][]")) << "the same class object when asked again";
    EXPECT_EQ(pInner, TypeOf(L"A.B"));
    EXPECT_EQ(L"", TakePending());
    // A length in a type text is reported, yet the class is still given: int[3] yields the same
    // class as int[] and leaves an exception pending.
    EXPECT_EQ(pInts, TypeOf(L"int[3]"));
    EXPECT_EQ(L"配列型の記述に配列長が含まれています", TakePending());

    // Instances by name.
    VNObject *pArray = m_pContext->NewInstanceByName(L"long[]");
    ASSERT_NE(nullptr, pArray);
    EXPECT_EQ(m_pMachine->GetArrayClass(ClassAt(VNContext::classLong), 1), pArray->GetClass())
        << "a type text is read when no class has the name";
    Free(pArray);
    // Gives a box declared as Object that already holds a value, where NewInstanceByName above
    // gives the instance itself. Unlike that call, it looks the name up without parsing, so the
    // array text fails.
    VNObject *pTyped = m_pContext->NewTypedValue(L"Object");
    ASSERT_NE(nullptr, pTyped);
    EXPECT_EQ(VNObject::typePointer, pTyped->GetTypeId());
    EXPECT_EQ(ClassAt(VNContext::classObject), static_cast<VNPointer *>(pTyped)->GetDeclaredClass());
    EXPECT_NE(nullptr, pTyped->Dereference());
    Free(pTyped);
    EXPECT_EQ(nullptr, m_pContext->NewTypedValue(L"short[]")) << "no parsing for typed values";
    EXPECT_EQ(L"short[] クラスは未定義です", TakePending());
    EXPECT_EQ(nullptr, m_pContext->NewInstanceByName(L"Nowhere"));
    EXPECT_EQ(L"Nowhere クラスは未定義です", TakePending());

    VNScript script;
    script.ParseText(m_pContext, L"a + 1", nullptr);
    VNCodeStream stream(&script);
    // The fixture defined a as a variable, so the name is found but holds a number. ParseTypeSpec
    // then returns null with the cursor back at 0, which leaves the caller free to read the same
    // tokens as an expression.
    EXPECT_EQ(nullptr, m_pContext->ParseTypeSpec(stream)) << "a variable's value is not a type";
    EXPECT_EQ(0u, stream.GetCursor()) << "the cursor is put back";
}

// One tree read again and again, as a loop body is: a name that is no
// class becomes one as soon as a class or a global of the name is defined,
// or a global that stood for something else comes to hold a class; a tree
// read by another machine's context asks that machine.
TEST_F(ExpressionTest, ClassLookUpsOfOneTreeSeeLaterDefinitions)
{
    VNVirtualMachine *pOther = new VNVirtualMachine();
    VNContext *pOtherContext = new VNContext(pOther);
    VNClass *pElsewhere = NewClass(L"Later");
    // The class is registered with the second machine alone, so the one tree has a different
    // answer in each machine.
    pOther->RegisterClass(pElsewhere);
    auto TypeOf = [](VNContext *pContext, VNScript &script) {
        VNCodeStream stream(&script);
        return pContext->ParseTypeSpec(stream);
    };
    // Gives its reference back before returning. The pointer is used for comparison alone, and the
    // class compared with is still registered with the machine.
    auto ValueOf = [&](VNScript &script) {
        VNCodeStream stream(&script);
        VNObject *pValue = m_pContext->Evaluate(stream, 0);
        Free(pValue);
        return pValue;
    };
    VNScript later;
    later.ParseText(m_pContext, L"Later", nullptr);
    // The second round reads the same tree after a miss and must miss again with the same message.
    for (int i = 0; i < 2; i++)
    {
        EXPECT_EQ(nullptr, TypeOf(m_pContext, later));
        EXPECT_EQ(nullptr, ValueOf(later));
        EXPECT_EQ(L"未定義シンボル 'Later'", TakePending());
    }
    EXPECT_EQ(pElsewhere, TypeOf(pOtherContext, later)) << "the other machine has the class";
    // Asked again after the other machine has found its class: that answer must not be left in the
    // tree for this context.
    EXPECT_EQ(nullptr, TypeOf(m_pContext, later));
    VNClass *pLater = NewClass(L"Later");
    m_pMachine->RegisterClass(pLater);
    // The same tree that missed three times in this context now finds the class, so an earlier
    // miss must not be final.
    EXPECT_EQ(pLater, TypeOf(m_pContext, later));
    EXPECT_EQ(pLater, ValueOf(later));
    EXPECT_EQ(L"", TakePending());

    VNScript global;
    global.ParseText(m_pContext, L"Global", nullptr);
    EXPECT_EQ(nullptr, TypeOf(m_pContext, global));
    EXPECT_EQ(nullptr, TypeOf(m_pContext, global));
    // The class is called Hidden but stored under Global, so finding it proves that the lookup
    // went by the global's name and not the class's own.
    VNClass *pGlobal = NewClass(L"Hidden");
    Free(m_pMachine->DefineMember(m_pContext, L"Global", pGlobal));
    EXPECT_EQ(pGlobal, TypeOf(m_pContext, global)) << "a global that is a class";

    VNScript holder;
    holder.ParseText(m_pContext, L"Holder", nullptr);
    Free(m_pMachine->DefineMember(m_pContext, L"Holder", m_pContext->NewPointer(nullptr, nullptr)));
    EXPECT_EQ(nullptr, TypeOf(m_pContext, holder));
    EXPECT_EQ(nullptr, TypeOf(m_pContext, holder));
    // The global first held an empty box, so the name existed without being a class. AddRef
    // supplies the reference that goes into the global.
    Free(m_pMachine->SetMember(m_pContext, L"Holder", pLater->AddRef()));
    EXPECT_EQ(pLater, TypeOf(m_pContext, holder)) << "the global now holds a class";
    EXPECT_EQ(L"", TakePending());

    // The context goes before the machine it was built on.
    delete pOtherContext;
    VNObject::Release(pOther);
}

TEST_F(ExpressionTest, ExceptionPlacesAndEntryPoints)
{
    struct Case
    {
        const wchar_t *pwszText;
        int32_t nLine;
        int32_t nColumn;
        const wchar_t *pwszLine;
        const wchar_t *pwszMessage;
    };
    static const Case s_aCases[] = {
        {L"1 +\n  nosuch", 2, 3, L"  nosuch", L"未定義シンボル 'nosuch'"},
        {L"(1,\n 2,\n    null.x)", 3, 5, L"    null.x)", L"null ポインタに対して x メンバを参照しています"},
        {L"\n\n  zz 2", 3, 3, L"  zz 2", L"未定義シンボル 'zz'"},
    };
    for (const Case &c : s_aCases)
    {
        SCOPED_TRACE(c.pwszText);
        VNScript script;
        // Set before the evaluation so that the report below can name the source. The script also
        // lives to the end of the loop body, so its place can still be read when the exception is
        // reported.
        script.SetFileName(L"place.vn");
        script.ParseDetached(m_pContext, c.pwszText, nullptr);
        VNCodeStream stream(&script);
        Free(m_pContext->EvaluateExpression(stream, nullptr));
        KSystem::KParserErrorLogger errors;
        m_pContext->ReportPendingException(&errors);
        EXPECT_FALSE(m_pContext->HasException());
        ASSERT_EQ(1u, errors.GetErrorCount());
        const KSystem::KParserErrorLogger::ErrorRecord *pRecord = errors.GetErrorAt(0);
        EXPECT_EQ(L"place.vn", Text(pRecord->strSourceName));
        EXPECT_EQ(c.nLine, pRecord->nLine);
        EXPECT_EQ(c.nColumn, pRecord->nColumn);
        // Compares just the beginning, so characters that may follow the expected text in the
        // record do not matter.
        EXPECT_EQ(c.pwszLine, Text(pRecord->strLineText).substr(0, wcslen(c.pwszLine)));
        EXPECT_EQ(c.pwszMessage, Text(pRecord->strMessage));
    }

    // A text evaluated and deleted leaves no place behind: the fallback
    // file names the report.
    Run(L"\n\nnosuch");
    KSystem::KParserErrorLogger fallback;
    m_pContext->ReportPendingException(&fallback, L"fallback.vn");
    ASSERT_EQ(1u, fallback.GetErrorCount());
    EXPECT_EQ(L"fallback.vn", Text(fallback.GetErrorAt(0)->strSourceName));
    // The first report used up the exception, so a second call adds nothing and the count stays at
    // 1.
    m_pContext->ReportPendingException(&fallback, L"fallback.vn");
    EXPECT_EQ(1u, fallback.GetErrorCount()) << "nothing pending, nothing reported";

    // The source entry reports to the interface it is given.
    KSystem::KParserErrorLogger errors;
    VNObject *pValue = m_pContext->EvaluateSource(L"2 * 21", nullptr, &errors);
    EXPECT_EQ(L"42", TextOf(pValue));
    Free(pValue);
    EXPECT_EQ(nullptr, m_pContext->EvaluateSource(L"1 +\n)", nullptr, &errors)) << "a parse error gives nothing";
    // The one error is from "1 +\n)": the successful evaluation before it logged nothing.
    EXPECT_EQ(1u, errors.GetErrorCount());

    // Expression scripts keep their result; one that raises is not made.
    VNExpressionScript *pScript = m_pMachine->NewExpressionScript(L"[1, 2, 3][2] * 2", &errors);
    ASSERT_NE(nullptr, pScript);
    // Element 2 of the literal is 3, and 3 * 2 = 6. The result belongs to the script, so it is not
    // freed here and must not be used after the delete.
    EXPECT_EQ(L"6", TextOf(pScript->GetResult()));
    delete pScript;
    EXPECT_EQ(nullptr, m_pMachine->NewExpressionScript(L"1 + nosuch", &errors));
    // The logger is still the one used above, so the new error is the second and sits at index 1.
    ASSERT_EQ(2u, errors.GetErrorCount());
    EXPECT_EQ(L"未定義シンボル 'nosuch'", Text(errors.GetErrorAt(1)->strMessage));
}

TEST_F(ExpressionTest, DeepNestsRaiseInsteadOfOverflowing)
{
    // Ten thousand groups inside one another around a single 1. Evaluating it means going down one
    // level per group.
    std::wstring text(10000, L'(');
    text += L"1";
    text.append(10000, L')');
    VNScript *pScript = new VNScript();
    // Parsing runs on the test's own thread and must succeed, so the failure below belongs to
    // evaluation alone.
    EXPECT_EQ(0, pScript->ParseText(m_pContext, text.c_str(), nullptr));
    // A thread of a small stack, so the nest is deeper than the stack on
    // every host.
    NestRun run = {m_pContext, pScript, std::wstring(), std::wstring(), false};
    // Without STACK_SIZE_PARAM_IS_A_RESERVATION the size would be the initial commit, and the
    // reserved stack could be much larger. With it, 512 KB is the limit the nest has to run into.
    HANDLE hThread = ::CreateThread(nullptr, 512 * 1024, RunNest, &run, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    ASSERT_NE(nullptr, hThread);
    ::WaitForSingleObject(hThread, INFINITE);
    ::CloseHandle(hThread);
    // The thread has ended by now, so its results are complete and the script can be deleted
    // below. The evaluation must end in a script exception instead of a crash.
    EXPECT_EQ(L"再帰呼び出しが深すぎます", run.strEvaluated);
    EXPECT_EQ(L"", run.strSkipped) << "skipping takes a group whole";
    EXPECT_TRUE(run.bSkippedAll);
    delete pScript;

    // A node of no expression kind (an imported script's bracket).
    VNScript root;
    // A script as a child node is something the evaluator has no case for. It must raise its
    // internal error and not skip the node silently.
    root.AddChild(new VNScript());
    VNCodeStream inner(&root);
    Free(m_pContext->Evaluate(inner, 0));
    EXPECT_EQ(L"内部エラー：未定義コードを解釈できません", TakePending());
}

} // namespace VelnorTest
