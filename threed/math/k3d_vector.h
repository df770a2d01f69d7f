// The double-precision vectors of the 3D code: K2DVector (x, y), K3DVector
// (x, y, z), K3DVector4 (x, y, z and a w that is not always used) and
// K4DVector (x, y, z, w; kept apart from K3DVector4 in the engine's
// interfaces although the layout is the same).
//
// Plain records copied by value; the default value is all zeros.  Vectors
// are columns: a matrix M transforms v as M·v.
#pragma once

#include "base/nsl_export.h"
#include "threed/math/k3d_precision.h"

struct NSL_EXPORT K2DVector
{
    double x = 0, y = 0;

    K2DVector() = default;
    K2DVector(double x_, double y_) : x(x_), y(y_) {}

    // The forms that write their result into an output vector return it.
    K2DVector &Add(K2DVector &vOut, const K2DVector &v) const
    {
        vOut = K2DVector(x + v.x, y + v.y);
        return vOut;
    }
    K2DVector &Subtract(K2DVector &vOut, const K2DVector &v) const
    {
        vOut = K2DVector(x - v.x, y - v.y);
        return vOut;
    }
    K2DVector &Multiply(double s, K2DVector &vOut) const
    {
        vOut = K2DVector(x * s, y * s);
        return vOut;
    }
    K2DVector &operator+=(const K2DVector &v)
    {
        x += v.x;
        y += v.y;
        return *this;
    }
    K2DVector &operator-=(const K2DVector &v)
    {
        x -= v.x;
        y -= v.y;
        return *this;
    }
    // The y products are added first; callers that compare results bit for
    // bit rely on that order.
    double Dot(const K2DVector &v) const { return y * v.y + x * v.x; }
    // A NaN component counts as different.
    bool operator!=(const K2DVector &v) const { return !(x == v.x && y == v.y); }
};

struct NSL_EXPORT K3DVector
{
    double x = 0, y = 0, z = 0;

    K3DVector() = default;
    K3DVector(double x_, double y_, double z_) : x(x_), y(y_), z(z_) {}

    K3DVector &Add(K3DVector &vOut, const K3DVector &v) const
    {
        vOut = K3DVector(x + v.x, y + v.y, z + v.z);
        return vOut;
    }
    K3DVector &Subtract(K3DVector &vOut, const K3DVector &v) const
    {
        vOut = K3DVector(x - v.x, y - v.y, z - v.z);
        return vOut;
    }
    K3DVector &Multiply(double s, K3DVector &vOut) const
    {
        vOut = K3DVector(x * s, y * s, z * s);
        return vOut;
    }
    K3DVector &operator+=(const K3DVector &v)
    {
        x += v.x;
        y += v.y;
        z += v.z;
        return *this;
    }
    K3DVector &operator-=(const K3DVector &v)
    {
        x -= v.x;
        y -= v.y;
        z -= v.z;
        return *this;
    }
    // A NaN component counts as different.
    bool operator!=(const K3DVector &v) const { return !(x == v.x && y == v.y && z == v.z); }

    K3DVector &operator*=(double s)
    {
        x *= s;
        y *= s;
        z *= s;
        return *this;
    }

    double InnerProduct(const K3DVector &v) const { return x * v.x + y * v.y + z * v.z; }
    // vDst = this × v.
    void ExteriorProduct(K3DVector &vDst, const K3DVector &v) const
    {
        const K3DVector r(y * v.z - z * v.y, z * v.x - x * v.z, x * v.y - y * v.x);
        vDst = r;
    }
    double Absolute() const { return K3DPrecision<double>::Root(x * x + y * y + z * z); }
    double Length() const { return Absolute(); }

    // Unit length when the length is above 0; a zero vector stays zero.
    void Normalize() { K3DNormalizeVector(*this); }
    K3DVector GetNormalized() const
    {
        K3DVector v = *this;
        v.Normalize();
        return v;
    }
};

struct K3DFloatVector;

struct NSL_EXPORT K3DVector4
{
    double x = 0, y = 0, z = 0, w = 0;

    K3DVector4() = default;
    K3DVector4(double x_, double y_, double z_, double w_) : x(x_), y(y_), z(z_), w(w_) {}
    // x, y, z widened exactly, w = 1 (k3d_math_convert.cpp).
    explicit K3DVector4(const K3DFloatVector &v);
};

struct NSL_EXPORT K4DVector
{
    double x = 0, y = 0, z = 0, w = 0;

    K4DVector() = default;
    K4DVector(double x_, double y_, double z_, double w_) : x(x_), y(y_), z(z_), w(w_) {}
};

static_assert(sizeof(K2DVector) == 16);
static_assert(sizeof(K3DVector) == 24);
static_assert(sizeof(K3DVector4) == 32);
static_assert(sizeof(K4DVector) == 32);
