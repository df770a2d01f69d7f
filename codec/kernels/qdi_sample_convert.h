// Rounding and array kernels that move the codecs' samples between integer
// and floating-point form.
//
// The array kernels come in an x87 form and an SSE form chosen by the
// enabled processor flag word on every call; both give identical results.
// Every float-to-integer conversion rounds to the nearest integer, ties to
// even, which the thread's floating-point set-up guarantees.  Counts are
// element counts; a count of 0 or below does nothing.  A NaN converts to 0.
#pragma once

#include "base/nsl_export.h"

// The nearest 32-bit integer; values beyond the range give INT32_MIN or
// INT32_MAX.
NSL_API int32_t nslRoundToInteger(float value);
// The nearest 64-bit integer; values beyond the range give INT64_MIN or
// INT64_MAX.
NSL_API int64_t nslRoundToInteger64(double value);

// Each value rounded, clamped to -32768 ... 32767 and stored; the destination
// advances by step elements per value (step = channel count writes one
// channel of an interleaved buffer).
NSL_API void ConvertFloatToPcm16(int16_t *destination, int32_t step, const float *source,
                                 int32_t count);
// Exact widening of unsigned and signed bytes.
NSL_API void ConvertByteArrayToFloat(float *destination, const uint8_t *source, int32_t count);
NSL_API void ConvertSignedByteArrayToFloat(float *destination, const int8_t *source,
                                           int32_t count);
// Rounded and clamped to 0 ... 255 and to -128 ... 127.
NSL_API void ConvertFloatToByteArray(uint8_t *destination, const float *source, int32_t count);
NSL_API void ConvertFloatToSignedByteArray(int8_t *destination, const float *source,
                                           int32_t count);
// Each element multiplied by the factor in place.
NSL_API void ScaleFloatArray(float *array, float factor, int32_t count);
// destination[i] multiplied by source[i] in place.
NSL_API void MultiplyFloatArrays(float *destination, const float *source, int32_t count);
