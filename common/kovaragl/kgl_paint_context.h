// KovaraGL::KGLPaintContext: the paint context that scripts hold.  It
// forwards every operation to a delegate paint target (owned or not), so
// one script object can paint through the software paint buffer or a
// renderer's context alike.  Image objects handed in are resolved to their
// inner objects (GetImageObject) before they reach the delegate; the
// attached images are remembered unchanged and answered back as given.
//
// Type queries answer for this class and its bases and then ask the
// delegate, so a paint context passes for whatever its delegate is.
#pragma once

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_context_interface.h"

namespace KovaraGL {

class NSL_EXPORT KGLPaintContext : public KGLPaintContextInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLPaintContext)

public:
    // Paints through a software paint buffer of its own.
    KGLPaintContext();
    // Paints through pDelegate (may be null: every operation then fails),
    // deleting it with this object when owns is set.
    KGLPaintContext(KGLPaintContextInterface *pDelegate, bool owns);
    virtual ~KGLPaintContext();

    // Deletes the old delegate when it was owned, takes the new one and
    // forgets the attached images.
    void SetDelegate(KGLPaintContextInterface *pDelegate, bool owns);
    KGLPaintContextInterface *GetDelegate() const { return m_pDelegate; }

    // The attached target as given; without one the delegate's target in a
    // handle of this object (null when the delegate has none).
    KGLImageObject *GetTargetImage() override;
    KGLImageObject *GetTargetZBuffer() override;
    int GetViewPort(KGLImageRect *pRect) override;
    int AttachTargetImage(KGLImageObject *pTarget, KGLImageObject *pZBuffer, const KGLImageRect *pView) override;
    int DetachTargetImage() override;
    int AppendTransformation(const KGLAffine &affine, uint32_t transparency) override;
    int SetTransformation(const KGLAffine &affine, uint32_t transparency) override;
    int CurrentAffine(KGLAffine *pAffine) override;
    int CurrentTransparency() override;
    int PushTransformation() override;
    int PopTransformation() override;
    int ResetTransformation() override;
    uint64_t SetPaintFlags(uint64_t flags) override;
    uint64_t GetPaintFlags() override;
    int FillClearTarget(uint32_t argb, uint64_t clearFlags) override;
    int FillRectangle(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb, double z,
                      int32_t flags) override;
    int FillPolygon(const float *pPoints, uint32_t count, uint32_t argb, double z, int32_t flags) override;
    int DrawImage(const KGLPaintParam &param, KGLImageObject *pSource, const KGLImageRect *pClip) override;
    int DrawMesh(const float *pDestination, const float *pSource, uint32_t width, uint32_t height,
                 const KGLPaintParam &param, KGLImageObject *pImage, const KGLImageRect *pClip) override;
    int DrawImages(uint32_t count, const KGLPaintParam *pParams, KGLImageObject *const *pImages,
                   const KGLImageRect *pClips) override;
    int Flush() override;
    int Finish() override;

protected:
    KGLPaintContextInterface *m_pDelegate;
    bool m_bOwnsDelegate;
    // Handles, never owning, through which the delegate's images are
    // answered.
    KGLImage m_imageTarget;
    KGLImage m_imageZBuffer;
    KGLImageObject *m_pAttachedTarget;
    KGLImageObject *m_pAttachedZBuffer;
};

} // namespace KovaraGL
