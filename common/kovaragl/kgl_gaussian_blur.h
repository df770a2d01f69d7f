// The separable Gaussian blur of 32-bit image buffers: a horizontal pass
// into a temporary buffer, then a vertical pass into the destination, each
// split over worker threads (one column or one row per work unit) when the
// machine has more than one logical processor.  The bytes are the same for
// any thread count.
#pragma once

#include "common/kovaragl/kgl_image_buffer.h"

namespace KovaraGL {

// spread is the variance-like width of the kernel; radiusLimit caps the
// kernel's radius at min(radiusLimit, 126).  -1 when a buffer is missing or
// not 4 bytes per pixel; 3 for different sizes, a temporary that is the
// source or the destination, or a spread that is not a positive number.
NSL_EXPORT int kglGaussianBlur(KGLImageBuffer *pDst, const KGLImageBuffer *pSrc, float spread, KGLImageBuffer *pTemp,
                               uint32_t radiusLimit);

} // namespace KovaraGL
