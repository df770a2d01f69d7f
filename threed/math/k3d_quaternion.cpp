// K3DQuaternion: conversions with K3DMatrix and spherical interpolation
// (k3d_quaternion_rules.h).
#include "threed/math/k3d_quaternion.h"

#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_quaternion_rules.h"

K3DQuaternion::K3DQuaternion(const K3DMatrix &m)
{
    FromMatrix(m);
}

void K3DQuaternion::FromMatrix(const K3DMatrix &m)
{
    K3DQuaternionFromMatrix(*this, m);
}

void K3DQuaternion::ToMatrix(K3DMatrix &mDst) const
{
    K3DQuaternionToMatrix(*this, mDst);
}

// Both operands are copied before anything is written, so q0 or q1 may be this quaternion. t is
// not clamped: values outside 0 to 1 continue past the end points.
void K3DQuaternion::Slerp(const K3DQuaternion &q0, const K3DQuaternion &q1, double t)
{
    K3DQuaternionSlerp(*this, q0, q1, t);
}
