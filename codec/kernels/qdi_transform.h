// Cosine tables and the fast forward and inverse DCT of 2^degree points
// shared by the image and audio codecs.
//
// Both transforms come in an x87 form and an SSE form; FastForwardDct and
// FastInverseDct read the enabled processor flag word on every call and run
// the SSE form when its SSE bit (0x08) is set.  The two forms agree to within
// single-precision rounding, not bit for bit.
//
// Definitions, with n = 2^degree:
//   forward  X[0] = 1/2 * sum x[i];  X[k] = sum x[i] cos((2i+1) k pi / 2n)
//   inverse  y[i] = X[0] + sum_{k>=1} X[k] cos((2i+1) k pi / 2n)
// so inverse(forward(x)) = (n/2) x; callers fold 2/n into their own scales.
#pragma once

#include "base/nsl_export.h"

// Cosine tables by degree m = 1 ... 11, entry 0 null.  Table m holds the 2^m
// values cos((2k+1) pi / (4 * 2^m)), the odd-half multipliers of a transform
// of 2^(m+1) points; each table starts on a 16-byte boundary.  The values are
// written by BuildDctTables and read-only afterwards.
NSL_EXTERN_C NSL_EXPORT const float *const g_qdiDctCosineTable[12];

// Fills the cosine tables, the 4x4 forward and inverse matrices and the
// cos(pi/4) constants.  Run by library start-up before any codec works;
// running it again rewrites identical values.
NSL_API void BuildDctTables();

// Forward transform of the n contiguous samples in source.  Coefficient k
// goes to destination[k * stride] (stride in floats).  work holds at least n
// floats.  For degree 4 and above source is used as scratch and its contents
// are lost; for degrees 2 and 3 it is left unchanged.  Returns 1 when the
// transform was done, 0 (nothing written) for a degree outside 2 ... 12 or a
// null array.
NSL_API int32_t FastForwardDct(float *destination, int32_t stride, float *source, float *work,
                               int32_t degree);

// Inverse transform: coefficient k is read from source[k * stride] (stride in
// floats; source is left unchanged), the n samples are written contiguously
// to destination.  work holds at least n floats.  Returns 1 when done, 0
// (nothing written) for a degree outside 2 ... 12 or a null array.
NSL_API int32_t FastInverseDct(float *destination, const float *source, int32_t stride,
                               float *work, int32_t degree);

// The two forms behind the dispatchers.  They take the stride in bytes (four
// times the float count); a byte stride that is not a whole number of floats
// is refused with 0.
NSL_API int32_t FastForwardDctSse(float *destination, int32_t strideBytes, float *source,
                                  float *work, int32_t degree);
NSL_API int32_t FastForwardDctX87(float *destination, int32_t strideBytes, float *source,
                                  float *work, int32_t degree);
NSL_API int32_t FastInverseDctSse(float *destination, const float *source, int32_t strideBytes,
                                  float *work, int32_t degree);
NSL_API int32_t FastInverseDctX87(float *destination, const float *source, int32_t strideBytes,
                                  float *work, int32_t degree);
