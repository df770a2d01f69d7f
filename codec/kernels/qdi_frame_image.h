// Whole-frame kernels of the previous generation's QDI image and animation
// code: copying between 24- and 32-bit images, per-byte averaging, the sum
// of absolute differences and the [1 2 1] / 4 smoothing filter that the
// decoder runs after a lossy frame.
//
// Images are NGL_IMAGE_INFO views (only 24 and 32 bits per pixel; pixels
// B, G, R and a fourth byte; rows advance by the signed pitch).  Each
// kernel reads the enabled processor flag word on every call:
// - qdiAverageImages: with MMX the SSE2 form, identical to the plain one.
// - qdiSumAbsoluteDifference: with SSE, equal depths and a line length that
//   is a multiple of 8, the SSE form, which also counts the fourth byte of
//   32-bit pixels when image A's format has the alpha flag.
// - qdiSmoothImage: for even area widths, with SSE the SSE form, whose
//   averages round up ((a + b + 1) >> 1); every other case rounds down.
#pragma once

#include "base/nsl_export.h"
#include "kernels/ngl_image_buffer.h"

enum : uint32_t
{
    // The sum's error value; real sums saturate just below it.
    QDI_SAD_ERROR = 0x7FFFFFFF,
};

// Copies source into destination (equal sizes; depths 24 or 32).  Between
// depths only B, G, R move and a 32-bit destination keeps its fourth bytes.
// A source without pixels clears whole destination lines.  Returns 0, or 1
// when the sizes differ, a depth is not 24 or 32 or the destination has no
// pixels.  The same pixels at the same pitch are left as they are.
NSL_API int32_t qdiCopyImage(NGL_IMAGE_INFO *destination, const NGL_IMAGE_INFO *source);

// destination = (a + b) >> 1 per byte: all four bytes when all three images
// are 32-bit, otherwise B, G, R with the destination's fourth byte kept.
// Returns 0, or 1 when the sizes differ, a depth is not 24 or 32 or an image
// has no pixels.
NSL_API int32_t qdiAverageImages(NGL_IMAGE_INFO *destination, const NGL_IMAGE_INFO *sourceA,
                                 const NGL_IMAGE_INFO *sourceB);

// The sum of |a - b| over the B, G, R bytes of every pixel (and the fourth
// byte in the SSE form's alpha case), saturated below QDI_SAD_ERROR; or
// QDI_SAD_ERROR when the sizes differ, a depth is not 24 or 32 or an image
// has no pixels.
NSL_API uint32_t qdiSumAbsoluteDifference(const NGL_IMAGE_INFO *imageA, const NGL_IMAGE_INFO *imageB);

// Smooths source (null: the destination itself) into destination with a
// separable [1 2 1] / 4 filter whose area edges are copied, over the whole
// image or, with a block mask (one byte per 16x16 block, (width + 15) / 16
// per block row, nonzero = smooth), over each run of marked blocks of a
// block row as a rectangle of its own.  Smoothing needs a 32-bit
// destination of at least 2x2 pixels and a 32-bit source of its size;
// otherwise, or when the line buffers cannot be had, the source is only
// copied with qdiCopyImage.
NSL_API void qdiSmoothImage(NGL_IMAGE_INFO *destination, const NGL_IMAGE_INFO *source,
                            const uint8_t *blockMask);
