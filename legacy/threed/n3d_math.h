// The previous generation's 3D math: the quaternion functions of its pose
// code, the checked normalisation its callers use where a zero vector can
// arrive, and the origin-and-size to inclusive rectangle step.
//
// Conventions of the whole legacy 3D layer: single-precision vectors in
// 16-byte slots (w = 0 after transforms), 3x3 matrices as three rows of four
// floats (K3DFloatMatrix), column vectors (M v + t), rotations given as
// (sine, cosine) pairs multiplied on the right.  Array and matrix arithmetic
// goes through g_nglVectorMath every time, since the table changes with the
// enabled processor types.
#pragma once

#include "base/nsl_export.h"
#include "kernels/ngl_vector_math.h"
#include "kernels/ngl_image_buffer.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_float_vector.h"

#include <cstdint>

// A rotation quaternion with the scalar part first: w, x, y, z.  (The newer
// library's float quaternion keeps w last.)
struct N3D_QUATERNION
{
    float w, x, y, z;
};
static_assert(sizeof(N3D_QUATERNION) == 16, "a quaternion fills one vector slot");

// A length is usable when its bit pattern, read unsigned, is above that of
// the smallest normal float; smaller lengths skip the step dividing by them.
inline bool N3DIsUsableLength(float fLength)
{
    uint32_t bits;
    __builtin_memcpy(&bits, &fLength, 4);
    return bits > 0x800000u;
}

// Scales v (x, y, z) to unit length through the table when its squared
// length is usable; otherwise v stays as it is.  The SSE entry has no test
// of its own, so every legacy caller that can meet a zero vector comes here.
inline void N3DNormalizeChecked(float *v)
{
    const float fSquare = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    if (N3DIsUsableLength(fSquare))
        g_nglVectorMath.NormalizeVector(v);
}

// Multiplies every component by 1 / length when the length (taken in
// double) is at least 1e-32; otherwise nothing changes.
NSL_EXPORT void NormalizeQuaternion(N3D_QUATERNION *q);
NSL_EXPORT void QuaternionFromMatrix(N3D_QUATERNION *q, const K3DFloatMatrix *m);
NSL_EXPORT void QuaternionToMatrix(K3DFloatMatrix *m, const N3D_QUATERNION *q);

// (x, y, width, height) to the inclusive (x, y, x + width - 1,
// y + height - 1); the sums are taken in 64 bits and clamped to the 32-bit
// range, so a huge width cannot wrap to a rectangle on the other side.
NSL_EXPORT NGL_RECT N3DRectFromOriginSize(int32_t x, int32_t y, int32_t nWidth, int32_t nHeight);
