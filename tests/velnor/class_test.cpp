// Class objects: derivation, overloads, construction, acceptance and the
// declaration text; function prototypes and calls of native entries.
#include "velnor_fixture.h"

namespace VelnorTest {

namespace {

// Body for a constructor that is needed only for its Integer argument: neither Construct call on
// that class matches, so it does not run.
VNObject *ReturnsNull(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return nullptr;
}

VNObject *ReturnsSeven(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return pContext->NewInteger(7, 7);
}

// Packs the prototype's tag and the argument count into one number, so the result tells which
// overload ran: tag 4 with one argument gives 41. This stays readable for fewer than ten
// arguments.
VNObject *ReturnsNativeData(VNContext *pContext, uint32_t nData, VNObject *, VNObject **, uint32_t nCount)
{
    return pContext->NewInteger((int64_t)nData * 10 + nCount, 7);
}

// Builds a prototype with the arguments p0, p1 and so on. The tag in nData tells apart prototypes
// that share one native function.
VNFunctionPrototype *Native(VNNativeMethod pfn, uint32_t nData, std::initializer_list<VNClass *> classes)
{
    VNFunctionPrototype *pPrototype = new VNFunctionPrototype();
    pPrototype->m_pfnNative = pfn;
    pPrototype->m_nNativeData = nData;
    int i = 0;
    for (VNClass *pClass : classes)
    {
        std::wstring name = L"p" + std::to_wstring(i++);
        pPrototype->AddArgument(pClass, name.c_str());
    }
    return pPrototype;
}

} // namespace

using ClassTest = VelnorFixture;

TEST_F(ClassTest, OverloadsFromBaseInterfaceAndOwnClass)
{
    VNClass *pInteger = ClassAt(VNContext::classInteger);
    VNClass *pNumber = ClassAt(VNContext::classNumber);
    VNClass *pB = NewClass(L"B");
    VNClass *pI = NewClass(L"I");
    pB->AddMethod(m_pContext, L"f", Native(ReturnsNativeData, 1, {pInteger}), true);
    pB->AddMethod(m_pContext, L"f", Native(ReturnsNativeData, 5, {pNumber, pNumber}), true);
    pI->AddMethod(m_pContext, L"f", Native(ReturnsNativeData, 2, {pInteger}), true);
    VNClass *pC = new VNClass(m_pClass, L"C");
    // B's overloads are in place before the interface is added, so I's f(Integer) meets a
    // signature that C already has.
    pC->SetBaseClass(m_pContext, pB);
    pC->AddInterface(m_pContext, pI);
    EXPECT_FALSE(m_pContext->HasException());

    // This is C's own function object and not a snapshot: the AddMethod calls below show up
    // through pF without a second lookup.
    VNFunctionObject *pF = static_cast<VNFunctionObject *>(pC->FindMethod(L"f"));
    ASSERT_EQ(2u, pF->GetPrototypeCount());
    EXPECT_EQ(1u, pF->GetPrototypeAt(0)->m_nNativeData) << "B's prototype stays, I's is dropped";
    EXPECT_EQ(5u, pF->GetPrototypeAt(1)->m_nNativeData);
    EXPECT_EQ(pB, pF->GetPrototypeAt(0)->m_pOwnerClass);

    // A new signature of C comes first; C's own of an inherited signature
    // takes the inherited one's place.
    EXPECT_EQ(-1, pC->AddMethod(m_pContext, L"f", Native(ReturnsNativeData, 4, {pNumber}), true));
    EXPECT_EQ(1, pC->AddMethod(m_pContext, L"f", Native(ReturnsNativeData, 3, {pInteger}), true));
    ASSERT_EQ(3u, pF->GetPrototypeCount());
    EXPECT_EQ(4u, pF->GetPrototypeAt(0)->m_nNativeData);
    EXPECT_EQ(3u, pF->GetPrototypeAt(1)->m_nNativeData);
    EXPECT_EQ(5u, pF->GetPrototypeAt(2)->m_nNativeData);

    // Replace flag clear keeps the old prototype.
    EXPECT_EQ(1, pC->AddMethod(m_pContext, L"f", Native(ReturnsNativeData, 6, {pInteger}), false));
    EXPECT_EQ(3u, pF->GetPrototypeAt(1)->m_nNativeData);
    EXPECT_EQ(3u, pF->GetPrototypeCount());

    // Calls choose the first acceptable overload.
    VNObject *pArgument = Int(1);
    VNObject *pResult = m_pContext->CallFunction(pF, nullptr, &pArgument, 1, 0, nullptr);
    // f(Number) with tag 4 comes first and accepts an Integer, so it wins over the exact
    // f(Integer) behind it: 4 * 10 + 1 = 41.
    EXPECT_EQ(L"41", TextOf(pResult)) << "the first acceptable overload wins";
    Free(pResult);
    VNObject *pProbe = new Probe();
    EXPECT_EQ(nullptr, m_pContext->CallFunction(pF, nullptr, &pProbe, 1, 0, nullptr));
    EXPECT_EQ(L"関数の呼び出しで引数がプロトタイプに一致しません", TakePending());
    bool bFound = true;
    // With a found flag, a call that matches no overload is reported through the flag and raises
    // no exception. The same call with a null flag, just above, raises one.
    EXPECT_EQ(nullptr, m_pContext->CallFunction(pF, nullptr, &pProbe, 1, 0, &bFound));
    EXPECT_FALSE(bFound);
    EXPECT_FALSE(m_pContext->HasException());
    EXPECT_EQ(nullptr, m_pContext->CallMethodByName(pProbe, pC, L"g", nullptr, 0, 0, nullptr));
    EXPECT_EQ(L"g メソッドが見つかりません", TakePending());
    EXPECT_EQ(nullptr, m_pContext->CallMethodChecked(nullptr, L"f", nullptr, 0, 0, nullptr));
    EXPECT_EQ(L"null への不正なメソッド呼び出しです", TakePending());
    Free(pProbe);
    Free(pArgument);
    Free(pF);

    m_pMachine->RegisterClass(pB);
    m_pMachine->RegisterClass(pI);
    m_pMachine->RegisterClass(pC);
}

TEST_F(ClassTest, DerivationErrors)
{
    VNClass *pA = NewClass(L"A");
    VNClass *pB = NewClass(L"B");
    // Made without NewClass, and refused as a base below for being undefined, while B from
    // NewClass is accepted.
    VNClass *pUndefined = new VNClass(m_pClass, L"U");
    pA->SetBaseClass(m_pContext, pA);
    EXPECT_EQ(L"派生元クラスが循環しています", TakePending());
    pA->SetBaseClass(m_pContext, pUndefined);
    EXPECT_EQ(L"派生元クラスが未定義です", TakePending());
    // Succeeds only because the two refused attempts left A without a base. The repeat below fails
    // even though it names the same class.
    pA->SetBaseClass(m_pContext, pB);
    EXPECT_FALSE(m_pContext->HasException());
    pA->SetBaseClass(m_pContext, pB);
    EXPECT_EQ(L"クラスの多重派生は出来ません", TakePending());
    // A already derives from B, so the loop check has to follow base links as well as interfaces.
    pB->AddInterface(m_pContext, pA);
    EXPECT_EQ(L"実装インターフェースが循環しています", TakePending());
    EXPECT_TRUE(pA->IsDerivedFrom(pB));
    EXPECT_TRUE(pA->IsDerivedFromName(L"B"));
    m_pMachine->RegisterClass(pA);
    m_pMachine->RegisterClass(pB);
    m_pMachine->RegisterClass(pUndefined);
}

TEST_F(ClassTest, ConstructionAcceptanceAndCasting)
{
    VNClass *pInteger = ClassAt(VNContext::classInteger);
    VNClass *pA = NewClass(L"A");
    pA->AddMethod(m_pContext, L"<init>", Native(ReturnsNull, 0, {pInteger}), true);
    ASSERT_NE(nullptr, pA->GetConstructor());

    VNDynamicObject *pArguments = new VNDynamicObject(nullptr);
    VNObject *pMade = pA->Construct(m_pContext, pArguments);
    ASSERT_NE(nullptr, pMade) << "a missing match without arguments is no error";
    EXPECT_FALSE(m_pContext->HasException());
    EXPECT_EQ(pA, pMade->GetClass());
    Free(pMade);
    // Arguments are members of the dynamic object named by their position, so "0" is the first
    // one.
    Free(pArguments->SetMember(m_pContext, L"0", new Probe()));
    pMade = pA->Construct(m_pContext, pArguments);
    EXPECT_EQ(L"構築関数の呼び出しで引数がプロトタイプに一致しません", TakePending());
    Free(pMade);
    Free(pArguments);

    // A constructor's value replaces the object.
    VNClass *pSeven = NewClass(L"Seven");
    pSeven->AddMethod(m_pContext, L"<init>", Native(ReturnsSeven, 0, {}), true);
    VNObject *pValue = pSeven->Construct(m_pContext, nullptr);
    EXPECT_EQ(L"7", TextOf(pValue));
    Free(pValue);

    EXPECT_TRUE(pA->AcceptsValue(nullptr, 0));
    // Casting null succeeds and yields a pointer object with no target that still knows its
    // declared class. A failed cast, as with the integer below, returns a null pointer instead, so
    // the two can be told apart.
    VNPointer *pNull = static_cast<VNPointer *>(pA->CastValue(m_pContext, nullptr, 0));
    EXPECT_EQ(nullptr, pNull->GetTarget());
    EXPECT_EQ(pA, pNull->GetDeclaredClass());
    Free(pNull);
    VNObject *pFive = Int(5);
    EXPECT_FALSE(pA->AcceptsValue(pFive, 0));
    EXPECT_EQ(nullptr, pA->CastValue(m_pContext, pFive, 0));
    Free(pFive);
    m_pMachine->RegisterClass(pA);
    m_pMachine->RegisterClass(pSeven);
}

TEST_F(ClassTest, DeclarationText)
{
    VNClass *pA = NewClass(L"A");
    VNClass *pB = NewClass(L"B");
    pA->SetBaseClass(m_pContext, pB);
    KSystem::KString str;
    pA->WriteDeclaration(m_pContext, str);
    EXPECT_EQ(L"class A\textends B\r\n{\r\n\r\n}", Text(str));

    VNClass *pK = NewClass(L"K");
    struct Constant
    {
        const wchar_t *pwszName;
        int64_t nValue;
        int32_t nKind;
    };
    // Values from -16 to 16 at the edges get no hex comment, while -17 and 100 do. The width
    // follows size and kind: 100 takes 4 digits, 65536 no longer fits and takes 8, and -17 takes 8
    // as kind 5 but 16 as kind 7.
    static const Constant s_aConstants[] = {{L"a", 100, 7}, {L"b", 16, 7},  {L"c", -16, 7},
                                            {L"d", -17, 5}, {L"e", -17, 7}, {L"f", 65536, 7}};
    for (const Constant &c : s_aConstants)
    {
        VNObject *pMember = pK->DefineMember(m_pContext, c.pwszName, Int(c.nValue, c.nKind));
        // Set after the member is defined; the declaration text then prints it as const.
        pMember->SetAttributes(VNObject::attrConstant);
        Free(pMember);
    }
    // The string still holds A's text. The comparison with K's text alone shows that
    // WriteDeclaration replaces the contents rather than appending.
    pK->WriteDeclaration(m_pContext, str);
    EXPECT_EQ(L"class K\r\n{\r\n"
              L"\tpublic static const Integer a = 100 /* 0x0064 */ ;\r\n"
              L"\tpublic static const Integer b = 16 ;\r\n"
              L"\tpublic static const Integer c = -16 ;\r\n"
              L"\tpublic static const Integer d = -17 /* 0xFFFFFFEF */ ;\r\n"
              L"\tpublic static const Integer e = -17 /* 0xFFFFFFFFFFFFFFEF */ ;\r\n"
              L"\tpublic static const Integer f = 65536 /* 0x00010000 */ ;\r\n"
              L"\r\n}",
              Text(str));
    m_pMachine->RegisterClass(pA);
    m_pMachine->RegisterClass(pB);
    m_pMachine->RegisterClass(pK);
}

TEST_F(ClassTest, PrototypeTextAndAcceptance)
{
    VNClass *pInteger = ClassAt(VNContext::classInteger);
    VNFunctionPrototype prototype;
    prototype.AddArgument(pInteger, L"a");
    prototype.AddArgument(nullptr, L"b");
    // A default makes b optional, which is why a single argument is accepted below.
    prototype.SetDefault(1, Int(1));
    prototype.m_nFlags |= VNFunctionPrototype::flagVariadic;
    KSystem::KString str;
    prototype.FormatArguments(str);
    EXPECT_EQ(L"Integer a, b = 1, ...", Text(str));
    VNObject *apValues[3] = {Int(1), new Probe(), new Probe()};
    EXPECT_TRUE(prototype.Accepts(apValues, 1));
    // The second value goes to b, which has no class and takes anything, and the third is covered
    // by the variadic flag.
    EXPECT_TRUE(prototype.Accepts(apValues, 3));
    EXPECT_FALSE(prototype.Accepts(apValues + 1, 1));
    VNFunctionPrototype plain;
    plain.AddArgument(nullptr, L"x");
    // Without the flag or a default the count has to match exactly: two values are too many for
    // plain, and none is too few.
    EXPECT_FALSE(plain.Accepts(apValues, 2));
    EXPECT_FALSE(plain.Accepts(apValues, 0));
    VNFunctionPrototype empty;
    empty.m_nFlags = VNFunctionPrototype::flagVariadic;
    // With no named arguments the dots stand alone, without a leading comma, and the earlier text
    // in str is replaced.
    empty.FormatArguments(str);
    EXPECT_EQ(L"...", Text(str));
    VNFunctionPrototype copy(prototype);
    EXPECT_TRUE(copy.SameSignature(&prototype));
    EXPECT_TRUE(copy.SameImplementation(&prototype));
    EXPECT_FALSE(plain.SameSignature(&prototype));
    for (VNObject *p : apValues)
        Free(p);
}

} // namespace VelnorTest
