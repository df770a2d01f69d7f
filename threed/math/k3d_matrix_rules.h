// The small operations that the three 3x3 matrix types share (K3DMatrix,
// K3DFloatMatrix, K3DPackedFloatMatrix): each names its nine elements m00 to
// m22, row-major, so one template serves all three in their own precision.
// K3DFloatMatrix's pad floats are never read or written here.
//
// Conventions: vectors are columns (M·v); A *= B sets A = A·B; a rotation
// multiplies on the right (M = M·R) and takes its angle as (sin, cos).
#pragma once

template <class M, class V> inline void K3DMatrixTransform(const M &m, V &vDst, const V &v)
{
    const auto x = v.x, y = v.y, z = v.z;
    vDst.x = m.m00 * x + m.m01 * y + m.m02 * z;
    vDst.y = m.m10 * x + m.m11 * y + m.m12 * z;
    vDst.z = m.m20 * x + m.m21 * y + m.m22 * z;
}

// r = a·b; r must be neither a nor b.
template <class M> inline void K3DMatrixProduct(M &r, const M &a, const M &b)
{
    r.m00 = a.m00 * b.m00 + a.m01 * b.m10 + a.m02 * b.m20;
    r.m01 = a.m00 * b.m01 + a.m01 * b.m11 + a.m02 * b.m21;
    r.m02 = a.m00 * b.m02 + a.m01 * b.m12 + a.m02 * b.m22;
    r.m10 = a.m10 * b.m00 + a.m11 * b.m10 + a.m12 * b.m20;
    r.m11 = a.m10 * b.m01 + a.m11 * b.m11 + a.m12 * b.m21;
    r.m12 = a.m10 * b.m02 + a.m11 * b.m12 + a.m12 * b.m22;
    r.m20 = a.m20 * b.m00 + a.m21 * b.m10 + a.m22 * b.m20;
    r.m21 = a.m20 * b.m01 + a.m21 * b.m11 + a.m22 * b.m21;
    r.m22 = a.m20 * b.m02 + a.m21 * b.m12 + a.m22 * b.m22;
}

// a = a·b; a and b may be one matrix.
template <class M> inline void K3DMatrixMultiply(M &a, const M &b)
{
    const auto b00 = b.m00, b01 = b.m01, b02 = b.m02, b10 = b.m10, b11 = b.m11, b12 = b.m12, b20 = b.m20,
               b21 = b.m21, b22 = b.m22;
    auto row = [&](auto &r0, auto &r1, auto &r2) {
        const auto a0 = r0, a1 = r1, a2 = r2;
        r0 = a0 * b00 + a1 * b10 + a2 * b20;
        r1 = a0 * b01 + a1 * b11 + a2 * b21;
        r2 = a0 * b02 + a1 * b12 + a2 * b22;
    };
    row(a.m00, a.m01, a.m02);
    row(a.m10, a.m11, a.m12);
    row(a.m20, a.m21, a.m22);
}

// Expansion by cofactors of the first row.
template <class M> inline auto K3DMatrixDeterminant(const M &m)
{
    return m.m00 * (m.m11 * m.m22 - m.m12 * m.m21) - m.m01 * (m.m10 * m.m22 - m.m12 * m.m20) +
           m.m02 * (m.m10 * m.m21 - m.m11 * m.m20);
}

// Column j scaled by component j: m = m·diag(x, y, z).
template <class M, class T> inline void K3DMatrixMagnify(M &m, T x, T y, T z)
{
    m.m00 *= x;
    m.m10 *= x;
    m.m20 *= x;
    m.m01 *= y;
    m.m11 *= y;
    m.m21 *= y;
    m.m02 *= z;
    m.m12 *= z;
    m.m22 *= z;
}

// Turns the column pair (a, b) of each row into (a·c − b·s, a·s + b·c).
template <class T> inline void K3DTurnPair(T &a, T &b, T s, T c)
{
    const T p = a, q = b;
    a = p * c - q * s;
    b = p * s + q * c;
}

// M = M·Rx, Rx = [[1, 0, 0], [0, c, s], [0, −s, c]]: column 1 becomes
// col1·c − col2·s, column 2 col1·s + col2·c.
template <class M, class T> inline void K3DMatrixRotateX(M &m, T s, T c)
{
    K3DTurnPair(m.m01, m.m02, s, c);
    K3DTurnPair(m.m11, m.m12, s, c);
    K3DTurnPair(m.m21, m.m22, s, c);
}

// M = M·Ry, Ry = [[c, 0, s], [0, 1, 0], [−s, 0, c]]: column 0 becomes
// col0·c − col2·s, column 2 col0·s + col2·c.
template <class M, class T> inline void K3DMatrixRotateY(M &m, T s, T c)
{
    K3DTurnPair(m.m00, m.m02, s, c);
    K3DTurnPair(m.m10, m.m12, s, c);
    K3DTurnPair(m.m20, m.m22, s, c);
}

// M = M·Rz, Rz = [[c, −s, 0], [s, c, 0], [0, 0, 1]]: column 0 becomes
// col0·c + col1·s, column 1 col1·c − col0·s.
template <class M, class T> inline void K3DMatrixRotateZ(M &m, T s, T c)
{
    K3DTurnPair(m.m01, m.m00, s, c);
    K3DTurnPair(m.m11, m.m10, s, c);
    K3DTurnPair(m.m21, m.m20, s, c);
}

// Element-wise a += b and a -= b over the nine elements; every element
// times s.
template <class M> inline void K3DMatrixAdd(M &a, const M &b)
{
    a.m00 += b.m00;
    a.m01 += b.m01;
    a.m02 += b.m02;
    a.m10 += b.m10;
    a.m11 += b.m11;
    a.m12 += b.m12;
    a.m20 += b.m20;
    a.m21 += b.m21;
    a.m22 += b.m22;
}
template <class M> inline void K3DMatrixSubtract(M &a, const M &b)
{
    a.m00 -= b.m00;
    a.m01 -= b.m01;
    a.m02 -= b.m02;
    a.m10 -= b.m10;
    a.m11 -= b.m11;
    a.m12 -= b.m12;
    a.m20 -= b.m20;
    a.m21 -= b.m21;
    a.m22 -= b.m22;
}
template <class M, class T> inline void K3DMatrixScale(M &a, T s)
{
    K3DMatrixMagnify(a, s, s, s);
}
