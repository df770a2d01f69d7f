// Small value functions of the paint and sprite code: packed-colour
// scaling, integer clamps, float vectors (float pairs and triples, the form
// points take everywhere in the painting code), and setting, copying and
// clearing points and sizes.
#pragma once

#include "base/nsl_export.h"
#include "common/kovaragl/kgl_image_rect.h"

#include <cstdint>

namespace KovaraGL {

// Each of the four 8-bit channels times s, shifted right by 8.  s is taken
// at most 256, so a channel never carries into its neighbour.
NSL_EXPORT uint32_t kglScaleColor(uint32_t argb, uint32_t s);
// The same on a colour word held in a record, in place.
NSL_EXPORT void kglScaleColor(uint32_t *pArgb, uint32_t s);
// Each channel c of colour times (m + 1) of the same channel of m, shifted
// right by 8: m = 255 keeps the channel, m = 0 clears it.
NSL_EXPORT uint32_t kglModulateColor(uint32_t argb, uint32_t m);

// value limited to [low, high]; high wins when low > high.
NSL_EXPORT int32_t kglClampInteger(int32_t value, int32_t low, int32_t high);
NSL_EXPORT int32_t kglMinInteger(int32_t a, int32_t b);
NSL_EXPORT int32_t kglMaxInteger(int32_t a, int32_t b);

// Float vectors: pOut may be one of the operands.
NSL_EXPORT float kglVectorLength2D(const float *pVector);
NSL_EXPORT void kglSubtractVector2D(float *pOut, const float *pA, const float *pB);
NSL_EXPORT void kglAddVector2D(float *pOut, const float *pA, const float *pB);
NSL_EXPORT void kglAddVector3D(float *pOut, const float *pA, const float *pB);
NSL_EXPORT void kglScaleVector2D(float *pOut, const float *pVector, double scale);

NSL_EXPORT void kglSetPoint(KGLPoint *pPoint, int32_t x, int32_t y);
NSL_EXPORT void kglCopyPoint(KGLPoint *pPoint, const KGLPoint &source);
NSL_EXPORT void kglClearPoint(KGLPoint *pPoint);
NSL_EXPORT void kglSetSize(KGLSize *pSize, int32_t width, int32_t height);
NSL_EXPORT void kglCopySize(KGLSize *pSize, const KGLSize &source);
NSL_EXPORT void kglClearSize(KGLSize *pSize);
// The size {width, height} of a rectangle {x, y, width, height}.
NSL_EXPORT KGLSize kglGetSizeOfRect(const KGLImageRect &rect);

} // namespace KovaraGL
