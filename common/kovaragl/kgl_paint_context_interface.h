// KovaraGL::KGLPaintContextInterface: the engine's abstract 2D paint target.
// Every paint target implements it: the software paint buffer, the
// forwarding KGLPaintContext that scripts hold, and the render contexts,
// which add their own operations after these.  The order of the virtual
// operations is fixed (subclasses elsewhere keep it): after the object's
// own slots come the 22 below, in this order.
//
// Status words: common/kovara/ksys_status.h.  Rectangles are
// {x, y, width, height}; transparency is 0 (opaque) to 256 (invisible).
#pragma once

#include "codec/kgl_affine.h"
#include "common/kovara/ksys_object.h"
#include "common/kovaragl/kgl_image_rect.h"
#include "common/kovaragl/kgl_paint_param.h"

#include <cstdint>

namespace KovaraGL {

class KGLImageObject;

class NSL_EXPORT KGLPaintContextInterface : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLPaintContextInterface)

public:
    KGLPaintContextInterface();
    virtual ~KGLPaintContextInterface();

    virtual KGLImageObject *GetTargetImage() = 0;
    virtual KGLImageObject *GetTargetZBuffer() = 0;
    virtual int GetViewPort(KGLImageRect *pRect) = 0;
    // The view is the target's full size, intersected with pView when given.
    virtual int AttachTargetImage(KGLImageObject *pTarget, KGLImageObject *pZBuffer, const KGLImageRect *pView) = 0;
    virtual int DetachTargetImage() = 0;
    virtual int AppendTransformation(const KGLAffine &affine, uint32_t transparency) = 0;
    virtual int SetTransformation(const KGLAffine &affine, uint32_t transparency) = 0;
    virtual int CurrentAffine(KGLAffine *pAffine) = 0;
    virtual int CurrentTransparency() = 0;
    virtual int PushTransformation() = 0;
    virtual int PopTransformation() = 0;
    virtual int ResetTransformation() = 0;
    // Default flags ORed into every DrawImage; returns the new flags.
    virtual uint64_t SetPaintFlags(uint64_t flags) = 0;
    virtual uint64_t GetPaintFlags() = 0;
    virtual int FillClearTarget(uint32_t argb, uint64_t clearFlags) = 0;
    virtual int FillRectangle(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb, double z,
                              int32_t flags) = 0;
    // A convex polygon of count points (x, y).
    virtual int FillPolygon(const float *pPoints, uint32_t count, uint32_t argb, double z, int32_t flags) = 0;
    virtual int DrawImage(const KGLPaintParam &param, KGLImageObject *pSource, const KGLImageRect *pClip) = 0;
    // pDestination holds (width + 1) x (height + 1) points row by row; a null
    // pSource spreads the grid evenly over the source rectangle.
    virtual int DrawMesh(const float *pDestination, const float *pSource, uint32_t width, uint32_t height,
                         const KGLPaintParam &param, KGLImageObject *pImage, const KGLImageRect *pClip) = 0;
    // pClips may be null (no clip for any draw).
    virtual int DrawImages(uint32_t count, const KGLPaintParam *pParams, KGLImageObject *const *pImages,
                           const KGLImageRect *pClips) = 0;
    virtual int Flush() = 0;
    virtual int Finish() = 0;
};

} // namespace KovaraGL
