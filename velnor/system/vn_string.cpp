#include "velnor/system/vn_string.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_stream.h"
#include "common/kovara/ksys_xml_document.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"
#include "velnor/vn_persistence.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNString, Velnor::VNObject)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNStringClass, Velnor::VNClass)

namespace Velnor {

namespace {

// The largest text a repetition builds (code units); beyond it the
// operator gives no result instead of an allocation that cannot succeed.
const int64_t c_nRepeatLimit = 0x3FFFFFFF;

} // namespace

VNString::VNString(VNClass *pClass, const wchar_t *pwszText) : VNObject(pClass, typeString)
{
    AssignText(pwszText);
}

VNString::~VNString() {}

void VNString::AssignText(const wchar_t *pwszText)
{
    if (pwszText != nullptr)
        m_strText = pwszText;
    else
        m_strText.FreeString();
}

const wchar_t *VNString::GetScriptClassName()
{
    return L"String";
}

VNObject *VNString::InstanceOfName(const wchar_t *pwszName)
{
    return pwszName != nullptr && KSystem::KString::CompareText(pwszName, L"String") == 0 ? this : nullptr;
}

bool VNString::IsString()
{
    return true;
}

bool VNString::IsObject()
{
    return true;
}

// The parsers' failure flags are not consulted: a String always has a
// number (a text without digits reads as the parsers' start values).
bool VNString::AsInteger(int64_t &nValue)
{
    nValue = m_strText.AsInteger(10, true);
    return true;
}

bool VNString::AsNumber(double &rValue)
{
    rValue = m_strText.AsNumber();
    return true;
}

bool VNString::AsBoolean()
{
    return m_strText.GetLength() != 0;
}

bool VNString::ToString(KSystem::KString &strText)
{
    strText = m_strText;
    return true;
}

bool VNString::Equals(VNObject *pOther)
{
    if (pOther == nullptr)
        return false;
    KSystem::KString strOther;
    return pOther->ToString(strOther) && m_strText.Compare(strOther) == 0;
}

void VNString::WriteDump(KSystem::KFileInterface *pOutput, int32_t, const wchar_t *)
{
    if (pOutput == nullptr)
        return;
    KSystem::KString strLine(L"\"");
    strLine.Append(m_strText);
    strLine.AppendChar(L'"');
    pOutput->GetOutputStream()->WriteText(strLine, 1);
}

int VNString::SetInteger(int64_t nValue)
{
    m_strText.SetInteger(nValue, 0, 10);
    return 0;
}

int VNString::SetNumber(double rValue)
{
    m_strText.SetNumber(rValue, 0);
    return 0;
}

int VNString::SetString(const wchar_t *pwszText)
{
    AssignText(pwszText);
    return 0;
}

void VNString::ResetForReuse(VNContext *pContext)
{
    m_strText.FreeString();
    VNObject::ResetForReuse(pContext);
}

VNObject *VNString::CloneDeep(VNContext *pContext)
{
    return pContext->NewString(m_strText.GetBuffer());
}

VNObject *VNString::Duplicate(VNContext *pContext)
{
    return CloneDeep(pContext);
}

int VNString::CopyFrom(VNContext *pContext, VNObject *pSource)
{
    pContext->ReleaseObject(OperatorMove(pContext, pSource));
    return 0;
}

VNObject *VNString::OperatorPlus(VNContext *pContext)
{
    return CloneDeep(pContext);
}

VNObject *VNString::OperatorNegate(VNContext *pContext)
{
    KSystem::KString strText(m_strText);
    strText.Reverse();
    return pContext->NewString(strText.GetBuffer());
}

VNObject *VNString::OperatorMul(VNContext *pContext, VNObject *pOther)
{
    int64_t n;
    if (pOther == nullptr || !pOther->AsInteger(n))
        return nullptr;
    uint64_t nTimes = n < 0 ? 0 - (uint64_t)n : (uint64_t)n;
    uint64_t nLength = (uint64_t)m_strText.GetLength();
    if (nLength != 0 && nTimes > (uint64_t)c_nRepeatLimit / nLength)
        return nullptr;
    KSystem::KString strText(m_strText);
    if (nLength == 0)
        strText.FreeString();
    else
        strText.Repeat((int)n);
    return pContext->NewString(strText.GetBuffer());
}

VNObject *VNString::OperatorAdd(VNContext *pContext, VNObject *pOther)
{
    KSystem::KString strOther;
    if (pOther == nullptr || !pOther->ToString(strOther))
        return nullptr;
    KSystem::KString strText(m_strText);
    strText.Append(strOther);
    return pContext->NewString(strText.GetBuffer());
}

bool VNString::CompareWith(VNObject *pOther, int &nOrder)
{
    KSystem::KString strOther;
    if (pOther == nullptr || !pOther->ToString(strOther))
        return false;
    nOrder = m_strText.Compare(strOther);
    return true;
}

VNObject *VNString::OperatorEqual(VNContext *pContext, VNObject *pOther)
{
    int nOrder = 1;
    VNObject *pObject = pOther != nullptr ? pOther->Dereference() : nullptr;
    return pContext->NewBoolean(CompareWith(pObject, nOrder) && nOrder == 0);
}

VNObject *VNString::OperatorNotEqual(VNContext *pContext, VNObject *pOther)
{
    int nOrder = 1;
    VNObject *pObject = pOther != nullptr ? pOther->Dereference() : nullptr;
    return pContext->NewBoolean(!CompareWith(pObject, nOrder) || nOrder != 0);
}

VNObject *VNString::OperatorGreaterEqual(VNContext *pContext, VNObject *pOther)
{
    int nOrder;
    return pContext->NewBoolean(CompareWith(pOther, nOrder) && nOrder >= 0);
}

VNObject *VNString::OperatorGreaterThan(VNContext *pContext, VNObject *pOther)
{
    int nOrder;
    return pContext->NewBoolean(CompareWith(pOther, nOrder) && nOrder > 0);
}

VNObject *VNString::OperatorLessEqual(VNContext *pContext, VNObject *pOther)
{
    int nOrder;
    return pContext->NewBoolean(CompareWith(pOther, nOrder) && nOrder <= 0);
}

VNObject *VNString::OperatorLessThan(VNContext *pContext, VNObject *pOther)
{
    int nOrder;
    return pContext->NewBoolean(CompareWith(pOther, nOrder) && nOrder < 0);
}

VNObject *VNString::OperatorMove(VNContext *pContext, VNObject *pOther)
{
    if (pOther != nullptr && pOther->Dereference() == this)
        return AddRef();
    // The other's ToString writes straight into this text, so a failed
    // conversion leaves what it wrote (a plain object's placeholder).
    if (pOther == nullptr || !pOther->ToString(m_strText))
    {
        pContext->ThrowException(L"文字列へ変換できません");
        return nullptr;
    }
    return AddRef();
}

// Persistence: a counted run of UTF-16 units; the XML form is the element's
// text.
int VNString::WriteToStream(VNContext *, KSystem::KFileInterface *pFile)
{
    return VNRecordIO::WriteText(pFile, m_strText) ? 0 : 1;
}

int VNString::ReadFromStream(VNContext *, KSystem::KFileInterface *pFile)
{
    return VNRecordIO::ReadText(pFile, m_strText) ? 0 : 1;
}

int VNString::WriteToXML(VNContext *, KSystem::KXMLDocument *pElement)
{
    pElement->SetText(m_strText.GetLength() != 0 ? m_strText.GetBuffer() : L"");
    return 0;
}

int VNString::ReadFromXML(VNContext *, KSystem::KXMLDocument *pElement)
{
    KSystem::KString *pText = pElement->GetText();
    if (pText != nullptr && pText->GetLength() != 0)
        m_strText = *pText;
    else
        m_strText.FreeString();
    return 0;
}

// String class ----------------------------------------------------------------------

VNStringClass::VNStringClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"String") {}

VNStringClass::~VNStringClass() {}

VNObject *VNStringClass::Construct(VNContext *pContext, VNObject *pArguments)
{
    VNObject *pString = pContext->NewString(nullptr);
    if (pArguments == nullptr || pArguments->GetElementCount() == 0 || pString == nullptr)
        return pString;
    VNFunctionObject *pConstructor = KSystem::TypedCast<VNFunctionObject>(m_pConstructor);
    bool bFound = false;
    VNObject *pResult = nullptr;
    if (pConstructor != nullptr)
        pResult = pContext->CallFunctionWithArray(pConstructor, pString, pArguments, 0, &bFound);
    if (!bFound)
        pContext->ThrowException(L"構築関数の呼び出しで引数がプロトタイプに一致しません");
    if (pResult != nullptr)
    {
        pContext->ReleaseObject(pString);
        return pResult;
    }
    return pString;
}

bool VNStringClass::AcceptsValue(VNObject *pValue, int nMode)
{
    if (nMode == 1)
        return true;
    VNObject *pObject = pValue != nullptr ? pValue->Dereference() : nullptr;
    if (pObject == nullptr)
        return true;
    return pObject->GetClass() != nullptr && pObject->GetClass()->IsDerivedFrom(this);
}

VNObject *VNStringClass::CastValue(VNContext *pContext, VNObject *pValue, int nMode)
{
    VNObject *pObject = pValue != nullptr ? pValue->Dereference() : nullptr;
    if (nMode == 1)
    {
        if (pObject == nullptr)
            return pContext->NewString(L"null");
        KSystem::KString strText;
        if (!pObject->ToString(strText))
            return nullptr;
        return pContext->NewString(strText.GetLength() != 0 ? strText.GetBuffer() : nullptr);
    }
    if (pObject == nullptr)
        return pContext->NewPointer(nullptr, this);
    if (pObject->GetClass() != nullptr && pObject->GetClass()->IsDerivedFrom(this))
        return pObject->AddRef();
    return nullptr;
}

} // namespace Velnor
