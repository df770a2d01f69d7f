// The single-precision matrices' larger operations: the 3x3 inverses and
// direction operations (k3d_direction_rules.h) and the 4x4 determinant and
// inverse.
#include "threed/math/k3d_float_matrix.h"

#include "threed/math/k3d_direction_rules.h"

#include <cmath>

K3DFloatMatrix::K3DFloatMatrix(const K3DPackedFloatMatrix &m)
    : m00(m.m00), m01(m.m01), m02(m.m02), m10(m.m10), m11(m.m11), m12(m.m12), m20(m.m20), m21(m.m21), m22(m.m22)
{
}

void K3DFloatMatrix::InverseOf(const K3DFloatMatrix &m)
{
    K3DMatrixInverse(*this, m);
}

K3DFloatMatrix K3DFloatMatrix::Inverse() const
{
    K3DFloatMatrix r;
    r.InverseOf(*this);
    return r;
}

void K3DFloatMatrix::RotateForDirection(const K3DFloatVector &v)
{
    K3DMatrixRotateForDirection(*this, v);
}

void K3DPackedFloatMatrix::InverseOf(const K3DPackedFloatMatrix &m)
{
    K3DMatrixInverse(*this, m);
}

K3DPackedFloatMatrix K3DPackedFloatMatrix::Inverse() const
{
    K3DPackedFloatMatrix r;
    r.InverseOf(*this);
    return r;
}

void K3DPackedFloatMatrix::RotateToDirection(const K3DFloatVector &v)
{
    K3DMatrixRotateToDirection(*this, v);
}

void K3DPackedFloatMatrix::RotateForDirection(const K3DFloatVector &v)
{
    K3DMatrixRotateForDirection(*this, v);
}

void K3DPackedFloatMatrix::RotateOnVectorOf(const K3DFloatVector &v, float s, float c)
{
    K3DMatrixRotateOnVector(*this, v, s, c);
}

void K3DPackedFloatMatrix::MagnifyOnVectorOf(const K3DFloatVector &v, float s)
{
    K3DMatrixMagnifyOnVector(*this, v, s);
}

void K3DPackedFloatMatrix::VectorRotationOf(const K3DFloatVector &vFrom, const K3DFloatVector &vTo)
{
    K3DMatrixVectorRotation(*this, vFrom, vTo);
}

K3DFloatVector K3DPackedFloatMatrix::CameraAngleOf(const K3DFloatVector &vTarget, const K3DFloatVector &vView,
                                                   const K3DFloatVector &vTop)
{
    return K3DMatrixCameraAngle(*this, vTarget, vView, vTop);
}

K4DFloatMatrix::K4DFloatMatrix(double a00, double a01, double a02, double a03, double a10, double a11, double a12,
                               double a13, double a20, double a21, double a22, double a23, double a30, double a31,
                               double a32, double a33)
{
    const double a[16] = {a00, a01, a02, a03, a10, a11, a12, a13, a20, a21, a22, a23, a30, a31, a32, a33};
    for (int i = 0; i < 16; ++i)
        m[i / 4][i % 4] = static_cast<float>(a[i]);
}

namespace {

// The 3x3 determinant of rows 1 to 3 and the columns a, b, c, by cofactors
// of its first row.
float Minor(const float (&m)[4][4], int a, int b, int c)
{
    return m[1][a] * (m[2][b] * m[3][c] - m[2][c] * m[3][b]) - m[1][b] * (m[2][a] * m[3][c] - m[2][c] * m[3][a]) +
           m[1][c] * (m[2][a] * m[3][b] - m[2][b] * m[3][a]);
}

} // namespace

float K4DFloatMatrix::Determinant() const
{
    return m[0][0] * Minor(m, 1, 2, 3) - m[0][1] * Minor(m, 0, 2, 3) + m[0][2] * Minor(m, 0, 1, 3) -
           m[0][3] * Minor(m, 0, 1, 2);
}

void K4DFloatMatrix::InverseOf(const K4DFloatMatrix &source)
{
    const float(&a)[4][4] = source.m;
    // The 2x2 minors of the upper two rows (s) and of the lower two rows
    // (c), over the column pairs 01, 02, 03, 12, 13, 23.
    const float s0 = a[0][0] * a[1][1] - a[1][0] * a[0][1];
    const float s1 = a[0][0] * a[1][2] - a[1][0] * a[0][2];
    const float s2 = a[0][0] * a[1][3] - a[1][0] * a[0][3];
    const float s3 = a[0][1] * a[1][2] - a[1][1] * a[0][2];
    const float s4 = a[0][1] * a[1][3] - a[1][1] * a[0][3];
    const float s5 = a[0][2] * a[1][3] - a[1][2] * a[0][3];
    const float c0 = a[2][0] * a[3][1] - a[3][0] * a[2][1];
    const float c1 = a[2][0] * a[3][2] - a[3][0] * a[2][2];
    const float c2 = a[2][0] * a[3][3] - a[3][0] * a[2][3];
    const float c3 = a[2][1] * a[3][2] - a[3][1] * a[2][2];
    const float c4 = a[2][1] * a[3][3] - a[3][1] * a[2][3];
    const float c5 = a[2][2] * a[3][3] - a[3][2] * a[2][3];
    const float det = s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
    float r = static_cast<float>(1.0 / det);
    if (std::isinf(r))
        r = 0;
    // Element (i, j) is the signed cofactor of element (j, i), times r.
    const float inv[4][4] = {
        {(a[1][1] * c5 - a[1][2] * c4 + a[1][3] * c3) * r, (-a[0][1] * c5 + a[0][2] * c4 - a[0][3] * c3) * r,
         (a[3][1] * s5 - a[3][2] * s4 + a[3][3] * s3) * r, (-a[2][1] * s5 + a[2][2] * s4 - a[2][3] * s3) * r},
        {(-a[1][0] * c5 + a[1][2] * c2 - a[1][3] * c1) * r, (a[0][0] * c5 - a[0][2] * c2 + a[0][3] * c1) * r,
         (-a[3][0] * s5 + a[3][2] * s2 - a[3][3] * s1) * r, (a[2][0] * s5 - a[2][2] * s2 + a[2][3] * s1) * r},
        {(a[1][0] * c4 - a[1][1] * c2 + a[1][3] * c0) * r, (-a[0][0] * c4 + a[0][1] * c2 - a[0][3] * c0) * r,
         (a[3][0] * s4 - a[3][1] * s2 + a[3][3] * s0) * r, (-a[2][0] * s4 + a[2][1] * s2 - a[2][3] * s0) * r},
        {(-a[1][0] * c3 + a[1][1] * c1 - a[1][2] * c0) * r, (a[0][0] * c3 - a[0][1] * c1 + a[0][2] * c0) * r,
         (-a[3][0] * s3 + a[3][1] * s1 - a[3][2] * s0) * r, (a[2][0] * s3 - a[2][1] * s1 + a[2][2] * s0) * r}};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            m[i][j] = inv[i][j];
}
