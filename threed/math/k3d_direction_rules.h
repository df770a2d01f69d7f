// The larger 3x3 operations shared by K3DMatrix, K3DPackedFloatMatrix and
// K3DFloatMatrix (inverse, direction rotations, rotations about an axis,
// camera), each in the precision of its matrix: used by the area's sources
// only, which export them as members.
#pragma once

#include "threed/math/k3d_matrix_rules.h"
#include "threed/math/k3d_precision.h"

#include <cmath>

// Sets the nine elements to the identity (pads untouched).
template <class M> inline void K3DMatrixSetIdentity(M &m)
{
    m.m00 = 1;
    m.m01 = 0;
    m.m02 = 0;
    m.m10 = 0;
    m.m11 = 1;
    m.m12 = 0;
    m.m20 = 0;
    m.m21 = 0;
    m.m22 = 1;
}

// d = the adjugate of m times r = 1/det(m).  When r is infinite (det zero or
// too small for the element precision) r is taken as 0, so a singular m
// gives the zero matrix.  m is read whole before d is written, so d may be m.
template <class M> void K3DMatrixInverse(M &d, const M &m)
{
    typedef decltype(m.m00) T;
    const T a00 = m.m00, a01 = m.m01, a02 = m.m02, a10 = m.m10, a11 = m.m11, a12 = m.m12, a20 = m.m20,
            a21 = m.m21, a22 = m.m22;
    const T c00 = a11 * a22 - a21 * a12;
    const T det = (a12 * a20 - a10 * a22) * a01 + c00 * a00 + (a21 * a10 - a11 * a20) * a02;
    T r = K3DPrecision<T>::Round(1.0 / det);
    if (std::isinf(r))
        r = 0;
    d.m00 = c00 * r;
    d.m01 = (a21 * a02 - a22 * a01) * r;
    d.m02 = (a01 * a12 - a11 * a02) * r;
    d.m10 = (a12 * a20 - a22 * a10) * r;
    d.m11 = (a22 * a00 - a02 * a20) * r;
    d.m12 = (a02 * a10 - a12 * a00) * r;
    d.m20 = (a21 * a10 - a11 * a20) * r;
    d.m21 = (a01 * a20 - a21 * a00) * r;
    d.m22 = (a11 * a00 - a01 * a10) * r;
}

// m = m·A(v), A(v) turning v onto +Z: an X turn by (−y/g, h/g), then a Y
// turn by (−x/h, z/h), with h = √(x² + z²) and g = |v|; a step whose length
// is not above 1e-10 is skipped.
template <class M, class V> void K3DMatrixRotateToDirection(M &m, const V &v)
{
    typedef K3DPrecision<decltype(v.x)> P;
    const double h = P::Root(v.x * v.x + v.z * v.z);
    const double g = P::Root(v.x * v.x + v.y * v.y + v.z * v.z);
    if (g > 1e-10)
        K3DMatrixRotateX(m, P::Round(-v.y / g), P::Round(h / g));
    if (h > 1e-10)
        K3DMatrixRotateY(m, P::Round(-v.x / h), P::Round(v.z / h));
}

// m = m·A(v)⁻¹, turning +Z toward v: the two turns undone in reverse order.
template <class M, class V> void K3DMatrixRotateForDirection(M &m, const V &v)
{
    typedef K3DPrecision<decltype(v.x)> P;
    const double h = P::Root(v.x * v.x + v.z * v.z);
    const double g = P::Root(v.x * v.x + v.y * v.y + v.z * v.z);
    if (h > 1e-10)
        K3DMatrixRotateY(m, P::Round(v.x / h), P::Round(v.z / h));
    if (g > 1e-10)
        K3DMatrixRotateX(m, P::Round(v.y / g), P::Round(h / g));
}

// The identity turned onto +Z along v (A(v)).
template <class M, class V> M K3DMatrixToDirection(const V &v)
{
    M a;
    K3DMatrixSetIdentity(a);
    K3DMatrixRotateToDirection(a, v);
    return a;
}

// m = the rotation by (s, c) about the axis v.
template <class M, class V, class T> void K3DMatrixRotateOnVector(M &m, const V &v, T s, T c)
{
    const M a = K3DMatrixToDirection<M>(v);
    K3DMatrixInverse(m, a);
    K3DMatrixRotateZ(m, s, c);
    K3DMatrixMultiply(m, a);
}

// m = the scaling by s along v; a v not longer than 1e-8 leaves m alone.
template <class M, class V, class T> void K3DMatrixMagnifyOnVector(M &m, const V &v, T s)
{
    typedef K3DPrecision<decltype(v.x)> P;
    if (!(P::Root(v.x * v.x + v.y * v.y + v.z * v.z) > 1e-8))
        return;
    const M a = K3DMatrixToDirection<M>(v);
    K3DMatrixInverse(m, a);
    K3DMatrixMagnify(m, T(1), T(1), s);
    K3DMatrixMultiply(m, a);
}

// m = the rotation turning the direction of from onto that of to.
template <class M, class V> void K3DMatrixVectorRotation(M &m, const V &from, const V &to)
{
    typedef decltype(from.x) T;
    typedef K3DPrecision<T> P;
    V n(from.y * to.z - from.z * to.y, from.z * to.x - from.x * to.z, from.x * to.y - from.y * to.x);
    if (P::Root(n.x * n.x + n.y * n.y + n.z * n.z) > 1e-8)
    {
        V f = from, t = to;
        K3DNormalizeVector(n);
        K3DNormalizeVector(f);
        K3DNormalizeVector(t);
        const M a = K3DMatrixToDirection<M>(n);
        K3DMatrixInverse(m, a);
        // Both directions now lie in the XY plane: turn about Z from one to
        // the other.
        V p, q;
        K3DMatrixTransform(a, p, f);
        K3DMatrixTransform(a, q, t);
        T c = p.x * q.x + p.y * q.y;
        T s = p.x * q.y - p.y * q.x;
        // Directions parallel within rounding have a cross product of
        // rounding noise: its axis is no normal of theirs, they leave the XY
        // plane and (c, s) shrinks below a turn.  It is brought back to one,
        // so that the result stays a rotation (a tiny one).
        const T r2 = c * c + s * s;
        if (!(std::fabs(r2 - T(1)) <= T(1e-6)))
        {
            const T r = P::Round(P::Root(r2));
            if (r > T(0))
                c /= r, s /= r;
            else
                c = T(1), s = T(0);
        }
        K3DMatrixRotateZ(m, s, c);
        K3DMatrixMultiply(m, a);
    }
    else if (from.x * to.x + from.y * to.y + from.z * to.z < 0)
    {
        // Opposite directions: a half turn about an axis perpendicular to
        // from.
        const M a = K3DMatrixToDirection<M>(from);
        K3DMatrixInverse(m, a);
        K3DMatrixMagnify(m, T(-1), T(1), T(-1));
        K3DMatrixMultiply(m, a);
    }
    else
    {
        K3DMatrixSetIdentity(m);
    }
}

// m = the camera rotation looking from view toward target, rolled so that
// top maps onto −Y (the roll is multiplied on the left); returns m·view.
template <class M, class V> V K3DMatrixCameraAngle(M &m, const V &target, const V &view, const V &top)
{
    typedef decltype(view.x) T;
    typedef K3DPrecision<T> P;
    K3DMatrixSetIdentity(m);
    K3DMatrixRotateToDirection(m, V(target.x - view.x, target.y - view.y, target.z - view.z));
    const T tx = m.m00 * top.x + m.m01 * top.y + m.m02 * top.z;
    const T ty = m.m10 * top.x + m.m11 * top.y + m.m12 * top.z;
    const double r = P::Root(tx * tx + ty * ty);
    if (r > 1e-8)
    {
        // Q = [[−ty/r, tx/r, 0], [−tx/r, −ty/r, 0], [0, 0, 1]]; m = Q·m.
        const T a = P::Round(-ty / r), b = P::Round(tx / r);
        auto roll = [&](T &r0, T &r1) {
            const T u = r0, w = r1;
            r0 = a * u + b * w;
            r1 = -b * u + a * w;
        };
        roll(m.m00, m.m10);
        roll(m.m01, m.m11);
        roll(m.m02, m.m12);
    }
    V result;
    K3DMatrixTransform(m, result, view);
    return result;
}
