/*
 * Implements the script array: an ordered store of object references with an index limit and an
 * optional element class, and the class objects that construct and convert such arrays. Stores by
 * index pass through SetElementAt, which applies the limit, casts to the element class and grows
 * the storage; the append methods and the two readers put elements into storage directly. The
 * array owns one reference per stored element, and a null slot is a legal element. Text output,
 * dumps and copies recurse into elements, so they use a nesting guard against arrays that contain
 * themselves. VNGenericArrayClass decides whether an existing array fits its element class, or
 * converts it element by element.
 */
#include "velnor/system/vn_array.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_stream.h"
#include "common/kovara/ksys_xml_document.h"
#include "velnor/vn_context.h"
#include "velnor/vn_persistence.h"
#include "velnor/vn_reference.h"

#include <algorithm>

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNArray, Velnor::VNObject)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNGenericArrayClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNArrayClass, Velnor::VNGenericArrayClass)

namespace Velnor {

namespace {

const wchar_t c_wszIndexOutOfRange[] = L"配列の指標が範囲を超えています";

} // namespace

// The storage starts empty. The limit bounds the indices used by GetElementAt and SetElementAt; it
// is no element count, and the append methods don't consult it.
VNArray::VNArray(VNClass *pClass, uint32_t nLimit, VNClass *pElementClass)
    : VNObject(pClass, typeArray), m_nLimit(nLimit), m_pElementClass(pElementClass)
{}

VNArray::~VNArray()
{
    for (uint32_t i = 0; i < m_arrayElements.GetLength(); i++)
        VNObject::Release(m_arrayElements[i]);
}

const wchar_t *VNArray::GetScriptClassName()
{
    return L"Array";
}

// Returns this object without adding a reference, so the caller gets nothing to release.
VNObject *VNArray::InstanceOf(VNClass *pClass)
{
    return pClass != nullptr && m_pClass != nullptr && m_pClass->IsDerivedFrom(pClass) ? this : nullptr;
}

// Matches only the text "Array"; the names of base classes or of a typed array's class are not
// compared.
VNObject *VNArray::InstanceOfName(const wchar_t *pwszName)
{
    return pwszName != nullptr && KSystem::KString::CompareText(pwszName, L"Array") == 0 ? this : nullptr;
}

bool VNArray::IsObject()
{
    return true;
}

// Builds a bracketed list with one position per element. A null element, or one whose ToString
// fails, leaves its position empty, so the strings a and b with a null between them give
// ["a",,"b"]. Once the nesting guard refuses, non-null elements appear as "..." and the recursion
// stops.
bool VNArray::ToString(KSystem::KString &strText)
{
    VNNestingGuard guard;
    strText = L"[";
    for (uint32_t i = 0; i < m_arrayElements.GetLength(); i++)
    {
        if (i > 0)
            strText.AppendChar(L',');
        VNObject *pElement = m_arrayElements[i];
        if (pElement == nullptr)
            continue;
        if (!guard.IsAllowed())
        {
            strText.AppendText(L"...");
            continue;
        }
        KSystem::KString strElement;
        if (!pElement->ToString(strElement))
            continue;
        // The type is tested behind any reference, so an element that refers to a string is quoted
        // and escaped like a string held directly.
        VNObject *pTarget = pElement->Dereference();
        if (pTarget != nullptr && pTarget->GetTypeId() == typeString)
        {
            KSystem::KString strEncoded;
            KSystem::KString::EncodeCLangString(strEncoded, strElement.GetTerminatedText());
            strText.AppendChar(L'"');
            strText.Append(strEncoded);
            strText.AppendChar(L'"');
        }
        else
            strText.Append(strElement);
    }
    strText.AppendChar(L']');
    return true;
}

// Writes one line per non-null element, then lets the element dump itself one tab deeper. Skipped
// nulls still count in the index: with a null at 1, the lines read [0] and [2].
void VNArray::WriteDump(KSystem::KFileInterface *pOutput, int32_t nDepth, const wchar_t *pwszIndent)
{
    if (pOutput == nullptr)
        return;
    VNNestingGuard guard;
    KSystem::KString strIndent(pwszIndent);
    strIndent.AppendChar(L'\t');
    for (uint32_t i = 0; i < m_arrayElements.GetLength(); i++)
    {
        VNObject *pElement = m_arrayElements[i];
        if (pElement == nullptr)
            continue;
        KSystem::KString strLine(L"\r\n");
        strLine.AppendText(pwszIndent);
        strLine.AppendChar(L'[');
        KSystem::KString strIndex;
        strIndex.SetInteger(i);
        strLine.Append(strIndex);
        strLine.AppendText(L"] ");
        strLine.AppendText(pElement->GetScriptClassName());
        strLine.AppendText(L" : ");
        pOutput->GetOutputStream()->WriteText(strLine, 1);
        if (guard.IsAllowed())
            pElement->WriteDump(pOutput, nDepth, strIndent.GetTerminatedText());
        else
            pOutput->GetOutputStream()->WriteText(L"...", -1, 1);
    }
}

void VNArray::ResetForReuse(VNContext *pContext)
{
    RemoveAll(pContext);
    m_arrayElements.RemoveAll();
    VNObject::ResetForReuse(pContext);
}

// Shared body of Clone and CloneDeep. The copy takes the same limit, element class and script
// class; bDeep only selects which clone method runs on the elements. Too deep a nesting raises an
// exception and returns null, which ends the recursion for an array that contains itself.
VNObject *VNArray::CopyWith(VNContext *pContext, bool bDeep)
{
    VNNestingGuard guard;
    if (!guard.IsAllowed())
    {
        pContext->ThrowException(g_wszNestingTooDeep);
        return nullptr;
    }
    VNArray *pCopy = static_cast<VNArray *>(pContext->NewArray(m_nLimit, m_pElementClass));
    if (pCopy == nullptr)
        return nullptr;
    pCopy->SetClass(m_pClass);
    for (uint32_t i = 0; i < m_arrayElements.GetLength(); i++)
    {
        VNObject *pElement = m_arrayElements[i];
        VNObject *pValue = nullptr;
        if (pElement != nullptr)
            pValue = bDeep ? pElement->CloneDeep(pContext) : pElement->Clone(pContext);
        // SetElementAt takes over pValue and returns an extra reference, which has to be released
        // here. Nulls are passed on too, so that the copy keeps its length even when the last
        // elements are null.
        pContext->ReleaseObject(pCopy->SetElementAt(pContext, i, pValue));
    }
    return pCopy;
}

VNObject *VNArray::Clone(VNContext *pContext)
{
    return CopyWith(pContext, false);
}

VNObject *VNArray::CloneDeep(VNContext *pContext)
{
    return CopyWith(pContext, true);
}

VNObject *VNArray::Duplicate(VNContext *pContext)
{
    return CloneDeep(pContext);
}

// Asks for capacity only; the element count stays as it is. A request above storageCap is cut to
// the cap, so true doesn't mean that room for nCount elements was reserved.
bool VNArray::ReserveElements(uint32_t nCount)
{
    return m_arrayElements.Reserve(std::min(nCount, (uint32_t)storageCap)) == 0;
}

// Makes indices below nCount usable. SetElementAt also calls it for an index already in storage,
// so it must never shorten the array.
bool VNArray::GrowTo(uint32_t nCount)
{
    return m_arrayElements.EnsureLength(nCount) != nullptr;
}

// Returns a reference the caller must release. A stored non-null element is returned as it is,
// whatever the limit. For an empty slot or an index past the end, a typed array creates and stores
// a default value, while an untyped one returns an element reference made from the array and the
// index and leaves the storage unchanged. With a limit of 3, reading index 3 from a shorter array
// raises the range exception.
VNObject *VNArray::GetElementAt(VNContext *pContext, uint32_t nIndex)
{
    if (nIndex < m_arrayElements.GetLength() && m_arrayElements[nIndex] != nullptr)
        return m_arrayElements[nIndex]->AddRef();
    // A typed read stores a default value at the index, so it is bounded by
    // the storage cap as well as by the limit.
    if (nIndex >= m_nLimit || (m_pElementClass != nullptr && nIndex >= storageCap))
    {
        VNObject *pPlace = pContext->NewReference(nullptr);
        pContext->ThrowException(c_wszIndexOutOfRange);
        return pPlace;
    }
    if (m_pElementClass != nullptr)
    {
        VNObject *pValue = m_pElementClass->NewDefaultValue(pContext);
        // When the storage can't grow, the caller still gets the default value, but the array
        // doesn't keep it.
        if (pValue == nullptr || !GrowTo(nIndex + 1))
            return pValue;
        // The slot keeps the reference from creation; the caller gets a second one.
        m_arrayElements[nIndex] = pValue;
        return pValue->AddRef();
    }
    // The reference object receives its own counted reference to the array, so the array outlives
    // a caller that drops it first.
    return new VNReferenceElement(AddRef(), nIndex, nullptr);
}

// Takes over the caller's reference to pValue on every path and returns a separate one, or null.
// An index at or above the limit stores nothing and raises nothing: the value simply comes back.
// An index within the limit but at or above storageCap raises the range exception instead.
VNObject *VNArray::SetElementAt(VNContext *pContext, uint32_t nIndex, VNObject *pValue)
{
    if (nIndex >= m_nLimit)
    {
        VNObject *pKept = pValue != nullptr ? pValue->AddRef() : nullptr;
        pContext->ReleaseObject(pValue);
        return pKept;
    }
    if (nIndex >= storageCap)
    {
        pContext->ReleaseObject(pValue);
        pContext->ThrowException(c_wszIndexOutOfRange);
        return nullptr;
    }
    VNObject *pStored = pValue;
    if (m_pElementClass != nullptr)
    {
        // The cast returns a reference of its own, so the original is released whether or not it
        // succeeds. After a failed cast the exception is raised and the method carries on with
        // null, which replaces the old element.
        pStored = m_pElementClass->CastValue(pContext, pValue, 0);
        pContext->ReleaseObject(pValue);
        if (pStored == nullptr)
            pContext->ThrowNamedException(m_pElementClass->GetName(), L" へ型変換できません");
    }
    // An index the storage cannot reach stores nothing.
    if (!GrowTo(nIndex + 1))
    {
        pContext->ReleaseObject(pStored);
        return nullptr;
    }
    // The new value is in its slot before the old one is released, because that release may run
    // code that reads this array.
    VNObject *pOld = m_arrayElements[nIndex];
    m_arrayElements[nIndex] = pStored;
    pContext->ReleaseObject(pOld);
    return pStored != nullptr ? pStored->AddRef() : nullptr;
}

uint32_t VNArray::GetElementCount()
{
    return m_arrayElements.GetLength();
}

uint32_t VNArray::GetElementLimit()
{
    return m_nLimit;
}

// Replaces the contents with deep clones and returns 0, also when the source is this array; a
// source that is no array returns 1 and changes nothing. The element class is taken over before
// the stores, so SetElementAt casts to the new class. This array keeps its own limit, and source
// elements at or beyond it are dropped.
int VNArray::CopyFrom(VNContext *pContext, VNObject *pSource)
{
    VNArray *pArray = KSystem::TypedCast<VNArray>(pSource);
    if (pArray == nullptr || pArray == this)
        return pArray == this ? 0 : 1;
    m_pElementClass = pArray->m_pElementClass;
    uint32_t nCount = pArray->m_arrayElements.GetLength();
    if (m_arrayElements.GetLength() > nCount)
        RemoveFrom(pContext, nCount);
    for (uint32_t i = 0; i < nCount; i++)
    {
        VNObject *pElement = pArray->m_arrayElements[i];
        VNObject *pCopy = pElement != nullptr ? pElement->CloneDeep(pContext) : nullptr;
        pContext->ReleaseObject(SetElementAt(pContext, i, pCopy));
    }
    return 0;
}

void VNArray::AppendInteger(VNContext *pContext, int64_t nValue)
{
    AppendValue(pContext->NewInteger(nValue, 7));
}

void VNArray::AppendNumber(VNContext *pContext, double rValue)
{
    AppendValue(pContext->NewNumber(rValue));
}

// Creates and adds the numbers in batches of up to 256, so 600 values go in as 256, 256 and 88.
// Returns how many were stored: if the second batch fails, its objects are released and the result
// is 256.
uint32_t VNArray::AppendNumbers(VNContext *pContext, const double *pValues, uint32_t nCount)
{
    VNObject *apMade[256];
    uint32_t nDone = 0;
    while (nDone < nCount)
    {
        const uint32_t nPart = std::min(nCount - nDone, (uint32_t)(sizeof(apMade) / sizeof(apMade[0])));
        for (uint32_t i = 0; i < nPart; i++)
            apMade[i] = pContext->NewNumber(pValues[nDone + i]);
        if (m_arrayElements.AddArray(apMade, nPart) < 0)
        {
            for (uint32_t i = 0; i < nPart; i++)
                VNObject::Release(apMade[i]);
            break;
        }
        nDone += nPart;
    }
    return nDone;
}

void VNArray::AppendString(VNContext *pContext, const wchar_t *pwszText)
{
    AppendValue(pContext->NewString(pwszText));
}

// Takes over the reference to pValue and releases it if the storage refuses it. Neither the limit
// nor the element class is checked here.
void VNArray::AppendValue(VNObject *pValue)
{
    if (m_arrayElements.Add(pValue) < 0)
        VNObject::Release(pValue);
}

// Removes from the end down to nIndex: with 5 elements and nIndex 2, the elements 4, 3 and 2 go in
// that order. The length is read anew on each pass because a release may have changed it.
void VNArray::RemoveFrom(VNContext *pContext, uint32_t nIndex)
{
    // The elements leave the storage before they are released: a release
    // may run code that looks at this array.
    while (m_arrayElements.GetLength() > nIndex)
    {
        uint32_t nLast = m_arrayElements.GetLength() - 1;
        VNObject *pElement = m_arrayElements[nLast];
        // Cutting the count keeps the buffer: no move for the last element.
        m_arrayElements.Resize(nLast);
        pContext->ReleaseObject(pElement);
    }
}

// Affects later accesses only; elements already stored are neither cut off nor cast to the new
// class.
void VNArray::SetLimit(uint32_t nLimit, VNClass *pElementClass)
{
    m_nLimit = nLimit;
    m_pElementClass = pElementClass;
}

// Persistence -----------------------------------------------------------------------

// Stream body: the element class's name (count 0 without one), the limit, the
// element count and one object record per element.
int VNArray::WriteToStream(VNContext *pContext, KSystem::KFileInterface *pFile)
{
    KSystem::KString strClass;
    if (m_pElementClass != nullptr)
        strClass = m_pElementClass->GetQualifiedName();
    uint32_t nCount = m_arrayElements.GetLength();
    if (!VNRecordIO::WriteText(pFile, strClass) || !VNRecordIO::WriteInt32(pFile, (int32_t)m_nLimit) ||
        !VNRecordIO::WriteInt32(pFile, (int32_t)nCount))
        return 1;
    // The first failing element ends the body: the record is discarded
    // anyway, and going on would repeat the failure once per element on
    // every level of a value that holds itself.
    for (uint32_t i = 0; i < nCount; i++)
    {
        if (WriteObjectRecord(m_arrayElements[i], pContext, pFile) != 0)
            return 1;
    }
    return 0;
}

// Reads the body in the order WriteToStream wrote it, after dropping the current elements. A
// return of 1 can leave the array partly filled, since elements read before the failure stay in
// it.
int VNArray::ReadFromStream(VNContext *pContext, KSystem::KFileInterface *pFile)
{
    RemoveAll(pContext);
    KSystem::KString strClass;
    if (!VNRecordIO::ReadText(pFile, strClass))
        return 1;
    m_pElementClass = strClass.GetLength() != 0 ? pContext->FindClass(strClass.GetBuffer()) : nullptr;
    int32_t nLimit, nCount;
    if (!VNRecordIO::ReadInt32(pFile, nLimit) || !VNRecordIO::ReadInt32(pFile, nCount))
        return 1;
    // Undoes the cast made when writing: a limit of 4294967295 is written as -1 and comes back
    // unchanged.
    m_nLimit = (uint32_t)nLimit;
    // Every element record has at least 5 bytes: a count the bytes left
    // cannot hold is refused before anything is allocated.
    uint64_t nLeft = VNRecordIO::BytesLeft(pFile);
    // With 20 bytes left, a count of 4 passes and 5 is refused, as it needs 25. A negative count
    // turns into at least 2147483648 when taken as unsigned, and the 64-bit product can't wrap
    // around to a small number.
    if ((uint32_t)nCount > storageCap || (uint64_t)(uint32_t)nCount * 5 > nLeft)
    {
        VNRecordIO::MarkCorrupt();
        return 1;
    }
    if (!GrowTo((uint32_t)nCount))
        return 1;
    for (uint32_t i = 0; i < (uint32_t)nCount; i++)
    {
        // Checked again for each element because earlier records may have used more than their
        // minimum of 5 bytes.
        if (VNRecordIO::BytesLeft(pFile) < 5)
            return 1;
        m_arrayElements[i] = ReadObjectRecord(pContext, pFile);
    }
    return 0;
}

// Writes the limit as an attribute, the element class as a "prototype" child only if there is one,
// and the elements under an "elements" child along with their count.
int VNArray::WriteToXML(VNContext *pContext, KSystem::KXMLDocument *pElement)
{
    pElement->SetAttrInteger(L"limit", m_nLimit);
    if (m_pElementClass != nullptr)
    {
        KSystem::KXMLDocument *pPrototype = pElement->CreateNode();
        if (pPrototype == nullptr)
            return 1;
        pPrototype->SetTag(L"prototype");
        pPrototype->SetAttribute(L"class", m_pElementClass->GetQualifiedName().GetBuffer());
        if (pElement->AddChildNode(pPrototype) < 0)
            return 1;
    }
    KSystem::KXMLDocument *pElements = pElement->CreateNode();
    if (pElements == nullptr)
        return 1;
    pElements->SetTag(L"elements");
    pElements->SetAttrInteger(L"length", m_arrayElements.GetLength());
    if (pElement->AddChildNode(pElements) < 0)
        return 1;
    for (uint32_t i = 0; i < m_arrayElements.GetLength(); i++)
    {
        if (AppendObjectElement(pContext, m_arrayElements[i], pElements) != 0)
            return 1;
    }
    return 0;
}

// Rebuilds the array from the layout of WriteToXML. A missing "elements" child is accepted and
// leaves an empty array, and a missing "limit" reads as 0.
int VNArray::ReadFromXML(VNContext *pContext, KSystem::KXMLDocument *pElement)
{
    RemoveAll(pContext);
    m_nLimit = (uint32_t)pElement->GetAttrInteger(L"limit", 0);
    KSystem::KXMLDocument *pPrototype = pElement->GetChild(L"prototype");
    m_pElementClass = nullptr;
    if (pPrototype != nullptr)
    {
        KSystem::KString strClass = pPrototype->GetAttrString(L"class");
        if (strClass.GetLength() != 0)
            m_pElementClass = pContext->FindClass(strClass.GetBuffer());
    }
    KSystem::KXMLDocument *pElements = pElement->GetChild(L"elements");
    if (pElements == nullptr)
        return 0;
    // The length is bounded by the element children present and the cap.
    int64_t nLength = pElements->GetAttrInteger(L"length", 0);
    uint32_t nChildren = 0;
    for (uint32_t i = 0; i < pElements->GetChildCount(); i++)
    {
        KSystem::KXMLDocument *pChild = pElements->GetChildAt(i);
        if (pChild != nullptr && pChild->GetNodeType() == KSystem::KXMLDocument::nodeElement)
            nChildren++;
    }
    if (nLength < 0)
        nLength = 0;
    // A length of 10 with 3 element children becomes 3; a length of 2 with 3 children reads just
    // the first two.
    if (nLength > nChildren)
        nLength = nChildren;
    if (nLength > storageCap)
        nLength = storageCap;
    if (!GrowTo((uint32_t)nLength))
        return 1;
    uint32_t k = 0;
    // i walks all child nodes while k counts only elements, so text or other nodes between them
    // leave no gaps in the array.
    for (uint32_t i = 0; i < pElements->GetChildCount() && k < (uint32_t)nLength; i++)
    {
        KSystem::KXMLDocument *pChild = pElements->GetChildAt(i);
        if (pChild == nullptr || pChild->GetNodeType() != KSystem::KXMLDocument::nodeElement)
            continue;
        m_arrayElements[k++] = ReadObjectElement(pContext, pChild);
    }
    return 0;
}

// Typed array classes --------------------------------------------------------------

VNGenericArrayClass::VNGenericArrayClass(VNClass *pMetaclass, const wchar_t *pwszName, VNClass *pElementClass)
    : VNClass(pMetaclass, pwszName, 0), m_pElementClass(pElementClass)
{
    if (m_pElementClass != nullptr)
        m_pElementClass->AddRef();
}

VNGenericArrayClass::~VNGenericArrayClass()
{
    VNObject::Release(m_pElementClass);
}

// Clears the member before the release, so that code run by the release no longer finds the
// element class here and the destructor can't release it a second time.
void VNGenericArrayClass::ReleaseDefinition()
{
    VNClass *pElement = m_pElementClass;
    m_pElementClass = nullptr;
    VNObject::Release(pElement);
    VNClass::ReleaseDefinition();
}

VNObject *VNGenericArrayClass::Construct(VNContext *pContext, VNObject *)
{
    return pContext->NewArray(VNArray::noLimit, m_pElementClass);
}

// Accepts null, and any array when this class has no element class. Otherwise the array's element
// class must be the same or derived from it; an untyped array is refused even if its current
// elements would all fit.
bool VNGenericArrayClass::AcceptsValue(VNObject *pValue, int)
{
    VNObject *pTarget = pValue != nullptr ? pValue->Dereference() : nullptr;
    if (pTarget == nullptr)
        return true;
    VNArray *pArray = KSystem::TypedCast<VNArray>(pTarget);
    if (pArray == nullptr)
        return false;
    VNClass *pElement = pArray->GetElementClass();
    if (m_pElementClass == nullptr || pElement == m_pElementClass)
        return true;
    return pElement != nullptr && pElement->IsDerivedFrom(m_pElementClass);
}

// Returns a new reference without consuming pValue. Null becomes a null pointer object of this
// class, and an array that fits by the rule of AcceptsValue is returned itself, not copied. Only
// mode 1 converts another array, by building a new one; a single element that can't be cast
// discards the whole result and returns null.
VNObject *VNGenericArrayClass::CastValue(VNContext *pContext, VNObject *pValue, int nMode)
{
    VNObject *pTarget = pValue != nullptr ? pValue->Dereference() : nullptr;
    if (pTarget == nullptr)
        return pContext->NewPointer(nullptr, this);
    VNArray *pArray = KSystem::TypedCast<VNArray>(pTarget);
    if (pArray == nullptr)
        return nullptr;
    VNClass *pElement = pArray->GetElementClass();
    if (m_pElementClass == nullptr || pElement == m_pElementClass ||
        (pElement != nullptr && pElement->IsDerivedFrom(m_pElementClass)))
        return pArray->AddRef();
    if (nMode != 1)
        return nullptr;
    VNObject *pResult = pContext->NewArray(VNArray::noLimit, m_pElementClass);
    for (uint32_t i = 0; pResult != nullptr && i < pArray->GetElementCount(); i++)
    {
        // m_pElementClass can't be null here, as that case has already returned the array itself.
        // Mode 1 is passed on, so nested arrays are converted as well.
        VNObject *pCast = m_pElementClass->CastValue(pContext, pArray->GetElements()[i], 1);
        bool bFailed = pCast == nullptr;
        if (!bFailed)
        {
            // Read after the cast and before the store, so only an exception raised by the store
            // is cleared; one that was already pending stays for the caller.
            bool bPending = pContext->HasException();
            pContext->ReleaseObject(pResult->SetElementAt(pContext, i, pCast));
            // A conversion drops what its own stores raised.
            if (!bPending && pContext->HasException())
            {
                pContext->ClearException();
                bFailed = true;
            }
        }
        if (bFailed)
        {
            pContext->ReleaseObject(pResult);
            pResult = nullptr;
        }
    }
    return pResult;
}

// The null element class makes this the untyped array class: it accepts any array, casts an array
// to itself and constructs arrays without an element class.
VNArrayClass::VNArrayClass(VNClass *pMetaclass) : VNGenericArrayClass(pMetaclass, L"Array", nullptr) {}

VNArrayClass::~VNArrayClass() {}

} // namespace Velnor
