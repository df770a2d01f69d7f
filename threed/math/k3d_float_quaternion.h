// K3DFloatQuaternion: a single-precision quaternion (w, x, y, z), the layout
// of K3DFloatVector4 and the storage of the script structure Quaternion.  It
// converts to and from K3DFloatVector4 only explicitly.
//
// Products and sums are float; square roots, sines, cosines, arc functions
// and the reciprocals of normalising and inverting are taken in double and
// rounded once to float.
#pragma once

#include "base/nsl_export.h"
#include "threed/math/k3d_float_vector.h"
#include "threed/math/k3d_precision.h"
#include "threed/math/k3d_quaternion.h"

#include <cstdint>

struct K3DFloatMatrix;

struct NSL_EXPORT K3DFloatQuaternion
{
    float w = 0, x = 0, y = 0, z = 0;

    K3DFloatQuaternion() = default;
    K3DFloatQuaternion(float w_, float x_, float y_, float z_) : w(w_), x(x_), y(y_), z(z_) {}
    // The four doubles rounded once, in storage order.
    explicit K3DFloatQuaternion(const K3DQuaternion &q)
        : w(static_cast<float>(q.w)), x(static_cast<float>(q.x)), y(static_cast<float>(q.y)),
          z(static_cast<float>(q.z))
    {
    }
    // The same four floats, in storage order.
    explicit K3DFloatQuaternion(const K3DFloatVector4 &v) : w(v.x), x(v.y), y(v.z), z(v.w) {}
    // Widens the four floats.
    operator K3DQuaternion() const { return K3DQuaternion(w, x, y, z); }

    K3DFloatQuaternion &operator+=(const K3DFloatQuaternion &q)
    {
        w += q.w;
        x += q.x;
        y += q.y;
        z += q.z;
        return *this;
    }
    K3DFloatQuaternion &operator-=(const K3DFloatQuaternion &q)
    {
        w -= q.w;
        x -= q.x;
        y -= q.y;
        z -= q.z;
        return *this;
    }
    K3DFloatQuaternion &operator*=(float s)
    {
        w *= s;
        x *= s;
        y *= s;
        z *= s;
        return *this;
    }
    K3DFloatQuaternion &operator/=(float s)
    {
        w /= s;
        x /= s;
        y /= s;
        z /= s;
        return *this;
    }
    K3DFloatQuaternion operator*(float s) const
    {
        K3DFloatQuaternion q = *this;
        return q *= s;
    }
    bool operator==(const K3DFloatQuaternion &q) const { return w == q.w && x == q.x && y == q.y && z == q.z; }

    float InnerProduct(const K3DFloatQuaternion &q) const { return w * q.w + x * q.x + y * q.y + z * q.z; }
    // qDst = this · q (Hamilton product, this on the left); qDst may be
    // either operand.
    void Product(K3DFloatQuaternion &qDst, const K3DFloatQuaternion &q) const
    {
        const K3DFloatQuaternion r(w * q.w - x * q.x - y * q.y - z * q.z, w * q.x + x * q.w + y * q.z - z * q.y,
                                   w * q.y - x * q.z + y * q.w + z * q.x, w * q.z + x * q.y - y * q.x + z * q.w);
        qDst = r;
    }
    K3DFloatQuaternion &operator*=(const K3DFloatQuaternion &q)
    {
        Product(*this, q);
        return *this;
    }

    // The square root (in double) of the float sum of squares.
    double Norm() const { return K3DPrecision<float>::Root(w * w + x * x + y * y + z * z); }
    // Norm 1 when the norm, rounded to float, is at least 1e-10; otherwise
    // unchanged.
    void Normalize() { K3DNormalizeQuaternion(*this); }

    // The quaternion of the rotation in the nine elements of m (pads not
    // read), normalised.
    void FromMatrix(const K3DFloatMatrix &m);
    // Writes the nine elements of mDst (its pads keep their values), without
    // normalising.
    void ToMatrix(K3DFloatMatrix &mDst) const;
    // Spherical interpolation along the shorter arc (see K3DQuaternion).
    void Slerp(const K3DFloatQuaternion &q0, const K3DFloatQuaternion &q1, double t);
    // (1 - t)·k·q0 + t·q1, k = -1 when q0·q1 < 0 (the shorter way), then
    // normalised.
    void Lerp(const K3DFloatQuaternion &q0, const K3DFloatQuaternion &q1, float t);
    // qDst = the conjugate divided by the norm (the inverse rotation of a
    // unit quaternion).  A quaternion of norm below 1e-10 gives the zero
    // quaternion, as a singular matrix gives the zero matrix.
    void Inverse(K3DFloatQuaternion &qDst) const;
    // The rotation by angle (radians) about v: w = cos(angle/2), (x, y, z)
    // = the unit axis times sin(angle/2); a zero v stays zero.
    void SetRodriguesRotation(const K3DFloatVector &v, double angle);
    // The angle (radians) of this unit quaternion; writes the unit axis, or
    // (1, 0, 0) with angle 0 when the rotation is (nearly) none.
    float GetRodriguesRotation(K3DFloatVector &vAxis) const;
};

static_assert(sizeof(K3DFloatQuaternion) == 16);

// A single-precision transform record: the rotation quaternion stored x, y,
// z, w, then ten words whose meaning is their users'.
struct K3DQuaternionBlock
{
    float x, y, z, w;
    uint32_t nWords[10];
};

// Sets the rotation to (0, 0, 0, 1) and the ten words to 0; answers pBlock.
inline K3DQuaternionBlock *ResetQuaternionBlock(K3DQuaternionBlock *pBlock)
{
    pBlock->x = pBlock->y = pBlock->z = 0;
    pBlock->w = 1;
    for (uint32_t &n : pBlock->nWords)
        n = 0;
    return pBlock;
}

static_assert(sizeof(K3DQuaternionBlock) == 56);
