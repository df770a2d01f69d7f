#include "velnor/system/vn_structured_pointer_class.h"

#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_context.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNTypedArrayPointerClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNStructuredPointerClass, Velnor::VNTypedArrayPointerClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNStructureClass, Velnor::VNStructuredPointerClass)

namespace Velnor {

VNTypedArrayPointerClass::VNTypedArrayPointerClass(VNClass *pMetaclass, const wchar_t *pwszName, int32_t nKind)
    : VNClass(pMetaclass, pwszName, 0), m_nKind(nKind)
{}

VNTypedArrayPointerClass::~VNTypedArrayPointerClass() {}

VNObject *VNTypedArrayPointerClass::NewDefaultValue(VNContext *pContext)
{
    VNObject *pValue = pContext->NewTypedArrayPointer(nullptr, m_nKind, 0, 0);
    if (pValue != nullptr)
        pValue->SetClass(this);
    return pValue;
}

uint32_t VNTypedArrayPointerClass::GetElementSize()
{
    return VNTypedArrayPointer::GetKindWidth(m_nKind);
}

uint32_t VNTypedArrayPointerClass::GetElementAlignment()
{
    return VNTypedArrayPointer::GetKindWidth(m_nKind);
}

const wchar_t *VNTypedArrayPointerClass::GetElementTypeName()
{
    static const wchar_t *const c_apwszNames[] = {L"uint8", L"byte", L"char",  L"short",  L"uint",
                                                  L"int",   L"long", L"float", L"double", L"Object"};
    return m_nKind >= 0 && m_nKind <= kindStructure ? c_apwszNames[m_nKind] : L"Object";
}

VNStructuredPointerClass::VNStructuredPointerClass(VNClass *pMetaclass, const wchar_t *pwszName)
    : VNTypedArrayPointerClass(pMetaclass, pwszName, kindStructure), m_nSize(0), m_nPacking(8), m_nAlignment(1)
{}

VNStructuredPointerClass::~VNStructuredPointerClass() {}

VNObject *VNStructuredPointerClass::NewDefaultValue(VNContext *pContext)
{
    return pContext->NewStructuredPointer(this, nullptr, 0, 0);
}

uint32_t VNStructuredPointerClass::GetElementSize()
{
    return m_nSize;
}

uint32_t VNStructuredPointerClass::GetElementAlignment()
{
    return m_nAlignment;
}

VNStructureClass::VNStructureClass(VNClass *pMetaclass) : VNStructuredPointerClass(pMetaclass, L"Structure") {}

VNStructureClass::~VNStructureClass() {}

} // namespace Velnor
