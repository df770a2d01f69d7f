#include "velnor/vn_exception.h"

#include "velnor/vn_class.h"
#include "velnor/vn_context.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNException, Velnor::VNGenericObject)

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
    VNException *pCopy = new VNException(m_pClass, m_strMessage.GetBuffer(), m_pNode, m_nPosition);
    if (pCopy != nullptr)
        pCopy->SetAttributes(m_nAttributes);
    return CopyMembersInto(pContext, pCopy, true);
}

} // namespace Velnor
