// The render-context family: RenderContextObject, a VM object standing for
// a render context it does not own, RenderContextOwnerObject, which owns and
// deletes it, the factories (a standard render context; a hybrid context
// over a standard renderer) and the 36 render-context natives.
//
// Both pass every kind test and cast they do not answer themselves on to
// the context, so the paint-context natives work on them too.  They save
// only what a volatile object saves: a restored VM gets fresh contexts from
// the factories and sets them up again when its interface hears of the
// restore.
//
// The context keeps the environment-map images and the shadow-map images
// as plain pointers.  The object stores them through StoreEnvironmentImage
// and StoreShadowMap, which listen to each image object's release server:
// when the image goes, the context's slot is emptied (the environment slot
// set to none, the light's shadow maps removed), so that no draw reads a
// deleted image.
#pragma once

#include "common/kovara/ksys_dependent_notification.h"
#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/qvxxs/natives/nxs_volatile_object.h"
#include <memory>
#include <mutex>
#include <vector>

namespace NXSKovara2 {

class NSL_EXPORT RenderContextObject : public NXSVolatileObject
{
    NSL_DECLARE_INTERFACE_CLASS(RenderContextObject)

public:
    // The context (not owned; may be null) and the VM class name (kept, not
    // copied).
    explicit RenderContextObject(KovaraGL::K3DRenderContextInterface *pContext,
                                 const wchar_t *pwszClassName = L"KovaraGL::RenderContext");
    ~RenderContextObject() override;
    RenderContextObject(const RenderContextObject &) = delete;
    RenderContextObject &operator=(const RenderContextObject &) = delete;

    const NSLRuntimeClass *GetRuntimeClass() const override;
    const char *GetClassName() const override;
    bool IsKindOf(const NSLRuntimeClass *pClass) const override;
    void *DynamicCast(const NSLRuntimeClass *pClass) override;
    const wchar_t *GetVMClassName() override;

    KovaraGL::K3DRenderContextInterface *GetContext() const { return m_pContext; }
    // Points the object at another context; the images stored on the old
    // one are no longer listened to.
    void SetContext(KovaraGL::K3DRenderContextInterface *pContext);

    // The context's SetEnvironmentMappingImage, listening to the image.
    void StoreEnvironmentImage(KovaraGL::KGLImageObject *pImage, uint32_t flags);
    // The context's SetShadowMap, listening to both images; a null depth
    // image removes the light's maps and their listeners.
    int StoreShadowMap(int32_t idLight, KovaraGL::KGLImageObject *pDepth, const KovaraGL::ShadowMapInfo *pInfo,
                       KovaraGL::KGLImageObject *pSecond);

protected:
    // One stored image's listener: an environment slot (0 main, 1
    // refraction, 2 extra) or a light's shadow map.
    class ImageListener : public KSystem::KDependentNotification
    {
    public:
        void NotifyRelease(KSystem::KDependentNotificationServer *pServer) override;

        RenderContextObject *m_pOwner = nullptr;
        KovaraGL::KGLImageObject *m_pImage = nullptr;
        bool m_bShadow = false;
        int32_t m_nSlot = 0;
        uint32_t m_nFlags = 0;
    };

    void OnImageReleased(ImageListener *pListener);
    // A listener on the image when it is an image object (else none).
    std::unique_ptr<ImageListener> Listen(KovaraGL::KGLImageObject *pImage, bool bShadow, int32_t nSlot,
                                          uint32_t nFlags);
    using ListenerList = std::vector<std::unique_ptr<ImageListener>>;
    // Moves the light's listeners into dropped.
    void DropShadowListeners(int32_t idLight, ListenerList &dropped);

    const wchar_t *m_pwszClassName;
    KovaraGL::K3DRenderContextInterface *m_pContext;
    std::mutex m_lockImages;
    std::unique_ptr<ImageListener> m_envListeners[3];
    ListenerList m_shadowListeners;
};

class NSL_EXPORT RenderContextOwnerObject : public RenderContextObject
{
    NSL_DECLARE_INTERFACE_CLASS(RenderContextOwnerObject)

public:
    explicit RenderContextOwnerObject(KovaraGL::K3DRenderContextInterface *pContext,
                                      const wchar_t *pwszClassName = L"KovaraGL::RenderContext")
        : RenderContextObject(pContext, pwszClassName)
    {}
    // Deletes the context.
    ~RenderContextOwnerObject() override;

    const NSLRuntimeClass *GetRuntimeClass() const override;
    const char *GetClassName() const override;
    bool IsKindOf(const NSLRuntimeClass *pClass) const override;
    void *DynamicCast(const NSLRuntimeClass *pClass) override;
};

} // namespace NXSKovara2

#define NXS_RENDER_CONTEXT_NATIVE(name)                                                                                \
    NSL_API const wchar_t *nxs_nakedcall_KovaraGL_RenderContext_##name(NXSKovara2Processor::Context *pContext,         \
                                                                       void *pArguments);
NXS_RENDER_CONTEXT_NATIVE(AddIndexedPrimitiveList)
NXS_RENDER_CONTEXT_NATIVE(AddIndexedTriangleList)
NXS_RENDER_CONTEXT_NATIVE(AddTriangleStrip)
NXS_RENDER_CONTEXT_NATIVE(AddVertexBuffer)
NXS_RENDER_CONTEXT_NATIVE(AppendMatrixTransformation)
NXS_RENDER_CONTEXT_NATIVE(Begin3DRenderer)
NXS_RENDER_CONTEXT_NATIVE(CurrentParallaxView)
NXS_RENDER_CONTEXT_NATIVE(EnableFog)
NXS_RENDER_CONTEXT_NATIVE(EnablePerspectiveMatrix)
NXS_RENDER_CONTEXT_NATIVE(End3DRenderer)
NXS_RENDER_CONTEXT_NATIVE(GetCamera)
NXS_RENDER_CONTEXT_NATIVE(GetMatrixTransformation)
NXS_RENDER_CONTEXT_NATIVE(GetParallax)
NXS_RENDER_CONTEXT_NATIVE(GetPerspectiveMatrix)
NXS_RENDER_CONTEXT_NATIVE(GetProjectionScreen)
NXS_RENDER_CONTEXT_NATIVE(GetRenderingCapacity)
NXS_RENDER_CONTEXT_NATIVE(GetShadingFlag)
NXS_RENDER_CONTEXT_NATIVE(NewContext)
NXS_RENDER_CONTEXT_NATIVE(SelectParallaxView)
NXS_RENDER_CONTEXT_NATIVE(SetCamera)
NXS_RENDER_CONTEXT_NATIVE(SetEnvironmentMappingImage)
NXS_RENDER_CONTEXT_NATIVE(SetEnvironmentMappingMatrix)
NXS_RENDER_CONTEXT_NATIVE(SetFog)
NXS_RENDER_CONTEXT_NATIVE(SetLightEntries)
NXS_RENDER_CONTEXT_NATIVE(SetMatrixTransformation)
NXS_RENDER_CONTEXT_NATIVE(SetOffsetBorderCoefficient)
NXS_RENDER_CONTEXT_NATIVE(SetOffsetBorderColor)
NXS_RENDER_CONTEXT_NATIVE(SetOptionalFeature)
NXS_RENDER_CONTEXT_NATIVE(SetParallax)
NXS_RENDER_CONTEXT_NATIVE(SetPerspectiveMatrix)
NXS_RENDER_CONTEXT_NATIVE(SetProjectionScreen)
NXS_RENDER_CONTEXT_NATIVE(SetRayTracingParameter)
NXS_RENDER_CONTEXT_NATIVE(SetRenderingBufferSize)
NXS_RENDER_CONTEXT_NATIVE(SetShadingFlag)
NXS_RENDER_CONTEXT_NATIVE(SetShadowMap)
NXS_RENDER_CONTEXT_NATIVE(SetZClipRange)
#undef NXS_RENDER_CONTEXT_NATIVE
NSL_API NXSKovara2::Object *nxs_new_object_KovaraGL_RenderContext(NXSKovara2Processor::Context *pContext,
                                                                  int nClassIndex);
NSL_API NXSKovara2::Object *nxs_new_object_KovaraGL_HybridRenderContext(NXSKovara2Processor::Context *pContext,
                                                                        int nClassIndex);
