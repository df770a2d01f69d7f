/*
 * Wraps an inner renderer and passes paint, 3D and render-buffer calls on to it, so that callers
 * can hold one context while the renderer behind it is created, replaced or missing. Without a
 * renderer a call does nothing and answers a fallback: 1 for the int operations that report
 * failure, and zero, false or null for most queries. Images are mostly swapped for their inner
 * objects on the way in, and the renderer's own target images are shown to callers through two
 * wrapper members on the way out. The ownership flag decides whether the renderer is deleted on
 * replacement or destruction, and replacing it also drops the attached images and empties the
 * wrappers. Settings are not stored here, so a new renderer starts without those made on the old
 * one.
 */
#include "threed/model/k3d_render_context.h"

#include "common/kovara/ksys_trace.h"
#include "threed/model/k3d_device_hook.h"
#include "threed/model/k3d_vertex_buffer_interface.h"
#include "win32/kovara/ksys_synchronism.h"

// The queries are written out below: after its own chain a render context
// asks its renderer.
const NSLRuntimeClass KovaraGL::K3DRenderContext::m_RuntimeClass = {
    "KovaraGL::K3DRenderContext", &KovaraGL::K3DRenderContextInterface::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(KovaraGL::K3DRenderContext, KovaraGL::K3DRenderContextInterface)

namespace KovaraGL {

namespace {

// These texts are handed to Resolve by the paint calls; the shadow and environment map calls pass
// null instead and stay silent.
const char g_traceTarget[] = "failed to GetImageObject for target at K3DRenderContext::AttachTargetImage\n";
const char g_traceZBuffer[] = "failed to GetImageObject for z buffer at K3DRenderContext::AttachTargetImage\n";
const char g_traceDrawImage[] = "failed to GetImageObject at K3DRenderContext::DrawImage\n";
const char g_traceDrawMesh[] = "failed to GetImageObjectat K3DRenderContext::DrawMesh\n";

// The inner object of an image handed in (null for null); a given image
// without one is traced when a text is given.
KGLImageObject *Resolve(KGLImageObject *pImage, const char *pszTrace)
{
    // Null is a legal argument and is not traced. Since an image without an inner object gives
    // null as well, a caller that must tell the two apart has to test its own pointer, as
    // DrawImage does.
    if (pImage == nullptr)
        return nullptr;
    KGLImageObject *pResolved = pImage->GetImageObject();
    // Printed through "%s" so that the text is never taken as a format string.
    if (pResolved == nullptr && pszTrace != nullptr)
        KSystem::Trace("%s", pszTrace);
    return pResolved;
}

} // namespace

// Makes a renderer through the device hook. Null is an ordinary answer when no hook or no create
// function is installed, and the constructors accept it.
K3DRenderContextInterface *K3DRenderContext::CreateRenderer(int32_t nKind)
{
    const K3DDeviceHook *pHook = GetDeviceHook();
    if (pHook == nullptr || pHook->m_pfnCreateRenderer == nullptr)
        return nullptr;
    // A kind other than the two buffered ones falls back to the standard renderer instead of
    // failing.
    if (nKind != rendererSoftwareBuffered && nKind != rendererOpenGLBuffered)
        nKind = rendererStandard;
    return pHook->m_pfnCreateRenderer(nKind);
}

// Describes the context itself, as GetClassName does; IsKindOf and DynamicCast go further and also
// speak for the renderer.
const NSLRuntimeClass *K3DRenderContext::GetRuntimeClass() const
{
    return &m_RuntimeClass;
}

const char *K3DRenderContext::GetClassName() const
{
    return m_RuntimeClass.m_pszClassName;
}

// Can answer true for a class that only the renderer belongs to, so a true result does not allow a
// static cast of the context; DynamicCast gives the matching pointer.
bool K3DRenderContext::IsKindOf(const NSLRuntimeClass *pClass) const
{
    if (NSLClassKindOf(pClass))
        return true;
    // A context may be its own renderer; asking it again would recurse without end.
    const K3DRenderContextInterface *pRenderer = m_pRenderer;
    return pRenderer != nullptr && pRenderer != this && pRenderer->IsKindOf(pClass);
}

// Searches in the same order as IsKindOf. The result may point to the renderer instead of this
// context, so it must not be used after that renderer has been replaced or deleted.
void *K3DRenderContext::DynamicCast(const NSLRuntimeClass *pClass)
{
    if (void *pResult = NSLClassCast(this, pClass))
        return pResult;
    K3DRenderContextInterface *pRenderer = m_pRenderer;
    if (pRenderer == nullptr || pRenderer == this)
        return nullptr;
    return pRenderer->DynamicCast(pClass);
}

// If CreateRenderer gives null the context is still usable: calls answer their fallbacks until
// AttachRenderer or AttachRenderDevice supplies a renderer.
K3DRenderContext::K3DRenderContext() : K3DRenderContext(CreateRenderer(rendererStandard), true) {}

// With flagOwned true the context deletes the renderer later; with false the caller keeps it and
// must keep it alive as long as the context uses it.
K3DRenderContext::K3DRenderContext(K3DRenderContextInterface *pRenderer, bool flagOwned)
    : m_pRenderer(pRenderer), m_flagOwned(flagOwned), m_pAttachedTarget(nullptr), m_pAttachedZBuffer(nullptr)
{}

K3DRenderContext::~K3DRenderContext()
{
    // The renderer first, then the wrappers (which own nothing); the bases
    // clear the references to both faces afterwards.
    if (m_flagOwned && m_pRenderer != this)
        delete m_pRenderer;
    // Cleared so that nothing running later in the destruction can reach the deleted renderer
    // through this member.
    m_pRenderer = nullptr;
    m_imageTarget.SetImageObject(nullptr);
    m_imageZBuffer.SetImageObject(nullptr);
}

// The one place where an existing renderer is exchanged, shared by AttachRenderer and
// AttachRenderDevice. Nothing is copied from the old renderer to the new one, so target images,
// camera, lights and the like have to be set again.
void K3DRenderContext::ReplaceRenderer(K3DRenderContextInterface *pRenderer, bool flagOwned)
{
    // Passing the current renderer again must not delete it: ReplaceRenderer(m_pRenderer, false)
    // just gives up ownership. A context that is its own renderer must not delete itself here
    // either.
    if (m_flagOwned && m_pRenderer != pRenderer && m_pRenderer != this)
        delete m_pRenderer;
    m_pRenderer = pRenderer;
    m_flagOwned = flagOwned;
    // These images were attached to the old renderer. If they were kept, GetTargetImage would go
    // on naming a target that the new renderer was never given.
    m_pAttachedTarget = nullptr;
    m_pAttachedZBuffer = nullptr;
    // The wrappers may still refer to images of the renderer just deleted, so they are emptied
    // before anyone can read through them.
    m_imageTarget.SetImageObject(nullptr);
    m_imageZBuffer.SetImageObject(nullptr);
}

// A null pRenderer is allowed and leaves the context without a renderer.
void K3DRenderContext::AttachRenderer(K3DRenderContextInterface *pRenderer, bool flagOwned)
{
    ReplaceRenderer(pRenderer, flagOwned);
}

// The paint face.

KGLImageObject *K3DRenderContext::GetTargetImage()
{
    // An attached image is returned exactly as the caller passed it, not as the inner object the
    // renderer received.
    if (m_pAttachedTarget != nullptr)
        return m_pAttachedTarget;
    // Without an attached image the renderer's own target is shown through the wrapper member.
    // Each such call refills the same wrapper, so a pointer kept from an earlier call follows the
    // newest target and lives no longer than the context.
    KGLImageObject *pImage = m_pRenderer != nullptr ? m_pRenderer->GetTargetImage() : nullptr;
    // Set even when pImage is null, so that the wrapper does not keep an earlier image.
    m_imageTarget.SetImageObject(pImage);
    return pImage != nullptr ? &m_imageTarget : nullptr;
}

// Works like GetTargetImage but decides on its own: after AttachTargetImage with a target and a
// null z buffer, the target is the attached one while the z buffer is still asked of the renderer.
KGLImageObject *K3DRenderContext::GetTargetZBuffer()
{
    if (m_pAttachedZBuffer != nullptr)
        return m_pAttachedZBuffer;
    KGLImageObject *pImage = m_pRenderer != nullptr ? m_pRenderer->GetTargetZBuffer() : nullptr;
    m_imageZBuffer.SetImageObject(pImage);
    return pImage != nullptr ? &m_imageZBuffer : nullptr;
}

// Without a renderer the rectangle is not written, so the result has to be tested before pRect is
// used.
int K3DRenderContext::GetViewPort(KGLImageRect *pRect)
{
    return m_pRenderer != nullptr ? m_pRenderer->GetViewPort(pRect) : 1;
}

int K3DRenderContext::AttachTargetImage(KGLImageObject *pTarget, KGLImageObject *pZBuffer, const KGLImageRect *pView)
{
    // Remembered before forwarding and whatever the renderer answers, so that the getters can
    // return the caller's own objects. They are plain pointers: the images must stay alive until
    // they are detached, replaced by another attach or dropped with the renderer.
    m_pAttachedTarget = pTarget;
    m_pAttachedZBuffer = pZBuffer;
    // An image without an inner object is traced and then passed on as null; the attach itself
    // still goes ahead.
    KGLImageObject *pResolvedTarget = Resolve(pTarget, g_traceTarget);
    KGLImageObject *pResolvedZBuffer = Resolve(pZBuffer, g_traceZBuffer);
    return m_pRenderer != nullptr ? m_pRenderer->AttachTargetImage(pResolvedTarget, pResolvedZBuffer, pView) : 1;
}

int K3DRenderContext::DetachTargetImage()
{
    // From here on the getters fall back to the renderer's own images, even if the renderer
    // reports a failure below.
    m_pAttachedTarget = nullptr;
    m_pAttachedZBuffer = nullptr;
    return m_pRenderer != nullptr ? m_pRenderer->DetachTargetImage() : 1;
}

int K3DRenderContext::AppendTransformation(const KGLAffine &affine, uint32_t transparency)
{
    return m_pRenderer != nullptr ? m_pRenderer->AppendTransformation(affine, transparency) : 1;
}

int K3DRenderContext::SetTransformation(const KGLAffine &affine, uint32_t transparency)
{
    return m_pRenderer != nullptr ? m_pRenderer->SetTransformation(affine, transparency) : 1;
}

int K3DRenderContext::CurrentAffine(KGLAffine *pAffine)
{
    return m_pRenderer != nullptr ? m_pRenderer->CurrentAffine(pAffine) : 1;
}

// Answers a value, not a status, so the fallback is 0 and cannot be told from a real 0.
int K3DRenderContext::CurrentTransparency()
{
    return m_pRenderer != nullptr ? m_pRenderer->CurrentTransparency() : 0;
}

int K3DRenderContext::PushTransformation()
{
    return m_pRenderer != nullptr ? m_pRenderer->PushTransformation() : 1;
}

int K3DRenderContext::PopTransformation()
{
    return m_pRenderer != nullptr ? m_pRenderer->PopTransformation() : 1;
}

int K3DRenderContext::ResetTransformation()
{
    return m_pRenderer != nullptr ? m_pRenderer->ResetTransformation() : 1;
}

// Without a renderer the flags are dropped, not saved for one attached later.
uint64_t K3DRenderContext::SetPaintFlags(uint64_t flags)
{
    return m_pRenderer != nullptr ? m_pRenderer->SetPaintFlags(flags) : 0;
}

uint64_t K3DRenderContext::GetPaintFlags()
{
    return m_pRenderer != nullptr ? m_pRenderer->GetPaintFlags() : 0;
}

int K3DRenderContext::FillClearTarget(uint32_t argb, uint64_t clearFlags)
{
    return m_pRenderer != nullptr ? m_pRenderer->FillClearTarget(argb, clearFlags) : 1;
}

int K3DRenderContext::FillRectangle(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb, double z,
                                    int32_t flags)
{
    return m_pRenderer != nullptr ? m_pRenderer->FillRectangle(x, y, width, height, argb, z, flags) : 1;
}

int K3DRenderContext::FillPolygon(const float *pPoints, uint32_t count, uint32_t argb, double z, int32_t flags)
{
    return m_pRenderer != nullptr ? m_pRenderer->FillPolygon(pPoints, count, argb, z, flags) : 1;
}

int K3DRenderContext::DrawImage(const KGLPaintParam &param, KGLImageObject *pSource, const KGLImageRect *pClip)
{
    KGLImageObject *pResolved = Resolve(pSource, g_traceDrawImage);
    // A source that was given but has no inner object ends the call as a failure, whereas a null
    // source goes on to the renderer as null. Resolve answers null for both, hence the test of
    // pSource.
    if (pSource != nullptr && pResolved == nullptr)
        return 1;
    return m_pRenderer != nullptr ? m_pRenderer->DrawImage(param, pResolved, pClip) : 1;
}

int K3DRenderContext::DrawMesh(const float *pDestination, const float *pSource, uint32_t width, uint32_t height,
                               const KGLPaintParam &param, KGLImageObject *pImage, const KGLImageRect *pClip)
{
    // Unlike in DrawImage, an image without an inner object does not stop the call: it is traced
    // and the renderer receives null, just as for a null image.
    KGLImageObject *pResolved = Resolve(pImage, g_traceDrawMesh);
    return m_pRenderer != nullptr ? m_pRenderer->DrawMesh(pDestination, pSource, width, height, param, pResolved, pClip)
                                  : 1;
}

// The image pointers go to the renderer as given, without Resolve and without a trace.
int K3DRenderContext::DrawImages(uint32_t count, const KGLPaintParam *pParams, KGLImageObject *const *pImages,
                                 const KGLImageRect *pClips)
{
    return m_pRenderer != nullptr ? m_pRenderer->DrawImages(count, pParams, pImages, pClips) : 1;
}

int K3DRenderContext::Flush()
{
    return m_pRenderer != nullptr ? m_pRenderer->Flush() : 1;
}

int K3DRenderContext::Finish()
{
    return m_pRenderer != nullptr ? m_pRenderer->Finish() : 1;
}

// The 3D operations.

int K3DRenderContext::CopyTargetFrom(K3DRenderContextInterface *pSource, uint32_t flags, int32_t x, int32_t y,
                                     const KGLImageRect *pRect)
{
    return m_pRenderer != nullptr ? m_pRenderer->CopyTargetFrom(pSource, flags, x, y, pRect) : 1;
}

// Passes the images on unresolved and does not record them, so GetTargetImage and GetTargetZBuffer
// keep answering from the single attached pair or the renderer.
int K3DRenderContext::AttachMultiTargetImages(KGLImageObject *const *ppImages, uint32_t count)
{
    return m_pRenderer != nullptr ? m_pRenderer->AttachMultiTargetImages(ppImages, count) : 1;
}

KGLImageObject *const *K3DRenderContext::GetMultiTargetImages(uint32_t *pCount)
{
    if (m_pRenderer != nullptr)
        return m_pRenderer->GetMultiTargetImages(pCount);
    // The count is zeroed so that a caller looping over the result does not run on an unset
    // number; pCount may be null here.
    if (pCount != nullptr)
        *pCount = 0;
    return nullptr;
}

int K3DRenderContext::SetProjectionScreen(const K3DFloatVector &vScreen, double zScale, double pixelAspect)
{
    return m_pRenderer != nullptr ? m_pRenderer->SetProjectionScreen(vScreen, zScale, pixelAspect) : 1;
}

// On the fallback 1 none of the three outputs is written.
int K3DRenderContext::GetProjectionScreen(K3DFloatVector &vScreen, double &zScale, double &pixelAspect)
{
    return m_pRenderer != nullptr ? m_pRenderer->GetProjectionScreen(vScreen, zScale, pixelAspect) : 1;
}

// Here true means success, the reverse of the int operations, where 0 does.
bool K3DRenderContext::GetPerspectiveMatrix(K4DFloatMatrix &matrix)
{
    return m_pRenderer != nullptr && m_pRenderer->GetPerspectiveMatrix(matrix);
}

void K3DRenderContext::SetPerspectiveMatrix(int32_t view, const K4DFloatMatrix &matrix, bool flagUse)
{
    if (m_pRenderer != nullptr)
        m_pRenderer->SetPerspectiveMatrix(view, matrix, flagUse);
}

void K3DRenderContext::EnablePerspectiveMatrix(bool flagEnable)
{
    if (m_pRenderer != nullptr)
        m_pRenderer->EnablePerspectiveMatrix(flagEnable);
}

// Like the other void setters, this gives no sign when there is no renderer: the value is simply
// lost and has to be set again once one is attached.
void K3DRenderContext::SetCamera(const K3DMatrix &matrix, const K3DVector &vPosition)
{
    if (m_pRenderer != nullptr)
        m_pRenderer->SetCamera(matrix, vPosition);
}

// Leaves both outputs as they were without a renderer and cannot report it, so callers should
// initialise them first.
void K3DRenderContext::GetCamera(K3DMatrix &matrix, K3DVector &vPosition)
{
    if (m_pRenderer != nullptr)
        m_pRenderer->GetCamera(matrix, vPosition);
}

// Without a renderer no sphere is in view, so a caller that culls by this answer skips its
// objects.
bool K3DRenderContext::IsSphereIntoView(const K3DVector &vCenter, double radius)
{
    return m_pRenderer != nullptr && m_pRenderer->IsSphereIntoView(vCenter, radius);
}

void K3DRenderContext::SetParallax(double xParallax, double zFocusRate, double xScreenDelta)
{
    if (m_pRenderer != nullptr)
        m_pRenderer->SetParallax(xParallax, zFocusRate, xScreenDelta);
}

double K3DRenderContext::GetParallax()
{
    return m_pRenderer != nullptr ? m_pRenderer->GetParallax() : 0.0;
}

void K3DRenderContext::SetZClipRange(double zMin, double zMax)
{
    if (m_pRenderer != nullptr)
        m_pRenderer->SetZClipRange(zMin, zMax);
}

int K3DRenderContext::SetLightEntries(const K3DLightEntry *pLights, uint32_t count)
{
    return m_pRenderer != nullptr ? m_pRenderer->SetLightEntries(pLights, count) : 1;
}

int K3DRenderContext::SetShadowMap(int32_t idLight, KGLImageObject *pDepth, const ShadowMapInfo *pInfo,
                                   KGLImageObject *pSecond)
{
    // Tested first so that the images are not resolved when there is nobody to receive them.
    if (m_pRenderer == nullptr)
        return 1;
    // The null trace text makes a missing inner object silent; the renderer then sees null, as if
    // no image had been given.
    return m_pRenderer->SetShadowMap(idLight, Resolve(pDepth, nullptr), pInfo, Resolve(pSecond, nullptr));
}

void K3DRenderContext::SetFog(uint32_t rgbFog, double zNear, double zFar)
{
    if (m_pRenderer != nullptr)
        m_pRenderer->SetFog(rgbFog, zNear, zFar);
}

void K3DRenderContext::EnableFog(bool flagEnable)
{
    if (m_pRenderer != nullptr)
        m_pRenderer->EnableFog(flagEnable);
}

void K3DRenderContext::SetRayTracingParameter(const void *pParameter)
{
    if (m_pRenderer != nullptr)
        m_pRenderer->SetRayTracingParameter(pParameter);
}

void K3DRenderContext::SetEnvironmentMappingImage(KGLImageObject *pImage, uint32_t flags)
{
    if (m_pRenderer != nullptr)
        m_pRenderer->SetEnvironmentMappingImage(Resolve(pImage, nullptr), flags);
}

void K3DRenderContext::SetEnvironmentMappingMatrix(const K3DFloatMatrix &matrix)
{
    if (m_pRenderer != nullptr)
        m_pRenderer->SetEnvironmentMappingMatrix(matrix);
}

int K3DRenderContext::GetRenderingCapacity(void *pCapacity)
{
    return m_pRenderer != nullptr ? m_pRenderer->GetRenderingCapacity(pCapacity) : 1;
}

// The fallback is the automatic view, not the failure code 1, because the result is a view and not
// a status.
int K3DRenderContext::CurrentParallaxView()
{
    return m_pRenderer != nullptr ? m_pRenderer->CurrentParallaxView() : stereoViewAuto;
}

int K3DRenderContext::SelectParallaxView(int view)
{
    return m_pRenderer != nullptr ? m_pRenderer->SelectParallaxView(view) : 1;
}

int K3DRenderContext::SetRenderingBufferSize(uint32_t size)
{
    return m_pRenderer != nullptr ? m_pRenderer->SetRenderingBufferSize(size) : 1;
}

// The context keeps no record of being between Begin3DRenderer and End3DRenderer; pairing them is
// up to the caller, and the renderer should not be exchanged in between, since the new one would
// not have seen the begin.
int K3DRenderContext::Begin3DRenderer(uint32_t nFlagsLow, uint32_t nFlagsHigh)
{
    return m_pRenderer != nullptr ? m_pRenderer->Begin3DRenderer(nFlagsLow, nFlagsHigh) : 1;
}

int K3DRenderContext::End3DRenderer(uint32_t nFlagsLow, uint32_t nFlagsHigh)
{
    return m_pRenderer != nullptr ? m_pRenderer->End3DRenderer(nFlagsLow, nFlagsHigh) : 1;
}

// With a renderer the event is handed over, and signalling it becomes the renderer's task.
int K3DRenderContext::EndRendering(uint32_t flags, KSystem::KSignalEvent *pEvent)
{
    if (m_pRenderer != nullptr)
        return m_pRenderer->EndRendering(flags, pEvent);
    // Whoever waits for the end of this rendering must not wait forever.
    if (pEvent != nullptr)
        pEvent->SetSignal();
    // The signal only ends the wait; the failure still shows in this result.
    return 1;
}

// The fallback here is 0, not the 1 that most int operations answer.
int K3DRenderContext::ExtendedOperation(uint32_t nParam1, uint32_t nParam2)
{
    return m_pRenderer != nullptr ? m_pRenderer->ExtendedOperation(nParam1, nParam2) : 0;
}

// Without a renderer pfn is not called at all, so a caller relying on its side effects cannot take
// the 0 as proof that it ran.
uint32_t K3DRenderContext::CallFunction(uint32_t (*pfn)(uint32_t), uint32_t value)
{
    return m_pRenderer != nullptr ? m_pRenderer->CallFunction(pfn, value) : 0;
}

K3DRenderDevice *K3DRenderContext::GetRenderDevice(uint32_t nFlagsLow, uint32_t nFlagsHigh)
{
    return m_pRenderer != nullptr ? m_pRenderer->GetRenderDevice(nFlagsLow, nFlagsHigh) : nullptr;
}

// Offers the device to the present renderer first and makes a new renderer on the device only if
// there is none or it refuses. Answers 0 when a renderer works with the device at the end,
// otherwise 1 or the renderer's own result for a null device.
int K3DRenderContext::AttachRenderDevice(K3DRenderDevice *pDevice, uint32_t nParam1, uint32_t nParam2)
{
    const K3DDeviceHook *pHook = GetDeviceHook();
    // Both the hook and its function may be missing; pfnCreate is then null and no renderer can be
    // made below.
    auto pfnCreate = pHook != nullptr ? pHook->m_pfnCreateDeviceRenderer : nullptr;
    if (m_pRenderer == nullptr)
    {
        // A null device gives nothing to build a renderer on.
        if (pDevice == nullptr)
            return 1;
        m_pRenderer = pfnCreate != nullptr ? pfnCreate(pDevice) : nullptr;
        // The context had the renderer made, so it has to delete it; if the creation gave null,
        // the flag does no harm because deleting null does nothing.
        m_flagOwned = true;
        return m_pRenderer != nullptr ? 0 : 1;
    }
    // nParam1 and nParam2 reach only this call; a renderer created on the device is not given
    // them.
    const int nResult = m_pRenderer->AttachRenderDevice(pDevice, nParam1, nParam2);
    // A null device never leads to a replacement: the present renderer stays, whatever it
    // answered.
    if (nResult == 0 || pDevice == nullptr)
        return nResult;
    // The renderer cannot draw through this device: one made on it does.
    ReplaceRenderer(pfnCreate != nullptr ? pfnCreate(pDevice) : nullptr, true);
    // The old renderer is already gone at this point, so a failed creation leaves the context
    // without one and answers 1.
    return m_pRenderer != nullptr ? 0 : 1;
}

// The render-buffer face.

void K3DRenderContext::SetShadingFlag(uint32_t nFlagsLow, uint32_t nFlagsHigh)
{
    if (m_pRenderer != nullptr)
        m_pRenderer->SetShadingFlag(nFlagsLow, nFlagsHigh);
}

uint64_t K3DRenderContext::GetShadingFlag()
{
    return m_pRenderer != nullptr ? m_pRenderer->GetShadingFlag() : 0;
}

int32_t K3DRenderContext::AttachCustomShader(K3DCustomShader *pShader)
{
    return m_pRenderer != nullptr ? m_pRenderer->AttachCustomShader(pShader) : 1;
}

// Null can mean either that no shader is attached or that there is no renderer.
K3DCustomShader *K3DRenderContext::GetCustomShader()
{
    return m_pRenderer != nullptr ? m_pRenderer->GetCustomShader() : nullptr;
}

int32_t K3DRenderContext::AddMatrixTransformation(const K3DMatrix &matrix, const K3DVector &vTranslation,
                                                  const Color3D *pColor, int32_t nTransparency)
{
    return m_pRenderer != nullptr ? m_pRenderer->AddMatrixTransformation(matrix, vTranslation, pColor, nTransparency)
                                  : 1;
}

int32_t K3DRenderContext::SetMatrixTransformation(const K3DMatrix &matrix, const K3DVector &vTranslation,
                                                  const Color3D *pColor, int32_t nTransparency)
{
    return m_pRenderer != nullptr ? m_pRenderer->SetMatrixTransformation(matrix, vTranslation, pColor, nTransparency)
                                  : 1;
}

// As with the other getters that fill references, the outputs are left unwritten when 1 comes back
// for want of a renderer.
int32_t K3DRenderContext::GetMatrixTransformation(K3DMatrix &matrix, K3DVector &vTranslation, Color3D *pColor,
                                                  int32_t *pTransparency)
{
    return m_pRenderer != nullptr ? m_pRenderer->GetMatrixTransformation(matrix, vTranslation, pColor, pTransparency)
                                  : 1;
}

int32_t K3DRenderContext::SetCustomShaderUniform(const wchar_t *pwszName, int32_t nType, const void *pData,
                                                 uint32_t nCount)
{
    return m_pRenderer != nullptr ? m_pRenderer->SetCustomShaderUniform(pwszName, nType, pData, nCount) : 1;
}

int32_t K3DRenderContext::ResetCustomShaderUniform()
{
    return m_pRenderer != nullptr ? m_pRenderer->ResetCustomShaderUniform() : 1;
}

void K3DRenderContext::SetOffsetBorderColor(uint32_t rgbColor)
{
    if (m_pRenderer != nullptr)
        m_pRenderer->SetOffsetBorderColor(rgbColor);
}

void K3DRenderContext::SetOffsetBorderCoefficient(float fpCoefficient1, float fpCoefficient2)
{
    if (m_pRenderer != nullptr)
        m_pRenderer->SetOffsetBorderCoefficient(fpCoefficient1, fpCoefficient2);
}

int32_t K3DRenderContext::SetOptionalFeature(int32_t nFeature, int32_t nParam, const void *pBlock, uint32_t nBlockSize)
{
    return m_pRenderer != nullptr ? m_pRenderer->SetOptionalFeature(nFeature, nParam, pBlock, nBlockSize) : 1;
}

int32_t K3DRenderContext::GetOptionalFeature(int32_t nFeature, int32_t nParam, void *pBlock, uint32_t nBlockSize)
{
    return m_pRenderer != nullptr ? m_pRenderer->GetOptionalFeature(nFeature, nParam, pBlock, nBlockSize) : 1;
}

int32_t K3DRenderContext::AddIndexedTriangleList(K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nTriangles,
                                                 uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                                 const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                                 const Color3D *pColor, const uint32_t *pIndexedList)
{
    return m_pRenderer != nullptr
               ? m_pRenderer->AddIndexedTriangleList(pMaterial, nFlags, nTriangles, nVertices, pvVertex, pvNormal,
                                                     pvUVMap, pColor, pIndexedList)
               : 1;
}

int32_t K3DRenderContext::AddTriangleStrip(K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nTriangles,
                                           const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                           const K2DFloatVector *pvUVMap, const Color3D *pColor)
{
    return m_pRenderer != nullptr
               ? m_pRenderer->AddTriangleStrip(pMaterial, nFlags, nTriangles, pvVertex, pvNormal, pvUVMap, pColor)
               : 1;
}

int32_t K3DRenderContext::AddIndexedPrimitiveList(K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive,
                                                  uint32_t nIndices, uint32_t nVertices,
                                                  const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                                  const K2DFloatVector *pvUVMap, const Color3D *pColor,
                                                  const uint32_t *pIndexedList)
{
    return m_pRenderer != nullptr
               ? m_pRenderer->AddIndexedPrimitiveList(pMaterial, nFlags, typePrimitive, nIndices, nVertices, pvVertex,
                                                      pvNormal, pvUVMap, pColor, pIndexedList)
               : 1;
}

int32_t K3DRenderContext::AddVertexBuffer(K3DMaterial *pMaterial, uint32_t nFlags, K3DVertexBufferInterface *pBuffer,
                                          int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                                          const K4DFloatMatrix *pInstanceMatrices, const Color3D *pInstanceColors)
{
    // Must come before the lookup below, which ends in a call through m_pRenderer.
    if (m_pRenderer == nullptr)
        return 1;
    // The renderer gets the buffer that the given one names for rendering, not the given one
    // itself. A null pBuffer, or one that names none, arrives there as null.
    K3DVertexBufferInterface *pRenderBuffer = pBuffer != nullptr ? pBuffer->GetRenderVertexBuffer() : nullptr;
    return m_pRenderer->AddVertexBuffer(pMaterial, nFlags, pRenderBuffer, iFirstMesh, iEndMesh, nInstances,
                                        pInstanceMatrices, pInstanceColors);
}

// Takes the object over in either case. The caller must not touch it after the call, because
// without a renderer it is already deleted on return.
void K3DRenderContext::AddTemporaryObject(NSLObject *pObject)
{
    // Without a renderer nobody would delete the object later: it goes now.
    if (m_pRenderer != nullptr)
        m_pRenderer->AddTemporaryObject(pObject);
    else
        delete pObject;
}

} // namespace KovaraGL
