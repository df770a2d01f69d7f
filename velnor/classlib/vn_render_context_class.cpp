#include "velnor/classlib/vn_render_context_class.h"

#include "common/kovaragl/k3d_render_context_interface.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/vn_context.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNRenderContextClass, Velnor::VNClass)

namespace Velnor {

VNRenderContextClass::VNRenderContextClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"RenderContext") {}

VNRenderContextClass::~VNRenderContextClass() {}

void VNRenderContextClass::Define(VNContext *pContext)
{
    VNClass *pPaintContext = pContext != nullptr ? pContext->FindClass(L"PaintContext") : nullptr;
    if (GetBaseClass() == nullptr && pPaintContext != nullptr)
        SetBaseClass(pContext, pPaintContext);
    VNClass *pRenderBuffer = pContext != nullptr ? pContext->FindClass(L"RenderBuffer") : nullptr;
    if (pRenderBuffer != nullptr)
        AddInterface(pContext, pRenderBuffer);
    DefineMembers(pContext);
    SetDefined(true);
}

void VNRenderContextClass::DefineMembers(VNContext *pContext)
{
    ClassLib::MakeNativeTemplate(pContext, this);
}

bool VNRenderContextClass::IsNativeOfClass(NSLObject *pObject)
{
    return KSystem::TypedCast<KovaraGL::K3DRenderContextInterface>(pObject) != nullptr;
}

VNClass *MakeRenderContextClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNRenderContextClass(pMetaclass);
}

} // namespace Velnor
