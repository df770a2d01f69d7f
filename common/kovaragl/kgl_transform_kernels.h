// Block transforms shared by the image, sound and streaming codecs: the
// recursive fast DCT pair of 2^n points, the 8x8 float DCT and lapped
// orthogonal transform (LOT) blocks, and the fixed-point 8x8 inverse DCT
// and inverse LOT of the image decoder.
//
// Every kernel works on caller-owned arrays and allocates nothing; the
// cosine tables are the shared ones of qordaInitializeTransformTables, which
// must have run first.  Arithmetic is single precision throughout.
#pragma once

#include "base/nsl_export.h"
#include "common/kovaragl/kgl_codec_kernels.h"

#include <cstdint>

// Forward DCT of N = 2^degree floats (degree 2 to 12):
//   X[0] = 1/2 sum x[k],  X[j] = sum x[k] cos(pi (2k + 1) j / 2N)  (j >= 1).
// X[j] is written to destination[j * interval].  source is destroyed; work
// holds N floats.  Returns false (nothing written) for another degree.
NSL_API bool RecursiveFastDct(float *destination, int interval, float *source, float *work, int degree);
// Inverse: x[k] = X[0] + sum X[j] cos(pi (2k + 1) j / 2N), X[j] read from
// source[j * interval] (left unchanged), the N outputs written contiguously.
// work holds N floats.  Forward then inverse returns N/2 times the input.
NSL_API bool RecursiveFastIdct(float *destination, const float *source, int interval, float *work, int degree);

// 8x8 blocks of 64 row-major floats in place: the forward transforms the
// rows, then the columns; the inverse the columns, then the rows.  The pair
// returns 16 times the block.
NSL_API void FastDct8x8(float *block);
NSL_API void FastIdct8x8(float *block);

// The 8x8 lapped orthogonal transform.  horizontal and vertical are the
// caller's 64-float neighbour buffers (laid out like the block), kept from
// one block to the next and cleared at the start of a row or column.  The
// inverse yields the block that entered the forward transform one step
// earlier in each direction, times 16.
NSL_API void FastLot8x8(float *block, float *horizontal, float *vertical);
NSL_API void FastIlot8x8(float *block, float *horizontal, float *vertical);

// Fixed-point inverse 8x8 DCT on 64 signed 16-bit values in place: rows
// (sums shifted right by 14), then columns (shifted right by 16), each
// result saturated to 16 bits.  A DC value of d alone yields about d / 4 in
// every sample.  With SSE2 enabled in the processor word the packed form
// runs; both forms compute the same 32-bit sums, so they agree everywhere.
NSL_API void IntegerIdct8x8(int16_t *block);
NSL_API void IntegerIdct8x8Scalar(int16_t *block);
NSL_API void IntegerIdct8x8Sse2(int16_t *block);

// Fixed-point inverse LOT: 14-bit rotations, lapping with the 16-bit
// neighbour buffers (which hold full sums and differences), then
// IntegerIdct8x8.  Computes about a quarter of FastIlot8x8.
NSL_API void IntegerIlot8x8(int16_t *block, int16_t *horizontal, int16_t *vertical);

// Fixed-point forward 8x8 DCT on 64 signed 16-bit values in place: rows
// (row 0 of the matrix 8192, row k round(2^14 cos((2i + 1) k pi / 16)),
// sums shifted right by 14), then columns (shifted right by 16), every
// result saturated to 16 bits.  A flat block of v yields 4v at DC.
NSL_API void IntegerDct8x8(int16_t *block);
NSL_API void IntegerDct8x8Scalar(int16_t *block);
NSL_API void IntegerDct8x8Sse2(int16_t *block);

// The previous generation's angle table of degree a (1 to 12): a heap
// block of 8 levels of 7 (sine, cosine) pairs, built with pi taken as
// 3.141592653589; null for another degree or without memory.  Released
// with FreeRevolveTable (null is ignored).
NSL_API float *CreateRevolveTable(int degree);
NSL_API void FreeRevolveTable(float *table);

// The lapped transform's names for the shared kernels: the odd-index
// rotation cascade over 2^degree floats and its inverse, the pair rotation
// and the saturating rounding to 16 bits.
inline void OddGivensRotate(float *values, const float *table, int degree)
{
    qordaRotationPass(values, table, degree);
}
inline void OddGivensInverse(float *values, const float *table, int degree)
{
    qordaInverseRotationPass(values, table, degree);
}
inline void RevolvePairs(float *first, float *second, int interval, int count, float sine, float cosine)
{
    qordaRotatePairs(first, second, sine, cosine, interval, count);
}
inline void RoundToInt16(int16_t *destination, int interval, const float *source, int count)
{
    qordaFloatToInt16(destination, interval, source, count);
}
