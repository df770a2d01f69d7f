// The single-precision matrices, row-major, with the conventions of
// K3DMatrix (column vectors, A *= B sets A = A·B, rotations on the right
// with (sin, cos)):
// - K3DFloatMatrix: 3x3 in three rows of four floats, so that SSE code loads
//   a row at once; the fourth float of each row (its pad) is 0 after
//   construction or conversion and is neither read nor written by any
//   operation here (the previous generation's SSE kernels do write it).
// - K3DPackedFloatMatrix: nine packed floats, the storage of the script
//   structure Matrix3D.
// - K4DFloatMatrix: sixteen floats, the translation in the fourth column
//   (m[0][3], m[1][3], m[2][3]); the script structure Matrix4D.
//
// Products and sums are float; square roots, quotients of them and the
// reciprocals of inverting are taken in double and rounded once.
#pragma once

#include "base/nsl_export.h"
#include "threed/math/k3d_float_vector.h"
#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_matrix_rules.h"

struct K3DPackedFloatMatrix;

// A 2D screen transform x' = a·x + c·y + tx, y' = b·x + d·y + ty: the six
// floats of the image library's affine record in its order (that library
// sits above this area, so its callers copy the six fields over).
struct K3DScreenTransform
{
    float a, b, c, d, tx, ty;
};

struct NSL_EXPORT K3DFloatMatrix
{
    float m00 = 0, m01 = 0, m02 = 0, pad0 = 0;
    float m10 = 0, m11 = 0, m12 = 0, pad1 = 0;
    float m20 = 0, m21 = 0, m22 = 0, pad2 = 0;

    K3DFloatMatrix() = default;
    // The diagonal matrix of (x, y, z), each rounded to float.
    K3DFloatMatrix(double x, double y, double z)
        : m00(static_cast<float>(x)), m11(static_cast<float>(y)), m22(static_cast<float>(z))
    {
    }
    // Zero-filled, then the nine doubles rounded once.
    explicit K3DFloatMatrix(const K3DMatrix &m) { *this = m; }
    // Zero-filled, then the nine floats.
    explicit K3DFloatMatrix(const K3DPackedFloatMatrix &m);
    // The nine doubles rounded once; the pads keep their values.
    K3DFloatMatrix &operator=(const K3DMatrix &m)
    {
        m00 = static_cast<float>(m.m00);
        m01 = static_cast<float>(m.m01);
        m02 = static_cast<float>(m.m02);
        m10 = static_cast<float>(m.m10);
        m11 = static_cast<float>(m.m11);
        m12 = static_cast<float>(m.m12);
        m20 = static_cast<float>(m.m20);
        m21 = static_cast<float>(m.m21);
        m22 = static_cast<float>(m.m22);
        return *this;
    }
    // Widens the nine elements; the pads are not read.
    operator K3DMatrix() const
    {
        K3DMatrix m;
        m.m00 = m00;
        m.m01 = m01;
        m.m02 = m02;
        m.m10 = m10;
        m.m11 = m11;
        m.m12 = m12;
        m.m20 = m20;
        m.m21 = m21;
        m.m22 = m22;
        return m;
    }

    void TransformVector(K3DFloatVector &v) const { K3DMatrixTransform(*this, v, v); }
    void TransformVector(K3DFloatVector &vDst, const K3DFloatVector &v) const { K3DMatrixTransform(*this, vDst, v); }
    // The same on the x, y and z of a vertex-array element; w is left as it
    // is (in vDst too).
    void TransformVector(K3DFloatVector4 &v) const { K3DMatrixTransform(*this, v, v); }
    void TransformVector(K3DFloatVector4 &vDst, const K3DFloatVector4 &v) const
    {
        K3DMatrixTransform(*this, vDst, v);
    }

    // this = the inverse of m's nine elements (a singular m gives zeros);
    // m may be this matrix itself.
    void InverseOf(const K3DFloatMatrix &m);
    // A new zero-initialised matrix set by InverseOf(this).
    K3DFloatMatrix Inverse() const;
    // ((m12·m20 − m10·m22)·m01 + (m11·m22 − m21·m12)·m00) + (m21·m10 −
    // m11·m20)·m02, in single precision (the order InverseOf forms it in).
    float Determinant() const
    {
        return ((m12 * m20 - m10 * m22) * m01 + (m11 * m22 - m21 * m12) * m00) + (m21 * m10 - m11 * m20) * m02;
    }

    void RotateX(float s, float c) { K3DMatrixRotateX(*this, s, c); }
    void RotateY(float s, float c) { K3DMatrixRotateY(*this, s, c); }
    void RotateZ(float s, float c) { K3DMatrixRotateZ(*this, s, c); }
    // this = this·A(v)⁻¹, turning +Z toward v.
    void RotateForDirection(const K3DFloatVector &v);
    // this = this·A(v), turning v onto +Z (an X turn, then a Y turn; a step
    // not longer than 1e-10 is skipped, so a zero v changes nothing).
    void RotateForVector(const K3DFloatVector &v);
    // this = the rotation by (s, c) about the axis v (about Z for a zero
    // v); the previous content is not read.
    void RotateOnVectorOf(const K3DFloatVector &v, float s, float c);
    // this = the rotation carrying the direction of vFrom onto that of vTo
    // (the identity when they agree, a half turn about an axis perpendicular
    // to vFrom when they are opposite).
    void VectorRotationOf(const K3DFloatVector &vFrom, const K3DFloatVector &vTo);
    // The nine elements row by row; the pads stay.
    void Set(float a00, float a01, float a02, float a10, float a11, float a12, float a20, float a21, float a22)
    {
        m00 = a00, m01 = a01, m02 = a02;
        m10 = a10, m11 = a11, m12 = a12;
        m20 = a20, m21 = a21, m22 = a22;
    }

    // this = this·b over the nine elements; b may be this matrix itself.
    K3DFloatMatrix &Multiply(const K3DFloatMatrix &b)
    {
        K3DMatrixMultiply(*this, b);
        return *this;
    }
    // this·b as a new matrix (pads 0).
    K3DFloatMatrix Product(const K3DFloatMatrix &b) const
    {
        K3DFloatMatrix r;
        K3DMatrixProduct(r, *this, b);
        return r;
    }
    // 1 when any of the nine elements differs from b's (a NaN always
    // differs), else 0; the pads are not compared.
    int Differs(const K3DFloatMatrix &b) const
    {
        return !(m00 == b.m00 && m01 == b.m01 && m02 == b.m02 && m10 == b.m10 && m11 == b.m11 && m12 == b.m12 &&
                 m20 == b.m20 && m21 == b.m21 && m22 == b.m22);
    }
    // Vertex kernels (k3d_vertex_kernels.cpp; the caller keeps n within the
    // arrays): dst[i].xyz = M·src[i].xyz + t, and dst[i].xyz +=
    // w[i]·(M·src[i].xyz + t) skipping w[i] = 0.  The w of a result is not
    // part of it.  Vector path under SSE, as the other vertex kernels.
    void TransformVectors(K3DFloatVector4 *pDst, const K3DFloatVector4 *pSrc, uint32_t n,
                          const K3DFloatVector &vTranslation) const;
    void AddWeightedTransformVectors(K3DFloatVector4 *pDst, const K3DFloatVector4 *pSrc, const float *pWeights,
                                     uint32_t n, const K3DFloatVector &vTranslation) const;

    // The nine elements zeroed, then the diagonal (x, y, z); the pads stay.
    void Diagonal(float x, float y, float z)
    {
        m01 = m02 = m10 = m12 = m20 = m21 = 0;
        m00 = x;
        m11 = y;
        m22 = z;
    }
};

struct NSL_EXPORT K3DPackedFloatMatrix
{
    float m00 = 0, m01 = 0, m02 = 0;
    float m10 = 0, m11 = 0, m12 = 0;
    float m20 = 0, m21 = 0, m22 = 0;

    K3DPackedFloatMatrix() = default;
    // The diagonal matrix of (x, y, z).
    K3DPackedFloatMatrix(float x, float y, float z) : m00(x), m11(y), m22(z) {}
    explicit K3DPackedFloatMatrix(const K3DFloatVector &v) : K3DPackedFloatMatrix(v.x, v.y, v.z) {}
    // Nine floats, row-major.
    K3DPackedFloatMatrix(float a00, float a01, float a02, float a10, float a11, float a12, float a20, float a21,
                         float a22)
        : m00(a00), m01(a01), m02(a02), m10(a10), m11(a11), m12(a12), m20(a20), m21(a21), m22(a22)
    {
    }

    // Writes v into column i (0, 1 or 2; other values write nothing).
    void SetColumn(int i, const K3DFloatVector &v)
    {
        float *column[3][3] = {{&m00, &m10, &m20}, {&m01, &m11, &m21}, {&m02, &m12, &m22}};
        if (i < 0 || i > 2)
            return;
        *column[i][0] = v.x;
        *column[i][1] = v.y;
        *column[i][2] = v.z;
    }

    K3DPackedFloatMatrix &operator+=(const K3DPackedFloatMatrix &m)
    {
        K3DMatrixAdd(*this, m);
        return *this;
    }
    K3DPackedFloatMatrix &operator-=(const K3DPackedFloatMatrix &m)
    {
        K3DMatrixSubtract(*this, m);
        return *this;
    }
    K3DPackedFloatMatrix &operator*=(float s)
    {
        K3DMatrixScale(*this, s);
        return *this;
    }
    K3DPackedFloatMatrix &operator/=(float s)
    {
        m00 /= s;
        m01 /= s;
        m02 /= s;
        m10 /= s;
        m11 /= s;
        m12 /= s;
        m20 /= s;
        m21 /= s;
        m22 /= s;
        return *this;
    }
    bool operator==(const K3DPackedFloatMatrix &m) const
    {
        return m00 == m.m00 && m01 == m.m01 && m02 == m.m02 && m10 == m.m10 && m11 == m.m11 && m12 == m.m12 &&
               m20 == m.m20 && m21 == m.m21 && m22 == m.m22;
    }
    K3DPackedFloatMatrix &operator*=(const K3DPackedFloatMatrix &m)
    {
        K3DMatrixMultiply(*this, m);
        return *this;
    }
    K3DPackedFloatMatrix operator*(const K3DPackedFloatMatrix &m) const
    {
        K3DPackedFloatMatrix r;
        K3DMatrixProduct(r, *this, m);
        return r;
    }

    float Determinant() const { return K3DMatrixDeterminant(*this); }
    K3DPackedFloatMatrix Transpose() const
    {
        return K3DPackedFloatMatrix(m00, m10, m20, m01, m11, m21, m02, m12, m22);
    }
    // this = the transpose of m (m may be this matrix itself).
    void TransposeOf(const K3DPackedFloatMatrix &m) { *this = m.Transpose(); }
    void TransformVector(K3DFloatVector &v) const { K3DMatrixTransform(*this, v, v); }
    void TransformVector(K3DFloatVector &vDst, const K3DFloatVector &v) const { K3DMatrixTransform(*this, vDst, v); }
    void MagnifyByVector(const K3DFloatVector &v) { K3DMatrixMagnify(*this, v.x, v.y, v.z); }

    // The operations of K3DMatrix of the same names, in single precision.
    void InverseOf(const K3DPackedFloatMatrix &m);
    K3DPackedFloatMatrix Inverse() const;
    void RotateX(float s, float c) { K3DMatrixRotateX(*this, s, c); }
    void RotateY(float s, float c) { K3DMatrixRotateY(*this, s, c); }
    void RotateZ(float s, float c) { K3DMatrixRotateZ(*this, s, c); }
    void RotateToDirection(const K3DFloatVector &v);
    void RotateForDirection(const K3DFloatVector &v);
    void RotateOnVectorOf(const K3DFloatVector &v, float s, float c);
    void MagnifyOnVectorOf(const K3DFloatVector &v, float s);
    void VectorRotationOf(const K3DFloatVector &vFrom, const K3DFloatVector &vTo);
    K3DFloatVector CameraAngleOf(const K3DFloatVector &vTarget, const K3DFloatVector &vView,
                                 const K3DFloatVector &vTop);
};

struct NSL_EXPORT K4DFloatMatrix
{
    float m[4][4] = {};

    // Selects the constructor that sets the inverse of another matrix.
    enum InverseTag
    {
        inverseOf
    };

    K4DFloatMatrix() = default;
    // The diagonal matrix of (a, b, c, d), each rounded to float.
    K4DFloatMatrix(double a, double b, double c, double d)
    {
        m[0][0] = static_cast<float>(a);
        m[1][1] = static_cast<float>(b);
        m[2][2] = static_cast<float>(c);
        m[3][3] = static_cast<float>(d);
    }
    // Sixteen reals, row-major, each rounded to float.
    K4DFloatMatrix(double a00, double a01, double a02, double a03, double a10, double a11, double a12, double a13,
                   double a20, double a21, double a22, double a23, double a30, double a31, double a32, double a33);
    // The inverse of mSource (InverseOf).
    K4DFloatMatrix(InverseTag, const K4DFloatMatrix &mSource) { InverseOf(mSource); }

    K4DFloatMatrix &operator+=(const K4DFloatMatrix &a)
    {
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                m[i][j] += a.m[i][j];
        return *this;
    }
    K4DFloatMatrix &operator-=(const K4DFloatMatrix &a)
    {
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                m[i][j] -= a.m[i][j];
        return *this;
    }
    K4DFloatMatrix &operator*=(float s)
    {
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                m[i][j] *= s;
        return *this;
    }
    bool operator==(const K4DFloatMatrix &a) const
    {
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                if (!(m[i][j] == a.m[i][j]))
                    return false;
        return true;
    }

    // this = this·b; b may be this matrix itself.  Answers this.
    K4DFloatMatrix &Multiply(const K4DFloatMatrix &b)
    {
        const K4DFloatMatrix a = *this;
        ProductOf(a, &b == this ? a : b);
        return *this;
    }
    K4DFloatMatrix &operator*=(const K4DFloatMatrix &b) { return Multiply(b); }
    K4DFloatMatrix operator*(const K4DFloatMatrix &b) const
    {
        K4DFloatMatrix r;
        r.ProductOf(*this, b);
        return r;
    }

    // Expansion by cofactors of the first row.
    float Determinant() const;
    K4DFloatMatrix Transpose() const
    {
        K4DFloatMatrix r;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                r.m[i][j] = m[j][i];
        return r;
    }
    // vDst = M·(x, y, z, w); vDst may be v.
    void TransformVector(K3DFloatVector4 &vDst, const K3DFloatVector4 &v) const
    {
        const float x = v.x, y = v.y, z = v.z, w = v.w;
        vDst.x = m[0][0] * x + m[0][1] * y + m[0][2] * z + m[0][3] * w;
        vDst.y = m[1][0] * x + m[1][1] * y + m[1][2] * z + m[1][3] * w;
        vDst.z = m[2][0] * x + m[2][1] * y + m[2][2] * z + m[2][3] * w;
        vDst.w = m[3][0] * x + m[3][1] * y + m[3][2] * z + m[3][3] * w;
    }
    // this = this·diag(x, y, z, 1).
    void Scale(float x, float y, float z)
    {
        for (int i = 0; i < 4; ++i)
        {
            m[i][0] *= x;
            m[i][1] *= y;
            m[i][2] *= z;
        }
    }
    // this = this·T(x, y, z): every row's fourth element gains the row
    // times (x, y, z).
    void Translate(float x, float y, float z)
    {
        for (int i = 0; i < 4; ++i)
            m[i][3] += m[i][0] * x + m[i][1] * y + m[i][2] * z;
    }
    // this = the inverse of a (a singular a gives the zero matrix); a may be
    // this matrix itself.
    void InverseOf(const K4DFloatMatrix &a);

    // this·b as a new matrix (through Multiply).
    K4DFloatMatrix Product(const K4DFloatMatrix &b) const
    {
        K4DFloatMatrix r = *this;
        return r.Multiply(b);
    }
    // v = M·v.
    void TransformInPlace(K3DFloatVector4 &v) const { TransformVector(v, v); }
    // diag(x, y, z, w), every other element 0.
    void Scaling(float x, float y, float z, float w)
    {
        *this = K4DFloatMatrix();
        m[0][0] = x;
        m[1][1] = y;
        m[2][2] = z;
        m[3][3] = w;
    }
    // Sixteen floats, row by row.
    void Set(const float values[16])
    {
        for (int i = 0; i < 16; ++i)
            m[i / 4][i % 4] = values[i];
    }
    // Rows (r row i, t component i) for i = 0, 1, 2 and row (0, 0, 0, 1).
    void FromRotationAndOffset(const K3DFloatMatrix &r, const K3DFloatVector &t)
    {
        const float rows[3][4] = {{r.m00, r.m01, r.m02, t.x}, {r.m10, r.m11, r.m12, t.y}, {r.m20, r.m21, r.m22, t.z}};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 4; ++j)
                m[i][j] = rows[i][j];
        m[3][0] = m[3][1] = m[3][2] = 0;
        m[3][3] = 1;
    }
    // K4DMatrix::FromAffine rounded to float.
    void FromAffine(const K3DMatrix &a, const K3DVector &t);
    // The rotation and scale part and the translation, each divided by m33
    // (s = 1 / m33 and every product in single precision); the pads of
    // mDst keep their values.
    void ToAffine(K3DFloatMatrix &mDst, K3DFloatVector &vDst) const;
    // The same products in single precision, widened to double.
    void ToAffine(K3DMatrix &mDst, K3DVector &vDst) const;
    // The same for a double matrix, in double precision.
    static void ToAffine(const K4DMatrix &m, K3DMatrix &mDst, K3DVector &vDst);

    // The orthographic projection of the box [left, right] × [bottom, top]
    // × [zNear, zFar] onto −1..+1 on each axis (w = 1); flipY negates the
    // second row.  A screen transform, when given, is applied first (the
    // matrix times its rows (a, c, 0, tx), (b, d, 0, ty), (0, 0, 1, 0),
    // (0, 0, 0, 1)), and before it the shift by (dx, dy, 0).
    void Orthographic(double left, double right, double bottom, double top, double zNear, double zFar, bool flipY,
                      const K3DScreenTransform *pScreen, double dx, double dy);
    // The perspective projection of a view of size w × h whose centre
    // (x0, y0) shifted by (dx, dy) and taken from the origin (cx, cy) lies at
    // the focal distance f; row 3 is (0, 0, 1, 0).  Depth mode 1 maps zNear
    // and zFar to −1 and +1, mode 2 to 0 and 1; any other mode gives
    // m22 = 1, m23 = −f.  With a screen transform the half sizes swap roles
    // (a screen turned by a quarter), the centre goes through it and its
    // linear part multiplies the matrix on the right.
    void Perspective(int depthMode, const K3DScreenTransform *pScreen, double x0, double y0, double f, double w,
                     double h, double zNear, double zFar, double cx, double cy, double dx, double dy);

private:
    // this = a·b, element (i, j) = Σk a(i, k)·b(k, j); this must be neither
    // a nor b.
    void ProductOf(const K4DFloatMatrix &a, const K4DFloatMatrix &b)
    {
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j] +
                          a.m[i][3] * b.m[3][j];
    }
};

static_assert(sizeof(K3DFloatMatrix) == 48);
static_assert(offsetof(K3DFloatMatrix, m10) == 16 && offsetof(K3DFloatMatrix, m20) == 32);
static_assert(sizeof(K3DPackedFloatMatrix) == 36);
static_assert(sizeof(K4DFloatMatrix) == 64);
