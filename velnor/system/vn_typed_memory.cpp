/*
 * Gives scripts typed access to raw bytes in layers. A VNArrayBuffer owns or borrows the memory, a
 * typed or structured pointer is a window on it (offset and length in bytes), and indexing or
 * reading a number member yields a VNReferenceNumber, so assigning to that result writes the
 * buffer. Over a buffer, pointers and references store offsets and not addresses, because growing
 * can move the storage; the address is worked out and checked again at each access. SetView,
 * SetStructureView and Set consume one count of the buffer or owner they are given, so callers
 * holding a borrowed one add a count first.
 */
#include "velnor/system/vn_typed_memory.h"

#include "base/nsl_heap.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_structured_pointer_class.h"
#include "velnor/vn_context.h"
#include "velnor/vn_reference.h"

#include <cmath>
#include <cstring>
#include <cwchar>

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNArrayBuffer, Velnor::VNObject)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNTypedArrayPointer, Velnor::VNObject)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNStructuredPointer, Velnor::VNTypedArrayPointer)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNReferenceNumber, Velnor::VNObject)

namespace Velnor {

namespace {

// Indexed by element kind in ToString, so the order is bound to the kind numbers 0 to 8.
const wchar_t *const c_apwszKindNames[] = {L"uint8", L"int8",  L"uint16",  L"int16",  L"uint32",
                                           L"int32", L"int64", L"float32", L"float64"};

const wchar_t c_wszIndexOutOfRange[] = L"指標が範囲外です";
const wchar_t c_wszAlignment[] = L"アライメントエラー";
const wchar_t c_wszNotAPointer[] = L"ポインタに変換できません";

// A pointer value whose target is null (a null written as a pointer).
bool IsNullPointerValue(VNObject *pValue)
{
    // The type id is tested first, so the run-time cast is made only for values that claim to be
    // pointers.
    VNPointer *pPointer =
        pValue->GetTypeId() == VNObject::typePointer ? KSystem::TypedCast<VNPointer>(pValue) : nullptr;
    return pPointer != nullptr && pPointer->GetTarget() == nullptr;
}

// index × width as a byte count, or false when the element is not wholly
// inside the window of nLength bytes.
bool ElementOffset(uint32_t nIndex, uint32_t nWidth, uint32_t nLength, uint32_t &nOffset)
{
    // Script indices are signed, so a negative one arrives as a large unsigned number and is
    // refused here. A width of 0 would let any index pass the test below.
    if ((int32_t)nIndex < 0 || nWidth == 0)
        return false;
    // Taken in 64 bits, since index times width can exceed 32. With width 4 and a window of 16
    // bytes, index 3 ends at 16 and gives offset 12; index 4 ends at 20 and is refused.
    uint64_t nEnd = ((uint64_t)nIndex + 1) * nWidth;
    if (nEnd > nLength)
        return false;
    nOffset = (uint32_t)(nEnd - nWidth);
    return true;
}

} // namespace

// Buffers ---------------------------------------------------------------------------

VNArrayBuffer::VNArrayBuffer(VNClass *pClass)
    : VNObject(pClass, typeOther), m_pStorage(nullptr), m_nUsed(0), m_nCapacity(0), m_pData(nullptr), m_nLength(0)
{}

VNArrayBuffer::~VNArrayBuffer()
{
    FreeStorage();
}

// Frees only storage the buffer allocated itself; attached memory is never in m_pStorage. m_pData
// and m_nLength are left alone, so a caller that goes on using the buffer has to set both
// afterwards, as ResetForReuse and AttachMemory do.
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
    // Shows just the low 32 bits of the address, which is enough to tell buffers apart in a trace
    // but is not a full address on a 64-bit build.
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
    // A buffer over attached memory is copied as a second view of the same bytes, so writes
    // through either are seen by both. Owned storage is really copied; if the allocation fails,
    // the result is an empty buffer and not null.
    if (!OwnsData())
    {
        pCopy->m_pData = m_pData;
        pCopy->m_nLength = m_nLength;
    }
    else if (pCopy->Allocate(m_nUsed) == 0)
        std::memcpy(pCopy->m_pStorage, m_pStorage, m_nUsed);
    return pCopy;
}

// Sets the length, growing the storage when needed, and returns 0 or 1 for failure. A smaller size
// only shortens the length and keeps the block. Allocate(0) on a new buffer succeeds with no
// storage at all, so success does not promise a non-null data pointer.
int VNArrayBuffer::Allocate(uint64_t nBytes)
{
    // A refused size leaves the buffer as it was (a new one stays empty).
    if (nBytes > maxBytes)
        return 1;
    if (nBytes > m_nCapacity)
    {
        // Half the capacity again, in multiples of 8, at least the need.
        uint64_t nGrown = ((uint64_t)m_nCapacity + m_nCapacity / 2 + 7) & ~(uint64_t)7;
        // From a capacity of 64, a request for 65 bytes gives 96 for the growth and 72 for the
        // need, so 96 is taken. Growing by half keeps repeated small extensions from reallocating
        // each time. Near the cap the growth is given up and the bare need used.
        uint64_t nNeed = (nBytes + 7) & ~(uint64_t)7;
        uint64_t nCapacity = nGrown > nNeed ? nGrown : nNeed;
        if (nCapacity > maxBytes)
            nCapacity = nNeed;
        void *pBlock =
            m_pStorage != nullptr ? nsl_stub_relloc(m_pStorage, (size_t)nCapacity) : nsl_stub_malloc((size_t)nCapacity);
        // When reallocation fails the old block stays valid and no member has changed yet, so the
        // buffer keeps its former contents.
        if (pBlock == nullptr)
            return 1;
        m_pStorage = static_cast<uint8_t *>(pBlock);
        // Only the part beyond the old capacity is cleared; the bytes before it were carried over
        // by the reallocation.
        std::memset(m_pStorage + m_nCapacity, 0, (size_t)(nCapacity - m_nCapacity));
        m_nCapacity = (uint32_t)nCapacity;
    }
    if (nBytes > m_nUsed)
        m_nUsed = (uint32_t)nBytes;
    // Set on every success, because the block may have moved, and because a buffer that had
    // attached memory changes over to its own storage here.
    m_pData = m_pStorage;
    m_nLength = (uint32_t)nBytes;
    return 0;
}

// The memory stays the caller's: it is not copied or freed here and has to outlive its use through
// the buffer. A null address forces the length to 0, so no window can be laid over it.
void VNArrayBuffer::AttachMemory(void *pAddress, uint32_t nBytes)
{
    FreeStorage();
    m_pData = static_cast<uint8_t *>(pAddress);
    m_nLength = pAddress != nullptr ? nBytes : 0;
}

// Typed pointers ----------------------------------------------------------------------

uint32_t VNTypedArrayPointer::GetKindWidth(int32_t nKind)
{
    // The entry for structures is only a filler: a structured pointer replaces its width with the
    // size of its class after each SetView. A kind outside the table counts as one byte wide.
    static const uint8_t c_abWidths[] = {1, 1, 2, 2, 4, 4, 8, 4, 8, 4};
    return nKind >= 0 && nKind <= kindStructure ? c_abWidths[nKind] : 1;
}

VNTypedArrayPointer::VNTypedArrayPointer(VNClass *pClass, VNArrayBuffer *pBuffer, int32_t nKind, uint32_t nOffset,
                                         int64_t nLength, int32_t nTypeId)
    : VNObject(pClass, nTypeId), m_nKind(nKind), m_nWidth(GetKindWidth(nKind)), m_pBuffer(nullptr), m_nOffset(0),
      m_nLength(0)
{
    // There is no context yet, so any release inside would be the plain one. m_pBuffer is already
    // null at this point, so SetView finds no old buffer to drop.
    SetView(nullptr, pBuffer, nKind, nOffset, nLength);
}

VNTypedArrayPointer::~VNTypedArrayPointer()
{
    VNObject::Release(m_pBuffer);
}

void VNTypedArrayPointer::SetView(VNContext *pContext, VNArrayBuffer *pBuffer, int32_t nKind, uint32_t nOffset,
                                  int64_t nLength)
{
    // The old buffer is released at the very end, when all members already describe the new
    // window, because a release can run other code that looks at this pointer.
    VNArrayBuffer *pOld = m_pBuffer;
    m_pBuffer = pBuffer;
    m_nKind = nKind;
    m_nWidth = GetKindWidth(nKind);
    uint32_t nSize = pBuffer != nullptr ? pBuffer->GetLength() : 0;
    // The window is cut to the buffer. Over 16 bytes, offset 12 with length 8 becomes 12 and 4,
    // offset 12 with length -1 takes the remaining 4, and offset 16 or more becomes an empty
    // window at 0.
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

// Worked out anew at each call and not to be kept across anything that can resize the buffer.
uint8_t *VNTypedArrayPointer::GetAddress() const
{
    if (m_pBuffer == nullptr || m_pBuffer->GetData() == nullptr)
        return nullptr;
    return m_pBuffer->GetData() + m_nOffset;
}

uint8_t *VNTypedArrayPointer::GetBoundedAddress(uint32_t nBytes) const
{
    // Null when fewer than the wanted bytes lie in the window, so a caller can test and fetch in
    // one step.
    return GetLength() < nBytes ? nullptr : GetAddress();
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
    // A pointer is true as soon as it has a buffer, even if its window is empty.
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

// Compares the windows and not the bytes in them: two pointers to equal data in different buffers
// are unequal, and so are two views of one place with different kinds or lengths. A pointer
// without a buffer equals null.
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
    // The members are emptied before the buffer is released, so code run by the release meets a
    // null pointer and not a buffer on its way out.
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

// Even the deep copy shares the buffer, unlike that of a structured pointer. The call is qualified
// so that it cannot land in a derived Clone.
VNObject *VNTypedArrayPointer::CloneDeep(VNContext *pContext)
{
    return VNTypedArrayPointer::Clone(pContext);
}

uint32_t VNTypedArrayPointer::GetElementCount()
{
    // Whole elements only: 10 bytes at width 4 give 2, and the 2 bytes left over cannot be
    // indexed.
    return m_nWidth != 0 ? GetLength() / m_nWidth : 0;
}

uint32_t VNTypedArrayPointer::GetElementLimit()
{
    // The window as it was made: an index inside it but past what the
    // buffer still covers reaches GetElementAt, which raises for it.
    return m_nWidth != 0 ? m_nLength / m_nWidth : 0;
}

// Returns a live reference to the element and not its value, which is what lets SetElementAt and
// script assignments write through it. The count added to the buffer keeps the memory alive for as
// long as the reference is.
VNObject *VNTypedArrayPointer::GetElementAt(VNContext *pContext, uint32_t nIndex)
{
    uint32_t nOffset = 0;
    uint8_t *pAddress = GetAddress();
    if (pAddress == nullptr || !ElementOffset(nIndex, m_nWidth, GetLength(), nOffset))
    {
        pContext->ThrowException(c_wszIndexOutOfRange, L"IndexOutOfBoundsException");
        return nullptr;
    }
    m_pBuffer->AddRef();
    return pContext->NewReferenceNumber(pAddress + nOffset, m_nKind, m_pBuffer);
}

// Consumes the value whether or not the index is good. OperatorMove returns the element with a
// count of its own, so the result survives the release of pElement.
VNObject *VNTypedArrayPointer::SetElementAt(VNContext *pContext, uint32_t nIndex, VNObject *pValue)
{
    VNObject *pElement = GetElementAt(pContext, nIndex);
    VNObject *pResult = pElement != nullptr ? pElement->OperatorMove(pContext, pValue) : nullptr;
    pContext->ReleaseObject(pElement);
    pContext->ReleaseObject(pValue);
    return pResult;
}

VNObject *VNTypedArrayPointer::OperatorIncrement(VNContext *)
{
    // Moves this pointer itself and not a copy. The end of the window stays where it is: offset 4
    // and length 8 at width 4 become 8 and 4. The length stops at 0 because it is unsigned and
    // would wrap.
    m_nOffset += m_nWidth;
    m_nLength = m_nWidth < m_nLength ? m_nLength - m_nWidth : 0;
    return AddRef();
}

VNObject *VNTypedArrayPointer::OperatorDecrement(VNContext *)
{
    // The start never goes below 0. At width 4, offset 6 becomes 2 and the length grows by 4;
    // offset 2 becomes 0 and the length grows by just those 2 bytes, so the end stays fixed.
    if (m_nWidth < m_nOffset)
    {
        m_nOffset -= m_nWidth;
        m_nLength += m_nWidth;
    }
    else
    {
        m_nLength += m_nOffset;
        m_nOffset = 0;
    }
    return AddRef();
}

// Computes the window after moving by a number of elements, keeping its end in place, and reports
// false without raising anything. At width 4, offset 4 and length 12, adding 2 gives 12 and 4, and
// subtracting 1 gives 0 and 16.
bool VNTypedArrayPointer::MovedWindow(VNObject *pOther, bool bForward, uint32_t &nOffset, uint32_t &nLength) const
{
    int64_t n = 0;
    if (pOther == nullptr || !pOther->AsInteger(n))
        return false;
    // The count is cut to 32 bits and multiplied in 64, so the product cannot overflow. Negative
    // counts are refused, as is a move past the window's end or before the buffer's start; landing
    // exactly on the end is allowed and leaves a length of 0.
    int64_t d = (int64_t)(int32_t)n * m_nWidth;
    if (d < 0 || d > (bForward ? m_nLength : m_nOffset))
        return false;
    nOffset = bForward ? m_nOffset + (uint32_t)d : m_nOffset - (uint32_t)d;
    nLength = bForward ? m_nLength - (uint32_t)d : m_nLength + (uint32_t)d;
    return true;
}

VNObject *VNTypedArrayPointer::OperatorAdd(VNContext *pContext, VNObject *pOther)
{
    uint32_t nOffset, nLength;
    // Null without an exception tells the caller that the operator does not apply to this operand.
    if (!MovedWindow(pOther, true, nOffset, nLength))
        return nullptr;
    if (m_pBuffer != nullptr)
        m_pBuffer->AddRef();
    return pContext->NewTypedArrayPointer(m_pBuffer, m_nKind, nOffset, nLength);
}

VNObject *VNTypedArrayPointer::OperatorSub(VNContext *pContext, VNObject *pOther)
{
    uint32_t nOffset, nLength;
    if (!MovedWindow(pOther, false, nOffset, nLength))
        return nullptr;
    if (m_pBuffer != nullptr)
        m_pBuffer->AddRef();
    return pContext->NewTypedArrayPointer(m_pBuffer, m_nKind, nOffset, nLength);
}

VNObject *VNTypedArrayPointer::OperatorMove(VNContext *pContext, VNObject *pOther)
{
    if (pOther == nullptr || IsNullValue(pOther) || IsNullPointerValue(pOther))
    {
        // The kind is kept, so a pointer set to null still accepts just the pointers it accepted
        // before.
        SetView(pContext, nullptr, m_nKind, 0, 0);
        return AddRef();
    }
    VNTypedArrayPointer *pPointer = KSystem::TypedCast<VNTypedArrayPointer>(pOther->Dereference());
    if (pPointer != nullptr)
    {
        // A pointer of kind 0 takes a pointer of any kind and becomes that kind, class included.
        // The other kinds take only their own, since reading the same bytes at another width would
        // change their meaning.
        if (m_nKind != 0 && m_nKind != pPointer->m_nKind)
        {
            pContext->ThrowException(L"ポインタ型が一致しません");
            return nullptr;
        }
        // Assigning a pointer to itself ends here, before any buffer count is touched.
        if (pPointer == this)
            return AddRef();
        if (pPointer->m_pBuffer != nullptr)
            pPointer->m_pBuffer->AddRef();
        if (m_nKind != pPointer->m_nKind)
            m_pClass = pPointer->m_pClass;
        SetView(pContext, pPointer->m_pBuffer, pPointer->m_nKind, pPointer->m_nOffset, pPointer->m_nLength);
        // Checked after the view is set: an offset of 6 for a width of 4 raises the exception, but
        // the pointer already has its new window and is returned.
        if (m_nWidth != 0 && pPointer->m_nOffset % m_nWidth != 0)
            pContext->ThrowException(c_wszAlignment);
        return AddRef();
    }
    VNArrayBuffer *pBuffer = KSystem::TypedCast<VNArrayBuffer>(pOther);
    if (pBuffer != nullptr)
    {
        pBuffer->AddRef();
        // A buffer assigned directly is viewed whole, from offset 0 to its end, with the kind this
        // pointer already has.
        SetView(pContext, pBuffer, m_nKind, 0, -1);
        return AddRef();
    }
    pContext->ThrowException(c_wszNotAPointer);
    return nullptr;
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
    // Has to follow the base constructor, which takes the width from the kind table and not from
    // the class.
    m_nWidth = pClass != nullptr ? pClass->GetSize() : 0;
}

VNStructuredPointer::~VNStructuredPointer() {}

void VNStructuredPointer::SetStructureView(VNContext *pContext, VNStructuredPointerClass *pClass,
                                           VNArrayBuffer *pBuffer, uint32_t nOffset, int64_t nLength)
{
    // SetView also resets the width from the kind table, so the class size must be stored after
    // it; in the other order indexing would step by the wrong distance.
    SetView(pContext, pBuffer, kindStructure, nOffset, nLength);
    m_pClass = pClass;
    m_nWidth = pClass != nullptr ? pClass->GetSize() : 0;
}

VNStructuredPointerClass *VNStructuredPointer::GetStructureClass() const
{
    return KSystem::TypedCast<VNStructuredPointerClass>(m_pClass);
}

void VNStructuredPointer::MakeNull(VNContext *pContext)
{
    // The class stays, so a null structure still knows its type when something is assigned to it
    // later.
    SetStructureView(pContext, GetStructureClass(), nullptr, 0, 0);
}

const wchar_t *VNStructuredPointer::GetScriptClassName()
{
    return m_pClass != nullptr ? m_pClass->GetName().GetBuffer() : L"Structure";
}

bool VNStructuredPointer::Equals(VNObject *pOther)
{
    if (pOther == nullptr || IsNullValue(pOther) || IsNullPointerValue(pOther))
        return m_pBuffer == nullptr;
    VNStructuredPointer *pPointer = KSystem::TypedCast<VNStructuredPointer>(pOther->Dereference());
    // The class is compared here in place of the kind, because all structures share one kind. The
    // same address seen as a base and as a derived structure is therefore not equal.
    return pPointer != nullptr && pPointer->m_pBuffer == m_pBuffer && pPointer->m_pClass == m_pClass &&
           pPointer->m_nOffset == m_nOffset && pPointer->m_nLength == m_nLength;
}

VNObject *VNStructuredPointer::Clone(VNContext *pContext)
{
    if (m_pBuffer != nullptr)
        m_pBuffer->AddRef();
    return pContext->NewStructuredPointer(GetStructureClass(), m_pBuffer, m_nOffset, m_nLength);
}

VNObject *VNStructuredPointer::CloneDeep(VNContext *pContext)
{
    VNArrayBuffer *pCopy = nullptr;
    if (m_pBuffer != nullptr)
    {
        // The whole buffer is copied and not just the window, so m_nOffset is valid in the copy
        // without any change. A failed allocation gives null, not a structure over missing memory.
        pCopy = new VNArrayBuffer(m_pBuffer->GetClass());
        if (pCopy == nullptr)
            return nullptr;
        if (pCopy->Allocate(m_pBuffer->GetLength()) != 0)
        {
            VNObject::Release(pCopy);
            return nullptr;
        }
        if (m_pBuffer->GetData() != nullptr)
            std::memcpy(pCopy->GetData(), m_pBuffer->GetData(), m_pBuffer->GetLength());
    }
    return pContext->NewStructuredPointer(GetStructureClass(), pCopy, m_nOffset, m_nLength);
}

VNObject *VNStructuredPointer::GetElementAt(VNContext *pContext, uint32_t nIndex)
{
    uint32_t nOffset = 0;
    // Checked against the window as it was made: an element past what the
    // buffer still covers is a structure over the covered part only (none),
    // whose fields GetMember refuses.
    if (m_pBuffer == nullptr || !ElementOffset(nIndex, m_nWidth, m_nLength, nOffset))
    {
        pContext->ThrowException(c_wszIndexOutOfRange, L"IndexOutOfBoundsException");
        return nullptr;
    }
    m_pBuffer->AddRef();
    // The result is a window of exactly one structure. With size 12 and this window at offset 24,
    // index 2 gives offset 48 and length 12.
    return pContext->NewStructuredPointer(GetStructureClass(), m_pBuffer, m_nOffset + nOffset, m_nWidth);
}

VNObject *VNStructuredPointer::SetElementAt(VNContext *pContext, uint32_t, VNObject *pValue)
{
    // The value is consumed even though the assignment is refused, so the caller's count rule is
    // the same as for number arrays.
    pContext->ReleaseObject(pValue);
    pContext->ThrowException(L"構造体配列への代入操作は無効です");
    return nullptr;
}

uint32_t VNStructuredPointer::GetElementCount()
{
    // An empty structure has no elements (a count of 2^31 - 1 nothings would
    // only run loops over them for nothing).
    return m_nWidth != 0 ? GetLength() / m_nWidth : 0;
}

uint32_t VNStructuredPointer::GetElementLimit()
{
    return m_nWidth != 0 ? m_nLength / m_nWidth : 0;
}

// Null has two meanings: with no exception the name is not a usable field, and with one the
// pointer does not cover a structure. SetMember depends on the difference.
VNObject *VNStructuredPointer::GetMember(VNContext *pContext, const wchar_t *pwszName)
{
    VNStructuredPointerClass *pClass = GetStructureClass();
    const VNStructuredPointerClass::FieldInfo *pField = pClass != nullptr ? pClass->FindField(pwszName) : nullptr;
    if (pField == nullptr)
        return nullptr;
    uint8_t *pAddress = GetAddress();
    // The window must hold the complete structure, even when the wanted field lies near its start.
    // This single test covers the fields, whose offsets and lengths lie inside the class size.
    if (GetLength() < pClass->GetSize() || (pAddress == nullptr && pClass->GetSize() != 0))
    {
        pContext->ThrowException(L"不正な構造体ポインタのメンバ参照です");
        return nullptr;
    }
    // A structure of size 0 may have no buffer: only its empty nested
    // structures can be asked for, and they are null structures.
    VNObject *pValue = nullptr;
    if (pField->m_nKind < kindStructure)
    {
        if (pAddress == nullptr)
            return nullptr;
        m_pBuffer->AddRef();
        pValue = pContext->NewReferenceNumber(pAddress + pField->m_nOffset, pField->m_nKind, m_pBuffer);
    }
    else if (VNStructuredPointerClass *pNested = KSystem::TypedCast<VNStructuredPointerClass>(pField->m_pClass))
    {
        // Structure classes derive from the array pointer class, so this test has to come first;
        // otherwise a nested structure would be handed out as a number array.
        if (m_pBuffer != nullptr)
            m_pBuffer->AddRef();
        // Offsets add up from the buffer's start: a structure at 16 with a nested one at 8 of
        // length 12 gives the window from 24 to 36.
        pValue = pContext->NewStructuredPointer(pNested, m_pBuffer, m_nOffset + pField->m_nOffset, pField->m_nLength);
    }
    else if (VNTypedArrayPointerClass *pArray = KSystem::TypedCast<VNTypedArrayPointerClass>(pField->m_pClass))
    {
        if (m_pBuffer != nullptr)
            m_pBuffer->AddRef();
        pValue = pContext->NewTypedArrayPointer(m_pBuffer, pArray->GetElementKind(), m_nOffset + pField->m_nOffset,
                                                pField->m_nLength);
    }
    if (pValue != nullptr)
    {
        // The attributes belong to the field's declaration and are put on each value made here, as
        // a reference or view knows nothing of the field it came from.
        pValue->SetAttributes(pField->m_nAttributes);
        pValue->SetAuxiliary(pField->m_nAuxiliary);
    }
    return pValue;
}

VNObject *VNStructuredPointer::SetMember(VNContext *pContext, const wchar_t *pwszName, VNObject *pValue)
{
    VNObject *pMember = GetMember(pContext, pwszName);
    if (pMember == nullptr)
    {
        pContext->ReleaseObject(pValue);
        // GetMember may already have raised for a bad window, and that message must not be
        // replaced by the one for an unknown name.
        if (!pContext->HasException())
            pContext->ThrowNamedException(KSystem::KString(pwszName), L" は未定義のメンバです");
        return nullptr;
    }
    if (pValue == nullptr)
    {
        pContext->ThrowException(L"null を代入しようとしています");
        // The member is still returned with its count, so the caller has to release it and look at
        // the context for the exception.
        return pMember;
    }
    // The result of the assignment is not needed, because the member itself is returned. If the
    // assignment fails, the exception stays in the context and the member is returned all the
    // same.
    pContext->ReleaseObject(pMember->OperatorMove(pContext, pValue));
    pContext->ReleaseObject(pValue);
    return pMember;
}

VNObject *VNStructuredPointer::OperatorAdd(VNContext *pContext, VNObject *pOther)
{
    uint32_t nOffset, nLength;
    // The width is the class size, so with structures of 12 bytes adding 2 moves the window by 24.
    if (!MovedWindow(pOther, true, nOffset, nLength))
        return nullptr;
    if (m_pBuffer != nullptr)
        m_pBuffer->AddRef();
    return pContext->NewStructuredPointer(GetStructureClass(), m_pBuffer, nOffset, nLength);
}

VNObject *VNStructuredPointer::OperatorSub(VNContext *pContext, VNObject *pOther)
{
    uint32_t nOffset, nLength;
    if (!MovedWindow(pOther, false, nOffset, nLength))
        return nullptr;
    if (m_pBuffer != nullptr)
        m_pBuffer->AddRef();
    return pContext->NewStructuredPointer(GetStructureClass(), m_pBuffer, nOffset, nLength);
}

VNObject *VNStructuredPointer::OperatorMove(VNContext *pContext, VNObject *pOther)
{
    if (pOther == nullptr || IsNullValue(pOther) || IsNullPointerValue(pOther))
    {
        MakeNull(pContext);
        return AddRef();
    }
    VNStructuredPointer *pSource = KSystem::TypedCast<VNStructuredPointer>(pOther->Dereference());
    if (pSource == nullptr)
    {
        pContext->ThrowException(c_wszNotAPointer);
        return nullptr;
    }
    VNStructuredPointerClass *pClass = GetStructureClass();
    VNStructuredPointerClass *pSourceClass = pSource->GetStructureClass();
    // Says where this pointer's class lies inside the source's: 0 for the same class, a positive
    // number for a base further in, -1 when unrelated. Only derived to base is possible here; the
    // other direction is refused.
    int64_t c = pSourceClass != nullptr ? pSourceClass->GetBaseOffset(pClass) : -1;
    if (c < 0)
    {
        pContext->ThrowException(L"ポインタ型を変換できません");
        return nullptr;
    }
    if (pSource == this)
        return AddRef();
    // A source that does not hold even one complete structure turns this pointer null, so it never
    // covers a base part that is not wholly there.
    if (pSource->m_pBuffer != nullptr && pSource->m_nLength >= pSourceClass->GetSize())
    {
        pSource->m_pBuffer->AddRef();
        // The same class keeps the full window, so an array stays an array. A base view gets one
        // structure only, because the next base part lies a whole derived structure further on and
        // not right behind this one.
        int64_t nLength = pSourceClass == pClass ? (int64_t)pSource->m_nLength - c : (int64_t)pClass->GetSize();
        SetStructureView(pContext, pClass, pSource->m_pBuffer, pSource->m_nOffset + (uint32_t)c, nLength);
    }
    else
        MakeNull(pContext);
    return AddRef();
}

// Reference numbers -------------------------------------------------------------------

namespace {

// Arithmetic picks its path by ranges of these values: opShiftLeft to opBitXor work on integers
// only, and everything from opEqual on is a comparison. A new operation has to be placed inside
// the right range.
enum : int32_t
{
    opMul,
    opDiv,
    opMod,
    opAdd,
    opSub,
    opShiftLeft,
    opShiftRightArithmetic,
    opShiftRight,
    opBitAnd,
    opBitOr,
    opBitXor,
    opEqual,
    opNotEqual,
    opGreaterEqual,
    opGreaterThan,
    opLessEqual,
    opLessThan,
};

const wchar_t c_wszDivisionByZero[] = L"零除算エラー";

// The division messages replace a pending exception.
void RaiseDivisionByZero(VNContext *pContext)
{
    pContext->SetException(pContext->NewDefaultException(c_wszDivisionByZero));
}

// The last comparison, opLessThan, is the default case. With doubles, a NaN on either side makes
// every one of them false except opNotEqual.
template <class T> bool Compare(T a, T b, int32_t nOperation)
{
    switch (nOperation)
    {
    case opEqual:
        return a == b;
    case opNotEqual:
        return a != b;
    case opGreaterEqual:
        return a >= b;
    case opGreaterThan:
        return a > b;
    case opLessEqual:
        return a <= b;
    default:
        return a < b;
    }
}

// Single precision by the processor's rounding (to nearest, ties to even).
float ToSingle(double rValue)
{
    return (float)rValue;
}

} // namespace

VNReferenceNumber::VNReferenceNumber(VNClass *pClass, void *pAddress, int32_t nKind, VNObject *pOwner)
    : VNObject(pClass, typeReferenceNumber), m_nKind(0), m_pOwner(nullptr), m_pBuffer(nullptr), m_pAddress(nullptr),
      m_nOffset(0)
{
    // The owner is still null here, so Set has nothing to release and needs no context.
    Set(nullptr, pAddress, nKind, pOwner);
}

VNReferenceNumber::~VNReferenceNumber()
{
    VNObject::Release(m_pOwner);
}

// Binds the reference to a place and consumes the owner's count. A buffer as owner is remembered
// with an offset; any other owner keeps the raw address, which then has to stay valid for as long
// as the owner lives.
void VNReferenceNumber::Set(VNContext *pContext, void *pAddress, int32_t nKind, VNObject *pOwner)
{
    VNObject *pOld = m_pOwner;
    m_nKind = nKind >= 0 && nKind < 9 ? nKind : 0;
    m_pOwner = pOwner;
    m_pBuffer = KSystem::TypedCast<VNArrayBuffer>(pOwner);
    m_pAddress = static_cast<uint8_t *>(pAddress);
    m_nOffset = 0;
    if (m_pBuffer != nullptr)
    {
        // Kept as an offset: the buffer's storage may move when it grows.
        uint8_t *pData = m_pBuffer->GetData();
        // Compared as integers, because ordering pointers from unrelated blocks is not defined in
        // C++.
        uintptr_t nAt = (uintptr_t)m_pAddress;
        uintptr_t nStart = (uintptr_t)pData;
        // An address outside the buffer gets the offset 0xFFFFFFFF, which GetAddress refuses
        // because offset plus width, summed in 64 bits, is beyond the length. An address exactly
        // at the end passes here but is refused there in the same way.
        if (pData != nullptr && nAt >= nStart && nAt - nStart <= m_pBuffer->GetLength())
            m_nOffset = (uint32_t)(nAt - nStart);
        else
            m_nOffset = 0xFFFFFFFFu;
        m_pAddress = nullptr;
    }
    if (pContext != nullptr)
        pContext->ReleaseObject(pOld);
    else
        VNObject::Release(pOld);
}

uint8_t *VNReferenceNumber::GetAddress() const
{
    if (m_pBuffer == nullptr)
        return m_pAddress;
    uint8_t *pData = m_pBuffer->GetData();
    uint32_t nWidth = VNTypedArrayPointer::GetKindWidth(m_nKind);
    // Tested at each access, since the buffer may have shrunk after the reference was made. Offset
    // 12 at width 4 is good with 16 bytes and gives null once only 12 are left.
    if (pData == nullptr || (uint64_t)m_nOffset + nWidth > m_pBuffer->GetLength())
        return nullptr;
    return pData + m_nOffset;
}

bool VNReferenceNumber::ReadInteger(int64_t &nValue) const
{
    const uint8_t *p = GetAddress();
    if (p == nullptr)
        return false;
    // Values are copied out with memcpy because the address need not be aligned for their type.
    // The signed kinds extend the sign: the byte 0xFF reads as 255 in kind 0 and as -1 in kind 1.
    switch (m_nKind)
    {
    case 0:
        nValue = p[0];
        break;
    case 1:
        nValue = (int8_t)p[0];
        break;
    case 2: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        nValue = v;
        break;
    }
    case 3: {
        int16_t v;
        std::memcpy(&v, p, 2);
        nValue = v;
        break;
    }
    case 4: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        nValue = v;
        break;
    }
    case 5: {
        int32_t v;
        std::memcpy(&v, p, 4);
        nValue = v;
        break;
    }
    case 6:
        std::memcpy(&nValue, p, 8);
        break;
    case 7: {
        float v;
        std::memcpy(&v, p, 4);
        // To a 32-bit integer, then sign-extended; out of range gives the
        // processor's indefinite integer.
        double r = std::nearbyint((double)v);
        // A NaN fails both comparisons and so gives INT32_MIN too, as 3e9 does. Halves go to the
        // even neighbour in the default rounding mode: 2.5 reads as 2 and 3.5 as 4.
        nValue = r >= -2147483648.0 && r <= 2147483647.0 ? (int64_t)(int32_t)r : (int64_t)INT32_MIN;
        break;
    }
    default: {
        double v;
        std::memcpy(&v, p, 8);
        nValue = VNArithmetic::RoundToInteger(v);
        break;
    }
    }
    return true;
}

bool VNReferenceNumber::ReadNumber(double &rValue) const
{
    const uint8_t *p = GetAddress();
    if (p == nullptr)
        return false;
    if (m_nKind == 7)
    {
        float v;
        std::memcpy(&v, p, 4);
        rValue = v;
        return true;
    }
    if (m_nKind == 8)
    {
        std::memcpy(&rValue, p, 8);
        return true;
    }
    int64_t n = 0;
    // The result needs no test, because the address was found good just above.
    ReadInteger(n);
    // A 64-bit element beyond 2^53 can lose its last digits here: 9007199254740993 becomes
    // 9007199254740992.
    rValue = (double)n;
    return true;
}

// Integer elements take the low bytes of the value, which lie first on a little-endian machine.
// Nothing is clamped: 300 written to a uint8 leaves 44, and -1 leaves 255.
bool VNReferenceNumber::WriteInteger(int64_t nValue)
{
    uint8_t *p = GetAddress();
    if (p == nullptr)
        return false;
    if (m_nKind == 7)
    {
        float v = ToSingle((double)nValue);
        std::memcpy(p, &v, 4);
    }
    else if (m_nKind == 8)
    {
        double v = (double)nValue;
        std::memcpy(p, &v, 8);
    }
    else
        std::memcpy(p, &nValue, VNTypedArrayPointer::GetKindWidth(m_nKind));
    return true;
}

bool VNReferenceNumber::WriteNumber(double rValue)
{
    uint8_t *p = GetAddress();
    if (p == nullptr)
        return false;
    if (m_nKind == 7)
    {
        float v = ToSingle(rValue);
        std::memcpy(p, &v, 4);
    }
    else if (m_nKind == 8)
        std::memcpy(p, &rValue, 8);
    else
    {
        // Rounded to 64 bits first and cut to the width after, so 2.6 stores 3 in any integer
        // element and too large a value wraps as in WriteInteger.
        int64_t n = VNArithmetic::RoundToInteger(rValue);
        std::memcpy(p, &n, VNTypedArrayPointer::GetKindWidth(m_nKind));
    }
    return true;
}

const wchar_t *VNReferenceNumber::GetScriptClassName()
{
    return L"ReferenceNumber";
}

VNObject *VNReferenceNumber::InstanceOfName(const wchar_t *pwszName)
{
    // Answers to its own name before the base class is asked, since the name is a fixed text and
    // not taken from the class object.
    if (pwszName != nullptr && std::wcscmp(pwszName, L"ReferenceNumber") == 0)
        return this;
    return VNObject::InstanceOfName(pwszName);
}

bool VNReferenceNumber::IsInteger()
{
    // Decided by the element's kind and not by its value, so a float64 element holding 3 is still
    // not an integer.
    return IsIntegerKind();
}

bool VNReferenceNumber::IsNumber()
{
    return !IsIntegerKind();
}

bool VNReferenceNumber::IsString()
{
    return false;
}

bool VNReferenceNumber::IsObject()
{
    return false;
}

bool VNReferenceNumber::AsInteger(int64_t &nValue)
{
    return ReadInteger(nValue);
}

bool VNReferenceNumber::AsNumber(double &rValue)
{
    return ReadNumber(rValue);
}

bool VNReferenceNumber::AsBoolean()
{
    if (IsIntegerKind())
    {
        int64_t n = 0;
        // An element that can no longer be read counts as false. For the floating kinds a NaN
        // counts as true, because it differs from 0.
        return ReadInteger(n) && n != 0;
    }
    double r = 0;
    return ReadNumber(r) && r != 0;
}

bool VNReferenceNumber::ToString(KSystem::KString &strText)
{
    if (IsIntegerKind())
    {
        int64_t n = 0;
        if (!ReadInteger(n))
            return false;
        strText.SetInteger(n);
        return true;
    }
    double r = 0;
    if (!ReadNumber(r))
        return false;
    strText.SetNumber(r, 0);
    return true;
}

bool VNReferenceNumber::Equals(VNObject *pOther)
{
    // Null equals only a reference that has no owner; an element whose value is 0 is not null.
    if (pOther == nullptr)
        return m_pOwner == nullptr;
    if (IsIntegerKind() && pOther->IsInteger())
    {
        int64_t a = 0, b = 0;
        return ReadInteger(a) && pOther->AsInteger(b) && a == b;
    }
    // Stricter than OperatorEqual: an integer element with 3 does not equal the number 3.0 here,
    // while the operator compares both as doubles and finds them equal.
    if (!IsIntegerKind() && !pOther->IsInteger())
    {
        double a = 0, b = 0;
        return ReadNumber(a) && pOther->AsNumber(b) && a == b;
    }
    return false;
}

void VNReferenceNumber::ResetForReuse(VNContext *pContext)
{
    VNObject *pOld = m_pOwner;
    m_pOwner = nullptr;
    m_pBuffer = nullptr;
    m_pAddress = nullptr;
    m_nOffset = 0;
    pContext->ReleaseObject(pOld);
    VNObject::ResetForReuse(pContext);
}

// The copy refers to the same element, so a write through either is seen by both. A reference
// without an owner gives null.
VNObject *VNReferenceNumber::Clone(VNContext *pContext)
{
    if (m_pOwner == nullptr)
        return nullptr;
    m_pOwner->AddRef();
    if (m_pBuffer != nullptr)
    {
        // The same byte offset, wherever the storage lies now.
        VNReferenceNumber *pCopy =
            static_cast<VNReferenceNumber *>(pContext->NewReferenceNumber(nullptr, m_nKind, m_pOwner));
        // The copy was built from a null address, which Set turns into the invalid offset, so the
        // real one has to be put in afterwards.
        if (pCopy != nullptr)
            pCopy->m_nOffset = m_nOffset;
        return pCopy;
    }
    return pContext->NewReferenceNumber(m_pAddress, m_nKind, m_pOwner);
}

// Gives a plain number cut off from the buffer, which later writes to the element do not change.
// The integer kinds all come out as 64-bit integers, whatever their width in memory.
VNObject *VNReferenceNumber::CloneDeep(VNContext *pContext)
{
    if (IsIntegerKind())
    {
        int64_t n = 0;
        return ReadInteger(n) ? pContext->NewInteger(n, VNInteger::kindInt64) : nullptr;
    }
    double r = 0;
    return ReadNumber(r) ? pContext->NewNumber(r) : nullptr;
}

VNObject *VNReferenceNumber::OperatorPlus(VNContext *pContext)
{
    return CloneDeep(pContext);
}

VNObject *VNReferenceNumber::OperatorNegate(VNContext *pContext)
{
    if (IsIntegerKind())
    {
        int64_t n = 0;
        // Subtracted as unsigned, where overflow is defined: the smallest 64-bit integer, which
        // has no positive counterpart, comes back as itself.
        return ReadInteger(n) ? pContext->NewInteger((int64_t)(0 - (uint64_t)n), VNInteger::kindInt64) : nullptr;
    }
    double r = 0;
    return ReadNumber(r) ? pContext->NewNumber(-r) : nullptr;
}

VNObject *VNReferenceNumber::OperatorBitNot(VNContext *pContext)
{
    int64_t n = 0;
    // A floating element is rounded to an integer first, so 2.5 is read as 2 and gives -3.
    return ReadInteger(n) ? pContext->NewInteger(~n, VNInteger::kindInt64) : nullptr;
}

// Shared by increment and decrement: reads the element, adds the delta and writes it back. The
// result is a new plain number and not this reference, so assigning to it does not reach the
// buffer.
VNObject *VNReferenceNumber::Step(VNContext *pContext, int nDelta)
{
    if (IsIntegerKind())
    {
        int64_t n = 0;
        if (!ReadInteger(n))
            return nullptr;
        // The delta is sign-extended before it becomes unsigned, so -1 subtracts 1 and an overflow
        // wraps.
        n = (int64_t)((uint64_t)n + (uint64_t)(int64_t)nDelta);
        WriteInteger(n);
        return pContext->NewInteger(n, VNInteger::kindInt64);
    }
    double r = 0;
    if (!ReadNumber(r))
        return nullptr;
    r += nDelta;
    WriteNumber(r);
    return pContext->NewNumber(r);
}

VNObject *VNReferenceNumber::OperatorIncrement(VNContext *pContext)
{
    return Step(pContext, 1);
}

VNObject *VNReferenceNumber::OperatorDecrement(VNContext *pContext)
{
    return Step(pContext, -1);
}

// Computes in 64-bit integers when both sides are integers or the operation demands it, otherwise
// in doubles. Null without an exception means that an operand was missing or could not be
// converted.
VNObject *VNReferenceNumber::Arithmetic(VNContext *pContext, VNObject *pOther, int32_t nOperation)
{
    if (pOther == nullptr || GetAddress() == nullptr)
        return nullptr;
    bool bIntegers = IsIntegerKind() && pOther->IsInteger();
    bool bIntegerOnly = nOperation >= opShiftLeft && nOperation <= opBitXor;
    // Remainder, shifts and bit operations always take this path, so a floating operand is rounded
    // first: a float32 of 7.5 modulo 4 is computed as 8 modulo 4 and gives 0.
    if (bIntegers || bIntegerOnly || nOperation == opMod)
    {
        int64_t a = 0, b = 0;
        if (!ReadInteger(a) || !pOther->AsInteger(b))
            return nullptr;
        if (nOperation >= opEqual)
        {
            // Two integers are compared exactly. As doubles, large neighbours such as 2^53 and
            // 2^53 + 1 would look equal.
            if (bIntegers)
                return pContext->NewBoolean(Compare(a, b, nOperation));
        }
        else
        {
            int64_t r = 0;
            switch (nOperation)
            {
            case opMul:
                // Multiplied as unsigned so that an overflow wraps; a signed overflow would be
                // undefined. The sum and the difference below do the same.
                r = (int64_t)((uint64_t)a * (uint64_t)b);
                break;
            case opDiv:
            case opMod:
                // Tested for integers only, where division by zero has no result. In the double
                // path below 1.0 / 0 gives infinity and raises nothing.
                if (b == 0)
                {
                    RaiseDivisionByZero(pContext);
                    return nullptr;
                }
                r = nOperation == opDiv ? VNArithmetic::Divide(a, b) : VNArithmetic::Remainder(a, b);
                break;
            case opAdd:
                r = (int64_t)((uint64_t)a + (uint64_t)b);
                break;
            case opSub:
                r = (int64_t)((uint64_t)a - (uint64_t)b);
                break;
            case opShiftLeft:
                r = VNArithmetic::ShiftLeft(a, b);
                break;
            case opShiftRightArithmetic:
                r = VNArithmetic::ShiftRightArithmetic(a, b);
                break;
            case opShiftRight:
                r = VNArithmetic::ShiftRight(a, b);
                break;
            case opBitAnd:
                r = a & b;
                break;
            case opBitOr:
                r = a | b;
                break;
            default:
                r = a ^ b;
                break;
            }
            return pContext->NewInteger(r, VNInteger::kindInt64);
        }
    }
    // Reached when at least one side is not an integer, so an integer element of 7 divided by 2.0
    // gives 3.5.
    double x = 0, y = 0;
    if (!ReadNumber(x) || !pOther->AsNumber(y))
        return nullptr;
    switch (nOperation)
    {
    case opMul:
        return pContext->NewNumber(x * y);
    case opDiv:
        return pContext->NewNumber(x / y);
    case opAdd:
        return pContext->NewNumber(x + y);
    case opSub:
        return pContext->NewNumber(x - y);
    default:
        // What remains here are the comparisons: remainder, shifts and bit operations have all
        // returned from the integer path.
        return pContext->NewBoolean(Compare(x, y, nOperation));
    }
}

VNObject *VNReferenceNumber::OperatorMul(VNContext *pContext, VNObject *pOther)
{
    return Arithmetic(pContext, pOther, opMul);
}

VNObject *VNReferenceNumber::OperatorDiv(VNContext *pContext, VNObject *pOther)
{
    return Arithmetic(pContext, pOther, opDiv);
}

VNObject *VNReferenceNumber::OperatorMod(VNContext *pContext, VNObject *pOther)
{
    return Arithmetic(pContext, pOther, opMod);
}

VNObject *VNReferenceNumber::OperatorAdd(VNContext *pContext, VNObject *pOther)
{
    return Arithmetic(pContext, pOther, opAdd);
}

VNObject *VNReferenceNumber::OperatorSub(VNContext *pContext, VNObject *pOther)
{
    return Arithmetic(pContext, pOther, opSub);
}

VNObject *VNReferenceNumber::OperatorShiftLeft(VNContext *pContext, VNObject *pOther)
{
    return Arithmetic(pContext, pOther, opShiftLeft);
}

VNObject *VNReferenceNumber::OperatorShiftRightArithmetic(VNContext *pContext, VNObject *pOther)
{
    return Arithmetic(pContext, pOther, opShiftRightArithmetic);
}

VNObject *VNReferenceNumber::OperatorShiftRight(VNContext *pContext, VNObject *pOther)
{
    return Arithmetic(pContext, pOther, opShiftRight);
}

VNObject *VNReferenceNumber::OperatorBitAnd(VNContext *pContext, VNObject *pOther)
{
    return Arithmetic(pContext, pOther, opBitAnd);
}

VNObject *VNReferenceNumber::OperatorBitOr(VNContext *pContext, VNObject *pOther)
{
    return Arithmetic(pContext, pOther, opBitOr);
}

VNObject *VNReferenceNumber::OperatorBitXor(VNContext *pContext, VNObject *pOther)
{
    return Arithmetic(pContext, pOther, opBitXor);
}

VNObject *VNReferenceNumber::OperatorEqual(VNContext *pContext, VNObject *pOther)
{
    // Compares values and not places: two references to different elements holding the same number
    // are equal.
    return Arithmetic(pContext, pOther, opEqual);
}

VNObject *VNReferenceNumber::OperatorNotEqual(VNContext *pContext, VNObject *pOther)
{
    return Arithmetic(pContext, pOther, opNotEqual);
}

VNObject *VNReferenceNumber::OperatorGreaterEqual(VNContext *pContext, VNObject *pOther)
{
    return Arithmetic(pContext, pOther, opGreaterEqual);
}

VNObject *VNReferenceNumber::OperatorGreaterThan(VNContext *pContext, VNObject *pOther)
{
    return Arithmetic(pContext, pOther, opGreaterThan);
}

VNObject *VNReferenceNumber::OperatorLessEqual(VNContext *pContext, VNObject *pOther)
{
    return Arithmetic(pContext, pOther, opLessEqual);
}

VNObject *VNReferenceNumber::OperatorLessThan(VNContext *pContext, VNObject *pOther)
{
    return Arithmetic(pContext, pOther, opLessThan);
}

// Assigning stores into the element and does not aim the reference elsewhere. This is the way in
// which SetElementAt and SetMember write numbers to memory.
VNObject *VNReferenceNumber::OperatorMove(VNContext *pContext, VNObject *pOther)
{
    // Also the case when the buffer was shortened after the reference was made, so a late write
    // raises and never lands outside the buffer.
    if (GetAddress() == nullptr)
    {
        pContext->ThrowException(L"ヌルポインタへの代入です", L"NullPointerException");
        return nullptr;
    }
    bool bWritten = false;
    if (IsIntegerKind())
    {
        // A Number in double form is rounded to the nearest 64-bit integer
        // before it is cut to the element's width, as an Integer variable
        // stores it: its AsInteger reading keeps only the low 32 bits, which
        // would change 1e10 stored into a 64-bit element.  Narrower elements
        // keep the same low bits either way.  The Number id is always a
        // VNNumber (the context's caches rely on it too): an integer store
        // pays no run-time cast.
        VNObject *pValue = pOther != nullptr ? pOther->Dereference() : nullptr;
        int64_t n = 0;
        if (pValue != nullptr && pValue->GetTypeId() == VNObject::typeNumber &&
            !static_cast<VNNumber *>(pValue)->IsIntegerForm())
            bWritten = WriteInteger(VNArithmetic::RoundToInteger(static_cast<VNNumber *>(pValue)->GetDouble()));
        else
            bWritten = pOther != nullptr && pOther->AsInteger(n) && WriteInteger(n);
    }
    else
    {
        double r = 0;
        bWritten = pOther != nullptr && pOther->AsNumber(r) && WriteNumber(r);
    }
    // The value is converted before anything is stored, so null or an object without a numeric
    // reading raises here and leaves the element as it was.
    if (!bWritten)
    {
        pContext->ThrowException(L"バッファへ書き込めないオブジェクトです");
        return nullptr;
    }
    return AddRef();
}

} // namespace Velnor
