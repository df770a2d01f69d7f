// Arrays: elements, places, limits, typed arrays and their classes, text
// and dump forms, copies and recycling.
#include "velnor_fixture.h"

#include "velnor/system/vn_array.h"

namespace VelnorTest {

// Puts script arrays through reads of missing elements, limits, typed element classes, casts, text
// output, copies and reuse after release. The fixture adds an array class to the machine and then
// makes a new context, and each test builds its arrays through that context. Objects are reference
// counted: what a call returns is released with Free, and a value that is stored gives up the
// reference passed in. A script error stays pending on the context until TakePending collects it,
// so each expected error is taken before the next check.
class ArrayTest : public VelnorFixture
{
protected:
    void SetUp() override
    {
        // Has to come first, because the lines below use the class, machine and context it
        // prepares.
        VelnorFixture::SetUp();
        Register(VNContext::classArray, new VNGenericArrayClass(m_pClass, L"Array", nullptr));
        // The context from the base set-up predates the array class, so it is thrown away and a
        // new one is built with the class already registered.
        delete m_pContext;
        m_pContext = new VNContext(m_pMachine);
    }

    VNArray *NewArray(uint32_t nLimit = VNArray::noLimit, VNClass *pElement = nullptr)
    {
        return static_cast<VNArray *>(m_pContext->NewArray(nLimit, pElement));
    }
    // Releases whatever SetElementAt gives back, such as a value the array refused. The reference
    // in pValue passes to the array, so callers hand in a new value or the result of AddRef.
    void Store(VNArray *pArray, uint32_t nIndex, VNObject *pValue)
    {
        Free(pArray->SetElementAt(m_pContext, nIndex, pValue));
    }
};

TEST_F(ArrayTest, PlacesLimitsAndTypedNulls)
{
    VNArray *pArray = NewArray();
    EXPECT_EQ(VNObject::typeArray, pArray->GetTypeId());
    EXPECT_EQ(ClassAt(VNContext::classArray), pArray->GetClass());
    EXPECT_EQ(0u, pArray->GetElementCount());
    EXPECT_EQ(0x7FFFFFFFu, pArray->GetElementLimit());
    EXPECT_STREQ(L"Array", pArray->GetScriptClassName());

    // Reading a missing element gives a place; assigning it stores.
    VNObject *pPlace = pArray->GetElementAt(m_pContext, 5);
    // The read alone must not grow the array; the count changes when the place is assigned.
    EXPECT_EQ(0u, pArray->GetElementCount());
    VNObject *pSeven = Int(7);
    Free(pPlace->OperatorMove(m_pContext, pSeven));
    // Index 5 makes the count 6. Slots 0 to 4 stay null and print as nothing, which leaves five
    // commas before the 7.
    EXPECT_EQ(6u, pArray->GetElementCount());
    EXPECT_EQ(nullptr, pArray->GetElements()[4]);
    EXPECT_EQ(L"[,,,,,7]", TextOf(pArray));
    Free(pPlace);

    // At the limit: raises, and still gives a value to release.
    VNArray *pSmall = NewArray(3);
    // A limit of 3 allows indexes 0 to 2, so 3 is the first one outside.
    VNObject *pOutside = pSmall->GetElementAt(m_pContext, 3);
    EXPECT_NE(nullptr, pOutside);
    EXPECT_EQ(L"配列の指標が範囲を超えています", TakePending());
    Free(pOutside);
    // The refused store hands the same object back, so pKept carries the reference added here and
    // is released apart from pSeven.
    VNObject *pKept = pSmall->SetElementAt(m_pContext, 3, pSeven->AddRef());
    EXPECT_EQ(pSeven, pKept) << "a store beyond the limit stores nothing";
    EXPECT_EQ(0u, pSmall->GetElementCount());
    Free(pKept);

    // A typed array stores a typed null at a missing index, converts what
    // is stored and keeps null where the conversion fails.
    VNClass *pInt = ClassAt(VNContext::classInt);
    VNArray *pInts = NewArray(VNArray::noLimit, pInt);
    VNClass *pIntArray = m_pMachine->GetArrayClass(pInt, 1);
    EXPECT_EQ(pIntArray, pInts->GetClass());
    EXPECT_EQ(L"int[]", Text(pIntArray->GetName()));
    // Unlike the untyped read above, this one grows the array at once, and the returned object is
    // the one held in slot 5.
    VNObject *pDefault = pInts->GetElementAt(m_pContext, 5);
    EXPECT_EQ(6u, pInts->GetElementCount());
    EXPECT_EQ(pDefault, pInts->GetElements()[5]);
    Free(pDefault);
    Store(pInts, 1, Int(300));
    EXPECT_EQ(pInt, pInts->GetElements()[1]->GetClass());
    Store(pInts, 2, m_pContext->NewString(L"s"));
    EXPECT_EQ(L"int へ型変換できません", TakePending());
    EXPECT_EQ(nullptr, pInts->GetElements()[2]);
    for (VNObject *p : {(VNObject *)pArray, (VNObject *)pSmall, (VNObject *)pInts, pSeven})
        Free(p);
    // Asking for int[] ties int and its array class to each other; counting alone would keep both
    // alive, so the tie is cut here.
    pInt->ReleaseDefinition();
}

TEST_F(ArrayTest, ArrayClassesAreMadeOnce)
{
    VNClass *pString = ClassAt(VNContext::classString);
    VNClass *pTwo = m_pMachine->GetArrayClass(pString, 2);
    ASSERT_NE(nullptr, pTwo);
    EXPECT_EQ(L"String[][]", Text(pTwo->GetName()));
    VNGenericArrayClass *pGeneric = KSystem::TypedCast<VNGenericArrayClass>(pTwo);
    ASSERT_NE(nullptr, pGeneric);
    VNClass *pOne = pGeneric->GetElementClass();
    EXPECT_EQ(L"String[]", Text(pOne->GetName()));
    EXPECT_EQ(pString, KSystem::TypedCast<VNGenericArrayClass>(pOne)->GetElementClass());
    // Taken once both array classes exist, so a class made by the repeated request would show as a
    // difference.
    uint32_t nClasses = m_pMachine->GetClassCount();
    EXPECT_EQ(pTwo, m_pMachine->GetArrayClass(pString, 2));
    EXPECT_EQ(nClasses, m_pMachine->GetClassCount()) << "nothing new the second time";
    EXPECT_EQ(pTwo, m_pMachine->FindClass(L"String[][]"));
    // With zero dimensions the element class itself comes back.
    EXPECT_EQ(pString, m_pMachine->GetArrayClass(pString, 0));
    EXPECT_EQ(ClassAt(VNContext::classArray), pOne->GetBaseClass());
    EXPECT_TRUE(pOne->IsDefined());
    // The element and array classes hold each other until the classes are
    // let go.
    pOne->ReleaseDefinition();
    pTwo->ReleaseDefinition();
    pString->ReleaseDefinition();
}

// AcceptsValue asks whether a value fits as it is, while CastValue may build a new one. With a
// last argument of 0 the untyped [1,2] is refused for int[]; with 1 its elements are converted
// into a new array.
TEST_F(ArrayTest, AcceptingAndCasting)
{
    VNClass *pInt = ClassAt(VNContext::classInt);
    VNClass *pIntArray = m_pMachine->GetArrayClass(pInt, 1);
    VNArray *pObjects = NewArray();
    pObjects->AppendInteger(m_pContext, 1);
    pObjects->AppendInteger(m_pContext, 2);
    VNObject *pNull = m_pContext->NewPointer(nullptr, nullptr);
    VNObject *pNumber = Int(1);
    EXPECT_TRUE(pIntArray->AcceptsValue(pNull, 0));
    EXPECT_FALSE(pIntArray->AcceptsValue(pNumber, 0));
    EXPECT_FALSE(pIntArray->AcceptsValue(pObjects, 0));
    EXPECT_TRUE(ClassAt(VNContext::classArray)->AcceptsValue(pObjects, 0));

    EXPECT_EQ(nullptr, pIntArray->CastValue(m_pContext, pObjects, 0));
    VNObject *pConverted = pIntArray->CastValue(m_pContext, pObjects, 1);
    ASSERT_NE(nullptr, pConverted);
    EXPECT_NE(pObjects, pConverted);
    EXPECT_EQ(pIntArray, pConverted->GetClass());
    EXPECT_EQ(L"[1,2]", TextOf(pConverted));
    // A value already of the class is returned itself with one more reference, hence its own Free.
    VNObject *pSame = pIntArray->CastValue(m_pContext, pConverted, 0);
    EXPECT_EQ(pConverted, pSame);
    Free(pSame);
    VNObject *pTypedNull = pIntArray->CastValue(m_pContext, pNull, 0);
    // A null that casts well is an object that dereferences to nothing, because a plain nullptr
    // means the cast failed.
    EXPECT_EQ(nullptr, pTypedNull->Dereference());
    Free(pTypedNull);

    pObjects->AppendValue(new Probe());
    EXPECT_EQ(nullptr, pIntArray->CastValue(m_pContext, pObjects, 1)) << "an element that does not convert";
    EXPECT_FALSE(m_pContext->HasException());
    for (VNObject *p : {(VNObject *)pObjects, pNull, pNumber, pConverted})
        Free(p);
    pInt->ReleaseDefinition();
}

TEST_F(ArrayTest, TextDumpCopiesAndRecycling)
{
    VNArray *pArray = NewArray();
    EXPECT_EQ(L"[]", TextOf(pArray));
    VNArray *pInner = NewArray();
    pInner->AppendInteger(m_pContext, 1);
    pArray->AppendValue(pInner);
    pArray->AppendInteger(m_pContext, 2);
    pArray->AppendString(m_pContext, L"a\"b");
    pArray->AppendValue(nullptr);
    EXPECT_EQ(L"[[1],2,\"a\\\"b\",]", TextOf(pArray));
    // The dump names classes, indents nested elements by a tab and leaves the inner quote
    // unescaped. The null in slot 3 gets no line.
    EXPECT_EQ("\r\n[0] Array : \r\n\t[0] Integer : 1\r\n[1] Integer : 2\r\n[2] String : \"a\"b\"", DumpOf(pArray, 3));

    VNObject *pDeep = pArray->CloneDeep(m_pContext);
    VNObject *pShallow = pArray->Clone(m_pContext);
    EXPECT_EQ(TextOf(pArray), TextOf(pDeep));
    EXPECT_NE(pInner, static_cast<VNArray *>(pDeep)->GetElements()[0]);
    VNArray *pCopy = NewArray(5);
    // The result is 0 on success and 1 for a source that is no array, like the probe below.
    EXPECT_EQ(0, pCopy->CopyFrom(m_pContext, pArray));
    EXPECT_EQ(TextOf(pArray), TextOf(pCopy));
    EXPECT_EQ(5u, pCopy->GetElementLimit()) << "the limit stays";
    Probe probe;
    EXPECT_EQ(1, pCopy->CopyFrom(m_pContext, &probe));

    // A self-holding array prints a bounded text.
    pCopy->SetLimit(VNArray::noLimit, nullptr);
    // The array now holds a reference to itself, which counting cannot undo. Storing null in the
    // slot after the check breaks the cycle so that the final Free can let the array go.
    Store(pCopy, 0, pCopy->AddRef());
    KSystem::KString strText;
    EXPECT_TRUE(pCopy->ToString(strText));
    EXPECT_NE(-1, strText.Find(L"..."));
    Store(pCopy, 0, nullptr);

    // A recycled array starts empty; its elements went back.
    int nDestroyed = 0;
    pArray->AppendValue(new Probe(nullptr, &nDestroyed));
    Free(pArray);
    EXPECT_EQ(1, nDestroyed);
    VNArray *pAgain = NewArray(2);
    // pArray is used here only as an address. The same address shows the object was reused, and
    // the count and limit show that nothing of its former state remains.
    EXPECT_EQ(pArray, pAgain);
    EXPECT_EQ(0u, pAgain->GetElementCount());
    EXPECT_EQ(2u, pAgain->GetElementLimit());
    for (VNObject *p : {pDeep, pShallow, (VNObject *)pCopy, (VNObject *)pAgain})
        Free(p);
}

} // namespace VelnorTest

namespace VelnorTest {

// The class's array, reads and stores at the limit and beyond the storage
// cap, and the text form.
TEST_F(ArrayTest, ConstructionBoundsAndText)
{
    // Takes the table place of the generic class from SetUp, so the context is rebuilt once more.
    VNArrayClass *pArrayClass = new VNArrayClass(m_pClass);
    Register(VNContext::classArray, pArrayClass);
    delete m_pContext;
    m_pContext = new VNContext(m_pMachine);
    VNObject *pArgs = NewArray();
    pArgs->SetElementAt(m_pContext, 0, Int(3));
    VNArray *pArray = static_cast<VNArray *>(pArrayClass->Construct(m_pContext, pArgs));
    ASSERT_NE(nullptr, pArray);
    EXPECT_EQ(pArrayClass, pArray->GetClass());
    EXPECT_EQ(0x7FFFFFFFu, pArray->GetElementLimit());
    EXPECT_EQ(0u, pArray->GetElementCount()) << "the arguments are not read";
    EXPECT_STREQ(L"Array", pArrayClass->GetName().GetBuffer());

    // Far indexes raise instead of asking for the storage.
    VNClass *pInt = ClassAt(VNContext::classInt);
    VNArray *pInts = NewArray(VNArray::noLimit, pInt);
    struct Case
    {
        VNArray *pTarget;
        uint32_t nIndex;
        // True where the read itself raises, false where the read gives a place and the error
        // comes with the assignment. A typed array must store its null during the read, so it
        // fails there; an untyped one fails on the read only at the limit, 0x7FFFFFFF.
        bool bRead;
    } aCases[] = {
        {pArray, 0x7FFFFFFE, false}, {pArray, VNArray::storageCap, false}, {pInts, VNArray::storageCap, true},
        {pInts, 0x7FFFFFFE, true},   {pArray, 0x7FFFFFFF, true},
    };
    for (const Case &c : aCases)
    {
        SCOPED_TRACE(c.nIndex);
        VNObject *pPlace = c.pTarget->GetElementAt(m_pContext, c.nIndex);
        ASSERT_NE(nullptr, pPlace) << "a read always gives a value to release";
        if (!c.bRead)
        {
            EXPECT_FALSE(m_pContext->HasException());
            VNObject *pOne = Int(1);
            EXPECT_EQ(nullptr, pPlace->OperatorMove(m_pContext, pOne));
            Free(pOne);
        }
        EXPECT_EQ(L"配列の指標が範囲を超えています", TakePending());
        EXPECT_EQ(0u, c.pTarget->GetElementCount());
        Free(pPlace);
    }
    // Here the index is below the limit but beyond the storage cap, and nullptr comes back, not
    // the value as at the limit of pSmall.
    EXPECT_EQ(nullptr, pInts->SetElementAt(m_pContext, VNArray::storageCap + 1, Int(2)));
    EXPECT_EQ(L"配列の指標が範囲を超えています", TakePending());

    pArray->AppendInteger(m_pContext, 1);
    pArray->AppendInteger(m_pContext, 2);
    pArray->AppendValue(nullptr);
    EXPECT_EQ(L"[1,2,]", TextOf(pArray));
    for (VNObject *p : {pArgs, (VNObject *)pArray, (VNObject *)pInts})
        Free(p);
    pInt->ReleaseDefinition();
}

} // namespace VelnorTest
