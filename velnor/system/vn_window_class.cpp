#include "velnor/vn_internal.h"
#include "velnor/system/vn_window_class.h"

#include "common/kovaragl/kgl_abstract_window.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"
#include "velnor/vn_native_object.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNWindowClass, Velnor::VNClass)

namespace Velnor {

namespace {

// A new RenderDevice value over the window of this.  The device holds the
// window without owning it and keeps the Window value, so the window lives
// as long as the device value.  Null, raising nothing, when this holds no
// window or the machine has no RenderDevice class.
VNObject *GetRenderDeviceNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNObject *pOwner = pThis != nullptr ? pThis->Dereference() : nullptr;
    KovaraGL::KGLAbstractWindow *pWindow = VNWindowClass::GetWindow(pOwner);
    VNClass *pDeviceClass = pContext->FindClass(L"RenderDevice");
    if (pWindow == nullptr || pDeviceClass == nullptr)
        return nullptr;
    VNObject *pDevice = pContext->NewInstance(pDeviceClass);
    VNNativeObject *pNative = pDevice != nullptr ? KSystem::TypedCast<VNNativeObject>(pDevice->Dereference()) : nullptr;
    if (pNative == nullptr)
    {
        pContext->ReleaseObject(pDevice);
        return nullptr;
    }
    pNative->SetObject(pWindow);
    pNative->AddReferencedObject(pOwner);
    return pDevice;
}

} // namespace

VNWindowClass::VNWindowClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"Window", 0) {}

VNWindowClass::~VNWindowClass() {}

void VNWindowClass::DefineMembers(VNContext *pContext)
{
    SetPrototypeInstance(new VNNativeObject(nullptr, this));
    AddNativeMethod(pContext, nullptr, L"getRenderDevice", L"RenderDevice", L"", &GetRenderDeviceNative,
                    VNFunctionPrototype::flagConst);
}

bool VNWindowClass::IsNativeOfClass(NSLObject *pObject)
{
    return KSystem::TypedCast<KovaraGL::KGLAbstractWindow>(pObject) != nullptr;
}

KovaraGL::KGLAbstractWindow *VNWindowClass::GetWindow(VNObject *pValue)
{
    return KSystem::TypedCast<KovaraGL::KGLAbstractWindow>(
        VNNativeObject::GetNativeObject(pValue != nullptr ? pValue->Dereference() : nullptr));
}

} // namespace Velnor
