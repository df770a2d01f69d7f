// K3DMatrix: its inverse, direction rotations, rotations about an axis and
// the camera rotation (k3d_direction_rules.h), and its construction from a
// quaternion.
#include "threed/math/k3d_matrix.h"

#include "threed/math/k3d_direction_rules.h"
#include "threed/math/k3d_quaternion.h"

// The member initialisers zero all nine elements before ToMatrix receives this matrix as its
// target.
K3DMatrix::K3DMatrix(const K3DQuaternion &q)
{
    q.ToMatrix(*this);
}

void K3DMatrix::InverseOf(const K3DMatrix &m)
{
    K3DMatrixInverse(*this, m);
}

// Works on a local matrix, so this one keeps its value.
K3DMatrix K3DMatrix::Inverse() const
{
    K3DMatrix r;
    r.InverseOf(*this);
    return r;
}

// Multiplies onto the present content, so the matrix needs a starting value such as the identity;
// from the all-zero default the product stays zero.
void K3DMatrix::RotateToDirection(const K3DVector &v)
{
    K3DMatrixRotateToDirection(*this, v);
}

void K3DMatrix::RotateForDirection(const K3DVector &v)
{
    K3DMatrixRotateForDirection(*this, v);
}

void K3DMatrix::RotateOnVectorOf(const K3DVector &v, double s, double c)
{
    K3DMatrixRotateOnVector(*this, v, s, c);
}

void K3DMatrix::MagnifyOnVectorOf(const K3DVector &v, double s)
{
    K3DMatrixMagnifyOnVector(*this, v, s);
}

void K3DMatrix::VectorRotationOf(const K3DVector &vFrom, const K3DVector &vTo)
{
    K3DMatrixVectorRotation(*this, vFrom, vTo);
}

// Does two things at once: it replaces this rotation and hands back the view point turned by it.
K3DVector K3DMatrix::CameraAngleOf(const K3DVector &vTarget, const K3DVector &vView, const K3DVector &vTop)
{
    return K3DMatrixCameraAngle(*this, vTarget, vView, vTop);
}
