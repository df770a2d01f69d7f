// The spline fitting and small-matrix routines.
#include <gtest/gtest.h>

#include "threed/math/k3d_key_spline.h"

#include <cmath>
#include <random>
#include <vector>

using namespace KovaraGL;

namespace {

// A segment is the cubic a*t^3 + b*t^2 + c*t + d with t = x - x0, so d is the value at its own
// knot.
void ExpectSegment(const K3DSplineSegment &s, double a, double b, double c, double d, double x0)
{
    EXPECT_NEAR(a, s.a, 1e-12);
    EXPECT_NEAR(b, s.b, 1e-12);
    EXPECT_NEAR(c, s.c, 1e-12);
    EXPECT_NEAR(d, s.d, 1e-12);
    EXPECT_NEAR(x0, s.x0, 1e-12);
}

// The natural spline through the knots by the adjugate inverse of the whole
// system: the reference the linear-time solution must agree with.
std::vector<double> MomentsByInverse(const std::vector<double> &y, const std::vector<double> &x)
{
    // The unknowns are the second derivatives at the inner knots; at both ends they are zero. At
    // least three knots are needed, since with fewer the unsigned n - 2 would give 0 or wrap
    // round.
    const uint32_t n = (uint32_t)x.size(), m = n - 2;
    std::vector<double> a(m * m, 0.0), r(m), inverse(m * m), moments(m);
    for (uint32_t row = 0; row < m; ++row)
    {
        const uint32_t i = row + 1;
        // The first and last rows have one neighbour less: the end moments are zero, so their
        // terms drop out.
        if (row > 0)
            a[row * m + row - 1] = x[i] - x[i - 1];
        a[row * m + row] = 2 * (x[i + 1] - x[i - 1]);
        if (row + 1 < m)
            a[row * m + row + 1] = x[i + 1] - x[i];
        // Six times the change of slope at knot i. For the values 0, 1, 0 at 0, 1, 2 this is 6 *
        // (-1 - 1) = -12; with the diagonal 4 the moment is -3, and half of it is the b of -1.5
        // expected below.
        r[row] = 6 * ((y[i + 1] - y[i]) / (x[i + 1] - x[i]) - (y[i] - y[i - 1]) / (x[i] - x[i - 1]));
    }
    MatrixInverse(inverse.data(), a.data(), m);
    MatrixMultiplyVector(moments.data(), inverse.data(), r.data(), m);
    return moments;
}

} // namespace

TEST(KeySpline, ThreeKnotsGiveTheKnownSegments)
{
    const double x[] = {0, 1, 2}, y[] = {0, 1, 0};
    K3DSpline spline;
    // The values come before the positions in the argument list; both are double arrays, so the
    // compiler would not notice a swap.
    ASSERT_EQ(0, FitNaturalSpline(spline, y, x, 3));
    // Three knots give three segments: the two between the knots and a constant one that starts at
    // the last knot.
    ASSERT_EQ(3u, spline.GetLength());
    ExpectSegment(spline[0], -0.5, 0, 1.5, 0, 0);
    ExpectSegment(spline[1], 0.5, -1.5, 0, 1, 1);
    ExpectSegment(spline[2], 0, 0, 0, 0, 2);
    // In the first segment t is 0.5: -0.5 * 0.125 + 1.5 * 0.5 = 0.6875.
    EXPECT_NEAR(0.6875, EvaluateSpline(spline, 0.5), 1e-12);
    // Beyond the last knot: the last knot's value.
    EXPECT_EQ(0.0, EvaluateSpline(spline, 7.0));
    // A segment index past the end gives zero.
    EXPECT_EQ(0.0, EvaluateSegment(spline, 9, 1.5));
}

TEST(KeySpline, TwoKnotsExtendTheLineAndEmptyGivesZero)
{
    const double x[] = {1, 3}, y[] = {2, 6};
    K3DSpline spline;
    FitNaturalSpline(spline, y, x, 2);
    // Two knots give a single segment with no constant one after it, so the line runs on both
    // ways. Its slope is 2: at 5 it gives 2 + 2 * 4 = 10, at 0 it gives 2 - 2 = 0.
    ASSERT_EQ(1u, spline.GetLength());
    EXPECT_DOUBLE_EQ(10.0, EvaluateSpline(spline, 5));
    EXPECT_DOUBLE_EQ(0.0, EvaluateSpline(spline, 0.0));
    K3DSpline empty;
    EXPECT_EQ(0.0, EvaluateSpline(empty, 1));
    EXPECT_EQ(0.0, EvaluateSegment(empty, 0, 1));
}

TEST(KeySpline, LinearSolutionAgreesWithTheInverseAndScales)
{
    // The fixed seed makes the test use the same knots on every run of a given library.
    std::mt19937 random(202);
    std::uniform_real_distribution<double> step(0.2, 3.0), value(-50, 50);
    for (uint32_t n : {3u, 4u, 5u, 8u, 12u})
    {
        std::vector<double> x(n), y(n);
        double at = value(random);
        for (uint32_t i = 0; i < n; ++i)
        {
            x[i] = at;
            // The step is at least 0.2, so the positions rise strictly and no interval is zero
            // where the slopes divide by it.
            at += step(random);
            y[i] = value(random);
        }
        K3DSpline spline;
        ASSERT_EQ(0, FitNaturalSpline(spline, y.data(), x.data(), n));
        const std::vector<double> moments = MomentsByInverse(y, x);
        // Moment i - 1 belongs to knot i, and b is half the second derivative. The tolerance grows
        // with the moment because rounding does too.
        for (uint32_t i = 1; i + 1 < n; ++i)
            EXPECT_NEAR(moments[i - 1] * 0.5, spline[i].b, 1e-9 * (1 + std::fabs(moments[i - 1]))) << n;
        for (uint32_t i = 0; i < n; ++i)
            EXPECT_NEAR(y[i], EvaluateSpline(spline, x[i]), 1e-9 * (1 + std::fabs(y[i])));
    }
    // A long run is fitted at once (the adjugate inverse would never end).
    std::vector<double> x(2000), y(2000);
    for (uint32_t i = 0; i < 2000; ++i)
    {
        x[i] = i;
        y[i] = std::sin(i * 0.01);
    }
    K3DSpline spline;
    ASSERT_EQ(0, FitNaturalSpline(spline, y.data(), x.data(), 2000));
    // Halfway between two knots and far from both ends, where the zero second derivative would
    // disturb the fit to the sine.
    EXPECT_NEAR(std::sin(10.005), EvaluateSpline(spline, 1000.5), 1e-6);
}

TEST(KeySpline, WindowsOverwriteFromTheirThirdSegment)
{
    const double x[] = {0, 1, 2.5, 3, 4.5, 5, 7, 8}, y[] = {1, -2, 0.5, 4, 3, -1, 2, 0};
    K3DSpline windowed, window;
    ASSERT_EQ(0, FitWindowedSpline(windowed, y, x, 8));
    ASSERT_EQ(8u, windowed.GetLength());
    // Windows 0, 1 and 2, each the natural spline of six knots: window 0
    // gives segments 0 and 1, window 1 segment 3, window 2 segments 4 to 7.
    for (uint32_t w = 0; w < 3; ++w)
    {
        FitNaturalSpline(window, y + w, x + w, 6);
        // Eight knots hold three windows of six. The loop compares segments 0 to 2 with window 0,
        // segment 3 with window 1 and segments 4 to 7 with window 2, so each of the eight is
        // compared once.
        const uint32_t from = w == 0 ? 0 : 2, to = w == 2 ? 5 : 2;
        for (uint32_t j = from; j <= to; ++j)
        {
            const K3DSplineSegment &a = windowed[w + j], &b = window[j];
            EXPECT_NEAR(b.a, a.a, 1e-12) << w << " " << j;
            EXPECT_NEAR(b.b, a.b, 1e-12) << w << " " << j;
            EXPECT_NEAR(b.c, a.c, 1e-12) << w << " " << j;
            // Exact, because d is the knot's value itself and does not come out of the solution.
            EXPECT_EQ(b.d, a.d);
        }
    }
}

TEST(KeySpline, SingularMatricesInvertToZeroAndClosedFormsAgree)
{
    // The second row is twice the first, so the determinant is zero.
    const double singular[16] = {1, 2, 3, 4, 2, 4, 6, 8, 0, 1, 0, 1, 5, 5, 5, 5};
    double inverse[16];
    Inverse4x4(inverse, singular);
    for (double e : inverse)
        EXPECT_EQ(0.0, e);
    double inverse2[4];
    const double singular2[4] = {1, 2, 2, 4};
    Inverse2x2(inverse2, singular2);
    for (double e : inverse2)
        EXPECT_EQ(0.0, e);
    // On a regular matrix the closed forms agree with the general ones.
    const double m[16] = {4, 1, 0, 2, 1, 5, 1, 0, 0, 1, 6, 1, 3, 0, 1, 7};
    double closed[16], general[16];
    Inverse4x4(closed, m);
    MatrixInverse(general, m, 4);
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(general[i], closed[i], 1e-12);
    EXPECT_NEAR(MatrixDeterminant(m, 4), Determinant4x4(m), 1e-9);
    const double m2[4] = {3, 1, 2, 5};
    double v[2] = {1, 2}, r[2];
    // Matrices are stored row by row: 3 * 1 + 1 * 2 = 5 and 2 * 1 + 5 * 2 = 12. Read by columns,
    // the result would be 7 and 11.
    Multiply2x2(r, m2, v);
    EXPECT_EQ(5.0, r[0]);
    EXPECT_EQ(12.0, r[1]);
    EXPECT_EQ(13.0, Determinant2x2(m2));
}
