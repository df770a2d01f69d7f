/*
 * Passes paint calls on to m_pDelegate and hands back its answer; without a delegate the status is
 * 1, and flags and transparency read as zero. Transformations, paint flags and the view live in
 * the delegate, so this object keeps only the delegate, the images last attached and two handles.
 * An attach records the images, and a detach or SetDelegate forgets them. While none is recorded,
 * the handles are pointed at the delegate's own images. Type queries try this class's chain first
 * and the delegate second.
 */
#include "common/kovaragl/kgl_paint_context.h"
#include "common/kovaragl/kgl_paint_buffer.h"

#include "common/kovara/ksys_trace.h"

// The queries are written out below: after its own chain a paint context
// asks its delegate.
const NSLRuntimeClass KovaraGL::KGLPaintContext::m_RuntimeClass = {
    "KovaraGL::KGLPaintContext", &KovaraGL::KGLPaintContextInterface::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(KovaraGL::KGLPaintContext, KovaraGL::KGLPaintContextInterface)

namespace KovaraGL {

namespace {

const char g_traceTarget[] = "failed to GetImageObject for target at KGLPaintContext::AttachTargetImage\n";
const char g_traceZBuffer[] = "failed to GetImageObject for z buffer at KGLPaintContext::AttachTargetImage\n";
const char g_traceSource[] = "failed to GetImageObjectat KGLPaintContext::DrawImage\n";

// The inner object of an image handed in; a given object that does not
// resolve is traced and passed on as null, so the delegate reports it.
KGLImageObject *Resolve(KGLImageObject *pImage, const char *pszTrace)
{
    // A null image is a valid argument, such as a target without a z buffer, so it passes on
    // without a trace.
    if (pImage == nullptr)
        return nullptr;
    KGLImageObject *pResolved = pImage->GetImageObject();
    if (pResolved == nullptr)
        KSystem::Trace("%s", pszTrace);
    return pResolved;
}

} // namespace

const NSLRuntimeClass *KGLPaintContext::GetRuntimeClass() const
{
    return &m_RuntimeClass;
}

const char *KGLPaintContext::GetClassName() const
{
    return m_RuntimeClass.m_pszClassName;
}

// True when either this object's chain or the delegate's holds the class, so the answer can change
// with SetDelegate. GetRuntimeClass and GetClassName keep naming this class alone.
bool KGLPaintContext::IsKindOf(const NSLRuntimeClass *pClass) const
{
    if (NSLClassKindOf(pClass))
        return true;
    // A context that is its own delegate would ask itself without end, hence the comparison with
    // this.
    const NSLObject *pDelegate = m_pDelegate;
    return pDelegate != nullptr && pDelegate != this && pDelegate->IsKindOf(pClass);
}

// The pointer returned may belong to the delegate rather than to this object. It then lives only
// as long as the delegate does, and must not be kept across a SetDelegate that deletes it.
void *KGLPaintContext::DynamicCast(const NSLRuntimeClass *pClass)
{
    if (void *pResult = NSLClassCast(this, pClass))
        return pResult;
    NSLObject *pDelegate = m_pDelegate;
    if (pDelegate == nullptr || pDelegate == this)
        return nullptr;
    return pDelegate->DynamicCast(pClass);
}

KGLPaintContext::KGLPaintContext() : KGLPaintContext(new KGLPaintBuffer, true) {}

KGLPaintContext::KGLPaintContext(KGLPaintContextInterface *pDelegate, bool owns)
    : m_pDelegate(pDelegate), m_bOwnsDelegate(owns), m_pAttachedTarget(nullptr), m_pAttachedZBuffer(nullptr)
{
}

KGLPaintContext::~KGLPaintContext()
{
    // The handles let go of the delegate's images before the delegate itself is deleted.
    m_imageTarget.SetImageObject(nullptr);
    m_imageZBuffer.SetImageObject(nullptr);
    // With this object as its own delegate, the delete would run the destructor a second time.
    if (m_bOwnsDelegate && m_pDelegate != this)
        delete m_pDelegate;
    m_pDelegate = nullptr;
}

void KGLPaintContext::SetDelegate(KGLPaintContextInterface *pDelegate, bool owns)
{
    // Passing the current delegate again deletes nothing, so the call can be used just to change
    // who owns it.
    if (m_bOwnsDelegate && m_pDelegate != pDelegate && m_pDelegate != this)
        delete m_pDelegate;
    m_pDelegate = pDelegate;
    m_bOwnsDelegate = owns;
    // The recorded images were attached through the old delegate; the new one has to be given its
    // target by a fresh attach.
    m_pAttachedTarget = nullptr;
    m_pAttachedZBuffer = nullptr;
    m_imageTarget.SetImageObject(nullptr);
    m_imageZBuffer.SetImageObject(nullptr);
}

KGLImageObject *KGLPaintContext::GetTargetImage()
{
    if (m_pAttachedTarget != nullptr)
        return m_pAttachedTarget;
    // The handle is pointed anew on each call and its address is what the caller gets, so a
    // pointer from an earlier call follows the delegate's present target.
    KGLImageObject *pImage = m_pDelegate != nullptr ? m_pDelegate->GetTargetImage() : nullptr;
    m_imageTarget.SetImageObject(pImage);
    return pImage != nullptr ? &m_imageTarget : nullptr;
}

KGLImageObject *KGLPaintContext::GetTargetZBuffer()
{
    if (m_pAttachedZBuffer != nullptr)
        return m_pAttachedZBuffer;
    // Reached also when a target was attached without a z buffer, since the two images are
    // recorded separately.
    KGLImageObject *pImage = m_pDelegate != nullptr ? m_pDelegate->GetTargetZBuffer() : nullptr;
    m_imageZBuffer.SetImageObject(pImage);
    return pImage != nullptr ? &m_imageZBuffer : nullptr;
}

int KGLPaintContext::GetViewPort(KGLImageRect *pRect)
{
    // Without a delegate the rectangle is left as the caller had it.
    return m_pDelegate != nullptr ? m_pDelegate->GetViewPort(pRect) : 1;
}

int KGLPaintContext::AttachTargetImage(KGLImageObject *pTarget, KGLImageObject *pZBuffer, const KGLImageRect *pView)
{
    // The images are recorded before they are resolved, so GetTargetImage answers with the very
    // object passed in, while the delegate sees only the inner one.
    m_pAttachedTarget = pTarget;
    m_pAttachedZBuffer = pZBuffer;
    KGLImageObject *pResolvedTarget = Resolve(pTarget, g_traceTarget);
    KGLImageObject *pResolvedZBuffer = Resolve(pZBuffer, g_traceZBuffer);
    return m_pDelegate != nullptr ? m_pDelegate->AttachTargetImage(pResolvedTarget, pResolvedZBuffer, pView) : 1;
}

int KGLPaintContext::DetachTargetImage()
{
    m_pAttachedTarget = nullptr;
    m_pAttachedZBuffer = nullptr;
    return m_pDelegate != nullptr ? m_pDelegate->DetachTargetImage() : 1;
}

int KGLPaintContext::AppendTransformation(const KGLAffine &affine, uint32_t transparency)
{
    // The level is changed in the delegate's stack, as this object has none; replacing the
    // delegate therefore replaces the transformations and the paint flags too.
    return m_pDelegate != nullptr ? m_pDelegate->AppendTransformation(affine, transparency) : 1;
}

int KGLPaintContext::SetTransformation(const KGLAffine &affine, uint32_t transparency)
{
    return m_pDelegate != nullptr ? m_pDelegate->SetTransformation(affine, transparency) : 1;
}

int KGLPaintContext::CurrentAffine(KGLAffine *pAffine)
{
    if (m_pDelegate != nullptr)
        return m_pDelegate->CurrentAffine(pAffine);
    // The output is filled even though the status is 1, so a caller that ignores the status still
    // gets a usable affine.
    if (pAffine != nullptr)
        pAffine->SetIdentity();
    return 1;
}

int KGLPaintContext::CurrentTransparency()
{
    // Zero means opaque here, not a failure; the return value is a transparency and carries no
    // status.
    return m_pDelegate != nullptr ? m_pDelegate->CurrentTransparency() : 0;
}

int KGLPaintContext::PushTransformation()
{
    return m_pDelegate != nullptr ? m_pDelegate->PushTransformation() : 1;
}

int KGLPaintContext::PopTransformation()
{
    return m_pDelegate != nullptr ? m_pDelegate->PopTransformation() : 1;
}

int KGLPaintContext::ResetTransformation()
{
    return m_pDelegate != nullptr ? m_pDelegate->ResetTransformation() : 1;
}

uint64_t KGLPaintContext::SetPaintFlags(uint64_t flags)
{
    return m_pDelegate != nullptr ? m_pDelegate->SetPaintFlags(flags) : 0;
}

uint64_t KGLPaintContext::GetPaintFlags()
{
    return m_pDelegate != nullptr ? m_pDelegate->GetPaintFlags() : 0;
}

int KGLPaintContext::FillClearTarget(uint32_t argb, uint64_t clearFlags)
{
    return m_pDelegate != nullptr ? m_pDelegate->FillClearTarget(argb, clearFlags) : 1;
}

int KGLPaintContext::FillRectangle(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb, double z,
                                   int32_t flags)
{
    return m_pDelegate != nullptr ? m_pDelegate->FillRectangle(x, y, width, height, argb, z, flags) : 1;
}

int KGLPaintContext::FillPolygon(const float *pPoints, uint32_t count, uint32_t argb, double z, int32_t flags)
{
    return m_pDelegate != nullptr ? m_pDelegate->FillPolygon(pPoints, count, argb, z, flags) : 1;
}

int KGLPaintContext::DrawImage(const KGLPaintParam &param, KGLImageObject *pSource, const KGLImageRect *pClip)
{
    // An image that fails to resolve reaches the delegate as null, so the status of the draw is
    // left for the delegate to decide.
    KGLImageObject *pResolved = Resolve(pSource, g_traceSource);
    return m_pDelegate != nullptr ? m_pDelegate->DrawImage(param, pResolved, pClip) : 1;
}

int KGLPaintContext::DrawMesh(const float *pDestination, const float *pSource, uint32_t width, uint32_t height,
                              const KGLPaintParam &param, KGLImageObject *pImage, const KGLImageRect *pClip)
{
    // The image is resolved once for the whole mesh; cutting the grid into draws is left to the
    // delegate.
    KGLImageObject *pResolved = Resolve(pImage, g_traceSource);
    return m_pDelegate != nullptr
               ? m_pDelegate->DrawMesh(pDestination, pSource, width, height, param, pResolved, pClip)
               : 1;
}

int KGLPaintContext::DrawImages(uint32_t count, const KGLPaintParam *pParams, KGLImageObject *const *pImages,
                                const KGLImageRect *pClips)
{
    return m_pDelegate != nullptr ? m_pDelegate->DrawImages(count, pParams, pImages, pClips) : 1;
}

int KGLPaintContext::Flush()
{
    return m_pDelegate != nullptr ? m_pDelegate->Flush() : 1;
}

int KGLPaintContext::Finish()
{
    return m_pDelegate != nullptr ? m_pDelegate->Finish() : 1;
}

} // namespace KovaraGL
