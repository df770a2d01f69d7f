// The double-precision matrices: K3DMatrix (3x3 rotation and scale,
// row-major m00 ... m22) and K4DMatrix (4x4, four rows of four).
//
// Conventions: vectors are columns (M·v); A *= B sets A = A·B and A * B
// returns that product; every rotation multiplies on the right (M = M·R)
// and takes its angle as (sin, cos); the camera convention maps the viewing
// direction to +Z and the top vector to −Y.  The default value is all zeros;
// the identity is the diagonal matrix of (1, 1, 1).
#pragma once

#include "base/nsl_export.h"
#include "threed/math/k3d_matrix_rules.h"
#include "threed/math/k3d_vector.h"

struct K3DQuaternion;

struct NSL_EXPORT K3DMatrix
{
    double m00 = 0, m01 = 0, m02 = 0;
    double m10 = 0, m11 = 0, m12 = 0;
    double m20 = 0, m21 = 0, m22 = 0;

    K3DMatrix() = default;
    // The diagonal matrix of (v.x, v.y, v.z).
    explicit K3DMatrix(const K3DVector &v) : m00(v.x), m11(v.y), m22(v.z) {}
    // The diagonal matrix of (a, b, c).
    K3DMatrix(double a, double b, double c) : m00(a), m11(b), m22(c) {}
    // Nine elements, row by row.
    K3DMatrix(double a00, double a01, double a02, double a10, double a11, double a12, double a20, double a21,
              double a22)
        : m00(a00), m01(a01), m02(a02), m10(a10), m11(a11), m12(a12), m20(a20), m21(a21), m22(a22)
    {}
    // The matrix that q.ToMatrix gives (not normalised).
    explicit K3DMatrix(const K3DQuaternion &q);

    K3DMatrix &operator+=(const K3DMatrix &m)
    {
        K3DMatrixAdd(*this, m);
        return *this;
    }
    K3DMatrix &operator-=(const K3DMatrix &m)
    {
        K3DMatrixSubtract(*this, m);
        return *this;
    }
    K3DMatrix operator+(const K3DMatrix &m) const
    {
        K3DMatrix r = *this;
        return r += m;
    }
    K3DMatrix operator*(double s) const
    {
        K3DMatrix r = *this;
        K3DMatrixScale(r, s);
        return r;
    }
    K3DMatrix &operator*=(const K3DMatrix &m)
    {
        K3DMatrixMultiply(*this, m);
        return *this;
    }
    K3DMatrix operator*(const K3DMatrix &m) const
    {
        K3DMatrix r;
        K3DMatrixProduct(r, *this, m);
        return r;
    }

    double Determinant() const { return K3DMatrixDeterminant(*this); }
    void TransformVector(K3DVector &v) const { K3DMatrixTransform(*this, v, v); }
    // v = this·v.
    void Transform(K3DVector &v) const { K3DMatrixTransform(*this, v, v); }
    void TransformVector(K3DVector &vDst, const K3DVector &v) const { K3DMatrixTransform(*this, vDst, v); }
    // this = this·diag(v.x, v.y, v.z).
    void MagnifyByVector(const K3DVector &v) { K3DMatrixMagnify(*this, v.x, v.y, v.z); }

    // this = the inverse of m (a singular m gives the zero matrix).  m may
    // be this matrix itself.
    void InverseOf(const K3DMatrix &m);
    K3DMatrix Inverse() const;

    void RotateX(double s, double c) { K3DMatrixRotateX(*this, s, c); }
    void RotateY(double s, double c) { K3DMatrixRotateY(*this, s, c); }
    void RotateZ(double s, double c) { K3DMatrixRotateZ(*this, s, c); }
    // this = this·A(v), A(v) turning v onto +Z (A(v)·v = (0, 0, |v|)); a
    // step whose length is not above 1e-10 is skipped.
    void RotateToDirection(const K3DVector &v);
    // this = this·A(v)⁻¹, turning +Z toward v.
    void RotateForDirection(const K3DVector &v);
    // Sets this to the rotation by the angle (sin, cos) about the axis v; a
    // zero axis gives the plain Z rotation.
    void RotateOnVectorOf(const K3DVector &v, double s, double c);
    // Sets this to the scaling by s along the direction of v; a v not longer
    // than 1e-8 leaves this as it was.
    void MagnifyOnVectorOf(const K3DVector &v, double s);
    // Sets this to the rotation turning the direction of vFrom onto that of
    // vTo (a half turn for opposite directions, the identity for parallel
    // ones or a zero vector).
    void VectorRotationOf(const K3DVector &vFrom, const K3DVector &vTo);
    // Sets this to the camera rotation looking from vView toward vTarget
    // with vTop mapped onto −Y, and returns this·vView.
    K3DVector CameraAngleOf(const K3DVector &vTarget, const K3DVector &vView, const K3DVector &vTop);
};

struct K4DFloatMatrix;

struct NSL_EXPORT K4DMatrix
{
    double m[4][4] = {};

    K4DMatrix() = default;
    // The diagonal matrix of (d0, d1, d2, d3): every element 0, then the
    // diagonal written.
    K4DMatrix(double d0, double d1, double d2, double d3)
    {
        m[0][0] = d0;
        m[1][1] = d1;
        m[2][2] = d2;
        m[3][3] = d3;
    }
    // Each of the sixteen floats widened exactly (k3d_math_convert.cpp).
    explicit K4DMatrix(const K4DFloatMatrix &mSource);

    // this = this·b, element (i, j) = Σk this(i, k)·b(k, j); b may be this
    // matrix itself.  Answers this.
    K4DMatrix &Multiply(const K4DMatrix &b)
    {
        const K4DMatrix a = *this;
        *this = a.Product(&b == this ? a : b);
        return *this;
    }
    // this·b as a new matrix.
    K4DMatrix Product(const K4DMatrix &b) const
    {
        K4DMatrix r;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                r.m[i][j] = m[i][0] * b.m[0][j] + m[i][1] * b.m[1][j] + m[i][2] * b.m[2][j] + m[i][3] * b.m[3][j];
        return r;
    }
    // Rows (m00, m01, m02, tx), (m10, m11, m12, ty), (m20, m21, m22, tz),
    // (0, 0, 0, 1): the rotation and scale, then the translation.
    void FromAffine(const K3DMatrix &a, const K3DVector &t)
    {
        const double rows[4][4] = {
            {a.m00, a.m01, a.m02, t.x}, {a.m10, a.m11, a.m12, t.y}, {a.m20, a.m21, a.m22, t.z}, {0, 0, 0, 1}};
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                m[i][j] = rows[i][j];
    }
};

// (−v.x, −v.y, −v.z).
inline K3DVector NegateDoubleVector3(const K3DVector &v)
{
    return K3DVector(-v.x, -v.y, -v.z);
}

static_assert(sizeof(K3DMatrix) == 72);
static_assert(sizeof(K4DMatrix) == 128);
