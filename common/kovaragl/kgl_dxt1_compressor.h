// DXT1 block compression.
//
// A block is 16 pixels of 32 bits (row by row) coded as two 5-6-5 endpoint
// colours and sixteen 2-bit indices.  The endpoints are found by a density
// search in single precision: the pixel with the most close neighbours,
// then the farthest dense pixels from it, refined along their axis.
// Excluded pixels (alpha below 128 in alpha mode, near black otherwise)
// take no part in the search.
#pragma once

#include "common/kovaragl/kgl_image_buffer.h"

namespace KovaraGL {

// Error diffusion while the indices are chosen.
enum : int
{
    kglDiffusionNone = 0,
    kglDiffusionCarry = 1,
    kglDiffusionResetRow = 2,
    kglDiffusionHalveRow = 3,
};

// Codes one block into 8 bytes: u16 colour0, u16 colour1 (little-endian),
// then one index byte per row, pixel 0 in the low bits.  Its stages are the
// kernels of kernels/kgl_dxt1_block.h.
NSL_EXPORT void kglCompressDXT1Block(uint8_t *pBlock, const uint32_t *pPixels, bool alphaMode, int diffusion);

// Codes every whole 4 x 4 block of a 32-bit source into a DXT1 buffer
// (alpha mode when the destination format has formatFlagAlpha).  0 success,
// 1 when the source is not 32 bits with a pixel pitch of 4, 3 without pixels.
NSL_EXPORT int kglCompressImageBufferDXT1(KGLImageBuffer *pDst, const KGLImageBuffer *pSrc, int diffusion);

// Small vector helpers of the search: normalise (a zero vector stays) and sum.
NSL_EXPORT void kglNormalizeVector3(float *pVector);
NSL_EXPORT void kglAddVector3(float *pSum, const float *pA, const float *pB);

} // namespace KovaraGL
