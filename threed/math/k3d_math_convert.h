// Conversions between the double- and single-precision 3D math types: the
// matrix of doubles rounded to floats here; the widening constructors
// (K3DVector4 from a K3DFloatVector, K4DMatrix from a K4DFloatMatrix) are
// declared with their classes and defined in k3d_math_convert.cpp.
//
// Rounding is the plain cast: to nearest, ties to even, under the build's
// SSE arithmetic (no x87 excess precision); a magnitude beyond the float
// range becomes an infinity of its sign and a NaN stays a NaN.  Widening is
// exact.
#pragma once

#include "base/nsl_export.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_matrix.h"

// Fills mDst with the sixteen elements of mSrc, each rounded on its own to
// the same row and column; returns mDst.
NSL_EXPORT K4DFloatMatrix &kglConvertMatrixToFloat(K4DFloatMatrix &mDst, const K4DMatrix &mSrc);
