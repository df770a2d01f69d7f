// The String value: its protocol, operators and recycling, texts joined to
// numbers, and the name of a class object.
#include "velnor_fixture.h"

namespace VelnorTest {

using StringTest = VelnorFixture;

namespace {

// The Boolean result of an operator, 'n' for none.
char Truth(VNContext *pContext, VNObject *pResult)
{
    // The result is consumed here: its truth is read before the release, so callers can pass an
    // operator's result straight in and must not use it afterwards. Keeping 'n' apart from 'f'
    // lets a test tell a missing result from a false one.
    char c = pResult == nullptr ? 'n' : pResult->AsBoolean() ? 't' : 'f';
    pContext->ReleaseObject(pResult);
    return c;
}

} // namespace

TEST_F(StringTest, ValueProtocol)
{
    VNObject *pText = m_pContext->NewString(L" 1 2x");
    EXPECT_EQ(VNObject::typeString, pText->GetTypeId());
    EXPECT_EQ(ClassAt(VNContext::classString), pText->GetClass());
    EXPECT_STREQ(L"String", pText->GetScriptClassName());
    EXPECT_EQ(pText, pText->InstanceOfName(L"String"));
    // The class name has to match: "Object" finds nothing although IsObject is true for the same
    // value.
    EXPECT_EQ(nullptr, pText->InstanceOfName(L"Object"));
    EXPECT_TRUE(pText->IsString() && pText->IsObject() && pText->AsBoolean());
    int64_t n = 0;
    EXPECT_TRUE(pText->AsInteger(n));
    EXPECT_EQ(12, n) << "spaces between digits are skipped, a letter ends the number";
    VNObject *pEmpty = m_pContext->NewString(nullptr);
    EXPECT_FALSE(pEmpty->AsBoolean());
    // The return value does not tell whether digits were found. It is true here as well, so a
    // caller has to look at the number itself.
    EXPECT_TRUE(pEmpty->AsInteger(n));
    EXPECT_EQ(INT64_MIN, n) << "a text without digits keeps the parser's start value";
    // Starting at 1 shows that AsNumber really writes the 0. Unlike AsInteger, it gives zero for
    // an empty text.
    double r = 1;
    EXPECT_TRUE(pEmpty->AsNumber(r));
    EXPECT_EQ(0.0, r);

    VNObject *pSame = m_pContext->NewString(L" 1 2x");
    EXPECT_TRUE(pText->Equals(pSame));
    EXPECT_FALSE(pText->Equals(nullptr));
    // Equals does not convert: the text reads as 12 through AsInteger, yet it is not equal to the
    // Integer 12.
    VNObject *pTwelve = Int(12);
    EXPECT_FALSE(pText->Equals(pTwelve));
    // The setters replace the text in place, so from here on pSame no longer equals pText.
    EXPECT_EQ(0, pSame->SetInteger(-12));
    EXPECT_TRUE(pSame->Equals(pTwelve) == false && TextOf(pSame) == L"-12");
    EXPECT_EQ(0, pSame->SetNumber(7.0));
    // A whole number keeps its decimal point but gets no zero after it, so 7.0 becomes "7.".
    EXPECT_EQ(L"7.", TextOf(pSame));

    EXPECT_EQ("\" 1 2x\"", DumpOf(pText, 3));

    // Copies and the text-changing operations.
    VNObject *pCopy = pText->CloneDeep(m_pContext);
    EXPECT_NE(pText, pCopy);
    EXPECT_EQ(L" 1 2x", TextOf(pCopy));
    // Assignment converts the Integer to text and gives back the receiver itself, not a new
    // object.
    VNObject *pMoved = pCopy->OperatorMove(m_pContext, pTwelve);
    EXPECT_EQ(pCopy, pMoved);
    EXPECT_EQ(L"12", TextOf(pCopy));
    // The returned pointer carries a reference of its own. This gives back only that one; pCopy
    // stays in use and is freed again at the end.
    Free(pMoved);
    Probe probe;
    // A failed assignment returns null and leaves an exception pending, but the receiver has
    // already been overwritten by then. Callers cannot count on the old text after a failure.
    EXPECT_EQ(nullptr, pCopy->OperatorMove(m_pContext, &probe));
    EXPECT_EQ(L"文字列へ変換できません", TakePending());
    EXPECT_EQ(L"<abstract object>", TextOf(pCopy)) << "the failed conversion's text stays";
    EXPECT_EQ(0, pCopy->CopyFrom(m_pContext, pText));
    EXPECT_EQ(L" 1 2x", TextOf(pCopy));
    for (VNObject *p : {pText, pEmpty, pSame, pTwelve, pCopy})
        Free(p);
}

TEST_F(StringTest, OperatorsGiveNewStrings)
{
    VNObject *pAbc = m_pContext->NewString(L"abc");
    VNObject *pTwo = Int(2), *pMinusTwo = Int(-2), *pZero = Int(0);
    // All operators run while this table is built, before any result is checked. The sign of a
    // factor picks the direction and its size the number of copies: -2 reverses "abc" to "cba" and
    // writes it twice, giving "cbacba". A factor of 0 gives an empty String, not a missing result.
    struct Case
    {
        VNObject *pResult;
        const wchar_t *pwszText;
    } aCases[] = {
        {pAbc->OperatorPlus(m_pContext), L"abc"},         {pAbc->OperatorNegate(m_pContext), L"cba"},
        {pAbc->OperatorMul(m_pContext, pTwo), L"abcabc"}, {pAbc->OperatorMul(m_pContext, pMinusTwo), L"cbacba"},
        {pAbc->OperatorMul(m_pContext, pZero), L""},      {pAbc->OperatorAdd(m_pContext, pTwo), L"abc2"},
        {pAbc->OperatorAdd(m_pContext, pAbc), L"abcabc"},
    };
    for (const Case &c : aCases)
    {
        ASSERT_NE(nullptr, c.pResult) << (const char *)KSystem::KString(c.pwszText).ToUTF8().GetBuffer();
        // This holds for unary plus too, whose text is the same as the receiver's: the result is
        // still a separate object to be freed.
        EXPECT_NE(pAbc, c.pResult);
        EXPECT_EQ(VNObject::typeString, c.pResult->GetTypeId());
        EXPECT_EQ(c.pwszText, TextOf(c.pResult));
        Free(c.pResult);
    }
    EXPECT_EQ(L"abc", TextOf(pAbc)) << "operators leave the receiver unchanged";
    Probe probe;
    EXPECT_EQ(nullptr, pAbc->OperatorAdd(m_pContext, &probe)) << "no text, no result";
    EXPECT_EQ(nullptr, pAbc->OperatorMul(m_pContext, &probe));
    // 0x40000000 copies of three units would be 3221225472 units, more than a signed 32-bit length
    // can hold.
    VNObject *pHuge = Int(0x40000000);
    EXPECT_EQ(nullptr, pAbc->OperatorMul(m_pContext, pHuge)) << "an absurd repetition gives no result";
    // Covers the three failures above: an operator without a result returns null and raises
    // nothing, unlike OperatorMove, which leaves a message pending.
    EXPECT_FALSE(m_pContext->HasException());

    // Comparisons: equality dereferences and is false without a text; the
    // orderings compare ordinally.
    VNObject *pAbd = m_pContext->NewString(L"abd");
    VNObject *pNull = m_pContext->NewPointer(nullptr, nullptr);
    // AddRef supplies the reference that pRef holds, so pAbc keeps its own and both are freed at
    // the end.
    VNObject *pRef = m_pContext->NewReference(pAbc->AddRef());
    EXPECT_EQ('t', Truth(m_pContext, pAbc->OperatorEqual(m_pContext, pRef)));
    // A null operand still gives a Boolean, false here and true for the inequality below, and not
    // a missing result.
    EXPECT_EQ('f', Truth(m_pContext, pAbc->OperatorEqual(m_pContext, pNull)));
    EXPECT_EQ('t', Truth(m_pContext, pAbc->OperatorNotEqual(m_pContext, pNull)));
    EXPECT_EQ('t', Truth(m_pContext, pAbc->OperatorNotEqual(m_pContext, pAbd)));
    EXPECT_EQ('t', Truth(m_pContext, pAbc->OperatorLessThan(m_pContext, pAbd)));
    // The same object on both sides checks the equal case, which the strict ordering above does
    // not reach.
    EXPECT_EQ('t', Truth(m_pContext, pAbc->OperatorLessEqual(m_pContext, pAbc)));
    EXPECT_EQ('f', Truth(m_pContext, pAbc->OperatorGreaterThan(m_pContext, pAbd)));
    EXPECT_EQ('t', Truth(m_pContext, pAbd->OperatorGreaterEqual(m_pContext, pAbc)));
    // An operand without a text makes the ordering false, where OperatorAdd and OperatorMul give
    // no result at all.
    EXPECT_EQ('f', Truth(m_pContext, pAbd->OperatorGreaterEqual(m_pContext, &probe)));
    for (VNObject *p : {pAbc, pTwo, pMinusTwo, pZero, pHuge, pAbd, pNull, pRef})
        Free(p);
}

TEST_F(StringTest, RecycledStringsStartEmpty)
{
    VNObject *pFirst = m_pContext->NewString(L"first");
    // The attribute is set so that a state left over from the first use would show after
    // recycling.
    pFirst->SetAttributes(VNObject::attrConstant);
    Free(pFirst);
    // Freeing the last reference puts the object into the context's cache for its type instead of
    // destroying it.
    EXPECT_EQ(1, m_pContext->GetCachedCount(VNObject::typeString));
    VNObject *pAgain = m_pContext->NewString(nullptr);
    // The same address proves that the cached object was handed out again. The checks that follow
    // show that both its text and its attributes were reset.
    EXPECT_EQ(pFirst, pAgain);
    EXPECT_EQ(L"", TextOf(pAgain));
    EXPECT_EQ(0u, pAgain->GetAttributes());
    // The cache is empty again and pAgain is still held, so this String has to be a different
    // object with its own text.
    VNObject *pThird = m_pContext->NewString(L"x");
    EXPECT_EQ(L"x", TextOf(pThird));
    Free(pAgain);
    Free(pThird);
}

// Numbers joined to texts: the number's own text form comes first.
TEST_F(StringTest, NumbersJoinTexts)
{
    VNObject *pText = m_pContext->NewString(L"x");
    // Each number is joined from both sides. The Uint8 row shows that the value is narrowed before
    // it becomes text: 300 - 256 = 44.
    struct Case
    {
        VNObject *pNumber;
        const wchar_t *pwszLeft;
        const wchar_t *pwszRight;
    } aCases[] = {
        {Int32(7), L"7x", L"x7"},
        {Num(7.0), L"7.x", L"x7."},
        {Num(2.5), L"2.5x", L"x2.5"},
        {Int(-5), L"-5x", L"x-5"},
        {Int(300, VNInteger::kindUint8), L"44x", L"x44"},
        {m_pContext->NewBoolean(true), L"truex", L"xtrue"},
    };
    for (const Case &c : aCases)
    {
        // Here the number is the receiver and has to notice that its operand is a text; in the
        // next line the String does the joining. Both ways must give a String rather than a sum.
        VNObject *pLeft = c.pNumber->OperatorAdd(m_pContext, pText);
        VNObject *pRight = pText->OperatorAdd(m_pContext, c.pNumber);
        ASSERT_NE(nullptr, pLeft);
        EXPECT_EQ(VNObject::typeString, pLeft->GetTypeId());
        EXPECT_EQ(c.pwszLeft, TextOf(pLeft));
        EXPECT_EQ(c.pwszRight, TextOf(pRight));
        Free(pLeft);
        Free(pRight);
        Free(c.pNumber);
    }
    // A text through a reference is still a text; a value without one is not.
    VNObject *pRef = m_pContext->NewReference(pText->AddRef());
    VNObject *pOne = Int32(1);
    VNObject *pJoined = pOne->OperatorAdd(m_pContext, pRef);
    EXPECT_EQ(L"1x", TextOf(pJoined));
    Probe probe;
    // The number does not fall back to arithmetic or raise when the operand has neither a number
    // nor a text to offer; the result is just null.
    EXPECT_EQ(nullptr, pOne->OperatorAdd(m_pContext, &probe));
    for (VNObject *p : {pText, pRef, pOne, pJoined})
        Free(p);
}

TEST_F(StringTest, ClassGetName)
{
    // The members have to be defined first, since getName is looked up by name in this class
    // below.
    m_pClass->DefineMembers(m_pContext);
    VNClass *pOuter = NewClass(L"Outer");
    VNClass *pInner = NewClass(L"Inner");
    // The reference to pInner goes to pOuter with this call, so the end of the test frees only
    // pOuter. Being nested does not change the name: getName gives "Inner" without the outer
    // class.
    Free(pOuter->DefineMember(m_pContext, L"Inner", pInner));
    VNObject *pName = m_pContext->CallMethodByName(pInner, m_pClass, L"getName", nullptr, 0, 1);
    EXPECT_EQ(L"Inner", TextOf(pName)) << "the simple name";
    EXPECT_EQ(VNObject::typeString, pName->GetTypeId());
    Free(pName);
    VNObject *pNumber = Int32(1);
    // The method is called on an Integer as its this. It checks the type itself, returns null and
    // leaves the message pending.
    EXPECT_EQ(nullptr, m_pContext->CallMethodByName(pNumber, m_pClass, L"getName", nullptr, 0, 1));
    EXPECT_EQ(L"Class.getName 関数の this が Class ではありません", TakePending());
    VNObject *pFunction = m_pClass->FindMethod(L"getName");
    // The cast gives another view of the same object and no further reference, so only pFunction
    // is freed.
    VNFunctionObject *pGetName = KSystem::TypedCast<VNFunctionObject>(pFunction);
    ASSERT_NE(nullptr, pGetName);
    EXPECT_EQ(ClassAt(VNContext::classString), pGetName->GetPrototypeAt(0)->m_pReturnClass);
    EXPECT_EQ(0u, pGetName->GetPrototypeAt(0)->GetArgumentCount());
    Free(pFunction);
    Free(pNumber);
    Free(pOuter);
}

} // namespace VelnorTest

namespace VelnorTest {

namespace {

#include "string_order_fixture.inc"

} // namespace

// The ordering operators over random pairs of code-unit texts equal the
// reference's comparison of their units.
TEST_F(StringTest, OrderingFollowsCodeUnits)
{
    // The texts lie one after another, each ended by a zero unit, two for each pair. Reading them
    // in place through the cast needs a 16-bit wchar_t, as on Windows.
    const unsigned short *pUnits = c_aStringPairUnits;
    // The size in bytes serves as the number of pairs, which holds only while each order takes one
    // byte.
    const size_t nPairs = sizeof(c_aStringPairOrder);
    ASSERT_EQ(2000u, nPairs);
    for (size_t i = 0; i < nPairs; i++)
    {
        std::wstring a((const wchar_t *)pUnits);
        // Steps over the text and its zero: a text of 2 units moves the pointer by 3. Both steps
        // must be taken in every round, or all later pairs are read from the wrong place.
        pUnits += a.size() + 1;
        std::wstring b((const wchar_t *)pUnits);
        pUnits += b.size() + 1;
        VNObject *pA = m_pContext->NewString(a.c_str());
        VNObject *pB = m_pContext->NewString(b.c_str());
        int nOrder = c_aStringPairOrder[i];
        // Six answers are gathered into one string so that a failure shows them together. A pair
        // whose first text is smaller expects "ttffft", an equal pair "ftfttf"; an 'n' for a
        // missing result matches neither.
        std::string got = {Truth(m_pContext, pA->OperatorLessThan(m_pContext, pB)),
                           Truth(m_pContext, pA->OperatorLessEqual(m_pContext, pB)),
                           Truth(m_pContext, pA->OperatorGreaterThan(m_pContext, pB)),
                           Truth(m_pContext, pA->OperatorGreaterEqual(m_pContext, pB)),
                           Truth(m_pContext, pA->OperatorEqual(m_pContext, pB)),
                           Truth(m_pContext, pA->OperatorNotEqual(m_pContext, pB))};
        std::string expected = {nOrder < 0 ? 't' : 'f',  nOrder <= 0 ? 't' : 'f', nOrder > 0 ? 't' : 'f',
                                nOrder >= 0 ? 't' : 'f', nOrder == 0 ? 't' : 'f', nOrder != 0 ? 't' : 'f'};
        ASSERT_EQ(expected, got) << "pair " << i;
        Free(pA);
        Free(pB);
    }
}

TEST_F(StringTest, ClassMakesAcceptsAndConverts)
{
    VNStringClass *pStringClass = new VNStringClass(m_pClass);
    Register(VNContext::classString, pStringClass);
    // The context is built anew once the class is registered, so every String below belongs to
    // pStringClass. No object made by the old context may be kept across this point.
    delete m_pContext;
    m_pContext = new VNContext(m_pMachine);

    VNObject *pEmpty = pStringClass->Construct(m_pContext, nullptr);
    ASSERT_NE(nullptr, pEmpty);
    EXPECT_EQ(VNObject::typeString, pEmpty->GetTypeId());
    EXPECT_EQ(pStringClass, pEmpty->GetClass());
    EXPECT_EQ(L"", TextOf(pEmpty));
    VNObject *pArguments = m_pContext->NewArray(0x7FFFFFFF, nullptr);
    // An array without elements is treated like no array at all: both give an empty String.
    VNObject *pNone = pStringClass->Construct(m_pContext, pArguments);
    EXPECT_EQ(L"", TextOf(pNone));
    EXPECT_FALSE(m_pContext->HasException()) << "an empty argument array needs no constructor";
    // The array takes over the new Integer; what is freed here is the object that SetElementAt
    // returns.
    Free(pArguments->SetElementAt(m_pContext, 0, Int(1)));
    // With one argument in the array a prototype has to match, and none does, so the call raises
    // instead of converting the 1 to text.
    VNObject *pMismatch = pStringClass->Construct(m_pContext, pArguments);
    EXPECT_EQ(L"構築関数の呼び出しで引数がプロトタイプに一致しません", TakePending());

    VNObject *pAbc = m_pContext->NewString(L"abc");
    VNObject *pNull = m_pContext->NewPointer(nullptr, nullptr);
    VNObject *pFive = Int(5);
    Probe probe;
    // The last argument of AcceptsValue and CastValue is 0 for a strict check and 1 to allow
    // conversion. The Integer 5 is refused strictly but becomes "5" when converted. The probe row
    // shows that acceptance is no promise: converting is accepted, yet the cast gives no result.
    struct Case
    {
        VNObject *pValue;
        bool bAccepts, bAcceptsConverting;
        const wchar_t *pwszCast, *pwszConverted; // "<none>" for no result
    } aCases[] = {
        {pAbc, true, true, L"abc", L"abc"},          {pNull, true, true, L"null", L"null"},
        {nullptr, true, true, L"null", L"null"},     {pFive, false, true, L"<none>", L"5"},
        {&probe, false, true, L"<none>", L"<none>"},
    };
    for (const Case &c : aCases)
    {
        SCOPED_TRACE(c.pwszConverted);
        EXPECT_EQ(c.bAccepts, pStringClass->AcceptsValue(c.pValue, 0));
        EXPECT_EQ(c.bAcceptsConverting, pStringClass->AcceptsValue(c.pValue, 1));
        VNObject *pCast = pStringClass->CastValue(m_pContext, c.pValue, 0);
        EXPECT_EQ(c.pwszCast, TextOf(pCast));
        // The strict cast returns the same object with an added reference, which is why pCast can
        // be freed in each round while pAbc lives on.
        if (c.pValue == pAbc)
        {
            EXPECT_EQ(pAbc, pCast) << "a String is given as it is";
        }
        // Only the null rows get here. Cast strictly, a null stays a null pointer that now carries
        // the String class.
        if (pCast != nullptr && pCast->GetTypeId() == VNObject::typePointer)
        {
            EXPECT_EQ(pStringClass, static_cast<VNPointer *>(pCast)->GetDeclaredClass()) << "a typed null";
        }
        VNObject *pConverted = pStringClass->CastValue(m_pContext, c.pValue, 1);
        EXPECT_EQ(c.pwszConverted, TextOf(pConverted));
        // With conversion a null turns into a real String holding "null", no longer a pointer.
        EXPECT_TRUE(pConverted == nullptr || pConverted->GetTypeId() == VNObject::typeString);
        Free(pCast);
        Free(pConverted);
    }
    // The refused and failed casts above were all silent: they report only through a null result.
    EXPECT_FALSE(m_pContext->HasException());

    // Repetition, reversal, joining and the number of a text without digits.
    VNObject *pAb = m_pContext->NewString(L"ab");
    VNObject *pThree = Int(3), *pZero = Int(0), *pMinusTwo = Int(-2), *pOne = Int(1);
    VNObject *pA = m_pContext->NewString(L"a");
    struct Result
    {
        VNObject *pResult;
        const wchar_t *pwszText;
    } aResults[] = {
        {pAb->OperatorMul(m_pContext, pThree), L"ababab"},  {pAb->OperatorMul(m_pContext, pZero), L""},
        {pAb->OperatorMul(m_pContext, pMinusTwo), L"baba"}, {pAbc->OperatorNegate(m_pContext), L"cba"},
        {pA->OperatorAdd(m_pContext, pOne), L"a1"},
    };
    for (const Result &r : aResults)
    {
        EXPECT_EQ(r.pwszText, TextOf(r.pResult));
        Free(r.pResult);
    }
    int64_t n = 0;
    // A text of letters alone acts like an empty one: the call succeeds and gives the parser's
    // start value.
    EXPECT_TRUE(pAbc->AsInteger(n));
    EXPECT_EQ(INT64_MIN, n);
    for (VNObject *p :
         {pEmpty, pArguments, pNone, pMismatch, pAbc, pNull, pFive, pAb, pThree, pZero, pMinusTwo, pOne, pA})
        Free(p);
}

} // namespace VelnorTest
