/*
 * Moves 3D values between double and single precision element by element, widening in the
 * constructors and casting back into the caller's matrix.
 */
#include "threed/math/k3d_math_convert.h"

#include "threed/math/k3d_float_vector.h"

// w has no source and becomes 1.
K3DVector4::K3DVector4(const K3DFloatVector &v) : x(v.x), y(v.y), z(v.z), w(1.0) {}

K4DMatrix::K4DMatrix(const K4DFloatMatrix &mSource)
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            m[i][j] = mSource.m[i][j];
}

K4DFloatMatrix &kglConvertMatrixToFloat(K4DFloatMatrix &mDst, const K4DMatrix &mSrc)
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            mDst.m[i][j] = static_cast<float>(mSrc.m[i][j]);
    return mDst;
}
