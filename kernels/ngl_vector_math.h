// The vector-math function table of the previous generation's 3D code.
//
// Single-precision vector and matrix arithmetic goes through the 27 slots of
// g_nglVectorMath, which hold either the x87 set or the SSE set of routines;
// nglSetupVectorMath picks the set from the enabled processor flag word, so
// callers never test the processor.  The sets compute the same results up to
// the last bits (the x87 set works in extended precision) and differ only
// where noted below.
//
// Operands, all single-precision floats:
// - vector: x, y, z (a three-float vector, or the first three floats of a
//   four-float one); the single-vector routines read and write exactly these
//   twelve bytes;
// - vector array: four-float elements x, y, z, w with a 16-byte stride;
// - matrix: three rows of four floats, m[i][0..2] and a fourth float that
//   holds no element.  (M v)[i] = m[i][0] x + m[i][1] y + m[i][2] z, and A x B
//   is the ordinary row-by-column product.
//
// Fourth floats of matrix rows: the x87 routines leave them unchanged; the
// SSE routines AddMatrix, SubMatrix, ScaleMatrix, MagnifyByVector and
// MulMatrix treat them as a fourth column (sum, difference, product, times
// 0, and A[i][0]B[0][3] + A[i][1]B[1][3] + A[i][2]B[2][3]), the SSE
// InverseMatrix writes 0 there.  NegateMatrix, shared by both sets, flips
// all twelve signs.
#pragma once

#include "base/nsl_export.h"

struct NGL_VECTOR_MATH
{
    // Flips the sign bits of x, y, z (zeros and NaNs flip too).
    void (*NegateVector)(float *v);
    void (*AddVector)(float *a, const float *b); // a += b
    void (*SubVector)(float *a, const float *b); // a -= b
    void (*ScaleVector)(float *v, float s);      // v *= s
    void (*DivVector)(float *v, float s);        // x, y, z each divided by s
    void (*VectorLength)(float *out, const float *v);
    void (*ExteriorProduct)(float *a, const float *b); // a = a x b
    void (*InnerProduct)(float *out, const float *a, const float *b);
    // Scales v to unit length.  x87: a vector whose squared length is not
    // above 2^-126 is left unchanged; SSE: no test (the zero vector gives
    // NaNs).
    void (*NormalizeVector)(float *v);
    void (*NegateMatrix)(float *m); // all twelve floats
    void (*AddMatrix)(float *a, const float *b);
    void (*SubMatrix)(float *a, const float *b);
    void (*ScaleMatrix)(float *m, float s);
    // row0 . (row1 x row2)
    void (*MatrixDeterminant)(float *out, const float *m);
    // dst = inverse of src (dst may be src); a singular src (determinant 0)
    // gives the zero matrix.
    void (*InverseMatrix)(float *dst, const float *src);
    // M = M x Rx, M x Ry, M x Rz for the sine s and cosine c of the angle,
    // with Rx = [[1,0,0],[0,c,s],[0,-s,c]], Ry = [[c,0,s],[0,1,0],[-s,0,c]]
    // and Rz = [[c,-s,0],[s,c,0],[0,0,1]].
    void (*RotateOnX)(float *m, float s, float c);
    void (*RotateOnY)(float *m, float s, float c);
    void (*RotateOnZ)(float *m, float s, float c);
    // M = M x R, R turning v onto +Z (a vector on the Y axis gets only the X
    // turn; a vector of length not above 2^-126 leaves M unchanged).
    void (*RotateVectorToZ)(float *m, const float *v);
    // M = M x R, R turning +Z toward v (the inverse turn).
    void (*RotateZToVector)(float *m, const float *v);
    // Column j of M multiplied by v[j].
    void (*MagnifyByVector)(float *m, const float *v);
    // b = a x b and a = a x b; in both a may be b.
    void (*PremulMatrix)(const float *a, float *b);
    void (*MulMatrix)(float *a, const float *b);
    void (*TransformVector)(const float *m, float *v); // v = M v
    // dst[i] = M src[i] + offset, dst[i].w = 0, for i below count; offset
    // may be null; dst may be src.
    void (*TransformVectors)(const float *m, float *dst, const float *src, const float *offset,
                             int32_t count);
    // Component-wise minimum and maximum over count four-float elements into
    // a four-float out with w = 0; count 0 leaves out untouched.
    void (*VectorsMinimum)(float *out, const float *src, int32_t count);
    void (*VectorsMaximum)(float *out, const float *src, int32_t count);
};

// The table; it holds the x87 set until nglSetupVectorMath first runs.
NSL_EXTERN_C NSL_EXPORT NGL_VECTOR_MATH g_nglVectorMath;

// Fills every slot with the SSE routine when the enabled processor flag word
// has the SSE bit (0x08), else with the x87 routine.  Slots are written one
// by one with single word stores and no lock: a caller racing with a refill
// gets one set's routine or the other's, which are interchangeable.
NSL_API void nglSetupVectorMath();
