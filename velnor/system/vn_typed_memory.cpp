#include "velnor/system/vn_typed_memory.h"

#include "base/nsl_heap.h"
#include "velnor/system/vn_structured_pointer_class.h"
#include "velnor/vn_context.h"
#include "velnor/vn_reference.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNArrayBuffer, Velnor::VNObject)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNTypedArrayPointer, Velnor::VNObject)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNStructuredPointer, Velnor::VNTypedArrayPointer)

namespace Velnor {

namespace {

const wchar_t *const c_apwszKindNames[] = {L"uint8", L"int8",  L"uint16",  L"int16",  L"uint32",
                                           L"int32", L"int64", L"float32", L"float64"};

} // namespace

// Buffers ---------------------------------------------------------------------------

VNArrayBuffer::VNArrayBuffer(VNClass *pClass)
    : VNObject(pClass, typeOther), m_pStorage(nullptr), m_nUsed(0), m_nCapacity(0), m_pData(nullptr), m_nLength(0)
{}

VNArrayBuffer::~VNArrayBuffer()
{
    FreeStorage();
}

void VNArrayBuffer::FreeStorage()
{
    if (m_pStorage != nullptr)
        nsl_stub_free(m_pStorage);
    m_pStorage = nullptr;
    m_nUsed = 0;
    m_nCapacity = 0;
}

const wchar_t *VNArrayBuffer::GetScriptClassName()
{
    return L"ArrayBuffer";
}

bool VNArrayBuffer::ToString(KSystem::KString &strText)
{
    KSystem::KString strNumber;
    strText = L"buffer:{#";
    strNumber.SetHex((uint32_t)(uintptr_t)m_pData, 8);
    strText.Append(strNumber);
    strText.AppendChar(L',');
    strNumber.SetInteger(m_nLength);
    strText.Append(strNumber);
    strText.AppendText(L"bytes}");
    return true;
}

void VNArrayBuffer::ResetForReuse(VNContext *pContext)
{
    FreeStorage();
    m_pData = nullptr;
    m_nLength = 0;
    VNObject::ResetForReuse(pContext);
}

VNObject *VNArrayBuffer::CloneDeep(VNContext *)
{
    VNArrayBuffer *pCopy = new VNArrayBuffer(m_pClass);
    if (pCopy == nullptr)
        return nullptr;
    if (!OwnsData())
    {
        pCopy->m_pData = m_pData;
        pCopy->m_nLength = m_nLength;
    }
    else if (pCopy->Allocate(m_nUsed) == 0)
        std::memcpy(pCopy->m_pStorage, m_pStorage, m_nUsed);
    return pCopy;
}

int VNArrayBuffer::Allocate(uint32_t nBytes)
{
    if (nBytes > m_nCapacity)
    {
        // Half the capacity again, in multiples of 8, at least the need.
        uint64_t nGrown = ((uint64_t)m_nCapacity + m_nCapacity / 2 + 7) & ~(uint64_t)7;
        uint64_t nNeed = ((uint64_t)nBytes + 7) & ~(uint64_t)7;
        uint64_t nCapacity = nGrown > nNeed ? nGrown : nNeed;
        if (nCapacity > 0x7FFFFFF8u)
            return 1;
        void *pBlock =
            m_pStorage != nullptr ? nsl_stub_relloc(m_pStorage, (size_t)nCapacity) : nsl_stub_malloc((size_t)nCapacity);
        if (pBlock == nullptr)
            return 1;
        m_pStorage = static_cast<uint8_t *>(pBlock);
        std::memset(m_pStorage + m_nCapacity, 0, (size_t)(nCapacity - m_nCapacity));
        m_nCapacity = (uint32_t)nCapacity;
    }
    if (nBytes > m_nUsed)
        m_nUsed = nBytes;
    m_pData = m_pStorage;
    m_nLength = nBytes;
    return 0;
}

void VNArrayBuffer::AttachMemory(void *pAddress, uint32_t nBytes)
{
    FreeStorage();
    m_pData = static_cast<uint8_t *>(pAddress);
    m_nLength = pAddress != nullptr ? nBytes : 0;
}

// Typed pointers ----------------------------------------------------------------------

uint32_t VNTypedArrayPointer::GetKindWidth(int32_t nKind)
{
    static const uint8_t c_abWidths[] = {1, 1, 2, 2, 4, 4, 8, 4, 8, 4};
    return nKind >= 0 && nKind <= kindStructure ? c_abWidths[nKind] : 1;
}

VNTypedArrayPointer::VNTypedArrayPointer(VNClass *pClass, VNArrayBuffer *pBuffer, int32_t nKind, uint32_t nOffset,
                                         int64_t nLength, int32_t nTypeId)
    : VNObject(pClass, nTypeId), m_nKind(nKind), m_nWidth(GetKindWidth(nKind)), m_pBuffer(nullptr), m_nOffset(0),
      m_nLength(0)
{
    SetView(nullptr, pBuffer, nKind, nOffset, nLength);
}

VNTypedArrayPointer::~VNTypedArrayPointer()
{
    VNObject::Release(m_pBuffer);
}

void VNTypedArrayPointer::SetView(VNContext *pContext, VNArrayBuffer *pBuffer, int32_t nKind, uint32_t nOffset,
                                  int64_t nLength)
{
    VNArrayBuffer *pOld = m_pBuffer;
    m_pBuffer = pBuffer;
    m_nKind = nKind;
    m_nWidth = GetKindWidth(nKind);
    uint32_t nSize = pBuffer != nullptr ? pBuffer->GetLength() : 0;
    if (nOffset >= nSize)
    {
        m_nOffset = 0;
        m_nLength = 0;
    }
    else
    {
        m_nOffset = nOffset;
        m_nLength = nSize - nOffset;
        if (nLength >= 0 && (uint64_t)nLength < m_nLength)
            m_nLength = (uint32_t)nLength;
    }
    if (pContext != nullptr)
        pContext->ReleaseObject(pOld);
    else
        VNObject::Release(pOld);
}

uint8_t *VNTypedArrayPointer::GetAddress() const
{
    if (m_pBuffer == nullptr || m_pBuffer->GetData() == nullptr)
        return nullptr;
    return m_pBuffer->GetData() + m_nOffset;
}

uint8_t *VNTypedArrayPointer::GetBoundedAddress(uint32_t nBytes) const
{
    return m_nLength < nBytes ? nullptr : GetAddress();
}

const wchar_t *VNTypedArrayPointer::GetScriptClassName()
{
    return m_pClass != nullptr ? m_pClass->GetName().GetBuffer() : L"TypedPointer";
}

bool VNTypedArrayPointer::IsObject()
{
    return true;
}

bool VNTypedArrayPointer::AsBoolean()
{
    return m_pBuffer != nullptr;
}

bool VNTypedArrayPointer::ToString(KSystem::KString &strText)
{
    if (m_pBuffer == nullptr)
    {
        strText = L"null";
        return true;
    }
    KSystem::KString strBuffer;
    if (!m_pBuffer->ToString(strBuffer))
        return false;
    KSystem::KString strNumber;
    strText = L"pointer:{";
    strText.Append(strBuffer);
    strText.AppendText(L",offset:");
    strNumber.SetInteger(m_nOffset);
    strText.Append(strNumber);
    strText.AppendText(L",length:");
    strNumber.SetInteger(m_nLength);
    strText.Append(strNumber);
    strText.AppendText(L",type:");
    if (m_nKind >= 0 && m_nKind < kindStructure)
        strText.AppendText(c_apwszKindNames[m_nKind]);
    else if (m_pClass != nullptr)
        strText.Append(m_pClass->GetName());
    else
        strText.AppendText(L"<object>");
    strText.AppendChar(L'}');
    return true;
}

bool VNTypedArrayPointer::Equals(VNObject *pOther)
{
    if (pOther == nullptr || IsNullValue(pOther))
        return m_pBuffer == nullptr;
    VNTypedArrayPointer *pPointer = KSystem::TypedCast<VNTypedArrayPointer>(pOther->Dereference());
    return pPointer != nullptr && pPointer->m_pBuffer == m_pBuffer && pPointer->m_nKind == m_nKind &&
           pPointer->m_nOffset == m_nOffset && pPointer->m_nLength == m_nLength;
}

void VNTypedArrayPointer::ResetForReuse(VNContext *pContext)
{
    VNArrayBuffer *pOld = m_pBuffer;
    m_pBuffer = nullptr;
    m_nOffset = 0;
    m_nLength = 0;
    pContext->ReleaseObject(pOld);
    VNObject::ResetForReuse(pContext);
}

VNObject *VNTypedArrayPointer::Clone(VNContext *pContext)
{
    if (m_pBuffer != nullptr)
        m_pBuffer->AddRef();
    return pContext->NewTypedArrayPointer(m_pBuffer, m_nKind, m_nOffset, m_nLength);
}

VNObject *VNTypedArrayPointer::CloneDeep(VNContext *pContext)
{
    return VNTypedArrayPointer::Clone(pContext);
}

uint32_t VNTypedArrayPointer::GetElementCount()
{
    return m_nWidth != 0 ? m_nLength / m_nWidth : 0;
}

uint32_t VNTypedArrayPointer::GetElementLimit()
{
    return GetElementCount();
}

VNObject *VNTypedArrayPointer::OperatorEqual(VNContext *pContext, VNObject *pOther)
{
    return pContext->NewBoolean(Equals(pOther));
}

VNObject *VNTypedArrayPointer::OperatorNotEqual(VNContext *pContext, VNObject *pOther)
{
    return pContext->NewBoolean(!Equals(pOther));
}

// Structured pointers -------------------------------------------------------------------

VNStructuredPointer::VNStructuredPointer(VNStructuredPointerClass *pClass, VNArrayBuffer *pBuffer, uint32_t nOffset,
                                         int64_t nLength)
    : VNTypedArrayPointer(pClass, pBuffer, kindStructure, nOffset, nLength, typeStructuredPointer)
{
    m_nWidth = pClass != nullptr ? pClass->GetSize() : 0;
}

VNStructuredPointer::~VNStructuredPointer() {}

void VNStructuredPointer::SetStructureView(VNContext *pContext, VNStructuredPointerClass *pClass,
                                           VNArrayBuffer *pBuffer, uint32_t nOffset, int64_t nLength)
{
    SetView(pContext, pBuffer, kindStructure, nOffset, nLength);
    m_pClass = pClass;
    m_nWidth = pClass != nullptr ? pClass->GetSize() : 0;
}

VNObject *VNStructuredPointer::Clone(VNContext *pContext)
{
    if (m_pBuffer != nullptr)
        m_pBuffer->AddRef();
    return pContext->NewStructuredPointer(static_cast<VNStructuredPointerClass *>(m_pClass), m_pBuffer, m_nOffset,
                                          m_nLength);
}

VNObject *VNStructuredPointer::CloneDeep(VNContext *pContext)
{
    return VNStructuredPointer::Clone(pContext);
}

} // namespace Velnor
