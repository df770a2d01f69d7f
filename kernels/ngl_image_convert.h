// The previous generation's universal pixel converter between image
// formats and depths (colour models RGB, grey, YUV and HSB; 1 to 32 bits).
#pragma once

#include "kernels/ngl_image_buffer.h"

// Converts every pixel of source into target, which must have the same
// width and height.  0, or 1 when the sizes differ, the combination is not
// supported or a needed palette is missing.  Palette indices beyond the
// source's paletteCount convert to 0.
NSL_API int32_t nglConvertImageFormat(NGL_IMAGE_INFO *target, const NGL_IMAGE_INFO *source);
