// Number, Integer and Boolean values and their class objects.
#include "velnor_fixture.h"

#include <cmath>
#include <cstdint>
#include <functional>

namespace VelnorTest {

namespace {

// One row of the normalisation table: nExpected is what nValue becomes once it is narrowed to the
// integer kind nKind.
struct NormalizeRow
{
    int64_t nValue;
    int32_t nKind;
    int64_t nExpected;
};

// One pair of operands with the expected 64-bit result of each operator. nQuotient and nRemainder
// are read only when bDivides is true; the other rows must raise on both / and %.
struct ArithmeticRow
{
    int64_t a, b, nSum, nDifference, nProduct;
    bool bDivides;
    int64_t nQuotient, nRemainder, nShiftLeft, nShiftRightArithmetic, nShiftRight;
};

#include "number_fixture.inc"

} // namespace

using NumberTest = VelnorFixture;

// Constant evaluation refuses undefined behaviour: these lines do not
// compile when the overflowing division or an oversized shift is left to C++.
static_assert(VNArithmetic::Divide(INT64_MIN, -1) == INT64_MIN);
// The quotient of this pair, 2^63, does not fit in 64 bits, which makes the plain C++ % undefined
// too. The remainder has to come out as 0 without dividing.
static_assert(VNArithmetic::Remainder(INT64_MIN, -1) == 0);
// The two results fit a count cut to its low 8 bits: 64 stays 64 and pushes every bit out, while
// 256 becomes 0 and leaves the 1 in place.
static_assert(VNArithmetic::ShiftLeft(1, 64) == 0 && VNArithmetic::ShiftLeft(1, 256) == 1);
// A count past the width fills with the sign bit in the arithmetic shift, so -8 ends as -1. In the
// logical shift a count of -1 is 255 in its low 8 bits, which leaves 0.
static_assert(VNArithmetic::ShiftRightArithmetic(-8, 70) == -1 && VNArithmetic::ShiftRight(-1, -1) == 0);

TEST_F(NumberTest, NormalisationMatchesTheReferenceTable)
{
    for (const NormalizeRow &row : c_aNormalizeRows)
    {
        ASSERT_EQ(row.nExpected, VNArithmetic::Normalize(row.nValue, row.nKind)) << row.nValue << " kind " << row.nKind;
        // The narrowing is checked a second time through a value object, so that the constructor
        // and AsInteger have to agree with Normalize.
        VNObject *pValue = Int(row.nValue, row.nKind);
        int64_t v = 0;
        pValue->AsInteger(v);
        ASSERT_EQ(row.nExpected, v);
        Free(pValue);
    }
}

TEST_F(NumberTest, IntegerOperatorsMatchTheReferenceTable)
{
    typedef VNObject *(VNObject::*Binary)(VNContext *, VNObject *);
    for (const ArithmeticRow &row : c_aArithmeticRows)
    {
        VNObject *a = Int(row.a);
        VNObject *b = Int(row.b);
        // Runs one operator on the row's operands, compares the 64-bit result and frees it. The
        // operands stay owned by the loop, which frees them after the last operator.
        auto expect = [&](Binary pfn, int64_t nExpected, const char *pszName) {
            VNObject *pResult = (a->*pfn)(m_pContext, b);
            int64_t v = 0;
            // A fatal assertion returns from the lambda only. It keeps the next line from using a
            // null result, while the other operators and the frees of a and b still run.
            ASSERT_NE(nullptr, pResult) << pszName;
            pResult->AsInteger(v);
            EXPECT_EQ(nExpected, v) << row.a << " " << pszName << " " << row.b;
            Free(pResult);
        };
        expect(&VNObject::OperatorAdd, row.nSum, "+");
        expect(&VNObject::OperatorSub, row.nDifference, "-");
        expect(&VNObject::OperatorMul, row.nProduct, "*");
        expect(&VNObject::OperatorShiftLeft, row.nShiftLeft, "<<");
        expect(&VNObject::OperatorShiftRightArithmetic, row.nShiftRightArithmetic, ">>");
        expect(&VNObject::OperatorShiftRight, row.nShiftRight, ">>>");
        if (row.bDivides)
        {
            expect(&VNObject::OperatorDiv, row.nQuotient, "/");
            expect(&VNObject::OperatorMod, row.nRemainder, "%");
        }
        else
        {
            // Division by zero gives no object, only a pending exception. The message is taken
            // after each operator, so that each one is seen to raise by itself.
            EXPECT_EQ(nullptr, a->OperatorDiv(m_pContext, b));
            EXPECT_EQ(L"零除算エラー", TakePending());
            EXPECT_EQ(nullptr, a->OperatorMod(m_pContext, b));
            EXPECT_EQ(L"零除算エラー", TakePending());
        }
        Free(a);
        Free(b);
    }
}

TEST_F(NumberTest, EdgeCases)
{
    struct Case
    {
        const char *pszName;
        // Builds the operands, runs the operator and returns a result that the loop below owns and
        // frees.
        std::function<VNObject *()> make;
        const wchar_t *pwszText;
        // Text alone does not tell an Integer from a Number, so the type of the result is checked
        // as well.
        int32_t nTypeId;
    };
    // These four operands are shared by the cases. The lambdas use them when the loop calls make,
    // so they must live until the loop is over and are freed at the end of the test.
    VNObject *pIntMinus1 = Int(-1, VNInteger::kindInt32);
    VNObject *pOne = Int(1);
    // Its value depends on the side it stands on. In true + 1 it counts as 1 and the sum is 2; in
    // 1 + true the Number on the left reads it as -1, the value AsInteger gives, and the sum is 0.
    VNObject *pTrue = m_pContext->NewBoolean(true);
    // Int32 makes a Number in integer form, whereas Int makes an Integer. The case 1 + true needs
    // the Number on its left.
    VNObject *pNumberOne = Int32(1);
    auto binary = [&](VNObject *a, VNObject *(VNObject::*pfn)(VNContext *, VNObject *), VNObject *b) {
        return (a->*pfn)(m_pContext, b);
    };
    const Case aCases[] = {
        {"byte 100 * 3",
         [&] {
             // The product is not narrowed to the kind of the left operand: 300 stays 300, where 8
             // bits would leave 44.
             VNObject *b = Int(100, VNInteger::kindInt8);
             VNObject *c = Int(3);
             VNObject *r = binary(b, &VNObject::OperatorMul, c);
             Free(b);
             Free(c);
             return r;
         },
         L"300", VNObject::typeInteger},
        {"int -1 >>> 28",
         [&] {
             // The 32-bit -1 is widened to 64 bits before the shift: 2^64 - 1 moved right by 28 is
             // 2^36 - 1 = 68719476735. A 32-bit shift would give 15.
             VNObject *c = Int(28);
             VNObject *r = binary(pIntMinus1, &VNObject::OperatorShiftRight, c);
             Free(c);
             return r;
         },
         L"68719476735", VNObject::typeInteger},
        {"1 << 64",
         [&] {
             // A count masked to six bits would turn 64 into 0 and give 1, so the expected 0 shows
             // that no such mask is applied.
             VNObject *c = Int(64);
             VNObject *r = binary(pOne, &VNObject::OperatorShiftLeft, c);
             Free(c);
             return r;
         },
         L"0", VNObject::typeInteger},
        {"1 << 256",
         [&] {
             VNObject *c = Int(256);
             VNObject *r = binary(pOne, &VNObject::OperatorShiftLeft, c);
             Free(c);
             return r;
         },
         L"1", VNObject::typeInteger},
        {"1 << -63",
         [&] {
             // In its low 8 bits -63 is 193, which is past the width and gives 0. Masked to six
             // bits it would be 1, and the result 2.
             VNObject *c = Int(-63);
             VNObject *r = binary(pOne, &VNObject::OperatorShiftLeft, c);
             Free(c);
             return r;
         },
         L"0", VNObject::typeInteger},
        {"-8 >> 70",
         [&] {
             VNObject *a = Int(-8);
             VNObject *c = Int(70);
             VNObject *r = binary(a, &VNObject::OperatorShiftRightArithmetic, c);
             Free(a);
             Free(c);
             return r;
         },
         L"-1", VNObject::typeInteger},
        {"7 % -2",
         [&] {
             // The remainder takes the sign of the dividend: 7 = -3 * -2 + 1. The next case turns
             // the signs round: -7 = -3 * 2 - 1.
             VNObject *a = Int(7);
             VNObject *c = Int(-2);
             VNObject *r = binary(a, &VNObject::OperatorMod, c);
             Free(a);
             Free(c);
             return r;
         },
         L"1", VNObject::typeInteger},
        {"-7 % 2",
         [&] {
             VNObject *a = Int(-7);
             VNObject *c = Int(2);
             VNObject *r = binary(a, &VNObject::OperatorMod, c);
             Free(a);
             Free(c);
             return r;
         },
         L"-1", VNObject::typeInteger},
        {"5.0 / 0",
         [&] {
             // A Number on the left divides as floating point, so a zero divisor gives infinity
             // and raises nothing, unlike the division of two Integers.
             VNObject *a = Num(5.0);
             VNObject *c = Int(0);
             VNObject *r = binary(a, &VNObject::OperatorDiv, c);
             Free(a);
             Free(c);
             return r;
         },
         L"INF", VNObject::typeNumber},
        {"true + 1", [&] { return binary(pTrue, &VNObject::OperatorAdd, pOne); }, L"2", VNObject::typeInteger},
        {"1 + true", [&] { return binary(pNumberOne, &VNObject::OperatorAdd, pTrue); }, L"0", VNObject::typeInteger},
        {"-(Number 5)",
         [&] {
             // Prefix minus turns a Number in integer form into an Integer, whereas prefix plus in
             // the next case keeps it a Number and prints it with a trailing point.
             VNObject *a = Int32(5);
             VNObject *r = a->OperatorNegate(m_pContext);
             Free(a);
             return r;
         },
         L"-5", VNObject::typeInteger},
        {"+(Number 7)",
         [&] {
             VNObject *a = Int32(7);
             VNObject *r = a->OperatorPlus(m_pContext);
             Free(a);
             return r;
         },
         L"7.", VNObject::typeNumber},
    };
    for (const Case &c : aCases)
    {
        VNObject *pResult = c.make();
        ASSERT_NE(nullptr, pResult) << c.pszName;
        EXPECT_EQ(c.pwszText, TextOf(pResult)) << c.pszName;
        EXPECT_EQ(c.nTypeId, pResult->GetTypeId()) << c.pszName;
        Free(pResult);
    }
    // Covers the whole table at once: no case may leave an exception behind, the division of 5.0
    // by zero included.
    EXPECT_FALSE(m_pContext->HasException());

    // Prefix + of an integer-form Number gives the double form.
    VNObject *pSeven = Int32(7);
    VNObject *pCopy = pSeven->OperatorPlus(m_pContext);
    EXPECT_FALSE(static_cast<VNNumber *>(pCopy)->IsIntegerForm());
    Free(pCopy);
    Free(pSeven);

    // 5 / 0 of Integers raises; Number's % replaces what is pending.
    VNObject *pFive = Int(5);
    VNObject *pZero = Int(0);
    EXPECT_EQ(nullptr, pFive->OperatorDiv(m_pContext, pZero));
    // Pending is read here and the exception is then cleared by hand, so that the next step starts
    // with nothing but the planted message.
    EXPECT_EQ(L"零除算エラー", Pending());
    m_pContext->ClearException();
    // Plants an unrelated message. The % below must overwrite it with its own, which shows that an
    // exception already pending does not hide the new one.
    m_pContext->ThrowException(L"earlier");
    VNObject *pNumberFive = Int32(5);
    EXPECT_EQ(nullptr, pNumberFive->OperatorMod(m_pContext, pZero));
    EXPECT_EQ(L"零除算エラー", TakePending());
    Free(pNumberFive);
    Free(pFive);
    Free(pZero);

    // Assigning byte * 3 back to the byte stores 44.
    VNObject *pByte = Int(100, VNInteger::kindInt8);
    VNObject *pThree = Int(3);
    VNObject *pProduct = pByte->OperatorMul(m_pContext, pThree);
    // OperatorMove returns a reference that the caller owns, hence the Free around the call. The
    // target keeps its 8-bit kind, so 300 is stored as 300 - 256 = 44.
    Free(pByte->OperatorMove(m_pContext, pProduct));
    EXPECT_EQ(L"44", TextOf(pByte));
    Free(pProduct);
    Free(pThree);
    Free(pByte);

    Free(pIntMinus1);
    Free(pOne);
    Free(pTrue);
    Free(pNumberOne);
}

TEST_F(NumberTest, FormsEqualityAndConversions)
{
    VNNumber *pIntegerOne = static_cast<VNNumber *>(Int32(1));
    VNNumber *pDoubleOne = static_cast<VNNumber *>(Num(1.0));
    VNObject *pTrue = m_pContext->NewBoolean(true);
    // Equals tells the two forms of a Number apart even when both hold 1, while OperatorEqual
    // below compares the values and answers true.
    EXPECT_FALSE(pIntegerOne->Equals(pDoubleOne));
    EXPECT_TRUE(pIntegerOne->Equals(pTrue)) << "a Number in integer form holding 1 equals Boolean true";
    VNObject *pEqual = pIntegerOne->OperatorEqual(m_pContext, pDoubleOne);
    EXPECT_EQ(L"true", TextOf(pEqual));
    Free(pEqual);
    // Equals is not symmetric: the Number accepts the Boolean above, but the Boolean refuses the
    // Number.
    EXPECT_FALSE(static_cast<VNBoolean *>(pTrue)->Equals(pIntegerOne));

    struct AsIntegerCase
    {
        double r;
        int64_t nExpected;
    };
    // AsInteger rounds a double to the nearest integer, ties to even, and keeps the low 32 bits as
    // a signed value. So 2.5 gives 2 and 3.5 gives 4, 2^32 + 5 gives 5, and 2^31 wraps to -2^31.
    static const AsIntegerCase s_aCases[] = {
        {4294967296.0 + 5.0, 5}, {2.5, 2}, {3.5, 4}, {-2.5, -2}, {2147483648.0, -2147483648LL}};
    for (const AsIntegerCase &c : s_aCases)
    {
        VNObject *pValue = Num(c.r);
        int64_t v = 0;
        // The call reports success even for the rows whose value wraps, so the return value does
        // not tell that bits were lost.
        EXPECT_TRUE(pValue->AsInteger(v));
        EXPECT_EQ(c.nExpected, v) << c.r;
        Free(pValue);
    }

    VNNumber *pHalf = static_cast<VNNumber *>(Num(2.5));
    // The increment works on the rounded integer: 2.5 becomes 2, then 3, and the Number changes to
    // integer form. Adding first would give 3.5, which rounds to 4.
    Free(pHalf->OperatorIncrement(m_pContext));
    EXPECT_TRUE(pHalf->IsIntegerForm());
    EXPECT_EQ(3, pHalf->GetInt32());

    int64_t v = 0;
    EXPECT_TRUE(pTrue->AsInteger(v));
    // As an integer, true has all bits set, although its text is still "true".
    EXPECT_EQ(-1, v);
    EXPECT_EQ(L"true", TextOf(pTrue));

    VNInteger *pInteger = static_cast<VNInteger *>(Int(0, VNInteger::kindInt32));
    // A non-zero return reports that the value was not taken exactly; the rounded 2 is stored all
    // the same. An exact 7.0 returns 0.
    EXPECT_NE(0, pInteger->SetNumber(2.5));
    EXPECT_EQ(2, pInteger->GetValue());
    EXPECT_EQ(0, pInteger->SetNumber(7.0));
    EXPECT_EQ(0, pInteger->SetString(L"-12"));
    EXPECT_EQ(-12, pInteger->GetValue());
    EXPECT_NE(0, pInteger->SetString(L"x"));
    // 2^31 is one more than a 32-bit integer can hold, so the Number switches to double form, and
    // the next value brings it back.
    EXPECT_EQ(0, pHalf->SetInteger(0x80000000LL));
    EXPECT_FALSE(pHalf->IsIntegerForm());
    EXPECT_EQ(0, pHalf->SetInteger(-0x7FFFFFFFLL));
    EXPECT_TRUE(pHalf->IsIntegerForm());

    // Assignment keeps the value: a Number takes a 32-bit integer in integer
    // form and a wider one as a double; an Integer takes a double rounded to
    // the nearest 64-bit integer, then narrowed to its own kind.
    struct MoveCase
    {
        // Selects the source: a Number made from r when true, an Integer made from v when false.
        // The field not selected is ignored.
        bool bFromDouble;
        int64_t v;
        double r;
        // The kind of the Integer target, not of the source.
        int32_t nKind;
        const wchar_t *pwszNumber;
        const wchar_t *pwszInteger;
    };
    // The last row narrows after rounding: 10000000000 - 2 * 4294967296 = 1410065408. In the
    // Number column a trailing point marks the double form, so INT32_MIN, printed without one, was
    // kept in integer form.
    static const MoveCase s_aMoves[] = {
        {false, 5000000000LL, 0.0, VNInteger::kindInt64, L"5000000000.", L"5000000000"},
        {false, INT32_MIN, 0.0, VNInteger::kindInt64, L"-2147483648", L"-2147483648"},
        {true, 0, 1e10, VNInteger::kindInt64, L"1.E+10", L"10000000000"},
        {true, 0, 4294967296.0 + 5.0, VNInteger::kindInt64, L"4294967301.", L"4294967301"},
        {true, 0, -2.5, VNInteger::kindInt64, L"-2.5", L"-2"},
        {true, 0, 1e10, VNInteger::kindInt32, L"1.E+10", L"1410065408"},
    };
    for (const MoveCase &c : s_aMoves)
    {
        SCOPED_TRACE(c.pwszInteger);
        VNObject *pSource = c.bFromDouble ? Num(c.r) : Int(c.v);
        // Each row gets fresh targets, so a form left by the row before cannot affect the result.
        VNObject *pTarget = Num(0.0);
        Free(pTarget->OperatorMove(m_pContext, pSource));
        EXPECT_EQ(c.pwszNumber, TextOf(pTarget));
        VNObject *pWide = Int(0, c.nKind);
        Free(pWide->OperatorMove(m_pContext, pSource));
        EXPECT_EQ(c.pwszInteger, TextOf(pWide));
        EXPECT_EQ(L"", TakePending());
        Free(pWide);
        Free(pTarget);
        Free(pSource);
    }

    VNObject *pNotNumber = new Probe();
    // A refused assignment returns null and leaves the source with the caller, which frees it
    // below. The message depends on the target's type, so a Number and an Integer are both tried.
    EXPECT_EQ(nullptr, pHalf->OperatorMove(m_pContext, pNotNumber));
    EXPECT_EQ(L"数値へ変換できません", TakePending());
    EXPECT_EQ(nullptr, pInteger->OperatorMove(m_pContext, pNotNumber));
    EXPECT_EQ(L"整数へ変換できません", TakePending());
    Free(pNotNumber);

    Free(pInteger);
    Free(pHalf);
    Free(pTrue);
    Free(pIntegerOne);
    Free(pDoubleOne);
}

TEST_F(NumberTest, ClassObjectsCastAndConstruct)
{
    VNClass *pByte = ClassAt(VNContext::classByte);
    VNClass *pNumber = ClassAt(VNContext::classNumber);
    VNClass *pBoolean = ClassAt(VNContext::classBoolean);

    VNObject *p300 = Int(300);
    // The last argument is 0 for an implicit cast and 1 for an explicit one. The implicit cast
    // refuses 300, which a signed byte cannot hold; the explicit one keeps the low 8 bits, 44.
    EXPECT_EQ(nullptr, pByte->CastValue(m_pContext, p300, 0));
    VNObject *pCast = pByte->CastValue(m_pContext, p300, 1);
    EXPECT_EQ(L"44", TextOf(pCast));
    EXPECT_EQ(pByte, pCast->GetClass());
    Free(pCast);
    Free(p300);

    VNObject *pBig = Int(2147483648LL);
    VNNumber *pImplicit = static_cast<VNNumber *>(pNumber->CastValue(m_pContext, pBig, 0));
    EXPECT_FALSE(pImplicit->IsIntegerForm());
    EXPECT_EQ(2147483648.0, pImplicit->GetDouble());
    // An explicit cast keeps every 32-bit integer in integer form, and an
    // integer beyond 32 bits as a double of its value, never its low bits.
    struct ExplicitCase
    {
        int64_t v;
        bool bIntegerForm;
        double r;
    };
    // The third row is -2^32 - 1, whose low 32 bits alone would read as -1. INT32_MIN is the
    // lowest value that still gets the integer form here.
    static const ExplicitCase s_aExplicit[] = {
        {2147483648LL, false, 2147483648.0},
        {5000000000LL, false, 5000000000.0},
        {-4294967297LL, false, -4294967297.0},
        {INT32_MIN, true, (double)INT32_MIN},
        {7, true, 7.0},
    };
    for (const ExplicitCase &c : s_aExplicit)
    {
        VNObject *pValue = Int(c.v);
        VNNumber *pExplicit = static_cast<VNNumber *>(pNumber->CastValue(m_pContext, pValue, 1));
        EXPECT_EQ(c.bIntegerForm, pExplicit->IsIntegerForm()) << c.v;
        EXPECT_EQ(c.r, pExplicit->GetDouble()) << c.v;
        Free(pExplicit);
        Free(pValue);
    }
    // The same value has integer form after an explicit cast but double form after an implicit
    // one, so the two ranges differ by this single number at the lower end.
    VNObject *pMin = Int(INT32_MIN);
    VNNumber *pImplicitMin = static_cast<VNNumber *>(pNumber->CastValue(m_pContext, pMin, 0));
    EXPECT_FALSE(pImplicitMin->IsIntegerForm()) << "-2147483648 lies outside the integer-form range";
    Free(pImplicitMin);
    Free(pMin);
    Free(pImplicit);
    Free(pBig);

    // Boolean accepts null even without an explicit cast and turns it into false.
    EXPECT_TRUE(pBoolean->AcceptsValue(nullptr, 0));
    VNObject *pFalse = pBoolean->CastValue(m_pContext, nullptr, 0);
    EXPECT_EQ(L"false", TextOf(pFalse));
    Free(pFalse);

    // Construction: none, one and two arguments.
    VNDynamicObject *pArguments = new VNDynamicObject(nullptr);
    VNObject *pDefault = pByte->Construct(m_pContext, pArguments);
    EXPECT_EQ(L"0", TextOf(pDefault));
    EXPECT_EQ(pByte, pDefault->GetClass());
    Free(pDefault);
    // Arguments are passed as members named by position, "0" and then "1". Construction narrows
    // like an explicit cast: 0x1FF keeps its low byte 0xFF, which is -1 as a signed byte.
    Free(pArguments->SetMember(m_pContext, L"0", Int(0x1FF)));
    VNObject *pMade = pByte->Construct(m_pContext, pArguments);
    EXPECT_EQ(L"-1", TextOf(pMade));
    Free(pMade);
    Free(pArguments->SetMember(m_pContext, L"1", Int(2)));
    // Both members are set by now, and a second argument is one too many for Number.
    EXPECT_EQ(nullptr, pNumber->Construct(m_pContext, pArguments));
    EXPECT_EQ(L"Number の構築引数が多すぎます", TakePending());
    Free(pArguments);
}

} // namespace VelnorTest
