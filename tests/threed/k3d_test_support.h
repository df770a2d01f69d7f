// Shared helpers of the 3D math tests: element access for every 3x3 type,
// builders, distances and seeded random inputs.
#pragma once

#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_float_quaternion.h"
#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_quaternion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

// The nine elements of any 3x3 type, row-major, as doubles.
template <class M> std::array<double, 9> Elements(const M &m)
{
    return {m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22};
}

template <class M> void SetElements(M &m, const std::array<double, 9> &e)
{
    typedef decltype(m.m00) T;
    m.m00 = T(e[0]);
    m.m01 = T(e[1]);
    m.m02 = T(e[2]);
    m.m10 = T(e[3]);
    m.m11 = T(e[4]);
    m.m12 = T(e[5]);
    m.m20 = T(e[6]);
    m.m21 = T(e[7]);
    m.m22 = T(e[8]);
}

template <class M> M MatrixOf(const std::array<double, 9> &e)
{
    M m;
    SetElements(m, e);
    return m;
}

inline std::array<double, 9> IdentityElements()
{
    return {1, 0, 0, 0, 1, 0, 0, 0, 1};
}

template <class M> M Identity()
{
    return MatrixOf<M>(IdentityElements());
}

// The largest element difference of two 3x3 matrices of any types.
template <class A, class B> double Distance(const A &a, const B &b)
{
    const auto x = Elements(a), y = Elements(b);
    double d = 0;
    for (int i = 0; i < 9; ++i)
        d = std::max(d, std::fabs(x[i] - y[i]));
    return d;
}

template <class V> double VectorDistance(const V &a, double x, double y, double z)
{
    return std::max({std::fabs(a.x - x), std::fabs(a.y - y), std::fabs(a.z - z)});
}

inline uint32_t Bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

class Random
{
public:
    explicit Random(uint32_t seed) : m_engine(seed) {}

    double Uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(m_engine); }
    K3DVector Vector(double lo, double hi) { return K3DVector(Uniform(lo, hi), Uniform(lo, hi), Uniform(lo, hi)); }
    K3DFloatVector FloatVector(double lo, double hi)
    {
        K3DFloatVector v;
        v = Vector(lo, hi);
        return v;
    }
    // A vector whose length lies well above the direction thresholds.
    K3DVector Direction()
    {
        for (;;)
        {
            const K3DVector v = Vector(-4, 4);
            if (v.Absolute() > 0.1)
                return v;
        }
    }
    K3DQuaternion UnitQuaternion()
    {
        K3DQuaternion q;
        do
            q = K3DQuaternion(Uniform(-1, 1), Uniform(-1, 1), Uniform(-1, 1), Uniform(-1, 1));
        while (q.Norm() < 0.1);
        q.Normalize();
        return q;
    }
    // A rotation matrix; every tenth one is an exact-looking half turn (w = 0).
    K3DMatrix Rotation(int n)
    {
        K3DQuaternion q = UnitQuaternion();
        if (n % 10 == 9)
        {
            q.w = 0;
            q.Normalize();
        }
        return K3DMatrix(q);
    }
    // A diagonally dominant matrix: well conditioned, never singular.
    std::array<double, 9> WellConditioned()
    {
        std::array<double, 9> e;
        for (int i = 0; i < 9; ++i)
            e[i] = Uniform(-1, 1) + (i % 4 == 0 ? (Uniform(0, 1) < 0.5 ? 4 : -4) : 0);
        return e;
    }

private:
    std::mt19937 m_engine;
};
