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
    // m may be this matrix. A zero determinant is not reported: finite elements then give all
    // zeros, so a caller that cares has to look for that.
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
    // Multiplies onto the present matrix and, up to rounding, undoes RotateForVector with the same
    // v.
    K3DMatrixRotateForDirection(*this, v);
}

void K3DFloatMatrix::RotateForVector(const K3DFloatVector &v)
{
    // The same operation that K3DPackedFloatMatrix calls RotateToDirection.
    K3DMatrixRotateToDirection(*this, v);
}

void K3DFloatMatrix::RotateOnVectorOf(const K3DFloatVector &v, float s, float c)
{
    // Replaces the matrix, unlike the two methods above, which multiply onto it. v need not be of
    // unit length; one no longer than 1e-10 leaves the axis at Z.
    K3DMatrixRotateOnVector(*this, v, s, c);
}

void K3DFloatMatrix::VectorRotationOf(const K3DFloatVector &vFrom, const K3DFloatVector &vTo)
{
    K3DMatrixVectorRotation(*this, vFrom, vTo);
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
    // Replaces the matrix, except that a v no longer than 1e-8 leaves the old elements standing,
    // so they should be set beforehand. With v along +Z and s = 2 the result is the diagonal 1, 1,
    // 2.
    K3DMatrixMagnifyOnVector(*this, v, s);
}

void K3DPackedFloatMatrix::VectorRotationOf(const K3DFloatVector &vFrom, const K3DFloatVector &vTo)
{
    K3DMatrixVectorRotation(*this, vFrom, vTo);
}

K3DFloatVector K3DPackedFloatMatrix::CameraAngleOf(const K3DFloatVector &vTarget, const K3DFloatVector &vView,
                                                   const K3DFloatVector &vTop)
{
    // Only the rotation is stored. The returned vector is vView after that rotation; subtracting
    // it from rotated points puts the view point at the origin.
    return K3DMatrixCameraAngle(*this, vTarget, vView, vTop);
}

K4DFloatMatrix::K4DFloatMatrix(double a00, double a01, double a02, double a03, double a10, double a11, double a12,
                               double a13, double a20, double a21, double a22, double a23, double a30, double a31,
                               double a32, double a33)
{
    // Arguments come row by row, so entry 6 (a12) lands in m[1][2]. Callers can form their terms
    // in double, and each is rounded to float once here.
    const double a[16] = {a00, a01, a02, a03, a10, a11, a12, a13, a20, a21, a22, a23, a30, a31, a32, a33};
    for (int i = 0; i < 16; ++i)
        m[i / 4][i % 4] = static_cast<float>(a[i]);
}

namespace {

// The 3x3 determinant of rows 1 to 3 and the columns a, b, c, by cofactors
// of its first row.
float Minor(const float (&m)[4][4], int a, int b, int c)
{
    // The columns are expected in ascending order; swapping two would flip the sign.
    return m[1][a] * (m[2][b] * m[3][c] - m[2][c] * m[3][b]) - m[1][b] * (m[2][a] * m[3][c] - m[2][c] * m[3][a]) +
           m[1][c] * (m[2][a] * m[3][b] - m[2][b] * m[3][a]);
}

} // namespace

float K4DFloatMatrix::Determinant() const
{
    // Expands along row 0, each element times the minor of the columns other than its own, with
    // alternating signs.
    return m[0][0] * Minor(m, 1, 2, 3) - m[0][1] * Minor(m, 0, 2, 3) + m[0][2] * Minor(m, 0, 1, 3) -
           m[0][3] * Minor(m, 0, 1, 2);
}

void K4DFloatMatrix::InverseOf(const K4DFloatMatrix &source)
{
    // A reference, not a copy: source may be this matrix, so the results are gathered in inv and
    // stored only when everything has been read.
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
    // Each minor of the upper rows meets the one of the lower rows over the two remaining columns:
    // s0 (columns 01) with c5 (23), s1 (02) with c4 (13), and so on.
    const float det = s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
    // A zero determinant, or one whose reciprocal exceeds the float range (such as 1e-40), gives
    // infinity; taking 0 instead turns the result into zeros.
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

void K4DFloatMatrix::FromAffine(const K3DMatrix &a, const K3DVector &t)
{
    // Composed in double first, then each element is rounded to float once.
    K4DMatrix d;
    d.FromAffine(a, t);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            m[i][j] = static_cast<float>(d.m[i][j]);
}

namespace {

// The rows of a screen transform's matrix; withTranslation false leaves the
// translation column 0 (the perspective uses only the linear part).
K4DFloatMatrix ScreenMatrix(const K3DScreenTransform &s, bool withTranslation)
{
    K4DFloatMatrix r;
    // x' = a·x + c·y + tx and y' = b·x + d·y + ty, so b and c sit across the diagonal from their
    // alphabetical order. Elements not set here rely on the default constructor for their zeros.
    r.m[0][0] = s.a;
    r.m[0][1] = s.c;
    r.m[1][0] = s.b;
    r.m[1][1] = s.d;
    r.m[2][2] = 1;
    r.m[3][3] = 1;
    if (withTranslation)
    {
        r.m[0][3] = s.tx;
        r.m[1][3] = s.ty;
    }
    return r;
}

} // namespace

void K4DFloatMatrix::Orthographic(double left, double right, double bottom, double top, double zNear, double zFar,
                                  bool flipY, const K3DScreenTransform *pScreen, double dx, double dy)
{
    // The ranges map onto -1 ... 1, and flipY negates the whole second row. With bottom 0 and top
    // 100, y = 0 goes to -1, or to 1 when flipped. Each pair of limits must differ, as their
    // difference is a divisor.
    const double sy = flipY ? -1.0 : 1.0;
    *this = K4DFloatMatrix(2 / (right - left), 0, 0, -(right + left) / (right - left), 0, sy * 2 / (top - bottom), 0,
                           -sy * (top + bottom) / (top - bottom), 0, 0, 2 / (zFar - zNear),
                           -(zFar + zNear) / (zFar - zNear), 0, 0, 0, 1);
    if (pScreen != nullptr)
        Multiply(ScreenMatrix(*pScreen, true));
    // Shifts points by (dx, dy) ahead of the whole matrix. It has to follow the screen product,
    // because it reads the finished columns 0 and 1.
    for (int i = 0; i < 4; ++i)
        m[i][3] = static_cast<float>(m[i][0] * dx + m[i][1] * dy + m[i][3]);
}

void K4DFloatMatrix::Perspective(int depthMode, const K3DScreenTransform *pScreen, double x0, double y0, double f,
                                 double w, double h, double zNear, double zFar, double cx, double cy, double dx,
                                 double dy)
{
    // The last row built below is (0, 0, 1, 0), so the divisor is the point's z. The centre (px,
    // py) therefore goes into the z column, where it survives that division as a constant offset.
    const double px = x0 + dx, py = y0 + dy;
    const double hw = w / 2, hh = h / 2;
    double m00, m02, m11, m12;
    if (pScreen == nullptr)
    {
        // The viewport starts at (cx, cy): a projected x of cx gives -1 and cx + w gives 1. The y
        // terms are negated, so cy gives 1.
        m00 = f / hw;
        m02 = (px - cx - hw) / hw;
        m11 = -f / hh;
        m12 = -(py - cy - hh) / hh;
    }
    else
    {
        // The centre passes through the full screen transform first. In this branch x is divided
        // by half of h and y by half of w, the other way round from the branch above.
        const K3DScreenTransform &s = *pScreen;
        m00 = f / hh;
        m02 = (s.a * px + s.c * py + s.tx - cx - hh) / hh;
        m11 = -f / hw;
        m12 = -(s.b * px + s.d * py + s.ty - cy - hw) / hw;
    }
    double m22, m23;
    if (depthMode == 1)
    {
        // Depth after the division runs from -1 at zNear to 1 at zFar: limits 1 and 3 give m22 = 2
        // and m23 = -3, so z = 1 yields -1 and z = 3 yields 1.
        m22 = (zFar + zNear) / (zFar - zNear);
        m23 = -2 * zFar * zNear / (zFar - zNear);
    }
    else if (depthMode == 2)
    {
        // Depth runs from 0 to 1: limits 1 and 3 give 1.5 and -1.5, so z = 1 yields 0 and z = 3
        // yields 1.
        m22 = zFar / (zFar - zNear);
        m23 = -zFar * zNear / (zFar - zNear);
    }
    else
    {
        // Depth is 1 - f / z, which is 0 at z = f and 0.5 at z = 2f; zNear and zFar are not used.
        m22 = 1;
        m23 = -f;
    }
    *this = K4DFloatMatrix(m00, 0, m02, 0, 0, m11, m12, 0, 0, 0, m22, m23, 0, 0, 1, 0);
    // tx and ty are already contained in m02 and m12, so only the linear part is multiplied in.
    if (pScreen != nullptr)
        Multiply(ScreenMatrix(*pScreen, false));
}

namespace {

// Rows 0 to 2 of a 4x4 matrix of T, each element times 1 / m33 formed in T;
// the nine elements into the matrix and the fourth column into the vector.
template <class T, class Rows, class M, class V> void ToAffineOf(const Rows &a, M &mDst, V &vDst)
{
    // m33 must not be 0. The first three elements of the last row are not looked at, so a
    // perspective part is dropped. With m33 = 2 a translation of 6 becomes 3.
    const T s = T(1) / a[3][3];
    const T r[3][4] = {{s * a[0][0], s * a[0][1], s * a[0][2], s * a[0][3]},
                       {s * a[1][0], s * a[1][1], s * a[1][2], s * a[1][3]},
                       {s * a[2][0], s * a[2][1], s * a[2][2], s * a[2][3]}};
    mDst.m00 = r[0][0];
    mDst.m01 = r[0][1];
    mDst.m02 = r[0][2];
    mDst.m10 = r[1][0];
    mDst.m11 = r[1][1];
    mDst.m12 = r[1][2];
    mDst.m20 = r[2][0];
    mDst.m21 = r[2][1];
    mDst.m22 = r[2][2];
    vDst.x = r[0][3];
    vDst.y = r[1][3];
    vDst.z = r[2][3];
}

} // namespace

void K4DFloatMatrix::ToAffine(K3DFloatMatrix &mDst, K3DFloatVector &vDst) const
{
    ToAffineOf<float>(m, mDst, vDst);
}

void K4DFloatMatrix::ToAffine(K3DMatrix &mDst, K3DVector &vDst) const
{
    // Scaled in float although the destination is double, so the values equal those of the
    // overload above.
    ToAffineOf<float>(m, mDst, vDst);
}

void K4DFloatMatrix::ToAffine(const K4DMatrix &a, K3DMatrix &mDst, K3DVector &vDst)
{
    // Scaled in double throughout, so nothing is rounded to float on the way.
    ToAffineOf<double>(a.m, mDst, vDst);
}
