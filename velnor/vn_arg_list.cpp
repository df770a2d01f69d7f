// The argument list of natives, the formatter over script values and the
// context's element and member accessors.
#include "velnor/vn_context.h"

#include "common/kovara/ksys_string_parser.h"
#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_native_object.h"

namespace Velnor {

namespace {

// Stands in for an argument without a text in formatted output only; the indexed getters use their
// caller's default instead.
const wchar_t g_wszNullText[] = L"(null)";

// The argument's dereferenced value, or null.
VNObject *DereferencedOf(VNObject *pValue)
{
    return pValue != nullptr ? pValue->Dereference() : nullptr;
}

// The value is asked directly, without DereferencedOf. After false, nValue must not be used, which
// is why the callers reset it or choose their default.
bool IntegerOf(VNObject *pValue, int64_t &nValue)
{
    return pValue != nullptr && pValue->AsInteger(nValue);
}

bool NumberOf(VNObject *pValue, double &rValue)
{
    return pValue != nullptr && pValue->AsNumber(rValue);
}

// A null default means an empty text, so the output never keeps what it held before the call.
void CopyDefault(KSystem::KString &strOutput, const wchar_t *pwszDefault)
{
    if (pwszDefault != nullptr)
        strOutput = pwszDefault;
    else
        strOutput.FreeString();
}

// The text of a value that dereferences to one, into the output; false
// (the output untouched) otherwise.
bool TextOf(VNObject *pValue, KSystem::KString &strOutput)
{
    // The dereferenced value is only a test: a reference to nothing counts as having no text,
    // which lets the caller's default apply. The conversion itself is asked of the value as
    // passed.
    if (DereferencedOf(pValue) == nullptr)
        return false;
    // Converting into a local string keeps the promise that the output is untouched when ToString
    // fails.
    KSystem::KString strText;
    if (!pValue->ToString(strText))
        return false;
    strOutput = strText;
    return true;
}

VNTypedArrayPointer *TypedPointerOf(VNObject *pValue)
{
    return KSystem::TypedCast<VNTypedArrayPointer>(DereferencedOf(pValue));
}

} // namespace

// The supplier of the formatter -------------------------------------------------

int64_t VNContext::KArgList::GetInteger()
{
    // Once the list is used up the result is 0 and the cursor stays where it is.
    if (m_nCursor >= m_nCount)
        return 0;
    int64_t nValue = 0;
    // The cursor moves on even when the conversion fails, so one bad argument does not shift the
    // rest: if the first of two values is no integer and the second is 5, the calls give 0 and
    // then 5.
    if (!IntegerOf(GetAt(m_nCursor++), nValue))
        nValue = 0;
    return nValue;
}

double VNContext::KArgList::GetReal()
{
    if (m_nCursor >= m_nCount)
        return 0.0;
    double rValue = 0.0;
    if (!NumberOf(GetAt(m_nCursor++), rValue))
        rValue = 0.0;
    return rValue;
}

wchar_t VNContext::KArgList::GetChar()
{
    // Takes one argument, as GetInteger does, and keeps only the bits that fit a wchar_t: with 16
    // bits, 0x10041 becomes 0x41.
    return (wchar_t)GetInteger();
}

const wchar_t *VNContext::KArgList::GetString(KSystem::KString &strScratch)
{
    // There is no test against the count here: the cursor advances on every call, and GetAt
    // decides what an index past the end yields.
    VNObject *pValue = GetAt(m_nCursor++);
    if (pValue == nullptr || !pValue->ToString(strScratch))
        return g_wszNullText;
    // The pointer may lead into strScratch, so it holds only while the caller keeps that string
    // alive and unchanged. An empty text gives "", not the null text.
    const wchar_t *pwszText = strScratch.GetTerminatedText();
    return pwszText != nullptr ? pwszText : L"";
}

// Getters -----------------------------------------------------------------------

int32_t VNContext::KArgList::GetIntegerAt(uint32_t nIndex, int32_t nDefault) const
{
    int64_t nValue = 0;
    // Keeps the low 32 bits without a range check: 0x100000005 gives 5 and 0xFFFFFFFF gives -1.
    // The default is for values that do not convert, not for those too large; GetInt64At returns
    // the full value.
    return IntegerOf(GetAt(nIndex), nValue) ? (int32_t)(uint32_t)(uint64_t)nValue : nDefault;
}

int64_t VNContext::KArgList::GetInt64At(uint32_t nIndex, int64_t nDefault) const
{
    int64_t nValue = 0;
    return IntegerOf(GetAt(nIndex), nValue) ? nValue : nDefault;
}

bool VNContext::KArgList::GetBooleanAt(uint32_t nIndex, bool bDefault) const
{
    VNObject *pValue = GetAt(nIndex);
    // The default applies only when there is no value at all; any value present decides for itself
    // through AsBoolean.
    return pValue != nullptr ? pValue->AsBoolean() : bDefault;
}

double VNContext::KArgList::GetNumberAt(uint32_t nIndex, double rDefault) const
{
    double rValue = 0.0;
    return NumberOf(GetAt(nIndex), rValue) ? rValue : rDefault;
}

KSystem::KString &VNContext::KArgList::GetStringAt(KSystem::KString &strOutput, uint32_t nIndex,
                                                   const wchar_t *pwszDefault) const
{
    // TextOf leaves the output alone on failure, so the default is put in afterwards. The output
    // is also returned, which allows the call to be used inside an expression.
    if (!TextOf(GetAt(nIndex), strOutput))
        CopyDefault(strOutput, pwszDefault);
    return strOutput;
}

// The result is borrowed: natives such as find use it without releasing it.
VNObject *VNContext::KArgList::GetObjectAt(uint32_t nIndex) const
{
    return DereferencedOf(GetAt(nIndex));
}

KSystem::KObject *VNContext::KArgList::GetNativeObjectAt(uint32_t nIndex) const
{
    return VNNativeObject::GetNativeObject(GetAt(nIndex));
}

void *VNContext::KArgList::GetTypedArrayAt(uint32_t nIndex, uint32_t *pnBytes) const
{
    VNTypedArrayPointer *pPointer = TypedPointerOf(GetAt(nIndex));
    // The size is in bytes, not elements, and is what the buffer still covers: a window of 16
    // bytes at offset 8 over a buffer now 20 bytes long reports 12. An argument that is no typed
    // pointer gives 0 and a null address.
    if (pnBytes != nullptr)
        *pnBytes = pPointer != nullptr ? pPointer->GetLength() : 0;
    return pPointer != nullptr ? pPointer->GetAddress() : nullptr;
}

void *VNContext::KArgList::GetTypedPointerAt(uint32_t nIndex, uint32_t nMinimumBytes) const
{
    VNTypedArrayPointer *pPointer = TypedPointerOf(GetAt(nIndex));
    // Null means either that the argument is no typed pointer or that its window is shorter than
    // nMinimumBytes; callers cannot tell the two apart.
    return pPointer != nullptr ? pPointer->GetBoundedAddress(nMinimumBytes) : nullptr;
}

// Formatting --------------------------------------------------------------------

void VNContext::FormatString(KSystem::KString &strOutput, const wchar_t *pwszFormat, VNObject **ppValues,
                             uint32_t nCount)
{
    KSystem::KStringParser parser;
    parser.AttachString(pwszFormat != nullptr ? pwszFormat : L"", -1);
    // The list acts as the formatter's supplier: each value drawn moves its cursor, so every
    // format needs a list of its own.
    KArgList arguments(ppValues, nCount);
    parser.FormatString(strOutput, arguments);
}

// Element and member accessors ------------------------------------------------------

namespace {

void SetFailed(bool *pbFailed, bool bFailed)
{
    if (pbFailed != nullptr)
        *pbFailed = bFailed;
}

// The element or member read (its count given back here), converted when it
// dereferences to a value; true when that conversion succeeded.
template <class Convert> bool Converted(VNContext *pContext, VNObject *pRead, Convert convert)
{
    // The holder must outlive the conversion, since the dereferenced target may be kept alive only
    // by the value that was read.
    VNObjectHolder held(pRead, pContext);
    VNObject *pTarget = DereferencedOf(pRead);
    return pTarget != nullptr && convert(pTarget);
}

} // namespace

int64_t VNContext::GetIntegerElement(VNObject *pValue, uint32_t nIndex, int64_t nDefault, bool *pbFailed)
{
    // Tested before the lambda and the read, as there is nothing to ask for an element.
    if (pValue == nullptr)
    {
        SetFailed(pbFailed, true);
        return nDefault;
    }
    // Opened before GetElementAt so that it spans both the read and the conversion.
    QuietScope quiet(this);
    int64_t nResult = 0;
    SetFailed(pbFailed,
              !Converted(this, pValue->GetElementAt(this, nIndex), [&](VNObject *p) { return p->AsInteger(nResult); }));
    return nResult;
}

// There is no default parameter: with a null pValue or a missing element rValue is not written, so
// callers should preset it and pass pbFailed to learn the outcome.
void VNContext::GetNumberElement(VNObject *pValue, uint32_t nIndex, double &rValue, bool *pbFailed)
{
    QuietScope quiet(this);
    SetFailed(pbFailed, pValue == nullptr || !Converted(this, pValue->GetElementAt(this, nIndex),
                                                        [&](VNObject *p) { return p->AsNumber(rValue); }));
}

void VNContext::GetStringElement(KSystem::KString &strOutput, VNObject *pValue, uint32_t nIndex,
                                 const wchar_t *pwszDefault, bool *pbFailed)
{
    // The default goes in first and is replaced only if the conversion writes a text, so a null
    // value or missing element needs no branch of its own.
    CopyDefault(strOutput, pwszDefault);
    QuietScope quiet(this);
    SetFailed(pbFailed, pValue == nullptr || !Converted(this, pValue->GetElementAt(this, nIndex),
                                                        [&](VNObject *p) { return p->ToString(strOutput); }));
}

// Failure is not reported: a missing member, a null value and a stored 0 all give 0.
int64_t VNContext::GetIntegerMember(VNObject *pValue, const wchar_t *pwszName)
{
    QuietScope quiet(this);
    int64_t nResult = 0;
    if (pValue == nullptr ||
        !Converted(this, pValue->GetMember(this, pwszName), [&](VNObject *p) { return p->AsInteger(nResult); }))
        nResult = 0;
    return nResult;
}

void VNContext::GetNumberMember(VNObject *pValue, const wchar_t *pwszName, double &rValue, bool *pbFailed)
{
    QuietScope quiet(this);
    SetFailed(pbFailed, pValue == nullptr || !Converted(this, pValue->GetMember(this, pwszName),
                                                        [&](VNObject *p) { return p->AsNumber(rValue); }));
}

void VNContext::GetStringMember(KSystem::KString &strOutput, VNObject *pValue, const wchar_t *pwszName)
{
    // Emptied before anything else, so a null value or a missing member yields an empty text and
    // not the caller's old one.
    strOutput.FreeString();
    QuietScope quiet(this);
    if (pValue != nullptr)
        Converted(this, pValue->GetMember(this, pwszName), [&](VNObject *p) { return p->ToString(strOutput); });
}

namespace {

// The store's result is released; a raised exception is dropped and
// reported as 1.
int FinishStore(VNContext *pContext, VNObject *pResult)
{
    // Call this with no earlier exception pending: it would count as a failure of this store and
    // be dropped here.
    pContext->ReleaseObject(pResult);
    if (!pContext->HasException())
        return 0;
    pContext->ClearException();
    return 1;
}

} // namespace

int VNContext::SetIntegerElement(VNObject *pValue, uint32_t nIndex, int64_t nNumber)
{
    // A null target is reported as 1, like a failed store, before any new value is created.
    if (pValue == nullptr)
        return 1;
    // The new value goes straight into SetElementAt; only the result of the store is released, by
    // FinishStore. Unlike the getters, the setters open no QuietScope and learn of a failure from
    // the raised exception.
    return FinishStore(this, pValue->SetElementAt(this, nIndex, NewInteger(nNumber, 7)));
}

int VNContext::SetNumberElement(VNObject *pValue, uint32_t nIndex, double rNumber)
{
    if (pValue == nullptr)
        return 1;
    return FinishStore(this, pValue->SetElementAt(this, nIndex, NewNumber(rNumber)));
}

int VNContext::SetStringElement(VNObject *pValue, uint32_t nIndex, const wchar_t *pwszText)
{
    if (pValue == nullptr)
        return 1;
    return FinishStore(this, pValue->SetElementAt(this, nIndex, NewString(pwszText)));
}

// The member setters differ from the element setters only in calling SetMember by name; both
// return 0 for success and 1 for failure.
int VNContext::SetIntegerMember(VNObject *pValue, const wchar_t *pwszName, int64_t nNumber)
{
    if (pValue == nullptr)
        return 1;
    return FinishStore(this, pValue->SetMember(this, pwszName, NewInteger(nNumber, 7)));
}

int VNContext::SetNumberMember(VNObject *pValue, const wchar_t *pwszName, double rNumber)
{
    if (pValue == nullptr)
        return 1;
    return FinishStore(this, pValue->SetMember(this, pwszName, NewNumber(rNumber)));
}

int VNContext::SetStringMember(VNObject *pValue, const wchar_t *pwszName, const wchar_t *pwszText)
{
    if (pValue == nullptr)
        return 1;
    return FinishStore(this, pValue->SetMember(this, pwszName, NewString(pwszText)));
}

} // namespace Velnor
