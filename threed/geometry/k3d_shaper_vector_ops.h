// The few float 3-vector steps the mesh shaper's builders share: sums,
// scaled sums, cross and dot products, normalising (a zero vector left as it
// is) and the columns of a direction frame.  Used by the shaper's sources
// only.
#pragma once

#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_float_vector.h"

#include <cmath>

namespace KovaraGL {
namespace ShaperVector {

inline K3DFloatVector Add(const K3DFloatVector &a, const K3DFloatVector &b)
{
    return K3DFloatVector(a.x + b.x, a.y + b.y, a.z + b.z);
}

inline K3DFloatVector Scale(const K3DFloatVector &a, float s)
{
    return K3DFloatVector(a.x * s, a.y * s, a.z * s);
}

// a + b × s.
inline K3DFloatVector AddScaled(const K3DFloatVector &a, const K3DFloatVector &b, float s)
{
    return K3DFloatVector(a.x + b.x * s, a.y + b.y * s, a.z + b.z * s);
}

inline K3DFloatVector Cross(const K3DFloatVector &a, const K3DFloatVector &b)
{
    return K3DFloatVector(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

inline float Dot(const K3DFloatVector &a, const K3DFloatVector &b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

inline K3DFloatVector Normalized(K3DFloatVector v)
{
    v.Normalize();
    return v;
}

inline K3DFloatVector Xyz(const K3DFloatVector4 &v)
{
    return K3DFloatVector(v.x, v.y, v.z);
}

inline K3DFloatVector4 Point(const K3DFloatVector &v, float w)
{
    K3DFloatVector4 r;
    r.x = v.x, r.y = v.y, r.z = v.z, r.w = w;
    return r;
}

// The identity turned toward a: its columns form a right-handed frame whose
// third column points along a.
inline K3DFloatMatrix DirectionFrame(const K3DFloatVector &a)
{
    K3DFloatMatrix m(1.0, 1.0, 1.0);
    m.RotateForDirection(a);
    return m;
}

inline K3DFloatVector Column(const K3DFloatMatrix &m, int k)
{
    return k == 0   ? K3DFloatVector(m.m00, m.m10, m.m20)
           : k == 1 ? K3DFloatVector(m.m01, m.m11, m.m21)
                    : K3DFloatVector(m.m02, m.m12, m.m22);
}

// The rotation by the angle (taken in double) about the axis.
inline K3DFloatMatrix Rotation(const K3DFloatVector &axis, double angle)
{
    K3DFloatMatrix m;
    m.RotateOnVectorOf(axis, (float)std::sin(angle), (float)std::cos(angle));
    return m;
}

inline K3DFloatVector Apply(const K3DFloatMatrix &m, const K3DFloatVector &v)
{
    K3DFloatVector r;
    m.TransformVector(r, v);
    return r;
}

} // namespace ShaperVector
} // namespace KovaraGL
