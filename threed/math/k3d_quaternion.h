// K3DQuaternion: a double-precision rotation quaternion stored scalar first,
// (w, x, y, z) standing for w + x·i + y·j + z·k.  The default value is all
// zeros.
#pragma once

#include "base/nsl_export.h"
#include "threed/math/k3d_precision.h"

struct K3DMatrix;

struct NSL_EXPORT K3DQuaternion
{
    double w = 0, x = 0, y = 0, z = 0;

    K3DQuaternion() = default;
    K3DQuaternion(double w_, double x_, double y_, double z_) : w(w_), x(x_), y(y_), z(z_) {}
    // Zero, then FromMatrix(m).
    explicit K3DQuaternion(const K3DMatrix &m);

    K3DQuaternion &operator+=(const K3DQuaternion &q)
    {
        w += q.w;
        x += q.x;
        y += q.y;
        z += q.z;
        return *this;
    }
    K3DQuaternion operator+(const K3DQuaternion &q) const
    {
        K3DQuaternion r = *this;
        return r += q;
    }
    K3DQuaternion operator-(const K3DQuaternion &q) const
    {
        return K3DQuaternion(w - q.w, x - q.x, y - q.y, z - q.z);
    }
    K3DQuaternion operator*(double s) const { return K3DQuaternion(w * s, x * s, y * s, z * s); }
    // Hamilton product with this on the left.
    K3DQuaternion &operator*=(const K3DQuaternion &q)
    {
        const K3DQuaternion r(w * q.w - x * q.x - y * q.y - z * q.z, w * q.x + x * q.w + y * q.z - z * q.y,
                              w * q.y - x * q.z + y * q.w + z * q.x, w * q.z + x * q.y - y * q.x + z * q.w);
        *this = r;
        return *this;
    }
    // result = this·q (the Hamilton product); q or result may be this
    // quaternion itself.  Answers result.
    K3DQuaternion &Multiply(const K3DQuaternion &q, K3DQuaternion &result) const
    {
        K3DQuaternion r = *this;
        r *= q;
        result = r;
        return result;
    }

    double Norm() const { return K3DPrecision<double>::Root(w * w + x * x + y * y + z * z); }
    // Norm 1 when the norm is at least 1e-10; otherwise unchanged.
    void Normalize() { K3DNormalizeQuaternion(*this); }

    // The quaternion of the rotation matrix m (see the source for the sign
    // rules), normalised.
    void FromMatrix(const K3DMatrix &m);
    // The rotation matrix of this quaternion, without normalising (a norm of
    // n gives n² times the rotation).
    void ToMatrix(K3DMatrix &mDst) const;
    // Spherical interpolation from q0 (t = 0) to q1 (t = 1) along the
    // shorter arc; nearly parallel or opposite quaternions give q0 itself.
    void Slerp(const K3DQuaternion &q0, const K3DQuaternion &q1, double t);
};

static_assert(sizeof(K3DQuaternion) == 32);
