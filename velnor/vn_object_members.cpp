// The constants, fields and member and element accessors that library
// classes and their natives use on any script object.
#include "velnor/vn_object.h"

#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_context.h"
#include "velnor/vn_native_object.h"

namespace Velnor {

namespace {

// An exception the operation raised is consumed: 1, else 0.
int ConsumeException(VNContext *pContext)
{
    // An exception that is pending at this point counts as a failure, whichever step raised it.
    // Clearing it leaves the caller with only the 0 or 1 status.
    if (!pContext->HasException())
        return 0;
    pContext->ClearException();
    return 1;
}

// Defines the member with the value (consumed) and gives the defined value
// the attribute word.
int DefineWith(VNObject *pObject, VNContext *pContext, const wchar_t *pwszName, VNObject *pValue, uint32_t nAttributes)
{
    if (pValue == nullptr)
    {
        // The value could not be made: nothing was defined.
        ConsumeException(pContext);
        return 1;
    }
    // DefineMember hands back a counted member. The attributes are set on that object, not on
    // pValue, and the count is then given back.
    VNObject *pMember = pObject->DefineMember(pContext, pwszName, pValue);
    if (pMember != nullptr)
    {
        pMember->SetAttributes(nAttributes);
        pContext->ReleaseObject(pMember);
    }
    return ConsumeException(pContext);
}

// The result of a store is released; 0, or 1 when it raised.
int FinishStore(VNContext *pContext, VNObject *pResult)
{
    // The release comes before the check, so an exception raised while releasing is also reported
    // and cleared.
    pContext->ReleaseObject(pResult);
    return ConsumeException(pContext);
}

// Accepts null, and the result has no count of its own: it may be used only while pValue is held.
VNObject *DereferencedOf(VNObject *pValue)
{
    return pValue != nullptr ? pValue->Dereference() : nullptr;
}

// A member or element that was read (its count given back here) converted
// when it dereferences to a value; true when that conversion succeeded.
template <class Convert> bool Converted(VNContext *pContext, VNObject *pRead, Convert convert)
{
    // The holder gives the count back when the function returns, after convert has run. Releasing
    // earlier could free the target during the conversion.
    VNObjectHolder held(pRead, pContext);
    VNObject *pTarget = DereferencedOf(pRead);
    // For a missing or null value convert is not called, so the default that the caller put into
    // its result variable stays.
    return pTarget != nullptr && convert(pTarget);
}

void CopyDefault(KSystem::KString &strOutput, const wchar_t *pwszDefault)
{
    // A null default empties the output, so text left from an earlier use of the string cannot
    // pass for a result.
    if (pwszDefault != nullptr)
        strOutput = pwszDefault;
    else
        strOutput.FreeString();
}

// The readers pass the conversion as the bFailed argument, so it runs even when the caller gives
// no flag to fill.
void SetFailed(bool *pbFailed, bool bFailed)
{
    if (pbFailed != nullptr)
        *pbFailed = bFailed;
}

// A new ArrayBuffer covering the outside memory, or null.
VNArrayBuffer *NewOutsideBuffer(VNContext *pContext, void *pAddress, uint32_t nBytes)
{
    VNArrayBuffer *pBuffer = new VNArrayBuffer(pContext->GetClassAt(VNContext::classArrayBuffer));
    // A null address forces the length to 0: null with nBytes 16 gives an empty buffer, not one
    // claiming 16 bytes.
    if (pBuffer != nullptr)
        pBuffer->AttachMemory(pAddress, pAddress != nullptr ? nBytes : 0);
    return pBuffer;
}

} // namespace

// Constants and fields -------------------------------------------------------------

int VNObject::DefineIntegerConstant(VNContext *pContext, const wchar_t *pwszName, int64_t nValue, uint32_t nAttributes)
{
    return DefineWith(this, pContext, pwszName, pContext->NewInteger(nValue, 7), nAttributes);
}

int VNObject::DefineNumberConstant(VNContext *pContext, const wchar_t *pwszName, uint32_t nAttributes, double rValue)
{
    return DefineWith(this, pContext, pwszName, pContext->NewNumber(rValue), nAttributes);
}

int VNObject::DefineStringConstant(VNContext *pContext, const wchar_t *pwszName, const wchar_t *pwszText,
                                   uint32_t nAttributes)
{
    // The constant is a pointer to the string, not the string itself as in SetStringMember. If
    // either object cannot be made, DefineWith gets null and returns 1.
    VNObject *pText = pContext->NewString(pwszText);
    VNObject *pPointer =
        pText != nullptr ? pContext->NewPointer(pText, pContext->GetClassAt(VNContext::classString)) : nullptr;
    return DefineWith(this, pContext, pwszName, pPointer, nAttributes);
}

// Readers ---------------------------------------------------------------------------

int64_t VNObject::GetIntegerMember(VNContext *pContext, const wchar_t *pwszName, int64_t nDefault)
{
    // The scope is opened first so that it covers the lookup, the conversion and the release. The
    // other readers keep the same order.
    VNContext::QuietScope quiet(pContext);
    int64_t nResult = nDefault;
    Converted(pContext, GetMember(pContext, pwszName), [&](VNObject *p) { return p->AsInteger(nResult); });
    return nResult;
}

double VNObject::GetNumberMember(VNContext *pContext, const wchar_t *pwszName, bool *pbFailed, double rDefault)
{
    VNContext::QuietScope quiet(pContext);
    double rResult = rDefault;
    SetFailed(pbFailed,
              !Converted(pContext, GetMember(pContext, pwszName), [&](VNObject *p) { return p->AsNumber(rResult); }));
    return rResult;
}

KSystem::KString &VNObject::GetStringMember(KSystem::KString &strOutput, VNContext *pContext, const wchar_t *pwszName,
                                            const wchar_t *pwszDefault)
{
    // The default goes in before the read, so it is what remains when the member is missing or
    // null. The returned reference is strOutput itself.
    CopyDefault(strOutput, pwszDefault);
    VNContext::QuietScope quiet(pContext);
    Converted(pContext, GetMember(pContext, pwszName), [&](VNObject *p) { return p->ToString(strOutput); });
    return strOutput;
}

int64_t VNObject::GetIntegerElement(VNContext *pContext, uint32_t nIndex, int64_t nDefault, bool *pbFailed)
{
    VNContext::QuietScope quiet(pContext);
    int64_t nResult = nDefault;
    // The flag is written on success as well as on failure, so the caller does not have to
    // initialise it.
    SetFailed(pbFailed,
              !Converted(pContext, GetElementAt(pContext, nIndex), [&](VNObject *p) { return p->AsInteger(nResult); }));
    return nResult;
}

double VNObject::GetNumberElement(VNContext *pContext, uint32_t nIndex, double rDefault, bool *pbFailed)
{
    VNContext::QuietScope quiet(pContext);
    double rResult = rDefault;
    SetFailed(pbFailed,
              !Converted(pContext, GetElementAt(pContext, nIndex), [&](VNObject *p) { return p->AsNumber(rResult); }));
    return rResult;
}

KSystem::KString &VNObject::GetStringElement(KSystem::KString &strOutput, VNContext *pContext, uint32_t nIndex,
                                             const wchar_t *pwszDefault, bool *pbFailed)
{
    CopyDefault(strOutput, pwszDefault);
    VNContext::QuietScope quiet(pContext);
    // A missing or null element sets the flag and leaves the default text in strOutput.
    SetFailed(pbFailed, !Converted(pContext, GetElementAt(pContext, nIndex),
                                   [&](VNObject *p) { return p->ToString(strOutput); }));
    return strOutput;
}

void *VNObject::GetTypedPointerMember(VNContext *pContext, const wchar_t *pwszName, uint32_t nMinimumBytes)
{
    VNContext::QuietScope quiet(pContext);
    VNObject *pMember = GetMember(pContext, pwszName);
    // A missing member, or one that is not a typed array pointer, gives null here and a null
    // address as the result.
    VNTypedArrayPointer *pPointer = KSystem::TypedCast<VNTypedArrayPointer>(DereferencedOf(pMember));
    void *pAddress = pPointer != nullptr ? pPointer->GetBoundedAddress(nMinimumBytes) : nullptr;
    // The member is released only after the address was read from it. The returned address holds
    // no count, so something else must keep the memory alive while it is used.
    pContext->ReleaseObject(pMember);
    return pAddress;
}

// Writers ---------------------------------------------------------------------------

int VNObject::SetIntegerMember(VNContext *pContext, const wchar_t *pwszName, int64_t nValue)
{
    // The new value is handed over to SetMember, and FinishStore releases only what the store
    // returns. The other simple setters work the same way and return 0 for success or 1 when
    // something was raised.
    return FinishStore(pContext, SetMember(pContext, pwszName, pContext->NewInteger(nValue, 7)));
}

int VNObject::SetNumberMember(VNContext *pContext, const wchar_t *pwszName, double rValue)
{
    return FinishStore(pContext, SetMember(pContext, pwszName, pContext->NewNumber(rValue)));
}

int VNObject::SetStringMember(VNContext *pContext, const wchar_t *pwszName, const wchar_t *pwszText)
{
    return FinishStore(pContext, SetMember(pContext, pwszName, pContext->NewString(pwszText)));
}

int VNObject::SetIntegerElement(VNContext *pContext, uint32_t nIndex, int64_t nValue)
{
    return FinishStore(pContext, SetElementAt(pContext, nIndex, pContext->NewInteger(nValue, 7)));
}

int VNObject::SetNumberElement(VNContext *pContext, uint32_t nIndex, double rValue)
{
    return FinishStore(pContext, SetElementAt(pContext, nIndex, pContext->NewNumber(rValue)));
}

int VNObject::SetStringElement(VNContext *pContext, uint32_t nIndex, const wchar_t *pwszText)
{
    return FinishStore(pContext, SetElementAt(pContext, nIndex, pContext->NewString(pwszText)));
}

int VNObject::SetStructuredPointerMember(VNContext *pContext, const wchar_t *pwszName, void *pAddress, uint32_t nBytes,
                                         VNStructuredPointerClass *pClass)
{
    // The memory is wrapped in two layers, a buffer over the address and then a pointer of class
    // pClass over that buffer. Only the pointer is stored as the member.
    VNArrayBuffer *pBuffer = NewOutsideBuffer(pContext, pAddress, nBytes);
    VNObject *pPointer = pBuffer != nullptr ? pContext->NewStructuredPointer(pClass, pBuffer, 0, -1) : nullptr;
    // With either layer missing there is nothing to store. The result is 1 even if no exception
    // was raised, and the member is left as it was.
    if (pPointer == nullptr)
    {
        ConsumeException(pContext);
        return 1;
    }
    return FinishStore(pContext, SetMember(pContext, pwszName, pPointer));
}

KSystem::KObject *VNObject::GetMaterialObject(VNContext *pContext)
{
    VNContext::QuietScope quiet(pContext);
    VNObject *pMember = GetMember(pContext, L"pMaterial");
    // The native object is taken out while the member is still held; the release below gives back
    // only the count from GetMember.
    KSystem::KObject *pObject = VNNativeObject::GetNativeObject(pMember);
    pContext->ReleaseObject(pMember);
    return pObject;
}

int VNObject::SetMaterialObject(VNContext *pContext, KSystem::KObject *pObject, VNClass *pClass)
{
    // Wraps the object under the same member name that GetMaterialObject reads, so the two names
    // must change together.
    VNNativeObject *pNative = new VNNativeObject(pObject, pClass);
    if (pNative == nullptr)
        return 1;
    return FinishStore(pContext, SetMember(pContext, L"pMaterial", pNative));
}

int VNObject::SetIndexedListMember(VNContext *pContext, void *pAddress, uint32_t nBytes)
{
    enum : int32_t
    {
        kindUint32 = 4,
    };
    // nBytes counts bytes, not indices: six 32-bit indices need 24.
    VNArrayBuffer *pBuffer = NewOutsideBuffer(pContext, pAddress, nBytes);
    VNObject *pPointer = pBuffer != nullptr ? pContext->NewTypedArrayPointer(pBuffer, kindUint32, 0, -1) : nullptr;
    if (pPointer == nullptr)
    {
        ConsumeException(pContext);
        return 1;
    }
    return FinishStore(pContext, SetMember(pContext, L"pIndexedList", pPointer));
}

void VNObject::RemoveAllMembers(VNContext *pContext)
{
    // Goes from the last entry to the first, so a removal does not move the entries still to be
    // visited: three entries give the indexes 2, 1, 0. The test happens before the decrement, so
    // an empty object ends the loop at once although nIndex is unsigned.
    for (uint32_t nIndex = GetElementCount(); nIndex-- > 0;)
    {
        const wchar_t *pwszName = GetElementNameAt(nIndex);
        // An element without a name cannot be removed by name and is left in place.
        if (pwszName == nullptr)
            continue;
        // The name lives in the entry that the removal frees.
        KSystem::KString strName(pwszName);
        pContext->ReleaseObject(RemoveMember(pContext, strName.GetTerminatedText()));
        // A removal that raises ends the loop: its exception is cleared, the entries at lower
        // indexes stay, and the caller is not told because there is no result.
        if (ConsumeException(pContext) != 0)
            return;
    }
}

} // namespace Velnor
