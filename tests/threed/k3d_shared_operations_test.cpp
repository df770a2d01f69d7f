// The matrix products, projections and small vector operations the window
// and renderer code share: against triple loops, closed forms in double and
// glm.
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_float_quaternion.h"
#include "threed/math/k3d_matrix.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <random>

namespace {

// Indexed [row][column] with column vectors, so translation sits in column 3. An array type cannot
// be assigned, which is why the helpers copy element by element.
typedef double Matrix4[4][4];

// The tolerance is 1e-5 absolute for expected values up to 1 in magnitude and relative above that:
// an expected 1000 may be off by 0.01.
void ExpectNear4(const Matrix4 &expected, const K4DFloatMatrix &actual, const char *pszCase)
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(expected[i][j], actual.m[i][j], 1e-5 * std::fmax(1.0, std::fabs(expected[i][j])))
                << pszCase << " (" << i << ", " << j << ")";
}

// Computes r = a·b. The sums collect in t and are copied at the end, so r may be the same array as
// a or b; the projection tests pass expected as both target and left factor.
void Product4(Matrix4 &r, const Matrix4 &a, const Matrix4 &b)
{
    Matrix4 t = {};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k)
                t[i][j] += a[i][k] * b[k][j];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r[i][j] = t[i][j];
}

// glm keeps columns; ours are rows.
glm::mat4 ToGlm(const K4DFloatMatrix &a)
{
    // The loop below sets all sixteen elements, so nothing depends on what glm's default
    // constructor leaves here.
    glm::mat4 g;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            g[j][i] = a.m[i][j];
    return g;
}

// Same tolerance rule as ExpectNear4, but with the expected indices swapped, because glm's first
// index is the column.
void ExpectGlm(const glm::mat4 &expected, const K4DFloatMatrix &actual, const char *pszCase)
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(expected[j][i], actual.m[i][j], 1e-5 * std::fmax(1.0f, std::fabs(expected[j][i])))
                << pszCase << " (" << i << ", " << j << ")";
}

// The screen transform's matrix, with or without its translation.
void ScreenMatrix(Matrix4 &r, const K3DScreenTransform &s, bool withTranslation)
{
    // Maps (x, y) to (a·x + c·y + tx, b·x + d·y + ty) and passes z and w through. Without the
    // translation only the linear 2 x 2 part acts.
    const Matrix4 m = {{s.a, s.c, 0, withTranslation ? s.tx : 0},
                       {s.b, s.d, 0, withTranslation ? s.ty : 0},
                       {0, 0, 1, 0},
                       {0, 0, 0, 1}};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r[i][j] = m[i][j];
}

} // namespace

// The exact comparisons here hold only while the products add their terms in the order k = 0, 1,
// 2, 3 and in the same precision as the loops, since floating-point sums depend on both.
TEST(K3DSharedOperations, ProductsMatchATripleLoop)
{
    // The fixed seed makes a failure repeatable with the same standard library; the distribution's
    // values may differ between libraries.
    std::mt19937 random(62);
    std::uniform_real_distribution<double> value(-4, 4);
    for (int round = 0; round < 20; ++round)
    {
        K4DMatrix a, b;
        K4DFloatMatrix fa, fb;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
            {
                a.m[i][j] = value(random);
                b.m[i][j] = value(random);
                fa.m[i][j] = static_cast<float>(value(random));
                fb.m[i][j] = static_cast<float>(value(random));
            }
        K4DMatrix expected;
        K4DFloatMatrix fExpected;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
            {
                double s = 0;
                // Summed in float, not double: a double sum rounded once at the end could differ
                // in the last bit and break the exact comparison.
                float fs = 0;
                for (int k = 0; k < 4; ++k)
                {
                    s += a.m[i][k] * b.m[k][j];
                    fs += fa.m[i][k] * fb.m[k][j];
                }
                expected.m[i][j] = s;
                fExpected.m[i][j] = fs;
            }
        const K4DMatrix product = a.Product(b);
        K4DMatrix multiplied = a;
        multiplied.Multiply(b);
        // Here the argument is the target itself, so Multiply must not read elements it has
        // already overwritten. The reference square comes from Product, which returns a separate
        // matrix.
        K4DMatrix squared = a;
        squared.Multiply(squared);
        const K4DMatrix square = a.Product(a);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
            {
                EXPECT_EQ(expected.m[i][j], product.m[i][j]);
                EXPECT_EQ(expected.m[i][j], multiplied.m[i][j]);
                EXPECT_EQ(square.m[i][j], squared.m[i][j]);
            }
        // The float product must equal the loop exactly, but glm is compared with a tolerance
        // because it may add the terms in another order.
        EXPECT_TRUE(fExpected == fa.Product(fb));
        ExpectGlm(ToGlm(fa) * ToGlm(fb), fa.Product(fb), "glm product");

        // The 3 x 3 float matrix over its nine elements; the pads stay.
        K3DFloatMatrix m3, n3;
        // Rows are addressed four floats apart, three elements and then a gap, so row 1, column 2
        // is index 4·1 + 2 = 6.
        float *pm = &m3.m00, *pn = &n3.m00;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
            {
                pm[4 * i + j] = static_cast<float>(value(random));
                pn[4 * i + j] = static_cast<float>(value(random));
            }
        // r3 is copied from m3 and takes these pad values along; finding 7, 8 and 9 again after
        // Multiply shows that it wrote only the nine elements.
        m3.pad0 = 7;
        m3.pad1 = 8;
        m3.pad2 = 9;
        K3DFloatMatrix r3 = m3;
        r3.Multiply(n3);
        const K3DFloatMatrix p3 = m3.Product(n3);
        const float *pr = &r3.m00, *pp = &p3.m00;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
            {
                float s = 0;
                for (int k = 0; k < 3; ++k)
                    s += pm[4 * i + k] * pn[4 * k + j];
                EXPECT_EQ(s, pr[4 * i + j]);
                EXPECT_EQ(s, pp[4 * i + j]);
            }
        EXPECT_EQ(7.0f, r3.pad0);
        EXPECT_EQ(8.0f, r3.pad1);
        EXPECT_EQ(9.0f, r3.pad2);
        EXPECT_EQ(0, r3.Differs(p3));
    }
}

TEST(K3DSharedOperations, SmallOperations)
{
    // FromAffine, in double and in float.
    K3DMatrix a;
    // The elements are all different, so a transposed or misplaced one shows, and all are exact in
    // float, so both precisions can be compared with ==.
    a.m00 = 1, a.m01 = 2, a.m02 = 3, a.m10 = 4, a.m11 = 5, a.m12 = 6, a.m20 = 7, a.m21 = 8, a.m22 = 9.5;
    K4DMatrix d;
    d.FromAffine(a, K3DVector(10, 11, 12));
    const double rows[4][4] = {{1, 2, 3, 10}, {4, 5, 6, 11}, {7, 8, 9.5, 12}, {0, 0, 0, 1}};
    K4DFloatMatrix f;
    f.FromAffine(a, K3DVector(10, 11, 12));
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
        {
            EXPECT_EQ(rows[i][j], d.m[i][j]);
            EXPECT_EQ(static_cast<float>(rows[i][j]), f.m[i][j]);
        }

    // Set, Scaling and TransformInPlace.
    const float values[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Set reads the sixteen values row by row: m[1][2] is values[4·1 + 2] = 7.
    K4DFloatMatrix s;
    s.Set(values);
    EXPECT_EQ(7.0f, s.m[1][2]);
    // Row 0 gives 1 - 3 + 8 = 6 and row 3 gives 13 - 15 + 32 = 30. The last row still needs the
    // original x, so storing the new x too early would spoil w.
    K3DFloatVector4 v(1, 0, -1, 2);
    s.TransformInPlace(v);
    EXPECT_EQ(1 - 3 + 8.0f, v.x);
    EXPECT_EQ(13 - 15 + 32.0f, v.w);
    // s still holds 1 to 16, so equality with a freshly constructed matrix shows that Scaling
    // replaces the old elements as well as setting the four factors.
    s.Scaling(2, 3, 4, 5);
    EXPECT_TRUE(K4DFloatMatrix(2, 3, 4, 5) == s);

    // Differs looks at the nine elements only; Diagonal keeps the pads.
    K3DFloatMatrix m(1, 2, 3), n(1, 2, 3);
    n.pad1 = 5;
    EXPECT_EQ(0, m.Differs(n));
    // Differs has no tolerance: a change of 1e-7 in one element is enough.
    n.m21 = 1e-7f;
    EXPECT_EQ(1, m.Differs(n));
    n.Diagonal(4, 5, 6);
    EXPECT_EQ(0, n.Differs(K3DFloatMatrix(4, 5, 6)));
    EXPECT_EQ(5.0f, n.pad1);

    const K3DVector negated = NegateDoubleVector3(K3DVector(1, -2, 0));
    EXPECT_EQ(-1.0, negated.x);
    EXPECT_EQ(2.0, negated.y);
    // Negating 0 must give -0. Since -0 == 0, only the sign bit can show it.
    EXPECT_TRUE(std::signbit(negated.z));

    K3DFloatVector scaled;
    K3DFloatVector(1, 2, 3).Scaled(scaled, 0.1);
    // The factor stays a double: the product is formed in double and rounded to float once.
    EXPECT_EQ(static_cast<float>(1 * 0.1), scaled.x);
    EXPECT_EQ(static_cast<float>(3.0f * 0.1), scaled.z);

    K3DQuaternionBlock block;
    // Filling the block with a non-zero pattern first makes a field that the reset leaves out
    // visible.
    std::memset(&block, 0xCD, sizeof(block));
    EXPECT_EQ(&block, ResetQuaternionBlock(&block));
    EXPECT_EQ(0.0f, block.x);
    EXPECT_EQ(0.0f, block.z);
    EXPECT_EQ(1.0f, block.w);
    for (uint32_t n : block.nWords)
        EXPECT_EQ(0u, n);
}

TEST(K3DSharedOperations, OrthographicAgainstItsClosedForm)
{
    const K3DScreenTransform turn = {0, 1, -1, 0, 640, 0}; // a quarter turn, then a shift
    // The first four rows take each combination of the two flags without a shift; the last two add
    // a shift to the plainest and the fullest case.
    static const struct
    {
        bool flipY;
        bool screen;
        double dx, dy;
    } table[] = {{false, false, 0, 0}, {true, false, 0, 0},    {false, true, 0, 0},
                 {true, true, 0, 0},   {false, false, 12, -7}, {true, true, 12, -7}};
    // b is larger than t, as with y pointing down, so t - b = -480 and the y scale is -1/240
    // without flipY and +1/240 with it.
    const double l = -320, r = 320, b = 240, t = -240, n = -100, f = 1000;
    for (const auto &row : table)
    {
        const double sy = row.flipY ? -1 : 1;
        // Each axis maps its range to -1..1. For depth, z = -100 gives (-200 - 900) / 1100 = -1
        // and z = 1000 gives (2000 - 900) / 1100 = 1.
        Matrix4 expected = {{2 / (r - l), 0, 0, -(r + l) / (r - l)},
                            {0, sy * 2 / (t - b), 0, -sy * (t + b) / (t - b)},
                            {0, 0, 2 / (f - n), -(f + n) / (f - n)},
                            {0, 0, 0, 1}};
        if (row.screen)
        {
            Matrix4 screen;
            ScreenMatrix(screen, turn, true);
            // With column vectors the rightmost factor acts first, so a point is turned by the
            // screen transform before it is projected.
            Product4(expected, expected, screen);
        }
        // The shift (dx, dy, 0) comes before everything.
        const Matrix4 shift = {{1, 0, 0, row.dx}, {0, 1, 0, row.dy}, {0, 0, 1, 0}, {0, 0, 0, 1}};
        Product4(expected, expected, shift);
        K4DFloatMatrix o;
        o.Orthographic(l, r, b, t, n, f, row.flipY, row.screen ? &turn : nullptr, row.dx, row.dy);
        ExpectNear4(expected, o, row.screen ? "with screen" : "plain");

        // glm's function knows neither flip, screen transform nor shift, so only the plain row can
        // be compared with it.
        if (!row.flipY && !row.screen && row.dx == 0)
        {
            ExpectGlm(glm::orthoLH_NO<float>(l, r, b, t, n, f), o, "glm");
            // The box's corners reach the corners of the cube.
            K3DFloatVector4 nearCorner(l, b, n, 1), farCorner(r, t, f, 1);
            o.TransformInPlace(nearCorner);
            o.TransformInPlace(farCorner);
            // The matrix's last row is 0 0 0 1, so w stays 1 and the coordinates need no division.
            EXPECT_NEAR(-1, nearCorner.x, 1e-6);
            EXPECT_NEAR(-1, nearCorner.y, 1e-6);
            EXPECT_NEAR(-1, nearCorner.z, 1e-6);
            EXPECT_NEAR(1, farCorner.z, 1e-6);
        }
    }
}

TEST(K3DSharedOperations, PerspectiveAgainstItsClosedForm)
{
    const K3DScreenTransform turn = {0, 1, -1, 0, 480, 0};
    const double x0 = 330, y0 = 250, focal = 400, w = 640, h = 480, zn = 10, zf = 5000, cx = 5, cy = 3;
    // Mode 7 stands for a value with no case of its own and must give the same depth row as mode
    // 0.
    static const struct
    {
        int mode;
        bool screen;
        double dx, dy;
    } table[] = {{0, false, 0, 0}, {1, false, 0, 0},  {2, false, 0, 0}, {1, true, 0, 0},
                 {2, true, 6, -4}, {7, false, 6, -4}, {0, true, 0, 0}};
    for (const auto &row : table)
    {
        const double px = x0 + row.dx, py = y0 + row.dy, hw = w / 2, hh = h / 2;
        Matrix4 expected = {};
        if (!row.screen)
        {
            // w becomes z, so column 2 holds what is a constant offset after the division.
            // Unshifted, x gets (330 - 5 - 320) / 320 = 0.015625 and y gets -(250 - 3 - 240) /
            // 240, about -0.029.
            expected[0][0] = focal / hw;
            expected[0][2] = (px - cx - hw) / hw;
            expected[1][1] = -focal / hh;
            expected[1][2] = -(py - cy - hh) / hh;
        }
        else
        {
            // With the quarter turn the axes trade extents, so x is divided by half the height and
            // y by half the width. The centre goes through the whole screen transform, translation
            // included.
            expected[0][0] = focal / hh;
            expected[0][2] = (turn.a * px + turn.c * py + turn.tx - cx - hh) / hh;
            expected[1][1] = -focal / hw;
            expected[1][2] = -(turn.b * px + turn.d * py + turn.ty - cy - hw) / hw;
        }
        expected[3][2] = 1;
        if (row.mode == 1)
        {
            // Depth -1 to 1: at z = 10 the row gives about 10.04 - 20.04 = -10, and dividing by w
            // = 10 yields -1.
            expected[2][2] = (zf + zn) / (zf - zn);
            expected[2][3] = -2 * zf * zn / (zf - zn);
        }
        else if (row.mode == 2)
        {
            // Depth 0 to 1: the row is 0 at z = zn and equals zf at z = zf, where dividing by w =
            // zf yields 1.
            expected[2][2] = zf / (zf - zn);
            expected[2][3] = -zf * zn / (zf - zn);
        }
        else
        {
            // The depth after the division is 1 - focal / z: 0 at z = 400 and nearing 1 with
            // distance. zn and zf play no part.
            expected[2][2] = 1;
            expected[2][3] = -focal;
        }
        if (row.screen)
        {
            Matrix4 screen;
            // The translation is left out because column 2 already contains tx and ty; multiplying
            // it in as well would count it twice.
            ScreenMatrix(screen, turn, false);
            Product4(expected, expected, screen);
        }
        K4DFloatMatrix p;
        p.Perspective(row.mode, row.screen ? &turn : nullptr, x0, y0, focal, w, h, zn, zf, cx, cy, row.dx, row.dy);
        ExpectNear4(expected, p, row.screen ? "with screen" : "plain");
    }

    // Depth mode 1 maps the near plane to -1 and the far plane to +1.
    K4DFloatMatrix p;
    p.Perspective(1, nullptr, x0, y0, focal, w, h, zn, zf, cx, cy, 0, 0);
    // The points lie off the axis on purpose: x and y have zero factors in the depth and w rows,
    // so they must not affect the result.
    K3DFloatVector4 nearPoint(3, -2, zn, 1), farPoint(-50, 40, zf, 1);
    p.TransformInPlace(nearPoint);
    p.TransformInPlace(farPoint);
    EXPECT_NEAR(-1, nearPoint.z / nearPoint.w, 1e-5);
    EXPECT_NEAR(1, farPoint.z / farPoint.w, 1e-5);
}
