// Buffers, typed pointers and structured pointers made by the context.
#include "typed_memory_fixture.h"

namespace VelnorTest {

using TypedMemoryTest = TypedMemoryFixture;

TEST_F(TypedMemoryTest, BuffersOwnOrCoverBytes)
{
    VNArrayBuffer *pBuffer = NewBuffer(16);
    EXPECT_EQ(16u, pBuffer->GetLength());
    EXPECT_TRUE(pBuffer->OwnsData());
    for (uint32_t i = 0; i < 16; i++)
        EXPECT_EQ(0, pBuffer->GetData()[i]);
    std::wstring strText = TextOf(pBuffer);
    EXPECT_EQ(L"buffer:{#", strText.substr(0, 9));
    EXPECT_EQ(L",16bytes}", strText.substr(17));
    pBuffer->GetData()[3] = 9;
    VNArrayBuffer *pCopy = static_cast<VNArrayBuffer *>(pBuffer->CloneDeep(m_pContext));
    EXPECT_NE(pBuffer->GetData(), pCopy->GetData());
    EXPECT_EQ(9, pCopy->GetData()[3]);
    EXPECT_EQ(0, pBuffer->Allocate(40));
    EXPECT_EQ(9, pBuffer->GetData()[3]) << "growing keeps the bytes";
    EXPECT_EQ(0, pBuffer->GetData()[39]);

    uint8_t abOutside[4] = {1, 2, 3, 4};
    pCopy->AttachMemory(abOutside, 4);
    EXPECT_FALSE(pCopy->OwnsData());
    VNArrayBuffer *pAlias = static_cast<VNArrayBuffer *>(pCopy->CloneDeep(m_pContext));
    EXPECT_EQ(abOutside, pAlias->GetData()) << "outside memory is covered, not copied";
    EXPECT_EQ(1, pBuffer->Allocate(0x7FFFFFFF)) << "an absurd size is refused";
    EXPECT_EQ(40u, pBuffer->GetLength());
    for (VNObject *p : {pBuffer, pCopy, pAlias})
        Free(p);
}

TEST_F(TypedMemoryTest, WindowsAndAlignment)
{
    VNArrayBuffer *pBuffer = NewBuffer(16);
    struct Case
    {
        int32_t nKind;
        uint32_t nOffset;
        int64_t nLength;
        uint32_t nWindowOffset, nWindowLength, nCount;
        const wchar_t *pwszRaised;
    } aCases[] = {
        {5, 0, -1, 0, 16, 4, L""},
        {5, 4, 8, 4, 8, 2, L""},
        {5, 4, 100, 4, 12, 3, L""},
        {5, 2, -1, 2, 14, 3, L"アライメントエラー"},
        {0, 16, -1, 0, 0, 0, L""},
        {8, 8, -1, 8, 8, 1, L""},
        {6, 20, 4, 0, 0, 0, L"アライメントエラー"},
    };
    for (const Case &c : aCases)
    {
        VNTypedArrayPointer *pPointer = Pointer(pBuffer, c.nKind, c.nOffset, c.nLength);
        ASSERT_NE(nullptr, pPointer);
        EXPECT_EQ(ClassAt(VNContext::classUint8Pointer + c.nKind), pPointer->GetClass());
        EXPECT_EQ(c.nWindowOffset, pPointer->GetOffset()) << c.nKind << "/" << c.nOffset;
        EXPECT_EQ(c.nWindowLength, pPointer->GetLength());
        EXPECT_EQ(c.nCount, pPointer->GetElementCount());
        EXPECT_EQ(c.pwszRaised, TakePending());
        Free(pPointer);
    }
    EXPECT_EQ(1, pBuffer->GetReferenceCount()) << "every pointer gave its count back";
    EXPECT_EQ(nullptr, m_pContext->NewTypedArrayPointer(nullptr, 10, 0, -1));

    // Text, equality, copies and addresses.
    VNTypedArrayPointer *pInts = Pointer(pBuffer, 5, 4, 8);
    VNTypedArrayPointer *pSame = Pointer(pBuffer, 5, 4, 8);
    VNTypedArrayPointer *pOther = Pointer(pBuffer, 4, 4, 8);
    VNTypedArrayPointer *pNull = Pointer(nullptr, 5, 0, -1);
    VNObject *pNullValue = m_pContext->NewPointer(nullptr, nullptr);
    std::wstring strText = TextOf(pInts);
    EXPECT_EQ(TextOf(pBuffer).insert(0, L"pointer:{") + L",offset:4,length:8,type:int32}", strText);
    EXPECT_EQ(L"null", TextOf(pNull));
    EXPECT_TRUE(pInts->Equals(pSame));
    EXPECT_FALSE(pInts->Equals(pOther)) << "the element type counts";
    EXPECT_TRUE(pNull->Equals(pNullValue));
    EXPECT_FALSE(pInts->Equals(pNullValue));
    EXPECT_TRUE(pInts->AsBoolean());
    EXPECT_FALSE(pNull->AsBoolean());
    EXPECT_EQ(pBuffer->GetData() + 4, pInts->GetBoundedAddress(8));
    EXPECT_EQ(nullptr, pInts->GetBoundedAddress(9));
    VNObject *pClone = pInts->CloneDeep(m_pContext);
    EXPECT_TRUE(pInts->Equals(pClone)) << "a copy shares the buffer";
    VNObject *pDefault = ClassAt(VNContext::classFloat64Pointer)->NewDefaultValue(m_pContext);
    EXPECT_EQ(L"null", TextOf(pDefault));
    EXPECT_EQ(8, static_cast<VNTypedArrayPointer *>(pDefault)->GetKind());
    for (VNObject *p :
         {(VNObject *)pInts, (VNObject *)pSame, (VNObject *)pOther, (VNObject *)pNull, pNullValue, pClone, pDefault})
        Free(p);

    // A recycled pointer gives its buffer back at once.
    EXPECT_EQ(1, pBuffer->GetReferenceCount());
    EXPECT_NE(0, m_pContext->GetCachedCount(VNObject::typeTypedPointer));
    Free(pBuffer);
}

TEST_F(TypedMemoryTest, StructuredPointers)
{
    VNStructuredPointerClass *pStructure = new VNStructuredPointerClass(m_pClass, L"S");
    VNArrayBuffer *pBuffer = NewBuffer(16);
    pBuffer->AddRef();
    VNObject *pValue = m_pContext->NewStructuredPointer(pStructure, pBuffer, 3, -1);
    VNStructuredPointer *pPointer = KSystem::TypedCast<VNStructuredPointer>(pValue);
    ASSERT_NE(nullptr, pPointer);
    EXPECT_EQ(VNObject::typeStructuredPointer, pPointer->GetTypeId());
    EXPECT_EQ(pStructure, pPointer->GetClass());
    EXPECT_EQ(13u, pPointer->GetLength());
    EXPECT_EQ(0u, pPointer->GetElementCount()) << "an empty structure has no elements";
    EXPECT_EQ(L"", TakePending()) << "alignment 1 fits every offset";
    EXPECT_NE(-1, KSystem::KString(TextOf(pPointer).c_str()).Find(L",type:S}"));
    VNObject *pClone = pPointer->Clone(m_pContext);
    EXPECT_EQ(VNObject::typeStructuredPointer, pClone->GetTypeId());
    EXPECT_TRUE(pPointer->Equals(pClone));
    VNObject *pDefault = pStructure->NewDefaultValue(m_pContext);
    EXPECT_EQ(pStructure, pDefault->GetClass());
    EXPECT_FALSE(pDefault->AsBoolean());
    for (VNObject *p : {pValue, pClone, pDefault, (VNObject *)pBuffer})
        Free(p);
    Free(pStructure);
}

} // namespace VelnorTest
