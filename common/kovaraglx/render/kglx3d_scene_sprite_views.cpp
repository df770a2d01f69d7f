// The scene sprite's views: the view records, the selection of a view for
// the frame being drawn (a VR view's buffer made at the producer's eye
// sizes), the render targets of a view buffer and the previews.
#include "common/kovaraglx/render/kglx3d_scene_sprite.h"

#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/opengl/k3d_render_device.h"
#include "common/kovaragl/window/kgl_vr_view_producer.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"

namespace KovaraGL {

// InternalOf casts attached objects against this runtime class, which is how an InternalBuffer is
// told apart from another object hung on a buffer.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneSprite::InternalBuffer, NSLObject)

namespace {

// Handed to SpriteLockHold with __LINE__, so a hold carries the place where it was taken.
constexpr const char *kSourceName = "kglx3d_scene_sprite";

// A plain image's address, or null for an image that was not made.
KGLImageObject *Made(KGLImage &image, bool bMade)
{
    return bMade ? &image : nullptr;
}

// Gives null for a null object and for an object of another class, so callers can pass whatever a
// buffer has attached and test only the result.
K3DSceneSprite::InternalBuffer *InternalOf(NSLObject *pObject)
{
    return pObject != nullptr ? static_cast<K3DSceneSprite::InternalBuffer *>(
                                    pObject->DynamicCast(&K3DSceneSprite::InternalBuffer::m_RuntimeClass))
                              : nullptr;
}

// The eye transform of a producer's eye matrix: the rotation rows widened,
// the fourth row the offset.
void EyeOfMatrix(K3DScene::EyeTransform &eye, const K4DFloatMatrix &m)
{
    eye.matRotation.m00 = m.m[0][0];
    eye.matRotation.m01 = m.m[0][1];
    eye.matRotation.m02 = m.m[0][2];
    eye.matRotation.m10 = m.m[1][0];
    eye.matRotation.m11 = m.m[1][1];
    eye.matRotation.m12 = m.m[1][2];
    eye.matRotation.m20 = m.m[2][0];
    eye.matRotation.m21 = m.m[2][1];
    eye.matRotation.m22 = m.m[2][2];
    eye.vOffset = K3DVector(m.m[3][0], m.m[3][1], m.m[3][2]);
    // The deltas start at zero, which means the eye uses the view's projection unchanged.
    // BuildVRViewRecord fills the right eye's deltas, and has to do so after this call or they
    // would be wiped.
    for (float &delta : eye.fpDelta)
        delta = 0;
}

KGLSize EyeSize(KGLVRViewProducer *pProducer, int nEye)
{
    // Words 0 and 1 of the setting are read as width and height and cast to the signed type that
    // KGLSize takes.
    const KGLVRViewProducer::EyeSetting &setting = pProducer->GetEyeSetting(nEye);
    return KGLSize((int32_t)setting.words[0], (int32_t)setting.words[1]);
}

// Both dimensions must match exactly. SelectView makes a new buffer as soon as one of them
// differs.
bool SameSize(KGLImage &image, const KGLSize &size)
{
    const KGLSize own = image.GetImageSize();
    return own.w == size.w && own.h == size.h;
}

} // namespace

K3DSceneSprite::InternalBuffer::InternalBuffer() {}

K3DSceneSprite::InternalBuffer::~InternalBuffer()
{
    // The contexts give up their renderers before the images go, because PreviewImage uses these
    // contexts to copy from m_targets to m_resolves.
    for (K3DRenderContext &context : m_contexts)
        context.AttachRenderer(nullptr, false);
    for (uint32_t i = 0; i < targetCount; ++i)
    {
        m_targets[i].ReleaseBuffer();
        m_resolves[i].ReleaseBuffer();
    }
    m_depth.ReleaseBuffer();
    m_depthResolve.ReleaseBuffer();
}

// View records -------------------------------------------------------------------------

uint32_t K3DSceneSprite::FindViewIndex(KGLSecondaryViewProducer *pProducer, bool &bFound) const
{
    // Binary search over entries sorted by producer address. When the key is missing, the result
    // is the index where an insertion keeps the order: with keys 10, 20, 30 a search for 25 moves
    // lo to 2, then hi to 2, and returns 2 with bFound false. The public callers take the sprite
    // lock first.
    const uintptr_t key = (uintptr_t)pProducer;
    uint32_t lo = 0, hi = m_viewEntries.GetLength();
    while (lo < hi)
    {
        // Written this way so that the sum of two large indexes cannot wrap.
        const uint32_t mid = lo + (hi - lo) / 2;
        if ((uintptr_t)m_viewEntries[mid]->pProducer < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    // lo equals the length when the key is above every stored one, so the bound is tested before
    // the entry is read. A null producer is an ordinary key here and sorts first.
    bFound = lo < m_viewEntries.GetLength() && m_viewEntries[lo]->pProducer == pProducer;
    return lo;
}

// Returns the index of the entry, or -1 when the array has no room. The index holds only until the
// next insertion or removal shifts the entries.
int K3DSceneSprite::AddView(KGLSecondaryViewProducer *pProducer, const ViewRecord &record)
{
    SpriteLockHold hold(this, kSourceName, __LINE__);
    bool bFound = false;
    const uint32_t index = FindViewIndex(pProducer, bFound);
    if (bFound)
    {
        // Overwriting the record inside the existing entry keeps m_pCurrentView valid when the
        // current view is added again.
        m_viewEntries[index]->record = record;
        return (int)index;
    }
    // Entries live on the heap and the array holds only pointers, so an insertion that shifts the
    // array does not move the records that m_pCurrentView and FindViewRecord point to.
    auto *pEntry = new ViewEntry{pProducer, record};
    if (m_viewEntries.InsertAt(index, pEntry) < 0)
    {
        // After a failed insertion nothing else refers to the entry.
        delete pEntry;
        return -1;
    }
    return (int)index;
}

// The returned pointer outlasts the lock hold taken here. It stays valid until RemoveView or
// RemoveAllViews deletes the entry, so a caller that works on the record has to keep that from
// happening meanwhile.
K3DSceneSprite::ViewRecord *K3DSceneSprite::FindViewRecord(KGLSecondaryViewProducer *pProducer)
{
    SpriteLockHold hold(this, kSourceName, __LINE__);
    bool bFound = false;
    const uint32_t index = FindViewIndex(pProducer, bFound);
    return bFound ? &m_viewEntries[index]->record : nullptr;
}

void K3DSceneSprite::RemoveView(KGLSecondaryViewProducer *pProducer)
{
    SpriteLockHold hold(this, kSourceName, __LINE__);
    // The current view is let go before its entry is deleted. Otherwise m_pCurrentView would point
    // at freed memory, and the scene would go on drawing into the images of a view that is gone.
    if (m_pCurrentView != nullptr && m_pCurrentView->pProducer == pProducer)
    {
        ForgetTargets();
        m_pCurrentView = nullptr;
    }
    bool bFound = false;
    const uint32_t index = FindViewIndex(pProducer, bFound);
    if (!bFound)
        return;
    // The array does not own its entries: the entry is deleted by hand, then its slot is removed.
    delete m_viewEntries[index];
    m_viewEntries.RemoveAt(index);
}

void K3DSceneSprite::RemoveAllViews()
{
    SpriteLockHold hold(this, kSourceName, __LINE__);
    // The targets are forgotten here even when no view is current, unlike in RemoveView, which
    // does so only for the current one.
    ForgetTargets();
    m_pCurrentView = nullptr;
    for (uint32_t i = 0; i < m_viewEntries.GetLength(); ++i)
        delete m_viewEntries[i];
    m_viewEntries.RemoveAll();
}

void K3DSceneSprite::ForgetTargets()
{
    SetTargetImages(nullptr, nullptr, nullptr, nullptr, nullptr);
    // The stereo values are passed back as they stand: only the images are dropped, and the
    // parallax and focus rate survive for the next view.
    SetEye1Targets(nullptr, nullptr, m_xParallax, m_zFocusRate);
    SetMultiTargetImages(nullptr, 0, nullptr);
    SetEffectImages(nullptr, nullptr, nullptr, nullptr);
    SetExtraImages(nullptr, 0);
}

// Copies the scene's present state into the record. nFlags and pSource are not touched, so they
// keep what the caller had in them.
void K3DSceneSprite::CaptureViewRecord(ViewRecord &record)
{
    record.projection = m_projection;
    record.pCamera = m_camera;
    if (m_flagEyeTransforms)
    {
        record.eyeLeft = m_eyeTransforms[0];
        record.eyeRight = m_eyeTransforms[1];
    }
    else
    {
        // Without explicit eye transforms the eyes are derived from the stereo parameters. The
        // focus distance is a multiple of the screen distance: a rate of 1.5 with zScreen 400
        // gives 600. The right eye is the mirror of the left, with parallax and screen delta
        // negated.
        const double z = m_zFocusRate * m_projection.zScreen;
        MakeStereoEyeTransform(record.eyeLeft, m_xParallax, z, m_xScreenDelta);
        MakeStereoEyeTransform(record.eyeRight, -m_xParallax, z, -m_xScreenDelta);
    }
    record.pTarget = m_imgEffectTarget;
    // SetEffectImagesFrom uses the target itself as the copy image when there is no resolve image.
    // This turns that form back into a null resolve, so a captured record can be applied again
    // with the same result.
    record.pTargetResolve = m_imgEffectCopy != m_imgEffectTarget ? m_imgEffectCopy : nullptr;
    record.pDepth = m_imgEffectZBuffer;
    record.pDepthResolve = m_imgEffectZCopy != m_imgEffectZBuffer ? m_imgEffectZCopy : nullptr;
    // The target list, then the extra targets, in target order.
    record.targets = m_imgsMultiTarget;
    record.resolves = m_imgsMultiTargetWork;
    // An extra image has no separate work image in the scene, so it is listed as its own resolve.
    // That way both lists grow by the same number of entries.
    for (uint32_t i = 0; i < m_imgsExtra.GetLength(); ++i)
    {
        record.targets.Add(m_imgsExtra[i]);
        record.resolves.Add(m_imgsExtra[i]);
    }
}

void K3DSceneSprite::BuildVRViewRecord(ViewRecord &record, KGLSize &size, KGLVRViewProducer *pProducer, float zNear,
                                       float zFar, K3DSceneItem *pCamera, BufferObjectSource *pSource)
{
    // With no producer, both the record and size are left as the caller passed them.
    if (pProducer == nullptr)
        return;
    // For the view being drawn the record starts from the scene's state, which brings in its
    // targets and depth images. Projection, camera and eyes from this capture are then overwritten
    // below.
    if (pProducer == GetCurrentViewKey())
        CaptureViewRecord(record);
    // This is an assignment, so other flags in the record are lost. SelectView passes a copy for
    // that reason among others and goes on testing the flags of the stored record.
    record.nFlags = viewEyesFromProducer | viewProjectionFromProducer;
    float left[4], right[4];
    // The four values per eye are the horizontal centre, the vertical centre, the screen distance
    // and the pixel aspect, as the assignments below show.
    pProducer->GetEyeProjection(0, left[0], left[1], left[2], left[3]);
    pProducer->GetEyeProjection(1, right[0], right[1], right[2], right[3]);
    record.projection.xCenter = left[0];
    record.projection.yCenter = left[1];
    record.projection.zScreen = left[2];
    record.projection.zScale = 1.0f;
    record.projection.pixelAspect = left[3];
    record.projection.zMin = zNear;
    record.projection.zMax = zFar;
    record.pCamera = pCamera;
    record.pSource = pSource;
    K4DFloatMatrix matrix;
    pProducer->GetEyeMatrix(0, matrix);
    EyeOfMatrix(record.eyeLeft, matrix);
    pProducer->GetEyeMatrix(1, matrix);
    EyeOfMatrix(record.eyeRight, matrix);
    // The record has a single projection, the left eye's, and the right eye stores its difference
    // from it. With centres 620 and 660, fpDelta[0] becomes 40. This must follow EyeOfMatrix,
    // which sets the deltas to zero.
    for (int i = 0; i < 4; ++i)
        record.eyeRight.fpDelta[i] = right[i] - left[i];
    // The larger extent is taken for each axis on its own, so the result can match neither eye:
    // 1000 by 1100 and 1050 by 1080 give 1050 by 1100.
    const KGLSize a = EyeSize(pProducer, 0), b = EyeSize(pProducer, 1);
    size = KGLSize(a.w > b.w ? a.w : b.w, a.h > b.h ? a.h : b.h);
}

// Selecting a view -----------------------------------------------------------------------

void K3DSceneSprite::SelectView(KGLSecondaryViewProducer *pKey)
{
    SpriteLockHold hold(this, kSourceName, __LINE__);
    // The base class switches first, because the calls below to GetCurrentViewKey,
    // GetCurrentViewBuffer and GetBuffer are meant for the view being selected.
    KGLSpriteMultiView::SelectView(pKey);
    bool bFound = false;
    const uint32_t index = FindViewIndex(pKey, bFound);
    // A key without a record leaves no current view, and the scene's targets, projection and
    // camera stay as they were.
    m_pCurrentView = bFound ? m_viewEntries[index] : nullptr;
    if (m_pCurrentView == nullptr)
        return;
    // This is a reference into the entry, not a copy. OnViewBufferCreated stores the images of a
    // new buffer in the current view's record, and the lines further down read them back through
    // it.
    ViewRecord &record = m_pCurrentView->record;
    auto *pVR = pKey != nullptr
                    ? static_cast<KGLVRViewProducer *>(pKey->DynamicCast(&KGLVRViewProducer::m_RuntimeClass))
                    : nullptr;
    if (pVR != nullptr && (record.nFlags & (viewEyesFromProducer | viewProjectionFromProducer)) != 0)
    {
        // The producer's values are built in a copy, so that only the parts whose flag is set are
        // taken over. The near and far limits, the camera and the source are passed through from
        // the stored record.
        ViewRecord built = record;
        KGLSize size;
        BuildVRViewRecord(built, size, pVR, record.projection.zMin, record.projection.zMax, record.pCamera,
                          record.pSource);
        if (record.nFlags & viewEyesFromProducer)
        {
            record.eyeLeft = built.eyeLeft;
            record.eyeRight = built.eyeRight;
        }
        if (record.nFlags & viewProjectionFromProducer)
        {
            record.projection = built.projection;
            uint64_t nFlags = bufferOnDeviceOnly | bufferForRenderTarget;
            // The view's buffer takes over the multisample bits of the primary buffer, so both are
            // drawn with the same sampling.
            if (Buffer *pPrimary = m_pBuffer.Get())
                if ((pPrimary->GetBufferFlags() & bufferMultisampleMask) != 0)
                    nFlags |= pPrimary->GetBufferFlags() & bufferMultisampleMask;
            // The exact size of each eye is used here, not the common size that BuildVRViewRecord
            // returned.
            const KGLSize left = EyeSize(pVR, 0), right = EyeSize(pVR, 1);
            SecondaryBuffer *pBuffer = GetCurrentViewBuffer();
            bool bMade = false;
            if (pVR->IsStereo())
            {
                // A buffer is made only when there is none yet or an eye size has changed. With
                // equal sizes the same buffer serves from frame to frame.
                if (pBuffer == nullptr || !pBuffer->IsCreated() || !SameSize(pBuffer->GetImage(), left) ||
                    !SameSize(pBuffer->GetSecondImage(), right))
                    bMade = CreateSeparateBuffer(left, right, 0, 32, nFlags, true, 1) == 0;
            }
            else if (pBuffer == nullptr || !pBuffer->IsCreated() || !SameSize(pBuffer->GetImage(), left))
                bMade = CreateBuffer(left.w, left.h, 0, 32, nFlags, true, false, 1) == 0;
            // Only a buffer made just now gets a new object from the source. A reused buffer, or
            // one whose creation failed, is left alone.
            if (bMade && record.pSource != nullptr)
                AttachBufferObject(record.pSource->MakeBufferObject(1), true);
        }
    }
    Buffer *pBuffer = GetBuffer();
    if (pBuffer == nullptr)
        return;
    // The scene is pointed at the buffer before the effect images and target lists are set, as in
    // OnViewBufferCreated. The second eye is used whenever the buffer has a second image.
    PointSceneAtBuffer(pBuffer, pBuffer->HasSecondImage());
    if (record.pTarget != nullptr)
        SetEffectImagesFrom(record.pTarget, record.pTargetResolve, record.pDepth, record.pDepthResolve);
    // Targets 1 to 5 form the target list, 6 and 7 the extra targets.
    const uint32_t nFurther = record.targets.GetLength();
    // The record's list starts at target 1, so it has targetListEnd - 1 places before the extra
    // targets begin. Seven further targets split into five for the list and two extras.
    const uint32_t nList = nFurther < targetListEnd - 1 ? nFurther : targetListEnd - 1;
    // Resolve images are passed only if the buffer renders through other images and there is one
    // for each listed target. A shorter list would be read past its end, so null is passed
    // instead.
    const bool bResolves = pBuffer->IsRenderThrough() && record.resolves.GetLength() >= nList;
    SetMultiTargetImages(record.targets.GetBuffer(), nList, bResolves ? record.resolves.GetBuffer() : nullptr);
    if (nFurther > nList)
        SetExtraImages(record.targets.GetBuffer() + nList, nFurther - nList);
    else
        SetExtraImages(nullptr, 0);
    // The scene's own version is called on purpose. The override in this class would also change
    // the sprite's view projection and write the values back into the record.
    K3DScene::SetProjection(record.projection);
    SetEyeTransforms(record.eyeLeft, record.eyeRight);
    SetCamera(record.pCamera);
}

void K3DSceneSprite::PointSceneAtBuffer(Buffer *pBuffer, bool bSecond)
{
    double xParallax = 0, zFocusRate = 1, xScreenDelta = 0;
    GetStereoParams(xParallax, zFocusRate, xScreenDelta);
    KGLImageObject *pDepth = pBuffer->HasDepthImage() ? &pBuffer->GetDepthImage() : nullptr;
    // With render-through, the scene draws into the render-through images and the buffer's plain
    // images are handed over as the second set. Without it the scene draws into the plain images
    // directly. The depth images are named only if the buffer has depth.
    if (pBuffer->IsRenderThrough())
    {
        SetTargetImages(&pBuffer->GetRenderThroughImage(),
                        pDepth != nullptr ? &pBuffer->GetRenderThroughDepthImage() : nullptr, nullptr,
                        &pBuffer->GetImage(), pDepth);
        // Both conditions are needed: a caller can ask for one eye on a buffer that has two
        // images, and asking for two eyes has no effect on a buffer with one. In the single-eye
        // case the eye 1 targets are cleared, so that those of an earlier buffer do not remain.
        if (bSecond && pBuffer->HasSecondImage())
            SetEye1Targets(&pBuffer->GetRenderThroughSecondImage(), &pBuffer->GetSecondImage(), xParallax, zFocusRate);
        else
            SetEye1Targets(nullptr, nullptr, xParallax, zFocusRate);
    }
    else
    {
        SetTargetImages(&pBuffer->GetImage(), pDepth, nullptr, nullptr, nullptr);
        // Without render-through the second image stands for both the target and its result.
        if (bSecond && pBuffer->HasSecondImage())
            SetEye1Targets(&pBuffer->GetSecondImage(), &pBuffer->GetSecondImage(), xParallax, zFocusRate);
        else
            SetEye1Targets(nullptr, nullptr, xParallax, zFocusRate);
    }
}

void K3DSceneSprite::SetEffectImagesFrom(KGLImageObject *pTarget, KGLImageObject *pResolve, KGLImageObject *pDepth,
                                         KGLImageObject *pDepthResolve)
{
    // The argument order changes here: SetEffectImages takes target and depth first, then the two
    // copy images. A missing resolve image is replaced by the image itself.
    SetEffectImages(pTarget, pDepth, pResolve != nullptr ? pResolve : pTarget,
                    pDepthResolve != nullptr ? pDepthResolve : pDepth);
}

// View buffers -----------------------------------------------------------------------------

void K3DSceneSprite::OnViewBufferCreated(SecondaryBuffer *pBuffer, const KGLSize &size, const KGLSize &secondSize,
                                         uint32_t nFormat, uint32_t nDepth, uint64_t nFlags, bool bZBuffer,
                                         bool bStereo)
{
    if (pBuffer == nullptr)
        return;
    // A buffer that is created again keeps the InternalBuffer it already has. Its images are
    // released and remade below.
    InternalBuffer *pInternal = InternalOf(pBuffer->GetAttachedObject());
    if (pInternal == nullptr)
    {
        pInternal = new InternalBuffer;
        pBuffer->SetAttachedObject(pInternal, 0);
    }
    // One set of images serves both eyes, so each axis takes the larger of the two sizes.
    const int32_t w = size.w > secondSize.w ? size.w : secondSize.w;
    const int32_t h = size.h > secondSize.h ? size.h : secondSize.h;
    // The targets keep the multisample bits of the buffer. The resolve images leave them out,
    // since they receive the plain result.
    const uint64_t nTargetFlags = (nFlags & bufferMultisampleMask) | bufferOnDeviceOnly | bufferNonPowerOf2;
    const uint64_t nResolveFlags = bufferOnDeviceOnly | bufferNonPowerOf2;
    const bool bMultisampled = (nFlags & bufferMultisampleMask) != 0;
    // Bits above 7 name no target: the buffer holds eight.
    const uint32_t nMask = EffectiveMask();
    // n: one past the highest target of the mask.
    uint32_t n = 0;
    // The count is that of the highest bit and not the number of bits set: mask 101 in binary
    // takes three shifts, so n is 3 for two wanted targets. An empty mask gives 0.
    for (uint32_t bits = nMask; bits != 0; bits >>= 1)
        ++n;
    // Every slot is released, not just those in the new mask, so a target that has left the mask
    // gives up its image.
    for (uint32_t i = 0; i < targetCount; ++i)
    {
        pInternal->m_targets[i].ReleaseBuffer();
        pInternal->m_resolves[i].ReleaseBuffer();
    }
    for (uint32_t i = 0; i < n; ++i)
    {
        if ((nMask & (1u << i)) == 0)
            continue;
        // An image that cannot be made stays an empty image, still listed.
        pInternal->m_targets[i].CreateImage(w, h, nFormat, nDepth, nTargetFlags, 1, 0);
        if (bMultisampled)
            pInternal->m_resolves[i].CreateImage(w, h, nFormat, nDepth, nResolveFlags, 1, 0);
    }
    // The mask and sampling in force now are stored with the images, because EffectiveMask can
    // give another answer later. PreviewImage checks against this stored mask.
    pInternal->m_nMadeMask = nMask;
    pInternal->m_bMultisampled = bMultisampled;
    pInternal->m_depth.ReleaseBuffer();
    pInternal->m_depthResolve.ReleaseBuffer();
    // The effect depth goes with target 0, so it is made only when that target is in the mask and
    // the buffer has depth.
    pInternal->m_bDepthMade = bZBuffer && (nMask & 1) != 0;
    if (pInternal->m_bDepthMade)
    {
        pInternal->m_depth.CreateImage(w, h, formatDepth, 32, nTargetFlags, 1, 0);
        if (bMultisampled)
            pInternal->m_depthResolve.CreateImage(w, h, formatDepth, 32, nResolveFlags, 1, 0);
    }

    // The arrays are indexed by target number and hold null where the mask has no bit. With mask
    // 101 in binary, slot 1 stays null and target 2 keeps its own place instead of moving up.
    KGLImageObject *targets[targetCount] = {};
    KGLImageObject *resolves[targetCount] = {};
    for (uint32_t i = 0; i < targetCount; ++i)
    {
        const bool bMade = (nMask & (1u << i)) != 0;
        targets[i] = Made(pInternal->m_targets[i], bMade);
        resolves[i] = Made(pInternal->m_resolves[i], bMade && bMultisampled);
    }
    KGLImageObject *pDepthTarget = Made(pInternal->m_depth, pInternal->m_bDepthMade);
    KGLImageObject *pDepthResolve = Made(pInternal->m_depthResolve, pInternal->m_bDepthMade && bMultisampled);

    // The images are also stored in the record, so that the next SelectView of this view can hand
    // them to the scene without making them again.
    if (ViewRecord *pRecord = FindViewRecord(GetCurrentViewKey()))
    {
        if (nMask & 1)
        {
            pRecord->pTarget = targets[0];
            pRecord->pTargetResolve = resolves[0];
            if (bZBuffer)
            {
                pRecord->pDepth = pDepthTarget;
                pRecord->pDepthResolve = pDepthResolve;
            }
        }
        if (n > 1)
        {
            pRecord->targets.RemoveAll();
            pRecord->resolves.RemoveAll();
            // Entry i - 1 of the record is target i, with nulls for the gaps. SelectView relies on
            // this when it splits the list by position.
            for (uint32_t i = 1; i < n; ++i)
            {
                pRecord->targets.Add(targets[i]);
                if (bMultisampled)
                    pRecord->resolves.Add(resolves[i]);
            }
        }
    }
    if (nMask & 1)
        SetEffectImagesFrom(targets[0], resolves[0], pDepthTarget, pDepthResolve);
    PointSceneAtBuffer(pBuffer, bStereo);
    const uint32_t nListEnd = n < targetListEnd ? n : targetListEnd;
    // Target 0 has gone to the effect images, so the list starts one further on. With n at 8,
    // nListEnd is 6 and the list holds targets 1 to 5.
    if (nListEnd > 1)
        SetMultiTargetImages(targets + 1, nListEnd - 1, bMultisampled ? resolves + 1 : nullptr);
    else
        SetMultiTargetImages(nullptr, 0, nullptr);
    if (n > targetListEnd)
        SetExtraImages(bMultisampled ? resolves + targetListEnd : targets + targetListEnd, n - targetListEnd);
    else
        SetExtraImages(nullptr, 0);
    // The scene clears its targets with its own settings.
    pBuffer->DisableFillBack();
}

void K3DSceneSprite::OnViewObjectReleased(NSLObject *pObject)
{
    // The scene points at images inside the InternalBuffer, so these pointers are dropped when it
    // is released. Other objects hold no targets and need nothing.
    if (InternalOf(pObject) != nullptr)
        ForgetTargets();
}

// Previews ---------------------------------------------------------------------------------

void K3DSceneSprite::PaintImage(KGLPaintContextInterface *pContext, const KGLPaintParam &param, KGLImageObject *pImage)
{
    KGLSpriteMultiView::PaintImage(pContext, param, PreviewImage(pImage));
}

KGLImageObject *K3DSceneSprite::PreviewImage(KGLImageObject *pImage)
{
    // The value -1 asks for the buffer's depth image and 1 to 5 for that target. With any other
    // value, or when the wanted image does not exist, the caller's image is shown.
    const int32_t nPreview = m_nPreviewTarget;
    if (nPreview == -1)
    {
        Buffer *pBuffer = GetBuffer();
        return pBuffer != nullptr && pBuffer->HasDepthImage() ? &pBuffer->GetDepthImage() : pImage;
    }
    // The range is tested before the shift, because shifting by a negative count is undefined.
    if (nPreview < 1 || nPreview > 5 || (EffectiveMask() & (1u << nPreview)) == 0)
        return pImage;
    SecondaryBuffer *pBuffer = GetCurrentViewBuffer();
    InternalBuffer *pInternal = pBuffer != nullptr ? InternalOf(pBuffer->GetAttachedObject()) : nullptr;
    // The target can be in the mask now and still have no image, if the mask changed after the
    // buffer was made.
    if (pInternal == nullptr || (pInternal->m_nMadeMask & (1u << nPreview)) == 0)
        return pImage;
    if (!pInternal->m_bMultisampled)
        return &pInternal->m_targets[nPreview];
    // A multisampled target is resolved into its plain image first, through
    // the buffer's own two contexts on the buffer's device.
    K3DRenderDevice *pDevice = pBuffer->GetContext().GetRenderDevice(0, 0);
    if (pDevice == nullptr)
        return pImage;
    // Both contexts are attached together, so looking at one of them tells the state of both. They
    // get new renderers on the first preview and again when the buffer's device has changed.
    if (pDevice != pInternal->m_contexts[1].GetRenderDevice(0, 0))
        for (K3DRenderContext &context : pInternal->m_contexts)
            context.AttachRenderer(pDevice->CreateBufferedRenderer(), true);
    K3DRenderContext &source = pInternal->m_contexts[0];
    K3DRenderContext &copy = pInternal->m_contexts[1];
    copy.AttachTargetImage(&pInternal->m_resolves[nPreview], nullptr, nullptr);
    source.AttachTargetImage(&pInternal->m_targets[nPreview], nullptr, nullptr);
    copy.CopyTargetFrom(&source, 1, 0, 0, 0);
    // Both images are detached once the copy is done, so the contexts do not hold on to them
    // between previews.
    source.DetachTargetImage();
    copy.DetachTargetImage();
    return &pInternal->m_resolves[nPreview];
}

// Projection and parallax -------------------------------------------------------------------

int K3DSceneSprite::GetProjection(K3DProjectionParam &out, const void *pViewKey)
{
    // Returns 0 when the key has a record, or when the key is null and the scene's own projection
    // is meant. A key without a record gives 3, but out is filled with the scene's projection even
    // then.
    SpriteLockHold hold(this, kSourceName, __LINE__);
    // The key is cast only to be looked up by its address.
    auto *pProducer = static_cast<KGLSecondaryViewProducer *>(const_cast<void *>(pViewKey));
    if (ViewRecord *pRecord = FindViewRecord(pProducer))
    {
        out = pRecord->projection;
        return 0;
    }
    out = m_projection;
    return pViewKey != nullptr ? 3 : 0;
}

void K3DSceneSprite::SetProjection(const K3DProjectionParam &param)
{
    SpriteLockHold hold(this, kSourceName, __LINE__);
    // The projection is kept in three places: the scene, the sprite's view projection and the
    // current view's record. All three are set together, since SelectView would otherwise bring
    // back the old values from the record.
    K3DScene::SetProjection(param);
    KGLSpriteMultiView::SetViewProjection(K3DVector(param.xCenter, param.yCenter, param.zScreen), param.zScale,
                                          param.pixelAspect);
    if (m_pCurrentView != nullptr)
        m_pCurrentView->record.projection = m_projection;
}

void K3DSceneSprite::SetViewProjection(const K3DVector &vScreen, double zScale, double pixelAspect)
{
    SpriteLockHold hold(this, kSourceName, __LINE__);
    // Starts from the present projection because the arguments carry no near and far limits: zMin
    // and zMax stay as they are.
    K3DProjectionParam projection = m_projection;
    projection.xCenter = (float)vScreen.x;
    projection.yCenter = (float)vScreen.y;
    projection.zScreen = (float)vScreen.z;
    projection.zScale = (float)zScale;
    projection.pixelAspect = (float)pixelAspect;
    // Both base versions are called by their class names. Going through the overrides would make
    // SetProjection and SetViewProjection repeat each other's work.
    K3DScene::SetProjection(projection);
    KGLSpriteMultiView::SetViewProjection(vScreen, zScale, pixelAspect);
    if (m_pCurrentView != nullptr)
        m_pCurrentView->record.projection = m_projection;
}

void K3DSceneSprite::SetViewParallax(double xParallax, double zFocusRate, double xScreenDelta)
{
    SpriteLockHold hold(this, kSourceName, __LINE__);
    KGLSpriteMultiView::SetViewParallax(xParallax, zFocusRate, xScreenDelta);
    K3DScene::SetStereoParams(xParallax, zFocusRate, xScreenDelta);
    // Comes last because the eyes are rebuilt from the members that the stereo parameters have
    // just set.
    RebuildCurrentEyes();
}

void K3DSceneSprite::SetStereoParams(double xParallax, double zFocusRate, double xScreenDelta)
{
    // Forwards to SetViewParallax, so the sprite, the scene and the current record stay in step
    // whichever of the two is called.
    SetViewParallax(xParallax, zFocusRate, xScreenDelta);
}

void K3DSceneSprite::RebuildCurrentEyes()
{
    if (m_pCurrentView == nullptr)
        return;
    ViewRecord &record = m_pCurrentView->record;
    // Uses the screen distance of the record, not the scene's. Only the record changes here:
    // SelectView hands the eyes to the scene, and if the record takes its eyes from the producer,
    // it replaces these first.
    const double z = m_zFocusRate * record.projection.zScreen;
    MakeStereoEyeTransform(record.eyeLeft, m_xParallax, z, m_xScreenDelta);
    MakeStereoEyeTransform(record.eyeRight, -m_xParallax, z, -m_xScreenDelta);
}

} // namespace KovaraGL
