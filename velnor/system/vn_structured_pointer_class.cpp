#include "velnor/system/vn_structured_pointer_class.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNTypedArrayPointerClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNStructuredPointerClass, Velnor::VNTypedArrayPointerClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNStructureClass, Velnor::VNStructuredPointerClass)

namespace Velnor {

VNTypedArrayPointerClass::VNTypedArrayPointerClass(VNClass *pMetaclass, const wchar_t *pwszName, int32_t nKind)
    : VNClass(pMetaclass, pwszName, 0), m_nKind(nKind)
{}

VNTypedArrayPointerClass::~VNTypedArrayPointerClass() {}

VNStructuredPointerClass::VNStructuredPointerClass(VNClass *pMetaclass, const wchar_t *pwszName)
    : VNTypedArrayPointerClass(pMetaclass, pwszName, kindStructure), m_nSize(0), m_nPacking(8), m_nAlignment(1)
{}

VNStructuredPointerClass::~VNStructuredPointerClass() {}

VNStructureClass::VNStructureClass(VNClass *pMetaclass) : VNStructuredPointerClass(pMetaclass, L"Structure") {}

VNStructureClass::~VNStructureClass() {}

} // namespace Velnor
