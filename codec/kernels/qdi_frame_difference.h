// Whole-value frame differences of the QDI animation code: a frame minus a
// reference frame and back, byte by byte modulo 256, in place.  A 32-bit
// image counts all four bytes whatever its format flags say.
#pragma once

#include "base/nsl_export.h"
#include "kernels/ngl_image_buffer.h"

// frame = frame - reference per byte.  Returns 0, or 1 (nothing touched)
// when the width, height or bits per pixel differ, the depth is not 24 or
// 32, or an image has no pixels.
NSL_API int32_t qdiSubtractImage(NGL_IMAGE_INFO *frame, const NGL_IMAGE_INFO *reference);
// frame = frame + reference per byte; the same checks.
NSL_API int32_t qdiAddImage(NGL_IMAGE_INFO *frame, const NGL_IMAGE_INFO *reference);
