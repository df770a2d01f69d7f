// Size changes of the previous generation's images: doubling and halving
// whole images of 8, 16, 24 or 32 bits per pixel.
//
// Results: 0 success, 3 wrong sizes or depths (or missing pixels).
#pragma once

#include "kernels/ngl_image_buffer.h"

// The source must be ((target width + 1) >> 1) by ((target height + 1) >> 1)
// with the target's depth.  Every source pixel fills two target pixels of an
// even target row (an odd target width takes the last source pixel once);
// odd rows repeat the row above them.  With SSE enabled, 32-bit images get
// the in-between pixels and rows as byte-wise rounded averages instead.
NSL_API int32_t nglEnlargeDoubleImageBuffer(NGL_IMAGE_INFO *target, const NGL_IMAGE_INFO *source);
// The target must be (source width >> 1) by (source height >> 1) with the
// source's depth; an odd last column or row is dropped.  With SSE enabled a
// 32-bit image (other than a z-buffer) gets the truncated byte-wise mean of
// each 2 x 2 block, otherwise the block's top-left pixel.
NSL_API int32_t nglEnlargeHalfImageBuffer(NGL_IMAGE_INFO *target, const NGL_IMAGE_INFO *source);
