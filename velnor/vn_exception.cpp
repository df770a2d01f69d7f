/*
 * Gives script exceptions their value form and lets script code build them. Such a value keeps its
 * message with the node and position handed in when it was made, counts as true and reads as its
 * message when turned into text. A message gets in by two routes: Construct checks the argument
 * count and asks the context for a new value, while the native that DefineMembers registers as
 * "<init>" overwrites the message of a value that already exists. Both take the text from the
 * argument's ToString.
 */
#include "velnor/vn_exception.h"

#include "velnor/vn_class.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNException, Velnor::VNGenericObject)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNExceptionClass, Velnor::VNClass)

namespace Velnor {

VNException::VNException(VNClass *pClass, const wchar_t *pwszMessage, void *pNode, int32_t nPosition)
    : VNGenericObject(pClass, typeGenericObject), m_strMessage(pwszMessage), m_pNode(pNode), m_nPosition(nPosition)
{}

VNException::~VNException() {}

const wchar_t *VNException::GetScriptClassName()
{
    return L"Exception";
}

VNObject *VNException::InstanceOfName(const wchar_t *pwszName)
{
    // Answering the plain name here makes a value match it even when it has no class; other names
    // need a class derived from that name.
    if (pwszName != nullptr && KSystem::KString::CompareText(pwszName, L"Exception") == 0)
        return this;
    return m_pClass != nullptr && m_pClass->IsDerivedFromName(pwszName) ? this : nullptr;
}

bool VNException::IsObject()
{
    return true;
}

bool VNException::AsBoolean()
{
    return true;
}

bool VNException::ToString(KSystem::KString &strText)
{
    strText = m_strMessage;
    return true;
}

VNObject *VNException::CloneDeep(VNContext *pContext)
{
    // The copy takes over the node and position too, so it still points at the place of the
    // original.
    VNException *pCopy = new VNException(m_pClass, m_strMessage.GetBuffer(), m_pNode, m_nPosition);
    if (pCopy != nullptr)
        pCopy->SetAttributes(m_nAttributes);
    return CopyMembersInto(pContext, pCopy, true);
}

// Exception classes -------------------------------------------------------------

namespace {

// "<init>" (String err): the message becomes the argument's text (empty for
// a missing or null argument).
VNObject *ExceptionInitNative(VNContext *, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNException *pException = KSystem::TypedCast<VNException>(pThis != nullptr ? pThis->Dereference() : nullptr);
    if (pException == nullptr)
        return nullptr;
    KSystem::KString strText;
    // The count is tested first, so ppArguments is not read in a call without arguments.
    VNObject *pArgument = nArguments != 0 && ppArguments[0] != nullptr ? ppArguments[0]->Dereference() : nullptr;
    if (pArgument == nullptr || !pArgument->ToString(strText))
        strText.FreeString();
    pException->SetMessage(strText.GetBuffer());
    return nullptr;
}

} // namespace

VNExceptionClass::VNExceptionClass(VNClass *pMetaclass, const wchar_t *pwszName) : VNClass(pMetaclass, pwszName, 0) {}

VNExceptionClass::~VNExceptionClass() {}

void VNExceptionClass::DefineMembers(VNContext *pContext)
{
    VNFunctionPrototype *pPrototype = new VNFunctionPrototype();
    if (pPrototype == nullptr)
        return;
    pPrototype->AddArgument(pContext != nullptr ? pContext->GetClassAt(VNContext::classString) : nullptr, L"err");
    pPrototype->m_pfnNative = &ExceptionInitNative;
    pPrototype->m_pOwnerClass = this;
    AddMethod(pContext, L"<init>", pPrototype, true);
}

VNObject *VNExceptionClass::Construct(VNContext *pContext, VNObject *pArguments)
{
    uint32_t nCount = pArguments != nullptr ? pArguments->GetElementCount() : 0;
    if (nCount == 0)
        return pContext->NewExceptionOfClass(nullptr, this);
    // A surplus argument is refused before an element is read, so there is nothing to release on
    // this path.
    if (nCount >= 2)
    {
        pContext->ThrowNamedException(m_strName, L" の構築引数が多すぎます");
        return nullptr;
    }
    VNObject *pArgument = pArguments->GetElementAt(pContext, 0);
    KSystem::KString strText;
    VNObject *pResult = nullptr;
    // The null buffer of an empty text becomes L"", so null stays the mark of a call without
    // argument.
    if (pArgument != nullptr && pArgument->ToString(strText))
        pResult = pContext->NewExceptionOfClass(strText.GetBuffer() != nullptr ? strText.GetBuffer() : L"", this);
    else
        pContext->ThrowNamedException(m_strName, L" の初期値が不正です");
    pContext->ReleaseObject(pArgument);
    return pResult;
}

} // namespace Velnor
