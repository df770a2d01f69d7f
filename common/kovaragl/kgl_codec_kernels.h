// Transform and sample kernels shared by the engine's own codecs (the QDI
// image coder and the QMA sound coder): the rotation tables and passes of
// the fast transforms, sum-and-difference butterflies, saturating sample
// conversions, a Kaiser window and the 3 x 3 colour-plane transform.
//
// Encoder and decoder agree bit for bit only because these routines compute
// exactly what is written here: values are stored in single precision, the
// tables are computed in double precision.  A degree k names a transform of
// 2^k values.
#pragma once

#include "base/nsl_export.h"

#include <cstdint>

// Largest degree with a shared rotation table, and the room of one table
// block in (sine, cosine) pairs.
inline constexpr int kQordaMaxRotationDegree = 12;
inline constexpr int kQordaRotationBlockPairs = 40;

// Fills the shared tables: cos(pi/4) and 2 cos(pi/4), the cosine tables of
// sizes 2 to 2048 and the rotation blocks of degrees 1 to 12.  Called by the
// graphics library's start-up; repeated calls rebuild the same values.
NSL_API void qordaInitializeTransformTables();
// The shared constants and tables (valid after the initialisation).
NSL_API float qordaCosQuarterPi();
NSL_API float qordaTwoCosQuarterPi();
// C_n[i] = cos((2i + 1) pi / (4n)), i < n, for n = 2, 4, ..., 2048; null
// for any other n.
NSL_API const float *qordaGetCosineTable(int n);

// The rotation block of degree k as (sine, cosine) pairs; null for k above
// 12 (block 0 exists and stays empty).
NSL_API const float *qordaGetRotationTable(int degree);
// Writes the rotation groups of degree k into pairs (7 pairs per group, one
// group for each f in 2, 16, 128, 1024 below 2^k, at least the group of
// f = 2).  Returns the number of pairs written.
NSL_API int qordaBuildRotationTable(float *pairs, int degree);
// The same with a given value of pi (the previous generation's tables use
// 3.141592653589).
NSL_API int qordaBuildRotationTableWithPi(float *pairs, int degree, double pi);
// Length of the rotation table a degree's passes need: 8 times (1 plus the
// number of times 2^(k-1) divides by 8 with a result of at least 8).
NSL_API int qordaGetRotationTableLength(int degree);

// The forward rotation pass over 2^k values and its exact inverse (up to
// rounding).  Degrees below 4 change nothing.
NSL_API void qordaRotationPass(float *values, const float *pairs, int degree);
NSL_API void qordaInverseRotationPass(float *values, const float *pairs, int degree);

// Butterflies over the 2^(k-1) pairs of a degree-k array.
// (x[2j], x[2j+1]) -> (x[2j] + x[2j+1], x[2j] - x[2j+1]), in place.
NSL_API void qordaSumDifference(float *values, int degree);
// The same with both results multiplied by 0.5.
NSL_API void qordaHalfSumDifference(float *values, int degree);
// out[2j] = a[2j] + b[2j+1], out[2j+1] = a[2j] - b[2j+1].
NSL_API void qordaMergeSumDifference(float *output, const float *even, const float *odd, int degree);
// out[2j] = (a[2j] + b[2j+1]) x 0.5, out[2j+1] = (a[2j] - b[2j+1]) x 0.5;
// note the order of the sources: the odd source b comes first.
NSL_API void qordaMergeHalfSumDifference(float *output, const float *odd, const float *even, int degree);

// For each i < count: (A[i s], B[i s]) = (a c - b s, a s + b c), s the
// stride in elements.
NSL_API void qordaRotatePairs(float *first, float *second, float sine, float cosine, int stride, int count);

// Rounded in the current rounding mode and saturated to -32768 .. 32767;
// the output advances by stride elements per value.
NSL_API void qordaFloatToInt16(int16_t *output, int stride, const float *input, int count);
// Saturated to -128 .. 127 and to 0 .. 255.
NSL_API void qordaInt16ToInt8(int8_t *output, const int16_t *input, int count);
NSL_API void qordaInt16ToUInt8(uint8_t *output, const int16_t *input, int count);
// values[i] *= factor, and values[i] *= factors[i].
NSL_API void qordaScaleFloats(float *values, int count, float factor);
NSL_API void qordaMultiplyFloats(float *values, const float *factors, int count);

// n! as a double (1 for n <= 1).
NSL_API double qordaFactorial(int n);
// The sum over i = 0 .. 19 of ((x / 2)^i / i!)^2.
NSL_API double qordaBesselI0(double x);
// N + 1 values w[i] = I0(pi alpha sqrt(1 - (2i / N - 1)^2)) / I0(pi alpha),
// computed in double precision.
NSL_API void qordaKaiserWindow(float *output, int n, double alpha);
// scratch receives the Kaiser window (N + 1 values); out[i] is the sum of
// w[0] .. w[i] over the sum of all N + 1 values, for i < N.
NSL_API void qordaCumulativeKaiserWindow(float *output, float *scratch, double alpha, int n);

// Per element, with p, q, r the old values:
//   Q = 0.5833333333333334 p + 0.2916666666666667 r + 0.125 q
//   P = -0.3333333333333333 p - 0.16666666666666666 r + 0.5 q
//   R = -0.3888888888888889 p + 0.4722222222222222 r - 0.08333333333333333 q
NSL_API void qordaTransformColourPlanes(float *p, float *q, float *r, int count);
