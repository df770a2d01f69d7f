// Frame differences of the QDI animation code: a frame minus a reference
// frame and back, byte by byte modulo 256, and the halved difference from
// the previous frame with its roughness, all in place.
#pragma once

#include "base/nsl_export.h"
#include "kernels/ngl_image_buffer.h"

enum : int32_t
{
    // The roughness answered for frames that cannot be compared.
    QDI_HALVE_REFUSED = 512,
};

// frame = frame - reference per byte.  Returns 0, or 1 (nothing touched)
// when the width, height or bits per pixel differ, the depth is not 24 or
// 32, or an image has no pixels.  A 32-bit image counts all four bytes
// whatever its format flags say.
NSL_API int32_t qdiSubtractImage(NGL_IMAGE_INFO *frame, const NGL_IMAGE_INFO *reference);
// frame = frame + reference per byte; the same checks.
NSL_API int32_t qdiAddImage(NGL_IMAGE_INFO *frame, const NGL_IMAGE_INFO *reference);

// Replaces every byte of current with d / 2 (truncated toward zero), where
// d = current byte - previous byte, and returns the roughness: the largest
// |d - d of the pixel before| (per channel; the pixel before the first is
// taken as d = 0, and a line's last pixel precedes the next line's first)
// over B, G and R, and over the fourth byte too when a 32-bit current frame
// has the alpha flag (the fourth byte is halved either way).  Returns
// QDI_HALVE_REFUSED, current untouched, when the width, height or bits per
// pixel differ, the depth is not 24 or 32, or an image has no pixels.
NSL_API int32_t qdiHalveImageDifferenceC(NGL_IMAGE_INFO *current, const NGL_IMAGE_INFO *previous);
