// The quaternion operations shared by K3DQuaternion and K3DFloatQuaternion,
// each in the precision of its elements: used by the area's sources only.
#pragma once

#include "threed/math/k3d_precision.h"

#include <cmath>

// q = the quaternion of the rotation in m's nine elements, w ≥ 0: the
// squares of the four components from the diagonal (negative values taken
// as 0), their signs from the off-diagonal sums and differences, then
// normalised.
template <class Q, class M> void K3DQuaternionFromMatrix(Q &q, const M &m)
{
    typedef decltype(q.w) T;
    typedef K3DPrecision<T> P;
    T w2 = (m.m00 + m.m11 + m.m22 + T(1)) / T(4);
    T x2 = (m.m00 - m.m11 - m.m22 + T(1)) / T(4);
    T y2 = (m.m11 - m.m00 - m.m22 + T(1)) / T(4);
    T z2 = (m.m22 - m.m00 - m.m11 + T(1)) / T(4);
    T w = P::Round(P::Root(w2 < 0 ? T(0) : w2));
    T x = P::Round(P::Root(x2 < 0 ? T(0) : x2));
    T y = P::Round(P::Root(y2 < 0 ? T(0) : y2));
    T z = P::Round(P::Root(z2 < 0 ? T(0) : z2));
    if (w < 1e-10)
    {
        // A half turn: the axis's signs relative to its first non-zero
        // component.
        w = 0;
        if (x < 1e-10)
        {
            x = 0;
            if (m.m21 + m.m12 < 0)
                z = -z;
        }
        else
        {
            if (m.m01 + m.m10 < 0)
                y = -y;
            if (m.m02 + m.m20 < 0)
                z = -z;
        }
    }
    else if (w >= x && w >= y && w >= z)
    {
        if (m.m21 - m.m12 < 0)
            x = -x;
        if (m.m02 - m.m20 < 0)
            y = -y;
        if (m.m10 - m.m01 < 0)
            z = -z;
    }
    else
    {
        // w is not the largest component, and may be no more than the
        // rounding of a half turn's trace (about 1e-8 in double, 3e-4 in
        // float): the differences 4·w·x, 4·w·y, 4·w·z are then noise.  Only
        // the largest axis component takes its sign from its difference;
        // the other two follow it through the sums 4·x·y, 4·x·z, 4·y·z,
        // which stay exact.  Where w is not that small this gives the signs
        // of the rule above.
        if (x >= y && x >= z)
        {
            if (m.m21 - m.m12 < 0)
                x = -x;
            if ((m.m01 + m.m10 < 0) != (x < 0))
                y = -y;
            if ((m.m02 + m.m20 < 0) != (x < 0))
                z = -z;
        }
        else if (y >= z)
        {
            if (m.m02 - m.m20 < 0)
                y = -y;
            if ((m.m01 + m.m10 < 0) != (y < 0))
                x = -x;
            if ((m.m12 + m.m21 < 0) != (y < 0))
                z = -z;
        }
        else
        {
            if (m.m10 - m.m01 < 0)
                z = -z;
            if ((m.m02 + m.m20 < 0) != (z < 0))
                x = -x;
            if ((m.m12 + m.m21 < 0) != (z < 0))
                y = -y;
        }
    }
    q.w = w;
    q.x = x;
    q.y = y;
    q.z = z;
    K3DNormalizeQuaternion(q);
}

// The nine elements of m from q, not normalised.
template <class Q, class M> void K3DQuaternionToMatrix(const Q &q, M &m)
{
    typedef decltype(q.w) T;
    const T w = q.w, x = q.x, y = q.y, z = q.z;
    m.m00 = w * w + x * x - y * y - z * z;
    m.m01 = T(2) * (x * y - w * z);
    m.m02 = T(2) * (x * z + w * y);
    m.m10 = T(2) * (x * y + w * z);
    m.m11 = w * w - x * x + y * y - z * z;
    m.m12 = T(2) * (y * z - w * x);
    m.m20 = T(2) * (x * z - w * y);
    m.m21 = T(2) * (y * z + w * x);
    m.m22 = w * w - x * x - y * y + z * z;
}

// q = slerp(q0, q1, t) along the shorter arc: the first quaternion's weight
// changes sign when q0·q1 < 0.  When d² ≥ 0.9999999999 the result is q0
// exactly.  The weights are computed in double and rounded once.  q may be
// either operand.
template <class Q> void K3DQuaternionSlerp(Q &q, const Q &q0, const Q &q1, double t)
{
    typedef decltype(q.w) T;
    typedef K3DPrecision<T> P;
    const Q a = q0, b = q1;
    T d = a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z;
    if (d * d >= 0.9999999999)
    {
        q = a;
        return;
    }
    double k = 1;
    if (d < 0)
    {
        k = -1;
        d = -d;
    }
    const double theta = std::acos(static_cast<double>(d));
    const double sinTheta = std::sin(theta);
    const T u = P::Round(std::sin((1 - t) * theta) / sinTheta * k);
    const T v = P::Round(std::sin(t * theta) / sinTheta);
    q.w = a.w * u + b.w * v;
    q.x = a.x * u + b.x * v;
    q.y = a.y * u + b.y * v;
    q.z = a.z * u + b.z * v;
    K3DNormalizeQuaternion(q);
}
