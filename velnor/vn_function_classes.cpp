/*
 * Supplies the class objects behind untyped variables and function values. The untyped class hands
 * out null pointers and passes values through unchanged, while the two function classes wire
 * themselves into the class hierarchy when defined. A prototype reaches the plain function class
 * as a borrowed pointer, and the generic one replaces it with a copy that it must delete itself.
 */
#include "velnor/vn_function_classes.h"

#include "velnor/vn_context.h"
#include "velnor/vn_function.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNAbstractPointerClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNFunctionClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNGenericFunctionClass, Velnor::VNFunctionClass)

namespace Velnor {

// var ------------------------------------------------------------------------------------

VNAbstractPointerClass::VNAbstractPointerClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"var", 0) {}

VNAbstractPointerClass::~VNAbstractPointerClass() {}

VNObject *VNAbstractPointerClass::Construct(VNContext *pContext, VNObject *)
{
    return pContext->NewPointer(nullptr, nullptr);
}

VNObject *VNAbstractPointerClass::NewDefaultValue(VNContext *pContext)
{
    return pContext->NewPointer(nullptr, nullptr);
}

bool VNAbstractPointerClass::AcceptsValue(VNObject *, int)
{
    return true;
}

// The result carries a count of its own, so the caller releases it separately from the value it
// passed in.
VNObject *VNAbstractPointerClass::CastValue(VNContext *, VNObject *pValue, int)
{
    return pValue != nullptr ? pValue->AddRef() : nullptr;
}

// Function ---------------------------------------------------------------------------------

VNFunctionClass::VNFunctionClass(VNClass *pMetaclass, const wchar_t *pwszName, VNFunctionPrototype *pPrototype)
    : VNClass(pMetaclass, pwszName, 0), m_pPrototype(pPrototype)
{}

VNFunctionClass::~VNFunctionClass() {}

// The base is set before the members are defined and the defined flag comes last. A base that is
// already set stays, and without a context or a HashMap class the definition still completes, just
// without a base.
void VNFunctionClass::Define(VNContext *pContext)
{
    VNClass *pHashMap = pContext != nullptr ? pContext->FindClass(L"HashMap") : nullptr;
    if (GetBaseClass() == nullptr && pHashMap != nullptr && pHashMap != this)
        SetBaseClass(pContext, pHashMap);
    DefineMembers(pContext);
    SetDefined(true);
}

// The base constructor gets null because it would merely borrow the pointer; the body then stores
// a copy this object can own.
VNGenericFunctionClass::VNGenericFunctionClass(VNClass *pMetaclass, const wchar_t *pwszName,
                                               const VNFunctionPrototype *pPrototype)
    : VNFunctionClass(pMetaclass, pwszName, nullptr), m_bHasPrototype(0)
{
    if (pPrototype != nullptr)
        m_pPrototype = new VNFunctionPrototype(*pPrototype);
    m_bHasPrototype = m_pPrototype != nullptr ? 1 : 0;
}

VNGenericFunctionClass::~VNGenericFunctionClass()
{
    delete m_pPrototype;
}

void VNGenericFunctionClass::Define(VNContext *pContext)
{
    VNClass *pFunction = pContext != nullptr ? pContext->GetClassAt(VNContext::classFunction) : nullptr;
    if (GetBaseClass() == nullptr && pFunction != nullptr && pFunction != this)
        SetBaseClass(pContext, pFunction);
    DefineMembers(pContext);
    SetDefined(true);
}

void VNGenericFunctionClass::ReleaseDefinition()
{
    // The prototype itself stays until the destructor, so GetPrototype still answers after the
    // definition is released.
    VNClass::ReleaseDefinition();
    if (m_pPrototype != nullptr)
        m_pPrototype->ReleaseScope();
}

} // namespace Velnor
