// The exact matrix and quaternion operations the bones, poses and renderers
// compose with: products, the single-precision inverse, the Hamilton
// product, the cross product and the affine split of a 4x4 matrix, each
// checked bit for bit and with the argument being the target.
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_quaternion.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Stricter than ==: it tells -0 from +0 and accepts identical NaNs. It also compares any padding
// bytes, so it suits types made only of their values.
template <class T> bool SameBits(const T &a, const T &b)
{
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// NaN is unequal even to itself, so an expected NaN is matched with isnan, whatever its bits. The
// pads are not compared.
void ExpectFloats(const K3DFloatMatrix &m, const float (&expected)[9], const char *pszCase)
{
    const float actual[9] = {m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22};
    for (int i = 0; i < 9; ++i)
    {
        if (std::isnan(expected[i]))
            EXPECT_TRUE(std::isnan(actual[i])) << pszCase << " element " << i;
        else
            EXPECT_EQ(expected[i], actual[i]) << pszCase << " element " << i;
    }
}

// Takes the elements row by row and leaves the pads as the default constructor left them.
K3DFloatMatrix FloatMatrix(const float (&v)[9])
{
    K3DFloatMatrix m;
    m.m00 = v[0], m.m01 = v[1], m.m02 = v[2];
    m.m10 = v[3], m.m11 = v[4], m.m12 = v[5];
    m.m20 = v[6], m.m21 = v[7], m.m22 = v[8];
    return m;
}

TEST(SkeletalMatrixOperations, ProductWithIdentityAndPermutation)
{
    const K3DMatrix a(1.5, -2.25, 3.125, 0.1, 0.2, 0.3, -7, 11, 1e-3);
    K3DMatrix r = a;
    // Each element is one product by 1 plus two zero products, so the identity must give back
    // every bit.
    r *= K3DMatrix(1, 1, 1);
    EXPECT_TRUE(SameBits(a, r));
    // Columns (0, 1, 2) of the product are columns (2, 0, 1) of a.
    r = a;
    r *= K3DMatrix(0, 1, 0, 0, 0, 1, 1, 0, 0);
    // Each result element picks one element of a and adds two zeros, so no rounding enters and the
    // bits can be compared.
    const K3DMatrix expected(a.m02, a.m00, a.m01, a.m12, a.m10, a.m11, a.m22, a.m20, a.m21);
    EXPECT_TRUE(SameBits(expected, r));
    // The target as the argument: a·a formed from a's own elements.
    K3DMatrix square = a;
    square *= square;
    EXPECT_TRUE(SameBits(a * a, square));
    // The brackets fix the order of addition: the first two products, then the third. Another
    // grouping may round differently.
    EXPECT_EQ((a.m00 * a.m01 + a.m01 * a.m11) + a.m02 * a.m21, square.m01);
}

TEST(SkeletalMatrixOperations, Constructors)
{
    // Nine arguments fill the matrix row by row, three fill the diagonal with zeros elsewhere, and
    // the quaternion takes w first.
    const K3DMatrix m(1, 2, 3, 4, 5, 6, 7, 8, 9);
    const double rows[9] = {m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(i + 1, rows[i]);
    const K3DMatrix d(2, -3, 0.5);
    EXPECT_TRUE(SameBits(K3DMatrix(2, 0, 0, 0, -3, 0, 0, 0, 0.5), d));
    const K3DQuaternion q(0.5, -1, 2, -4);
    EXPECT_EQ(0.5, q.w);
    EXPECT_EQ(-1, q.x);
    EXPECT_EQ(2, q.y);
    EXPECT_EQ(-4, q.z);
}

TEST(SkeletalMatrixOperations, FloatInverseCases)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A determinant of zero, or one whose reciprocal overflows, gives the zero matrix instead of
    // an error. A NaN is not treated as singular and spreads to all nine elements. The diagonal
    // case has determinant 64, so its result is exact.
    const struct
    {
        const char *pszCase;
        float m[9];
        float expected[9];
    } cases[] = {
        {"zero row", {1, 2, 3, 0, 0, 0, 4, 5, 6}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"diagonal", {2, 0, 0, 0, 4, 0, 0, 0, 8}, {0.5f, 0, 0, 0, 0.25f, 0, 0, 0, 0.125f}},
        // det = 1e-13 · 1e-13 · 1e-13 is about 1e-39: 1 / det overflows float.
        {"tiny determinant", {1e-13f, 0, 0, 0, 1e-13f, 0, 0, 0, 1e-13f}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"NaN element", {1, 0, 0, 0, nan, 0, 0, 0, 1}, {nan, nan, nan, nan, nan, nan, nan, nan, nan}},
    };
    for (const auto &c : cases)
    {
        // Not const, because the same matrix later serves as its own target; the inverse must then
        // take what it needs from the source before overwriting it.
        K3DFloatMatrix source = FloatMatrix(c.m);
        K3DFloatMatrix inverse;
        // Marks the pads so that the checks below show InverseOf leaves them alone.
        inverse.pad0 = 7, inverse.pad1 = 8, inverse.pad2 = 9;
        inverse.InverseOf(source);
        ExpectFloats(inverse, c.expected, c.pszCase);
        EXPECT_EQ(7, inverse.pad0) << c.pszCase;
        EXPECT_EQ(8, inverse.pad1) << c.pszCase;
        EXPECT_EQ(9, inverse.pad2) << c.pszCase;
        // In place: the same result.
        source.InverseOf(source);
        ExpectFloats(source, c.expected, c.pszCase);
    }
}

TEST(SkeletalMatrixOperations, FloatDeterminantOrder)
{
    // None of these values is exact in binary, so the products round and a different order of
    // operations can change the last bits.
    const float v[9] = {0.1f, 0.7f, -1.3f, 2.9f, 0.33f, 0.05f, -0.6f, 1.7f, 0.9f};
    const K3DFloatMatrix m = FloatMatrix(v);
    // The terms of elements 1 and 0 are added first, then that of element 2. A rearranged formula
    // is equal on paper but may fail the bit comparison.
    const float expected =
        ((v[5] * v[6] - v[3] * v[8]) * v[1] + (v[4] * v[8] - v[7] * v[5]) * v[0]) + (v[7] * v[3] - v[4] * v[6]) * v[2];
    EXPECT_TRUE(SameBits(expected, m.Determinant()));
}

TEST(SkeletalMatrixOperations, HamiltonAndCrossProducts)
{
    const K3DQuaternion i(0, 1, 0, 0), j(0, 0, 1, 0);
    K3DQuaternion r;
    // Multiply writes into its second argument and returns a reference to that same object.
    EXPECT_EQ(&r, &i.Multiply(j, r));
    // With w first, i·j = k and, in the other order, j·i = -k; this fixes the handedness and the
    // operand order.
    EXPECT_TRUE(SameBits(K3DQuaternion(0, 0, 0, 1), r));
    j.Multiply(i, r);
    EXPECT_TRUE(SameBits(K3DQuaternion(0, 0, 0, -1), r));
    // The target as either operand.
    K3DQuaternion a(0.5, 0.25, -0.75, 2), b(-1, 3, 0.5, 0.125);
    K3DQuaternion expected;
    a.Multiply(b, expected);
    K3DQuaternion left = a;
    left.Multiply(b, left);
    EXPECT_TRUE(SameBits(expected, left));
    K3DQuaternion right = b;
    a.Multiply(right, right);
    EXPECT_TRUE(SameBits(expected, right));
    EXPECT_EQ(a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, expected.w);
    EXPECT_EQ(a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, expected.y);

    K3DVector x(1, 0, 0), cross;
    x.ExteriorProduct(cross, K3DVector(0, 1, 0));
    EXPECT_EQ(0, cross.x);
    EXPECT_EQ(0, cross.y);
    EXPECT_EQ(1, cross.z);
    // The target is also the left operand. x cross z is -y, so all three components must be
    // computed from the old x before it changes.
    x.ExteriorProduct(x, K3DVector(0, 0, 1));
    EXPECT_EQ(0, x.x);
    EXPECT_EQ(-1, x.y);
    EXPECT_EQ(0, x.z);
}

TEST(SkeletalMatrixOperations, ToAffineDividesByHomogeneousScale)
{
    // The last row is 0 0 0 2, so each element and the translation 4, 8, 12 must come out halved.
    K4DFloatMatrix f(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 2);
    f.m[0][1] = 0.1f;
    K4DMatrix d;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            d.m[r][c] = f.m[r][c];
    // Three forms are compared: float into float, float widened into double targets, and a double
    // matrix into double targets.
    K3DFloatMatrix fm;
    fm.pad1 = 5;
    K3DFloatVector fv;
    f.ToAffine(fm, fv);
    K3DMatrix wm, dm;
    K3DVector wv, dv;
    f.ToAffine(wm, wv);
    K4DFloatMatrix::ToAffine(d, dm, dv);
    const float half = 0.5f;
    const float expected[9] = {0.5f, half * 0.1f, 1.5f, 2.5f, 3, 3.5f, 4.5f, 5, 5.5f};
    ExpectFloats(fm, expected, "floats");
    EXPECT_EQ(5, fm.pad1);
    EXPECT_EQ(2, fv.x);
    EXPECT_EQ(4, fv.y);
    EXPECT_EQ(6, fv.z);
    // The float source is halved in float and then widened, whereas the double source is halved in
    // double.
    EXPECT_EQ((double)(half * 0.1f), wm.m01);
    EXPECT_EQ(0.5 * (double)0.1f, dm.m01);
    const double widened[9] = {wm.m00, wm.m01, wm.m02, wm.m10, wm.m11, wm.m12, wm.m20, wm.m21, wm.m22};
    const double doubles[9] = {dm.m00, dm.m01, dm.m02, dm.m10, dm.m11, dm.m12, dm.m20, dm.m21, dm.m22};
    for (int i = 0; i < 9; ++i)
    {
        EXPECT_EQ((double)expected[i], widened[i]) << i;
        // Element 1 of the double form has its own check above.
        if (i != 1)
        {
            EXPECT_EQ((double)expected[i], doubles[i]) << i;
        }
    }
    EXPECT_EQ(2, wv.x);
    EXPECT_EQ(6, dv.z);
}

} // namespace
