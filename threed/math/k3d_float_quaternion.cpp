// K3DFloatQuaternion: conversions with K3DFloatMatrix, interpolation, the
// inverse and the Rodrigues forms, in single precision.
#include "threed/math/k3d_float_quaternion.h"

#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_quaternion_rules.h"

#include <cmath>

// Carries out the quaternion operations kept out of line. Matrix conversion and Slerp pass
// straight to the shared rule functions, while Lerp, Inverse and the Rodrigues pair do their
// arithmetic here. The vector constructor copies by storage position, so the scalar w lands in x.
K3DFloatVector4::K3DFloatVector4(const K3DFloatQuaternion &q) : x(q.w), y(q.x), z(q.y), w(q.z) {}

void K3DFloatQuaternion::FromMatrix(const K3DFloatMatrix &m)
{
    K3DQuaternionFromMatrix(*this, m);
}

void K3DFloatQuaternion::ToMatrix(K3DFloatMatrix &mDst) const
{
    K3DQuaternionToMatrix(*this, mDst);
}

void K3DFloatQuaternion::Slerp(const K3DFloatQuaternion &q0, const K3DFloatQuaternion &q1, double t)
{
    K3DQuaternionSlerp(*this, q0, q1, t);
}

void K3DFloatQuaternion::Lerp(const K3DFloatQuaternion &q0, const K3DFloatQuaternion &q1, float t)
{
    // q and -q are the same rotation, so flipping q0 keeps the blend off the long way round.
    const float k = q0.InnerProduct(q1) < 0 ? -1.0f : 1.0f;
    const float a = (1 - t) * k;
    // Formed whole before the store, so q0 or q1 may be this quaternion.
    const K3DFloatQuaternion r(a * q0.w + t * q1.w, a * q0.x + t * q1.x, a * q0.y + t * q1.y, a * q0.z + t * q1.z);
    *this = r;
    Normalize();
}

void K3DFloatQuaternion::Inverse(K3DFloatQuaternion &qDst) const
{
    typedef K3DPrecision<float> P;
    const float norm = P::Round(Norm());
    if (norm < 1e-10)
    {
        qDst = K3DFloatQuaternion();
        return;
    }
    // Dividing by the norm, not its square, gives unit length: (0, 2, 0, 0) becomes (0, -1, 0, 0).
    const float r = P::Round(1.0 / norm);
    qDst = K3DFloatQuaternion(w * r, -x * r, -y * r, -z * r);
}

void K3DFloatQuaternion::SetRodriguesRotation(const K3DFloatVector &v, double angle)
{
    typedef K3DPrecision<float> P;
    const double h = angle * 0.5;
    const K3DFloatVector axis = v.GetNormalized();
    const float s = P::Round(std::sin(h));
    w = P::Round(std::cos(h));
    x = axis.x * s;
    y = axis.y * s;
    z = axis.z * s;
}

float K3DFloatQuaternion::GetRodriguesRotation(K3DFloatVector &vAxis) const
{
    typedef K3DPrecision<float> P;
    // Rooted only when positive: a scalar part beyond -1 (a quaternion that
    // is not of unit length) would otherwise give a NaN axis.
    const float s2 = 1 - w * w;
    const float s = s2 > 0 ? P::Round(P::Root(s2)) : 0.0f;
    if (s < 1e-8)
    {
        vAxis = K3DFloatVector(1, 0, 0);
        return 0;
    }
    vAxis = K3DFloatVector(x / s, y / s, z / s);
    // s is never negative here, so the angle runs from 0 to 2π: w = -0.5 gives s ≈ 0.866 and 240
    // degrees.
    return P::Round(2 * std::atan2(static_cast<double>(s), static_cast<double>(w)));
}
