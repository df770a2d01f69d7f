// The two precisions of the 3D math types, and the small steps they share.
//
// Double-precision types compute everything in double.  Single-precision
// types compute squares, products and sums in float, but square roots, the
// quotients that come from them and the reciprocals used for normalising and
// inverting in double, rounding each result once to float where it is
// stored.  With the engine's SSE maths both forms are reproducible bit for
// bit.
#pragma once

#include <cmath>
#include <limits>

template <class T> struct K3DPrecision;

template <> struct K3DPrecision<double>
{
    static double Root(double s) { return std::sqrt(s); }
    static double Round(double v) { return v; }
};

template <> struct K3DPrecision<float>
{
    static double Root(float s) { return std::sqrt(static_cast<double>(s)); }
    static float Round(double v) { return static_cast<float>(v); }
};

// Scales x, y, z of v to unit length (x·r, y·r, z·r with r the rounded
// reciprocal of the length); a zero (or NaN) length leaves v as it is.
// A non-zero vector whose sum of squares falls below the element type's
// normal range (its squares underflow, so the length would come out 0 and
// the vector be left as it is, or come out inexact) is first scaled by a
// power of two, which is exact, so that tiny vectors such as the normals of
// degenerate triangles still come out as unit vectors.
template <class V> inline void K3DNormalizeVector(V &v)
{
    typedef decltype(v.x) T;
    typedef K3DPrecision<T> P;
    T sum = v.x * v.x + v.y * v.y + v.z * v.z;
    if (!(sum >= std::numeric_limits<T>::min()))
    {
        // Zero, NaN or below the normal range.
        const T largest = std::fmax(std::fabs(v.x), std::fmax(std::fabs(v.y), std::fabs(v.z)));
        if (!(largest > 0) || std::isnan(sum))
            return;
        int exponent;
        std::frexp(largest, &exponent);
        v.x = std::ldexp(v.x, -exponent);
        v.y = std::ldexp(v.y, -exponent);
        v.z = std::ldexp(v.z, -exponent);
        sum = v.x * v.x + v.y * v.y + v.z * v.z;
    }
    const double length = P::Root(sum);
    const T r = P::Round(1.0 / length);
    v.x *= r;
    v.y *= r;
    v.z *= r;
}

// Scales a quaternion (w, x, y, z) to norm 1 when its norm (rounded to the
// element precision) is at least 1e-10; otherwise it is left unchanged.
template <class Q> inline void K3DNormalizeQuaternion(Q &q)
{
    typedef K3DPrecision<decltype(q.w)> P;
    const auto norm = P::Round(P::Root(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z));
    if (!(norm >= 1e-10))
        return;
    const auto r = P::Round(1.0 / norm);
    q.w *= r;
    q.x *= r;
    q.y *= r;
    q.z *= r;
}
