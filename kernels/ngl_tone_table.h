// Tone tables of the previous generation's graphics library: 256-byte maps
// of an 8-bit channel value, built by kind and applied byte by byte to whole
// images, and the grey image made from a colour one.
//
// Results: 0 success, 1 failure.
#pragma once

#include "kernels/ngl_image_buffer.h"

enum : int32_t
{
    // Brightness: value > 0 raises toward 255, value < 0 lowers toward 0.
    NGL_TONE_BRIGHTNESS = 0,
    // Contrast around the middle: -256 identity, 0 flat 127, 256 inverse.
    NGL_TONE_CONTRAST = 1,
    // Offset: i + value, limited to 0..255.
    NGL_TONE_OFFSET = 2,
};

NSL_API int32_t nglMakeToneTable(uint8_t *table, int32_t value, int32_t type);
// Target byte k of every pixel = table k[source byte k], by the source's
// depth (8: table0; 24: tables 0-2; 32: tables 0-3).  The target must have
// the source's depth.
NSL_API int32_t nglApplyToneTables(NGL_IMAGE_INFO *target, const NGL_IMAGE_INFO *source,
                                   const uint8_t *table0, const uint8_t *table1,
                                   const uint8_t *table2, const uint8_t *table3);
NSL_API int32_t nglAdjustImageBrightness(NGL_IMAGE_INFO *target, const NGL_IMAGE_INFO *source,
                                         int32_t value0, int32_t value1, int32_t value2,
                                         int32_t value3);
// Grey of every 24/32-bit source pixel into the target's three colour bytes
// (a 32-bit target keeps its byte 3).
NSL_API int32_t nglMakeGrayImageFromRGB(NGL_IMAGE_INFO *target, const NGL_IMAGE_INFO *source);
