// The single-precision vectors: K3DFloatVector (x, y, z; the script
// structure Vector3D), K3DFloatVector4 (x, y, z, w, sixteen bytes, the
// operand of SSE paths and the element of vertex arrays; the script structure
// Vector3D4) and K2DFloatVector (x, y).
//
// Products and sums are float; square roots and the reciprocals used for
// normalising are taken in double and rounded once (k3d_precision.h).
// Conversions from the double types round each double once, in storage
// order.  No alignment is asked for: script structures lie over script
// memory of any alignment, and SSE users load unaligned.
#pragma once

#include "base/nsl_export.h"
#include "threed/math/k3d_precision.h"
#include "threed/math/k3d_vector.h"

struct NSL_EXPORT K3DFloatVector
{
    float x = 0, y = 0, z = 0;

    K3DFloatVector() = default;
    K3DFloatVector(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}

    K3DFloatVector &operator=(const K3DVector &v)
    {
        x = static_cast<float>(v.x);
        y = static_cast<float>(v.y);
        z = static_cast<float>(v.z);
        return *this;
    }
    // Widens the three floats.
    operator K3DVector() const { return K3DVector(x, y, z); }

    K3DFloatVector &operator+=(const K3DFloatVector &v)
    {
        x += v.x;
        y += v.y;
        z += v.z;
        return *this;
    }
    K3DFloatVector &operator-=(const K3DFloatVector &v)
    {
        x -= v.x;
        y -= v.y;
        z -= v.z;
        return *this;
    }
    K3DFloatVector operator-(const K3DFloatVector &v) const { return K3DFloatVector(x - v.x, y - v.y, z - v.z); }
    K3DFloatVector operator-() const { return K3DFloatVector(-x, -y, -z); }
    K3DFloatVector &operator*=(float s)
    {
        x *= s;
        y *= s;
        z *= s;
        return *this;
    }
    K3DFloatVector &operator/=(float s)
    {
        x /= s;
        y /= s;
        z /= s;
        return *this;
    }
    K3DFloatVector operator/(float s) const { return K3DFloatVector(x / s, y / s, z / s); }
    bool operator==(const K3DFloatVector &v) const { return x == v.x && y == v.y && z == v.z; }

    float InnerProduct(const K3DFloatVector &v) const { return x * v.x + y * v.y + z * v.z; }
    // this = this × v.
    void ExteriorProduct(const K3DFloatVector &v) { ExteriorProduct(*this, v); }
    // vDst = this × v.
    void ExteriorProduct(K3DFloatVector &vDst, const K3DFloatVector &v) const
    {
        const K3DFloatVector r(y * v.z - z * v.y, z * v.x - x * v.z, x * v.y - y * v.x);
        vDst = r;
    }
    // The square root (in double) of the float sum of squares.
    double Absolute() const { return K3DPrecision<float>::Root(x * x + y * y + z * z); }
    double Length() const { return Absolute(); }

    // vDst = this·factor, each float times the double, rounded once.
    void Scaled(K3DFloatVector &vDst, double factor) const
    {
        vDst.x = static_cast<float>(x * factor);
        vDst.y = static_cast<float>(y * factor);
        vDst.z = static_cast<float>(z * factor);
    }

    // Unit length when the length is above 0; a zero vector stays zero.
    void Normalize() { K3DNormalizeVector(*this); }
    K3DFloatVector GetNormalized() const
    {
        K3DFloatVector v = *this;
        v.Normalize();
        return v;
    }
};

struct K3DFloatQuaternion;

struct NSL_EXPORT K3DFloatVector4
{
    float x = 0, y = 0, z = 0, w = 0;

    K3DFloatVector4() = default;
    // Each real rounded once, in storage order.
    K3DFloatVector4(double x_, double y_, double z_, double w_)
        : x(static_cast<float>(x_)), y(static_cast<float>(y_)), z(static_cast<float>(z_)),
          w(static_cast<float>(w_))
    {
    }
    K3DFloatVector4(const K3DVector &v, double w_) : K3DFloatVector4(v.x, v.y, v.z, w_) {}
    // x, y, z rounded, w = 1.
    explicit K3DFloatVector4(const K3DVector &v) : K3DFloatVector4(v.x, v.y, v.z, 1.0) {}
    explicit K3DFloatVector4(const K3DVector4 &v) : K3DFloatVector4(v.x, v.y, v.z, v.w) {}
    // The same four floats, in storage order.
    explicit K3DFloatVector4(const K3DFloatQuaternion &q);
    // Widens the four floats.
    operator K3DVector4() const { return K3DVector4(x, y, z, w); }

    K3DFloatVector4 &operator+=(const K3DFloatVector4 &v)
    {
        x += v.x;
        y += v.y;
        z += v.z;
        w += v.w;
        return *this;
    }
    K3DFloatVector4 &operator-=(const K3DFloatVector4 &v)
    {
        x -= v.x;
        y -= v.y;
        z -= v.z;
        w -= v.w;
        return *this;
    }
    K3DFloatVector4 &operator*=(float s)
    {
        x *= s;
        y *= s;
        z *= s;
        w *= s;
        return *this;
    }
    K3DFloatVector4 &operator/=(float s)
    {
        x /= s;
        y /= s;
        z /= s;
        w /= s;
        return *this;
    }
    K3DFloatVector4 operator*(float s) const
    {
        K3DFloatVector4 v = *this;
        return v *= s;
    }
};

struct NSL_EXPORT K2DFloatVector
{
    float x = 0, y = 0;

    K2DFloatVector() = default;
    K2DFloatVector(float x_, float y_) : x(x_), y(y_) {}

    K2DFloatVector &operator-=(const K2DFloatVector &v)
    {
        x -= v.x;
        y -= v.y;
        return *this;
    }
    // True when either component differs; a NaN component always differs.
    bool operator!=(const K2DFloatVector &v) const { return !(x == v.x) || !(y == v.y); }
};

static_assert(sizeof(K3DFloatVector) == 12);
static_assert(sizeof(K3DFloatVector4) == 16);
static_assert(sizeof(K2DFloatVector) == 8);
