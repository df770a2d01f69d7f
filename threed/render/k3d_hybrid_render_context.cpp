/*
 * Presents two render contexts as one by choosing, call by call, between m_pPartner and
 * m_pRenderer. Transformation and paint flag setters go to both, while drawing, clearing and
 * queries go to the one that Route or IsPartnerMode selects. AttachTargetImage stores the target,
 * z-buffer and view, and Begin3DRenderer and End3DRenderer use these stored values to hand the
 * target from one renderer to the other. A target therefore has to be attached before a 3D pass,
 * and each handover finishes and detaches the old holder before the new one attaches.
 */
#include "threed/render/k3d_hybrid_render_context.h"

#include "common/kovara/ksys_trace.h"
#include "threed/render/kgl_standard_render_context.h"

const NSLRuntimeClass KovaraGL::K3DHybridRenderContext::m_RuntimeClass = {
    "KovaraGL::K3DHybridRenderContext", &KovaraGL::K3DRenderContext::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(KovaraGL::K3DHybridRenderContext, KovaraGL::K3DRenderContext)

namespace KovaraGL {

namespace {

const char g_traceTarget[] = "failed to GetImageObject for target at KGLRenderContext::AttachTargetImage\n";
const char g_traceZBuffer[] = "failed to GetImageObject for z buffer at KGLRenderContext::AttachTargetImage\n";
const char g_traceDrawImage[] = "failed to GetImageObject at KGLRenderContext::DrawImage\n";
const char g_traceDrawMesh[] = "failed to GetImageObjectat KGLRenderContext::DrawImage\n";

// The inner object of an image (null for null); a given image without one
// is traced.
KGLImageObject *InnerObject(KGLImageObject *pImage, const char *pszTrace)
{
    // Null is an ordinary value here, for example a target attached without a z-buffer, so it
    // gives no trace.
    if (pImage == nullptr)
        return nullptr;
    KGLImageObject *pInner = pImage->GetImageObject();
    if (pInner == nullptr)
        KSystem::Trace("%s", pszTrace);
    return pInner;
}

} // namespace

const NSLRuntimeClass *K3DHybridRenderContext::GetRuntimeClass() const
{
    return &m_RuntimeClass;
}

const char *K3DHybridRenderContext::GetClassName() const
{
    return m_RuntimeClass.m_pszClassName;
}

// Also true for the classes of the partner, so true does not mean that this object itself has the
// class; DynamicCast gives the pointer that fits.
bool K3DHybridRenderContext::IsKindOf(const NSLRuntimeClass *pClass) const
{
    if (NSLClassKindOf(pClass) || K3DRenderContext::IsKindOf(pClass))
        return true;
    // The comparison with this stops endless recursion if the context were its own partner.
    const K3DRenderContextInterface *pPartner = m_pPartner;
    return pPartner != nullptr && pPartner != this && pPartner->IsKindOf(pClass);
}

void *K3DHybridRenderContext::DynamicCast(const NSLRuntimeClass *pClass)
{
    // The hybrid's own class and its base are answered before the wrapped renderers are asked, so
    // a request for them yields the hybrid itself.
    if (pClass == &m_RuntimeClass || pClass == &K3DRenderContext::m_RuntimeClass)
        return this;
    if (void *pResult = NSLClassCast(this, pClass))
        return pResult;
    // The standard renderer is asked before the partner, so it wins for a class that both can
    // supply. The result then points to another object than this one.
    if (m_pRenderer != nullptr && m_pRenderer != this)
        if (void *pResult = m_pRenderer->DynamicCast(pClass))
            return pResult;
    if (m_pPartner != nullptr && m_pPartner != this)
        return m_pPartner->DynamicCast(pClass);
    return nullptr;
}

// The partner stays null here, so IsPartnerMode is false and all routed work goes to the standard
// renderer.
K3DHybridRenderContext::K3DHybridRenderContext() : K3DRenderContext(nullptr, false)
{
    AttachRenderer(new KGLStandardRenderContext(), true);
}

K3DHybridRenderContext::K3DHybridRenderContext(K3DRenderContextInterface *pRenderer,
                                               K3DRenderContextInterface *pPartner)
    : K3DRenderContext(pRenderer, true), m_pPartner(pPartner)
{}

K3DHybridRenderContext::~K3DHybridRenderContext()
{
    // Done in the body because the base destructor, which follows, deals with m_pRenderer. The
    // comparison avoids deleting this object a second time.
    if (m_pPartner != this)
        delete m_pPartner;
    m_pPartner = nullptr;
}

// An attached target is returned as the caller passed it. Otherwise the routed renderer's image is
// put into m_imageTarget, so the returned pointer refers to a member that the next such call sets
// anew.
KGLImageObject *K3DHybridRenderContext::GetTargetImage()
{
    if (m_pAttachedTarget != nullptr)
        return m_pAttachedTarget;
    K3DRenderContextInterface *pRoute = Route();
    KGLImageObject *pImage = pRoute != nullptr ? pRoute->GetTargetImage() : nullptr;
    m_imageTarget.SetImageObject(pImage);
    return pImage != nullptr ? &m_imageTarget : nullptr;
}

KGLImageObject *K3DHybridRenderContext::GetTargetZBuffer()
{
    if (m_pAttachedZBuffer != nullptr)
        return m_pAttachedZBuffer;
    K3DRenderContextInterface *pRoute = Route();
    KGLImageObject *pImage = pRoute != nullptr ? pRoute->GetTargetZBuffer() : nullptr;
    m_imageZBuffer.SetImageObject(pImage);
    return pImage != nullptr ? &m_imageZBuffer : nullptr;
}

int K3DHybridRenderContext::GetViewPort(KGLImageRect *pRect)
{
    K3DRenderContextInterface *pRoute = Route();
    return pRoute != nullptr ? pRoute->GetViewPort(pRect) : 1;
}

// Gives the standard renderer the inner objects, not the images the caller attached. An image
// without an inner object is traced and passed as null, and the attach still goes ahead.
int K3DHybridRenderContext::AttachToStandard()
{
    KGLImageObject *pTarget = InnerObject(m_pAttachedTarget, g_traceTarget);
    KGLImageObject *pZBuffer = InnerObject(m_pAttachedZBuffer, g_traceZBuffer);
    return m_pRenderer != nullptr ? m_pRenderer->AttachTargetImage(pTarget, pZBuffer, m_flagRect ? &m_rect : nullptr)
                                  : 1;
}

int K3DHybridRenderContext::AttachTargetImage(KGLImageObject *pTarget, KGLImageObject *pZBuffer,
                                              const KGLImageRect *pView)
{
    // Stored before any routing, because AttachToStandard reads these members and End3DRenderer
    // attaches the partner from them again.
    m_pAttachedTarget = pTarget;
    m_pAttachedZBuffer = pZBuffer;
    // The view is copied, so the caller's rectangle need not outlive the call; m_flagRect tells a
    // stored view from none.
    m_flagRect = pView != nullptr;
    if (pView != nullptr)
        m_rect = *pView;
    // Both images must carry bit 0x100, and a missing z-buffer counts as a match. A target with
    // flags 0x100 and a z-buffer with flags 0 gives false, so a partner would take the pair. This
    // has to be set before IsPartnerMode is asked, since that reads it.
    m_flagSoftwareTarget = pTarget != nullptr && (pTarget->GetBufferFlags() & 0x100) != 0 &&
                           (pZBuffer == nullptr || (pZBuffer->GetBufferFlags() & 0x100) != 0);
    if (IsPartnerMode())
        return m_pPartner->AttachTargetImage(pTarget, pZBuffer, pView);
    return AttachToStandard();
}

int K3DHybridRenderContext::DetachTargetImage()
{
    K3DRenderContextInterface *pRoute = Route();
    m_pAttachedTarget = nullptr;
    m_pAttachedZBuffer = nullptr;
    // m_flagSoftwareTarget keeps its value, so detaching does not change which renderer later
    // calls are routed to.
    m_flagRect = false;
    return pRoute != nullptr ? pRoute->DetachTargetImage() : 1;
}

// The partner's result is dropped: if it returns 1 and the standard renderer 0, the caller gets 0.
// Failure is returned only without a standard renderer. The macro expands to several statements
// ending in a return, so it must close a function body.
#define KGL_BOTH(Call, Failure)                                                                                        \
    if (m_pPartner != nullptr)                                                                                         \
        m_pPartner->Call;                                                                                              \
    return m_pRenderer != nullptr ? m_pRenderer->Call : Failure

// Declares a local variable and returns, so it can stand only once in a scope, as the last
// statement.
#define KGL_ROUTE(Call, Failure)                                                                                       \
    K3DRenderContextInterface *pRoute = Route();                                                                       \
    return pRoute != nullptr ? pRoute->Call : Failure

int K3DHybridRenderContext::AppendTransformation(const KGLAffine &affine, uint32_t transparency)
{
    KGL_BOTH(AppendTransformation(affine, transparency), 1);
}

int K3DHybridRenderContext::SetTransformation(const KGLAffine &affine, uint32_t transparency)
{
    KGL_BOTH(SetTransformation(affine, transparency), 1);
}

int K3DHybridRenderContext::PushTransformation()
{
    KGL_BOTH(PushTransformation(), 1);
}

int K3DHybridRenderContext::PopTransformation()
{
    KGL_BOTH(PopTransformation(), 1);
}

int K3DHybridRenderContext::ResetTransformation()
{
    KGL_BOTH(ResetTransformation(), 1);
}

uint64_t K3DHybridRenderContext::SetPaintFlags(uint64_t flags)
{
    // The fallback is 0, an empty set of flags, where the transformation calls use the error code
    // 1.
    KGL_BOTH(SetPaintFlags(flags), 0);
}

uint64_t K3DHybridRenderContext::GetPaintFlags()
{
    KGL_ROUTE(GetPaintFlags(), 0);
}

int K3DHybridRenderContext::FillClearTarget(uint32_t argb, uint64_t clearFlags)
{
    KGL_ROUTE(FillClearTarget(argb, clearFlags), 1);
}

int K3DHybridRenderContext::FillRectangle(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb, double z,
                                          int32_t flags)
{
    KGL_ROUTE(FillRectangle(x, y, width, height, argb, z, flags), 1);
}

int K3DHybridRenderContext::FillPolygon(const float *pPoints, uint32_t count, uint32_t argb, double z, int32_t flags)
{
    KGL_ROUTE(FillPolygon(pPoints, count, argb, z, flags), 1);
}

int K3DHybridRenderContext::DrawImage(const KGLPaintParam &param, KGLImageObject *pSource, const KGLImageRect *pClip)
{
    if (IsPartnerMode())
        return m_pPartner->DrawImage(param, pSource, pClip);
    // The standard renderer draws from the inner object, while the partner above receives the
    // source unchanged. A null source is traced and fails like an image without an inner object.
    KGLImageObject *pInner = pSource != nullptr ? pSource->GetImageObject() : nullptr;
    if (pInner == nullptr)
    {
        KSystem::Trace("%s", g_traceDrawImage);
        return 1;
    }
    return m_pRenderer != nullptr ? m_pRenderer->DrawImage(param, pInner, pClip) : 1;
}

int K3DHybridRenderContext::DrawMesh(const float *pDestination, const float *pSource, uint32_t width, uint32_t height,
                                     const KGLPaintParam &param, KGLImageObject *pImage, const KGLImageRect *pClip)
{
    if (IsPartnerMode())
        return m_pPartner->DrawMesh(pDestination, pSource, width, height, param, pImage, pClip);
    KGLImageObject *pInner = pImage != nullptr ? pImage->GetImageObject() : nullptr;
    // Unlike in DrawImage, a missing inner object does not end the call: the mesh goes to the
    // standard renderer with a null image.
    if (pInner == nullptr)
        KSystem::Trace("%s", g_traceDrawMesh);
    return m_pRenderer != nullptr ? m_pRenderer->DrawMesh(pDestination, pSource, width, height, param, pInner, pClip)
                                  : 1;
}

int K3DHybridRenderContext::DrawImages(uint32_t count, const KGLPaintParam *pParams, KGLImageObject *const *pImages,
                                       const KGLImageRect *pClips)
{
    KGL_ROUTE(DrawImages(count, pParams, pImages, pClips), 1);
}

int K3DHybridRenderContext::Flush()
{
    KGL_ROUTE(Flush(), 1);
}

int K3DHybridRenderContext::Finish()
{
    KGL_ROUTE(Finish(), 1);
}

#undef KGL_BOTH
#undef KGL_ROUTE

// Hands the target over only in partner mode. Without a partner, or with a software image, the
// standard renderer already holds the target and m_flag3DActive stays false. A second call before
// End3DRenderer finds the flag set and skips the handover.
int K3DHybridRenderContext::Begin3DRenderer(uint32_t nFlagsLow, uint32_t nFlagsHigh)
{
    if (IsPartnerMode())
    {
        // The partner's 2D work has to be complete in the target before the software renderer
        // starts to draw on it.
        m_pPartner->Finish();
        m_pPartner->DetachTargetImage();
        // From here Route selects the standard renderer, so 2D calls made during the 3D pass reach
        // the same target.
        m_flag3DActive = true;
        AttachToStandard();
    }
    return m_pRenderer != nullptr ? m_pRenderer->Begin3DRenderer(nFlagsLow, nFlagsHigh) : 1;
}

int K3DHybridRenderContext::End3DRenderer(uint32_t nFlagsLow, uint32_t nFlagsHigh)
{
    // Kept until the end, so the caller learns the outcome of the 3D pass and not that of the
    // handover.
    const int result = m_pRenderer != nullptr ? m_pRenderer->End3DRenderer(nFlagsLow, nFlagsHigh) : 1;
    // The flag is set only by a handover in Begin3DRenderer, so an unmatched call here leaves the
    // partner's target alone.
    if (m_flag3DActive && m_pPartner != nullptr && !m_flagSoftwareTarget)
    {
        if (m_pRenderer != nullptr)
        {
            // Finishing comes before detaching, so that the 3D result is in the target when the
            // partner continues on it.
            m_pRenderer->Finish();
            m_pRenderer->DetachTargetImage();
        }
        // The partner gets the images as first attached, not their inner objects. Its
        // transformations and paint flags need no replay, since the setters also reached it during
        // the 3D pass.
        m_pPartner->AttachTargetImage(m_pAttachedTarget, m_pAttachedZBuffer, m_flagRect ? &m_rect : nullptr);
        m_flag3DActive = false;
    }
    return result;
}

} // namespace KovaraGL
