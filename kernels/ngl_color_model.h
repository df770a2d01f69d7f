// Colour-model converters of the previous generation's image conversion.
//
// Each converts bytes 0-2 of the 32-bit pixel word it is given, in place,
// and keeps byte 3.  RGB form: byte 0 blue, 1 green, 2 red.  YUV form: byte
// 0 Y, 1 U, 2 V.  HSB form: byte 0 brightness L, 1 saturation S, 2 hue H (a
// circle of 256 steps: red 0, green 85, blue 171).
#pragma once

#include "base/nsl_export.h"

#include <cstdint>

// The integer form and the SSE form (16-bit fixed-point factors) differ in
// the last bits; the processor flag word chooses.
NSL_API void nglRgbToYuv(uint32_t *pixel);
NSL_API void nglYuvToRgb(uint32_t *pixel);
NSL_API void nglRgbToHsb(uint32_t *pixel);
NSL_API void nglHsbToRgb(uint32_t *pixel);
