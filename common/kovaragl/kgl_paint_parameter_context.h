// KovaraGL::KGLPaintParameterContext: the shared part of a paint target.  It
// keeps the target image, the z buffer, the view port, the stack of
// transformations with their transparency and the default paint flags, and
// draws meshes, batches and triangles through DrawImage.  Filling, DrawImage,
// Flush and Finish are left to the target.
#pragma once

#include "common/kovaragl/kgl_paint_context_interface.h"

namespace KovaraGL {

class NSL_EXPORT KGLPaintParameterContext : public KGLPaintContextInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLPaintParameterContext)

public:
    KGLPaintParameterContext();
    virtual ~KGLPaintParameterContext();

    KGLImageObject *GetTargetImage() override;
    KGLImageObject *GetTargetZBuffer() override;
    int GetViewPort(KGLImageRect *pRect) override;
    int AttachTargetImage(KGLImageObject *pTarget, KGLImageObject *pZBuffer, const KGLImageRect *pView) override;
    int DetachTargetImage() override;
    int AppendTransformation(const KGLAffine &affine, uint32_t transparency) override;
    int SetTransformation(const KGLAffine &affine, uint32_t transparency) override;
    int CurrentAffine(KGLAffine *pAffine) override;
    // The top level's transparency 0..256; 0 with an empty stack.
    int CurrentTransparency() override;
    int PushTransformation() override;
    int PopTransformation() override;
    int ResetTransformation() override;
    uint64_t SetPaintFlags(uint64_t flags) override;
    uint64_t GetPaintFlags() override;
    int DrawMesh(const float *pDestination, const float *pSource, uint32_t width, uint32_t height,
                 const KGLPaintParam &param, KGLImageObject *pImage, const KGLImageRect *pClip) override;
    int DrawImages(uint32_t count, const KGLPaintParam *pParams, KGLImageObject *const *pImages,
                   const KGLImageRect *pClips) override;

    // Draws the source triangle of the image onto the destination triangle
    // (three points each).
    virtual int DrawImageTriangle(const float *pDestination, const float *pSource, const KGLPaintParam &param,
                                  KGLImageObject *pImage);

protected:
    // One saved transformation: the level below, the affine and its
    // transparency 0..256.
    struct TransformLevel
    {
        TransformLevel *pNext;
        KGLAffine affine;
        uint32_t transparency;
    };

    // A new level on top of the stack, holding the given values; null when
    // memory runs out.
    TransformLevel *PushLevel(const KGLAffine &affine, uint32_t transparency);

    KGLImageObject *m_pTarget;
    KGLImageObject *m_pZBuffer;
    KGLImageRect m_rectView;
    TransformLevel *m_pTransform;
    uint64_t m_nPaintFlags;
};

} // namespace KovaraGL
