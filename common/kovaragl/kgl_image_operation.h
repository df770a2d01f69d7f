// Pixel operations on image buffers: fill, copy, the blends of one 32-bit
// image onto another, half-size reduction, quarter-turn rotation, mask
// multiplication, bit-mask reduction and filling from behind.
//
// Two-image operations place the source rectangle (the whole source when
// null) with its top-left at (x, y) in the destination and clip both with
// kglClipImageBuffers.  Results: 0 success, 1 nothing to do or a size or
// depth that does not fit, 3 unsupported pixel size or no pixel memory.
// 32-bit pixels are the word 0xAARRGGBB with premultiplied colour.
#pragma once

#include "common/kovaragl/kgl_image_buffer.h"

namespace KovaraGL {

// Premultiplied source-over of s onto d.
NSL_EXPORT uint32_t kglBlendPremultipliedColor(uint32_t d, uint32_t s);
// Per-channel saturating add.
NSL_EXPORT uint32_t kglAddColorSaturated(uint32_t a, uint32_t b);

NSL_EXPORT int kglFillImageBuffer(KGLImageBuffer *pBuffer, const void *pPixel, const KGLImageRect *pRect);
NSL_EXPORT int kglCopyImageBuffer(KGLImageBuffer *pDst, const KGLImageBuffer *pSrc, int x, int y,
                                  const KGLImageRect *pSrcRect);
NSL_EXPORT int kglBlendImageBuffer(KGLImageBuffer *pDst, const KGLImageBuffer *pSrc, int x, int y,
                                   const KGLImageRect *pSrcRect);
NSL_EXPORT int kglBlendBackImageBuffer(KGLImageBuffer *pDst, const KGLImageBuffer *pSrc, int x, int y,
                                       const KGLImageRect *pSrcRect);
NSL_EXPORT int kglAdditionalBlendImageBuffer(KGLImageBuffer *pDst, const KGLImageBuffer *pSrc, int x, int y,
                                             const KGLImageRect *pSrcRect);
NSL_EXPORT int kglMultiplierBlendImageBuffer(KGLImageBuffer *pDst, const KGLImageBuffer *pSrc, int x, int y,
                                             const KGLImageRect *pSrcRect);
NSL_EXPORT int kglHalfBlendImageBuffer(KGLImageBuffer *pDst, const KGLImageBuffer *pSrc, int x, int y,
                                       const KGLImageRect *pSrcRect);
NSL_EXPORT int kglEnlargeHalfImageBuffer(KGLImageBuffer *pDst, const KGLImageBuffer *pSrc);
NSL_EXPORT int kglOrthogonalRotateImageBuffer(KGLImageBuffer *pDst, const KGLImageBuffer *pSrc, int degAngle);
NSL_EXPORT int kglMultiplyImageByMask(KGLImageBuffer *pDst, const KGLImageBuffer *pMask);
NSL_EXPORT int kglReduceBitMask(KGLImageBuffer *pDst, const KGLImageBuffer *pSrc);
NSL_EXPORT int kglFillBehindImageBuffer(KGLImageBuffer *pBuffer, uint32_t color);
// The row form of kglFillBehindImageBuffer for callers that walk rows.
NSL_EXPORT void kglFillBehindRow(uint32_t *pRow, uint32_t count, uint32_t color);

// The growth step of a border over one row: per channel
// min(255, d + s[-1] + s[+1] + above + below) for each of the count pixels,
// so s[-1] and s[count] must be readable; the rows must not overlap d.
NSL_EXPORT void kglAddNeighboursRow(uint32_t *d, const uint32_t *s, const uint32_t *pAbove, const uint32_t *pBelow,
                                    uint32_t count);
// The same step written to another row: d = per channel
// min(255, c + s[-1] + s[+1] + above + below), where c is a row of its own or
// s itself, so that a growth can alternate between two images without a
// copy; d must not overlap c or the rows read.
NSL_EXPORT void kglAddNeighboursToRow(uint32_t *d, const uint32_t *c, const uint32_t *s, const uint32_t *pAbove,
                                      const uint32_t *pBelow, uint32_t count);

// The half blend of one row, in its scalar form and (with SSE2 enabled) its
// 128-bit form; both give the same words.
NSL_EXPORT void kglHalfBlendRowScalar(uint32_t *pDst, const uint32_t *pSrc, uint32_t count);
NSL_EXPORT void kglHalfBlendRow(uint32_t *pDst, const uint32_t *pSrc, uint32_t count);

} // namespace KovaraGL
