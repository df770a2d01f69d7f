// The single-precision rotations and the float Bezier helpers: the stated
// cases as tables, and the rotations checked as rotations (orthonormal,
// determinant +1, carrying what they should carry).
#include "threed/math/k3d_bezier_curve.h"
#include "threed/math/k3d_float_matrix.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

K3DFloatMatrix Identity()
{
    return K3DFloatMatrix(1.0, 1.0, 1.0);
}

K3DFloatVector Apply(const K3DFloatMatrix &m, const K3DFloatVector &v)
{
    K3DFloatVector r;
    m.TransformVector(r, v);
    return r;
}

void ExpectNear(const K3DFloatVector &got, const K3DFloatVector &want, float tolerance, const char *what)
{
    EXPECT_NEAR(got.x, want.x, tolerance) << what;
    EXPECT_NEAR(got.y, want.y, tolerance) << what;
    EXPECT_NEAR(got.z, want.z, tolerance) << what;
}

TEST(K3DFloatRotation, RotateForVectorTurnsTheDirectionOntoZ)
{
    struct Case
    {
        K3DFloatVector d;
        K3DFloatVector image;
    };
    const Case cases[] = {
        // Only the X step runs (c = 0, s = −1).
        {{0, 5, 0}, {0, 0, 5}},
        {{3, 0, 4}, {0, 0, 5}},
        {{1, 2, 2}, {0, 0, 3}},
        {{-2, -3, 6}, {0, 0, 7}},
    };
    for (const Case &c : cases)
    {
        K3DFloatMatrix m = Identity();
        m.RotateForVector(c.d);
        ExpectNear(Apply(m, c.d), c.image, 1e-5f, "image of d");
        EXPECT_NEAR(m.Determinant(), 1.0f, 1e-6f);
    }
    // A zero direction leaves the matrix as it was.
    K3DFloatMatrix m;
    m.Set(1, 2, 3, 4, 5, 6, 7, 8, 10);
    const K3DFloatMatrix before = m;
    m.RotateForVector(K3DFloatVector(0, 0, 0));
    EXPECT_EQ(m.Differs(before), 0);
}

TEST(K3DFloatRotation, VectorRotationOfCarriesOneDirectionOntoAnother)
{
    struct Case
    {
        K3DFloatVector u, w;
        // The image of (1, 0, 0) and of (0, 0, 1).
        K3DFloatVector x, z;
    };
    const Case cases[] = {
        // The quarter turn about +Z.
        {{1, 0, 0}, {0, 2, 0}, {0, 1, 0}, {0, 0, 1}},
        // Opposite: a half turn about an axis perpendicular to u.
        {{1, 0, 0}, {-3, 0, 0}, {-1, 0, 0}, {0, 0, -1}},
        // Same direction: the identity.
        {{0, 0, 2}, {0, 0, 7}, {1, 0, 0}, {0, 0, 1}},
    };
    for (const Case &c : cases)
    {
        K3DFloatMatrix m;
        m.Set(9, 9, 9, 9, 9, 9, 9, 9, 9);
        m.VectorRotationOf(c.u, c.w);
        ExpectNear(Apply(m, K3DFloatVector(1, 0, 0)), c.x, 1e-6f, "image of x");
        ExpectNear(Apply(m, K3DFloatVector(0, 0, 1)), c.z, 1e-6f, "image of z");
        EXPECT_NEAR(m.Determinant(), 1.0f, 1e-6f);
    }
}

TEST(K3DFloatRotation, RotateOnVectorOfIsTheRightHandedTurnAboutTheAxis)
{
    struct Case
    {
        K3DFloatVector axis;
        double angle;
        K3DFloatVector v, image;
    };
    const double q = std::acos(-1.0) / 2;
    const Case cases[] = {
        // +y about +x by +90° gives +z.
        {{1, 0, 0}, q, {0, 1, 0}, {0, 0, 1}},
        {{0, 3, 0}, q, {0, 0, 1}, {1, 0, 0}},
        {{0, 0, 1}, q, {1, 0, 0}, {0, 1, 0}},
        // A zero axis turns about Z.
        {{0, 0, 0}, q, {1, 0, 0}, {0, 1, 0}},
        // The diagonal axis by 120° cycles the axes.
        {{1, 1, 1}, 4 * q / 3, {1, 0, 0}, {0, 1, 0}},
    };
    for (const Case &c : cases)
    {
        K3DFloatMatrix m;
        m.Set(9, 9, 9, 9, 9, 9, 9, 9, 9);
        m.RotateOnVectorOf(c.axis, (float)std::sin(c.angle), (float)std::cos(c.angle));
        ExpectNear(Apply(m, c.v), c.image, 1e-6f, "image");
    }
}

TEST(K3DFloatRotation, RotateZAndTheConstructors)
{
    K3DFloatMatrix m = Identity();
    m.RotateZ(1, 0);
    ExpectNear(Apply(m, K3DFloatVector(1, 0, 0)), K3DFloatVector(0, 1, 0), 0, "RotateZ");

    K3DFloatMatrix r;
    r.Set(1, 2, 3, 4, 5, 6, 7, 8, 9);
    K4DFloatMatrix f(5, 5, 5, 5);
    f.FromRotationAndOffset(r, K3DFloatVector(10, 11, 12));
    const float want[4][4] = {{1, 2, 3, 10}, {4, 5, 6, 11}, {7, 8, 9, 12}, {0, 0, 0, 1}};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(f.m[i][j], want[i][j]) << i << "," << j;
}

TEST(K3DFloatBezier, EvaluationAndTangentOfTheStatedCases)
{
    // Seven points on a ramp: segment i at τ evaluates to 3i + 3τ in x.
    K3DFloatVector p[7];
    for (int i = 0; i < 7; ++i)
        p[i] = K3DFloatVector((float)i, (float)(i * i), 1.0f);
    struct Case
    {
        uint32_t n;
        double t;
        float x;
    };
    const Case cases[] = {
        {7, 0.75, 4.5f},                                                 // second segment, τ = 0.5
        {7, 0.5, 3.0f},                                                  // first segment, τ = 1
        {7, 0.0, 0.0f},  {7, 1.0, 6.0f}, {4, 0.5, 1.5f}, {3, 0.5, 0.0f}, // no segment
    };
    for (const Case &c : cases)
    {
        K3DFloatVector out(9, 9, 9);
        kglEvaluateFloatBezier(p, c.n, c.t, out);
        EXPECT_EQ(out.x, c.x) << c.n << " " << c.t;
    }
    K3DFloatVector out;
    kglEvaluateFloatBezier(p, 7, 0.75, out);
    // y of segment 1 at τ = 0.5: (9 + 3·16 + 3·25 + 36) / 8.
    EXPECT_EQ(out.y, 21.0f);

    K3DFloatVector t0, t1;
    kglFloatBezierTangent(p, 7, 0.0, t0);
    kglFloatBezierTangent(p, 7, 1.0, t1);
    ExpectNear(t0, K3DFloatVector(1, 1, 0), 0, "P1 - P0");
    ExpectNear(t1, K3DFloatVector(1, 5, 0), 0, "P3 - P2");
    // Fewer than four points write nothing.
    K3DFloatVector untouched(7, 7, 7);
    kglFloatBezierTangent(p, 3, 0.5, untouched);
    ExpectNear(untouched, K3DFloatVector(7, 7, 7), 0, "untouched");
}

TEST(K3DFloatBezier, TangentReadsOnlyTheFirstSegment)
{
    // The later segments are far away; the tangent at t = 1 still reads
    // P3 − P2 of the first.
    K3DFloatVector p[7] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {100, 0, 0}, {200, 0, 0}, {300, 0, 0}};
    K3DFloatVector t;
    kglFloatBezierTangent(p, 7, 1.0, t);
    ExpectNear(t, K3DFloatVector(1, 0, 0), 0, "first segment");
}

} // namespace
