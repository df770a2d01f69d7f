// Structure classes and structured pointers: field layout (against a table
// the cross compiler laid out), bases, default images, field access, casts,
// assignment, declaration lines, and the limits of sizes and names.
#include "typed_memory_fixture.h"

#include "velnor/system/vn_array.h"

#include <cstring>
#include <vector>

namespace VelnorTest {

namespace {

struct LayoutField
{
    const wchar_t *pwszName;
    // 0-7 the number classes boolean, byte, char, short, int, long, float,
    // double; 8 a structure of the table.
    int nType;
    int nCount;
    int nNested;
};

struct LayoutOffset
{
    const wchar_t *pwszName;
    uint32_t nOffset;
};

struct LayoutStruct
{
    int nBase;
    int nSecondBase;
    const LayoutField *pFields;
    int nFields;
    const LayoutOffset *pOffsets;
    int nOffsets;
    uint32_t nSize;
    uint32_t nAlignment;
};

#include "structure_layout_fixture.inc"

const int c_anNumberClasses[] = {VNContext::classPrimitiveBoolean,
                                 VNContext::classByte,
                                 VNContext::classChar,
                                 VNContext::classShort,
                                 VNContext::classInt,
                                 VNContext::classLong,
                                 VNContext::classFloat,
                                 VNContext::classDouble};

} // namespace

class StructureTest : public TypedMemoryFixture
{
protected:
    VNClass *Number(int nType) { return ClassAt(c_anNumberClasses[nType]); }
    VNClass *Byte() { return ClassAt(VNContext::classByte); }
    VNClass *IntClass() { return ClassAt(VNContext::classInt); }
    VNClass *Short() { return ClassAt(VNContext::classShort); }
    VNClass *Double() { return ClassAt(VNContext::classDouble); }

    // byte b; int i; short s (offsets 0, 4, 8; size 12).
    VNStructuredPointerClass *Triple(const wchar_t *pwszName = L"Triple")
    {
        VNStructuredPointerClass *pClass = NewStructure(pwszName);
        pClass->AddField(m_pContext, L"b", Byte(), 0, 0, nullptr, 0);
        pClass->AddField(m_pContext, L"i", IntClass(), 0, 0, nullptr, 0);
        pClass->AddField(m_pContext, L"s", Short(), 0, 0, nullptr, 0);
        pClass->FinishLayout(m_pContext);
        return pClass;
    }
    uint32_t OffsetOf(VNStructuredPointerClass *pClass, const wchar_t *pwszName)
    {
        const VNStructuredPointerClass::FieldInfo *pField = pClass->FindField(pwszName);
        return pField != nullptr ? pField->m_nOffset : 0xFFFFFFFFu;
    }
    VNStructuredPointer *Structures(VNStructuredPointerClass *pClass, uint64_t nCount)
    {
        VNArrayBuffer *pBuffer = pClass->NewArrayBuffer(m_pContext, nCount);
        return static_cast<VNStructuredPointer *>(m_pContext->NewStructuredPointer(pClass, pBuffer, 0, -1));
    }
    // The window as "offset/length".
    static std::wstring Window(VNTypedArrayPointer *p)
    {
        return p == nullptr ? L"null"
                            : std::to_wstring(p->GetOffset()) + L"/" + std::to_wstring(p->GetLength()) +
                                  (p->GetBuffer() == nullptr ? L" nobuffer" : L"");
    }
    VNObject *List(std::initializer_list<VNObject *> values)
    {
        VNObject *pArray = m_pContext->NewArray(0x7FFFFFFF, nullptr);
        uint32_t i = 0;
        for (VNObject *pValue : values)
            Free(pArray->SetElementAt(m_pContext, i++, pValue));
        return pArray;
    }
};

TEST_F(StructureTest, FieldsLieAtTheirNaturalAlignment)
{
    VNStructuredPointerClass *pTriple = Triple();
    EXPECT_EQ(0u, OffsetOf(pTriple, L"b"));
    EXPECT_EQ(4u, OffsetOf(pTriple, L"i"));
    EXPECT_EQ(8u, OffsetOf(pTriple, L"s"));
    EXPECT_EQ(12u, pTriple->GetSize());
    EXPECT_EQ(4u, pTriple->GetAlignment());
    EXPECT_EQ(5, pTriple->FindField(L"i")->m_nKind);
    EXPECT_EQ(12u, pTriple->GetElementSize());
    EXPECT_EQ(L"Triple", std::wstring(pTriple->GetElementTypeName()));

    VNStructuredPointerClass *pWide = NewStructure(L"Wide");
    pWide->AddField(m_pContext, L"b", Byte(), 0, 0, nullptr, 0);
    pWide->AddField(m_pContext, L"d", Double(), 0, 0, nullptr, 0);
    pWide->FinishLayout(m_pContext);
    EXPECT_EQ(8u, OffsetOf(pWide, L"d"));
    EXPECT_EQ(16u, pWide->GetSize());
    EXPECT_EQ(8u, pWide->GetAlignment());

    // An int[3] array and a nested 12-byte structure after a byte.
    VNStructuredPointerClass *pOuter = NewStructure(L"Outer");
    pOuter->AddField(m_pContext, L"c", Byte(), 0, 0, nullptr, 0);
    pOuter->AddField(m_pContext, L"t", pTriple, 0, 0, nullptr, 0);
    pOuter->AddField(m_pContext, L"a", IntClass(), 0, 3, nullptr, 0);
    pOuter->FinishLayout(m_pContext);
    EXPECT_EQ(4u, OffsetOf(pOuter, L"t"));
    EXPECT_EQ(16u, OffsetOf(pOuter, L"a"));
    EXPECT_EQ(12u, pOuter->FindField(L"a")->m_nLength);
    EXPECT_EQ(ClassAt(VNContext::classInt32Pointer), pOuter->FindField(L"a")->m_pClass);
    EXPECT_EQ(28u, pOuter->GetSize());
    EXPECT_EQ(L"", TakePending());

    VNStructuredPointer *p = Structures(pOuter, 2);
    ASSERT_NE(nullptr, p);
    VNObject *pSecond = p->GetElementAt(m_pContext, 1);
    VNTypedArrayPointer *pArray = static_cast<VNTypedArrayPointer *>(pSecond->GetMember(m_pContext, L"a"));
    ASSERT_NE(nullptr, pArray);
    EXPECT_EQ(ClassAt(VNContext::classInt32Pointer), pArray->GetClass());
    EXPECT_EQ(L"44/12", Window(pArray));
    EXPECT_EQ(3u, pArray->GetElementCount());
    Free(pArray->SetElementAt(m_pContext, 2, Int(-2)));
    EXPECT_EQ(-2, *(int32_t *)(p->GetAddress() + 28 + 16 + 8));
    VNStructuredPointer *pNested = static_cast<VNStructuredPointer *>(pSecond->GetMember(m_pContext, L"t"));
    EXPECT_EQ(pTriple, pNested->GetClass());
    EXPECT_EQ(L"32/12", Window(pNested));
    VNObject *pShort = pNested->SetMember(m_pContext, L"s", Int(0x12345));
    EXPECT_EQ(L"9029", TextOf(pShort)) << "truncated to the short's width";
    EXPECT_EQ(0x2345, *(int16_t *)(p->GetAddress() + 28 + 4 + 8));
    EXPECT_EQ(nullptr, pNested->GetMember(m_pContext, L"missing"));
    EXPECT_EQ(L"", TakePending());
    EXPECT_EQ(nullptr, pNested->SetMember(m_pContext, L"missing", Int(1)));
    EXPECT_EQ(L"missing は未定義のメンバです", TakePending());
    Free(pNested->SetMember(m_pContext, L"s", nullptr));
    EXPECT_EQ(L"null を代入しようとしています", TakePending());
    EXPECT_EQ(nullptr, p->SetElementAt(m_pContext, 0, Int(1)));
    EXPECT_EQ(L"構造体配列への代入操作は無効です", TakePending());
    EXPECT_EQ(nullptr, p->GetElementAt(m_pContext, 2));
    EXPECT_EQ(L"指標が範囲外です", TakePending());
    for (VNObject *v : {(VNObject *)pArray, (VNObject *)pNested, pShort, pSecond, (VNObject *)p})
        Free(v);
}

TEST_F(StructureTest, BasesLendTheirFields)
{
    VNStructuredPointerClass *pTriple = Triple();
    VNStructuredPointerClass *pWide = NewStructure(L"Wide");
    pWide->AddField(m_pContext, L"w", Double(), 0, 0, nullptr, 0);
    pWide->AddField(m_pContext, L"x", Byte(), 0, 0, nullptr, 0);
    pWide->FinishLayout(m_pContext);

    VNStructuredPointerClass *pDerived = NewStructure(L"Derived", pTriple);
    pDerived->AddField(m_pContext, L"e", Short(), 0, 0, nullptr, 0);
    pDerived->FinishLayout(m_pContext);
    EXPECT_EQ(pTriple, pDerived->GetBaseClass());
    EXPECT_EQ(12u, OffsetOf(pDerived, L"e")) << "after the base's size";
    EXPECT_EQ(4u, OffsetOf(pDerived, L"i"));
    EXPECT_EQ(16u, pDerived->GetSize());

    VNStructuredPointerClass *pBoth = NewStructure(L"Both", pTriple, pWide);
    pBoth->AddField(m_pContext, L"z", Byte(), 0, 0, nullptr, 0);
    pBoth->FinishLayout(m_pContext);
    EXPECT_EQ(L"", TakePending());
    EXPECT_EQ(16u, OffsetOf(pBoth, L"w")) << "the second base at its own alignment";
    EXPECT_EQ(24u, OffsetOf(pBoth, L"x"));
    EXPECT_EQ(32u, OffsetOf(pBoth, L"z"));
    EXPECT_EQ(40u, pBoth->GetSize());
    EXPECT_EQ(8u, pBoth->GetAlignment());
    EXPECT_EQ(0, pBoth->GetBaseOffset(pBoth));
    EXPECT_EQ(0, pBoth->GetBaseOffset(pTriple));
    EXPECT_EQ(16, pBoth->GetBaseOffset(pWide));
    EXPECT_EQ(-1, pTriple->GetBaseOffset(pBoth));
    EXPECT_EQ(ClassAt(VNContext::classStructure), pTriple->GetBaseClass());
    EXPECT_EQ(ClassAt(VNContext::classUint8Pointer), ClassAt(VNContext::classStructure)->GetBaseClass());

    // The fields in ascending offset order.
    std::wstring strOrder;
    for (uint32_t nIndex : pBoth->GetFieldOrder())
        strOrder += pBoth->GetFieldName(nIndex);
    EXPECT_EQ(L"biswxz", strOrder);

    // Casts: derived to base implicitly, base to derived only explicitly and
    // only where the window reaches.
    VNStructuredPointer *p = Structures(pBoth, 2);
    VNStructuredPointer *pSecondBoth = static_cast<VNStructuredPointer *>(p->GetElementAt(m_pContext, 1));
    p->GetBuffer()->AddRef();
    VNObject *pWideRest = m_pContext->NewStructuredPointer(pWide, p->GetBuffer(), 16, -1);
    VNStructuredPointer *pLone = Structures(pWide, 1);
    struct
    {
        VNStructuredPointerClass *pTo;
        VNObject *pFrom;
        int nMode;
        const wchar_t *pwszWindow;
    } aCasts[] = {
        {pWide, pSecondBoth, 0, L"56/16"},      {pTriple, pSecondBoth, 0, L"40/12"},
        {pBoth, pSecondBoth, 0, L"40/40"},      {pWide, p, 0, L"16/16"},
        {pBoth, pWideRest, 0, L"0/0 nobuffer"}, {pBoth, pWideRest, 1, L"0/40"},
        {pBoth, pLone, 1, L"0/0 nobuffer"},     {pBoth, nullptr, 0, L"0/0 nobuffer"},
    };
    for (const auto &c : aCasts)
    {
        VNTypedArrayPointer *pCast = static_cast<VNTypedArrayPointer *>(c.pTo->CastValue(m_pContext, c.pFrom, c.nMode));
        ASSERT_NE(nullptr, pCast);
        EXPECT_EQ(c.pTo, pCast->GetClass());
        EXPECT_EQ(c.pwszWindow, Window(pCast)) << Text(c.pTo->GetName()) << " mode " << c.nMode;
        Free(pCast);
    }
    VNObject *pNumber = Int(3);
    EXPECT_EQ(nullptr, pBoth->CastValue(m_pContext, pNumber, 1)) << "no structure";
    EXPECT_EQ(nullptr, pDerived->CastValue(m_pContext, pSecondBoth, 1)) << "unrelated classes";
    for (VNObject *v : {pNumber, (VNObject *)pLone, pWideRest, (VNObject *)pSecondBoth, (VNObject *)p})
        Free(v);
    EXPECT_EQ(L"", TakePending());
}

TEST_F(StructureTest, DefaultsMakeAnImage)
{
    VNStructuredPointerClass *pZeros = NewStructure(L"Zeros");
    pZeros->AddField(m_pContext, L"a", IntClass(), 0, 0, Int(0), 0);
    pZeros->AddField(m_pContext, L"b", Double(), 0, 0, nullptr, 0);
    pZeros->FinishLayout(m_pContext);
    EXPECT_TRUE(pZeros->GetImage().empty()) << "every default is zero";
    VNStructuredPointer *p = Structures(pZeros, 2);
    for (uint32_t i = 0; i < 32; i++)
        EXPECT_EQ(0, p->GetAddress()[i]);
    Free(p);

    VNStructuredPointerClass *pOnes = NewStructure(L"Ones");
    pOnes->AddField(m_pContext, L"x", Short(), 0, 0, nullptr, 0);
    pOnes->AddField(m_pContext, L"one", IntClass(), 0, 0, Int(1), 0);
    pOnes->AddField(m_pContext, L"f", ClassAt(VNContext::classFloat), 0, 0, Num(0.1), 0);
    pOnes->AddField(m_pContext, L"v", IntClass(), 0, 3, List({Int(7), Int(8)}), 0);
    pOnes->FinishLayout(m_pContext);
    EXPECT_EQ(L"", TakePending());
    EXPECT_EQ(24u, pOnes->GetImage().size());
    p = Structures(pOnes, 3);
    ASSERT_EQ(72u, p->GetLength());
    for (uint32_t i = 0; i < 3; i++)
    {
        VNObject *pElement = p->GetElementAt(m_pContext, i);
        VNObject *pOne = pElement->GetMember(m_pContext, L"one");
        EXPECT_EQ(L"1", TextOf(pOne));
        float f;
        std::memcpy(&f, p->GetAddress() + i * 24 + 8, 4);
        EXPECT_EQ(0.1f, f);
        const int32_t *pV = (const int32_t *)(p->GetAddress() + i * 24 + 12);
        EXPECT_EQ(7, pV[0]);
        EXPECT_EQ(8, pV[1]);
        EXPECT_EQ(0, pV[2]);
        Free(pOne);
        Free(pElement);
    }
    Free(p);

    // A nested structure brings its image; an element list fills a nested
    // structure field by field in offset order.
    VNStructuredPointerClass *pHolder = NewStructure(L"Holder");
    pHolder->AddField(m_pContext, L"plain", pOnes, 0, 2, nullptr, 0);
    pHolder->AddField(m_pContext, L"given", pOnes, 0, 0, List({Int(5), Int(6)}), 0);
    pHolder->FinishLayout(m_pContext);
    const std::vector<uint8_t> &image = pHolder->GetImage();
    ASSERT_EQ(72u, image.size());
    EXPECT_EQ(1, image[4]);
    EXPECT_EQ(1, image[24 + 4]);
    EXPECT_EQ(5, image[48]);
    EXPECT_EQ(6, image[48 + 4]);
    EXPECT_EQ(0, image[48 + 8]) << "a given list takes the place of the nested structure's defaults";

    // Refused defaults.
    VNStructuredPointerClass *pBad = NewStructure(L"Bad");
    pBad->AddField(m_pContext, L"o", ClassAt(VNContext::classObject), 0, 0, Int(3), 0);
    EXPECT_EQ(L"構造体の初期値が不正です", TakePending());
    VNObject *pObject = new Probe(ClassAt(VNContext::classObject));
    pBad->AddField(m_pContext, L"n", IntClass(), 0, 0, pObject, 0);
    EXPECT_EQ(L"構造体メンバの不正な初期値です", TakePending());
    pBad->AddField(m_pContext, L"self", pBad, 0, 0, nullptr, 0);
    EXPECT_EQ(L"構造体が入れ子になっています", TakePending());
    EXPECT_NE(nullptr, pBad->FindField(L"self")) << "still added";
}

TEST_F(StructureTest, NullStructuresAndAssignment)
{
    VNStructuredPointerClass *pTriple = Triple();
    VNObject *pNull = pTriple->NewDefaultValue(m_pContext);
    EXPECT_EQ(L"null", TextOf(pNull));
    EXPECT_EQ(nullptr, pNull->GetMember(m_pContext, L"i"));
    EXPECT_EQ(L"不正な構造体ポインタのメンバ参照です", TakePending());
    EXPECT_TRUE(pNull->Equals(nullptr));

    // A 4-structure array assigned to a structure variable keeps its window.
    VNStructuredPointer *pFour = Structures(pTriple, 4);
    Free(pNull->OperatorMove(m_pContext, pFour));
    VNStructuredPointer *pVariable = static_cast<VNStructuredPointer *>(pNull);
    EXPECT_EQ(L"0/48", Window(pVariable));
    EXPECT_EQ(4u, pVariable->GetElementCount());
    EXPECT_TRUE(pVariable->Equals(pFour));
    EXPECT_EQ(L"pointer:{" + TextOf(pFour->GetBuffer()) + L",offset:0,length:48,type:Triple}", TextOf(pFour));

    // Assignments refused: another structure class, a value that is none.
    VNStructuredPointerClass *pOther = NewStructure(L"Other");
    pOther->AddField(m_pContext, L"q", IntClass(), 0, 0, nullptr, 0);
    pOther->FinishLayout(m_pContext);
    VNObject *pOthers = Structures(pOther, 1);
    EXPECT_EQ(nullptr, pVariable->OperatorMove(m_pContext, pOthers));
    EXPECT_EQ(L"ポインタ型を変換できません", TakePending());
    VNObject *pNumber = Int(1);
    EXPECT_EQ(nullptr, pVariable->OperatorMove(m_pContext, pNumber));
    EXPECT_EQ(L"ポインタに変換できません", TakePending());
    EXPECT_EQ(L"0/48", Window(pVariable)) << "kept after a refusal";
    Free(pVariable->OperatorMove(m_pContext, nullptr));
    EXPECT_EQ(L"0/0 nobuffer", Window(pVariable));
    EXPECT_EQ(pTriple, pVariable->GetClass());

    // A structure of size 0 reads its empty nested structure without a
    // buffer.
    VNStructuredPointerClass *pEmpty = NewStructure(L"Empty");
    pEmpty->FinishLayout(m_pContext);
    VNStructuredPointerClass *pHasEmpty = NewStructure(L"HasEmpty");
    pHasEmpty->AddField(m_pContext, L"e", pEmpty, 0, 0, nullptr, 0);
    pHasEmpty->FinishLayout(m_pContext);
    VNObject *pNone = pHasEmpty->NewDefaultValue(m_pContext);
    VNObject *pInner = pNone->GetMember(m_pContext, L"e");
    EXPECT_EQ(L"", TakePending());
    ASSERT_NE(nullptr, pInner);
    EXPECT_EQ(pEmpty, pInner->GetClass());
    EXPECT_EQ(0u, pInner->GetElementCount());
    Free(pInner);
    Free(pNone);

    // The structure maker checks the alignment.
    pFour->GetBuffer()->AddRef();
    VNObject *pOdd = m_pContext->NewStructuredPointer(pTriple, pFour->GetBuffer(), 2, -1);
    EXPECT_EQ(L"アライメントエラー", TakePending());
    EXPECT_NE(nullptr, pOdd);
    for (VNObject *v : {pNull, (VNObject *)pFour, pOthers, pNumber, pOdd})
        Free(v);
}

TEST_F(StructureTest, DeclarationLines)
{
    VNStructuredPointerClass *pTriple = Triple();
    VNStructuredPointerClass *pClass = NewStructure(L"Decl");
    pClass->AddField(m_pContext, L"zeta", IntClass(), VNObject::attrConstant, 0, Int(5), 0);
    pClass->AddField(m_pContext, L"alpha", Double(), VNObject::attrPrivate, 2, nullptr, 0);
    pClass->AddField(m_pContext, L"t", pTriple, 0, 0, nullptr, 0);
    pClass->AddField(m_pContext, L"ts", pTriple, VNObject::attrProtected, 3, nullptr, 0);
    pClass->AddField(m_pContext, L"o", ClassAt(VNContext::classObject), 0, 0, nullptr, 0);
    pClass->AddField(m_pContext, L"late", Byte(), VNObject::attrConstant, 0, nullptr, 0x55);
    pClass->FinishLayout(m_pContext);
    KSystem::KString strText;
    pClass->WriteInstanceMembers(m_pContext, strText);
    EXPECT_EQ(L"\tpublic const int zeta = 5 ;\r\n"
              L"\tprivate double alpha[2] ;\r\n"
              L"\tpublic Triple t[1] ;\r\n"
              L"\tprotected Triple ts[3] ;\r\n"
              L"\tpublic Object o ;\r\n"
              L"\tpublic const byte late ;\r\n",
              Text(strText));
    EXPECT_EQ(72u, OffsetOf(pClass, L"o"));
    EXPECT_EQ(4u, pClass->FindField(L"o")->m_nLength) << "an object field takes 4 bytes";
    EXPECT_EQ(80u, pClass->GetSize());

    // A field read through the structure carries the field's words.
    VNStructuredPointer *p = Structures(pClass, 1);
    VNObject *pZeta = p->GetMember(m_pContext, L"zeta");
    EXPECT_EQ(L"5", TextOf(pZeta));
    EXPECT_TRUE(pZeta->IsConstant());
    VNObject *pLate = p->GetMember(m_pContext, L"late");
    EXPECT_EQ(0x55u, pLate->GetAuxiliary());
    Free(pLate);
    EXPECT_EQ(nullptr, p->GetMember(m_pContext, L"o")) << "object fields are not read";
    Free(pZeta);
    Free(p);
}

// The faults of sizes and names: n × size in 64 bits against the cap, a
// second field of one name refused.
TEST_F(StructureTest, SizesAndNamesAreChecked)
{
    VNStructuredPointerClass *pTriple = Triple();
    for (uint64_t nCount :
         {(uint64_t)0x5555556, (uint64_t)0x100000001ULL, (uint64_t)0x155555556ULL, (uint64_t)0xFFFFFFFFFFFFFFFFULL})
    {
        EXPECT_EQ(nullptr, pTriple->NewArrayBuffer(m_pContext, nCount)) << nCount;
        EXPECT_EQ(L"メモリを確保できません", TakePending()) << nCount;
        EXPECT_EQ(nullptr, m_pContext->NewStructure(L"Triple", nCount));
        EXPECT_EQ(L"メモリを確保できません", TakePending()) << nCount;
    }
    VNArrayBuffer *pEmpty = pTriple->NewArrayBuffer(m_pContext, 0);
    ASSERT_NE(nullptr, pEmpty);
    EXPECT_EQ(0u, pEmpty->GetLength());
    Free(pEmpty);

    // A field that would make the structure larger than any buffer.
    VNStructuredPointerClass *pHuge = NewStructure(L"Huge");
    EXPECT_EQ(1, pHuge->AddField(m_pContext, L"a", Double(), 0, 0x20000001u, nullptr, 0));
    EXPECT_EQ(L"メモリを確保できません", TakePending());
    EXPECT_EQ(0u, pHuge->GetFieldCount());
    EXPECT_EQ(0u, pHuge->GetSize());

    VNStructuredPointerClass *pTwice = NewStructure(L"Twice");
    EXPECT_EQ(0, pTwice->AddField(m_pContext, L"x", IntClass(), 0, 0, nullptr, 0));
    int nDestroyed = 0;
    EXPECT_EQ(1, pTwice->AddField(m_pContext, L"x", Double(), 0, 0, new Probe(nullptr, &nDestroyed), 0));
    EXPECT_EQ(L"x は二重定義です", TakePending());
    EXPECT_EQ(1, nDestroyed) << "the refused default is let go";
    EXPECT_EQ(1u, pTwice->GetFieldCount());
    EXPECT_EQ(5, pTwice->FindField(L"x")->m_nKind);
    EXPECT_EQ(4u, pTwice->GetSize());
}

// Every structure of the table built with SetBaseStructure, AddBaseStructure
// and AddField has the offsets, size and alignment the compiler gave.
TEST_F(StructureTest, LayoutMatchesTheCompiler)
{
    std::vector<VNStructuredPointerClass *> classes;
    for (size_t i = 0; i < sizeof(c_aLayoutStructs) / sizeof(c_aLayoutStructs[0]); i++)
    {
        const LayoutStruct &s = c_aLayoutStructs[i];
        std::wstring strName = L"S" + std::to_wstring(i);
        VNStructuredPointerClass *pClass = NewStructure(strName.c_str(), s.nBase >= 0 ? classes[s.nBase] : nullptr,
                                                        s.nSecondBase >= 0 ? classes[s.nSecondBase] : nullptr);
        for (int f = 0; f < s.nFields; f++)
        {
            const LayoutField &field = s.pFields[f];
            VNClass *pType = field.nType == 8 ? classes[field.nNested] : Number(field.nType);
            pClass->AddField(m_pContext, field.pwszName, pType, 0, field.nCount, nullptr, 0);
        }
        pClass->FinishLayout(m_pContext);
        ASSERT_EQ(L"", TakePending()) << "S" << i;
        EXPECT_EQ(s.nSize, pClass->GetSize()) << "S" << i;
        EXPECT_EQ(s.nAlignment, pClass->GetAlignment()) << "S" << i;
        EXPECT_EQ((uint32_t)s.nOffsets, pClass->GetFieldCount()) << "S" << i;
        for (int f = 0; f < s.nOffsets; f++)
            EXPECT_EQ(s.pOffsets[f].nOffset, OffsetOf(pClass, s.pOffsets[f].pwszName))
                << "S" << i << "." << Text(KSystem::KString(s.pOffsets[f].pwszName));
        classes.push_back(pClass);
    }
}

} // namespace VelnorTest
